// The picture of every catalogue tile: a button whose icon is a web picture,
// shown from the profile's disk cache when the file is there and downloaded
// into it otherwise (HttpMgr keeps one transfer per URL). Cache files are
// read and decoded on the pictures' own small pool (one decode per widget at
// a time), downloaded bytes on the UI thread where HttpMgr delivers them.
// Every picture is scaled and cropped to fill the widget, rounded on request.
// The button paints its picture and nothing else, without a style sheet of
// its own (one per widget costs a parse and a style object for every tile).
//
// Threads: the widget lives on the UI thread. m_valid is atomic so a late
// path sees the destructor's clearing; late callbacks hold a QPointer and
// check both. The destructor waits for a running decode. No lock.
#pragma once

#include <QFutureWatcher>
#include <QImage>
#include <QPixmap>
#include <QString>
#include <QToolButton>

#include <atomic>
#include <memory>

// A copy of `source` clipped to rounded corners (transparent outside);
// null on failure, the source itself for radius < 1.
QPixmap createRoundedPixmap(const QPixmap& source, int radius);

class WebImageWidget;
namespace catalogue {
// cancelDecode on every picture below `root`, before `root` is deleted.
void cancelPictureDecodes(QWidget* root);
}  // namespace catalogue

class WebImageWidget : public QToolButton {
    Q_OBJECT
public:
    explicit WebImageWidget(QWidget* parent = nullptr);
    ~WebImageWidget() override;

    void setUrl(const QString& url, bool zoom, bool rounded, int radius);
    void preloadUrl(const QString& url);
    // Displays `pixmap` now; the argument becomes its processed form.
    void showPixmap(QPixmap& pixmap, bool zoom, bool rounded, int radius);
    // Shows no picture and forgets the loaded state and URL, so the next
    // setUrl loads afresh even for the URL shown before.
    void clearPicture();
    // Gives up a cache decode that has not started (it ends as soon as the
    // pool reaches it) without waiting; a running one still runs to its end.
    // Pages call it on every picture of a list before deleting the list, so
    // the destructors wait for at most the pool's running decodes instead
    // of each starting the next queued one and waiting for it in turn.
    void cancelDecode();

    // For tests and the diagnostics of the pages.
    const QString& url() const { return m_url; }
    bool isLoaded() const { return m_loaded; }
    bool zoom() const { return m_zoom; }
    bool rounded() const { return m_rounded; }
    int radius() const { return m_radius; }
    bool decodeRunning() const { return m_watcher && m_watcher->isRunning(); }
    bool hasPreloadedPicture() const { return !m_preloadPixmap.isNull(); }
    const QString& preloadedUrl() const { return m_preloadUrl; }

signals:
    void imageLoaded(QPixmap pixmap, bool zoom, bool rounded, int radius);

private slots:
    void onImageLoaded(QPixmap pixmap, bool zoom, bool rounded, int radius);

protected:
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    // What the pool hands back: the picture fitted to the widget's size as it
    // was when the decode began (the UI thread only rounds and shows it), and
    // the failure when the file did not decode.
    struct Decoded {
        QImage fitted;
        bool ok = false;
    };
    // The cache load the watcher is on (its URL, file and options).
    struct PendingLoad {
        QString url;
        QString path;
        bool zoom = false;
        bool rounded = true;
        int radius = 15;
        bool retried = false;  // the file was already deleted and fetched again once
    };
    void loadFromCacheFile(const PendingLoad& load);
    void onDecodeFinished();
    void download(const PendingLoad& load);
    bool onUiThread() const;

    QPixmap m_pixmap;
    QPixmap m_preloadPixmap;
    QString m_preloadUrl;
    QString m_url;
    bool m_zoom = false;
    bool m_rounded = true;
    int m_radius = 15;
    bool m_loaded = false;
    std::atomic<bool> m_valid{true};
    PendingLoad m_pending;
    std::unique_ptr<QFutureWatcher<Decoded>> m_watcher;  // made by the first cache load
};

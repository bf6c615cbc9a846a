#include "catalogue/webimagewidget.h"

#include <glog/logging.h>

#include <QFile>
#include <QFileInfo>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QThread>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <exception>
#include <memory>

#include "catalogue/image_decode.h"
#include "common/instance_context.h"
#include "common/utils.h"
#include "network/HttpMgr.h"

namespace {

// Longest file name the file systems we run on accept; longer names come
// only from a URL with an absurd extension and would fail on every write.
constexpr int kMaxFileNameBytes = 255;

std::string utf8(const QString& s) { return s.toUtf8().toStdString(); }

bool cacheNameUsable(const QString& path) {
    return QFileInfo(path).fileName().toUtf8().size() <= kMaxFileNameBytes;
}

// Cache decodes run on a pool of their own with two threads. A page of
// tiles starts dozens at once; on Qt's global pool (one thread per core)
// they took every core and, allocating picture buffers side by side, held
// the UI thread building the page several times longer than its own work.
QThreadPool& decodePool() {
    static QThreadPool* pool = [] {
        auto* p = new QThreadPool();  // never deleted: widgets may outlive any owner
        p->setMaxThreadCount(2);
        return p;
    }();
    return *pool;
}

}  // namespace

QPixmap createRoundedPixmap(const QPixmap& source, int radius) {
    try {
        if (source.isNull()) {
            LOG(ERROR) << "createRoundedPixmap: source pixmap is null";
            return QPixmap();
        }
        if (radius < 1) {
            LOG(INFO) << "createRoundedPixmap: radius is 0 or negative, returning original pixmap";
            return source;
        }
        if (source.width() < 1 || source.height() < 1) {
            LOG(ERROR) << "createRoundedPixmap: invalid source size: " << source.width() << "x" << source.height();
            return QPixmap();
        }
        QPixmap out(source.size());
        if (out.isNull()) {
            LOG(ERROR) << "createRoundedPixmap: failed to create destination pixmap";
            return QPixmap();
        }
        out.fill(Qt::transparent);
        QPainter painter(&out);
        if (!painter.isActive()) {
            LOG(ERROR) << "createRoundedPixmap: failed to create painter";
            return QPixmap();
        }
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        path.addRoundedRect(QRectF(source.rect()), radius, radius, Qt::AbsoluteSize);
        painter.setClipPath(path, Qt::ReplaceClip);
        painter.drawPixmap(0, 0, source);
        painter.end();
        return out;
    } catch (const std::exception& e) {
        LOG(ERROR) << "createRoundedPixmap: exception occurred: " << e.what();
    } catch (...) {
        LOG(ERROR) << "createRoundedPixmap: unknown exception occurred";
    }
    return QPixmap();
}

WebImageWidget::WebImageWidget(QWidget* parent) : QToolButton(parent) {
    connect(this, &WebImageWidget::imageLoaded, this, &WebImageWidget::onImageLoaded);
}

WebImageWidget::~WebImageWidget() {
    m_valid.exchange(false);
    if (decodeRunning()) {
        m_watcher->cancel();
        // The decode reads nothing of the widget, but its result and the
        // watcher must not outlive it.
        m_watcher->waitForFinished();
    }
}

bool WebImageWidget::onUiThread() const { return QThread::currentThread() == thread(); }

void WebImageWidget::setUrl(const QString& url, bool zoom, bool rounded, int radius) {
    if (url == m_url && m_loaded) return;
    if (url == m_preloadUrl && !m_preloadPixmap.isNull()) {
        m_pixmap = m_preloadPixmap;
        m_loaded = true;
        m_url = url;
        showPixmap(m_pixmap, zoom, rounded, radius);
        return;
    }
    m_url = url;
    const QString path = QString::fromStdString(utils::getImageCachePath(utf8(url)));
    const bool saved = utils::fileExists(utf8(path));
    LOG(INFO) << "WebImageWidget::setUrl - url: " << utf8(url) << ", filename: " << utf8(path)
              << ", isSaved: " << (saved ? "true" : "false");
    m_zoom = zoom;
    m_rounded = rounded;
    m_radius = radius;
    if (!cacheNameUsable(path)) {
        LOG(ERROR) << "WebImageWidget: cache file name too long for url: " << utf8(url);
        return;
    }
    PendingLoad load{url, path, zoom, rounded, radius, false};
    if (saved) {
        loadFromCacheFile(load);
    } else {
        download(load);
    }
}

void WebImageWidget::download(const PendingLoad& load) {
    QPointer<WebImageWidget> self(this);
    const std::string url = utf8(load.url);
    const std::string path = utf8(load.path);
    HttpMgr::instance().download(url, path, true, [self, load, url, path](std::shared_ptr<HttpResult> result) {
        if (self.isNull() || !self->m_valid.load()) {
            LOG(INFO) << "WebImageWidget: object is not valid during download callback";
            return;
        }
        const size_t size = result ? result->data.size() : 0;
        if (!result || result->data.empty()) {
            LOG(ERROR) << "Download failed or empty data for url: " << url << ", filename: " << path
                       << ", data size: " << size;
            // An empty answer may have left an empty file behind.
            QFile::remove(load.path);
            return;
        }
        const catalogue::ImageReadResult read =
            catalogue::readImageGuarded(QByteArray::fromRawData(result->data.data(), static_cast<int>(size)));
        if (!read.ok()) {
            LOG(ERROR) << "Failed to load image from data for url: " << url << ", filename: " << path
                       << ", data size: " << size << " (" << catalogue::imageReadFailureName(read.failure) << ")";
            // What the server sent is not a picture (an error page with 200,
            // a cut transfer): it must not stay in the cache, or every later
            // request would be served the same bytes.
            QFile::remove(load.path);
            return;
        }
        QPixmap pixmap = QPixmap::fromImage(read.image);
        if (pixmap.isNull()) {
            LOG(ERROR) << "Failed to create pixmap from image for url: " << url << ", filename: " << path
                       << ", data size: " << size;
            return;
        }
        // HttpMgr delivers on the UI thread; the widget may have moved on to
        // another URL meanwhile, and then the old picture must not win.
        if (self->m_url != load.url) return;
        self->m_pixmap = pixmap;
        self->m_loaded = true;
        self->showPixmap(self->m_pixmap, load.zoom, load.rounded, load.radius);
    });
}

void WebImageWidget::loadFromCacheFile(const PendingLoad& load) {
    if (decodeRunning()) {
        m_watcher->cancel();
        m_watcher->waitForFinished();
    }
    if (!m_watcher) {
        // Made with the first cache load: most pictures of a page come from
        // the network or never load, and a watcher costs every widget.
        m_watcher = std::make_unique<QFutureWatcher<Decoded>>();
        connect(m_watcher.get(), &QFutureWatcher<Decoded>::finished, this, &WebImageWidget::onDecodeFinished);
    }
    m_pending = load;
    const QSize target = size();
    const bool zoom = load.zoom;
    const QString path = load.path;
    m_watcher->setFuture(QtConcurrent::run(&decodePool(), [path, target, zoom]() {
        Decoded out;
        catalogue::ImageReadResult read = catalogue::readImageFileForWidget(path, target, zoom);
        if (!read.ok()) {
            LOG(ERROR) << "WebImageWidget: cache file unreadable: " << utf8(path) << " ("
                       << catalogue::imageReadFailureName(read.failure) << ")";
            return out;
        }
        out.ok = true;
        // Fitting here keeps the UI thread's share to rounding and showing;
        // a widget not yet laid out gets the whole picture.
        QImage fitted = target.width() >= 1 && target.height() >= 1 && read.image.size() != target
                            ? catalogue::fitToWidget(read.image, target, zoom)
                            : QImage();
        out.fitted = fitted.isNull() ? read.image : fitted;
        return out;
    }));
}

void WebImageWidget::onDecodeFinished() {
    if (!m_valid.load() || !m_watcher || m_watcher->isCanceled() || m_watcher->future().resultCount() < 1) return;
    const Decoded decoded = m_watcher->result();
    if (!decoded.ok) {
        const PendingLoad load = m_pending;
        if (load.retried || load.url != m_url) return;
        // A cache file that does not decode would otherwise be kept and tried
        // forever: it goes, and the picture is fetched once more.
        QFile::remove(load.path);
        PendingLoad again = load;
        again.retried = true;
        download(again);
        return;
    }
    QPixmap pixmap = QPixmap::fromImage(decoded.fitted);
    if (!pixmap.isNull()) emit imageLoaded(pixmap, m_pending.zoom, m_pending.rounded, m_pending.radius);
}

void WebImageWidget::onImageLoaded(QPixmap pixmap, bool zoom, bool rounded, int radius) {
    if (!onUiThread()) {
        if (!m_valid.load()) {
            LOG(INFO) << "WebImageWidget: object is not valid before invokeMethod in onImageLoaded";
            return;
        }
        QPointer<WebImageWidget> self(this);
        QMetaObject::invokeMethod(
            this,
            [self, pixmap, zoom, rounded, radius] {
                if (self) self->onImageLoaded(pixmap, zoom, rounded, radius);
            },
            Qt::QueuedConnection);
        return;
    }
    if (!m_valid.load()) {
        LOG(INFO) << "WebImageWidget: is not valid";
        return;
    }
    if (parentWidget() == nullptr) {
        LOG(INFO) << "WebImageWidget: object or parent is null";
        return;
    }
    if (pixmap.isNull()) {
        LOG(ERROR) << "onImageLoaded: received null pixmap";
        return;
    }
    m_pixmap = pixmap;
    m_loaded = true;
    showPixmap(m_pixmap, zoom, rounded, radius);
}

void WebImageWidget::cancelDecode() {
    if (decodeRunning()) m_watcher->cancel();
}

void catalogue::cancelPictureDecodes(QWidget* root) {
    if (root == nullptr) return;
    for (WebImageWidget* picture : root->findChildren<WebImageWidget*>()) picture->cancelDecode();
}

void WebImageWidget::clearPicture() {
    m_pixmap = QPixmap();
    m_loaded = false;
    m_url.clear();
    setIcon(QIcon());
}

void WebImageWidget::showPixmap(QPixmap& pixmap, bool zoom, bool rounded, int radius) {
    if (!onUiThread()) {
        if (!m_valid.load()) {
            LOG(INFO) << "WebImageWidget: object is not valid before invokeMethod in showPixmap";
            return;
        }
        QPointer<WebImageWidget> self(this);
        QPixmap copy = pixmap;
        QMetaObject::invokeMethod(
            this,
            [self, copy, zoom, rounded, radius]() mutable {
                if (self && self->m_valid.load()) self->showPixmap(copy, zoom, rounded, radius);
            },
            Qt::QueuedConnection);
        return;
    }
    if (!m_valid.load()) {
        LOG(INFO) << "WebImageWidget: is not valid";
        return;
    }
    if (parentWidget() == nullptr) {
        LOG(INFO) << "WebImageWidget: object or parent is null";
        return;
    }
    if (pixmap.isNull()) {
        LOG(INFO) << "showPixmap: pixmap is not valid";
        return;
    }
    const int W = width();
    const int H = height();
    if (W < 1 || H < 1) {
        LOG(INFO) << "showPixmap: invalid widget size: " << W << "x" << H;
        return;
    }
    if (pixmap.width() < 1 || pixmap.height() < 1) {
        LOG(INFO) << "showPixmap: invalid pixmap size: " << pixmap.width() << "x" << pixmap.height();
        return;
    }
    const QPixmap fitted = catalogue::fitToWidget(pixmap, QSize(W, H), zoom);
    if (fitted.isNull()) {
        LOG(ERROR) << (zoom ? "showPixmap: failed to scale pixmap" : "showPixmap: final pixmap is null after processing");
        return;
    }
    pixmap = fitted;
    try {
        QPixmap shown = pixmap;
        if (rounded) {
            QPixmap r = createRoundedPixmap(pixmap, radius);
            if (!r.isNull()) shown = r;
        }
        setIcon(QIcon(shown));
        setIconSize(QSize(W, H));
    } catch (const std::exception& e) {
        LOG(ERROR) << "showPixmap: exception while setting icon: " << e.what();
    } catch (...) {
        LOG(ERROR) << "showPixmap: unknown exception while setting icon";
    }
}

void WebImageWidget::preloadUrl(const QString& url) {
    if (url == m_preloadUrl) return;
    m_preloadUrl = url;
    const QString path = QString::fromStdString(utils::getImageCachePath(utf8(url)));
    if (!cacheNameUsable(path)) return;
    if (utils::fileExists(utf8(path))) {
        catalogue::ImageReadResult read = catalogue::readImageFileGuarded(path);
        if (read.ok()) m_preloadPixmap = QPixmap::fromImage(read.image);
        return;
    }
    QPointer<WebImageWidget> self(this);
    HttpMgr::instance().download(utf8(url), utf8(path), true, [self, url](std::shared_ptr<HttpResult> result) {
        if (self.isNull() || !self->m_valid.load() || !result || result->data.empty()) return;
        if (self->m_preloadUrl != url) return;
        catalogue::ImageReadResult read = catalogue::readImageGuarded(
            QByteArray::fromRawData(result->data.data(), static_cast<int>(result->data.size())));
        if (read.ok()) self->m_preloadPixmap = QPixmap::fromImage(read.image);
    });
}

void WebImageWidget::paintEvent(QPaintEvent*) {
    // The picture alone, centred as a tool button places its icon: no panel,
    // frame or focus mark, so the page shows around the rounded corners.
    if (icon().isNull()) return;
    const QPixmap picture = icon().pixmap(iconSize(), isEnabled() ? QIcon::Normal : QIcon::Disabled);
    if (picture.isNull()) return;
    const QSize shown = picture.size() / picture.devicePixelRatio();
    QPainter painter(this);
    painter.drawPixmap(QRect(QPoint((width() - shown.width()) / 2, (height() - shown.height()) / 2), shown), picture);
}

void WebImageWidget::resizeEvent(QResizeEvent* event) {
    QToolButton::resizeEvent(event);
    if (!m_valid.load() || parentWidget() == nullptr || !m_loaded || m_pixmap.isNull()) return;
    showPixmap(m_pixmap, m_zoom, m_rounded, m_radius);
}

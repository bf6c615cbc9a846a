// The feedback window: a category, a description of 5 to 200 characters, an
// optional contact and up to three pictures. Submitting starts a
// FeedbackWorker on a thread of its own, hides the window and shows the
// outcome later as a toast. Closing only hides: the input stays for the next
// showing.
//
// Threads: the window, its slots and m_thread/m_worker belong to the UI
// thread; the worker is reached only through queued invocations with the
// worker as context, so a call to a worker already deleted is dropped.
#pragma once

#include <QByteArray>
#include <QList>
#include <QPixmap>
#include <QPoint>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include "http_biz/parsedata.h"
#include "http_biz/result_records.h"

class FeedbackWorker;
class QComboBox;
class QFrame;
class QLabel;
class QLineEdit;
class QPushButton;
class QTextEdit;
class QThread;
class QToolButton;

// One thumbnail with its remove button, placed in the dialog's picture frame.
class ImagePreviewWidget : public QWidget {
    Q_OBJECT
public:
    ImagePreviewWidget(const QPixmap& pixmap, int index, QWidget* parent);
    int index() const { return m_index; }

signals:
    void imageRemoved(int index);

private slots:
    void onRemoveClicked();

private:
    QPixmap m_pixmap;
    int m_index = 0;
    QLabel* m_imageLabel = nullptr;
    QPushButton* m_removeButton = nullptr;
};

class FeedbackWidget : public QWidget {
    Q_OBJECT
public:
    static constexpr int kMaxImages = 3;
    static constexpr int kMaxDescription = 200;
    static constexpr int kToastMs = 2000;

    explicit FeedbackWidget(QWidget* parent = nullptr);
    ~FeedbackWidget() override;

    // What a test or the dialog's owner may read.
    const QStringList& imagePaths() const { return m_imagePaths; }
    const QList<QPixmap*>& images() const { return m_images; }
    bool isSubmitting() const { return !m_worker.isNull(); }

public slots:
    void onFeedbackTypesReceived(RESULT_FEEDBACK_QUERY_TYPE feedback_types);
    void onGenUploadUrlsFinished(RESULT_GEN_UPLOAD_URLS result);
    void onFeedbackReportFinished(RESULT_FEEDBACK_REPORT report);
    void onAddImageClicked();
    void onSubmitClicked();
    void onCloseClicked();
    void onTextChanged();
    void onImageRemoved(int index);

private slots:
    // sigRequestFailed: forwards a failure of the worker's own requests.
    void onRequestFailed(int errCode, QString errMsg, QByteArray errHtml, QString func);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;

private:
    void initUi();
    void loadFeedbackTypes();
    void updateImagePreview();
    bool validateInput();
    void toast(const char* text);
    void onWorkerEnded(FeedbackWorker* worker, const QString* errorMessage);

    QFrame* m_titleBar = nullptr;
    QToolButton* m_btnClose = nullptr;
    QComboBox* m_comboCategory = nullptr;
    QTextEdit* m_textDescription = nullptr;
    QLabel* m_lblCharCount = nullptr;
    QLineEdit* m_editContact = nullptr;
    QPushButton* m_btnAddImage = nullptr;
    QFrame* m_frameImages = nullptr;
    QPushButton* m_btnSubmit = nullptr;

    QList<QPixmap*> m_images;
    QStringList m_imagePaths;
    QList<ImagePreviewWidget*> m_previewWidgets;
    QPointer<QThread> m_thread;
    QPointer<FeedbackWorker> m_worker;
    QPoint m_dragPosition;
    bool m_dragging = false;
};

/*
 * Builds the feedback dialog, checks its input and carries one submission at a time to a worker
 * thread. The constructor lays out the controls, fills the category box with built-in entries and
 * asks RequestData for the server's own, which replace them on arrival. Pictures are kept in
 * m_images, m_imagePaths and m_previewWidgets, three lists that share one index and must change
 * together. onSubmitClicked copies the input, starts a FeedbackWorker and closes the dialog. From
 * then on the dialog relays RequestData's answers to the worker, until onWorkerEnded shows the
 * result and allows the next submission.
 */
#include "form/feedbackwidget.h"

#include <QApplication>
#include <QComboBox>
#include <QDebug>
#include <QDir>
#include <QFileDialog>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QSpacerItem>
#include <QTextCursor>
#include <QTextEdit>
#include <QThread>
#include <QToolButton>
#include <QVBoxLayout>

#include "form/feedbackworker.h"
#include "http_biz/RequestData.h"
#include "service/IUIService.h"

namespace {

// Grey marks a raw length of 5 to 200; red marks a shorter text or one that onTextChanged has just
// cut.
const char* const kCounterGrey = "font: 12px; color: #999999;";
const char* const kCounterRed = "font: 12px; color: #FF4444;";

}  // namespace

// ---------------------------------------------------------------------------
// ImagePreviewWidget

ImagePreviewWidget::ImagePreviewWidget(const QPixmap& pixmap, int index, QWidget* parent)
    : QWidget(parent), m_pixmap(pixmap), m_index(index) {
    // The 80x80 picture area sits 10 pixels in from each edge of the 100x100 box. The button
    // covers x 74 to 90 and y 2 to 18, so it overlaps the picture's top right corner; it is
    // created after the label, which stacks it on top and lets it get the click.
    setFixedSize(100, 100);
    m_imageLabel = new QLabel(this);
    m_imageLabel->setObjectName("imageLabel");
    m_imageLabel->setFixedSize(80, 80);
    m_imageLabel->move(10, 10);
    m_imageLabel->setScaledContents(true);
    m_imageLabel->setPixmap(m_pixmap.scaled(80, 80, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    m_removeButton = new QPushButton(this);
    m_removeButton->setObjectName("removeButton");
    m_removeButton->setFixedSize(16, 16);
    m_removeButton->move(74, 2);
    m_removeButton->setIcon(QIcon(":images/icons/close.png"));
    m_removeButton->setIconSize(QSize(16, 16));
    m_removeButton->setStyleSheet(
        "QPushButton { border: none; background: transparent; image: url(:images/icons/close.png); }"
        "QPushButton:hover { image: url(:images/icons/close_hover.png); }"
        "QPushButton:pressed { image: url(:images/icons/close_pressed.png); }");
    connect(m_removeButton, &QPushButton::clicked, this, &ImagePreviewWidget::onRemoveClicked);
}

// The index is fixed at construction and would go stale when an earlier picture is removed, so the
// dialog builds new thumbnails after each change to its lists. The thumbnail itself removes
// nothing.
void ImagePreviewWidget::onRemoveClicked() { emit imageRemoved(m_index); }

// ---------------------------------------------------------------------------
// FeedbackWidget

FeedbackWidget::FeedbackWidget(QWidget* parent) : QWidget(parent) {
    // Comes first: it creates the controls that the connections below use, and it sets the 500x600
    // size from which the position is worked out.
    initUi();
    setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
    // primaryScreen() is null when there is no screen; the window is then not moved.
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect available = screen->availableGeometry();
        move((available.width() - width()) / 2, (available.height() - height()) / 2);
    }
    // Connects the slot for the answer before the request at the end of the constructor goes out,
    // so that even a quick answer finds its receiver.
    loadFeedbackTypes();
    connect(m_btnAddImage, &QPushButton::clicked, this, &FeedbackWidget::onAddImageClicked);
    connect(m_btnSubmit, &QPushButton::clicked, this, &FeedbackWidget::onSubmitClicked);
    connect(m_btnClose, &QToolButton::clicked, this, &FeedbackWidget::onCloseClicked);
    connect(m_textDescription, &QTextEdit::textChanged, this, &FeedbackWidget::onTextChanged);
    // No edit has happened yet, so the slot is run by hand: the empty text gives 0/200 in red
    // instead of the grey set in initUi.
    onTextChanged();
    RequestData::instance()->doGetFeedbackQueryType();
}

FeedbackWidget::~FeedbackWidget() {
    // Thumbnails are children of m_frameImages. Deleted here, they detach from the frame, which
    // then does not delete them a second time. Those already handed to deleteLater have left the
    // list and go with the frame at the latest.
    qDeleteAll(m_previewWidgets);
    m_previewWidgets.clear();
    if (m_thread) {
        // quit() only asks the event loop to end, so wait() blocks the UI thread until the
        // worker's current step, such as an upload, has returned. The deletes below need the
        // thread to be stopped.
        m_thread->quit();
        m_thread->wait();
    }
    // The thread's end runs the worker's deferred deletion; a worker still
    // alive here never ended (its request got no answer).
    delete m_worker.data();
    // The QPointer is null if the thread object is already gone, and deleting null does nothing.
    delete m_thread.data();
    // m_images owns its pixmaps through raw pointers made in onAddImageClicked.
    qDeleteAll(m_images);
    m_images.clear();
}

// Builds the control tree by hand. The widgets have parents, so Qt deletes them with the dialog,
// and the member pointers set here own nothing. Two object names also matter for looks: the
// #titleBar and #frame_images style rules select by them, so renaming one without the other loses
// the style.
void FeedbackWidget::initUi() {
    setObjectName("FeedbackWidget");
    resize(500, 600);
    setWindowTitle(QStringLiteral("意见反馈"));
    // Child widgets inherit this sheet; controls that need a border or another background override
    // it with sheets of their own below.
    setStyleSheet("QWidget { background-color: #FFFFFF; border: none; }");

    auto* verticalLayout = new QVBoxLayout(this);
    verticalLayout->setObjectName("verticalLayout");
    verticalLayout->setSpacing(0);
    verticalLayout->setContentsMargins(0, 0, 0, 0);

    m_titleBar = new QFrame(this);
    m_titleBar->setObjectName("titleBar");
    m_titleBar->setFixedHeight(40);
    m_titleBar->setStyleSheet("#titleBar { border-image: url(:/images/img_home_bg1.png); }");
    auto* horizontalLayout2 = new QHBoxLayout(m_titleBar);
    horizontalLayout2->setObjectName("horizontalLayout_2");
    horizontalLayout2->setSpacing(0);
    horizontalLayout2->setContentsMargins(0, 0, 6, 0);
    auto* labelTitle = new QLabel(QStringLiteral("意见反馈"), m_titleBar);
    labelTitle->setObjectName("labelTitle");
    labelTitle->setStyleSheet("color: #181818; font-size: 14px; padding-left: 10px; background: transparent;");
    horizontalLayout2->addWidget(labelTitle);
    // The expanding spacer takes the free width, which keeps the title at the left and the close
    // button at the right.
    horizontalLayout2->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    m_btnClose = new QToolButton(m_titleBar);
    m_btnClose->setObjectName("btnClose");
    m_btnClose->setFixedSize(30, 30);
    m_btnClose->setStyleSheet(
        "QToolButton { border-image: url(:/images/icons/close.png); background: transparent; }"
        "QToolButton:hover { border-image: url(:/images/icons/close_hover.png); }"
        "QToolButton:pressed { border-image: url(:/images/icons/close_pressed.png); }");
    horizontalLayout2->addWidget(m_btnClose);
    verticalLayout->addWidget(m_titleBar);

    auto* contentWidget = new QWidget(this);
    contentWidget->setObjectName("contentWidget");
    contentWidget->setStyleSheet("QWidget { background-color: #FFFFFF; padding: 20px; }");
    auto* contentLayout = new QVBoxLayout(contentWidget);
    contentLayout->setObjectName("contentLayout");
    contentLayout->setSpacing(10);
    contentLayout->setContentsMargins(20, 20, 20, 20);

    auto* categoryWidget = new QWidget(contentWidget);
    categoryWidget->setObjectName("categoryWidget");
    categoryWidget->setMinimumHeight(32);
    categoryWidget->setLayoutDirection(Qt::LeftToRight);
    auto* categoryLayout = new QHBoxLayout(categoryWidget);
    categoryLayout->setObjectName("categoryLayout");
    categoryLayout->setContentsMargins(0, 0, 0, 0);
    categoryLayout->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    auto* lblCategory = new QLabel(QStringLiteral("问题分类："), categoryWidget);
    lblCategory->setObjectName("lbl_category");
    lblCategory->setMinimumSize(80, 32);
    lblCategory->setStyleSheet(
        "font: 14px; color: #181818; padding-left: 0px; padding-right: -20px; padding-top: 1px; padding-bottom: 1px;");
    categoryLayout->addWidget(lblCategory);
    m_comboCategory = new QComboBox(categoryWidget);
    m_comboCategory->setObjectName("combo_category");
    m_comboCategory->setMinimumSize(200, 32);
    m_comboCategory->setStyleSheet(
        "QComboBox { border: 1px solid #CCCCCC; border-radius: 4px; padding: 4px; background: #FFFFFF; font-size: "
        "14px; }"
        "QComboBox::drop-down { width: 20px; border: none; }"
        "QComboBox::down-arrow { image: url(:/images/icon_arrow_down.png); width: 12px; height: 12px; }");
    categoryLayout->addWidget(m_comboCategory);
    categoryLayout->addItem(new QSpacerItem(40, 32, QSizePolicy::Expanding, QSizePolicy::Minimum));
    contentLayout->addWidget(categoryWidget);

    auto* lblDescription = new QLabel(QStringLiteral("问题描述："), contentWidget);
    lblDescription->setObjectName("lbl_description");
    lblDescription->setMinimumSize(80, 24);
    lblDescription->setStyleSheet("font: 14px; color: #181818; padding: 2px 0px;");
    contentLayout->addWidget(lblDescription);
    m_textDescription = new QTextEdit(contentWidget);
    m_textDescription->setObjectName("text_description");
    m_textDescription->setMinimumHeight(100);
    // Formatted text is pasted as plain text, so what the user sees is what toPlainText() counts
    // and submits.
    m_textDescription->setAcceptRichText(false);
    m_textDescription->setPlaceholderText(QStringLiteral("请详细描述您遇到的问题（200字以内）"));
    m_textDescription->setStyleSheet(
        "QTextEdit { border: 1px solid #CCCCCC; border-radius: 4px; padding: 8px; background: #FFFFFF; font-size: "
        "14px; }");
    contentLayout->addWidget(m_textDescription);
    m_lblCharCount = new QLabel(QStringLiteral("0/200"), contentWidget);
    m_lblCharCount->setObjectName("lbl_char_count");
    m_lblCharCount->setMinimumHeight(20);
    m_lblCharCount->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    m_lblCharCount->setStyleSheet(kCounterGrey);
    contentLayout->addWidget(m_lblCharCount);

    auto* contactWidget = new QWidget(contentWidget);
    contactWidget->setObjectName("contactWidget");
    contactWidget->setMinimumHeight(32);
    contactWidget->setLayoutDirection(Qt::LeftToRight);
    auto* contactLayout = new QHBoxLayout(contactWidget);
    contactLayout->setObjectName("contactLayout");
    contactLayout->setContentsMargins(0, 0, 0, 0);
    contactLayout->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    auto* lblContact = new QLabel(QStringLiteral("联系方式："), contactWidget);
    lblContact->setObjectName("lbl_contact");
    lblContact->setMinimumSize(80, 32);
    lblContact->setStyleSheet(
        "font: 14px; color: #181818; padding-left: 0px; padding-right: -20px; padding-top: 0px; padding-bottom: 0px;");
    contactLayout->addWidget(lblContact);
    m_editContact = new QLineEdit(contactWidget);
    m_editContact->setObjectName("edit_contact");
    m_editContact->setMinimumSize(200, 30);
    m_editContact->setPlaceholderText(QStringLiteral("手机号、微信号或QQ号"));
    m_editContact->setStyleSheet(
        "QLineEdit { border: 1px solid #CCCCCC; border-radius: 4px; padding: 4px; background: #FFFFFF; font-size: "
        "14px; }");
    contactLayout->addWidget(m_editContact);
    contactLayout->addItem(new QSpacerItem(40, 32, QSizePolicy::Expanding, QSizePolicy::Minimum));
    contentLayout->addWidget(contactWidget);

    // Made without a parent; addLayout below hands it to contentLayout. The same goes for
    // buttonLayout.
    auto* imageLayout = new QHBoxLayout();
    imageLayout->setObjectName("imageLayout");
    m_btnAddImage = new QPushButton(QStringLiteral("添加图片"), contentWidget);
    m_btnAddImage->setObjectName("btn_add_image");
    m_btnAddImage->setMinimumSize(80, 36);
    m_btnAddImage->setStyleSheet(
        "QPushButton { border: 1px solid #008FFF; border-radius: 4px; background: #FFFFFF; color: #008FFF; "
        "font-size: 14px; line-height: 24px; padding: 2px 8px; }"
        "QPushButton:hover { background: #F0F8FF; }");
    imageLayout->addWidget(m_btnAddImage);
    auto* lblImageTip = new QLabel(QStringLiteral("最多支持3张图片"), contentWidget);
    lblImageTip->setObjectName("lbl_image_tip");
    lblImageTip->setStyleSheet("font: 12px; color: #999999;");
    imageLayout->addWidget(lblImageTip);
    imageLayout->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    contentLayout->addLayout(imageLayout);

    // The frame has no layout of its own: updateImagePreview places the thumbnails in it at fixed
    // offsets.
    m_frameImages = new QFrame(contentWidget);
    m_frameImages->setObjectName("frame_images");
    m_frameImages->setMinimumHeight(100);
    m_frameImages->setFrameShape(QFrame::StyledPanel);
    m_frameImages->setFrameShadow(QFrame::Raised);
    m_frameImages->setStyleSheet(
        "#frame_images { border: 1px dashed #CCCCCC; border-radius: 4px; background: #FAFAFA; }");
    contentLayout->addWidget(m_frameImages);

    auto* buttonLayout = new QHBoxLayout();
    buttonLayout->setObjectName("buttonLayout");
    buttonLayout->setSpacing(10);
    buttonLayout->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    m_btnSubmit = new QPushButton(QStringLiteral("提交反馈"), contentWidget);
    m_btnSubmit->setObjectName("btn_submit");
    m_btnSubmit->setMinimumSize(120, 36);
    // The disabled colour shows if the dialog is opened again during a submission, because the
    // button stays disabled until onWorkerEnded.
    m_btnSubmit->setStyleSheet(
        "QPushButton { border: none; border-radius: 4px; background: #008FFF; color: #FFFFFF; font: 14px bold; "
        "line-height: 36px; padding: 2px 16px; }"
        "QPushButton:hover { background: #0077CC; } QPushButton:pressed { background: #0066AA; }"
        "QPushButton:disabled { background: #99D2FF; }");
    buttonLayout->addWidget(m_btnSubmit);
    buttonLayout->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    contentLayout->addLayout(buttonLayout);

    verticalLayout->addWidget(contentWidget);
}

void FeedbackWidget::loadFeedbackTypes() {
    // With a unique connection, calling this method again would not make one answer run the slot
    // twice.
    connect(RequestData::instance(), &RequestData::sigGetFeedbackQueryTypeFinished, this,
            &FeedbackWidget::onFeedbackTypesReceived, Qt::UniqueConnection);
    // These entries carry no user data. If one of them is selected at submission, currentData() is
    // an invalid QVariant and the type sent is 0.
    for (const char* text : {"功能异常", "界面问题", "性能问题", "建议反馈", "其他问题"}) {
        m_comboCategory->addItem(QString::fromUtf8(text));
    }
    m_comboCategory->setCurrentIndex(0);
}

void FeedbackWidget::toast(const char* text) {
    // Without a UI service the message is dropped; no caller learns whether it was shown.
    if (auto ui = uiService()) ui->showToast(text, kToastMs);
}

void FeedbackWidget::onFeedbackTypesReceived(RESULT_FEEDBACK_QUERY_TYPE feedback_types) {
    // The answer replaces the whole list, so a choice made before it arrived is lost too. Each id
    // is stored under Qt::UserRole, the role onSubmitClicked reads.
    m_comboCategory->clear();
    for (const auto& item : feedback_types.data) {
        m_comboCategory->addItem(QString::fromStdString(item.fb_type), item.id);
    }
    if (m_comboCategory->count() > 0) m_comboCategory->setCurrentIndex(0);
}

// Updates the counter and cuts text that is too long. Pasting 230 characters first shows 230/200;
// setPlainText then triggers a nested call, which sees 200, writes 200/200 in grey and returns
// early, so the recursion ends after one level. Back in the outer call the colour turns red to
// show that text was cut.
void FeedbackWidget::onTextChanged() {
    const QString text = m_textDescription->toPlainText();
    const int n = text.length();
    m_lblCharCount->setText(QStringLiteral("%1/200").arg(n));
    if (n <= kMaxDescription) {
        m_lblCharCount->setStyleSheet(n >= 5 ? kCounterGrey : kCounterRed);
        return;
    }
    m_textDescription->setPlainText(text.left(kMaxDescription));  // runs onTextChanged again
    // setPlainText puts the cursor at the start. Without moving it to the end, typing at the limit
    // would go on in front of the text.
    QTextCursor cursor = m_textDescription->textCursor();
    cursor.setPosition(kMaxDescription);
    m_textDescription->setTextCursor(cursor);
    m_lblCharCount->setStyleSheet(kCounterRed);
}

void FeedbackWidget::onAddImageClicked() {
    // Checked before the file dialog opens, so the user does not pick a file in vain. Nothing
    // looks for duplicates: the same file chosen twice takes two of the three places.
    if (m_images.size() >= kMaxImages) {
        toast("最多只能上传3张图片");
        return;
    }
    const QString path = QFileDialog::getOpenFileName(this, QStringLiteral("选择图片"), QDir::homePath(),
                                                      QStringLiteral("图片文件 (*.png *.jpg *.jpeg *.bmp *.gif)"));
    // An empty path means that the user cancelled, which needs no message.
    if (path.isEmpty()) return;
    QPixmap pixmap(path);
    if (pixmap.isNull()) {
        toast("无法加载图片文件");
        return;
    }
    // The picture is fitted into 800x600 with its proportions kept: 4000x3000 becomes 800x600 and
    // 1000x500 becomes 800x400.
    if (pixmap.width() > 800 || pixmap.height() > 600) {
        // Only the preview copy is reduced; the file is uploaded as it is.
        pixmap = pixmap.scaled(800, 600, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    }
    // These two appends and the rebuild belong together: entry i of both lists and thumbnail i
    // must stand for the same picture.
    m_images.append(new QPixmap(pixmap));
    m_imagePaths.append(path);
    updateImagePreview();
}

void FeedbackWidget::updateImagePreview() {
    // The thumbnail whose remove button is being clicked is among these: it
    // is deleted once its click has been delivered, never inside it.
    for (ImagePreviewWidget* preview : m_previewWidgets) {
        // Deletion is deferred, so the old thumbnail is hidden at once to keep it from showing
        // under the new ones. Cutting its signals matters because it still holds an index that may
        // now belong to another picture.
        preview->hide();
        preview->disconnect(this);
        preview->deleteLater();
    }
    m_previewWidgets.clear();
    for (int i = 0; i < m_images.size(); ++i) {
        auto* preview = new ImagePreviewWidget(*m_images[i], i, m_frameImages);
        connect(preview, &ImagePreviewWidget::imageRemoved, this, &FeedbackWidget::onImageRemoved);
        m_previewWidgets.append(preview);
        // Steps of 110 leave a gap of 10 between boxes 100 wide: x is 10, 120 and 230.
        preview->move(10 + 110 * i, 10);
        // A child added to a parent that is already visible stays hidden until it is shown.
        preview->show();
    }
}

// Removes one picture from the three lists. With pictures A, B and C, index 1 leaves A and C, and
// the rebuild gives C a new thumbnail with index 1. An index out of range is ignored.
void FeedbackWidget::onImageRemoved(int index) {
    if (index < 0 || index >= m_images.size()) return;
    delete m_images.takeAt(index);
    m_imagePaths.removeAt(index);
    // Taken out of the list before the rebuild, so it needs its own hide, disconnect and deferred
    // deletion here. Deleting it directly would destroy the sender of the signal being handled.
    ImagePreviewWidget* removed = m_previewWidgets.takeAt(index);
    removed->hide();
    removed->disconnect(this);
    removed->deleteLater();
    updateImagePreview();
}

// Stops at the first failing check, shows one message and puts the focus on the field concerned.
// Lengths are taken after trimming, unlike the counter's: two letters with two spaces on either
// side count as 6 there but as 2 here, and are refused.
bool FeedbackWidget::validateInput() {
    const QString description = m_textDescription->toPlainText().trimmed();
    const int length = description.length();
    if (length == 0) {
        toast("请输入问题描述");
        m_textDescription->setFocus();
        return false;
    }
    if (length < 5) {
        toast("问题描述不能少于5个字");
        m_textDescription->setFocus();
        return false;
    }
    // onTextChanged already holds the field at 200, so this only backs it up.
    if (length > kMaxDescription) {
        toast("问题描述不能超过200字");
        m_textDescription->setFocus();
        return false;
    }
    const QString contact = m_editContact->text().trimmed();
    const int k = contact.length();
    bool numeric = false;
    const qlonglong value = contact.toLongLong(&numeric, 10);
    static const QRegularExpression wechat(QStringLiteral("^[a-zA-Z0-9_]+$"));
    // An empty contact is accepted. Otherwise one of two patterns must fit: a positive number of 5
    // to 11 characters, or 6 to 20 letters, digits and underscores. So 12345 passes by the first,
    // ab_123 by the second, while 1234 and ab_12 are too short for either. 00000 fails as well,
    // since its value is 0 and it is too short for the second pattern.
    const bool accepted = k == 0 || (k >= 5 && k <= 11 && numeric && value > 0) ||
                          (k >= 6 && k <= 20 && wechat.match(contact).hasMatch());
    if (!accepted) {
        toast("请输入正确的联系方式（手机号、微信号或QQ号）");
        m_editContact->setFocus();
        return false;
    }
    return true;
}

void FeedbackWidget::onSubmitClicked() {
    if (m_worker) {
        // A second worker would receive the first one's answers.
        qDebug() << "反馈正在提交中，忽略重复提交";
        return;
    }
    // Checked before anything is created, so a refusal leaves no thread or worker to undo.
    if (!validateInput()) return;
    toast("正在提交反馈，请稍候...");
    // The input is copied here because the worker's thread must not touch widgets. Later edits in
    // the dialog do not reach this submission.
    const QString description = m_textDescription->toPlainText().trimmed();
    const QString contact = m_editContact->text().trimmed();
    const int type = m_comboCategory->currentData(Qt::UserRole).toInt();
    const QList<QString> paths = m_imagePaths;

    // Neither the thread nor the worker gets a parent: moveToThread refuses an object that has
    // one. Their lifetime is handled by the connections below and, if the dialog goes first, by
    // its destructor.
    auto* thread = new QThread();
    thread->setObjectName("feedback_upload");  // the OS thread name, for debuggers
    auto* worker = new FeedbackWorker();
    worker->moveToThread(thread);
    m_thread = thread;
    m_worker = worker;

    RequestData* requests = RequestData::instance();
    // These connections outlast the submission. Being unique, they are not doubled by the next
    // one, which would deliver each answer twice.
    connect(requests, &RequestData::sigGenUploadUrlsFinished, this, &FeedbackWidget::onGenUploadUrlsFinished,
            Qt::UniqueConnection);
    connect(requests, &RequestData::sigPostFeedbackReportFinished, this, &FeedbackWidget::onFeedbackReportFinished,
            Qt::UniqueConnection);
    connect(requests, &RequestData::sigRequestFailed, this, &FeedbackWidget::onRequestFailed, Qt::UniqueConnection);

    // With the worker as context, and after moveToThread, the lambda runs on the new thread. It
    // captures copies, since this method has returned long before a submission ends.
    connect(thread, &QThread::started, worker,
            [worker, description, contact, type, paths] { worker->processFeedback(description, contact, type, paths); });
    // Either outcome ends the thread's event loop and schedules the worker's deletion; the thread
    // object follows once it has finished. An outcome without these connections would leave the
    // thread idle.
    connect(worker, &FeedbackWorker::finished, thread, &QThread::quit);
    connect(worker, &FeedbackWorker::finished, worker, &QObject::deleteLater);
    connect(worker, &FeedbackWorker::error, thread, &QThread::quit);
    connect(worker, &FeedbackWorker::error, worker, &QObject::deleteLater);
    connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    // The raw pointer is captured to tell onWorkerEnded which worker ended. With the dialog as
    // context, the call is queued to the UI thread.
    connect(worker, &FeedbackWorker::finished, this, [this, worker] { onWorkerEnded(worker, nullptr); });
    connect(worker, &FeedbackWorker::error, this,
            [this, worker](const QString& message) { onWorkerEnded(worker, &message); });
    // Stays disabled until onWorkerEnded, also across closing and showing the dialog again.
    m_btnSubmit->setEnabled(false);
    thread->start();
    close();
}

// Shows the outcome and frees the dialog for the next submission. A null errorMessage means
// success; otherwise it points to the signal's argument and is valid during this call only.
void FeedbackWidget::onWorkerEnded(FeedbackWorker* worker, const QString* errorMessage) {
    if (errorMessage == nullptr) {
        toast("感谢您的反馈，我们会尽快处理！");
    } else if (auto ui = uiService()) {
        ui->showToast((QStringLiteral("提交失败: ") + *errorMessage).toStdString(), kToastMs);
    }
    // The worker may already be deleted by now, so the pointer is compared and never dereferenced;
    // that is also why a null m_worker counts as a match. If m_worker names a different, newer
    // worker, its state is left alone.
    if (m_worker.data() == worker || m_worker.isNull()) {
        m_thread = nullptr;
        m_worker = nullptr;
        m_btnSubmit->setEnabled(true);
    }
}

void FeedbackWidget::onGenUploadUrlsFinished(RESULT_GEN_UPLOAD_URLS result) {
    qDebug() << "UI线程收到上传URL回调，结果数量:" << result.data.size();
    // The worker is null when no submission is running, and the answer is then ignored. The lambda
    // holds its own copy of the result, because it runs later on the worker's thread.
    if (FeedbackWorker* worker = m_worker.data()) {
        QMetaObject::invokeMethod(
            worker, [worker, result] { worker->onGenUploadUrlsFinished(result); }, Qt::QueuedConnection);
    }
}

void FeedbackWidget::onFeedbackReportFinished(RESULT_FEEDBACK_REPORT report) {
    qDebug() << "UI线程收到反馈提交回调";
    if (FeedbackWorker* worker = m_worker.data()) {
        QMetaObject::invokeMethod(
            worker, [worker, report] { worker->onFeedbackReportFinished(report); }, Qt::QueuedConnection);
    }
}

// The error code and the QByteArray are not passed on. func is, because the worker compares it
// with the request it is waiting for.
void FeedbackWidget::onRequestFailed(int, QString errMsg, QByteArray, QString func) {
    if (FeedbackWorker* worker = m_worker.data()) {
        QMetaObject::invokeMethod(
            worker, [worker, errMsg, func] { worker->onRequestFailed(errMsg, func); }, Qt::QueuedConnection);
    }
}

void FeedbackWidget::onCloseClicked() { close(); }

void FeedbackWidget::mousePressEvent(QMouseEvent* event) {
    // A drag starts only in the top strip, as high as the title bar. The window is frameless, so
    // the system offers no title bar to move it by.
    if (event->button() == Qt::LeftButton && event->pos().y() <= m_titleBar->height()) {
        m_dragging = true;
        // Keeps the distance from the window's corner to the pointer. With the window at (300,
        // 200) and a press at (350, 215) it is (50, 15); moving the pointer to (400, 265) then
        // puts the window at (350, 250).
        m_dragPosition = event->globalPos() - frameGeometry().topLeft();
        event->accept();
    }
    QWidget::mousePressEvent(event);
}

void FeedbackWidget::mouseMoveEvent(QMouseEvent* event) {
    if (m_dragging) {
        move(event->globalPos() - m_dragPosition);
        event->accept();
    }
    QWidget::mouseMoveEvent(event);
}

void FeedbackWidget::mouseReleaseEvent(QMouseEvent* event) {
    // Releasing another button during a drag does not end it.
    if (event->button() == Qt::LeftButton) m_dragging = false;
    QWidget::mouseReleaseEvent(event);
}

/*
 * Builds and runs a frameless question dialog and turns the button pressed into a result code. The
 * constructor creates the widgets through ConfirmWidgetForm::setupUi and wires the three buttons
 * to onOk, onCancel and onClose, which end a running exec() through accept() or reject(). setTexts
 * fills in one question and puts the dialog back in normal mode, so setThreeResultMode(true) has
 * to come after it. execWithRemember adds the check box and folds its state and the button into
 * one number.
 */
#include "form/confirmwidget.h"

#include <QCheckBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QSpacerItem>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

// Widest a title or message may make the dialog (the smallest desktops the
// client runs on are 800 pixels wide).
constexpr int kMaxTextWidth = 760;

}  // namespace

#include "form/images.h"

void ConfirmWidgetForm::setupUi(QDialog* dialog) {
    dialog->setObjectName("ConfirmWidget");
    dialog->resize(400, 240);
    dialog->setWindowTitle(QStringLiteral("确认"));
    dialog->setStyleSheet("QDialog { background-color: white; border: none; }");

    auto* verticalLayout = new QVBoxLayout(dialog);
    verticalLayout->setObjectName("verticalLayout");
    verticalLayout->setSpacing(0);
    verticalLayout->setContentsMargins(0, 0, 0, 0);

    // The title bar's style uses the #titleBar selector, so the picture stays on the bar and is
    // not drawn again on the label and button inside it.
    titleBar = new QFrame(dialog);
    titleBar->setObjectName("titleBar");
    titleBar->setFixedHeight(40);
    titleBar->setStyleSheet("#titleBar { border-image: url(:/images/img_home_bg1.png); }");
    auto* horizontalLayout2 = new QHBoxLayout(titleBar);
    horizontalLayout2->setObjectName("horizontalLayout_2");
    horizontalLayout2->setSpacing(0);
    horizontalLayout2->setContentsMargins(0, 0, 0, 0);
    labelTitle = new QLabel(QStringLiteral("确认"), titleBar);
    labelTitle->setObjectName("labelTitle");
    labelTitle->setStyleSheet("QLabel { color: #181818; font-size: 14px; padding-left: 10px; }");
    labelTitle->setTextFormat(Qt::PlainText);
    // Titles and messages come from servers: a 64 KiB line would otherwise
    // make the dialog hundreds of thousands of pixels wide. Longer lines are
    // clipped; normal texts are far below the cap.
    labelTitle->setMaximumWidth(kMaxTextWidth);
    horizontalLayout2->addWidget(labelTitle);
    // The expanding spacer takes the free width, which keeps the title at the left edge and the
    // close button at the right.
    horizontalLayout2->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    btnClose = new QToolButton(titleBar);
    btnClose->setObjectName("btnClose");
    btnClose->setFixedSize(30, 30);
    btnClose->setStyleSheet(
        "QToolButton { border-image: url(:/images/icons/close.png); background: transparent; }"
        "QToolButton:pressed { border-image: url(:/images/icons/close_pressed.png); }"
        "QToolButton:hover { border-image: url(:/images/icons/close_hover.png); }");
    horizontalLayout2->addWidget(btnClose);
    verticalLayout->addWidget(titleBar);

    labelMsg = new QLabel(QStringLiteral("消息内容"), dialog);
    labelMsg->setObjectName("labelMsg");
    labelMsg->setMinimumHeight(100);
    labelMsg->setAlignment(Qt::AlignCenter);
    labelMsg->setWordWrap(true);
    // Messages may carry server or peer text: plain text only.
    labelMsg->setTextFormat(Qt::PlainText);
    labelMsg->setMaximumWidth(kMaxTextWidth);
    labelMsg->setStyleSheet("QLabel { padding: 20px; background-color: white; }");
    verticalLayout->addWidget(labelMsg);

    checkBoxRemember = new QCheckBox(QStringLiteral("记住我的选择"), dialog);
    checkBoxRemember->setObjectName("checkBoxRemember");
    checkBoxRemember->setStyleSheet(
        "QCheckBox { color: #666666; font-size: 12px; padding-left: 20px; padding-bottom: 10px; spacing: 6px; }"
        "QCheckBox::indicator { width: 16px; height: 16px; border: none; }"
        "QCheckBox::indicator:unchecked { image: url(:/images/icon_check_square_nor.png); }"
        "QCheckBox::indicator:checked { image: url(:/images/icon_check_square_sel.png); }");
    // A hidden widget takes no room in the layout, so a plain question shows no gap here;
    // execWithRemember shows the box when it is wanted.
    checkBoxRemember->hide();
    verticalLayout->addWidget(checkBoxRemember);

    auto* horizontalLayout = new QHBoxLayout();
    horizontalLayout->setObjectName("horizontalLayout");
    horizontalLayout->setSpacing(40);
    // Only the left, right and bottom margins are replaced by 20; the top one keeps the layout's
    // default.
    const QMargins m = horizontalLayout->contentsMargins();
    horizontalLayout->setContentsMargins(20, m.top(), 20, 20);
    // This spacer and its twin after btnCancel share the spare width equally, which centres the
    // two buttons.
    horizontalLayout->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    btnOk = new QPushButton(QStringLiteral("确定"), dialog);
    btnOk->setObjectName("btnOk");
    btnOk->setMinimumSize(80, 30);
    // Hover and pressed both hold while the mouse is down on the button. The later rule wins, so
    // pressed has to follow hover.
    btnOk->setStyleSheet(
        "QPushButton { background-color: #181818; color: #E5E5E5; border-radius: 15px; border: none; padding: 5px 15px; }"
        "QPushButton:hover { background-color: #2A2A2A; }"
        "QPushButton:pressed { background-color: #0D0D0D; }");
    horizontalLayout->addWidget(btnOk);
    btnCancel = new QPushButton(QStringLiteral("取消"), dialog);
    btnCancel->setObjectName("btnCancel");
    btnCancel->setMinimumSize(80, 30);
    btnCancel->setStyleSheet(
        "QPushButton { background-color: #E5E5E5; color: #181818; border-radius: 15px; border: 1px solid #181818; "
        "padding: 5px 15px; }"
        "QPushButton:hover { background-color: #F5F5F5; }"
        "QPushButton:pressed { background-color: #D5D5D5; }");
    horizontalLayout->addWidget(btnCancel);
    horizontalLayout->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    verticalLayout->addLayout(horizontalLayout);
}

// The images are prepared before setupUi because its style sheets refer to :/images/ paths. The
// flags are changed here, before the dialog is first shown, since setWindowFlags hides a visible
// window.
ConfirmWidget::ConfirmWidget() : QDialog(nullptr), m_form(new ConfirmWidgetForm) {
    ensureImagesLoaded();
    m_form->setupUi(this);
    setWindowFlags((windowFlags() & ~Qt::WindowContextHelpButtonHint) | Qt::FramelessWindowHint |
                   Qt::WindowStaysOnTopHint);
    connect(m_form->btnOk, &QPushButton::clicked, this, &ConfirmWidget::onOk);
    connect(m_form->btnCancel, &QPushButton::clicked, this, &ConfirmWidget::onCancel);
    connect(m_form->btnClose, &QToolButton::clicked, this, &ConfirmWidget::onClose);
}

// Frees only the struct of pointers; the widgets are children of the dialog and Qt deletes them
// with it.
ConfirmWidget::~ConfirmWidget() { delete m_form; }

void ConfirmWidget::setTexts(const QString& title, const QString& text, const QString& okText,
                             const QString& cancelText) {
    m_threeResultMode = false;
    m_title = title;
    m_message = text;
    m_okText = okText;
    m_cancelText = cancelText;
    setWindowTitle(title);
    m_form->labelTitle->setText(title);
    m_form->labelMsg->setText(text);
    m_form->btnOk->setText(okText);
    m_form->btnCancel->setText(cancelText);
    m_form->checkBoxRemember->hide();
}

// The button gives accepted or not and the check box picks the pair: OK with the box ticked
// returns 2, cancel with it clear returns 0. Closing from the title bar rejects too, so it counts
// as cancel.
int ConfirmWidget::execWithRemember(const QString& title, const QString& text, const QString& okText,
                                    const QString& cancelText, const QString& rememberText) {
    m_rememberShown = true;
    m_rememberText = rememberText;
    m_threeResultMode = false;
    // setTexts hides the check box, so it has to run before show() below. It also leaves normal
    // mode on, without which cancel would accept and be reported as OK.
    setTexts(title, text, okText, cancelText);
    m_form->checkBoxRemember->setText(rememberText);
    // Clears a tick left from an earlier run of the same object.
    m_form->checkBoxRemember->setChecked(false);
    m_form->checkBoxRemember->show();
    const bool accepted = exec() == QDialog::Accepted;
    const bool remember = m_rememberShown && m_form->checkBoxRemember->isChecked();
    if (remember) return accepted ? 2 : 3;
    return accepted ? 1 : 0;
}

// m_result is stored before accept(), which emits its signals at once, so a slot connected to them
// already reads the new value.
void ConfirmWidget::onOk() {
    if (m_threeResultMode) m_result = 1;
    accept();
}

// In three-result mode exec() returns 1 for cancel as it does for OK, and only result() tells them
// apart, here with 2. The class's own result() hides QDialog's, so the two values are separate.
void ConfirmWidget::onCancel() {
    if (m_threeResultMode) {
        m_result = 2;
        accept();
    } else {
        reject();
    }
}

void ConfirmWidget::onClose() {
    if (m_threeResultMode) m_result = 0;
    reject();
}

// Press, move and release all feed the same m_drag, so the three handlers belong together; each
// then passes the event on to QDialog.
void ConfirmWidget::mousePressEvent(QMouseEvent* event) {
    m_drag.press(*this, *event);
    QDialog::mousePressEvent(event);
}

void ConfirmWidget::mouseMoveEvent(QMouseEvent* event) {
    m_drag.move(*this, *event);
    QDialog::mouseMoveEvent(event);
}

void ConfirmWidget::mouseReleaseEvent(QMouseEvent* event) {
    m_drag.release(*event);
    QDialog::mouseReleaseEvent(event);
}

/*
 * Implements two frameless account dialogs, one for real-name verification and one for setting a
 * password by SMS code, on a shared title bar and description. Form structs build the widgets; the
 * dialogs check input, send requests through the shared RequestData instance and take the answers
 * back as signals. A rejected answer shows a toast and leaves the dialog open for another try,
 * while success closes it with accept(). The password dialog runs in two modes, which decide
 * whether the phone number is typed in or comes from the account.
 */
#include "form/accountdialogs.h"

#include <glog/logging.h>

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QRegExpValidator>
#include <QSpacerItem>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include "common/app_config.h"
#include "form/images.h"
#include "form/password_eye.h"
#include "form/sms_countdown.h"
#include "http_biz/RequestData.h"
#include "service/IUIService.h"
#include "service/data-service.h"
#include "service/user-service.h"

namespace {

constexpr int kToastMs = 2000;

const char* const kGreyField =
    "QLineEdit { background-color: #F5F5F5; border: none; border-radius: 20px; padding-left: 20px; "
    "font-size: 16px; color: #181818; }";
// Only the braces part of a rule: greyFrame puts a selector with the frame's object name in front
// of it.
const char* const kGreyFrameBody = "{ background-color: #F5F5F5; border: none; border-radius: 20px; }";
const char* const kInnerField =
    "QLineEdit { background: transparent; border: none; padding-left: 20px; font-size: 16px; color: #181818; }";
const char* const kMainButton =
    "QPushButton { min-height: 48px; background-color: #181818; color: #FFFFFF; font-weight: bold; "
    "border: none; border-radius: 24px; } QPushButton:pressed { background-color: #333333; }";
const char* const kEyeStyle = "QToolButton { border: none; background: transparent; }";

// If no UI service is available the message is dropped and a warning is logged, so callers need no
// check of their own.
void showToast(const QString& text) {
    if (auto ui = uiService()) {
        ui->showToast(text.toStdString(), kToastMs);
    } else {
        LOG(WARNING) << "account dialog: no UI service for the toast";
    }
}

// Passes the length explicitly, so a NUL byte inside the text does not cut it short.
QString fromUtf8(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<int>(text.size())); }

// Leaves the field outside any layout; the caller adds it. The 20px corner radius is half the 40px
// minimum height, which gives round ends.
QLineEdit* greyField(QDialog* dialog, const char* name, const QString& placeholder) {
    auto* edit = new QLineEdit(dialog);
    edit->setObjectName(name);
    edit->setMinimumHeight(40);
    edit->setPlaceholderText(placeholder);
    edit->setStyleSheet(kGreyField);
    return edit;
}

// A grey frame holding a transparent edit and a button on its right.
QFrame* greyFrame(QDialog* dialog, const char* name, const char* layoutName) {
    auto* frame = new QFrame(dialog);
    frame->setObjectName(name);
    frame->setMinimumHeight(40);
    // The object name in the selector limits the rule to this frame: "frameSms" yields
    // "QFrame#frameSms { ... }". The name passed in must therefore be a valid style-sheet id and
    // match setObjectName above.
    frame->setStyleSheet(QString("QFrame#%1 %2").arg(QString::fromLatin1(name), QString::fromLatin1(kGreyFrameBody)));
    auto* layout = new QHBoxLayout(frame);
    layout->setObjectName(layoutName);
    layout->setSpacing(0);
    // The right margin keeps the button clear of the rounded end; the left one is 0 because the
    // inner field has its own padding.
    layout->setContentsMargins(0, 0, 8, 0);
    return frame;
}

// Unlike greyField, adds itself to the layout of its frame. Call order is therefore screen order:
// the field first, then the button to its right. The frame must come from greyFrame, or at least
// have a layout already.
QLineEdit* innerField(QFrame* frame, const char* name, const QString& placeholder, bool password) {
    auto* edit = new QLineEdit(frame);
    edit->setObjectName(name);
    edit->setMinimumHeight(40);
    edit->setPlaceholderText(placeholder);
    edit->setStyleSheet(kInnerField);
    if (password) edit->setEchoMode(QLineEdit::Password);
    frame->layout()->addWidget(edit);
    return edit;
}

QToolButton* eyeButton(QFrame* frame, const char* name) {
    auto* eye = new QToolButton(frame);
    eye->setObjectName(name);
    eye->setMinimumSize(32, 32);
    eye->setStyleSheet(kEyeStyle);
    frame->layout()->addWidget(eye);
    return eye;
}

// A failure report names its request as "RequestData::<method>::...", so the
// method is matched as a whole path segment, never as part of a longer name.
bool isFailureOf(const QString& func, const char* method) {
    // For "doGetSms" the text looked for is "RequestData::doGetSms::". The closing "::" is what
    // rejects a method whose name merely starts the same way.
    return func.contains(QStringLiteral("RequestData::") + QString::fromLatin1(method) + QStringLiteral("::"));
}

// Without the system frame there is no title bar to close or drag, so the dialogs supply a close
// button and mouse handlers themselves.
void applyDialogFlags(QDialog* dialog) {
    dialog->setWindowFlags((dialog->windowFlags() & ~Qt::WindowContextHelpButtonHint) | Qt::FramelessWindowHint);
}

}  // namespace

// Builds the shared upper part and creates verticalLayout, to which the derived forms append their
// own rows. They must call this before touching the layout, and rows added later appear below the
// description.
void AccountDialogFrame::setupUi(QDialog* dialog, const QString& title, const QString& desc) {
    ensureImagesLoaded();
    dialog->setWindowTitle(title);
    dialog->setStyleSheet("QDialog { background-color: white; }");
    verticalLayout = new QVBoxLayout(dialog);
    verticalLayout->setObjectName("verticalLayout");
    verticalLayout->setSpacing(16);
    // Keeps the style's default margins on three sides and fixes just the bottom one.
    const QMargins m = verticalLayout->contentsMargins();
    verticalLayout->setContentsMargins(m.left(), m.top(), m.right(), 24);

    titleBar = new QFrame(dialog);
    titleBar->setObjectName("titleBar");
    titleBar->setFixedHeight(60);
    titleBar->setStyleSheet("QFrame#titleBar { border-image: url(:/images/img_home_bg1.png); }");
    auto* horizontalLayout = new QHBoxLayout(titleBar);
    horizontalLayout->setObjectName("horizontalLayout");
    horizontalLayout->addItem(new QSpacerItem(20, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    labelTitle = new QLabel(title, titleBar);
    labelTitle->setObjectName("labelTitle");
    labelTitle->setAlignment(Qt::AlignCenter);
    labelTitle->setStyleSheet("QLabel { color: #181818; font-size: 20px; font-weight: bold; }");
    horizontalLayout->addWidget(labelTitle);
    horizontalLayout->addItem(new QSpacerItem(20, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    btnClose = new QToolButton(titleBar);
    btnClose->setObjectName("btnClose");
    btnClose->setFixedSize(30, 30);
    btnClose->setStyleSheet(
        "QToolButton { border-image: url(:/images/icons/close.png); background: transparent; }"
        "QToolButton:pressed { border-image: url(:/images/icons/close_pressed.png); }"
        "QToolButton:hover { border-image: url(:/images/icons/close_hover.png); }");
    horizontalLayout->addWidget(btnClose);
    verticalLayout->addWidget(titleBar);

    labelDesc = new QLabel(desc, dialog);
    labelDesc->setObjectName("labelDesc");
    labelDesc->setAlignment(Qt::AlignCenter);
    labelDesc->setWordWrap(true);
    labelDesc->setStyleSheet("QLabel { color: #888888; font-size: 14px; padding: 10px; }");
    verticalLayout->addWidget(labelDesc);
}

// The button's first caption stays until onAuthInfoResult replaces it with one that fits the
// account's state.
void RealNameAuthForm::setupUi(QDialog* dialog) {
    dialog->setObjectName("RealNameAuthWidget");
    dialog->resize(400, 320);
    AccountDialogFrame::setupUi(
        dialog, QStringLiteral("实名认证"),
        QStringLiteral("根据国家的相关法律法规规定以及确保账号的真实性和安全性，需进行本人实名认证，以获得云电脑等操作权限。"));
    editName = greyField(dialog, "editName", QStringLiteral("请输入真实姓名"));
    verticalLayout->addWidget(editName);
    editIdCard = greyField(dialog, "editIdCard", QStringLiteral("请输入身份证号"));
    verticalLayout->addWidget(editIdCard);
    // Takes up the spare height, so the button stays at the bottom when the dialog grows.
    verticalLayout->addItem(new QSpacerItem(20, 32, QSizePolicy::Minimum, QSizePolicy::Expanding));
    btnAuth = new QPushButton(QStringLiteral("立即认证"), dialog);
    btnAuth->setObjectName("btnAuth");
    btnAuth->setMinimumHeight(48);
    btnAuth->setStyleSheet(kMainButton);
    verticalLayout->addWidget(btnAuth);
}

// Builds the phone field read-only, as the account's number is shown there by default; the
// dialog's constructor unlocks it for phone-entry mode.
void SetPasswordForm::setupUi(QDialog* dialog) {
    dialog->setObjectName("SetPasswordWidget");
    dialog->resize(400, 400);
    AccountDialogFrame::setupUi(dialog, QStringLiteral("设置密码"),
                                QStringLiteral("通过短信验证码设置或修改登录密码，密码长度不少于8位。"));
    editPhone = greyField(dialog, "editPhone", QString());
    editPhone->setReadOnly(true);
    verticalLayout->addWidget(editPhone);

    frameSms = greyFrame(dialog, "frameSms", "smsLayout");
    editSms = innerField(frameSms, "editSms", QStringLiteral("请输入验证码"), false);
    btnGetSms = new QPushButton(QStringLiteral("获取验证码"), frameSms);
    btnGetSms->setObjectName("btnGetSms");
    btnGetSms->setFlat(true);
    btnGetSms->setMinimumSize(100, 40);
    btnGetSms->setStyleSheet(
        "QPushButton { background: transparent; border: none; color: #008FFF; font-size: 14px; }"
        "QPushButton:hover { color: #0070CC; } QPushButton:pressed { color: #005999; }"
        "QPushButton:disabled { color: #999999; }");
    frameSms->layout()->addWidget(btnGetSms);
    verticalLayout->addWidget(frameSms);

    framePassword = greyFrame(dialog, "framePassword", "passwordLayout");
    editPassword = innerField(framePassword, "editPassword", QStringLiteral("请输入新密码（不少于8位）"), true);
    btnPasswordEye = eyeButton(framePassword, "btnPasswordEye");
    verticalLayout->addWidget(framePassword);

    frameConfirmPassword = greyFrame(dialog, "frameConfirmPassword", "confirmPasswordLayout");
    editConfirmPassword = innerField(frameConfirmPassword, "editConfirmPassword", QStringLiteral("请再次输入新密码"), true);
    btnConfirmPasswordEye = eyeButton(frameConfirmPassword, "btnConfirmPasswordEye");
    verticalLayout->addWidget(frameConfirmPassword);

    verticalLayout->addItem(new QSpacerItem(20, 32, QSizePolicy::Minimum, QSizePolicy::Expanding));
    btnSubmit = new QPushButton(QStringLiteral("确认设置"), dialog);
    btnSubmit->setObjectName("btnSubmit");
    btnSubmit->setMinimumHeight(48);
    btnSubmit->setStyleSheet(kMainButton);
    verticalLayout->addWidget(btnSubmit);
}

// ---------------------------------------------------------------------------
// Real-name verification

RealNameAuthWidget::RealNameAuthWidget(QWidget* parent) : QDialog(parent), m_form(new RealNameAuthForm) {
    m_form->setupUi(this);
    applyDialogFlags(this);
    connect(m_form->btnClose, &QToolButton::clicked, this, &QWidget::close);
    connect(m_form->btnAuth, &QPushButton::clicked, this, &RealNameAuthWidget::onAuthClicked);
    RequestData* requests = RequestData::instance();
    connect(requests, &RequestData::sigPostAuthRealnameFinished, this, &RealNameAuthWidget::onAuthResult);
    connect(requests, &RequestData::sigGetAuthRealnameInfoFinished, this, &RealNameAuthWidget::onAuthInfoResult);
    // Sent after the signals are connected, so the answer has a receiver however soon it comes.
    requests->doGetAuthRealnameInfo(UserService::instance().current_uid());
}

// The form has no Qt parent and is deleted by hand; its widgets hang below the dialog in the
// parent tree and are destroyed by Qt.
RealNameAuthWidget::~RealNameAuthWidget() { delete m_form; }

// Counts as verified when there is no error and both name and id are present; an error or a
// half-filled answer is treated as not verified. Verified data is shown locked, with a button that
// offers to change it; otherwise the fields are emptied and opened for a first entry.
void RealNameAuthWidget::onAuthInfoResult(const RESULT_AUTH_REAL_NAME_INFO& info) {
    const bool known = info.errcode == 0 && !info.name.empty() && !info.id.empty();
    m_verified = known;
    m_editing = !known;
    if (known) {
        m_form->editName->setText(fromUtf8(info.name));
        m_form->editIdCard->setText(fromUtf8(info.id));
        m_form->btnAuth->setText(QStringLiteral("修改实名认证"));
    } else {
        m_form->editName->clear();
        m_form->editIdCard->clear();
        m_form->btnAuth->setText(QStringLiteral("提交认证"));
    }
    m_form->editName->setEnabled(!known);
    m_form->editIdCard->setEnabled(!known);
}

// Verified accounts need two clicks: the first sets m_editing and unlocks the fields, the second
// passes the first check because m_editing is now true, and submits. An account without
// verification submits on the first click.
void RealNameAuthWidget::onAuthClicked() {
    if (m_verified && !m_editing) {
        // The first click on "修改实名认证" only opens the fields.
        m_editing = true;
        m_form->editName->setEnabled(true);
        m_form->editIdCard->setEnabled(true);
        m_form->btnAuth->setText(QStringLiteral("提交认证"));
        return;
    }
    const QString name = m_form->editName->text().trimmed();
    const QString identity = m_form->editIdCard->text().trimmed();
    // The local check covers empty input, with blanks at the ends already removed; the format of
    // the identity number is not examined here.
    if (name.isEmpty() || identity.isEmpty()) {
        showToast(QStringLiteral("请输入姓名和身份证号"));
        return;
    }
    // The identity number goes before the name, the reverse of the order on screen. Both are
    // strings, so swapping them would still compile.
    RequestData::instance()->doPostAuthRealname(UserService::instance().current_uid(), identity, name);
}

// On an error the fields keep their content, so the user can correct it and submit again.
void RealNameAuthWidget::onAuthResult(const RESULT_AUTH_REAL_NAME& rs) {
    if (rs.errcode != 0) {
        showToast(fromUtf8(rs.errmsg));
        return;
    }
    showToast(QStringLiteral("认证成功"));
    accept();
}

void RealNameAuthWidget::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        m_dragging = true;
        // The grab point inside the dialog. A press at (30, 20) in a window at (100, 100),
        // followed by a move to global (150, 130), puts the window at (120, 110), with the same
        // point still under the cursor.
        m_dragOffset = event->pos();
    }
    QDialog::mousePressEvent(event);
}

void RealNameAuthWidget::mouseMoveEvent(QMouseEvent* event) {
    // The flag matters because a move with another button held also arrives here, and would make
    // the window jump by an old offset.
    if (m_dragging) move(event->globalPos() - m_dragOffset);
    QDialog::mouseMoveEvent(event);
}

void RealNameAuthWidget::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) m_dragging = false;
    QDialog::mouseReleaseEvent(event);
}

// ---------------------------------------------------------------------------
// Set password

SetPasswordWidget::SetPasswordWidget(QWidget* parent, int mode, const QString& phone)
    : QDialog(parent), m_form(new SetPasswordForm), m_mode(mode), m_initialPhone(phone.trimmed()) {
    // The form must exist before the mode-dependent setup below, which changes its phone field.
    m_form->setupUi(this);
    applyDialogFlags(this);
    m_form->btnGetSms->setCursor(Qt::PointingHandCursor);
    bindPasswordEye(m_form->btnPasswordEye, m_form->editPassword);
    bindPasswordEye(m_form->btnConfirmPasswordEye, m_form->editConfirmPassword);

    // Mode 1 is phone entry: the user types the number, and the phone passed in merely prefills
    // the field. Other values use the account's own number, which stays read-only.
    if (m_mode == 1) {
        m_form->editPhone->setReadOnly(false);
        m_form->editPhone->clear();
        m_form->editPhone->setPlaceholderText(QStringLiteral("请输入手机号"));
        // While typing, the validator also admits fewer than 11 digits as an unfinished number, so
        // checkedPhone tests the length again on use. The field is its parent and frees it.
        m_form->editPhone->setValidator(
            new QRegExpValidator(QRegExp(QStringLiteral("\\d{11}")), m_form->editPhone));
        if (!m_initialPhone.isEmpty()) m_form->editPhone->setText(m_initialPhone);
    } else {
        // Shows a locally known number at once; the query then refreshes it. With no valid uid
        // nothing is asked, and the local result stands.
        loadPhone();
        updatePhoneDisplay();
        const int64_t uid = UserService::instance().current_uid();
        if (uid > 0) {
            m_querying = true;
            // m_querying has just been set, so the second update changes the text to the
            // "querying" notice when there is no number to show.
            if (m_phone.isEmpty() && m_displayPhone.isEmpty()) updatePhoneDisplay();
            RequestData::instance()->doGetUserInfoQuerySimple(uid);
        }
    }

    RequestData* requests = RequestData::instance();
    connect(m_form->btnClose, &QToolButton::clicked, this, &QWidget::close);
    connect(m_form->btnGetSms, &QPushButton::clicked, this, &SetPasswordWidget::onGetSmsClicked);
    connect(m_form->btnSubmit, &QPushButton::clicked, this, &SetPasswordWidget::onSubmitClicked);
    connect(requests, &RequestData::sigGetSmsFinished, this, &SetPasswordWidget::onSigGetSmsFinished);
    connect(requests, &RequestData::sigPostSetPasswordFinished, this,
            &SetPasswordWidget::onSigPostSetPasswordFinished);
    connect(requests, &RequestData::sigGetUserInfoQuerySimpleFinished, this,
            &SetPasswordWidget::onSigGetUserInfoQuerySimpleFinished);
    connect(requests, &RequestData::sigRequestFailed, this, &SetPasswordWidget::onRequestFailed);
}

SetPasswordWidget::~SetPasswordWidget() { delete m_form; }

// Hides the middle four digits: 12345678901 becomes 123****8901. Text of another length is
// returned unchanged, and therefore unmasked.
QString SetPasswordWidget::maskPhone(const QString& phone) {
    if (phone.size() != 11) return phone;
    return phone.left(3) + QStringLiteral("****") + phone.right(4);
}

// Tries three sources and keeps the first that is not blank: the login data in memory, the login
// data saved locally, then the number AppConfig holds for the current uid. If none has one,
// m_phone stays empty and checkedPhone refuses both actions.
void SetPasswordWidget::loadPhone() {
    DataService& store = DataService::instance();
    m_phone = fromUtf8(store.loginData.mobile_phone).trimmed();
    if (m_phone.isEmpty()) {
        RESULT_AUTH_LOGIN local;
        if (store.loadLoginDataFromLocal(local)) m_phone = fromUtf8(local.mobile_phone).trimmed();
    }
    if (m_phone.isEmpty()) {
        m_phone = fromUtf8(AppConfig::instance().getLoginMobilePhone(UserService::instance().current_uid())).trimmed();
    }
}

// Prefers the masked real number, then the display-only text from the service, then a status
// notice. It overwrites the field, so it must not run in phone-entry mode; its callers see to
// that.
void SetPasswordWidget::updatePhoneDisplay() {
    QString text;
    if (!m_phone.isEmpty()) {
        text = maskPhone(m_phone);
    } else if (!m_displayPhone.isEmpty()) {
        text = m_displayPhone;
    } else {
        text = m_querying ? QStringLiteral("查询中...") : QStringLiteral("未绑定手机号");
    }
    m_form->editPhone->setText(text);
}

// Keeps two values apart: m_phone is the full number used in requests, m_displayPhone is text for
// the screen. An empty real number in the answer does not erase one that loadPhone found.
void SetPasswordWidget::onSigGetUserInfoQuerySimpleFinished(const RESULT_USER_INFO_SIMPLE& info) {
    if (m_mode == 1) return;
    m_querying = false;
    const QString realPhone = fromUtf8(info.real_phone_number).trimmed();
    if (!realPhone.isEmpty()) {
        m_phone = realPhone;
        const int64_t uid = UserService::instance().current_uid();
        // Stored per uid, where loadPhone looks as its last resort.
        if (uid > 0) AppConfig::instance().setLoginMobilePhone(uid, m_phone.toStdString());
    }
    if (!info.phone_number.empty()) {
        m_displayPhone = fromUtf8(info.phone_number);
    } else if (!m_phone.isEmpty()) {
        m_displayPhone = maskPhone(m_phone);
    }
    updatePhoneDisplay();
}

// Returns the number to send, or an empty string after telling the user why there is none, so
// callers simply stop. Outside phone-entry mode it must read m_phone and not the field: a masked
// "123****8901" also has 11 characters and would pass the length test.
QString SetPasswordWidget::checkedPhone() {
    const QString phone = m_mode == 1 ? m_form->editPhone->text().trimmed() : m_phone;
    if (phone.isEmpty()) {
        showToast(m_mode == 1 ? QStringLiteral("请输入手机号")
                              : QStringLiteral("未获取到完整手机号，请退出后使用手机号验证码重新登录"));
        return QString();
    }
    if (phone.size() != 11) {
        showToast(QStringLiteral("请输入正确的手机号"));
        return QString();
    }
    return phone;
}

void SetPasswordWidget::onGetSmsClicked() {
    const QString phone = checkedPhone();
    if (phone.isEmpty()) return;
    RequestData::instance()->doGetSms(phone);
}

// The signal carries no data; the result is read from DataService. The countdown starts here, on a
// successful answer, not on the click, so a refused request costs the user no waiting time.
void SetPasswordWidget::onSigGetSmsFinished() {
    const RESULT_BASE_PARAM& result = DataService::instance().smsCodeResult;
    if (result.errcode != 0) {
        showToast(fromUtf8(result.errmsg));
        m_form->btnGetSms->setEnabled(true);
        return;
    }
    m_form->btnGetSms->setEnabled(false);
    m_countdown = smsCountdownTiming().seconds;
    // Created and connected once per countdown, since onCountdownTick discards the timer at zero.
    // If one is still running, start() restarts it, and the single connection keeps it to one
    // decrement per tick.
    if (m_countdownTimer == nullptr) {
        m_countdownTimer = new QTimer(this);
        connect(m_countdownTimer, &QTimer::timeout, this, &SetPasswordWidget::onCountdownTick);
    }
    m_countdownTimer->start(smsCountdownTiming().tickMs);
}

// Counts down before showing: starting from 3, the ticks show 2, then 1, and the third restores
// the caption and enables the button again.
void SetPasswordWidget::onCountdownTick() {
    --m_countdown;
    m_form->btnGetSms->setText(QStringLiteral("%1 秒").arg(m_countdown));
    if (m_countdown <= 0) {
        m_countdown = 0;
        m_countdownTimer->stop();
        // deleteLater because this slot runs inside the timer's own timeout signal. The pointer is
        // cleared so that the next code request creates a new timer.
        m_countdownTimer->deleteLater();
        m_countdownTimer = nullptr;
        m_form->btnGetSms->setEnabled(true);
        m_form->btnGetSms->setText(QStringLiteral("获取验证码"));
    }
}

// Checks run in field order and stop at the first failure, so one click gives at most one toast
// and nothing is sent until they have passed.
void SetPasswordWidget::onSubmitClicked() {
    const QString phone = checkedPhone();
    if (phone.isEmpty()) return;
    const QString code = m_form->editSms->text().trimmed();
    if (code.isEmpty()) {
        showToast(QStringLiteral("请输入验证码"));
        return;
    }
    // Neither password is trimmed: a blank is part of the password.
    const QString password = m_form->editPassword->text();
    // Seven characters are refused and eight accepted, blanks included.
    if (password.size() < 8) {
        showToast(QStringLiteral("密码长度不能少于8位"));
        return;
    }
    if (password != m_form->editConfirmPassword->text()) {
        showToast(QStringLiteral("两次输入的密码不一致"));
        return;
    }
    RequestData::instance()->doPostSetPassword(phone, code, password);
}

// A refusal leaves the dialog and its fields as they are, so a wrong code can be replaced without
// typing the passwords again.
void SetPasswordWidget::onSigPostSetPasswordFinished(const RESULT_BASE_PARAM& result) {
    if (result.errcode != 0) {
        showToast(fromUtf8(result.errmsg));
        return;
    }
    showToast(QStringLiteral("密码设置成功"));
    accept();
}

// Every dialog hears the failures of the shared RequestData, so func decides whether one matters
// here; others are ignored. A failed phone query gives no toast, as the user did not ask for it,
// while SMS and password failures do.
void SetPasswordWidget::onRequestFailed(int, QString errMsg, QByteArray, QString func) {
    if (isFailureOf(func, "doGetUserInfoQuerySimple")) {
        // In phone-entry mode the field holds what the user typed: a query
        // this dialog never sent must not overwrite it.
        if (m_mode == 1) return;
        m_querying = false;
        // Replaces the "querying" notice with the "no phone bound" one; a number already on screen
        // is left alone.
        if (m_phone.isEmpty() && m_displayPhone.isEmpty()) updatePhoneDisplay();
        return;
    }
    const bool sms = isFailureOf(func, "doGetSms");
    if (sms || isFailureOf(func, "doPostSetPassword")) {
        showToast(errMsg);
        if (sms) m_form->btnGetSms->setEnabled(true);
    }
}

void SetPasswordWidget::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        m_dragging = true;
        // Same grab-point scheme as in the verification dialog: the offset stays fixed during the
        // drag, and the window follows the cursor by global position minus offset.
        m_dragOffset = event->pos();
    }
    QDialog::mousePressEvent(event);
}

void SetPasswordWidget::mouseMoveEvent(QMouseEvent* event) {
    if (m_dragging) move(event->globalPos() - m_dragOffset);
    QDialog::mouseMoveEvent(event);
}

void SetPasswordWidget::mouseReleaseEvent(QMouseEvent* event) {
    // Releasing another button during a left-button drag does not end it.
    if (event->button() == Qt::LeftButton) m_dragging = false;
    QDialog::mouseReleaseEvent(event);
}

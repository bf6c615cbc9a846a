/*
 * Builds the sign-in dialog and runs its two ways in, by SMS code or by password. Clicks and Enter
 * lead to local checks and then to an asynchronous call on the shared RequestData object. Its
 * finished signals carry no data, so the handlers read the outcome from DataService. The
 * visibility of the password frame is the only record of the current mode, so the frames must be
 * switched before anything asks for the mode. The countdown value is static and outlives a window,
 * while the timer that drives it belongs to the instance.
 */
#include "form/loginwidget.h"

#include <glog/logging.h>

#include <QApplication>
#include <QDesktopWidget>
#include <QFrame>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QRegExpValidator>
#include <QTimer>
#include <QToolButton>

#include "form/echolineedit.h"
#include "form/eventfiltermouse.h"
#include "form/images.h"
#include "form/mainwidget.h"
#include "form/password_eye.h"
#include "form/rounded_window.h"
#include "form/accountdialogs.h"
#include "form/sms_countdown.h"
#include "http_biz/RequestData.h"
#include "service/IUIService.h"
#include "service/data-service.h"

namespace {

constexpr int kToastMs = 2000;
// The form uses absolute geometry and the window is fixed to this size, so changing either number
// means going through the rectangles in buildForm as well.
constexpr int kWidth = 452;
constexpr int kHeight = 346;
// The taskbar's height: the window is centred on the desktop above it.
constexpr int kTaskbarHeight = 38;

// kFieldFont, kGreyFrame and kSmsIdle hold bare declarations that are put together with other text
// before use. The two tab constants are complete rules with their own selector and braces.
const char* const kFieldFont = "font-size: 14px; color: #181818; font-family: 'PingFang SC'; font-weight: 400;";
const char* const kGreyFrame = "background-color: #F5F5F5; border-radius: 22px;";
const char* const kCurrentTab =
    "QPushButton { font-size: 14px; color: #008FFF; border: none; border-bottom: 2px solid #008FFF; }";
const char* const kOtherTab = "QPushButton { font-size: 14px; color: #999999; border: none; }";
const char* const kSmsIdle = "font-weight: 400; font: 14 12pt; color: #008FFF;";

// A function-local static is built on first use, and returning a reference lets the setter and the
// sign-in handler work on the same object.
std::function<void()>& mainWindowHook() {
    static std::function<void()> hook;
    return hook;
}

// With no UI service the user sees nothing: the text is dropped and only a log line remains, so
// callers need no check of their own.
void showToast(const QString& text) {
    if (auto ui = uiService()) {
        ui->showToast(text.toStdString(), kToastMs);
    } else {
        LOG(WARNING) << "LoginWidget: no UI service for the toast";
    }
}

// Callers pass a selector with an object name, such as QFrame#frame_sms, which keeps the grey
// background and rounding off the labels and fields inside the frame.
QString styled(const char* selector, const QString& body) {
    return QString::fromLatin1(selector) + " { " + body + " }";
}

}  // namespace

int LoginWidget::s_smsCountdown = 0;

int LoginWidget::smsCountdown() { return s_smsCountdown; }

void LoginWidget::setMainWindowHook(std::function<void()> hook) { mainWindowHook() = std::move(hook); }

// buildForm has to run before the rest, because everything after it dereferences the widgets it
// creates. The images are registered earlier still, since the form already loads pixmaps and icons
// by resource path.
LoginWidget::LoginWidget() : QDialog(nullptr) {
    ensureImagesLoaded();
    buildForm();
    setWindowIcon(QIcon(QStringLiteral(":/images/logo_64.png")));
    setWindowTitle(QStringLiteral("Velaro云电脑"));

    const QRect desktop = QApplication::desktop()->geometry();
    // On a 1920 x 1080 desktop this gives x = (1920 - 452) / 2 = 734 and y = (1080 - 346 - 38) / 2
    // = 348.
    move((desktop.width() - kWidth) / 2, (desktop.height() - kHeight - kTaskbarHeight) / 2);
    // Adds to the existing flags, so the window stays a dialog. Changing flags hides a visible
    // widget in Qt, which does no harm here because the window has not been shown yet.
    setWindowFlags(windowFlags() | Qt::FramelessWindowHint);
    setFixedSize(kWidth, kHeight);
    setRoundedWindowBackground(this, 16);
    setModal(true);

    // Digits only, at most 11; a refused key says why.
    m_editPhoneNum->setValidator(new QRegExpValidator(QRegExp(QStringLiteral("\\d{11}")), m_editPhoneNum));
    connect(m_editPhoneNum, &QLineEdit::inputRejected, this,
            [] { showToast(QStringLiteral("输入的内容不符合手机号格式")); });

    connect(m_sms, &QPushButton::clicked, this, &LoginWidget::on_Sms_clicked);
    // The label is only the picture of the login button; m_login lies over the same rectangle and
    // takes the clicks.
    frame_login->setAttribute(Qt::WA_TransparentForMouseEvents);
    btn_close->raise();
    connect(btn_close, &QToolButton::clicked, this, &QWidget::close);
    // This string-based connection is resolved at run time. If on_Login_clicked is renamed or
    // leaves the slots section, the code still compiles but the button stops working.
    connect(m_login, SIGNAL(clicked()), this, SLOT(on_Login_clicked()));
    connect(btn_tab_sms, &QPushButton::clicked, this, &LoginWidget::on_tabSms_clicked);
    connect(btn_tab_password, &QPushButton::clicked, this, &LoginWidget::on_tabPassword_clicked);
    connect(btn_forgot_password, &QPushButton::clicked, this, &LoginWidget::on_forgotPassword_clicked);
    // The casts give the list one element type, QLineEdit*, which the loop needs because two of
    // the fields are EchoLineEdit.
    for (QLineEdit* edit : {static_cast<QLineEdit*>(m_editPhoneNum), static_cast<QLineEdit*>(m_editSms),
                            m_editPassword})
        connect(edit, &QLineEdit::textChanged, this, &LoginWidget::updateLoginButton);

    disableDefaultButtons();
    // Without focus, these buttons neither take the cursor away from a field when clicked nor
    // become stops for the Tab key.
    for (QWidget* w : {static_cast<QWidget*>(btn_tab_sms), static_cast<QWidget*>(btn_tab_password),
                       static_cast<QWidget*>(btn_forgot_password), static_cast<QWidget*>(m_sms)})
        w->setFocusPolicy(Qt::NoFocus);
    // Qt emits returnPressed only when a field's validator accepts the text, so Enter in the phone
    // field does nothing until all 11 digits are there. The other two fields get no validator
    // here.
    for (QLineEdit* edit : {static_cast<QLineEdit*>(m_editPhoneNum), static_cast<QLineEdit*>(m_editSms),
                            m_editPassword})
        connect(edit, &QLineEdit::returnPressed, this, &LoginWidget::on_Login_clicked);

    setLoginMode(0);
    bindPasswordEye(btn_password_eye, m_editPassword);

    btn_check->setFixedSize(16, 16);
    btn_check->setStyleSheet("border: none; padding: 0px; background: transparent;");
    connect(btn_check, &QToolButton::toggled, this, &LoginWidget::setAgreed);
    btn_check->setCheckable(true);
    // buildForm has already checked the button, so this changes nothing and emits no toggled
    // signal. That is why setAgreed is called directly below.
    btn_check->setChecked(true);
    setAgreed(true);
    updateLoginButton();

    RequestData* requests = RequestData::instance();
    connect(requests, &RequestData::sigGetSmsFinished, this, &LoginWidget::on_sigGetSmsFinished);
    connect(requests, &RequestData::sigPostAuthLoginFinished, this, &LoginWidget::on_sigPostAuthLoginFinished);

    installEventFilter(new eventFilterMouse(this));

    // The window does not use the answer; the request warms the service's
    // configuration for the pages behind it.
    requests->doGetConfigs();
}

LoginWidget::~LoginWidget() = default;

// Creates and places the widgets without connecting signals; the constructor does that afterwards.
// Siblings stack in order of creation, so frame_main comes first and lies beneath the input frames
// and the login button.
void LoginWidget::buildForm() {
    setObjectName("LoginWidget");
    resize(kWidth, kHeight);

    content_login = new QWidget(this);
    content_login->setObjectName("content_login");
    content_login->setGeometry(0, 0, kWidth, kHeight);
    content_login->setAttribute(Qt::WA_StyledBackground);
    content_login->setStyleSheet(
        "QWidget#content_login { background-color: #FFFFFF; border: 1px solid #181818; border-radius: 16px; }");

    frame_main = new QFrame(content_login);
    frame_main->setObjectName("frame_main");
    frame_main->setGeometry(0, 0, kWidth, kHeight);
    frame_main->setStyleSheet("QFrame#frame_main { border: none; }");

    lbl_logo = new QLabel(QStringLiteral("登录"), frame_main);
    lbl_logo->setObjectName("lbl_logo");
    lbl_logo->setGeometry(0, 32, kWidth, 36);
    lbl_logo->setAlignment(Qt::AlignCenter);
    lbl_logo->setStyleSheet("font-size: 24px; color: #000000;");

    btn_close = new QToolButton(frame_main);
    btn_close->setObjectName("btn_close");
    btn_close->setGeometry(404, 24, 24, 24);
    btn_close->setIcon(QIcon(QStringLiteral(":/images/login_icon_close.png")));
    btn_close->setIconSize(QSize(64, 64));
    btn_close->setStyleSheet("border: none;");

    btn_tab_sms = new QPushButton(QStringLiteral("短信登录"), frame_main);
    btn_tab_sms->setObjectName("btn_tab_sms");
    btn_tab_sms->setGeometry(120, 76, 80, 24);
    btn_tab_sms->setFlat(true);

    btn_tab_password = new QPushButton(QStringLiteral("密码登录"), frame_main);
    btn_tab_password->setObjectName("btn_tab_password");
    btn_tab_password->setGeometry(252, 76, 80, 24);
    btn_tab_password->setFlat(true);

    frame_phone = new QFrame(content_login);
    frame_phone->setObjectName("frame_phone");
    frame_phone->setGeometry(47, 110, 358, 44);
    frame_phone->setStyleSheet(styled("QFrame#frame_phone", kGreyFrame));

    lbl_phone_prefix = new QLabel(QStringLiteral("+86"), frame_phone);
    lbl_phone_prefix->setObjectName("lbl_phone_prefix");
    lbl_phone_prefix->setGeometry(16, 12, 26, 20);
    lbl_phone_prefix->setStyleSheet("font-size: 14px; color: #181818;");

    const QString fieldStyle = QString::fromLatin1("QLineEdit { background: transparent; border: none; ") +
                               kFieldFont + " }";
    m_editPhoneNum = new EchoLineEdit(QStringLiteral("输入手机号"), frame_phone);
    m_editPhoneNum->setObjectName("m_editPhoneNum");
    m_editPhoneNum->setGeometry(75, 12, 150, 20);
    m_editPhoneNum->setStyleSheet(fieldStyle);

    frame_sms = new QFrame(content_login);
    frame_sms->setObjectName("frame_sms");
    frame_sms->setGeometry(47, 170, 358, 44);
    frame_sms->setStyleSheet(styled("QFrame#frame_sms", kGreyFrame));

    m_editSms = new EchoLineEdit(QStringLiteral("输入验证码"), frame_sms);
    m_editSms->setObjectName("m_editSms");
    m_editSms->setGeometry(16, 12, 100, 21);
    m_editSms->setStyleSheet(fieldStyle);

    m_sms = new QPushButton(QStringLiteral("获取验证码"), frame_sms);
    m_sms->setObjectName("m_sms");
    m_sms->setGeometry(222, 12, 120, 21);
    m_sms->setStyleSheet("font-size: 14px; color: #008FFF; text-align: center; border: none; background: transparent;");

    frame_password = new QFrame(content_login);
    frame_password->setObjectName("frame_password");
    // Same rectangle as frame_sms: the two frames take turns in one place, and setLoginMode shows
    // one while hiding the other.
    frame_password->setGeometry(47, 170, 358, 44);
    frame_password->setStyleSheet(styled("QFrame#frame_password", kGreyFrame));
    // The explicit hide also makes loginMode report 0 from the start.
    frame_password->hide();

    m_editPassword = new QLineEdit(frame_password);
    m_editPassword->setObjectName("m_editPassword");
    m_editPassword->setGeometry(16, 12, 278, 21);
    m_editPassword->setEchoMode(QLineEdit::Password);
    m_editPassword->setPlaceholderText(QStringLiteral("输入密码（不少于8位）"));
    m_editPassword->setStyleSheet(fieldStyle);

    btn_password_eye = new QToolButton(frame_password);
    btn_password_eye->setObjectName("btn_password_eye");
    btn_password_eye->setGeometry(310, 8, 32, 32);
    btn_password_eye->setStyleSheet("border: none; background: transparent;");

    btn_forgot_password = new QPushButton(QStringLiteral("忘记密码"), content_login);
    btn_forgot_password->setObjectName("btn_forgot_password");
    btn_forgot_password->setGeometry(300, 218, 105, 20);
    btn_forgot_password->setFlat(true);
    btn_forgot_password->setStyleSheet("font-size: 12px; color: #008FFF; text-align: right; border: none;");
    btn_forgot_password->hide();

    frame_login = new QLabel(content_login);
    frame_login->setObjectName("frame_login");
    frame_login->setGeometry(47, 246, 358, 44);
    frame_login->setScaledContents(true);
    frame_login->setPixmap(QPixmap(QStringLiteral(":/images/btn_disable.png")));

    // Created after frame_login with the same geometry, so this transparent button sits above the
    // picture and only its text shows.
    m_login = new QPushButton(QStringLiteral("立即登陆"), content_login);
    m_login->setObjectName("m_login");
    m_login->setGeometry(47, 246, 358, 44);
    m_login->setStyleSheet("font-size: 14px; color: #FFFFFF; border: none; background: transparent;");

    btn_check = new QToolButton(content_login);
    btn_check->setObjectName("btn_check");
    btn_check->setGeometry(112, 297, 16, 16);
    btn_check->setCheckable(true);
    btn_check->setChecked(true);
    btn_check->setIcon(QIcon(QStringLiteral(":/images/icon_check_sel.png")));
    btn_check->setIconSize(QSize(16, 16));

    lbl_info = new QLabel(QStringLiteral("登录代表同意"), content_login);
    lbl_info->setObjectName("lbl_info");
    lbl_info->setGeometry(136, 296, 72, 18);
    lbl_info->setStyleSheet("font-size: 12px; color: #999999;");

    btn_license = new QPushButton(QStringLiteral("用户注册协议和隐私政策"), content_login);
    btn_license->setObjectName("btn_license");
    btn_license->setGeometry(208, 296, 132, 18);
    btn_license->setStyleSheet("font-size: 12px; color: #008FFF; border: none; background: transparent;");
}

// The flag is checked when a sign-in is attempted. It has no effect on the login button's picture,
// so unticking the box leaves that picture as it was.
void LoginWidget::setAgreed(bool agreed) {
    m_agreed = agreed;
    btn_check->setIcon(QIcon(agreed ? QStringLiteral(":/images/icon_check_sel.png")
                                    : QStringLiteral(":/images/icon_check_nor.png")));
    btn_check->setIconSize(QSize(16, 16));
}

// Push buttons inside a QDialog are auto-default, which would let Enter click one of them. The
// search is recursive, so buttons nested in the frames are covered too.
void LoginWidget::disableDefaultButtons() {
    for (QPushButton* button : findChildren<QPushButton*>()) {
        button->setAutoDefault(false);
        button->setDefault(false);
    }
}

// isVisibleTo(this) asks whether the frame would be visible if the dialog were shown. The answer
// is therefore right while the window is still hidden, as in the constructor, where isVisible()
// would give false for both modes.
int LoginWidget::loginMode() const { return frame_password->isVisibleTo(this) ? 1 : 0; }

void LoginWidget::resetInputs() {
    m_editPassword->clear();
    m_editPassword->setEchoMode(QLineEdit::Password);
    m_editSms->clear();
    {
        // Unchecking the eye would otherwise emit toggled to whatever is bound to it. With signals
        // blocked, the echo mode and the icon have to be set by hand here.
        const QSignalBlocker block(btn_password_eye);
        btn_password_eye->setChecked(false);
        btn_password_eye->setIcon(QIcon(QStringLiteral(":/images/icons/icon_eye_close.png")));
        btn_password_eye->setIconSize(QSize(27, 27));
    }
    m_smsSent = false;
    updateLoginButton();
}

// Any value other than 1 selects SMS mode. The frames are switched first because
// updateLoginButton, also triggered by clearing the fields, derives the mode from them.
void LoginWidget::setLoginMode(int mode) {
    const bool password = mode == 1;
    frame_sms->setVisible(!password);
    frame_password->setVisible(password);
    btn_forgot_password->setVisible(password);
    // A running countdown goes on; only the button's state follows the mode.
    m_sms->setEnabled(!password);
    btn_tab_password->setStyleSheet(password ? kCurrentTab : kOtherTab);
    btn_tab_sms->setStyleSheet(password ? kOtherTab : kCurrentTab);

    m_editSms->clear();
    m_editPassword->clear();
    m_smsSent = false;
    updateLoginButton();

    if (password) {
        // setTabOrder links two widgets at a time, so the calls must follow the chain from first
        // to last. The field of the hidden mode is left out.
        setTabOrder(m_editPhoneNum, m_editPassword);
        setTabOrder(m_editPassword, btn_password_eye);
        setTabOrder(btn_password_eye, m_login);
    } else {
        setTabOrder(m_editPhoneNum, m_editSms);
        setTabOrder(m_editSms, m_login);
    }
    setTabOrder(m_login, btn_check);
    setTabOrder(btn_check, btn_license);
    setTabOrder(btn_license, btn_close);
    disableDefaultButtons();
}

// Password mode needs 11 characters of phone number after trimming and at least 8 of password,
// untrimmed: 7 leave the button grey, the 8th lights it. SMS mode depends on a code having been
// sent, not on what is typed. Only the picture and m_buttonActive change; on_Login_clicked makes
// its own checks and does not read the flag.
void LoginWidget::updateLoginButton() {
    bool active;
    if (loginMode() == 1) {
        active = m_editPhoneNum->text().trimmed().size() == 11 && m_editPassword->text().size() >= 8;
    } else {
        active = m_smsSent;
    }
    m_buttonActive = active;
    frame_login->setPixmap(QPixmap(active ? QStringLiteral(":/images/btn_nor_02.png")
                                          : QStringLiteral(":/images/btn_disable.png")));
}

void LoginWidget::on_Sms_clicked() {
    const QString phone = m_editPhoneNum->text();
    if (phone.isEmpty()) {
        showToast(QStringLiteral("请输入手机号"));
        return;
    }
    // The countdown starts with the answer in on_sigGetSmsFinished, not with this click.
    RequestData::instance()->doGetSms(phone);
}

// A failed answer enables the button again and leaves countdown and m_smsSent untouched. A
// successful one starts the count from the full value, even if one is already running.
void LoginWidget::on_sigGetSmsFinished() {
    if (DataService::instance().smsCodeResult.errcode != 0) {
        m_sms->setEnabled(true);
        return;
    }
    m_sms->setEnabled(false);
    m_sms->setStyleSheet("font-size: 14px; color: #999999; border: none; background: transparent;");
    s_smsCountdown = smsCountdownTiming().seconds;
    // The timer is created and connected only when none exists. A second connection would take two
    // seconds off per tick; calling start on a running timer just restarts its interval.
    if (m_countdownTimer == nullptr) {
        m_countdownTimer = new QTimer(this);
        connect(m_countdownTimer, &QTimer::timeout, this, &LoginWidget::onCountdownTick);
    }
    m_countdownTimer->start(smsCountdownTiming().tickMs);
    m_smsSent = true;
    updateLoginButton();
}

// The number drops before it is displayed. From 3, the ticks show 2 and then 1, and the third
// reaches 0 and restores the idle text at once. The first number appears one interval after the
// answer.
void LoginWidget::onCountdownTick() {
    --s_smsCountdown;
    m_sms->setText(QStringLiteral("%1 秒").arg(s_smsCountdown));
    if (s_smsCountdown <= 0) {
        m_countdownTimer->stop();
        // This runs inside the timer's own timeout signal, so the object must not be deleted
        // directly. Nulling the pointer makes the next successful code answer create a new timer.
        m_countdownTimer->deleteLater();
        m_countdownTimer = nullptr;
        m_sms->setEnabled(true);
        m_sms->setText(QStringLiteral("获取验证码"));
        m_sms->setStyleSheet(QString::fromLatin1(kSmsIdle) + " border: none; background: transparent;");
    }
}

// Both the button and Enter in a field arrive here. While a request is pending, further calls
// return at once, so one sign-in is under way at a time. The checks stop at the first failure, so
// the user sees one toast per attempt.
void LoginWidget::on_Login_clicked() {
    if (m_loginPending) return;
    if (!m_agreed) {
        showToast(QStringLiteral("请先阅读并同意用户协议"));
        return;
    }
    const QString phone = m_editPhoneNum->text();
    if (phone.isEmpty()) {
        showToast(QStringLiteral("手机号不能为空"));
        return;
    }
    if (loginMode() == 0) {
        const QString code = m_editSms->text();
        if (code.isEmpty()) {
            showToast(QStringLiteral("验证码不能为空"));
            return;
        }
        // Set before the request goes out, so that the answer handler, which clears it, cannot run
        // ahead of it.
        m_loginPending = true;
        LOG(INFO) << "LoginWidget: SMS sign-in sent";
        RequestData::instance()->doPostAuthLogin(code, phone);
        return;
    }
    const QString password = m_editPassword->text();
    if (password.size() < 8) {
        showToast(QStringLiteral("密码长度不能少于8位"));
        return;
    }
    m_loginPending = true;
    LOG(INFO) << "LoginWidget: password sign-in sent";
    RequestData::instance()->doPostAuthLoginPassword(phone, password);
}

void LoginWidget::on_sigPostAuthLoginFinished() {
    // Cleared for success and failure alike; otherwise a refused sign-in would block every later
    // attempt in this window.
    m_loginPending = false;
    // A local copy, so nothing called below can change the result while it is being evaluated.
    const RESULT_AUTH_LOGIN login = DataService::instance().loginData;
    if (login.errcode == 0) {
        resetInputs();
        hide();
        // Makes sure the main window exists; showing it is the login event's
        // business.
        if (mainWindowHook()) {
            // The first pair of parentheses fetches the stored function, the second calls it.
            mainWindowHook()();
        } else {
            MainWidget::instance();
        }
        return;
    }
    // After a failure the window stays open with its input intact for another try. An empty
    // message produces no toast.
    if (!login.errmsg.empty()) {
        showToast(QStringLiteral("登陆失败：") + QString::fromStdString(login.errmsg));
    }
}

void LoginWidget::on_btnClose_clicked() { close(); }

void LoginWidget::on_btnMin_clicked() { showMinimized(); }

void LoginWidget::on_tabSms_clicked() { setLoginMode(0); }

void LoginWidget::on_tabPassword_clicked() { setLoginMode(1); }

void LoginWidget::on_forgotPassword_clicked() {
    // The dialog lives on the stack: exec runs its own event loop until the dialog closes, and it
    // is destroyed on return. The phone number typed so far is handed over.
    SetPasswordWidget dialog(this, 1, m_editPhoneNum->text().trimmed());
    dialog.exec();
}

// Escape goes through close(), the same path as the close button, instead of QDialog's own
// handling. Keys not listed here keep the base class behaviour.
void LoginWidget::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
    case Qt::Key_Escape:
        close();
        return;
    case Qt::Key_Return:
    case Qt::Key_Enter:
        // The fields' returnPressed does the work; no default button may.
        event->accept();
        return;
    default:
        QDialog::keyPressEvent(event);
    }
}

void LoginWidget::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // The window is reused after being hidden, so code and password are cleared on each show. The
    // selected mode and the phone number carry over.
    resetInputs();
    raise();
    activateWindow();
}

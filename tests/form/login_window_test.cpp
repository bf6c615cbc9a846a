// The login window against the stand-in API over HTTPS: what the user types,
// what reaches the service, how the answers end, the two modes and their
// looks, and every path that opens the window.
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QLabel>
#include <QLineEdit>
#include <QMessageAuthenticationCode>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QPointer>
#include <QUrlQuery>

#include <json/json.h>

#include <algorithm>
#include <optional>

#include "common/app_config.h"
#include "common/instance_context.h"
#include "form/accountdialogs.h"
#include "form/eventfiltermouse.h"
#include "form/loginwidget.h"
#include "form/mainwidget.h"
#include "form/topwidget.h"
#include "form/sms_countdown.h"
#include "login_fixture.h"
#include "platform/known_folders.h"
#include "service/data-service.h"
#include "service/event_service.h"
#include "service/ui-service.h"
#include "service/user-service.h"
#include "support/log_capture.h"
#include "support/subprocess.h"

namespace {

using standin::Reply;
using vltest::accountRequests;
using vltest::pumpFor;
using vltest::pumpUntil;

template <class T>
T* child(QWidget* w, const char* name) {
    // Both type and object name must match. The check is an EXPECT because ASSERT macros need a
    // function that returns void; a miss records the name and returns null.
    T* found = w->findChild<T*>(name);
    EXPECT_NE(found, nullptr) << name;
    return found;
}

QLineEdit* phoneEdit(QWidget* w) { return child<QLineEdit>(w, "m_editPhoneNum"); }
QLineEdit* codeEdit(QWidget* w) { return child<QLineEdit>(w, "m_editSms"); }
QLineEdit* passwordEdit(QWidget* w) { return child<QLineEdit>(w, "m_editPassword"); }
QPushButton* smsButton(QWidget* w) { return child<QPushButton>(w, "m_sms"); }
QPushButton* loginButton(QWidget* w) { return child<QPushButton>(w, "m_login"); }

// The colour in the middle of the left end of the login button picture, away
// from its centred text.
QColor buttonPictureColour(LoginWidget& w) {
    // The picture belongs to a separate label, not to the button that takes the clicks, so look
    // and clickability are checked apart.
    const QImage image = child<QLabel>(&w, "frame_login")->pixmap(Qt::ReturnByValue).toImage();
    // An invalid colour equals neither of the two expected ones, so a missing picture fails the
    // comparison.
    if (image.isNull()) return QColor();
    return QColor(image.pixel(30, image.height() / 2));
}
const QColor kActive("#008FFF");
const QColor kInactive("#A6D4FF");

class LoginWindow : public vltest::AccountTest {
protected:
    void SetUp() override {
        // The base set-up comes first: the window sends a request as soon as it is made and needs
        // the server, the routes and the UI service in place.
        AccountTest::SetUp();
        window = std::make_unique<LoginWidget>();
        window->show();
        // The configuration request every new window sends.
        ASSERT_TRUE(server().waitForHits("GET", "/api/configs/android_features", 1));
        // From here on the hit counts belong to the test alone.
        server().clearRecords();
    }
    void TearDown() override {
        // The window has to go before the base tear-down, which drains late answers and resets the
        // stores. Left to the member's destructor, it would outlive both steps and still hear
        // those answers.
        window.reset();
        AccountTest::TearDown();
    }
    // Waits until the window has heard the sign-in answer.
    bool waitLoginAnswer(int timeoutMs = 8000) {
        // Also true before any click, so call it only after a sign-in was started. The default
        // wait of 8000 ms lies above the client's 4000 ms time-out, so even an unanswered request
        // ends within it.
        return pumpUntil([&] { return !window->loginPending(); }, timeoutMs);
    }

    std::unique_ptr<LoginWidget> window;
};

TEST_F(LoginWindow, PhoneFieldTakesDigitsOnlyAndSaysWhy) {
    QLineEdit* phone = phoneEdit(window.get());
    phone->setFocus();
    QTest::keyClicks(phone, "138");
    // The letter is refused and raises the toast checked below; the text stays "138".
    QTest::keyClick(phone, Qt::Key_A);
    QTest::keyClicks(phone, "0000000099999");  // 8 more fit, then the pattern is full
    EXPECT_EQ(phone->text(), "13800000000");
    const auto toasts = toastTexts();
    ASSERT_FALSE(toasts.empty());
    // Only the first toast is compared, since the surplus digits may add more.
    EXPECT_EQ(toasts[0], "输入的内容不符合手机号格式");
    EXPECT_EQ(ui().toasts()[0].durationMs, 2000);
}

TEST_F(LoginWindow, GetCodeChecksOnlyEmptinessAndCountsDown) {
    smsButton(window.get())->click();
    EXPECT_EQ(toastTexts(), std::vector<std::string>{"请输入手机号"});
    // Gives a request sent by mistake the time to arrive before its absence is asserted.
    pumpFor(50);
    EXPECT_TRUE(accountRequests().empty());

    // Ten digits still go out, signed: HMAC-SHA256 keyed with the setting's
    // key over the MD5 hex of phone + ts + suffix.
    QTest::keyClicks(phoneEdit(window.get()), "1390000432");
    // The spy is connected before the click so that the answer cannot be missed.
    QSignalSpy finished(RequestData::instance(), &RequestData::sigGetSmsFinished);
    smsButton(window.get())->click();
    ASSERT_TRUE(pumpUntil([&] { return finished.count() == 1; }));
    const auto sent = server().lastRequest("GET", "/api/auth/smscode2/1390000432");
    ASSERT_TRUE(sent.has_value());
    // The time stamp is read back from the request, because the signature depends on the value the
    // client chose.
    const std::string ts = sent->param("ts");
    // toHex matters here: the HMAC runs over the 32 hexadecimal characters of the MD5 value, not
    // over its 16 raw bytes.
    const QByteArray digest = QCryptographicHash::hash(
        QByteArray::fromStdString("1390000432" + ts + AppConfig::instance().getSmsSignSuffix()),
        QCryptographicHash::Md5).toHex();
    const QByteArray expected = QMessageAuthenticationCode::hash(
        digest, QByteArray::fromStdString(AppConfig::instance().getSmsSignKey()), QCryptographicHash::Sha256).toHex();
    EXPECT_EQ(sent->param("signature"), expected.toStdString());

    QPushButton* sms = smsButton(window.get());
    EXPECT_FALSE(sms->isEnabled());
    EXPECT_TRUE(window->smsSent());
    // The answer starts the countdown at 60 but leaves the text alone; the text changes on a tick.
    // One tick gives 59, another 58 give 1, and the last one brings back the label and enables the
    // button.
    EXPECT_EQ(sms->text(), "获取验证码");
    vltest::tickCountdown(window.get());
    EXPECT_EQ(sms->text(), "59 秒");
    vltest::tickCountdown(window.get(), 58);
    EXPECT_EQ(sms->text(), "1 秒");
    EXPECT_FALSE(sms->isEnabled());
    vltest::tickCountdown(window.get());
    EXPECT_EQ(sms->text(), "获取验证码");
    EXPECT_TRUE(sms->isEnabled());
    EXPECT_EQ(LoginWidget::smsCountdown(), 0);
}

TEST_F(LoginWindow, ASecondCodeRestartsTheOneCountdown) {
    QTest::keyClicks(phoneEdit(window.get()), vltest::kAccountPhone);
    QSignalSpy finished(RequestData::instance(), &RequestData::sigGetSmsFinished);
    smsButton(window.get())->click();
    ASSERT_TRUE(pumpUntil([&] { return finished.count() == 1; }));
    vltest::tickCountdown(window.get(), 10);
    // 60 less the ten ticks. The remaining time has to survive the mode switches that follow.
    EXPECT_EQ(smsButton(window.get())->text(), "50 秒");
    // A mode switch there and back enables the button during the countdown.
    window->setLoginMode(1);
    window->setLoginMode(0);
    EXPECT_TRUE(smsButton(window.get())->isEnabled());
    EXPECT_EQ(smsButton(window.get())->text(), "50 秒");
    smsButton(window.get())->click();
    ASSERT_TRUE(pumpUntil([&] { return finished.count() == 2; }));
    int running = 0;
    // The comparison binds tighter than +=, so each timer adds 0 or 1. Only active timers with the
    // countdown's interval count.
    for (QTimer* t : window->findChildren<QTimer*>()) running += t->isActive() && t->interval() == smsCountdownTiming().tickMs;
    EXPECT_EQ(running, 1);
    vltest::tickCountdown(window.get());
    // With a second timer left running, one call would fire both and the shared countdown would
    // show 58.
    EXPECT_EQ(smsButton(window.get())->text(), "59 秒");  // one step a tick, from 60 again
}

TEST_F(LoginWindow, ChecksDecideWhatReachesTheService) {
    // One row of the decision table: the state before the click and what the click must lead to.
    // With neither toast nor path the click has to be ignored silently.
    struct Case {
        const char* name;
        // 0 signs in with a code, 1 with a password.
        int mode;
        // An earlier sign-in is still waiting for its answer when the click under test comes.
        bool pending;
        bool agreed;
        const char* phone;
        // Goes into the code or the password field, depending on the mode.
        const char* secret;
        const char* toast;           // nullptr: none
        const char* path;            // nullptr: nothing sent
    };
    // The rows sit at the edges of the checks: seven password characters are refused and eight are
    // sent, while a phone of six digits goes out, as the window tests it only for being empty.
    const Case cases[] = {
        {"Pending", 0, true, true, vltest::kAccountPhone, vltest::kAccountSmsCode, nullptr, nullptr},
        {"NotAgreed", 0, false, false, vltest::kAccountPhone, vltest::kAccountSmsCode, "请先阅读并同意用户协议", nullptr},
        {"EmptyPhone", 0, false, true, "", vltest::kAccountSmsCode, "手机号不能为空", nullptr},
        {"EmptyCode", 0, false, true, vltest::kAccountPhone, "", "验证码不能为空", nullptr},
        {"ShortPassword", 1, false, true, vltest::kAccountPhone, "1234567", "密码长度不能少于8位", nullptr},
        {"SmsValid", 0, false, true, vltest::kAccountPhone, vltest::kAccountSmsCode, nullptr, "/api/auth/login"},
        {"PasswordValid", 1, false, true, vltest::kAccountPhone, vltest::kAccountPassword, nullptr,
         "/api/auth/login_password"},
        {"ShortPhoneStillSent", 1, false, true, "139000", "12345678", nullptr, "/api/auth/login_password"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the stalled reply of an earlier row; install() then puts the normal routes back.
        server().clearRoutes();
        vltest::accountApi().install();
        // A new window for each row, so that pending state and agreement start afresh.
        window = std::make_unique<LoginWidget>();
        window->show();
        // The records were last cleared before this window was made, so the one hit is its own and
        // the clearing that follows cannot miss it.
        ASSERT_TRUE(server().waitForHits("GET", "/api/configs/android_features", 1));
        server().clearRecords();
        ui().clear();
        window->setLoginMode(c.mode);
        phoneEdit(window.get())->setText(c.phone);
        (c.mode == 0 ? codeEdit(window.get()) : passwordEdit(window.get()))->setText(c.secret);
        // A new window starts with the agreement ticked, so one click takes it away.
        if (!c.agreed) child<QToolButton>(window.get(), "btn_check")->click();
        if (c.pending) {
            // A first click that is still under way.
            server().reply("POST", "/api/auth/login", Reply::stall(std::chrono::seconds(30)));
            loginButton(window.get())->click();
            ASSERT_TRUE(server().waitForHits("POST", "/api/auth/login", 1));
            // Forgets the first click's request; whatever is recorded from now on would come from
            // the second click.
            server().clearRecords();
        }
        loginButton(window.get())->click();
        if (c.toast != nullptr) {
            EXPECT_EQ(toastTexts(), std::vector<std::string>{c.toast});
        }
        if (c.path == nullptr) {
            // Time for an unwanted request to arrive before the list is checked for being empty.
            pumpFor(100);
            if (c.toast == nullptr) {
                EXPECT_TRUE(toastTexts().empty());
            }
            EXPECT_TRUE(accountRequests().empty());
            // Ends the held request of the pending row, so that its answer is heard before the
            // next row replaces the window. In the other rows nothing is pending and the wait
            // returns at once.
            server().releaseStalls();
            waitLoginAnswer();
            continue;
        }
        ASSERT_TRUE(server().waitForHits("POST", c.path, 1));
        Json::Value body;
        ASSERT_TRUE(Json::Reader().parse(server().lastRequest("POST", c.path)->body, body));
        EXPECT_EQ(body["mobile_phone"].asString(), c.phone);
        EXPECT_EQ(body[c.mode == 0 ? "sms_code" : "password"].asString(), c.secret);
        // Asked with isMember because indexing a non-const Json::Value inserts a missing key as
        // null, which would then turn up in the key list taken below.
        EXPECT_EQ(body.isMember(c.mode == 0 ? "password" : "sms_code"), false);
        // The whole body: the device record and the two fields, nothing else.
        std::vector<std::string> keys = body.getMemberNames();
        std::sort(keys.begin(), keys.end());
        // The two bodies differ in more than the secret: the code sign-in also carries isTest,
        // which makes ten keys against nine.
        const std::vector<std::string> expected =
            c.mode == 0 ? std::vector<std::string>{"appversion", "brand", "isTest", "login_device", "login_imei",
                                                   "login_net", "mobile_phone", "osversion", "platform", "sms_code"}
                        : std::vector<std::string>{"appversion", "brand", "login_device", "login_imei", "login_net",
                                                   "mobile_phone", "osversion", "password", "platform"};
        EXPECT_EQ(keys, expected);
        EXPECT_EQ(body["platform"].asString(), "pc") << "the device record the service knows";
        ASSERT_TRUE(waitLoginAnswer());
        EXPECT_EQ(accountRequests().size(), 1u);
        // The row signed in. Current user and account lock are given back so that the next row
        // starts signed out.
        UserService::instance().set_current_uid(0);
        instance_context::releaseInstanceLock();
    }
}

TEST_F(LoginWindow, ReturnAndASecondClickWhilePendingSendNothing) {
    // The client gives up after 4000 ms, well before this stall ends, so the checks below must
    // finish within that time to find the sign-in still pending.
    server().reply("POST", "/api/auth/login", Reply::stall(std::chrono::seconds(30)));
    phoneEdit(window.get())->setText(vltest::kAccountPhone);
    codeEdit(window.get())->setText(vltest::kAccountSmsCode);
    // Return in the code field starts the sign-in just as a click would; this is the one request
    // the test allows.
    QTest::keyClick(codeEdit(window.get()), Qt::Key_Return);
    ASSERT_TRUE(server().waitForHits("POST", "/api/auth/login", 1));
    EXPECT_TRUE(window->loginPending());
    loginButton(window.get())->click();
    QTest::keyClick(phoneEdit(window.get()), Qt::Key_Enter);
    // Leaves time for a second request to show up in the hit count.
    pumpFor(200);
    EXPECT_EQ(server().hits("POST", "/api/auth/login"), 1u);
    EXPECT_TRUE(window->isVisible());  // Return pressed no default button
}

TEST_F(LoginWindow, SuccessHidesResetsAndSignsIn) {
    // The real main window this time: the sign-in makes it, and its title
    // bar follows the login event.
    LoginWidget::setMainWindowHook(nullptr);
    // Collects the user ids of the login events; the comparison below requires exactly one event.
    std::vector<int64_t> logins;
    struct Sub : QObject {
        std::vector<int64_t>* out;
        bool on(LoginEvent* e) {
            out->push_back(e->m_uid);
            return true;
        }
    } sub;
    sub.out = &logins;
    EventService::instance()->subscribe(LoginEvent::kId, &sub, &Sub::on, "on");

    window->setLoginMode(1);
    phoneEdit(window.get())->setText(vltest::kAccountPhone);
    passwordEdit(window.get())->setText(vltest::kAccountPassword);
    // Makes the password readable first, so that the return to hidden echo after the sign-in can
    // be seen.
    child<QToolButton>(window.get(), "btn_password_eye")->click();
    EXPECT_EQ(passwordEdit(window.get())->echoMode(), QLineEdit::Normal);
    loginButton(window.get())->click();
    ASSERT_TRUE(waitLoginAnswer());
    // The subscriber is a local object, so it must be taken off the service before the test ends.
    EventService::instance()->unsubscribeAll(&sub);

    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(passwordEdit(window.get())->text(), "");
    EXPECT_EQ(passwordEdit(window.get())->echoMode(), QLineEdit::Password);
    EXPECT_FALSE(child<QToolButton>(window.get(), "btn_password_eye")->isChecked());
    // The phone number stays for the next sign-in; only the password and its display state are
    // reset.
    EXPECT_EQ(phoneEdit(window.get())->text(), vltest::kAccountPhone);
    EXPECT_EQ(logins, std::vector<int64_t>{vltest::kAccountUid});
    // existing() is used instead of instance(), which makes a window when there is none and would
    // hide a sign-in that failed to do so.
    MainWidget* main = MainWidget::existing();
    ASSERT_NE(main, nullptr);
    auto* card = main->topWidget()->findChild<QFrame*>("frameLogined");
    ASSERT_NE(card, nullptr);
    // isVisibleTo asks about the card within the title bar, whether or not the main window itself
    // is on screen.
    EXPECT_TRUE(card->isVisibleTo(main->topWidget()));
    EXPECT_FALSE(main->topWidget()->findChild<QFrame*>("frameLogin")->isVisibleTo(main->topWidget()));
    EXPECT_TRUE(main->topWidget()->findChild<QLabel*>("labelId")->text().contains("321"));
    EXPECT_EQ(UserService::instance().current_uid(), vltest::kAccountUid);
    EXPECT_TRUE(toastTexts().empty());
}

TEST_F(LoginWindow, FailedAnswersLeaveTheWindowUsable) {
    using Shape = standin::BusinessApi::AnswerShape;
    // One kind of failed answer and the toast it must give. A set reply takes the place of the
    // shape's answer.
    struct Case {
        const char* name;
        Shape shape;
        std::optional<Reply> reply;  // scripted in place of a shape
        std::string toast;           // empty: no toast from the window
    };
    // A toast is a fixed prefix plus a message: the service's own if it sent one, or "登录失败" when
    // the answer is unreadable, cut off or absent. The dropped connection carries a body that
    // would be a good sign-in if whole, so it shows that a partial answer signs nobody in.
    const Case cases[] = {
        {"ErrcodeWithMessage", Shape::ErrcodeWithMessage, std::nullopt, "登陆失败：服务繁忙"},
        {"ErrcodeNoMessage", Shape::ErrcodeNoMessage, std::nullopt, ""},
        // The transfer layer keeps no body of a failed status: the stored
        // message is empty and the window adds no toast.
        {"Http500Html", Shape::Http500Html, std::nullopt, ""},
        {"NotJson", Shape::NotJson, std::nullopt, "登陆失败：登录失败"},
        {"Unauthorised", Shape::Unauthorised, std::nullopt, ""},
        {"ConnectionDropped", Shape::Normal,
         Reply::closeInBody(R"({"errcode":0,"errmsg":"","uid":321,"token":"t-321-abcdef"})"), "登陆失败：登录失败"},
        {"NoAnswerUntilTimeOut", Shape::NoAnswer, std::nullopt, "登陆失败：登录失败"},
    };
    // Set once for all rows: neither a failure nor the successful retry clears the phone.
    phoneEdit(window.get())->setText(vltest::kAccountPhone);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server().clearRoutes();
        vltest::accountApi().install();
        vltest::accountApi().setAnswerShape("auth/login", c.shape);
        // Registered after the shape so that the scripted reply is the one that answers.
        if (c.reply) server().reply("POST", "/api/auth/login", *c.reply);
        server().clearRecords();
        ui().clear();
        codeEdit(window.get())->setText(vltest::kAccountSmsCode);
        loginButton(window.get())->click();
        // Far above the client's 4000 ms limit, which is what ends the row without an answer.
        ASSERT_TRUE(waitLoginAnswer(15000));
        if (c.toast.empty()) {
            EXPECT_TRUE(toastTexts().empty());
        } else {
            ASSERT_EQ(toastTexts().size(), 1u);
            EXPECT_EQ(toastTexts()[0], c.toast);
        }
        EXPECT_TRUE(window->isVisible());
        EXPECT_EQ(UserService::instance().current_uid(), 0);
        EXPECT_EQ(codeEdit(window.get())->text(), vltest::kAccountSmsCode);  // input unchanged
        // Usable at once: the next click goes out.
        server().releaseStalls();
        server().clearRoutes();
        vltest::accountApi().install();
        loginButton(window.get())->click();
        // The records still hold the failed request, so the retry is the second hit. The client is
        // set to a single attempt, so it cannot reach two by repeating the first.
        ASSERT_TRUE(server().waitForHits("POST", "/api/auth/login", 2));
        ASSERT_TRUE(waitLoginAnswer());
        EXPECT_EQ(UserService::instance().current_uid(), vltest::kAccountUid);
        // Undoes the successful retry: user, lock and stored login are cleared, and the window
        // that the sign-in hid is shown again for the next row.
        UserService::instance().set_current_uid(0);
        instance_context::releaseInstanceLock();
        DataService::instance().loginData = RESULT_AUTH_LOGIN();
        window->show();
    }
}

TEST_F(LoginWindow, ASlowAnswerStillSignsIn) {
    vltest::accountApi().setAnswerShape("auth/login", standin::BusinessApi::AnswerShape::Slow);
    phoneEdit(window.get())->setText(vltest::kAccountPhone);
    codeEdit(window.get())->setText(vltest::kAccountSmsCode);
    loginButton(window.get())->click();
    // Long enough to see the window waiting, short enough to come before the slow answer.
    pumpFor(300);
    EXPECT_TRUE(window->loginPending());
    // The answer is late but still inside the client's time-out, so it counts as a normal success.
    ASSERT_TRUE(waitLoginAnswer());
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(UserService::instance().current_uid(), vltest::kAccountUid);
}

TEST_F(LoginWindow, AccountLockedByAnotherProcessStoresNothing) {
    vltest::ProcessOptions options;
    options.args = {std::to_string(vltest::kAccountUid)};
    // The helper process gets the same data folder, so that both processes compete for the same
    // account lock.
    options.env["APPDATA"] = appData();
    vltest::ChildProcess holder(vlplatform::executableDir() + "/instance_lock_holder", options);
    // The sign-in must not start before the helper reports its lock; otherwise this process could
    // take it first.
    ASSERT_TRUE(holder.waitForStderr("locked 321", std::chrono::seconds(10))) << holder.stderrSoFar();
    phoneEdit(window.get())->setText(vltest::kAccountPhone);
    codeEdit(window.get())->setText(vltest::kAccountSmsCode);
    loginButton(window.get())->click();
    ASSERT_TRUE(waitLoginAnswer());
    // The service accepts these credentials; it is the lock held elsewhere that refuses the
    // sign-in, after the answer has arrived.
    EXPECT_EQ(toastTexts(), std::vector<std::string>{"该账号已在另一窗口登录，请使用其他账号"});
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(UserService::instance().current_uid(), 0);
    // The issued token must be kept neither in memory nor, as the next check shows, on disk.
    EXPECT_EQ(DataService::instance().loginData.token, "");
    EXPECT_FALSE(vltest::fileExists(appData() + "/vlgame/profiles/321/token"));
}

TEST_F(LoginWindow, ModesClearInputsAndSetTabOrder) {
    phoneEdit(window.get())->setText(vltest::kAccountPhone);
    codeEdit(window.get())->setText("1234");
    window->setLoginMode(1);
    EXPECT_EQ(window->loginMode(), 1);
    EXPECT_EQ(codeEdit(window.get())->text(), "");
    EXPECT_TRUE(child<QWidget>(window.get(), "btn_forgot_password")->isVisible());
    EXPECT_FALSE(smsButton(window.get())->isEnabled());
    // Returns the names of the next n widgets that Tab would reach from a start widget. Qt's focus
    // chain also holds widgets that are hidden or take no focus, so those are passed over.
    auto chain = [&](QWidget* from, int n) {
        std::vector<std::string> names;
        QWidget* w = from;
        for (int i = 0; i < n; ++i) {
            w = w->nextInFocusChain();
            while (w->focusPolicy() == Qt::NoFocus || !w->isVisibleTo(window.get())) w = w->nextInFocusChain();
            names.push_back(w->objectName().toStdString());
        }
        return names;
    };
    // The forgot-password button is visible in this mode but does not appear between the password
    // field and the close button.
    EXPECT_EQ(chain(phoneEdit(window.get()), 6),
              (std::vector<std::string>{"m_editPassword", "btn_password_eye", "m_login", "btn_check", "btn_license",
                                        "btn_close"}));
    passwordEdit(window.get())->setText("abcdefgh");
    window->setLoginMode(0);
    // Switching back clears the password as the first switch cleared the code; the phone is common
    // to both modes and stays.
    EXPECT_EQ(passwordEdit(window.get())->text(), "");
    EXPECT_EQ(phoneEdit(window.get())->text(), vltest::kAccountPhone);
    EXPECT_EQ(chain(phoneEdit(window.get()), 5),
              (std::vector<std::string>{"m_editSms", "m_login", "btn_check", "btn_license", "btn_close"}));
    // The tab look follows the mode.
    EXPECT_TRUE(child<QPushButton>(window.get(), "btn_tab_sms")->styleSheet().contains("border-bottom: 2px solid #008FFF"));
    EXPECT_FALSE(child<QPushButton>(window.get(), "btn_tab_password")->styleSheet().contains("border-bottom"));
}

TEST_F(LoginWindow, ButtonPictureFollowsTheModeRule) {
    // The fields of one row are set directly; active says which of the two pictures must show.
    struct Case {
        const char* name;
        int mode;
        const char* phone;
        const char* password;
        bool smsSent;
        bool active;
    };
    // In password mode the picture needs a phone of 11 digits and a password of at least 8
    // characters. In code mode only a code already sent counts, which is why the last row is
    // active with both fields empty. The loop itself does nothing to take the sent state back, so
    // that row comes last.
    const Case cases[] = {
        {"PasswordFull", 1, "13900004321", "12345678", false, true},
        {"PasswordShort", 1, "13900004321", "1234567", false, false},
        {"PhoneTen", 1, "1390000432", "12345678", false, false},
        {"SmsNotSent", 0, "13900004321", "", false, false},
        {"SmsSent", 0, "", "", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        window->setLoginMode(c.mode);
        phoneEdit(window.get())->setText(c.phone);
        passwordEdit(window.get())->setText(c.password);
        if (c.smsSent) {
            // A default result stands for a successful answer. Calling the slot directly then puts
            // the window into the sent state without a request.
            DataService::instance().smsCodeResult = RESULT_BASE_PARAM();
            window->on_sigGetSmsFinished();
        }
        EXPECT_EQ(window->loginButtonActive(), c.active);
        EXPECT_EQ(buttonPictureColour(*window), c.active ? kActive : kInactive);
        // Only the picture changes. The button stays clickable, so that a click can still explain
        // by toast what is missing.
        EXPECT_TRUE(loginButton(window.get())->isEnabled());
    }
}

TEST_F(LoginWindow, ShowingAgainKeepsPhoneAndModeAndEscapeHides) {
    window->setLoginMode(1);
    phoneEdit(window.get())->setText(vltest::kAccountPhone);
    passwordEdit(window.get())->setText("secret-123");
    // Escape hides the window without destroying it, so the same object can be shown again below.
    QTest::keyClick(window.get(), Qt::Key_Escape);
    EXPECT_FALSE(window->isVisible());
    window->show();
    EXPECT_EQ(window->loginMode(), 1);
    EXPECT_EQ(phoneEdit(window.get())->text(), vltest::kAccountPhone);
    // The password is the one input that does not survive hiding and showing.
    EXPECT_EQ(passwordEdit(window.get())->text(), "");
    child<QToolButton>(window.get(), "btn_close")->click();
    EXPECT_FALSE(window->isVisible());
}

TEST_F(LoginWindow, ACodeAskedByTheSetPasswordDialogAlsoCountsHere) {
    // The spaces are there to show that the dialog receives the number trimmed.
    phoneEdit(window.get())->setText("  13900004321 ");
    window->setLoginMode(1);
    bool sent = false;
    // Has to be set up before the click: the click runs the dialog's own event loop and returns
    // only after the dialog has closed.
    vltest::whenModal("SetPasswordWidget", [&](QWidget* dialog) {
        auto* setPassword = static_cast<SetPasswordWidget*>(dialog);
        EXPECT_EQ(setPassword->mode(), 1);
        EXPECT_EQ(setPassword->form()->editPhone->text(), "13900004321");
        setPassword->form()->btnGetSms->click();
        // The dialog's countdown stands at 60 once the code request has succeeded and before any
        // tick.
        sent = pumpUntil([&] { return setPassword->countdown() == 60; });
        // Ends the dialog's event loop; without it the click that opened the dialog would not
        // return.
        setPassword->form()->btnClose->click();
    });
    child<QPushButton>(window.get(), "btn_forgot_password")->click();
    // Stays false if the dialog never came up, so a step that did not run is noticed here.
    EXPECT_TRUE(sent);
    EXPECT_TRUE(window->smsSent());
    // The login window hears the same answer and starts its own countdown, although its code
    // button was not clicked.
    EXPECT_EQ(LoginWidget::smsCountdown(), 60);
    vltest::tickCountdown(window.get());
    EXPECT_EQ(smsButton(window.get())->text(), "59 秒");
}

TEST_F(LoginWindow, DraggingMovesTheWindowAndConsumesTheMoves) {
    window->move(100, 100);
    const QPoint before = window->pos();
    QMouseEvent press(QEvent::MouseButtonPress, QPoint(5, 5), window->mapToGlobal(QPoint(5, 5)), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(window.get(), &press);
    // The press took hold of the window at (5, 5). Moving the pointer to (205, 105) from the old
    // corner must therefore shift the window by (200, 100), which is the target less the grip
    // point.
    const QPoint target = before + QPoint(205, 105);
    // A move is caused by no button, hence NoButton, while the left one is listed as held down.
    QMouseEvent move(QEvent::MouseMove, window->mapFromGlobal(target), target, Qt::NoButton, Qt::LeftButton,
                     Qt::NoModifier);
    QApplication::sendEvent(window.get(), &move);
    QMouseEvent release(QEvent::MouseButtonRelease, QPoint(5, 5), target, Qt::LeftButton, Qt::NoButton,
                        Qt::NoModifier);
    QApplication::sendEvent(window.get(), &release);
    EXPECT_EQ(window->pos(), target - QPoint(5, 5));
    // Consumed by the drag filter: the window's own handler, which ignores
    // moves, never saw it.
    EXPECT_TRUE(move.isAccepted());
    // The pressed flag is static, so a release that left it set would carry over to other windows.
    EXPECT_FALSE(eventFilterMouse::pressed());
}

std::vector<std::string>& debugLines() {
    // Held in a function because Qt's message handler is a plain function pointer: the lambda
    // installed below cannot capture a local list.
    static std::vector<std::string> lines;
    return lines;
}

TEST_F(LoginWindow, NoSecretReachesTheLog) {
    // Two outlets are watched: the program's own log through this capture, and Qt's messages
    // through the handler installed below.
    vltest::LogCapture log;
    debugLines().clear();
    QtMessageHandler old = qInstallMessageHandler(
        [](QtMsgType, const QMessageLogContext&, const QString& msg) { debugLines().push_back(msg.toStdString()); });
    window->setLoginMode(1);
    phoneEdit(window.get())->setText(vltest::kAccountPhone);
    passwordEdit(window.get())->setText(vltest::kAccountPassword);
    loginButton(window.get())->click();
    ASSERT_TRUE(waitLoginAnswer());
    // The first sign-in hid the window. It is shown again so that the code sign-in is covered as
    // well as the password one.
    window->show();
    window->setLoginMode(0);
    phoneEdit(window.get())->setText(vltest::kAccountPhone);
    codeEdit(window.get())->setText(vltest::kAccountSmsCode);
    loginButton(window.get())->click();
    ASSERT_TRUE(waitLoginAnswer());
    // Puts the earlier handler back before the checks, so that the captured list no longer grows
    // while it is read.
    qInstallMessageHandler(old);
    EXPECT_FALSE(log.contains(vltest::kAccountPassword));
    EXPECT_FALSE(log.contains(vltest::kAccountSmsCode));
    EXPECT_FALSE(debugLines().empty());  // the capture saw the request layer's lines
    for (const auto& line : debugLines()) {
        EXPECT_EQ(line.find(vltest::kAccountPassword), std::string::npos) << line;
        EXPECT_EQ(line.find(vltest::kAccountSmsCode), std::string::npos) << line;
    }
}

// Tests for the ways that lead to the login window. Unlike LoginWindow it makes none itself but
// looks at the one UIService keeps.
class LoginEntry : public vltest::AccountTest {
protected:
    LoginWidget* shown() {
        LoginWidget* login = UIService::loginWindow();
        // Null for a hidden window as well as for none, so after a hide() a non-null result proves
        // that the next entry opened it again.
        return login != nullptr && login->isVisible() ? login : nullptr;
    }
};

TEST_F(LoginEntry, ShowLoginDlgMakesOneWindowAndResetsIt) {
    UIService::instance()->showLoginDlg();
    LoginWidget* first = shown();
    ASSERT_NE(first, nullptr);
    first->setLoginMode(1);
    phoneEdit(first)->setText(vltest::kAccountPhone);
    passwordEdit(first)->setText("typed-password");
    // Shown again while visible: the same window, raised, inputs cleared.
    UIService::instance()->showLoginDlg();
    EXPECT_EQ(shown(), first);
    EXPECT_EQ(passwordEdit(first)->text(), "");
    EXPECT_EQ(phoneEdit(first)->text(), vltest::kAccountPhone);
    EXPECT_EQ(first->loginMode(), 1);
    first->hide();
    UIService::instance()->showLoginDlg();
    EXPECT_EQ(shown(), first);
    int windows = 0;
    // Hidden top-level widgets are listed too, so a second window that was made and never shown
    // would also be counted.
    for (QWidget* w : QApplication::topLevelWidgets()) windows += w->inherits("LoginWidget");
    EXPECT_EQ(windows, 1);
}

TEST_F(LoginEntry, ShopAndA401OpenTheLoginWindow) {
    UIService::instance()->openShopPage();  // nobody signed in
    ASSERT_NE(shown(), nullptr);
    shown()->hide();

    // A request answered 401 signs out locally and opens the window.
    signInLocally();
    vltest::accountApi().revokeTokens(vltest::kAccountUid);
    RequestData::instance()->doGetUserInfoQuerySimple(vltest::kAccountUid);
    ASSERT_TRUE(pumpUntil([&] { return shown() != nullptr; }));
    EXPECT_EQ(UserService::instance().current_uid(), 0);
    // One call only: the shop page was opened on UIService::instance() directly, which does not go
    // through the recorder.
    EXPECT_EQ(ui().count("showLoginDlg"), 1u);
}

TEST_F(LoginEntry, TitleBarAndTrayEntriesOpenTheLoginWindowWhileSignedOut) {
    TopWidget bar;
    QSignalSpy myGames(&bar, &TopWidget::mygames_clicked);
    auto* myGamesTab = bar.findChild<QPushButton*>("btnMyGames");
    // Remembered to show that a refused click leaves the tab unselected: the look stays the same
    // and mygames_clicked is not emitted.
    const QString tabLook = myGamesTab->styleSheet();
    myGamesTab->click();
    ASSERT_NE(shown(), nullptr);
    EXPECT_EQ(myGames.count(), 0);
    EXPECT_EQ(myGamesTab->styleSheet(), tabLook);
    shown()->hide();

    bar.findChild<QPushButton*>("btnLogin")->click();
    ASSERT_NE(shown(), nullptr);
    shown()->hide();

    // instance() makes the main window here; the base tear-down shuts it down and deletes it.
    MainWidget* main = MainWidget::instance();
    main->onRealNameAuth();
    ASSERT_NE(shown(), nullptr);
    shown()->hide();
    main->onSetPassword();
    ASSERT_NE(shown(), nullptr);
    // One call each from the games tab, the login button, the real-name entry and the set-password
    // entry.
    EXPECT_EQ(ui().count("showLoginDlg"), 4u);
}

TEST_F(LoginEntry, TrayEntriesOpenTheAccountDialogsWhileSignedIn) {
    signInLocally();
    MainWidget* main = MainWidget::instance();
    QString seen;
    // Registered before the entry is called, because the dialog blocks that call until the step
    // closes it.
    vltest::whenModal("RealNameAuthWidget", [&](QWidget* w) {
        seen = w->parentWidget() == main ? "real-name" : "wrong parent";
        static_cast<RealNameAuthWidget*>(w)->form()->btnClose->click();
    });
    main->onRealNameAuth();
    EXPECT_EQ(seen, "real-name");
    vltest::whenModal("SetPasswordWidget", [&](QWidget* w) {
        auto* d = static_cast<SetPasswordWidget*>(w);
        // From the tray the dialog opens in mode 0, with the signed-in account's number already
        // filled in.
        seen = w->parentWidget() == main && d->mode() == 0 ? d->form()->editPhone->text() : "wrong";
        d->form()->btnClose->click();
    });
    main->onSetPassword();
    // The middle of the number is masked: 13900004321 keeps its first three and last four digits.
    // If the second dialog had not opened, the text would still be "real-name".
    EXPECT_EQ(seen, "139****4321");
    EXPECT_EQ(ui().count("showLoginDlg"), 0u);
}

TEST_F(LoginEntry, TeardownDisconnectsClosesAndDeletes) {
    UIService::instance()->showLoginDlg();
    // A QPointer turns null by itself when its object is destroyed. Since no events are processed
    // after the close, the null check below shows that the window is deleted at once, not merely
    // hidden or queued for deletion.
    QPointer<LoginWidget> login = UIService::loginWindow();
    ASSERT_FALSE(login.isNull());
    UIService::closeLoginWindow();
    EXPECT_TRUE(login.isNull());
    EXPECT_EQ(UIService::loginWindow(), nullptr);
    // The request object's signals reach nothing that is gone.
    emit RequestData::instance()->sigPostAuthLoginFinished();
    emit RequestData::instance()->sigGetSmsFinished();
    UIService::closeLoginWindow();  // nothing left: nothing done
}

}  // namespace

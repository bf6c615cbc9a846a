// The real-name and set-password dialogs against the stand-in API: what they
// show of the account, what they send, and how answers and failure reports
// end. Each dialog is run the way its openers run it, with exec().
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>

#include <json/json.h>

#include <filesystem>

#include "common/app_config.h"
#include "common/instance_context.h"
#include "form/accountdialogs.h"
#include "form/loginwidget.h"
#include "form/mainwidget.h"
#include "form/sms_countdown.h"
#include "login_fixture.h"
#include "service/data-service.h"
#include "service/ui-service.h"
#include "service/user-service.h"
#include "support/log_capture.h"

namespace {

using standin::Reply;
using vltest::accountRequests;
using vltest::pumpFor;
using vltest::pumpUntil;

// The parse result is not looked at: a body that is no JSON shows up when the caller's checks of
// its fields fail.
Json::Value jsonBody(const std::string& text) {
    Json::Value v;
    Json::Reader().parse(text, v);
    return v;
}

// Adds nothing to the account fixture; it gives the real-name tests a suite name of their own.
class RealName : public vltest::AccountTest {};

TEST_F(RealName, KnownDataLockTheFieldsUntilTheFirstClick) {
    signInLocally();
    RealNameAuthWidget dialog;
    RealNameAuthForm* f = dialog.form();
    // Building the dialog has already asked for the account's real-name data; the fields get their
    // masked values when the answer comes.
    ASSERT_TRUE(pumpUntil([&] { return dialog.verified(); }));
    EXPECT_EQ(f->editName->text(), "张*");
    EXPECT_EQ(f->editIdCard->text(), "1101**********1234");
    EXPECT_FALSE(f->editName->isEnabled());
    EXPECT_FALSE(f->editIdCard->isEnabled());
    EXPECT_EQ(f->btnAuth->text(), "修改实名认证");
    // Drops the sign-in and real-name requests made so far, so the empty list below speaks of the
    // click alone.
    server().clearRecords();
    // On a verified account the first click just unlocks the fields and renames the button.
    // Sending takes another click, so masked values are not posted by accident.
    f->btnAuth->click();
    EXPECT_EQ(f->btnAuth->text(), "提交认证");
    EXPECT_TRUE(f->editName->isEnabled());
    // Gives a request the time to reach the server before its absence is checked.
    pumpFor(100);
    EXPECT_TRUE(accountRequests().empty());
}

TEST_F(RealName, IncompleteDataClearAndUnlock) {
    signInLocally();
    // A name without an id is not enough to count as verified. The dialog then clears the name as
    // well and leaves the fields open for input.
    server().reply("GET", "/api/auth/realname_info/321", Reply::json(R"({"errcode":0,"errmsg":"","name":"李四","id":""})"));
    RealNameAuthWidget dialog;
    QSignalSpy info(RequestData::instance(), &RequestData::sigGetAuthRealnameInfoFinished);
    // The wait is for the answer itself: verified() stays false here, so it offers no change to
    // wait for.
    ASSERT_TRUE(pumpUntil([&] { return info.count() == 1; }));
    EXPECT_FALSE(dialog.verified());
    EXPECT_EQ(dialog.form()->editName->text(), "");
    EXPECT_TRUE(dialog.form()->editName->isEnabled());
    EXPECT_EQ(dialog.form()->btnAuth->text(), "提交认证");
}

TEST_F(RealName, SubmitChecksSendsAndEnds) {
    signInLocally();
    // The main window shows every failure report as a toast.
    MainWidget::instance();
    pumpFor(200);
    // With neither name nor id in the answer the fields start unlocked, so one click on the button
    // submits instead of unlocking.
    server().reply("GET", "/api/auth/realname_info/321", Reply::json(R"({"errcode":0,"errmsg":""})"));
    struct Case {
        const char* name;
        const char* person;
        const char* identity;
        const char* toast;
        bool sent;
        bool accepted;
    };
    // Blanks alone count as an empty field. The first two rows are stopped in the dialog, the
    // third by the server, and the last one is accepted with the blanks around the name removed.
    const Case cases[] = {
        {"NoId", "王五", "  ", "请输入姓名和身份证号", false, false},
        {"NoName", "", "110101199001011234", "请输入姓名和身份证号", false, false},
        // Refused: the request layer reports it and the main window shows its
        // message; the dialog adds nothing and stays open.
        {"Refused", "王五", "1101011990", "身份证号格式错误", true, false},
        {"Accepted", " 王五 ", "110101199001011234", "认证成功", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server().clearRecords();
        ui().clear();
        int result = -1;
        // Set up before exec(), which blocks: these steps run inside the dialog's own event loop.
        vltest::whenModal("RealNameAuthWidget", [&](QWidget* w) {
            auto* d = static_cast<RealNameAuthWidget*>(w);
            QSignalSpy info(RequestData::instance(), &RequestData::sigGetAuthRealnameInfoFinished);
            // The answer to the opening query clears the fields, so typing has to wait until it is
            // in; otherwise it could wipe the text.
            pumpUntil([&] { return info.count() == 1; });
            d->form()->editName->setText(c.person);
            d->form()->editIdCard->setText(c.identity);
            // Both spies exist before the click, so neither outcome can be missed.
            QSignalSpy done(RequestData::instance(), &RequestData::sigPostAuthRealnameFinished);
            QSignalSpy failed(RequestData::instance(), &RequestData::sigRequestFailed);
            d->form()->btnAuth->click();
            if (c.sent) pumpUntil([&] { return done.count() + failed.count() > 0; });
            pumpFor(50);
            // An accepted dialog has closed itself by now. The others stay open, and exec() would
            // not return without this click.
            if (d->isVisible()) d->form()->btnClose->click();
        });
        RealNameAuthWidget dialog;
        // Lives outside the handler so that it covers the whole run of the dialog. The refused row
        // must give exactly one failure report, the other rows none.
        QSignalSpy failed(RequestData::instance(), &RequestData::sigRequestFailed);
        result = dialog.exec();
        ASSERT_FALSE(toastTexts().empty());
        // The last toast is compared.
        EXPECT_EQ(toastTexts().back(), c.toast);
        EXPECT_EQ(failed.count(), c.sent && !c.accepted ? 1 : 0);
        const auto posted = server().requests("POST", "/api/auth/realname/321");
        ASSERT_EQ(posted.size(), c.sent ? 1u : 0u);
        if (c.sent) {
            const Json::Value body = jsonBody(posted[0].body);
            EXPECT_EQ(body["identity"].asString(), c.identity);
            EXPECT_EQ(body["name"].asString(), "王五");  // trimmed
            // Exactly two members: the dialog sends nothing beyond the name and the identity.
            EXPECT_EQ(body.size(), 2u);
        }
        // Leaving by the close button ends exec() with Rejected, so the stopped and refused rows
        // must not look accepted to the opener.
        EXPECT_EQ(result, c.accepted ? QDialog::Accepted : QDialog::Rejected);
    }
}

TEST_F(RealName, SecretsNeverReachTheLog) {
    signInLocally();
    vltest::LogCapture log;
    std::vector<std::string> debug;
    // Qt takes a plain function pointer as message handler, so the lambda cannot capture the local
    // list. It reaches the list through this static pointer instead.
    static std::vector<std::string>* sink = nullptr;
    sink = &debug;
    // From here on Qt's debug output goes into the list, while LogCapture watches the
    // application's own log; the secrets are looked for in both.
    QtMessageHandler old = qInstallMessageHandler(
        [](QtMsgType, const QMessageLogContext&, const QString& msg) { sink->push_back(msg.toStdString()); });
    {
        RealNameAuthWidget dialog;
        QSignalSpy done(RequestData::instance(), &RequestData::sigPostAuthRealnameFinished);
        dialog.form()->editName->setText("王秘密");
        dialog.form()->editIdCard->setText("110101199001019999");
        dialog.onAuthClicked();
        dialog.onAuthClicked();
        // Waits for at least one answer, since the two calls above may lead to more than one.
        ASSERT_TRUE(pumpUntil([&] { return done.count() >= 1; }));
    }
    {
        // Mode 1 is the one in which the phone is typed in, so this part needs no number from the
        // account. The code and both password fields are filled to get past the dialog's checks
        // and really send the request.
        SetPasswordWidget dialog(nullptr, 1, QStringLiteral("13900004321"));
        QSignalSpy done(RequestData::instance(), &RequestData::sigPostSetPasswordFinished);
        dialog.form()->editSms->setText("864213");
        dialog.form()->editPassword->setText("Hidden#Pass1");
        dialog.form()->editConfirmPassword->setText("Hidden#Pass1");
        dialog.form()->btnSubmit->click();
        ASSERT_TRUE(pumpUntil([&] { return done.count() == 1; }));
    }
    // The old handler goes back before the list leaves scope; a later Qt message would otherwise
    // be written through a dangling pointer.
    qInstallMessageHandler(old);
    for (const char* secret : {"王秘密", "110101199001019999", "864213", "Hidden#Pass1"}) {
        EXPECT_FALSE(log.contains(secret)) << secret;
        for (const auto& line : debug) EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
}

TEST_F(RealName, UIServiceRunsItModally) {
    signInLocally();
    bool seen = false;
    vltest::whenModal("RealNameAuthWidget", [&](QWidget* w) {
        seen = w->parentWidget() == nullptr && w->windowTitle() == "实名认证";
        // Without this click showRealNameAuthDlg would not return.
        static_cast<RealNameAuthWidget*>(w)->form()->btnClose->click();
    });
    UIService::instance()->showRealNameAuthDlg();
    // Already true when the call returns, which shows that the dialog ran inside the call and not
    // after it.
    EXPECT_TRUE(seen);
}

class SetPassword : public vltest::AccountTest {
protected:
    // The token file of the start-up account, holding `phone`.
    void writeTokenFile(int64_t uid, const std::string& phone) {
        // Fills a login record and saves it to the file without touching the login data in memory,
        // so a test can give the two different phones.
        RESULT_AUTH_LOGIN login;
        login.uid = uid;
        login.token = vltest::accountApi().issueToken(uid);
        login.mobile_phone = phone;
        // Comes before the save and stays in force afterwards; the test has to set the uid back to
        // 0 itself.
        instance_context::setCurrentUid(uid);
        // A failed ASSERT leaves this helper but not the calling test.
        ASSERT_TRUE(DataService::instance().saveLoginDataToLocal(login));
    }
};

TEST(MaskPhone, ElevenCharactersOnly) {
    const struct {
        const char* in;
        // Eleven characters keep the first three and the last four, with four stars between:
        // 13900004321 gives 139****4321. Ten, twelve or no characters come back unchanged.
        const char* out;
    } cases[] = {{"13900004321", "139****4321"}, {"1390000432", "1390000432"}, {"", ""}, {"139000043210", "139000043210"}};
    for (const auto& c : cases) EXPECT_EQ(SetPasswordWidget::maskPhone(c.in), c.out) << c.in;
}

TEST_F(SetPassword, PhoneChainInSignedInMode) {
    struct Case {
        const char* name;
        const char* loginPhone;    // in the login data
        const char* tokenPhone;    // in the token file; nullptr: no file
        const char* remembered;    // in "login_mobile_phones"
        bool token;                // a login token is held (the query goes out)
        const char* shownFirst;
    };
    // Each of the first four rows takes away the source that won in the row before, which fixes
    // the order: login data, then the token file, then the remembered phone, then the querying
    // text. The sources hold different numbers, so the masked text shows which one was used.
    const Case cases[] = {
        {"LoginData", "13900004321", "13700000000", "13600000000", true, "139****4321"},
        {"TokenFile", "", "13700000000", "13600000000", true, "137****0000"},
        {"Remembered", "", nullptr, "13600000000", true, "136****0000"},
        {"Querying", "", nullptr, "", true, "查询中..."},
        {"NoTokenStaysQuerying", "", nullptr, "", false, "查询中..."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The server holds the answer back, so what the dialog shows must come from the local
        // sources and not from the query.
        server().reply("GET", "/api/user_info/query_simple_info/321", Reply::stall(std::chrono::seconds(30)));
        server().clearRecords();
        if (c.token) {
            signInLocally(vltest::kAccountUid, c.loginPhone);
        } else {
            // Sets the user without a token: the uid is known, but the login data are empty, so no
            // query can go out.
            UserService::instance().set_current_uid(vltest::kAccountUid);
            DataService::instance().loginData = RESULT_AUTH_LOGIN();
        }
        if (c.tokenPhone != nullptr) writeTokenFile(vltest::kAccountUid, c.tokenPhone);
        // The test is for a non-empty string, not for a null pointer; rows with "" leave nothing
        // remembered.
        if (*c.remembered) AppConfig::instance().setLoginMobilePhone(vltest::kAccountUid, c.remembered);
        {
            SetPasswordWidget dialog(nullptr, 0, QString());
            EXPECT_EQ(dialog.form()->editPhone->text(), c.shownFirst);
            EXPECT_TRUE(dialog.form()->editPhone->isReadOnly());
            // Holds in the row without a token too: the dialog goes on showing that it is querying
            // although no request was sent.
            EXPECT_TRUE(dialog.querying());
            if (c.token) {
                EXPECT_TRUE(server().waitForHits("GET", "/api/user_info/query_simple_info/321", 1));
            } else {
                pumpFor(100);
                // The short wait before this line is what gives the zero its weight.
                EXPECT_EQ(server().hits("GET", "/api/user_info/query_simple_info/321"), 0u);
            }
        }
        // Done after the dialog is gone, so the late answers cannot change the checks above and no
        // held request reaches into the next row.
        server().releaseStalls();
        pumpFor(50);
        // Fresh data folder pieces for the next row.
        std::filesystem::remove_all(appData() + "/vlgame");
        // Undoes what writeTokenFile set, so the next row starts without a current uid.
        instance_context::setCurrentUid(0);
    }
}

TEST_F(SetPassword, QueryAnswersAndFailures) {
    struct Case {
        const char* name;
        Reply reply;
        const char* shown;
        const char* remembered;
    };
    // A real number is masked for display and remembered in full. A number that is for display
    // only is shown as it came and not remembered, since the full one cannot be had from it. A
    // refusal and an HTTP error both end in the text for an unbound phone.
    const Case cases[] = {
        {"RealPhone", Reply::json(R"({"errcode":0,"errmsg":"","data":{"phone_number":"","real_phone_number":"13900004321"}})"),
         "139****4321", "13900004321"},
        {"DisplayOnly", Reply::json(R"({"errcode":0,"errmsg":"","data":{"phone_number":"139 **** 4321"}})"),
         "139 **** 4321", ""},
        {"Refused", Reply::json(R"({"errcode":5,"errmsg":"no"})"), "未绑定手机号", ""},
        {"Http500", Reply::text("<html>oops</html>", 500, "text/html"), "未绑定手机号", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A phone remembered in the row before would otherwise be shown in this one.
        std::filesystem::remove_all(appData() + "/vlgame");
        // An empty phone in the login data leaves the field to the query's answer.
        signInLocally(vltest::kAccountUid, "");
        server().reply("GET", "/api/user_info/query_simple_info/321", c.reply);
        SetPasswordWidget dialog(nullptr, 0, QString());
        // querying() turns false after an answer and after a failure alike, so one wait serves the
        // four rows.
        ASSERT_TRUE(pumpUntil([&] { return !dialog.querying(); }));
        EXPECT_EQ(dialog.form()->editPhone->text(), c.shown);
        EXPECT_EQ(AppConfig::instance().getLoginMobilePhone(vltest::kAccountUid), c.remembered);
    }
}

TEST_F(SetPassword, PhoneEntryModeIgnoresTheUserInfoQuery) {
    signInLocally(vltest::kAccountUid, "");
    // The phone handed to the dialog is trimmed before it is shown, and in mode 1 the field stays
    // editable.
    SetPasswordWidget entry(nullptr, 1, QStringLiteral(" 1390000 "));
    EXPECT_FALSE(entry.form()->editPhone->isReadOnly());
    EXPECT_EQ(entry.form()->editPhone->text(), "1390000");
    EXPECT_EQ(entry.form()->editPhone->placeholderText(), "请输入手机号");
    // Another window's query, answered and failed: the typed number stays.
    QSignalSpy failed(RequestData::instance(), &RequestData::sigRequestFailed);
    QSignalSpy answered(RequestData::instance(), &RequestData::sigGetUserInfoQuerySimpleFinished);
    // Makes the next query fail; setting the shape back to Normal below lets the second one
    // succeed. Both ends of a query are tried against the same open dialog.
    vltest::accountApi().setAnswerShape("user_info/query_simple_info",
                                        standin::BusinessApi::AnswerShape::ErrcodeWithMessage);
    // Sent past the dialog through the shared RequestData, whose signals reach whichever dialog is
    // open. In mode 1 the dialog must ignore both outcomes.
    RequestData::instance()->doGetUserInfoQuerySimple(vltest::kAccountUid);
    ASSERT_TRUE(pumpUntil([&] { return failed.count() == 1; }));
    EXPECT_EQ(entry.form()->editPhone->text(), "1390000");
    vltest::accountApi().setAnswerShape("user_info/query_simple_info", standin::BusinessApi::AnswerShape::Normal);
    RequestData::instance()->doGetUserInfoQuerySimple(vltest::kAccountUid);
    ASSERT_TRUE(pumpUntil([&] { return answered.count() == 1; }));
    EXPECT_EQ(entry.form()->editPhone->text(), "1390000");
    // The validator: digits only.
    QTest::keyClicks(entry.form()->editPhone, "x5");
    EXPECT_EQ(entry.form()->editPhone->text(), "13900005");
}

TEST_F(SetPassword, ButtonsCheckThePhone) {
    struct Case {
        const char* name;
        int mode;
        const char* phone;  // mode 1: typed; mode 0: in the login data
        const char* toast;
    };
    // An empty number and one of the wrong length, ten digits here, get different texts. In mode 0
    // there is no field to type in, so the user is told to sign in again by phone.
    const Case cases[] = {
        {"EntryEmpty", 1, "", "请输入手机号"},
        {"EntryTen", 1, "1390000432", "请输入正确的手机号"},
        {"SignedInNone", 0, "", "未获取到完整手机号，请退出后使用手机号验证码重新登录"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(appData() + "/vlgame");
        // Login data, current uid and data folder are all emptied, so in mode 0 no source for a
        // phone is left.
        DataService::instance().loginData = RESULT_AUTH_LOGIN();
        DataService::instance().loginData.mobile_phone = c.mode == 0 ? c.phone : "";
        UserService::instance().set_current_uid(0);
        server().clearRecords();
        SetPasswordWidget dialog(nullptr, c.mode, c.mode == 1 ? QString(c.phone) : QString());
        if (c.mode == 0) {
            EXPECT_EQ(dialog.form()->editPhone->text(), "未绑定手机号");
        }
        // Both buttons check the phone first. The code and password fields are empty here, yet the
        // submit button complains about the phone and not about them.
        for (QPushButton* b : {dialog.form()->btnGetSms, dialog.form()->btnSubmit}) {
            // Cleared for each button, so the comparison proves exactly one toast per click.
            ui().clear();
            b->click();
            EXPECT_EQ(toastTexts(), std::vector<std::string>{c.toast}) << b->objectName().toStdString();
        }
        pumpFor(100);
        EXPECT_TRUE(accountRequests().empty());
    }
}

TEST_F(SetPassword, SubmitChecksInOrderThenSends) {
    struct Case {
        const char* name;
        const char* code;
        const char* password;
        const char* confirm;
        const char* toast;  // nullptr: sent
    };
    // A code of blanks counts as missing, and "abcdefg" has seven characters, one too few. The
    // passwords are compared untrimmed, so one trailing blank makes them differ. In the last row
    // the code is trimmed to "1234" while the password keeps its blank.
    const Case cases[] = {
        {"NoCode", "  ", "abcdefgh", "abcdefgh", "请输入验证码"},
        {"Short", "1234", "abcdefg", "abcdefg", "密码长度不能少于8位"},
        {"TrailingBlank", "1234", "abcdefgh", "abcdefgh ", "两次输入的密码不一致"},
        {"Valid", " 1234 ", "abcdefgh ", "abcdefgh ", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server().clearRecords();
        ui().clear();
        SetPasswordWidget dialog(nullptr, 1, QStringLiteral("13900004321"));
        dialog.form()->editSms->setText(c.code);
        dialog.form()->editPassword->setText(c.password);
        dialog.form()->editConfirmPassword->setText(c.confirm);
        dialog.form()->btnSubmit->click();
        if (c.toast != nullptr) {
            EXPECT_EQ(toastTexts(), std::vector<std::string>{c.toast});
            pumpFor(100);
            EXPECT_TRUE(accountRequests().empty());
            // A stopped row ends here; the checks below are for the row that is sent.
            continue;
        }
        ASSERT_TRUE(server().waitForHits("POST", "/api/auth/set_password", 1));
        const Json::Value body = jsonBody(server().lastRequest("POST", "/api/auth/set_password")->body);
        EXPECT_EQ(body["mobile_phone"].asString(), "13900004321");
        EXPECT_EQ(body["sms_code"].asString(), "1234");
        // The blank at the end is part of the password and must reach the server, or the user
        // could not sign in with what was typed.
        EXPECT_EQ(body["password"].asString(), "abcdefgh ");
        // The dialog was never run with exec(), so its end is read from result(), which accepting
        // it sets.
        ASSERT_TRUE(pumpUntil([&] { return dialog.result() == QDialog::Accepted; }));
        EXPECT_EQ(toastTexts().back(), "密码设置成功");
    }
}

TEST_F(SetPassword, FailureReportsByMethodName) {
    SetPasswordWidget dialog(nullptr, 1, QStringLiteral("13900004321"));
    QPushButton* getSms = dialog.form()->btnGetSms;
    // A refused code request: toast of the message, the button usable again.
    server().reply("GET", "/api/auth/smscode2/13900004321", Reply::json(R"({"errcode":1009,"errmsg":"发送太频繁"})"));
    getSms->click();
    ASSERT_TRUE(pumpUntil([&] { return !toastTexts().empty(); }));
    EXPECT_EQ(toastTexts(), std::vector<std::string>{"发送太频繁"});
    // A refused request must not leave the button locked, or the user could not ask for another
    // code.
    EXPECT_TRUE(getSms->isEnabled());
    // A refused set-password answer: toast, the dialog stays.
    ui().clear();
    server().reply("POST", "/api/auth/set_password", Reply::json(R"({"errcode":1002,"errmsg":"验证码错误"})"));
    dialog.form()->editSms->setText("1");
    dialog.form()->editPassword->setText("abcdefgh");
    dialog.form()->editConfirmPassword->setText("abcdefgh");
    dialog.form()->btnSubmit->click();
    ASSERT_TRUE(pumpUntil([&] { return !toastTexts().empty(); }));
    EXPECT_EQ(toastTexts(), std::vector<std::string>{"验证码错误"});
    // The dialog has not ended with success, so the user can correct the code and try again.
    EXPECT_NE(dialog.result(), QDialog::Accepted);
    // Reports of other requests, including names that merely contain a
    // method's name, are ignored.
    ui().clear();
    // The second name starts with "doGetSms" and goes on, and the last is the bare method name
    // without its class. A plain search for the name would take both for the dialog's own request.
    for (const char* func : {"RequestData::doGetInviteCode::onAnswer", "RequestData::doGetSmsCount::onAnswer",
                             "doGetSms"}) {
        emit RequestData::instance()->sigRequestFailed(200, "other", QByteArray(), func);
    }
    EXPECT_TRUE(toastTexts().empty());
}

TEST_F(SetPassword, CountdownIsPerDialogAndRestarts) {
    SetPasswordWidget dialog(nullptr, 1, QStringLiteral("13900004321"));
    QSignalSpy finished(RequestData::instance(), &RequestData::sigGetSmsFinished);
    dialog.form()->btnGetSms->click();
    // The countdown is checked after the answer has come, when the button is locked.
    ASSERT_TRUE(pumpUntil([&] { return finished.count() == 1; }));
    EXPECT_FALSE(dialog.form()->btnGetSms->isEnabled());
    // The ticks are made by the test, so no real seconds pass: 60 - 5 leaves 55.
    vltest::tickCountdown(&dialog, 5);
    EXPECT_EQ(dialog.form()->btnGetSms->text(), "55 秒");
    // A second code for the same phone, asked for without the button, which is locked. Its answer
    // also reaches this dialog and starts the countdown again.
    RequestData::instance()->doGetSms("13900004321");
    ASSERT_TRUE(pumpUntil([&] { return finished.count() == 2; }));
    vltest::tickCountdown(&dialog);
    // 60 - 1 = 59 after the restart; a countdown that had just gone on would show 54.
    EXPECT_EQ(dialog.form()->btnGetSms->text(), "59 秒");
    // 59 more ticks bring it to zero, which unlocks the button and gives it back its first text.
    vltest::tickCountdown(&dialog, 59);
    EXPECT_TRUE(dialog.form()->btnGetSms->isEnabled());
    EXPECT_EQ(dialog.form()->btnGetSms->text(), "获取验证码");
}

TEST(SmsCountdownTiming, RealValues) {
    // These are the values used when nothing else is set: 60 steps of 1000 ms, one minute in real
    // time. The numbers in the countdown test start from the same 60.
    const SmsCountdownTiming defaults;
    EXPECT_EQ(defaults.seconds, 60);
    EXPECT_EQ(defaults.tickMs, 1000);
}

}  // namespace

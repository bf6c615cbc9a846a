// Sign-in answers end to end: the stand-in issues the token, the client writes
// the token file, remembers the phone, makes the account current, sends the
// token from then on and announces the login before the finished signal.
// Refusals, failed statuses and an account held by another process store the
// outcome for the login page and change nothing else.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QtGlobal>

#include <mutex>
#include <string>
#include <vector>

#include "common/app_config.h"
#include "common/instance_context.h"
#include "http_biz/HttpBiz.h"
#include "http_biz/signin_answer.h"
#include "platform/known_folders.h"
#include "request_data_fixture.h"
#include "service/data-service.h"
#include "service/user-service.h"
#include "support/subprocess.h"

namespace {

using standin::Reply;
using vltest::pumpFor;
using vltest::pumpUntil;

class SignIn : public vltest::RequestDataTest {
protected:
    std::string tokenPath(int64_t uid = vltest::kUserUid) const {
        return dataDir() + "/profiles/" + std::to_string(uid) + "/token";
    }
    // Returns false if the signal does not arrive before pumpUntil gives up, so callers assert on
    // it before reading any result.
    bool waitFinished() {
        return pumpUntil([&] { return timeline().count("sigPostAuthLoginFinished") > 0; });
    }
};

// At file scope because Qt takes the message handler as a plain function pointer, so the lambda
// cannot capture locals. The mutex is needed as messages may come from any thread.
std::mutex g_linesMutex;
std::vector<std::string> g_debugLines;

TEST_F(SignIn, SmsCodeSignInSignsTheUserInEverywhere) {
    {
        std::lock_guard<std::mutex> lock(g_linesMutex);
        g_debugLines.clear();
    }
    // Installed before the request starts, so the lines written during the whole sign-in are
    // collected.
    QtMessageHandler old = qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& msg) {
        std::lock_guard<std::mutex> lock(g_linesMutex);
        g_debugLines.push_back(msg.toStdString());
    });
    rd()->doPostAuthLogin(vltest::kUserSmsCode, vltest::kUserPhone);
    ASSERT_TRUE(waitFinished());
    qInstallMessageHandler(old);

    // The event comes first, then the one finished signal.
    EXPECT_EQ(timeline().entries, (std::vector<std::string>{"LoginEvent", "sigPostAuthLoginFinished"}));
    ASSERT_EQ(timeline().logins.size(), 1u);
    EXPECT_EQ(timeline().logins[0].code, 0);
    EXPECT_EQ(timeline().logins[0].message, "");
    EXPECT_EQ(timeline().logins[0].uid, vltest::kUserUid);

    const RESULT_AUTH_LOGIN& stored = DataService::instance().loginData;
    EXPECT_EQ(stored.errcode, 0);
    EXPECT_EQ(stored.uid, vltest::kUserUid);
    EXPECT_EQ(stored.mobile_phone, vltest::kUserPhone);
    int64_t tokenUid = 0;
    ASSERT_TRUE(vltest::businessApi().isValidToken(stored.token, &tokenUid));
    EXPECT_EQ(tokenUid, vltest::kUserUid);

    // Token file: private, and it holds the encrypted token of this uid.
    struct stat st {};
    ASSERT_EQ(::stat(tokenPath().c_str(), &st), 0);
    // The mask drops the file type bits; 0600 leaves reading and writing to the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    RESULT_AUTH_LOGIN fromFile;
    ASSERT_TRUE(readTokenFile(tokenPath(), fromFile));
    EXPECT_EQ(fromFile.token, stored.token);
    EXPECT_EQ(fromFile.mobile_phone, vltest::kUserPhone);
    // The read above gave the same token back, yet the raw bytes do not contain it, so it is not
    // written in plain form.
    EXPECT_EQ(vltest::readFile(tokenPath()).find(stored.token), std::string::npos);

    // The uid is held in separate places, all reset to 0 or released in SetUp, so each is checked
    // by itself.
    EXPECT_EQ(instance_context::currentUid(), vltest::kUserUid);
    EXPECT_EQ(instance_context::lockedUid(), vltest::kUserUid);
    EXPECT_EQ(UserService::instance().current_uid(), vltest::kUserUid);
    EXPECT_EQ(AppConfig::instance().getLoginMobilePhone(vltest::kUserUid), vltest::kUserPhone);
    std::vector<instance_context::AccountEntry> accounts;
    ASSERT_TRUE(instance_context::loadAccounts(accounts));
    // Exactly one entry, because the data folder is new for this test.
    ASSERT_EQ(accounts.size(), 1u);
    EXPECT_EQ(accounts[0].uid, vltest::kUserUid);

    // The token never reaches the debug stream.
    {
        std::lock_guard<std::mutex> lock(g_linesMutex);
        for (const auto& line : g_debugLines) {
            EXPECT_EQ(line.find(stored.token), std::string::npos) << line;
        }
    }

    // The next request carries the new token.
    rd()->doGetUserInfoIsVip(vltest::kUserUid);
    ASSERT_TRUE(pumpUntil([&] { return timeline().count("sigGetUserInfoIsVipFinished") == 1; }));
    // The path ends in the uid, 123. The header is compared with the stored token, so a request
    // still using an older or empty one would fail here.
    EXPECT_EQ(server().lastRequest("GET", "/api/user_info/is_vip/123")->header("X-Auth-Token"), stored.token);
    EXPECT_EQ(DataService::instance().vipInfo.is_vip, 1);
}

TEST_F(SignIn, PasswordSignInSharesTheHandling) {
    // The argument order differs between the two calls: phone first here, but code first in
    // doPostAuthLogin.
    rd()->doPostAuthLoginPassword(vltest::kUserPhone, vltest::kUserPassword);
    ASSERT_TRUE(waitFinished());
    EXPECT_EQ(timeline().entries, (std::vector<std::string>{"LoginEvent", "sigPostAuthLoginFinished"}));
    EXPECT_EQ(DataService::instance().loginData.errcode, 0);
    EXPECT_TRUE(vltest::fileExists(tokenPath()));
    EXPECT_EQ(HttpBiz::instance().token(), DataService::instance().loginData.token);
}

// One row of the table below. The name becomes part of the test's name, so it must be unique and
// consist of letters, digits or underscores.
struct RefusalCase {
    const char* name;
    Reply reply;        // scripted answer of "auth/login"; ignored when serverDown
    bool serverDown;
    // A refusal keeps its own code, so 1002 stays 1002, and a failed HTTP status becomes the code,
    // as with 502. An answer with errcode 0 that still cannot be accepted is expected as -1.
    int storedCode;
    std::string storedMessage;
    const char* toast;  // nullptr: none
};

class SignInRefusals : public SignIn, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(SignInRefusals, StoreTheOutcomeAndChangeNothingElse) {
    const RefusalCase& c = GetParam();
    // Starts from a known token, so that both clearing and replacing it would show in the
    // comparison at the end.
    HttpBiz::instance().setToken("tk-before");
    if (c.serverDown) {
        // The next test's SetUp starts the server again on the same port.
        server().stop();
    } else {
        // The scripted reply decides the outcome, whatever code is sent; SetUp removes the route
        // again for the next test.
        server().reply("POST", "/api/auth/login", c.reply);
    }
    rd()->doPostAuthLogin("000000", vltest::kUserPhone);
    ASSERT_TRUE(waitFinished()) << c.name;
    // Keeps pumping after the finished signal, so a late login event, second signal or toast would
    // still be caught below.
    pumpFor(30);

    // Comparing the full list also rules out a "LoginEvent" and a "sigRequestFailed" entry.
    EXPECT_EQ(timeline().entries, (std::vector<std::string>{"sigPostAuthLoginFinished"})) << c.name;
    EXPECT_EQ(DataService::instance().loginData.errcode, c.storedCode) << c.name;
    EXPECT_EQ(DataService::instance().loginData.errmsg, c.storedMessage) << c.name;
    const auto toasts = ui().toasts();
    if (c.toast != nullptr) {
        // Fatal, because the next lines index the first toast.
        ASSERT_EQ(toasts.size(), 1u) << c.name;
        EXPECT_EQ(toasts[0].text, c.toast);
        EXPECT_EQ(toasts[0].durationMs, 2000);
    } else {
        EXPECT_TRUE(toasts.empty()) << c.name;
    }
    // A 401 here is a refused sign-in, not an expired session.
    EXPECT_EQ(ui().count("showLoginDlg"), 0u) << c.name;
    EXPECT_EQ(HttpBiz::instance().token(), "tk-before") << c.name;
    EXPECT_EQ(UserService::instance().current_uid(), 0) << c.name;
    EXPECT_FALSE(vltest::fileExists(tokenPath())) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Answers, SignInRefusals,
    ::testing::Values(
        RefusalCase{"WrongCode", Reply::json(R"({"errcode":1002,"errmsg":"验证码错误"})"), false, 1002, "验证码错误",
                    nullptr},
        RefusalCase{"CodeOneWithoutMessage", Reply::json(R"({"errcode":1,"errmsg":""})"), false, 1, "", nullptr},
        RefusalCase{"OkMessageWithCodeZero", Reply::json(R"({"errcode":0,"errmsg":"ok","uid":123,"token":"t"})"),
                    false, -1, "ok", nullptr},
        RefusalCase{"NotJson", Reply::text("<html>maintenance</html>"), false, -1, "登录失败", nullptr},
        RefusalCase{"UidAsText", Reply::json(R"({"errcode":0,"errmsg":"","uid":"abc","token":"t"})"), false, -1,
                    "Parse error", nullptr},
        RefusalCase{"Status502", Reply::withStatus(502, ""), false, 502, "", nullptr},
        RefusalCase{"Status401", Reply::withStatus(401, ""), false, 401, "", nullptr},
        RefusalCase{"ServerDown", Reply(), true, -1, "登录失败", nullptr},
        RefusalCase{"UidZero", Reply::json(R"({"errcode":0,"errmsg":"","uid":0,"token":"t"})"), false, -1, "",
                    signin::kSaveFailedToast}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });

// Uses the same code and phone as the successful sign-in, so the lock held by the other process is
// what makes the difference.
TEST_F(SignIn, AccountHeldByAnotherProcessIsRefused) {
    vltest::ProcessOptions options;
    options.args = {std::to_string(vltest::kUserUid)};
    // Gives the child this test's folder, so both processes work on the same data.
    options.env["APPDATA"] = appData();
    vltest::ChildProcess holder(vlplatform::executableDir() + "/instance_lock_holder", options);
    // The sign-in must not start before the child reports the lock, or this process could take it
    // first. The text spells out kUserUid, so the two have to change together.
    ASSERT_TRUE(holder.waitForStderr("locked 123", std::chrono::seconds(10))) << holder.stderrSoFar();
    HttpBiz::instance().setToken("tk-before");

    rd()->doPostAuthLogin(vltest::kUserSmsCode, vltest::kUserPhone);
    ASSERT_TRUE(waitFinished());

    const auto toasts = ui().toasts();
    ASSERT_EQ(toasts.size(), 1u);
    // The explanation reaches the user only through this toast; the stored errmsg stays empty.
    EXPECT_EQ(toasts[0].text, "该账号已在另一窗口登录，请使用其他账号");
    EXPECT_EQ(toasts[0].durationMs, 2000);
    EXPECT_EQ(timeline().entries, (std::vector<std::string>{"sigPostAuthLoginFinished"}));
    const RESULT_AUTH_LOGIN& stored = DataService::instance().loginData;
    EXPECT_EQ(stored.errcode, -1);
    EXPECT_EQ(stored.errmsg, "");
    EXPECT_EQ(stored.uid, vltest::kUserUid);  // kept next to the refusal
    EXPECT_EQ(stored.token, "");              // a refused account never reads as signed in
    EXPECT_FALSE(vltest::fileExists(tokenPath()));
    EXPECT_EQ(HttpBiz::instance().token(), "tk-before");
    EXPECT_EQ(UserService::instance().current_uid(), 0);
    // Still 0: the failed attempt leaves this process holding no account.
    EXPECT_EQ(instance_context::lockedUid(), 0);
}

}  // namespace

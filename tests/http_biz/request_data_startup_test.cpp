// The start-up check of a stored sign-in against the stand-in: a good token
// signs the user in; a definite refusal clears the stored sign-in; no answer
// at all keeps it for the next start.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/instance_context.h"
#include "http_biz/HttpBiz.h"
#include "request_data_fixture.h"
#include "service/data-service.h"
#include "service/user-service.h"

namespace {

using standin::Reply;
using vltest::pumpFor;
using vltest::pumpUntil;

// Runs DataService::loadLoginData() against a scripted server and checks both halves of the
// sign-in afterwards: the files on disk and the state held in memory. storeSignIn() leaves a
// complete sign-in on disk while memory is mostly reset. The test then sets or stops the server's
// answer, calls loadLoginData() and pumps until an effect shows. The memory half is spread over
// UserService, HttpBiz, DataService and instance_context, so expectSignedOut() reads all four; the
// token file and account list are checked apart, because they differ between a refusal and no
// answer.
class StartupCheck : public vltest::RequestDataTest {
protected:
    // A previous run's sign-in: token file and account on disk, then this
    // process starts with the profile selected and its lock taken, as the
    // start-up profile choice leaves it.
    std::string storeSignIn() {
        // The token is kept here because clearToken() below drops it from HttpBiz, and tests
        // compare it with what the check sends.
        const std::string token = signInLocally();
        DataService::instance().loginData = RESULT_AUTH_LOGIN();
        UserService::instance().set_current_uid(0);
        HttpBiz::instance().clearToken();
        // EXPECT is used because the ASSERT macros return without a value and cannot stand in a
        // function that returns a string.
        EXPECT_EQ(instance_context::selectAutoLoginUid(), vltest::kUserUid);
        instance_context::setCurrentUid(vltest::kUserUid);
        // Whatever was recorded so far is dropped, so a hit count of 1 can only come from the
        // check under test.
        server().clearRecords();
        return token;
    }
    std::string tokenPath() const { return dataDir() + "/profiles/123/token"; }
    bool accountListed() const {
        std::vector<instance_context::AccountEntry> accounts;
        instance_context::loadAccounts(accounts);
        return !accounts.empty() && accounts[0].uid == vltest::kUserUid;
    }
    // False means the request never arrived. After a hit, the 150 ms pump gives the answer time to
    // be handled, and the comma operator discards the pump's own result.
    bool waitForCheck() {
        return server().waitForHits("GET", "/api/user_info/is_vip/123", 1) &&
               (pumpFor(150), true);
    }
    void expectSignedOut() {
        EXPECT_TRUE(timeline().entries.empty());
        EXPECT_EQ(UserService::instance().current_uid(), 0);
        EXPECT_EQ(instance_context::currentUid(), 0);
        EXPECT_EQ(instance_context::lockedUid(), 0);
        EXPECT_TRUE(HttpBiz::instance().token().empty());
        EXPECT_EQ(DataService::instance().loginData.errcode, -1);
        EXPECT_EQ(DataService::instance().loginData.errmsg, "not logined");
        EXPECT_EQ(DataService::instance().loginData.uid, 0);
    }
};

TEST_F(StartupCheck, GoodTokenSignsTheUserIn) {
    const std::string token = storeSignIn();
    DataService::instance().loadLoginData();
    // Not signed in until the service has answered.
    EXPECT_EQ(UserService::instance().current_uid(), 0);
    ASSERT_TRUE(pumpUntil([&] { return timeline().count("LoginEvent") == 1; }));

    // HttpBiz had no token when the check began, so a matching header shows that the stored one
    // was loaded.
    EXPECT_EQ(server().lastRequest("GET", "/api/user_info/is_vip/123")->header("X-Auth-Token"), token);
    ASSERT_EQ(timeline().logins.size(), 1u);
    EXPECT_EQ(timeline().logins[0].code, 0);
    EXPECT_EQ(timeline().logins[0].uid, vltest::kUserUid);
    EXPECT_EQ(UserService::instance().current_uid(), vltest::kUserUid);
    EXPECT_EQ(instance_context::currentUid(), vltest::kUserUid);
    EXPECT_EQ(HttpBiz::instance().token(), token);
    const DataService& store = DataService::instance();
    EXPECT_EQ(store.loginData.uid, vltest::kUserUid);
    EXPECT_EQ(store.loginData.token, token);
    EXPECT_EQ(store.loginData.mobile_phone, vltest::kUserPhone);
    EXPECT_EQ(store.vipInfo.is_vip, 1);
    EXPECT_EQ(store.vipInfo.vip_expire_time, 1893456000);
    EXPECT_TRUE(vltest::fileExists(tokenPath()));
}

// The name becomes part of the test name, so it may hold only letters, digits and underscores and
// must be unique.
struct RefusedCase {
    const char* name;
    bool revoke;  // the stand-in no longer knows the token (401)
    Reply reply;  // else this answer to the check
};

class StartupRefusals : public StartupCheck, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(StartupRefusals, ClearTheStoredSignInWithoutAnEvent) {
    const RefusedCase& c = GetParam();
    storeSignIn();
    // The answer has to be arranged before loadLoginData(), or the request could reach the server
    // first.
    if (c.revoke) {
        vltest::businessApi().revokeTokens(vltest::kUserUid);
    } else {
        server().reply("GET", "/api/user_info/is_vip/123", c.reply);
    }
    DataService::instance().loadLoginData();
    ASSERT_TRUE(waitForCheck()) << c.name;
    ASSERT_TRUE(pumpUntil([&] { return !vltest::fileExists(tokenPath()); })) << c.name;
    EXPECT_FALSE(accountListed()) << c.name;
    expectSignedOut();
}

INSTANTIATE_TEST_SUITE_P(
    Answers, StartupRefusals,
    ::testing::Values(RefusedCase{"Status401", true, Reply()},
                      RefusedCase{"Status500", false, Reply::text("busy", 500)},
                      RefusedCase{"Errcode1", false, Reply::json(R"({"errcode":1,"errmsg":"bad token"})")}),
    [](const ::testing::TestParamInfo<RefusedCase>& info) { return info.param.name; });

TEST_F(StartupCheck, UnreachableServiceKeepsTheStoredSignIn) {
    storeSignIn();
    server().stop();
    DataService::instance().loadLoginData();
    // storeSignIn() left this uid set, so its return to 0 marks the failed check as handled. The
    // token file cannot be the sign here, since it has to stay.
    ASSERT_TRUE(pumpUntil([&] { return instance_context::currentUid() == 0; }));
    pumpFor(50);
    EXPECT_TRUE(vltest::fileExists(tokenPath()));
    EXPECT_TRUE(accountListed());
    expectSignedOut();
    // The next start finds the account again.
    EXPECT_EQ(instance_context::selectAutoLoginUid(), vltest::kUserUid);
}

TEST_F(StartupCheck, AnswerAfterASignInByHandChangesNothing) {
    storeSignIn();
    // This 500 would clear the sign-in if it counted. It is held for 300 ms so that the sign-in by
    // hand comes first, and the 600 ms pump outlasts it.
    server().reply("GET", "/api/user_info/is_vip/123",
                   Reply::stall(std::chrono::milliseconds(300), Reply::text("busy", 500)));
    DataService::instance().loadLoginData();
    // The old check must be in flight before the new sign-in, or the test would not cover a late
    // answer.
    ASSERT_TRUE(server().waitForHits("GET", "/api/user_info/is_vip/123", 1));
    const std::string token = signInLocally();
    pumpFor(600);
    EXPECT_TRUE(vltest::fileExists(tokenPath()));
    EXPECT_EQ(UserService::instance().current_uid(), vltest::kUserUid);
    EXPECT_EQ(HttpBiz::instance().token(), token);
    EXPECT_EQ(DataService::instance().loginData.token, token);
}

TEST_F(StartupCheck, NothingIsSentWithoutAUsableTokenFile) {
    instance_context::setCurrentUid(vltest::kUserUid);
    DataService::instance().loadLoginData();  // the profile has no token file
    instance_context::setCurrentUid(0);
    DataService::instance().loadLoginData();  // guest
    pumpFor(100);
    EXPECT_EQ(server().totalHits(), 0u);
    EXPECT_TRUE(timeline().entries.empty());
}

}  // namespace

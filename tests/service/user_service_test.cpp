// Local sign-out: what it removes from disk and memory, and the event it
// publishes, also when nobody was signed in. (Sign-out towards the service is
// tested against the stand-in in tests/http_biz.)
#include "service/user-service.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/instance_context.h"
#include "common/utils.h"
#include "http_biz/HttpBiz.h"
#include "service/data-service.h"
#include "service/event_service.h"
#include "support/temp_data_dir.h"

namespace {

// Runs local sign-out against the process-wide services and checks what is left behind. Each test
// puts state into the singletons, creates a recorder, signs out, then compares the recorded codes
// and the remaining state. The recorder must exist before the sign-out, since it sees only events
// published while it is subscribed. Codes are checked straight after the call with no event loop
// run, so the tests rely on synchronous delivery.
class LogoutRecorder {
public:
    LogoutRecorder() { EventService::instance()->subscribe(LoginOutEvent::kId, this, &LogoutRecorder::onLogout); }
    // The event service outlives this stack object, so a subscription left behind would point at a
    // destroyed recorder.
    ~LogoutRecorder() { EventService::instance()->unsubscribeAll(this); }
    bool onLogout(LoginOutEvent* event) {
        codes.push_back(event->m_code);
        return true;
    }
    // One entry per event, so comparing with {401} fails on a missing event, a wrong code or a
    // second publication.
    std::vector<int> codes;
};

class UserServiceTest : public vltest::DataDirTest {
protected:
    // The uid is held in both instance_context and UserService, so both go back to 0; a uid left
    // by an earlier test would otherwise carry over.
    void SetUp() override {
        instance_context::releaseInstanceLock();
        instance_context::setCurrentUid(0);
        UserService::instance().set_current_uid(0);
    }
    void TearDown() override {
        instance_context::releaseInstanceLock();
        instance_context::setCurrentUid(0);
        UserService::instance().set_current_uid(0);
        HttpBiz::instance().clearToken();
    }
};

TEST_F(UserServiceTest, LogoutLocallyWithNobodySignedInStillResetsAndPublishes) {
    LogoutRecorder recorder;
    // The phone number has to survive: sign-out resets the error fields but keeps this one.
    DataService::instance().loginData.mobile_phone = "139";
    HttpBiz::instance().setToken("stale");
    UserService::instance().logoutLocally(401);
    EXPECT_EQ(recorder.codes, std::vector<int>{401});
    EXPECT_TRUE(HttpBiz::instance().token().empty());
    EXPECT_EQ(DataService::instance().loginData.errcode, -1);
    EXPECT_EQ(DataService::instance().loginData.errmsg, "not logined");
    EXPECT_EQ(DataService::instance().loginData.mobile_phone, "139");
}

TEST_F(UserServiceTest, LogoutLocallyRemovesTheSignedInAccount) {
    RESULT_AUTH_LOGIN login;
    login.uid = 314;
    login.token = "tk314";
    ASSERT_TRUE(DataService::instance().saveLoginDataToLocal(login));
    DataService::instance().setLoginData(login);
    UserService::instance().set_current_uid(314);
    HttpBiz::instance().setToken("tk314");
    vltest::writeFile(instance_context::getLegacyTokenPath(), "{}");
    const std::string tokenPath = getTokenPath(314);
    // Proves the file existed first; otherwise the later check for its absence would pass without
    // any removal.
    ASSERT_TRUE(vltest::fileExists(tokenPath));

    LogoutRecorder recorder;
    UserService::instance().logoutLocally(0);

    EXPECT_EQ(recorder.codes, std::vector<int>{0});
    EXPECT_FALSE(vltest::fileExists(tokenPath));
    EXPECT_FALSE(vltest::fileExists(instance_context::getLegacyTokenPath()));
    std::vector<instance_context::AccountEntry> accounts;
    // The load itself must succeed, or an empty list could just mean nothing was read.
    ASSERT_TRUE(instance_context::loadAccounts(accounts));
    EXPECT_TRUE(accounts.empty());
    EXPECT_EQ(instance_context::lockedUid(), 0);
    EXPECT_EQ(instance_context::currentUid(), 0);
    EXPECT_EQ(UserService::instance().current_uid(), 0);
    EXPECT_TRUE(HttpBiz::instance().token().empty());
    EXPECT_TRUE(DataService::instance().loginData.token.empty());
    EXPECT_EQ(DataService::instance().loginData.uid, 0);
}

TEST_F(UserServiceTest, LogoutWithoutTokenOnlySignsOutLocally) {
    LogoutRecorder recorder;
    // The login data is shared across tests and the fixture does not reset it, so the no-token
    // case is set up here.
    DataService::instance().loginData.token.clear();
    EXPECT_TRUE(UserService::instance().logout());
    EXPECT_EQ(recorder.codes, std::vector<int>{0});
    EXPECT_TRUE(HttpBiz::instance().token().empty());
}

}  // namespace

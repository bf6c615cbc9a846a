// Shared set-up of the request object's tests: one stand-in business API for
// the whole program (the request context fixes its base URL at the first
// request), a fresh data folder per test, a recording UI service, and a
// timeline of login events and request signals in the order they happened.
#pragma once

#include <gtest/gtest.h>

#include <QObject>

#include <memory>
#include <string>
#include <vector>

#include "http_biz/RequestData.h"
#include "support/recording_ui_service.h"
#include "service/events.h"
#include "standin/business_api.h"
#include "standin/standin_server.h"
#include "support/qt_pump.h"
#include "support/temp_data_dir.h"

namespace vltest {

constexpr int64_t kUserUid = 123;
constexpr const char* kUserPhone = "13800001234";
constexpr const char* kUserSmsCode = "246810";
constexpr const char* kUserPassword = "Secret#2024";

standin::StandinServer& apiServer();
standin::BusinessApi& businessApi();

// Collects login events of the bus and every signal of the request object.
class Timeline : public QObject {
public:
    Timeline();
    ~Timeline() override;

    bool onLogin(LoginEvent* event);
    bool onLogout(LoginOutEvent* event);

    std::vector<std::string> entries;
    struct Login {
        int code = 0;
        std::string message;
        int64_t uid = 0;
    };
    std::vector<Login> logins;
    std::vector<int> logoutCodes;

    struct Failure {
        int errCode = 0;
        QString errMsg;
        QByteArray errHtml;
        QString func;
    };
    std::vector<Failure> failures;

    size_t count(const std::string& entry) const;
};

class RequestDataTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // The folder that stands for %APPDATA% in this test.
    const std::string& appData() const { return m_appData->path(); }
    // The data folder of this test ($APPDATA/vlgame).
    std::string dataDir() const { return m_appData->path() + "/vlgame"; }
    // Puts a signed-in session in place as a sign-in leaves it: a token the
    // stand-in accepts, the token file, the account's lock and the stores.
    std::string signInLocally(int64_t uid = kUserUid);

    RecordingUIService& ui() { return *m_ui; }
    Timeline& timeline() { return *m_timeline; }
    standin::StandinServer& server() { return apiServer(); }
    RequestData* rd() { return RequestData::instance(); }

private:
    std::unique_ptr<TempDir> m_appData;
    std::unique_ptr<ScopedEnv> m_env;
    std::shared_ptr<RecordingUIService> m_ui;
    std::unique_ptr<Timeline> m_timeline;
};

}  // namespace vltest

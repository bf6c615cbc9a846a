#include "request_data_fixture.h"

#include "common/instance_context.h"
#include "common/utils-win.h"
#include "http_biz/HttpBiz.h"
#include "service/data-service.h"
#include "service/event_service.h"
#include "service/user-service.h"
#include "support/api_settings.h"

namespace vltest {

namespace {

// The stand-in and the folder the request context was filled from, shared by
// every test of the program.
class ApiEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        ASSERT_TRUE(utils::initUiMessageWindow());
        m_root = std::make_unique<TempDir>("vlreq");
        m_env = std::make_unique<ScopedEnv>("APPDATA", m_root->path());
        m_server = std::make_unique<standin::StandinServer>();
        ASSERT_TRUE(m_server->start()) << m_server->lastError();
        m_api = std::make_unique<standin::BusinessApi>(*m_server, "/api/");
        m_api->install();

        // Needs the started server, whose URLs go into the settings, and must come before the
        // first use of HttpBiz just below.
        writeApiSettings({m_server->url("/api/"), m_server->url("/dev/"), std::nullopt, {}, {}});
        // Fills the context and fixes the base URL while the settings point
        // at the stand-in.
        ASSERT_EQ(HttpBiz::instance().baseUrl(), m_server->url("/api/"));
    }

    void TearDown() override {
        m_server->stop();
    }

    std::unique_ptr<TempDir> m_root;
    std::unique_ptr<ScopedEnv> m_env;
    std::unique_ptr<standin::StandinServer> m_server;
    // Built on *m_server and therefore declared after it: members are destroyed in reverse order,
    // so this one goes first.
    std::unique_ptr<standin::BusinessApi> m_api;
};

// Registered during static initialisation, before the tests run. GoogleTest owns the object, so it
// must not be deleted here; the pointer only serves the accessors below.
ApiEnvironment* const g_env = static_cast<ApiEnvironment*>(::testing::AddGlobalTestEnvironment(new ApiEnvironment()));

}  // namespace

// Usable only once the environment's SetUp has run, because m_server is null until then. Static
// initialisers and test parameter lists are evaluated too early to call it.
standin::StandinServer& apiServer() { return *g_env->m_server; }
standin::BusinessApi& businessApi() { return *g_env->m_api; }

// The generic lambda accepts whatever arguments a signal has and drops them; only the stringised
// name is recorded. It expects a local variable called rd at the place of use.
#define VL_RECORD_SIGNAL(sig) \
    QObject::connect(rd, &RequestData::sig, this, [this](auto&&...) { entries.push_back(#sig); })

// A signal that is not connected here leaves no entry, so a new one has to be added before tests
// can see or exclude it.
Timeline::Timeline() {
    RequestData* rd = RequestData::instance();
    VL_RECORD_SIGNAL(sigPostAuthLoginFinished);
    VL_RECORD_SIGNAL(sigPostSetPasswordFinished);
    VL_RECORD_SIGNAL(sigGetConfigFinished);
    VL_RECORD_SIGNAL(sigGetSmsFinished);
    VL_RECORD_SIGNAL(sigGetHomeListFinished);
    VL_RECORD_SIGNAL(sigGetGamesMyGamesFinished);
    VL_RECORD_SIGNAL(sigGetGamesMyRecordsFinished);
    VL_RECORD_SIGNAL(sigGetGamesCategoryFinished);
    VL_RECORD_SIGNAL(sigGetGamesCategoryListFinished);
    VL_RECORD_SIGNAL(sigGamesSearchFinished);
    VL_RECORD_SIGNAL(sigGetUserInfoIsVipFinished);
    VL_RECORD_SIGNAL(sigGetUserInfoQuerySimpleFinished);
    VL_RECORD_SIGNAL(sigGetUserInfoGameTimeFinished);
    VL_RECORD_SIGNAL(sigGetGamesDetailFinished);
    VL_RECORD_SIGNAL(sigGetAuthRealnameInfoFinished);
    VL_RECORD_SIGNAL(sigPostAuthRealnameFinished);
    VL_RECORD_SIGNAL(sigGetPlaygameGetArchiveListFinished);
    VL_RECORD_SIGNAL(sigGetConfigsProxyListFinished);
    VL_RECORD_SIGNAL(sigGetHotGameSearchListFinished);
    VL_RECORD_SIGNAL(sigGetUpdteFinished);
    VL_RECORD_SIGNAL(sigGetGameInstallListFinished);
    VL_RECORD_SIGNAL(sigQueryGameSaveInfoFinished);
    VL_RECORD_SIGNAL(sigQueryWXLoginQRCodeURLFinished);
    VL_RECORD_SIGNAL(sigGetFeedbackQueryTypeFinished);
    VL_RECORD_SIGNAL(sigPostFeedbackReportFinished);
    VL_RECORD_SIGNAL(sigGenUploadUrlsFinished);
    VL_RECORD_SIGNAL(sigGetInviteCodeFinished);
    VL_RECORD_SIGNAL(sigPostPlaygameHoldGameFinished);
    VL_RECORD_SIGNAL(sigGetPlaygameQueryHoldGameInfoFinished);
    // Connected by hand because the arguments are kept too. Both lists grow together, so the
    // second "sigRequestFailed" entry belongs to failures[1].
    QObject::connect(rd, &RequestData::sigRequestFailed, this,
                     [this](int errCode, QString errMsg, QByteArray errHtml, QString func) {
                         entries.push_back("sigRequestFailed");
                         failures.push_back({errCode, errMsg, errHtml, func});
                     });
    EventService::instance()->subscribe(LoginEvent::kId, this, &Timeline::onLogin, "onLogin");
    EventService::instance()->subscribe(LoginOutEvent::kId, this, &Timeline::onLogout, "onLogout");
}

#undef VL_RECORD_SIGNAL

// Qt ends the signal connections along with the QObject, but the event subscriptions were made
// with a plain this pointer and have to be removed explicitly.
Timeline::~Timeline() { EventService::instance()->unsubscribeAll(this); }

bool Timeline::onLogin(LoginEvent* event) {
    entries.push_back("LoginEvent");
    logins.push_back({event->m_code, event->m_message, event->m_uid});
    return true;
}

bool Timeline::onLogout(LoginOutEvent* event) {
    entries.push_back("LoginOutEvent");
    logoutCodes.push_back(event->m_code);
    return true;
}

size_t Timeline::count(const std::string& entry) const {
    size_t n = 0;
    for (const auto& e : entries) {
        n += e == entry ? 1 : 0;
    }
    return n;
}

void RequestDataTest::SetUp() {
    m_appData = std::make_unique<TempDir>("vlreqdata");
    // The base URL was fixed when the environment started, so moving APPDATA to a fresh folder
    // does not redirect the requests.
    m_env = std::make_unique<ScopedEnv>("APPDATA", m_appData->path());

    instance_context::releaseInstanceLock();
    instance_context::setCurrentUid(0);
    UserService::instance().set_current_uid(0);
    HttpBiz::instance().clearToken();
    DataService& store = DataService::instance();
    // The stores belong to a singleton; without these fresh values a test could read the outcome
    // left by the one before it.
    store.loginData = RESULT_AUTH_LOGIN();
    store.vipInfo = RESULT_USER_INFO_IS_VIP();
    store.gameTime = RESULT_USER_INFO_GAME_TIME();
    store.gamesCategory = RESULT_GAMES_CATEGORY();
    store.gameSaveInfo = RESULT_GAME_SAVE_INFO();
    store.searchGames = RESULT_GAME_LIST();
    store.smsCodeResult = RESULT_BASE_PARAM();

    // Routes a test scripted are gone; the service answers as it normally does.
    if (!server().isRunning()) {
        // The port has to stay the same because the base URL already contains it. This branch runs
        // after a test that stopped the server.
        ASSERT_TRUE(server().restartOnSamePort()) << server().lastError();
    }
    server().clearRoutes();
    businessApi().install();
    businessApi().addUser({kUserUid, kUserPhone, kUserSmsCode, kUserPassword, 1, 1893456000});
    // Comes last of the server steps, so lastRequest finds only what the test itself sends.
    server().clearRecords();
    m_ui = std::make_shared<RecordingUIService>();
    setUIService(m_ui);
    // Created after all the resets, so its lists start empty and hold nothing caused by the
    // set-up.
    m_timeline = std::make_unique<Timeline>();
}

void RequestDataTest::TearDown() {
    // Answers still on their way must not reach the next test.
    pumpFor(50);
    m_timeline.reset();
    setUIService(nullptr);
    instance_context::releaseInstanceLock();
    instance_context::setCurrentUid(0);
    UserService::instance().set_current_uid(0);
    HttpBiz::instance().clearToken();
}

std::string RequestDataTest::signInLocally(int64_t uid) {
    const std::string token = businessApi().issueToken(uid);
    RESULT_AUTH_LOGIN login;
    login.uid = uid;
    login.token = token;
    login.mobile_phone = kUserPhone;
    // EXPECT rather than ASSERT, since GoogleTest's fatal assertions return without a value and do
    // not compile in a function that returns a string.
    EXPECT_TRUE(DataService::instance().saveLoginDataToLocal(login));
    DataService::instance().setLoginData(login);
    UserService::instance().set_current_uid(uid);
    HttpBiz::instance().setToken(token);
    return token;
}

}  // namespace vltest

#include "login_fixture.h"

#include <json/json.h>

#include <QApplication>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QMetaObject>
#include <QTimer>

#include <cstdlib>

#include "common/app_config.h"
#include "common/instance_context.h"
#include "common/utils-win.h"
#include "form/loginwidget.h"
#include "form/mainwidget.h"
#include "form/sms_countdown.h"
#include "http_biz/HttpBiz.h"
#include "network/HttpClient.h"
#include "network/HttpMgr.h"
#include "service/data-service.h"
#include "service/ui-service.h"
#include "service/user-service.h"
#include "standin/test_pki.h"

namespace vltest {

namespace {

// Member order matters: destruction runs in reverse, so the API object goes before the server it
// was built on, and the scoped APPDATA value before the folder it names.
class AccountEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        ASSERT_TRUE(utils::initUiMessageWindow());
        const standin::TestPki& pki = standin::TestPki::shared();
        ASSERT_TRUE(pki.ok) << pki.error;
        m_root = std::make_unique<TempDir>("vllogin");
        m_env = std::make_unique<ScopedEnv>("APPDATA", m_root->path());
        m_server = std::make_unique<standin::StandinServer>(standin::StandinServer::Options::httpsWith());
        ASSERT_TRUE(m_server->start()) << m_server->lastError();
        m_api = std::make_unique<standin::BusinessApi>(*m_server, "/api/");
        m_api->install();

        Json::Value root(Json::objectValue);
        root[config_keys::kApiBaseUrl] = m_server->url("/api/");
        root[config_keys::kDevApiBaseUrl] = m_server->url("/dev/");
        root[config_keys::kCaBundlePath] = pki.caCertPath;
        writeFile(getConfigPath(), Json::FastWriter().write(root));
        ASSERT_EQ(HttpBiz::instance().baseUrl(), m_server->url("/api/"));
        // One short attempt: the no-answer case ends at this time-out.
        HttpTransferOptions transfer = httpTransferDefaults();
        transfer.ladder.firstAttemptMs = 4000;
        transfer.ladder.attempts = 1;
        setHttpTransferDefaults(transfer);
        // Ticks come from the tests (tickCountdown), never from the clock.
        smsCountdownTiming().tickMs = 3600 * 1000;
    }

    void TearDown() override {
        UIService::closeLoginWindow();
        m_server->stop();
    }

    std::unique_ptr<TempDir> m_root;
    std::unique_ptr<ScopedEnv> m_env;
    std::unique_ptr<standin::StandinServer> m_server;
    std::unique_ptr<standin::BusinessApi> m_api;
};

// Registered during static initialisation, so SetUp runs before the first test. GoogleTest owns
// and deletes the object; this pointer only gives the accessors below a way in.
AccountEnvironment* const g_env =
    static_cast<AccountEnvironment*>(::testing::AddGlobalTestEnvironment(new AccountEnvironment()));

bool isAccountPath(const std::string& path) {
    for (const char* prefix : {"/api/auth/", "/api/user_info/"}) {
        // rfind with position 0 can match only at the start, so this is a prefix test:
        // "/api/auth/login" passes, "/api/configs/android_features" does not.
        if (path.rfind(prefix, 0) == 0) return true;
    }
    return false;
}

}  // namespace

standin::StandinServer& accountServer() { return *g_env->m_server; }
standin::BusinessApi& accountApi() { return *g_env->m_api; }

void AccountUIService::showLoginDlg() {
    RecordingUIService::showLoginDlg();
    // Calls made directly on UIService::instance() do not pass through this override, so
    // ui().count("showLoginDlg") counts only those that come through the installed service.
    UIService::instance()->showLoginDlg();
}

std::vector<std::string> accountRequests() {
    std::vector<std::string> out;
    for (const auto& r : accountServer().requests()) {
        if (isAccountPath(r.path)) out.push_back(r.method + " " + r.path);
    }
    return out;
}

QColor screenColour(const QWidget& window, QPoint local) {
    // Window id 0 grabs from the whole screen, so the point has to be in global coordinates.
    const QPoint global = window.mapToGlobal(local);
    const QImage shot = QGuiApplication::primaryScreen()->grabWindow(0, global.x(), global.y(), 1, 1).toImage();
    return QColor(shot.pixel(0, 0));
}

void saveShotAround(const QWidget& window, const char* name) {
    const char* dir = std::getenv("VL_SCREENSHOT_DIR");
    if (dir == nullptr) return;
    const QRect area = window.frameGeometry().adjusted(-20, -20, 20, 20);
    QGuiApplication::primaryScreen()
        ->grabWindow(0, area.x(), area.y(), area.width(), area.height())
        .save(QString::fromUtf8(dir) + "/" + name + ".png");
}

void whenModal(const char* className, std::function<void(QWidget*)> step) {
    // The function is held by shared_ptr so that each single-shot timer can arm the next one. It
    // captures that same pointer, a cycle that would never be freed unless the function is cleared
    // at the end.
    auto poll = std::make_shared<std::function<void(int)>>();
    const std::string name = className;
    *poll = [poll, name, step](int attempt) {
        QTimer::singleShot(10, [poll, name, step, attempt] {
            QWidget* modal = QApplication::activeModalWidget();
            if (modal != nullptr && modal->inherits(name.c_str())) {
                // No further poll is queued here, so the step may pump events itself without being
                // entered a second time.
                step(modal);
                *poll = nullptr;  // ends the self-reference
                return;
            }
            // Attempts 0 to 1000 at 10 ms each give up after roughly ten seconds, without a
            // failure. A caller that must know whether the step ran has to record it in the step.
            if (attempt < 1000) {
                (*poll)(attempt + 1);
            } else {
                *poll = nullptr;
            }
        });
    };
    (*poll)(0);
}

void tickCountdown(QObject* window, int ticks) {
    for (int i = 0; i < ticks; ++i) {
        for (QTimer* timer : window->findChildren<QTimer*>()) {
            // Countdown timers are told apart by their interval, the hour-long tick set by the
            // environment; other timers stay untouched. The signal is invoked by name because
            // QTimer::timeout is private to emit.
            if (timer->isActive() && timer->interval() == smsCountdownTiming().tickMs)
                QMetaObject::invokeMethod(timer, "timeout");
        }
    }
}

void AccountTest::SetUp() {
    m_appData = std::make_unique<TempDir>("vllogindata");
    m_env = std::make_unique<ScopedEnv>("APPDATA", m_appData->path());
    instance_context::releaseInstanceLock();
    instance_context::setCurrentUid(0);
    UserService::instance().set_current_uid(0);
    HttpBiz::instance().clearToken();
    DataService& store = DataService::instance();
    store.loginData = RESULT_AUTH_LOGIN();
    store.smsCodeResult = RESULT_BASE_PARAM();
    store.realNameInfo = RESULT_AUTH_REAL_NAME_INFO();

    if (!server().isRunning()) {
        // The port must stay the same, as the client keeps the base URL it was first given.
        ASSERT_TRUE(server().restartOnSamePort()) << server().lastError();
    }
    server().clearRoutes();
    accountApi().install();
    accountApi().addUser({kAccountUid, kAccountPhone, kAccountSmsCode, kAccountPassword, 0, 0});
    server().clearRecords();
    m_ui = std::make_shared<AccountUIService>();
    setUIService(m_ui);
    // A sign-in makes no main window unless a test asks for the real one.
    LoginWidget::setMainWindowHook([this] { ++m_mainWindowCalls; });
    m_mainWindowCalls = 0;
}

void AccountTest::TearDown() {
    // Answers still on their way must not reach the next test: once the
    // stalled ones are let go, wait for the request pools to go idle (a slow
    // build takes longer than any fixed pause), then run what they posted.
    server().releaseStalls();
    pumpUntil(
        [] {
            HttpMgr& http = HttpMgr::instance();
            for (size_t i = 0; i < http.requestPoolCount(); ++i)
                if (http.requestPoolLoad(i) != 0) return false;
            return true;
        },
        10000);
    pumpFor(50);
    UIService::closeLoginWindow();
    // The hook captures this fixture, which is destroyed after the test.
    LoginWidget::setMainWindowHook(nullptr);
    if (MainWidget* window = MainWidget::existing()) {
        window->shutdownApplication();
        delete window;
        // Follows the delete so that no later test is handed the deleted window.
        MainWidget::clearInstance();
    }
    setUIService(nullptr);
    instance_context::releaseInstanceLock();
    instance_context::setCurrentUid(0);
    UserService::instance().set_current_uid(0);
    HttpBiz::instance().clearToken();
}

std::string AccountTest::signInLocally(int64_t uid, const std::string& phone) {
    const std::string token = accountApi().issueToken(uid);
    RESULT_AUTH_LOGIN login;
    login.uid = uid;
    login.token = token;
    login.mobile_phone = phone;
    DataService::instance().setLoginData(login);
    UserService::instance().set_current_uid(uid);
    HttpBiz::instance().setToken(token);
    return token;
}

std::vector<std::string> AccountTest::toastTexts() const {
    std::vector<std::string> out;
    for (const auto& t : m_ui->toasts()) out.push_back(t.text);
    return out;
}

}  // namespace vltest

#include "playwin_fixture.h"

#include <SDL.h>
#include <json/json.h>

#include <QApplication>
#include <QGuiApplication>
#include <QTest>

#include <thread>

#include "common/app_config.h"
#include "common/utils-win.h"
#include "common/video_decode_caps.h"
#include "http_biz/HttpBiz.h"
#include "platform/main_thread_dispatcher.h"
#include "platform/x11_embed.h"
#include "player/gl_driver_preparation.h"
#include "player/rtc_client.h"
#include "service/IUIService.h"
#include "service/data-service.h"
#include "service/signal-service.h"
#include "signal/tcpbiz.h"
#include "signal/tcpclient.h"
#include "support/temp_data_dir.h"

// Before Qt and SDL open their X connections.
static const bool kX11Threads = (vlplatform::initX11Threads(), true);

namespace playtest {

namespace {

std::atomic<int64_t> g_clockNs{1000000000000LL};

struct Listener : TcpClientEvent {
    std::atomic<int> connected{0};
    void onConnected() override { ++connected; }
    void onError(int, const std::string&) override {}
};

class PlayEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        (void)kX11Threads;
        ::setenv("SDL_VIDEODRIVER", "x11", 1);
        ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
        ASSERT_TRUE(utils::initUiMessageWindow());
        // The GL driver set up off the UI thread, as the client does at its
        // start-up, and waited for here: every case's window then builds its
        // renderer within CreateWin. The set-up has no bound of its own; the
        // longest seen, on a busy machine, took 34 s.
        vlplayer::GlDriverPreparation& driver = vlplayer::GlDriverPreparation::instance();
        driver.start();
        ASSERT_TRUE(QTest::qWaitFor([&] { return driver.done(); }, 60000)) << "the GL driver's set-up never ended";
        m_root = std::make_unique<vltest::TempDir>("vlplaywin");
        m_env = std::make_unique<vltest::ScopedEnv>("APPDATA", m_root->path());
        m_server = std::make_unique<standin::StandinServer>();
        ASSERT_TRUE(m_server->start()) << m_server->lastError();
        m_api = std::make_unique<standin::BusinessApi>(*m_server, "/api/");
        m_api->install();
        ASSERT_TRUE(m_peer.start());
        m_client = std::make_shared<TcpClient>();
        m_client->setListener(&m_listener);
        auto address = std::make_shared<PingChecker::Address>(PingChecker::Address{"127.0.0.1", m_peer.port(), 1});
        m_thread = std::thread([c = m_client, address] { c->connect(address); });
        ASSERT_TRUE(QTest::qWaitFor([&] { return m_listener.connected.load() > 0; }, 10000));
        ASSERT_TRUE(m_peer.waitForConnections(1, std::chrono::seconds(10)));
        TcpBiz::instance().setTcpClient(m_client);
    }
    void TearDown() override {
        TcpBiz::instance().resetTcpClient();
        m_client->close();
        if (m_thread.joinable()) m_thread.join();
        vlplatform::MainThreadDispatcher::instance().drain();
        m_peer.stop();
        m_server->stop();
        // The client's own teardown order (main): the first presented frame
        // asked the signalling service for a better proxy, and its probe and
        // reconnect threads would otherwise still run, and queue work on the
        // request pools, while the statics go; then the media session's
        // worker and audio device. SDL itself stays up: SDL_Quit unloads
        // Mesa's driver, whose two small blocks LeakSanitizer then reports
        // from a module it can no longer name or suppress.
        SignalService::instance().disconnect();
        SignalService::instance().shutdown();
        if (!vlplayer::shutdownMediaSession()) ADD_FAILURE() << "an audio open was still running at shutdown";
        vlplayer::GlDriverPreparation::instance().join();
    }

    std::unique_ptr<vltest::TempDir> m_root;
    std::unique_ptr<vltest::ScopedEnv> m_env;
    std::unique_ptr<standin::StandinServer> m_server;
    std::unique_ptr<standin::BusinessApi> m_api;
    standin::SignalPeer m_peer;
    Listener m_listener;
    std::shared_ptr<TcpClient> m_client;
    std::thread m_thread;
};

PlayEnvironment* const g_env =
    static_cast<PlayEnvironment*>(::testing::AddGlobalTestEnvironment(new PlayEnvironment()));

}  // namespace

standin::SignalPeer& peer() { return g_env->m_peer; }
standin::StandinServer& apiServer() { return *g_env->m_server; }
standin::BusinessApi& api() { return *g_env->m_api; }
int64_t nowNs() { return g_clockNs.load(); }
void advanceMs(int64_t ms) { g_clockNs.fetch_add(ms * 1000000); }

void PlayWindowTest::SetUp() {
    // One case runs with Qt off the X server on purpose (PlayWinXvfb.QtOffscreen).
    const bool offXcbCase = std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) ==
                            "QtOffTheXServerOpensWithoutVideo";
    if (QGuiApplication::platformName() != "xcb" && !offXcbCase) GTEST_SKIP() << "needs Qt's xcb platform";
    // Settings: the stand-in API, a 1280 x 720 stream at 60 fps, no overlay,
    // the control tips already remembered (one test asks for them).
    Json::Value root(Json::objectValue);
    root[config_keys::kApiBaseUrl] = apiServer().url("/api/");
    root[config_keys::kDevApiBaseUrl] = apiServer().url("/dev/");
    root[config_keys::kVideoWidth] = 1280;
    root[config_keys::kVideoHeight] = 720;
    root[config_keys::kFps] = 60;
    root[config_keys::kShowFps] = false;
    root[config_keys::kShowLatency] = false;
    root[config_keys::kFullscreen] = false;
    root[config_keys::kYuv444] = false;
    root[config_keys::kRememberGameplayTip] = true;
    vltest::writeFile(getConfigPath(), Json::FastWriter().write(root));
    AppConfig::instance().getVideoSettings();
    video_decode_caps::resetSessionCapabilities();
    video_decode_caps::setDecodeProbeProvider(nullptr);
    (void)video_decode_caps::takeRuntimeFailures();
    setUIService(ui);
    DataService::instance().currentGameId = 0;
    services = defaultGameDisplayServices();
    services.nowNs = [] { return nowNs(); };
    services.altHeld = [this] { return altHeld.load(); };
    services.roomId = [] { return std::string("room-7"); };
    services.gameId = [] { return int32_t{0}; };
    services.fallbackForceIDelay = std::chrono::milliseconds(150);
    m_frameMark = peer().frames(0).size();
}

void PlayWindowTest::TearDown() {
    vltest::pumpFor(20);
    if (m_ownsAudio) SDL_QuitSubSystem(SDL_INIT_AUDIO);
    setUIService(nullptr);
    video_decode_caps::resetSessionCapabilities();
    video_decode_caps::setDecodeProbeProvider(nullptr);
}

std::shared_ptr<GameDisplayWidget> PlayWindowTest::makeWindow() {
    // The client's main starts SDL's audio before any window, so a window's
    // sound opens a device (the test main's dummy driver, unless a test
    // started audio on a driver of its own). Without it every window's open
    // fails and shows its toast at a moment of its own, between the toasts a
    // test counts.
    if (!SDL_WasInit(SDL_INIT_AUDIO)) {
        EXPECT_EQ(SDL_InitSubSystem(SDL_INIT_AUDIO), 0) << SDL_GetError();
        m_ownsAudio = true;
    }
    const GameDisplayServices copy = services;
    GamePlayWndFactory::setServicesForNewWindows([copy] { return copy; });
    GamePlayWndFactory factory;
    std::shared_ptr<IGamePlayerWnd> wnd = factory.create();
    GamePlayWndFactory::setServicesForNewWindows(nullptr);
    auto* widget = dynamic_cast<GameDisplayWidget*>(wnd.get());
    // The same block: the widget shares the interface pointer's count.
    return std::shared_ptr<GameDisplayWidget>(wnd, widget);
}

std::shared_ptr<GameDisplayWidget> PlayWindowTest::createdWindow() {
    auto w = makeWindow();
    w->setGamePlayerWndLister(&lister);
    EXPECT_TRUE(w->CreateWin());
    vltest::pumpUntil([&] { return w->isVisible(); });
    vltest::pumpFor(50);
    return w;
}

std::vector<uint32_t> PlayWindowTest::hostCommands() {
    const auto frames = peer().frames(0);
    std::vector<uint32_t> ids;
    for (size_t i = m_frameMark; i < frames.size(); ++i) ids.push_back(frames[i].innerCmdId);
    return ids;
}

size_t PlayWindowTest::countCommand(uint32_t id) {
    size_t n = 0;
    for (uint32_t c : hostCommands()) n += c == id ? 1 : 0;
    return n;
}

bool PlayWindowTest::waitCommand(uint32_t id, size_t count, int timeoutMs) {
    return vltest::pumpUntil([&] { return countCommand(id) >= count; }, timeoutMs);
}

std::string PlayWindowTest::lastMessage(uint32_t id) {
    const auto frames = peer().frames(0);
    for (size_t i = frames.size(); i > m_frameMark; --i) {
        const auto& f = frames[i - 1];
        if (f.innerCmdId == id && f.message) return f.message->ShortDebugString();
    }
    return {};
}

void PlayWindowTest::writeVideoSettings(const VideoSettings& settings) { AppConfig::instance().saveVideoSettings(settings); }

void PlayWindowTest::forgetControlTips() {
    Json::Value root;
    Json::Reader().parse(vltest::readFile(getConfigPath()), root);
    root[config_keys::kRememberGameplayTip] = false;
    vltest::writeFile(getConfigPath(), Json::FastWriter().write(root));
}

void PlayWindowTest::setMediaServer(const std::string& server) {
    Json::Value root;
    Json::Reader().parse(vltest::readFile(getConfigPath()), root);
    root[config_keys::kMediaServer] = server;
    vltest::writeFile(getConfigPath(), Json::FastWriter().write(root));
}

}  // namespace playtest

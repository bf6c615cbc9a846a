#include "e2e/e2e_fixture.h"

#include "e2e/home_game.h"
#include "e2e/keep_client_log.h"
#include "e2e/keep_graphics_drivers.h"
#include "e2e/screen_grab.h"
#include "standin/test_pattern.h"

#include <SDL.h>
#include <json/json.h>

#include <QApplication>
#include <QObject>
#include <QPointer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <unistd.h>

#include "common/app_config.h"
#include "common/instance_context.h"
#include "common/log_sink.h"
#include "common/utils-win.h"
#include "form/gamedisplaywidget.h"
#include "http_biz/RequestData.h"
#include "main/session_wiring.h"
#include "platform/main_thread_dispatcher.h"
#include "platform/x11_embed.h"
#include "player/game_play_manager.h"
#include "service/IUIService.h"
#include "service/data-service.h"
#include "service/signal-service.h"
#include "support/standin_child.h"
#include "support/temp_data_dir.h"

// Before Qt and SDL open their X connections: the renderer swaps on SDL's
// connection from its own thread (main does the same first).
static const bool kX11Threads = (vlplatform::initX11Threads(), true);

namespace e2etest {

// --- UserUi -----------------------------------------------------------------

void UserUi::note(const std::string& line) {
    std::lock_guard<std::mutex> lock(m_notesMutex);
    m_notes.push_back(line);
}

std::vector<std::string> UserUi::notes() const {
    std::lock_guard<std::mutex> lock(m_notesMutex);
    return m_notes;
}

std::vector<std::string> UserUi::notesStarting(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& n : notes())
        if (n.rfind(prefix, 0) == 0) out.push_back(n);
    return out;
}

void UserUi::clearNotes() {
    std::lock_guard<std::mutex> lock(m_notesMutex);
    m_notes.clear();
}

void UserUi::showQueueDlg(int gameId, int index, const std::string& name) {
    m_queueVisible = true;
    note("queue|" + std::to_string(index));
    RecordingUIService::showQueueDlg(gameId, index, name);
}

void UserUi::updateQueueIndex(int gameId, int index) {
    note("queueIndex|" + std::to_string(index));
    RecordingUIService::updateQueueIndex(gameId, index);
}

void UserUi::hideQueueDlg() {
    m_queueVisible = false;
    note("hideQueue");
    RecordingUIService::hideQueueDlg();
}

bool UserUi::showConfirmDlg(const std::string& title, const std::string& text, const std::string& ok,
                            const std::string& cancel) {
    note("confirm|" + title);
    return RecordingUIService::showConfirmDlg(title, text, ok, cancel);
}

void UserUi::showMessageDlg(const std::string& title, const std::string& text, const std::string& button) {
    note("message|" + title + "|" + text);
    RecordingUIService::showMessageDlg(title, text, button);
}

void UserUi::showOccupiedFloatBall(const std::string& name, const std::string& icon) {
    m_floatBall = true;
    note("floatBall");
    RecordingUIService::showOccupiedFloatBall(name, icon);
}

void UserUi::hideOccupiedFloatBall() {
    m_floatBall = false;
    note("hideFloatBall");
    RecordingUIService::hideOccupiedFloatBall();
}

int UserUi::showHoldGameExitDlg(const std::string&, const std::string&) {
    note("hold");
    return holdAnswer.load();
}

// --- WatchedWindowFactory ---------------------------------------------------

std::shared_ptr<IGamePlayerWnd> WatchedWindowFactory::create() {
    GamePlayWndFactory real;
    std::shared_ptr<IGamePlayerWnd> window = real.create();
    m_last = window;
    ++m_made;
    return window;
}

// --- the environment ----------------------------------------------------------

namespace {

// glog keeps the pointer for the life of the process.
const char* const kProgramName = "e2e_tests";

// Replaces each key's value in the profile's config.json, keeping every
// other setting: what scripts/run does to each profile before it starts
// the client.
void writeStandinSettings(const std::string& configPath, const vltest::StandinChild& child) {
    Json::Value root(Json::objectValue);
    const std::string old = vltest::fileExists(configPath) ? vltest::readFile(configPath) : std::string();
    if (!old.empty()) Json::Reader().parse(old, root);
    if (!root.isObject()) root = Json::Value(Json::objectValue);
    const std::string api = child.setting("api_base_url");
    root[config_keys::kApiBaseUrl] = api;
    root[config_keys::kDevApiBaseUrl] = api;
    root[config_keys::kCaBundlePath] = child.setting("ca_bundle_path");
    root[config_keys::kMediaServer] = child.setting("media_server");
    // A profile with its game-store login saved: the start sends it to the
    // host, and the log check looks for its password.
    root[config_keys::kSteamAccount] = "e2e-player";
    root[config_keys::kSteamPassword] = "e2e-Store-Pass-7";
    // The stream the user picked for the test's 1280 x 720 screen: the play
    // window opens at that size and stays on the screen, where a grab can read it.
    root[config_keys::kVideoWidth] = 1280;
    root[config_keys::kVideoHeight] = 720;
    vltest::writeFile(configPath, Json::StyledWriter().write(root));
}

class E2eEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        (void)kX11Threads;
        m_root = std::make_unique<vltest::TempDir>("vle2e");
        m_road.dataDir = m_root->path();
        m_road.audioFile = m_root->file("audio.raw");
        m_env.push_back(std::make_unique<vltest::ScopedEnv>("APPDATA", m_road.dataDir));
        // SDL as the program runs it on a desktop, but with the speakers a
        // file the test reads back.
        m_env.push_back(std::make_unique<vltest::ScopedEnv>("SDL_VIDEODRIVER", std::string("x11")));
        m_env.push_back(std::make_unique<vltest::ScopedEnv>("SDL_AUDIODRIVER", std::string("disk")));
        m_env.push_back(std::make_unique<vltest::ScopedEnv>("SDL_DISKAUDIOFILE", m_road.audioFile));

        // The whole service, then its settings into the guest profile the
        // client starts on.
        m_child = std::make_unique<vltest::StandinChild>();
        ASSERT_TRUE(m_child->start()) << "the stand-in service did not start: " << m_child->output();
        instance_context::setCurrentUid(0);
        writeStandinSettings(getConfigPath(), *m_child);

        // main's start-up order: the log file, the UI thread, SDL, settings.
        Logger::initLogging(kProgramName);
        m_road.logFolder = instance_context::getProfileDir(0) + "/" + Logger::kLogFolderName;
        ASSERT_TRUE(utils::initUiMessageWindow());
        ASSERT_EQ(SDL_Init(SDL_INIT_AUDIO | SDL_INIT_VIDEO), 0) << SDL_GetError();
        AppConfig::instance().load();
        // The control tips were answered before: the first play shows no modal.
        AppConfig::instance().setRememberGameplayTip();

        m_road.ui = std::make_shared<UserUi>();
        m_road.factory = std::make_shared<WatchedWindowFactory>();
        setUIService(m_road.ui);
        session_wiring::startGameSession(m_road.ui, m_road.factory);
        m_started = true;

        signIn();
        if (::testing::Test::HasFatalFailure()) return;
        takeGameFromHomeList();
    }

    void TearDown() override {
        if (m_started) {
            keepGraphicsDriversLoaded();
            session_wiring::teardownGameSession([] { vlplatform::MainThreadDispatcher::instance().drain(); });
            setUIService(nullptr);
        }
        // Ends the service and reaps it (and its media host).
        if (m_child && ::testing::UnitTest::GetInstance()->failed_test_count() > 0)
            std::fprintf(stderr, "e2e: the stand-in's output:\n%s\n", m_child->output().c_str());
        m_child.reset();
        keepLogsOfAFailedRun();
    }

    // The data folder goes with the run: a failed run's client log is kept
    // beside the test's temporary files for a person to read.
    void keepLogsOfAFailedRun() {
        if (m_road.logFolder.empty() || ::testing::UnitTest::GetInstance()->failed_test_count() == 0) return;
        // After the sign-in the log goes on in the user's profile.
        keepClientLog("e2e_log", m_road.logFolder + "/" + Logger::kLogFileName);
    }

    void signIn() {
        RequestData* request = RequestData::instance();
        bool smsSent = false, signedIn = false;
        QObject guard;
        QObject::connect(request, &RequestData::sigGetSmsFinished, &guard, [&] { smsSent = true; });
        QObject::connect(request, &RequestData::sigPostAuthLoginFinished, &guard, [&] { signedIn = true; });
        request->doGetSms(QString::fromUtf8(kPhone));
        ASSERT_TRUE(vltest::pumpUntil([&] { return smsSent; }, kWaitMs)) << "no SMS answer";
        request->doPostAuthLogin(QString::fromUtf8(kSmsCode), QString::fromUtf8(kPhone));
        ASSERT_TRUE(vltest::pumpUntil([&] { return signedIn; }, kWaitMs)) << "no sign-in answer";
        m_road.loginToken = DataService::instance().loginData.token;
        ASSERT_FALSE(m_road.loginToken.empty());
        // The account's own profile is current now; scripts/run points every
        // profile signed in before at the stand-in, as this one is on the
        // client's next start.
        writeStandinSettings(getConfigPath(), *m_child);
        // The account's paid time, as the title bar fetches it after a
        // sign-in (the in-game hold offers that much).
        bool timed = false;
        QObject::connect(request, &RequestData::sigGetUserInfoGameTimeFinished, &guard, [&] { timed = true; });
        request->doGetUserInfoGameTime(DataService::instance().loginData.uid);
        ASSERT_TRUE(vltest::pumpUntil([&] { return timed; }, kWaitMs)) << "no game time answer";
        // The sign-in's LoginEvent logs the signalling link in (11002).
        ASSERT_TRUE(vltest::pumpUntil(
            [] { return SignalService::instance().status() == SignalService::CS_WORKKING; }, kWaitMs))
            << "the signalling link did not log in";
    }

    void takeGameFromHomeList() {
        ASSERT_TRUE(firstHomeGame(&m_road.game, kWaitMs)) << "no home list";
        ASSERT_GT(m_road.game.id, 0) << "the home list holds no game";
    }

    std::unique_ptr<vltest::StandinChild> m_child;
    Road m_road;
    bool m_started = false;
    std::unique_ptr<vltest::TempDir> m_root;
    std::vector<std::unique_ptr<vltest::ScopedEnv>> m_env;
};

E2eEnvironment* const g_env = static_cast<E2eEnvironment*>(::testing::AddGlobalTestEnvironment(new E2eEnvironment()));

}  // namespace

Road& road() { return g_env->m_road; }

std::string standinCommand(const std::string& line) { return g_env->m_child->command(line); }
vltest::StandinChild& standin() { return *g_env->m_child; }

namespace {

// The events from absolute index `from` on (the child may have forgotten
// older ones; its indexes keep counting from the start).
std::vector<std::string> eventsFrom(size_t from) {
    for (;;) {
        const size_t before = standin().eventCount();
        std::vector<std::string> events = standin().events();
        if (standin().eventCount() != before) continue;  // one arrived in between: read again
        const size_t first = before - events.size();
        events.erase(events.begin(), events.begin() + static_cast<long>(std::min(events.size(), from > first ? from - first : 0)));
        return events;
    }
}

}  // namespace

std::vector<std::string> eventsSince(size_t from, const std::string& prefix) {
    std::vector<std::string> out;
    for (const std::string& e : eventsFrom(from)) {
        // Whole words only: "recv 5900" is not "recv 590081".
        if (e.rfind(prefix, 0) == 0 && (e.size() == prefix.size() || e[prefix.size()] == ' ')) out.push_back(e);
    }
    return out;
}

bool waitHostEvent(size_t from, const std::string& prefix, int timeoutMs, std::string* found) {
    std::vector<std::string> hits;
    const bool ok = vltest::pumpUntil(
        [&] {
            hits = eventsSince(from, prefix);
            return !hits.empty();
        },
        timeoutMs);
    if (ok && found) *found = hits.front();
    return ok;
}

std::string eventsText(size_t from) {
    std::string out;
    for (const std::string& e : eventsFrom(from)) out += "\n  " + e;
    return out;
}

std::string recvOf(uint32_t innerId) { return "recv " + std::to_string(innerId); }

std::string field(const std::string& event, const std::string& key) {
    const std::string needle = key + "=";
    size_t at = 0;
    while ((at = event.find(needle, at)) != std::string::npos) {
        if (at == 0 || event[at - 1] == ' ') {
            const size_t begin = at + needle.size();
            return event.substr(begin, event.find(' ', begin) - begin);
        }
        at += needle.size();
    }
    return {};
}

long number(const std::string& text) { return std::strtol(text.c_str(), nullptr, 0); }

VideoRect videoRect(const GameDisplayWidget& window) {
    const QSize client = window.clientSize();
    VideoRect r;
    // The stand-in host streams 640 x 360.
    if (client.width() * 360 <= client.height() * 640) {
        r.width = client.width();
        r.height = client.width() * 360 / 640;
    } else {
        r.height = client.height();
        r.width = client.height() * 640 / 360;
    }
    r.x = (client.width() - r.width) / 2;
    r.y = (client.height() - r.height) / 2;
    return r;
}

namespace {

bool near(const Pixel& got, const vlstandin::Rgb& want, int tolerance) {
    return std::abs(got.r - want.r) <= tolerance && std::abs(got.g - want.g) <= tolerance &&
           std::abs(got.b - want.b) <= tolerance;
}

std::string text(const Pixel& p) {
    return std::to_string(p.r) + "," + std::to_string(p.g) + "," + std::to_string(p.b);
}

// The marker's left column in the strip below the bars (-1: not found).
int markerColumn(const Grab& grab, const VideoRect& r) {
    const int stripTop = r.y + r.height * vlstandin::barsHeight(360) / 360;
    const int row = (stripTop + r.y + r.height) / 2;
    for (int x = r.x + 2; x < r.x + r.width - 2; ++x)
        if (near(grab.at(x, row), vlstandin::kMarkerColour, 40)) return x;
    return -1;
}

// Keeps a failed grab for a person to look at.
std::string keep(const Grab& grab, const std::string& where) {
    std::string name = where;
    std::replace(name.begin(), name.end(), ' ', '_');
    const std::string path = ::testing::TempDir() + "e2e_" + name + ".ppm";
    return grab.savePpm(path) ? " (grab kept in " + path + ")" : std::string();
}

}  // namespace

void expectPictures(GameDisplayWidget& window, const std::string& where) {
    SCOPED_TRACE(where);
    const VideoRect r = videoRect(window);
    const QSize client = window.clientSize();
    // The session may end the game (and close its window) while this waits;
    // that is reported, never read through a dangling reference.
    const QPointer<GameDisplayWidget> alive(&window);
    const auto closedWhy = [] {
        return " (the play window closed; the game's status is " +
               std::to_string(GamePlayManager::instance().localStatus()) + ")";
    };
    Grab first;
    // A resize or a full-screen switch settles over a few frames: the grab
    // counts once it has the client's size, bars at the fitted place and the
    // marker in its strip. Without a compositor the start's progress bar,
    // once hidden, stays in the window's pixels until the next frame is
    // drawn, which a busy machine may hold back for seconds.
    const bool settled = vltest::pumpUntil(
        [&] {
            if (!alive) return true;
            first = grabWindow(static_cast<uint32_t>(window.winId()));
            if (first.width != client.width() || first.height != client.height()) return false;
            const int barY = r.y + r.height * vlstandin::barsHeight(360) / 720;
            for (int bar = 0; bar < vlstandin::kBarCount; ++bar)
                if (!near(first.at(r.x + (2 * bar + 1) * r.width / 16, barY), vlstandin::kBarColours[bar], 8))
                    return false;
            return markerColumn(first, r) >= 0;
        },
        kWaitMs);
    ASSERT_TRUE(alive) << closedWhy();
    ASSERT_FALSE(first.empty()) << "no grab of the play window";
    ASSERT_EQ(first.width, client.width());
    ASSERT_EQ(first.height, client.height());
    EXPECT_TRUE(settled) << keep(first, where);
    // Each bar at three heights of its centre column.
    for (int bar = 0; bar < vlstandin::kBarCount; ++bar) {
        const int x = r.x + (2 * bar + 1) * r.width / 16;
        for (int eighth : {1, 4, 7}) {
            const int y = r.y + r.height * vlstandin::barsHeight(360) / 360 * eighth / 8;
            const Pixel got = first.at(x, y);
            EXPECT_TRUE(near(got, vlstandin::kBarColours[bar], 8))
                << "bar " << bar << " at " << x << "," << y << " is " << text(got) << keep(first, where);
        }
    }
    // The letterbox: black bands beside or above and below the picture.
    std::vector<std::pair<int, int>> band;
    if (r.x >= 4) band.insert(band.end(), {{r.x / 2, client.height() / 2}, {client.width() - r.x / 2, client.height() / 2}});
    if (r.y >= 4) band.insert(band.end(), {{client.width() / 2, r.y / 2}, {client.width() / 2, client.height() - r.y / 2}});
    for (const auto& [x, y] : band) {
        const Pixel got = first.at(std::min(x, client.width() - 1), std::min(y, client.height() - 1));
        EXPECT_TRUE(near(got, vlstandin::Rgb{0, 0, 0}, 8)) << "letterbox at " << x << "," << y << " is " << text(got);
    }
    // The marker moves with the stream's time: awaited, since a busy machine
    // may show no new picture for a while; a frozen one never moves.
    const int before = markerColumn(first, r);
    ASSERT_GE(before, 0) << "no marker in the strip" << keep(first, where);
    Grab second;
    int after = before;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    do {
        vltest::pumpFor(100);
        ASSERT_TRUE(alive) << closedWhy();
        second = grabWindow(static_cast<uint32_t>(window.winId()));
        // A grab the server refused (the window moving or resized by a late
        // geometry change of its own on a loaded machine) is taken again.
        if (second.empty()) continue;
        if (second.width != first.width) break;
        after = markerColumn(second, r);
    } while (after == before && std::chrono::steady_clock::now() < deadline);
    ASSERT_FALSE(second.empty()) << "no grab of the play window for " << kWaitMs << " ms";
    ASSERT_EQ(second.width, first.width);
    EXPECT_GE(after, 0) << keep(second, where + " second");
    EXPECT_NE(after, before) << "the picture did not move in " << kWaitMs << " ms";
}
std::string standinSetting(const std::string& key) { return g_env->m_child->setting(key); }

// --- E2eTest ------------------------------------------------------------------

void E2eTest::SetUp() {
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_GT(road().game.id, 0) << "the environment did not sign in";
    ASSERT_TRUE(waitStatus(GamePlayManager::GAME_STATUS_LOCAL_NONE)) << "a previous test left a game running";
    road().ui->holdAnswer = 2;
    road().ui->confirmAnswer = true;
    road().ui->clearNotes();
}

void E2eTest::TearDown() {
    GamePlayManager& manager = GamePlayManager::instance();
    if (GameDisplayWidget* w = window()) {
        // Not holding any more: the close asks the plain exit question.
        DataService::instance().setGameHoldFlag(DataService::instance().currentGameId, false);
        road().ui->confirmAnswer = true;
        w->close();
        vltest::pumpUntil([&] { return !manager.hasPlayWindow(); }, kWaitMs);
    }
    if (manager.localStatus() == GamePlayManager::GAME_STATUS_LOCAL_OCCUPIED) manager.resetGameSession();
    EXPECT_TRUE(waitStatus(GamePlayManager::GAME_STATUS_LOCAL_NONE)) << "the session did not return to idle";
    vltest::pumpFor(100);
}

size_t E2eTest::eventMark() const { return standin().eventCount(); }

void E2eTest::startGame() {
    GamePlayManager::instance().startGame(std::make_shared<RESULT_GAME_LIST_ITEM>(road().game));
}

bool E2eTest::waitStatus(int32_t status, int timeoutMs) {
    return vltest::pumpUntil([&] { return GamePlayManager::instance().localStatus() == status; }, timeoutMs);
}

GameDisplayWidget* E2eTest::window() const {
    if (!GamePlayManager::instance().hasPlayWindow()) return nullptr;
    return dynamic_cast<GameDisplayWidget*>(road().factory->last().get());
}

bool E2eTest::waitPictures(int timeoutMs) {
    return vltest::pumpUntil(
        [&] {
            GameDisplayWidget* w = window();
            return w != nullptr && w->playing() && !w->awaitingFirstFrame() && w->isVisible();
        },
        timeoutMs);
}

}  // namespace e2etest

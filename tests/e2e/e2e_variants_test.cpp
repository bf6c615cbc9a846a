// The ways a played game ends or pauses, each from a playing window: the
// user's close, a hold kept over a close and resumed, a takeover by another
// client and its reclaim, the host's exception; and what the run's log files
// hold afterwards.
#include <QPushButton>
#include <QSlider>

#include <dirent.h>

#include "cloudgame_client.pb.h"
#include "common/app_config.h"
#include "common/log_sink.h"
#include "ctrls/gamecontrolpanelwidget.h"
#include "ctrls/holdgamedialog.h"
#include "e2e/e2e_fixture.h"
#include "e2e/screen_grab.h"
#include "form/gamedisplaywidget.h"
#include "form/gameprogresswidget.h"
#include "player/game_play_manager.h"
#include "player/SdlVideoRender.h"
#include "player/rtc_client.h"
#include "service/data-service.h"
#include "support/log_capture.h"
#include "support/temp_data_dir.h"

namespace e2etest {
namespace {

namespace pb = com::velarodn::proto;

class VariantTest : public E2eTest {
protected:
    // Starts the home list's game and waits for its pictures.
    GameDisplayWidget* play(const char* what) {
        startGame();
        EXPECT_TRUE(waitStatus(GamePlayManager::GAME_STATUS_LOCAL_GAME_STARTED)) << what;
        EXPECT_TRUE(waitPictures()) << what;
        GameDisplayWidget* w = window();
        EXPECT_NE(w, nullptr) << what;
        return w;
    }
    bool windowReleased() {
        return vltest::pumpUntil(
            [] { return !GamePlayManager::instance().hasPlayWindow() && road().factory->last() == nullptr; },
            kWaitMs);
    }
    size_t stopsSince(size_t from) { return eventsSince(from, recvOf(pb::PROTOCOL_STOP_GAME_REQ)).size(); }
};

TEST_F(VariantTest, CloseAsksThenStopsTheGameAndReturnsToTheDefaultList) {
    GameDisplayWidget* w = play("start");
    ASSERT_NE(w, nullptr);
    vltest::LogCapture log;
    const size_t from = eventMark();
    ui().clearNotes();
    w->close();  // the title bar's close
    ASSERT_TRUE(waitHostEvent(from, recvOf(pb::PROTOCOL_STOP_GAME_REQ)));
    EXPECT_EQ(ui().notesStarting("confirm"), std::vector<std::string>{"confirm|退出游戏"});
    EXPECT_TRUE(windowReleased());
    EXPECT_TRUE(waitStatus(GamePlayManager::GAME_STATUS_LOCAL_NONE));
    EXPECT_TRUE(vltest::pumpUntil(
        [&] { return log.contains("switchToDefault START") && log.contains("proxy_list HTTP ok"); }, kWaitMs))
        << "the signalling link did not go back to the default proxy list";
    EXPECT_EQ(stopsSince(from), 1u);
}

TEST_F(VariantTest, HeldGameOutlivesTheCloseAndResumesWithoutTheBar) {
    GameDisplayWidget* w = play("start");
    ASSERT_NE(w, nullptr);
    const int gameId = road().game.id;
    // The in-game panel's hold, as the user presses it.
    GameControlPanelWidget* panel = GameControlPanelWidget::of(w);
    ASSERT_NE(panel, nullptr);
    panel->showPanel();
    panel->holdButton()->click();
    ASSERT_TRUE(vltest::pumpUntil([&] { return panel->holdDialog()->isVisible(); }, kWaitMs));
    // All of the paid time.
    panel->holdDialog()->slider()->setValue(panel->holdDialog()->slider()->maximum());
    ASSERT_TRUE(panel->holdDialog()->confirmButton()->isEnabled()) << "the demo account has no time to hold";
    panel->holdDialog()->confirmButton()->click();
    ASSERT_TRUE(vltest::pumpUntil([&] { return DataService::instance().isGameHolding(gameId); }, kWaitMs));

    const size_t from = eventMark();
    ui().clearNotes();
    ui().holdAnswer = 2;  // close the window, keep holding
    w->close();
    ASSERT_TRUE(windowReleased());
    EXPECT_TRUE(waitStatus(GamePlayManager::GAME_STATUS_LOCAL_NONE));
    EXPECT_EQ(ui().notesStarting("hold"), std::vector<std::string>{"hold"});
    EXPECT_TRUE(ui().notesStarting("confirm").empty());

    // The next start finds the room still running: no bar, pictures again.
    bool barShown = false;
    startGame();
    ASSERT_TRUE(vltest::pumpUntil(
        [&] {
            if (GameDisplayWidget* again = window())
                if (again->progressWidget() && again->progressWidget()->isVisible()) barShown = true;
            return GamePlayManager::instance().localStatus() == GamePlayManager::GAME_STATUS_LOCAL_GAME_STARTED;
        },
        kWaitMs));
    ASSERT_TRUE(waitPictures());
    EXPECT_FALSE(barShown);
    EXPECT_TRUE(GamePlayManager::instance().skipProgress());
    expectPictures(*window(), "resumed");
    // Nothing asked the host to stop the held game.
    EXPECT_EQ(stopsSince(from), 0u);
}

// The ways the window can stand when another client takes the game over.
struct ReclaimRoad {
    const char* name;
    bool fullScreenSetting;  // the settings' window mode 全屏: full screen as the window is built
    int fullScreenClicks;    // then the panel's 全屏 / 窗口化 button, this many times
};

// The row's name in test listings.
void PrintTo(const ReclaimRoad& road, std::ostream* os) { *os << road.name; }

class ReclaimTest : public VariantTest, public ::testing::WithParamInterface<ReclaimRoad> {};

// Whichever way the window stood (full screen there and back, still in full
// screen, full screen from the start), the game shown again at the reclaim
// plays its pictures in it, as after a plain takeover.
TEST_P(ReclaimTest, TakeoverHidesTheWindowKeepsTheGameAndReclaimPlaysAgain) {
    const ReclaimRoad& road = GetParam();
    struct SettingsBack {
        VideoSettings saved = AppConfig::instance().getVideoSettings();
        ~SettingsBack() { AppConfig::instance().saveVideoSettings(saved); }
    } settingsBack;
    if (road.fullScreenSetting) {
        VideoSettings vs = settingsBack.saved;
        vs.fullscreen = true;
        AppConfig::instance().saveVideoSettings(vs);
    }
    GameDisplayWidget* w = play("start");
    ASSERT_NE(w, nullptr);
    if (road.fullScreenSetting) {
        ASSERT_TRUE(vltest::pumpUntil([&] { return w->isFullScreenStyle(); }, kWaitMs));
    }
    GameControlPanelWidget* panel = GameControlPanelWidget::of(w);
    ASSERT_NE(panel, nullptr);
    for (int click = 0; click < road.fullScreenClicks; ++click) {
        const bool full = w->isFullScreenStyle();
        panel->showPanel();
        panel->fullScreenButton()->click();
        ASSERT_TRUE(vltest::pumpUntil([&] { return w->isFullScreenStyle() != full; }, kWaitMs));
        panel->hidePanel();
        expectPictures(*w, full ? "windowed again" : "full screen");
    }

    const size_t from = eventMark();
    ASSERT_EQ(standinCommand("push occupied").rfind("ok", 0), 0u);
    ASSERT_TRUE(waitStatus(GamePlayManager::GAME_STATUS_LOCAL_OCCUPIED));
    EXPECT_TRUE(vltest::pumpUntil([&] { return !w->isVisible(); }, kWaitMs)) << "the window stayed on screen";
    EXPECT_TRUE(ui().floatBallShown());
    // The game stays ours: the keep-alive goes on, nothing stops it.
    const size_t keepAlive = eventMark();
    EXPECT_TRUE(waitHostEvent(keepAlive, recvOf(pb::PROTOCOL_HOST_KEEP_ALIVE)));

    GamePlayManager::instance().reclaimOccupiedGame();
    ASSERT_TRUE(waitStatus(GamePlayManager::GAME_STATUS_LOCAL_GAME_STARTED));
    ASSERT_TRUE(waitPictures());
    EXPECT_FALSE(GamePlayManager::instance().occupiedByOther());
    ASSERT_EQ(window(), w) << "the reclaim plays in the window kept at the takeover";
    vlplayer::SdlVideoRender* render = w->videoRender();
    ASSERT_NE(render, nullptr);
    // The video window is inside the play window as the X server has it now.
    EXPECT_TRUE(isViewable(static_cast<uint32_t>(render->childWindow()))) << "the video window is not on the screen";
    expectPictures(*window(), "reclaimed");
    EXPECT_EQ(stopsSince(from), 0u);
}

INSTANTIATE_TEST_SUITE_P(Roads, ReclaimTest,
                         ::testing::Values(ReclaimRoad{"Windowed", false, 0},
                                           ReclaimRoad{"FullScreenAndBack", false, 2},
                                           ReclaimRoad{"InFullScreen", false, 1},
                                           ReclaimRoad{"FullScreenFromTheSettings", true, 0}),
                         [](const ::testing::TestParamInfo<ReclaimRoad>& info) { return std::string(info.param.name); });

// The reclaimed game's host sends no picture for a while: the window, shown
// again, is black as a new one is, not the picture from before the takeover
// standing frozen; the stream's pictures come once the host sends them.
TEST_F(VariantTest, ReclaimedWindowIsBlackUntilTheNewStreamsFirstPicture) {
    GameDisplayWidget* w = play("start");
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(standinCommand("push occupied").rfind("ok", 0), 0u);
    ASSERT_TRUE(waitStatus(GamePlayManager::GAME_STATUS_LOCAL_OCCUPIED));
    ASSERT_TRUE(vltest::pumpUntil([&] { return !w->isVisible(); }, kWaitMs)) << "the window stayed on screen";
    ASSERT_EQ(standinCommand("media-host pictures off").rfind("ok", 0), 0u);
    // Later tests get their pictures, whatever happens here.
    struct PicturesOn {
        ~PicturesOn() { standinCommand("media-host pictures on"); }
    } picturesOn;
    vlplayer::SdlVideoRender* render = w->videoRender();
    ASSERT_NE(render, nullptr);
    const uint64_t redraws = render->redrawsDone();

    GamePlayManager::instance().reclaimOccupiedGame();
    ASSERT_TRUE(waitStatus(GamePlayManager::GAME_STATUS_LOCAL_GAME_STARTED));
    ASSERT_EQ(window(), w) << "the reclaim plays in the window kept at the takeover";
    const uint32_t id = static_cast<uint32_t>(w->winId());
    // Shown, and drawn since (on being uncovered at least).
    ASSERT_TRUE(vltest::pumpUntil(
        [&] { return isViewable(id) && render->redrawsDone() > redraws && !render->drawPending(); }, kWaitMs))
        << "the window was not shown and drawn again";
    EXPECT_TRUE(w->awaitingFirstFrame());
    // For a second, every grab of the window is black.
    const QSize client = w->clientSize();
    for (int i = 0; i < 10; ++i) {
        const Grab grab = grabWindow(id);
        ASSERT_EQ(grab.width, client.width());
        ASSERT_EQ(grab.height, client.height());
        size_t lit = 0;
        for (const uint32_t p : grab.pixels)
            if (((p >> 16) & 0xFF) > 8 || ((p >> 8) & 0xFF) > 8 || (p & 0xFF) > 8) ++lit;
        if (lit > 0) {
            const std::string path = ::testing::TempDir() + "e2e_reclaim_not_black.ppm";
            ADD_FAILURE() << lit << " of " << grab.pixels.size() << " pixels are not black"
                          << (grab.savePpm(path) ? " (grab kept in " + path + ")" : std::string());
            break;
        }
        vltest::pumpFor(100);
    }

    ASSERT_EQ(standinCommand("media-host pictures on").rfind("ok", 0), 0u);
    ASSERT_TRUE(waitPictures());
    expectPictures(*w, "reclaimed after the host's pause");
}

TEST_F(VariantTest, HostExceptionShowsGameStoppedAndResets) {
    ASSERT_NE(play("start"), nullptr);
    ui().clearNotes();
    ASSERT_EQ(standinCommand("push exception 3").rfind("ok", 0), 0u);
    ASSERT_TRUE(vltest::pumpUntil([&] { return !ui().notesStarting("message|游戏已停止").empty(); }, kWaitMs));
    EXPECT_TRUE(waitStatus(GamePlayManager::GAME_STATUS_LOCAL_NONE));
    EXPECT_TRUE(windowReleased());
}

// Every file of a folder, concatenated.
std::string filesIn(const std::string& folder) {
    std::string all;
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return all;
    while (dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        all += vltest::readFile(folder + "/" + name);
    }
    ::closedir(dir);
    return all;
}

// Every file of the client's log folders, concatenated: the start-up profile's
// and, after the sign-in, the user's own, where the log goes on.
std::string logFiles() {
    std::string all = filesIn(road().logFolder);
    const std::string current = Logger::currentLogFile();
    const std::string currentFolder = current.substr(0, current.rfind('/'));
    if (!current.empty() && currentFolder != road().logFolder) all += filesIn(currentFolder);
    return all;
}

TEST_F(VariantTest, LogFilesHoldNoSecret) {
    GameDisplayWidget* w = play("start");
    ASSERT_NE(w, nullptr);
    const std::string channelToken = vlplayer::RTCClient::instance().token;
    w->close();
    ASSERT_TRUE(windowReleased());

    const std::string logs = logFiles();
    // The files are the run's: the sign-in and the start are in them.
    ASSERT_NE(logs.find("sign-in success"), std::string::npos);
    ASSERT_NE(logs.find("Play"), std::string::npos);
    struct Secret {
        const char* name;
        std::string text;
    };
    const std::vector<Secret> secrets = {
        {"login token", road().loginToken},
        {"channel token", channelToken},
        {"SMS key", AppConfig::instance().getSmsSignKey()},
        {"game-store password", AppConfig::instance().getSteamPassword()},
    };
    for (const Secret& s : secrets) {
        ASSERT_GE(s.text.size(), 6u) << s.name << " is not known to the test";
        EXPECT_EQ(logs.find(s.text), std::string::npos) << "the log files hold the " << s.name;
    }
}

}  // namespace
}  // namespace e2etest

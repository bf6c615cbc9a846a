// A start whose media host joins but sends no picture, with the client
// started by main's own start-up function against the stand-in service as a
// child process. The stream request is answered (AV ready) and the play
// window opens, black: the bar does not call the start done, and once the
// start-up's hard time-out has passed the user is told 启动超时，请重试, the
// play window closes and the session is reset, as for any start that never
// ends. A second start whose pictures come late, but within the time-out,
// plays as usual, and the time-out passing after its first picture changes
// nothing.
//
// The watchdog runs on production limits, on a trace clock the test moves
// (GamePlayManager::instanceOptions, set before main's start-up makes the
// manager): the 45 s are never waited.
//
// A program of its own: the real UI service comes up once per process.
#include <QLabel>
#include <QTest>

#include <chrono>
#include <string>

#include "e2e/bars_on_screen.h"
#include "e2e/home_game.h"
#include "e2e/real_ui_fixture.h"
#include "e2e/screen_grab.h"
#include "e2e/start_timeout_ending.h"
#include "form/gamedisplaywidget.h"
#include "form/gameprogresswidget.h"
#include "player/game_play_manager.h"
#include "support/log_capture.h"

namespace e2etest {
namespace {

using namespace std::chrono_literals;

class FirstPicture : public RealUiFixture {
protected:
    void SetUp() override {
        MovedStartClock::install();
        RealUiFixture::SetUp();
    }

    static GamePlayManager& manager() { return GamePlayManager::instance(); }

    static void passToShortOfTheLimit() { MovedStartClock::passToShortOfTheLimit("the watchdog stopped looking"); }

    // Presses start and waits for the AV-ready notice's play window.
    GameDisplayWidget* startToAvReady() {
        pressStart();
        if (HasFatalFailure()) return nullptr;
        GameDisplayWidget* window = nullptr;
        const bool started = vltest::pumpUntil(
            [&] {
                window = UIService::instance()->getGameWindow();
                return window && window->playing() &&
                       manager().localStatus() == GamePlayManager::GAME_STATUS_LOCAL_GAME_STARTED;
            },
            kWaitMs);
        EXPECT_TRUE(started) << "no AV ready; the host read:" << joined(events(0, "recv"));
        return started ? window : nullptr;
    }

    // The room's media host let the client's link in (events from `mark` on).
    bool linkJoined(size_t mark) {
        return vltest::pumpUntil(
            [&] {
                for (const std::string& e : events(mark, "join"))
                    if (e.find(" token=ok") != std::string::npos) return true;
                return false;
            },
            kWaitMs);
    }
};

TEST_F(FirstPicture, NoPictureTimesOutAndALatePictureStartsTheGame) {
    ASSERT_EQ(manager().timings().hardTimeout, 45000ms);
    ASSERT_EQ(manager().timings().watchdogPeriod, 50ms) << "the manager was made before the test's options";
    vltest::LogCapture log;
    RESULT_GAME_LIST_ITEM first;
    ASSERT_TRUE(e2etest::firstHomeGame(&first, kWaitMs)) << "no home list";
    ASSERT_GT(first.id, 0) << "the home list holds no game";
    openGame(first.id);
    signInFromStartButton();
    if (HasFatalFailure()) return;
    ASSERT_EQ(m_child->command("media-host pictures off").rfind("ok", 0), 0u);

    // --- no picture: the hard time-out ends the start ---
    size_t mark = m_child->eventCount();
    GameDisplayWidget* window = startToAvReady();
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(linkJoined(mark)) << "the client's media link never reached the host";
    EXPECT_TRUE(window->awaitingFirstFrame());
    GameProgressWidget* bar = window->progressWidget();
    ASSERT_NE(bar, nullptr);
    EXPECT_TRUE(bar->isVisible());
    EXPECT_EQ(bar->statusText().toStdString(), "正在等待视频数据... (90%)") << "a black window called done";
    const uint32_t playId = static_cast<uint32_t>(window->winId());
    EXPECT_TRUE(isViewable(playId));

    // Short of the limit nothing happens; past it, the toast, and the window goes.
    passToShortOfTheLimit();
    EXPECT_TRUE(manager().hasPlayWindow());
    EXPECT_FALSE(log.contains("] hard timeout clear stale local session"));
    const size_t beforeTimeout = m_child->eventCount();
    const size_t proxyLists = log.count("proxy_list HTTP ok");
    MovedStartClock::jump(6s);
    expectTheStartTimedOut(
        playId, [&] { return eventsHolding(beforeTimeout, "StopGameReq"); }, log,
        "] hard timeout clear stale local session, status=7");

    // The reset sent the signalling link back to a default proxy (a proxy
    // list fetched, perhaps a new link): a press before it is logged in
    // again only brings the connecting dialog, as for any reset.
    ASSERT_TRUE(vltest::pumpUntil(
        [&] {
            return log.count("proxy_list HTTP ok") > proxyLists &&
                   SignalService::instance().status() == SignalService::CS_WORKKING;
        },
        kWaitMs))
        << "the signalling link did not come back after the reset";

    // --- a late picture, within the limit: the game starts as usual ---
    mark = m_child->eventCount();
    window = startToAvReady();
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(linkJoined(mark)) << "the client's media link never reached the host";
    passToShortOfTheLimit();
    ASSERT_TRUE(manager().hasPlayWindow());
    EXPECT_TRUE(window->awaitingFirstFrame());
    ASSERT_EQ(m_child->command("media-host pictures on").rfind("ok", 0), 0u);
    ASSERT_TRUE(vltest::pumpUntil([&] { return !window->awaitingFirstFrame(); }, kWaitMs)) << "no picture came";
    std::string why;
    EXPECT_TRUE(vltest::pumpUntil([&] { return barsShown(*window, &why); }, kWaitMs)) << why;
    EXPECT_FALSE(window->progressWidget()->isVisible());
    EXPECT_FALSE(manager().awaitingFirstPicture());
    EXPECT_EQ(manager().maxProgress(), 100);
    // The limit passes after the picture: the start is over, the watchdog
    // looks no more and nothing ends it.
    const int looks = manager().watchdogLooks();
    MovedStartClock::jump(10s);
    vltest::pumpFor(300);
    EXPECT_EQ(manager().watchdogLooks(), looks);
    EXPECT_TRUE(manager().hasPlayWindow());
    EXPECT_EQ(manager().localStatus(), GamePlayManager::GAME_STATUS_LOCAL_GAME_STARTED);
    EXPECT_EQ(log.count("] hard timeout clear stale local session"), 1u);
    EXPECT_TRUE(barsShown(*window, &why)) << why;

    // The user closes the window and confirms the exit question.
    window->close();
    EXPECT_TRUE(vltest::pumpUntil([] { return !GamePlayManager::instance().hasPlayWindow(); }, kWaitMs));
    EXPECT_TRUE(vltest::pumpUntil(
        [] { return GamePlayManager::instance().localStatus() == GamePlayManager::GAME_STATUS_LOCAL_NONE; },
        kWaitMs));
}

}  // namespace
}  // namespace e2etest

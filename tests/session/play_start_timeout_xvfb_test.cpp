// A start that never gets its picture, on a real X server: the manager on
// the real signalling service against the stand-in proxy, the real play
// window and the real UI service. The play window asks its 操控提示 question
// as it opens; while the user reads it the start-up trace's clock passes the
// hard time-out (the watchdog's clock seam, moved by the test), the session
// closes the play window, and the question goes with it: not on the screen
// over the page the user is back on, and the window's code after the
// question does not run on the window that is gone.
#include <QApplication>
#include <QPixmap>
#include <QPointer>
#include <QScreen>
#include <QTest>
#include <QTimer>

#include <chrono>

#include "common/app_config.h"
#include "form/confirmwidget.h"
#include "form/gamedisplaywidget.h"
#include "http_biz/HttpBiz.h"
#include "player/rtc_client.h"
#include "service/ui-service.h"
#include "session/screen_ink.h"
#include "session/session_fixture.h"

namespace sessiontest {
namespace {

// What the X server shows in `area` of the screen.
QImage screenAt(const QRect& area) {
    return QGuiApplication::primaryScreen()->grabWindow(0, area.x(), area.y(), area.width(), area.height()).toImage();
}

class StartTimeoutOnScreen : public SessionTest {
protected:
    void SetUp() override {
        SessionTest::SetUp();
        productionWatchdogOnMovedClock();
        // Only the hard time-out: a stuck stage would reconnect the link.
        managerOptions.timings.stallIdleAbove = std::chrono::minutes(10);
        // A quit for the last window closed would end the question's loop too.
        QApplication::setQuitOnLastWindowClosed(false);
    }
    void TearDown() override {
        SessionTest::TearDown();
        setUIService(nullptr);
        GamePlayWndFactory::setServicesForNewWindows(nullptr);
        // The play window made the process-wide media session.
        vlplayer::shutdownMediaSession();
    }
};

TEST_F(StartTimeoutOnScreen, TheControlTipsCloseWithThePlayWindow) {
    ASSERT_FALSE(AppConfig::instance().getRememberGameplayTip());
    make();
    // The play window's panel asks the API about the game's hold.
    HttpBiz::instance().setToken(env().api().issueToken(kUid));
    // As main wires them: the real UI service for the manager and for the
    // windows, the real play-window factory.
    UIService& screen = *UIService::instance();
    const std::shared_ptr<IUIService> shared(&screen, [](IUIService*) {});
    setUIService(shared);
    manager->setUIService(shared);
    GamePlayManager* session = manager.get();
    GamePlayWndFactory::setServicesForNewWindows([session] {
        GameDisplayServices s = defaultGameDisplayServices();
        s.roomId = [session] { return session->roomId(); };
        s.gameId = [session] { return session->currentGameId(); };
        s.switchToBest = [] {};
        return s;
    });
    manager->setGamePlayerWndFactory(std::make_shared<GamePlayWndFactory>());

    // The user at the question, inside its own loop: it shows, the clock
    // passes the hard time-out, the session closes the window. A question
    // still open 3 s after that is answered here, so the test ends.
    enum class Step { Waiting, TimedOut, WindowGone, Done } step = Step::Waiting;
    QPointer<ConfirmWidget> tips;
    QRect tipsArea;
    QImage tipsOwn;
    double shownBefore = 0.0;
    bool stillOpen = false;
    std::chrono::steady_clock::time_point goneAt;
    bool looking = false;  // the step waits on the screen: no second look meanwhile
    QTimer user;
    user.setInterval(10);
    QObject::connect(&user, &QTimer::timeout, [&] {
        if (looking) return;
        switch (step) {
            case Step::Waiting: {
                auto* dialog = qobject_cast<ConfirmWidget*>(QApplication::activeModalWidget());
                if (dialog == nullptr || dialog->windowTitle() != QStringLiteral("操控提示")) return;
                looking = true;
                tips = dialog;
                const bool exposed = QTest::qWaitForWindowExposed(dialog);
                if (!exposed || tips.isNull()) {
                    looking = false;
                    return;
                }
                tipsArea = dialog->geometry();
                tipsOwn = dialog->grab().toImage();
                // Once the X server has drawn it (or the wait runs out).
                vltest::pumpUntil(
                    [&] {
                        shownBefore = inkShown(screenAt(tipsArea), tipsOwn);
                        return shownBefore > 0.9;
                    },
                    kWaitMs);
                looking = false;
                if (tips.isNull()) return;
                m_skewMs += std::chrono::duration_cast<std::chrono::milliseconds>(
                                managerOptions.timings.hardTimeout + std::chrono::seconds(1))
                                .count();
                step = Step::TimedOut;
                return;
            }
            case Step::TimedOut:
                if (manager->hasPlayWindow()) return;
                goneAt = std::chrono::steady_clock::now();
                step = Step::WindowGone;
                return;
            case Step::WindowGone:
                if (tips.isNull() || !tips->isVisible()) {
                    step = Step::Done;
                } else if (std::chrono::steady_clock::now() - goneAt > std::chrono::seconds(3)) {
                    stillOpen = true;
                    step = Step::Done;
                    tips->reject();
                }
                return;
            case Step::Done:
                return;
        }
    });
    user.start();

    manager->startGame(game(11, "Blade"));
    // The service says the game is in progress: the client goes back in and
    // opens its play window; no picture ever comes.
    publish<QueryGameStatusEvent>([](QueryGameStatusEvent& e) {
        e.m_status = 1;
        e.m_gameId = 11;
        e.m_roomId = "RT";
        e.m_channelToken = "channel-tok";
        e.m_channelUid = 7;
    });
    ASSERT_TRUE(vltest::pumpUntil([&] { return step == Step::Done; }, kWaitMs))
        << "the question never came or the window never closed";
    user.stop();

    EXPECT_GT(shownBefore, 0.9) << "the question was not on the screen to begin with";
    EXPECT_FALSE(stillOpen) << "the control tips stayed open after their window closed";
    EXPECT_TRUE(log.contains("] hard timeout clear stale local session"));
    EXPECT_EQ(manager->localStatus(), GamePlayManager::GAME_STATUS_LOCAL_NONE);
    // On the screen: the question is gone from where it stood.
    double shownAfter = 1.0;
    vltest::pumpUntil(
        [&] {
            shownAfter = inkShown(screenAt(tipsArea), tipsOwn);
            return shownAfter < 0.5;
        },
        kWaitMs);
    EXPECT_LT(shownAfter, 0.5) << "the screen still shows the control tips";
    // Closed, not answered: the next window asks again.
    EXPECT_FALSE(AppConfig::instance().getRememberGameplayTip());
}

}  // namespace
}  // namespace sessiontest

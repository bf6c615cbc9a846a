// The start-up overlays the UI service drives: the connecting dialog with its
// retry tip, and the floating ball of a game held on another device, on real
// widgets (offscreen). Last, every UI-service operation runs on the real
// service without the warning of an operation that has no window.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QPropertyAnimation>
#include <QScreen>
#include <QTimer>

#include "form/gameoccupiedfloatballwidget.h"
#include "form/mainwidget.h"
#include "form/signalconnectingwidget.h"
#include "service/ui-service.h"
#include "support/log_capture.h"
#include "support/modal_driver.h"
#include "support/qt_pump.h"
#include "support/temp_data_dir.h"

namespace {

// Runs the start-up overlays on real widgets and reads their state back. Most tests build a
// UIService on the stack, call its show and hide operations and then inspect the dialog or ball
// that connectingDlg() or floatBall() hands out, while the drag test drives a ball of its own with
// synthetic mouse events. The service has to die before the main window does, which the order of
// test body and TearDown ensures. The last test goes through the IUIService interface and queues
// the answers to its modal dialogs in advance.
class OverlayTest : public vltest::DataDirTest {
protected:
    void TearDown() override {
        // The connecting dialog is the main window's child: each test's
        // service (and with it the dialog) is gone before the window goes.
        delete MainWidget::existing();
        // This override replaces the base version, so the base clean-up has to be called by hand,
        // after the window is gone.
        vltest::DataDirTest::TearDown();
    }
};

// Halves are cut to whole pixels: a size of 116 x 148 about (300, 350) gives (242, 276).
QPoint centredTopLeft(const QPoint& centre, const QSize& size) {
    return {centre.x() - size.width() / 2, centre.y() - size.height() / 2};
}

TEST_F(OverlayTest, ConnectingDialogIsCentredOnTheMainWindowAndSpins) {
    MainWidget* main = MainWidget::instance();
    main->show();
    UIService service;
    EXPECT_FALSE(service.isConnectingDlgVisible());
    service.showConnectingDlg();
    SignalConnectingWidget* dialog = service.connectingDlg();
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(service.isConnectingDlgVisible());
    EXPECT_EQ(dialog->parentWidget(), main);
    EXPECT_EQ(dialog->textLabel()->text(), QStringLiteral("网络连接中"));
    EXPECT_EQ(dialog->rotation()->state(), QAbstractAnimation::Running);
    // The dialog has a parent, yet its position is compared in global coordinates, so the window's
    // centre is mapped first.
    EXPECT_EQ(dialog->pos(), centredTopLeft(main->mapToGlobal(main->rect().center()), dialog->size()));
    // A second show reuses the dialog.
    service.showConnectingDlg();
    EXPECT_EQ(service.connectingDlg(), dialog);
}

TEST_F(OverlayTest, RetryTipOnlyWhileVisibleAndANewConnectingCancelsItsHide) {
    UIService service;
    // With no dialog built yet, the tip must not create one.
    service.showConnectedRetryTip();
    EXPECT_EQ(service.connectingDlg(), nullptr);

    service.showConnectingDlg();
    SignalConnectingWidget* dialog = service.connectingDlg();
    // A hidden dialog is left alone: the tip neither changes its text nor brings it back.
    dialog->hide();
    service.showConnectedRetryTip();
    EXPECT_EQ(dialog->textLabel()->text(), QStringLiteral("网络连接中"));
    EXPECT_FALSE(dialog->isVisible());

    // On a visible dialog the tip replaces the text and arms the timer that will hide it.
    service.showConnectingDlg();
    service.showConnectedRetryTip();
    EXPECT_EQ(dialog->textLabel()->text(), QStringLiteral("连接成功，请重试"));
    EXPECT_TRUE(dialog->autoHideTimer()->isActive());
    EXPECT_EQ(dialog->autoHideTimer()->interval(), UIService::kRetryTipHideMs);
    EXPECT_EQ(UIService::kRetryTipHideMs, 1500);

    // A new connection attempt before that timer fires has to stop it, or the old tip's timer
    // would hide the dialog in the middle of the new attempt.
    service.showConnectingDlg();
    EXPECT_FALSE(dialog->autoHideTimer()->isActive());
    EXPECT_EQ(dialog->textLabel()->text(), QStringLiteral("网络连接中"));
    EXPECT_TRUE(dialog->isVisible());

    // Set before the tip is shown, since showing it starts the timer. The 10 second limit is just
    // an upper bound for slow machines; the hide is due after 1 ms.
    service.setRetryTipHideMsForTest(1);
    service.showConnectedRetryTip();
    ASSERT_TRUE(vltest::pumpUntil([&] { return !dialog->isVisible(); }, 10000));
    EXPECT_EQ(dialog->rotation()->state(), QAbstractAnimation::Stopped);
    EXPECT_FALSE(service.isConnectingDlgVisible());
}

TEST_F(OverlayTest, BallTooltipAndPlace) {
    UIService service;
    service.showOccupiedFloatBall("原神", "");
    GameOccupiedFloatBallWidget* ball = service.floatBall();
    ASSERT_NE(ball, nullptr);
    EXPECT_EQ(ball->toolTip(), QStringLiteral("原神\n其他设备正在游戏，点击重新接管"));
    EXPECT_TRUE(ball->isVisible());
    EXPECT_EQ(ball->rotation()->state(), QAbstractAnimation::Running);
    EXPECT_EQ(ball->textLabel()->text(), QStringLiteral("游戏中"));
    // No play window: the invalid area puts the ball mid-screen.
    const QRect avail = QGuiApplication::primaryScreen()->availableGeometry();
    // The centre comes from QRect's inclusive edges: a width of 800 from 0 has right() 799, and (0
    // + 799) / 2 is 399, not 400. The expected value repeats that rounding.
    EXPECT_EQ(ball->pos(), QPoint((avail.left() + avail.right()) / 2 - ball->width() / 2,
                                  (avail.top() + avail.bottom()) / 2 - ball->height() / 2));

    // An empty name drops the tooltip's first line together with its line break, and the ball is
    // reused.
    service.showOccupiedFloatBall("", "");
    EXPECT_EQ(service.floatBall(), ball);
    EXPECT_EQ(ball->toolTip(), QStringLiteral("其他设备正在游戏，点击重新接管"));

    // Odd sizes give an exact middle: the edges run from 100 to 500 and from 200 to 500. The
    // ball's half size, 58 x 74, is then taken off.
    ball->showAt("g", "", QRect(100, 200, 401, 301));  // centre (300, 350)
    EXPECT_EQ(ball->pos(), QPoint(300 - 58, 350 - 74));

    // Hiding keeps the widget, so the pointer stays usable, but the animation must not run on
    // unseen.
    service.hideOccupiedFloatBall();
    EXPECT_FALSE(ball->isVisible());
    EXPECT_EQ(ball->rotation()->state(), QAbstractAnimation::Stopped);
}

// The local position is worked out at each call because the ball moves under the pointer during a
// drag. The buttons argument is the state after the event, so a release passes Qt::NoButton.
// sendEvent delivers synchronously, and the caller can check the result at once.
void sendMouse(QWidget* w, QEvent::Type type, const QPoint& global, Qt::MouseButtons buttons) {
    QMouseEvent event(type, w->mapFromGlobal(global), global, Qt::LeftButton, buttons, Qt::NoModifier);
    QApplication::sendEvent(w, &event);
}

// A press, moves by the given offsets, and a release; whether it clicked and
// where the ball ended.
TEST_F(OverlayTest, SmallDragIsAClickALongerOneNeverIs) {
    GameOccupiedFloatBallWidget ball;
    ball.showAt("g", "", QRect(0, 0, 400, 400));
    // Offsets count from the press point, not from the previous move. The limit lies between
    // Manhattan lengths 4 and 5: (2, 2) still clicks, (3, 2) does not. Going back to (0, 0) after
    // that gives no click either, so the ball has to remember that the limit was passed.
    const struct {
        const char* name;
        std::vector<QPoint> moves;
        int clicks;
    } cases[] = {
        {"still", {}, 1},
        {"three pixels", {{2, 1}}, 1},
        {"four pixels Manhattan", {{2, 2}}, 1},
        {"five then back", {{3, 2}, {0, 0}}, 0},
        {"far", {{40, 0}}, 0},
    };
    for (const auto& c : cases) {
        int clicks = 0;
        // The lambda refers to this round's counter, so the connection must be cut before the
        // round ends.
        auto conn = QObject::connect(&ball, &GameOccupiedFloatBallWidget::clicked, [&] { ++clicks; });
        const QPoint start = ball.pos();
        const QPoint press = ball.mapToGlobal(QPoint(50, 50));
        sendMouse(&ball, QEvent::MouseButtonPress, press, Qt::LeftButton);
        for (const QPoint& m : c.moves) {
            sendMouse(&ball, QEvent::MouseMove, press + m, Qt::LeftButton);
            // The ball follows the pointer from the first pixel, even for a movement that still
            // ends as a click.
            EXPECT_EQ(ball.pos(), start + m) << c.name;
        }
        // The release happens where the last move ended, or at the press point when there was
        // none.
        sendMouse(&ball, QEvent::MouseButtonRelease, press + (c.moves.empty() ? QPoint() : c.moves.back()),
                  Qt::NoButton);
        EXPECT_EQ(clicks, c.clicks) << c.name;
        QObject::disconnect(conn);
        ball.move(start);
    }
}

// Showing the ball twice must not connect its signal twice, or one click would ask two times. The
// log count is cumulative: 1 after the first click, 2 after the second.
TEST_F(OverlayTest, ReusedBallAsksForTheGameOncePerClick) {
    UIService service;
    service.showOccupiedFloatBall("g", "");
    service.showOccupiedFloatBall("g", "");
    GameOccupiedFloatBallWidget* ball = service.floatBall();
    vltest::LogCapture log;
    for (int click = 1; click <= 2; ++click) {
        emit ball->clicked();
        EXPECT_EQ(log.count("reclaimOccupiedGame"), static_cast<size_t>(click));
    }
}

// After shutdown the hide and the tip must cope with missing widgets, while a new show request
// builds a fresh ball.
TEST_F(OverlayTest, ShutdownDeletesBothOverlaysAndTheyComeBackOnRequest) {
    UIService service;
    service.showOccupiedFloatBall("g", "");
    service.showConnectingDlg();
    service.shutdown();
    EXPECT_EQ(service.floatBall(), nullptr);
    EXPECT_EQ(service.connectingDlg(), nullptr);
    EXPECT_FALSE(service.isConnectingDlgVisible());
    service.hideOccupiedFloatBall();
    service.showConnectedRetryTip();
    service.showOccupiedFloatBall("g", "");
    EXPECT_NE(service.floatBall(), nullptr);
}

// Every operation of the interface on the real service: none is left to the
// placeholder that only logged its own name.
TEST_F(OverlayTest, EveryOperationHasItsWindow) {
    UIService service;
    // Calls go through the interface, as the rest of the program would make them.
    IUIService& ui = service;
    vltest::LogCapture log;
    ui.showToast("t", 2000);
    ui.showQueueDlg(1, 2, "g");
    ui.updateQueueIndex(1, 1);
    EXPECT_TRUE(ui.isQueueDlgVisible());
    ui.hideQueueDlg();
    EXPECT_NE(ui.getQueueWidget(), nullptr);
    // The answer is queued before the call, since a modal dialog does not return until it is
    // answered.
    vltest::ModalDriver::answerNext("btnOk");
    EXPECT_TRUE(ui.showConfirmDlg("t", "m", "ok", "cancel"));
    vltest::ModalDriver::answerNext("btnOk");
    ui.showMessageDlg("t", "m", "ok");
    vltest::ModalDriver::answerNext("");
    ui.showRealNameAuthDlg();
    ui.showLoginDlg();
    vltest::ModalDriver::answerNext("btnCancel");
    ui.showRechargeDlg();
    ui.openShopPage();
    ui.setGameWindow(nullptr);
    EXPECT_EQ(ui.getGameWindow(), nullptr);
    ui.showOccupiedFloatBall("g", "");
    ui.hideOccupiedFloatBall();
    ui.showConnectingDlg();
    EXPECT_TRUE(ui.isConnectingDlgVisible());
    ui.showConnectedRetryTip();
    vltest::ModalDriver::answerNext("");
    EXPECT_EQ(ui.showHoldGameExitDlg("t", "m"), 0);
    vltest::ModalDriver::answerNext("");
    EXPECT_EQ(ui.showRememberConfirmDlg("t", "m", "ok", "cancel", "r"), 0);
    // The capture began before the first operation, so this one check covers them all.
    EXPECT_FALSE(log.contains("is not available yet"));
    service.shutdown();
    // The login window is reached through a static function and is closed separately from the
    // service's own shutdown.
    UIService::closeLoginWindow();
}

}  // namespace

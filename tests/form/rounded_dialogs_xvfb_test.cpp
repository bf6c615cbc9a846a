// The login and queue dialogs' round corners and the occupied-game ball on a
// real X server (Xvfb runs no compositing manager): drawn opaque with the
// rest cut out, the screen shows what lies behind them at the corners (and
// in the ball's gap between ring and icon), not black; where a compositing
// manager owns its selection they stay translucent. Run at scale factor 1
// and 2 (tests/form/CMakeLists.txt).
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QLabel>
#include <QPalette>
#include <QScreen>
#include <QTest>
#include <QWidget>
#include <QX11Info>

#include <cstdlib>
#include <memory>

#include "cm_selection_owner.h"
#include "form/gameoccupiedfloatballwidget.h"
#include "form/gamequeuewidget.h"
#include "form/loginwidget.h"
#include "login_fixture.h"
#include "service/ui-service.h"

namespace {

// A light backdrop filling the screen: a cut-out corner shows it.
std::unique_ptr<QWidget> showBackdrop() {
    auto backdrop = std::make_unique<QWidget>();
    backdrop->setWindowFlags(Qt::FramelessWindowHint);
    QPalette palette = backdrop->palette();
    palette.setColor(QPalette::Window, QColor("#E0F0E0"));
    backdrop->setPalette(palette);
    backdrop->setAutoFillBackground(true);
    backdrop->setGeometry(QGuiApplication::primaryScreen()->geometry());
    backdrop->show();
    return backdrop;
}

// The window's four corner pixels on the screen show the backdrop.
void expectCornersShowTheBackdrop(QWidget& window) {
    const QColor backdrop("#E0F0E0");
    const int r = window.width() - 1;
    const int b = window.height() - 1;
    for (const QPoint corner : {QPoint(0, 0), QPoint(r, 0), QPoint(0, b), QPoint(r, b)}) {
        QColor seen;
        const bool shown = vltest::pumpUntil(
            [&] {
                seen = vltest::screenColour(window, corner);
                return seen == backdrop;
            },
            5000);
        EXPECT_TRUE(shown) << window.objectName().toStdString() << " corner " << corner.x() << "," << corner.y()
                           << " shows " << seen.name().toStdString();
    }
}

class RoundedDialogsOnX : public vltest::AccountTest {};

TEST_F(RoundedDialogsOnX, WithoutACompositorTheCornersShowWhatLiesBehind) {
    ASSERT_EQ(QGuiApplication::platformName(), "xcb");
    ASSERT_FALSE(QX11Info::isCompositingManagerRunning());
    std::unique_ptr<QWidget> backdrop = showBackdrop();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(backdrop.get()));

    UIService::instance()->showLoginDlg();
    LoginWidget* login = UIService::loginWindow();
    ASSERT_NE(login, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(login));
    vltest::pumpFor(300);
    vltest::saveShotAround(*login, "login_no_compositor");
    EXPECT_FALSE(login->testAttribute(Qt::WA_TranslucentBackground));
    expectCornersShowTheBackdrop(*login);
    login->close();

    GameQueueWidget* queue = UIService::instance()->getQueueWidget();
    ASSERT_NE(queue, nullptr);
    queue->move(100, 100);
    queue->show();
    queue->raise();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(queue));
    vltest::pumpFor(300);
    vltest::saveShotAround(*queue, "queue_no_compositor");
    EXPECT_FALSE(queue->testAttribute(Qt::WA_TranslucentBackground));
    expectCornersShowTheBackdrop(*queue);
    queue->hide();

    // The ball shown while another device plays the game.
    UIService::instance()->showOccupiedFloatBall("", "");
    GameOccupiedFloatBallWidget* ball = UIService::instance()->floatBall();
    ASSERT_NE(ball, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(ball));
    vltest::pumpFor(300);
    vltest::saveShotAround(*ball, "ball_no_compositor");
    EXPECT_FALSE(ball->testAttribute(Qt::WA_TranslucentBackground));
    expectCornersShowTheBackdrop(*ball);
    // Its ring (radius 47 to 53 about the ring's middle, 58,58 in the
    // ball) and its label are drawn; the gap between the ring and the icon
    // (radius 44) shows the backdrop too.
    const QPoint centre(58, 58);
    const QColor gap = vltest::screenColour(*ball, centre - QPoint(46, 0));
    EXPECT_EQ(gap, QColor("#E0F0E0")) << "the gap shows " << gap.name().toStdString();
    for (const QPoint drawn : {centre - QPoint(50, 0), centre + QPoint(0, 50), centre,
                               ball->textLabel()->geometry().center()}) {
        const QColor seen = vltest::screenColour(*ball, drawn);
        EXPECT_LT(seen.lightness(), 80) << drawn.x() << "," << drawn.y() << " shows " << seen.name().toStdString();
    }
    UIService::instance()->hideOccupiedFloatBall();
}

// A compositing manager blends the translucent window: the dialogs keep
// their translucent background and no mask. The check is made as a window
// is built, so it follows the manager's coming and going.
TEST_F(RoundedDialogsOnX, WithACompositorTheyStayTranslucent) {
    ASSERT_EQ(QGuiApplication::platformName(), "xcb");
    {
        vltest::CompositorSelectionOwner manager;
        ASSERT_TRUE(manager.owns());
        // Qt hears of the new owner through its event queue.
        ASSERT_TRUE(vltest::pumpUntil([] { return QX11Info::isCompositingManagerRunning(); }, 5000));
        LoginWidget login;
        EXPECT_TRUE(login.testAttribute(Qt::WA_TranslucentBackground));
        EXPECT_TRUE(login.mask().isEmpty());
        GameOccupiedFloatBallWidget ball;
        EXPECT_TRUE(ball.testAttribute(Qt::WA_TranslucentBackground));
        EXPECT_TRUE(ball.mask().isEmpty());
    }
    ASSERT_TRUE(vltest::pumpUntil([] { return !QX11Info::isCompositingManagerRunning(); }, 5000));
    LoginWidget login;
    EXPECT_FALSE(login.testAttribute(Qt::WA_TranslucentBackground));
    EXPECT_FALSE(login.mask().isEmpty());
    GameOccupiedFloatBallWidget ball;
    EXPECT_FALSE(ball.testAttribute(Qt::WA_TranslucentBackground));
    EXPECT_FALSE(ball.mask().isEmpty());
}

}  // namespace

// The login window on a real X server (Xvfb, 1280x720): where it opens and
// what a screenshot of it shows at points taken from its form table.
#include <gtest/gtest.h>

#include <QApplication>
#include <QGuiApplication>
#include <QLineEdit>
#include <QScreen>
#include <QTest>

#include <cstdlib>

#include "form/loginwidget.h"
#include "login_fixture.h"
#include "service/ui-service.h"

namespace {

// Form table: frame_login (47, 246, 358, 44); btn_tab_sms (120, 76, 80, 24)
// and btn_tab_password (252, 76, 80, 24) inside frame_main at (0, 0).
const QPoint kButtonPoint(47 + 30, 246 + 22);  // left part of the button picture, clear of its text
const QPoint kSmsTabBorder(120 + 40, 76 + 23);
const QPoint kPasswordTabBorder(252 + 40, 76 + 23);

class LoginOnX : public vltest::AccountTest {};

TEST_F(LoginOnX, OpensCentredAndShowsTheButtonAndTabColours) {
    ASSERT_EQ(QGuiApplication::platformName(), "xcb");
    UIService::instance()->showLoginDlg();
    LoginWidget* window = UIService::loginWindow();
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    const QRect desktop = QGuiApplication::primaryScreen()->geometry();
    EXPECT_EQ(window->pos(), QPoint((desktop.width() - 452) / 2, (desktop.height() - 346 - 38) / 2));
    EXPECT_EQ(window->size(), QSize(452, 346));

    auto settle = [&] { vltest::pumpFor(300); };
    settle();
    vltest::saveShotAround(*window, "login_sms");
    EXPECT_EQ(vltest::screenColour(*window, kButtonPoint), QColor("#A6D4FF"));
    EXPECT_EQ(vltest::screenColour(*window, kSmsTabBorder), QColor("#008FFF"));
    EXPECT_NE(vltest::screenColour(*window, kPasswordTabBorder), QColor("#008FFF"));

    window->setLoginMode(1);
    window->findChild<QLineEdit*>("m_editPhoneNum")->setText("13900004321");
    window->findChild<QLineEdit*>("m_editPassword")->setText("12345678");
    settle();
    vltest::saveShotAround(*window, "login_password");
    EXPECT_EQ(vltest::screenColour(*window, kButtonPoint), QColor("#008FFF"));
    EXPECT_EQ(vltest::screenColour(*window, kPasswordTabBorder), QColor("#008FFF"));
    EXPECT_NE(vltest::screenColour(*window, kSmsTabBorder), QColor("#008FFF"));
}

}  // namespace

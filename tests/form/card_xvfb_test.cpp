// The user card on a real X server (Xvfb): placed centred 8 px under the
// title bar's logged-in card when the pointer enters it, and what a
// screenshot shows at points taken from its form table.
#include <gtest/gtest.h>

#include <QApplication>
#include <QEnterEvent>
#include <QFrame>
#include <QGuiApplication>
#include <QScreen>
#include <QTest>

#include "form/hoverbutton.h"
#include "form/mainwidget.h"
#include "form/topwidget.h"
#include "login_fixture.h"

namespace {

class CardOnX : public vltest::AccountTest {};

TEST_F(CardOnX, OpensUnderTheLoggedInCardWithItsColours) {
    ASSERT_EQ(QGuiApplication::platformName(), "xcb");
    signInLocally();
    MainWidget* main = MainWidget::instance();
    main->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(main));
    auto* top = main->findChild<TopWidget*>();
    ASSERT_NE(top, nullptr);
    top->refreshLoginState();
    auto* card = top->findChild<QFrame*>("frameLogined");
    auto* inner = top->findChild<QFrame*>("frameLoginedInner");
    ASSERT_TRUE(card != nullptr && inner != nullptr);
    vltest::pumpFor(200);
    ASSERT_TRUE(card->isVisible());

    QEvent enter(QEvent::Enter);
    QApplication::sendEvent(inner, &enter);
    auto* tip = qobject_cast<LoginTipWidget*>(top->loginTipWidget());
    ASSERT_NE(tip, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(tip));
    const QPoint anchor = card->mapToGlobal(QPoint(card->width() / 2, card->height()));
    EXPECT_EQ(tip->geometry().topLeft(), QPoint(anchor.x() - tip->width() / 2, anchor.y() + 8));
    EXPECT_EQ(tip->size(), QSize(403, 288));

    vltest::pumpFor(300);
    // Form table: the card is white; line_total_time (24, 116, 255, 1) is rgb(201, 201, 201).
    EXPECT_EQ(vltest::screenColour(*tip, QPoint(300, 150)), QColor("#FFFFFF"));
    EXPECT_EQ(vltest::screenColour(*tip, QPoint(24 + 200, 116)), QColor(201, 201, 201));

    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(tip, &leave);
    EXPECT_FALSE(tip->isVisible());
}

}  // namespace

// The user card on a real X server (Xvfb): placed centred 8 px under the
// title bar's logged-in card when the pointer enters it (kept on the screen
// where the main window is as wide as the screen), and what a screenshot
// shows at points taken from its form table.
#include <gtest/gtest.h>

#include <QApplication>
#include <QEnterEvent>
#include <QFrame>
#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QScreen>
#include <QStyle>
#include <QTest>

#include <algorithm>

#include "form/hoverbutton.h"
#include "form/mainwidget.h"
#include "main/app_startup.h"
#include "form/topwidget.h"
#include "login_fixture.h"

namespace {

class CardOnX : public vltest::AccountTest {
protected:
    // The share of the text's pixels in the label's own drawing (pixels
    // darker than the card's white) that the screen shows dark as well, over
    // `area` of the label; a text cut off by its row shows the white card
    // where its last glyph should be.
    static double textPixelsOnScreen(QLabel& label, const QRect& area) {
        const QPoint at = label.mapToGlobal(area.topLeft());
        const QImage shot =
            QGuiApplication::primaryScreen()->grabWindow(0, at.x(), at.y(), area.width(), area.height()).toImage();
        // The label draws no background of its own: its text over the card's
        // white, in the screen's pixels.
        QImage own(shot.size(), QImage::Format_RGB32);
        own.fill(Qt::white);
        {
            QPainter painter(&own);
            painter.drawPixmap(own.rect(), label.grab(area));
        }
        int text = 0;
        int shown = 0;
        for (int y = 0; y < own.height(); ++y) {
            for (int x = 0; x < own.width(); ++x) {
                if (QColor(own.pixel(x, y)).value() >= 0xB0) continue;
                ++text;
                shown += QColor(shot.pixel(x, y)).value() < 0xD0 ? 1 : 0;
            }
        }
        return text == 0 ? 0.0 : static_cast<double>(shown) / text;
    }
};

TEST_F(CardOnX, OpensUnderTheLoggedInCardWithItsColours) {
    ASSERT_EQ(QGuiApplication::platformName(), "xcb");
    signInLocally();
    // Built as main's start-up builds it, with the fixture's UI service.
    MainWidget* main = app_startup::showMainWindow(uiService());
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
    EXPECT_EQ(tip->size(), QSize(403, 288));
    // Centred under the logged-in card, unless that runs past the screen's
    // edge (the main window as wide as the screen): then moved back onto it.
    const QRect screen = QGuiApplication::screenAt(anchor)->availableGeometry();
    const int centred = anchor.x() - tip->width() / 2;
    EXPECT_EQ(tip->geometry().topLeft(),
              QPoint(std::min(centred, screen.left() + screen.width() - tip->width()), anchor.y() + 8));
    EXPECT_TRUE(screen.contains(tip->frameGeometry()))
        << "card at " << tip->x() << ".." << tip->frameGeometry().right() << ", screen to " << screen.right();

    vltest::pumpFor(300);
    // Form table: the card is white; line_total_time (24, 116, 255, 1) is rgb(201, 201, 201).
    EXPECT_EQ(vltest::screenColour(*tip, QPoint(300, 150)), QColor("#FFFFFF"));
    EXPECT_EQ(vltest::screenColour(*tip, QPoint(24 + 200, 116)), QColor(201, 201, 201));

    // The names under the row of buttons are whole: each one's text, centred
    // in its label, lies within what the row leaves visible of the label,
    // and the screen shows the label's own drawing of it there.
    for (const char* name : {"lbl_info_shoping", "lbl_info_invite_code", "lbl_info_cloud", "lbl_info_gift"}) {
        SCOPED_TRACE(name);
        auto* label = tip->findChild<QLabel*>(name);
        ASSERT_NE(label, nullptr);
        ASSERT_TRUE(label->isVisible());
        const QSize textSize(label->fontMetrics().horizontalAdvance(label->text()), label->fontMetrics().height());
        const QRect text = QStyle::alignedRect(label->layoutDirection(), Qt::AlignCenter,
                                               textSize.boundedTo(label->contentsRect().size()), label->contentsRect());
        EXPECT_GE(label->contentsRect().width(), textSize.width());
        const QRect visible = label->visibleRegion().boundingRect();
        EXPECT_TRUE(visible.contains(text)) << "text " << text.x() << ".." << text.right() << ", visible "
                                            << visible.x() << ".." << visible.right();
        EXPECT_GE(textPixelsOnScreen(*label, text), 0.97);
    }

    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(tip, &leave);
    EXPECT_FALSE(tip->isVisible());
}

}  // namespace

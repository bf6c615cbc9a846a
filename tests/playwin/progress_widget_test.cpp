// The loading-progress bar over the play window: built once, rises only,
// placed under the window's centre, pulses while shown.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLayout>
#include <QMetaObject>
#include <QProgressBar>
#include <QWidget>

#include <cmath>

#include "form/gameprogresswidget.h"

namespace {

// The bar is created with new and never deleted here: the window is its parent and deletes it when
// the stack object goes out of scope, so the window must outlive every use of the bar.
TEST(GameProgressWidget, ConstructionSetsTheWindowKindAndInitViewBuildsOnce) {
    QWidget window;
    auto* bar = new GameProgressWidget(&window);
    EXPECT_TRUE(bar->windowFlags().testFlag(Qt::Tool));
    EXPECT_TRUE(bar->windowFlags().testFlag(Qt::FramelessWindowHint));
    EXPECT_TRUE(bar->windowFlags().testFlag(Qt::WindowDoesNotAcceptFocus));
    EXPECT_TRUE(bar->testAttribute(Qt::WA_TransparentForMouseEvents));
    EXPECT_TRUE(bar->testAttribute(Qt::WA_ShowWithoutActivating));
    EXPECT_EQ(bar->focusPolicy(), Qt::NoFocus);
    EXPECT_EQ(bar->height(), 140);
    EXPECT_FALSE(bar->viewBuilt());  // content comes with initView, not the constructor

    bar->initView();
    QLayout* first = bar->layout();
    ASSERT_NE(first, nullptr);
    bar->initView();  // a retried build must not stack a second layout
    EXPECT_EQ(bar->layout(), first);
    EXPECT_EQ(bar->findChildren<QProgressBar*>().size(), 1);
    EXPECT_EQ(bar->statusText(), QStringLiteral("正在连接游戏服务器..."));
}

TEST(GameProgressWidget, ProgressNeverGoesBackUntilReset) {
    QWidget window;
    auto* bar = new GameProgressWidget(&window);
    bar->initView();
    struct Step {
        const char* name;
        int percent;
        const char* text;
        int shownValue;
        const char* shownText;
    } steps[] = {
        {"first", 30, "正在初始化视频流...", 30, "正在初始化视频流... (30%)"},
        {"backward ignored", 15, "x", 30, "正在初始化视频流... (30%)"},
        {"equal takes the new text", 30, "新的描述", 30, "新的描述 (30%)"},
        {"forward", 75, "y", 75, "y (75%)"},
    };
    // The steps share one bar, so each row builds on the ones before: 15 after 30 leaves both
    // value and text alone, while a second 30 keeps the value but replaces the text.
    for (const auto& s : steps) {
        bar->updateProgress(s.percent, s.text);
        EXPECT_EQ(bar->progressValue(), s.shownValue) << s.name;
        EXPECT_EQ(bar->statusText(), QString::fromUtf8(s.shownText)) << s.name;
    }
    // Going to 100 first makes the later 10 a backward step, so it is accepted only if the reset
    // also cleared the highest mark and not just the shown value.
    bar->updateProgress(100, "done");
    bar->resetProgress();
    EXPECT_EQ(bar->progressValue(), 0);
    EXPECT_EQ(bar->highestProgress(), 0);
    bar->updateProgress(10, "again");  // accepted again after a reset
    EXPECT_EQ(bar->progressValue(), 10);
}

TEST(GameProgressWidget, PositionUnderTheWindowCentre) {
    QWidget window;
    window.setGeometry(0, 0, 1920, 1080);
    auto* bar = new GameProgressWidget(&window);
    bar->initView();
    bar->updatePosition(&window);
    // The width is 65% of the window, 1920 * 0.65 = 1248, which leaves (1920 - 1248) / 2 = 336 on
    // each side. The bar's middle lies at 848 + 70 = 918, 85% of the height 1080.
    EXPECT_EQ(bar->geometry(), QRect(336, 848, 1248, 140));
    bar->updatePosition(nullptr);  // nothing for a missing window
    EXPECT_EQ(bar->geometry(), QRect(336, 848, 1248, 140));
}

TEST(GameProgressWidget, PulseRunsWhileShownAndWraps) {
    QWidget window;
    auto* bar = new GameProgressWidget(&window);
    bar->initView();
    bar->show();
    EXPECT_TRUE(bar->animating());
    // Called by name, so the method must stay known to Qt's meta-object system. No event loop runs
    // in between, so the bar's own timer adds no ticks to the count.
    QMetaObject::invokeMethod(bar, "onAnimationTimer");
    EXPECT_EQ(bar->animationStep(), 1);
    // Opacity follows 0.9 + 0.05 * sin(step * 0.314), so step 1 gives about 0.915.
    EXPECT_NE(bar->styleSheet().indexOf(QString::number(0.9 + 0.05 * std::sin(0.314), 'g', -1)), -1);
    // One tick came before these 20. Steps run from 0 to 20, and 20 * 0.314 = 6.28 is nearly a
    // full sine period, so the wrap to 0 shows no jump; sin(0) leaves plain 0.9.
    for (int i = 0; i < 20; ++i) QMetaObject::invokeMethod(bar, "onAnimationTimer");
    EXPECT_EQ(bar->animationStep(), 0);  // 21st tick wraps
    EXPECT_NE(bar->styleSheet().indexOf("rgba(30, 30, 30, 0.9)"), -1);
    bar->hide();
    EXPECT_FALSE(bar->animating());
    QMetaObject::invokeMethod(bar, "onAnimationTimer");  // a late tick changes nothing
    EXPECT_EQ(bar->animationStep(), 0);
}

}  // namespace

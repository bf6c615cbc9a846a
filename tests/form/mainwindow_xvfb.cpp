// The main window on a real X server (xvfb-run, one screen size per run, and
// 1920 x 1080 again with Qt scaling by 1.04, 1.25 and 2): where it sits, what
// its painted pixels show at points taken from its own layout, and its title
// bar's parts side by side. Also the tray, when a tray program is installed
// to host it.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFrame>
#include <QGuiApplication>
#include <QImage>
#include <QLineEdit>
#include <QPixmap>
#include <QProcess>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTest>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "form/gameareawidget.h"
#include "form/mainwidget.h"
#include "main/app_startup.h"
#include "form/signbridge.h"
#include "form/topwidget.h"
#include "service/data-service.h"
#include "service/user-service.h"
#include "support/qt_pump.h"
#include "support/recording_ui_service.h"
#include "support/temp_data_dir.h"
#include "support/test_programs.h"

namespace {

class MainWindowXvfb : public vltest::DataDirTest {
protected:
    void SetUp() override {
        if (QGuiApplication::platformName() != "xcb") GTEST_SKIP() << "needs the xcb platform under xvfb-run";
        setUIService(uiPointer());
    }
    // The test's UI service, which the main window's start-up installs again.
    std::shared_ptr<IUIService> uiPointer() { return std::shared_ptr<IUIService>(&ui, [](IUIService*) {}); }
    void TearDown() override {
        delete MainWidget::existing();
        setUIService(nullptr);
        DataService::instance().resetLoginData();
        UserService::instance().set_current_uid(0);
    }
    vltest::RecordingUIService ui;
};

// Channel distance of two colours.
int distance(QColor a, QColor b) {
    return std::max({std::abs(a.red() - b.red()), std::abs(a.green() - b.green()), std::abs(a.blue() - b.blue())});
}

TEST_F(MainWindowXvfb, SitsByTheDesktopAndPaintsItsLayout) {
    QScreen* screen = QGuiApplication::primaryScreen();
    // Keyed by the desktop's logical size: 1844 x 1037, 1536 x 864 and
    // 960 x 540 are 1920 x 1080 at ratios 1.04, 1.25 and 2. Centred with 38
    // pixels of task bar below, then moved onto the screen where that put
    // the top above it.
    const struct {
        QSize screen;
        QRect window;
    } table[] = {
        {{1920, 1080}, {240, 0, 1440, 1042}},
        {{1366, 768}, {0, 0, 1366, 768}},
        {{1844, 1037}, {202, 0, 1440, 1037}},
        {{1536, 864}, {48, 0, 1440, 864}},
        {{960, 540}, {0, 0, 960, 540}},
    };
    const QRect* expected = nullptr;
    for (const auto& row : table)
        if (row.screen == screen->size()) expected = &row.window;
    if (expected == nullptr) GTEST_SKIP() << "no row for this screen size";

    MainWidget* window = app_startup::showMainWindow(uiPointer());
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    vltest::pumpFor(300);
    EXPECT_EQ(window->geometry(), *expected);
    EXPECT_TRUE(screen->availableGeometry().contains(window->frameGeometry()));

    const QImage shot = screen->grabWindow(0).toImage();
    ASSERT_FALSE(shot.isNull());
    // The grab is in the screen's pixels; widget positions are logical.
    const qreal ratio = screen->devicePixelRatio();
    auto pixelAt = [&](QWidget* widget, QPoint local) {
        const QPoint global = widget->mapToGlobal(local);
        return shot.pixelColor(static_cast<int>(std::lround(global.x() * ratio)),
                               static_cast<int>(std::lround(global.y() * ratio)));
    };
    TopWidget* bar = window->topWidget();
    auto* underline = bar->findChild<QFrame*>("btnRecommandLine");
    ASSERT_NE(underline, nullptr);
    GameAreaWidget* body = window->gameArea();
    const struct {
        const char* name;
        QWidget* widget;
        QPoint local;
        QColor colour;
    } points[] = {
        // The catalogue's white background, in the middle of its area.
        {"body", body, body->rect().center(), QColor("#FFFFFF")},
        // The title strip's gradient starts light blue at its left edge.
        {"title strip", bar, QPoint(4, 30), QColor("#EAF4FF")},
        // The selected tab's underline under "推荐".
        {"underline", underline, underline->rect().center(), QColor("#008FFF")},
    };
    for (const auto& p : points) {
        const QColor seen = pixelAt(p.widget, p.local);
        EXPECT_LE(distance(seen, p.colour), 8) << p.name << ": " << seen.name().toStdString();
    }
    EXPECT_GE(bar->height(), 80);
    EXPECT_LE(bar->height(), 90) << "the catalogue, not the title bar, takes the spare height";
}

// Whatever the width of the window (960 px at 200 % on a 1080-line screen),
// the title bar's parts each keep their own room inside the bar, signed out
// (the login button) and signed in (the wider account card).
TEST_F(MainWindowXvfb, TitleBarsPartsStayApart) {
    MainWidget* window = app_startup::showMainWindow(uiPointer());
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    vltest::pumpFor(300);
    auto text = [](const QRect& r) {
        return std::to_string(r.x()) + "," + std::to_string(r.y()) + " " + std::to_string(r.width()) + "x" +
               std::to_string(r.height());
    };

    TopWidget* bar = window->topWidget();
    const QRect barArea(bar->mapToGlobal(QPoint(0, 0)), bar->size());
    for (bool signedIn : {false, true}) {
        SCOPED_TRACE(signedIn ? "signed in" : "signed out");
        if (signedIn) {
            RESULT_AUTH_LOGIN login;
            login.uid = 4242;
            login.token = "tok";
            DataService::instance().setLoginData(login);
            UserService::instance().set_current_uid(login.uid);
            emit SignBridge::instance()->sigLogined();
        }
        vltest::pumpFor(100);
        const std::vector<const char*> names = {
            "labelLogo",   "btnRecommand", "btnGameLibrary", "btnMyGames", "frameSearch",
            signedIn ? "frameLogined" : "frameLogin", "btnMin", "btnClose"};
        std::vector<QRect> parts;
        for (const char* name : names) {
            auto* part = bar->findChild<QWidget*>(name);
            ASSERT_NE(part, nullptr) << name;
            EXPECT_TRUE(part->isVisible()) << name;
            const QRect r(part->mapToGlobal(QPoint(0, 0)), part->size());
            EXPECT_TRUE(barArea.contains(r)) << name << " at " << text(r) << ", the bar " << text(barArea);
            parts.push_back(r);
        }
        for (size_t i = 0; i < parts.size(); ++i)
            for (size_t j = i + 1; j < parts.size(); ++j)
                EXPECT_FALSE(parts[i].intersects(parts[j]))
                    << names[i] << " at " << text(parts[i]) << " overlaps " << names[j] << " at " << text(parts[j]);
        // The search box still holds its button, and left of it an edit
        // with room for its "搜索游戏" prompt (typed text never runs under
        // the button).
        auto* box = bar->findChild<QWidget*>("frameSearch");
        auto* go = bar->findChild<QWidget*>("btnSearch");
        QLineEdit* edit = bar->searchEdit();
        ASSERT_TRUE(box && go && edit);
        const QRect button(go->mapTo(box, QPoint(0, 0)), go->size());
        const QRect typing(edit->mapTo(box, QPoint(0, 0)), edit->size());
        EXPECT_TRUE(box->rect().contains(button)) << "搜索 at " << text(button) << " in " << text(box->rect());
        EXPECT_LT(typing.right(), button.left()) << "edit at " << text(typing) << ", 搜索 at " << text(button);
        EXPECT_GE(typing.width(), edit->fontMetrics().horizontalAdvance(edit->placeholderText()));
    }
}

TEST_F(MainWindowXvfb, TrayIsAvailableWithATrayProgram) {
    VL_REQUIRE_PROGRAM(trayer, "trayer");
    QProcess tray;
    tray.start(QString::fromStdString(trayer), QStringList());
    ASSERT_TRUE(tray.waitForStarted());
    EXPECT_TRUE(vltest::pumpUntil([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 5000));
    MainWidget* window = MainWidget::instance();
    EXPECT_TRUE(window->trayIcon()->isVisible());
    tray.terminate();
    tray.waitForFinished(2000);
}

}  // namespace

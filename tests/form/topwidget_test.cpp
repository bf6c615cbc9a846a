// The title bar over real widgets: tabs, search, account corner, VIP badge and
// window buttons; and the catalogue frame's shell.
#include <gtest/gtest.h>

#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

#include <memory>

#include "form/gameareawidget.h"
#include "form/images.h"
#include "form/signbridge.h"
#include "form/topwidget.h"
#include "http_biz/RequestData.h"
#include "service/data-service.h"
#include "service/user-service.h"
#include "support/log_capture.h"
#include "support/recording_ui_service.h"

namespace {

// Signed-out state, a recording UI service and a fixed clock for each test.
class TopWidgetTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Both services are process-wide and each holds a uid of its own, so clearing one would
        // leave the previous test's account in the other.
        DataService::instance().resetLoginData();
        DataService::instance().vipInfo = {};
        UserService::instance().set_current_uid(0);
        // The deleter does nothing because ui is a member of the fixture; an owning shared_ptr
        // would delete it a second time.
        setUIService(std::shared_ptr<IUIService>(&ui, [](IUIService*) {}));
        TopWidget::setClockForTest([this] { return now; });
    }
    void TearDown() override {
        // The clock lambda holds this and the UI service points at ui, so both hooks have to go
        // before the fixture is destroyed.
        TopWidget::setClockForTest(nullptr);
        setUIService(nullptr);
        DataService::instance().resetLoginData();
        UserService::instance().set_current_uid(0);
    }
    // Stores the uid in both services but emits nothing: a bar that already exists has to be told
    // through sigLogined, as the account corner test does, while the badge test signs in before
    // building its bar.
    static void signIn(int64_t uid) {
        RESULT_AUTH_LOGIN login;
        login.uid = uid;
        login.token = "tok";
        DataService::instance().setLoginData(login);
        UserService::instance().set_current_uid(uid);
    }

    vltest::RecordingUIService ui;
    int64_t now = 1'700'000'000;
};

// What the three tabs should look like. Both fields use the order of the names in expectLook: 0 is
// btnRecommand, 1 btnGameLibrary, 2 btnMyGames.
struct TabLook {
    int selected;  // index of the underline shown
    int weights[3];
};

// Asks isHidden rather than isVisible because the tab test never shows its bar, and a child of an
// unshown window does not count as visible. A failed ASSERT leaves this helper but not the test
// that called it.
void expectLook(TopWidget& bar, const TabLook& look, const char* step) {
    const char* tabs[3] = {"btnRecommand", "btnGameLibrary", "btnMyGames"};
    for (int i = 0; i < 3; ++i) {
        auto* tab = bar.findChild<QPushButton*>(tabs[i]);
        auto* line = bar.findChild<QFrame*>(QString(tabs[i]) + "Line");
        ASSERT_TRUE(tab && line) << tabs[i];
        EXPECT_EQ(!line->isHidden(), i == look.selected) << step << " underline " << i;
        EXPECT_TRUE(tab->styleSheet().contains(QString("font-weight: %1;").arg(look.weights[i])))
            << step << " tab " << i << ": " << tab->styleSheet().toStdString();
    }
}

TEST_F(TopWidgetTest, TabsSwitchTheirLookAndMyGamesNeedsASignedInUser) {
    TopWidget bar;
    QSignalSpy recommand(&bar, &TopWidget::recommand_clicked);
    QSignalSpy library(&bar, &TopWidget::gamelibray_clicked);
    QSignalSpy mine(&bar, &TopWidget::mygames_clicked);
    auto click = [&](const char* name) { bar.findChild<QPushButton*>(name)->click(); };

    expectLook(bar, {0, {500, 400, 400}}, "start");

    // The counts are running totals, as the spies are not cleared between steps: library stays at
    // 1 in the second row although that click went to btnRecommand. Unselected tabs start at
    // weight 400 and change to 450 with the first switch.
    const struct {
        const char* click;
        bool signedIn;
        TabLook look;
        int recommand, library, mine, loginDialogs;
    } steps[] = {
        {"btnGameLibrary", false, {1, {450, 500, 450}}, 0, 1, 0, 0},
        {"btnRecommand", false, {0, {500, 450, 450}}, 1, 1, 0, 0},
        // Signed out: only the login window, the look stays.
        {"btnMyGames", false, {0, {500, 450, 450}}, 1, 1, 0, 1},
        {"btnMyGames", true, {2, {450, 450, 500}}, 1, 1, 1, 1},
    };
    for (const auto& s : steps) {
        // Set before the click because the result of btnMyGames depends on it: uid 0 leads to the
        // login window, uid 42 to the signal and the new look.
        UserService::instance().set_current_uid(s.signedIn ? 42 : 0);
        click(s.click);
        expectLook(bar, s.look, s.click);
        EXPECT_EQ(recommand.count(), s.recommand) << s.click;
        EXPECT_EQ(library.count(), s.library) << s.click;
        EXPECT_EQ(mine.count(), s.mine) << s.click;
        EXPECT_EQ(ui.count("showLoginDlg"), static_cast<size_t>(s.loginDialogs)) << s.click;
    }
}

TEST_F(TopWidgetTest, SearchSendsTheKeywordUntrimmed) {
    TopWidget bar;
    QSignalSpy returned(&bar, &TopWidget::search_return_pressed);
    QSignalSpy changed(&bar, &TopWidget::search_keyword_changed);
    QLineEdit* edit = bar.searchEdit();
    for (const QString& text : {QString("  x "), QString()}) {
        edit->setText(text);
        QTest::keyClick(edit, Qt::Key_Return);
        // Stops the test before takeLast could run on an empty list. As takeLast also removes what
        // it returns, the second round passes only with a new signal.
        ASSERT_FALSE(returned.isEmpty());
        EXPECT_EQ(returned.takeLast().at(0).toString(), text);
    }
    edit->setText("abc");
    bar.findChild<QPushButton*>("btnSearch")->click();
    EXPECT_EQ(returned.takeLast().at(0).toString(), "abc");
    // "  x ", "", "abc": every change reaches the listeners.
    EXPECT_EQ(changed.count(), 3);
}

TEST_F(TopWidgetTest, AccountCornerFollowsTheLoginEventsWithTheFullId) {
    TopWidget bar;
    auto* loggedIn = bar.findChild<QFrame*>("frameLogined");
    auto* login = bar.findChild<QFrame*>("frameLogin");
    auto* id = bar.findChild<QLabel*>("labelId");
    EXPECT_TRUE(loggedIn->isHidden());
    EXPECT_FALSE(login->isHidden());

    // Above 32 bits: the low half alone would read 7.
    const int64_t uid = (int64_t{1} << 32) + 7;
    // The login has to be stored before the emit, since sigLogined carries no data itself. The
    // label then shows 4294967296 + 7 = 4294967303.
    signIn(uid);
    emit SignBridge::instance()->sigLogined();
    EXPECT_FALSE(loggedIn->isHidden());
    EXPECT_TRUE(login->isHidden());
    EXPECT_EQ(id->text(), "ID:4294967303");

    DataService::instance().resetLoginData();
    emit SignBridge::instance()->sigNotLogined();
    EXPECT_TRUE(loggedIn->isHidden());
    EXPECT_FALSE(login->isHidden());

    login->findChild<QPushButton*>("btnLogin")->click();
    EXPECT_EQ(ui.count("showLoginDlg"), 1u);
}

TEST_F(TopWidgetTest, VipBadgeHoldsUntilTheExpirySecond) {
    signIn(1234);
    TopWidget bar;
    auto* badge = bar.findChild<QLabel*>("labelVip");
    auto* id = bar.findChild<QLabel*>("labelId");
    // The badge needs is_vip to be exactly 1 and an expiry not earlier than the clock: now still
    // passes, now - 1 does not, and 0 or 2 fail even with 100 seconds left.
    const struct {
        const char* name;
        int isVip;
        int64_t expiresAt;
        bool shown;
    } cases[] = {
        {"no answer yet", 0, 0, false},
        {"expires this second", 1, now, true},
        {"expired a second ago", 1, now - 1, false},
        {"not a VIP, future expiry", 0, now + 100, false},
        {"is_vip 2", 2, now + 100, false},
    };
    for (const auto& c : cases) {
        DataService::instance().vipInfo.is_vip = c.isVip;
        DataService::instance().vipInfo.vip_expire_time = c.expiresAt;
        emit RequestData::instance()->sigGetUserInfoIsVipFinished();
        EXPECT_EQ(!badge->isHidden(), c.shown) << c.name;
        // The id label makes room for the badge: x is 68 with it and 48 without, while y and size
        // stay the same.
        EXPECT_EQ(id->geometry(), QRect(c.shown ? 68 : 48, 15, 72, 18)) << c.name;
    }
}

TEST_F(TopWidgetTest, WindowButtonsActOnTheWindowHoldingTheBar) {
    QWidget host;
    auto* layout = new QVBoxLayout(&host);
    auto* bar = new TopWidget(&host);
    layout->addWidget(bar);
    host.show();
    bar->findChild<QToolButton*>("btnClose")->click();
    EXPECT_FALSE(host.isVisible());
    // Closing has only hidden the host, which is not set to delete itself on close, so it can be
    // shown again for the second button.
    host.show();
    bar->findChild<QToolButton*>("btnMin")->click();
    EXPECT_TRUE(host.isMinimized());
}

// The title bar's, the catalogue frame's and the tray menu's drawn images.
TEST(ShellImages, EachResourceLoadsAtItsSize) {
    ensureImagesLoaded();
    // The entry :/images/icon_search has no suffix; QImage can load it all the same, because it
    // does not depend on a suffix to find the format.
    const struct {
        const char* path;
        QSize size;
    } cases[] = {
        {":/images/icons/min.png", {32, 32}},       {":/images/icons/min_hover.png", {32, 32}},
        {":/images/icons/min_pressed.png", {32, 32}}, {":/images/icons/close.png", {30, 30}},
        {":/images/icons/icon_vip.png", {20, 20}},  {":/images/logo.png", {160, 32}},
        {":/images/icon_search", {20, 20}},         {":/images/avatar.png", {32, 32}},
        {":/images/avatar_nor.png", {48, 48}},      {":/images/img_home_bg2.png", {400, 40}},
        {":/images/icons/shoping.png", {16, 16}},   {":/images/icons/identity.png", {16, 16}},
        {":/images/icons/icon_password.png", {16, 16}}, {":/images/icons/update.png", {16, 16}},
        {":/images/icons/website.png", {16, 16}},   {":/images/icons/feedback.png", {16, 16}},
        {":/images/icons/setting.png", {16, 16}},   {":/images/icons/about.png", {16, 16}},
        {":/images/icons/exit_process.png", {16, 16}},
    };
    for (const auto& c : cases) {
        QImage image(c.path);
        EXPECT_FALSE(image.isNull()) << c.path;
        EXPECT_EQ(image.size(), c.size) << c.path;
    }
}

TEST(GameAreaShell, NamedStyledAndLogsItsTeardown) {
    vltest::LogCapture log;
    {
        // Lives in an inner scope so that its destructor runs while log is still capturing.
        GameAreaWidget area;
        area.initView();
        EXPECT_EQ(area.objectName(), "GameAreaWidget");
        EXPECT_TRUE(area.styleSheet().contains("border-image: url(:/images/img_home_bg2.png)"));
        ASSERT_NE(area.pages(), nullptr);
        EXPECT_EQ(area.lastPage(), 0);
        area.unInit();
    }
    // The first pair comes from the explicit unInit. The destructor calls unInit again, so the
    // second pair stands between the destructor's own two lines.
    const std::vector<std::string> expected = {
        "GameAreaWidget::unInit() called",     "GameAreaWidget::unInit() completed",
        "GameAreaWidget destructor called",    "GameAreaWidget::unInit() called",
        "GameAreaWidget::unInit() completed",  "GameAreaWidget destructor completed",
    };
    // Keeps lines that begin with the class name (rfind at position 0 is a prefix test), so other
    // logging cannot disturb the compared order.
    std::vector<std::string> seen;
    for (const auto& line : log.lines())
        if (line.rfind("GameAreaWidget", 0) == 0) seen.push_back(line);
    EXPECT_EQ(seen, expected);
}

}  // namespace

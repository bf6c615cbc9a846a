// The main window over real widgets: geometry, tray menu and tool tip, the
// close policy over a temporary "config.json" without a game or a queue, tray
// exit, shutdown and drag. The close policy with a real play window and the
// real game session manager runs on Xvfb (tests/playwin). Here a UI service
// double reports a registered play window for the tray exit, which only
// hands it to the close hook.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDesktopWidget>
#include <QEventLoop>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QUrlQuery>

#include <memory>
#include <string>

#include "common/app_config.h"
#include "form/gameareawidget.h"
#include "form/mainwidget.h"
#include "form/shell_timings.h"
#include "form/topwidget.h"
#include "http_biz/RequestData.h"
#include "service/data-service.h"
#include "service/event_service.h"
#include "service/ui-service.h"
#include "service/user-service.h"
#include "support/log_capture.h"
#include "support/modal_driver.h"
#include "support/qt_pump.h"
#include "support/recording_ui_service.h"
#include "support/temp_data_dir.h"
#include "support/shell_timings_override.h"
#include "support/url_capture.h"

namespace {

// A UI service whose registered play window the test sets.
class ShellUiService : public vltest::RecordingUIService {
public:
    GameDisplayWidget* game = nullptr;
    GameDisplayWidget* getGameWindow() override { return game; }
    void setGameWindow(GameDisplayWidget* window) override { game = window; }
};

GameDisplayWidget* fakePlayWindow() {
    static int token = 0;
    return reinterpret_cast<GameDisplayWidget*>(&token);
}

class MainWidgetTest : public vltest::DataDirTest {
protected:
    void SetUp() override {
        setUIService(std::shared_ptr<IUIService>(&ui, [](IUIService*) {}));
        // Closing the play window unregisters it, as the real one does.
        UIService::setPlayWindowCloser([this](GameDisplayWidget*) {
            ++playCloses;
            ui.game = nullptr;
        });
        window = MainWidget::instance();
        window->show();
    }
    void TearDown() override {
        // A fresh window per test: the exiting flag and the tray state stay
        // with the one instance otherwise.
        delete MainWidget::existing();
        UIService::setPlayWindowCloser(nullptr);
        setUIService(nullptr);
    }

    void writeConfig(const std::string& text) { vltest::writeFile(getConfigPath(), text); }

    // Sends one close to the window; true when the close was accepted.
    bool closeOnce() {
        QCloseEvent event;
        QApplication::sendEvent(window, &event);
        return event.isAccepted();
    }

    ShellUiService ui;
    MainWidget* window = nullptr;
    int playCloses = 0;
};

TEST_F(MainWidgetTest, OffscreenGeometryFollowsTheDesktop) {
    // Offscreen desktop is 800 x 600: the window takes all of it. Centring
    // it over 38 pixels of task bar would put its top 19 pixels above the
    // screen; it is kept on the screen instead, as on any desktop smaller
    // than 1440 x 1042 + 38.
    const QSize desktop = QApplication::desktop()->size();
    const int w = std::min(desktop.width(), 1440);
    const int h = std::min(desktop.height(), 1042);
    EXPECT_EQ(window->geometry(), QRect((desktop.width() - w) / 2, std::max(0, (desktop.height() - h - 38) / 2), w, h));
    EXPECT_EQ(window->windowTitle(), "Velaro云电脑");
    EXPECT_TRUE(window->windowFlags() & Qt::FramelessWindowHint);
    EXPECT_EQ(window->gameArea()->objectName(), "GameAreaWidget");
    EXPECT_EQ(window->gameArea()->minimumWidth(), 720);
}

TEST_F(MainWidgetTest, TrayMenuHasNineActionsAndThreeSeparatorsInOrder) {
    QMenu* menu = window->trayMenu();
    ASSERT_NE(menu, nullptr);
    const QStringList expected = {"商店", "实名认证", "设置密码", "检查更新", "访问官网", "反馈问题", "-",
                                  "程序设置", "-", "关于我们", "-", "退出"};
    QStringList seen;
    for (QAction* action : menu->actions()) {
        seen << (action->isSeparator() ? QString("-") : action->text());
        if (!action->isSeparator()) {
            EXPECT_FALSE(action->icon().isNull()) << action->text().toStdString();
        }
    }
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(window->trayIcon()->contextMenu(), menu);
}

TEST_F(MainWidgetTest, TrayToolTipFollowsBothLoginEvents) {
    QSystemTrayIcon* tray = window->trayIcon();
    DataService::instance().resetLoginData();
    UserService::instance().set_current_uid(0);
    EventService::instance()->publishLoginOutEvent(0);
    EXPECT_EQ(tray->toolTip(), "Velaro云电脑");

    window->hide();
    UserService::instance().set_current_uid(5000000001);
    EventService::instance()->publishLoginEvent(0, "ok", 5000000001);
    EXPECT_EQ(tray->toolTip(), "VL:5000000001\nVelaro云电脑");
    EXPECT_TRUE(window->isVisible()) << "a sign-in shows the window";

    // The data store's uid stands in when the user service has none yet.
    UserService::instance().set_current_uid(0);
    RESULT_AUTH_LOGIN login;
    login.uid = 77;
    login.token = "t";
    DataService::instance().setLoginData(login);
    EventService::instance()->publishLoginOutEvent(0);
    EXPECT_EQ(tray->toolTip(), "VL:77\nVelaro云电脑");

    DataService::instance().resetLoginData();
    EventService::instance()->publishLoginOutEvent(401);
    EXPECT_EQ(tray->toolTip(), "Velaro云电脑");
}

TEST_F(MainWidgetTest, OnlyADoubleClickTogglesTheWindow) {
    for (auto reason : {QSystemTrayIcon::Trigger, QSystemTrayIcon::Context, QSystemTrayIcon::MiddleClick,
                        QSystemTrayIcon::Unknown}) {
        window->onTrayIconActivated(reason);
        EXPECT_TRUE(window->isVisible()) << reason;
    }
    window->onTrayIconActivated(QSystemTrayIcon::DoubleClick);
    EXPECT_FALSE(window->isVisible());
    window->onTrayIconActivated(QSystemTrayIcon::Trigger);
    EXPECT_FALSE(window->isVisible());
    window->onTrayIconActivated(QSystemTrayIcon::DoubleClick);
    EXPECT_TRUE(window->isVisible());
    window->showMinimized();
    window->hide();
    window->onTrayIconActivated(QSystemTrayIcon::DoubleClick);
    EXPECT_TRUE(window->isVisible());
    EXPECT_FALSE(window->isMinimized());
}

TEST_F(MainWidgetTest, FailedRequestsBecomeTwoSecondToasts) {
    ui.clear();
    emit RequestData::instance()->sigRequestFailed(500, "服务器繁忙", QByteArray("<html>"), "RequestData::x::");
    emit RequestData::instance()->sigRequestFailed(0, "", QByteArray(), "RequestData::y::");
    const auto toasts = ui.toasts();
    ASSERT_EQ(toasts.size(), 2u);
    EXPECT_EQ(toasts[0].text, "服务器繁忙");
    EXPECT_EQ(toasts[0].durationMs, 2000);
    EXPECT_EQ(toasts[1].text, "");
}

TEST_F(MainWidgetTest, DraggingMovesTheWindow) {
    const QPoint start = window->pos();
    const QPoint press(500, 300);
    QMouseEvent down(QEvent::MouseButtonPress, press, window->mapToGlobal(press), Qt::LeftButton, Qt::LeftButton,
                     Qt::NoModifier);
    QApplication::sendEvent(window, &down);
    const QPoint to = window->mapToGlobal(press) + QPoint(30, 40);
    QMouseEvent move(QEvent::MouseMove, window->mapFromGlobal(to), to, Qt::NoButton, Qt::LeftButton,
                     Qt::NoModifier);
    QApplication::sendEvent(window, &move);
    QMouseEvent up(QEvent::MouseButtonRelease, press, to, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(window, &up);
    EXPECT_EQ(window->pos(), start + QPoint(30, 40));
    // Released: a move without the button does not drag.
    QMouseEvent stray(QEvent::MouseMove, QPoint(1, 1), window->mapToGlobal(QPoint(1, 1)), Qt::NoButton,
                      Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(window, &stray);
    EXPECT_EQ(window->pos(), start + QPoint(30, 40));
}

// --- close policy ----------------------------------------------------------

// What one close did, in a form a table can state.
struct CloseOutcome {
    bool accepted;
    bool visible;
    std::string asked;  // text of the question, "" when none
};

// No play window and no queue: the policy and its question alone.
struct PolicyCase {
    const char* name;
    const char* config;  // null: no config.json
    const char* answer;  // the button for the ask dialog ("btnOk", "btnCancel", "escape"), else none
    bool remember;
    CloseOutcome expected;
    const char* stored;  // expected close_exit_process afterwards, null: not written
};

class ClosePolicyTest : public MainWidgetTest, public ::testing::WithParamInterface<PolicyCase> {};

TEST_P(ClosePolicyTest, ActsByPolicy) {
    const PolicyCase& c = GetParam();
    if (c.config != nullptr) writeConfig(c.config);
    ui.clear();

    std::string asked;
    const std::string answer = c.answer != nullptr ? c.answer : "";
    if (!answer.empty()) {
        vltest::ModalDriver::answerNext(answer == "escape" ? QString() : QString::fromStdString(answer),
                                        [&](QWidget* dialog) {
                                            if (auto* msg = dialog->findChild<QLabel*>("labelMsg"))
                                                asked = msg->text().toStdString();
                                            if (c.remember) vltest::tickRemember(dialog);
                                        });
    }
    const bool accepted = closeOnce();
    EXPECT_EQ(accepted, c.expected.accepted);
    EXPECT_EQ(window->isVisible(), c.expected.visible);
    EXPECT_EQ(asked, c.expected.asked);
    EXPECT_EQ(ui.count("showConfirmDlg"), 0u) << "only a game or the queue asks for force";
    EXPECT_EQ(ui.count("hideQueueDlg"), 0u);
    const std::string config = vltest::readFile(getConfigPath());
    if (c.stored != nullptr) {
        EXPECT_NE(config.find(std::string("\"close_exit_process\"")), std::string::npos) << config;
        EXPECT_EQ(AppConfig::instance().getCloseExitProcess(), std::stoi(c.stored));
    }
    vltest::pumpFor(200);
    EXPECT_EQ(playCloses, 0);
}

const char* const kAsk = "是否退出程序？";

INSTANTIATE_TEST_SUITE_P(
    Table, ClosePolicyTest,
    ::testing::Values(
        // Asking: missing, invalid, wrong type and 0 all ask.
        PolicyCase{"MissingAsksExit", nullptr, "btnOk", false, {true, true, kAsk}, nullptr},
        PolicyCase{"InvalidAsksCancel", "{not json", "btnCancel", false, {false, false, kAsk}, nullptr},
        PolicyCase{"WrongTypeAsksEscape", "{\"close_exit_process\":\"x\"}", "escape", false, {false, false, kAsk},
                   nullptr},
        PolicyCase{"ZeroRememberExitStores1", "{\"close_exit_process\":0}", "btnOk", true, {true, true, kAsk}, "1"},
        PolicyCase{"ZeroRememberCancelStores2", "{\"close_exit_process\":0}", "btnCancel", true,
                   {false, false, kAsk}, "2"},
        // Policy 1 exits without a question, policy 2 goes to the tray.
        PolicyCase{"OneExits", "{\"close_exit_process\":1}", nullptr, false, {true, true, ""}, nullptr},
        PolicyCase{"TwoHides", "{\"close_exit_process\":2}", nullptr, false, {false, false, ""}, nullptr}),
    [](const ::testing::TestParamInfo<PolicyCase>& info) { return std::string(info.param.name); });

// Runs the event loop until the application quits; false after `ms`.
bool quitsWithin(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, [&] { loop.exit(99); });
    return loop.exec() == 0;
}

// A quit() leaves the thread's "quit now" mark set, and every later event
// loop (a modal dialog's too) would return at once; the application's own
// loop clears it on the way out.
void clearQuit() {
    QTimer::singleShot(0, [] { QCoreApplication::exit(0); });
    QCoreApplication::exec();
}

TEST_F(MainWidgetTest, TrayExitWithAGameClosesItThenQuitsAcceptingClosesMeanwhile) {
    writeConfig("{\"close_exit_process\":0}");
    ui.game = fakePlayWindow();
    UiTimings quick;
    quick.exitPlayCloseMs = 10;
    quick.exitQuitMs = 10;
    vltest::ScopedShellTimings timings(quick);
    vltest::LogCapture log;
    window->onExit();
    EXPECT_TRUE(log.contains("MainWidget::onExit() called - starting cleanup"));
    EXPECT_TRUE(closeOnce()) << "no question while exiting";
    EXPECT_EQ(playCloses, 0);
    EXPECT_TRUE(quitsWithin(5000));
    EXPECT_EQ(playCloses, 1);
    clearQuit();
}

TEST_F(MainWidgetTest, TrayExitWithoutAGameQuitsAtOnce) {
    window->onExit();
    // quit() reached no loop yet; the flag stays and every close is accepted.
    EXPECT_TRUE(closeOnce());
    EXPECT_TRUE(window->isExiting());
    clearQuit();
}

TEST_F(MainWidgetTest, VisitWebsiteOpensTheWebHostOnly) {
    vltest::UrlCapture capture;
    window->onVisitWebsite();
    ASSERT_EQ(capture.urls.size(), 1u);
    const QUrl url = capture.urls[0];
    EXPECT_EQ(url.scheme(), "https");
    EXPECT_EQ(url.host(), QUrl(QString::fromStdString(AppConfig::instance().getWebBaseUrl())).host());
    EXPECT_TRUE(url.path().isEmpty());
}

TEST_F(MainWidgetTest, AccountEntriesWithoutAUserOpenTheLogin) {
    UserService::instance().set_current_uid(0);
    ui.clear();
    window->onRealNameAuth();
    window->onSetPassword();
    EXPECT_EQ(ui.count("showLoginDlg"), 2u);
    window->onShoping();
    EXPECT_EQ(ui.count("openShopPage"), 1u);
}

TEST_F(MainWidgetTest, ConfirmedRechargeOpensThePayPageAndBringsTheWindowBack) {
    vltest::UrlCapture capture;
    UserService::instance().set_current_uid(123);
    RESULT_AUTH_LOGIN login;
    login.uid = 123;
    login.token = "tok";
    DataService::instance().setLoginData(login);
    window->hide();
    vltest::ModalDriver::answerNext("btnOk");
    UIService::instance()->showRechargeDlg();
    ASSERT_EQ(capture.urls.size(), 1u);
    EXPECT_EQ(capture.urls[0].path(), "/pay_pc/index.html");
    EXPECT_EQ(QUrlQuery(capture.urls[0]).queryItemValue("uid"), "123");
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(vltest::pumpUntil([&] { return QApplication::activeWindow() == window; }, 2000));
    UserService::instance().set_current_uid(0);
    DataService::instance().resetLoginData();
}

TEST_F(MainWidgetTest, ShutdownRunsOnceAndDropsTheTray) {
    vltest::LogCapture log;
    window->shutdownApplication();
    window->shutdownApplication();
    EXPECT_EQ(log.count("MainWidget::shutdownApplication()"), 1u);
    EXPECT_EQ(log.count("GameAreaWidget::unInit() called"), 1u);
    EXPECT_EQ(window->trayIcon(), nullptr);
    EXPECT_EQ(window->trayMenu(), nullptr);
    EXPECT_FALSE(window->isVisible());
    EXPECT_TRUE(window->isExiting());
    delete window;
    EXPECT_EQ(log.count("MainWidget::shutdownApplication()"), 1u) << "the destructor's call does nothing";
    EXPECT_EQ(MainWidget::existing(), nullptr);
}

TEST(ShellTimings, RealValuesArePinned) {
    const UiTimings real;
    EXPECT_EQ(real.failureToastMs, 2000);
    EXPECT_EQ(real.trayNoticeMs, 2000);
    EXPECT_EQ(real.deferredCloseMs, 50);
    EXPECT_EQ(real.recloseMs, 100);
    EXPECT_EQ(real.exitPlayCloseMs, 100);
    EXPECT_EQ(real.exitQuitMs, 100);
}

}  // namespace

// The main window over real widgets: geometry, tray menu and tool tip, the
// close policy over a temporary "config.json", tray exit, shutdown and drag.
// The game session manager and the play window are not in the tree yet: a
// test double of the UI service reports a play window and the queue state,
// and the close hooks count.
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

// A UI service whose play window and queue state the test sets.
class ShellUiService : public vltest::RecordingUIService {
public:
    GameDisplayWidget* game = nullptr;
    bool queueing = false;
    GameDisplayWidget* getGameWindow() override { return game; }
    void setGameWindow(GameDisplayWidget* window) override { game = window; }
    bool isQueueDlgVisible() override { return queueing; }
    void hideQueueDlg() override {
        queueing = false;
        RecordingUIService::hideQueueDlg();
    }
};

GameDisplayWidget* fakePlayWindow() {
    static int token = 0;
    return reinterpret_cast<GameDisplayWidget*>(&token);
}

class MainWidgetTest : public vltest::DataDirTest {
protected:
    void SetUp() override {
        setUIService(std::shared_ptr<IUIService>(&ui, [](IUIService*) {}));
        MainWidget::setQueueLeaver([this] { ++dequeues; });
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
        MainWidget::setQueueLeaver(nullptr);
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
    int dequeues = 0;
    int playCloses = 0;
};

TEST_F(MainWidgetTest, OffscreenGeometryFollowsTheDesktop) {
    // Offscreen desktop is 800 x 600: the window takes all of it and sits 19
    // pixels above the top, as on any desktop smaller than 1440 x 1042 + 38.
    const QSize desktop = QApplication::desktop()->size();
    const int w = std::min(desktop.width(), 1440);
    const int h = std::min(desktop.height(), 1042);
    EXPECT_EQ(window->geometry(), QRect((desktop.width() - w) / 2, (desktop.height() - h - 38) / 2, w, h));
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
    int dequeues;
    std::string asked;  // text of the question, "" when none
};

struct PolicyCase {
    const char* name;
    const char* config;  // null: no config.json
    bool game;
    bool queueing;
    const char* answer;  // the button for the ask dialog or the confirm answer ("ok"/"no")
    bool remember;
    CloseOutcome expected;
    const char* stored;  // expected close_exit_process afterwards, null: not written
    bool deferred;       // the deferred close sequence starts
};

class ClosePolicyTest : public MainWidgetTest, public ::testing::WithParamInterface<PolicyCase> {};

TEST_P(ClosePolicyTest, ActsByPolicyGameAndQueue) {
    const PolicyCase& c = GetParam();
    if (c.config != nullptr) writeConfig(c.config);
    ui.game = c.game ? fakePlayWindow() : nullptr;
    ui.queueing = c.queueing;
    ui.confirmAnswer = std::string(c.answer) == "ok";
    ui.clear();

    std::string asked;
    const bool usesDialog = std::string(c.answer) == "btnOk" || std::string(c.answer) == "btnCancel" ||
                            std::string(c.answer) == "escape";
    if (usesDialog) {
        vltest::ModalDriver::answerNext(std::string(c.answer) == "escape" ? QString() : QString(c.answer),
                                        [&](QWidget* dialog) {
                                            if (auto* msg = dialog->findChild<QLabel*>("labelMsg"))
                                                asked = msg->text().toStdString();
                                            if (c.remember) vltest::tickRemember(dialog);
                                        });
    }
    const bool accepted = closeOnce();
    if (!usesDialog) {
        // "confirm|<title>|<text>|<ok>|<cancel>": the text is the third field.
        for (const auto& line : ui.lines()) {
            const QStringList fields = QString::fromStdString(line).split('|');
            if (fields.size() == 5 && fields[0] == "confirm") asked = fields[2].toStdString();
        }
    }
    EXPECT_EQ(accepted, c.expected.accepted);
    EXPECT_EQ(window->isVisible(), c.expected.visible);
    EXPECT_EQ(dequeues, c.expected.dequeues);
    EXPECT_EQ(asked, c.expected.asked);
    if (c.expected.dequeues > 0) {
        EXPECT_EQ(ui.count("hideQueueDlg"), 1u);
    }
    const std::string config = vltest::readFile(getConfigPath());
    if (c.stored != nullptr) {
        EXPECT_NE(config.find(std::string("\"close_exit_process\"")), std::string::npos) << config;
        EXPECT_EQ(AppConfig::instance().getCloseExitProcess(), std::stoi(c.stored));
    }
    if (c.deferred) {
        // The play window closes 50 ms later, and the window's re-close 100 ms
        // after that asks again under policy 0 (cancelled here) or goes through.
        if (c.config != nullptr && std::string(c.config).find(":0") != std::string::npos)
            vltest::ModalDriver::answerNext("btnCancel");
        EXPECT_TRUE(vltest::pumpUntil([&] { return playCloses == 1; }, 5000));
        vltest::pumpFor(300);
    }
    EXPECT_EQ(playCloses, c.deferred ? 1 : 0);
    ui.game = nullptr;
}

const char* const kAsk = "是否退出程序？";
const char* const kAskGame = "检测到游戏正在运行，是否退出程序？";
const char* const kAskQueue = "检测到正在排队中，是否退出程序？";
const char* const kForceGame = "检测到游戏正在运行，是否强制退出程序？";
const char* const kForceQueue = "检测到正在排队中，是否强制退出程序？";

INSTANTIATE_TEST_SUITE_P(
    Table, ClosePolicyTest,
    ::testing::Values(
        // Asking: missing, invalid, wrong type and 0 all ask.
        PolicyCase{"MissingAsksExit", nullptr, false, false, "btnOk", false, {true, true, 0, kAsk}, nullptr, false},
        PolicyCase{"InvalidAsksCancel", "{not json", false, false, "btnCancel", false, {false, false, 0, kAsk},
                   nullptr, false},
        PolicyCase{"WrongTypeAsksEscape", "{\"close_exit_process\":\"x\"}", false, false, "escape", false,
                   {false, false, 0, kAsk}, nullptr, false},
        PolicyCase{"ZeroRememberExitStores1", "{\"close_exit_process\":0}", false, false, "btnOk", true,
                   {true, true, 0, kAsk}, "1", false},
        PolicyCase{"ZeroRememberCancelStores2", "{\"close_exit_process\":0}", false, false, "btnCancel", true,
                   {false, false, 0, kAsk}, "2", false},
        PolicyCase{"ZeroQueueExitDequeues", "{\"close_exit_process\":0}", false, true, "btnOk", false,
                   {true, true, 1, kAskQueue}, nullptr, false},
        PolicyCase{"ZeroGameExitDefers", "{\"close_exit_process\":0}", true, true, "btnOk", false,
                   {false, true, 1, kAskGame}, nullptr, true},
        // Policy 1: exit, but a game or the queue asks for force.
        PolicyCase{"OneExits", "{\"close_exit_process\":1}", false, false, "ok", false, {true, true, 0, ""},
                   nullptr, false},
        PolicyCase{"OneGameDeclined", "{\"close_exit_process\":1}", true, false, "no", false,
                   {false, true, 0, kForceGame}, nullptr, false},
        PolicyCase{"OneGameConfirmedDefers", "{\"close_exit_process\":1}", true, true, "ok", false,
                   {false, true, 0, kForceGame}, nullptr, true},
        PolicyCase{"OneQueueDeclined", "{\"close_exit_process\":1}", false, true, "no", false,
                   {false, true, 0, kForceQueue}, nullptr, false},
        PolicyCase{"OneQueueConfirmedDequeues", "{\"close_exit_process\":1}", false, true, "ok", false,
                   {true, true, 1, kForceQueue}, nullptr, false},
        // Policy 2: to the tray, whatever runs.
        PolicyCase{"TwoHides", "{\"close_exit_process\":2}", false, false, "ok", false, {false, false, 0, ""},
                   nullptr, false},
        PolicyCase{"TwoHidesWithAGame", "{\"close_exit_process\":2}", true, true, "ok", false,
                   {false, false, 0, ""}, nullptr, false}),
    [](const ::testing::TestParamInfo<PolicyCase>& info) { return std::string(info.param.name); });

TEST_F(MainWidgetTest, DeferredCloseClosesThePlayWindowThenAsksAgainPlainly) {
    writeConfig("{\"close_exit_process\":0}");
    ui.game = fakePlayWindow();
    std::string first, second;
    vltest::ModalDriver::answerNext("btnOk", [&](QWidget* d) {
        first = d->findChild<QLabel*>("labelMsg")->text().toStdString();
        // The second question comes from the re-close 150 ms later.
        vltest::ModalDriver::answerNext("btnCancel", [&](QWidget* d2) {
            second = d2->findChild<QLabel*>("labelMsg")->text().toStdString();
        });
    });
    EXPECT_FALSE(closeOnce());
    EXPECT_EQ(playCloses, 0) << "the play window closes 50 ms later, not at once";
    ASSERT_TRUE(vltest::pumpUntil([&] { return !second.empty(); }, 5000));
    EXPECT_EQ(first, kAskGame);
    EXPECT_EQ(playCloses, 1);
    EXPECT_EQ(second, kAsk);
    EXPECT_FALSE(window->isVisible()) << "cancel hides to the tray";
}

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

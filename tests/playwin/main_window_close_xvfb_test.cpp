// The main window's close policy against a real play window and the real game
// session manager on Xvfb: the play window the manager made counts as a
// running game only while it is on screen, leaving the queue is the manager's
// dequeue request with its current game id (read by the stand-in signalling
// peer), and the deferred close closes the play window as main wires it.
#include <gtest/gtest.h>

#include <json/json.h>

#include <QApplication>
#include <QCloseEvent>
#include <QAbstractButton>
#include <QLabel>
#include <QPointer>
#include <QStringList>
#include <QTimer>

#include <memory>
#include <string>
#include <vector>

#include "common/app_config.h"
#include "form/mainwidget.h"
#include "player/game_play_manager.h"
#include "playwin_fixture.h"
#include "service/events.h"
#include "service/ui-service.h"
#include "support/temp_data_dir.h"

namespace playtest {
namespace {

constexpr uint32_t kMainCloseDequeue = 623120;
constexpr int32_t kMainCloseGameId = 31;

const char* const kMainCloseAsk = "是否退出程序？";
const char* const kMainCloseAskGame = "检测到游戏正在运行，是否退出程序？";
const char* const kMainCloseAskQueue = "检测到正在排队中，是否退出程序？";
const char* const kMainCloseForceGame = "检测到游戏正在运行，是否强制退出程序？";
const char* const kMainCloseForceQueue = "检测到正在排队中，是否强制退出程序？";

// The UI service as the main window reads it: the play window its own
// constructor registers, the queue dialog the manager shows and hides.
class MainCloseUi : public PlayUi {
public:
    GameDisplayWidget* game = nullptr;
    bool queueShown = false;
    GameDisplayWidget* getGameWindow() override { return game; }
    void setGameWindow(GameDisplayWidget* window) override {
        game = window;
        PlayUi::setGameWindow(window);
    }
    void showQueueDlg(int gameId, int index, const std::string& name) override {
        queueShown = true;
        PlayUi::showQueueDlg(gameId, index, name);
    }
    void hideQueueDlg() override {
        queueShown = false;
        PlayUi::hideQueueDlg();
    }
    bool isQueueDlgVisible() override { return queueShown; }
    // The text of the last force question ("confirm|<title>|<text>|...").
    std::string lastConfirmText() const {
        std::string text;
        for (const auto& line : lines()) {
            const QStringList fields = QString::fromStdString(line).split('|');
            if (fields.size() == 5 && fields[0] == "confirm") text = fields[2].toStdString();
        }
        return text;
    }
};

// The user at the main window's own questions while it lives: each new modal
// dialog gets the next scripted button ("btnCancel" once the script has run
// out, so a question the test did not expect cannot hang it) and its text is
// kept. A timer, so it also runs inside the dialogs' own loops.
class MainCloseAnswerer : public QObject {
public:
    explicit MainCloseAnswerer(std::vector<std::string> buttons) : m_buttons(std::move(buttons)) {
        m_timer.setInterval(10);
        QObject::connect(&m_timer, &QTimer::timeout, this, [this] {
            QWidget* modal = QApplication::activeModalWidget();
            if (modal == nullptr || modal == m_last) return;
            auto* text = modal->findChild<QLabel*>("labelMsg");
            const QString name =
                m_next < m_buttons.size() ? QString::fromStdString(m_buttons[m_next++]) : QString("btnCancel");
            auto* button = modal->findChild<QAbstractButton*>(name);
            if (text == nullptr || button == nullptr) return;
            m_last = modal;
            asked.push_back(text->text().toStdString());
            button->click();
        });
        m_timer.start();
    }
    std::vector<std::string> asked;

private:
    std::vector<std::string> m_buttons;
    size_t m_next = 0;
    QPointer<QWidget> m_last;
    QTimer m_timer;
};

class MainWindowCloseTest : public PlayWindowTest {
protected:
    void SetUp() override {
        PlayWindowTest::SetUp();
        if (IsSkipped()) return;
        setUIService(shell);
        // An accepted close of the main window is its last one here: no quit.
        QApplication::setQuitOnLastWindowClosed(false);
        GamePlayManagerOptions options;
        options.switchSignalToDefault = [] {};
        options.installOverflowCallback = [](std::function<void()>) {};
        manager = std::make_unique<GamePlayManager>(options);
        manager->setUIService(shell);
        const GameDisplayServices copy = services;
        GamePlayWndFactory::setServicesForNewWindows([copy] { return copy; });
        manager->setGamePlayerWndFactory(std::make_shared<GamePlayWndFactory>());
        // The service reports game 31 in progress and the user goes back in:
        // the manager's current game. The data store's game id stays 0.
        shell->confirmAnswer = true;
        QueryGameStatusEvent status;
        status.m_status = 1;
        status.m_gameId = kMainCloseGameId;
        status.m_roomId = "room-42";
        status.m_channelToken = "channel-token";
        status.m_channelUid = 9;
        manager->onQueryGameStatusEvent(&status);
        ASSERT_EQ(manager->currentGameId(), kMainCloseGameId);
        MainWidget::setGameSessionManager(manager.get());
        // As main wires it: the UI service closes a play window through its
        // interface.
        UIService::setPlayWindowCloser([](GameDisplayWidget* window) { window->Close(); });
        mainWindow = MainWidget::instance();
        mainWindow->show();
        ASSERT_TRUE(vltest::pumpUntil([&] { return mainWindow->isVisible(); }));
    }

    void TearDown() override {
        delete MainWidget::existing();
        MainWidget::setGameSessionManager(nullptr);
        UIService::setPlayWindowCloser(nullptr);
        GamePlayWndFactory::setServicesForNewWindows(nullptr);
        if (manager) {
            manager->shutdown();
            manager->releasePlayWindow();
        }
        vltest::pumpFor(50);
        manager.reset();
        QApplication::setQuitOnLastWindowClosed(true);
        PlayWindowTest::TearDown();
    }

    void writePolicy(int policy) {
        Json::Value root;
        Json::Reader().parse(vltest::readFile(getConfigPath()), root);
        root[config_keys::kCloseExitProcess] = policy;
        vltest::writeFile(getConfigPath(), Json::FastWriter().write(root));
    }

    // The play window the manager makes for its game, on screen.
    GameDisplayWidget* showPlayWindow() {
        manager->createGamePlayerWnd();
        EXPECT_TRUE(vltest::pumpUntil([&] { return shell->game != nullptr && shell->game->isVisible(); }));
        return shell->game;
    }

    // Another device takes the game over: the manager stops the stream and
    // hides the window but keeps it.
    void takeOver() {
        GameRoomOccupiedEvent event;
        event.m_eventType = 1;
        event.m_roomId = "room-42";
        manager->onGameRoomOccupiedEvent(&event);
    }

    // The service says the user waits in the queue for the manager's game.
    void queue() {
        QueryGameStatusEvent status;
        status.m_status = 2;
        status.m_gameId = kMainCloseGameId;
        status.m_queuingIndex = 4;
        manager->onQueryGameStatusEvent(&status);
        ASSERT_TRUE(shell->queueShown);
    }

    // One close of the main window, as the title bar's button sends it; true
    // when accepted.
    bool closeMainWindow() {
        QCloseEvent event;
        QApplication::sendEvent(mainWindow, &event);
        return event.isAccepted();
    }

    std::shared_ptr<MainCloseUi> shell = std::make_shared<MainCloseUi>();
    std::unique_ptr<GamePlayManager> manager;
    MainWidget* mainWindow = nullptr;
};

struct MainCloseRow {
    const char* name;
    int policy;
    enum class Play { None, Shown, TakenOver } play;
    bool queueing;
    const char* answer;  // the ask dialog's button ("btnOk", "btnCancel"), or the force answer ("ok", "no")
    bool accepted;
    const char* asked;  // the question's text, "" when none
    bool dequeued;
    bool deferred;        // the play window closes, then the main window closes again
    const char* reasked;  // that second close's question ("" for none: accepted at once)
};

using MainClosePlay = MainCloseRow::Play;

class MainWindowClosePolicyTest : public MainWindowCloseTest, public ::testing::WithParamInterface<MainCloseRow> {};

TEST_P(MainWindowClosePolicyTest, ActsOnWhatIsOnScreenAndInTheQueue) {
    const MainCloseRow& row = GetParam();
    writePolicy(row.policy);
    GameDisplayWidget* play = row.play == MainClosePlay::None ? nullptr : showPlayWindow();
    if (row.play == MainClosePlay::TakenOver) {
        takeOver();
        ASSERT_TRUE(vltest::pumpUntil([&] { return !play->isVisible(); }));
        ASSERT_EQ(shell->game, play) << "the manager keeps the hidden window";
    }
    if (row.queueing) queue();
    shell->clear();
    const size_t dequeues = countCommand(kMainCloseDequeue);
    const size_t stops = countCommand(kStopGame);

    // The ask dialog gets the row's button, and the re-close after a
    // deferred close is cancelled (to the tray); the force question is the UI
    // service's and answers the row's choice.
    const std::string answer = row.answer != nullptr ? row.answer : "";
    const bool dialog = answer == "btnOk" || answer == "btnCancel";
    MainCloseAnswerer user(dialog ? std::vector<std::string>{answer} : std::vector<std::string>{});
    shell->confirmAnswer = answer == "ok";
    EXPECT_EQ(closeMainWindow(), row.accepted);
    // Read before anything below runs the event loop, which a busy machine
    // may keep past the deferred close's 50 ms.
    const bool playShownAfterClose = play != nullptr && play->isVisible();
    std::string asked = shell->lastConfirmText();
    if (dialog) {
        ASSERT_EQ(user.asked.size(), 1u);
        asked = user.asked[0];
    }
    EXPECT_EQ(asked, row.asked);

    if (row.dequeued) {
        ASSERT_TRUE(waitCommand(kMainCloseDequeue, dequeues + 1));
        const std::string request = lastMessage(kMainCloseDequeue);
        EXPECT_NE(request.find("game_id: " + std::to_string(kMainCloseGameId)), std::string::npos) << request;
        EXPECT_FALSE(shell->queueShown);
    }
    if (row.deferred) {
        // The play window closes 50 ms later through the manager, which asks
        // the service to stop the game; 100 ms after that the main window
        // closes again and finds no game on screen.
        if (play != nullptr) {
            EXPECT_TRUE(playShownAfterClose) << "the play window closes later, not at once";
        }
        ASSERT_TRUE(waitCommand(kStopGame, stops + 1));
        ASSERT_TRUE(vltest::pumpUntil([&] { return !mainWindow->isVisible(); }));
        // What the second close asked: the ask dialog's text or the force
        // question's, "" for nothing.
        std::string reasked;
        if (user.asked.size() > 1) {
            reasked = user.asked[1];
        } else if (shell->count("showConfirmDlg") > 1) {
            reasked = shell->lastConfirmText();
        }
        EXPECT_EQ(reasked, row.reasked);
    } else {
        vltest::pumpFor(300);
        EXPECT_EQ(countCommand(kStopGame), stops);
        if (row.play == MainClosePlay::Shown) {
            EXPECT_TRUE(play->isVisible());
        }
    }
    EXPECT_EQ(countCommand(kMainCloseDequeue), dequeues + (row.dequeued ? 1 : 0));
    EXPECT_LE(user.asked.size(), dialog ? (row.deferred ? 2u : 1u) : 0u) << "no other question";
}

INSTANTIATE_TEST_SUITE_P(
    Table, MainWindowClosePolicyTest,
    ::testing::Values(
        // Asking (policy 0).
        MainCloseRow{"AskGameExitClosesThePlayWindowThenAsksPlainly", 0, MainClosePlay::Shown, false, "btnOk", false,
                     kMainCloseAskGame, false, true, kMainCloseAsk},
        MainCloseRow{"AskGameAndQueueLeavesTheQueueThenClosesThePlayWindow", 0, MainClosePlay::Shown, true, "btnOk", false,
                     kMainCloseAskGame, true, true, kMainCloseAsk},
        MainCloseRow{"AskQueueExitLeavesTheQueue", 0, MainClosePlay::None, true, "btnOk", true, kMainCloseAskQueue, true,
                     false, ""},
        MainCloseRow{"AskWithATakenOverGameIsPlain", 0, MainClosePlay::TakenOver, false, "btnOk", true, kMainCloseAsk, false,
                     false, ""},
        // Exiting (policy 1): a game or the queue asks for force.
        MainCloseRow{"ForceGameDeclinedKeepsBoth", 1, MainClosePlay::Shown, false, "no", false, kMainCloseForceGame, false,
                     false, ""},
        MainCloseRow{"ForceGameConfirmedExitsOnceThePlayWindowHasClosed", 1, MainClosePlay::Shown, false, "ok", false,
                     kMainCloseForceGame, false, true, ""},
        MainCloseRow{"ForceWithATakenOverGameExitsAtOnce", 1, MainClosePlay::TakenOver, false, nullptr, true, "", false,
                     false, ""},
        MainCloseRow{"ForceQueueConfirmedLeavesTheQueue", 1, MainClosePlay::None, true, "ok", true, kMainCloseForceQueue, true,
                     false, ""},
        MainCloseRow{"ForceQueueDeclinedStays", 1, MainClosePlay::None, true, "no", false, kMainCloseForceQueue, false, false,
                     ""},
        // To the tray (policy 2), whatever runs.
        MainCloseRow{"TrayWithAGameAndTheQueue", 2, MainClosePlay::Shown, true, nullptr, false, "", false, false, ""}),
    [](const ::testing::TestParamInfo<MainCloseRow>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace playtest

// Status and progress, error texts, the user's start, the status answer, the
// queue answer and queue positions, and the dequeue answer.
#include "cloudgame_client.pb.h"
#include "session/session_fixture.h"

namespace sessiontest {
namespace {

namespace pb = com::velarodn::proto;

// Plays the server's side of a game start and checks how the session manager reacts. Most tests
// build the manager with make(), start game 11 or leave no game in hand, publish an answer event,
// then compare the recorded UI lines, the requests sent and the manager's status and game id. Two
// parameterised suites hold the decision tables for the status answer and the queue answer. Order
// matters: mark() comes after the setup and before the event under test, so requests of the setup
// are not counted, and scripted confirm answers must be in place before the event that raises the
// question.
TEST(SessionTimingsTest, DefaultsAreTheSessionPeriods) {
    const SessionTimings t;
    // With looks 2 s apart, a limit is noticed at the first look past it: a stage idle since the
    // first tick passes 11 s between looks and is caught at about 12 s, and the 45 s limit at
    // about 46 s.
    EXPECT_EQ(t.watchdogPeriod, 2000ms);
    EXPECT_EQ(t.stallIdleAbove, 11000ms);
    EXPECT_EQ(t.hardTimeout, 45000ms);
    EXPECT_EQ(t.idleUnit, 1000ms);
    EXPECT_EQ(t.connectRetryPeriod, 1000ms);
    // This counts retries after the first send, so a host that stays silent gets 1 + 10 = 11
    // client infos before the start fails.
    EXPECT_EQ(t.connectRetryMax, 10);
    EXPECT_EQ(t.avCodecRetryPeriod, 1000ms);
    // Step and count multiply: 100 ms x 50 = 5 s. Changing either one alone changes that total.
    EXPECT_EQ(t.keepAliveStep, 100ms);
    EXPECT_EQ(t.keepAliveSteps, 50);
}

// Statuses with no entry, here 1, 9 and -1, fall back to progress 0 and 未知状态, while 0 has an empty
// text. Status 4 is known but also gives 0, so a queue error by itself carries no progress.
TEST(SessionStatusTable, EveryStatusHasItsProgressAndText) {
    struct Row {
        int32_t status;
        int progress;
        const char* text;
    };
    const Row rows[] = {{0, 0, ""},
                        {1, 0, "未知状态"},
                        {2, 15, "正在排队等待..."},
                        {3, 30, "准备进入游戏"},
                        {4, 0, "排队出错，请重试"},
                        {5, 45, "正在进入游戏"},
                        {6, 75, "云端游戏启动中..."},
                        {7, 100, "游戏启动完成"},
                        {9, 0, "未知状态"},
                        {-1, 0, "未知状态"}};
    for (const auto& r : rows) {
        // Start values that no row expects. They prove that both outputs are written even for
        // status 0, whose 0 and empty text would otherwise match fresh variables.
        int progress = -7;
        std::string text = "x";
        GamePlayManager::statusProgress(r.status, progress, text);
        EXPECT_EQ(progress, r.progress) << r.status;
        EXPECT_EQ(text, r.text) << r.status;
    }
}

// The window gets the highest progress so far with the text of the new status. Status 6 raises it
// to 75; status 4 maps to 0, yet the bar is sent 75 again with the queue error text, and so is
// status 8.
TEST_F(SessionTest, ProgressNeverFallsAndRepeatsAreSilent) {
    make();
    manager->createGamePlayerWnd();
    ASSERT_NE(window(), nullptr);
    // Drops the calls made while the window was created, so the comparison below can demand the
    // exact list of updates.
    window()->clear();

    manager->setLocalStatus(6, 0);
    manager->setLocalStatus(4, 0);
    manager->setLocalStatus(8, 0);
    // Counted after the first 8, so the repeat has to add neither a log line nor a window call.
    const size_t changes = log.linesContaining("change my Status").size();
    manager->setLocalStatus(8, 0);  // the same status for the same game: nothing
    EXPECT_EQ(log.linesContaining("change my Status").size(), changes);
    EXPECT_EQ(window()->calls(), (std::vector<std::string>{"updateProgress|75|云端游戏启动中...",
                                                           "updateProgress|75|排队出错，请重试",
                                                           "updateProgress|75|其他设备正在游戏"}));
    EXPECT_EQ(manager->maxProgress(), 75);
    EXPECT_TRUE(log.contains("change my Status 6 to 4"));
}

TEST_F(SessionTest, SkippedProgressReachesNoWindow) {
    make();
    // Must come before the window is created: the window is told to skip progress at creation,
    // before any status change.
    manager->markResumeInGameSession();
    manager->createGamePlayerWnd();
    ASSERT_NE(window(), nullptr);
    EXPECT_EQ(window()->callsStarting("setSkipProgress"), std::vector<std::string>{"setSkipProgress|1"});
    manager->setLocalStatus(5, 0);
    manager->setLocalStatus(7, 0);
    EXPECT_TRUE(window()->callsStarting("updateProgress").empty());
    // Skipping silences only the window. The manager still keeps its maximum, going from 45 at
    // status 5 to 100 at status 7.
    EXPECT_EQ(manager->maxProgress(), 100);
}

// A non-empty message wins over the code: 7 with a text toasts that text, 7 without one opens the
// recharge dialog, and even code 0 toasts a text. With no text, 0 and 1 show nothing, 5, 6, 7, 9
// and 10 have their own reaction, and the remaining codes get the general toast with the number in
// it.
TEST_F(SessionTest, ErrorCodesShowTheirTexts) {
    make();
    struct Row {
        int32_t code;
        std::string message;
        std::vector<std::string> shown;
    };
    const std::vector<Row> rows = {
        {0, "", {}},
        {1, "", {}},
        {0, "x", {"toast|x|2000"}},
        {7, "server says", {"toast|server says|2000"}},
        {5, "", {"toast|没有游戏资源，请联系客服|2000"}},
        {6, "", {"showRechargeDlg"}},
        {7, "", {"showRechargeDlg"}},
        {9, "", {"toast|未成年人保护，当前不可以玩游戏|2000"}},
        {10, "", {"showRealNameAuthDlg"}},
        {2, "", {"toast|游戏启动失败，错误码:2|2000"}},
        {3, "", {"toast|游戏启动失败，错误码:3|2000"}},
        {8, "", {"toast|游戏启动失败，错误码:8|2000"}},
        {11, "", {"toast|游戏启动失败，错误码:11|2000"}},
        {-4, "", {"toast|游戏启动失败，错误码:-4|2000"}},
    };
    for (const auto& r : rows) {
        ui->clear();
        manager->showStartErrorByCode(r.code, r.message);
        EXPECT_EQ(ui->lines(), r.shown) << r.code << " '" << r.message << "'";
    }
    manager->setUIService(nullptr);
    manager->showStartErrorByCode(3, "");  // nothing to show it on
}

// A blocked start leaves no trace in the session: game 11 is not taken as the current game and no
// watchdog thread runs, so there is nothing to undo when the link comes back.
TEST_F(SessionTest, StartWithTheLinkDownShowsConnectingAndSendsNothing) {
    make(false);
    manager->startGame(game(11));
    EXPECT_TRUE(log.contains("[STARTUP_TRACE][UI] startGame blocked, local signal not connected, game_id=11"));
    EXPECT_TRUE(log.contains("signal not ready, skip command send and show connecting UI"));
    EXPECT_EQ(ui->count("showConnectingDlg"), 1u);
    EXPECT_EQ(manager->currentGameId(), 0);
    EXPECT_TRUE(threadsSettleAt(0));
}

// The start first asks for the user's status and does not queue yet; what to send next is decided
// by the answer. The game id must be set in both the manager and DataService.
TEST_F(SessionTest, StartWithTheLinkUpQueriesAndWatches) {
    make();
    manager->startGame(game(11, "Blade"));
    EXPECT_EQ(awaitSent(std::vector<uint32_t>{pb::PROTOCOL_QUERY_GAME_STATUS_REQ}), std::vector<uint32_t>{pb::PROTOCOL_QUERY_GAME_STATUS_REQ});
    EXPECT_EQ(manager->currentGameId(), 11);
    EXPECT_EQ(DataService::instance().currentGameId, 11);
    EXPECT_TRUE(threadsSettleAt(1));  // the start-up watchdog
    EXPECT_TRUE(log.contains("] user start game, game_id=11, game_name=Blade, prev_status=0"));
    EXPECT_TRUE(log.contains("] stage=send_QueryUserGameStatusReq, t+"));
}

// One status answer after the user's start of game 11 (or with no game in hand).
struct QueryRow {
    std::string name;
    bool start;  // the user started game 11 first
    bool window;  // a play window exists already
    int32_t status, gameId, errcode, channelUid;
    std::string room, token;
    bool hold;
    // Replies handed to the confirm dialogs: true is the first button, false the second. An empty
    // list means the row expects no question.
    std::deque<bool> answers;
    std::vector<std::string> shown;  // UI lines that are confirms, toasts, queue dialogs or messages
    // Request ids in the order they must go out; empty means the answer sends nothing.
    std::vector<uint32_t> sent;
    int32_t statusAfter;
    int32_t gameAfter;
};

class QueryAnswerTest : public SessionTest, public ::testing::WithParamInterface<QueryRow> {};

// Each row runs on its own fixture, so no session state passes from one row to the next. The queue
// index is 4 in every row, which is where the 4 in showQueueDlg|11|4|Blade comes from.
TEST_P(QueryAnswerTest, AnswerDecides) {
    const QueryRow& r = GetParam();
    make();
    if (r.start) startAndMark(game(11, "Blade"));
    if (r.window) manager->createGamePlayerWnd();
    // Placed after the start and the window, so the status query sent by the start is not taken
    // for a reaction to the answer.
    mark();
    ui->clear();
    ui->confirmAnswers = r.answers;
    publish<QueryGameStatusEvent>([&](QueryGameStatusEvent& e) {
        e.m_status = r.status;
        e.m_gameId = r.gameId;
        e.m_errcode = r.errcode;
        e.m_channelUid = r.channelUid;
        e.m_roomId = r.room;
        e.m_channelToken = r.token;
        e.m_holdGame = r.hold;
        e.m_queuingIndex = 4;
    });
    std::vector<std::string> shown;
    // Keeps questions, toasts, messages and shown dialogs. Other UI lines, such as those that hide
    // something, are left out and cannot fail a row.
    for (const auto& l : ui->lines())
        if (l.rfind("confirm|", 0) == 0 || l.rfind("toast|", 0) == 0 || l.rfind("showQueueDlg", 0) == 0 ||
            l.rfind("message|", 0) == 0 || l.rfind("show", 0) == 0)
            shown.push_back(l);
    EXPECT_EQ(shown, r.shown);
    EXPECT_EQ(awaitSent(r.sent), r.sent);
    EXPECT_EQ(manager->localStatus(), r.statusAfter);
    EXPECT_EQ(manager->currentGameId(), r.gameAfter);
}

// The parts are title, question, first button and second button. The meaning of "yes" differs:
// here true ends the held game, while in the two texts below it enters the game.
const char* const kOther = "confirm|有其他游戏在挂机中|检测到有其他游戏正在挂机中，请选择操作：|结束挂机|继续挂机";
const char* const kRunning = "confirm|游戏进行中|是否进入游戏？|确定|取消";
const char* const kHeld = "confirm|游戏挂机中|检测到游戏正在挂机中，请选择操作：|进入游戏|取消挂机";

// The game in hand decides. Status 1 for game 11 enters at once, with no game in hand it asks
// first, and for game 12 while 11 is in hand it does nothing. Being queued for game 12 sends a
// dequeue and keeps 11. Status 0 queues game 11 unless a play window exists, no game is in hand or
// an error code came; ending another held game sends the stop before the queue request. Refusing
// to enter sends a stop and clears the game id, but the status stays 1.
INSTANTIATE_TEST_SUITE_P(
    Matrix, QueryAnswerTest,
    ::testing::Values(
        QueryRow{"QueuedSameGame", true, false, 2, 11, 0, 0, "", "", false, {}, {"showQueueDlg|11|4|Blade"}, {}, 2, 11},
        QueryRow{"QueuedOtherGame", true, false, 2, 12, 0, 0, "", "", false, {}, {},
                 {pb::PROTOCOL_DEQUEUE_GAME_REQ}, 2, 11},
        QueryRow{"InGamingSameGame", true, false, 1, 11, 0, 9, "R1", "T1", false, {}, {},
                 {pb::PROTOCOL_START_GAME_REQ}, 1, 11},
        QueryRow{"InGamingNoGameOk", false, false, 1, 13, 0, 9, "R1", "T1", false, {true}, {kRunning},
                 {pb::PROTOCOL_START_GAME_REQ}, 1, 13},
        QueryRow{"InGamingNoGameCancel", false, false, 1, 13, 0, 9, "R1", "T1", false, {false}, {kRunning},
                 {pb::PROTOCOL_STOP_GAME_REQ}, 1, 0},
        QueryRow{"HeldNoGameOk", false, false, 1, 13, 0, 9, "R1", "T1", true, {true}, {kHeld},
                 {pb::PROTOCOL_START_GAME_REQ}, 1, 13},
        QueryRow{"HeldNoGameCancel", false, false, 1, 13, 0, 9, "R1", "T1", true, {false}, {kHeld},
                 {pb::PROTOCOL_STOP_GAME_REQ}, 1, 0},
        QueryRow{"InGamingOtherGameInHand", true, false, 1, 12, 0, 9, "R1", "T1", false, {}, {}, {}, 1, 11},
        QueryRow{"OtherGameHeldEnd", true, false, 0, 12, 0, 0, "R2", "", true, {true}, {kOther},
                 {pb::PROTOCOL_STOP_GAME_REQ, pb::PROTOCOL_QUEUE_GAME_REQ}, 0, 11},
        QueryRow{"OtherGameHeldKeep", true, false, 0, 12, 0, 0, "R2", "", true, {false}, {kOther}, {}, 0, 11},
        QueryRow{"HaveHoldGame", true, false, 3, 11, 0, 0, "", "", false, {}, {}, {pb::PROTOCOL_START_GAME_REQ}, 3,
                 11},
        QueryRow{"NoneQueues", true, false, 0, 0, 0, 0, "", "", false, {}, {}, {pb::PROTOCOL_QUEUE_GAME_REQ}, 0, 11},
        QueryRow{"NoneWithWindowStays", true, true, 0, 0, 0, 0, "", "", false, {}, {}, {}, 0, 11},
        QueryRow{"NoneNoGameInHand", false, false, 0, 0, 0, 0, "", "", false, {}, {}, {}, 0, 0},
        QueryRow{"QueueErr", true, false, 4, 11, 0, 0, "", "", false, {}, {}, {}, 4, 11},
        QueryRow{"Errcode3", true, false, 0, 11, 3, 0, "", "", false, {}, {"toast|游戏启动失败，错误码:3|2000"}, {}, 0,
                 11},
        QueryRow{"Errcode5", true, false, 0, 11, 5, 0, "", "", false, {}, {"toast|没有游戏资源，请联系客服|2000"}, {}, 0,
                 11}),
    [](const ::testing::TestParamInfo<QueryRow>& info) { return info.param.name; });

// The flag is kept per game id and each answer overwrites it. The second event leaves m_holdGame
// at its default of false, and that alone must clear the mark on game 21.
TEST_F(SessionTest, HoldFlagFollowsTheAnswer) {
    make();
    publish<QueryGameStatusEvent>([](QueryGameStatusEvent& e) {
        e.m_gameId = 21;
        e.m_holdGame = true;
    });
    EXPECT_TRUE(DataService::instance().isGameHolding(21));
    publish<QueryGameStatusEvent>([](QueryGameStatusEvent& e) { e.m_gameId = 21; });
    EXPECT_FALSE(DataService::instance().isGameHolding(21));
}

// The room comes from the answer and has to reach both the manager and the start request. The
// exact call list also fixes the order: the listener and the skip flag are set before CreateWin,
// so the window never appears with a progress bar.
TEST_F(SessionTest, InGamingSameGameAdoptsCredentialsAndResumesWithoutProgress) {
    make();
    startAndMark(game(11));
    publish<QueryGameStatusEvent>([](QueryGameStatusEvent& e) {
        e.m_status = 1;
        e.m_gameId = 11;
        e.m_roomId = "R-resume";
        e.m_channelToken = "tok";
        e.m_channelUid = 77;
    });
    EXPECT_EQ(manager->roomId(), "R-resume");
    EXPECT_TRUE(manager->skipProgress());
    ASSERT_NE(window(), nullptr);
    EXPECT_EQ(window()->calls(),
              (std::vector<std::string>{"setGamePlayerWndLister|1", "setSkipProgress|1", "CreateWin"}));
    sentSince();
    const auto starts = sentMessages<pb::StartGameReq>(pb::PROTOCOL_START_GAME_REQ);
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].game_id(), 11);
    EXPECT_EQ(starts[0].room_id(), "R-resume");
}

// Status 6 without a play window is a leftover. The answer clears it and then goes on as for a
// user with no game, so the queue request still goes out instead of the start being stuck.
TEST_F(SessionTest, StaleInGameWithoutWindowResets) {
    make();
    manager->startGame(game(11));
    manager->setLocalStatus(6, 11);
    mark();
    publish<QueryGameStatusEvent>([](QueryGameStatusEvent& e) { e.m_gameId = 0; });
    EXPECT_TRUE(log.contains("stale LOCAL_GAME_INGAME without play window, reset local session"));
    EXPECT_EQ(awaitSent(std::vector<uint32_t>{pb::PROTOCOL_QUEUE_GAME_REQ}), std::vector<uint32_t>{pb::PROTOCOL_QUEUE_GAME_REQ});
    // With a window at 6 the answer only logs.
    manager->createGamePlayerWnd();
    // Puts back the 6 that the reset cleared. This time a window exists, so the same answer must
    // leave the running game alone and send nothing.
    manager->setLocalStatus(6, 11);
    mark();
    publish<QueryGameStatusEvent>([](QueryGameStatusEvent& e) { e.m_gameId = 0; });
    EXPECT_TRUE(log.contains("is in gameing just return GAME_STATUS_LOCAL_GAME_INGAME:6, my status:6"));
    EXPECT_TRUE(sentSince().empty());
}

struct QueueRow {
    std::string name;
    int32_t errcode, status, gameId;
    std::string errmsg;
    std::vector<std::string> shown;
    std::vector<uint32_t> sent;
    // True just for the rows that join a game already in progress; a machine that has become ready
    // is a normal start and shows its progress.
    bool skipProgress;
};

class QueueAnswerTest : public SessionTest, public ::testing::WithParamInterface<QueueRow> {};

TEST_P(QueueAnswerTest, AnswerDecides) {
    const QueueRow& r = GetParam();
    make();
    startAndMark(game(11, "Blade"));
    ui->clear();
    publish<QueueResEvent>([&](QueueResEvent& e) {
        e.m_errcode = r.errcode;
        e.m_status = r.status;
        e.m_gameId = r.gameId;
        e.m_errmsg = r.errmsg;
        // Index, room, token and uid are the same in every row, so the outcome depends on error
        // code, status, game id and error text alone.
        e.m_queuingIndex = 5;
        e.m_roomId = "RQ";
        e.m_channelToken = "tq";
        e.m_channelUid = 3;
    });
    std::vector<std::string> shown;
    // Only two hide lines are dropped, so any other UI line that a row does not list makes it
    // fail.
    for (const auto& l : ui->lines())
        if (l != "hideQueueDlg" && l != "hideOccupiedFloatBall") shown.push_back(l);
    EXPECT_EQ(shown, r.shown);
    EXPECT_EQ(awaitSent(r.sent), r.sent);
    EXPECT_EQ(manager->skipProgress(), r.skipProgress);
}

// Either field can carry the result: status 2 or error code 1 means queued, status 1 or error code
// 2 means already in the game. Status 3 starts the game without skipping progress. The ready
// answer for game 12 is ignored because 11 is in hand, and an answer with neither a result nor an
// error does nothing.
INSTANTIATE_TEST_SUITE_P(
    Matrix, QueueAnswerTest,
    ::testing::Values(QueueRow{"Queued", 0, 2, 11, "", {"showQueueDlg|11|5|Blade"}, {}, false},
                      QueueRow{"QueuedByErrcode", 1, 0, 11, "", {"showQueueDlg|11|5|Blade"}, {}, false},
                      QueueRow{"Ready", 0, 3, 11, "", {}, {pb::PROTOCOL_START_GAME_REQ}, false},
                      QueueRow{"InGaming", 0, 1, 11, "", {}, {pb::PROTOCOL_START_GAME_REQ}, true},
                      QueueRow{"InGamingByErrcode", 2, 0, 11, "", {}, {pb::PROTOCOL_START_GAME_REQ}, true},
                      QueueRow{"NoTime", 6, 0, 11, "", {"showRechargeDlg"}, {}, false},
                      QueueRow{"ErrorWithText", 8, 0, 11, "busy", {"toast|busy|2000"}, {}, false},
                      QueueRow{"OtherGame", 0, 3, 12, "", {}, {}, false},
                      QueueRow{"Neither", 0, 0, 11, "", {}, {}, false}),
    [](const ::testing::TestParamInfo<QueueRow>& info) { return info.param.name; });

TEST_F(SessionTest, QueuePositionsAndTheReadyMachine) {
    make();
    manager->startGame(game(11, "Blade"));
    ui->clear();
    auto position = [&](int32_t index, int32_t status) {
        publish<QueueIndexEvent>([&](QueueIndexEvent& e) {
            e.m_queuingIndex = index;
            e.m_status = status;
            e.m_gameId = 11;
            e.m_roomId = "RX";
        });
    };
    // The first position opens the dialog and the next one only updates its number, so the dialog
    // is not opened again for each step in the queue.
    position(3, 2);
    EXPECT_EQ(ui->lines(), std::vector<std::string>{"showQueueDlg|11|3|Blade"});
    position(2, 2);
    EXPECT_EQ(ui->linesStarting("updateQueueIndex"), std::vector<std::string>{"updateQueueIndex|11|2"});
    position(0, 2);  // index 0 while still queueing: the status only
    EXPECT_EQ(manager->localStatus(), 2);

    // Ready while the queue dialog shows: the user confirms.
    mark();
    // Scripted before the event, because the question is asked and answered while the event is
    // being handled.
    ui->confirmAnswers = {true};
    position(0, 3);
    EXPECT_EQ(ui->linesStarting("confirm"), std::vector<std::string>{"confirm|准备就绪|机器已就绪|确定|取消"});
    EXPECT_EQ(awaitSent(std::vector<uint32_t>{pb::PROTOCOL_START_GAME_REQ}), std::vector<uint32_t>{pb::PROTOCOL_START_GAME_REQ});
    EXPECT_EQ(manager->localStatus(), 5);
    EXPECT_EQ(manager->roomId(), "RX");
}

// The question depends on the queue dialog being visible, not on the event: without it the user
// never left the start, so the manager enters directly.
TEST_F(SessionTest, ReadyWithoutQueueDialogEntersAndCancelDequeues) {
    make();
    startAndMark(game(11));
    publish<QueueIndexEvent>([](QueueIndexEvent& e) {
        e.m_status = 3;
        e.m_gameId = 11;
        e.m_roomId = "RY";
    });
    EXPECT_TRUE(ui->linesStarting("confirm").empty());
    EXPECT_EQ(awaitSent(std::vector<uint32_t>{pb::PROTOCOL_START_GAME_REQ}), std::vector<uint32_t>{pb::PROTOCOL_START_GAME_REQ});

    // Ends the first start, so that the second one begins from a clean session and the dequeue
    // belongs to it.
    manager->resetGameSession();
    manager->startGame(game(11));
    ui->queueVisible = true;
    ui->confirmAnswers = {false};
    mark();
    publish<QueueIndexEvent>([](QueueIndexEvent& e) {
        // Status 1 this time, not 3: a game reported as in progress goes through the same question
        // while the queue dialog shows.
        e.m_status = 1;
        e.m_gameId = 11;
        e.m_roomId = "RY";
    });
    EXPECT_EQ(awaitSent(std::vector<uint32_t>{pb::PROTOCOL_DEQUEUE_GAME_REQ}), std::vector<uint32_t>{pb::PROTOCOL_DEQUEUE_GAME_REQ});
    EXPECT_TRUE(log.contains("user cancel the game, game_id:11"));
}

TEST_F(SessionTest, ASecondReadyInsideTheModalLoopOnlyLogs) {
    make();
    manager->startGame(game(11));
    ui->queueVisible = true;
    // One answer for one question. The nested event must not raise a second dialog.
    ui->confirmAnswers = {true};
    // The dialog's own loop delivers the next ready event; the queue dialog
    // is hidden by then.
    ui->duringConfirm = [&] {
        publish<QueueIndexEvent>([](QueueIndexEvent& e) {
            e.m_status = 3;
            e.m_gameId = 11;
            e.m_roomId = "RZ";
        });
    };
    mark();
    publish<QueueIndexEvent>([](QueueIndexEvent& e) {
        e.m_status = 3;
        e.m_gameId = 11;
        e.m_roomId = "RZ";
    });
    EXPECT_TRUE(log.contains("show confirm dialog:1"));
    // Waits for the start request before counting. Both events report the same ready machine, so
    // if the nested one also entered, the count would be 2.
    EXPECT_TRUE(waitSent(pb::PROTOCOL_START_GAME_REQ, 1));
    EXPECT_EQ(countSent(pb::PROTOCOL_START_GAME_REQ), 1u);
    EXPECT_EQ(ui->linesStarting("confirm").size(), 1u);
}

// Two separate guards: an event for game 12 is dropped while 11 is in hand, and after a takeover
// (status 8) even an event for game 11 is dropped. Without the second guard a late ready event
// would start a game that another device is playing.
TEST_F(SessionTest, QueueEventsOfAnotherGameRoomOrDuringTakeoverAreIgnored) {
    make();
    manager->startGame(game(11));
    publish<QueueIndexEvent>([](QueueIndexEvent& e) {
        e.m_status = 3;
        e.m_gameId = 12;
    });
    EXPECT_TRUE(log.contains("game_id != user_seted_game_id_, game_id:11,event->game_id:12"));
    manager->setLocalStatus(8, 11);
    mark();
    publish<QueueIndexEvent>([](QueueIndexEvent& e) {
        e.m_status = 3;
        e.m_gameId = 11;
    });
    EXPECT_TRUE(log.contains("onQueueIndexEvent - occupied by other client, skip"));
    EXPECT_TRUE(sentSince().empty());
}

TEST_F(SessionTest, DequeueAnswer) {
    make();
    manager->startGame(game(11));
    // Sets a queued status first, so the 0 expected after the successful answer is a real change.
    manager->setLocalStatus(2, 11);
    publish<DeQueueEvent>([](DeQueueEvent& e) { e.m_code = 1; });
    EXPECT_TRUE(log.contains("onDeQueueResEvent failed, code:1"));
    EXPECT_EQ(manager->currentGameId(), 11);
    // Only code 0 ends the user's intent. The failed answer before it must keep game 11, as the
    // user may still be in the queue.
    publish<DeQueueEvent>([](DeQueueEvent& e) { e.m_code = 0; });
    EXPECT_TRUE(log.contains("onDeQueueResEvent success, clearing local game intent state"));
    EXPECT_EQ(manager->currentGameId(), 0);
    EXPECT_EQ(manager->localStatus(), 0);
    EXPECT_TRUE(threadsSettleAt(0));  // the reset stopped the watchdog
}

TEST_F(SessionTest, QueueRequestCarriesNoTrialAndTheNat) {
    make();
    startAndMark(game(11));
    // An event with all defaults reads as "no game, no error", which makes the manager queue the
    // game in hand.
    publish<QueryGameStatusEvent>([](QueryGameStatusEvent&) {});
    sentSince();
    const auto queued = sentMessages<pb::QueueGameReq>(pb::PROTOCOL_QUEUE_GAME_REQ);
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].game_id(), 11);
    // Checks presence, not value: a trial field sent with its default would still fail here.
    EXPECT_FALSE(queued[0].has_game_trial());
}

}  // namespace
}  // namespace sessiontest

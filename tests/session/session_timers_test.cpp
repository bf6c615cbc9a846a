// The session's four threads on short periods: the start-up watchdog's stall
// and hard timeout, the connect retry, the AV-codec retry, and stops that
// wake a sleeping thread at once.
#include <chrono>
#include <thread>

#include "cloudgame_client.pb.h"
#include "session/session_fixture.h"

namespace sessiontest {
namespace {

namespace pb = com::velarodn::proto;

class TimerTest : public SessionTest {
protected:
    void SetUp() override {
        SessionTest::SetUp();
        managerOptions.timings.stallIdleAbove = 150ms;
        managerOptions.timings.hardTimeout = 600ms;
    }
    // A start the queue holds (its dialog shows).
    void queue() {
        make();
        manager->startGame(game(11));
        publish<QueueResEvent>([](QueueResEvent& e) {
            e.m_status = 2;
            e.m_gameId = 11;
            e.m_queuingIndex = 4;
        });
        ASSERT_TRUE(ui->queueVisible);
        ASSERT_EQ(manager->localStatus(), 2);
    }
    void toStartAnswer() {
        manager->startGame(game(11));
        publish<QueryGameStatusEvent>([](QueryGameStatusEvent& e) {
            e.m_status = 3;
            e.m_gameId = 11;
        });
        startAnswer();
    }
    void startAnswer() {
        publish<GameStartEvent>([](GameStartEvent& e) {
            e.m_gameId = 11;
            e.m_roomId = "RT";
            e.m_channelToken = "tt";
            e.m_channelUid = 2;
        });
    }
};

TEST_F(TimerTest, StallForcesOneReconnectAndRequeriesAfterLogin) {
    managerOptions.timings.hardTimeout = 5s;
    make();
    const size_t connections = proxy.connectionCount();
    manager->startGame(game(11));  // the stand-in never answers the query
    ASSERT_TRUE(vltest::pumpUntil(
        [&] { return log.contains("startup stage stuck, force reconnect signal and re-query status"); }, kWaitMs));
    EXPECT_TRUE(log.contains("] stage timeout: stage=send_QueryUserGameStatusReq, idle="));
    ASSERT_TRUE(vltest::pumpUntil([&] { return proxy.connectionCount() > connections; }, kWaitMs));
    ASSERT_TRUE(vltest::pumpUntil(
        [&] { return log.contains("signal reconnected after watchdog stuck, re-querying status now"); }, kWaitMs));
    const size_t newConn = proxy.connectionCount() - 1;
    ASSERT_TRUE(vltest::pumpUntil(
        [&] {
            const auto ids = proxy.innerIds(newConn);
            return std::count(ids.begin(), ids.end(), pb::PROTOCOL_QUERY_GAME_STATUS_REQ) >= 1;
        },
        kWaitMs));
    // The re-query is a new stage; when it stalls too the watchdog only logs.
    ASSERT_TRUE(vltest::pumpUntil(
        [&] { return log.linesContaining("] stage timeout: stage=send_QueryUserGameStatusReq").size() >= 3; },
        kWaitMs));
    EXPECT_EQ(log.linesContaining("startup stage stuck, force reconnect").size(), 1u);
    EXPECT_EQ(log.linesContaining("forceReconnect").size() > 0, true);
}

// The watchdog sees a stall on its own thread and hands it to the UI thread,
// which a busy machine may reach only after the start moved on (here the
// status answer comes first). That stall forces no reconnect: it would cut
// the link under the start's next requests. A later stall is still handled.
TEST_F(TimerTest, AStallTheStartMovedOnFromForcesNoReconnect) {
    managerOptions.timings.hardTimeout = 5s;
    make();
    const size_t connections = proxy.connectionCount();
    manager->startGame(game(11));  // the stand-in never answers the query
    // Not pumped: the watchdog's hand-over waits in the UI thread's queue.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (!log.contains("] stage timeout: stage=send_QueryUserGameStatusReq") &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(log.contains("] stage timeout: stage=send_QueryUserGameStatusReq"));
    publish<QueryGameStatusEvent>([](QueryGameStatusEvent& e) {
        e.m_status = 3;
        e.m_gameId = 11;
    });
    ASSERT_TRUE(vltest::pumpUntil([&] { return log.contains("since the stall was seen, no reconnect"); }, kWaitMs));
    EXPECT_FALSE(log.contains("startup stage stuck, force reconnect"));
    EXPECT_EQ(proxy.connectionCount(), connections);
    // The start request then gets no answer: that stall is handled.
    ASSERT_TRUE(vltest::pumpUntil(
        [&] { return log.contains("startup stage stuck, force reconnect signal and re-query status"); }, kWaitMs));
    EXPECT_TRUE(log.contains("] stage timeout: stage=send_StartGameReq, idle="));
    EXPECT_TRUE(vltest::pumpUntil([&] { return proxy.connectionCount() > connections; }, kWaitMs));
}

TEST_F(TimerTest, HardTimeoutWhileQueueingIsSilent) {
    ASSERT_NO_FATAL_FAILURE(queue());
    ASSERT_TRUE(vltest::pumpUntil([&] { return log.contains("] hard timeout, stop startup watchdog, total="); },
                                  kWaitMs));
    vltest::pumpFor(100);
    EXPECT_EQ(ui->count("toast|启动超时，请重试|2000"), 0u);
    EXPECT_EQ(manager->localStatus(), 2);
    EXPECT_EQ(manager->currentGameId(), 11);
    EXPECT_TRUE(threadsSettleAt(0));
}

TEST_F(TimerTest, HardTimeoutAtConnectedResetsWithAToast) {
    managerOptions.timings.connectRetryPeriod = 2s;
    managerOptions.timings.avCodecRetryPeriod = 2s;
    managerOptions.timings.stallIdleAbove = 10s;
    make();
    toStartAnswer();
    publish<ConnectedToCloudGameHostEvent>([](ConnectedToCloudGameHostEvent&) {});
    ASSERT_EQ(manager->localStatus(), 6);
    auto win = window();
    ASSERT_TRUE(vltest::pumpUntil([&] { return ui->count("toast|启动超时，请重试|2000") == 1; }, kWaitMs));
    EXPECT_EQ(manager->localStatus(), 0);
    EXPECT_TRUE(log.contains("] hard timeout clear stale local session, status=6, room_id=RT"));
    const auto calls = win->calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "Close"), calls.end());
    EXPECT_TRUE(threadsSettleAt(0));
}

// The stream asked for and AV ready, but its window draws no picture: on the
// watchdog's production limits, on a trace clock the test moves. The start
// is not done until the picture: the bar says it waits, the hard timeout
// ends it as any start that never ends, and the wait is no stuck stage (no
// forced reconnect). A picture within the limit ends the start for good.
class FirstPictureTest : public TimerTest {
protected:
    void SetUp() override {
        TimerTest::SetUp();
        productionWatchdogOnMovedClock();
        factory->withholdPicture = true;
    }
    // A start the queue lets straight in (the bar shows, no resume), up to
    // AV ready; the window that plays.
    std::shared_ptr<RecordingWindow> toAvReady() {
        make();
        manager->startGame(game(11));
        publish<QueueResEvent>([](QueueResEvent& e) {
            e.m_status = 3;
            e.m_gameId = 11;
            e.m_roomId = "RT";
        });
        return toPicture();
    }
    // From the start answer to AV ready; m_avReadyAt is the trace's time
    // just before the notice (its picture's clock starts no earlier).
    std::shared_ptr<RecordingWindow> toPicture() {
        startAnswer();
        publish<ConnectedToCloudGameHostEvent>([](ConnectedToCloudGameHostEvent&) {});
        m_avReadyAt = traceNow();
        publish<CloudGameAVCodecEvent>([](CloudGameAVCodecEvent&) {});
        return window();
    }
    // `leaveQueue` lets a start the queue holds in through the ready
    // question, as the machine is assigned.
    void leaveQueue() {
        ui->confirmAnswers.push_back(true);
        publish<QueueIndexEvent>([](QueueIndexEvent& e) {
            e.m_status = 3;
            e.m_gameId = 11;
            e.m_roomId = "RT";
            e.m_queuingIndex = 0;
        });
        ASSERT_EQ(manager->localStatus(), 5);
    }
    // The trace's clock as the manager reads it.
    std::chrono::steady_clock::time_point traceNow() const {
        return std::chrono::steady_clock::now() + std::chrono::milliseconds(m_skewMs.load());
    }
    // Moves the trace's clock to `at` (the real time gone since counts, so a
    // slow machine does not push a look past the limit) and looks twice.
    void passTo(std::chrono::steady_clock::time_point at) {
        pass(std::max(std::chrono::duration_cast<std::chrono::milliseconds>(at - traceNow()), 0ms));
    }
    // Just short of the hard timeout, with room for the looks themselves.
    static constexpr std::chrono::seconds kShortOfTimeout{42};
    // With no picture since AV ready: nothing just short of the hard
    // timeout, then past it the toast, status 0 and no play window.
    void timeOutWithoutAPicture() {
        passTo(m_avReadyAt + kShortOfTimeout);
        EXPECT_EQ(ui->count(kTimeoutToast), 0u);
        EXPECT_EQ(manager->localStatus(), 7);
        m_skewMs += 6000;
        ASSERT_TRUE(vltest::pumpUntil([&] { return ui->count(kTimeoutToast) == 1; }, kWaitMs));
        EXPECT_EQ(manager->localStatus(), 0);
        EXPECT_FALSE(manager->hasPlayWindow());
    }
    std::chrono::steady_clock::time_point m_avReadyAt;
    static std::string lastProgress(const RecordingWindow& win) {
        const auto calls = win.callsStarting("updateProgress");
        return calls.empty() ? std::string() : calls.back();
    }
    static constexpr const char* kTimeoutToast = "toast|启动超时，请重试|2000";
};

TEST_F(FirstPictureTest, NoPictureWithinTheHardTimeoutResetsWithAToast) {
    auto win = toAvReady();
    ASSERT_NE(win, nullptr);
    ASSERT_EQ(manager->localStatus(), 7);
    EXPECT_TRUE(manager->awaitingFirstPicture());
    EXPECT_EQ(lastProgress(*win), "updateProgress|90|正在等待视频数据...");
    ASSERT_NO_FATAL_FAILURE(timeOutWithoutAPicture());
    EXPECT_FALSE(manager->awaitingFirstPicture());
    EXPECT_TRUE(log.contains("] hard timeout clear stale local session, status=7, room_id=RT, no picture yet"));
    const auto calls = win->calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "Close"), calls.end());
    EXPECT_FALSE(log.contains("stage timeout: stage=recv_NotifyAVReady"));
    EXPECT_FALSE(log.contains("startup stage stuck, force reconnect"));
    EXPECT_TRUE(threadsSettleAt(0));
}

TEST_F(FirstPictureTest, APictureWithinTheHardTimeoutEndsTheStart) {
    auto win = toAvReady();
    ASSERT_NE(win, nullptr);
    passTo(m_avReadyAt + kShortOfTimeout);
    win->drawFirstPicture();
    EXPECT_FALSE(manager->awaitingFirstPicture());
    EXPECT_EQ(lastProgress(*win), "updateProgress|100|游戏启动完成");
    EXPECT_EQ(manager->maxProgress(), 100);
    EXPECT_TRUE(log.contains("] stage=first_picture, t+"));
    EXPECT_TRUE(threadsSettleAt(1));  // the keep-alive: the watchdog is done
    // A second notice for the same Play changes nothing.
    win->drawFirstPicture();
    m_skewMs += 10000;
    vltest::pumpFor(100);
    EXPECT_EQ(ui->count(kTimeoutToast), 0u);
    EXPECT_EQ(manager->localStatus(), 7);
    EXPECT_TRUE(manager->hasPlayWindow());
    EXPECT_FALSE(log.contains("hard timeout"));
    EXPECT_EQ(log.count("] stage=first_picture, t+"), 1u);
}

// The queue is the user's wait, not the start's: however long it took, the
// start proper and then the first picture each get the whole hard timeout,
// and a start the queue held past the limit is still watched. The stall is
// not the subject (a queue's index events keep it quiet).
TEST_F(FirstPictureTest, AQueueLongerThanTheHardTimeoutLeavesTheStartItsOwn) {
    managerOptions.timings.stallIdleAbove = 1h;
    ASSERT_NO_FATAL_FAILURE(queue());
    m_skewMs += 50000;  // the queue's own timeout is silent
    ASSERT_TRUE(vltest::pumpUntil([&] { return log.contains("] hard timeout, stop startup watchdog, total="); },
                                  kWaitMs));
    drainUi();
    EXPECT_EQ(ui->count(kTimeoutToast), 0u);
    EXPECT_EQ(manager->localStatus(), 2);
    const auto startAt = traceNow();
    leaveQueue();
    passTo(startAt + 30s);  // a slow start proper, well within its own limit
    EXPECT_EQ(ui->count(kTimeoutToast), 0u);
    auto win = toPicture();
    ASSERT_NE(win, nullptr);
    ASSERT_EQ(manager->localStatus(), 7);
    ASSERT_TRUE(manager->awaitingFirstPicture());
    ASSERT_NO_FATAL_FAILURE(timeOutWithoutAPicture());
    EXPECT_TRUE(log.contains("] hard timeout clear stale local session, status=7, room_id=RT, no picture yet"));
    EXPECT_TRUE(threadsSettleAt(0));
}

TEST_F(FirstPictureTest, AQueueOfFortySecondsAndALatePictureStartTheGame) {
    managerOptions.timings.stallIdleAbove = 1h;
    ASSERT_NO_FATAL_FAILURE(queue());
    pass(40s);
    leaveQueue();
    auto win = toPicture();
    ASSERT_NE(win, nullptr);
    passTo(m_avReadyAt + 20s);
    win->drawFirstPicture();
    EXPECT_EQ(ui->count(kTimeoutToast), 0u);
    EXPECT_EQ(manager->localStatus(), 7);
    EXPECT_EQ(lastProgress(*win), "updateProgress|100|游戏启动完成");
    EXPECT_TRUE(threadsSettleAt(1));  // the keep-alive: the watchdog is done
    m_skewMs += 60000;
    vltest::pumpFor(100);
    EXPECT_EQ(ui->count(kTimeoutToast), 0u);
    EXPECT_TRUE(manager->hasPlayWindow());
    EXPECT_FALSE(log.contains("hard timeout"));
}

// The roads into a game that no start opens, with a window that draws no
// picture: the resume a status answer brings at a signalling connect (the
// client restarted during a game, the user says 确定 to 游戏进行中) and the
// reclaim of a game another client took. No bar on either; the picture gets
// the start's time-out and its ending, and the watch ends with the session
// however that ends first.
enum class EnteredBy { ResumeAtConnect, Reclaim };
enum class Then { NoPicture, Picture, UserCloses, ServerStops, TakenOver };
struct EnteredRow {
    const char* name;
    EnteredBy road;
    Then then;
};

void PrintTo(const EnteredRow& row, std::ostream* os) { *os << row.name; }

class EnteredWithoutAStartTest : public FirstPictureTest, public ::testing::WithParamInterface<EnteredRow> {
protected:
    // Up to AV ready on the row's road; the window that plays, its calls
    // from the road's own start request on.
    std::shared_ptr<RecordingWindow> enter(EnteredBy road) {
        const auto inGame = [](QueryGameStatusEvent& e) {
            e.m_status = 1;
            e.m_gameId = 11;
            e.m_roomId = "RT";
            e.m_channelToken = "tt";
            e.m_channelUid = 2;
        };
        if (road == EnteredBy::ResumeAtConnect) {
            // No game in hand: the answer asks, the user enters.
            make();
            ui->confirmAnswers.push_back(true);
            publish<QueryGameStatusEvent>(inGame);
            EXPECT_EQ(ui->count("confirm|游戏进行中|是否进入游戏？|确定|取消"), 1u);
        } else {
            auto first = toAvReady();
            if (!first) return nullptr;
            first->drawFirstPicture();
            publish<GameRoomOccupiedEvent>([](GameRoomOccupiedEvent& e) { e.m_eventType = 1; });
            EXPECT_EQ(manager->localStatus(), 8);
            first->clear();
            manager->reclaimOccupiedGame();
            publish<QueryGameStatusEvent>(inGame);
            EXPECT_FALSE(manager->occupiedByOther());
        }
        EXPECT_TRUE(manager->skipProgress());
        auto win = toPicture();
        if (!win) return nullptr;
        EXPECT_EQ(manager->localStatus(), 7);
        EXPECT_EQ(win->callsStarting("Play").size(), 1u);
        EXPECT_TRUE(manager->awaitingFirstPicture());
        return win;
    }
};

TEST_P(EnteredWithoutAStartTest, ThePictureGetsTheStartsTimeOutUntilTheSessionEnds) {
    const EnteredRow& row = GetParam();
    auto win = enter(row.road);
    ASSERT_NE(win, nullptr);
    ASSERT_FALSE(HasFailure());
    EXPECT_TRUE(win->callsStarting("updateProgress").empty()) << "a resumed game shows no bar";
    switch (row.then) {
        case Then::NoPicture:
            ASSERT_NO_FATAL_FAILURE(timeOutWithoutAPicture());
            EXPECT_TRUE(log.contains("] hard timeout clear stale local session, status=7, room_id=RT, no picture yet"));
            EXPECT_EQ(win->callsStarting("Close").size(), 1u);
            EXPECT_FALSE(manager->skipProgress());
            EXPECT_EQ(manager->currentGameId(), 0);
            EXPECT_FALSE(log.contains("startup stage stuck, force reconnect"));
            EXPECT_TRUE(threadsSettleAt(0));
            return;
        case Then::Picture:
            passTo(m_avReadyAt + kShortOfTimeout);
            win->drawFirstPicture();
            EXPECT_FALSE(manager->awaitingFirstPicture());
            EXPECT_TRUE(win->callsStarting("updateProgress").empty());
            EXPECT_TRUE(threadsSettleAt(1));  // the keep-alive: the watch is over
            break;
        case Then::UserCloses:
            passTo(m_avReadyAt + 20s);
            win->Close();
            EXPECT_EQ(manager->localStatus(), 0);
            EXPECT_TRUE(threadsSettleAt(0));
            break;
        case Then::ServerStops:
            passTo(m_avReadyAt + 20s);
            publish<GameStopedEvent>([](GameStopedEvent& e) { e.m_roomId = "RT"; });
            EXPECT_EQ(manager->localStatus(), 0);
            EXPECT_FALSE(manager->hasPlayWindow());
            EXPECT_TRUE(threadsSettleAt(0));
            break;
        case Then::TakenOver:
            passTo(m_avReadyAt + 20s);
            publish<GameRoomOccupiedEvent>([](GameRoomOccupiedEvent& e) { e.m_eventType = 1; });
            EXPECT_EQ(manager->localStatus(), 8);
            EXPECT_TRUE(threadsSettleAt(1));  // the keep-alive goes on, the watch is over
            break;
    }
    // Well past the limit: nothing ends what the session became.
    drainUi();
    const int32_t status = manager->localStatus();
    const bool window = manager->hasPlayWindow();
    m_skewMs += 60000;
    vltest::pumpFor(150);
    drainUi();
    EXPECT_EQ(ui->count(kTimeoutToast), 0u);
    EXPECT_EQ(manager->localStatus(), status);
    EXPECT_EQ(manager->hasPlayWindow(), window);
    EXPECT_FALSE(log.contains("hard timeout"));
}

INSTANTIATE_TEST_SUITE_P(
    Roads, EnteredWithoutAStartTest,
    ::testing::Values(EnteredRow{"ResumeNoPicture", EnteredBy::ResumeAtConnect, Then::NoPicture},
                      EnteredRow{"ResumePictureAt42s", EnteredBy::ResumeAtConnect, Then::Picture},
                      EnteredRow{"ResumeUserCloses", EnteredBy::ResumeAtConnect, Then::UserCloses},
                      EnteredRow{"ResumeServerStops", EnteredBy::ResumeAtConnect, Then::ServerStops},
                      EnteredRow{"ResumeTakenOver", EnteredBy::ResumeAtConnect, Then::TakenOver},
                      EnteredRow{"ReclaimNoPicture", EnteredBy::Reclaim, Then::NoPicture},
                      EnteredRow{"ReclaimPictureAt42s", EnteredBy::Reclaim, Then::Picture},
                      EnteredRow{"ReclaimUserCloses", EnteredBy::Reclaim, Then::UserCloses}),
    [](const ::testing::TestParamInfo<EnteredRow>& info) { return std::string(info.param.name); });

TEST_F(TimerTest, SilentHostGetsElevenClientInfosThenTheStartFails) {
    managerOptions.timings.stallIdleAbove = 10s;
    managerOptions.timings.hardTimeout = 20s;
    make();
    mark();
    toStartAnswer();
    ASSERT_TRUE(vltest::pumpUntil([&] { return ui->count("toast|启动游戏失败，请重试|2000") == 1; }, kWaitMs));
    EXPECT_EQ(countSent(pb::PROTOCOL_COMMAND_REQUEST, 150), 11u);
    EXPECT_TRUE(log.contains("Failed to connect to cloud game host after 10 attempts"));
    EXPECT_TRUE(log.contains("Game startup failed after 10 connection attempts"));
    EXPECT_EQ(manager->localStatus(), 0);
    EXPECT_TRUE(threadsSettleAt(0));
}

TEST_F(TimerTest, ANewClientInfoSendReplacesTheRetryThread) {
    managerOptions.timings.stallIdleAbove = 10s;
    managerOptions.timings.hardTimeout = 20s;
    make();
    mark();
    toStartAnswer();
    startAnswer();  // a duplicate answer: one retry thread, a full count again
    EXPECT_TRUE(threadsSettleAt(2));  // watchdog and one connect retry
    ASSERT_TRUE(vltest::pumpUntil([&] { return ui->count("toast|启动游戏失败，请重试|2000") == 1; }, kWaitMs));
    EXPECT_EQ(countSent(pb::PROTOCOL_COMMAND_REQUEST, 150), 12u);
    EXPECT_EQ(ui->count("toast|启动游戏失败，请重试|2000"), 1u);
}

TEST_F(TimerTest, StreamParametersAreResentUntilAnswered) {
    managerOptions.timings.connectRetryPeriod = 2s;
    managerOptions.timings.stallIdleAbove = 10s;
    managerOptions.timings.hardTimeout = 20s;
    make();
    toStartAnswer();
    mark();
    publish<ConnectedToCloudGameHostEvent>([](ConnectedToCloudGameHostEvent&) {});
    ASSERT_TRUE(waitSent(pb::PROTOCOL_ENCODE_PARAMS, 4));
    EXPECT_TRUE(log.contains("AVCodec response not received, retrying (attempt 3)"));
    publish<ChangeAvCodeEvent>([](ChangeAvCodeEvent&) {});
    const size_t after = countSent(pb::PROTOCOL_ENCODE_PARAMS, 0);
    EXPECT_EQ(countSent(pb::PROTOCOL_ENCODE_PARAMS, 200), after);
    EXPECT_TRUE(log.contains("AVCodec retry timer stopped, total retries: "));
    EXPECT_TRUE(threadsSettleAt(1));  // the watchdog
}

TEST_F(TimerTest, StopsWakeThreadsThatSleepALongPeriod) {
    SessionTimings& t = managerOptions.timings;
    t.watchdogPeriod = 60s;
    t.connectRetryPeriod = 60s;
    t.avCodecRetryPeriod = 60s;
    t.keepAliveStep = 60s;
    make();
    toStartAnswer();
    publish<ConnectedToCloudGameHostEvent>([](ConnectedToCloudGameHostEvent&) {});
    EXPECT_TRUE(threadsSettleAt(2));  // watchdog and AV-codec retry
    publish<CloudGameAVCodecEvent>([](CloudGameAVCodecEvent&) {});
    EXPECT_EQ(manager->localStatus(), 7);
    EXPECT_TRUE(threadsSettleAt(1));  // the keep-alive
    manager->resetGameSession();  // returns: every stop wakes its thread
    EXPECT_TRUE(threadsSettleAt(0));
    manager->startGame(game(11));
    EXPECT_TRUE(threadsSettleAt(1));
    manager->shutdown();
    EXPECT_TRUE(threadsSettleAt(0));
    manager->startGame(game(11));  // nothing starts after shutdown
    EXPECT_TRUE(threadsSettleAt(0));
}

TEST_F(TimerTest, TraceBeforeAnyStartLogsNothing) {
    make();
    manager->traceStartupStage("send_StopGameReq", "game_id=1");
    EXPECT_FALSE(log.contains("stage=send_StopGameReq"));
    manager->startGame(game(11));
    manager->traceStartupStage("", "");
    EXPECT_TRUE(log.contains("] stage=unknown, t+"));
}

}  // namespace
}  // namespace sessiontest

// Whole sessions: the manager with the real signalling service and business
// layer against the stand-in proxy and its game service, from the user's
// click to a playing stream, and on through hold, takeover and reclaim.
#include <httplib.h>

#include "cloudgame_client.pb.h"
#include "session/session_fixture.h"
#include "standin/game_service.h"

namespace sessiontest {
namespace {

namespace pb = com::velarodn::proto;
using standin::GameService;

class RoadTest : public SessionTest {
protected:
    void SetUp() override {
        SessionTest::SetUp();
        managerOptions.timings.connectRetryPeriod = 1s;
        managerOptions.timings.avCodecRetryPeriod = 1s;
        managerOptions.timings.stallIdleAbove = 10s;
        managerOptions.timings.hardTimeout = 30s;
        games = std::make_unique<GameService>(proxy);
        games->attachApi(env().api());
        games->setRoomStarter([this](const GameService::Room& room) {
            std::lock_guard<std::mutex> lock(m_roomsMutex);
            started.push_back(room.roomId);
        });
    }
    void TearDown() override {
        SessionTest::TearDown();
        games.reset();
        env().api().setHoldListener(nullptr);
    }

    bool waitStatus(int32_t status) {
        return vltest::pumpUntil([&] { return manager->localStatus() == status; }, kWaitMs);
    }
    // What the client sent on the link, routed frames only, without the
    // keep-alive.
    std::vector<uint32_t> sentOnLink() { return sentSince(0); }

    // A start's requests, each first sent in this order: status query, queue,
    // start, proxy change and client information, stream parameters. The
    // business layer adds its own re-sends around them (a client information
    // after the start answer, focus, cursor and input status after the proxy
    // change answer); the query, the queue, the start and the stream request
    // go out once each.
    void expectStartOrder() {
        const auto sent = sentOnLink();
        const std::vector<uint32_t> order = {pb::PROTOCOL_QUERY_GAME_STATUS_REQ, pb::PROTOCOL_QUEUE_GAME_REQ,
                                             pb::PROTOCOL_START_GAME_REQ,       pb::CMD_Cloud_Game_Proxy_Change,
                                             pb::PROTOCOL_COMMAND_REQUEST,      pb::PROTOCOL_ENCODE_PARAMS};
        std::vector<uint32_t> firsts;
        for (uint32_t id : sent)
            if (std::find(order.begin(), order.end(), id) != order.end() &&
                std::find(firsts.begin(), firsts.end(), id) == firsts.end())
                firsts.push_back(id);
        EXPECT_EQ(firsts, order);
        for (uint32_t once : {pb::PROTOCOL_QUERY_GAME_STATUS_REQ, pb::PROTOCOL_QUEUE_GAME_REQ,
                              pb::PROTOCOL_START_GAME_REQ, pb::PROTOCOL_ENCODE_PARAMS})
            EXPECT_EQ(std::count(sent.begin(), sent.end(), once), 1) << once;
    }

    // One Play, with the room's channel uid and token.
    static void expectPlayedWith(const RecordingWindow& win, const GameService::Room& room) {
        EXPECT_EQ(win.callsStarting("Play"),
                  std::vector<std::string>{"Play|" + room.roomId + "|" + std::to_string(room.channelUid) + "|" +
                                           std::to_string(room.token.size())});
        EXPECT_EQ(win.playToken, room.token);
    }

    std::unique_ptr<GameService> games;
    std::mutex m_roomsMutex;
    std::vector<std::string> started;
};

TEST_F(RoadTest, FastPathReachesPlayingInAStartsMessageOrder) {
    make();
    manager->startGame(game(11, "Blade"));
    ASSERT_TRUE(waitStatus(7));
    expectStartOrder();
    const auto room = games->room(kUid);
    ASSERT_TRUE(room.has_value());
    EXPECT_EQ(manager->roomId(), room->roomId);
    EXPECT_GT(room->channelUid, 0);
    auto win = window();
    ASSERT_NE(win, nullptr);
    expectPlayedWith(*win, *room);
    // The window showed the session's progress up to the end.
    EXPECT_EQ(win->callsStarting("updateProgress").back(), "updateProgress|100|游戏启动完成");
    EXPECT_EQ(started, std::vector<std::string>{room->roomId});
    EXPECT_EQ(games->state(kUid), GameService::State::InRoom);
    EXPECT_TRUE(waitSent(pb::PROTOCOL_HOST_KEEP_ALIVE, 1, 10000));
    EXPECT_FALSE(log.contains(room->token));
    EXPECT_TRUE(threadsSettleAt(1));  // the keep-alive
}

TEST_F(RoadTest, QueuedPathShowsPositionsAndAsksWhenReady) {
    games->setQueuePlan({3, 40ms});
    make();
    ui->confirmAnswers = {true};
    manager->startGame(game(11, "Blade"));
    ASSERT_TRUE(waitStatus(7));
    const auto lines = ui->lines();
    EXPECT_EQ(ui->linesStarting("showQueueDlg"), std::vector<std::string>{"showQueueDlg|11|3|Blade"});
    EXPECT_EQ(ui->linesStarting("updateQueueIndex"),
              (std::vector<std::string>{"updateQueueIndex|11|2", "updateQueueIndex|11|1"}));
    EXPECT_EQ(ui->linesStarting("confirm"), std::vector<std::string>{"confirm|准备就绪|机器已就绪|确定|取消"});
    expectStartOrder();
    EXPECT_TRUE(log.contains("] stage=recv_QueueGameEvent, t+"));
}

TEST_F(RoadTest, HoldThenResumeWithoutProgress) {
    make();
    manager->startGame(game(11));
    ASSERT_TRUE(waitStatus(7));
    const std::string room = manager->roomId();

    // The in-game panel holds the game through the API and marks it held.
    httplib::Client api("127.0.0.1", env().server().port());
    const auto answer = api.Post("/api/playgame/hold_game", {{"X-Auth-Token", env().api().issueToken(kUid)}},
                                 "{\"game_id\":11,\"room_id\":\"" + room + "\",\"enable\":1,\"hold_second\":3600}",
                                 "application/json");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(games->state(kUid), GameService::State::Held);
    DataService::instance().setGameHoldFlag(11, true);

    mark();
    window()->Close();  // the user closes the window; the game keeps running
    EXPECT_EQ(countSent(pb::PROTOCOL_STOP_GAME_REQ), 0u);
    EXPECT_EQ(manager->localStatus(), 0);
    drainUi();

    manager->startGame(game(11));
    ASSERT_TRUE(waitStatus(7));
    auto win = window();
    ASSERT_NE(win, nullptr);
    EXPECT_EQ(factory->made, 2);
    // Made before the start request, shown again at AV ready: progress hidden both times.
    EXPECT_EQ(win->callsStarting("setSkipProgress"),
              (std::vector<std::string>{"setSkipProgress|1", "setSkipProgress|1"}));
    EXPECT_TRUE(win->callsStarting("updateProgress").empty());
    EXPECT_EQ(manager->roomId(), room);
    EXPECT_EQ(win->callsStarting("Play").size(), 1u);
}

TEST_F(RoadTest, TakeoverReclaimAndPlayingAgain) {
    make();
    manager->startGame(game(11, "Blade"));
    ASSERT_TRUE(waitStatus(7));
    auto win = window();
    ASSERT_TRUE(games->pushRoomOccupied(kUid));
    ASSERT_TRUE(waitStatus(8));
    EXPECT_EQ(win->callsStarting("stopStreamKeepWindow").size(), 1u);
    EXPECT_EQ(win->callsStarting("HideWin").size(), 1u);
    EXPECT_EQ(ui->linesStarting("showOccupiedFloatBall").size(), 1u);

    const std::string freshToken = games->room(kUid)->token;
    manager->reclaimOccupiedGame();
    manager->reclaimOccupiedGame();
    ASSERT_TRUE(waitStatus(7));
    EXPECT_EQ(factory->made, 1);
    const auto plays = win->callsStarting("Play");
    ASSERT_EQ(plays.size(), 2u);
    EXPECT_EQ(win->playToken, freshToken);
    EXPECT_FALSE(manager->occupiedByOther());
    EXPECT_EQ(log.linesContaining("reclaimOccupiedGame ignored, status query already pending").size(), 1u);
}

TEST_F(RoadTest, StopPushAndExceptionPushEndTheSession) {
    make();
    manager->startGame(game(11));
    ASSERT_TRUE(waitStatus(7));
    auto win = window();
    ASSERT_TRUE(games->pushStopped(kUid));
    ASSERT_TRUE(waitStatus(0));
    EXPECT_EQ(win->calls().back(), "Close");
    EXPECT_FALSE(manager->hasPlayWindow());

    manager->startGame(game(11));  // the ended session's window does not block a new start
    ASSERT_TRUE(waitStatus(7));
    ASSERT_TRUE(games->pushException(kUid, 3));
    ASSERT_TRUE(waitStatus(0));
    EXPECT_EQ(ui->linesStarting("message"), std::vector<std::string>{"message|游戏已停止|游戏已停止游戏|确定"});
}

// The window asks for its stream as soon as it exists, so an AV ready can
// come before the start answer has named the channel; the play waits for
// the answer's uid and token instead of joining without them.
TEST_F(RoadTest, AvReadyBeforeTheStartAnswerWaitsForTheChannel) {
    // Queued: the ready position names the room but not its channel.
    games->setQueuePlan({2, 40ms});
    games->setFault(pb::PROTOCOL_START_GAME_REQ, {GameService::Fault::Delay, 2000ms});
    make();
    ui->confirmAnswers = {true};
    manager->startGame(game(11));
    ASSERT_TRUE(waitSent(pb::PROTOCOL_START_GAME_REQ, 1));
    publish<CloudGameAVCodecEvent>([](CloudGameAVCodecEvent& e) { e.m_code = 0; });
    drainUi();
    if (manager->localStatus() != 7) {  // the answer is still held back
        auto win = window();
        ASSERT_NE(win, nullptr);
        EXPECT_TRUE(win->callsStarting("Play").empty()) << "played without the start answer's channel";
    }
    ASSERT_TRUE(waitStatus(7));
    const auto room = games->room(kUid);
    ASSERT_TRUE(room.has_value());
    auto win = window();
    ASSERT_NE(win, nullptr);
    expectPlayedWith(*win, *room);
}

TEST_F(RoadTest, OverflowAsksTheHostForAKeyFrame) {
    make();
    manager->startGame(game(11));
    ASSERT_TRUE(waitStatus(7));
    manager->handleUndecodedVideoQueueOverflow();
    EXPECT_TRUE(vltest::pumpUntil([&] { return games->forceKeyFrames() == 1; }, kWaitMs));
    EXPECT_EQ(window()->overflows.load(), 1);
}

TEST_F(RoadTest, LinkDroppedAtTheQueryRecoversAfterTheReconnect) {
    games->setFault(pb::PROTOCOL_QUERY_GAME_STATUS_REQ, {GameService::Fault::DropLink, 0ms});
    make();
    const size_t before = proxy.connectionCount();
    manager->startGame(game(11));
    ASSERT_TRUE(vltest::pumpUntil([&] { return proxy.connectionCount() > before; }, kWaitMs));
    games->clearFaults();
    // The new login's event re-queries (no connecting dialog is up).
    ASSERT_TRUE(waitStatus(7));
    EXPECT_TRUE(log.contains("onSignalConnectEvent - code:0"));
}

TEST_F(RoadTest, SilentHostEndsTheStartAfterElevenClientInfos) {
    managerOptions.timings.connectRetryPeriod = 20ms;
    games->setFault(pb::PROTOCOL_COMMAND_REQUEST, {GameService::Fault::Never, 0ms});
    make();
    manager->startGame(game(11));
    ASSERT_TRUE(vltest::pumpUntil([&] { return ui->count("toast|启动游戏失败，请重试|2000") == 1; }, kWaitMs));
    // The manager's first send and ten re-sends, each a proxy change (the
    // business layer's own send after the start answer adds one more).
    EXPECT_TRUE(waitSent(pb::CMD_Cloud_Game_Proxy_Change, 12));
    EXPECT_EQ(countSent(pb::CMD_Cloud_Game_Proxy_Change), 12u);
    EXPECT_TRUE(log.contains("Retrying connect to cloud game host, attempt 10"));
    EXPECT_FALSE(log.contains("attempt 11"));
    EXPECT_EQ(manager->localStatus(), 0);
}

TEST_F(RoadTest, DelayedStreamAnswerIsRequestedAgain) {
    managerOptions.timings.avCodecRetryPeriod = 30ms;
    games->setFault(pb::PROTOCOL_ENCODE_PARAMS, {GameService::Fault::Delay, 200ms});
    make();
    manager->startGame(game(11));
    ASSERT_TRUE(waitStatus(7));
    EXPECT_GE(countSent(pb::PROTOCOL_ENCODE_PARAMS, 0), 2u);
}

}  // namespace
}  // namespace sessiontest

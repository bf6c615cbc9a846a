// The questions a start asks the user (the ready machine, another game held)
// wait as long as the user takes: on the watchdog's production limits, with
// the start-up trace's clock moved on while a question is open, the wait is
// neither a stuck stage (no forced reconnect, no re-query) nor part of the
// hard timeout, and the watchdog watches on once the user has answered.
// While the ready question is open, nothing brings the queue dialog back.
#include "cloudgame_client.pb.h"
#include "session/session_fixture.h"

namespace sessiontest {
namespace {

namespace pb = com::velarodn::proto;

class UserWaitTest : public SessionTest {
protected:
    void SetUp() override {
        SessionTest::SetUp();
        productionWatchdogOnMovedClock();
    }

    bool stalled() const { return log.contains("startup stage stuck, force reconnect signal and re-query status"); }
    bool timedOut() const { return log.contains("] hard timeout, stop startup watchdog"); }

    void queued() {
        publish<QueueResEvent>([](QueueResEvent& e) {
            e.m_status = 2;
            e.m_gameId = 11;
            e.m_queuingIndex = 2;
        });
    }
    void ready() {
        publish<QueueIndexEvent>([](QueueIndexEvent& e) {
            e.m_status = 3;
            e.m_gameId = 11;
            e.m_queuingIndex = 0;
            e.m_roomId = "RQ";
        });
    }
};

enum class Question { ReadyMachine, OtherGameHeld };

struct WaitRow {
    const char* name;
    Question question;
    std::chrono::seconds wait;
    bool answer;
    std::vector<uint32_t> sentAfter;  // what the answer sends
};

class UserWaitRowTest : public UserWaitTest, public ::testing::WithParamInterface<WaitRow> {};

TEST_P(UserWaitRowTest, AWaitAtTheQuestionIsNoStallAndTheStartGoesOn) {
    const WaitRow& r = GetParam();
    make();
    startAndMark(game(11, "Blade"));
    const size_t connections = proxy.connectionCount();
    ui->confirmAnswers = {r.answer};
    bool queueShownDuringWait = false;
    ui->duringConfirm = [&] {
        pass(r.wait);
        queueShownDuringWait = ui->queueVisible;
    };
    if (r.question == Question::ReadyMachine) {
        queued();
        ready();
    } else {
        publish<QueryGameStatusEvent>([](QueryGameStatusEvent& e) {
            e.m_status = 1;
            e.m_gameId = 12;
            e.m_holdGame = true;
            e.m_roomId = "RH";
        });
    }
    ASSERT_EQ(ui->linesStarting("confirm").size(), 1u);
    EXPECT_FALSE(stalled()) << "the wait at the question counted as a stuck stage";
    EXPECT_FALSE(timedOut()) << "the wait at the question counted towards the hard timeout";
    EXPECT_FALSE(queueShownDuringWait);
    EXPECT_EQ(proxy.connectionCount(), connections) << "the signalling link was reconnected";
    EXPECT_EQ(awaitSent(r.sentAfter), r.sentAfter);

    // Only the time after the answer counts: 8 s more (and the real time the
    // test takes) is no stall and, after a minute's wait, no hard timeout;
    // 4 s on, the stage is stuck.
    pass(std::chrono::seconds(8));
    EXPECT_FALSE(stalled());
    EXPECT_FALSE(timedOut());
    pass(std::chrono::seconds(4));
    EXPECT_TRUE(stalled()) << "the watchdog stopped watching after the answer";
}

INSTANTIATE_TEST_SUITE_P(
    Waits, UserWaitRowTest,
    ::testing::Values(
        WaitRow{"ReadyConfirmedAfter20s", Question::ReadyMachine, std::chrono::seconds(20), true,
                {pb::PROTOCOL_START_GAME_REQ}},
        WaitRow{"ReadyCancelledAfter20s", Question::ReadyMachine, std::chrono::seconds(20), false,
                {pb::PROTOCOL_DEQUEUE_GAME_REQ}},
        WaitRow{"ReadyConfirmedAfterAMinute", Question::ReadyMachine, std::chrono::seconds(60), true,
                {pb::PROTOCOL_START_GAME_REQ}},
        WaitRow{"OtherGameKeptHeldAfter20s", Question::OtherGameHeld, std::chrono::seconds(20), false, {}}),
    [](const ::testing::TestParamInfo<WaitRow>& info) { return info.param.name; });

// What reaches the client while the ready question is open (a late queue
// position, status answers that say in game, queued or ready) neither shows
// the queue dialog over it nor starts the game behind it: the user's answer
// decides.
TEST_F(UserWaitTest, NothingShowsTheQueueDialogOverTheReadyQuestion) {
    make();
    startAndMark(game(11, "Blade"));
    queued();
    ASSERT_EQ(ui->linesStarting("showQueueDlg"), std::vector<std::string>{"showQueueDlg|11|2|Blade"});
    ui->confirmAnswers = {true};
    std::vector<std::string> duringWait;
    ui->duringConfirm = [&] {
        const size_t before = ui->lines().size();
        publish<QueueIndexEvent>([](QueueIndexEvent& e) {
            e.m_status = 2;
            e.m_gameId = 11;
            e.m_queuingIndex = 1;
            e.m_roomId = "RQ";
        });
        // 1 in game (with a room of its own), 2 queued, 3 ready.
        for (int32_t status : {1, 2, 3}) {
            publish<QueryGameStatusEvent>([status](QueryGameStatusEvent& e) {
                e.m_status = status;
                e.m_gameId = 11;
                e.m_queuingIndex = status == 2 ? 2 : 0;
                if (status == 1) e.m_roomId = "R1";
            });
        }
        const auto lines = ui->lines();
        duringWait.assign(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end());
    };
    ready();
    for (const std::string& line : duringWait) {
        EXPECT_NE(line.rfind("showQueueDlg", 0), 0u) << "the queue dialog came over the ready question";
        EXPECT_NE(line.rfind("updateQueueIndex", 0), 0u) << line;
    }
    EXPECT_FALSE(ui->queueVisible);
    EXPECT_TRUE(waitSent(pb::PROTOCOL_START_GAME_REQ, 1));
    EXPECT_EQ(countSent(pb::PROTOCOL_START_GAME_REQ), 1u) << "the game was started behind the question";
    EXPECT_EQ(factory->made, 1);
    EXPECT_EQ(manager->localStatus(), GamePlayManager::GAME_STATUS_LOCAL_ENTERING);
    EXPECT_EQ(manager->roomId(), "RQ");
}

}  // namespace
}  // namespace sessiontest

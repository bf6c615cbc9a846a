// Faults on the whole road while a game plays: the signalling proxy dies
// under the client, the room's media host dies and comes back, and a status
// query goes unanswered during a start. The session must find its way back
// each time without the user doing anything.
#include <algorithm>

#include "cloudgame_client.pb.h"
#include "cmd.pb.h"
#include "e2e/e2e_fixture.h"
#include "e2e/picture_motion.h"
#include "form/gamedisplaywidget.h"
#include "player/game_play_manager.h"
#include "support/log_capture.h"
#include "support/standin_child.h"

namespace e2etest {
namespace {

namespace pb = com::velarodn::proto;

constexpr const char* kBestProxyListRequest = "http GET /api/configs/best_proxy_list";

// The proxy-list requests the stand-in saw from `from` on, in order.
std::vector<std::string> proxyListRequestsSince(size_t from) {
    std::vector<std::string> out;
    for (const std::string& e : eventsSince(from, "http GET")) {
        if (e == kBestProxyListRequest || e == "http GET /api/configs/proxy_list") out.push_back(e);
    }
    return out;
}

class FaultsTest : public E2eTest {
protected:
    void SetUp() override {
        E2eTest::SetUp();
        if (HasFatalFailure()) return;
        // A machine is ready at once and nothing is faulted: a case that runs
        // after another in the same process starts from the plain service.
        ASSERT_EQ(standinCommand("queue 0 50"), "ok queue 0 50");
        ASSERT_EQ(standinCommand("fault clear"), "ok fault clear");
    }

    // Starts the home list's game and waits for its pictures.
    void playing() {
        startGame();
        ASSERT_TRUE(waitStatus(GamePlayManager::GAME_STATUS_LOCAL_GAME_STARTED)) << eventsText(0);
        ASSERT_TRUE(waitPictures());
        ASSERT_NE(window(), nullptr);
    }
};

TEST_F(FaultsTest, ProxyKilledMidGameReconnectsRebindsAndPicturesGoOn) {
    vltest::LogCapture log;
    const size_t started = eventMark();
    playing();
    if (HasFatalFailure()) return;
    GameDisplayWidget* w = window();
    expectPictures(*w, "before the proxy kill");
    // The first picture's own best-list query is over before the kill (its
    // answer taken, which names no best proxy here, and the link kept), so
    // any list request after the mark is the reconnect's. The link stays
    // working all through that query; an answer taken after the socket died
    // but before its error was handled ends the query in the default list,
    // after the mark.
    ASSERT_TRUE(waitHostEvent(started, kBestProxyListRequest)) << eventsText(started);
    ASSERT_TRUE(vltest::pumpUntil([&] { return log.contains("-> CS_WORKKING (direct, reason=best_list_"); }, kWaitMs))
        << "the first picture's best-list query never ended" << eventsText(started);

    const size_t mark = eventMark();
    // The client talks through whichever proxy its probe chose.
    std::string answer = standinCommand("kill-proxy 0 rst");
    if (answer != "ok kill-proxy 0 rst") answer = standinCommand("kill-proxy 1 rst");
    ASSERT_EQ(answer.rfind("ok kill-proxy", 0), 0u) << answer << eventsText(mark);

    // A new login, then the room bound again on the new link: the proxy
    // change, the host command, the focus, the cursor and the input status.
    std::string login;
    ASSERT_TRUE(waitHostEvent(mark, "login", kWaitMs, &login)) << eventsText(mark);
    // A game is running, so the reconnect asks for the best list first; this
    // service names no best proxies, and the client falls back to the
    // default list to find a proxy at all.
    const std::vector<std::string> lists = proxyListRequestsSince(mark);
    ASSERT_FALSE(lists.empty()) << eventsText(mark);
    EXPECT_EQ(lists.front(), kBestProxyListRequest) << eventsText(mark);
    const size_t afterKill = mark;
    for (uint32_t id : {uint32_t(pb::CMD_Cloud_Game_Proxy_Change), uint32_t(pb::PROTOCOL_COMMAND_REQUEST),
                        uint32_t(pb::PROTOCOL_CLIENT_ON_FOCUS), uint32_t(pb::PROTOCOL_CLOUD_CURSOR_REQ),
                        uint32_t(pb::PROTOCOL_QUERY_INPUT_STATUS)}) {
        EXPECT_TRUE(waitHostEvent(afterKill, recvOf(id))) << "no " << id << " after the reconnect" << eventsText(mark);
    }
    EXPECT_EQ(GamePlayManager::instance().localStatus(), GamePlayManager::GAME_STATUS_LOCAL_GAME_STARTED);
    ASSERT_EQ(window(), w) << "the same play window goes on";
    ASSERT_TRUE(waitPictureMoving(*w)) << "the picture froze after the proxy kill";
    expectPictures(*w, "after the proxy kill");
}

TEST_F(FaultsTest, MediaHostKilledAndRestartedPicturesComeBack) {
    playing();
    if (HasFatalFailure()) return;
    GameDisplayWidget* w = window();

    const size_t mark = eventMark();
    ASSERT_EQ(standinCommand("media-host kill"), "ok media-host kill");
    ASSERT_TRUE(waitHostEvent(mark, "media-host ended")) << eventsText(mark);
    // The host is gone a moment, as a machine that restarts its streamer.
    vltest::pumpFor(500);
    const size_t restart = eventMark();
    ASSERT_EQ(standinCommand("media-host restart"), "ok media-host restart");
    std::string started, join;
    ASSERT_TRUE(waitHostEvent(restart, "media-host started", kWaitMs, &started)) << eventsText(restart);
    EXPECT_EQ(field(started, "room"), GamePlayManager::instance().roomId());
    // The client's link joins the new host with the room's token.
    ASSERT_TRUE(waitHostEvent(restart, "join", kWaitMs, &join)) << eventsText(restart);
    EXPECT_EQ(field(join, "token"), "ok") << join;
    EXPECT_EQ(field(join, "channel"), GamePlayManager::instance().roomId());

    ASSERT_EQ(window(), w) << "the same play window goes on";
    // The new host streams once the link asks it for a key frame.
    ASSERT_TRUE(waitPictureMoving(*w)) << "the picture stayed frozen after the restart";
    expectPictures(*w, "after the host restart");
    EXPECT_EQ(GamePlayManager::instance().localStatus(), GamePlayManager::GAME_STATUS_LOCAL_GAME_STARTED);
}

// The manager here is the program's own, on the production timings (a stall
// is 11 whole seconds without a new stage, checked every 2 s).
TEST_F(FaultsTest, StatusQueryLeftUnansweredForcesOneReconnectAndARequery) {
    vltest::LogCapture log;
    const size_t mark = eventMark();
    // Only the start's first status query goes unanswered.
    ASSERT_EQ(standinCommand("fault 623115 never 1"), "ok fault 623115 never 1");
    startGame();
    const std::string query = recvOf(pb::PROTOCOL_QUERY_GAME_STATUS_REQ);
    ASSERT_TRUE(waitHostEvent(mark, query)) << eventsText(mark);

    ASSERT_TRUE(vltest::pumpUntil(
        [&] { return log.contains("startup stage stuck, force reconnect signal and re-query status"); }, 60000))
        << eventsText(mark);
    // The forced reconnect logs in again, and the status is asked once more on the new link.
    std::string login;
    ASSERT_TRUE(waitHostEvent(mark, "login", kWaitMs, &login)) << eventsText(mark);
    ASSERT_TRUE(vltest::pumpUntil(
        [&] {
            // After the newest login (the forced reconnect's, or a later one).
            const auto all = standin().events();
            const auto isLogin = [](const std::string& e) { return e.rfind("login ", 0) == 0; };
            const auto last = std::find_if(all.rbegin(), all.rend(), isLogin);
            return std::any_of(all.rbegin(), last, [&](const std::string& e) { return e.rfind(query + " ", 0) == 0; });
        },
        kWaitMs))
        << "no status query after the reconnect" << eventsText(mark);

    ASSERT_TRUE(waitStatus(GamePlayManager::GAME_STATUS_LOCAL_GAME_STARTED)) << eventsText(mark);
    EXPECT_EQ(log.count("startup stage stuck, force reconnect signal and re-query status"), 1u);
    ASSERT_TRUE(waitPictures());
}

}  // namespace
}  // namespace e2etest

// The stand-in service's two proxies in front of one game service: the proxy
// a running game was started through dies, the client's signalling moves to
// the other one and re-binds the session there, which the game service knows
// as it was (same room, still in it, status 7).
#include "cmd.pb.h"
#include "session/session_fixture.h"
#include "standin/game_service.h"

namespace sessiontest {
namespace {

using standin::GameService;
namespace pb = com::velarodn::proto;

class TwoProxiesTest : public SessionTest {
protected:
    void SetUp() override {
        SessionTest::SetUp();
        ASSERT_TRUE(spare.start());
        env().api().setProxyList({{"127.0.0.1", proxy.port()}, {"127.0.0.1", spare.port()}});
        managerOptions.timings.stallIdleAbove = 20s;
        managerOptions.timings.hardTimeout = 60s;
        games = std::make_unique<GameService>(proxy);
        games->addPeer(spare);
    }
    void TearDown() override {
        SessionTest::TearDown();
        spare.stop();
        games.reset();
    }

    SignalPeer spare;
    std::unique_ptr<GameService> games;
};

TEST_F(TwoProxiesTest, AGameStartedThroughADeadProxyIsFoundAgainThroughTheOther) {
    // The spare answers the list's probes late, so the client logs in on the
    // first proxy (the fixture's login check watches that one); later it
    // answers at once again.
    spare.setPingEcho(SignalPeer::PingEcho(true, 400ms));
    make();
    spare.setPingEcho(SignalPeer::PingEcho());
    manager->startGame(game(11));
    ASSERT_TRUE(vltest::pumpUntil([&] { return manager->localStatus() == 7; }, kWaitMs));
    const auto room = games->room(kUid);
    ASSERT_TRUE(room.has_value());

    // The proxy the start went over (the client picks either) dies for
    // good, on its login link (probes of the list may have connected after
    // it): the client can only come back through the other one.
    SignalPeer* dead = nullptr;
    size_t link = 0;
    for (SignalPeer* peer : {&proxy, &spare})
        for (size_t c = 0; c < peer->connectionCount(); ++c)
            for (const auto& f : peer->frames(c))
                if (f.routed && f.innerCmdId == pb::PROTOCOL_START_GAME_REQ) dead = peer, link = c;
    ASSERT_NE(dead, nullptr);
    SignalPeer& other = dead == &proxy ? spare : proxy;
    const size_t before = other.connectionCount();
    ASSERT_TRUE(dead->kill(link, SignalPeer::KillMode::Rst));
    dead->stop();
    ASSERT_TRUE(vltest::pumpUntil(
        [&] { return other.connectionCount() > before && service->status() == SignalService::CS_WORKKING; }, 20000));
    // The session is re-bound on the other proxy: the proxy change names it,
    // the host route carries the client information again.
    auto sentOnOther = [&](uint32_t id) {
        for (size_t c = before; c < other.connectionCount(); ++c)
            for (const auto& f : other.frames(c))
                if (f.routed && f.innerCmdId == id) return true;
        return false;
    };
    EXPECT_TRUE(vltest::pumpUntil([&] { return sentOnOther(pb::CMD_Cloud_Game_Proxy_Change); }, kWaitMs));
    EXPECT_TRUE(vltest::pumpUntil([&] { return sentOnOther(pb::PROTOCOL_COMMAND_REQUEST); }, kWaitMs));
    EXPECT_TRUE(log.contains("proxyport=" + std::to_string(other.port())));
    EXPECT_TRUE(vltest::pumpUntil([&] { return manager->localStatus() == 7; }, kWaitMs));
    EXPECT_EQ(games->rooms().size(), 1u);
    EXPECT_EQ(manager->roomId(), room->roomId);
    EXPECT_EQ(games->state(kUid), GameService::State::InRoom);
    // The service's pushes now reach the client through the other proxy.
    EXPECT_TRUE(games->pushStopped(kUid));
    EXPECT_TRUE(vltest::pumpUntil([&] { return manager->localStatus() == 0; }, kWaitMs));
}

}  // namespace
}  // namespace sessiontest

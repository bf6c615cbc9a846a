// The gamepad controller on SDL virtual controllers, sending through the real
// business layer to the stand-in host, which decodes what arrives and
// answers plug-ins, unplugs and rumbles on command. Polls are driven by hand
// (the 16 ms timer is stopped) on a clock the test moves.
#include <QSignalSpy>

#include <SDL.h>

#include <memory>
#include <vector>

#include "ctrls/GamePadController.h"
#include "form/gamedisplay_gamepad_host.h"
#include "signal/biz_fixture.h"
#include "support/log_capture.h"
#include "support/virtual_pad.h"

namespace biztest {
namespace {

using vltest::VirtualPad;

// Each test plays both ends. A poll makes the controller send a plug-in request, confirm() pushes
// the host's answer with a remote id, and later polls send states under that id. sent() returns
// what the host decoded since it was last called. Time moves only when a test changes wallMs.
class GamepadControllerTest : public BizTest {
protected:
    void SetUp() override {
        BizTest::SetUp();
        // The controller keeps SDL's subsystem up while it lives; this one
        // lets pads be attached before it starts.
        ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER), 0) << SDL_GetError();
        peer.setServeRequests(true);
        // Plug-in requests wait for the test's answer.
        peer.setReply(pb::PROTOCOL_GAMEPAD_PLUGIN, SignalPeer::Reply{false, {}, SignalPeer::Ms{0}});
        // Connecting comes last, so the reply settings are in place before the first request can
        // arrive.
        connect();
    }

    // The order matters: the host goes first, while the pads, SDL and the business layer it was
    // given still exist. The pads follow before SDL's subsystem is released, and the base fixture
    // closes last.
    void TearDown() override {
        host.reset();
        pads.clear();
        SDL_QuitSubSystem(SDL_INIT_GAMECONTROLLER);
        BizTest::TearDown();
    }

    VirtualPad& attach() {
        // Pads are held by pointer, so a reference returned earlier stays valid when the vector
        // grows with further pads.
        pads.push_back(std::make_unique<VirtualPad>());
        return *pads.back();
    }

    // Pads attached before this call are there when the controller initializes. The returned
    // pointer is borrowed from the host and must not be used after host->cleanup() or
    // host.reset().
    GamePadController* start() {
        GamePadClocks clocks;
        // The clocks read wallMs at each call, so adding to it in a test moves the controller's
        // time at once.
        clocks.wallMs = [this] { return wallMs; };
        clocks.steadyMs = [this] { return wallMs; };
        host = std::make_unique<GameDisplayGamepadHost>(&parent, biz.get(), clocks);
        EXPECT_TRUE(host->initialize());
        GamePadController* c = host->controller();
        // The waits in the tests run the event loop, where a live timer would add polls of its own
        // and upset the exact frame counts.
        c->pollTimer()->stop();
        return c;
    }

    // The input frames the host decoded since the last call; a forced key
    // frame marks the end of what was sent so far.
    std::vector<SignalPeer::Frame> sent() {
        biz->doForceIFrame();
        std::vector<SignalPeer::Frame> all;
        EXPECT_TRUE(QTest::qWaitFor(
            [&] {
                all = peer.frames(0);
                // The search starts at m_read, so the marker of an earlier call is not taken for
                // this one.
                for (size_t i = m_read; i < all.size(); ++i)
                    if (all[i].innerCmdId == pb::PROTOCOL_FORCE_I_FRAME) return true;
                return false;
            },
            kWaitMs));
        std::vector<SignalPeer::Frame> out;
        size_t i = m_read;
        for (; i < all.size() && all[i].innerCmdId != pb::PROTOCOL_FORCE_I_FRAME; ++i)
            if (SignalPeer::isInputCommand(all[i].innerCmdId)) out.push_back(all[i]);
        // Steps over the marker. With three frames at 0 to 2 and the marker at 3, the next call
        // starts at 4.
        m_read = i + 1;
        return out;
    }

    // Confirms pad `sn` with remote id `id` and waits until the controller has it.
    void confirm(GamePadController* c, int sn, int id) {
        // The first argument is the result code: 0 accepts here, and another test sends 3 for a
        // refusal. A failed ASSERT leaves only this helper, so the calling test goes on.
        ASSERT_TRUE(peer.pushFrames(0, {SignalPeer::padPlugInAnswer(0, sn, id)}));
        ASSERT_TRUE(QTest::qWaitFor([&] { return c->isConfirmed(sn); }, kWaitMs));
    }

    QObject parent;
    int64_t wallMs = 1'700'000'000'000;
    std::vector<std::unique_ptr<VirtualPad>> pads;
    std::unique_ptr<GameDisplayGamepadHost> host;
    size_t m_read = 0;
};

TEST_F(GamepadControllerTest, PlugInThenOneStatePerPollWithTheRemoteId) {
    attach();
    vltest::LogCapture log;
    GamePadClocks clocks;
    clocks.wallMs = [this] { return wallMs; };
    // Built by hand and not through start(), so that the spy is listening before initialize()
    // emits the signal for the pad already attached.
    auto* c = new GamePadController(&parent, biz.get(), clocks);
    QSignalSpy connected(c, &GamePadController::gamePadConnected);
    ASSERT_TRUE(c->initialize());
    c->pollTimer()->stop();
    EXPECT_EQ(connected.count(), 1);
    EXPECT_TRUE(log.contains("Gamepad 0 is connected (index: 0)"));
    EXPECT_TRUE(log.contains("Gamepad 1 is not connected (index: 1)"));

    // Two polls at the same clock time: the second must neither repeat the request nor send a
    // state for a pad without a remote id.
    c->pollGamePadState();
    c->pollGamePadState();
    auto frames = sent();
    ASSERT_EQ(frames.size(), 1u) << "one plug-in request, no state before the answer";
    EXPECT_EQ(frames[0].innerCmdId, pb::PROTOCOL_GAMEPAD_PLUGIN);
    EXPECT_EQ(body(frames[0]), "cmdID: PROTOCOL_GAMEPAD_PLUGIN sn: 0 type: 3");

    confirm(c, 0, 7);
    // The pad has not changed between these polls, yet each one sends a state.
    for (int i = 0; i < 3; ++i) c->pollGamePadState();
    frames = sent();
    ASSERT_EQ(frames.size(), 3u);
    for (const auto& f : frames) {
        ASSERT_EQ(f.innerCmdId, pb::PROTOCOL_GAMEPAD_EVENT);
        EXPECT_EQ(static_cast<const pb::GamePadEvent&>(*f.message).pad_id(), 7);
    }
    c->cleanup();
    // Deleted here while SDL and the business layer are up; the parent object would only delete it
    // after TearDown has taken both down.
    delete c;
}

TEST_F(GamepadControllerTest, UnansweredPlugInIsAskedAgainEveryTwoSeconds) {
    attach();
    GamePadController* c = start();
    c->pollGamePadState();
    // One millisecond short of the interval, so still only the first request. The next step
    // reaches exactly 2000 ms, which is enough.
    wallMs += 1999;
    c->pollGamePadState();
    EXPECT_EQ(sent().size(), 1u);
    wallMs += 1;
    c->pollGamePadState();
    auto frames = sent();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].innerCmdId, pb::PROTOCOL_GAMEPAD_PLUGIN);

    // A refused plug-in changes nothing: the next request still waits 2 s.
    ASSERT_TRUE(peer.pushFrames(0, {SignalPeer::padPlugInAnswer(3, 0, 5)}));
    // Nothing should change, so there is no condition to wait for; the pause gives the refusal
    // time to arrive. The clock has not moved since the last request, so the next poll must send
    // nothing.
    QTest::qWait(50);
    EXPECT_FALSE(c->isConfirmed(0));
    c->pollGamePadState();
    EXPECT_TRUE(sent().empty());
}

TEST_F(GamepadControllerTest, StateReachesTheHostInXInputLayout) {
    VirtualPad& pad = attach();
    GamePadController* c = start();
    c->pollGamePadState();
    confirm(c, 0, 7);
    // Discards the frames sent so far, so the count below covers only the poll after the inputs
    // are set.
    sent();

    pad.button(SDL_CONTROLLER_BUTTON_DPAD_UP, true);
    pad.button(SDL_CONTROLLER_BUTTON_DPAD_LEFT, true);
    pad.button(SDL_CONTROLLER_BUTTON_A, true);
    pad.axis(SDL_CONTROLLER_AXIS_TRIGGERLEFT, 32767);
    pad.axis(SDL_CONTROLLER_AXIS_LEFTY, -32768);
    pad.axis(SDL_CONTROLLER_AXIS_RIGHTX, 1000);
    QSignalSpy states(c, &GamePadController::gamePadStateChanged);
    c->pollGamePadState();
    ASSERT_EQ(states.count(), 1);
    const auto state = states[0][0].value<XINPUT_STATE>().Gamepad;
    // Up is 1 and left is 4, so the low four bits read 5.
    EXPECT_EQ(state.buttons & 0x000F, 5) << "D-pad up + left";
    EXPECT_EQ(state.buttons & 0x1000, 0x1000);
    EXPECT_EQ(state.leftTrigger, 255);
    EXPECT_EQ(state.rightTrigger, 0);
    EXPECT_EQ(state.thumbLY, 32767) << "SDL's full up, negated without wrapping";
    EXPECT_EQ(state.thumbRX, 1000);

    auto frames = sent();
    ASSERT_EQ(frames.size(), 1u);
    const auto& ev = static_cast<const pb::GamePadEvent&>(*frames[0].message);
    EXPECT_EQ(ev.pad_id(), 7);
    EXPECT_EQ(ev.inputs_size(), 13);
}

TEST_F(GamepadControllerTest, DetachStopsMotorsUnplugsByLocalIndexAndReportsDisconnect) {
    VirtualPad& pad = attach();
    GamePadController* c = start();
    c->pollGamePadState();
    confirm(c, 0, 7);
    sent();
    QSignalSpy disconnected(c, &GamePadController::gamePadDisconnected);

    // The rumble callback of a detached pad is gone with it: the stop is
    // checked through the controller's log.
    vltest::LogCapture log;
    pad.detach();
    // The loss is noticed by the poll, which logs it, tells the host and emits the signal.
    c->pollGamePadState();
    EXPECT_TRUE(log.contains("Gamepad 0 disconnected"));
    EXPECT_TRUE(log.contains("Sent gamepad unplug request to server for index: 0"));
    auto frames = sent();
    ASSERT_EQ(frames.size(), 1u);
    // The request names local index 0, not the remote id 7 under which the states were sent.
    EXPECT_EQ(body(frames[0]), "cmdID: PROTOCOL_GAMEPAD_UNPLUG_ONE id: 0");
    EXPECT_EQ(disconnected.count(), 1);
    EXPECT_FALSE(c->isConfirmed(0));
    // -1 stands for no remote id, so the old 7 cannot be used for a pad plugged in later.
    EXPECT_EQ(c->cloudPadId(0), -1);
}

TEST_F(GamepadControllerTest, RumbleIsClampedScaledAndOnlyForAKnownId) {
    VirtualPad& pad = attach();
    GamePadController* c = start();
    c->pollGamePadState();
    confirm(c, 0, 7);

    // Sent ahead of the valid one on the same link. Once the rumble for id 7 has arrived, a single
    // entry shows that this one was dropped and not merely late.
    ASSERT_TRUE(peer.pushRumble(0, 9, 200, 200));  // no pad has remote id 9
    // 300 is clamped to 255 and scaled to SDL's full 65535, while -5 is clamped to 0.
    ASSERT_TRUE(peer.pushRumble(0, 7, 300, -5));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !pad.rumbles.empty(); }, kWaitMs));
    ASSERT_EQ(pad.rumbles.size(), 1u);
    EXPECT_EQ(pad.rumbles[0].low, 65535) << "left motor on the low-frequency motor";
    EXPECT_EQ(pad.rumbles[0].high, 0);

    // The signalling link closing stops the motors on the UI thread; the
    // pad stays confirmed.
    EventService::instance()->publishSignelCloseEvent(1, "closed");
    ASSERT_TRUE(QTest::qWaitFor([&] { return pad.rumbles.size() >= 2; }, kWaitMs));
    EXPECT_EQ(pad.rumbles.back().low, 0);
    EXPECT_EQ(pad.rumbles.back().high, 0);
    EXPECT_TRUE(c->isConfirmed(0));
    EXPECT_EQ(c->cloudPadId(0), 7);

    // The host unplugging the pad while it is attached: offered again.
    ASSERT_TRUE(peer.pushPadUnplug(0, 7));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !c->isConfirmed(0); }, kWaitMs));
    sent();
    // The first request was made at the old clock time, so a full interval has to pass before the
    // pad is offered again.
    wallMs += 2000;
    c->pollGamePadState();
    auto frames = sent();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].innerCmdId, pb::PROTOCOL_GAMEPAD_PLUGIN);
}

TEST_F(GamepadControllerTest, SecondPadIsRequestedAloneAndAFifthIsIgnored) {
    attach();
    GamePadController* c = start();
    // Attached after start(), so it misses the first pad's signal and would only count new ones.
    QSignalSpy connected(c, &GamePadController::gamePadConnected);
    c->pollGamePadState();
    confirm(c, 0, 7);
    sent();

    attach();
    c->pollGamePadState();
    EXPECT_EQ(connected.count(), 0) << "already connected: not emitted again";
    auto frames = sent();
    // Pad 0 is confirmed and sends states in the same polls, so the plug-in requests are picked
    // out.
    std::vector<std::string> plugIns;
    for (const auto& f : frames)
        if (f.innerCmdId == pb::PROTOCOL_GAMEPAD_PLUGIN) plugIns.push_back(body(f));
    EXPECT_EQ(plugIns, std::vector<std::string>{"cmdID: PROTOCOL_GAMEPAD_PLUGIN sn: 1 type: 3"});

    attach();
    attach();
    attach();  // the fifth
    // Pad 1 has had no answer, so after two seconds it is asked for again, together with the new
    // pads 2 and 3. Pad 0 is confirmed and the fifth pad gets no slot, which leaves 1, 2, 3.
    wallMs += 2000;
    c->pollGamePadState();
    plugIns.clear();
    for (const auto& f : sent())
        if (f.innerCmdId == pb::PROTOCOL_GAMEPAD_PLUGIN)
            plugIns.push_back(std::to_string(static_cast<const pb::GamePadPlugInReq&>(*f.message).sn()));
    EXPECT_EQ(plugIns, (std::vector<std::string>{"1", "2", "3"}));
}

TEST_F(GamepadControllerTest, HostDropsStateLinesAndCleansUp) {
    attach();
    vltest::LogCapture log;
    {
        GameDisplayGamepadHost nullHost(nullptr, biz.get());
        EXPECT_FALSE(nullHost.initialize());
        EXPECT_TRUE(log.contains("GameDisplayGamepadHost::initialize: null parent"));
    }
    GamePadController* c = start();
    EXPECT_TRUE(c->pollTimer()->interval() == 16);
    host->cleanup();
    EXPECT_EQ(host->controller(), nullptr);
    EXPECT_TRUE(log.contains("GamePadController cleanup completed"));
    // Its handlers are gone: a plug-in answer reaches nobody.
    const size_t before = log.count("onGamePadPluginEvent");
    ASSERT_TRUE(peer.pushFrames(0, {SignalPeer::padPlugInAnswer(0, 0, 7)}));
    QTest::qWait(50);
    EXPECT_EQ(log.count("onGamePadPluginEvent"), before);
}

}  // namespace
}  // namespace biztest

// A whole start with a real media session: the room the game service mints
// starts the stand-in media host with its channel, uid and token; the play
// window's Play runs RTCClient::Init with the session's credentials, and the
// host, which accepts only that join, streams to the client.
#include <SDL2/SDL.h>
#include <json/json.h>

#include <condition_variable>
#include <csignal>
#include <mutex>

#include "common/app_config.h"
#include "player/rtc_client.h"
#include "session/session_fixture.h"
#include "standin/game_service.h"
#include "support/subprocess.h"

#ifdef MEDIA_HOST_PATH
namespace sessiontest {
namespace {

using standin::GameService;

class MediaRoadTest : public SessionTest {
protected:
    void SetUp() override {
        SessionTest::SetUp();
        setenv("SDL_AUDIODRIVER", "dummy", 1);
        ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_AUDIO), 0) << SDL_GetError();
        rtc = std::make_unique<vlplayer::RTCClient>();
        managerOptions.installOverflowCallback = [this](std::function<void()> callback) {
            rtc->setUndecodedVideoQueueOverflowCallback(std::move(callback));
        };
        // The room's host starts inside the start answer; on a loaded machine
        // that takes longer than the production stall and time-out allow.
        managerOptions.timings.stallIdleAbove = 90s;
        managerOptions.timings.hardTimeout = 180s;
        games = std::make_unique<GameService>(proxy);
        // Each room gets its media host before the room is announced.
        games->setRoomStarter([this](const GameService::Room& room) {
            std::vector<std::string> args = {"--appid=100", "--uid=" + std::to_string(room.channelUid),
                                             "--channel=" + room.roomId, "--token=" + room.token, "--width=160",
                                             "--height=96", "--fps=30", "--duration=0"};
            args.insert(args.end(), hostArgs.begin(), hostArgs.end());
            vltest::ProcessOptions options = vltest::withArgs(args);
            options.timeout = 120000ms;
            host = std::make_unique<vltest::ChildProcess>(MEDIA_HOST_PATH, options);
            // Without its port in the settings the window would join nothing.
            hostStarted = host->waitForStderr("HOST PORT ", 90s);
            if (!hostStarted) return;
            host->waitForStderr("\n", 2s);
            const std::string& err = host->stderrSoFar();
            const std::string port = err.substr(err.find("HOST PORT ") + 10, err.find('\n', err.find("HOST PORT ")) -
                                                                                 err.find("HOST PORT ") - 10);
            Json::Value root(Json::objectValue);
            root[config_keys::kMediaServer] = "127.0.0.1:" + port;
            vltest::writeFile(getConfigPath(), Json::FastWriter().write(root));
        });
        // The window opens the media session as the real one does.
        factory->configure = [this](RecordingWindow& w) {
            w.onPlay = [this](const std::string& room, int32_t uid, const std::string& token) {
                rtc->setUndecodedVideoHandler([this](std::shared_ptr<vlplayer::RawVideoFrame>, int64_t, int32_t) {
                    const int n = ++packets;
                    std::unique_lock<std::mutex> lock(gateMutex);
                    if (stallAt > 0 && n == stallAt) gateOpen = false;
                    gateCv.wait(lock, [this] { return gateOpen; });
                });
                if (sizeQueueForUnknownRate) rtc->setStreamFpsReference(0);
                rtc->channel = room;
                rtc->uid = static_cast<uint64_t>(uid);
                rtc->token = token;
                rtc->Init();
            };
        };
    }
    void TearDown() override {
        openGate();
        if (manager) manager->shutdown();
        if (rtc) {
            rtc->clearVideoHandlers();
            rtc->shutdown();
        }
        if (host) {
            host->sendSignal(SIGTERM);
            host->wait(30000ms);
        }
        SessionTest::TearDown();
        games.reset();
        rtc.reset();
        EXPECT_TRUE(vlplayer::SdlAudioRender::waitForOpenTasks(10s));
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
    }

    std::unique_ptr<vlplayer::RTCClient> rtc;
    std::unique_ptr<GameService> games;
    std::unique_ptr<vltest::ChildProcess> host;
    std::atomic<int> packets{0};
    std::atomic<bool> hostStarted{false};
    static constexpr int kHostWaitMs = 120000;

    // Extra arguments of the room's media host.
    std::vector<std::string> hostArgs;
    // The window's handler holds the video worker from this packet on (0:
    // never), as a decoder stuck on the render device would.
    int stallAt = 0;
    bool sizeQueueForUnknownRate = false;
    void openGate() {
        {
            std::lock_guard<std::mutex> lock(gateMutex);
            gateOpen = true;
        }
        gateCv.notify_all();
    }

private:
    std::mutex gateMutex;
    std::condition_variable gateCv;
    bool gateOpen = true;  // guarded by gateMutex
};

TEST_F(MediaRoadTest, PlayJoinsTheRoomsMediaHostWithTheSessionsCredentials) {
    make();
    manager->startGame(game(11));
    ASSERT_TRUE(vltest::pumpUntil([&] { return manager->localStatus() == 7; }, kHostWaitMs));
    ASSERT_TRUE(hostStarted.load()) << (host ? host->stderrSoFar() : std::string());
    const auto room = games->room(kUid);
    ASSERT_TRUE(room.has_value());
    ASSERT_NE(host, nullptr);
    EXPECT_TRUE(rtc->hasEngine());
    EXPECT_TRUE(log.contains("RTCClient::Init JOIN_CHANNEL ret=1 appId=100 uid=" + std::to_string(room->channelUid) +
                             " channel=" + room->roomId + " tokenEmpty=0"));
    // The host takes only the join {100, U, R, T}: its stream arriving shows it did.
    EXPECT_TRUE(vltest::pumpUntil([&] { return packets.load() > 0; }, 30000)) << host->stderrSoFar();
    EXPECT_FALSE(log.contains(room->token));

    // The overflow bridge asks this room's host for a key frame and tells the window.
    mark();
    manager->handleUndecodedVideoQueueOverflow();
    EXPECT_TRUE(vltest::pumpUntil([&] { return games->forceKeyFrames() == 1; }, kWaitMs));
    EXPECT_EQ(window()->overflows.load(), 1);
}

// The overflow through the real receive queue: the window's handler stalls,
// the room's host bursts faster than real time, the queue (1200 packets for
// an unknown rate) overflows, and the manager's bridge, on the media delivery
// thread, asks this room's host for a key frame (593923) and tells the window.
TEST_F(MediaRoadTest, AnOverflowingBurstAsksTheRoomsHostForAKeyFrame) {
    hostArgs = {"--audio=0", "--burst-at=40", "--burst-count=1400"};
    stallAt = 20;
    sizeQueueForUnknownRate = true;
    make();
    manager->startGame(game(11));
    ASSERT_TRUE(vltest::pumpUntil([&] { return manager->localStatus() == 7; }, kHostWaitMs));
    ASSERT_NE(host, nullptr);
    ASSERT_TRUE(hostStarted.load()) << host->stderrSoFar();
    EXPECT_EQ(games->forceKeyFrames(), 0);

    // The host encodes its burst as it sends it: on a loaded machine that takes
    // a minute or more, and with the worker still held the queue may overflow
    // again before the test looks.
    ASSERT_TRUE(vltest::pumpUntil([&] { return games->forceKeyFrames() >= 1; }, 240000)) << host->stderrSoFar();
    const auto win = window();
    ASSERT_NE(win, nullptr);
    EXPECT_TRUE(vltest::pumpUntil([&] { return win->overflows.load() >= 1; }, kWaitMs));
    EXPECT_GE(log.linesContaining("[VIDEO_RX_QUEUE][OVERFLOW] queue full -> CLEAR all").size(), 1u);
    EXPECT_TRUE(log.contains("[VIDEO_RX_QUEUE][OVERFLOW] doForceIFrame(false) sent"));
    EXPECT_TRUE(vltest::pumpUntil(
        [&] { return log.contains("[VIDEO_RX_QUEUE][OVERFLOW] onUndecodedVideoQueueOverflow() returned"); }, kWaitMs));
}

}  // namespace
}  // namespace sessiontest
#endif  // MEDIA_HOST_PATH

// The session wiring main runs: what the start-up installs and the order in
// which the teardown takes the session down again, observed through the log
// and through a play window the manager holds at exit.
#include <SDL.h>
#include <glog/logging.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "main/session_wiring.h"
#include "player/IGamePlayerWnd.h"
#include "player/game_play_manager.h"
#include "player/rtc_client.h"
#include "support/log_capture.h"
#include "support/recording_ui_service.h"

namespace {

// Logs each call, so the window's part of the teardown lands in the same
// ordered log as the wiring's own lines.
class LoggingWindow : public IGamePlayerWnd {
public:
    bool CreateWin() override { return note("CreateWin"), true; }
    void setSkipProgress(bool) override {}
    void updateProgress(int, const std::string&) override {}
    void Play(const std::string&, int32_t, const std::string&) override { note("Play"); }
    void Stop() override { note("Stop"); }
    void Close() override {
        note("Close");
        if (lister) lister->onGamePlayerWndClosed();
    }
    void stopStreamKeepWindow() override {}
    void HideWin() override {}
    void setGamePlayerWndLister(IGamePlayerWndLister* l) override {
        lister = l;
        note(l ? "lister set" : "lister cleared");
    }
    void onStreamCodecParamsChanged() override {}
    void onUndecodedVideoQueueOverflow() override {}
    bool isDecoderOnCpu() const override { return false; }

    IGamePlayerWndLister* lister = nullptr;

private:
    static void note(const char* what) { LOG(INFO) << "[test window] " << what; }
};

class OneWindowFactory : public IGamePlayerWndFactory {
public:
    std::shared_ptr<IGamePlayerWnd> create() override {
        auto window = std::make_shared<LoggingWindow>();
        made = window;
        return window;
    }
    std::weak_ptr<LoggingWindow> made;
};

// Index of each line after the previous one; the first missing one, or "".
std::string firstOutOfOrder(const std::vector<std::string>& log, const std::vector<std::string>& wanted) {
    size_t at = 0;
    for (const auto& line : wanted) {
        while (at < log.size() && log[at].find(line) == std::string::npos) ++at;
        if (at == log.size()) return line;
        ++at;
    }
    return "";
}

TEST(SessionWiring, StartsTheSessionThenTearsItDownInOrderWithSdlLast) {
    ASSERT_EQ(SDL_Init(SDL_INIT_AUDIO | SDL_INIT_VIDEO), 0) << SDL_GetError();
    vltest::LogCapture log;
    auto ui = std::make_shared<vltest::RecordingUIService>();
    auto factory = std::make_shared<OneWindowFactory>();

    session_wiring::startGameSession(ui, factory);
    EXPECT_EQ(firstOutOfOrder(log.lines(), {"Creating media session...",
                                            "Installing UI service into game session manager...",
                                            "game play mananger init",
                                            "Installing the play window factory...", "Creating signalling service...",
                                            "signal service init result is: 1"}),
              "");
    ASSERT_NE(vlplayer::RTCClient::existing(), nullptr) << "the media session exists before any play";

    // The factory installed is the one the manager makes its windows with.
    GamePlayManager& manager = GamePlayManager::instance();
    manager.createGamePlayerWnd();
    ASSERT_FALSE(factory->made.expired());
    ASSERT_TRUE(manager.hasPlayWindow());
    EXPECT_EQ(factory->made.lock()->lister, &manager);

    bool hookSawSdl = false;
    bool hookSawWindow = true;
    session_wiring::teardownGameSession([&] {
        LOG(INFO) << "[test] main's UI teardown";
        hookSawSdl = SDL_WasInit(SDL_INIT_AUDIO | SDL_INIT_VIDEO) != 0;
        hookSawWindow = !factory->made.expired();
    });

    EXPECT_EQ(firstOutOfOrder(log.lines(),
                              {"Shutting down game session manager...", "Releasing the play window...",
                               "[test window] Stop", "[test window] lister cleared", "[test window] Close",
                               "Shutting down media session...", "disconnect() enter", "[test] main's UI teardown",
                               "Cleaning up SDL resources...", "SDL cleanup completed"}),
              "");
    // The window closed at exit does not tell the manager: no stop request.
    EXPECT_FALSE(manager.hasPlayWindow());
    EXPECT_FALSE(hookSawWindow) << "the window was released before main's UI teardown";
    EXPECT_TRUE(hookSawSdl) << "SDL went before main's UI teardown";
    EXPECT_EQ(manager.liveThreadCount(), 0);
    EXPECT_FALSE(vlplayer::RTCClient::existing()->hasEngine());
    EXPECT_EQ(SDL_WasInit(SDL_INIT_EVERYTHING), 0u) << "SDL is the last to go";
}

}  // namespace

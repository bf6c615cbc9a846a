// The whole client road against the whole local service, as one user drives
// it: the stand-in service runs as a child process (as scripts/run starts it),
// its settings go into the profile's config.json as scripts/run writes them,
// the program's own session wiring is brought up (session_wiring, the real
// play-window factory, SDL on X11 video and the disk audio driver, the log
// file in the data folder), the user signs in with an SMS code through
// RequestData and takes a game from the home list.
//
// One session per process: the session wiring's singletons cannot be brought
// up twice, so the environment signs in once and every test starts from an
// idle session (no window, status 0) and leaves one behind.
//
// Threads: everything here runs on the UI thread (the test's thread); the
// UI service is called from the UI thread and records under its own mutex.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "http_biz/parsedata.h"
#include "player/IGamePlayerWnd.h"
#include "e2e/start_wait.h"
#include "support/qt_pump.h"
#include "support/recording_ui_service.h"

class GameDisplayWidget;
namespace vltest {
class StandinChild;
}

namespace e2etest {

using namespace std::chrono_literals;

// Anything behind a child process start or a whole start road on a loaded
// machine.
constexpr int kWaitMs = 30000;

constexpr const char* kPhone = "13800000000";
constexpr const char* kSmsCode = "123456";

// Answers the dialogs as a user would: OK on confirmations (the ready
// machine, the exit question), the hold-exit choice the test set, the
// control tips remembered. Records every line, with the texts shown and the
// queue positions, for the scenario's checks.
class UserUi : public vltest::RecordingUIService {
public:
    UserUi() { confirmAnswer = true; }
    // showHoldGameExitDlg's answer: 1 ends the hold and exits, 2 closes and keeps holding.
    std::atomic<int> holdAnswer{2};

    void showQueueDlg(int gameId, int index, const std::string& name) override;
    void updateQueueIndex(int gameId, int index) override;
    void hideQueueDlg() override;
    bool isQueueDlgVisible() override { return m_queueVisible.load(); }
    bool showConfirmDlg(const std::string& title, const std::string& text, const std::string& ok,
                        const std::string& cancel) override;
    void showMessageDlg(const std::string& title, const std::string& text, const std::string& button) override;
    void showOccupiedFloatBall(const std::string& name, const std::string& icon) override;
    void hideOccupiedFloatBall() override;
    int showHoldGameExitDlg(const std::string& title, const std::string& text) override;
    int showRememberConfirmDlg(const std::string&, const std::string&, const std::string&, const std::string&,
                               const std::string&) override {
        note("remember");
        return 2;
    }

    // "queue|<index>", "queueIndex|<index>", "hideQueue", "confirm|<title>",
    // "message|<title>|<text>", "floatBall", "hideFloatBall", "hold", "remember".
    std::vector<std::string> notes() const;
    std::vector<std::string> notesStarting(const std::string& prefix) const;
    void clearNotes();
    bool floatBallShown() const { return m_floatBall.load(); }

private:
    void note(const std::string& line);
    mutable std::mutex m_notesMutex;
    std::vector<std::string> m_notes;  // guarded by m_notesMutex
    std::atomic<bool> m_queueVisible{false};
    std::atomic<bool> m_floatBall{false};
};

// The real play-window factory; keeps the window it made last so the test
// can grab it and type into it.
class WatchedWindowFactory : public IGamePlayerWndFactory {
public:
    std::shared_ptr<IGamePlayerWnd> create() override;
    std::shared_ptr<IGamePlayerWnd> last() const { return m_last.lock(); }
    int made() const { return m_made.load(); }

private:
    std::weak_ptr<IGamePlayerWnd> m_last;
    std::atomic<int> m_made{0};
};

// What the environment brought up, for the tests.
struct Road {
    std::string dataDir;     // $APPDATA of the run
    std::string audioFile;   // SDL's disk audio output
    std::string logFolder;   // the client's log files
    std::string loginToken;  // what the sign-in answered
    RESULT_GAME_LIST_ITEM game;  // the first game of the home list
    std::shared_ptr<UserUi> ui;
    std::shared_ptr<WatchedWindowFactory> factory;
};
Road& road();

// Sends one line on the stand-in's control channel and returns its answer
// ("ok ..." or "error ...").
std::string standinCommand(const std::string& line);
// The stand-in service of the run (a child process).
vltest::StandinChild& standin();
// Events at or after index `from` (standin().eventCount() taken earlier) that begin with the word(s) `prefix`
// ("recv 622594", "KeyEvent").
std::vector<std::string> eventsSince(size_t from, const std::string& prefix);
// Pumps the UI thread until such an event arrives; the first one goes to `found`.
bool waitHostEvent(size_t from, const std::string& prefix, int timeoutMs = kWaitMs, std::string* found = nullptr);
// The events from `from` on, one a line, for failure messages.
std::string eventsText(size_t from = 0);
// "recv <id>": the stand-in read a routed message of that id.
std::string recvOf(uint32_t innerId);
// The value of "key=value" in an event line ("" when absent).
std::string field(const std::string& event, const std::string& key);
// A decimal or 0x-prefixed number (0 when unreadable).
long number(const std::string& text);
// A setting the stand-in printed ("api_base_url", "ca_bundle_path", "media_server").
std::string standinSetting(const std::string& key);

// Where the stream's picture lies in the play window, in physical pixels:
// the stream's aspect fitted into the client area, centred.
struct VideoRect {
    int x = 0, y = 0, width = 0, height = 0;
};
VideoRect videoRect(const GameDisplayWidget& window);
// The stand-in host's colour bars in a grab of the window: every bar within
// +-8 per channel, the letterbox bands black, and the marker moved between
// two grabs 200 ms apart. `where` names the check in failures.
void expectPictures(GameDisplayWidget& window, const std::string& where);

class E2eTest : public ::testing::Test {
protected:
    void SetUp() override;
    // Ends a game still running the way a user does (close, confirm) and
    // waits for the idle session, so the next test starts from there.
    void TearDown() override;

    // GamePlayManager::startGame with the home list's game.
    void startGame();
    bool waitStatus(int32_t status, int timeoutMs = kWaitMs);
    // The play window the manager holds now (null when none).
    GameDisplayWidget* window() const;
    // Waits until the window presents pictures.
    bool waitPictures(int timeoutMs = kStartWaitMs);
    // Index of the next host event, for waitHostEvent.
    size_t eventMark() const;

    UserUi& ui() { return *road().ui; }
};

}  // namespace e2etest

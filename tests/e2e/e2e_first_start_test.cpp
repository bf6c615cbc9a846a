// The first game of a client process while the GL driver's once-a-process
// set-up is slow, as on a busy machine (Mesa's software rasteriser moved its
// caller to every core in turn and waited 10-34 s for them). The client is
// started by main's own start-up function against the stand-in service as a
// child process, and its GL driver is one that holds its first set-up until
// the test lets it go (tests/support/slow_gl_driver), at least kDriverHoldMs.
//
// What must hold: the UI thread is never held by that set-up (its longest
// hold over the client's start-up, the sign-in and the start stays under half
// the driver's hold), the start request reaches the service while the driver
// is still held, and once the driver is let go the play window shows the
// stream through its GL renderer.
//
// Should the UI thread itself be held while the driver holds, a watch on
// another thread lets the driver go once it has stood still for half the
// driver's hold, so the case fails then instead of waiting for a gate nobody
// can open.
//
// A program of its own: the real UI service, and the driver's set-up, come
// once per process.
#include <QObject>
#include <QTimerEvent>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "e2e/bars_on_screen.h"
#include "e2e/home_game.h"
#include "e2e/real_ui_fixture.h"
#include "player/SdlVideoRender.h"
#include "player/game_play_manager.h"
#include "support/test_programs.h"

namespace e2etest {
namespace {

using namespace std::chrono_literals;

// How long the driver holds its set-up at least: the UI thread may be held
// for less than half of it on the way (a sign-in, a window, a library load
// take a second or two, and over four seconds were seen while the whole
// suite ran on a loaded machine). A UI thread that waits on the driver is
// held all of it.
constexpr int64_t kDriverHoldMs = 12000;
// A UI thread that has not turned for this long while the driver holds has
// failed the case already: the watch lets the driver go.
constexpr int64_t kStuckMs = kDriverHoldMs / 2;

int64_t steadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string readText(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The UI thread's longest hold, from a 10 ms timer's turns; and, on a thread
// of its own, the driver's gate opened when the UI thread stands still.
class UiHoldWatch : public QObject {
public:
    explicit UiHoldWatch(std::string gate) : m_gate(std::move(gate)) {
        m_lastTurn = steadyMs();
        m_tick = startTimer(10);
        m_watch = std::thread([this] { watch(); });
    }
    ~UiHoldWatch() override {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        m_wake.notify_all();
        m_watch.join();
    }
    int64_t longestMs() const { return m_longest.load(); }
    bool openedByWatch() const { return m_openedByWatch.load(); }
    // Lets the driver go (any thread).
    void openGate() {
        std::ofstream(m_gate) << "go";
    }

protected:
    void timerEvent(QTimerEvent* event) override {
        if (event->timerId() != m_tick) return;
        const int64_t now = steadyMs();
        const int64_t held = now - m_lastTurn.exchange(now);
        if (held > m_longest.load()) m_longest.store(held);
    }

private:
    static bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }
    void watch() {
        std::unique_lock<std::mutex> lock(m_mutex);
        while (!m_wake.wait_for(lock, 50ms, [this] { return m_stop; })) {
            const bool driverHolds = exists(m_gate + ".entered") && !exists(m_gate + ".left");
            if (!driverHolds || exists(m_gate) || steadyMs() - m_lastTurn.load() < kStuckMs) continue;
            m_openedByWatch = true;
            openGate();
        }
    }

    const std::string m_gate;
    int m_tick = 0;
    std::atomic<int64_t> m_lastTurn{0};
    std::atomic<int64_t> m_longest{0};
    std::atomic<bool> m_openedByWatch{false};
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stop = false;  // guarded by m_mutex
    std::thread m_watch;
};

class FirstStart : public RealUiFixture {
protected:
    void beforeClientStarts() override {
        VL_REQUIRE_PROGRAM(realDriver, VL_REAL_SWRAST_DRIVER);
        (void)realDriver;
        m_gate = m_root->file("driver-gate");
        // Mesa's loader looks here first; the slow driver hands it the real one.
        m_env.push_back(std::make_unique<vltest::ScopedEnv>("LIBGL_DRIVERS_PATH", std::string(VL_SLOW_GL_DRIVER_DIR)));
        m_env.push_back(std::make_unique<vltest::ScopedEnv>("VL_SLOW_GL_GATE", m_gate));
        m_env.push_back(
            std::make_unique<vltest::ScopedEnv>("VL_SLOW_GL_HOLD_MS", std::to_string(kDriverHoldMs)));
        m_holds = std::make_unique<UiHoldWatch>(m_gate);
    }
    void TearDown() override {
        RealUiFixture::TearDown();
        m_holds.reset();
    }

    // Where the driver's hold stands: the thread it holds and, once it has
    // let go, for how long it held.
    std::string driverEntered() const { return readText(m_gate + ".entered"); }
    std::string driverLeft() const { return readText(m_gate + ".left"); }

    std::string m_gate;
    std::unique_ptr<UiHoldWatch> m_holds;
};

TEST_F(FirstStart, TheUiThreadIsNotHeldByTheDriversSetUpAndTheStartGoesOut) {
    RESULT_GAME_LIST_ITEM first;
    ASSERT_TRUE(e2etest::firstHomeGame(&first, kWaitMs)) << "no home list";
    ASSERT_GT(first.id, 0) << "the home list holds no game";
    openGame(first.id);
    signInFromStartButton();
    if (HasFatalFailure()) return;

    const size_t mark = m_child->eventCount();
    const size_t terminalAtStart = terminal().size();
    pressStart();
    if (HasFatalFailure()) return;
    // The start request reaches the service while the driver still holds.
    EXPECT_TRUE(vltest::pumpUntil([&] { return eventsHolding(mark, "StartGameReq") > 0; }, kWaitMs))
        << "no start request; the host read:" << joined(events(mark, "recv"));
    // The driver's set-up starts beside the start, on its own thread, and may
    // be given its turn only after the request went out.
    EXPECT_TRUE(vltest::pumpUntil([&] { return !driverEntered().empty(); }, kWaitMs))
        << "the slow driver was never loaded: the case tests nothing";
    EXPECT_EQ(driverLeft(), "") << "the driver had let go before the start request went out";
    GameDisplayWidget* window = UIService::instance()->getGameWindow();
    ASSERT_NE(window, nullptr) << "no play window";
    EXPECT_TRUE(window->isVisible());

    m_holds->openGate();
    ASSERT_TRUE(vltest::pumpUntil(
        [&] {
            window = UIService::instance()->getGameWindow();
            return window && window->playing() && !window->awaitingFirstFrame();
        },
        kStartWaitMs))
        << "no picture after the driver let go; the host read:" << joined(events(mark, "recv"));
    ASSERT_NE(window->videoRender(), nullptr);
    EXPECT_TRUE(window->videoRender()->hasGlContext()) << "the renderer fell back to software";
    std::string why;
    EXPECT_TRUE(vltest::pumpUntil([&] { return barsShown(*window, &why); }, kWaitMs)) << why;

    // The stream ran while the renderer waited: its pictures and its mode
    // switch found no decoder by design, which asks nothing of the user.
    std::istringstream lines(terminal().substr(terminalAtStart));
    for (std::string line; std::getline(lines, line);) {
        const bool warning = !line.empty() && (line[0] == 'W' || line[0] == 'E');
        if (!warning || line.find("[VIDEO_DEC]") == std::string::npos) continue;
        if (line.find("[VIDEO_DEC][CAPS] no hardware video decoder") != std::string::npos) continue;
        // A loaded machine's slow decode tells of the machine.
        if (line.find("SLOW DECODE: ") != std::string::npos || line.find("processDecodedFrame slow ") != std::string::npos)
            continue;
        ADD_FAILURE() << "on the terminal while the renderer waited: " << line;
    }

    const std::string left = driverLeft();
    std::printf("the driver held thread \"%s\" for %s ms; the UI thread's longest hold: %lld ms\n",
                driverEntered().c_str(), left.c_str(), static_cast<long long>(m_holds->longestMs()));
    EXPECT_GE(std::atoll(left.c_str()), kDriverHoldMs) << "the driver held " << left << " ms";
    EXPECT_LT(m_holds->longestMs(), kStuckMs)
        << "the UI thread was held for " << m_holds->longestMs() << " ms; the driver held thread \""
        << driverEntered() << "\" for " << left << " ms"
        << (m_holds->openedByWatch() ? ", and let go of it only when the UI thread stood still" : "");

    window->close();
    EXPECT_TRUE(vltest::pumpUntil([] { return !GamePlayManager::instance().hasPlayWindow(); }, kWaitMs));
    EXPECT_TRUE(vltest::pumpUntil(
        [] { return GamePlayManager::instance().localStatus() == GamePlayManager::GAME_STATUS_LOCAL_NONE; },
        kWaitMs));
}

}  // namespace
}  // namespace e2etest

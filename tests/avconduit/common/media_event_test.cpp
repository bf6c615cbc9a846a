/*
 * Tests when MediaEvent::wait lets a thread go and how long a signal lasts. A wait that may block
 * runs in a Waiter, on its own thread, which raises an atomic flag once it returns. The tests let
 * time pass, expect the flag still down, then call set() and poll for it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "avconduit/common/media_event.h"
#include "keelbase/test_helpers.h"

using namespace RVMediaLibrary;
using kbtest::eventually;

namespace {

// A waiter on its own thread. If a wait never returns, the watchdog at the
// end signals the event again so the test fails instead of hanging.
class Waiter {
public:
    Waiter(MediaEvent& event, int timeoutMs)
        : m_event(event), m_thread([this, timeoutMs] {
              m_event.wait(timeoutMs);
              m_returned = true;
          }) {}
    // Signals again after each 100 ms without a return, so join() is reached only once the wait is
    // over. The tests poll returned() before this runs, so the extra set() cannot hide a missed
    // wake-up.
    ~Waiter() {
        while (!eventually([this] { return m_returned.load(); }, std::chrono::milliseconds(100))) {
            m_event.set();
        }
        m_thread.join();
    }
    bool returned() const { return m_returned.load(); }

private:
    MediaEvent& m_event;
    std::atomic<bool> m_returned{false};
    // Declared last because members are built in declaration order: the thread starts at once and
    // writes m_returned, which must exist by then.
    std::thread m_thread;
};

// Long enough for many 1 ms time-outs of a waiter to pass.
void letTimeOutsPass() { std::this_thread::sleep_for(std::chrono::milliseconds(30)); }

}  // namespace

TEST(MediaEventTest, WaitReturnsOnlyAfterSet) {
    struct Case {
        const char* name;
        bool manualReset;
        int timeoutMs;
    };
    const Case cases[] = {
        {"auto reset, 1 ms sleeps", false, 1},
        {"manual reset, 1 ms sleeps", true, 1},
        {"auto reset, no limit", false, -1},
        {"worker loop's 5000 ms", false, 5000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MediaEvent event(c.manualReset, false);
        Waiter waiter(event, c.timeoutMs);
        // A 1 ms wait that wrongly returned on its time-out would normally have raised the flag by
        // now.
        letTimeOutsPass();
        EXPECT_FALSE(waiter.returned());
        event.set();
        EXPECT_TRUE(eventually([&] { return waiter.returned(); }));
    }
}

TEST(MediaEventTest, AutoResetClearsOnWakeManualResetStays) {
    MediaEvent manual(true, false);
    manual.set();
    EXPECT_TRUE(manual.wait(1));
    EXPECT_TRUE(manual.wait(1));  // still signalled

    MediaEvent automatic(false, true);  // initially signalled
    EXPECT_TRUE(automatic.wait(1));
    Waiter second(automatic, 1);  // the first wait cleared it
    letTimeOutsPass();
    EXPECT_FALSE(second.returned());
    automatic.set();
    EXPECT_TRUE(eventually([&] { return second.returned(); }));
}

TEST(MediaEventTest, OneSetWakesEveryWaiterOfAManualEvent) {
    MediaEvent event(true, false);
    std::vector<std::unique_ptr<Waiter>> waiters;
    // Waiters 0 and 2 get 1 ms, 1 and 3 no limit, so one set() must reach both kinds.
    for (int i = 0; i < 4; ++i) waiters.push_back(std::make_unique<Waiter>(event, i % 2 ? -1 : 1));
    letTimeOutsPass();
    for (const auto& w : waiters) EXPECT_FALSE(w->returned());
    event.set();
    for (const auto& w : waiters) EXPECT_TRUE(eventually([&] { return w->returned(); }));
}

// Running the UI thread's queue from a test until something has happened.
// Header-only so that any Qt test program can use it without the support
// library taking on Qt itself.
#pragma once

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <functional>

namespace vltest {

// The queue is run by sleeping until an event arrives, never by spinning: a
// spinning test thread takes the core the servers and workers it waits for
// need, and on a small CI machine that multiplies every test's run time. A
// short timer wakes the wait so a condition set by another thread without
// posting an event is still seen within a couple of milliseconds.
constexpr int kPumpWakeMs = 2;

// A condition that costs more than a trifle to ask (a screen grab and a
// comparison of its pixels) is asked at most a tenth of the time the wait
// runs: after an ask that took d, the next comes 9 d later, never more than
// kPumpAskGapMaxMs. Asked on every event and every wake, such a condition
// keeps the UI thread busy all through the wait and takes the core that the
// renderer or the peer it waits for needs. A cheap condition (well under
// kPumpWakeMs) is still asked at every event.
constexpr int kPumpAskGapMaxMs = 50;

// Runs the UI thread's queue until `done` or `timeoutMs` has passed; false on
// the time-out. `done` is asked once more at the deadline.
inline bool pumpUntil(const std::function<bool()>& done, int timeoutMs = 5000) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    QTimer wake;
    wake.start(kPumpWakeMs);
    auto nextAsk = Clock::now();
    for (;;) {
        const auto asked = Clock::now();
        if (asked >= deadline) return done();
        if (asked >= nextAsk) {
            if (done()) return true;
            const auto cost = Clock::now() - asked;
            nextAsk = asked + cost + std::min<Clock::duration>(9 * cost, std::chrono::milliseconds(kPumpAskGapMaxMs));
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
}

// Runs the UI thread's queue for `ms` milliseconds.
inline void pumpFor(int ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    QTimer wake;
    wake.start(kPumpWakeMs);
    while (std::chrono::steady_clock::now() < until) {
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
}

}  // namespace vltest

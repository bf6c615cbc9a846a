// Running the UI thread's queue from a test until something has happened.
// Header-only so that any Qt test program can use it without the support
// library taking on Qt itself.
#pragma once

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <chrono>
#include <functional>

namespace vltest {

// The queue is run by sleeping until an event arrives, never by spinning: a
// spinning test thread takes the core the servers and workers it waits for
// need, and on a small CI machine that multiplies every test's run time. A
// short timer wakes the wait so a condition set by another thread without
// posting an event is still seen within a couple of milliseconds.
constexpr int kPumpWakeMs = 2;

// Runs the UI thread's queue until `done` or `timeoutMs` has passed; false on
// the time-out.
inline bool pumpUntil(const std::function<bool()>& done, int timeoutMs = 5000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    QTimer wake;
    wake.start(kPumpWakeMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    return true;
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

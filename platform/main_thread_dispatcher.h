// Runs closures on the thread that owns the Qt event loop.
//
// Stands in for the client's hidden message-only window ("UIMessageWindow"
// receiving WM_USER+1): posts go into one mutex-guarded queue, an eventfd wakes
// the owner thread, and a QSocketNotifier on that thread drains the queue. The
// dispatcher may be created before the QApplication exists; posts made then
// wait and run once the event loop runs, because the notifier is attached when
// a QCoreApplication is constructed on the owner thread.
//
// Threads: create() runs on the owner (UI) thread; post() from any thread;
// closures run on the owner thread only, one at a time, in posting order, also
// when a closure runs a nested event loop (the nested loop goes on with the next
// closures). m_mutex guards m_queue and m_wakePending; m_eventFd and m_ownerTid
// are written once in create().
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

class QSocketNotifier;

namespace vlplatform {

class MainThreadDispatcher {
public:
    using Task = std::function<void()>;

    static MainThreadDispatcher& instance();

    // Binds the dispatcher to the calling thread. Returns 0 on success, else the
    // errno of the failed step. A second call on a created dispatcher returns 0.
    int create();
    bool isCreated() const { return m_eventFd.load(std::memory_order_acquire) >= 0; }

    // Kernel thread id of the owner thread, 0 before create().
    uint32_t ownerThreadId() const { return m_ownerTid.load(std::memory_order_acquire); }

    // Queues the task and wakes the owner thread. Returns false, leaving `task`
    // untouched, when the dispatcher was never created.
    bool post(Task&& task);

    // Asks the owner thread's event loop to exit with `code`. Async-signal-safe:
    // a signal handler may call it.
    void requestQuit(int code) noexcept;

    // Runs the tasks queued so far on the calling (owner) thread, taking them
    // one at a time, so a nested loop inside a task (or a nested drain) runs the
    // next ones in order. The event loop calls this itself; tests and loops
    // without Qt may call it. Returns how many tasks this call ran.
    size_t drain();

    // Attaches the wake-up notifier to the current QCoreApplication. Called
    // automatically when an application object is constructed.
    void attachToEventLoop();

private:
    MainThreadDispatcher() = default;

    std::atomic<int> m_eventFd{-1};
    std::atomic<uint32_t> m_ownerTid{0};
    std::atomic<int> m_quitCode{0};
    std::atomic<bool> m_quitRequested{false};
    mutable std::mutex m_mutex;
    std::deque<Task> m_queue;
    // True from a write to the eventfd until the drain that reads it; a drain
    // re-arms it while tasks remain, so a nested loop is woken for them.
    bool m_wakePending = false;
    QSocketNotifier* m_notifier = nullptr;  // owner thread only; child of the application object
};

// Kernel thread id of the calling thread (gettid), the Linux form of GetCurrentThreadId.
uint32_t currentThreadId();

}  // namespace vlplatform

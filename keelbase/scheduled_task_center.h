// The process-wide timer service: one thread, "stc_thread", sleeps until the
// earliest timer is due and fires every due timer. Timers of addTimer run their
// work on that thread; loop timers (TaskLoop::addTimer) post a copy of their
// work to their TaskLoop. Due times are on the monotonic millisecond clock.
//
// Locks: the pending lock guards the pending list and the id sequences; the
// due lock guards the due list and the firing that runs now. Only the timer
// thread ever holds both, pending first, while it moves due entries; every
// other operation takes one at a time. Timer work runs with neither held, so
// it may add or stop timers and post to task loops. A stop from another
// thread returns only after a running firing of a timer it removed completes.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

#include "keelbase/keelbase_export.h"
#include "keelbase/runnable.h"
#include "keelbase/sync.h"
#include "keelbase/thread.h"

namespace RV {

class TaskLoop;
class ScheduledTaskCenterTestAccess;

class KEELBASE_API ScheduledTaskCenter {
public:
    typedef uint64_t (*ClockFn)();

    // The work of one timer; copies of a timer entry share it.
    class TimerFunction : public Runnable {
    public:
        TimerFunction(TaskLoop* loop, Runnable* user, long timerId);
        ~TimerFunction() override;
        // Posts a fresh copy of the user's work to the loop, low priority, asynchronous.
        void run() override;
        void* getObject() override;
        const char* getClassInfo() override;
        Runnable* clone() override { return nullptr; }
        TaskLoop* loop() const { return m_loop; }
        long timerId() const { return m_timerId; }

    protected:
        TaskLoop* m_loop;
        Runnable* m_user;
        SharedPtr<Runnable> m_userOwner;
        long m_timerId;
    };

    // Runs the user's work on the timer thread itself.
    class TimerFunctionProxy : public TimerFunction {
    public:
        TimerFunctionProxy(Runnable* user, long timerId);
        void run() override;
    };

    static ScheduledTaskCenter s_scheduledTaskCenter;
    static ScheduledTaskCenter* getInstance();

    static constexpr uint32_t kRepeatIdLimit = 10000000;
    static constexpr uint32_t kMaxWaitMs = 3600000;
    static constexpr uint64_t kPassCostWarnMs = 20;
    // The timer thread's timer slack.
    static constexpr unsigned long kTimerSlackNs = 1;

    // The real monotonic clock; starts "stc_thread" at time-critical priority.
    ScheduledTaskCenter();
    virtual ~ScheduledTaskCenter();
    ScheduledTaskCenter(const ScheduledTaskCenter&) = delete;
    ScheduledTaskCenter& operator=(const ScheduledTaskCenter&) = delete;

    // Runs `runnable` on the timer thread after intervalMs (and every intervalMs
    // when `repeat`). Owns the Runnable from now on. Returns the timer id, or -1
    // for a repeating timer with interval 0 (it would never stop being due).
    long addTimer(Runnable* runnable, uint32_t intervalMs, bool repeat);
    // Removes the timer and a firing of it that waits in the due list.
    void stopScheduledTasks(long timerId);

private:
    friend class TaskLoop;
    friend class ScheduledTaskCenterTestAccess;

    struct Entry {
        long timerId = 0;
        SharedPtr<TimerFunction> function;
        uint32_t intervalMs = 0;
        uint64_t dueMs = 0;
        bool repeat = false;
        uint64_t serial = 0;  // tells due-list copies apart
    };

    // Other clocks, and a centre without its thread whose passes are run by hand.
    ScheduledTaskCenter(ClockFn clock, bool startThread);

    long startScheduledTasks(TaskLoop* loop, Runnable* runnable, uint32_t intervalMs, bool repeat);
    long addEntry(TaskLoop* loop, Runnable* runnable, uint32_t intervalMs, bool repeat);
    void resetScheduledTasks(long timerId);
    void stopScheduledTasksForLooper(TaskLoop* loop);
    void stopScheduledTasksForObject(void* object);
    // Removes every pending and due entry that `matches`.
    void stopMatching(const std::function<bool(const Entry&)>& matches);
    uint32_t getWaitTime(uint64_t now) const;
    long nextTimerId(bool repeat);
    void sortPending();
    void taskLoopProc();
    // One pass: move the due timers to the due list, re-arm the repeating ones,
    // then fire the due list.
    void runPass();

    ClockFn m_clock;
    Semaphore m_wake;
    Thread m_thread;
    mutable Mutex m_pendingLock;
    std::vector<Entry> m_pending;
    Mutex m_dueLock;
    std::vector<Entry> m_due;
    // The entry whose work runs now and the thread running it (due lock).
    const Entry* m_firing = nullptr;
    std::thread::id m_firingThread;
    // Signalled, with the due lock, when a firing ends.
    std::condition_variable_any m_firingDone;
    uint64_t m_serial = 0;
    uint32_t m_repeatIdLimit = kRepeatIdLimit;
    uint32_t m_repeatIdSeq = 0;
    uint32_t m_oneShotIdSeq = kRepeatIdLimit;
};

}  // namespace RV

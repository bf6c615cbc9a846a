// A named worker thread ("fr_" + name) that runs posted work one item at a
// time: synchronous posts first, then high-priority, then low-priority posts,
// each kind first in, first out.
//
// Locks: the loop lock guards the three lists, the sequence and the monitor
// parameters; the run lock is held by the loop thread while an item runs and
// guards the current item. Other threads take the loop lock, release it, then
// take the run lock, never both at once. postItem, the cancels and the timer
// operations may be called from any thread, including work running on the
// loop; stop and the destructor must not run on the loop thread (they join it).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <list>
#include <string>

#include "keelbase/runnable.h"
#include "keelbase/sync.h"
#include "keelbase/thread.h"

namespace RV {

class ScheduledTaskCenter;
class ReportCenter;
class TaskLoopTestAccess;

class TaskLoop {
public:
    static constexpr uint32_t kDefaultBacklogThreshold = 20;
    static constexpr uint32_t kDefaultMonitorStep = 10;

    explicit TaskLoop(const std::string& name);
    virtual ~TaskLoop();
    TaskLoop(const TaskLoop&) = delete;
    TaskLoop& operator=(const TaskLoop&) = delete;

    void start(ThreadPriority priority);
    // Removes this loop's timers, stops the thread and discards queued work
    // (a running item completes; waiting synchronous posters are released).
    void stop();
    // Queues `runnable` (owned from now on). Returns its sequence number, or -1
    // when the loop is not running. A synchronous post waits until the item
    // ran or was discarded; from the loop thread itself it runs inline and
    // returns -1.
    long postItem(Runnable* runnable, bool high, bool sync, long timerId);
    // Removes queued items by sequence number; returns the numbers removed.
    std::list<long> cancelTasks(std::list<long> sequenceNumbers);
    // On return (from another thread) no work for `object` is queued, running
    // or about to run on this loop, and no timer of it remains.
    void cancelTasksForObject(void* object);
    void stopTimer(long timerId);
    void resetTimer(long timerId);
    void dumpTaskInfo();
    void printTimeOutTask(int ms, std::string text);

    std::string getName() const { return m_name; }
    int getTaskNum();
    long getThreadID();
    int getTimerNum() { return 0; }
    bool isRunning();
    void setPrintLog(bool on);
    void setQueueMonitorParam(uint32_t threshold, uint32_t step);

private:
    friend class ReportCenter;
    friend class TaskLoopTestAccess;

    struct Item {
        SharedPtr<Runnable> runnable;
        long timerId = 0;
        uint32_t sequence = 0;
        SharedPtr<Semaphore> semaphore;  // synchronous posts only
        bool sync = false;
    };

    // Work posted to this loop by the timer centre every intervalMs.
    long addTimer(Runnable* runnable, uint32_t intervalMs, bool repeat);
    void cancelTimer(long timerId);
    void delSendItems(Runnable* runnable);
    // Runs the work; anything it throws is logged and stops here.
    void runGuarded(Runnable* runnable);
    void taskLoopProc();
    void drain();
    bool onLoopThread();
    size_t queuedLocked() const;
    static void releaseWaiter(const Item& item);

    Mutex m_loopLock;
    Mutex m_runLock;
    std::string m_name;
    Thread m_thread;
    Semaphore m_wake;
    std::deque<Item> m_low;
    std::deque<Item> m_high;
    std::deque<Item> m_send;
    bool m_hasCurrent = false;
    Item m_current;
    uint32_t m_sequence = 0;
    std::atomic<bool> m_printLog{false};
    uint32_t m_backlogThreshold = kDefaultBacklogThreshold;
    uint32_t m_monitorStep = kDefaultMonitorStep;
    ScheduledTaskCenter* m_timerCenter;
};

}  // namespace RV

// A named worker thread ("fr_" + name) that runs posted work one item at a
// time: synchronous posts first, then high-priority, then low-priority posts,
// each kind first in, first out.
//
// Locks: the loop lock guards the three lists, the sequence, the accepting
// flag and the monitor parameters; the run lock is held by the loop thread
// while it takes an item and while the item runs, and guards the current item.
// The order is the run lock before the loop lock: the loop thread takes an
// item under both, and work running on the loop may post. Other threads take
// the loop lock, release it, then take the run lock, never both at once.
// postItem, the cancels and the timer operations may be called from any
// thread, including work running on the loop; stop and the destructor must not
// run on the loop thread (they join it).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "keelbase/keelbase_export.h"
#include "keelbase/runnable.h"
#include "keelbase/sync.h"
#include "keelbase/thread.h"

namespace RV {

class ScheduledTaskCenter;
class ReportCenter;
class TaskLoopTestAccess;

class KEELBASE_API TaskLoop {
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

    // Moved between the lists and the loop thread, never shared, so the work
    // needs no holder of its own: dropping the item deletes it.
    struct Item {
        std::unique_ptr<Runnable> runnable;
        long timerId = 0;
        uint32_t sequence = 0;
        SharedPtr<Semaphore> semaphore;  // synchronous posts only
        bool sync = false;
    };

    // The items of one priority, first in, first out, in a ring of slots that
    // grows by doubling and is reused: a steady stream of posts allocates
    // nothing under the loop lock (a node per few items, allocated by the
    // poster and freed by the loop thread, made them contend on the heap).
    class ItemQueue {
    public:
        bool empty() const { return m_count == 0; }
        size_t size() const { return m_count; }
        Item& at(size_t i) { return m_slots[(m_head + i) & (m_slots.size() - 1)]; }
        void push(Item&& item);
        Item takeFront();
        // Moves the items that `match` picks, at most `limit`, to the end of
        // `removed` in queue order; the others keep their order.
        template <class Match>
        void removeIf(Match match, std::vector<Item>* removed, size_t limit = SIZE_MAX);
        void clear();

    private:
        void grow();

        std::vector<Item> m_slots;  // a power of two of them, or none
        size_t m_head = 0;
        size_t m_count = 0;
    };

    // Work posted to this loop by the timer centre every intervalMs.
    long addTimer(Runnable* runnable, uint32_t intervalMs, bool repeat);
    void cancelTimer(long timerId);
    void delSendItems(Runnable* runnable);
    // Runs the work; anything it throws is logged and stops here.
    void runGuarded(Runnable* runnable);
    enum class Step { Taken, Empty, Stopped };
    // Takes the next item by priority and runs it; when the loop is stopping,
    // drains the lists instead.
    Step runNextItem();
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
    ItemQueue m_low;
    ItemQueue m_high;
    ItemQueue m_send;
    bool m_hasCurrent = false;
    Item m_current;
    uint32_t m_sequence = 0;
    // Set by start, cleared by stop (loop lock): posts are taken only while
    // set, and the loop thread drains and ends once it is cleared.
    bool m_accepting = false;
    std::atomic<bool> m_printLog{false};
    uint32_t m_backlogThreshold = kDefaultBacklogThreshold;
    uint32_t m_monitorStep = kDefaultMonitorStep;
    ScheduledTaskCenter* m_timerCenter;
};

}  // namespace RV

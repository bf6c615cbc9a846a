#include "keelbase/scheduled_task_center.h"

#include <sys/prctl.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <functional>
#include <thread>

#include "keelbase/date_time.h"
#include "keelbase/log.h"
#include "keelbase/system_util.h"
#include "keelbase/task_loop.h"

namespace RV {

ScheduledTaskCenter::TimerFunction::TimerFunction(TaskLoop* loop, Runnable* user, long timerId)
    : m_loop(loop), m_user(user), m_userOwner(user), m_timerId(timerId) {}

ScheduledTaskCenter::TimerFunction::~TimerFunction() = default;

void ScheduledTaskCenter::TimerFunction::run() {
    if (!m_loop || !m_user) return;
    Runnable* copy = m_user->clone();
    if (!copy) {
        Log::log("RV_BASE", LOG_LEVEL_ERROR, "STC_FUNC timer %ld work cannot be copied, not posted",
                 m_timerId);
        return;
    }
    m_loop->postItem(copy, false, false, m_timerId);
}

void* ScheduledTaskCenter::TimerFunction::getObject() {
    return m_user ? m_user->getObject() : nullptr;
}

const char* ScheduledTaskCenter::TimerFunction::getClassInfo() {
    return "RV::ScheduledTaskCenter::TimerFunction::getClassInfo";
}

ScheduledTaskCenter::TimerFunctionProxy::TimerFunctionProxy(Runnable* user, long timerId)
    : TimerFunction(nullptr, user, timerId) {}

void ScheduledTaskCenter::TimerFunctionProxy::run() {
    if (m_user) m_user->run();
}

ScheduledTaskCenter* ScheduledTaskCenter::getInstance() { return &s_scheduledTaskCenter; }

ScheduledTaskCenter::ScheduledTaskCenter() : ScheduledTaskCenter(&SystemUtil::getCPUTime, true) {}

ScheduledTaskCenter::ScheduledTaskCenter(ClockFn clock, bool startThread) : m_clock(clock) {
    if (startThread) {
        m_thread.start(this, &ScheduledTaskCenter::taskLoopProc, "stc_thread",
                       THREAD_PRIORITY_TIME_CRITICAL_LEVEL);
    }
}

ScheduledTaskCenter::~ScheduledTaskCenter() {
    m_thread.stop();
    m_wake.post();
    m_thread.waitForStop();
    {
        ScopedLock lock(m_dueLock);
        m_due.clear();
    }
    ScopedLock lock(m_pendingLock);
    m_pending.clear();
}

long ScheduledTaskCenter::addTimer(Runnable* runnable, uint32_t intervalMs, bool repeat) {
    return addEntry(nullptr, runnable, intervalMs, repeat);
}

long ScheduledTaskCenter::startScheduledTasks(TaskLoop* loop, Runnable* runnable,
                                              uint32_t intervalMs, bool repeat) {
    return addEntry(loop, runnable, intervalMs, repeat);
}

long ScheduledTaskCenter::nextTimerId(bool repeat) {
    if (repeat) {
        ++m_repeatIdSeq;
        if (m_repeatIdSeq == m_repeatIdLimit) {
            Log::log("RV_BASE", LOG_LEVEL_WARN, "STC_FUNC _repeatTimerIdSeq exceed %ld",
                     static_cast<long>(m_repeatIdLimit));
            m_repeatIdSeq = m_repeatIdLimit / 1000;
        }
        return static_cast<long>(static_cast<int32_t>(m_repeatIdSeq));
    }
    ++m_oneShotIdSeq;
    if (m_oneShotIdSeq == 0) {
        Log::log("RV_BASE", LOG_LEVEL_WARN, "STC_FUNC _timerIdSeq exceed");
        m_oneShotIdSeq = m_repeatIdLimit + 1;
    }
    // Ids above 2147483647 read as negative 32-bit values, as callers store them.
    return static_cast<long>(static_cast<int32_t>(m_oneShotIdSeq));
}

void ScheduledTaskCenter::sortPending() {
    std::stable_sort(m_pending.begin(), m_pending.end(),
                     [](const Entry& a, const Entry& b) { return a.dueMs < b.dueMs; });
}

long ScheduledTaskCenter::addEntry(TaskLoop* loop, Runnable* runnable, uint32_t intervalMs,
                                   bool repeat) {
    if (!runnable) {
        Log::log("RV_BASE", LOG_LEVEL_ERROR, "STC_FUNC add timer without work refused");
        return -1;
    }
    if (repeat && intervalMs == 0) {
        Log::log("RV_BASE", LOG_LEVEL_WARN,
                 "STC_FUNC repeating timer with interval 0 refused, task=%s",
                 runnable->getClassInfo());
        delete runnable;
        return -1;
    }
    ScopedLock lock(m_pendingLock);
    Entry entry;
    entry.timerId = nextTimerId(repeat);
    if (loop) {
        entry.function = SharedPtr<TimerFunction>(new TimerFunction(loop, runnable, entry.timerId));
    } else {
        entry.function = SharedPtr<TimerFunction>(new TimerFunctionProxy(runnable, entry.timerId));
    }
    entry.intervalMs = intervalMs;
    entry.dueMs = m_clock() + intervalMs;
    entry.repeat = repeat;
    const long id = entry.timerId;
    // The list is sorted: inserting after every entry due no later is the
    // stable sort of an append, so equal due times fire in insertion order.
    auto at = std::upper_bound(m_pending.begin(), m_pending.end(), entry.dueMs,
                               [](uint64_t due, const Entry& e) { return due < e.dueMs; });
    m_pending.insert(at, std::move(entry));
    m_wake.post();
    return id;
}

void ScheduledTaskCenter::stopScheduledTasks(long timerId) {
    stopMatching([timerId](const Entry& e) { return e.timerId == timerId; });
}

void ScheduledTaskCenter::stopMatching(const std::function<bool(const Entry&)>& matches) {
    // The two lists are cleaned one after the other, never under both locks.
    // The dropped entries are released after both locks, since releasing a
    // timer function may run the owner's clean-up.
    std::vector<Entry> dropped;
    auto moveOut = [&](std::vector<Entry>& list) {
        auto it = std::stable_partition(list.begin(), list.end(), [&](const Entry& e) { return !matches(e); });
        std::move(it, list.end(), std::back_inserter(dropped));
        list.erase(it, list.end());
    };
    {
        ScopedLock lock(m_pendingLock);
        moveOut(m_pending);
    }
    ScopedLock lock(m_dueLock);
    moveOut(m_due);
    // A firing of a removed timer that runs on another thread completes
    // before the stop returns, so the caller may free what the work uses.
    // The wait holds no lock; the timer thread itself (work stopping timers)
    // never waits for its own run.
    while (m_firing && m_firingThread != std::this_thread::get_id() && matches(*m_firing)) {
        m_firingDone.wait(m_dueLock);
    }
}

void ScheduledTaskCenter::resetScheduledTasks(long timerId) {
    ScopedLock lock(m_pendingLock);
    auto it = std::find_if(m_pending.begin(), m_pending.end(),
                           [timerId](const Entry& e) { return e.timerId == timerId; });
    if (it == m_pending.end()) return;
    it->dueMs = m_clock() + it->intervalMs;
    sortPending();
    m_wake.post();
}

void ScheduledTaskCenter::stopScheduledTasksForLooper(TaskLoop* loop) {
    if (!loop) return;
    stopMatching([loop](const Entry& e) { return e.function && e.function->loop() == loop; });
}

void ScheduledTaskCenter::stopScheduledTasksForObject(void* object) {
    if (!object) return;
    stopMatching([object](const Entry& e) { return e.function && e.function->getObject() == object; });
}

uint32_t ScheduledTaskCenter::getWaitTime(uint64_t now) const {
    ScopedLock lock(m_pendingLock);
    if (m_pending.empty()) return kMaxWaitMs;
    const uint64_t due = m_pending.front().dueMs;
    if (due <= now) return 0;
    return static_cast<uint32_t>(std::min<uint64_t>(due - now, kMaxWaitMs));
}

void ScheduledTaskCenter::taskLoopProc() {
    // The kernel may defer a sleeping thread's wake-up by its timer slack,
    // 50 us by default: most of a firing's lateness. Timers want it exact.
    prctl(PR_SET_TIMERSLACK, kTimerSlackNs, 0, 0, 0);
    for (;;) {
        const uint64_t now = m_clock();
        const uint32_t waitMs = getWaitTime(now);
        if (m_clock == &SystemUtil::getCPUTime && waitMs > 0 && waitMs < kMaxWaitMs) {
            // The millisecond clock truncates; sleeping until the due
            // millisecond itself on the same monotonic clock saves up to 1 ms
            // of lateness on every firing.
            m_wake.waitUntil(std::chrono::steady_clock::time_point(
                std::chrono::milliseconds(now + waitMs)));
        } else {
            m_wake.wait(waitMs);
        }
        if (m_thread.isStopping()) break;
        runPass();
    }
    ScopedLock lock(m_pendingLock);
    m_pending.clear();
}

void ScheduledTaskCenter::runPass() {
    const uint64_t t0 = DateTime::now().unixTimestampMillisec();
    {
        ScopedLock pendingLock(m_pendingLock);
        ScopedLock dueLock(m_dueLock);
        const uint64_t now = m_clock();
        bool moved = false;
        size_t i = 0;
        while (i < m_pending.size() && m_pending[i].dueMs <= now) {
            Entry copy = m_pending[i];
            copy.serial = ++m_serial;
            m_due.push_back(std::move(copy));
            moved = true;
            Entry& entry = m_pending[i];
            if (entry.repeat) {
                // Fire once for the pass, then move to the first due time of the
                // schedule that is not before now.
                do {
                    entry.dueMs += entry.intervalMs;
                } while (entry.dueMs < now);
                ++i;
            } else {
                m_pending.erase(m_pending.begin() + static_cast<std::ptrdiff_t>(i));
            }
        }
        if (moved) sortPending();
    }
    const uint64_t t1 = DateTime::now().unixTimestampMillisec();
    for (;;) {
        // Dropped after the due lock is released, so the last copy of a fired
        // one-shot timer deletes its work outside the lock.
        Entry current;
        {
            ScopedLock dueLock(m_dueLock);
            if (m_due.empty()) break;
            current = m_due.front();
            m_firing = &current;
            m_firingThread = std::this_thread::get_id();
        }
        // The work runs with no list lock held: it may post to a task loop or
        // take its owner's locks, whose holders may add or stop timers.
        try {
            current.function->run();
        } catch (const std::exception& e) {
            Log::log("RV_BASE", LOG_LEVEL_ERROR, "STC_FUNC timer %ld work threw: %s",
                     current.timerId, e.what());
        } catch (...) {
            Log::log("RV_BASE", LOG_LEVEL_ERROR, "STC_FUNC timer %ld work threw", current.timerId);
        }
        {
            ScopedLock dueLock(m_dueLock);
            // A stop during the run may already have taken this firing out.
            auto it = std::find_if(m_due.begin(), m_due.end(),
                                   [&](const Entry& e) { return e.serial == current.serial; });
            if (it != m_due.end()) m_due.erase(it);
            m_firing = nullptr;
        }
        m_firingDone.notify_all();
    }
    const uint64_t t2 = DateTime::now().unixTimestampMillisec();
    if (t2 - t0 > kPassCostWarnMs) {
        Log::log("RV_BASE", LOG_LEVEL_WARN,
                 "STC_FUNC select cost=%llu, dispather cost=%llu, cost=%llu",
                 static_cast<unsigned long long>(t1 - t0), static_cast<unsigned long long>(t2 - t1),
                 static_cast<unsigned long long>(t2 - t0));
    }
}

}  // namespace RV

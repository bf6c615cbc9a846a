// Shared helpers for the base library's tests: a recording log sink, access to
// the private seams of the timer centre, task loop and report centre, and a
// hand-driven clock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "keelbase/log.h"
#include "keelbase/report_center.h"
#include "keelbase/scheduled_task_center.h"
#include "keelbase/task_loop.h"
#include "support/thread_names.h"

namespace RV {

class ScheduledTaskCenterTestAccess {
public:
    struct PendingTimer {
        long id;
        uint64_t dueMs;
        uint32_t intervalMs;
        bool repeat;
    };
    // A centre on `clock` without its thread: passes run only through runPass.
    static std::unique_ptr<ScheduledTaskCenter> makeManual(ScheduledTaskCenter::ClockFn clock) {
        return std::unique_ptr<ScheduledTaskCenter>(new ScheduledTaskCenter(clock, false));
    }
    static void runPass(ScheduledTaskCenter& c) { c.runPass(); }
    static uint32_t waitTime(ScheduledTaskCenter& c, uint64_t now) { return c.getWaitTime(now); }
    static std::vector<PendingTimer> pending(ScheduledTaskCenter& c) {
        ScopedLock lock(c.m_pendingLock);
        std::vector<PendingTimer> out;
        for (const auto& e : c.m_pending) out.push_back({e.timerId, e.dueMs, e.intervalMs, e.repeat});
        return out;
    }
    static size_t dueCount(ScheduledTaskCenter& c) {
        ScopedLock lock(c.m_dueLock);
        return c.m_due.size();
    }
    static void setSequences(ScheduledTaskCenter& c, uint32_t repeatSeq, uint32_t oneShotSeq) {
        ScopedLock lock(c.m_pendingLock);
        c.m_repeatIdSeq = repeatSeq;
        c.m_oneShotIdSeq = oneShotSeq;
    }
    static long startLoopTimer(ScheduledTaskCenter& c, TaskLoop* loop, Runnable* r, uint32_t ms,
                               bool repeat) {
        return c.startScheduledTasks(loop, r, ms, repeat);
    }
    static void reset(ScheduledTaskCenter& c, long id) { c.resetScheduledTasks(id); }
    static void stopForObject(ScheduledTaskCenter& c, void* object) {
        c.stopScheduledTasksForObject(object);
    }
};

class TaskLoopTestAccess {
public:
    static void setTimerCenter(TaskLoop& loop, ScheduledTaskCenter* center) {
        loop.m_timerCenter = center;
    }
    static long addTimer(TaskLoop& loop, Runnable* r, uint32_t ms, bool repeat) {
        return loop.addTimer(r, ms, repeat);
    }
    static void setSequence(TaskLoop& loop, uint32_t sequence) {
        ScopedLock lock(loop.m_loopLock);
        loop.m_sequence = sequence;
    }
};

class ReportCenterTestAccess {
public:
    static void runReport(ReportCenter& center) { center.onTimer(); }
    static long timerId(ReportCenter& center) {
        ScopedLock lock(center.m_lock);
        return center.m_timerId;
    }
};

}  // namespace RV

namespace kbtest {

struct LogLine {
    std::string tag;
    int level;
    std::string text;
    unsigned headerLength;
    size_t bufferSize;
};

// Installs itself as the custom sink for its lifetime and keeps every line.
class RecordingLogger : public RV::Logger {
public:
    RecordingLogger() {
        RV::Log::setLogLevel(RV::LOG_LEVEL_DEBUG);
        // Installed first: with a custom sink the flag alone changes.
        RV::Log::setLogger(this);
        RV::Log::enableLogFile(true);
    }
    ~RecordingLogger() override { RV::Log::setLogger(nullptr); }

    void log(const char* tag, RV::LogLevel level, std::string& message, uint8_t headerLength,
             long) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.push_back({tag ? tag : "", static_cast<int>(level), message.c_str(), headerLength,
                           message.size()});
    }
    std::vector<LogLine> lines() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lines;
    }
    // Texts of the lines that contain `needle`.
    std::vector<std::string> matching(const std::string& needle) {
        std::vector<std::string> out;
        for (const auto& l : lines()) {
            if (l.text.find(needle) != std::string::npos) out.push_back(l.text);
        }
        return out;
    }
    bool contains(const std::string& needle) { return !matching(needle).empty(); }

private:
    std::mutex m_mutex;
    std::vector<LogLine> m_lines;
};

// A gate that work items wait on until the test opens it.
class Gate {
public:
    void open() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open = true;
        m_cond.notify_all();
    }
    void wait() {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cond.wait(lock, [this] { return m_open; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    bool m_open = false;
};

// Waits (bounded) until `pred` holds; the bound only guards against a hang.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A hand-driven monotonic clock for manual timer centres.
inline std::atomic<uint64_t>& fakeNow() {
    static std::atomic<uint64_t> now{1000};
    return now;
}
inline uint64_t fakeClock() { return fakeNow().load(); }

// A Runnable that calls a function; copies call the same function.
template <class Fn>
class LambdaTask : public RV::Runnable {
public:
    LambdaTask(Fn fn, void* object = nullptr, std::atomic<int>* deleted = nullptr)
        : m_fn(fn), m_object(object), m_deleted(deleted) {}
    ~LambdaTask() override {
        if (m_deleted) ++*m_deleted;
    }
    void run() override { m_fn(); }
    void* getObject() override { return m_object; }
    const char* getClassInfo() override { return "kbtest::LambdaTask"; }
    RV::Runnable* clone() override { return new LambdaTask(m_fn, m_object, m_deleted); }

private:
    Fn m_fn;
    void* m_object;
    std::atomic<int>* m_deleted;
};

template <class Fn>
RV::Runnable* task(Fn fn, void* object = nullptr, std::atomic<int>* deleted = nullptr) {
    return new LambdaTask<Fn>(fn, object, deleted);
}

// Posts an item that holds `loop`'s thread until `gate` opens, then runs
// `afterOpen`; returns once the item is running (false if it never started).
// `gate` must outlive the item.
inline bool holdLoop(RV::TaskLoop& loop, Gate& gate, std::function<void()> afterOpen = nullptr) {
    // Shared with the item, so a failed wait cannot leave it writing to a
    // flag that is gone.
    auto holding = std::make_shared<std::atomic<bool>>(false);
    loop.postItem(task([holding, &gate, afterOpen] {
                      *holding = true;
                      gate.wait();
                      if (afterOpen) afterOpen();
                  }),
                  false, false, 0);
    return eventually([&] { return holding->load(); });
}

// Back to the state at load: no custom sink, no open file, flag set, level 3.
inline void resetLogState() {
    RV::Log::setLogger(nullptr);
    RV::Log::enableLogFile(false);  // closes the default file
    RV::Logger placeholder;
    RV::Log::setLogger(&placeholder);
    RV::Log::enableLogFile(true);  // only the flag, while a sink is installed
    RV::Log::setLogger(nullptr);
    RV::Log::setLogLevel(RV::LOG_LEVEL_DEBUG);
}

// Captures what the process writes to a standard stream (fd 1 or 2) while alive.
class CaptureFd {
public:
    explicit CaptureFd(int fd);
    ~CaptureFd();
    std::string finish();

private:
    int m_fd;
    int m_saved = -1;
    std::string m_path;
    bool m_done = false;
};

}  // namespace kbtest

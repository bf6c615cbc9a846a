// A named OS thread that runs one Runnable.
//
// Every accessor takes the thread's own lock; the lock is never held while
// joining. Any thread may call any operation except that waitForStop (and so
// the destructor) must not be called on the thread itself, and the owner makes
// the body end (its own flag, or stop() plus polling) before joining.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <string>

#include "keelbase/keelbase_export.h"
#include "keelbase/runnable.h"
#include "keelbase/sync.h"

namespace RV {

// 0 time-critical, 2 idle, anything else normal. On Linux time-critical is the
// strongest nice value (-20, needs CAP_SYS_NICE or RLIMIT_NICE), idle is
// SCHED_IDLE, normal keeps what the thread inherited.
enum ThreadPriority : int32_t {
    THREAD_PRIORITY_TIME_CRITICAL_LEVEL = 0,
    THREAD_PRIORITY_NORMAL_LEVEL = 1,
    THREAD_PRIORITY_IDLE_LEVEL = 2,
};

class ScheduledTaskCenter;
class TaskLoop;

class KEELBASE_API Thread {
public:
    static const long INVALID_THREAD_ID;  // -1: the body has ended, not yet joined

    Thread();
    virtual ~Thread();
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    bool start(ThreadFunc fn, void* arg, const std::string& name, ThreadPriority priority);
    // Runs obj->fn() on the new thread.
    template <class T>
    bool start(T* obj, void (T::*fn)(), const std::string& name, ThreadPriority priority) {
        return start(static_cast<Runnable*>(new Functor0<T>(obj, fn)), name, priority);
    }

    // Sets the stopping flag; the body must poll isStopping()/isStopped().
    void stop();
    void waitForStop();
    bool isStart();
    bool isStopping();
    bool isStopped();
    // 0 before start and after waitForStop, the OS id while running,
    // INVALID_THREAD_ID between the end of the body and waitForStop.
    long getThreadID();
    std::string getName();
    static long getCurrentThreadID();

private:
    friend class ScheduledTaskCenter;
    friend class TaskLoop;

    bool start(Runnable* runnable, const std::string& name, ThreadPriority priority);
    static void* threadProc(void* self);
    void body();
    bool setPriority();
    void setThreadName();
    void clear();

    pthread_t m_handle{};
    bool m_hasHandle = false;
    Mutex m_lock;
    bool m_started = false;
    bool m_stopping = false;
    Runnable* m_runnable = nullptr;
    std::string m_name;
    long m_threadId = 0;
    Semaphore m_startSemaphore;
    ThreadPriority m_priority = THREAD_PRIORITY_NORMAL_LEVEL;
};

}  // namespace RV

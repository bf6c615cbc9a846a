/*
 * Runs one Runnable on a POSIX thread and keeps its name, id and flags under m_lock. start hands
 * the work to a new thread, which enters through threadProc into body, names itself, sets its
 * priority, posts m_startSemaphore and runs the work. When the work ends, body calls clear, which
 * deletes the Runnable and makes the object startable again. The OS handle outlives that and is
 * joined by waitForStop or by the next start.
 */
#include "keelbase/thread.h"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <exception>

#include "keelbase/log.h"

namespace RV {

const long Thread::INVALID_THREAD_ID = -1;

namespace {
// Linux thread names hold 15 bytes and a terminator.
constexpr size_t kMaxThreadNameLength = 15;
constexpr int kTimeCriticalNice = -20;
}  // namespace

Thread::Thread() = default;

Thread::~Thread() { waitForStop(); }

long Thread::getCurrentThreadID() { return static_cast<long>(::gettid()); }

bool Thread::start(ThreadFunc fn, void* arg, const std::string& name, ThreadPriority priority) {
    return start(static_cast<Runnable*>(new CFuncWrapper(fn, arg)), name, priority);
}

bool Thread::start(Runnable* runnable, const std::string& name, ThreadPriority priority) {
    {
        ScopedLock lock(m_lock);
        if (m_started) {
            Log::log("RV_DG", LOG_LEVEL_WARN, "start thread %s failed, already started as %s",
                     name.c_str(), m_name.c_str());
            // The refused work is ours now and never runs.
            delete runnable;
            return false;
        }
        // m_started is false here, so an old body has already let go of m_lock for the last time
        // and joining it under the lock cannot deadlock.
        if (m_hasHandle) {
            // The previous body ended by itself and nobody joined it yet.
            pthread_join(m_handle, nullptr);
            m_hasHandle = false;
        }
        m_stopping = false;
        m_runnable = runnable;
        m_name = name;
        m_priority = priority;
        m_started = true;
        // The new thread blocks on m_lock in body until this scope ends, so it sees the name,
        // priority and handle flag complete.
        const int err = pthread_create(&m_handle, nullptr, &Thread::threadProc, this);
        if (err != 0) {
            Log::log("RV_DG", LOG_LEVEL_ERROR, "create thread failed, error=%d", err);
            clear();
            return false;
        }
        m_hasHandle = true;
    }
    // Bounded: a caller reading the id at once may still see 0.
    m_startSemaphore.wait(100);
    return true;
}

void* Thread::threadProc(void* self) {
    static_cast<Thread*>(self)->body();
    return nullptr;
}

void Thread::body() {
    Runnable* runnable = nullptr;
    {
        ScopedLock lock(m_lock);
        m_threadId = getCurrentThreadID();
        setThreadName();
        if (!setPriority()) {
            Log::log("RV_DG", LOG_LEVEL_WARN, "update thread %s priority failed", m_name.c_str());
        }
        runnable = m_runnable;
    }
    m_startSemaphore.post();
    try {
        // An exception leaving a pthread entry function would end the whole process, so it is
        // logged here instead.
        if (runnable) runnable->run();
    } catch (const std::exception& e) {
        Log::log("RV_DG", LOG_LEVEL_ERROR, "thread %s ended by exception: %s", getName().c_str(),
                 e.what());
    } catch (...) {
        Log::log("RV_DG", LOG_LEVEL_ERROR, "thread %s ended by unknown exception", getName().c_str());
    }
    ScopedLock lock(m_lock);
    clear();
}

void Thread::setThreadName() {
    // pthread_setname_np refuses longer names instead of cutting them: "video_renderer_main" is
    // passed as "video_renderer_".
    const std::string shortName = m_name.substr(0, kMaxThreadNameLength);
    pthread_setname_np(pthread_self(), shortName.c_str());
}

bool Thread::setPriority() {
    switch (m_priority) {
    case THREAD_PRIORITY_TIME_CRITICAL_LEVEL:
        // On Linux a thread id given to PRIO_PROCESS changes that one thread, not the process.
        return setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kTimeCriticalNice) == 0;
    case THREAD_PRIORITY_IDLE_LEVEL: {
        sched_param param{};
        param.sched_priority = 0;
        return pthread_setschedparam(pthread_self(), SCHED_IDLE, &param) == 0;
    }
    default:
        return true;
    }
}

// Called with m_lock held, after a failed create or at the end of body. m_hasHandle stays as it
// is, because a finished thread still has to be joined.
void Thread::clear() {
    m_stopping = false;
    Runnable* runnable = m_runnable;
    m_runnable = nullptr;
    delete runnable;
    m_name.clear();
    m_started = false;
    m_threadId = INVALID_THREAD_ID;
}

void Thread::stop() {
    ScopedLock lock(m_lock);
    if (m_started) m_stopping = true;
}

void Thread::waitForStop() {
    pthread_t handle{};
    bool hasHandle = false;
    {
        ScopedLock lock(m_lock);
        hasHandle = m_hasHandle;
        handle = m_handle;
        // Only one caller joins a given OS thread.
        m_hasHandle = false;
    }
    // Joined without m_lock, which the body needs in order to finish.
    if (hasHandle) pthread_join(handle, nullptr);
    ScopedLock lock(m_lock);
    // A start that slipped in after the join keeps its new id.
    if (!m_started) m_threadId = 0;
}

bool Thread::isStart() {
    ScopedLock lock(m_lock);
    return m_started;
}

bool Thread::isStopping() {
    ScopedLock lock(m_lock);
    return m_stopping;
}

bool Thread::isStopped() {
    ScopedLock lock(m_lock);
    // Also true before start and after the body has ended, unlike isStopping.
    return m_stopping || !m_started;
}

long Thread::getThreadID() {
    ScopedLock lock(m_lock);
    return m_threadId;
}

std::string Thread::getName() {
    ScopedLock lock(m_lock);
    return m_name;
}

}  // namespace RV

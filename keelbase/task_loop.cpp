#include "keelbase/task_loop.h"

#include <exception>
#include <utility>

#include "keelbase/log.h"
#include "keelbase/report_center.h"
#include "keelbase/scheduled_task_center.h"

namespace RV {

namespace {
constexpr uint32_t kBacklogWarnWindow = 20;
constexpr size_t kLargeAssertStep = 10000;
constexpr size_t kSmallAssertStep = 2000;
constexpr int kLargeAssertLine = 139;
constexpr int kSmallAssertLine = 142;
}  // namespace

TaskLoop::TaskLoop(const std::string& name)
    : m_name("fr_" + name), m_timerCenter(ScheduledTaskCenter::getInstance()) {}

TaskLoop::~TaskLoop() { stop(); }

bool TaskLoop::onLoopThread() {
    const long id = m_thread.getThreadID();
    return id > 0 && id == Thread::getCurrentThreadID();
}

size_t TaskLoop::queuedLocked() const { return m_send.size() + m_high.size() + m_low.size(); }

void TaskLoop::releaseWaiter(const Item& item) {
    if (item.sync && item.semaphore) item.semaphore->post();
}

void TaskLoop::runGuarded(Runnable* runnable) {
    try {
        runnable->run();
    } catch (const std::exception& e) {
        Log::log("RV_BASE", LOG_LEVEL_ERROR, "%s task %s threw: %s", m_name.c_str(),
                 runnable->getClassInfo(), e.what());
    } catch (...) {
        Log::log("RV_BASE", LOG_LEVEL_ERROR, "%s task %s threw", m_name.c_str(),
                 runnable->getClassInfo());
    }
}

void TaskLoop::start(ThreadPriority priority) {
    if (m_thread.isStart()) {
        // Emptying the lists of a running loop would lose its queued work.
        Log::log("RV_BASE", LOG_LEVEL_WARN, "%s start refused, already running", m_name.c_str());
        return;
    }
    {
        ScopedLock lock(m_loopLock);
        m_send.clear();
        m_high.clear();
        m_low.clear();
    }
    Log::log("RV_BASE", LOG_LEVEL_INFO, "%s start", m_name.c_str());
    m_thread.start(this, &TaskLoop::taskLoopProc, m_name, priority);
}

void TaskLoop::stop() {
    if (m_thread.isStart() && !m_thread.isStopping()) {
        int count = 0;
        {
            ScopedLock lock(m_loopLock);
            count = static_cast<int>(queuedLocked());
        }
        Log::log("RV_BASE", LOG_LEVEL_INFO, "%s stop, not completed task=%d, timer=%d",
                 m_name.c_str(), count, 0);
    }
    m_timerCenter->stopScheduledTasksForLooper(this);
    if (onLoopThread()) {
        Log::log("RV_BASE", LOG_LEVEL_ERROR, "%s stop called on its own thread, not joined",
                 m_name.c_str());
        m_thread.stop();
        m_wake.post();
        return;
    }
    m_thread.stop();
    m_wake.post();
    m_thread.waitForStop();
}

long TaskLoop::postItem(Runnable* runnable, bool high, bool sync, long timerId) {
    if (m_printLog && timerId != 0) {
        Log::log("RV_BASE", LOG_LEVEL_INFO, "%s postItem, timerId=%ld", m_name.c_str(), timerId);
    }
    if (!runnable) {
        Log::log("RV_BASE", LOG_LEVEL_ERROR, "%s postItem without task, timerId=%ld",
                 m_name.c_str(), timerId);
        return -1;
    }
    if (sync && onLoopThread()) {
        // Waiting for ourselves would never end: run it here, catching what
        // the loop body would, so the posting work goes on.
        runGuarded(runnable);
        delete runnable;
        return -1;
    }
    Item item;
    item.runnable = SharedPtr<Runnable>(runnable);
    item.timerId = timerId;
    item.sync = sync;
    if (sync) item.semaphore = SharedPtr<Semaphore>(new Semaphore());
    SharedPtr<Semaphore> waiter = item.semaphore;

    size_t depth = 0;
    uint32_t sequence = 0;
    {
        ScopedLock lock(m_loopLock);
        if (!m_thread.isStart() || m_thread.isStopping()) {
            Log::log("RV_BASE", LOG_LEVEL_ERROR, "%s cannot accept task, it not running, timerId=%ld",
                     m_name.c_str(), timerId);
            return -1;
        }
        sequence = m_sequence;
        item.sequence = sequence;
        m_sequence = (m_sequence + 1) & 0x7FFFFFFFu;
        if (sync) {
            m_send.push_back(std::move(item));
        } else if (high) {
            m_high.push_back(std::move(item));
        } else {
            m_low.push_back(std::move(item));
        }
        depth = queuedLocked();
        if (depth > m_backlogThreshold &&
            (depth < m_backlogThreshold + kBacklogWarnWindow || depth % kBacklogWarnWindow == 0)) {
            Log::log("RV_BASE", LOG_LEVEL_WARN, "%s backlog too much task, %d", m_name.c_str(),
                     static_cast<int>(depth));
        }
    }
    m_wake.post();

    int line = 0;
    if (depth > kLargeAssertStep && depth % kLargeAssertStep == 0) {
        line = kLargeAssertLine;
    } else if (depth >= kSmallAssertStep && depth % kSmallAssertStep == 0) {
        line = kSmallAssertLine;
    }
    if (line != 0) {
        ReportCenter::instance().reportAssert(__FILE__, line);
        Log::log("RV_BASE", LOG_LEVEL_WARN, "assert at file %s, line %d", __FILE__, line);
    }

    if (sync && waiter->wait() != 0) {
        Log::log("RV_BASE", LOG_LEVEL_ERROR, "%s sync wait error, task maybe not run",
                 m_name.c_str());
        delSendItems(runnable);
        return -1;
    }
    return static_cast<long>(sequence);
}

void TaskLoop::delSendItems(Runnable* runnable) {
    ScopedLock lock(m_loopLock);
    for (auto it = m_send.begin(); it != m_send.end(); ++it) {
        if (it->runnable.get() == runnable) {
            m_send.erase(it);
            return;
        }
    }
}

std::list<long> TaskLoop::cancelTasks(std::list<long> sequenceNumbers) {
    std::list<long> removed;
    std::list<Item> dropped;
    ScopedLock lock(m_loopLock);
    for (long number : sequenceNumbers) {
        for (std::deque<Item>* list : {&m_send, &m_high, &m_low}) {
            bool found = false;
            for (auto it = list->begin(); it != list->end(); ++it) {
                if (static_cast<long>(it->sequence) == number) {
                    // A cancelled synchronous poster must not wait for ever.
                    releaseWaiter(*it);
                    dropped.push_back(std::move(*it));
                    list->erase(it);
                    removed.push_back(number);
                    found = true;
                    break;
                }
            }
            if (found) break;
        }
    }
    return removed;
}

void TaskLoop::cancelTasksForObject(void* object) {
    if (!object) return;
    m_timerCenter->stopScheduledTasksForObject(object);
    {
        ScopedLock lock(m_loopLock);
        for (std::deque<Item>* list : {&m_send, &m_high, &m_low}) {
            for (auto it = list->begin(); it != list->end();) {
                if (it->runnable->getObject() != object) {
                    ++it;
                    continue;
                }
                if (list == &m_low && m_printLog && it->timerId != 0) {
                    Log::log("RV_BASE", LOG_LEVEL_INFO, "%s cancelTasksForObject1, timerId=%ld",
                             m_name.c_str(), it->timerId);
                }
                releaseWaiter(*it);
                it = list->erase(it);
            }
        }
    }
    if (onLoopThread()) return;
    ScopedLock run(m_runLock);
    if (m_hasCurrent && m_current.runnable && m_current.runnable->getObject() == object) {
        if (m_printLog && m_current.timerId != 0) {
            Log::log("RV_BASE", LOG_LEVEL_INFO, "%s cancelTasksForObject2, timerId=%ld",
                     m_name.c_str(), m_current.timerId);
        }
        releaseWaiter(m_current);
        m_current = Item();
        m_hasCurrent = false;
    }
}

long TaskLoop::addTimer(Runnable* runnable, uint32_t intervalMs, bool repeat) {
    return m_timerCenter->startScheduledTasks(this, runnable, intervalMs, repeat);
}

void TaskLoop::stopTimer(long timerId) {
    if (m_printLog) {
        Log::log("RV_BASE", LOG_LEVEL_INFO, "%s stopTimer, timerId=%ld", m_name.c_str(), timerId);
    }
    m_timerCenter->stopScheduledTasks(timerId);
    cancelTimer(timerId);
}

void TaskLoop::resetTimer(long timerId) {
    if (m_printLog) {
        Log::log("RV_BASE", LOG_LEVEL_INFO, "%s resetTimer, timerId=%ld", m_name.c_str(), timerId);
    }
    m_timerCenter->resetScheduledTasks(timerId);
    cancelTimer(timerId);
}

void TaskLoop::cancelTimer(long timerId) {
    if (timerId == 0) return;
    {
        ScopedLock lock(m_loopLock);
        for (auto it = m_low.begin(); it != m_low.end();) {
            if (it->timerId == timerId) {
                it = m_low.erase(it);
            } else {
                ++it;
            }
        }
    }
    const bool self = onLoopThread();
    if (!self) m_runLock.lock();
    if (m_hasCurrent && m_current.timerId == timerId) {
        m_current = Item();
        m_hasCurrent = false;
    }
    if (!self) m_runLock.unlock();
}

void TaskLoop::dumpTaskInfo() {
    ScopedLock lock(m_loopLock);
    const char* name = m_name.c_str();
    const std::pair<const char*, const std::deque<Item>*> lists[] = {
        {"send", &m_send}, {"high", &m_high}, {"low", &m_low}};
    for (const auto& list : lists) {
        Log::log("RV_BASE", LOG_LEVEL_INFO, "%s dump %s task ----------", name, list.first);
        for (const Item& item : *list.second) {
            Log::log("RV_BASE", LOG_LEVEL_INFO, "%s task=%s", name, item.runnable->getClassInfo());
        }
    }
    Log::log("RV_BASE", LOG_LEVEL_INFO, "%s dump task complete ----------", name);
}

void TaskLoop::printTimeOutTask(int ms, std::string text) {
    const size_t close = text.rfind(']');
    if (close != std::string::npos) {
        const size_t open = text.rfind('[', close);
        if (open != std::string::npos) text = text.substr(open, close - open + 1);
    }
    Log::log("RLM", LOG_LEVEL_WARN, "%s_looper running time than %dms, %s", m_name.c_str(), ms,
             text.c_str());
}

int TaskLoop::getTaskNum() {
    ScopedLock lock(m_loopLock);
    return static_cast<int>(queuedLocked());
}

long TaskLoop::getThreadID() { return m_thread.getThreadID(); }

bool TaskLoop::isRunning() { return m_thread.isStart() && !m_thread.isStopping(); }

void TaskLoop::setPrintLog(bool on) { m_printLog = on; }

void TaskLoop::setQueueMonitorParam(uint32_t threshold, uint32_t step) {
    ScopedLock lock(m_loopLock);
    m_backlogThreshold = threshold;
    m_monitorStep = step;
}

void TaskLoop::drain() {
    ScopedLock lock(m_loopLock);
    for (std::deque<Item>* list : {&m_send, &m_high, &m_low}) {
        while (!list->empty()) {
            Item item = std::move(list->front());
            list->pop_front();
            releaseWaiter(item);
        }
    }
}

void TaskLoop::taskLoopProc() {
    for (;;) {
        m_wake.wait();
        if (m_thread.isStopping()) {
            drain();
            return;
        }
        for (;;) {
            bool taken = false;
            {
                ScopedLock lock(m_loopLock);
                ScopedLock run(m_runLock);
                m_hasCurrent = false;
                m_current = Item();
                for (std::deque<Item>* list : {&m_send, &m_high, &m_low}) {
                    if (list->empty()) continue;
                    m_current = std::move(list->front());
                    list->pop_front();
                    m_hasCurrent = true;
                    taken = true;
                    break;
                }
            }
            if (!taken) break;
            {
                ScopedLock run(m_runLock);
                if (m_hasCurrent) {
                    Item item = m_current;
                    runGuarded(item.runnable.get());
                    releaseWaiter(item);
                    if (m_printLog && item.timerId != 0) {
                        Log::log("RV_BASE", LOG_LEVEL_INFO, "%s processed, timerId=%ld",
                                 m_name.c_str(), item.timerId);
                    }
                    m_hasCurrent = false;
                    m_current = Item();
                }
            }
            if (m_thread.isStopping()) {
                drain();
                return;
            }
        }
    }
}

}  // namespace RV

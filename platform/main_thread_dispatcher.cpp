#include "platform/main_thread_dispatcher.h"

#include <glog/logging.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QPointer>
#include <QSocketNotifier>

#include <cerrno>
#include <exception>

namespace vlplatform {

uint32_t currentThreadId() { return static_cast<uint32_t>(::syscall(SYS_gettid)); }

namespace {
// Async-signal-safe: requestQuit calls it from a signal handler.
void signalEventFd(int fd) noexcept {
    uint64_t one = 1;
    ssize_t n = ::write(fd, &one, sizeof one);
    (void)n;  // the counter only saturates after 2^64-2 wake-ups
}
}  // namespace

MainThreadDispatcher& MainThreadDispatcher::instance() {
    static MainThreadDispatcher dispatcher;
    return dispatcher;
}

int MainThreadDispatcher::create() {
    if (isCreated()) return 0;
    int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) return errno;
    m_ownerTid.store(currentThreadId(), std::memory_order_release);
    m_eventFd.store(fd, std::memory_order_release);
    if (QCoreApplication::instance()) attachToEventLoop();
    return 0;
}

bool MainThreadDispatcher::post(Task&& task) {
    int fd = m_eventFd.load(std::memory_order_acquire);
    if (fd < 0) return false;
    bool wake;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_queue.push_back(std::move(task));
        wake = !m_wakePending;
        m_wakePending = true;
    }
    // One wake-up while one is pending is enough: every drain keeps it armed
    // as long as tasks remain.
    if (wake) signalEventFd(fd);
    return true;
}

void MainThreadDispatcher::requestQuit(int code) noexcept {
    m_quitCode.store(code, std::memory_order_relaxed);
    m_quitRequested.store(true, std::memory_order_release);
    int fd = m_eventFd.load(std::memory_order_acquire);
    if (fd >= 0) signalEventFd(fd);
}

size_t MainThreadDispatcher::drain() {
    int fd = m_eventFd.load(std::memory_order_acquire);
    size_t limit;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (fd >= 0) {
            uint64_t count;
            ssize_t n = ::read(fd, &count, sizeof count);
            (void)n;  // EAGAIN when nothing was signalled: the queue is checked anyway
        }
        m_wakePending = false;
        // Run only what is queued now: a task that posts again runs on the next
        // wake-up, after the loop has had a turn, so it cannot starve the loop.
        limit = m_queue.size();
    }
    size_t ran = 0;
    while (ran < limit) {
        Task task;
        bool wake = false;
        {
            // One task at a time: a task may open a nested event loop (a modal
            // dialog, processEvents), and that loop must go on with the next
            // task in posting order, not with a batch held here on the stack.
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_queue.empty()) break;  // a nested loop ran the rest
            task = std::move(m_queue.front());
            m_queue.pop_front();
            if (!m_queue.empty() && !m_wakePending) wake = m_wakePending = true;
        }
        if (wake && fd >= 0) signalEventFd(fd);
        try {
            task();
        } catch (const std::exception& e) {
            LOG(ERROR) << "UI thread task threw: " << e.what();
        } catch (...) {
            LOG(ERROR) << "UI thread task threw a non-standard exception";
        }
        task = nullptr;  // release captures now, in order, on this thread
        ++ran;
    }
    if (m_quitRequested.exchange(false, std::memory_order_acq_rel)) {
        if (QCoreApplication::instance()) QCoreApplication::exit(m_quitCode.load(std::memory_order_relaxed));
    }
    return ran;
}

void MainThreadDispatcher::attachToEventLoop() {
    QCoreApplication* app = QCoreApplication::instance();
    int fd = m_eventFd.load(std::memory_order_acquire);
    if (!app || fd < 0 || currentThreadId() != ownerThreadId()) return;
    if (m_notifier && m_notifier->parent() == app) return;
    m_notifier = new QSocketNotifier(fd, QSocketNotifier::Read, app);
    QObject::connect(m_notifier, &QSocketNotifier::activated, app, [this] { drain(); });
    QObject::connect(m_notifier, &QObject::destroyed, [this] { m_notifier = nullptr; });
    // Posts made before the application existed are waiting already.
    signalEventFd(fd);
}

}  // namespace vlplatform

namespace {
void attachDispatcherOnApplicationStart() { vlplatform::MainThreadDispatcher::instance().attachToEventLoop(); }
}  // namespace

// Runs on every QCoreApplication construction (and at once if one exists), so a
// dispatcher created before the application is wired to its loop without help.
Q_COREAPP_STARTUP_FUNCTION(attachDispatcherOnApplicationStart)

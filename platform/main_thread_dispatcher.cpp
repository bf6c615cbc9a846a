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
    bool wasEmpty;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        wasEmpty = m_queue.empty();
        m_queue.push_back(std::move(task));
    }
    // One wake-up per batch: the drain empties the whole queue, so posts that
    // find it non-empty ride on the wake-up already pending.
    if (wasEmpty) {
        uint64_t one = 1;
        ssize_t n = ::write(fd, &one, sizeof one);
        (void)n;  // the counter only saturates after 2^64-2 wake-ups
    }
    return true;
}

void MainThreadDispatcher::requestQuit(int code) noexcept {
    m_quitCode.store(code, std::memory_order_relaxed);
    m_quitRequested.store(true, std::memory_order_release);
    int fd = m_eventFd.load(std::memory_order_acquire);
    if (fd >= 0) {
        uint64_t one = 1;
        ssize_t n = ::write(fd, &one, sizeof one);
        (void)n;
    }
}

size_t MainThreadDispatcher::drain() {
    int fd = m_eventFd.load(std::memory_order_acquire);
    if (fd >= 0) {
        uint64_t count;
        ssize_t n = ::read(fd, &count, sizeof count);
        (void)n;  // EAGAIN when nothing was signalled: the queue is checked anyway
    }
    // Take only what is queued now: a task that posts again runs on the next
    // wake-up, after the loop has had a turn, so a re-posting task cannot starve it.
    std::deque<Task> batch;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        batch.swap(m_queue);
    }
    size_t ran = 0;
    for (auto& task : batch) {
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
    uint64_t one = 1;
    ssize_t n = ::write(fd, &one, sizeof one);
    (void)n;
}

}  // namespace vlplatform

namespace {
void attachDispatcherOnApplicationStart() { vlplatform::MainThreadDispatcher::instance().attachToEventLoop(); }
}  // namespace

// Runs on every QCoreApplication construction (and at once if one exists), so a
// dispatcher created before the application is wired to its loop without help.
Q_COREAPP_STARTUP_FUNCTION(attachDispatcherOnApplicationStart)

/*
 * Runs posted work one item at a time on a thread of its own. A post puts the item into one of
 * three lists under the loop lock and then raises a semaphore; the loop thread wakes, takes items
 * in the order send, high, low, and runs each under the run lock. A synchronous poster blocks on a
 * semaphore of its own until its item has run or been dropped. Cancelling sweeps the lists first
 * and then the item taken but not yet started. Stopping refuses new posts, wakes the loop and
 * discards what is still queued.
 */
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
// Slots of a list's first ring, and the most an emptied list keeps.
constexpr size_t kFirstSlots = 16;
constexpr size_t kKeptSlots = 1024;
}  // namespace

// Growing first guarantees that position m_count, one past the last item, is a free slot.
void TaskLoop::ItemQueue::push(Item&& item) {
    if (m_count == m_slots.size()) grow();
    at(m_count) = std::move(item);
    ++m_count;
}

// The list must not be empty. The mask wraps the head because the slot count is a power of two, 16
// doubled as needed: with 16 slots, head 15 moves to (15 + 1) & 15 = 0.
TaskLoop::Item TaskLoop::ItemQueue::takeFront() {
    Item item = std::move(at(0));
    m_head = (m_head + 1) & (m_slots.size() - 1);
    --m_count;
    // A drained backlog gives its slots back.
    if (m_count == 0 && m_slots.size() > kKeptSlots) clear();
    return item;
}

// Closes the gaps in one pass and keeps the order. Removing B from A B C D moves C to position 1
// and D to 2, then blanks position 3. Once `limit` matches are out, the rest are kept without
// being tested.
template <class Match>
void TaskLoop::ItemQueue::removeIf(Match match, std::vector<Item>* removed, size_t limit) {
    size_t kept = 0;
    for (size_t i = 0; i < m_count; ++i) {
        Item& item = at(i);
        if (limit > 0 && match(item)) {
            removed->push_back(std::move(item));
            --limit;
            continue;
        }
        if (kept != i) at(kept) = std::move(item);
        ++kept;
    }
    // Blanked so that the vacated slots hold on to nothing until they are reused.
    for (size_t i = kept; i < m_count; ++i) at(i) = Item();
    m_count = kept;
}

void TaskLoop::ItemQueue::clear() {
    std::vector<Item>().swap(m_slots);
    m_head = 0;
    m_count = 0;
}

// Items are copied out in queue order, not slot order, so the new ring starts at head 0 even if
// the old one had wrapped.
void TaskLoop::ItemQueue::grow() {
    std::vector<Item> slots(m_slots.empty() ? kFirstSlots : m_slots.size() * 2);
    for (size_t i = 0; i < m_count; ++i) slots[i] = std::move(at(i));
    m_slots.swap(slots);
    m_head = 0;
}

TaskLoop::TaskLoop(const std::string& name)
    : m_name("fr_" + name), m_timerCenter(ScheduledTaskCenter::getInstance()) {}

TaskLoop::~TaskLoop() { stop(); }

bool TaskLoop::onLoopThread() {
    const long id = m_thread.getThreadID();
    return id > 0 && id == Thread::getCurrentThreadID();
}

// Call with m_loopLock held, or the three sizes may belong to different moments.
size_t TaskLoop::queuedLocked() const { return m_send.size() + m_high.size() + m_low.size(); }

// Wakes the poster blocked in postItem. The wait ends the same way whether the item ran or was
// dropped, so the poster cannot tell the two apart.
void TaskLoop::releaseWaiter(const Item& item) {
    if (item.sync && item.semaphore) item.semaphore->post();
}

// Exceptions end here, so the loop thread survives and the steps after the call, such as releasing
// a synchronous poster, still happen.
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
        // Set before the thread starts: a loop that finds this false at its first look drains its
        // lists and returns.
        m_accepting = true;
    }
    Log::log("RV_BASE", LOG_LEVEL_INFO, "%s start", m_name.c_str());
    if (!m_thread.start(this, &TaskLoop::taskLoopProc, m_name, priority)) {
        ScopedLock lock(m_loopLock);
        m_accepting = false;
    }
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
    // Timers go first, while posts are still accepted, and only then is the loop closed to new
    // work.
    m_timerCenter->stopScheduledTasksForLooper(this);
    {
        ScopedLock lock(m_loopLock);
        m_accepting = false;
    }
    // A thread cannot wait for its own end. The loop returns by itself once the running item is
    // done and it next finds m_accepting false.
    if (onLoopThread()) {
        Log::log("RV_BASE", LOG_LEVEL_ERROR, "%s stop called on its own thread, not joined",
                 m_name.c_str());
        m_thread.stop();
        m_wake.post();
        return;
    }
    m_thread.stop();
    // The loop may be blocked on empty lists; this count wakes it to see that it must end. It has
    // to follow the clearing of m_accepting, or the loop could spend the count, find nothing to do
    // and block again while the caller waits for it.
    m_wake.post();
    m_thread.waitForStop();
}

// Takes over the runnable. Returns the item's sequence number, or -1 when nothing was queued,
// which includes synchronous work run on the spot.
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
    item.runnable.reset(runnable);
    item.timerId = timerId;
    item.sync = sync;
    if (sync) item.semaphore = SharedPtr<Semaphore>(new Semaphore());
    // A second reference, because the item is moved into a list and may be destroyed by the loop
    // thread while this thread is still inside the semaphore's wait.
    SharedPtr<Semaphore> waiter = item.semaphore;

    size_t depth = 0;
    uint32_t sequence = 0;
    {
        ScopedLock lock(m_loopLock);
        if (!m_accepting) {
            Log::log("RV_BASE", LOG_LEVEL_ERROR, "%s cannot accept task, it not running, timerId=%ld",
                     m_name.c_str(), timerId);
            return -1;
        }
        sequence = m_sequence;
        item.sequence = sequence;
        // The mask wraps 2147483647 to 0, so a sequence number is never negative and cannot be
        // mistaken for the -1 of a refused post.
        m_sequence = (m_sequence + 1) & 0x7FFFFFFFu;
        if (sync) {
            m_send.push(std::move(item));
        } else if (high) {
            m_high.push(std::move(item));
        } else {
            m_low.push(std::move(item));
        }
        depth = queuedLocked();
        // Limits the log under load. With a threshold of 100, depths 101 to 119 each warn, then
        // only multiples of 20 do: 120, 140 and so on.
        if (depth > m_backlogThreshold &&
            (depth < m_backlogThreshold + kBacklogWarnWindow || depth % kBacklogWarnWindow == 0)) {
            Log::log("RV_BASE", LOG_LEVEL_WARN, "%s backlog too much task, %d", m_name.c_str(),
                     static_cast<int>(depth));
        }
    }
    // Raised after the item is in its list and the lock is free, so the woken loop finds it. A
    // post refused at the semaphore's maximum loses nothing: pending counts still wake the loop,
    // which empties the lists regardless of how many there are.
    m_wake.post();

    int line = 0;
    // Depths 2000, 4000 and so on up to 10000 report the small step, since the large one needs
    // more than 10000; 20000 reports the large step. This runs outside the loop lock, so reporting
    // does not hold up other posters.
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
    // Declared before the lock and therefore destroyed after it, so the removed item goes away
    // outside the loop lock.
    std::vector<Item> removed;
    ScopedLock lock(m_loopLock);
    m_send.removeIf([runnable](const Item& item) { return item.runnable.get() == runnable; },
                    &removed, 1);
}

// Returns the numbers actually removed. An item the loop has already taken is in no list, so its
// number is missing from the result and its work goes on.
std::list<long> TaskLoop::cancelTasks(std::list<long> sequenceNumbers) {
    std::list<long> removed;
    // Released after the loop lock.
    std::vector<Item> dropped;
    ScopedLock lock(m_loopLock);
    for (long number : sequenceNumbers) {
        for (ItemQueue* list : {&m_send, &m_high, &m_low}) {
            const size_t before = dropped.size();
            list->removeIf([number](const Item& item) { return static_cast<long>(item.sequence) == number; },
                           &dropped, 1);
            if (dropped.size() == before) continue;
            // A cancelled synchronous poster must not wait for ever.
            releaseWaiter(dropped.back());
            removed.push_back(number);
            break;
        }
    }
    return removed;
}

// Timers are stopped before the lists are swept, so that a timer firing in between does not leave
// new work behind the sweep. Called from another thread, this also waits for running work to
// finish, so the caller must not hold a lock which that work needs.
void TaskLoop::cancelTasksForObject(void* object) {
    if (!object) return;
    m_timerCenter->stopScheduledTasksForObject(object);
    {
        std::vector<Item> dropped;
        ScopedLock lock(m_loopLock);
        for (ItemQueue* list : {&m_send, &m_high, &m_low}) {
            const size_t before = dropped.size();
            list->removeIf([object](Item& item) { return item.runnable->getObject() == object; },
                           &dropped);
            for (size_t i = before; i < dropped.size(); ++i) {
                if (list == &m_low && m_printLog && dropped[i].timerId != 0) {
                    Log::log("RV_BASE", LOG_LEVEL_INFO, "%s cancelTasksForObject1, timerId=%ld",
                             m_name.c_str(), dropped[i].timerId);
                }
                releaseWaiter(dropped[i]);
            }
        }
        // The dropped work is deleted here, still under the loop lock, as
        // when it was erased in place.
        dropped.clear();
    }
    // On the loop thread the work now running is the caller itself, already moved out of
    // m_current, so there is nothing left to take away.
    if (onLoopThread()) return;
    ScopedLock run(m_runLock);
    // Catches the item that runNextItem has taken from its list but not yet started, in the gap
    // between its two locked sections.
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
    // The timer is stopped first and its queued firings are dropped second; the other way round, a
    // firing between the two calls would stay queued.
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
    // Items posted without a timer carry 0, so going on would drop all the plain work in the low
    // list.
    if (timerId == 0) return;
    {
        std::vector<Item> dropped;
        ScopedLock lock(m_loopLock);
        // No poster needs releasing here, because postItem puts synchronous items into the send
        // list.
        m_low.removeIf([timerId](const Item& item) { return item.timerId == timerId; }, &dropped);
        dropped.clear();
    }
    const bool self = onLoopThread();
    // The loop thread already holds the run lock while work runs. Any other thread waits here
    // until the running item is done.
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
    const std::pair<const char*, ItemQueue*> lists[] = {
        {"send", &m_send}, {"high", &m_high}, {"low", &m_low}};
    for (const auto& list : lists) {
        Log::log("RV_BASE", LOG_LEVEL_INFO, "%s dump %s task ----------", name, list.first);
        for (size_t i = 0; i < list.second->size(); ++i) {
            Log::log("RV_BASE", LOG_LEVEL_INFO, "%s task=%s", name,
                     list.second->at(i).runnable->getClassInfo());
        }
    }
    Log::log("RV_BASE", LOG_LEVEL_INFO, "%s dump task complete ----------", name);
}

void TaskLoop::printTimeOutTask(int ms, std::string text) {
    // Keeps only the last bracketed part: "run [a] then [b] late" is logged as "[b]". Text without
    // a matching pair is logged whole.
    const size_t close = text.rfind(']');
    if (close != std::string::npos) {
        const size_t open = text.rfind('[', close);
        if (open != std::string::npos) text = text.substr(open, close - open + 1);
    }
    Log::log("RLM", LOG_LEVEL_WARN, "%s_looper running time than %dms, %s", m_name.c_str(), ms,
             text.c_str());
}

// Counts queued items only; the one being run has already left its list.
int TaskLoop::getTaskNum() {
    ScopedLock lock(m_loopLock);
    return static_cast<int>(queuedLocked());
}

long TaskLoop::getThreadID() { return m_thread.getThreadID(); }

bool TaskLoop::isRunning() { return m_thread.isStart() && !m_thread.isStopping(); }

void TaskLoop::setPrintLog(bool on) { m_printLog = on; }

void TaskLoop::setQueueMonitorParam(uint32_t threshold, uint32_t step) {
    // postItem reads the threshold under this lock.
    ScopedLock lock(m_loopLock);
    m_backlogThreshold = threshold;
    m_monitorStep = step;
}

// Discards the items without running them, but releases each synchronous poster, which would
// otherwise wait for ever on a loop that has ended.
void TaskLoop::drain() {
    ScopedLock lock(m_loopLock);
    for (ItemQueue* list : {&m_send, &m_high, &m_low}) {
        while (!list->empty()) releaseWaiter(list->takeFront());
    }
}

// Works in two locked sections. The first picks an item under both locks; the second runs it under
// the run lock alone, so other threads can post however long the work takes. Since m_accepting is
// read before each pick, a stop takes effect after the current item and leaves the remaining ones
// unrun.
TaskLoop::Step TaskLoop::runNextItem() {
    {
        // The run lock before the loop lock, the order in which work running
        // on this loop takes them when it posts; no other thread holds both.
        ScopedLock run(m_runLock);
        ScopedLock lock(m_loopLock);
        if (!m_accepting) {
            drain();
            return Step::Stopped;
        }
        m_hasCurrent = false;
        m_current = Item();
        // Low items run only while both other lists are empty, so a steady stream of high posts
        // holds them back.
        ItemQueue* list = !m_send.empty() ? &m_send : !m_high.empty() ? &m_high : &m_low;
        if (list->empty()) return Step::Empty;
        m_current = list->takeFront();
        m_hasCurrent = true;
    }
    ScopedLock run(m_runLock);
    // A cancel from another thread may have taken the item away meanwhile.
    if (!m_hasCurrent) return Step::Taken;
    // Moved out rather than shared: work that stops its own timer may clear
    // the current item while it runs.
    Item item = std::move(m_current);
    m_hasCurrent = false;
    runGuarded(item.runnable.get());
    // Released only after the work has returned or thrown, which is what a synchronous poster
    // waits for.
    releaseWaiter(item);
    if (m_printLog && item.timerId != 0) {
        Log::log("RV_BASE", LOG_LEVEL_INFO, "%s processed, timerId=%ld", m_name.c_str(),
                 item.timerId);
    }
    return Step::Taken;
}

void TaskLoop::taskLoopProc() {
    for (;;) {
        // One wake-up serves many posts. If three arrive together, this takes one count, the inner
        // loop runs all three items and then drops the other two counts. An item queued after the
        // last look brings its own count, so this wait returns at once for it.
        m_wake.wait();
        // Items posted while one ran are run one after another without
        // waiting, the priority order decided afresh before each.
        for (;;) {
            const Step step = runNextItem();
            if (step == Step::Stopped) return;
            if (step == Step::Taken) continue;
            // The lists are empty. The counts that posts of items already run
            // left behind would each wake the loop for nothing: drop them,
            // and look again if any went, since one may belong to an item
            // queued after the look.
            bool dropped = false;
            while (m_wake.wait(0) == 0) dropped = true;
            if (!dropped) break;
        }
    }
}

}  // namespace RV

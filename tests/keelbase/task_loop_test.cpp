/*
 * Tests TaskLoop, which runs posted items on its own named thread from a send, a high and a low
 * list, together with its timers, log lines and backlog reports. Many tests first block that
 * thread on a Gate, so that posts pile up in a known state; they check counts, cancellations or
 * logs, then open the gate and see what ran. Results cross threads through atomics, a mutex or a
 * synchronous post, which returns only after its item has run or been discarded. Polling with
 * eventually() replaces fixed delays wherever the awaited state can be observed.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "keelbase/report_center.h"
#include "keelbase/task_loop.h"
#include "test_helpers.h"

using namespace RV;
using kbtest::eventually;
using kbtest::Gate;
using kbtest::task;

namespace {

// A running loop whose thread is held inside a first item until release().
class HeldLoopTest : public ::testing::Test {
protected:
    // The held item takes sequence number 0, so the first post in a test gets 1. It is already
    // running, so getTaskNum() does not count it. A failed ASSERT here keeps the test body from
    // running.
    void SetUp() override {
        loop.start(THREAD_PRIORITY_NORMAL_LEVEL);
        ASSERT_TRUE(loop.isRunning());
        ASSERT_TRUE(kbtest::holdLoop(loop, gate));
    }
    // The gate opens first, because stop() could otherwise wait forever for the held item. Both
    // calls must also tolerate being repeated, as after the test that stops the loop itself.
    void TearDown() override {
        gate.open();
        loop.stop();
    }
    void record(const std::string& what) {
        std::lock_guard<std::mutex> lock(mutex);
        ran.push_back(what);
    }
    // Returns a copy, so the caller compares it without holding the lock while the loop thread may
    // still be recording.
    std::vector<std::string> ranSoFar() {
        std::lock_guard<std::mutex> lock(mutex);
        return ran;
    }
    void release() { gate.open(); }

    // Declared first and therefore destroyed last, after the gate and the record its items use.
    // TearDown must have stopped the loop by then.
    TaskLoop loop{"kb_loop"};
    Gate gate;
    std::mutex mutex;
    std::vector<std::string> ran;
};

}  // namespace

TEST_F(HeldLoopTest, RunOrderIsSendThenHighThenLowEachFirstInFirstOut) {
    loop.postItem(task([this] { record("low1"); }), false, false, 0);
    loop.postItem(task([this] { record("high1"); }), true, false, 0);
    loop.postItem(task([this] { record("low2"); }), false, false, 0);
    loop.postItem(task([this] { record("high2"); }), true, false, 0);
    // The start value -2 is neither a sequence number nor the -1 of a refusal, so a result that
    // was never stored stands out.
    std::atomic<long> syncResult{-2};
    // A synchronous post blocks its caller until the item is done. Made on the test thread, it
    // would never return, because release() comes later on that same thread.
    std::thread poster([&] { syncResult = loop.postItem(task([this] { record("send"); }), false, true, 0); });
    // Wait until the synchronous item is queued too; released earlier, the loop could run the
    // others before it arrives.
    ASSERT_TRUE(eventually([&] { return loop.getTaskNum() == 5; }));
    release();
    poster.join();
    EXPECT_EQ(syncResult.load(), 5);  // the sequence number: after the held item and four posts
    // The poster returns once "send" has run; the other four items may still be waiting then.
    ASSERT_TRUE(eventually([&] { return ranSoFar().size() == 5; }));
    EXPECT_EQ(ranSoFar(), (std::vector<std::string>{"send", "high1", "high2", "low1", "low2"}));
}

TEST(TaskLoopTest, SequenceNumbersCountAndWrapWithin31Bits) {
    TaskLoop loop("kb_seq");
    loop.start(THREAD_PRIORITY_NORMAL_LEVEL);
    EXPECT_EQ(loop.postItem(task([] {}), false, false, 0), 0);
    EXPECT_EQ(loop.postItem(task([] {}), false, false, 0), 1);
    // The next post takes 0x7FFFFFFF, which is 2147483647, and the one after it wraps to 0.
    // Numbers thus stay non-negative and cannot be mistaken for the -1 of a refused post.
    TaskLoopTestAccess::setSequence(loop, 0x7FFFFFFF);
    EXPECT_EQ(loop.postItem(task([] {}), false, false, 0), 2147483647);
    EXPECT_EQ(loop.postItem(task([] {}), false, false, 0), 0);
}

TEST(TaskLoopTest, PostsOutsideRunningAreRefused) {
    kbtest::RecordingLogger logger;
    std::atomic<int> deleted{0};
    std::atomic<int> runs{0};
    TaskLoop loop("kb_refuse");
    EXPECT_FALSE(loop.isRunning());
    EXPECT_EQ(loop.postItem(task([&] { ++runs; }, nullptr, &deleted), false, false, 7), -1);
    EXPECT_TRUE(logger.contains("fr_kb_refuse cannot accept task, it not running, timerId=7"));
    loop.start(THREAD_PRIORITY_NORMAL_LEVEL);
    loop.stop();
    // A refused synchronous post must return at once, as no thread is left to complete it.
    EXPECT_EQ(loop.postItem(task([&] { ++runs; }, nullptr, &deleted), false, true, 0), -1);
    // postItem takes ownership even when it refuses: both items were deleted without running, so a
    // caller must not use an item after posting it.
    EXPECT_EQ(deleted.load(), 2);
    EXPECT_EQ(runs.load(), 0);
    EXPECT_EQ(loop.postItem(nullptr, false, false, 0), -1);
}

TEST(TaskLoopTest, ThreadCarriesTheLoopName) {
    TaskLoop loop("kb_named");
    EXPECT_EQ(loop.getName(), "fr_kb_named");
    loop.start(THREAD_PRIORITY_NORMAL_LEVEL);
    std::string name;
    // The post is synchronous, so the plain string is written before the test thread reads it.
    loop.postItem(task([&] {
                      // Linux limits thread names to 16 bytes with the terminator; "fr_kb_named"
                      // needs 12.
                      char buffer[16] = {};
                      pthread_getname_np(pthread_self(), buffer, sizeof(buffer));
                      name = buffer;
                  }),
                  false, true, 0);
    EXPECT_EQ(name, "fr_kb_named");
    EXPECT_GT(loop.getThreadID(), 0);
    EXPECT_EQ(loop.getTimerNum(), 0);
}

TEST(TaskLoopTest, BacklogWarningThresholds) {
    struct Case {
        const char* name;
        uint32_t threshold;
        int posts;
        std::set<int> expected;
    };
    // Each depth just above the threshold warns, up to 19 above it; after that only multiples of
    // 20 do. At threshold 20 this gives 21 to 39, then 40, 60, 80 and 100; at 100 it gives 101 to
    // 119, then 120 to 200 in steps of 20.
    std::set<int> defaults;
    for (int d = 21; d <= 39; ++d) defaults.insert(d);
    for (int d : {40, 60, 80, 100}) defaults.insert(d);
    std::set<int> hundred;
    for (int d = 101; d <= 119; ++d) hundred.insert(d);
    for (int d : {120, 140, 160, 180, 200}) hundred.insert(d);
    const Case cases[] = {{"default threshold 20", 0, 100, defaults},
                          {"threshold 100", 100, 200, hundred}};
    for (const Case& c : cases) {
        kbtest::RecordingLogger logger;
        // Declared before the loop, so the held item is done with it before
        // it goes.
        Gate gate;
        TaskLoop loop("kb_backlog");
        // A threshold of 0 in the table means the loop keeps its default.
        if (c.threshold) loop.setQueueMonitorParam(c.threshold, 10);
        loop.start(THREAD_PRIORITY_NORMAL_LEVEL);
        ASSERT_TRUE(kbtest::holdLoop(loop, gate));
        // Alternating priorities show that the depth covers both lists together. Nothing drains
        // while the gate is shut, so post number n brings the depth to n.
        for (int i = 0; i < c.posts; ++i) loop.postItem(task([] {}), i % 2 == 0, false, 0);
        std::set<int> warned;
        for (const auto& text : logger.matching("fr_kb_backlog backlog too much task, ")) {
            // The depth is the last word of the message, hence the search for the last space.
            warned.insert(std::stoi(text.substr(text.rfind(' ') + 1)));
        }
        EXPECT_EQ(warned, c.expected) << c.name;
        // Must come before the loop leaves scope, since its thread is still inside the held item.
        gate.open();
    }
}

namespace {
// Keeps uploads in memory under a lock, as a report may arrive on another thread than the one
// reading them. Events go to a list of their own, so they cannot disturb the count of uploads.
class CollectingUploader : public ReportUploader {
public:
    void upload(const std::string& text) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_uploads.push_back(text);
    }
    void uploadEvent(const std::string& text) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_events.push_back(text);
    }
    std::vector<std::string> uploads() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_uploads;
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_uploads;
    std::vector<std::string> m_events;
};
}  // namespace

TEST(TaskLoopTest, RunawayBacklogsAssertToTheReportCentre) {
    // The process-wide report centre gets an uploader for the rest of the
    // process; its loop and uploader are never freed, as in a host.
    static auto* uploader = new CollectingUploader();
    static auto* reportLoop = new TaskLoop("kb_report");
    reportLoop->start(THREAD_PRIORITY_NORMAL_LEVEL);
    ReportCenter::instance().init({reportLoop, uploader, 3600000});

    kbtest::RecordingLogger logger;
    Gate gate;
    TaskLoop loop("kb_assert");
    loop.start(THREAD_PRIORITY_NORMAL_LEVEL);
    ASSERT_TRUE(kbtest::holdLoop(loop, gate));
    std::vector<int> lines;
    for (int i = 1; i <= 20000; ++i) loop.postItem(task([] {}), false, false, 0);
    for (const auto& text : logger.matching("assert at file ")) {
        EXPECT_NE(text.find("task_loop.cpp"), std::string::npos) << text;
        lines.push_back(std::stoi(text.substr(text.rfind(' ') + 1)));
    }
    // Every multiple of 2000 asserts from one place, except multiples of
    // 10000 above 10000, which assert from the other.
    std::vector<int> expected(9, 142);
    expected.push_back(139);
    EXPECT_EQ(lines, expected);
    // Each distinct assert is uploaded once per period.
    const auto uploads = uploader->uploads();
    // Ten asserts from two places make two uploads, in the order the places were first hit.
    ASSERT_EQ(uploads.size(), 2u);
    EXPECT_EQ(uploads[0].rfind("ASSERT:{\"", 0), 0u);
    EXPECT_NE(uploads[0].find("task_loop.cpp\":142}"), std::string::npos) << uploads[0];
    EXPECT_NE(uploads[1].find("task_loop.cpp\":139}"), std::string::npos) << uploads[1];
    gate.open();
}

TEST_F(HeldLoopTest, StopDiscardsQueuedWorkAndReleasesSyncPosters) {
    kbtest::RecordingLogger logger;
    std::atomic<int> runs{0};
    std::atomic<int> deleted{0};
    for (int i = 0; i < 3; ++i) loop.postItem(task([&] { ++runs; }, nullptr, &deleted), false, false, 0);
    std::atomic<long> syncResult{-2};
    std::thread poster([&] {
        syncResult = loop.postItem(task([&] { ++runs; }, nullptr, &deleted), true, true, 0);
    });
    ASSERT_TRUE(eventually([&] { return loop.getTaskNum() == 4; }));
    // stop() waits for the running item, which only this thread can let go, so it needs a thread
    // of its own.
    std::thread stopper([&] { loop.stop(); });
    // The gate may open only after the loop has left its running state; otherwise the freed thread
    // could still pick up queued items and runs would not stay 0.
    ASSERT_TRUE(eventually([&] { return !loop.isRunning(); }));
    release();  // the running item completes
    stopper.join();
    poster.join();
    EXPECT_EQ(runs.load(), 0);
    EXPECT_EQ(deleted.load(), 4);
    // The held item was 0 and the three posts 1 to 3, so this one is 4. The number comes back even
    // though the work was discarded, so it does not prove that the item ran.
    EXPECT_EQ(syncResult.load(), 4);
    EXPECT_TRUE(logger.contains("fr_kb_loop stop, not completed task=4, timer=0"));
}

TEST_F(HeldLoopTest, CancelTasksBySequenceNumber) {
    const long a = loop.postItem(task([this] { record("a"); }), false, false, 0);
    const long b = loop.postItem(task([this] { record("b"); }), true, false, 0);
    const long c = loop.postItem(task([this] { record("c"); }), false, false, 0);
    // The unknown number 999 and the repeated a are ignored. The result lists what was really
    // removed, in the order of the request and not of the queue.
    const std::list<long> removed = loop.cancelTasks({c, 999, a, a});
    EXPECT_EQ(removed, (std::list<long>{c, a}));
    release();
    ASSERT_TRUE(eventually([&] { return loop.getTaskNum() == 0 && ranSoFar().size() == 1; }));
    loop.postItem(task([] {}), false, true, 0);  // drains what was queued before
    EXPECT_EQ(ranSoFar(), std::vector<std::string>{"b"});
    EXPECT_TRUE(loop.cancelTasks({b}).empty());  // already ran
}

TEST_F(HeldLoopTest, CancellingASyncPostReleasesItsPoster) {
    int object = 0;
    std::atomic<int> runs{0};
    std::atomic<long> bySeq{-2};
    std::atomic<long> byObject{-2};
    std::thread first([&] { bySeq = loop.postItem(task([&] { ++runs; }), false, true, 0); });
    // The second poster starts only once the first item is queued. That fixes their numbers at 1
    // and 2, which the cancel by number below relies on.
    ASSERT_TRUE(eventually([&] { return loop.getTaskNum() == 1; }));
    std::thread second([&] { byObject = loop.postItem(task([&] { ++runs; }, &object), false, true, 0); });
    ASSERT_TRUE(eventually([&] { return loop.getTaskNum() == 2; }));
    EXPECT_EQ(loop.cancelTasks({1}).size(), 1u);
    // Joining while the gate is still shut shows that the cancel itself frees the poster.
    first.join();
    // The cancel then waits for the held item; the poster is free before that.
    std::thread canceller([&] { loop.cancelTasksForObject(&object); });
    // This join also comes before release(): the cancel must free the waiting poster first and
    // only then wait for the running item.
    second.join();
    release();
    canceller.join();
    // Cancelled posts still return their sequence numbers, though neither item ran.
    EXPECT_EQ(bySeq.load(), 1);
    EXPECT_EQ(byObject.load(), 2);
    EXPECT_EQ(runs.load(), 0);
}

TEST(TaskLoopTest, CancelForObjectWaitsForItsRunningWork) {
    TaskLoop loop("kb_cancel");
    loop.start(THREAD_PRIORITY_NORMAL_LEVEL);
    int object = 0;
    int other = 0;
    Gate gate;
    std::atomic<bool> running{false};
    std::atomic<int> objectRuns{0};
    std::atomic<int> otherRuns{0};
    loop.postItem(task([&] {
                      running = true;
                      gate.wait();
                      ++objectRuns;
                  },
                       &object),
                  false, false, 0);
    ASSERT_TRUE(eventually([&] { return running.load(); }));
    // Queues one high and one low item for the object, with another object's item between them, so
    // the cancel has to search both lists and leave the stranger alone.
    loop.postItem(task([&] { ++objectRuns; }, &object), true, false, 0);
    loop.postItem(task([&] { ++otherRuns; }, &other), false, false, 0);
    loop.postItem(task([&] { ++objectRuns; }, &object), false, false, 0);

    std::atomic<bool> returned{false};
    std::thread canceller([&] {
        loop.cancelTasksForObject(&object);
        returned = true;
    });
    ASSERT_TRUE(eventually([&] { return loop.getTaskNum() == 1; }));  // queued ones gone
    // The queue shrinks before the cancel is due to return, so this pause gives a wrongly early
    // return time to show.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(returned.load());  // the running item still holds it
    gate.open();
    canceller.join();
    // Only the item that was already running counted; the two queued ones were removed.
    EXPECT_EQ(objectRuns.load(), 1);
    // Low priority, so it runs after the other object's item.
    std::atomic<bool> after{false};
    loop.postItem(task([&] { after = true; }), false, false, 0);
    ASSERT_TRUE(eventually([&] { return after.load(); }));
    EXPECT_EQ(otherRuns.load(), 1);
    EXPECT_EQ(objectRuns.load(), 1);
}

TEST(TaskLoopTest, SyncPostFromTheLoopThreadRunsInline) {
    TaskLoop loop("kb_inline");
    loop.start(THREAD_PRIORITY_NORMAL_LEVEL);
    std::vector<std::string> order;
    long inner = 0;
    loop.postItem(task([&] {
                      order.push_back("outer start");
                      // The loop thread cannot wait for itself, so the item runs on the spot,
                      // between the two outer entries.
                      inner = loop.postItem(task([&] { order.push_back("inner"); }), false, true, 0);
                      order.push_back("outer end");
                  }),
                  false, true, 0);
    // An inline run has no sequence number and returns -1, the same value as a refusal, although
    // the item did run.
    EXPECT_EQ(inner, -1);
    EXPECT_EQ(order, (std::vector<std::string>{"outer start", "inner", "outer end"}));
}

// A synchronous post from the loop's own thread runs inline, inside the
// posting work: whatever it throws stops there, as it would in the loop body,
// so the posting work goes on and the thrown-out item is still deleted.
TEST(TaskLoopTest, InlineSyncPostCatchesEveryException) {
    struct Case {
        const char* name;
        std::function<void()> fail;
        const char* line;
    };
    // A standard exception is logged with its what() text. Any other thrown value has no text to
    // read, so its line ends at "threw".
    const Case cases[] = {
        {"standard exception", [] { throw std::runtime_error("boom"); },
         "fr_kb_inline_throw task kbtest::LambdaTask threw: boom"},
        {"anything else", [] { throw 42; }, "fr_kb_inline_throw task kbtest::LambdaTask threw"},
    };
    for (const Case& c : cases) {
        kbtest::RecordingLogger logger;
        TaskLoop loop("kb_inline_throw");
        loop.start(THREAD_PRIORITY_NORMAL_LEVEL);
        std::atomic<int> deleted{0};
        std::vector<std::string> order;
        long inner = 0;
        loop.postItem(task([&] {
                          order.push_back("outer start");
                          inner = loop.postItem(task(c.fail, nullptr, &deleted), false, true, 0);
                          order.push_back("outer end");
                      }),
                      false, true, 0);
        EXPECT_EQ(inner, -1) << c.name;
        EXPECT_EQ(order, (std::vector<std::string>{"outer start", "outer end"})) << c.name;
        EXPECT_EQ(deleted.load(), 1) << c.name;
        // Comparing the whole list also proves that each throw is logged exactly once.
        EXPECT_EQ(logger.matching(" threw"), std::vector<std::string>{c.line}) << c.name;
        // A further synchronous post shows that the loop thread survived the throw.
        std::atomic<bool> after{false};
        loop.postItem(task([&] { after = true; }), false, true, 0);
        EXPECT_TRUE(after.load()) << c.name;
    }
}

// Work may post to its own loop; what it posts runs after it, by priority.
TEST(TaskLoopTest, WorkPostsToItsOwnLoop) {
    TaskLoop loop("kb_repost");
    loop.start(THREAD_PRIORITY_NORMAL_LEVEL);
    std::mutex mutex;
    std::vector<std::string> order;
    auto record = [&](const char* what) {
        std::lock_guard<std::mutex> lock(mutex);
        order.push_back(what);
    };
    std::atomic<bool> done{false};
    loop.postItem(task([&] {
                      record("first");
                      // Posted before "high" yet expected after it: both wait for the running item
                      // to end, and then priority decides.
                      loop.postItem(task([&] {
                                        record("low");
                                        // Set in the item that runs last and after its record, so
                                        // once done is seen all four entries are in place.
                                        done = true;
                                    }),
                                    false, false, 0);
                      loop.postItem(task([&] { record("high"); }), true, false, 0);
                      record("first end");
                  }),
                  false, false, 0);
    ASSERT_TRUE(eventually([&] { return done.load(); }));
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(order, (std::vector<std::string>{"first", "first end", "high", "low"}));
}

TEST(TaskLoopTest, ThrowingWorkIsLoggedAndTheLoopGoesOn) {
    kbtest::RecordingLogger logger;
    TaskLoop loop("kb_throw");
    loop.start(THREAD_PRIORITY_NORMAL_LEVEL);
    std::atomic<bool> after{false};
    loop.postItem(task([] { throw std::runtime_error("boom"); }), false, false, 0);
    // Low priority as well, so it runs after the throwing item (a synchronous
    // post would overtake it).
    loop.postItem(task([&] { after = true; }), false, false, 0);
    ASSERT_TRUE(eventually([&] { return after.load(); }));
    EXPECT_TRUE(logger.contains("fr_kb_throw task kbtest::LambdaTask threw: boom"));
}

TEST_F(HeldLoopTest, SecondStartLeavesQueuedWorkAlone) {
    std::atomic<int> runs{0};
    loop.postItem(task([&] { ++runs; }), false, false, 0);
    // Starting a loop that already runs must neither clear its lists nor disturb the held item.
    loop.start(THREAD_PRIORITY_NORMAL_LEVEL);
    EXPECT_EQ(loop.getTaskNum(), 1);
    release();
    ASSERT_TRUE(eventually([&] { return runs.load() == 1; }));
}

TEST_F(HeldLoopTest, DumpListsQueuedWorkPerList) {
    kbtest::RecordingLogger logger;
    loop.postItem(task([] {}), true, false, 0);
    loop.postItem(task([] {}), false, false, 0);
    loop.postItem(task([] {}), false, false, 0);
    loop.dumpTaskInfo();
    std::vector<std::string> texts;
    // The logger keeps lines under every tag; only those tagged RV_BASE belong to the dump.
    for (const auto& line : logger.lines()) {
        if (line.tag == "RV_BASE") texts.push_back(line.text);
    }
    // A list prints its heading even when it is empty, as the send list is here.
    EXPECT_EQ(texts, (std::vector<std::string>{
                         "fr_kb_loop dump send task ----------",
                         "fr_kb_loop dump high task ----------",
                         "fr_kb_loop task=kbtest::LambdaTask",
                         "fr_kb_loop dump low task ----------",
                         "fr_kb_loop task=kbtest::LambdaTask",
                         "fr_kb_loop task=kbtest::LambdaTask",
                         "fr_kb_loop dump task complete ----------",
                     }));
}

TEST(TaskLoopTest, PrintTimeOutTaskKeepsTheLastBracketedPart) {
    struct Case {
        const char* text;
        const char* shown;
    };
    // The part shown is the last complete pair: "a [b [c] d" gives "[c]". Text without a pair,
    // including one whose closing bracket comes before its opening one, is shown whole.
    const Case cases[] = {
        {"abc [first] def [second] tail", "[second]"},
        {"[only]", "[only]"},
        {"no brackets", "no brackets"},
        {"close] before [open", "close] before [open"},
        {"a [b [c] d", "[c]"},
    };
    // Never started: printTimeOutTask only formats and logs, so the calling thread can use it
    // directly.
    TaskLoop loop("kb_slow");
    for (const Case& c : cases) {
        kbtest::RecordingLogger logger;
        loop.printTimeOutTask(120, c.text);
        const auto lines = logger.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].tag, "RLM");
        EXPECT_EQ(lines[0].level, LOG_LEVEL_WARN);
        EXPECT_EQ(lines[0].text, std::string("fr_kb_slow_looper running time than 120ms, ") + c.shown);
    }
}

TEST(TaskLoopTest, TimerFiringsAreDroppedByStopTimer) {
    // The fake clock is shared by the whole process, so the test sets its own starting time.
    kbtest::fakeNow() = 1000;
    // Declared before the loop, so the centre outlives the loop that points to it. It has no
    // thread of its own; timers fire only when runPass is called.
    auto center = ScheduledTaskCenterTestAccess::makeManual(&kbtest::fakeClock);
    TaskLoop loop("kb_loop_timer");
    TaskLoopTestAccess::setTimerCenter(loop, center.get());
    loop.setPrintLog(true);
    kbtest::RecordingLogger logger;
    loop.start(THREAD_PRIORITY_NORMAL_LEVEL);
    Gate gate;
    ASSERT_TRUE(kbtest::holdLoop(loop, gate));
    std::atomic<int> runs{0};
    const long id = TaskLoopTestAccess::addTimer(loop, task([&] { ++runs; }), 10, true);
    // Added at 1000 with an interval of 10 ms, the timer is due at 1010. The pass then queues its
    // firing on the loop and does not run it here.
    kbtest::fakeNow() = 1010;
    ScheduledTaskCenterTestAccess::runPass(*center);
    EXPECT_EQ(loop.getTaskNum(), 1);  // the firing waits behind the held item
    // stopTimer also waits for the running item before it returns.
    std::thread stopper([&] { loop.stopTimer(id); });
    // The queued firing must vanish while the gate is still shut; otherwise opening it could let
    // the firing run.
    ASSERT_TRUE(eventually([&] { return loop.getTaskNum() == 0; }));
    gate.open();
    stopper.join();
    loop.postItem(task([] {}), false, true, 0);
    EXPECT_EQ(runs.load(), 0);
    EXPECT_TRUE(logger.contains("fr_kb_loop_timer postItem, timerId=1"));
    EXPECT_TRUE(logger.contains("fr_kb_loop_timer stopTimer, timerId=1"));
}

/*
 * Drives a ReportCenter from registered slots to the text its uploader receives. Bundles reported
 * after init collect in their slot, and a run turns them into messages and ends the period. Tests
 * start a run directly on their own thread, or move the fake clock and run a timer pass, which
 * hands the work to the loop thread. Slots may be registered before init, but reports made before
 * it are dropped.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "keelbase/report_center.h"
#include "keelbase/task_loop.h"
#include "test_helpers.h"

using namespace RV;
using kbtest::eventually;

namespace {

// Keeps each call as text behind "upload " (7 characters) or "event " (6), the lengths the tests
// cut off before parsing. Timer-driven runs upload from the loop's thread while the test reads, so
// access is locked and calls() hands out a copy.
class RecordingUploader : public ReportUploader {
public:
    void upload(const std::string& text) override { add("upload " + text); }
    void uploadEvent(const std::string& text) override { add("event " + text); }
    std::vector<std::string> calls() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_calls;
    }

private:
    void add(const std::string& call) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_calls.push_back(call);
    }
    std::mutex m_mutex;
    std::vector<std::string> m_calls;
};

// A report centre of its own on a loop whose timers run on a hand-driven
// centre, so runs happen only when the test asks.
class ReportCenterTest : public ::testing::Test {
protected:
    void SetUp() override {
        kbtest::fakeNow() = 1000;
        timers = ScheduledTaskCenterTestAccess::makeManual(&kbtest::fakeClock);
        // Must come before init, which adds the report timer: the timer then lands on the
        // hand-driven centre and not on the one that runs in real time.
        TaskLoopTestAccess::setTimerCenter(loop, timers.get());
        loop.start(THREAD_PRIORITY_NORMAL_LEVEL);
    }
    // The uploader and the centre are destroyed before the loop, being declared after it, so the
    // loop's thread has to end here before it can touch them.
    void TearDown() override { loop.stop(); }
    void init() { center.init({&loop, &uploader, 1000}); }
    void run() { ReportCenterTestAccess::runReport(center); }

    // Declared first and so destroyed last, because the loop holds a plain pointer to it.
    std::unique_ptr<ScheduledTaskCenter> timers;
    TaskLoop loop{"kb_report"};
    ReportCenter center;
    RecordingUploader uploader;
};

// In the expected text "ts" comes before "v", although the tests set "v" first and report() adds
// "ts" afterwards.
std::string record(int64_t value, int64_t ts) {
    return "{\"ts\":" + std::to_string(ts) + ",\"v\":" + std::to_string(value) + "}";
}

}  // namespace

TEST_F(ReportCenterTest, MetricReportTextByteForByte) {
    EventSlotSimple slot("video_stats", EVENT_LEVEL_INFO);
    center.registerEventSlot(&slot);
    init();
    EXPECT_TRUE(uploader.calls().empty());  // the first run at init had nothing

    Bundle first;
    first.setInteger("v", 1);
    center.report(&slot, first);
    Bundle second;
    second.setInteger("v", 2);
    center.report(&slot, second);
    // report() stamps the caller's own bundle. The expected text reads the stamp back from there,
    // so the comparison does not depend on the time.
    ASSERT_TRUE(first.hasKey("ts"));
    run();
    const auto calls = uploader.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], "upload {\"data\":{\"common\":null,\"data\":[{\"Level\":\"I\",\"Tag\":"
                        "\"video_stats\",\"content\":[" +
                            record(1, first.getInteger("ts")) + "," +
                            record(2, second.getInteger("ts")) + "]}]},\"type\":\"metric\"}");
    run();  // the period ended: nothing more to send
    EXPECT_EQ(uploader.calls().size(), 1u);
}

TEST_F(ReportCenterTest, CommonAttributesLeadTheMessage) {
    kbtest::RecordingLogger logger;
    EventSlotEventSimple slot("join", EVENT_LEVEL_ERROR);
    center.registerEventSlot(&slot);
    init();
    Bundle common;
    common.setString("uid", "42");
    center.setCommonAttrs(common);
    EXPECT_TRUE(logger.contains("update, commonAttrs={\"uid\":\"42\"}"));
    Bundle b;
    b.setInteger("v", 9);
    center.report(&slot, b);
    run();
    ASSERT_EQ(uploader.calls().size(), 1u);
    // This slot class goes through uploadEvent with type "event", where EventSlotSimple uses
    // upload with type "metric". With attributes set, "common" holds an object in place of null.
    EXPECT_EQ(uploader.calls()[0], "event {\"data\":{\"common\":{\"uid\":\"42\"},\"data\":[{\"Level\":"
                                   "\"E\",\"Tag\":\"join\",\"content\":[" +
                                       record(9, b.getInteger("ts")) + "]}]},\"type\":\"event\"}");
}

TEST_F(ReportCenterTest, PerPeriodCaps) {
    EventSlotSimple metric("m", EVENT_LEVEL_ALARM);
    EventSlotEventSimple event("e", EVENT_LEVEL_INFO);
    center.registerEventSlot(&metric);
    center.registerEventSlot(&event);
    init();
    for (int i = 0; i < 60; ++i) {
        Bundle b;
        b.setInteger("v", i);
        center.report(&metric, b);
    }
    for (int i = 0; i < 2100; ++i) {
        Bundle b;
        b.setInteger("v", i);
        center.report(&event, b);
    }
    run();
    auto calls = uploader.calls();
    ASSERT_EQ(calls.size(), 2u);
    // Metric first, then event, each with its cap minus one.
    Bundle metricMessage(calls[0].substr(7));
    Bundle eventMessage(calls[1].substr(6));
    EXPECT_EQ(calls[0].rfind("upload ", 0), 0u);
    EXPECT_EQ(calls[1].rfind("event ", 0), 0u);
    const auto metricContent = metricMessage.getObject("data").getObjectArray("data")[0];
    EXPECT_EQ(metricContent.getString("Level"), "A");
    EXPECT_EQ(metricContent.getObjectArray("content").size(), 49u);
    // Of the 60 values, 0 to 48 are kept and the last 11 are dropped: a full slot refuses new
    // records and does not push out old ones.
    EXPECT_EQ(metricContent.getObjectArray("content").back().getInteger("v"), 48);
    const auto eventContent = eventMessage.getObject("data").getObjectArray("data")[0];
    EXPECT_EQ(eventContent.getObjectArray("content").size(), 1999u);

    // The next period starts from zero.
    Bundle again;
    again.setInteger("v", 100);
    center.report(&metric, again);
    run();
    calls = uploader.calls();
    // Only one message is added, so the event slot, which got nothing new in this period, sends
    // nothing.
    ASSERT_EQ(calls.size(), 3u);
    Bundle next(calls[2].substr(7));
    EXPECT_EQ(next.getObject("data").getObjectArray("data")[0].getObjectArray("content").size(), 1u);
}

TEST_F(ReportCenterTest, RegistrationIsByObjectAndOnlyRegisteredSlotsReport) {
    EventSlotSimple slot("s", EVENT_LEVEL_INFO);
    EventSlotSimple unregistered("u", EVENT_LEVEL_INFO);
    center.registerEventSlot(&slot);
    center.registerEventSlot(&slot);
    center.unregisterEventSlot(&unregistered);  // not registered: nothing
    init();
    Bundle b;
    b.setInteger("v", 1);
    center.report(&slot, b);
    center.report(&unregistered, b);
    run();
    ASSERT_EQ(uploader.calls().size(), 1u);
    Bundle message(uploader.calls()[0].substr(7));
    EXPECT_EQ(message.getObject("data").getObjectArray("data").size(), 1u);  // listed once

    // The unregistered slot kept its record until it is registered.
    center.registerEventSlot(&unregistered);
    run();
    ASSERT_EQ(uploader.calls().size(), 2u);
    EXPECT_NE(uploader.calls()[1].find("\"Tag\":\"u\""), std::string::npos);
    center.unregisterEventSlot(&slot);
    center.unregisterEventSlot(&unregistered);
}

TEST_F(ReportCenterTest, NothingIsKeptBeforeInit) {
    EventSlotSimple slot("s", EVENT_LEVEL_INFO);
    center.registerEventSlot(&slot);
    Bundle b;
    b.setInteger("v", 1);
    center.report(&slot, b);
    // A missing "ts" shows that report() turned the bundle away; other tests use the same sign.
    EXPECT_FALSE(b.hasKey("ts"));
    init();
    run();
    EXPECT_TRUE(uploader.calls().empty());
}

TEST_F(ReportCenterTest, InitWithoutUploaderIsRefused) {
    kbtest::RecordingLogger logger;
    center.init({&loop, nullptr, 1000});
    EXPECT_TRUE(logger.contains("report center init without uploader refused"));
    EventSlotSimple slot("s", EVENT_LEVEL_INFO);
    center.registerEventSlot(&slot);
    Bundle b;
    center.report(&slot, b);
    EXPECT_FALSE(b.hasKey("ts"));  // still not initialised
    // A refused init must not leave a report timer behind either.
    EXPECT_TRUE(ScheduledTaskCenterTestAccess::pending(*timers).empty());
}

TEST_F(ReportCenterTest, AssertsUploadOncePerPeriod) {
    init();
    center.reportAssert("src/engine.cpp", 77);
    center.reportAssert("src/engine.cpp", 77);
    center.reportAssert("src/other.cpp", 5);
    auto calls = uploader.calls();
    // Three asserts give two uploads because file and line together are sent once per period. They
    // are there without a run, so asserts are uploaded at once.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0], "upload ASSERT:{\"src/engine.cpp\":77}");
    EXPECT_EQ(calls[1], "upload ASSERT:{\"src/other.cpp\":5}");
    run();  // the assert slot's periodic content is never sent
    EXPECT_EQ(uploader.calls().size(), 2u);
    // The run above closed the period, so the same file and line is uploaded again.
    center.reportAssert("src/engine.cpp", 77);
    ASSERT_EQ(uploader.calls().size(), 3u);
}

TEST(ReportCenterNoUploaderTest, AssertWithoutUploaderLogsTheError) {
    kbtest::RecordingLogger logger;
    ReportCenter center;
    // This centre was never given an uploader, so the call has to end in a log line and not in a
    // call through a null pointer.
    center.reportAssert("file.cpp", 1);
    EXPECT_TRUE(logger.contains("upload exit 1"));
}

TEST_F(ReportCenterTest, TimerRunsHappenOnTheLoopAndReleaseStopsThem) {
    EventSlotSimple slot("s", EVENT_LEVEL_INFO);
    center.registerEventSlot(&slot);
    init();
    ASSERT_EQ(ScheduledTaskCenterTestAccess::pending(*timers).size(), 1u);
    Bundle b;
    b.setInteger("v", 1);
    center.report(&slot, b);
    // Init at 1000 with a period of 1000 makes the timer due at 2000. The pass only posts the run
    // to the loop, so the upload has to be waited for.
    kbtest::fakeNow() = 2000;
    ScheduledTaskCenterTestAccess::runPass(*timers);
    ASSERT_TRUE(eventually([&] { return uploader.calls().size() == 1; }));

    center.report(&slot, b);
    center.release();  // final run on this thread, then the timer goes
    // No waiting here: release() has made its last upload by the time it returns.
    EXPECT_EQ(uploader.calls().size(), 2u);
    EXPECT_TRUE(ScheduledTaskCenterTestAccess::pending(*timers).empty());
    EXPECT_EQ(ReportCenterTestAccess::timerId(center), 0);
    center.unregisterEventSlot(&slot);
}

// Guards against a lock cycle: a second init that held the report lock while waiting for the old
// loop's running item would never return, as that item needs the same lock to register its slot.
TEST_F(ReportCenterTest, SecondInitWhileTheOldLoopIsInsideTheCentreDoesNotDeadlock) {
    EventSlotSimple slot("late", EVENT_LEVEL_INFO);
    init();
    // The old loop runs an item that is about to take the report lock.
    kbtest::Gate gate;
    ASSERT_TRUE(kbtest::holdLoop(loop, gate, [&] { center.registerEventSlot(&slot); }));

    TaskLoop other("kb_report2");
    // Both loops share one timer centre, so its pending list would also show a timer left behind
    // by the old loop.
    TaskLoopTestAccess::setTimerCenter(other, timers.get());
    other.start(THREAD_PRIORITY_NORMAL_LEVEL);
    std::atomic<bool> returned{false};
    std::thread reinit([&] {
        center.init({&other, &uploader, 1000});
        returned = true;
    });
    // Gives the second init time to reach the old loop's running item; the
    // outcome does not depend on it.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    gate.open();
    if (!eventually([&] { return returned.load(); }, std::chrono::milliseconds(20000))) {
        ADD_FAILURE() << "second init and the old loop's item wait for each other";
        // _Exit skips the normal flushing of streams, so the failure text would be lost without
        // this.
        std::fflush(stdout);
        std::_Exit(1);  // both threads are stuck; nothing can be joined
    }
    reinit.join();
    loop.postItem(kbtest::task([] {}), false, true, 0);  // the held item has finished

    // The report timer moved to the new loop.
    const auto pending = ScheduledTaskCenterTestAccess::pending(*timers);
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].id, ReportCenterTestAccess::timerId(center));
    Bundle b;
    b.setInteger("v", 1);
    // The slot was registered by the held item, so a successful upload also proves that the item
    // got the lock and finished its work.
    center.report(&slot, b);
    kbtest::fakeNow() = 2000;
    ScheduledTaskCenterTestAccess::runPass(*timers);
    ASSERT_TRUE(eventually([&] { return uploader.calls().size() == 1; }));
    EXPECT_NE(uploader.calls()[0].find("\"Tag\":\"late\""), std::string::npos);
    // TearDown stops only the fixture's loop, so this local one is stopped here.
    other.stop();
    center.unregisterEventSlot(&slot);
}

// The command registry: direct and posted handlers, replacement, bad bodies.
#include "signal/message_dispatcher.h"

#include <gtest/gtest.h>

#include <QTest>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cloudgame_client.pb.h"
#include "input_control.pb.h"
#include "support/log_capture.h"
#include "support/subprocess.h"
#include "support/temp_data_dir.h"

namespace {

namespace pb = com::velarodn::proto;
using vlsignal::MessageDispatcher;
using vlsignal::MessageUnpackMethodWraper;

// Ids no other test registers, so each test owns its entries.
constexpr int32_t kDirectId = 3;         // PING
constexpr int32_t kPostedId = 623114;    // PROTOCOL_QUEUE_GAME_EVENT
constexpr int32_t kCursorId = 590082;    // PROTOCOL_CLOUD_CURSOR_RES

// Records what the handlers saw. pingThread is atomic because onPing writes it on the reading
// thread. The vectors are plain, so a test reads them only after joining that thread, or on the UI
// thread that filled them.
struct Owner {
    std::vector<int64_t> pings;
    std::atomic<uint32_t> pingThread{0};
    std::vector<int32_t> queueIndexes;
    std::vector<bool> queueOnUiThread;
    bool onPing(pb::Ping* msg) {
        pingThread = utils::getCurrentThreadId();
        pings.push_back(msg->req_timestamp());
        return true;
    }
    bool onQueue(pb::QueueGameEvent* msg) {
        queueOnUiThread.push_back(utils::isOnUiThread());
        // -1 stands for an absent field, so a message with nothing set can be told from one that
        // carries index 0.
        queueIndexes.push_back(msg->has_queuing_index() ? msg->queuing_index() : -1);
        return true;
    }
};

std::string pingBody(int64_t ts) {
    pb::Ping ping;
    ping.set_req_timestamp(ts);
    return ping.SerializeAsString();
}

std::string queueBody(int32_t index) {
    pb::QueueGameEvent event;
    event.set_queuing_index(index);
    return event.SerializeAsString();
}

// The dispatcher is one instance for the whole process, and the wrappers hold a raw pointer to
// owner. Each test therefore registers its own entries and takes them out again before owner is
// destroyed.
class MessageDispatcherTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A failed assertion here skips the test body, so no test runs posted handlers without a
        // UI thread to receive them.
        ASSERT_TRUE(utils::initUiMessageWindow());
        auto& d = MessageDispatcher::instance();
        d.registerDirect(kDirectId, std::make_unique<MessageUnpackMethodWraper<Owner, pb::Ping>>(&owner, &Owner::onPing));
        d.registerPosted(kPostedId,
                         std::make_unique<MessageUnpackMethodWraper<Owner, pb::QueueGameEvent>>(&owner, &Owner::onQueue));
    }
    void TearDown() override {
        // Entries outlive a test: point them at nothing that dies with it.
        QTest::qWait(20);
        // The wait comes first, so calls already queued can run while owner still exists. Only
        // then does a null handler replace each entry that points at it.
        auto& d = MessageDispatcher::instance();
        d.registerDirect(kDirectId, nullptr);
        d.registerPosted(kPostedId, nullptr);
    }
    Owner owner;
};

TEST_F(MessageDispatcherTest, DirectHandlersRunOnTheReadingThread) {
    uint32_t reader = 0;
    std::thread([&] {
        reader = utils::getCurrentThreadId();
        MessageDispatcher::instance().dispatch(kDirectId, pingBody(42));
    }).join();
    // The join makes this plain read safe. No event loop has turned since, so the ping can only
    // have been recorded inside dispatch itself.
    ASSERT_EQ(owner.pings, std::vector<int64_t>{42});
    EXPECT_EQ(owner.pingThread.load(), reader);
}

TEST_F(MessageDispatcherTest, PostedHandlersRunOnTheUiThreadInArrivalOrder) {
    std::thread([] {
        for (int i = 0; i < 500; ++i) MessageDispatcher::instance().dispatch(kPostedId, queueBody(i));
    }).join();
    // The join shows that all 500 posts are done, but this thread is the UI thread and has not
    // turned its event loop yet. A non-empty vector would mean a handler ran on the posting
    // thread.
    EXPECT_TRUE(owner.queueIndexes.empty()) << "nothing runs before the UI thread takes its turn";
    ASSERT_TRUE(QTest::qWaitFor([&] { return owner.queueIndexes.size() == 500; }, 10000));
    // The body carries the loop counter, so comparing each position catches a lost, doubled or
    // swapped message.
    for (int i = 0; i < 500; ++i) ASSERT_EQ(owner.queueIndexes[i], i);
    EXPECT_EQ(std::count(owner.queueOnUiThread.begin(), owner.queueOnUiThread.end(), false), 0);
}

TEST_F(MessageDispatcherTest, EmptyBodyGivesAMessageWithNothingSet) {
    MessageDispatcher::instance().dispatch(kPostedId, "");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !owner.queueIndexes.empty(); }, 10000));
    // -1 comes from the has_queuing_index branch in onQueue. The handler did run, and saw the
    // field as unset rather than as 0.
    EXPECT_EQ(owner.queueIndexes, std::vector<int32_t>{-1});
}

TEST_F(MessageDispatcherTest, MalformedBodyIsDroppedWithAWarningAndNoHandler) {
    vltest::LogCapture log;
    const std::string cut = queueBody(7).substr(0, 1);  // a tag without its value
    MessageDispatcher::instance().dispatch(kPostedId, cut);
    // Each 0xFF byte says that another byte of the number follows, so the tag never ends and
    // parsing must fail.
    MessageDispatcher::instance().dispatch(kDirectId, std::string("\xff\xff\xff", 3));
    // A posted handler could only run while the event loop turns. Without this wait the empty
    // vectors below would prove nothing.
    QTest::qWait(30);
    EXPECT_TRUE(owner.queueIndexes.empty());
    EXPECT_TRUE(owner.pings.empty());
    EXPECT_EQ(log.linesContaining("dropping malformed message cmd=623114").size(), 1u);
    // The space after the 3 keeps this from also matching longer ids that begin with 3.
    EXPECT_EQ(log.linesContaining("dropping malformed message cmd=3 ").size(), 1u);
}

TEST_F(MessageDispatcherTest, UnknownAndRouteIdsAreConsumedSilently) {
    vltest::LogCapture log;
    // The body is a well-formed queue event, so a warning here could only come from the id.
    // 0xFFFFFFFF checks the top of the unsigned range.
    for (uint32_t id : {8198u, 8199u, 12345u, 0xFFFFFFFFu}) MessageDispatcher::instance().dispatch(id, queueBody(1));
    QTest::qWait(30);
    EXPECT_TRUE(owner.queueIndexes.empty());
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(MessageDispatcherTest, ReRegisteringAnIdDestroysTheFirstEntry) {
    auto firstAlive = std::make_shared<int>(1);
    std::weak_ptr<int> watch = firstAlive;
    int firstRuns = 0, secondRuns = 0;
    using Cursor = MessageUnpackMethodWraper<Owner, pb::CloudCursorDataRes>;
    auto& d = MessageDispatcher::instance();
    // Moving firstAlive into the lambda leaves the test without a strong reference of its own, so
    // watch expires exactly when the wrapper's handler is destroyed.
    d.registerPosted(kCursorId, std::make_unique<Cursor>(&owner, [keep = std::move(firstAlive), &firstRuns](
                                                                      Owner*, pb::CloudCursorDataRes*) {
                         ++firstRuns;
                         return true;
                     }));
    d.registerPosted(kCursorId, std::make_unique<Cursor>(&owner, [&secondRuns](Owner*, pb::CloudCursorDataRes*) {
                         ++secondRuns;
                         return true;
                     }));
    // Checked before the event loop turns, so the old entry must be destroyed within
    // registerPosted and not at some later time.
    EXPECT_TRUE(watch.expired()) << "the first wrapper (and what it holds) is gone";
    d.dispatch(kCursorId, "");
    ASSERT_TRUE(QTest::qWaitFor([&] { return secondRuns == 1; }, 10000));
    EXPECT_EQ(firstRuns, 0);
    // TearDown does not clear this id, and its handler refers to secondRuns on this stack frame,
    // so the test removes the entry itself.
    d.registerPosted(kCursorId, nullptr);
}

// The test program owns a UI dispatcher, so the case without one runs in a
// child that never had one until it says so. Under the address sanitizer the
// child's leak check turns a refused call that kept its message into a
// non-zero exit.
TEST(MessageDispatcherNoUiTest, RefusedPostLogsAndFreesTheMessage) {
    auto r = vltest::runProcess(vltest::binDir() + "/signal_dispatch_no_ui_probe");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // The whole output is compared, in order: the refused post runs nothing and frees its call,
    // creating the UI side later does not replay it, and the next post runs once.
    EXPECT_EQ(r.out,
              "refused runs=0 posted_call_alive=0\n"
              "after_create runs=0\n"
              "accepted runs=1\n")
        << r.err;
    size_t lines = 0;
    for (size_t at = r.err.find("] UI thread not initialized\n"); at != std::string::npos;
         at = r.err.find("] UI thread not initialized\n", at + 1))
        ++lines;
    EXPECT_EQ(lines, 1u) << "one line for the one refused post\n" << r.err;
    EXPECT_EQ(r.err.find("LeakSanitizer"), std::string::npos) << r.err;
}

}  // namespace

// The extra-channel transport against the stand-in channel server: the
// engine's events and data with the sender's uid, the transport's start and
// stop rules, and its gate on the link.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "avconduit/multichannel/multi_trans_engine.h"
#include "keelbase/test_helpers.h"
#include "multichannel_test_support.h"
#include "rudp/rudp_engine_ex.h"
#include "standin/channel_relay.h"

using namespace RVMediaLibrary;
using namespace mctest;

namespace {

// kind is needed because the two callbacks number their types independently. Extension events
// always carry uid 0 here, and transport events value 0.
struct Event {
    int kind;  // 0 transport, 1 extension
    int type;
    int64_t uid;
    std::string bytes;
    int value;
};

// Records both callbacks of one engine.
class Recorder : public ITransCallback {
public:
    void onExtEvent(int type, const char* data, unsigned length, int value) override {
        std::lock_guard<std::mutex> lock(mutex);
        // Data is copied, with null stored as empty, since the checks run after the callback has
        // returned.
        events.push_back({1, type, 0, std::string(data ? data : "", data ? length : 0), value});
    }
    void onRudpEvent(rudp_cb_type type, int64_t uid, std::string&, const char* data, int length) override {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back({0, static_cast<int>(type), uid, std::string(data ? data : "", data ? static_cast<size_t>(length) : 0), 0});
    }
    // The default "\x01" is a wildcard that matches any payload, so this cannot search for a
    // payload of exactly that byte. Passing "" does look for an empty one. Events arrive from
    // other threads, which is why callers poll this through eventually().
    bool has(int kind, int type, const std::string& bytes = "\x01") {
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto& e : events)
            if (e.kind == kind && e.type == type && (bytes == "\x01" || e.bytes == bytes)) return true;
        return false;
    }
    size_t size() {
        std::lock_guard<std::mutex> lock(mutex);
        return events.size();
    }
    // Returns a copy, so a test can walk the events without holding the lock while more arrive.
    std::vector<Event> all() {
        std::lock_guard<std::mutex> lock(mutex);
        return events;
    }
    std::mutex mutex;
    std::vector<Event> events;
};

// Follows one engine through its whole life: send() gives 0 before start, 4 for four bytes once
// the link is up, and 0 again after stop.
TEST(MultiTransEngineTest, StartTwiceJoinsOnceAndSendWaitsForTheLink) {
    kbtest::RecordingLogger logger;
    vlstandin::ChannelRelay relay;
    Recorder a;
    MultiTransEngine engine(&a, joinConfig("abc", 42, relay.serverText()));
    EXPECT_EQ(engine.send(1, "xxxx", 4), 0) << "before start";
    engine.start();
    // The second start must do nothing; a single start line in the log shows that it did not join
    // again.
    engine.start();
    EXPECT_EQ(logger.matching("MultiTransEngine m_started").size(), 1u);
    ASSERT_TRUE(kbtest::eventually([&] { return engine.linkOk(); }));
    // The relay files the member in the same pass that answers the join.
    EXPECT_TRUE(kbtest::eventually([&] { return relay.members("abc") == std::vector<uint64_t>{42}; }));
    EXPECT_TRUE(a.has(1, RUDP_EXT_JOINED, "abc"));
    EXPECT_TRUE(a.has(0, RUDP_CB_LINK_OK));
    EXPECT_EQ(engine.send(1, "xxxx", 4), 4);
    EXPECT_TRUE(engine.stop());
    EXPECT_EQ(engine.send(1, "xxxx", 4), 0) << "after stop";
    // Counted only once stop() has returned, so any callback let through by the late packet would
    // change the size. Uid 43 never joined; the relay just stamps the packet with it.
    const size_t after = a.size();
    relay.sendData(42, 43, "late");
    relay.sync();
    EXPECT_EQ(a.size(), after) << "no callback after stop";
}

TEST(MultiTransEngineTest, StopBeforeStartAndCallbacksWithoutUserData) {
    kbtest::RecordingLogger logger;
    Recorder a;
    MultiTransEngine engine(&a, joinConfig("abc", 42));
    // stop() reports false when there was nothing to stop, and logs that.
    EXPECT_FALSE(engine.stop());
    EXPECT_TRUE(logger.contains("MultiTransEngine !m_started"));
    std::string channel;
    // The last argument is the user data through which the static callbacks find their engine.
    // With null they must return without reaching one, so even a link-up event leaves the recorder
    // empty and linkOk() false.
    EXPECT_EQ(MultiTransEngine::transportCallback(RUDP_CB_LINK_OK, 0, channel, nullptr, 0, nullptr), 0);
    MultiTransEngine::extEventCallback(1, "x", 1, 0, nullptr);
    EXPECT_EQ(a.size(), 0u);
    EXPECT_FALSE(engine.linkOk());
}

TEST(MultiTransEngineTest, TwoMembersExchangeDataAndHearTheRelaysEvents) {
    vlstandin::ChannelRelay relay(7);
    Recorder a, b;
    MultiTransEngine ea(&a, joinConfig("abc", 42, relay.serverText()));
    ea.start();
    // Waits for the first link before the second engine starts, so 42 is already in the channel
    // when 43 arrives. Each side must hear of the other, including 43 of a member who joined
    // earlier.
    ASSERT_TRUE(kbtest::eventually([&] { return ea.linkOk(); }));
    MultiTransEngine eb(&b, joinConfig("abc", 43, relay.serverText()));
    eb.start();
    ASSERT_TRUE(kbtest::eventually([&] { return eb.linkOk(); }));
    // Sending only after this event makes sure 43 is there to receive the data.
    ASSERT_TRUE(kbtest::eventually([&] { return a.has(1, RUDP_EXT_REMOTE_JOINED, "43"); }));
    EXPECT_TRUE(kbtest::eventually([&] { return b.has(1, RUDP_EXT_REMOTE_JOINED, "42"); }));

    ASSERT_EQ(ea.send(1, "hello", 5), 5);
    ASSERT_TRUE(kbtest::eventually([&] { return b.has(0, RUDP_CB_DATA, "hello"); }));
    for (const auto& e : b.all())
        if (e.type == RUDP_CB_DATA && e.kind == 0) {
            EXPECT_EQ(e.uid, 42) << "the relay stamps the sender";
        }

    // Each of these calls should surface in 42's recorder as a separate event. The bandwidth
    // arrives as four bytes, so 123456 is compared as 40 e2 01 00.
    relay.reportBandwidth(42, 123456);
    relay.reportDropped(42, mctest::le32(1000));
    relay.reportStatistics(42, std::string(12, '\0'));
    relay.sendExtEvent(42, RUDP_EXT_LINK_STATUS, 3, "");
    relay.dropLink(42);
    relay.relink(42);
    EXPECT_TRUE(kbtest::eventually([&] { return a.has(0, RUDP_CB_BANDWIDTH, mctest::le32(123456)); }));
    EXPECT_TRUE(kbtest::eventually([&] { return a.has(0, RUDP_CB_PACKET_DROPPED, mctest::le32(1000)); }));
    EXPECT_TRUE(kbtest::eventually([&] { return a.has(0, RUDP_CB_NETWORK_REPORT, std::string(12, '\0')); }));
    EXPECT_TRUE(kbtest::eventually([&] { return a.has(1, RUDP_EXT_LINK_STATUS); }));
    // At this point 43 is still joined, so the event comes from the dropped link of 42 itself.
    EXPECT_TRUE(kbtest::eventually([&] { return a.has(0, RUDP_CB_REMOTE_LEFT); }));
    EXPECT_TRUE(kbtest::eventually([&] {
        // Two link-ups are expected: one from the join and one from relink().
        int ups = 0;
        for (const auto& e : a.all()) ups += (e.kind == 0 && e.type == RUDP_CB_LINK_OK) ? 1 : 0;
        return ups == 2;
    }));

    eb.stop();
    // A member leaving is an extension event with the uid as text, unlike the transport event of
    // similar name checked above.
    EXPECT_TRUE(kbtest::eventually([&] { return a.has(1, RUDP_EXT_REMOTE_LEFT, "43"); }));
}

TEST(MultiTransEngineTest, SeededLossAndReorderOfTheRelay) {
    vlstandin::ChannelRelay relay(11);
    relay.setLossPercent(20);
    relay.setReorderPercent(20);
    Recorder a, b;
    MultiTransEngine ea(&a, joinConfig("abc", 42, relay.serverText()));
    MultiTransEngine eb(&b, joinConfig("abc", 43, relay.serverText()));
    ea.start();
    eb.start();
    ASSERT_TRUE(kbtest::eventually([&] { return ea.linkOk() && eb.linkOk(); }));
    ASSERT_TRUE(kbtest::eventually([&] { return relay.members("abc").size() == 2; }));
    // Each payload is the four bytes of the loop counter, so the 200 messages all differ.
    for (int i = 0; i < 200; ++i) ea.send(1, reinterpret_cast<const char*>(&i), 4);
    ASSERT_TRUE(kbtest::eventually([&] {
        // A message ends up either forwarded or lost, so the sum reaching 200 means the relay has
        // dealt with them all.
        const auto c = relay.counters();
        return c.forwarded + c.lost >= 200;
    }));
    const auto c = relay.counters();
    // At 20 percent, about 40 of the 200 are lost, with a standard deviation near 6. The bounds of
    // 10 and 80 are far enough out to check that loss happens without pinning an exact number.
    EXPECT_GT(c.lost, 10u);
    EXPECT_GT(c.reordered, 10u);
    EXPECT_LT(c.lost, 80u);
}

TEST(RudpEngineExTest, JoinRefusals) {
    RUDPConfig bad{};
    bad.serverText = "no port";
    RUDPEngineEx engine(&bad);
    EXPECT_EQ(engine.joinChannelEx(1, "abc"), -1);
    // An engine whose join was refused must refuse to send too.
    EXPECT_EQ(engine.send("x", 1), -1);
    RUDPConfig good{};
    good.serverText = "127.0.0.1:9";
    RUDPEngineEx twice(&good);
    // No relay runs in this test, so 0 means only that the join was begun, not that a link exists.
    // The second join is refused because the first still stands.
    EXPECT_EQ(twice.joinChannelEx(1, "abc"), 0);
    EXPECT_EQ(twice.joinChannelEx(1, "abc"), -1);
    EXPECT_EQ(twice.send(nullptr, 3), -1);
    EXPECT_EQ(twice.leaveChannel(), 0);
    // Leaving again is not an error; it returns 0 like the first time.
    EXPECT_EQ(twice.leaveChannel(), 0);
}

}  // namespace

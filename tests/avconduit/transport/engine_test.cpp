// The transport engine against a recording reliable-UDP seam: what it asks of
// the link on start, stop and configuration, and how it sorts the link's
// callbacks into the receive side, the estimator and the pull stream.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "../common/media_test_support.h"
#include "../records/record_test_util.h"
#include "avconduit/transport/mtrans_engine.h"
#include "avconduit/transport/udp_callback.h"
#include "transport_fakes.h"

using namespace RVMediaLibrary;
using transtest::RecordingController;
using transtest::RecordingVideoProcessor;

namespace {

// Every call the engine makes on the link, as text, in order.
class RecordingRudp : public RudpSeam {
public:
    // The link's first call. The key and server text go into the record, while the callback and
    // user pointer are kept so a test can check who would be called back. With failCreate set it
    // returns null, which is how a link that cannot be made is played.
    RudpProxy* createRudp(bool client, uint32_t option, rudp_recv_cb callback, int, void* user,
                          const RudpGroupInfo& group) override {
        add("create " + std::to_string(client) + " " + std::to_string(option) + " " + group.groupKey +
            " " + group.serverText);
        receive = callback;
        receiveUser = user;
        lastGroup = group;
        // The address of m_handle serves as an opaque handle and is compared, not dereferenced.
        // Every create returns the same address, so an overlap of two links shows only in the
        // order of the recorded calls.
        return failCreate ? nullptr : reinterpret_cast<RudpProxy*>(&m_handle);
    }
    // The token is recorded by its length alone, so "secret-token" appears as "token 12".
    int joinChannel(int64_t appId, const std::string& uid, const std::string& channel, int mode,
                    const std::string& token, uint32_t) override {
        add("join " + std::to_string(appId) + " " + uid + " " + channel + " " + std::to_string(mode) +
            " token " + std::to_string(token.size()));
        return 0;
    }
    // A handle that did not come from createRudp adds " ?" to the text, which makes an exact
    // comparison with "destroy" fail.
    void destroyRudp(RudpProxy* link) override { add(std::string("destroy") + (isMine(link) ? "" : " ?")); }
    int leaveChannel(const RudpGroupInfo& group, int mode) override {
        add("leave " + group.groupKey + " " + std::to_string(mode));
        return 0;
    }
    int processSDKMessage(const std::string& cmd, const std::string& msg) override {
        add("sdk " + cmd + " " + msg);
        return 0;
    }
    // Sends are counted instead of listed, so a thread that sends in a loop does not flood the
    // ordered call record. A wrong handle gives -9, which differs both from a sent length and from
    // the 0 the engine returns without a link.
    int send(RudpProxy* link, const char*, int length) override {
        sends.fetch_add(1);
        return isMine(link) ? length : -9;
    }
    void setLinkCallback(RudpProxy*, rudp_link_cb callback, void* user) override {
        linkCallback = callback;
        linkUser = user;
        add("linkcb");
    }
    void setMinBw(RudpProxy*, int bytesPerSecond) override { add("minbw " + std::to_string(bytesPerSecond)); }
    // Each relay becomes host:port/ident/param/flag, all in one entry, so a comparison covers the
    // order of the relays as well as their fields.
    void updateRelay(RudpProxy*, const std::vector<RelayInfo>& relays) override {
        std::string text = "relays";
        for (const auto& r : relays) {
            text += " " + r.relayHostText + ":" + std::to_string(r.relayPort16) + "/" +
                    std::to_string(r.relayIdent) + "/" + std::to_string(r.relayParam) + "/" +
                    std::to_string(r.relayFlag);
        }
        add(text);
    }
    // Returns a fixed 1, which the engine is expected to pass on to leaveChannel. That is where
    // the 1 in "leave 7_42_room 1" comes from.
    int mode(RudpProxy*) override {
        add("mode");
        return 1;
    }

    // Hands over the calls since the last take and empties the record, so each comparison covers
    // only what happened in between. The clear is needed because a moved-from vector has no
    // guaranteed content.
    std::vector<std::string> take() {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto out = std::move(m_calls);
        m_calls.clear();
        return out;
    }

    bool failCreate = false;
    rudp_recv_cb receive = nullptr;
    // Must be the engine itself: onRudpData is static and finds its engine through this pointer.
    // linkUser plays the same part for onLinkReport.
    void* receiveUser = nullptr;
    rudp_link_cb linkCallback = nullptr;
    void* linkUser = nullptr;
    RudpGroupInfo lastGroup;
    // Atomic because send runs on its own thread in the many-threads test and does not take
    // m_mutex.
    std::atomic<int> sends{0};

private:
    bool isMine(RudpProxy* link) { return link == reinterpret_cast<RudpProxy*>(&m_handle); }
    void add(const std::string& call) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_calls.push_back(call);
    }
    // Guards m_calls only. The callback fields are written without it, so read them when no start
    // can be running.
    std::mutex m_mutex;
    std::vector<std::string> m_calls;
    char m_handle = 0;
};

// Records the echoes and control packets the engine hands to its stream.
class RecordingStream : public ITransApi {
public:
    // Built without an engine and marked started by hand, since no start is ever run on this
    // stream.
    RecordingStream() : ITransApi(nullptr) { m_started = true; }
    void onRemoteEcho(const EchoPayload* echo) override {
        // A null echo is kept as the pair 0, 0, so it shows up as a wrong entry in the comparison
        // instead of crashing the test.
        echoes.push_back(echo ? std::make_pair(echo->timeMs, echo->frameId) : std::make_pair(0u, 0u));
    }
    void queueRawPacket(const void* data, uint32_t length) override {
        raw.emplace_back(static_cast<const char*>(data), length);
    }
    std::vector<std::pair<uint32_t, uint32_t>> echoes;
    std::vector<std::string> raw;
};

// Only the two bit rates vary between tests, as these are the inputs of the minimum bandwidth.
// Sample rate and height stay fixed so that they cannot shift the expected numbers.
MIEUploadConfig uploadConfig(uint32_t minVideoBps, uint32_t audioBps) {
    MIEUploadConfig c;
    c.audio.sampleRate = 48000;
    c.audio.bitrate = audioBps;
    c.video.encodeHeight = 720;
    c.video.minVideoBitrateInbps = minVideoBps;
    return c;
}

// The three ids make up the group key: 7, 42 and "room" give "7_42_room". The token is 12
// characters long, the number the join record shows.
MIETransferConfig transfer(uint64_t appId, uint64_t uid, const std::string& channel) {
    MIETransferConfig t;
    t.appId = appId;
    t.uid = uid;
    t.channel = channel;
    t.token = "secret-token";
    t.server = "127.0.0.1:4000";
    t.linkOption = 3;
    return t;
}

// The value's bytes in the machine's own order. On a little-endian machine u32Bytes(4) is 04 00 00
// 00, the form the literal packets in these tests are written in.
std::string u32Bytes(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }

struct EngineFixture : ::testing::Test {
    void SetUp() override { avtest::ReportEnvironment::get(); }

    // Calls the static callback directly, as the link would, on the test's own thread, so its
    // effects can be checked right after the return. Empty bytes go in as a null pointer with
    // length 0. No start is needed first.
    int deliver(rudp_cb_type type, const std::string& bytes) {
        return MTransEngine::onRudpData(type, bytes.empty() ? nullptr : bytes.data(),
                                        static_cast<int>(bytes.size()), &engine);
    }

    RecordingRudp rudp;
    RecordingVideoProcessor video;
    transtest::RecordingAudioProcessor audio;
    RecordingController manager;
    // Declared last on purpose: members are destroyed in reverse order, so the engine goes before
    // the processors, controller and link it points to.
    MTransEngine engine{&video, &audio, &manager, &rudp};
};

}  // namespace

TEST_F(EngineFixture, StartAsksTheLinkInOrder) {
    engine.SetUploadConfig(uploadConfig(300000, 64000));
    MIETransferConfig t = transfer(7, 42, "room");
    UDPConfig relay;
    relay.relayHost = "198.51.100.7";
    relay.relayPort = 70000;  // only the low 16 bits travel
    relay.relayId = 5;
    relay.relayValue = 9;
    relay.relayType = 1;
    UDPConfig other = relay;
    other.relayType = 2;
    t.relays = {relay, other};
    EXPECT_TRUE(engine.start(true, t));
    // The bandwidth is asked for twice, once before the join and once after the relays. Port 70000
    // becomes 70000 - 65536 = 4464, and relay type 1 gives flag 1 where type 2 gives 0.
    EXPECT_EQ(rudp.take(), (std::vector<std::string>{
                               "create 1 3 7_42_room 127.0.0.1:4000",
                               "linkcb",
                               "minbw 68750",
                               "join 7 42 room 1 token 12",
                               "relays 198.51.100.7:4464/5/9/1 198.51.100.7:4464/5/9/0",
                               "minbw 68750",
                           }));
    EXPECT_TRUE(engine.isLinked());
    EXPECT_EQ(rudp.receiveUser, &engine);
    EXPECT_EQ(rudp.linkUser, &engine);

    EXPECT_FALSE(engine.start(true, t));  // already linked: nothing asked
    EXPECT_TRUE(rudp.take().empty());

    EXPECT_TRUE(engine.stop());
    // The mode has to be read while the link still exists, and the leave that uses it comes after
    // the destroy.
    EXPECT_EQ(rudp.take(), (std::vector<std::string>{"mode", "destroy", "leave 7_42_room 1"}));
    EXPECT_FALSE(engine.isLinked());
    EXPECT_EQ(engine.getUploadConfig(), nullptr);  // freed by stop
}

TEST_F(EngineFixture, MinimumBandwidthFollowsTheConfiguration) {
    struct Row {
        uint32_t minVideoBps, audioBps, expected;
    } rows[] = {
        {300000, 64000, 68750},    // 398000 raised to 550000
        {1000000, 64000, 137250},  // 1,098,000 bits
        {0, 0, 68750},
        {0xFFFFFFFFu, 64000, 68750},  // the 32-bit sum wraps, then the floor
    };
    // Besides the two configured rates the expected sum holds another 34000 bits: 1000000 + 64000
    // + 34000 = 1098000, and divided by 8 that is 137250 bytes. Sums below 550000 bits are raised
    // to it, giving 68750. In the last row the sum wraps to 97999 and so ends at the floor.
    for (const Row& r : rows) {
        SCOPED_TRACE(r.minVideoBps);
        EXPECT_EQ(MTransEngine::minBandwidthFor(uploadConfig(r.minVideoBps, r.audioBps)), r.expected);
    }
    // Without a link nothing is asked; a later configuration updates the link.
    engine.SetUploadConfig(uploadConfig(300000, 64000));
    EXPECT_TRUE(rudp.take().empty());
    ASSERT_TRUE(engine.start(false, transfer(1, 2, "c")));
    // Drops the calls made by start, so that the next comparison sees only what the new
    // configuration causes.
    rudp.take();
    engine.SetUploadConfig(uploadConfig(1000000, 64000));
    EXPECT_EQ(rudp.take(), (std::vector<std::string>{"minbw 137250"}));
}

TEST_F(EngineFixture, GroupKeyAndRelayRules) {
    // The default group has app id 0 and empty uid and channel, which leaves the zero and the two
    // separators.
    EXPECT_EQ(MTransEngine::groupKeyOf(RudpGroupInfo()), "0__");
    UDPConfig c;
    c.relayPort = 70000;
    c.relayType = 2;
    const auto relays = MTransEngine::relaysFor({c});
    ASSERT_EQ(relays.size(), 1u);
    EXPECT_EQ(relays[0].relayPort16, 4464);
    EXPECT_FALSE(relays[0].relayFlag);

    // Relay updates need a link and a non-empty list.
    engine.updateRelayInfo({c});
    ASSERT_TRUE(engine.start(true, transfer(1, 2, "c")));
    rudp.take();
    engine.updateRelayInfo({});
    EXPECT_TRUE(rudp.take().empty());
}

TEST_F(EngineFixture, FailedCreateLeavesTheEngineUnstarted) {
    rudp.failCreate = true;
    EXPECT_FALSE(engine.start(true, transfer(1, 2, "c")));
    EXPECT_FALSE(engine.isLinked());
    rudp.take();
    // Without a link, send returns 0 and must not reach the seam at all, which the untouched
    // counter proves.
    EXPECT_EQ(engine.send(1, "x", 1), 0);
    EXPECT_EQ(rudp.sends.load(), 0);
    // Set up only now, so the log holds the lines of stop and not those of the failed start. Stop
    // still logs its line and returns true although there is no link to take down.
    mrtest::RecordingLogger log;
    EXPECT_TRUE(engine.stop());  // never linked: no destroy, no leave
    EXPECT_TRUE(rudp.take().empty());
    bool lined = false;
    for (const auto& l : log.lines()) lined |= l.text == "stop TransEngine";
    EXPECT_TRUE(lined);
    rudp.failCreate = false;
    EXPECT_TRUE(engine.start(true, transfer(1, 2, "c")));  // retried on the next start
    // The 1 is the length, which the fake returns only for its own handle, so the second create's
    // handle is the one in use.
    EXPECT_EQ(engine.send(1, "x", 1), 1);
}

TEST_F(EngineFixture, DataSubTypesReachTheirReceivers) {
    RecordingStream stream;
    engine.setPullStream(&stream);
    ASSERT_TRUE(engine.start(true, transfer(1, 2, "c")));
    // Start may leave entries of its own at the processor and the controller. They are cleared so
    // that the exact comparisons below see only the delivered packets.
    video.takeUploads();
    manager.take();

    // 3: echo to the stream; 8 bytes needed.
    deliver(RUDP_CB_DATA, u32Bytes(3) + u32Bytes(1234) + u32Bytes(77));
    // Only four bytes follow the sub-type here, so no second echo may appear in the list.
    deliver(RUDP_CB_DATA, u32Bytes(3) + u32Bytes(1234));
    EXPECT_EQ(stream.echoes, (std::vector<std::pair<uint32_t, uint32_t>>{{1234, 77}}));

    // 4 and 6: the estimator's remote level and cap.
    deliver(RUDP_CB_DATA, u32Bytes(4) + std::string(1, '\x03'));
    EXPECT_EQ(engine.estimator().remoteLevel(), 3);
    deliver(RUDP_CB_DATA, u32Bytes(6) + u32Bytes(90000));
    EXPECT_EQ(engine.estimator().bandCap(), 90000);

    // 5: decoded statistics to the transfer manager; a broken record is not passed on.
    CommonStatistic stats;
    stats.stats[2] = 25;
    BlockBuffer buffer;
    Pack pack(buffer);
    stats.marshal(pack);
    deliver(RUDP_CB_DATA, u32Bytes(5) + std::string(buffer.data(), buffer.size()));
    // The length is given explicitly because the bytes contain a zero, which would otherwise end
    // the string early. The single "stats" entry below comes from the complete record before this
    // one.
    deliver(RUDP_CB_DATA, u32Bytes(5) + std::string("\x05\x00", 2));
    EXPECT_EQ(manager.take(), (std::vector<std::string>{"stats"}));

    // 7: a key-frame request is the receive side's event 3.
    deliver(RUDP_CB_DATA, u32Bytes(7));
    // The same packet has two effects: an upload of type 3 from the receive side and a key request
    // with reason 3 to the controller.
    EXPECT_EQ(video.uploadTypes(), (std::vector<uint32_t>{3}));
    EXPECT_EQ(manager.take(), (std::vector<std::string>{"key 3"}));

    // 9 and short data: ignored, nothing reaches anyone.
    mrtest::RecordingLogger log;
    deliver(RUDP_CB_DATA, u32Bytes(9) + "abc");
    deliver(RUDP_CB_DATA, std::string("\x01\x00\x00", 3));
    deliver(RUDP_CB_DATA, "");
    EXPECT_TRUE(video.takeUploads().empty());
    EXPECT_TRUE(manager.take().empty());
    size_t dropLines = 0;
    for (const auto& l : log.lines()) dropLines += l.text.find("has no sub-type, dropped") != std::string::npos;
    // The two lines come from the three-byte and the empty delivery, which are too short to hold a
    // four-byte sub-type. Sub-type 9 is complete but unknown, so it is ignored without this line.
    EXPECT_EQ(dropLines, 2u);
}

TEST_F(EngineFixture, LinkEventsBecomeStatusAndReports) {
    ASSERT_TRUE(engine.start(true, transfer(1, 2, "c")));
    video.takeUploads();
    struct Row {
        const char* name;
        rudp_cb_type type;
        std::vector<uint32_t> uploads;
    } rows[] = {
        {"link ok: event 4, then 3, then status", RUDP_CB_LINK_OK, {4, 3, 12}},
        {"later link ok: 3, then status", RUDP_CB_LINK_OK, {3, 12}},
        {"link lost: status", RUDP_CB_LINK_LOST, {12}},
        {"remote left: status", RUDP_CB_REMOTE_LEFT, {12}},
    };
    // The rows share one engine and their order matters: event 4 comes with the first link-up
    // only. Each row expects just its own uploads, which works because uploadTypes empties the
    // record as it reads.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        deliver(row.type, "");
        EXPECT_EQ(video.uploadTypes(), row.uploads);
    }
    // Status results 1, 2, 4 in the order above.
    deliver(RUDP_CB_LINK_OK, "");
    deliver(RUDP_CB_LINK_LOST, "");
    deliver(RUDP_CB_REMOTE_LEFT, "");
    std::vector<uint32_t> results;
    for (const auto& u : video.takeUploads()) {
        // Link-up also uploads the key-frame event 3, which carries no status result and would not
        // fit the unmarshal below.
        if (u.first != kUploadLinkStatus) continue;
        LinkStatusEvent e;
        ASSERT_TRUE(unmarshalPayload(e, u.second.data(), u.second.size(), "test", 12));
        results.push_back(e.result);
    }
    EXPECT_EQ(results, (std::vector<uint32_t>{1, 2, 4}));
}

TEST_F(EngineFixture, UnknownCallbackTypeIsReportedToTrans) {
    avtest::ReportEnvironment& env = avtest::ReportEnvironment::get();
    // Run and take once before the delivery, so that a report left waiting from earlier work is
    // not mistaken for the one this test looks for.
    env.run();
    env.uploader.take();
    // The value is cast because the test needs a type the engine has no case for. It must lead to
    // a report and to no upload.
    deliver(static_cast<rudp_cb_type>(6), "");
    env.run();
    bool found = false;
    for (const auto& call : env.uploader.take()) {
        found |= call.find("unknow type in client_callback") != std::string::npos &&
                 call.find("TRANS") != std::string::npos;
    }
    EXPECT_TRUE(found);
    EXPECT_TRUE(video.takeUploads().empty());
}

TEST_F(EngineFixture, MutedKindsAreDropped) {
    ASSERT_TRUE(engine.start(true, transfer(1, 2, "c")));
    engine.muteReceive(2, true);
    engine.muteReceive(1, true);
    engine.muteReceive(5, false);  // other kinds are ignored
    // A broken video packet would log an unmarshal line if it got through.
    mrtest::RecordingLogger log;
    deliver(RUDP_CB_DATA, u32Bytes(1) + u32Bytes(400) + "xx");
    deliver(RUDP_CB_DATA, u32Bytes(2) + u32Bytes(400) + "xx");
    for (const auto& l : log.lines()) EXPECT_EQ(l.text.find("unmarshal"), std::string::npos) << l.text;
    // The counter-check: the same video bytes now do log an unmarshal line, so the silence before
    // came from the mute and not from a packet that logs nothing.
    engine.muteReceive(1, false);
    deliver(RUDP_CB_DATA, u32Bytes(1) + u32Bytes(400) + "xx");
    bool unmarshalLine = false;
    for (const auto& l : log.lines()) unmarshalLine |= l.text.find("unmarshal") != std::string::npos;
    EXPECT_TRUE(unmarshalLine);
}

// Sub-type 2 reaches the audio callback while the engine runs and audio
// receive is on; muting it, or stopping the engine (which stops the audio
// callback), keeps packets away from the audio processor.
TEST_F(EngineFixture, AudioSubTypeReachesTheAudioCallbackUnlessOff) {
    AudioPlayerEvent passOn;
    passOn.directCallback = true;  // the packet itself shows up at the processor
    engine.handleAudioPlayerEvent(passOn);
    AudioHead head;
    head.iSeq = 1;
    head.format = std::string("\x03\x02", 2);
    const std::string packet = u32Bytes(2) + transtest::mediaPacket(head, "opus");

    deliver(RUDP_CB_DATA, packet);  // not started yet: the audio callback ignores it
    EXPECT_TRUE(audio.raw().empty());

    ASSERT_TRUE(engine.start(true, transfer(1, 2, "c")));
    struct Row {
        const char* name;
        bool audioOff;
        bool videoOff;
        // A running total, since raw() keeps its entries between rows. A muted row therefore
        // repeats the previous number: 1, 1, 2, 3.
        size_t rawAfter;
    } rows[] = {
        {"on", false, false, 1},
        {"audio receive off", true, false, 1},
        {"only video off", false, true, 2},
        {"audio back on", false, false, 3},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        engine.muteReceive(2, row.audioOff);
        engine.muteReceive(1, row.videoOff);
        // The same packet with the same iSeq is sent in each row and still counts again, so on
        // this direct path a repeated number is not filtered out.
        deliver(RUDP_CB_DATA, packet);
        EXPECT_EQ(audio.raw().size(), row.rawAfter);
    }
    const auto raw = audio.raw();
    EXPECT_EQ(raw.back().streamId, 0u);
    EXPECT_EQ(raw.back().head.iSeq, 1u);
    // The processor gets the packet without its first four bytes, the sub-type, which the engine
    // has used up for sorting.
    EXPECT_EQ(raw.back().bytes, packet.substr(4));

    EXPECT_TRUE(engine.stop());
    // Audio receive is on again after the last row, so only the stop can be what holds this packet
    // back and keeps the total at 3.
    deliver(RUDP_CB_DATA, packet);
    EXPECT_EQ(audio.raw().size(), 3u);
}

TEST_F(EngineFixture, LinkReportIsSentAsRelayStatus) {
    udp_link_info links[2];
    links[0].ip = "198.51.100.1";
    links[0].port = 4000;
    links[0].relayId = 7;
    links[0].sessionId = 8;
    links[0].netType = 1;
    links[0].rtt = 23;
    links[0].score = 90;
    // The other fields keep their defaults, which shows what a link without measurements reports:
    // rtt -1 and zero for the rest.
    links[1].ip = "198.51.100.2";
    MTransEngine::onLinkReport(links, 2, &engine);
    // A report with no links is still sent, as an empty relayStatus list, instead of being
    // skipped.
    MTransEngine::onLinkReport(links, 0, &engine);
    const auto uploads = video.takeUploads();
    ASSERT_EQ(uploads.size(), 2u);
    WebSocketMessage m;
    ASSERT_TRUE(unmarshalPayload(m, uploads[0].second.data(), uploads[0].second.size(), "test", 6));
    EXPECT_EQ(uploads[0].first, 6u);
    EXPECT_EQ(m.cmd, "UniRelayStatus");
    // Compared as exact text, so the alphabetical order of the keys and the lack of spaces are
    // part of what is checked.
    EXPECT_EQ(m.msg,
              "{\"relayStatus\":[{\"ip\":\"198.51.100.1\",\"netType\":1,\"port\":4000,\"relayId\":7,"
              "\"rtt\":23,\"score\":90,\"sessionId\":8},{\"ip\":\"198.51.100.2\",\"netType\":0,"
              "\"port\":0,\"relayId\":0,\"rtt\":-1,\"score\":0,\"sessionId\":0}]}");
    ASSERT_TRUE(unmarshalPayload(m, uploads[1].second.data(), uploads[1].second.size(), "test", 6));
    EXPECT_EQ(m.msg, "{\"relayStatus\":[]}");
}

TEST_F(EngineFixture, WebMessageLogsNoBody) {
    mrtest::RecordingLogger log;
    WebSocketMessage m;
    m.cmd = "relayUpdate";
    m.msg = "{\"token\":\"abcdef\"}";
    engine.handleWebMessage(m);
    // The link gets the whole body unchanged, even though the engine was not started. Only the log
    // is limited, to the command and the body's length of 18 characters.
    EXPECT_EQ(rudp.take(), (std::vector<std::string>{"sdk relayUpdate {\"token\":\"abcdef\"}"}));
    bool lined = false;
    for (const auto& l : log.lines()) {
        EXPECT_EQ(l.text.find("abcdef"), std::string::npos) << l.text;
        lined |= l.text == "handleWebMessage cmd relayUpdate, msg length 18";
    }
    EXPECT_TRUE(lined);
}

TEST_F(EngineFixture, EstimatorReachesTheStreamThroughTheEngine) {
    EXPECT_EQ(engine.getUploadConfig(), nullptr);
    engine.SetUploadConfig(uploadConfig(300000, 64000));
    // The engine keeps ownership of the configuration, and stop frees it, so do not hold this
    // pointer across a stop.
    MIEUploadConfig* seen = engine.getUploadConfig();
    ASSERT_NE(seen, nullptr);
    EXPECT_EQ(seen->video.minVideoBitrateInbps, 300000u);

    // The length must be passed because the packet has zero bytes inside. The later comparison
    // with a single entry shows that this first packet was not saved up for the stream.
    engine.sendRaw("\x04\x00\x00\x00\x02", 5);  // no stream yet: nothing
    RecordingStream stream;
    engine.setPullStream(&stream);
    engine.sendRaw("\x04\x00\x00\x00\x02", 5);
    EXPECT_EQ(stream.raw, (std::vector<std::string>{std::string("\x04\x00\x00\x00\x02", 5)}));
}

// One thread starts and stops the link while the others configure, send and read until it is done.
// The return values of those three are ignored, as each call may land before, during or after a
// link's life.
TEST_F(EngineFixture, StartStopConfigureAndSendFromManyThreads) {
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        for (int i = 0; i < 300; ++i) {
            engine.start(true, transfer(1, 2, "c"));
            engine.stop();
        }
        done = true;
    });
    threads.emplace_back([&] {
        while (!done) engine.SetUploadConfig(uploadConfig(1000000, 64000));
    });
    threads.emplace_back([&] {
        while (!done) engine.send(1, "abcd", 4);
    });
    // The returned pointer is not followed here, because the stop on the first thread may free the
    // configuration at any moment.
    threads.emplace_back([&] {
        while (!done) engine.getUploadConfig();
    });
    for (auto& t : threads) t.join();
    engine.stop();
    // Every destroy follows its create: no link was created twice or left behind.
    int live = 0;
    for (const auto& call : rudp.take()) {
        if (call.rfind("create", 0) == 0) {
            // The old count is compared and then raised, so a create is accepted only when no link
            // is live. The destroy below lowers first and must arrive back at 0.
            EXPECT_EQ(live++, 0);
        } else if (call.rfind("destroy", 0) == 0) {
            EXPECT_EQ(--live, 0);
        }
    }
    EXPECT_EQ(live, 0);
}

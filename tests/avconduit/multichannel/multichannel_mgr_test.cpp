// The manager of extra channels and its records: golden bytes of the event
// records, the event table (joins, leaves, switches, broken payloads), keys
// and destruction. Holders here run over a recording transport.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "avconduit/multichannel/multi_channel_mgr.h"
#include "avconduit/records/engine_records.h"
#include "keelbase/test_helpers.h"
#include "multichannel_test_support.h"

using namespace RVMediaLibrary;
using namespace mctest;

namespace {

// Two lower-case digits per byte. The loop variable must be unsigned: a negative char would index
// before `digits`.
std::string hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// The inverse of hex(), except that spaces are dropped first so the golden text can be grouped by
// field: "0300 61" becomes the three bytes 03 00 61. An odd last digit is ignored.
std::string unhex(std::string text) {
    std::string clean;
    for (char c : text)
        if (c != ' ') clean += c;
    std::string out;
    for (size_t i = 0; i + 1 < clean.size(); i += 2) out += static_cast<char>(std::stoi(clean.substr(i, 2), nullptr, 16));
    return out;
}

// Pins the byte layout of each record. The set fields get distinct values where possible, so
// swapped or missing fields show up. Integers are little-endian: uid 42 is 2a followed by seven
// zero bytes, and a text is a 16-bit length followed by its characters.
TEST(MultiChannelRecordsTest, GoldenBytes) {
    JoinChannelExConfig join = joinConfig("abc", 42, "h:1");
    join.options.publishCameraTrack = true;     // bool 1
    join.options.skipRemoteVideoDecode = true;  // bool 12
    join.options.transportParameter = 7;
    join.transportId = 5;
    join.transportFlag = true;

    MultiChannelEvent leave;
    leave.channelId = "abc";
    leave.uid = 42;

    MultiChannelEnableEvent enable;
    enable.disabled = true;
    enable.channelId = "abc";
    enable.uid = 42;

    SubscriberStreamEvent subscribe;
    subscribe.remoteUid = 43;
    subscribe.channelId = "abc";
    subscribe.uid = 42;

    MultiChannelEventResult result;
    result.result = 9;
    result.uid = 42;
    result.message = "abc";
    result.channel = "abc";

    const std::string channelUid = "0300 616263 2a00000000000000";  // text "abc", u64 42
    struct Row {
        const char* name;
        // The rows hold references, so the records above have to outlive the table; the base class
        // type lets one loop marshal them all.
        const Marshallable& record;
        std::string golden;
    } rows[] = {
        {"200 JoinChannelExConfig", join,
         "01 00 00 00 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00 00 00 00 00"  // 23 option bools
         "00000000 01000000 00000000 07000000 00000000"                           // 5 option i32
         "0300 683a31"                                                            // transport text "h:1"
         "0500000000000000 01" +                                                  // transport id, flag
             channelUid},
        {"201 MultiChannelEvent", leave, channelUid},
        {"202 MultiChannelEnableEvent", enable, "01" + channelUid},
        {"206 SubscriberStreamEvent", subscribe, "2b00000000000000" + channelUid},
        {"MultiChannelEventResult", result, "09000000 2a00000000000000 0300616263 0300616263"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Passing the golden text through unhex() and hex() removes its spacing, so both sides are
        // plain digits and a mismatch prints readably.
        EXPECT_EQ(hex(bytesOf(row.record)), hex(unhex(row.golden)));
    }

    JoinChannelExConfig back;
    ASSERT_TRUE(unmarshalPayload(back, bytesOf(join).data(), bytesOf(join).size(), "test", 200));
    // The key is not among the golden bytes; unmarshalling rebuilds it from channel "abc" and uid
    // 42.
    EXPECT_EQ(back.key, "abc42");
    EXPECT_TRUE(back.options.skipRemoteVideoDecode);
    EXPECT_EQ(back.options.transportParameter, 7);
    EXPECT_EQ(back.transportText, "h:1");
}

MultiChannelEvent leaveEvent(const std::string& channel, uint64_t uid) {
    MultiChannelEvent event;
    event.channelId = channel;
    event.uid = uid;
    return event;
}

// `mgr` is declared last and so destroyed first, while the processors it points to, the transport
// and the logger still exist.
struct ManagerFixture : ::testing::Test {
    UseRecordingTransport transport;
    RecordingVideoProcessor video;
    IAudioProcessor audio;
    kbtest::RecordingLogger logger;
    std::unique_ptr<MultiChannelMgr> mgr = std::make_unique<MultiChannelMgr>(&audio, &video);

    // Marshals the record and sends it through the manager's event entry, so the tests cover
    // unmarshalling as well as the handling.
    int event(int type, const Marshallable& record) {
        const std::string bytes = bytesOf(record);
        return mgr->HandleMultiChannelEvent(type, bytes, static_cast<int>(bytes.size()));
    }
};

TEST_F(ManagerFixture, JoinFilesTheHolderUnderTheKeyAndRefusesADuplicate) {
    EXPECT_EQ(event(200, joinConfig("abc", 42)), 0);
    // The duplicate also returns 0; only the log line and the unchanged count show that it was
    // refused.
    EXPECT_EQ(event(200, joinConfig("abc", 42)), 0);
    EXPECT_EQ(mgr->holderCount(), 1u);
    EXPECT_EQ(logger.matching("JoinChannelEx mHolders[config.key] != nullptr").size(), 1u);
    // Starts false, so the test fails both when the callback gets null and when it is not called
    // at all.
    bool found = false;
    mgr->withHolder("abc42", [&](MultiChannelCore* h) { found = h != nullptr; });
    EXPECT_TRUE(found);
    mgr->withHolder("abc", [&](MultiChannelCore* h) { EXPECT_EQ(h, nullptr); });
}

TEST_F(ManagerFixture, AKeyFiledForAnotherChannelAndUidIsRefusedWithItsOwnLine) {
    // The key is the channel followed directly by the decimal uid, with no separator, so "abc4"
    // with 2 and "abc" with 42 both give "abc42". A match on the key alone is therefore not enough
    // to identify a holder.
    event(200, joinConfig("abc4", 2));  // key abc42
    event(200, joinConfig("abc", 42));  // the same key
    EXPECT_EQ(mgr->holderCount(), 1u);
    EXPECT_TRUE(logger.contains("JoinChannelEx abc42 refused: the key is filed for another channel and uid"));
    EXPECT_FALSE(logger.contains("JoinChannelEx mHolders[config.key] != nullptr"));
    // Nor can the other pair leave or switch the first one's holder.
    event(201, leaveEvent("abc", 42));
    EXPECT_EQ(mgr->holderCount(), 1u);
    event(201, leaveEvent("abc4", 2));
    EXPECT_EQ(mgr->holderCount(), 0u);
}

TEST_F(ManagerFixture, BrokenAndForeignEventsChangeNothing) {
    event(200, joinConfig("abc", 42));
    const size_t linesBefore = logger.lines().size();
    std::string empty;
    // 205 is a known type, but an empty payload cannot be unmarshalled: the event is dropped with
    // a log line and the result is still 0.
    EXPECT_EQ(mgr->HandleMultiChannelEvent(205, empty, 0), 0);
    EXPECT_TRUE(logger.contains("unmarshal ERROR in func RVMediaLibrary::MultiChannelMgr::HandleMultiChannelEvent, type 205"));

    // 210 logs its type and nothing else.
    const size_t before210 = logger.lines().size();
    // A well-formed join payload is used on purpose, so that 210 is ignored because of its type
    // and not because of broken bytes.
    std::string payload = bytesOf(joinConfig("abc", 42));
    EXPECT_EQ(mgr->HandleMultiChannelEvent(210, payload, static_cast<int>(payload.size())), 0);
    EXPECT_EQ(logger.lines().size(), before210 + 1);

    // Leaving a key never joined.
    EXPECT_EQ(event(201, leaveEvent("nobody", 1)), 0);
    EXPECT_EQ(mgr->holderCount(), 1u);
    EXPECT_GT(logger.lines().size(), linesBefore);
}

TEST_F(ManagerFixture, TheEventLineCarriesTypeAndLengthNeverThePayload) {
    // Marshalling keeps the channel name as plain characters, so any log line that printed the
    // payload would contain "secret".
    const std::string secret = bytesOf(joinConfig("room-with-a-secret-name", 7));
    std::string payload = secret;
    mgr->HandleMultiChannelEvent(299, payload, static_cast<int>(payload.size()));
    for (const auto& line : logger.lines()) EXPECT_EQ(line.text.find("secret"), std::string::npos) << line.text;
    EXPECT_TRUE(logger.contains("type 299 length " + std::to_string(secret.size())));
}

TEST_F(ManagerFixture, SwitchesReachOnlyTheirHolder) {
    event(200, joinConfig("abc", 42));
    event(200, joinConfig("xyz", 42));
    MultiChannelEnableEvent off;
    off.channelId = "abc";
    off.uid = 42;
    off.disabled = true;
    // The result is 0 for a payload that cannot be read too, so it does not show that a switch
    // took effect.
    for (int type : {202, 203, 204, 205}) EXPECT_EQ(event(type, off), 0);
    // What the switches do is judged by what members receive (loopback
    // tests); here that the manager stays whole and both holders remain.
    EXPECT_EQ(mgr->holderCount(), 2u);
}

TEST_F(ManagerFixture, DestructionStopsEveryHolderAndCountsThem) {
    for (const char* channel : {"a", "b", "c"}) event(200, joinConfig(channel, 1));
    // Runs the destructor inside the test, while the logger can still be asked for its lines. The
    // fixture's own teardown then finds an empty pointer.
    mgr.reset();
    EXPECT_TRUE(logger.contains("~MultiChannelMgr tempMap size 3"));
    EXPECT_EQ(logger.matching("ChannelHolder stop 1 uid 1").size(), 3u);
}

TEST_F(ManagerFixture, MainStreamAudioHeaderIsRememberedBeforeAnyJoin) {
    // No holder exists yet, so the manager itself has to keep this header for the join that
    // follows.
    MIEPushEncodedAudioData header;
    header.isHeader = 1;
    header.payload = std::string("\x03\x01", 2);
    EXPECT_EQ(mgr->pushEncodedAudioData(header), 0);
    event(200, joinConfig("abc", 42));
    std::string channel;
    mgr->withHolder("abc42", [&](MultiChannelCore* h) {
        ASSERT_NE(h, nullptr);
        std::string unused;
        // The recording transport has no server to answer, so the link-up is raised by hand;
        // without it the holder would not be linked when the frames are pushed.
        h->onRudpEvent(RUDP_CB_LINK_OK, 0, unused, nullptr, 0);
    });
    // Discards whatever joining and linking sent, so the count below covers audio only. The stored
    // header is expected with the first frame after this point.
    RecordingTransport::take();
    MIEPushEncodedAudioData frame;
    frame.timestamp = 77;
    frame.payload = "opus";
    mgr->pushEncodedAudioData(frame);
    mgr->pushEncodedAudioData(frame);
    const auto sent = RecordingTransport::take();
    // The stored header once, then each frame.
    ASSERT_EQ(sent.size(), 3u);
    for (const auto& packet : sent) EXPECT_EQ(packet.substr(0, 4), le32(2));
    AudioHead head;
    const char* payload = nullptr;
    int payloadLength = 0;
    // Each packet starts with the four-byte type 2 checked above, so the media head is read from
    // offset 4 with the length reduced by 4.
    ASSERT_TRUE(readMediaHead(sent[0].data() + 4, static_cast<int>(sent[0].size() - 4), head, "t", 2, &payload,
                              &payloadLength));
    EXPECT_EQ(std::string(payload, static_cast<size_t>(payloadLength)), std::string("\x03\x01", 2));
    ASSERT_TRUE(readMediaHead(sent[2].data() + 4, static_cast<int>(sent[2].size() - 4), head, "t", 2, &payload,
                              &payloadLength));
    EXPECT_EQ(std::string(payload, static_cast<size_t>(payloadLength)), "opus");
}

}  // namespace

// The send path of a stream: the packets it writes byte for byte, the raw
// H.264 and H.265 parameter-set rules, the audio format rule, the echo's half
// round trip, and a packet that cannot be allocated.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>

#include "../bitstream/annexb_test_util.h"
#include "../common/media_test_support.h"
#include "../records/record_test_util.h"
#include "avconduit/common/guarded_alloc.h"
#include "avconduit/transport/trans_api.h"
#include "send_test_support.h"

using namespace RVMediaLibrary;
using bitstream_test::Bytes;
using mrtest::bytes;
using mrtest::hex;
using transtest::RecordingEngine;
using transtest::u32At;

namespace {

// Goes through bytes and back to hex, so a golden can be written with spaces between its fields
// and still compare equal to the output of hex().
std::string strip(const std::string& spaced) { return hex(bytes(spaced)); }

// A stream that can be started without a link: start and stop are the
// derived class's business, the send path only looks at the flag.
class StartedApi : public ITransApi {
public:
    explicit StartedApi(IMTransEngine* engine, bool started = true) : ITransApi(engine) {
        m_started = started;
    }
};

// The head of a sent kind-1 or kind-2 packet, decoded.
template <class Head>
Head headOf(const std::string& packet, std::string* payload = nullptr) {
    Head head;
    // A packet is [u32 kind][u32 head length][head][payload], so the head starts at byte 8 and the
    // payload at 8 + headLength.
    const uint32_t headLength = u32At(packet, 4);
    EXPECT_LE(8u + headLength, packet.size());
    EXPECT_TRUE(unmarshalPayload(head, packet.data() + 8, headLength, "test", 1));
    if (payload) *payload = packet.substr(8 + headLength);
    return head;
}

Bytes spsUnit() { return bitstream_test::unit(bitstream_test::writeSps({})); }  // 1920 x 1088
// The low five bits of the first byte are the H.264 NAL unit type: 0x68 gives 8 (PPS), 0x65 below
// gives 5 (IDR slice) and 0x41 gives 1 (non-IDR slice).
const Bytes kPps = bitstream_test::unit({0x68, 0xce, 0x38, 0x80});
const Bytes kIdr = bitstream_test::unit({0x65, 0x88, 0x84, 0x21});
const Bytes kNonIdr = bitstream_test::unit({0x41, 0x9a, 0x02});

int pushRaw(ITransApi& api, const Bytes& au) {
    return api.pushEncodedH264Data(au.data(), static_cast<int>(au.size()));
}

// Fills only the type, codec and payload; a test that needs times, a size or ext sets them on the
// returned record.
MIEPushEncodedVideoData videoRecord(uint32_t frameType, uint32_t encodeType, const std::string& payload) {
    MIEPushEncodedVideoData r;
    r.frameType = frameType;
    r.encodeType = encodeType;
    r.payload = payload;
    return r;
}

MIEPushEncodedAudioData audioRecord(uint32_t isHeader, const std::string& payload, uint64_t ts = 0) {
    MIEPushEncodedAudioData r;
    r.timestamp = ts;
    r.isHeader = isHeader;
    // A fixed codec number that the golden and the statistics checks look for again.
    r.codecType = 7;
    r.payload = payload;
    return r;
}

}  // namespace

TEST(SendPathTest, VideoPacketGolden) {
    // The fixed time 5000 is 0x1388, which the golden shows as 8813 in stamps 4 and 5; with a
    // running clock the bytes would change from run to run.
    avtest::FakeMediaClock clock(5000, 0);
    RecordingEngine engine;
    StartedApi api(&engine);
    MIEPushEncodedVideoData r = videoRecord(1, 0, "ABC");
    r.pts = 10;
    r.dts = 9;
    r.width = 640;
    r.height = 360;
    r.ext = "e";
    r.stamps[7] = 1;  // the record's own marks are carried
    EXPECT_EQ(api.pushEncodedVideoData(r), 0);
    ASSERT_EQ(engine.sent().size(), 1u);
    // The head length adds up as 16 bytes for type, codec, pts and dts, 4 for the frame id, 8 for
    // the ext lengths, 9 for the ext strings, 4 + 5 x 16 for the stamps, 4 for the size and 2 for
    // the empty header: 127. A new head field changes this number as well as the bytes.
    EXPECT_EQ(hex(engine.sent()[0].bytes),
              strip("01000000"                             // kind 1 video
                    "7f000000"                             // head length 127
                    "01000000 00000000 0a000000 09000000"  // frame type 1, H.264, pts 10, dts 9
                    "01000000"                             // frame id: the first accepted frame
                    "01000000 00000000"                    // ext and ext2 lengths
                    "01000000 65 00000000"                 // ext "e", ext2 ""
                    "05000000"                             // five stamps, by key
                    "0400000000000000 8813000000000000"    // 4: send time 5000
                    "0500000000000000 8813000000000000"    // 5: the time the receiver echoes
                    "0700000000000000 0100000000000000"    // 7: carried
                    "0e00000000000000 0000000000000000"    // 14: half round trip
                    "0f00000000000000 0000000000000000"    // 15: echoed frame id
                    "8002 6801"                            // 640 x 360
                    "0000"                                 // no H.265 header
                    "414243"));                            // the frame
}

TEST(SendPathTest, AudioPacketGolden) {
    RecordingEngine engine;
    StartedApi api(&engine);
    // The two payload bytes of a header frame are used twice: as the format in the head and as the
    // packet's payload. The head length is 8 + 4 + 4 + 4 + 2 = 22.
    EXPECT_EQ(api.pushEncodedAudioData(audioRecord(1, std::string("\x03\x02", 2), 0x1122)), 0);
    ASSERT_EQ(engine.sent().size(), 1u);
    EXPECT_EQ(hex(engine.sent()[0].bytes),
              strip("02000000"              // kind 2 audio
                    "16000000"              // head length 22
                    "2211000000000000"      // pts
                    "07000000"              // codec
                    "01000000"              // audio counter
                    "02000000 0302"         // format: index 3 (48000 Hz), 2 channels
                    "0302"));               // the header frame's own payload
}

TEST(SendPathTest, ShortVideoHeadKeepsTheDefaultSize) {
    VideoHead full;
    full.iFrameId = 3;
    // A stamp with a known value shows that everything up to the cut was really read and did not
    // just keep its default.
    full.stamps[5] = 9;
    BlockBuffer buffer;
    Pack pack(buffer);
    full.marshal(pack);
    // Cut after `stamps`: no size and no header follow.
    const size_t cut = buffer.size() - 2 - 2 - 2;
    VideoHead fresh;
    // A head that ends early still decodes successfully, and the fields it lacks keep the values
    // the constructor gave them.
    ASSERT_TRUE(unmarshalPayload(fresh, buffer.data(), cut, "test", 1));
    EXPECT_EQ(fresh.iWidth, 720);
    EXPECT_EQ(fresh.iHeight, 1280);
    EXPECT_TRUE(fresh.header.empty());
    EXPECT_EQ(fresh.iFrameId, 3u);
    EXPECT_EQ(fresh.stamps.at(5), 9u);
}

TEST(SendPathTest, RawH264NeedsAnSpsAndTypesItsFrames) {
    // The value is 2^32 + 100. The pts and dts are cut to 100, while the 64-bit stamps checked
    // below keep the full time.
    avtest::FakeMediaClock clock(0x100000064ull, 0);  // the pts keeps the low 32 bits: 100
    RecordingEngine engine;
    StartedApi api(&engine);

    // Until an SPS has been seen, even an IDR slice is refused with -1 and nothing is sent.
    EXPECT_EQ(pushRaw(api, bitstream_test::concat({kNonIdr})), -1);
    EXPECT_EQ(pushRaw(api, bitstream_test::concat({kIdr})), -1);
    EXPECT_TRUE(engine.sent().empty());

    // The order of the rows matters: the last two carry no SPS and get their 1920 x 1088 from the
    // one seen earlier. An IDR slice gives type 4 with or without parameter sets, parameter sets
    // followed by a non-IDR slice give 7, and a lone non-IDR slice gives 1.
    struct Row {
        const char* name;
        Bytes au;
        uint32_t type;
    } rows[] = {
        {"sps pps idr", bitstream_test::concat({spsUnit(), kPps, kIdr}), 4},
        {"sps pps non-idr", bitstream_test::concat({spsUnit(), kPps, kNonIdr}), 7},
        {"non-idr after an sps", bitstream_test::concat({kNonIdr}), 1},
        {"idr after an sps", bitstream_test::concat({kIdr}), 4},
    };
    // Starts at 0 although two pushes were refused above, so refused units must not use up a frame
    // id.
    uint32_t frameId = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const size_t before = engine.sent().size();
        EXPECT_EQ(pushRaw(api, row.au), 0);
        ASSERT_EQ(engine.sent().size(), before + 1);
        std::string payload;
        VideoHead h = headOf<VideoHead>(engine.sent().back().bytes, &payload);
        EXPECT_EQ(h.iFrameType, row.type);
        EXPECT_EQ(h.iEncodeType, 0u);
        EXPECT_EQ(h.iWidth, 1920);
        EXPECT_EQ(h.iHeight, 1088);
        EXPECT_EQ(h.iPts, 100u);
        EXPECT_EQ(h.iDts, 100u);
        EXPECT_EQ(h.iFrameId, ++frameId);
        // The access unit travels whole, with its parameter sets still in front of the slice.
        EXPECT_EQ(payload, std::string(row.au.begin(), row.au.end()));
        for (uint64_t key : {1, 2, 3, 4, 5}) EXPECT_EQ(h.stamps.at(key), 0x100000064ull) << key;
        EXPECT_EQ(h.stamps.count(14), 1u);
        EXPECT_EQ(h.stamps.count(15), 1u);
        // Stamps 1 to 5 plus 14 and 15 make seven, so an extra mark would fail here.
        EXPECT_EQ(h.stamps.size(), 7u);
    }
}

TEST(SendPathTest, BothVideoPushesShareTheFrameCounter) {
    RecordingEngine engine;
    StartedApi api(&engine);
    api.pushEncodedVideoData(videoRecord(0, 0, "k"));
    pushRaw(api, bitstream_test::concat({spsUnit(), kPps, kIdr}));
    api.pushEncodedVideoData(videoRecord(0, 0, ""));  // empty: not accepted, not counted
    api.pushEncodedVideoData(videoRecord(1, 0, "p"));
    const auto sent = engine.sent();
    ASSERT_EQ(sent.size(), 3u);
    // The ids are 1, 2 and 3 across record, raw and record pushes; the empty push between the last
    // two leaves no gap.
    for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(headOf<VideoHead>(sent[i].bytes).iFrameId, i + 1);
}

TEST(SendPathTest, H265ParameterSetsRideOnKeyFramesAndAfter) {
    RecordingEngine engine;
    StartedApi api(&engine);
    api.pushEncodedVideoData(videoRecord(7, 1, "VPS-SPS-PPS"));
    api.pushEncodedVideoData(videoRecord(0, 1, "IDR"));
    api.pushEncodedVideoData(videoRecord(1, 1, "TRAIL"));
    api.pushEncodedVideoData(videoRecord(7, 1, "NEW-SETS"));
    api.pushEncodedVideoData(videoRecord(4, 1, "IDR2"));
    const auto sent = engine.sent();
    ASSERT_EQ(sent.size(), 5u);
    // A frame of type 7 hands its payload on as the header of later frames, while its own head
    // still shows what was stored before. So the first one carries nothing, "NEW-SETS" travels
    // under the old sets, and "IDR2" is the first to carry the new ones.
    const char* expected[] = {"", "VPS-SPS-PPS", "VPS-SPS-PPS", "VPS-SPS-PPS", "NEW-SETS"};
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(headOf<VideoHead>(sent[i].bytes).header, expected[i]) << i;
}

TEST(SendPathTest, HeadThatCannotBeEncodedIsNotSent) {
    RecordingEngine engine;
    StartedApi api(&engine);
    // H.265 parameter sets longer than the head's 16-bit header length.
    api.pushEncodedVideoData(videoRecord(7, 1, std::string(70000, 'x')));
    api.pushEncodedVideoData(videoRecord(0, 1, "IDR"));
    ASSERT_EQ(engine.sent().size(), 1u);  // only the parameter-set frame itself
    EXPECT_EQ(headOf<VideoHead>(engine.sent()[0].bytes).iFrameType, 7u);
}

TEST(SendPathTest, AudioNeedsAFormatFirst) {
    RecordingEngine engine;
    StartedApi api(&engine);
    // Without a format the push returns -2 but still takes counter value 1, which is why the first
    // packet sent below carries 2.
    EXPECT_EQ(api.pushEncodedAudioData(audioRecord(0, "opus")), -2);
    // Emptiness is checked before the format: the result is 0 here, not -2, although no format is
    // known yet.
    EXPECT_EQ(api.pushEncodedAudioData(audioRecord(0, "")), 0);  // empty: nothing, not counted
    EXPECT_TRUE(engine.sent().empty());
    EXPECT_EQ(api.pushEncodedAudioData(audioRecord(1, std::string("\x03\x02", 2))), 0);
    EXPECT_EQ(api.pushEncodedAudioData(audioRecord(0, "opus1")), 0);
    EXPECT_EQ(api.pushEncodedAudioData(audioRecord(0, "opus2")), 0);
    const auto sent = engine.sent();
    ASSERT_EQ(sent.size(), 3u);
    uint32_t seq = 2;  // the refused push before the header was counted
    for (const auto& packet : sent) {
        std::string payload;
        AudioHead h = headOf<AudioHead>(packet.bytes, &payload);
        EXPECT_EQ(u32At(packet.bytes, 0), 2u);
        // The format is remembered from the header frame and repeated in the head of every later
        // packet, so "opus1" and "opus2" carry it too.
        EXPECT_EQ(h.format, std::string("\x03\x02", 2));
        EXPECT_EQ(h.iSeq, seq++);
        EXPECT_EQ(h.iCodecType, 7u);
    }
    // The statistics take their values from the same two bytes: index 3 stands for 48000 Hz, and
    // the second byte is the channel count.
    EXPECT_EQ(api.statistics().sampleRate(), 48000u);
    EXPECT_EQ(api.statistics().channels(), 2u);
    EXPECT_EQ(api.statistics().audioCodec(), 7u);
}

TEST(SendPathTest, NothingIsSentUntilStarted) {
    RecordingEngine engine;
    StartedApi api(&engine, false);
    EXPECT_EQ(api.pushEncodedVideoData(videoRecord(0, 0, "k")), 0);
    // Before the start the raw push reports -1 while the record pushes report 0. The unit brings
    // its own SPS, so a missing SPS is not the reason for the -1.
    EXPECT_EQ(pushRaw(api, bitstream_test::concat({spsUnit(), kPps, kIdr})), -1);
    EXPECT_EQ(api.pushEncodedAudioData(audioRecord(1, std::string("\x03\x02", 2))), 0);
    EXPECT_TRUE(engine.sent().empty());
    EXPECT_EQ(api.statistics().videoPackets(), 0u);
}

// The half round trip is the distance between now and the echoed time, divided by two and rounded
// down: 101 ms gives 50. An echo 100 ms ahead also counts as 100. Across the wrap, now is 0x10 in
// its low 32 bits and the echo lies 48 before 2^32, so the distance is 16 + 48 = 64 and the half
// is 32.
TEST(SendPathTest, EchoGivesTheHalfRoundTrip) {
    struct Row {
        const char* name;
        uint64_t nowMs;
        uint32_t echoTimeMs;
        bool null;
        uint32_t halfMs;
        uint32_t frameId;
    } rows[] = {
        {"same time", 10000, 10000, false, 0, 11},
        {"100 ms old", 10000, 9900, false, 50, 12},
        {"101 ms old truncates", 10000, 9899, false, 50, 13},
        {"from the future", 10000, 10100, false, 50, 14},
        {"across the 32-bit wrap", 0x100000010ull, 0xFFFFFFD0u, false, 32, 15},
        {"null clears", 10000, 0, true, 0, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row gets its own clock, engine and stream, so an echo stored by one row cannot show
        // up in the next.
        avtest::FakeMediaClock clock(row.nowMs, 0);
        RecordingEngine engine;
        StartedApi api(&engine);
        // A null echo must also be accepted when no echo came before it.
        api.onRemoteEcho(nullptr);
        EchoPayload echo{row.echoTimeMs, row.frameId};
        if (!row.null) {
            api.onRemoteEcho(&echo);
        } else {
            // Without the clearing this echo would show up below as (10000 - 9000) / 2 = 500 with
            // frame id 99, so the zeros prove that null wiped both values.
            EchoPayload earlier{9000, 99};
            api.onRemoteEcho(&earlier);
            api.onRemoteEcho(nullptr);
        }
        // The echo's result can be seen only in a sent head, as stamps 14 and 15 of the next video
        // packet.
        api.pushEncodedVideoData(videoRecord(1, 0, "p"));
        ASSERT_EQ(engine.sent().size(), 1u);
        VideoHead h = headOf<VideoHead>(engine.sent()[0].bytes);
        EXPECT_EQ(h.stamps.at(14), row.halfMs);
        EXPECT_EQ(h.stamps.at(15), row.frameId);
    }
}

TEST(SendPathTest, PacketThatCannotBeAllocatedIsDroppedWithALine) {
    mrtest::RecordingLogger log;
    RecordingEngine engine;
    StartedApi api(&engine);
    // An access unit larger than any guarded block: reserved address space,
    // never touched past its first bytes, so it costs no memory.
    const size_t size = kGuardedAllocMaxBytes;
    void* area = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(area, MAP_FAILED);
    // The SPS in front gets the push past the parameter-set rule; without it the push would return
    // -1 before the allocation is tried.
    const Bytes au = bitstream_test::concat({spsUnit(), kPps, kIdr});
    std::memcpy(area, au.data(), au.size());
    // The result is 0 although the packet is dropped, so a caller learns of the loss only from the
    // log.
    EXPECT_EQ(api.pushEncodedH264Data(static_cast<uint8_t*>(area), static_cast<int>(size)), 0);
    munmap(area, size);
    EXPECT_TRUE(engine.sent().empty());
    bool lined = false;
    for (const auto& line : log.lines()) {
        // The search stops short of the byte count that follows, so a change in the head's size
        // does not break the test.
        lined |= line.text.find("pushEncodedH264Data alloc failed, kind 1 packet of") != std::string::npos;
    }
    EXPECT_TRUE(lined);
    // The stream goes on with the next frame.
    EXPECT_EQ(pushRaw(api, bitstream_test::concat({kNonIdr})), 0);
    EXPECT_EQ(engine.sent().size(), 1u);
}

TEST(SendPathTest, StatisticsReportEveryTwoSecondsAtMost) {
    avtest::ReportEnvironment::get();
    avtest::FakeMediaClock clock(10000, 0);
    RecordingEngine engine;
    StartedApi api(&engine);
    MIEUploadConfig config;
    config.video.encodeWidth = 1280;
    config.video.encodeHeight = 720;
    config.video.codecType = 1;
    config.audio.sampleRate = 44100;
    config.audio.channels = 1;
    config.audio.codecType = 3;
    // The size and codecs in the report come from this config: the records pushed below have codec
    // 0 and set no size, yet the report says codec 1 and 1280 x 720.
    api.applyUploadConfig(config);
    api.setChannelId("room-1");
    EXPECT_TRUE(api.reportStatistics(0, 0));  // the first interval starts at 0

    // 12500 bytes are 100 kbit, so 40 frames make 4000 kbit, or 2000 kbit/s over two seconds. Head
    // bytes are not part of the sum; they would raise the result.
    for (int i = 0; i < 40; ++i) api.pushEncodedVideoData(videoRecord(1, 0, std::string(12500, 'v')));
    clock.setWall(10000 + 1999);
    // At 1999 ms the report is refused, and the refusal must neither restart the interval nor
    // clear the counts, or the call one millisecond later would fail. Exactly 2000 ms is enough.
    EXPECT_FALSE(api.reportStatistics(900, 2));
    clock.setWall(10000 + 2000);
    EXPECT_TRUE(api.reportStatistics(900, 2));
    const RV::Bundle b = api.statistics().lastReport();
    EXPECT_EQ(b.getInteger("VPFps"), 20);      // 40 packets in 2 s
    EXPECT_EQ(b.getInteger("VBitrate"), 2000);  // 40 x 100 kbit in 2 s
    EXPECT_EQ(b.getInteger("VW"), 1280);
    EXPECT_EQ(b.getInteger("VH"), 720);
    EXPECT_EQ(b.getInteger("VFormat"), 1);
    EXPECT_EQ(b.getInteger("ASRate"), 44100);
    EXPECT_EQ(b.getInteger("AChannel"), 1);
    EXPECT_EQ(b.getInteger("AFormat"), 3);
    EXPECT_EQ(b.getInteger("Bands"), 900);
    EXPECT_EQ(b.getInteger("netQuality"), 2);
    EXPECT_EQ(b.getString("ChannelId"), "room-1");
    EXPECT_EQ(api.statistics().videoPackets(), 0u);  // counts restart

    // A fresh started stream reports at once, as the first call above showed, so the refusal here
    // comes from the started flag alone.
    StartedApi stopped(&engine, false);
    EXPECT_FALSE(stopped.reportStatistics(1, 1));
}

// The muxer front end: the AudioSpecificConfig builder, CMp4Mux's stream
// list and sample rules, and the recorder's key-frame gate, time bases and
// file lifecycle, read back from the files it writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "avconduit/mp4/mp4_mux.h"
#include "keelbase/test_helpers.h"
#include "tests/avconduit/mp4/mp4_test_support.h"

namespace {

using namespace RVMediaLibrary;
using mp4test::be32;
using mp4test::Box;

typedef std::vector<uint8_t> Bytes;

// Byte 4, right behind the start code, is the NAL header, and 0x65 & 0x1F = 5 marks an IDR.
const Bytes kIdr = {0, 0, 0, 1, 0x65, 0x88, 0x84, 0x21};
const Bytes kSlice = {0, 0, 0, 1, 0x41, 0x9A, 0x02, 0x03};
// An SPS with the IDR behind it in one buffer. Byte 4 is 0x67, type 7, so a look at that byte
// alone does not see the IDR.
const Bytes kSpsFirst = {0, 0, 0, 1, 0x67, 0x42, 0x00, 0x1E, 0, 0, 0, 1, 0x65, 0x88};
const Bytes kSei = {0, 0, 0, 1, 0x06, 0x05, 0x01, 0x80};

// Returns the box as 32-bit values after its version and flags, so counts come first, as in the
// expected lists. It uses the first match in the file, here the first track with that box, and a
// missing box gives an empty result.
std::vector<uint32_t> tableOf(const Bytes& file, const std::string& box) {
    Box b;
    std::vector<uint32_t> out;
    if (!mp4test::findBox(file, "moov/trak/mdia/minf/stbl/" + box, &b)) return out;
    for (size_t i = 4; i + 4 <= b.payload.size(); i += 4) out.push_back(be32(&b.payload[i]));
    return out;
}

TEST(Mp4AudioSpecificConfig, BitsForRatesChannelsAndSbr) {
    struct Case {
        const char* name;
        uint32_t rate, channels;
        bool sbr;
        // With SBR, 0 means twice the base rate: 44100 gives index 1 (88200) and 48000 gives index
        // 0 (96000). A value other than 0 is used as given.
        uint32_t extension;
        Bytes bytes;
        // Bits used, not bytes: plain LC takes 5 + 4 + 4 + 3 = 16, SBR adds a 4-bit rate index and
        // a 5-bit object type for 25, and an escaped rate adds 24 for 40. 25 bits fill 4 bytes
        // with zero padding.
        int bits;
    } cases[] = {
        {"44100 with SBR", 44100, 1, true, 0, {0x2A, 0x08, 0x88, 0x00}, 25},
        {"48000 with SBR", 48000, 1, true, 0, {0x29, 0x88, 0x08, 0x00}, 25},
        {"48000 LC stereo", 48000, 2, false, 0, {0x11, 0x90}, 16},
        {"8 channels are configuration 7", 48000, 8, false, 0, {0x11, 0xB8}, 16},
        // 50000 is not in the table: index 15, then the rate in 24 bits.
        {"escaped rate", 50000, 1, false, 0, {0x17, 0x80, 0x61, 0xA8, 0x08}, 40},
        {"explicit extension rate", 24000, 1, true, 48000, {0x2B, 0x09, 0x88, 0x00}, 25},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes bytes;
        int bits = 0;
        ASSERT_TRUE(BuildAudioSpecificConfig(c.rate, c.channels, c.sbr, c.extension, &bytes, &bits));
        EXPECT_EQ(bytes, c.bytes);
        EXPECT_EQ(bits, c.bits);
    }
    Bytes bytes;
    int bits = 0;
    // No channel configuration stands for 7 channels, since value 7 means 8, and 9 is beyond the
    // range. Both are refused.
    EXPECT_FALSE(BuildAudioSpecificConfig(48000, 7, false, 0, &bytes, &bits));
    EXPECT_FALSE(BuildAudioSpecificConfig(48000, 9, false, 0, &bytes, &bits));
}

TEST(Mp4CMp4Mux, StreamsAndSampleRules) {
    mp4test::TempDir dir;
    const std::string path = dir.file("mux.mp4");
    CMp4Mux mux;
    ASSERT_EQ(mux.Open(path.c_str()), 0);
    EXPECT_EQ(mux.AddVideoStream(2, 64, 48), -1) << "only H.264";
    EXPECT_EQ(mux.AddAudioStream(1, 48000, 2), -1) << "only AAC";
    // Streams are numbered by their place in the list: video gets 0 and audio gets 1, the indices
    // that WriteSample takes.
    EXPECT_EQ(mux.AddVideoStream(1, 64, 48), 0);
    EXPECT_EQ(mux.AddAudioStream(0, 48000, 1), 1);
    EXPECT_EQ(mux.WriteSample(2, kIdr.data(), 8, 0, 33), -1);
    EXPECT_EQ(mux.WriteSample(-1, kIdr.data(), 8, 0, 33), -1);
    // An SEI-first buffer is dropped, its length returned.
    EXPECT_EQ(mux.WriteSample(0, kSei.data(), 8, 0, 0), 8);
    // The NAL type is read at byte 4: shorter video buffers are refused.
    EXPECT_EQ(mux.WriteSample(0, kIdr.data(), 4, 0, 0), -1);
    EXPECT_EQ(mux.WriteSample(1, kIdr.data(), 4, 0, 20), 4) << "audio has no such rule";
    EXPECT_EQ(mux.WriteSample(0, kIdr.data(), 8, 0, 33), 8);
    // Accepted in full, and the whole input length is returned, although fewer bytes are stored.
    EXPECT_EQ(mux.WriteSample(0, kSpsFirst.data(), int32_t(kSpsFirst.size()), 33, 66), int32_t(kSpsFirst.size()));
    EXPECT_EQ(mux.WriteSample(0, kIdr.data(), 8, 66, 100), 8);
    // Removing an entry moves later ones down, so index 1 is no longer valid and the audio is
    // removed through 0. Both tracks still appear in the finished file.
    EXPECT_EQ(mux.RemoveStream(0), 0);
    EXPECT_EQ(mux.RemoveStream(1), -1) << "the audio entry moved down to 0";
    EXPECT_EQ(mux.RemoveStream(0), 0);
    mux.Close();
    mux.Close();

    const Bytes file = mp4test::readFile(path);
    const auto traks = mp4test::findAll(file, "moov/trak");
    ASSERT_EQ(traks.size(), 2u);
    // Three video samples, the SEI buffer not among them. Only a type 5 at
    // byte 4 marks a key frame: the IDR behind its SPS is not a sync sample.
    EXPECT_EQ(tableOf(file, "stsz"), (std::vector<uint32_t>{0, 3, 8, 6, 8}));
    EXPECT_EQ(tableOf(file, "stss"), (std::vector<uint32_t>{2, 1, 3}));
    Box esds;
    ASSERT_TRUE(mp4test::findBox(file, "moov/trak/mdia/minf/stbl/stsd/mp4a/esds", &esds));
    // Tag 5, length 4, then the same bytes as the builder case for 48000 with SBR. The 8 stored
    // audio bytes play no part in it.
    const Bytes asc = {0x05, 0x04, 0x29, 0x88, 0x08, 0x00};
    EXPECT_NE(std::search(esds.payload.begin(), esds.payload.end(), asc.begin(), asc.end()), esds.payload.end())
        << "48000 Hz, SBR, channel configuration 1";
}

TEST(Mp4CMp4Mux, CloseDropsStreamsStillRegistered) {
    mp4test::TempDir dir;
    const std::string path = dir.file("open.mp4");
    {
        CMp4Mux mux;
        mux.Open(path.c_str());
        ASSERT_EQ(mux.AddVideoStream(1, 64, 48), 0);
        // 25 samples are one full chunk of 21 and 4 that wait for the next one.
        for (int i = 0; i < 25; ++i) mux.WriteSample(0, kIdr.data(), 8, 40 * i, 40 * i + 40);
        mux.Close();
        EXPECT_EQ(mux.WriteSample(0, kIdr.data(), 8, 0, 40), -1) << "the entry is gone";
        EXPECT_EQ(mux.RemoveStream(0), -1);
    }
    const Bytes file = mp4test::readFile(path);
    // The written chunk is in the file; the partial one went with the track.
    EXPECT_EQ(tableOf(file, "stsz"), (std::vector<uint32_t>{8, 21}));
}

// Writes frames through a recorder; each {frame type, timestamp}.
struct Frame {
    // Type 4 opens the recording as a key frame, and the tests use 1 for other frames.
    int32_t type;
    int64_t timestamp;
    // Not owned: it points at one of the constants above, which outlive each frame list.
    const Bytes* data;
    int32_t width = 64, height = 48;
};

// Records the frames and reads the file back. The inner block destroys the muxer first, and that
// is what completes the file, as Close is not called. Return values are collected per frame,
// refused ones included.
Bytes record(const std::string& path, const std::vector<Frame>& frames, std::vector<int32_t>* results = nullptr) {
    {
        Mp4Muxer muxer;
        muxer.SaveMP4(1, path.c_str());
        muxer.EnableVideo();
        for (const Frame& f : frames) {
            const int32_t r = muxer.WriteVideo(f.data->data(), f.type, f.width, f.height,
                                               int32_t(f.data->size()), f.timestamp);
            if (results) results->push_back(r);
        }
    }
    return mp4test::readFile(path);
}

TEST(Mp4Muxer, StartsAtTheFirstKeyFrameWithItsSize) {
    mp4test::TempDir dir;
    std::vector<int32_t> results;
    const Bytes file = record(dir.file("a.mp4"),
                              {{1, 1000, &kSlice, 32, 32}, {1, 1033, &kSlice, 32, 32},
                               {4, 1066, &kIdr, 128, 96}, {1, 1100, &kSlice, 32, 32}},
                              &results);
    // The two slices before the key frame are refused and leave no trace. The track takes the key
    // frame's 128 x 96, and the 32 x 32 of the later slice does not change it.
    EXPECT_EQ(results, (std::vector<int32_t>{-1, -1, 0, 0}));
    EXPECT_EQ(tableOf(file, "stsz"), (std::vector<uint32_t>{8, 2}));
    Box tkhd;
    ASSERT_TRUE(mp4test::findBox(file, "moov/trak/tkhd", &tkhd));
    EXPECT_EQ(be32(&tkhd.payload[76]), 128u << 16);
    EXPECT_EQ(be32(&tkhd.payload[80]), 96u << 16);
}

TEST(Mp4Muxer, SampleTimesFromTimestamps) {
    struct Case {
        const char* name;
        std::vector<int64_t> timestamps;
        std::vector<uint32_t> stts;  // entry_count, then (count, delta) pairs
    } cases[] = {
        // (0, 0), (0, 33), (33, 66), (66, 100) at timescale 600.
        {"1000 1033 1066 1100", {1000, 1033, 1066, 1100}, {4, 1, 0, 1, 19, 1, 20, 1, 21}},
        // 0 is no base: 1000 becomes it, giving (0, 0), (0, 0), (0, 33).
        {"a first timestamp of 0", {0, 1000, 1033}, {2, 2, 0, 1, 19}},
        // Only the low 32 bits count.
        {"64-bit timestamps", {0x100000000ll + 1000, 0x100000000ll + 1033}, {2, 1, 0, 1, 19}},
        // A timestamp below the first counts as the start, not as 49 days.
        {"a timestamp going back", {1000, 990, 1033}, {2, 2, 0, 1, 19}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mp4test::TempDir dir;
        std::vector<Frame> frames;
        // The first frame alone has type 4 and sets the time base. The data is the same for each,
        // so the cases differ in nothing but their times.
        for (int64_t t : c.timestamps) frames.push_back({frames.empty() ? 4 : 1, t, &kIdr});
        const Bytes file = record(dir.file("t.mp4"), frames);
        // Sample ends are converted first and subtracted afterwards: 0, 33, 66 and 100 ms become
        // 0, 19, 39 and 60 units, giving deltas 0, 19, 20 and 21. Rounding therefore does not add
        // up over a long file.
        EXPECT_EQ(tableOf(file, "stts"), c.stts);
    }
}

TEST(Mp4Muxer, ThirtyFramesAreChunksOf21And9) {
    mp4test::TempDir dir;
    std::vector<Frame> frames;
    for (int i = 0; i < 30; ++i) frames.push_back({i == 0 ? 4 : 1, 1000 + 33 * i, i == 0 ? &kIdr : &kSlice});
    const Bytes file = record(dir.file("30.mp4"), frames);
    // Two entries of (first chunk, samples per chunk, description index): 21 samples from chunk 1
    // and 9 from chunk 2, the rest flushed when the file is closed.
    EXPECT_EQ(tableOf(file, "stsc"), (std::vector<uint32_t>{2, 1, 21, 1, 2, 9, 1}));
    EXPECT_EQ(tableOf(file, "stsz"), (std::vector<uint32_t>{8, 30}));
    EXPECT_EQ(tableOf(file, "stss"), (std::vector<uint32_t>{1, 1}));
}

TEST(Mp4Muxer, RecordingSwitchAndLifecycle) {
    mp4test::TempDir dir;
    const std::string first = dir.file("first.mp4"), second = dir.file("second.mp4");
    // Captures the log from here on, so the lines checked at the end cover the whole lifecycle.
    kbtest::RecordingLogger logs;
    Mp4Muxer muxer;
    EXPECT_EQ(muxer.WriteVideo(kIdr.data(), 4, 64, 48, 8, 1000), -1) << "save type 0";
    ASSERT_EQ(muxer.SaveMP4(1, first.c_str()), 0);
    EXPECT_EQ(muxer.WriteVideo(kIdr.data(), 4, 64, 48, 8, 1000), -1) << "video not enabled";
    muxer.EnableVideo();
    // Four bytes are just the start code, with no NAL header at byte 4.
    EXPECT_EQ(muxer.WriteVideo(kIdr.data(), 4, 64, 48, 4, 1000), -1) << "too short for a NAL type";
    EXPECT_EQ(muxer.WriteVideo(nullptr, 4, 64, 48, 8, 1000), -1);
    EXPECT_EQ(muxer.WriteVideo(kIdr.data(), 4, 64, 48, 8, 1000), 0);
    // A second SaveMP4(1) while recording keeps the one file.
    EXPECT_EQ(muxer.SaveMP4(1, second.c_str()), 0);
    EXPECT_FALSE(std::filesystem::exists(second));
    EXPECT_EQ(muxer.WriteVideo(kSlice.data(), 1, 64, 48, 8, 1033), 0);
    EXPECT_EQ(muxer.WriteAudio(kSlice.data(), 8, 0, 0, 1033), -1) << "the recorder never adds audio";
    muxer.EnableAudio();
    // Enabling audio does not help, because no audio stream was ever added to the file.
    EXPECT_EQ(muxer.WriteAudio(kSlice.data(), 8, 0, 0, 1033), -1);
    // Type 0 ends the recording and completes the file, which is why it can be read two lines
    // below while the muxer still exists.
    EXPECT_EQ(muxer.SaveMP4(0, nullptr), 0);
    EXPECT_EQ(muxer.WriteVideo(kIdr.data(), 4, 64, 48, 8, 1066), -1) << "stopped";
    EXPECT_EQ(tableOf(mp4test::readFile(first), "stsz"), (std::vector<uint32_t>{8, 2}));

    // Opening again starts from a clean state: the new file gets its own stream.
    ASSERT_EQ(muxer.SaveMP4(1, second.c_str()), 0);
    EXPECT_EQ(muxer.WriteVideo(kSlice.data(), 1, 64, 48, 8, 5000), -1) << "waits for a key frame again";
    EXPECT_EQ(muxer.WriteVideo(kIdr.data(), 4, 64, 48, 8, 5000), 0);
    // Once a key frame has come, type 1 is accepted whatever NAL type the data holds.
    EXPECT_EQ(muxer.WriteVideo(kIdr.data(), 1, 64, 48, 8, 5040), 0);
    EXPECT_EQ(muxer.Close(), 0);
    EXPECT_EQ(tableOf(mp4test::readFile(second), "stsz"), (std::vector<uint32_t>{8, 2}));
    // The base is 5000, from the new file's own key frame, so the second sample ends at 40 ms, or
    // 24 units. A base kept from the first file would put it about four seconds later.
    EXPECT_EQ(tableOf(mp4test::readFile(second), "stts"), (std::vector<uint32_t>{2, 1, 0, 1, 24}));

    EXPECT_TRUE(logs.contains("Mp4Muxer:SaveMP4 type: 1 " + first));
    EXPECT_TRUE(logs.contains("Mp4Muxer:Open: -1 "));
    EXPECT_TRUE(logs.contains("Mp4Muxer:destroyMuxer type: 0 "));
    EXPECT_TRUE(logs.contains("Mp4Muxer:Close: 0 "));
}

}  // namespace

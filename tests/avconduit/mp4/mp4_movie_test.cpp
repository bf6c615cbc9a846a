// Movie and track writing: when chunks reach the file (at once for a lone
// track, held for a silent one), the file-type boxes, rebasing of several
// tracks, the movie box, and multi-GiB files with several 'mdat' boxes and
// 64-bit chunk offsets through a sink that only counts media bytes.
#include <sys/mman.h>

#include <gtest/gtest.h>

#include "avconduit/common/media_clock.h"
#include "avconduit/mp4/movie_writer.h"
#include "tests/avconduit/mp4/mp4_test_support.h"

namespace {

using namespace RVMediaLibrary;
using mp4test::be16;
using mp4test::be32;
using mp4test::be64;
using mp4test::fields;
using mp4test::Box;
using mp4test::MemorySink;

typedef std::vector<uint8_t> Bytes;

// A fixed 64 x 48 video type. The values are below 256, so one byte at each little-endian field is
// enough.
MuxMediaType videoType() {
    MuxMediaType t;
    t.majorType = kMuxVideo;
    t.subType = 1;
    t.format.assign(16, 0);
    t.format[0] = 64;  // 64 x 48, 40 ms
    t.format[4] = 48;
    t.format[12] = 40;
    return t;
}

MuxMediaType aacType() {
    MuxMediaType t;
    t.majorType = kMuxAudio;
    t.subType = 0;
    // An 18-byte wave header with tag 0x00FF, 1 channel, 48000 Hz (0xBB80), byte rate 0, block
    // align 2, 16 bits and 2 codec bytes, then the AudioSpecificConfig 11 90.
    t.format = {0xFF, 0x00, 1, 0, 0x80, 0xBB, 0, 0, 0, 0, 0, 0, 2, 0, 16, 0, 2, 0, 0x11, 0x90};
    return t;
}

// Builds a sample with times in milliseconds. The key flag is set by the caller and not derived
// from the bytes, so a slice may be marked as a key frame.
MediaSamplePtr sample(const Bytes& bytes, int64_t start, int64_t stop, bool key = false) {
    MediaSamplePtr s(new CMediaSample);
    s->AssignData(bytes.data(), int32_t(bytes.size()));
    s->SetTimes(start, stop);
    s->SetKeyFrame(key);
    return s;
}

const Bytes kStoredSlice = {0, 0, 0, 1, 0x41, 0x9A, 0x02, 0x03};  // 4 + 4 bytes once stored
const Bytes kAudio(100, 0x21);

// Lists the outermost box types in file order, so a test can check the layout and not just the
// presence of a box.
std::vector<std::string> topLevel(const Bytes& file) {
    std::vector<std::string> types;
    for (const Box& b : mp4test::parseBoxes(file)) types.push_back(mp4test::fourcc(b.type));
    return types;
}

// Pins the wall clock to a known instant while in scope, so creation times can be compared
// exactly. The destructor removes the override even when a failed ASSERT leaves the test early,
// which keeps it away from later tests.
class FixedWallClock {
public:
    FixedWallClock() { MediaClock::setWallClock([]() -> uint64_t { return 1700000000000ull; }); }
    ~FixedWallClock() { MediaClock::setWallClock(nullptr); }
};

TEST(Mp4MovieWriter, ALoneVideoTrackWritesEachChunkAtOnce) {
    MemorySink sink;
    MovieWriter movie(&sink);
    TrackWriter* video = movie.AddTrack(videoType());
    ASSERT_NE(video, nullptr);
    for (int i = 0; i < 21; ++i) {
        // Checked before each sample, the 21st included: the first 20 stay in memory and nothing,
        // not even 'ftyp', is written for them.
        EXPECT_TRUE(sink.bytes.empty()) << "before sample " << i;
        EXPECT_EQ(video->AddSample(sample(kStoredSlice, 40 * i, 40 * i + 40)), 0);
    }
    // The 21st sample completes the chunk: 'ftyp' (28), 'wide' (8), then the open 'mdat'.
    ASSERT_EQ(sink.bytes.size(), 28u + 8 + 8 + 21 * 8);
    EXPECT_EQ(Bytes(sink.bytes.begin(), sink.bytes.begin() + 28),
              (Bytes{0, 0, 0, 28, 'f', 't', 'y', 'p', 'm', 'p', '4', '2', 0, 0, 0, 1,
                     'm', 'p', '4', '1', 'm', 'p', '4', '2', 'i', 's', 'o', 'm'}));
    // While the box is open its size field says 8, the bare header. The real size is patched in
    // later.
    EXPECT_EQ(Bytes(sink.bytes.begin() + 28, sink.bytes.begin() + 44),
              (Bytes{0, 0, 0, 8, 'w', 'i', 'd', 'e', 0, 0, 0, 8, 'm', 'd', 'a', 't'}));
    // The mark is the offset of the first media byte: 28 + 8 + 8 = 44.
    EXPECT_EQ(sink.marks[FourCC("mdat")], 44);

    EXPECT_TRUE(video->EndOfStream());
    EXPECT_EQ(video->AddSample(sample(kStoredSlice, 900, 940)), -1) << "an ended track refuses samples";
    int64_t duration = 0;
    EXPECT_EQ(movie.Close(&duration), 0);
    // 21 samples of 40 ms. The refused sample at 900 must not lengthen the movie.
    EXPECT_EQ(duration, 840);
    EXPECT_EQ(topLevel(sink.bytes), (std::vector<std::string>{"ftyp", "wide", "mdat", "moov"}));
    Box mdat;
    ASSERT_TRUE(mp4test::findBox(sink.bytes, "mdat", &mdat));
    EXPECT_EQ(mdat.size, 8 + 21 * 8) << "patched at Close";
}

TEST(Mp4MovieWriter, ASilentTrackHoldsChunksBackToOneSecond) {
    MemorySink sink;
    MovieWriter movie(&sink);
    TrackWriter* video = movie.AddTrack(videoType());
    TrackWriter* audio = movie.AddTrack(aacType());
    // 21-sample chunks start at 0, 840, 1680, 2520 ms.
    auto chunksIn = [&]() -> size_t {
        Box mdat;
        if (!mp4test::findBox(sink.bytes, "mdat", &mdat)) return 0;
        // Measures from the box to the end of the file, because the size field of an open 'mdat'
        // does not yet cover its media. The quotient is a chunk count as long as only video, 168
        // bytes a chunk, has been written.
        return (sink.bytes.size() - size_t(mdat.offset) - 8) / (21 * 8);
    };
    // 84 samples make exactly four chunks, so no partial chunk blurs the counts below.
    for (int i = 0; i < 84; ++i) video->AddSample(sample(kStoredSlice, 40 * i, 40 * i + 40));
    // 0 and 840 lie within 1000 ms of the silent track's 0; 1680 does not.
    EXPECT_EQ(chunksIn(), 2u);
    // Audio up to 1100 ms (one chunk) lets the video through up to 2100 ms.
    for (int i = 0; i < 11; ++i) audio->AddSample(sample(kAudio, 100 * i, 100 * i + 100));
    Box mdat;
    ASSERT_TRUE(mp4test::findBox(sink.bytes, "mdat", &mdat));
    // Two earlier video chunks, the audio chunk of 11 * 100 bytes, then the video chunk at 1680
    // ms, which is under 2100. The one at 2520 ms still waits.
    EXPECT_EQ(sink.bytes.size() - size_t(mdat.offset) - 8, 2 * 21 * 8 + 11 * 100 + 21 * 8u);
    // An ended track no longer holds anything back.
    audio->EndOfStream();
    // Ending the audio releases the fourth video chunk at once, with no further video sample
    // needed. The offset found earlier still holds because the same 'mdat' keeps growing.
    EXPECT_EQ(sink.bytes.size() - size_t(mdat.offset) - 8, 4 * 21 * 8 + 11 * 100u);
}

TEST(Mp4MovieWriter, CloseWithoutChunksWritesTheMovieBoxAlone) {
    FixedWallClock clock;
    MemorySink sink;
    {
        MovieWriter movie(&sink);
        movie.AddTrack(videoType());
        // Starts at -1, so the 0 below must come from Close.
        int64_t duration = -1;
        EXPECT_EQ(movie.Close(&duration), 0);
        EXPECT_EQ(duration, 0);
    }
    // With no media there is no 'ftyp', 'wide' or 'mdat' either: those come with the first chunk.
    EXPECT_EQ(topLevel(sink.bytes), (std::vector<std::string>{"moov"}));
    Box mvhd, iods, hdlr, stsz, stsc;
    ASSERT_TRUE(mp4test::findBox(sink.bytes, "moov/mvhd", &mvhd));
    // MP4 times count seconds from 1904, and 2082844800 is the distance to the Unix epoch. The
    // sum, 3782844800, still fits an unsigned 32-bit field.
    const uint32_t now = uint32_t(1700000000 + 2082844800ull);
    EXPECT_EQ(mvhd.payload.size(), 100u);
    EXPECT_EQ(be32(&mvhd.payload[4]), now);
    EXPECT_EQ(be32(&mvhd.payload[12]), 600u);
    EXPECT_EQ(be32(&mvhd.payload[96]), 2u) << "next_track_ID";
    ASSERT_TRUE(mp4test::findBox(sink.bytes, "moov/iods", &iods));
    // The length 13 covers 2 bytes of ID and flags, 5 profile bytes, and a 6-byte entry (tag 0x0E,
    // length 4) that names track 1.
    EXPECT_EQ(iods.payload, (Bytes{0, 0, 0, 0, 0x10, 13, 0x00, 0x4F, 0xFF, 0xFF, 0x0F, 0x03, 0xFF,
                                   0x0E, 4, 0, 0, 0, 1}));
    ASSERT_TRUE(mp4test::findBox(sink.bytes, "moov/trak/mdia/hdlr", &hdlr));
    // The name is stored with its terminating zero, 16 + 1 characters. The explicit length keeps
    // that zero, which a plain literal would lose in a std::string.
    EXPECT_EQ(std::string(hdlr.payload.begin() + 24, hdlr.payload.end()), std::string("MineVideoHandler\0", 17));
    EXPECT_EQ(be32(&hdlr.payload[8]), FourCC("vide"));
    ASSERT_TRUE(mp4test::findBox(sink.bytes, "moov/trak/mdia/minf/stbl/stsz", &stsz));
    EXPECT_EQ(fields(stsz), (std::vector<uint32_t>{0, 0}));
    ASSERT_TRUE(mp4test::findBox(sink.bytes, "moov/trak/mdia/minf/stbl/stsc", &stsc));
    Box none;
    // An empty track leaves out 'stts' and 'stco', while 'stsz', 'stsc' and 'sdtp' are still
    // written.
    EXPECT_FALSE(mp4test::findBox(sink.bytes, "moov/trak/mdia/minf/stbl/stts", &none));
    EXPECT_FALSE(mp4test::findBox(sink.bytes, "moov/trak/mdia/minf/stbl/stco", &none));
    EXPECT_TRUE(mp4test::findBox(sink.bytes, "moov/trak/mdia/minf/stbl/sdtp", &none));
}

// Tracks starting at 500 and 800 ms start at 0 and 300 after rebasing; only
// the later one gets an edit list. A track of ten samples or fewer counts
// like any other.
TEST(Mp4MovieWriter, TracksAreRebasedToTheEarliestStart) {
    for (int videoSamples : {30, 5}) {
        SCOPED_TRACE(videoSamples);
        MemorySink sink;
        MovieWriter movie(&sink);
        TrackWriter* video = movie.AddTrack(videoType());
        TrackWriter* audio = movie.AddTrack(aacType());
        // Video runs from 500 to 1700 ms with 30 samples, or to 700 ms with 5. Audio runs from 800
        // to 1400 ms in both rounds.
        for (int i = 0; i < videoSamples; ++i) video->AddSample(sample(kStoredSlice, 500 + 40 * i, 540 + 40 * i, true));
        for (int i = 0; i < 30; ++i) audio->AddSample(sample(kAudio, 800 + 20 * i, 820 + 20 * i));
        video->Stop(false);
        video->EndOfStream();
        audio->EndOfStream();
        int64_t duration = 0;
        EXPECT_EQ(movie.Close(&duration), 0);
        // The longest track end counts after rebasing: max(1200, 900) = 1200 with 30 video
        // samples, max(200, 900) = 900 with 5.
        EXPECT_EQ(duration, std::max<int64_t>(40 * videoSamples, 300 + 600));
        const auto traks = mp4test::findAll(sink.bytes, "moov/trak");
        ASSERT_EQ(traks.size(), 2u);
        // Looks at the direct children of one track. A path search over the whole file could not
        // tell which of the two tracks has the edit list.
        auto hasEdts = [](const Box& trak) {
            for (const Box& b : mp4test::parseBoxes(trak.payload))
                if (b.type == FourCC("edts")) return true;
            return false;
        };
        EXPECT_FALSE(hasEdts(traks[0]));
        EXPECT_TRUE(hasEdts(traks[1]));
        Box elst;
        ASSERT_TRUE(mp4test::findBox(sink.bytes, "moov/trak/edts/elst", &elst));
        // The first entry's duration is in movie units of 1/600 s: 900 ms, the 300 ms offset plus
        // 600 ms of audio, gives 540.
        EXPECT_EQ(be32(&elst.payload[8]), uint32_t(900 * 600 / 1000));
        Box tkhd;
        ASSERT_TRUE(mp4test::findBox(sink.bytes, "moov/trak/tkhd", &tkhd, 0));
        // The track header has the video's own length, without the other track: 1200 ms is 720
        // units and 200 ms is 120.
        EXPECT_EQ(be32(&tkhd.payload[20]), uint32_t(40 * videoSamples * 600 / 1000)) << "video duration";
        EXPECT_EQ(be32(&tkhd.payload[76]), 64u << 16) << "width";
        ASSERT_TRUE(mp4test::findBox(sink.bytes, "moov/trak/tkhd", &tkhd, 1));
        // Volume is an 8.8 number, so 0x0100 is 1.0.
        EXPECT_EQ(be16(&tkhd.payload[36]), 0x0100) << "audio volume";
    }
}

TEST(Mp4MovieWriter, HeaderVersionsAtThe32BitBoundary) {
    // 3579139413 ms x 600 / 1000 = 0x7FFFFFFF; one more millisecond passes it.
    struct Case {
        // The limit is the signed 32-bit maximum, not the unsigned one. The product is cut to
        // whole units: 2147483647.8 stays at 0x7FFFFFFF, while one millisecond more gives
        // 2147483648.4 and needs version 1.
        int64_t lastStopMs;
        uint8_t version;
    } cases[] = {{3579139413ll, 0}, {3579139414ll, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lastStopMs);
        MemorySink sink;
        MovieWriter movie(&sink);
        TrackWriter* video = movie.AddTrack(videoType());
        video->AddSample(sample(kStoredSlice, 0, 40, true));
        // One very long sample reaches the boundary without billions of milliseconds of media. The
        // track starts at 0, so rebasing does not shift its end.
        video->AddSample(sample(kStoredSlice, 40, c.lastStopMs, true));
        video->EndOfStream();
        movie.Close(nullptr);
        Box mvhd, mdhd;
        ASSERT_TRUE(mp4test::findBox(sink.bytes, "moov/mvhd", &mvhd));
        ASSERT_TRUE(mp4test::findBox(sink.bytes, "moov/trak/mdia/mdhd", &mdhd));
        EXPECT_EQ(mvhd.payload[0], c.version);
        EXPECT_EQ(mdhd.payload[0], c.version);
        // Version 1 widens creation time, modification time and duration from 4 to 8 bytes, which
        // adds 12 to each header.
        EXPECT_EQ(mvhd.payload.size(), c.version ? 112u : 100u);
        EXPECT_EQ(mdhd.payload.size(), c.version ? 36u : 24u);
        // The duration follows the version word, two times and the timescale: 4 + 4 + 4 + 4 = 16
        // in version 0, 4 + 8 + 8 + 4 = 24 in version 1.
        const uint64_t duration = c.version ? be64(&mvhd.payload[24]) : be32(&mvhd.payload[16]);
        EXPECT_EQ(duration, uint64_t(c.lastStopMs * 600 / 1000));
    }
}

TEST(Mp4MovieWriter, QuickTimeSoundSwitchesTheBrand) {
    MemorySink sink;
    MovieWriter movie(&sink);
    MuxMediaType pcm = aacType();
    pcm.subType = 1;
    pcm.format[0] = 1;  // PCM, 48 kHz, 2 channels: 'sowt'
    // Cuts the two AAC config bytes, leaving the 18-byte wave header.
    pcm.format.resize(18);
    TrackWriter* audio = movie.AddTrack(pcm);
    audio->AddSample(sample(kAudio, 0, 20));
    // One sample does not fill a chunk. Ending the stream flushes it, so 'ftyp' is in the sink
    // without a Close.
    audio->EndOfStream();
    ASSERT_GE(sink.bytes.size(), 16u);
    EXPECT_EQ(Bytes(sink.bytes.begin() + 8, sink.bytes.begin() + 16),
              (Bytes{'q', 't', ' ', ' ', 0x20, 0x04, 0x06, 0x00}));
    EXPECT_EQ(movie.AddTrack(MuxMediaType{}), nullptr) << "no handler for (0, 0)";
}

// A media sample over a mapping nobody reads: multi-GiB files without the memory.
class BigSample : public IMediaSample {
public:
    // Borrows the data pointer and never frees it. Many samples share one mapping, which must
    // outlive them.
    BigSample(uint8_t* data, int32_t size, int64_t start, int64_t stop)
        : m_data(data), m_size(size), m_start(start), m_stop(stop) {}
    int32_t AssignData(const uint8_t*, int32_t) override { return -1; }
    int32_t DataPointer(uint8_t** out) override {
        *out = m_data;
        return 0;
    }
    int32_t BufferSize() override { return m_size; }
    int32_t GetTimes(int64_t* start, int64_t* stop) override {
        *start = m_start;
        *stop = m_stop;
        return 0;
    }
    // Reports success but keeps the times given to the constructor.
    int32_t SetTimes(int64_t, int64_t) override { return 0; }
    int32_t IsKeyFrame() override { return 0; }
    int32_t SetKeyFrame(bool) override { return 0; }
    int32_t PayloadLength() override { return m_size; }
    int32_t SetPayloadLength(int32_t) override { return -1; }

private:
    uint8_t* m_data;
    int32_t m_size;
    int64_t m_start, m_stop;
};

TEST(Mp4MovieWriter, MediaPastOneTwoAndFourGiB) {
    // 64 MiB per sample, so 77 samples pass 4 GiB while each size still fits the int32_t that the
    // sample interface uses.
    const int64_t sampleBytes = 64ll << 20;
    void* region = ::mmap(nullptr, size_t(sampleBytes), PROT_READ,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(region, MAP_FAILED);
    mp4test::SparseSink sink;
    MovieWriter movie(&sink);
    TrackWriter* audio = movie.AddTrack(aacType());
    // An audio chunk closes past 1000 ms: 11 samples of 100 ms, C = 704 MiB.
    for (int i = 0; i < 77; ++i)
        audio->AddSample(MediaSamplePtr(new BigSample(static_cast<uint8_t*>(region), int32_t(sampleBytes),
                                                      100 * i, 100 * i + 100)));
    audio->EndOfStream();
    // The end of the media. Ending the only track has flushed its last chunk, so what Close
    // appends from here on is the movie box.
    const int64_t moovAt = sink.Size();
    EXPECT_EQ(movie.Close(nullptr), 0);
    ::munmap(region, size_t(sampleBytes));

    const int64_t C = 11 * sampleBytes;
    // A box reaching 1 GiB takes one more chunk, then the next chunk opens a new one.
    const int64_t mdats[] = {36, 44 + 2 * C, 52 + 4 * C, 60 + 6 * C};
    // Two chunks of 704 MiB make 1408 MiB a box, which fits a 32-bit size. The seventh chunk is
    // alone in the last box.
    const int64_t mdatSizes[] = {8 + 2 * C, 8 + 2 * C, 8 + 2 * C, 8 + C};
    for (int i = 0; i < 4; ++i) {
        uint8_t header[8];
        ASSERT_TRUE(sink.Read(mdats[i], header, 8)) << i;
        EXPECT_EQ(be32(header + 4), FourCC("mdat")) << i;
        EXPECT_EQ(int64_t(be32(header)), mdatSizes[i]) << i;
    }
    // Chunk offsets point at media and not at headers: 52 + 2 * C is the second box's 44 + 2 * C
    // plus its 8-byte header.
    const int64_t chunks[] = {44, 44 + C, 52 + 2 * C, 52 + 3 * C, 60 + 4 * C, 60 + 5 * C, 68 + 6 * C};
    // 6 * 704 MiB is 4224 MiB, past the 4096 MiB a 32-bit offset can reach. This chunk is why the
    // whole table must be 'co64'.
    EXPECT_GT(chunks[6], 4ll << 30);

    Bytes moov(size_t(sink.Size() - moovAt));
    ASSERT_TRUE(sink.Read(moovAt, moov.data(), moov.size()));
    Box co64, stsz, stco;
    ASSERT_TRUE(mp4test::findBox(moov, "moov/trak/mdia/minf/stbl/co64", &co64));
    EXPECT_FALSE(mp4test::findBox(moov, "moov/trak/mdia/minf/stbl/stco", &stco));
    ASSERT_EQ(be32(&co64.payload[4]), 7u);
    for (int i = 0; i < 7; ++i) EXPECT_EQ(int64_t(be64(&co64.payload[8 + 8 * size_t(i)])), chunks[i]) << i;
    ASSERT_TRUE(mp4test::findBox(moov, "moov/trak/mdia/minf/stbl/stsz", &stsz));
    // Samples of equal size need no table: the common size and the count are enough.
    EXPECT_EQ(fields(stsz), (std::vector<uint32_t>{uint32_t(sampleBytes), 77}));
    EXPECT_EQ(sink.BulkBytes(), 77 * sampleBytes);
}

}  // namespace

// Sample tables: what each table box holds for the sample patterns that
// matter (uniform and changing sizes, sync patterns, chunk runs, offsets past
// 2 GiB, in-order and reordered times, an empty track).
#include <gtest/gtest.h>

#include <functional>
#include <utility>

#include "avconduit/mp4/sample_tables.h"
#include "tests/avconduit/mp4/mp4_test_support.h"

namespace {

using namespace RVMediaLibrary;
using mp4test::be32;
using mp4test::be64;
using mp4test::fields;
using mp4test::MemorySink;

// The boxes one writer puts into an 'stbl', in order.
std::vector<mp4test::Box> written(const std::function<void(Atom*)>& write) {
    // The inner scope ends the atom's life before the sink is read, so the bytes examined are the
    // finished ones. The write callback gets a borrowed pointer and must not keep it.
    MemorySink sink;
    {
        AtomPtr stbl = OpenAtom(&sink, FourCC("stbl"));
        write(stbl.get());
        stbl->Finish();
    }
    // The first 8 bytes are the stbl header itself. Passing 8 as the base keeps each Box offset a
    // position in the sink, not in the stripped payload.
    std::vector<uint8_t> payload(sink.bytes.begin() + 8, sink.bytes.end());
    return mp4test::parseBoxes(payload, 8);
}

// The 32-bit fields after version/flags.
typedef std::vector<std::pair<uint32_t, uint32_t>> Pairs;

// f[0] is the entry count, so pairs start at index 1: fields {2, 1, 19, 4, 20} give {1, 19} and
// {4, 20}. The count is compared with the pairs actually found. A mismatch fails the test but
// still returns the pairs, so the caller can print them too.
Pairs pairsOf(const mp4test::Box& box) {
    const std::vector<uint32_t> f = fields(box);
    Pairs out;
    for (size_t i = 1; i + 1 < f.size(); i += 2) out.push_back({f[i], f[i + 1]});
    EXPECT_EQ(f.empty() ? 0u : f[0], out.size()) << "entry_count";
    return out;
}

// Expected stts entries are (sample count, duration) in 600ths of a second, while the inputs are
// in milliseconds.
struct TimeCase {
    const char* name;
    std::vector<std::pair<int64_t, int64_t>> samples;  // (start, stop) ms
    Pairs stts;
};

TEST(Mp4SampleTimes, DurationsAtTimescale600) {
    std::vector<std::pair<int64_t, int64_t>> tenApart;
    // Starts scale to 0, 19, 39, 59, 79, 99, 118, 138, 158 and 178. Truncating each start, not
    // each 33 ms step, is what makes the durations alternate between 19 and 20 instead of
    // drifting: 99 ms is 59.4 and becomes 59, 165 ms is exactly 99.
    for (int i = 0; i < 10; ++i) tenApart.push_back({33 * i, 33 * i + 33});
    std::vector<std::pair<int64_t, int64_t>> lateStart = tenApart;
    // 330 ms is 198 units. The next start, 300 ms, lies before it, so this sample gets 1 and the
    // total reaches 199. The last stop, 333 ms, is also 199 after truncation, which leaves nothing
    // for the last sample.
    lateStart.push_back({330, 363});
    lateStart.push_back({300, 333});  // earlier than its predecessor
    const TimeCase cases[] = {
        // 33 x 600 / 1000 = 19 truncated; the last is 39 - 19 from its stop.
        {"starts 0, 0, 33", {{0, 0}, {0, 33}, {33, 66}}, {{1, 0}, {1, 19}, {1, 20}}},
        // The tenth sample lasts up to its stop: 198 units over ten samples.
        {"ten samples 33 ms apart", tenApart, {{1, 19}, {4, 20}, {1, 19}, {4, 20}}},
        // The predecessor of a start that goes back gets 1; the last sample's
        // stop is not past the accumulated time, so it lasts 0.
        {"a late start after ten samples", lateStart, {{1, 19}, {4, 20}, {1, 19}, {4, 20}, {1, 1}, {1, 0}}},
        // The first recorded frame alone: (0, 0) still gets its entry.
        {"one sample of zero length", {{0, 0}}, {{1, 0}}},
    };
    for (const TimeCase& c : cases) {
        SCOPED_TRACE(c.name);
        SampleTimeTable table;
        for (const auto& s : c.samples) table.Add(s.first, s.second);
        const auto boxes = written([&](Atom* stbl) { table.WriteTimeBoxes(stbl); });
        // One box means no ctts, even for the case whose last start goes back once. The reordered
        // pattern in the next test does get one.
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(mp4test::fourcc(boxes[0].type), "stts");
        const Pairs stts = pairsOf(boxes[0]);
        EXPECT_EQ(stts, c.stts);
        uint32_t covered = 0;
        for (const auto& p : stts) covered += p.first;
        EXPECT_EQ(covered, c.samples.size()) << "every sample has a duration";
    }
}

// Starts that go back again and again, as with reordered pictures, must give a second box. The
// test rebuilds both timelines from the boxes rather than comparing entries, so it does not depend
// on how runs are grouped.
TEST(Mp4SampleTimes, ReorderedStartsGiveCompositionOffsets) {
    const int64_t starts[] = {0, 66, 33, 100, 166, 133, 200, 266, 233, 300, 366, 333};
    SampleTimeTable table;
    for (int64_t s : starts) table.Add(s, s + 33);
    const auto boxes = written([&](Atom* stbl) { table.WriteTimeBoxes(stbl); });
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(mp4test::fourcc(boxes[0].type), "stts");
    EXPECT_EQ(mp4test::fourcc(boxes[1].type), "ctts");
    EXPECT_TRUE(table.CompositionMode());
    // Decode times advance by the samples' own lengths; decode time plus the
    // offset is each sample's start.
    std::vector<int64_t> dts;
    // Each decode time is pushed before its duration is added, so the first is 0 and the total
    // length after the last sample is not in the list.
    int64_t t = 0;
    for (const auto& p : pairsOf(boxes[0]))
        for (uint32_t i = 0; i < p.first; ++i, t += p.second) dts.push_back(t);
    std::vector<int32_t> offsets;
    // Offsets come out of the box reader unsigned. The cast brings back the sign: 0xFFFFFFEC is
    // -20.
    for (const auto& p : pairsOf(boxes[1]))
        for (uint32_t i = 0; i < p.first; ++i) offsets.push_back(int32_t(p.second));
    ASSERT_EQ(dts.size(), 12u);
    ASSERT_EQ(offsets.size(), 12u);
    for (size_t i = 0; i < 12; ++i) EXPECT_EQ(dts[i] + offsets[i], starts[i] * 600 / 1000) << i;
    // Sample 2 starts at 33 ms, 19 units, but its decode time is 39 after two samples, hence 19 -
    // 39 = -20.
    EXPECT_EQ(offsets[2], -20) << "written as its 32-bit two's complement";
}

TEST(Mp4SampleSizes, UniformSizesNeedNoTable) {
    // The odd size is placed first, second, in the middle and last, because the switch from one
    // shared size to a list can go wrong at either end.
    for (int k : {1, 2, 5, 9}) {
        SCOPED_TRACE(k);
        SampleSizeTable uniform, changing;
        for (int i = 1; i <= 9; ++i) {
            uniform.Add(1200);
            changing.Add(i == k ? 1201 : 1200);
        }
        auto u = fields(written([&](Atom* stbl) { uniform.WriteBox(stbl); })[0]);
        // A shared size is written as the size and the sample count, with no list behind them. The
        // changing table below has 0 in the size field, which announces a list.
        EXPECT_EQ(u, (std::vector<uint32_t>{1200, 9}));
        auto c = fields(written([&](Atom* stbl) { changing.WriteBox(stbl); })[0]);
        // The first differing size lists every sample, the earlier 1200s too.
        std::vector<uint32_t> expected = {0, 9};
        for (int i = 1; i <= 9; ++i) expected.push_back(i == k ? 1201 : 1200);
        EXPECT_EQ(c, expected);
    }
}

TEST(Mp4SyncSamples, ListsSyncSamplesOnceOneIsNot) {
    SyncSampleTable mixed, allSync;
    for (bool s : {true, true, false, true}) mixed.Add(s);
    for (int i = 0; i < 4; ++i) allSync.Add(true);
    auto boxes = written([&](Atom* stbl) { mixed.WriteBox(stbl); });
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(mp4test::fourcc(boxes[0].type), "stss");
    // Three entries, then sample numbers counted from 1; the third sample is the one left out.
    EXPECT_EQ(fields(boxes[0]), (std::vector<uint32_t>{3, 1, 2, 4}));
    // In MP4 a track without stss has sync samples only, so the box is dropped rather than written
    // with every number.
    EXPECT_TRUE(written([&](Atom* stbl) { allSync.WriteBox(stbl); }).empty());
}

TEST(Mp4ChunkMap, RunsOfEqualChunks) {
    ChunkMapTable map;
    for (uint32_t n : {21u, 21u, 21u, 7u}) map.AddChunk(n);
    auto boxes = written([&](Atom* stbl) { map.WriteBox(stbl); });
    EXPECT_EQ(mp4test::fourcc(boxes[0].type), "stsc");
    // Two entries of first chunk, samples per chunk and description index. Chunks 1 to 3 share the
    // entry {1, 21, 1}, and chunk 4 opens {4, 7, 1} because its count differs.
    EXPECT_EQ(fields(boxes[0]), (std::vector<uint32_t>{2, 1, 21, 1, 4, 7, 1}));
}

TEST(Mp4ChunkOffsets, SwitchToCo64PastTwoGiB) {
    ChunkOffsetTable small, large;
    small.Add(100);
    // The largest offset that must still fit the 32-bit box; the far offset below is 2147483653.
    small.Add(0x7FFFFFFF);
    const int64_t far = (int64_t(1) << 31) + 5;
    // The far offset sits between two small ones, so the test covers both the entry added before
    // the switch and the one added after it.
    for (int64_t at : {int64_t(100), far, int64_t(300)}) large.Add(at);
    auto s = written([&](Atom* stbl) { small.WriteBox(stbl); });
    EXPECT_EQ(mp4test::fourcc(s[0].type), "stco");
    EXPECT_EQ(fields(s[0]), (std::vector<uint32_t>{2, 100, 0x7FFFFFFF}));
    auto l = written([&](Atom* stbl) { large.WriteBox(stbl); });
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(mp4test::fourcc(l[0].type), "co64");
    // Read by hand because the 32-bit field reader would split each offset in two. The payload has
    // 4 bytes of version and flags, a 4-byte count, then 8 bytes per offset.
    const uint8_t* p = l[0].payload.data() + 4;
    EXPECT_EQ(be32(p), 3u);
    EXPECT_EQ(be64(p + 4), 100u);
    EXPECT_EQ(be64(p + 12), uint64_t(far));
    EXPECT_EQ(be64(p + 20), 300u) << "later offsets stay 64-bit";
}

// Six writes on empty tables leave two boxes, stsc and stsz, both with zero counts. The times,
// sync, offset and edit boxes are left out entirely.
TEST(Mp4SampleTables, AnEmptyTrack) {
    SampleTimeTable times;
    SampleSizeTable sizes;
    ChunkMapTable chunks;
    ChunkOffsetTable offsets;
    SyncSampleTable sync;
    auto boxes = written([&](Atom* stbl) {
        times.WriteTimeBoxes(stbl);
        sync.WriteBox(stbl);
        chunks.WriteBox(stbl);
        sizes.WriteBox(stbl);
        offsets.WriteBox(stbl);
        times.WriteEditBox(stbl);
    });
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(mp4test::fourcc(boxes[0].type), "stsc");
    EXPECT_EQ(fields(boxes[0]), (std::vector<uint32_t>{0}));
    EXPECT_EQ(mp4test::fourcc(boxes[1].type), "stsz");
    EXPECT_EQ(fields(boxes[1]), (std::vector<uint32_t>{0, 0}));
}

TEST(Mp4SampleTables, EditListAndDependencyBytes) {
    SampleTimeTable times;
    for (int i = 0; i < 12; ++i) times.Add(800 + 33 * i, 833 + 33 * i);
    // Rebasing moves samples that were already added: the first start goes from 800 to 300.
    times.Rebase(500);
    EXPECT_EQ(times.FirstStart(), 300);
    auto edts = written([&](Atom* trak) { times.WriteEditBox(trak); });
    ASSERT_EQ(edts.size(), 1u);
    EXPECT_EQ(mp4test::fourcc(edts[0].type), "edts");
    const std::vector<uint8_t> elst(edts[0].payload);
    // The payload of edts is a whole elst box, header included: 8 header bytes, 4 of version and
    // flags, 4 of count and one 12-byte entry make 28.
    EXPECT_EQ(elst, (std::vector<uint8_t>{0, 0, 0, 28, 'e', 'l', 's', 't', 0, 0, 0, 0,
                                          0, 0, 0, 1,        // entry_count
                                          0, 0, 0x01, 0xA1,  // last stop (1196 - 500) x 0.6 = 417
                                          0, 0, 0, 0,        // media_time
                                          0, 1, 0, 0}));     // rate 1.0

    auto sdtp = written([](Atom* stbl) { WriteDependencyBox(stbl, {0x20, 0x10, 0x10}); });
    // One byte per sample follows the version and flags. There is no count, so the number of bytes
    // has to match the track's samples.
    EXPECT_EQ(sdtp[0].payload, (std::vector<uint8_t>{0, 0, 0, 0, 0x20, 0x10, 0x10}));
}

TEST(Mp4BlockList, EntriesSpanBlocksInOrder) {
    BlockList list;
    for (uint32_t i = 0; i < 3000; ++i) list.AddU32(i);  // three blocks
    MemorySink sink;
    list.Write(&sink);
    ASSERT_EQ(sink.bytes.size(), 12000u);
    // ASSERT stops at the first wrong entry; EXPECT could print thousands of lines after one lost
    // block.
    for (uint32_t i = 0; i < 3000; ++i) ASSERT_EQ(be32(&sink.bytes[i * 4]), i);
    EXPECT_EQ(list.U32At(2999), 2999u);
}

}  // namespace

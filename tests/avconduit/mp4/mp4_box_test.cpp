// The box writer and the output file: golden box bytes, size patches that
// touch nothing else, 64-bit file positions, a box too large for its size
// field, and the output file's refusals (no file, a planted link, a full disk).
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "avconduit/mp4/mux_atom.h"
#include "keelbase/test_helpers.h"
#include "tests/avconduit/mp4/mp4_test_support.h"

namespace {

using namespace RVMediaLibrary;
using mp4test::MemorySink;

// Takes ints so that numbers and character literals can share one list, since an initializer_list
// has a single element type; each value is then cut to a byte.
std::vector<uint8_t> bytesOf(std::initializer_list<int> v) {
    std::vector<uint8_t> out;
    for (int b : v) out.push_back(uint8_t(b));
    return out;
}

TEST(Mp4Atom, EmptyBoxIsItsEightByteHeader) {
    MemorySink sink;
    OpenAtom(&sink, FourCC("free"))->Finish();
    EXPECT_EQ(sink.bytes, bytesOf({0, 0, 0, 8, 'f', 'r', 'e', 'e'}));
}

TEST(Mp4Atom, NestedBoxesPatchTheirOwnSizesOnly) {
    MemorySink sink;
    sink.Append("PRE", 3);  // the boxes start at position P = 3
    AtomPtr outer = OpenAtom(&sink, FourCC("moov"));
    outer->AppendU16(0xABCD);
    AtomPtr inner = outer->OpenChild(FourCC("trak"));
    // Origin counts from the start of the whole file, not from the parent box: 3 for "PRE", 8 for
    // the outer header, 2 for the U16, so 13.
    EXPECT_EQ(inner->Origin(), 3 + 8 + 2);
    inner->AppendU32(0x01020304);
    EXPECT_EQ(inner->Finish(), 0);
    EXPECT_EQ(outer->Size(), 8 + 2 + 12);
    // Bytes reaching the file after the box (a sibling written meanwhile)
    // are not touched by the parent's patch.
    sink.Append("TAIL", 4);
    // The file is now 3 + 22 + 4 = 29 bytes long. A size taken from the file's end would give 29 -
    // 3 = 26 and swallow TAIL; the box has to patch in the 22 it counted itself.
    EXPECT_EQ(outer->Finish(), 0);
    EXPECT_EQ(sink.bytes, bytesOf({'P', 'R', 'E',
                                   0, 0, 0, 22, 'm', 'o', 'o', 'v',   // outer: 8 + 2 + 12
                                   0xAB, 0xCD,
                                   0, 0, 0, 12, 't', 'r', 'a', 'k',   // inner at P + 8 + 2
                                   1, 2, 3, 4,
                                   'T', 'A', 'I', 'L'}));
}

// Finish is not called here, so the patch has to come from the destructor. The check stands after
// the inner block because the size is final once the box is gone: 8 + 5 = 13.
TEST(Mp4Atom, DestroyingAnOpenBoxPatchesItsSize) {
    MemorySink sink;
    {
        AtomPtr box = OpenAtom(&sink, FourCC("mdat"));
        box->AppendZeros(5);
    }
    EXPECT_EQ(mp4test::be32(sink.bytes.data()), 13u);
}

TEST(Mp4Atom, MarksReachTheRootRelativeToTheEnd) {
    MemorySink sink;
    AtomPtr box = OpenAtom(&sink, FourCC("tkhd"));
    box->AppendZeros(10);
    // The mark passes through two boxes to reach the sink. The file ends at 8 + 10 + 8 = 26 when
    // it is set, so -8 lands on 18, where the abcd header starts.
    box->OpenChild(FourCC("abcd"))->SetMark(FourCC("widt"), -8);
    EXPECT_EQ(sink.marks[FourCC("widt")], 8 + 10 + 8 - 8);
}

TEST(Mp4Atom, BoxAboveFourGiBKeepsItsPlaceholderAndFails) {
    const size_t chunk = size_t(1) << 30;  // never read: the sink counts it
    // One read-only, unreserved mapping stands in for 1 GiB of data without costing that much
    // memory. It is appended four times because Append takes an int32_t length, which cannot hold
    // 4 GiB at once.
    void* region = ::mmap(nullptr, chunk, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(region, MAP_FAILED);
    mp4test::SparseSink sink;
    {
        AtomPtr mdat = OpenAtom(&sink, FourCC("mdat"));
        for (int i = 0; i < 4; ++i) mdat->Append(region, int32_t(chunk));
        // The extra byte is what makes the header check below meaningful. Exactly 4 GiB plus the
        // header would wrap to 8 in 32 bits and look just like the placeholder; with one byte more
        // a wrapped size would read 9.
        mdat->AppendZeros(1);  // 8 + 4 GiB + 1 > 0xFFFFFFFF
        EXPECT_EQ(mdat->Size(), 8 + 4 * int64_t(chunk) + 1);
        EXPECT_EQ(mdat->Finish(), -1);
    }  // a finished box is not patched again on destruction
    uint8_t header[8];
    ASSERT_TRUE(sink.Read(0, header, 8));
    EXPECT_EQ(mp4test::be32(header), 8u);
    EXPECT_EQ(mp4test::be32(header + 4), FourCC("mdat"));
    ::munmap(region, chunk);
}

TEST(Mp4OutputFile, WritesAtExactPositionsBeyondTwoAndFourGiB) {
    mp4test::TempDir dir;
    const std::string path = dir.file("big.mp4");
    // Cut to 32 bits, at2 would turn negative as a signed value and at4 would become 5, so a
    // narrowed offset anywhere on the way to the disk shows up in the reads below.
    const int64_t at2 = (int64_t(1) << 31) + 3, at4 = (int64_t(1) << 32) + 5;
    {
        CMuxOutputFile file(path.c_str());
        ASSERT_TRUE(file.IsOpen());
        EXPECT_EQ(file.Append("head", 4), 0);
        EXPECT_EQ(file.WriteAt(at4, "FOUR", 4), 0);
        EXPECT_EQ(file.WriteAt(at2, "TWO", 3), 0);
        EXPECT_EQ(file.WriteAt(1, "E", 1), 0);  // a patch back at the start
        EXPECT_EQ(file.Append("tail", 4), 0);   // appends go to the running length, not the cursor
        // Size counts appended bytes, 4 + 4, and ignores how far WriteAt reached. The file on disk
        // is much longer, at4 + 4 bytes, as the fstat check confirms.
        EXPECT_EQ(file.Size(), 8);
    }
    const int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    char buf[8] = {};
    EXPECT_EQ(::pread(fd, buf, 8, 0), 8);
    EXPECT_EQ(std::string(buf, 8), "hEadtail");
    EXPECT_EQ(::pread(fd, buf, 3, at2), 3);
    EXPECT_EQ(std::string(buf, 3), "TWO");
    EXPECT_EQ(::pread(fd, buf, 4, at4), 4);
    EXPECT_EQ(std::string(buf, 4), "FOUR");
    struct stat st;
    ASSERT_EQ(::fstat(fd, &st), 0);
    EXPECT_EQ(st.st_size, at4 + 4);
    ::close(fd);
}

TEST(Mp4OutputFile, KeepsTheTenMarksTruncatedTo32Bits) {
    // Marks are plain bookkeeping, so they can be tested with no file behind them; the ten
    // appended bytes still advance the length the marks are relative to.
    CMuxOutputFile file(nullptr);
    file.Append("0123456789", 10);
    const uint32_t tags[] = {FourCC("widt"), FourCC("heig"), FourCC("mdat"), FourCC("av_w"),
                             FourCC("av_h"), FourCC("av_1"), FourCC("av_2"), FourCC("av_3"),
                             FourCC("sps_"), FourCC("pps_")};
    // Tag i is marked i bytes before the end, which gives ten different values from 10 down to 1,
    // so two tags sharing a slot would be noticed.
    for (int i = 0; i < 10; ++i) EXPECT_EQ(file.SetMark(tags[i], -i), 0);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(file.Mark(tags[i]), uint32_t(10 - i)) << mp4test::fourcc(tags[i]);
    // A tag outside the ten is accepted with 0, as a failure would be no help to the caller's box,
    // but nothing is kept and it reads back as 0.
    EXPECT_EQ(file.SetMark(FourCC("xxxx"), 0), 0);
    EXPECT_EQ(file.Mark(FourCC("xxxx")), 0u);
    // The position is 10 - 11 = -1, which reads back as 0xFFFFFFFF once cut to an unsigned 32-bit
    // value.
    file.SetMark(FourCC("mdat"), -11);
    EXPECT_EQ(file.Mark(FourCC("mdat")), 0xFFFFFFFFu);
}

TEST(Mp4OutputFile, WithoutAPathEverythingSucceedsAndNothingIsWritten) {
    mp4test::TempDir dir;
    CMuxOutputFile file(nullptr);
    EXPECT_FALSE(file.IsOpen());
    // Declared after the file, so it is destroyed before it; a box must not outlive the sink it
    // writes to.
    AtomPtr box = OpenAtom(&file, FourCC("moov"));
    EXPECT_EQ(box->AppendZeros(100), 0);
    EXPECT_EQ(box->Finish(), 0);
    EXPECT_EQ(file.Size(), 108);
    EXPECT_EQ(file.WriteAt(4, "x", 1), 0);
}

TEST(Mp4OutputFile, DoesNotFollowALinkPlantedAtThePath) {
    mp4test::TempDir dir;
    const std::string victim = dir.file("victim.txt");
    const std::string link = dir.file("debug_capture_video.mp4");
    {
        FILE* f = std::fopen(victim.c_str(), "wb");
        std::fputs("keep me", f);
        std::fclose(f);
    }
    ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
    // Has to exist before the file is constructed, because the refusal is logged while opening.
    kbtest::RecordingLogger logs;
    {
        CMuxOutputFile file(link.c_str());
        EXPECT_FALSE(file.IsOpen());
        EXPECT_EQ(file.Append("overwrite", 9), 0);  // the recording goes on, writing nothing
    }
    // Read after the block has closed the file, so that even a late, buffered write would show up
    // in the victim's contents.
    const std::vector<uint8_t> kept = mp4test::readFile(victim);
    EXPECT_EQ(std::string(kept.begin(), kept.end()), "keep me");
    EXPECT_TRUE(logs.contains("CMuxOutputFile: cannot create"));
}

TEST(Mp4OutputFile, AFailingWriteIsLoggedOnceAndStillReportsSuccess) {
    // /dev/full opens normally but fails writes with "no space left on device". Where the system
    // lacks it the test is skipped, not failed.
    if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
    kbtest::RecordingLogger logs;
    {
        CMuxOutputFile file("/dev/full");
        ASSERT_TRUE(file.IsOpen());
        std::vector<uint8_t> block(64 * 1024, 0x55);
        for (int i = 0; i < 8; ++i) {
            EXPECT_EQ(file.Append(block.data(), int32_t(block.size())), 0);
            EXPECT_EQ(file.WriteAt(0, "size", 4), 0);  // a patch: seek back, flushing the buffer
        }
        // The length advances by the full 8 * 65536 = 524288 bytes though the device stored none
        // of them, so box sizes and offsets stay consistent after a failure.
        EXPECT_EQ(file.Size(), 8 * 64 * 1024);
    }
    // Eight appends and eight patches hit the full device, yet one line is logged. The logger
    // outlives the file, so a complaint made while closing would be caught by the next check too.
    EXPECT_EQ(logs.matching("CMuxOutputFile: write of").size(), 1u);
    EXPECT_TRUE(logs.matching("closing failed").empty());
}

}  // namespace

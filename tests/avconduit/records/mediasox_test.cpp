// The mediaSox encoding itself: buffer growth, the writer's and the reader's
// rules, and the container rules every record relies on.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "avconduit/mediasox/marshallable.h"
#include "record_test_util.h"

namespace {

using namespace rvtransfer::mediaSox;
using mrtest::bytes;
using mrtest::hex;

// Copies the bytes this Pack wrote itself. When the buffer held bytes before, or a reserve was
// asked for, those lie in front of p.data() and are left out, so tests that need them read the
// buffer directly.
std::string packed(const Pack& p) { return std::string(p.data(), p.size()); }

// ---- BlockBuffer ---------------------------------------------------------

struct CountingAllocator {
    // Both members are static, so every SmallBuffer in the program shares them. A test that
    // compares the count has to set it to 0 first.
    static int allocations;
    static bool failNext;
    static void* ordered_malloc(size_t n) {
        // The refusal works once: the flag is cleared before the null return, so the allocation
        // after it succeeds again. A refused request is not counted.
        if (failNext) {
            failNext = false;
            return nullptr;
        }
        ++allocations;
        return std::malloc(n);
    }
    static void ordered_free(void* p) { std::free(p); }
};
int CountingAllocator::allocations = 0;
bool CountingAllocator::failNext = false;

// Small blocks and a small limit show the same rules as 4096 x 65536.
using SmallBuffer = BasicBlockBuffer<CountingAllocator, 16, 4>;

// Appends chunks whose running totals are 0, 1, 16, 17, 33, 41, 49 and 56 bytes. Capacity is
// counted in 16-byte blocks, so 17 bytes need 2 blocks and 49 need 4. A growth policy that doubled
// would already show 4 blocks at 33 bytes, where 3 are expected.
TEST(BlockBufferTest, GrowsToExactlyTheBlocksTheBytesNeed) {
    struct Step {
        size_t append;
        size_t blocksAfter;
        int allocationsAfter;
    };
    // 0 bytes: no block; 1..16 one; 17 two (no doubling); up to the 4-block limit.
    const std::vector<Step> steps = {{0, 0, 0}, {1, 1, 1},  {15, 1, 1}, {1, 2, 2},
                                     {16, 3, 3}, {8, 3, 3}, {8, 4, 4},  {7, 4, 4}};
    CountingAllocator::allocations = 0;
    SmallBuffer buffer;
    std::string expected;
    char next = 'a';
    for (const Step& step : steps) {
        // Each step uses the next letter, so a chunk that is lost, repeated or moved during growth
        // shows up in the final comparison. The empty first step uses up 'a'.
        const std::string chunk(step.append, next++);
        ASSERT_TRUE(buffer.append(chunk.data(), chunk.size())) << step.append;
        expected += chunk;
        EXPECT_EQ(buffer.capacity(), step.blocksAfter);
        // An append that fits in the blocks already held must not allocate, which is why the count
        // stays the same at totals 16, 41 and 56.
        EXPECT_EQ(CountingAllocator::allocations, step.allocationsAfter);
    }
    // The bytes in use survive every move to a larger area.
    EXPECT_EQ(std::string(buffer.data(), buffer.size()), expected);
}

// With 10 bytes in use, the limit of 4 x 16 = 64 leaves room for 54 more. A request for 55 is
// plainly too large. SIZE_MAX - 5 is the subtle one: added to 10 it wraps round to 4, so a check
// on the bare sum would accept it.
TEST(BlockBufferTest, RefusalsLeaveTheBufferAsItWas) {
    SmallBuffer buffer;
    ASSERT_TRUE(buffer.append("0123456789", 10));
    const char* area = buffer.data();
    // Past the limit, and sizes that would wrap the total.
    for (size_t n : {size_t(55), size_t(SIZE_MAX), size_t(SIZE_MAX - 5)}) {
        EXPECT_FALSE(buffer.increase_capacity(n)) << n;
        EXPECT_EQ(buffer.data(), area);
        EXPECT_EQ(buffer.size(), 10u);
        EXPECT_EQ(buffer.capacity(), 1u);
    }
    EXPECT_TRUE(buffer.increase_capacity(54));  // exactly the limit
    // Set after the first buffer has done its growing, so that the refusal hits the first
    // allocation of the other buffer.
    CountingAllocator::failNext = true;
    SmallBuffer other;
    EXPECT_FALSE(other.append("x", 1));
    EXPECT_EQ(other.data(), nullptr);
    EXPECT_EQ(other.capacity(), 0u);
    // Asking for no extra bytes succeeds even with no area at all, because nothing has to be
    // allocated for it.
    EXPECT_TRUE(other.increase_capacity(0));
}

TEST(BlockBufferTest, RealLimitIs65536BlocksOf4096) {
    EXPECT_EQ(BlockBuffer::kBlockBytes, 4096u);
    EXPECT_EQ(BlockBuffer::kLimitBlocks, 65536u);
    BlockBuffer buffer;
    // The size check comes before any allocation, so data() is still null afterwards. The limit is
    // 4096 x 65536 = 268435456 bytes.
    EXPECT_FALSE(buffer.increase_capacity(BlockBuffer::kLimitBytes + 1));
    EXPECT_EQ(buffer.data(), nullptr);
    Pack p(buffer);
    p.push_uint8(1);
    EXPECT_EQ(buffer.capacity(), 1u);  // the first write takes one block
}

// Two 32-bit values leave 8 bytes in use. Setting the length to 9 would expose a byte nobody
// wrote, so it is refused. Setting it to 0 keeps the block, and the next Pack writes over the old
// bytes without another allocation.
TEST(BlockBufferTest, LengthMaySetBackForReuseButNotForward) {
    BlockBuffer buffer;
    {
        Pack p(buffer);
        p.push_uint32(1).push_uint32(2);
    }
    EXPECT_FALSE(buffer.resize(9));
    EXPECT_TRUE(buffer.resize(0));
    Pack again(buffer);
    again.push_uint16(0xBEEF);
    EXPECT_EQ(hex(packed(again)), "efbe");
    EXPECT_EQ(buffer.capacity(), 1u);
}

// ---- Pack ----------------------------------------------------------------

TEST(PackTest, ValuesAreLittleEndianAtTheirWidth) {
    BlockBuffer buffer;
    Pack p(buffer);
    // The operator for text writes a 16-bit count before the characters, here 0200 for "ab".
    p << uint32_t(7) << std::string("ab");
    EXPECT_EQ(hex(packed(p)), "07000000" "0200" "6162");

    BlockBuffer all;
    Pack q(all);
    q << true << false << uint8_t(0xAB) << uint16_t(0x1234) << int32_t(-2)
      << uint64_t(0x0102030405060708ull);
    // push_bytes writes no count, so the reader must know the length by other means, and a null
    // pointer with length 0 adds nothing. push_varstr32 writes a 32-bit count, 01000000 for "z".
    q.push_bytes("xy", 2).push_bytes(nullptr, 0).push_varstr32("z", 1);
    EXPECT_EQ(hex(packed(q)), "01" "00" "ab" "3412" "feffffff" "0807060504030201" "7879"
                              "01000000" "7a");
    EXPECT_FALSE(q.error());
}

// 65535 is the largest value the 16-bit count can hold. One character more is not cut to fit: the
// text goes out with count 0 and the flag is set. The record keeps its layout, so the number 9
// follows right behind the empty text.
TEST(PackTest, TextOf65535IsWholeAndOf65536IsEmptyWithTheFlag) {
    const std::string longest(65535, 'x');
    BlockBuffer a;
    Pack ok(a);
    ok << longest << uint32_t(9);
    EXPECT_FALSE(ok.error());
    EXPECT_EQ(ok.size(), 2u + 65535u + 4u);
    EXPECT_EQ(hex(packed(ok).substr(0, 2)), "ffff");

    BlockBuffer b;
    Pack over(b);
    over << std::string(65536, 'x') << uint32_t(9);  // the rest is still written
    EXPECT_TRUE(over.error());
    EXPECT_EQ(hex(packed(over)), "0000" "09000000");
}

TEST(PackTest, ReserveLeavesZeroBytesInFrontOfItsOwnOutput) {
    BlockBuffer buffer;
    buffer.append("hd", 2);
    // The buffer already holds "hd", so the 3 reserved bytes take offsets 2 to 4 and the Pack's
    // own output starts at offset 5.
    Pack p(buffer, 3);
    p.push_uint8(5);
    EXPECT_EQ(hex(std::string(buffer.data(), buffer.size())), "6864" "000000" "05");
    EXPECT_EQ(hex(packed(p)), "05");
}

TEST(PackTest, RefusedGrowthSkipsThatValueAndFlagsTheRecord) {
    BlockBuffer buffer;
    // Two bytes short of the 256 MiB limit.
    Pack p(buffer, BlockBuffer::kLimitBytes - 2);
    ASSERT_FALSE(p.error());
    // Four bytes do not fit in the last two, and no half of the value is written. The following
    // 16-bit value then lands where this one would have started, so the flag is what tells a
    // caller that the record has a gap.
    p.push_uint32(0xAAAAAAAA);  // refused, skipped
    EXPECT_TRUE(p.error());
    p.push_uint16(0x0102);  // still fits
    EXPECT_EQ(hex(packed(p)), "0201");
    EXPECT_EQ(buffer.size(), BlockBuffer::kLimitBytes);
}

// ---- Unpack --------------------------------------------------------------

TEST(UnpackTest, ShortFixedReadYieldsZeroAndConsumesNothing) {
    const std::string three = bytes("01 02 03");
    Unpack up(three.data(), three.size());
    EXPECT_EQ(up.pop_uint32(), 0u);
    EXPECT_TRUE(up.error());
    EXPECT_EQ(up.size(), 3u);
    // The failed 32-bit read left the position at the first byte, so this read takes 01 02 as
    // 0x0201 and the next takes 03.
    EXPECT_EQ(up.pop_uint16(), 0x0201u);  // a narrower read still succeeds
    EXPECT_EQ(up.pop_uint8(), 3u);
    EXPECT_EQ(up.pop_uint64(), 0u);
}

TEST(UnpackTest, TextRules) {
    struct Case {
        const char* name;
        std::string input;
        std::string text;
        bool error;
        size_t left;
    };
    // The last column tells two failures apart. A count that is cut is a failed fixed read and
    // stays unread, so "05" leaves 1 byte. A count that is whole but too large hands over the
    // bytes that exist and leaves 0.
    const std::vector<Case> cases = {
        {"whole", bytes("0300 616263 ff"), "abc", false, 1},
        {"empty", bytes("0000"), "", false, 0},
        {"count above the bytes takes what is there", bytes("0500 6162"), "ab", true, 0},
        {"forged 0xffff count", bytes("ffff 61"), "a", true, 0},
        {"count itself cut", bytes("05"), "", true, 1},
        {"nothing", "", "", true, 0},
    };
    for (const Case& c : cases) {
        Unpack up(c.input.data(), c.input.size());
        // A value that is already there shows that a failed read also replaces the target, here
        // with an empty text.
        std::string text = "old";
        up >> text;
        EXPECT_EQ(text, c.text) << c.name;
        EXPECT_EQ(up.error(), c.error) << c.name;
        EXPECT_EQ(up.size(), c.left) << c.name;
    }
    // The count ffff is valid when 65535 bytes really follow, so the reader has to judge a count
    // by the bytes left and not by its size.
    const std::string longest = bytes("ffff") + std::string(65535, 'y');
    Unpack up(longest.data(), longest.size());
    std::string text;
    up.pop_varstr(text);
    EXPECT_EQ(text.size(), 65535u);
    EXPECT_FALSE(up.error());

    const std::string forged32 = bytes("ffffffff 6162");
    Unpack up32(forged32.data(), forged32.size());
    up32.pop_varstr32(text);
    EXPECT_EQ(text, "ab");
    EXPECT_TRUE(up32.error());
}

TEST(UnpackTest, AnyNonZeroByteIsTrueAndIsWrittenBackAsOne) {
    const std::string input = bytes("02 00 ff");
    Unpack up(input.data(), input.size());
    // Each variable starts as the opposite of what the input should give, so a read that left its
    // target alone would be noticed.
    bool a = false, b = true, c = false;
    up >> a >> b >> c;
    EXPECT_TRUE(a);
    EXPECT_FALSE(b);
    EXPECT_TRUE(c);
    BlockBuffer buffer;
    Pack p(buffer);
    p << a << b << c;
    EXPECT_EQ(hex(packed(p)), "010001");
}

TEST(UnpackTest, NullBytesOfLengthZeroReadAsEmpty) {
    Unpack up(nullptr, 0);
    std::string text;
    up >> text;
    EXPECT_TRUE(up.error());
    EXPECT_EQ(text, "");
}

// ---- Lists and maps ------------------------------------------------------

// A list item with a text and a number, like the library's device records.
struct Item : Marshallable {
    std::string name;
    uint32_t value = 0;
    // The two methods must name the fields in the same order, since the bytes carry no field
    // names. An Item with "a" and 1 becomes 0100 61 01000000.
    void marshal(Pack& p) const override { p << name << value; }
    void unmarshal(Unpack& up) override { up >> name >> value; }
};

// Reading stops after the first item that sets the flag, and that item is kept. In the row with
// count 3, "b" is read, its value has just 2 of 4 bytes and becomes 0, and no third item is made.
// So a forged count of ffffffff adds one empty item, not four billion. A count that is itself cut
// gives no item.
TEST(ContainerTest, ListRules) {
    struct Case {
        const char* name;
        std::string input;
        std::vector<std::pair<std::string, uint32_t>> items;
        bool error;
    };
    const std::vector<Case> cases = {
        {"two items", bytes("02000000 0100 61 01000000 0100 62 02000000"), {{"a", 1}, {"b", 2}}, false},
        {"empty", bytes("00000000"), {}, false},
        // The items present, then the partly read one, then the flag.
        {"count above the items", bytes("03000000 0100 61 01000000 0100 62 0200"),
         {{"a", 1}, {"b", 0}}, true},
        {"forged count, no items", bytes("ffffffff"), {{"", 0}}, true},
        {"forged count, one item", bytes("ffffffff 0100 61 01000000"), {{"a", 1}, {"", 0}}, true},
        {"count cut", bytes("020000"), {}, true},
    };
    for (const Case& c : cases) {
        Unpack up(c.input.data(), c.input.size());
        std::vector<Item> items;
        up >> items;
        // Item has no comparison of its own, so the fields are copied into pairs, which can be
        // compared and printed.
        std::vector<std::pair<std::string, uint32_t>> got;
        for (const Item& item : items) got.emplace_back(item.name, item.value);
        EXPECT_EQ(got, c.items) << c.name;
        EXPECT_EQ(up.error(), c.error) << c.name;
    }
}

// A repeated key is no error: the second pair is read in full, 14000000 included, and then dropped
// in favour of the stored 10. A forged count ends as it does for lists, with one entry from failed
// reads, here key 0 with value 0.
TEST(ContainerTest, MapRules) {
    struct Case {
        const char* name;
        std::string input;
        std::map<uint32_t, uint32_t> entries;
        bool error;
    };
    const std::vector<Case> cases = {
        {"ascending", bytes("02000000 01000000 0a000000 02000000 14000000"), {{1, 10}, {2, 20}}, false},
        {"repeated key keeps the first value",
         bytes("02000000 01000000 0a000000 01000000 14000000"), {{1, 10}}, false},
        {"forged count", bytes("ffffffff 01000000 0a000000"), {{1, 10}, {0, 0}}, true},
        {"value cut", bytes("01000000 05000000 0a00"), {{5, 0}}, true},
        {"count cut", bytes("01"), {}, true},
    };
    for (const Case& c : cases) {
        Unpack up(c.input.data(), c.input.size());
        std::map<uint32_t, uint32_t> entries;
        up >> entries;
        EXPECT_EQ(entries, c.entries) << c.name;
        EXPECT_EQ(up.error(), c.error) << c.name;
    }
    // Written in ascending key order whatever the insertion order was.
    std::map<uint16_t, uint16_t> stats;
    // The larger key goes in first, so the expected bytes hold only if writing follows the order
    // of the map.
    stats[3] = 30;
    stats[1] = 10;
    BlockBuffer buffer;
    Pack p(buffer);
    p << stats;
    EXPECT_EQ(hex(packed(p)), "02000000" "0100" "0a00" "0300" "1e00");
}

TEST(MarshallableTest, BaseTraceSaysItIsNotImplemented) {
    Item item;
    std::ostringstream out;
    item.trace(out);
    // Item does not override trace, so this is the base class text. It is compared letter by
    // letter, spelling included.
    EXPECT_EQ(out.str(), "trace Marshallable [ not immplement ]");
}

}  // namespace

/*
 * Checks DateTime's conversions between a millisecond count, calendar fields and text, then
 * StringUtil's hex, number, version and UUID helpers. DateTime takes its count as uint64_t but is
 * expected to read it as signed, so times before 1970 are passed as large unsigned values. The
 * time zone test changes TZ for the whole process and reloads the zone at its end. The UUID layout
 * test takes a version 1 UUID apart and compares its time with DateTime's clock.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <regex>
#include <set>
#include <thread>

#include "keelbase/date_time.h"
#include "keelbase/string_util.h"
#include "support/temp_data_dir.h"

using namespace RV;

TEST(DateTimeTest, FieldsFromUnixTime) {
    struct Case {
        const char* name;
        uint64_t unixMs;
        uint32_t y, mo, d, h, mi, s, ms;
    };
    // The cast of -1 gives 2^64 - 1, which must read as one millisecond before 1970. 1709251199999
    // is the last millisecond of 29 February, where a leap year mistake would show as 1 March.
    const Case cases[] = {
        {"epoch", 0, 1970, 1, 1, 0, 0, 0, 0},
        {"leap day", 1709251199999ull, 2024, 2, 29, 23, 59, 59, 999},
        {"one ms before the epoch", static_cast<uint64_t>(-1), 1969, 12, 31, 23, 59, 59, 999},
        {"2038 and beyond", 4102444800000ull, 2100, 1, 1, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        const DateTime t(c.unixMs);
        EXPECT_EQ(t.year(), c.y) << c.name;
        EXPECT_EQ(t.month(), c.mo) << c.name;
        EXPECT_EQ(t.day(), c.d) << c.name;
        EXPECT_EQ(t.hour(), c.h) << c.name;
        EXPECT_EQ(t.minute(), c.mi) << c.name;
        EXPECT_EQ(t.second(), c.s) << c.name;
        EXPECT_EQ(t.millisecond(), c.ms) << c.name;
        EXPECT_EQ(t.unixTimestampMillisec(), c.unixMs) << c.name;
        // The field constructor gives the same instant back.
        EXPECT_EQ(DateTime(c.y, c.mo, c.d, c.h, c.mi, c.s, c.ms).unixTimestampMillisec(), c.unixMs)
            << c.name;
    }
}

TEST(DateTimeTest, ArithmeticAndComparison) {
    EXPECT_EQ(DateTime(1000) - DateTime(3000), -2000);
    const DateTime before = DateTime(0) + (-1);
    EXPECT_EQ(before.toString(0), "1969-12-31 23:59:59.999");
    EXPECT_TRUE(DateTime(1) < DateTime(2));
    EXPECT_TRUE(DateTime(5) == DateTime(5));
    DateTime copy(7);
    copy = DateTime(1709251199999ull);
    EXPECT_EQ(copy.day(), 29u);
}

TEST(DateTimeTest, Texts) {
    const DateTime epoch(0);
    // The argument is an offset in hours from UTC that applies to the text alone. It carries
    // through the date: 23:59:59.999 on 29 February plus one hour is 1 March 00:59:59.999.
    EXPECT_EQ(epoch.toString(8), "1970-01-01 08:00:00.000");
    EXPECT_EQ(epoch.toShortString(0), "01-01 00:00:00.000");
    EXPECT_EQ(epoch.toStringSecond(-5), "1969-12-31 19:00:00");
    EXPECT_EQ(epoch.hour(), 0u);  // the object itself does not move
    EXPECT_EQ(DateTime(1709251199999ull).toString(1), "2024-03-01 00:59:59.999");
}

namespace {
constexpr uint64_t kMaxMs = static_cast<uint64_t>(INT64_MAX);
constexpr uint64_t kMinMs = static_cast<uint64_t>(INT64_MIN);
constexpr uint32_t kMax32 = UINT32_MAX;
}  // namespace

// Fields the C runtime's conversion cannot take, or whose instant does not
// fit the millisecond count, give the conversion's failure value: second -1,
// plus the millisecond.
TEST(DateTimeTest, ExtremeFieldsGiveTheConversionFailureValue) {
    struct Case {
        const char* name;
        uint32_t y, mo, d, h, mi, s, ms;
        uint64_t unixMs;
    };
    // Failure gives -1 s, or -1000 ms, and the millisecond field is still added: with 5 the count
    // is -995. The millisecond range ends in August 292278994, so 1 January of that year fits and
    // the same day of the next does not. Month 13 of 2023 rolls over to 1 January 2024.
    const Case cases[] = {
        {"every field at its maximum", kMax32, kMax32, kMax32, kMax32, kMax32, kMax32, kMax32,
         static_cast<uint64_t>(-1000 + int64_t{kMax32})},
        {"year past the C runtime's int", kMax32, 1, 1, 0, 0, 0, 5, static_cast<uint64_t>(-995)},
        {"year past the millisecond range", 292278995, 1, 1, 0, 0, 0, 5, static_cast<uint64_t>(-995)},
        {"month past int", 2024, kMax32, 1, 0, 0, 0, 0, static_cast<uint64_t>(-1000)},
        {"day past int", 2024, 1, kMax32, 0, 0, 0, 0, static_cast<uint64_t>(-1000)},
        {"hour past int", 2024, 1, 1, kMax32, 0, 0, 0, static_cast<uint64_t>(-1000)},
        {"minute past int", 2024, 1, 1, 0, kMax32, 0, 0, static_cast<uint64_t>(-1000)},
        {"second past int", 2024, 1, 1, 0, 0, kMax32, 0, static_cast<uint64_t>(-1000)},
        // Within range the C runtime normalises, as for any other overflowing field.
        {"millisecond at its maximum", 1970, 1, 1, 0, 0, 0, kMax32, kMax32},
        {"last year in the millisecond range", 292278994, 1, 1, 0, 0, 0, 0, 9223372017129600000ull},
        {"month 13", 2023, 13, 1, 0, 0, 0, 0, 1704067200000ull},
    };
    for (const Case& c : cases) {
        const DateTime t(c.y, c.mo, c.d, c.h, c.mi, c.s, c.ms);
        EXPECT_EQ(t.unixTimestampMillisec(), c.unixMs) << c.name;
        // The fields are kept as given.
        EXPECT_EQ(t.year(), c.y) << c.name;
        EXPECT_EQ(t.millisecond(), c.ms) << c.name;
    }
}

// A text whose shifted instant leaves the signed millisecond range shows the
// fields of a time that cannot be broken down: all zero.
TEST(DateTimeTest, TextsOfExtremeInstants) {
    struct Case {
        const char* name;
        uint64_t unixMs;
        int16_t hours;
        const char* full;
        const char* shortText;
        const char* second;
    };
    // 32767 hours are 117961200000 ms and take the latest instant past INT64_MAX, while one hour
    // back only turns 07:12 into 06:12.
    const Case cases[] = {
        {"latest instant", kMaxMs, 0, "292278994-08-17 07:12:55.807", "08-17 07:12:55.807",
         "292278994-08-17 07:12:55"},
        {"latest instant shifted forward", kMaxMs, INT16_MAX, "0000-00-00 00:00:00.000",
         "00-00 00:00:00.000", "0000-00-00 00:00:00"},
        {"latest instant shifted back", kMaxMs, -1, "292278994-08-17 06:12:55.807",
         "08-17 06:12:55.807", "292278994-08-17 06:12:55"},
        {"earliest instant", kMinMs, 0, "-292275055-05-16 16:47:04.192", "05-16 16:47:04.192",
         "-292275055-05-16 16:47:04"},
        {"earliest instant shifted back", kMinMs, INT16_MIN, "0000-00-00 00:00:00.000",
         "00-00 00:00:00.000", "0000-00-00 00:00:00"},
    };
    for (const Case& c : cases) {
        const DateTime t(c.unixMs);
        EXPECT_EQ(t.toString(c.hours), c.full) << c.name;
        EXPECT_EQ(t.toShortString(c.hours), c.shortText) << c.name;
        EXPECT_EQ(t.toStringSecond(c.hours), c.second) << c.name;
    }
}

// A sum outside the signed millisecond range is an instant that cannot be
// broken down: fields 0. The unix time keeps its unsigned 64-bit sum, so the
// difference still gives the added milliseconds back.
TEST(DateTimeTest, AddingPastTheMillisecondRange) {
    struct Case {
        const char* name;
        uint64_t unixMs;
        int32_t ms;
        bool broken;
    };
    const Case cases[] = {
        {"latest plus the most", kMaxMs, INT32_MAX, true},
        {"latest plus one", kMaxMs, 1, true},
        {"earliest minus the most", kMinMs, INT32_MIN, true},
        {"earliest minus one", kMinMs, -1, true},
        {"latest minus the most", kMaxMs, INT32_MIN, false},
        {"earliest plus the most", kMinMs, INT32_MAX, false},
    };
    for (const Case& c : cases) {
        const DateTime base(c.unixMs);
        const DateTime sum = base + c.ms;
        // Going through int64_t first extends the sign, so adding -1 becomes adding 2^64 - 1 and
        // the unsigned sum wraps. The earliest instant minus one thus has the same count as the
        // latest instant; only the zero fields tell them apart.
        EXPECT_EQ(sum.unixTimestampMillisec(), c.unixMs + static_cast<uint64_t>(int64_t{c.ms}))
            << c.name;
        EXPECT_EQ(sum - base, c.ms) << c.name;
        if (c.broken) {
            EXPECT_EQ(sum.year(), 0u) << c.name;
            EXPECT_EQ(sum.month(), 0u) << c.name;
            EXPECT_EQ(sum.day(), 0u) << c.name;
            EXPECT_EQ(sum.millisecond(), 0u) << c.name;
        } else {
            // A sum that stays in range must match a DateTime built straight from the same count.
            // The month check rules out that both failed and agree on zeros.
            const DateTime direct(sum.unixTimestampMillisec());
            EXPECT_EQ(sum.year(), direct.year()) << c.name;
            EXPECT_NE(sum.month(), 0u) << c.name;
            EXPECT_EQ(sum.toString(0), direct.toString(0)) << c.name;
        }
    }
}

TEST(DateTimeTest, CurrentTimeZoneInWholeHours) {
    struct Case {
        const char* tz;
        int hours;
    };
    // POSIX TZ strings count hours west of Greenwich, so CST-8 lies 8 hours east. Half hours are
    // cut toward zero: +5:30 gives 5, and -3:30 gives -3 rather than -4.
    const Case cases[] = {
        {"UTC0", 0}, {"CST-8", 8}, {"EST5", -5}, {"IST-5:30", 5}, {"NPT-5:45", 5}, {"NST3:30", -3},
    };
    for (const Case& c : cases) {
        vltest::ScopedEnv env("TZ", std::string(c.tz));
        EXPECT_EQ(DateTime::currentTimeZone(), c.hours) << c.tz;
    }
    // The C library keeps the zone it last read until tzset looks at TZ again; the last ScopedEnv
    // has ended by now.
    tzset();
}

TEST(DateTimeTest, NowFollowsTheSystemClock) {
    const uint64_t before = static_cast<uint64_t>(time(nullptr)) * 1000;
    const uint64_t now = DateTime::currentTimeMillis();
    const DateTime dt = DateTime::now();
    EXPECT_GE(now, before);
    EXPECT_LT(now - before, 2000u);
    EXPECT_GE(dt.unixTimestampMillisec(), now);
}

TEST(StringUtilTest, HexTexts) {
    const uint8_t bytes[] = {0x0A, 0xFF};
    EXPECT_EQ(StringUtil::bytes2HexString(bytes, 2), "0A FF ");
    EXPECT_EQ(StringUtil::bytes2SimpleHexString(bytes, 2), "0AFF");
    EXPECT_EQ(StringUtil::bytes2HexString(nullptr, 2), "NULL");
    // A null pointer gives NULL even with length 0, while a valid pointer with length 0 gives an
    // empty text.
    EXPECT_EQ(StringUtil::bytes2SimpleHexString(nullptr, 0), "NULL");
    EXPECT_EQ(StringUtil::bytes2HexString(bytes, 0), "");
}

TEST(StringUtilTest, NumberTexts) {
    EXPECT_EQ(StringUtil::int2String(-42), "-42");
    EXPECT_EQ(StringUtil::long2String(-9000000000LL), "-9000000000");
    EXPECT_EQ(StringUtil::string2Bytes("A1"), (std::vector<uint8_t>{'A', '1'}));
    struct Case {
        const char* text;
        long value;
    };
    // For 1a, 59 is 1 * 10 + ('a' - '0'), that is 10 + 49. 4294967297 is 2^32 + 1, of which 32
    // bits keep 1.
    const Case cases[] = {
        {"-12", -12}, {"1a", 59}, {"", 0}, {"0", 0}, {"2147483647", 2147483647}, {"4294967297", 1},
    };
    for (const Case& c : cases) EXPECT_EQ(StringUtil::string2Int(c.text), c.value) << c.text;
}

TEST(StringUtilTest, VersionArrays) {
    struct Case {
        const char* text;
        uint8_t maxCount;
        std::vector<uint8_t> expected;
    };
    // Every run of digits is one entry, whatever separates the runs, and keeps its low 8 bits: 300
    // - 256 = 44. At most maxCount entries are stored, so 1.2.3.4.5 with 3 ends at 3.
    const Case cases[] = {
        {"1.2.30", 4, {1, 2, 30}},
        {"ver10-beta7", 4, {10, 7}},
        {"1.2.300", 4, {1, 2, 44}},
        {"1.2.3.4.5", 3, {1, 2, 3}},
        {"no digits", 4, {}},
        {"1.2", 0, {}},
        // Runs too long for an int keep their low 8 bits instead of throwing.
        // (99999999999999999999 mod 256 = 255.)
        {"99999999999999999999.1", 4, {255, 1}},
    };
    for (const Case& c : cases) {
        // 0xEE is none of the expected values, so a write just past the count shows up. With
        // maxCount at most 4, out[count] stays inside the array.
        uint8_t out[8] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
        const uint8_t count = StringUtil::versionStr2Arr(c.text, out, c.maxCount);
        ASSERT_EQ(count, c.expected.size()) << c.text;
        for (size_t i = 0; i < c.expected.size(); ++i) EXPECT_EQ(out[i], c.expected[i]) << c.text;
        // Nothing past what was stored is touched.
        EXPECT_EQ(out[count], 0xEE) << c.text;
    }
    EXPECT_EQ(StringUtil::versionStr2Arr("1.2", nullptr, 4), 0);
}

TEST(StringUtilTest, UuidLayout) {
    // The third group starts with the version, 1. The fourth starts with the variant bits 10;
    // allowing just 8 and 9 there also keeps the top bit of the 14-bit clock field at 0.
    const std::regex layout("[0-9a-f]{8}-[0-9a-f]{4}-1[0-9a-f]{3}-[89][0-9a-f]{3}-[0-9a-f]{12}");
    const std::string a = StringUtil::getUUIDString();
    const std::string b = StringUtil::getUUIDString();
    ASSERT_TRUE(std::regex_match(a, layout)) << a;
    ASSERT_TRUE(std::regex_match(b, layout)) << b;
    EXPECT_NE(a.substr(19, 4), b.substr(19, 4));  // clock field
    EXPECT_EQ(a.substr(24), b.substr(24));          // node
    // The lowest bit of the first node byte marks a multicast address, so a node with it set
    // cannot equal a network card's own address.
    EXPECT_EQ(std::stoi(a.substr(24, 2), nullptr, 16) & 1, 1);

    // The time fields carry 100 ns intervals since 1582-10-15.
    const uint64_t low = std::stoull(a.substr(0, 8), nullptr, 16);
    const uint64_t mid = std::stoull(a.substr(9, 4), nullptr, 16);
    const uint64_t high = std::stoull(a.substr(14, 4), nullptr, 16) & 0x0FFF;
    const uint64_t stamp = (high << 48) | (mid << 32) | low;
    // Moves the start from 1582 to 1970, then divides by the 10000 intervals in a millisecond.
    const uint64_t unixMs = (stamp - 0x01B21DD213814000ull) / 10000;
    const uint64_t now = DateTime::currentTimeMillis();
    EXPECT_LE(unixMs, now);
    EXPECT_LT(now - unixMs, 5000u);
}

TEST(StringUtilTest, UuidsFromConcurrentCallersAreWellFormed) {
    const std::regex layout("[0-9a-f]{8}-[0-9a-f]{4}-1[0-9a-f]{3}-[89][0-9a-f]{3}-[0-9a-f]{12}");
    // Sized before the threads start, so no element moves while they run; each thread appends to
    // its own list, which needs no lock.
    std::vector<std::vector<std::string>> results(8);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < results.size(); ++t) {
        threads.emplace_back([&results, t] {
            for (int i = 0; i < 300; ++i) results[t].push_back(StringUtil::getUUIDString());
        });
    }
    for (auto& t : threads) t.join();
    std::set<std::string> nodes;
    for (const auto& list : results) {
        for (const auto& id : list) {
            ASSERT_TRUE(std::regex_match(id, layout)) << id;
            nodes.insert(id.substr(24));
        }
    }
    // All 2400 UUIDs must share one node, even when the first calls race to create it.
    EXPECT_EQ(nodes.size(), 1u);
}

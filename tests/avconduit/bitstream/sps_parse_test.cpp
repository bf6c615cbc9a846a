// parseSps over SPS units written field by field: crop units per chroma
// format, scaling lists with contents, VUI timing, and the limits that keep a
// peer's unit from wrapping sizes or running long.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "annexb_test_util.h"
#include "avconduit/bitstream/h26x_bitstream.h"
#include "keelbase/log.h"

namespace RVMediaLibrary {
namespace {

using bitstream_test::Bytes;
using bitstream_test::SpsFields;
using bitstream_test::writeSps;

// Lines logged while the object lives.
class LogLines : public RV::Logger {
public:
    // Puts this object between the logging layer and the test. The level goes to debug before the
    // logger is attached, so no line is lost to a stricter level set earlier in the run.
    LogLines() {
        m_oldLevel = RV::Log::getLogLevel();
        RV::Log::setLogLevel(RV::LOG_LEVEL_DEBUG);
        RV::Log::setLogger(this);
        RV::Log::enableLogFile(true);
    }
    // Undoes the constructor's steps in reverse. The logger pointer has to be cleared before
    // m_lines and m_mutex go away, or a later log call would reach a dead object.
    ~LogLines() override {
        RV::Log::enableLogFile(false);
        RV::Log::setLogger(nullptr);
        RV::Log::setLogLevel(m_oldLevel);
    }
    // Joins the tag and the text with one space, which is the form the expectations compare
    // against. Going through c_str() drops whatever follows a NUL byte in the message.
    void log(const char* tag, RV::LogLevel, std::string& message, uint8_t, long) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.push_back(std::string(tag) + " " + message.c_str());
    }
    // Returns a copy, so the caller can go on reading it after the lock is released while more
    // lines arrive.
    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lines;
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_lines;  // guarded by m_mutex
    int m_oldLevel = 0;
};

// One row of the table. Bend edits a default SpsFields, so a row spells out only what differs from
// it. The three numbers are compared only when ok is true; refused rows leave them at 0.
struct SpsCase {
    const char* name;
    std::function<void(SpsFields&)> bend;
    bool ok;
    int32_t width, height, frameRate;
};

// A flat-ish 4x4 list and an 8x8 list with steep steps, so the deltas use
// long Exp-Golomb codes and wrap around 256.
bitstream_test::ScalingList list4() { return {6, 13, 20, 28, 13, 20, 28, 32, 20, 28, 32, 37, 28, 32, 37, 42}; }
// Runs 1, 255, 3, 255, 5 and so on over 64 entries. No entry is 0, because in H.264 a next scale
// of zero ends the list early and the remaining entries would not be coded.
bitstream_test::ScalingList list8() {
    bitstream_test::ScalingList l;
    for (int i = 0; i < 64; ++i) l.push_back(i % 2 ? 255 : 1 + i);
    return l;
}

// Built once on first use and shared: FieldsToPictureSize checks the results,
// EveryTruncationOfEveryUnit cuts the same units short. A row added here is therefore covered by
// both.
const std::vector<SpsCase>& spsCases() {
    static const std::vector<SpsCase> cases = {
        {"1080p, 120x68 macroblocks, bottom crop 4", [](SpsFields& f) {
             // A progressive 4:2:0 crop unit is 2 lines, so 4 units take 8 lines off 68 * 16 =
             // 1088 and leave 1080.
             f.crop = true;
             f.cropBottom = 4;
         }, true, 1920, 1080, 0},
        {"baseline profile has no chroma fields", [](SpsFields& f) {
             // A parser that read chroma fields for profile 66 would be out of step with the bits
             // after them. The size proves it is not: 40 * 16 = 640 and 30 * 16 = 480.
             f.profile = 66;
             f.widthMbsMinus1 = 39;
             f.heightMapUnitsMinus1 = 29;
         }, true, 640, 480, 0},
        {"interlaced 4:2:0 crops in units of 4 lines", [](SpsFields& f) {
             // With frame_mbs_only off, a map unit covers two macroblock rows: 34 * 2 * 16 = 1088
             // lines. The crop unit doubles as well, so 2 units of 4 lines leave 1080.
             f.frameMbsOnly = 0;
             f.heightMapUnitsMinus1 = 33;
             f.crop = true;
             f.cropBottom = 2;
         }, true, 1920, 1080, 0},
        {"4:2:2 crops 2 across and 1 down", [](SpsFields& f) {
             // Chroma is halved across but not down: 1920 - 5 * 2 = 1910 and 1088 - 8 = 1080.
             f.profile = 122;
             f.chromaFormat = 2;
             f.crop = true;
             f.cropRight = 5;
             f.cropBottom = 8;
         }, true, 1910, 1080, 0},
        {"4:4:4 crops 1 by 1", [](SpsFields& f) {
             // Four different amounts show that both sides of each axis are summed: 1920 - (1 + 2)
             // = 1917 and 1088 - (3 + 4) = 1081.
             f.profile = 244;
             f.chromaFormat = 3;
             f.crop = true;
             f.cropLeft = 1;
             f.cropRight = 2;
             f.cropTop = 3;
             f.cropBottom = 4;
         }, true, 1917, 1081, 0},
        {"monochrome interlaced crops 1 by 2", [](SpsFields& f) {
             // Without chroma the unit is one luma sample across, and interlacing alone makes it 2
             // lines down: 1920 - 3 = 1917 and 1088 - 4 * 2 = 1080.
             f.chromaFormat = 0;
             f.frameMbsOnly = 0;
             f.heightMapUnitsMinus1 = 33;
             f.crop = true;
             f.cropRight = 3;
             f.cropBottom = 4;
         }, true, 1917, 1080, 0},
        {"scaling lists with contents, then timing", [](SpsFields& f) {
             // The timing sits behind the lists in the bitstream, so a list read one bit too long
             // or too short spoils the frame rate. Read correctly, 60 ticks a second at two per
             // frame give 30.
             f.scalingMatrix = true;
             f.scalingLists = {list4(), {}, list4(), list4(), {}, list4(), list8(), list8()};
             f.vui = true;
             f.timing = true;
             f.timeScale = 60;
         }, true, 1920, 1088, 30},
        {"4:4:4 with twelve scaling lists", [](SpsFields& f) {
             // Chroma format 3 carries twelve lists where the other formats carry eight: six of
             // 4x4 first, then six of 8x8. Stopping at eight would leave the timing unreadable.
             f.profile = 244;
             f.chromaFormat = 3;
             f.scalingMatrix = true;
             f.scalingLists = std::vector<bitstream_test::ScalingList>(12, list8());
             for (int i = 0; i < 6; ++i) f.scalingLists[i] = list4();
             f.vui = true;
             f.timing = true;
             f.timeScale = 120;
         }, true, 1920, 1088, 60},
        {"POC type 1 with a 255-frame cycle", [](SpsFields& f) {
             // The longest cycle accepted; 256 is refused further down.
             f.pocType = 1;
             f.pocCycle = 255;
         }, true, 1920, 1088, 0},
        {"a frame lasts two ticks", [](SpsFields& f) {
             f.vui = true;
             f.timing = true;
             // 60000 / (2 * 1001) is 29.97, and the fraction is cut off instead of rounded.
             f.unitsInTick = 1001;
             f.timeScale = 60000;
         }, true, 1920, 1088, 29},
        {"variable-rate flag halves it too", [](SpsFields& f) {
             f.vui = true;
             f.timing = true;
             f.fixedFrameRate = 0;
         }, true, 1920, 1088, 25},
        {"extended SAR before the timing", [](SpsFields& f) {
             f.vui = true;
             f.aspectIdc = 255;
             f.timing = true;
         }, true, 1920, 1088, 25},
        {"a zero tick gives no frame rate", [](SpsFields& f) {
             f.vui = true;
             f.timing = true;
             // The tick is the divisor, so zero has to be caught before dividing. The unit itself
             // stays valid and keeps its size.
             f.unitsInTick = 0;
             f.timeScale = 50;
         }, true, 1920, 1088, 0},
        {"largest tick rate", [](SpsFields& f) {
             f.vui = true;
             f.timing = true;
             f.timeScale = 0xffffffff;
             f.fixedFrameRate = 0;
         }, true, 1920, 1088, 1073741823},
        {"1055 macroblocks a side", [](SpsFields& f) {
             // The largest side accepted: 1055 * 16 = 16880. One macroblock more is refused below.
             f.widthMbsMinus1 = 1054;
             f.heightMapUnitsMinus1 = 1054;
         }, true, 16880, 16880, 0},
        {"crop one unit short of the width", [](SpsFields& f) {
             f.crop = true;
             // 959 units of 2 samples remove 1918 of 1920 columns. A width of 2 is the smallest a
             // 4:2:0 crop can leave.
             f.cropLeft = 959;
         }, true, 2, 1088, 0},

        {"not an SPS header", [](SpsFields& f) { f.header = 0x68; }, false, 0, 0, 0},
        {"POC cycle of 256", [](SpsFields& f) {
             f.pocType = 1;
             f.pocCycle = 256;
         }, false, 0, 0, 0},
        // Would be four billion reads without the cycle limit.
        {"POC cycle of 2^32 - 1, unit cut short", [](SpsFields& f) {
             f.pocType = 1;
             f.pocCycle = 0xffffffffull;
             f.cutAfterPocCycle = true;
         }, false, 0, 0, 0},
        {"width of 1056 macroblocks", [](SpsFields& f) { f.widthMbsMinus1 = 1055; }, false, 0, 0, 0},
        {"width of 2^32 macroblocks", [](SpsFields& f) { f.widthMbsMinus1 = 0xffffffffull; }, false, 0, 0, 0},
        {"interlaced height of 2 x 528 macroblocks", [](SpsFields& f) {
             // 528 map units would pass as a progressive height. The limit must be applied after
             // doubling, where they become 1056 macroblock rows.
             f.frameMbsOnly = 0;
             f.heightMapUnitsMinus1 = 527;
         }, false, 0, 0, 0},
        {"crop equal to the width", [](SpsFields& f) {
             f.crop = true;
             // Neither side is too large alone. Together they are 960 units of 2, exactly the 1920
             // columns, which would leave a width of 0.
             f.cropLeft = 480;
             f.cropRight = 480;
         }, false, 0, 0, 0},
        {"crop equal to the height", [](SpsFields& f) {
             f.crop = true;
             f.cropBottom = 544;
         }, false, 0, 0, 0},
        {"crop of 2^32 units", [](SpsFields& f) {
             f.crop = true;
             // Doubled in 32 bits this wraps to minus 2 and would pass for a tiny crop, so the sum
             // needs wider arithmetic or an earlier limit.
             f.cropTop = 0xffffffffull;
         }, false, 0, 0, 0},
    };
    return cases;
}

TEST(ParseSps, FieldsToPictureSize) {
    for (const SpsCase& c : spsCases()) {
        SpsFields fields;
        c.bend(fields);
        const Bytes sps = writeSps(fields);
        SpsInfo info;
        info.width = -7;  // left alone on failure
        ASSERT_EQ(parseSps(sps.data(), static_cast<int32_t>(sps.size()), &info), c.ok) << c.name;
        if (!c.ok) {
            EXPECT_EQ(info.width, -7) << c.name;
            continue;
        }
        EXPECT_EQ(info.width, c.width) << c.name;
        EXPECT_EQ(info.height, c.height) << c.name;
        EXPECT_EQ(info.frameRate, c.frameRate) << c.name;
        EXPECT_EQ(info.profile, fields.profile) << c.name;
        EXPECT_EQ(info.level, fields.level) << c.name;
    }
}

// The unit is well formed apart from its cycle length, so the one line expected can only come from
// that check.
TEST(ParseSps, RefusalIsLoggedWithItsReason) {
    LogLines log;
    SpsFields fields;
    fields.pocType = 1;
    fields.pocCycle = 300;
    const Bytes sps = writeSps(fields);
    SpsInfo info;
    EXPECT_FALSE(parseSps(sps.data(), static_cast<int32_t>(sps.size()), &info));
    const std::vector<std::string> lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "RV_MEDIA parseSps failed: pic order count cycle above 255");
}

TEST(ParseSps, EmptyOrMissingInputFails) {
    // The low five bits of 0x67 are 7, the SPS unit type, so none of these calls can be refused
    // for a wrong type.
    const uint8_t header = 0x67;
    SpsInfo info;
    EXPECT_FALSE(parseSps(nullptr, 4, &info));
    EXPECT_FALSE(parseSps(&header, 0, &info));
    EXPECT_FALSE(parseSps(&header, 1, nullptr));
}

// Every prefix of every unit in the table: a unit cut anywhere reads as zero
// bits from there on and must neither read past its end nor hang. (ASan
// watches the reads in the sanitizer build.)
TEST(ParseSps, EveryTruncationOfEveryUnit) {
    for (const SpsCase& c : spsCases()) {
        SpsFields fields;
        c.bend(fields);
        const Bytes sps = writeSps(fields);
        // Runs from an empty unit up to and including the whole one.
        for (size_t cut = 0; cut <= sps.size(); ++cut) {
            const std::unique_ptr<uint8_t[]> copy(new uint8_t[cut + 1]);
            std::copy(sps.begin(), sps.begin() + static_cast<long>(cut), copy.get());
            SpsInfo info;
            // Success is allowed here, since a cut near the end can still leave every needed field
            // readable. What must hold is that success never comes with an empty picture.
            if (parseSps(copy.get(), static_cast<int32_t>(cut), &info)) {
                EXPECT_GT(info.width, 0) << c.name << " cut at " << cut;
                EXPECT_GT(info.height, 0) << c.name << " cut at " << cut;
            }
        }
    }
}

}  // namespace
}  // namespace RVMediaLibrary

// The bitstream readers on streams that the ffmpeg CLI encodes at test time
// with libx264 and libx265, checked against what ffprobe reads from the same
// files.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <sstream>

#include "annexb_test_util.h"
#include "avconduit/bitstream/h26x_bitstream.h"
#include "support/temp_data_dir.h"

namespace RVMediaLibrary {
namespace {

using bitstream_test::Bytes;
using bitstream_test::concat;
using bitstream_test::findTool;
using bitstream_test::readBytes;
using bitstream_test::runTool;
using bitstream_test::splitUnits;

// Runs the two tools in a temporary directory that is new for each test, since gtest builds a
// fixture object per test. encode() returns the stream's bytes and also leaves the file under its
// name, which is the name probe() needs afterwards. Tests then compare what the readers find in
// the bytes with what ffprobe says about the file.
class FfmpegStreams : public ::testing::Test {
protected:
    void SetUp() override {
        m_ffmpeg = findTool("ffmpeg");
        m_ffprobe = findTool("ffprobe");
        // A fatal failure in SetUp keeps the test body from running, so no test starts a tool with
        // an empty path.
        ASSERT_FALSE(m_ffmpeg.empty()) << "ffmpeg is missing (scripts/setup installs it)";
        ASSERT_FALSE(m_ffprobe.empty()) << "ffprobe is missing (scripts/setup installs it)";
    }

    // Encodes `frames` frames of the test pattern to a raw Annex-B file.
    Bytes encode(const std::string& name, const std::string& source, const std::vector<std::string>& codecArgs,
                 int frames = 1) {
        // Order matters to ffmpeg: options before -i describe the input, those after it the
        // output, and the output file comes last. -nostdin stops it from reading the test's own
        // input.
        std::vector<std::string> args = {"-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i", source,
                                         "-frames:v", std::to_string(frames)};
        args.insert(args.end(), codecArgs.begin(), codecArgs.end());
        args.push_back(m_dir.file(name));
        runTool(m_ffmpeg, args);
        return readBytes(m_dir.file(name));
    }

    // ffprobe's view of the first video stream: key=value per line.
    std::map<std::string, std::string> probe(const std::string& name) {
        const std::string out = runTool(m_ffprobe, {"-v", "error", "-select_streams", "v:0", "-show_entries",
                                                    "stream=width,height,profile,level,r_frame_rate", "-of",
                                                    "default=noprint_wrappers=1", m_dir.file(name)});
        std::map<std::string, std::string> fields;
        std::istringstream lines(out);
        std::string line;
        while (std::getline(lines, line)) {
            // Splits at the first equals sign, so "r_frame_rate=25/1" gives the key r_frame_rate
            // and the value 25/1. When the run failed there are no lines and the map is empty; the
            // tests' at() calls then throw and fail the test.
            const size_t eq = line.find('=');
            if (eq != std::string::npos) fields[line.substr(0, eq)] = line.substr(eq + 1);
        }
        return fields;
    }

    vltest::TempDir m_dir{"h26x"};
    std::string m_ffmpeg;
    std::string m_ffprobe;
};

int h264Type(const Bytes& unit) {
    // The third byte is 1 in a three-byte start code and 0 in a four-byte one. The unit must hold
    // at least three bytes, which is true of whatever splitUnits returns.
    const size_t header = unit[2] == 1 ? 3 : 4;
    // The type is in the low five bits: 0x67 gives 7 (SPS) and 0x65 gives 5 (IDR slice). A start
    // code with nothing after it gives -1, which matches no type.
    return unit.size() > header ? unit[header] & 0x1f : -1;
}

int h265Type(const Bytes& unit) {
    const size_t header = unit[2] == 1 ? 3 : 4;
    // H.265 keeps the type one bit higher and six bits wide: 0x42 gives 33, an SPS.
    return unit.size() > header ? (unit[header] >> 1) & 0x3f : -1;
}

// The result points into `units`, so the vector must outlive it and must not be changed meanwhile.
const Bytes* firstOfType(const std::vector<Bytes>& units, int type, int (*typeOf)(const Bytes&)) {
    for (const Bytes& u : units) {
        if (typeOf(u) == type) return &u;
    }
    return nullptr;
}

// Gives the form extractSps returns, so the two can be compared byte for byte.
Bytes withoutStartCode(const Bytes& unit) { return Bytes(unit.begin() + (unit[2] == 1 ? 3 : 4), unit.end()); }

int profileIdc(const std::string& name) {
    // ffprobe prints a profile name while the SPS carries a number. A name missing here gives -1,
    // so the comparison fails and the message shows the name.
    static const std::map<std::string, int> ids = {
        {"Constrained Baseline", 66}, {"Main", 77}, {"High", 100}, {"High 10", 110},
        {"High 4:2:2", 122}, {"High 4:4:4 Predictive", 244},
    };
    const auto it = ids.find(name);
    return it == ids.end() ? -1 : it->second;
}

// floor(num/den) of ffprobe's "num/den".
int32_t truncatedRate(const std::string& rational) {
    const size_t slash = rational.find('/');
    // "30000/1001" is about 29.97 and gives 29. Without a slash, substr takes the whole text and
    // the denominator is 1; "0/0" gives 0 instead of a division by zero.
    const double num = std::stod(rational.substr(0, slash));
    const double den = slash == std::string::npos ? 1 : std::stod(rational.substr(slash + 1));
    return den == 0 ? 0 : static_cast<int32_t>(std::floor(num / den));
}

struct X264Case {
    const char* name;
    std::string source;
    std::vector<std::string> args;
};

TEST_F(FfmpegStreams, ParseSpsAgreesWithFfprobe) {
    // One value per coefficient, 16 for a 4x4 list and 64 for an 8x8 list. The 8x8 values 8 + (i *
    // 37) % 200 start 8, 45, 82 and stay within 8..207, so none is 0 and each fits a byte.
    std::string l4 = "6,13,20,28,13,20,28,32,20,28,32,37,28,32,37,42";
    std::string l8;
    for (int i = 0; i < 64; ++i) l8 += (i ? "," : "") + std::to_string(8 + (i * 37) % 200);
    const std::vector<X264Case> cases = {
        {"1920x1080 crop", "testsrc=size=1920x1080:rate=25", {"-pix_fmt", "yuv420p"}},
        {"854x480", "testsrc=size=854x480:rate=30", {"-pix_fmt", "yuv420p"}},
        {"interlaced 1920x1080", "testsrc=size=1920x1080:rate=25",
         {"-pix_fmt", "yuv420p", "-flags", "+ildct+ilme", "-x264-params", "interlaced=1"}},
        {"High 4:2:2", "testsrc=size=854x480:rate=25", {"-pix_fmt", "yuv422p"}},
        {"High 4:4:4 odd size", "testsrc=size=851x479:rate=25", {"-pix_fmt", "yuv444p"}},
        {"custom scaling matrix", "testsrc=size=640x360:rate=24",
         {"-pix_fmt", "yuv420p", "-x264-params", "cqm4i=" + l4 + ":cqm4p=" + l4 + ":cqm8i=" + l8 + ":cqm8p=" + l8}},
        {"VUI frame rate 30000/1001", "testsrc=size=320x240:rate=30000/1001", {"-pix_fmt", "yuv420p"}},
        {"VUI frame rate 60", "testsrc=size=320x240:rate=60", {"-pix_fmt", "yuv420p"}},
    };
    int index = 0;
    for (const X264Case& c : cases) {
        // Files are numbered because case names hold spaces and one holds a slash, which would be
        // taken for a directory.
        const std::string file = "x264_" + std::to_string(index++) + ".h264";
        std::vector<std::string> args = {"-c:v", "libx264"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        // Forces a raw Annex-B file, which is what both splitUnits and the readers expect.
        args.insert(args.end(), {"-f", "h264"});
        const Bytes stream = encode(file, c.source, args);
        ASSERT_FALSE(stream.empty()) << c.name;
        const auto probed = probe(file);

        // The SPS and PPS lead the stream, inside the window.
        int32_t spsLength = 0;
        const std::unique_ptr<uint8_t[]> sps =
            extractSps(stream.data(), static_cast<int32_t>(stream.size()), &spsLength);
        ASSERT_NE(sps, nullptr) << c.name;
        const std::vector<Bytes> units = splitUnits(stream);
        // splitUnits has no search window and shares no code with extractSps, so it serves as an
        // independent answer to where the SPS is.
        const Bytes* spsUnit = firstOfType(units, 7, h264Type);
        ASSERT_NE(spsUnit, nullptr) << c.name;
        EXPECT_EQ(Bytes(sps.get(), sps.get() + spsLength), withoutStartCode(*spsUnit)) << c.name;

        SpsInfo info;
        ASSERT_TRUE(parseSps(sps.get(), spsLength, &info)) << c.name;
        // Sizes that are not multiples of 16 depend on cropping: 1080 lines need 68 macroblock
        // rows, or 1088 lines, with 8 cropped away. The odd 851x479 works only in 4:4:4, where the
        // crop unit is a single sample.
        EXPECT_EQ(std::to_string(info.width), probed.at("width")) << c.name;
        EXPECT_EQ(std::to_string(info.height), probed.at("height")) << c.name;
        EXPECT_EQ(info.profile, profileIdc(probed.at("profile"))) << c.name << ": " << probed.at("profile");
        EXPECT_EQ(std::to_string(info.level), probed.at("level")) << c.name;
        // The reader gives a whole number of frames per second, so ffprobe's fraction is cut down
        // the same way before comparing.
        EXPECT_EQ(info.frameRate, truncatedRate(probed.at("r_frame_rate"))) << c.name;
    }
}

// An x264 stream cut into units and put back together in the order the
// receive path sees in a key frame, without the SEI that pushes the slice out
// of the window.
TEST_F(FfmpegStreams, H264KeyFrameAndParameterSets) {
    // Two frames are enough: the first is the IDR picture, and with no B-frames and a key frame
    // interval of 25 the second is an inter picture, which supplies the type 1 unit.
    const Bytes stream =
        encode("ip.h264", "testsrc=size=640x360:rate=25", {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-g", "25",
                                                           "-bf", "0", "-f", "h264"},
               2);
    const std::vector<Bytes> units = splitUnits(stream);
    const Bytes* sps = firstOfType(units, 7, h264Type);
    const Bytes* pps = firstOfType(units, 8, h264Type);
    const Bytes* idr = firstOfType(units, 5, h264Type);
    const Bytes* inter = firstOfType(units, 1, h264Type);
    // These pointers are dereferenced from here on, so a missing unit has to stop the test.
    ASSERT_TRUE(sps && pps && idr && inter);

    const Bytes keyFrame = concat({*sps, *pps, *idr});
    const auto n = [](const Bytes& b) { return static_cast<int32_t>(b.size()); };
    EXPECT_TRUE(isH264KeyFrame(keyFrame.data(), n(keyFrame)));
    EXPECT_EQ(h264FrameType(keyFrame.data(), n(keyFrame)), 4);
    const std::unique_ptr<ParameterSets> sets = findParameterSetsH264(keyFrame.data(), n(keyFrame));
    ASSERT_NE(sets, nullptr);
    // findParameterSetsH264 keeps the start codes, while extractSps further down returns the SPS
    // without one.
    EXPECT_EQ(Bytes(sets->data.get(), sets->data.get() + sets->length), concat({*sps, *pps}));
    int32_t spsLength = 0;
    const std::unique_ptr<uint8_t[]> spsOnly = extractSps(keyFrame.data(), n(keyFrame), &spsLength);
    ASSERT_NE(spsOnly, nullptr);
    EXPECT_EQ(Bytes(spsOnly.get(), spsOnly.get() + spsLength), withoutStartCode(*sps));

    // An inter slice alone, with no parameter sets in front, must give a negative answer from all
    // three functions.
    EXPECT_FALSE(isH264KeyFrame(inter->data(), n(*inter)));
    EXPECT_EQ(h264FrameType(inter->data(), n(*inter)), 1);
    EXPECT_EQ(findParameterSetsH264(inter->data(), n(*inter)), nullptr);

    // x264's first access unit as it comes: its SEI (the encoder's settings
    // text) is long enough that the IDR starts past byte 200.
    size_t idrAt = 0;
    for (const Bytes& u : units) {
        // firstOfType returned an address inside `units`, so comparing addresses finds that very
        // unit. idrAt ends up as the byte offset of the IDR's start code.
        if (&u == idr) break;
        idrAt += u.size();
    }
    // The length of the settings text is up to the encoder, so this part runs only if the IDR
    // really lies past the window. With no slice in sight the two functions differ: not a key
    // frame, yet frame type 4.
    if (idrAt >= 200) {
        EXPECT_FALSE(isH264KeyFrame(stream.data(), n(stream)));
        EXPECT_EQ(h264FrameType(stream.data(), n(stream)), 4);
    }
}

// x265 starts a closed GOP that has leading pictures with IDR_W_RADL; the
// first picture of the stream has none and is IDR_N_LP. Both access units are
// taken as they stand in the stream (the info SEI is off).
TEST_F(FfmpegStreams, H265KeyFrameAndParameterSets) {
    // Eight frames with a key frame interval of 5 put IDR pictures at frames 0 and 5, the two
    // access units needed below.
    const Bytes stream = encode("k.hevc", "testsrc=size=320x240:rate=25",
                                {"-pix_fmt", "yuv420p", "-c:v", "libx265", "-x265-params",
                                 "log-level=error:keyint=5:min-keyint=5:scenecut=0:bframes=2:radl=2:open-gop=0:info=0",
                                 "-f", "hevc"},
                                8);
    const std::vector<Bytes> units = splitUnits(stream);
    const auto n = [](const Bytes& b) { return static_cast<int32_t>(b.size()); };
    std::vector<size_t> idrAt;
    // Starts at 3 because each candidate is checked against the three units before it, which must
    // be VPS (32), SPS (33) and PPS (34) in that order.
    for (size_t k = 3; k < units.size(); ++k) {
        const int t = h265Type(units[k]);
        if ((t == 19 || t == 20) && h265Type(units[k - 3]) == 32 && h265Type(units[k - 2]) == 33 &&
            h265Type(units[k - 1]) == 34) {
            idrAt.push_back(k);
        }
    }
    // Checked before idrAt is indexed. The two type checks after it make sure both kinds of IDR
    // are covered; an encoder that chose otherwise fails here instead of testing one kind twice.
    ASSERT_EQ(idrAt.size(), 2u);
    ASSERT_EQ(h265Type(units[idrAt[0]]), 20);  // IDR_N_LP
    ASSERT_EQ(h265Type(units[idrAt[1]]), 19);  // IDR_W_RADL

    for (size_t k : idrAt) {
        const Bytes keyFrame = concat({units[k - 3], units[k - 2], units[k - 1], units[k]});
        EXPECT_TRUE(isH265KeyFrame(keyFrame.data(), n(keyFrame))) << "IDR type " << h265Type(units[k]);
        const std::unique_ptr<ParameterSets> sets = findParameterSetsH265(keyFrame.data(), n(keyFrame));
        ASSERT_NE(sets, nullptr);
        // The expected bytes are the three sets with their start codes, ending where the IDR unit
        // begins.
        EXPECT_EQ(Bytes(sets->data.get(), sets->data.get() + sets->length),
                  concat({units[k - 3], units[k - 2], units[k - 1]}));
    }

    // Type 1 is TRAIL_R, an ordinary inter picture that carries no parameter sets.
    const Bytes* trail = firstOfType(units, 1, h265Type);
    ASSERT_NE(trail, nullptr);
    EXPECT_FALSE(isH265KeyFrame(trail->data(), n(*trail)));
    EXPECT_EQ(findParameterSetsH265(trail->data(), n(*trail)), nullptr);
}

// x264 carries custom matrices in the PPS, so an SPS with scaling lists is
// written here and handed to ffprobe in front of x264's PPS and IDR slice:
// FFmpeg's own SPS reader must see the same size and rate.
TEST_F(FfmpegStreams, SpsWithScalingListsAgreesWithFfprobe) {
    const Bytes stream = encode("base.h264", "testsrc=size=640x360:rate=25",
                                {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-f", "h264"});
    const std::vector<Bytes> units = splitUnits(stream);
    const Bytes* pps = firstOfType(units, 8, h264Type);
    const Bytes* idr = firstOfType(units, 5, h264Type);
    ASSERT_TRUE(pps && idr);

    bitstream_test::SpsFields fields;
    fields.level = 30;
    // Same size as the encoded source: (39 + 1) * 16 = 640 wide and (22 + 1) * 16 = 368 high. A
    // bottom crop of 4 units of two lines each removes 8 and leaves 360.
    fields.widthMbsMinus1 = 39;
    fields.heightMapUnitsMinus1 = 22;
    fields.crop = true;
    fields.cropBottom = 4;
    fields.scalingMatrix = true;
    bitstream_test::ScalingList l8;
    // Alternates small values with 250 (4, 250, 6, 250, ...), so almost every delta falls outside
    // -128..127 and has to wrap.
    for (int i = 0; i < 64; ++i) l8.push_back(i % 2 ? 250 : 4 + i);
    // Eight lists, as 4:2:0 needs: six 4x4 and two 8x8. The empty ones are flagged present but
    // coded as "use the default", so both forms occur in one SPS.
    fields.scalingLists = {{6, 13, 20, 28, 13, 20, 28, 32, 20, 28, 32, 37, 28, 32, 37, 42}, {}, {}, {}, {}, {}, l8, {}};
    fields.vui = true;
    fields.timing = true;
    fields.unitsInTick = 1;
    fields.timeScale = 50;
    const Bytes sps = bitstream_test::writeSps(fields);
    // x264's own SPS is left out, so the size and rate ffprobe reports can come only from the SPS
    // written here. unit() adds its start code; the PPS and IDR still have theirs.
    const Bytes spliced = concat({bitstream_test::unit(sps), *pps, *idr});
    bitstream_test::writeFile(m_dir.file("spliced.h264"), spliced);
    const auto probed = probe("spliced.h264");

    SpsInfo info;
    // parseSps takes the unit from its header byte on, so it gets the bytes from before unit() was
    // applied.
    ASSERT_TRUE(parseSps(sps.data(), static_cast<int32_t>(sps.size()), &info));
    EXPECT_EQ(std::to_string(info.width), probed.at("width"));
    EXPECT_EQ(std::to_string(info.height), probed.at("height"));
    EXPECT_EQ(info.frameRate, truncatedRate(probed.at("r_frame_rate")));
}

}  // namespace
}  // namespace RVMediaLibrary

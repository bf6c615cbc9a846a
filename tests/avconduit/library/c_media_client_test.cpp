// A plain C host (public header only) joins the stand-in media host through
// the C interface, linked to libavconduit.so and loaded with dlopen: it gets
// the host's access units byte for byte in order, its audio and the link
// events, and nothing after media_engine_destroy; unloaded, it keeps no
// library thread and no library mapped.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "../bitstream/annexb_test_util.h"
#include "avconduit/mediasox/pack.h"
#include "avconduit/records/media_config_records.h"
#include "support/client_join.h"
#include "standin/annexb_frames.h"
#include "support/sanitizer_build.h"
#include "support/subprocess.h"
#include "support/temp_data_dir.h"

using namespace RVMediaLibrary;
using namespace std::chrono_literals;

namespace {

// Threads left in the C host once both libraries are unloaded: its main
// thread, and under ThreadSanitizer the runtime's own background thread.
constexpr int kHostThreadsAfterUnload = 1 + vltest::kSanitizerThreads;

// At 50 frames a second, 30 frames last 600 ms; encoding with "-g 10" puts a keyframe at least
// every 10 frames.
constexpr int kFrames = 30;
// The rate, width and height also stand as literals in the ffmpeg source string in encodeFile, so
// a change here must be made there too.
constexpr int kFps = 50;
constexpr int kWidth = 160;
constexpr int kHeight = 96;
constexpr char kToken[] = "c-host-token";

// Returns an empty list when ffmpeg is missing and leaves *path untouched; the caller's size
// assertion then ends the test before a host is started.
std::vector<vlstandin::AccessUnit> encodeFile(vltest::TempDir& dir, std::string* path) {
    const std::string ffmpeg = bitstream_test::findTool("ffmpeg");
    EXPECT_FALSE(ffmpeg.empty()) << "ffmpeg is missing (scripts/setup installs it)";
    if (ffmpeg.empty()) return {};
    *path = dir.file("stream.h264");
    // "-bf 0" rules out B-frames, so units are stored in display order. The test relies on this
    // when it expects pts to rise by one frame interval per unit.
    bitstream_test::runTool(ffmpeg, {"-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                                     "testsrc2=size=160x96:rate=50", "-frames:v", std::to_string(kFrames),
                                     "-pix_fmt", "yuv420p", "-c:v", "libx264", "-preset", "ultrafast", "-tune",
                                     "zerolatency", "-bf", "0", "-g", "10", "-f", "h264", *path});
    const auto bytes = bitstream_test::readBytes(*path);
    return vlstandin::splitAccessUnits(std::string(bytes.begin(), bytes.end()), false);
}

// The join record the client sends as event 103, as hex for the command line.
std::string joinHex(uint16_t port) {
    // The token must be the one passed to the host as --token, which is why both come from kToken.
    const MIEUploadConfig upload = vltest::clientJoin(port, kToken, kHeight);
    BlockBuffer buffer;
    Pack p(buffer);
    upload.marshal(p);
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (size_t i = 0; i < p.size(); ++i) {
        // Where char is signed, a byte of 0x80 or more would shift to a negative index into
        // digits. As unsigned, 0xA7 gives "a7".
        const auto b = static_cast<unsigned char>(p.data()[i]);
        hex += digits[b >> 4];
        hex += digits[b & 15];
    }
    return hex;
}

struct Recorded {
    struct Frame {
        uint32_t codec;
        uint64_t pts;
        std::string bytes;
    };
    std::vector<Frame> frames;
    size_t pcmBytes = 0;
    std::vector<std::pair<uint32_t, std::string>> events;
    bool complete = true;
};

// Parses the client's output file: a one-byte tag, then fixed-size fields in the machine's own
// byte order. V holds codec, 8-byte pts, length and data; L holds event type, length and payload.
// An unknown tag or a record cut short stops parsing with complete set to false, keeping what was
// read before it.
Recorded readRecords(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Recorded r;
    size_t at = 0;
    // Moves the read position only if n bytes remain, so a truncated field fails without reading
    // past the buffer and ends the && chain it stands in.
    auto take = [&](void* to, size_t n) {
        if (at + n > all.size()) return false;
        std::memcpy(to, all.data() + at, n);
        at += n;
        return true;
    };
    while (at < all.size()) {
        const char tag = all[at++];
        uint32_t a = 0, b = 0, c = 0;
        uint64_t pts = 0;
        if (tag == 'V' && take(&a, 4) && take(&pts, 8) && take(&b, 4) && at + b <= all.size()) {
            r.frames.push_back({a, pts, all.substr(at, b)});
            at += b;
        } else if (tag == 'A' && take(&a, 4) && take(&b, 4) && take(&c, 4)) {
            // An A record carries no samples, just three 4-byte numbers. The first is added as the
            // byte count; the other two are read to reach the next tag.
            r.pcmBytes += a;
        } else if (tag == 'L' && take(&a, 4) && take(&b, 4) && at + b <= all.size()) {
            r.events.push_back({a, all.substr(at, b)});
            at += b;
        } else {
            r.complete = false;
            break;
        }
    }
    return r;
}

// The dlopen flag picks more than how the library is loaded: it also selects the host's pattern
// mode with audio, and with it the looser set of checks at the end of the test.
struct ClientCase {
    const char* name;
    const char* program;
    bool dlopen;
};

class CMediaClientTest : public ::testing::TestWithParam<ClientCase> {};

TEST_P(CMediaClientTest, JoinsTheHostGetsItsMediaAndNothingAfterDestroy) {
    const ClientCase& c = GetParam();
    vltest::TempDir dir("c_media_client");
    std::string path;
    const auto frames = encodeFile(dir, &path);
    ASSERT_EQ(frames.size(), static_cast<size_t>(kFrames));

    // File mode sends the encoded file's units as they are; pattern mode
    // encodes a test pattern and sends Opus audio alongside.
    vltest::ProcessOptions hostOptions = vltest::withArgs(
        {c.dlopen ? std::string("--audio=1") : "--file=" + path, "--codec=h264", "--fps=" + std::to_string(kFps), "--width=" + std::to_string(kWidth),
         "--height=" + std::to_string(kHeight), "--appid=1001", "--uid=7", "--channel=room",
         std::string("--token=") + kToken});
    hostOptions.timeout = 120000ms;
    vltest::ChildProcess host(MEDIA_HOST_PATH, hostOptions);
    ASSERT_TRUE(host.waitForStderr("HOST PORT ", 10s)) << host.stderrSoFar();
    host.waitForStderr("\n", 1s);
    const std::string& err = host.stderrSoFar();
    // The label "HOST PORT " is 10 characters long, and stoul stops at the first character after
    // the digits.
    const auto port = static_cast<uint16_t>(std::stoul(err.substr(err.find("HOST PORT ") + 10)));

    const std::string out = dir.file("records.bin");
    vltest::ProcessOptions options;
    options.args = {joinHex(port), std::to_string(kFrames + 1), out};
    if (c.dlopen) options.args.push_back(vltest::binDir() + "/libavconduit.so");
    options.timeout = 120000ms;
    const auto result = vltest::runProcess(vltest::binDir() + "/" + c.program, options);
    // The host is stopped before the client's result is asserted, because a failed ASSERT returns
    // from the test at once.
    host.sendSignal(SIGTERM);
    host.wait(30000ms);
    ASSERT_FALSE(result.timedOut) << result.err;
    ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
    EXPECT_NE(result.out.find("send 11: 1, send 103: 1\n"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("after destroy: 0\n"), std::string::npos) << result.out;

    const Recorded r = readRecords(out);
    ASSERT_TRUE(r.complete);
    bool linkOk = false, status1 = false;
    for (const auto& e : r.events) {
        if (e.first == 4) linkOk = true;
        // The explicit length 4 is needed: built from the literal alone, the string would end at
        // the first zero byte and hold one byte instead of four.
        if (e.first == 12 && e.second == std::string("\x01\x00\x00\x00", 4)) status1 = true;
    }
    EXPECT_TRUE(linkOk);
    EXPECT_TRUE(status1);

    if (c.dlopen) {
        EXPECT_NE(result.out.find("unloaded: threads=" + std::to_string(kHostThreadsAfterUnload) +
                                  " avconduit=0 keelbase=0\n"),
                  std::string::npos)
            << result.out;
        // Pattern mode encodes its own pictures, so there are no reference bytes to compare; frame
        // count, codec and the presence of audio are checked instead.
        ASSERT_GE(r.frames.size(), static_cast<size_t>(kFrames));
        for (const auto& f : r.frames) EXPECT_EQ(f.codec, 7u);
        EXPECT_GT(r.pcmBytes, 0u) << "the host's Opus audio, decoded to PCM";
        return;
    }
    // The host's access units, in order and byte for byte, at their pts; a
    // parameter-set frame may come first.
    std::vector<Recorded::Frame> units;
    for (const auto& f : r.frames) {
        EXPECT_EQ(f.codec, 7u);
        // Skips frames only until the first encoded unit turns up. From then on each frame is
        // kept, so a lost, repeated or extra one shows as a wrong count or a mismatch below.
        if (units.empty() && f.bytes != frames[0].bytes) continue;
        units.push_back(f);
    }
    // Must be an ASSERT, since the loop indexes units up to kFrames - 1. If the first unit never
    // arrived, units is empty and the test ends here.
    ASSERT_EQ(units.size(), static_cast<size_t>(kFrames)) << host.stderrSoFar();
    for (int i = 0; i < kFrames; ++i) {
        SCOPED_TRACE(i);
        // Comparing inside EXPECT_TRUE keeps a failure from printing whole binary frames.
        EXPECT_TRUE(units[i].bytes == frames[i].bytes);
        // Expected pts are in milliseconds from 0 in steps of 20: unit 1 is at 20 and unit 29 at
        // 580.
        EXPECT_EQ(units[i].pts, static_cast<uint64_t>(i * 1000 / kFps));
    }
}

// The case name becomes the test name's suffix, so it must be unique and made of characters
// GoogleTest accepts there.
INSTANTIATE_TEST_SUITE_P(Hosts, CMediaClientTest,
                         ::testing::Values(ClientCase{"linked", "c_media_client", false},
                                           ClientCase{"dlopen", "c_media_client_dlopen", true}),
                         [](const ::testing::TestParamInfo<ClientCase>& info) { return std::string(info.param.name); });

}  // namespace

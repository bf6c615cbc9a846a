/*
 * Makes a short ffmpeg test clip, cuts it into access units, and reads what a media host child
 * process writes on stderr. A test encodes first, so that the host has a file to play and the test
 * has the same frames to compare with. The helpers for the child keep no state of their own: they
 * wait on the process and then search the stderr text it has gathered.
 */
#include "media_host_child.h"

#include <gtest/gtest.h>

#include "../bitstream/annexb_test_util.h"

using namespace std::chrono_literals;

namespace hosttest {

// Without ffmpeg this records a test failure and returns an empty path and no frames, so callers
// must check `frames` before they index it.
EncodedFile encodeTestStream(vltest::TempDir& dir, bool h265, int frames, int gop) {
    EncodedFile out;
    const std::string ffmpeg = bitstream_test::findTool("ffmpeg");
    EXPECT_FALSE(ffmpeg.empty()) << "ffmpeg is missing (scripts/setup installs it)";
    if (ffmpeg.empty()) return out;
    out.path = dir.file(h265 ? "stream.h265" : "stream.h264");
    std::vector<std::string> args = {"-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                                     "testsrc2=size=" + std::to_string(kWidth) + "x" + std::to_string(kHeight) +
                                         ":rate=" + std::to_string(kFps),
                                     "-frames:v", std::to_string(frames), "-pix_fmt", "yuv420p"};
    if (h265) {
        // Equal keyint and min-keyint with scene cuts off pin the key frames: gop 10 over 40
        // frames puts them at 0, 10, 20 and 30. Without B-frames, the file order is also the
        // display order.
        args.insert(args.end(), {"-c:v", "libx265", "-preset", "ultrafast", "-x265-params",
                                 "keyint=" + std::to_string(gop) + ":min-keyint=" + std::to_string(gop) +
                                     ":bframes=0:scenecut=0:log-level=error",
                                 "-f", "hevc", out.path});
    } else {
        args.insert(args.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-bf", "0",
                                 "-sc_threshold", "0", "-g", std::to_string(gop), "-f", "h264", out.path});
    }
    bitstream_test::runTool(ffmpeg, args);
    const auto bytes = bitstream_test::readBytes(out.path);
    out.frames = vlstandin::splitAccessUnits(std::string(bytes.begin(), bytes.end()), h265);
    return out;
}

uint16_t hostPort(vltest::ChildProcess& host) {
    if (!host.waitForStderr("HOST PORT ", 10s)) return 0;
    host.waitForStderr("\n", 1s);
    const std::string& err = host.stderrSoFar();
    // "HOST PORT " is 10 characters long, and stoul stops at the first non-digit, so "HOST PORT
    // 5004\n" gives 5004.
    return static_cast<uint16_t>(std::stoul(err.substr(err.find("HOST PORT ") + 10)));
}

const std::string& hostLines(vltest::ChildProcess& host) {
    host.waitForStderr("\x01", 100ms);
    return host.stderrSoFar();
}

size_t countOf(const std::string& text, const std::string& needle) {
    size_t n = 0;
    // The search resumes one character after each match, so overlapping matches count: "aa" is
    // found twice in "aaa".
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

}  // namespace hosttest

/*
 * Builds encoded test streams by running the ffmpeg command line up to three times per spec: a
 * test pattern to raw pictures, those to an elementary stream, and that stream back to raw
 * pictures. Each step reads a file an earlier one wrote, so their order matters. The stream is
 * then split into packets with libavformat, and the results are kept in a process-wide map. Both
 * the map and the files on disk are looked up by the spec's name alone, so specs that differ in
 * any setting need different names.
 */
#include "decode_fixture.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sys/stat.h>

#include "support/subprocess.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
}

namespace decodetest {

namespace {

// Opening at the end makes tellg() the file size, so the buffer is allocated once. A file that
// can't be opened gives an empty buffer and no test failure here.
Bytes readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary | std::ios::ate);
    if (!f) return {};
    Bytes out(static_cast<size_t>(f.tellg()));
    f.seekg(0);
    f.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()));
    return out;
}

// An empty file counts as absent, so it is made again.
bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && st.st_size > 0;
}

// Runs ffmpeg into a private temporary name, then renames it into place.
bool makeFile(const std::string& path, std::vector<std::string> args) {
    if (exists(path)) return true;
    // The process id keeps parallel test processes from writing the same temporary file; threads
    // of one process are kept apart by the lock in fixture().
    const std::string tmp = path + ".tmp." + std::to_string(::getpid());
    // The output must come last, after the options that apply to it. A name such as x.h264.tmp.123
    // has no extension ffmpeg can map to a format, so callers must pass -f.
    args.push_back(tmp);
    vltest::ProcessOptions o;
    o.args = std::move(args);
    o.timeout = std::chrono::milliseconds(120000);
    const auto r = vltest::runProcess("/usr/bin/ffmpeg", o);
    if (r.exitCode != 0) {
        ADD_FAILURE() << "ffmpeg failed for " << path << ": " << r.err;
        ::unlink(tmp.c_str());
        return false;
    }
    return ::rename(tmp.c_str(), path.c_str()) == 0;
}

std::vector<Bytes> splitAccessUnits(const std::string& path, bool hevc) {
    std::vector<Bytes> out;
    AVFormatContext* fmt = nullptr;
    // Naming the demuxer avoids probing, which is less certain for a bare stream with no
    // container.
    const AVInputFormat* in = av_find_input_format(hevc ? "hevc" : "h264");
    if (avformat_open_input(&fmt, path.c_str(), in, nullptr) < 0) {
        ADD_FAILURE() << "cannot open " << path;
        return out;
    }
    AVPacket* pkt = av_packet_alloc();
    while (av_read_frame(fmt, pkt) >= 0) {
        // The bytes are copied because the unref below releases the packet's buffer.
        out.emplace_back(pkt->data, pkt->data + pkt->size);
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    avformat_close_input(&fmt);
    return out;
}

}  // namespace

const Fixture& fixture(const FixtureSpec& spec) {
    static std::mutex mutex;
    static std::map<std::string, std::unique_ptr<Fixture>> cache;
    // The lock is held while the files are made, so a second thread asking for the same fixture
    // waits and then finds it ready. Entries are never erased and sit behind pointers, so returned
    // references stay valid as the map grows.
    std::lock_guard<std::mutex> lock(mutex);
    auto& slot = cache[spec.name];
    if (slot) return *slot;
    slot = std::make_unique<Fixture>();
    Fixture& f = *slot;
    f.spec = spec;
    const std::string dir = VL_DECODE_FIXTURE_DIR;
    ::mkdir(dir.c_str(), 0755);
    const bool hevc = spec.encoder == "libx265";
    const std::string size = std::to_string(spec.width) + "x" + std::to_string(spec.height);
    const std::string base = dir + "/" + spec.name;
    const std::string yuv = base + ".src.yuv", es = base + (hevc ? ".hevc" : ".h264"), dec = base + ".dec.yuv";
    const std::vector<std::string> quiet{"-v", "error", "-nostdin", "-y"};
    auto with = [&quiet](std::vector<std::string> a) {
        a.insert(a.begin(), quiet.begin(), quiet.end());
        return a;
    };
    // Raw video has no header, so the encode step has to repeat the pixel format, size and rate.
    // The default spec gives 20 pictures of 86400 bytes, 1728000 in all.
    makeFile(yuv, with({"-f", "lavfi", "-i", "testsrc2=size=" + size + ":rate=" + std::to_string(spec.fps), "-frames:v",
                        std::to_string(spec.frames), "-pix_fmt", spec.pixFmt, "-f", "rawvideo"}));
    std::vector<std::string> enc = with({"-f", "rawvideo", "-pix_fmt", spec.pixFmt, "-s", size, "-r",
                                         std::to_string(spec.fps), "-i", yuv, "-c:v", spec.encoder, "-preset",
                                         "ultrafast", "-tune", "zerolatency", "-pix_fmt", spec.pixFmt});
    if (hevc) {
        // Equal maximum and minimum key intervals fix the distance between key frames, and without
        // B-frames the packets are in display order.
        enc.insert(enc.end(), {"-x265-params", "log-level=error:keyint=" + std::to_string(spec.gop) +
                                                   ":min-keyint=" + std::to_string(spec.gop) + ":bframes=0:crf=20",
                               "-f", "hevc"});
    } else {
        // A scene-cut threshold of 0 stops x264 from adding key frames of its own: with gop 10 and
        // 20 frames they fall on pictures 0 and 10.
        enc.insert(enc.end(), {"-crf", "18", "-bf", "0", "-sc_threshold", "0", "-g", std::to_string(spec.gop)});
        if (spec.slices > 0) enc.insert(enc.end(), {"-slices", std::to_string(spec.slices)});
        enc.insert(enc.end(), {"-f", "h264"});
    }
    makeFile(es, enc);
    makeFile(dec, with({"-i", es, "-pix_fmt", spec.pixFmt, "-f", "rawvideo"}));
    f.packets = splitAccessUnits(es, hevc);
    f.source = readFile(yuv);
    f.cliDecode = readFile(dec);
    // Alignment 1 means no row padding, matching the raw files. For 320x180 this is 86400 bytes in
    // yuv420p and 172800 in yuv444p.
    f.pictureBytes = static_cast<size_t>(
        av_image_get_buffer_size(av_get_pix_fmt(spec.pixFmt.c_str()), spec.width, spec.height, 1));
    return f;
}

FixtureSpec h264Small() {
    FixtureSpec s;
    s.name = "h264_320x180";
    return s;
}

FixtureSpec h2641080p60() {
    FixtureSpec s;
    s.name = "h264_1080p60";
    s.width = 1920;
    s.height = 1080;
    s.fps = 60;
    s.frames = 10;
    // The gop is longer than the 10 frames, so only the first picture is a key frame.
    s.gop = 120;
    s.slices = 4;
    return s;
}

FixtureSpec hevcMain() {
    FixtureSpec s;
    s.name = "hevc_main_320x180";
    s.encoder = "libx265";
    return s;
}

FixtureSpec hevc444() {
    FixtureSpec s = hevcMain();
    s.name = "hevc_rext444_320x180";
    s.pixFmt = "yuv444p";
    return s;
}

FixtureSpec h264422() {
    FixtureSpec s;
    s.name = "h264_422_320x180";
    s.pixFmt = "yuv422p";
    return s;
}

FixtureSpec h264Large() {
    FixtureSpec s;
    s.name = "h264_640x360";
    s.width = 640;
    s.height = 360;
    return s;
}

double psnr(const uint8_t* a, const uint8_t* b, size_t n) {
    double se = 0;
    for (size_t i = 0; i < n; ++i) {
        const double d = double(a[i]) - double(b[i]);
        se += d * d;
    }
    // Avoids dividing by zero; n == 0 ends here too. For comparison, planes that differ by 1 in
    // every byte have a mean error of 1 and give about 48.1 dB.
    if (se == 0) return 99.0;
    return 10.0 * std::log10(255.0 * 255.0 / (se / double(n)));
}

Bytes lengthPrefixed(bool hevc, const std::vector<Bytes>& packets) {
    Bytes out{static_cast<uint8_t>(hevc ? 1 : 0)};
    for (const auto& p : packets) {
        const uint32_t n = static_cast<uint32_t>(p.size());
        // High byte first: a 300-byte packet is preceded by 00 00 01 2C.
        out.insert(out.end(), {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

}  // namespace decodetest

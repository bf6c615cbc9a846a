// rv-rtmp against a real nginx-rtmp: what it publishes is read back from the
// server's recording with ffprobe and ffmpeg; the failures are met with a
// refused port, a listener that never answers and a relay that cuts.
#include <gtest/gtest.h>
#include <malloc.h>

#include <librtmp/log.h>

#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <cstdarg>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rtmp_test_support.h"
#include "rv-rtmp/rv_rtmp.h"
#include "standin/nginx_rtmp.h"
#include "support/subprocess.h"
#include "support/temp_data_dir.h"

namespace {

// librtmp's log hook, kept for the test's lifetime.
class RtmpLogLines {
public:
    RtmpLogLines() {
        s_self = this;
        RTMP_LogSetCallback(&RtmpLogLines::hook);
    }
    ~RtmpLogLines() {
        // librtmp calls whatever hook is set, null included, and offers no
        // way back to its own: stderr stands in for it.
        RTMP_LogSetCallback(&RtmpLogLines::toStderr);
        s_self = nullptr;
    }
    size_t count(const std::string& needle) {
        std::lock_guard<std::mutex> g(m_lock);
        size_t n = 0;
        for (const auto& l : m_lines) n += l.find(needle) != std::string::npos;
        return n;
    }

private:
    static void hook(int, const char* format, va_list args) {
        char line[2048];
        vsnprintf(line, sizeof(line), format, args);
        std::lock_guard<std::mutex> g(s_self->m_lock);
        s_self->m_lines.push_back(line);
    }
    static void toStderr(int, const char* format, va_list args) {
        vfprintf(stderr, format, args);
        fputc('\n', stderr);
    }
    static RtmpLogLines* s_self;
    std::mutex m_lock;
    std::vector<std::string> m_lines;
};
RtmpLogLines* RtmpLogLines::s_self = nullptr;

const uint8_t* u8(const std::string& s) {
    return reinterpret_cast<const uint8_t*>(s.data());
}

class RvRtmpTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.running()) << server.error();
        rtmp_set_timeouts(2000, 2000);
    }
    void TearDown() override {
        rtmp_close();
        rtmp_set_timeouts(0, 0);
    }
    static rtmptest::EncodedMedia& media(int width, int height) {
        static std::map<int, rtmptest::EncodedMedia> made;
        static vltest::TempDir dir("rvrtmp_media");
        auto& m = made[width * 10000 + height];
        if (m.units.empty()) {
            const std::string sub = dir.file(std::to_string(width) + "x" + std::to_string(height));
            ::mkdir(sub.c_str(), 0777);
            EXPECT_TRUE(rtmptest::makeEncodedMedia(sub, width, height, 30, 1.0, 15, 48000, 440, &m));
        }
        return m;
    }

    vlstandin::NginxRtmp server;
    vltest::TempDir tmp{"rvrtmp"};
};

TEST_F(RvRtmpTest, MediaBeforeItsConfigurationIsDroppedWithOneLine) {
    RtmpLogLines log;
    const auto& m = media(320, 240);
    ASSERT_EQ(rtmp_open_for_write(server.url("early").c_str(), 320, 240), RV_RTMP_OK);
    EXPECT_EQ(rtmp_is_connected(), 1);
    // Raw AAC before the AudioSpecificConfig, twice: dropped, one line.
    EXPECT_EQ(rtmp_sender_write_audio_frame(u8(m.aacFrames[0]), int(m.aacFrames[0].size()), 0, 0), RV_RTMP_ERR_NO_CONFIG);
    EXPECT_EQ(rtmp_sender_write_audio_frame(u8(m.aacFrames[1]), int(m.aacFrames[1].size()), 0, 0), RV_RTMP_ERR_NO_CONFIG);
    EXPECT_EQ(log.count("before its AudioSpecificConfig"), 1u);
    // A P picture before any SPS and PPS: dropped, one line.
    const std::string& pFrame = m.units[1].bytes;
    EXPECT_EQ(rtmp_sender_write_video_frame(u8(pFrame), int(pFrame.size()), 0, 0, 0), RV_RTMP_ERR_NO_CONFIG);
    EXPECT_EQ(rtmp_sender_write_video_frame(u8(pFrame), int(pFrame.size()), 0, 0, 0), RV_RTMP_ERR_NO_CONFIG);
    EXPECT_EQ(log.count("before its SPS and PPS"), 1u);
    // Bytes without a start code and empty writes are refused, the link stays.
    EXPECT_EQ(rtmp_sender_write_video_frame(u8(m.aacFrames[0]), 8, 0, 0, 0), RV_RTMP_ERR_FORMAT);
    EXPECT_EQ(rtmp_sender_write_video_frame(nullptr, 10, 0, 0, 0), RV_RTMP_ERR_ARGS);
    EXPECT_EQ(rtmp_sender_write_audio_frame(u8(m.asc), 0, 0, 0), RV_RTMP_ERR_ARGS);
    EXPECT_EQ(rtmp_is_connected(), 1);
    // Then the configuration and the stream go out.
    EXPECT_EQ(rtmp_sender_write_audio_frame(u8(m.asc), int(m.asc.size()), 0, 0), RV_RTMP_OK);
    for (size_t i = 0; i < m.units.size(); ++i) {
        EXPECT_EQ(rtmp_sender_write_video_frame(u8(m.units[i].bytes), int(m.units[i].bytes.size()), i * 33, 0, 0),
                  RV_RTMP_OK);
    }
    rtmp_close();
    EXPECT_EQ(rtmp_is_connected(), 0);
    EXPECT_EQ(rtmp_sender_write_video_frame(u8(pFrame), int(pFrame.size()), 0, 0, 0), RV_RTMP_ERR_NOT_OPEN);
    ASSERT_TRUE(server.stop());
    const auto packets = rtmptest::probe(server.recording("early"), "packet=codec_type");
    size_t video = 0;
    for (const auto& p : packets) video += p.at("codec_type") == "video";
    EXPECT_EQ(video, m.units.size()) << server.log();
}

// A new SPS mid-stream (another picture size) goes out as a new sequence
// header: without it the second half would not decode.
TEST_F(RvRtmpTest, ChangedParameterSetsSendANewSequenceHeader) {
    const auto& small = media(320, 240);
    const auto& large = media(640, 360);
    ASSERT_EQ(rtmp_open_for_write(server.url("resize").c_str(), 320, 240), RV_RTMP_OK);
    uint64_t ts = 0;
    for (const auto* m : {&small, &large}) {
        for (const auto& au : m->units) {
            ASSERT_EQ(rtmp_sender_write_video_frame(u8(au.bytes), int(au.bytes.size()), ts, 0, 0), RV_RTMP_OK);
            ts += 33;
        }
    }
    rtmp_close();
    ASSERT_TRUE(server.stop());
    // FFmpeg's FLV reader hands a sequence header that comes after the first
    // one to the decoder as new extradata on the next packet.
    const auto packets = rtmptest::probe(server.recording("resize"), "packet=pts:packet_side_data=side_data_type");
    std::vector<size_t> newHeaders;
    for (size_t i = 0; i < packets.size(); ++i) {
        auto it = packets[i].find("side_data_type");
        if (it != packets[i].end() && it->second == "New Extradata") newHeaders.push_back(i);
    }
    EXPECT_EQ(newHeaders, std::vector<size_t>{small.units.size()});
    std::string out, err;
    ASSERT_TRUE(rtmptest::runTool("ffmpeg", {"-v", "error", "-i", server.recording("resize"), "-f", "framemd5", "-"},
                                  &out, &err));
    EXPECT_EQ(err, "");
    size_t frames = 0;
    for (size_t at = out.find("\n0,"); at != std::string::npos; at = out.find("\n0,", at + 1)) ++frames;
    EXPECT_EQ(frames, small.units.size() + large.units.size());
}

TEST_F(RvRtmpTest, FailedOpensReturnTheirCause) {
    struct Case {
        const char* name;
        std::string url;
        int expected;
    };
    vlstandin::SilentListener silent;
    rtmp_set_timeouts(300, 300);
    const std::vector<Case> cases = {
        {"refused port", "rtmp://127.0.0.1:" + std::to_string(vlstandin::refusedPort()) + "/live/x", RV_RTMP_ERR_CONNECT},
        {"listener that never answers", "rtmp://127.0.0.1:" + std::to_string(silent.port()) + "/live/x",
         RV_RTMP_ERR_HANDSHAKE},
        {"not a URL", "127.0.0.1/live/x", RV_RTMP_ERR_ARGS},
        {"empty URL", "", RV_RTMP_ERR_ARGS},
    };
    for (const Case& c : cases) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(rtmp_open_for_write(c.url.c_str(), 320, 240), c.expected) << c.name;
        EXPECT_EQ(rtmp_is_connected(), 0) << c.name;
        // Bounded by the time-outs set above (a bound for a hang, not a timing).
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << c.name;
    }
    EXPECT_EQ(rtmp_open_for_write(nullptr, 320, 240), RV_RTMP_ERR_ARGS);
    // The server itself still takes a publish afterwards.
    rtmp_set_timeouts(2000, 2000);
    EXPECT_EQ(rtmp_open_for_write(server.url("after").c_str(), 320, 240), RV_RTMP_OK);
}

TEST_F(RvRtmpTest, PeerThatResetsDuringPublishFailsTheOpen) {
    vlstandin::CutRelay relay(server.port());
    relay.cutOnPattern("publish", vlstandin::CutRelay::Cut::Reset);
    const std::string url = "rtmp://127.0.0.1:" + std::to_string(relay.port()) + "/live/cut";
    EXPECT_LT(rtmp_open_for_write(url.c_str(), 320, 240), 0);
    EXPECT_EQ(rtmp_is_connected(), 0);
    // The relay passes the next connection through whole.
    EXPECT_EQ(rtmp_open_for_write(url.c_str(), 320, 240), RV_RTMP_OK);
}

TEST_F(RvRtmpTest, PeerThatClosesDuringWritesEndsTheConnection) {
    const auto& m = media(320, 240);
    for (auto how : {vlstandin::CutRelay::Cut::Close, vlstandin::CutRelay::Cut::Reset}) {
        vlstandin::CutRelay relay(server.port());
        const std::string url = "rtmp://127.0.0.1:" + std::to_string(relay.port()) + "/live/closing";
        ASSERT_EQ(rtmp_open_for_write(url.c_str(), 320, 240), RV_RTMP_OK);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        size_t i = 0;
        bool cut = false;
        while (rtmp_is_connected() && std::chrono::steady_clock::now() < until) {
            const auto& au = m.units[i % m.units.size()].bytes;
            rtmp_sender_write_video_frame(u8(au), int(au.size()), i * 33, 0, 0);
            if (++i == 5) relay.cutNow(how), cut = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_TRUE(cut);
        EXPECT_EQ(rtmp_is_connected(), 0) << "the cut was not noticed";
        const auto& au = m.units[0].bytes;
        EXPECT_EQ(rtmp_sender_write_video_frame(u8(au), int(au.size()), 0, 0, 0), RV_RTMP_ERR_NOT_OPEN);
        rtmp_close();
    }
}

// A server that stops reading: the socket's buffers fill, a send waits the
// I/O time-out and fails, and the connection is closed instead of holding
// the sender (and a close behind it) for ever.
TEST_F(RvRtmpTest, ServerThatStopsReadingEndsTheConnection) {
    const auto& m = media(320, 240);
    vlstandin::CutRelay relay(server.port());
    // The fixture's 2 s I/O time-out: it bounds the handshake as well, which
    // a loaded machine took past 300 ms through the relay.
    const std::string url = "rtmp://127.0.0.1:" + std::to_string(relay.port()) + "/live/stalled";
    ASSERT_EQ(rtmp_open_for_write(url.c_str(), 320, 240), RV_RTMP_OK);
    ASSERT_EQ(rtmp_sender_write_video_frame(u8(m.units[0].bytes), int(m.units[0].bytes.size()), 0, 0, 0), RV_RTMP_OK);
    relay.stall();
    // A large picture: the first key frame with a long filler NAL behind it.
    std::string big = m.units[0].bytes + std::string("\0\0\1\x0c", 4) + std::string(256 * 1024, '\xff');
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int result = RV_RTMP_OK;
    uint64_t ts = 33;
    while (result == RV_RTMP_OK && std::chrono::steady_clock::now() < until) {
        result = rtmp_sender_write_video_frame(u8(big), int(big.size()), ts, 0, 0);
        ts += 33;
    }
    EXPECT_EQ(result, RV_RTMP_ERR_SEND) << "after " << ts / 33 << " writes";
    EXPECT_EQ(rtmp_is_connected(), 0);
    rtmp_close();
}

size_t heapInUse() {
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;  // small blocks and the mmapped large ones
}

// A server that answers the connect with a message claiming 16 MiB: the
// opens fail and keep nothing (under ASan, LeakSanitizer checks the same at
// exit).
TEST_F(RvRtmpTest, HostileServerOpensFailAndKeepNothing) {
    const struct {
        const char* name;
        vlstandin::HostileRtmpServer::Mode mode;
        const char* line;  // logged by the refusal, or null
    } rows[] = {
        {"closes in the middle of the body", vlstandin::HostileRtmpServer::Mode::CloseMidBody, nullptr},
        {"stalls after the first chunk", vlstandin::HostileRtmpServer::Mode::StallAfterFirstChunk,
         "message while connecting refused"},
    };
    // Generous: a busy machine must not turn a refusal into a time-out (the
    // refusal itself does not wait).
    rtmp_set_timeouts(5000, 5000);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        RtmpLogLines log;
        vlstandin::HostileRtmpServer hostile(row.mode);
        const size_t before = heapInUse();
        constexpr int kOpens = 10;
        for (int i = 0; i < kOpens; ++i) {
            EXPECT_EQ(rtmp_open_for_write(hostile.url().c_str(), 320, 240), RV_RTMP_ERR_PUBLISH) << i;
            EXPECT_EQ(rtmp_is_connected(), 0);
        }
        EXPECT_EQ(hostile.served(), kOpens);
        const size_t after = heapInUse();
        // Each kept body would be 16 MiB.
        EXPECT_LT(after, before + 8u * 1024 * 1024) << (after - before) / 1024 << " KiB kept";
        if (row.line) {
            EXPECT_GT(log.count(row.line), 0u);
        }
    }
}

// The stream key is in the URL's path. A publish the server refuses (the
// name is taken) makes librtmp log its failure; no line carries the key, even
// when the host had turned librtmp's own level up to everything.
TEST_F(RvRtmpTest, RefusedPublishLogsNoStreamKey) {
    const std::string key = "kEy-7Hq2ZpW";
    vltest::ProcessOptions options;
    options.args = {"-v", "error", "-re", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=15", "-t", "20",
                    "-c:v", "libx264", "-preset", "ultrafast", "-f", "flv", server.url(key)};
    vltest::ChildProcess first("/usr/bin/ffmpeg", options);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (!vltest::fileExists(server.recording(key)) || vltest::readFile(server.recording(key)).size() < 1000) {
        ASSERT_LT(std::chrono::steady_clock::now(), until) << "ffmpeg did not start publishing";
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    RtmpLogLines log;
    RTMP_LogSetLevel(RTMP_LOGALL);
    EXPECT_EQ(rtmp_open_for_write(server.url(key).c_str(), 320, 240), RV_RTMP_ERR_PUBLISH);
    EXPECT_EQ(RTMP_LogGetLevel(), RTMP_LOGWARNING);
    EXPECT_GT(log.count("did not start the publish"), 0u);
    EXPECT_EQ(log.count(key), 0u);
    first.sendSignal(SIGTERM);
}

}  // namespace

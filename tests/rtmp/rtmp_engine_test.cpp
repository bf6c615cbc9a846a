// The media library's RTMP push interface (the rtmp_engine_ exports) against
// a real nginx-rtmp: raw media through our encoders, encoded media passed
// through byte for byte, the bitrate table, and the open, write and close
// rules; the recordings are read back with ffprobe and ffmpeg.
#include <gtest/gtest.h>

#include <librtmp/log.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "avconduit/include/avconduit/rtmp_engine.h"
#include "avconduit/mediasox/pack.h"
#include "avconduit/records/capture_video_frame.h"
#include "rtmp_test_support.h"
#include "rv-rtmp/rv_rtmp.h"
#include "standin/nginx_rtmp.h"
#include "support/audio/audio_signal.h"
#include "support/subprocess.h"
#include "support/temp_data_dir.h"

using namespace std::chrono;
using rtmptest::RecordingSender;

namespace {

const char* cstr(const std::string& s) {
    return s.data();
}

class RtmpEngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.running()) << server.error();
        rtmp_set_timeouts(2000, 2000);
    }
    void TearDown() override {
        rtmp_engine_close();
        rtmp_set_timeouts(0, 0);
    }
    // ffmpeg-made H.264 and AAC, made once per test program.
    static const rtmptest::EncodedMedia& media() {
        static vltest::TempDir dir("rtmp_engine_media");
        static rtmptest::EncodedMedia m;
        if (m.units.empty()) {
            EXPECT_TRUE(rtmptest::makeEncodedMedia(dir.path(), 320, 240, 30, 2.0, 15, 44100, 1000, &m));
        }
        return m;
    }
    int writeAu(size_t i, uint64_t ts = 0) {
        const auto& au = media().units[i % media().units.size()].bytes;
        return rtmp_engine_write_h264(cstr(au), static_cast<int>(au.size()), ts);
    }
    size_t recordedPackets(const std::string& stream, const std::string& type) {
        size_t n = 0;
        for (const auto& p : rtmptest::probe(server.recording(stream), "packet=codec_type")) n += p.at("codec_type") == type;
        return n;
    }

    vlstandin::NginxRtmp server;
    vltest::TempDir tmp{"rtmp_engine"};
};

std::string packedFrameRecord(int width, int height, uint64_t timestamp) {
    RVMediaLibrary::CaptureVideoFrame info;
    info.pixelFormat = 1;  // I420
    info.stride = static_cast<uint32_t>(width);
    info.width = static_cast<uint32_t>(width);
    info.height = static_cast<uint32_t>(height);
    info.timestamp = timestamp;
    RVMediaLibrary::BlockBuffer buffer;
    RVMediaLibrary::Pack pack(buffer);
    info.marshal(pack);
    return std::string(pack.data(), pack.size());
}

// Three seconds of ffmpeg-made pictures and a sine, pushed in real time
// through the raw writes, come out as one H.264 and one AAC stream that
// decode cleanly and still hold the sine; the stream key shows in no line.
TEST_F(RtmpEngineTest, RawMediaIsEncodedAndRecorded) {
    constexpr int kWidth = 640, kHeight = 360, kFps = 30, kSeconds = 3, kRate = 48000;
    constexpr double kTone = 440.0;
    std::vector<std::string> frames;
    ASSERT_TRUE(rtmptest::makeI420Frames(tmp.path(), kWidth, kHeight, kFps, kFps * kSeconds, &frames));
    const std::vector<int16_t> pcm = audiotest::sine(kRate, 2, kTone, kRate * kSeconds);
    const std::string key = "k3y-Sx9Qe2";

    rtmptest::RvLogLines log;
    RecordingSender sender;
    ASSERT_EQ(rtmp_engine_open(server.url(key).c_str(), kWidth, kHeight, kFps, 0), 0);
    EXPECT_EQ(rtmp_engine_is_connected(), 1);
    const auto start = steady_clock::now();
    // Audio as a capture device hands it: 10 ms every 10 ms, on its own thread.
    std::atomic<int> audioFailures{0};
    std::thread audio([&] {
        constexpr size_t kChunk = kRate / 100;
        for (size_t i = 0; (i + 1) * kChunk <= pcm.size() / 2; ++i) {
            std::this_thread::sleep_until(start + milliseconds(10 * i));
            if (rtmp_engine_write_raw_audio(reinterpret_cast<const int8_t*>(&pcm[i * kChunk * 2]),
                                            static_cast<int>(kChunk), kRate, 2, 2) != 0) {
                audioFailures.fetch_add(1);
            }
        }
    });
    // When the last picture was handed over: it cannot be sent before that.
    steady_clock::time_point lastPicturePushed;
    for (int i = 0; i < kFps * kSeconds; ++i) {
        std::this_thread::sleep_until(start + microseconds(1000000LL * i / kFps));
        const std::string record = packedFrameRecord(kWidth, kHeight, 0);
        lastPicturePushed = steady_clock::now();
        EXPECT_EQ(rtmp_engine_write_raw_video(cstr(frames[i]), static_cast<int>(frames[i].size()), cstr(record),
                                              static_cast<int>(record.size()), 0),
                  0);
    }
    audio.join();
    EXPECT_EQ(audioFailures.load(), 0);
    // Every picture encoded and queued, then the queue sent, before the close
    // (which drops what is still queued): each picture is one send, so the
    // wait is for all of them (bounded for a broken build only), then for
    // the audio's last sends to stop.
    RtmpEngine::current()->videoEncoder()->flush();
    auto videoSends = [&] {
        const auto all = sender.sent();
        return static_cast<int>(std::count_if(all.begin(), all.end(), [](const auto& s) { return s.video; }));
    };
    for (const auto end = steady_clock::now() + seconds(20); videoSends() < kFps * kSeconds;) {
        if (steady_clock::now() > end) break;
        std::this_thread::sleep_for(milliseconds(10));
    }
    EXPECT_EQ(videoSends(), kFps * kSeconds) << "pictures were not sent";
    for (size_t before = SIZE_MAX; before != sender.sentCount();) {
        before = sender.sentCount();
        std::this_thread::sleep_for(milliseconds(100));
    }
    rtmp_engine_close();
    ASSERT_TRUE(server.stop());
    const std::string rec = server.recording(key);
    // The first frame sent carried 0 (the AudioSpecificConfig or the first
    // picture's parameter sets, which the recording keeps as headers, not
    // packets), so the first packet follows within the first encode.
    const auto sent = sender.sent();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.front().timestampMs, 0u);

    const auto streams = rtmptest::probe(rec, "stream=codec_type,codec_name,width,height,sample_rate,channels");
    ASSERT_EQ(streams.size(), 2u);
    std::map<std::string, std::map<std::string, std::string>> byType;
    for (const auto& s : streams) byType[s.at("codec_type")] = s;
    EXPECT_EQ(byType["video"]["codec_name"], "h264");
    EXPECT_EQ(byType["video"]["width"], "640");
    EXPECT_EQ(byType["video"]["height"], "360");
    EXPECT_EQ(byType["audio"]["codec_name"], "aac");
    EXPECT_EQ(byType["audio"]["sample_rate"], "48000");
    EXPECT_EQ(byType["audio"]["channels"], "2");

    // Times: the first packet at 0, each stream's times never going back.
    const auto packets = rtmptest::probe(rec, "packet=codec_type,dts_time");
    ASSERT_GT(packets.size(), 100u);
    EXPECT_LT(std::stod(packets.front().at("dts_time")), 0.5);
    std::map<std::string, double> last;
    for (const auto& p : packets) {
        const double t = std::stod(p.at("dts_time"));
        EXPECT_GE(t, last[p.at("codec_type")]) << p.at("codec_type");
        last[p.at("codec_type")] = t;
    }
    const auto format = rtmptest::probe(rec, "format=duration");
    ASSERT_EQ(format.size(), 1u);
    // The recording lasts as long as the sending did, in real time: the
    // frames carry the milliseconds of sending. (How long the sending took
    // depends on how soon a busy machine encodes the first picture.)
    uint64_t lastSentMs = 0;
    auto firstSend = sent.front().at, lastSend = sent.front().at;
    for (const auto& s : sent) {
        lastSentMs = std::max(lastSentMs, s.timestampMs);
        firstSend = std::min(firstSend, s.at);
        lastSend = std::max(lastSend, s.at);
    }
    const double duration = std::stod(format[0].at("duration"));
    EXPECT_NEAR(duration, lastSentMs / 1000.0, 0.1);
    const double sendingSeconds = duration_cast<microseconds>(lastSend - firstSend).count() / 1e6;
    EXPECT_NEAR(duration, sendingSeconds, 0.1);
    // The recording reaches the last picture pushed. Each frame carries the
    // time it was sent, never before it was pushed, so a recording that ends
    // before the last push (counted from the first send, whenever a slow
    // machine made that) lost the push's tail. The margin is the clocks'
    // milliseconds, not the machine's speed.
    const double lastPushSeconds = duration_cast<microseconds>(lastPicturePushed - firstSend).count() / 1e6;
    EXPECT_GE(duration, lastPushSeconds - 0.05) << "the recording was cut short of what was pushed";
    // Paced over three seconds, not sent in one burst at the end.
    EXPECT_GT(duration, kSeconds / 3.0);

    // Every frame decodes without a line. ffprobe decodes (-count_frames)
    // without muxing again: the stream's times are milliseconds of sending,
    // and two frames sent in one millisecond would only draw a muxer's
    // complaint about their order, not a decoder's.
    std::string out, err;
    EXPECT_TRUE(rtmptest::runTool("ffprobe", {"-v", "error", "-count_frames", "-show_entries",
                                              "stream=codec_type,nb_read_frames", "-of", "compact=p=0", rec},
                                  &out, &err));
    EXPECT_EQ(err, "");
    std::map<std::string, int> decodedFrames;
    {
        std::istringstream lines(out);
        std::string line;
        while (std::getline(lines, line)) {
            const bool video = line.find("codec_type=video") != std::string::npos;
            const size_t at = line.find("nb_read_frames=");
            if (at != std::string::npos) decodedFrames[video ? "video" : "audio"] = std::stoi(line.substr(at + 15));
        }
    }
    EXPECT_GE(decodedFrames["video"], kFps * kSeconds - 10);
    EXPECT_GE(decodedFrames["audio"], kRate * kSeconds / 1024 - 15);
    const std::string pcmFile = tmp.file("decoded.pcm");
    ASSERT_TRUE(rtmptest::runTool("ffmpeg", {"-v", "error", "-y", "-i", rec, "-map", "0:a", "-f", "s16le", "-ac", "1",
                                             "-ar", std::to_string(kRate), pcmFile}));
    const std::string decoded = vltest::readFile(pcmFile);
    const auto* samples = reinterpret_cast<const int16_t*>(decoded.data());
    const auto mono = audiotest::channel(samples, decoded.size() / 2, 1, 0);
    ASSERT_GT(mono.size(), static_cast<size_t>(kRate));
    EXPECT_NEAR(audiotest::zeroCrossingFrequency(mono, kRate), kTone, kTone * 0.02);

    for (const auto& line : log.lines()) EXPECT_EQ(line.text.find(key), std::string::npos) << line.text;
    EXPECT_GT(log.count(" rtmp_engine_open w640, h360"), 0u);
}

// Annex-B access units and an AudioSpecificConfig with raw AAC frames go to
// the server untouched: ffmpeg copies out exactly the bytes written.
TEST_F(RtmpEngineTest, EncodedMediaPassesThroughByteIdentical) {
    const auto& m = media();
    RecordingSender sender;
    ASSERT_EQ(rtmp_engine_open(server.url("copy").c_str(), 320, 240, 30, 0), 0);
    ASSERT_EQ(rtmp_engine_write_aac(cstr(m.asc), static_cast<int>(m.asc.size()), 0), 0);
    size_t audio = 0;
    const double audioPerVideo = static_cast<double>(m.aacFrames.size()) / m.units.size();
    for (size_t i = 0; i < m.units.size(); ++i) {
        ASSERT_EQ(writeAu(i, i * 33), 0);
        for (; audio < m.aacFrames.size() && audio < (i + 1) * audioPerVideo; ++audio) {
            ASSERT_EQ(rtmp_engine_write_aac(cstr(m.aacFrames[audio]), static_cast<int>(m.aacFrames[audio].size()), 0), 0);
        }
        // Paced, so the send times (the stream's times) keep apart.
        std::this_thread::sleep_for(milliseconds(3));
    }
    for (; audio < m.aacFrames.size(); ++audio) {
        ASSERT_EQ(rtmp_engine_write_aac(cstr(m.aacFrames[audio]), static_cast<int>(m.aacFrames[audio].size()), 0), 0);
    }
    const size_t total = 1 + m.units.size() + m.aacFrames.size();
    ASSERT_TRUE(sender.waitForSent(total));
    rtmp_engine_close();
    ASSERT_TRUE(server.stop());
    for (const auto& s : sender.sent()) EXPECT_EQ(s.result, RV_RTMP_OK);

    std::string video, adts;
    ASSERT_TRUE(rtmptest::copyOutVideo(server.recording("copy"), tmp.path(), &video));
    ASSERT_TRUE(rtmptest::copyOutAudio(server.recording("copy"), tmp.path(), &adts));
    EXPECT_TRUE(video == m.annexB) << "video differs: " << video.size() << " bytes back, " << m.annexB.size()
                                   << " written";
    std::vector<std::string> frames;
    std::string asc;
    ASSERT_TRUE(rtmptest::splitAdts(adts, &frames, &asc));
    EXPECT_EQ(asc, m.asc);
    EXPECT_TRUE(frames == m.aacFrames) << frames.size() << " AAC frames back, " << m.aacFrames.size() << " written";
}

// The video encoder's range, as the open configured it.
TEST_F(RtmpEngineTest, BitrateFollowsTheTableOrTheExplicitRule) {
    struct Row {
        const char* name;
        int width, height, bitrate;
        int minBps, maxBps;
    };
    const std::vector<Row> rows = {
        {"160x120", 160, 120, 0, 200000, 300000},      {"320x180", 320, 180, 0, 200000, 300000},
        {"480x320", 480, 320, 0, 300000, 400000},      {"640x360", 640, 360, 0, 400000, 500000},
        {"854x480", 854, 480, 0, 600000, 800000},      {"1138x640", 1138, 640, 0, 800000, 1200000},
        {"1280x720", 1280, 720, 0, 1200000, 1800000},  {"720x1280 portrait", 720, 1280, 0, 1200000, 1800000},
        {"1920x1080", 1920, 1080, 0, 1800000, 2500000}, {"3840x2160", 3840, 2160, 0, 1200000, 1800000},
        {"negative bitrate", 1280, 720, -5, 1200000, 1800000},
        {"explicit 2000000", 1280, 720, 2000000, 1800000, 2000000},
        {"explicit 1000001", 640, 360, 1000001, 900000, 1000001},
    };
    for (const Row& r : rows) {
        ASSERT_EQ(rtmp_engine_open(server.url("rate").c_str(), r.width, r.height, 30, r.bitrate), 0) << r.name;
        RtmpEngine* engine = RtmpEngine::current();
        ASSERT_NE(engine, nullptr);
        EXPECT_EQ(engine->videoEncoder()->minBitrate(), r.minBps) << r.name;
        EXPECT_EQ(engine->videoEncoder()->maxBitrate(), r.maxBps) << r.name;
        EXPECT_EQ(engine->videoEncoder()->fps(), 30) << r.name;
        rtmp_engine_close();
    }
}

TEST_F(RtmpEngineTest, SecondOpenFailsAndTheFirstStreamGoesOn) {
    RecordingSender sender;
    ASSERT_EQ(rtmp_engine_open(server.url("first").c_str(), 320, 240, 30, 0), 0);
    for (size_t i = 0; i < 10; ++i) ASSERT_EQ(writeAu(i), 0);
    rtmptest::RvLogLines log;
    EXPECT_EQ(rtmp_engine_open(server.url("second").c_str(), 320, 240, 30, 0), -1);
    EXPECT_EQ(log.count(" rtmp_engine already opened"), 1u);
    EXPECT_EQ(rtmp_engine_is_connected(), 1);
    for (size_t i = 10; i < 20; ++i) ASSERT_EQ(writeAu(i), 0);
    ASSERT_TRUE(sender.waitForSent(20));
    rtmp_engine_close();
    ASSERT_TRUE(server.stop());
    EXPECT_EQ(recordedPackets("first", "video"), 20u);
    EXPECT_FALSE(vltest::fileExists(server.recording("second")));
}

TEST_F(RtmpEngineTest, WritesWithoutAStreamAreRefusedWithTheirLine) {
    rtmptest::RvLogLines log;
    const char bytes[16] = {0, 0, 0, 1, 0x65};
    const int8_t pcm[64] = {};
    struct Case {
        const char* line;
        int (*write)(const char*, const int8_t*);
    };
    const std::vector<Case> cases = {
        {" rtmp_engine_write_h264 error, rtmp engine is not started",
         [](const char* b, const int8_t*) { return rtmp_engine_write_h264(b, 16, 1); }},
        {" rtmp_engine_write_aac error, rtmp engine is not started",
         [](const char* b, const int8_t*) { return rtmp_engine_write_aac(b, 16, 1); }},
        {" rtmp_engine_write_raw_video error, rtmp engine is not started",
         [](const char* b, const int8_t*) { return rtmp_engine_write_raw_video(b, 16, b, 16, 0); }},
        {" rtmp_engine_write_raw_audio error, rtmp engine is not started",
         [](const char*, const int8_t* p) { return rtmp_engine_write_raw_audio(p, 16, 48000, 2, 2); }},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.write(bytes, pcm), -1) << c.line;
        EXPECT_EQ(log.count(c.line), 1u) << c.line;
    }
    for (const auto& l : log.lines()) EXPECT_EQ(l.level, RV::LOG_LEVEL_ERROR) << l.text;
    EXPECT_EQ(rtmp_engine_is_connected(), -1);
    rtmp_engine_close();  // nothing to close: nothing happens
    EXPECT_EQ(log.count(" rtmp_engine_close "), 0u);
}

// Null data or a length of 0 or less is refused before any copy.
TEST_F(RtmpEngineTest, EmptyWritesAreRefused) {
    RecordingSender sender;
    ASSERT_EQ(rtmp_engine_open(server.url("empty").c_str(), 320, 240, 30, 0), 0);
    rtmptest::RvLogLines log;
    const char bytes[8] = {0, 0, 1, 0x65};
    struct Case {
        const char* name;
        int result;
    };
    const std::vector<Case> cases = {
        {"h264 null", rtmp_engine_write_h264(nullptr, 8, 0)},
        {"h264 zero", rtmp_engine_write_h264(bytes, 0, 0)},
        {"h264 negative", rtmp_engine_write_h264(bytes, -8, 0)},
        {"aac null", rtmp_engine_write_aac(nullptr, 8, 0)},
        {"aac negative", rtmp_engine_write_aac(bytes, -1, 0)},
        {"raw video null", rtmp_engine_write_raw_video(nullptr, 8, bytes, 8, 0)},
        {"raw video no record", rtmp_engine_write_raw_video(bytes, 8, nullptr, 0, 0)},
        {"raw audio null", rtmp_engine_write_raw_audio(nullptr, 480, 48000, 2, 2)},
        {"raw audio no samples", rtmp_engine_write_raw_audio(reinterpret_cast<const int8_t*>(bytes), 0, 48000, 2, 2)},
    };
    for (const Case& c : cases) EXPECT_EQ(c.result, -1) << c.name;
    EXPECT_EQ(log.count("error, no data"), cases.size());
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_EQ(sender.sentCount(), 0u);
    EXPECT_EQ(rtmp_engine_is_connected(), 1);
}

// While the connection is not usable the writes answer -14, queue nothing
// and log nothing.
TEST_F(RtmpEngineTest, WritesWhileNotConnectedReturnMinus14) {
    RecordingSender sender;
    ASSERT_EQ(rtmp_engine_open(server.url("down").c_str(), 320, 240, 30, 0), 0);
    sender.forceDisconnected(true);
    rtmptest::RvLogLines log;
    const std::string record = packedFrameRecord(320, 240, 0);
    const std::string picture(320 * 240 * 3 / 2, '\x40');
    const int8_t pcm[480 * 4] = {};
    EXPECT_EQ(writeAu(0), -14);
    EXPECT_EQ(rtmp_engine_write_aac(cstr(media().asc), 2, 0), -14);
    EXPECT_EQ(rtmp_engine_write_raw_video(cstr(picture), int(picture.size()), cstr(record), int(record.size()), 0), -14);
    EXPECT_EQ(rtmp_engine_write_raw_audio(pcm, 480, 48000, 2, 2), -14);
    EXPECT_EQ(rtmp_engine_is_connected(), 0);
    EXPECT_TRUE(log.lines().empty());
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_EQ(sender.sentCount(), 0u);
}

TEST_F(RtmpEngineTest, ServerStoppedMidStreamTurnsWritesToMinus14) {
    ASSERT_EQ(rtmp_engine_open(server.url("stopping").c_str(), 320, 240, 30, 0), 0);
    for (size_t i = 0; i < 10; ++i) ASSERT_EQ(writeAu(i), 0);
    std::thread stopper([&] { server.stop(); });
    const auto start = steady_clock::now();
    int result = 0;
    size_t i = 10;
    // A bound for a hang, not a timing: the server's quit and the first
    // failed send take milliseconds.
    while (result != -14 && steady_clock::now() - start < seconds(15)) {
        result = writeAu(i++);
        EXPECT_TRUE(result == 0 || result == -14) << result;
        std::this_thread::sleep_for(milliseconds(5));
    }
    stopper.join();
    EXPECT_EQ(result, -14);
    EXPECT_EQ(rtmp_engine_is_connected(), 0);
    EXPECT_EQ(writeAu(0), -14);
    rtmp_engine_close();
    EXPECT_EQ(rtmp_engine_is_connected(), -1);
}

// A failed open leaves nothing behind: no push loop, no encoder thread.
TEST_F(RtmpEngineTest, FailedOpensLeaveNoThreads) {
    vlstandin::SilentListener silent;
    vlstandin::CutRelay resetting(server.port());
    resetting.cutOnPattern("publish", vlstandin::CutRelay::Cut::Reset);
    rtmp_set_timeouts(300, 300);
    struct Case {
        const char* name;
        int port;
    };
    const std::vector<Case> cases = {
        {"refused port", vlstandin::refusedPort()},
        {"listener that never answers", silent.port()},
        {"peer that resets during publish", resetting.port()},
    };
    for (const Case& c : cases) {
        rtmptest::RvLogLines log;
        const std::string url = "rtmp://127.0.0.1:" + std::to_string(c.port) + "/live/x";
        const int result = rtmp_engine_open(url.c_str(), 320, 240, 30, 0);
        EXPECT_LT(result, 0) << c.name;
        EXPECT_NE(result, -1) << c.name << ": rv-rtmp's own result is handed back";
        EXPECT_EQ(log.count(" rtmp_engine start fail"), 1u) << c.name;
        EXPECT_EQ(log.count(" rtmp_engine_open result " + std::to_string(result)), 1u) << c.name;
        EXPECT_EQ(RtmpEngine::current(), nullptr) << c.name;
        EXPECT_EQ(rtmptest::pushThreads(), std::vector<std::string>{}) << c.name;
        EXPECT_EQ(rtmp_engine_is_connected(), -1) << c.name;
    }
    // An open that works afterwards has its three threads, and close ends them.
    rtmp_set_timeouts(2000, 2000);
    ASSERT_EQ(rtmp_engine_open(server.url("after").c_str(), 320, 240, 30, 0), 0);
    // Each thread names itself once it runs.
    auto threads = rtmptest::pushThreads();
    for (const auto until = steady_clock::now() + seconds(10); threads.size() < 3 && steady_clock::now() < until;) {
        std::this_thread::sleep_for(milliseconds(5));
        threads = rtmptest::pushThreads();
    }
    std::sort(threads.begin(), threads.end());
    EXPECT_EQ(threads, (std::vector<std::string>{"fr_audio_encode", "fr_rtmp_push", "fr_video_encode"}));
    rtmp_engine_close();
    EXPECT_EQ(rtmptest::pushThreads(), std::vector<std::string>{});
}

// Close stops the encoders, drops what is queued, joins the loop, and only
// then closes the connection: no send runs after it. A second close does
// nothing.
TEST_F(RtmpEngineTest, CloseDropsTheQueueBeforeTheConnectionAndOnlyOnce) {
    RecordingSender sender;
    ASSERT_EQ(rtmp_engine_open(server.url("closing").c_str(), 320, 240, 30, 0), 0);
    for (size_t i = 0; i < 300; ++i) ASSERT_EQ(writeAu(i), 0);
    rtmptest::RvLogLines log;
    rtmp_engine_close();
    EXPECT_EQ(sender.closes(), 1u);
    EXPECT_EQ(sender.sendsAfterClose(), 0u);
    EXPECT_LE(sender.sentCount(), 300u);
    rtmp_engine_close();
    EXPECT_EQ(sender.closes(), 1u);
    EXPECT_EQ(log.count(" rtmp_engine_close "), 1u);
    EXPECT_EQ(rtmp_engine_is_connected(), -1);
    EXPECT_EQ(writeAu(0), -1);
}

// The stream carries the time of sending, the first frame 0, whatever the
// writer said.
TEST_F(RtmpEngineTest, FirstFrameSentCarriesZero) {
    RecordingSender sender;
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(rtmp_engine_open(server.url("zero").c_str(), 320, 240, 30, 0), 0);
        ASSERT_EQ(writeAu(0, 987654321), 0);
        const size_t expected = 2 * (round + 1);
        // The second frame is written 30 ms after the first was sent, so its
        // send time is at least that far from the base however late the
        // sending thread ran.
        ASSERT_TRUE(sender.waitForSent(expected - 1));
        std::this_thread::sleep_for(milliseconds(30));
        ASSERT_EQ(rtmp_engine_write_aac(cstr(media().asc), 2, 5), 0);
        ASSERT_TRUE(sender.waitForSent(expected));
        const auto sent = sender.sent();
        EXPECT_EQ(sent[expected - 2].timestampMs, 0u) << "round " << round;
        EXPECT_TRUE(sent[expected - 2].video);
        EXPECT_GE(sent[expected - 1].timestampMs, 20u) << "round " << round;
        EXPECT_LT(sent[expected - 1].timestampMs, 10000u) << "round " << round;
        // The base time restarts at each open.
        rtmp_engine_close();
        std::this_thread::sleep_for(milliseconds(20));
    }
}

// rv-rtmp's levels 1, 2, 3 are error, warning and info; any other is debug.
TEST_F(RtmpEngineTest, LogBridgeMapsTheLevels) {
    // An open installs the bridge, whether or not it connects.
    rtmp_set_timeouts(300, 300);
    const std::string url = "rtmp://127.0.0.1:" + std::to_string(vlstandin::refusedPort()) + "/live/x";
    EXPECT_LT(rtmp_engine_open(url.c_str(), 320, 240, 30, 0), 0);
    rtmptest::RvLogLines log;
    const RTMP_LogLevel old = RTMP_LogGetLevel();
    RTMP_LogSetLevel(RTMP_LOGALL);
    const std::vector<std::pair<int, int>> table = {
        {0, RV::LOG_LEVEL_DEBUG}, {1, RV::LOG_LEVEL_ERROR}, {2, RV::LOG_LEVEL_WARN},
        {3, RV::LOG_LEVEL_INFO},  {4, RV::LOG_LEVEL_DEBUG}, {5, RV::LOG_LEVEL_DEBUG},
    };
    for (const auto& row : table) RTMP_Log(row.first, "bridge probe %d", row.first);
    RTMP_LogSetLevel(old);
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), table.size());
    for (size_t i = 0; i < table.size(); ++i) {
        EXPECT_EQ(lines[i].tag, "RV_RTMP");
        EXPECT_EQ(lines[i].text, "bridge probe " + std::to_string(table[i].first));
        EXPECT_EQ(lines[i].level, table[i].second) << "librtmp level " << table[i].first;
    }
}

// What a C host sees: the header compiles as strict C11 (the host is built
// that way) and the shared library exports the seven functions.
TEST(RtmpEngineCHost, FindsTheSevenExports) {
    vltest::ProcessOptions options;
    options.args = {vltest::binDir() + "/libavconduit.so"};
    const auto result = vltest::runProcess(vltest::binDir() + "/rtmp_c_host", options);
    ASSERT_FALSE(result.timedOut) << result.err;
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
    EXPECT_NE(result.out.find("0 failures"), std::string::npos) << result.out;
}

}  // namespace

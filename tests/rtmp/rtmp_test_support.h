// Fixtures for the RTMP tests and benchmarks: ffmpeg-made media (raw I420
// pictures, Annex-B access units, an AudioSpecificConfig with raw AAC frames),
// ffprobe's reading of a recording, and a recording wrapper around rv-rtmp
// that the push engine calls instead of rv-rtmp itself.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "avconduit/rtmp/rtmp_engine.h"
#include "keelbase/log.h"
#include "standin/annexb_frames.h"

namespace rtmptest {

// Runs ffmpeg (or ffprobe) with `args`; true on exit status 0. Standard
// output and error are returned when asked for.
bool runTool(const std::string& tool, const std::vector<std::string>& args, std::string* out = nullptr,
             std::string* err = nullptr);

struct EncodedMedia {
    std::string annexB;                          // the whole video stream
    std::vector<vlstandin::AccessUnit> units;    // the same, cut into access units
    std::string adts;                            // the whole audio stream
    std::string asc;                             // its AudioSpecificConfig
    std::vector<std::string> aacFrames;          // raw AAC frames in order
};

// testsrc at width x height, `fps`, and a sine of `frequency` Hz at
// `sampleRate` stereo, `seconds` long, H.264 with a key frame every `gop`
// pictures and no B-frames, AAC-LC; made in `dir`.
bool makeEncodedMedia(const std::string& dir, int width, int height, int fps, double seconds, int gop,
                      int sampleRate, double frequency, EncodedMedia* out);

// The ADTS frames of `adts` without their headers, and the config they share.
bool splitAdts(const std::string& adts, std::vector<std::string>* frames, std::string* asc);

// testsrc pictures in I420, width x height, `count` of them, made in `dir`.
bool makeI420Frames(const std::string& dir, int width, int height, int fps, int count,
                    std::vector<std::string>* frames);

// ffprobe -show_entries <entries> -of compact: one map per printed record.
std::vector<std::map<std::string, std::string>> probe(const std::string& file, const std::string& entries);

// The recording's video in Annex-B form and audio in ADTS form, both copied
// out by ffmpeg (-c copy, the mp4-to-Annex-B filter for the video).
bool copyOutVideo(const std::string& recording, const std::string& dir, std::string* annexB);
bool copyOutAudio(const std::string& recording, const std::string& dir, std::string* adts);

// One call the engine made to rv-rtmp.
struct SentFrame {
    bool video = false;
    uint64_t timestampMs = 0;
    int result = 0;
    size_t length = 0;
    std::chrono::steady_clock::time_point at{};  // when the engine handed it on
};

// Installed as the engine's rv-rtmp for its lifetime: every call goes on to
// the real rv-rtmp function and is recorded. One at a time per process.
class RecordingSender {
public:
    RecordingSender();
    ~RecordingSender();
    RecordingSender(const RecordingSender&) = delete;
    RecordingSender& operator=(const RecordingSender&) = delete;

    std::vector<SentFrame> sent();
    size_t sentCount();
    // Waits (20 s at most, a bound for a broken build) until `count` frames went.
    bool waitForSent(size_t count);
    // While set, isConnected answers 0 whatever the connection says.
    void forceDisconnected(bool on) { s_forceDisconnected.store(on); }
    // Sends that ran after the engine closed the connection.
    size_t sendsAfterClose() const { return s_sendsAfterClose.load(); }
    size_t closes() const { return s_closes.load(); }

private:
    static int writeVideo(const uint8_t* data, int length, uint64_t ts, int cts, int reserved);
    static int writeAudio(const uint8_t* data, int length, uint64_t ts, int reserved);
    static int isConnected();
    static void record(const SentFrame& frame);

    static std::mutex s_lock;
    static std::vector<SentFrame> s_sent;
    static std::atomic<bool> s_forceDisconnected;
    static std::atomic<bool> s_closed;
    static std::atomic<size_t> s_sendsAfterClose;
    static std::atomic<size_t> s_closes;
    RtmpEngine::SenderOps m_ops;
};

// The media library's log lines while it lives.
class RvLogLines : public RV::Logger {
public:
    // Every level passes while it lives; with a custom sink installed first,
    // the log-file flag only routes lines to it.
    RvLogLines() : m_oldLevel(RV::Log::getLogLevel()) {
        RV::Log::setLogLevel(RV::LOG_LEVEL_DEBUG);
        RV::Log::setLogger(this);
        RV::Log::enableLogFile(true);
    }
    ~RvLogLines() override {
        RV::Log::setLogger(nullptr);
        RV::Log::setLogLevel(m_oldLevel);
    }
    void log(const char* tag, RV::LogLevel level, std::string& message, uint8_t headerLength, long) override;
    struct Line {
        std::string tag;
        int level;
        std::string text;
    };
    std::vector<Line> lines();
    size_t count(const std::string& needle);

private:
    int m_oldLevel;
    std::mutex m_lock;
    std::vector<Line> m_lines;
};

// Names of this process's threads that begin with "fr_rtmp", "fr_video_enc"
// or "fr_audio_enc".
std::vector<std::string> pushThreads();

}  // namespace rtmptest

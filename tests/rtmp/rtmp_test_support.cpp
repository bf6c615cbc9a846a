/*
 * Produces the reference media for the RTMP push tests, reads recordings back, and records what
 * the engine sends. The media half runs ffmpeg and ffprobe as child processes, passes data through
 * files in the caller's directory, and cuts the results into pictures, access units and AAC
 * frames. The sending half puts wrappers around the rv-rtmp calls: each send still goes to the
 * real function, and its time and result are kept in shared static state. A RecordingSender
 * therefore has to exist before the engine is opened, and log lines and thread names are collected
 * separately.
 */
#include "rtmp_test_support.h"

#include <chrono>
#include <sstream>
#include <thread>

#include "rv-rtmp/rv_rtmp.h"
#include "support/subprocess.h"
#include "support/temp_data_dir.h"
#include "support/thread_names.h"

namespace rtmptest {

// Output is handed back even when the tool fails, so a caller can show it; either pointer may be
// null. Success needs exit code 0 within the two-minute limit.
bool runTool(const std::string& tool, const std::vector<std::string>& args, std::string* out, std::string* err) {
    vltest::ProcessOptions options;
    options.args = args;
    options.timeout = std::chrono::milliseconds(120000);
    const vltest::ProcessResult r = vltest::runProcess("/usr/bin/" + tool, options);
    if (out) *out = r.out;
    if (err) *err = r.err;
    return r.exitCode == 0 && !r.timedOut;
}

// Walks the stream header by header, each frame's length giving the start of the next. Frames are
// appended, and those found before a bad header stay in the vector when the result is false. An
// empty stream succeeds with no frames.
bool splitAdts(const std::string& adts, std::vector<std::string>* frames, std::string* asc) {
    size_t i = 0;
    while (i + 7 <= adts.size()) {
        const auto* h = reinterpret_cast<const uint8_t*>(adts.data() + i);
        if (h[0] != 0xff || (h[1] & 0xf0) != 0xf0) return false;
        const size_t headerSize = (h[1] & 0x01) ? 7 : 9;  // protection_absent
        // The 13-bit length is spread over three bytes and counts the header too: 0x80, 0x2E, 0x7F
        // give 0 + 368 + 3 = 371, so with a 7-byte header 364 bytes are payload.
        const size_t frameSize = ((h[3] & 0x03) << 11) | (h[4] << 3) | (h[5] >> 5);
        // A length below the header size would wrap the subtraction further down, and a length of
        // 0 would keep the loop in place for good.
        if (frameSize < headerSize || i + frameSize > adts.size()) return false;
        // Only the first header is turned into a config, and only if the caller's string came in
        // empty.
        if (asc && asc->empty()) {
            const int objectType = (h[2] >> 6) + 1;
            const int rateIndex = (h[2] >> 2) & 0x0f;
            const int channels = ((h[2] & 0x01) << 2) | (h[3] >> 6);
            // Packs 5 bits of object type, 4 of rate index and 4 of channels. Header bytes 0x50,
            // 0x80 give type 2, index 4 and 2 channels, hence 0x12, 0x10.
            asc->push_back(static_cast<char>((objectType << 3) | (rateIndex >> 1)));
            asc->push_back(static_cast<char>(((rateIndex & 1) << 7) | (channels << 3)));
        }
        frames->push_back(adts.substr(i + headerSize, frameSize - headerSize));
        i += frameSize;
    }
    // Fewer than 7 bytes left over end the loop without being a frame, so a truncated tail counts
    // as failure.
    return i == adts.size();
}

// The expected bytes are taken out of the FLV by the same copy functions that the tests use on
// recordings, so both sides of a comparison carry the same framing.
bool makeEncodedMedia(const std::string& dir, int width, int height, int fps, double seconds, int gop,
                      int sampleRate, double frequency, EncodedMedia* out) {
    const std::string flv = dir + "/source.flv";
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    std::ostringstream t;
    t << seconds;
    if (!runTool("ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i",
                            "testsrc=size=" + size + ":rate=" + std::to_string(fps), "-f", "lavfi", "-i",
                            "sine=frequency=" + std::to_string(frequency) + ":sample_rate=" +
                                std::to_string(sampleRate),
                            "-t", t.str(), "-c:v", "libx264", "-preset", "ultrafast", "-g", std::to_string(gop),
                            "-bf", "0", "-pix_fmt", "yuv420p", "-c:a", "aac", "-ac", "2", "-b:a", "96k", "-f",
                            "flv", flv})) {
        return false;
    }
    if (!copyOutVideo(flv, dir, &out->annexB) || !copyOutAudio(flv, dir, &out->adts)) return false;
    out->units = vlstandin::splitAccessUnits(out->annexB, false);
    return !out->units.empty() && splitAdts(out->adts, &out->aacFrames, &out->asc);
}

bool makeI420Frames(const std::string& dir, int width, int height, int fps, int count,
                    std::vector<std::string>* frames) {
    const std::string file = dir + "/frames.yuv";
    if (!runTool("ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i",
                            "testsrc=size=" + std::to_string(width) + "x" + std::to_string(height) +
                                ":rate=" + std::to_string(fps),
                            "-frames:v", std::to_string(count), "-pix_fmt", "yuv420p", "-f", "rawvideo", file})) {
        return false;
    }
    const std::string all = vltest::readFile(file);
    // I420 has a full-size luma plane and two quarter-size chroma planes: 640x360 takes 345600
    // bytes. The exact size check below also catches ffmpeg writing fewer pictures than asked.
    const size_t frameBytes = static_cast<size_t>(width) * height * 3 / 2;
    if (all.size() != frameBytes * count) return false;
    for (int i = 0; i < count; ++i) frames->push_back(all.substr(i * frameBytes, frameBytes));
    return true;
}

// Each output line becomes one map: "codec_type=video|dts_time=0.033" yields two entries. A failed
// ffprobe gives an empty vector, the same as a file with no matching entries.
std::vector<std::map<std::string, std::string>> probe(const std::string& file, const std::string& entries) {
    std::string out;
    std::vector<std::map<std::string, std::string>> records;
    if (!runTool("ffprobe", {"-v", "error", "-show_entries", entries, "-of", "compact=p=0", file}, &out)) {
        return records;
    }
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty()) continue;
        std::map<std::string, std::string> record;
        std::istringstream fields(line);
        std::string field;
        while (std::getline(fields, field, '|')) {
            const size_t eq = field.find('=');
            if (eq != std::string::npos) record[field.substr(0, eq)] = field.substr(eq + 1);
        }
        records.push_back(record);
    }
    return records;
}

// FLV stores NAL units with length prefixes; the bitstream filter puts start codes back without
// encoding again. The output name is fixed, so a second call with the same directory overwrites
// the first file.
bool copyOutVideo(const std::string& recording, const std::string& dir, std::string* annexB) {
    const std::string file = dir + "/out.h264";
    if (!runTool("ffmpeg", {"-v", "error", "-y", "-i", recording, "-map", "0:v", "-c", "copy", "-bsf:v",
                            "h264_mp4toannexb", "-f", "h264", file})) {
        return false;
    }
    *annexB = vltest::readFile(file);
    return true;
}

bool copyOutAudio(const std::string& recording, const std::string& dir, std::string* adts) {
    const std::string file = dir + "/out.aac";
    if (!runTool("ffmpeg", {"-v", "error", "-y", "-i", recording, "-map", "0:a", "-c", "copy", "-f", "adts", file})) {
        return false;
    }
    *adts = vltest::readFile(file);
    return true;
}

// The callbacks are static functions and lambdas without captures, so they have no object to write
// to. Two live RecordingSenders would share these values, and constructing the second would clear
// the first's.
std::mutex RecordingSender::s_lock;
std::vector<SentFrame> RecordingSender::s_sent;
std::atomic<bool> RecordingSender::s_forceDisconnected{false};
std::atomic<bool> RecordingSender::s_closed{false};
std::atomic<size_t> RecordingSender::s_sendsAfterClose{0};
std::atomic<size_t> RecordingSender::s_closes{0};

RecordingSender::RecordingSender() {
    {
        std::lock_guard<std::mutex> g(s_lock);
        s_sent.clear();
    }
    s_forceDisconnected.store(false);
    s_closed.store(false);
    s_sendsAfterClose.store(0);
    s_closes.store(0);
    m_ops = RtmpEngine::SenderOps{
        [](const char* url, int w, int h) {
            // Clearing the flag at each open keeps a new session's sends from counting as late.
            // The sent frames and the close count carry on across opens until another
            // RecordingSender is constructed.
            s_closed.store(false);
            return rtmp_open_for_write(url, w, h);
        },
        &RecordingSender::isConnected, &RecordingSender::writeVideo, &RecordingSender::writeAudio, [] {
            // Set before the real close, so a send that finishes while the connection is closing
            // is counted as late too.
            s_closed.store(true);
            s_closes.fetch_add(1);
            rtmp_close();
        }};
    RtmpEngine::setSenderOps(&m_ops);
}

RecordingSender::~RecordingSender() {
    RtmpEngine::setSenderOps(nullptr);
    s_forceDisconnected.store(false);
}

int RecordingSender::isConnected() {
    if (s_forceDisconnected.load()) return 0;
    return rtmp_is_connected();
}

int RecordingSender::writeVideo(const uint8_t* data, int length, uint64_t ts, int cts, int reserved) {
    // Taken before the call, so the time a blocking send needs does not move it. The frame is
    // recorded only after the call returns, failed sends included, since the result is part of the
    // record.
    const auto at = std::chrono::steady_clock::now();
    const int result = rtmp_sender_write_video_frame(data, length, ts, cts, reserved);
    record(SentFrame{true, ts, result, static_cast<size_t>(length), at});
    return result;
}

int RecordingSender::writeAudio(const uint8_t* data, int length, uint64_t ts, int reserved) {
    const auto at = std::chrono::steady_clock::now();
    const int result = rtmp_sender_write_audio_frame(data, length, ts, reserved);
    record(SentFrame{false, ts, result, static_cast<size_t>(length), at});
    return result;
}

void RecordingSender::record(const SentFrame& frame) {
    // Judged when the send has returned: one that began before the close but ended after it counts
    // as well.
    if (s_closed.load()) s_sendsAfterClose.fetch_add(1);
    std::lock_guard<std::mutex> g(s_lock);
    s_sent.push_back(frame);
}

std::vector<SentFrame> RecordingSender::sent() {
    std::lock_guard<std::mutex> g(s_lock);
    return s_sent;
}

size_t RecordingSender::sentCount() {
    std::lock_guard<std::mutex> g(s_lock);
    return s_sent.size();
}

// Waits for the total since construction, not for new sends, and failed sends count towards it.
// Gives up with false after 20 seconds.
bool RecordingSender::waitForSent(size_t count) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
        if (sentCount() >= count) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

void RvLogLines::log(const char* tag, RV::LogLevel level, std::string& message, uint8_t headerLength, long) {
    std::lock_guard<std::mutex> g(m_lock);
    std::string text = message.c_str();
    // Drops the logger's prefix: with a header of 10, a 30-character message keeps its last 20. A
    // message no longer than its header is kept whole.
    if (headerLength < text.size()) text = text.substr(headerLength);
    m_lines.push_back(Line{tag ? tag : "", static_cast<int>(level), text});
}

std::vector<RvLogLines::Line> RvLogLines::lines() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_lines;
}

// Counts lines, not occurrences, so a line holding the needle twice adds one. It works on the copy
// from lines(), which takes the lock itself; holding m_lock here as well would deadlock.
size_t RvLogLines::count(const std::string& needle) {
    size_t n = 0;
    for (const Line& l : lines()) n += l.text.find(needle) != std::string::npos;
    return n;
}

std::vector<std::string> pushThreads() {
    std::vector<std::string> out;
    for (const std::string& name : vltest::threadNames()) {
        // rfind with position 0 can match only at the start, which makes it a prefix test. Names
        // come back in the order threadNames() gives them, so sort before comparing with a fixed
        // list.
        if (name.rfind("fr_rtmp", 0) == 0 || name.rfind("fr_video_enc", 0) == 0 || name.rfind("fr_audio_enc", 0) == 0) {
            out.push_back(name);
        }
    }
    return out;
}

}  // namespace rtmptest

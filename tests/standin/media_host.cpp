// The stand-in media host: the listening side of a media link, a transfer
// manager in client mode 0. It streams either a deterministic moving pattern,
// encoded live with libx264 (an IDR whenever its processor gets upload event
// 3), with an Opus sine beside it, or an ffmpeg-made Annex-B file (H.264, or
// H.265 as encode type 1), pushed with pushEncodedData. The pattern is H.264
// (x264) or, with --codec=h265, H.265 (libx265). It reports on standard
// error, one line each:
//   "HOST PORT <n>"          the bound UDP port
//   "HOST EVENT <type>"      every link callback but data and reports
//   "HOST DATA <sub-type>"   with --verbose=1: every control packet that
//                            arrived (3 echo, 4 quality, 5 decode statistics,
//                            6 bandwidth cap, 7 key-frame request)
//   "HOST CONTROL <hex>"     with --verbose=1: the bytes of each sub-type 6
//                            or 7 packet
//   "HOST START request|wait-over"  the stream began on a key-frame request
//                            (over the link or the command channel), or
//                            after the wait for one ran out
//   "HOST JUMP <from> <to>"  file: a key-frame request skipped frames from..to-1
//   "HOST UPLOAD 3"          the processor got upload event 3 (a key-frame
//                            request, or the link discarded sends)
//   "HOST IDR <pts>"         pattern: an IDR went out with this pts
//   "HOST COMMAND <command>" a command read on the command channel
//   "HOST CODEC <codec> <pts>"      pattern: the stream is in that codec from
//                            this pts on (its first frame an IDR)
//   "HOST CODEC <codec> refused: <why>"  a codec this mode cannot stream
//   "HOST PICTURES off|on <pts>"    pattern: pictures are withheld, or sent
//                            again (from an IDR), from this pts on
//   "HOST SENT <n>"          every frame was pushed
//   "HOST JOIN uid=<u> channel=<c> token=ok"   a join passed the token check
//   "HOST JOIN token=bad reason=<why>"         a join was refused
// The per-packet lines (DATA, CONTROL) come about 30 times a second in play,
// so they are for the tests that read them, not for a person's terminal. The
// media library's own lines follow on standard error too: its warnings and
// errors always, its INFO and DEBUG lines (statistics a few times a second
// in play) with --verbose=1 only.
// --camera=1 starts the library's camera capture (startVideoCaptureWithConfig,
// crop mode at W x H and N fps) on the synthetic camera "Synthetic Camera"
// (four quadrants: red, green, blue, white), so captured pictures go through
// the library's encoder and the link; "HOST SENT <n>" counts captured frames.
// Streaming starts once the link is up and the other side's first key-frame
// request has arrived, over the link or the command channel (or after 3 s).
// --key-wait-ms=M sets that wait; 0 starts at link-up.
// --commands=1 reads commands on standard input, one a line, as the game
// service forwards the client's requests that go over signalling to the
// remote machine:
//   keyframe          a key-frame request: it starts the stream, or asks the
//                     stream for a key frame (pattern: an IDR; file: a jump
//                     to the next key frame; raw and camera: the library's
//                     encoder)
//   codec h264|h265   the codec the client asked for: the pattern is
//                     re-encoded in it from the next frame on, starting with
//                     an IDR; a file keeps the codec it was made in, and the
//                     library's encoder (raw, camera) makes H.264 only
//   pictures off|on   pattern: the link and the sound go on, but no picture
//                     goes out until "pictures on", whose first is an IDR
//                     (a host that joins and then never sends a picture)
// Other lines are reported and dropped. --pictures=0 starts with the
// pictures withheld (pattern mode only).
// Delivery knobs (file and pattern modes): --stamps=1 sends each frame with
// sender-side delay stamps {1: pts, 2: pts + 2, 5: pts + 7}; --stall-at=N
// --stall-ms=M holds frame N (and the audio with it) back M ms; --burst-at=N
// --burst-count=K sends frames N..N+K-1 back to back, faster than real time.
// "HOST STALL <n>" and "HOST BURST <n>" mark where each begins.
// File mode only: --corrupt-at=N sends frame N as a broken bitstream (an SPS
// of garbage and a slice that cannot decode), "HOST CORRUPT <n>";
// --then-file=F2 --then-width=W --then-height=H streams F2's frames after
// F's at the new size, "HOST RESIZE <n>" at its first frame.
// --checksum=0 turns the link's datagram checksum off, for tests where
// altered datagrams must get through (the other side turns its own off too).
//
//   media_host [--file=F --codec=h264|h265] [--fps=N] [--width=W --height=H] [--pattern=bands|bars]
//              [--duration=S] [--audio=0|1] [--raw=0|1] [--camera=0|1] [--port=P] [--queue-limit=BYTES]
//              [--appid=A --uid=U --channel=C --token=T]
//              [--stamps=0|1] [--stall-at=N --stall-ms=M] [--burst-at=N --burst-count=K]
//              [--corrupt-at=N] [--then-file=F2 --then-width=W --then-height=H] [--key-wait-ms=M]
//              [--commands=0|1] [--pictures=0|1] [--verbose=0|1] [--checksum=0|1]
// Without --file the pattern is streamed at W x H (default 320 x 240) for S
// seconds (0: until stopped); --raw=1 pushes it as I420 pictures and PCM,
// so the library's own encoders feed the link. --pattern=bars encodes colour
// bars with a moving marker (test_pattern.h) instead of the moving bands, for
// tests that read the picture back from the screen. SIGTERM (or SIGINT) stops the stream and the
// link and ends the program.
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "avconduit/interfaces/processor_interfaces.h"
#include "avconduit/interfaces/trans_mgr_interfaces.h"
#include "audioengine/opus_codec.h"
#include "avconduit/capture/capture_config.h"
#include "avconduit/capture/synthetic_camera.h"
#include "avconduit/common/app_proxy.h"
#include "avconduit/manager/av_trans_mgr.h"
#include "avconduit/mediasox/pack.h"
#include "avconduit/records/encoded_frame_records.h"
#include "avconduit/records/media_config_records.h"
#include "avconduit/transport/rudp_seam.h"
#include "keelbase/log.h"
#include "standin/annexb_frames.h"
#include "standin/pattern_encoder.h"
#include "standin/test_pattern.h"
#include "support/forwarding_rudp_seam.h"

using namespace RVMediaLibrary;

namespace {

// Read by the command reader's thread too: a lock-free atomic, which a
// signal handler may also write.
std::atomic<int> g_stop{0};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler writes it");
void onSignal(int) { g_stop.store(1); }
// --verbose=1: the per-packet lines and the media library's INFO and DEBUG
// lines. Set before any thread starts.
bool g_verbose = false;

void line(const std::string& text) {
    std::fprintf(stderr, "HOST %s\n", text.c_str());
    std::fflush(stderr);
}

struct Options {
    std::string file;
    bool h265 = false;
    int fps = 30;
    uint32_t width = 0;
    uint32_t height = 0;
    uint64_t appId = 1001;
    uint64_t uid = 7;
    std::string channel = "room";
    std::string token = "secret-token";
    int durationS = 0;  // pattern: 0 streams until SIGTERM
    bool audio = true;  // pattern: the Opus sine alongside
    bool bars = false;  // pattern: colour bars with a moving marker instead of the bands
    int port = 0;       // 0: any free port
    size_t queueLimitBytes = 0;  // 0: the link's default send queue
    bool raw = false;  // pattern: pushed as I420 and PCM through the library's own encoders
    bool camera = false;  // the synthetic camera through the library's capture and encoder
    bool stamps = false;  // sender-side delay stamps with every frame
    int64_t stallAt = -1;  // frame index held back stallMs, -1: none
    int stallMs = 0;
    int64_t burstAt = -1;  // first frame of the unpaced burst, -1: none
    int64_t burstCount = 0;
    int64_t corruptAt = -1;  // file: frame sent as a broken bitstream, -1: none
    std::string thenFile;    // file: streamed after the first at another size
    uint32_t thenWidth = 0;
    uint32_t thenHeight = 0;
    size_t resizeAt = SIZE_MAX;  // index of the second file's first frame
    int keyWaitMs = 3000;        // after link-up, the wait for the first key-frame request
    bool commands = false;       // commands on standard input
    bool pictures = true;        // pattern: false starts with the pictures withheld
    bool verbose = false;        // the per-packet lines and the library's INFO and DEBUG lines
    bool checksum = true;        // the link's datagram checksum
};

const char* codecName(vlstandin::PatternCodec codec) {
    return codec == vlstandin::PatternCodec::H265 ? "h265" : "h264";
}

// The client's requests that the game service forwards (--commands=1), read
// on their own thread and taken by the stream loop, all atomics.
struct HostCommands {
    std::atomic<int> keyFrames{0};              // key-frame requests read so far
    std::atomic<bool> keyFramePending{false};   // one not yet answered
    std::atomic<int> codec{-1};                 // a PatternCodec not yet taken, -1: none
    std::atomic<bool> withhold{false};          // pattern: no picture goes out
};

// The reason the library's encoder is asked for a key frame when the request
// came over the command channel: the same as for the link's own requests.
constexpr int kRemoteKeyFrameReason = 3;

// Anything the channel carries goes into a line: non-printable bytes as '?',
// and not more than a line's worth.
std::string printable(const std::string& text) {
    std::string out = text.substr(0, 64);
    for (char& ch : out)
        if (static_cast<unsigned char>(ch) < 0x20 || static_cast<unsigned char>(ch) >= 0x7f) ch = '?';
    return text.size() > 64 ? out + "..." : out;
}

void runCommand(std::string text, HostCommands* commands) {
    if (!text.empty() && text.back() == '\r') text.pop_back();
    if (text.empty()) return;
    if (text == "keyframe") {
        line("COMMAND keyframe");
        commands->keyFramePending = true;
        commands->keyFrames.fetch_add(1);
    } else if (text == "pictures off" || text == "pictures on") {
        line("COMMAND " + text);
        commands->withhold = text == "pictures off";
    } else if (text == "codec h264" || text == "codec h265") {
        line("COMMAND " + text);
        commands->codec = static_cast<int>(text == "codec h265" ? vlstandin::PatternCodec::H265
                                                                 : vlstandin::PatternCodec::H264);
    } else {
        line("COMMAND unknown " + printable(text));
    }
}

// Reads standard input until it ends or the program is asked to stop; the
// stream goes on after its end.
void readCommands(HostCommands* commands) {
    // A line this long is no command; the rest of it up to its end is skipped.
    constexpr size_t kMaxLineBytes = 256;
    std::string partial;
    bool skipping = false;
    char buf[512];
    while (!g_stop) {
        pollfd p{0, POLLIN, 0};
        const int ready = ::poll(&p, 1, 50);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return;
        if (ready == 0) continue;
        const ssize_t n = ::read(0, buf, sizeof buf);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return;
        partial.append(buf, static_cast<size_t>(n));
        size_t start = 0;
        for (size_t nl; (nl = partial.find('\n', start)) != std::string::npos; start = nl + 1) {
            if (!skipping) runCommand(partial.substr(start, nl - start), commands);
            skipping = false;
        }
        partial.erase(0, start);
        if (partial.size() > kMaxLineBytes) {
            if (!skipping) line("COMMAND unknown " + printable(partial));
            skipping = true;
            partial.clear();
        }
    }
}

// The link's join outcomes, read from its log lines (the listening side checks
// the joiner's token proof inside the link), as "HOST JOIN" lines. Every log
// line is read here; the library's sink writes warnings and errors to
// standard error, and the rest with --verbose=1 only.
class JoinWatch : public RV::Logger {
public:
    void log(const char* tag, RV::LogLevel level, std::string& message, uint8_t headerLength,
             long threadId) override {
        const std::string text(message.c_str());
        static const std::string kJoined = " joined channel ";
        static const std::string kAsUid = " as uid ";
        static const std::string kRefused = "rudp: join from ";
        static const std::string kBecause = " refused: ";
        if (text.rfind("rudp: peer ", 0) == 0) {
            const size_t joined = text.find(kJoined);
            const size_t asUid = text.rfind(kAsUid);
            if (joined != std::string::npos && asUid != std::string::npos && asUid > joined) {
                const std::string channel = text.substr(joined + kJoined.size(), asUid - joined - kJoined.size());
                line("JOIN uid=" + text.substr(asUid + kAsUid.size()) + " channel=" + channel + " token=ok");
            }
        } else if (text.rfind(kRefused, 0) == 0) {
            const size_t because = text.find(kBecause);
            if (because != std::string::npos) line("JOIN token=bad reason=" + text.substr(because + kBecause.size()));
        }
        if (g_verbose || level <= RV::LOG_LEVEL_WARN) RV::Logger::log(tag, level, message, headerLength, threadId);
    }
    void enableLogFile(bool) override {}
};

// The delay stamps a frame carries with --stamps=1, stage -> milliseconds.
std::map<uint64_t, uint64_t> delayStamps(const Options& options, uint64_t ptsMs) {
    if (!options.stamps) return {};
    return {{1, ptsMs}, {2, ptsMs + 2}, {5, ptsMs + 7}};
}

// Paces frame `index`: the stall before it, no wait inside a burst. Returns
// false once the program is asked to stop.
bool pace(const Options& options, uint64_t index, std::chrono::steady_clock::time_point* next,
          std::chrono::microseconds interval);

// Wraps the real link to see every callback before the engine does.
class WatchingRudp : public vltest::ForwardingRudpSeam {
public:
    RudpProxy* createRudp(bool client, uint32_t option, rudp_recv_cb callback, int mode, void* user,
                          const RudpGroupInfo& group) override {
        m_callback = callback;
        m_user = user;
        proxy = realRudp().createRudp(client, option, &WatchingRudp::watch, mode, this, group);
        return proxy;
    }

    RudpProxy* proxy = nullptr;
    std::atomic<bool> linked{false};
    std::atomic<int> keyRequests{0};

private:
    static int watch(rudp_cb_type type, const char* data, int length, void* user) {
        auto* self = static_cast<WatchingRudp*>(user);
        if (type == RUDP_CB_DATA) {
            uint32_t subType = 0;
            if (data && length >= 4) std::memcpy(&subType, data, 4);
            if (g_verbose) line("DATA " + std::to_string(subType));
            if (g_verbose && (subType == 6 || subType == 7) && length <= 16) {
                static const char kHex[] = "0123456789abcdef";
                std::string hex;
                for (int i = 0; i < length; ++i) {
                    hex += kHex[static_cast<uint8_t>(data[i]) >> 4];
                    hex += kHex[static_cast<uint8_t>(data[i]) & 15];
                }
                line("CONTROL " + hex);
            }
        } else if (type != RUDP_CB_BANDWIDTH && type != RUDP_CB_NETWORK_REPORT) {
            line("EVENT " + std::to_string(static_cast<int>(type)));
        }
        const int result = self->m_callback(type, data, length, self->m_user);
        // Counted once the engine has taken it: a key-frame request that
        // starts the stream is then already seen by the first frame.
        if (type == RUDP_CB_DATA && length >= 4 && std::memcmp(data, "\x07\x00\x00\x00", 4) == 0) {
            self->keyRequests.fetch_add(1);
        }
        if (type == RUDP_CB_LINK_OK) self->linked = true;
        return result;
    }
    rudp_recv_cb m_callback = nullptr;
    void* m_user = nullptr;
};

// The host's processor: upload event 3 is the other side's key-frame request
// (or the link's own, when it dropped packets).
class HostVideo : public IVideoProcessor {
public:
    void onDecodeVideoFrame(VideoDecodedData&) override {}
    void onEncodedVideoData(MIEPushEncodedVideoData&) override {}
    void onUndecodedVideoData(const unsigned char*, uint32_t, int, VideoHead&) override {}
    void doUploadCallback(uint32_t type, const char*, uint32_t) override {
        if (type == 3) {
            line("UPLOAD 3");
            keyRequested = true;
        }
    }
    void onVideoHead(VideoHead&) override {}
    void onCaptureVideoData(unsigned char*, int, int, int, int) override { captured.fetch_add(1); }
    std::atomic<bool> keyRequested{false};
    std::atomic<size_t> captured{0};
};

class QuietAudio : public IAudioProcessor {
public:
    int onDecodeData(void*, int, uint64_t, int, int, uint64_t) override { return 0; }
    void onRevAudioData(uint64_t, AudioHead&, const char*, int) override {}
};

// The Opus sine: 10 ms frames handed to the manager as encoded audio, the
// stream header first.
class SineAudio : public RVAudioEngine::IEncodeCallback {
public:
    explicit SineAudio(AVTransMgr* mgr) : m_mgr(mgr), m_encoder(48000, 2, 64000) {
        m_encoder.setFrameDurationMs(10);
        m_encoder.startEncode(this);
    }
    ~SineAudio() override { m_encoder.stopEncode(); }
    // Encodes the sine up to `elapsedMs` of stream time.
    void feedUntil(uint64_t elapsedMs) {
        const uint64_t due = elapsedMs * 48;
        if (due <= m_samples) return;
        const int count = static_cast<int>(due - m_samples);
        const std::vector<int16_t> pcm = vlstandin::sineSamples(m_samples, count);
        m_encoder.encodeAudioFrame(pcm.data(), count, m_samples / 48);
        m_samples = due;
    }
    void onEncodedFrame(const uint8_t* data, int length, uint64_t timestamp, uint8_t headerFlag) override {
        MIEPushEncodedAudioData frame;
        frame.timestamp = timestamp;
        frame.isHeader = headerFlag;
        frame.codecType = 1;
        frame.payload.assign(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
        m_mgr->pushEncodedAudioData(std::move(frame));
    }

private:
    AVTransMgr* m_mgr;
    RVAudioEngine::RVOpusEncoder m_encoder;
    uint64_t m_samples = 0;
};

bool parse(int argc, char** argv, Options* o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const size_t eq = a.find('=');
        if (a.rfind("--", 0) != 0 || eq == std::string::npos) return false;
        const std::string key = a.substr(2, eq - 2);
        const std::string value = a.substr(eq + 1);
        if (key == "file") {
            o->file = value;
        } else if (key == "codec") {
            if (value != "h264" && value != "h265") return false;
            o->h265 = value == "h265";
        } else if (key == "fps") {
            o->fps = std::stoi(value);
        } else if (key == "width") {
            o->width = static_cast<uint32_t>(std::stoul(value));
        } else if (key == "height") {
            o->height = static_cast<uint32_t>(std::stoul(value));
        } else if (key == "duration") {
            o->durationS = std::stoi(value);
        } else if (key == "pattern") {
            if (value != "bands" && value != "bars") return false;
            o->bars = value == "bars";
        } else if (key == "audio") {
            o->audio = value != "0";
        } else if (key == "raw") {
            o->raw = value != "0";
        } else if (key == "camera") {
            o->camera = value != "0";
        } else if (key == "port") {
            o->port = std::stoi(value);
        } else if (key == "queue-limit") {
            o->queueLimitBytes = static_cast<size_t>(std::stoull(value));
        } else if (key == "appid") {
            o->appId = std::stoull(value);
        } else if (key == "uid") {
            o->uid = std::stoull(value);
        } else if (key == "channel") {
            o->channel = value;
        } else if (key == "token") {
            o->token = value;
        } else if (key == "stamps") {
            o->stamps = value != "0";
        } else if (key == "stall-at") {
            o->stallAt = std::stoll(value);
        } else if (key == "stall-ms") {
            o->stallMs = std::stoi(value);
        } else if (key == "burst-at") {
            o->burstAt = std::stoll(value);
        } else if (key == "burst-count") {
            o->burstCount = std::stoll(value);
        } else if (key == "corrupt-at") {
            o->corruptAt = std::stoll(value);
        } else if (key == "then-file") {
            o->thenFile = value;
        } else if (key == "then-width") {
            o->thenWidth = static_cast<uint32_t>(std::stoul(value));
        } else if (key == "then-height") {
            o->thenHeight = static_cast<uint32_t>(std::stoul(value));
        } else if (key == "checksum") {
            o->checksum = value != "0";
        } else if (key == "key-wait-ms") {
            o->keyWaitMs = std::stoi(value);
            if (o->keyWaitMs < 0) return false;
        } else if (key == "commands") {
            o->commands = value != "0";
        } else if (key == "pictures") {
            o->pictures = value != "0";
        } else if (key == "verbose") {
            o->verbose = value != "0";
        } else {
            return false;
        }
    }
    // Only the pattern's loop withholds pictures.
    if (!o->pictures && (!o->file.empty() || o->raw || o->camera)) return false;
    if (o->file.empty()) {
        if (o->width == 0) o->width = 320;
        if (o->height == 0) o->height = 240;
        if (o->width % 2 || o->height % 2) return false;
    }
    return o->fps > 0 && o->durationS >= 0 && o->port >= 0 && o->port <= 65535 && o->stallMs >= 0 &&
           o->burstCount >= 0;
}

bool sleepUntil(std::chrono::steady_clock::time_point when) {
    while (!g_stop && std::chrono::steady_clock::now() < when) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return !g_stop;
}

bool pace(const Options& options, uint64_t index, std::chrono::steady_clock::time_point* next,
          std::chrono::microseconds interval) {
    const auto i = static_cast<int64_t>(index);
    if (i == options.stallAt) {
        line("STALL " + std::to_string(index));
        *next += std::chrono::milliseconds(options.stallMs);
    }
    if (i == options.burstAt) line("BURST " + std::to_string(index));
    if (options.burstAt >= 0 && i >= options.burstAt && i < options.burstAt + options.burstCount) {
        // Real time resumes after the burst.
        *next = std::chrono::steady_clock::now();
        return !g_stop;
    }
    if (!sleepUntil(*next)) return false;
    *next += interval;
    return true;
}

std::vector<vlstandin::AccessUnit> readFrames(const Options& options, const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return vlstandin::splitAccessUnits(content.str(), options.h265);
}

// A codec asked for on the command channel that this mode cannot stream is
// refused with a line; `streamed` is the one it can.
void refuseOtherCodec(HostCommands& commands, vlstandin::PatternCodec streamed, const char* why) {
    const int asked = commands.codec.exchange(-1);
    if (asked >= 0 && static_cast<vlstandin::PatternCodec>(asked) != streamed)
        line(std::string("CODEC ") + codecName(static_cast<vlstandin::PatternCodec>(asked)) + " refused: " + why);
}

size_t streamFile(AVTransMgr& mgr, HostVideo& video, HostCommands& commands, const Options& options,
                  const std::vector<vlstandin::AccessUnit>& frames) {
    const auto interval = std::chrono::microseconds(1000000 / options.fps);
    auto next = std::chrono::steady_clock::now();
    const auto fileCodec = options.h265 ? vlstandin::PatternCodec::H265 : vlstandin::PatternCodec::H264;
    size_t sent = 0;
    for (size_t i = 0; i < frames.size() && !g_stop; ++i) {
        refuseOtherCodec(commands, fileCodec, "a file streams the codec it was made in");
        // Both taken, so a request on each side is answered by one jump.
        const bool linkAsked = video.keyRequested.exchange(false);
        const bool serviceAsked = commands.keyFramePending.exchange(false);
        if ((linkAsked || serviceAsked) && !frames[i].key) {
            size_t j = i;
            while (j < frames.size() && !frames[j].key) ++j;
            line("JUMP " + std::to_string(i) + " " + std::to_string(j));
            i = j;
            if (i == frames.size()) break;
        }
        if (!pace(options, i, &next, interval)) break;
        // A garbage SPS and an IDR slice that cannot decode: the receiver's
        // decoder reports invalid data.
        static const std::string kCorrupt("\0\0\0\x01\x67\xff\xff\xff\xff\xff\xff\xff\xff\0\0\0\x01\x65\x88\x80\x40\0", 22);
        const bool corrupt = static_cast<int64_t>(i) == options.corruptAt;
        if (corrupt) line("CORRUPT " + std::to_string(i));
        if (i == options.resizeAt) line("RESIZE " + std::to_string(i));
        const bool second = i >= options.resizeAt;
        const uint32_t width = second ? options.thenWidth : options.width;
        const uint32_t height = second ? options.thenHeight : options.height;
        const std::string& bytes = corrupt ? kCorrupt : frames[i].bytes;
        const auto pts = static_cast<uint64_t>(i * 1000 / options.fps);
        mgr.pushEncodedData(static_cast<int>(width), static_cast<int>(height), frames[i].key ? 0 : 1,
                            static_cast<int>(pts), options.h265 ? 1 : 0,
                            reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<int>(bytes.size()),
                            delayStamps(options, pts));
        ++sent;
    }
    return sent;
}

// Raw mode: the pattern as I420 pictures and the sine as PCM, so the
// library's own encoders feed the link (they answer key-frame requests
// themselves). Timestamps count from the media base time, as the encoders'
// output does, so an encoded frame's pts is the pattern's time.
size_t streamRawPattern(AVTransMgr& mgr, HostCommands& commands, const Options& options) {
    const uint64_t base = AppProxy::instance().getMediaBaseTime();
    const uint64_t total = options.durationS > 0 ? uint64_t(options.durationS) * options.fps : UINT64_MAX;
    const auto interval = std::chrono::microseconds(1000000 / options.fps);
    auto next = std::chrono::steady_clock::now();
    uint64_t samples = 0;
    size_t sent = 0;
    for (uint64_t i = 0; i < total && !g_stop; ++i) {
        refuseOtherCodec(commands, vlstandin::PatternCodec::H264, "the library's encoder makes H.264 only");
        if (commands.keyFramePending.exchange(false)) mgr.requestKeyFrame(kRemoteKeyFrameReason);
        const auto pts = static_cast<uint32_t>(i * 1000 / options.fps);
        vlstandin::I420Picture picture =
            vlstandin::patternPicture(static_cast<int>(options.width), static_cast<int>(options.height), pts);
        mgr.pushYUVData(reinterpret_cast<const char*>(picture.bytes.data()), static_cast<int>(picture.bytes.size()),
                        static_cast<int>(options.width), static_cast<int>(options.height), 0, base + pts, 2);
        ++sent;
        if (options.audio) {
            const uint64_t due = (uint64_t(pts) + 1000 / options.fps) * 48;
            if (due > samples) {
                const int count = static_cast<int>(due - samples);
                const std::vector<int16_t> pcm = vlstandin::sineSamples(samples, count);
                mgr.pushPCMData(reinterpret_cast<const signed char*>(pcm.data()), count, 48000, 2, 2,
                                base + samples / 48);
                samples = due;
            }
        }
        next += interval;
        if (!sleepUntil(next)) break;
    }
    return sent;
}

// Camera mode: the library captures the synthetic camera itself; this only
// starts it, waits out the duration (or the signal) and stops it.
size_t streamCamera(AVTransMgr& mgr, HostVideo& video, HostCommands& commands, const Options& options) {
    CaptureConfig config;
    config.width = options.width;
    config.height = options.height;
    config.fps = static_cast<uint32_t>(options.fps);
    rvtransfer::mediaSox::BlockBuffer buffer;
    rvtransfer::mediaSox::Pack pack(buffer);
    config.marshal(pack);
    const std::string packed(pack.data(), pack.size());
    mgr.startVideoCaptureWithConfig("Synthetic Camera", packed.data(),
                                    static_cast<int>(packed.size()));
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(options.durationS);
    while (!g_stop && (options.durationS == 0 || std::chrono::steady_clock::now() < end)) {
        refuseOtherCodec(commands, vlstandin::PatternCodec::H264, "the library's encoder makes H.264 only");
        if (commands.keyFramePending.exchange(false)) mgr.requestKeyFrame(kRemoteKeyFrameReason);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    mgr.stopVideoCapture();
    return video.captured.load();
}

std::unique_ptr<vlstandin::PatternEncoder> patternEncoder(const Options& options, vlstandin::PatternCodec codec) {
    auto encoder = std::make_unique<vlstandin::PatternEncoder>(
        static_cast<int>(options.width), static_cast<int>(options.height), options.fps, options.bars, codec);
    if (!encoder->ok()) return nullptr;
    return encoder;
}

size_t streamPattern(AVTransMgr& mgr, HostVideo& video, HostCommands& commands, RudpProxy* link,
                     const Options& options) {
    // A codec asked for before the first frame is the one the stream starts in.
    auto codec = options.h265 ? vlstandin::PatternCodec::H265 : vlstandin::PatternCodec::H264;
    const int askedFirst = commands.codec.exchange(-1);
    const bool switchedFirst = askedFirst >= 0 && static_cast<vlstandin::PatternCodec>(askedFirst) != codec;
    if (switchedFirst) codec = static_cast<vlstandin::PatternCodec>(askedFirst);
    std::unique_ptr<vlstandin::PatternEncoder> encoder = patternEncoder(options, codec);
    if (!encoder) {
        std::fprintf(stderr, "media_host: the %s encoder did not open\n", codecName(codec));
        return 0;
    }
    if (switchedFirst) line(std::string("CODEC ") + codecName(codec) + " 0");
    std::unique_ptr<SineAudio> audio;
    if (options.audio) audio.reset(new SineAudio(&mgr));
    const uint64_t total = options.durationS > 0 ? uint64_t(options.durationS) * options.fps : UINT64_MAX;
    const auto interval = std::chrono::microseconds(1000000 / options.fps);
    auto next = std::chrono::steady_clock::now();
    // An IDR asked for because the link discarded sends would be discarded
    // as well while the link's queue is still full, and the receiver would
    // wait for a key frame that never comes: pictures are skipped until the
    // queue has room again, then the IDR goes out.
    const size_t roomBytes = RudpManager::instance().config().queueLimitBytes / 2;
    bool idrPending = false;
    bool withheld = false;
    size_t sent = 0;
    for (uint64_t i = 0; i < total && !g_stop; ++i) {
        if (!pace(options, i, &next, interval)) break;
        const auto pts = static_cast<uint32_t>(i * 1000 / options.fps);
        // Withheld pictures are never encoded; the first one sent again is
        // an IDR, so the receiver can start there.
        if (commands.withhold != withheld) {
            withheld = !withheld;
            if (!withheld) idrPending = true;
            line(std::string("PICTURES ") + (withheld ? "off " : "on ") + std::to_string(pts));
        }
        if (withheld) {
            if (audio) audio->feedUntil(pts + 1000 / options.fps);
            continue;
        }
        // The other codec: a fresh encoder, whose first picture is an IDR
        // with its parameter sets, so the receiver's new decoder starts there.
        const int asked = commands.codec.exchange(-1);
        if (asked >= 0 && static_cast<vlstandin::PatternCodec>(asked) != encoder->codec()) {
            const auto to = static_cast<vlstandin::PatternCodec>(asked);
            if (auto other = patternEncoder(options, to)) {
                encoder = std::move(other);
                idrPending = true;
                line(std::string("CODEC ") + codecName(to) + " " + std::to_string(pts));
            } else {
                line(std::string("CODEC ") + codecName(to) + " refused: its encoder did not open");
            }
        }
        if (video.keyRequested.exchange(false)) idrPending = true;
        if (commands.keyFramePending.exchange(false)) idrPending = true;
        const bool skip = idrPending && link && link->queuedBytes() > roomBytes;
        bool key = false;
        const std::string bytes = skip ? std::string() : encoder->encode(pts, idrPending, &key);
        if (!skip) idrPending = false;
        if (!bytes.empty()) {
            if (key) line("IDR " + std::to_string(pts));
            const int encodeType = encoder->codec() == vlstandin::PatternCodec::H265 ? 1 : 0;
            mgr.pushEncodedData(static_cast<int>(options.width), static_cast<int>(options.height), key ? 0 : 1,
                                static_cast<int>(pts), encodeType, reinterpret_cast<const uint8_t*>(bytes.data()),
                                static_cast<int>(bytes.size()), delayStamps(options, pts));
            ++sent;
        }
        if (audio) audio->feedUntil(pts + 1000 / options.fps);
    }
    return sent;
}

}  // namespace

int main(int argc, char** argv) {
    static JoinWatch joinWatch;
    RV::Log::setLogger(&joinWatch);
    Options options;
    try {
        if (!parse(argc, argv, &options)) {
            std::fprintf(stderr, "usage: media_host [--file=F --codec=h264|h265] [--fps=N] [--width= --height=] [--pattern=bands|bars] "
                                 "[--duration=S] [--audio=0|1] [--raw=0|1] [--camera=0|1] [--port=P] [--queue-limit=B] [--appid= --uid= --channel= --token=] "
                                 "[--stamps=0|1] [--stall-at=N --stall-ms=M] [--burst-at=N --burst-count=K] "
                                 "[--corrupt-at=N] [--then-file=F2 --then-width=W --then-height=H] [--key-wait-ms=M] "
                                 "[--commands=0|1] [--pictures=0|1] [--verbose=0|1] [--checksum=0|1]\n");
            return 2;
        }
    } catch (const std::exception&) {
        std::fprintf(stderr, "media_host: a number did not parse\n");
        return 2;
    }
    std::vector<vlstandin::AccessUnit> frames;
    if (!options.file.empty()) {
        frames = readFrames(options, options.file);
        if (frames.empty()) {
            std::fprintf(stderr, "media_host: no frames in %s\n", options.file.c_str());
            return 2;
        }
        if (!options.thenFile.empty()) {
            auto more = readFrames(options, options.thenFile);
            if (more.empty() || options.thenWidth == 0 || options.thenHeight == 0) {
                std::fprintf(stderr, "media_host: no frames or no size for %s\n", options.thenFile.c_str());
                return 2;
            }
            options.resizeAt = frames.size();
            frames.insert(frames.end(), more.begin(), more.end());
        }
    }
    g_verbose = options.verbose;
    std::signal(SIGTERM, onSignal);
    std::signal(SIGINT, onSignal);
    HostCommands commands;
    std::thread commandReader;
    commands.withhold = !options.pictures;
    if (options.commands) commandReader = std::thread(readCommands, &commands);

    {
        rudp::RudpConfig config = RudpManager::instance().config();
        // A small send queue makes a slow path overflow it soon, so the link
        // reports dropped sends (upload event 3) within a test's time.
        if (options.queueLimitBytes != 0) config.queueLimitBytes = options.queueLimitBytes;
        config.checksum = options.checksum;
        RudpManager::instance().setConfig(config);
    }
    // Declared before the manager: it must outlive the capture.
    SyntheticCameraSettings cameraSettings;
    cameraSettings.offeredFps = options.fps;
    SyntheticCameraBackend syntheticCamera(cameraSettings);
    if (options.camera) setCameraBackendForTest(&syntheticCamera);
    WatchingRudp rudp;
    HostVideo video;
    QuietAudio audio;
    AVTransMgr mgr(&video, &audio, &rudp);

    MIEUploadConfig upload;
    upload.audio.sampleRate = 48000;
    upload.audio.channels = 2;
    upload.audio.bitrate = 64000;
    upload.video.encodeWidth = options.width;
    upload.video.encodeHeight = options.height;
    upload.video.fps = static_cast<uint32_t>(options.fps);
    upload.video.minVideoBitrateInbps = 1000000;
    upload.video.maxVideoBitrateInbps = 3000000;
    upload.video.codecType = options.h265 ? 1 : 0;
    mgr.setUploadConfig(upload);

    MIETransferConfig transfer;
    transfer.server = "127.0.0.1:" + std::to_string(options.port);
    transfer.clientMode = 0;
    transfer.appId = options.appId;
    transfer.uid = options.uid;
    transfer.channel = options.channel;
    transfer.token = options.token;
    if (!mgr.Start(transfer) || !rudp.proxy) {
        std::fprintf(stderr, "media_host: the link did not start\n");
        g_stop = 1;
        if (commandReader.joinable()) commandReader.join();
        return 1;
    }
    while (rudp.proxy->boundPort() == 0 && !g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    line("PORT " + std::to_string(rudp.proxy->boundPort()));

    // The joining side drops data that overtakes its join's answer, so the
    // stream waits for its first key-frame request (a receiver asks for one
    // as soon as its link is up, over the link or through the game service),
    // or a while at most. That request is then answered by the first frame,
    // a key frame, not by a jump or a second IDR. One forwarded before the
    // link was up starts the stream at link-up: the client sends it as it
    // starts joining.
    while (!rudp.linked && !g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto waitLimit = std::chrono::steady_clock::now() + std::chrono::milliseconds(options.keyWaitMs);
    const auto requested = [&] { return rudp.keyRequests > 0 || commands.keyFrames > 0; };
    while (!requested() && !g_stop && std::chrono::steady_clock::now() < waitLimit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!g_stop) line(requested() ? "START request" : "START wait-over");
    video.keyRequested = false;
    commands.keyFramePending = false;
    size_t sent = 0;
    if (options.camera)
        sent = streamCamera(mgr, video, commands, options);
    else if (!frames.empty())
        sent = streamFile(mgr, video, commands, options, frames);
    else if (options.raw)
        sent = streamRawPattern(mgr, commands, options);
    else
        sent = streamPattern(mgr, video, commands, rudp.proxy, options);
    line("SENT " + std::to_string(sent));
    while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    mgr.Stop();
    if (commandReader.joinable()) commandReader.join();
    line("END");
    return 0;
}

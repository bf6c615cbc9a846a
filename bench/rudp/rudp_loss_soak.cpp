// A soak of the media link on a lossy path, measured by the picture: the
// stand-in media host streams its pattern (640 x 360, 30 frames a second, as
// the stand-in service's rooms do) through the stand-in UDP relay to a
// receiver in this process that joins, decodes and asks for key frames the
// way the client does (the transfer manager in client mode 1, a key-frame
// request at every link-up). Each phase prints the decoded pictures per
// second (and how many of them a renderer that keeps only the newest picture
// and draws at 60 Hz could show: a burst released at once after a hold
// shows as one), the longest time without a new picture, the link resets of the
// receive-stall rule, the times ENet gave the link up on its own (with how
// long the picture had then stood still), and the media messages per second.
//
// Phases (each on a fresh host, relay and receiver):
//   loss=P   P % drop, duplication and reordering each way, --delay-ms each
//            way (1 by default) with 1 ms jitter, for --seconds (120 by
//            default). ENet's retransmission back-off grows from the round
//            trip, so a longer delay makes its holds longer.
//   stuck    in turn two seconds of a clean path and a path that loses every
//            datagram longer than 500 bytes towards the receiver: the video
//            pieces stop while the short messages behind them, pings and
//            acknowledgements still pass, so the channel is stuck with the
//            link up, for as long as the path stays so. Each episode prints
//            who ended it (the rule's reset or ENet giving the link up), how
//            long after the path changed and after the last delivered
//            message, the rule's own wait since the channel last moved, and
//            when the pictures came back. Repeated for --seconds.
//
//   rudp_loss_soak [--seconds=120] [--phases=5,10,20,stuck] [--delay-ms=1] [--media-host=PATH]
//                  [--media-port=22490] [--log=FILE]
//
// The link's log lines (and the media library's) go to --log, by default
// rudp_loss_soak.log in the working folder. This is a program to run by
// hand, not a test: its figures depend on the machine and on chance.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "avconduit/interfaces/processor_interfaces.h"
#include "avconduit/manager/av_trans_mgr.h"
#include "avconduit/mediasox/pack.h"
#include "avconduit/records/media_config_records.h"
#include "avconduit/records/receive_records.h"
#include "avconduit/transport/rudp_seam.h"
#include "avconduit/video/video_decoded_data.h"
#include "keelbase/log.h"
#include "rudp/rudp.h"
#include "standin/udp_relay.h"
#include "support/client_join.h"
#include "support/forwarding_rudp_seam.h"
#include "support/subprocess.h"

using namespace RVMediaLibrary;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr char kToken[] = "soak-token";

double secondsOf(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The link's and the media library's log lines go to a file; the reset
// lines of the receive-stall rule are counted and their waits kept.
class SoakLog : public RV::Logger {
public:
    explicit SoakLog(const std::string& path) : m_file(std::fopen(path.c_str(), "w")) {}
    ~SoakLog() override {
        if (m_file != nullptr) std::fclose(m_file);
    }
    void log(const char* tag, RV::LogLevel level, std::string& message, uint8_t headerLength, long) override {
        const char* text = message.c_str() + std::min<size_t>(headerLength, std::strlen(message.c_str()));
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_file != nullptr) {
            std::fprintf(m_file, "%.3f %s/%d %s\n", secondsOf(Clock::now().time_since_epoch()), tag,
                         static_cast<int>(level), text);
            std::fflush(m_file);
        }
        const char* at = std::strstr(text, "rudp: receive stalled: ");
        if (at == nullptr) return;
        ++m_resets;
        long waitMs = -1;
        if (const char* w = std::strstr(at, "without moving for ")) std::sscanf(w, "without moving for %ld ms", &waitMs);
        m_waits.push_back(waitMs);
    }
    int resets() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_resets;
    }
    std::vector<long> waits() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_waits;
    }
    void mark(const std::string& text) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_file != nullptr) std::fprintf(m_file, "---- %s\n", text.c_str());
    }

private:
    FILE* m_file;
    mutable std::mutex m_mutex;
    int m_resets = 0;
    std::vector<long> m_waits;
};

// What the receiver saw: decoded pictures, link-ups, data messages and
// losses, with the times a phase needs.
struct Watch {
    std::mutex mutex;
    Clock::time_point phaseStart{};
    Clock::time_point lastPicture{};
    Clock::duration longestGap{};
    uint64_t pictures = 0;
    // Pictures a renderer that keeps only the newest and draws at 60 Hz
    // could show: those the next picture did not replace within 16 ms. A
    // burst of pictures released at once after a hold shows as one.
    uint64_t shown = 0;
    Clock::time_point lastData{};
    Clock::time_point lastDataBeforeLoss{};
    uint64_t dataMessages = 0;
    int linkUps = 0;
    bool up = false;
    int losses = 0;
    int resetsSeen = 0;               // the rule's reset lines up to the last loss
    int enetLosses = 0;               // losses with no reset line just before: ENet's own
    std::vector<double> stillAtEnetLoss;  // how long the picture had stood still at each

    void picture() {
        std::lock_guard<std::mutex> lock(mutex);
        const Clock::time_point now = Clock::now();
        if (phaseStart != Clock::time_point{}) {
            longestGap = std::max(longestGap, now - std::max(lastPicture, phaseStart));
            ++pictures;
            if (lastPicture >= phaseStart && now - lastPicture >= 16ms) ++shown;
        }
        lastPicture = now;
    }
    // Counting starts now; the stretch before the first picture of the phase
    // counts from here.
    void startPhase() {
        std::lock_guard<std::mutex> lock(mutex);
        phaseStart = Clock::now();
        longestGap = {};
        pictures = 0;
        shown = 0;
        dataMessages = 0;
        enetLosses = 0;
        stillAtEnetLoss.clear();
    }
};

class SoakVideo : public IVideoProcessor {
public:
    explicit SoakVideo(Watch* watch) : m_watch(watch) {}
    void onDecodeVideoFrame(VideoDecodedData& frame) override {
        if (frame.width > 0 && frame.height > 0) m_watch->picture();
    }
    void onEncodedVideoData(MIEPushEncodedVideoData&) override {}
    void onUndecodedVideoData(const unsigned char*, uint32_t, int, VideoHead&) override {}
    void doUploadCallback(uint32_t type, const char*, uint32_t) override {
        if (type == 4) linkUps.fetch_add(1);
    }
    void onVideoHead(VideoHead&) override {}
    void onCaptureVideoData(unsigned char*, int, int, int, int) override {}
    std::atomic<int> linkUps{0};

private:
    Watch* m_watch;
};

class SoakAudio : public IAudioProcessor {
public:
    int onDecodeData(void*, int, uint64_t, int, int, uint64_t) override { return 0; }
};

// The real link, watched for data messages and losses.
class WatchedRudp : public vltest::ForwardingRudpSeam {
public:
    WatchedRudp(Watch* watch, const SoakLog* log) : m_watch(watch), m_log(log) {}
    RudpProxy* createRudp(bool client, uint32_t option, rudp_recv_cb callback, int mode, void* user,
                          const RudpGroupInfo& group) override {
        m_callback = callback;
        m_user = user;
        return RVMediaLibrary::realRudp().createRudp(client, option, &WatchedRudp::watch, mode, this, group);
    }

private:
    static int watch(rudp_cb_type type, const char* data, int length, void* user) {
        auto* self = static_cast<WatchedRudp*>(user);
        Watch& w = *self->m_watch;
        if (type == RUDP_CB_DATA) {
            std::lock_guard<std::mutex> lock(w.mutex);
            ++w.dataMessages;
            w.lastData = Clock::now();
        } else if (type == RUDP_CB_LINK_OK) {
            std::lock_guard<std::mutex> lock(w.mutex);
            ++w.linkUps;
            w.up = true;
            w.lastData = Clock::now();
        } else if (type == RUDP_CB_LINK_LOST || type == RUDP_CB_REMOTE_LEFT) {
            // The rule logs its line on this thread just before the loss it
            // causes; a loss without a new line is ENet's own.
            const int resets = self->m_log->resets();
            std::lock_guard<std::mutex> lock(w.mutex);
            ++w.losses;
            w.up = false;
            w.lastDataBeforeLoss = w.lastData;
            if (resets == w.resetsSeen) {
                ++w.enetLosses;
                w.stillAtEnetLoss.push_back(secondsOf(Clock::now() - std::max(w.lastPicture, w.phaseStart)));
            }
            w.resetsSeen = resets;
        }
        return self->m_callback(type, data, length, self->m_user);
    }
    Watch* m_watch;
    const SoakLog* m_log;
    rudp_recv_cb m_callback = nullptr;
    void* m_user = nullptr;
};

std::string softDecodePayload() {
    MIESoftDecodeEvent event;
    event.disable = 0;
    BlockBuffer buffer;
    Pack p(buffer);
    event.marshal(p);
    return std::string(p.data(), p.size());
}

struct Options {
    int seconds = 120;
    int delayMs = 1;
    std::vector<std::string> phases = {"5", "10", "20", "stuck"};
    std::string mediaHost = MEDIA_HOST_PATH;
    int mediaPort = 22490;
    std::string log = "rudp_loss_soak.log";
};

volatile std::sig_atomic_t g_stop = 0;
void onSignal(int) { g_stop = 1; }

// One phase's world: the host, the relay before it and the receiver.
class Rig {
public:
    Rig(const Options& o, const SoakLog& log, bool checksum, uint32_t seed)
        : m_rudp(&watch, &log), m_video(&watch), m_mgr(&m_video, &m_audio, &m_rudp) {
        watch.resetsSeen = log.resets();
        vltest::ProcessOptions host = vltest::withArgs(
            {"--port=" + std::to_string(o.mediaPort), "--appid=1001", "--uid=7", "--channel=room",
             std::string("--token=") + kToken, "--pattern=bars", "--width=640", "--height=360", "--fps=30",
             std::string("--checksum=") + (checksum ? "1" : "0")});
        host.timeout = std::chrono::hours(24);
        m_host = std::make_unique<vltest::ChildProcess>(o.mediaHost, host);
        if (!m_host->waitForStderr("HOST PORT ", 10s)) return;
        m_relay = std::make_unique<vlstandin::UdpRelay>("127.0.0.1", static_cast<uint16_t>(o.mediaPort), seed);
        m_mgr.handlerSofDecodeEvent(100, softDecodePayload(), nullptr);
        AudioPlayerEvent player;
        player.callbackDecodeData = true;
        player.renderAudioData = false;
        player.directDecode = true;
        m_mgr.handleAudioPlayerEvent(player);
        MIEUploadConfig upload = vltest::clientJoin(static_cast<uint16_t>(o.mediaPort), kToken, 360);
        upload.video.minVideoBitrateInbps = 500000;
        upload.video.maxVideoBitrateInbps = 4000000;
        m_mgr.setUploadConfig(upload);
        MIETransferConfig transfer = upload.transfer;
        UDPConfig relay;
        relay.relayHost = "127.0.0.1";
        relay.relayPort = m_relay->port();
        relay.relayType = 1;
        transfer.relays = {relay};
        m_ok = m_mgr.Start(transfer);
    }
    ~Rig() {
        m_mgr.Stop();
        if (m_host) {
            m_host->sendSignal(SIGTERM);
            m_host->wait(10s);
        }
    }
    bool ok() const { return m_ok; }
    // The client asks for a key frame at every link-up; so does this one.
    // Also drains the host's standard error, so a chatty host never blocks.
    void tend() {
        const int ups = m_video.linkUps.load();
        if (ups != m_keyRequestsAt) {
            m_keyRequestsAt = ups;
            m_mgr.requestRemoteKeyFrame();
        }
        if (m_host) {
            m_host->waitForStderr("\x01", 0ms);
            m_host->takeStderr();
        }
    }
    vlstandin::UdpRelay& relay() { return *m_relay; }
    bool waitPictures(std::chrono::seconds limit) {
        const auto until = Clock::now() + limit;
        while (Clock::now() < until && !g_stop) {
            tend();
            {
                std::lock_guard<std::mutex> lock(watch.mutex);
                if (watch.lastPicture != Clock::time_point{}) return true;
            }
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    Watch watch;

private:
    WatchedRudp m_rudp;
    SoakVideo m_video;
    SoakAudio m_audio;
    AVTransMgr m_mgr;
    std::unique_ptr<vltest::ChildProcess> m_host;
    std::unique_ptr<vlstandin::UdpRelay> m_relay;
    bool m_ok = false;
    int m_keyRequestsAt = 0;
};

std::string joinDoubles(const std::vector<double>& v) {
    std::ostringstream out;
    out.precision(1);
    out << std::fixed;
    for (size_t i = 0; i < v.size(); ++i) out << (i ? "," : "") << v[i];
    return v.empty() ? "-" : out.str();
}

void printLine(const std::string& text) {
    std::printf("%s\n", text.c_str());
    std::fflush(stdout);
}

void lossPhase(const Options& o, SoakLog& log, double percent, uint32_t seed) {
    log.mark("loss " + std::to_string(percent));
    Rig rig(o, log, true, seed);
    if (!rig.ok() || !rig.waitPictures(30s)) {
        printLine("loss=" + std::to_string(static_cast<int>(percent)) + "%: no pictures before the loss began");
        return;
    }
    vlstandin::RelayPathConfig path;
    path.lossPercent = percent;
    path.duplicatePercent = percent;
    path.reorderPercent = percent;
    path.delay = std::chrono::milliseconds(o.delayMs);
    path.jitter = 1ms;
    rig.relay().configureBoth(path);
    const int resetsBefore = log.resets();
    rig.watch.startPhase();
    const auto start = Clock::now();
    const auto end = start + std::chrono::seconds(o.seconds);
    while (Clock::now() < end && !g_stop) {
        rig.tend();
        std::this_thread::sleep_for(10ms);
    }
    const double elapsed = secondsOf(Clock::now() - start);
    Watch& w = rig.watch;
    std::lock_guard<std::mutex> lock(w.mutex);
    const double gap = secondsOf(std::max(w.longestGap, Clock::now() - std::max(w.lastPicture, w.phaseStart)));
    const int resets = log.resets() - resetsBefore;
    char text[512];
    std::snprintf(text, sizeof text,
                  "loss=%d%% drop+dup+reorder each way, delay %d ms, %.0f s: pictures/s %.1f (a newest-wins renderer at 60 Hz "
                  "shows %.1f/s), longest picture gap %.1f s, resets %d, ENet's own link losses %d (picture still "
                  "before each: %s s), media messages/s %.1f",
                  static_cast<int>(percent), o.delayMs, elapsed, static_cast<double>(w.pictures) / elapsed,
                  static_cast<double>(w.shown) / elapsed, gap, resets,
                  w.enetLosses, joinDoubles(w.stillAtEnetLoss).c_str(),
                  static_cast<double>(w.dataMessages) / elapsed);
    printLine(text);
}

void stuckPhase(const Options& o, SoakLog& log, uint32_t seed) {
    log.mark("stuck");
    Rig rig(o, log, true, seed);
    if (!rig.ok() || !rig.waitPictures(30s)) {
        printLine("stuck: no pictures before the first episode");
        return;
    }
    rig.watch.startPhase();
    const auto end = Clock::now() + std::chrono::seconds(o.seconds);
    for (int episode = 1; Clock::now() < end && !g_stop; ++episode) {
        // Pictures for two seconds, then the large datagrams towards the
        // receiver stop: the video pieces never arrive, the small messages
        // behind them are held, and pings and acknowledgements keep the link
        // up. The path stays so until the link is reset.
        const auto flowing = Clock::now() + 2s;
        while (Clock::now() < flowing && !g_stop) {
            rig.tend();
            std::this_thread::sleep_for(10ms);
        }
        int losses = 0;
        {
            std::lock_guard<std::mutex> lock(rig.watch.mutex);
            losses = rig.watch.losses;
        }
        const size_t waitsBefore = log.waits().size();
        vlstandin::RelayPathConfig small;
        small.dropLongerThan = 500;
        rig.relay().configure(vlstandin::RelayDirection::ToClient, small);
        const auto stuckAt = Clock::now();
        Clock::time_point resetAt{};
        Clock::time_point lastData{};
        Clock::time_point lastPicture{};
        const auto limit = stuckAt + 90s;
        while (resetAt == Clock::time_point{} && Clock::now() < limit && !g_stop) {
            rig.tend();
            std::this_thread::sleep_for(5ms);
            std::lock_guard<std::mutex> lock(rig.watch.mutex);
            if (rig.watch.losses > losses) {
                resetAt = Clock::now();
                lastData = rig.watch.lastDataBeforeLoss;
                lastPicture = rig.watch.lastPicture;
            }
        }
        rig.relay().configure(vlstandin::RelayDirection::ToClient, vlstandin::RelayPathConfig());
        if (resetAt == Clock::time_point{}) {
            printLine("stuck episode " + std::to_string(episode) + ": no reset within 90 s");
            break;
        }
        const std::vector<long> waits = log.waits();
        const long ruleWait = waits.size() > waitsBefore ? waits.back() : -1;
        bool back = false;
        const auto backLimit = Clock::now() + 30s;
        Clock::time_point backAt{};
        while (!back && Clock::now() < backLimit && !g_stop) {
            rig.tend();
            std::this_thread::sleep_for(5ms);
            std::lock_guard<std::mutex> lock(rig.watch.mutex);
            back = rig.watch.lastPicture > resetAt;
            if (back) backAt = rig.watch.lastPicture;
        }
        char text[512];
        std::snprintf(text, sizeof text,
                      "stuck episode %d: %s %.1f s after the path stopped the large datagrams, %.1f s after the "
                      "last message delivered (the rule's wait since the channel last moved: %s); picture still "
                      "%.1f s in all, back %.1f s after the reset",
                      episode, ruleWait >= 0 ? "reset by the rule" : "link lost by ENet", secondsOf(resetAt - stuckAt),
                      secondsOf(resetAt - lastData),
                      ruleWait >= 0 ? (std::to_string(ruleWait) + " ms").c_str() : "no reset line",
                      back ? secondsOf(backAt - lastPicture) : -1.0, back ? secondsOf(backAt - resetAt) : -1.0);
        printLine(text);
        if (!back) break;
    }
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const size_t eq = arg.find('=');
        const std::string key = eq == std::string::npos ? arg : arg.substr(0, eq);
        const std::string value = eq == std::string::npos ? std::string() : arg.substr(eq + 1);
        if (key == "--seconds") {
            o.seconds = std::max(1, std::atoi(value.c_str()));
        } else if (key == "--phases") {
            o.phases.clear();
            std::stringstream list(value);
            for (std::string phase; std::getline(list, phase, ',');) o.phases.push_back(phase);
        } else if (key == "--delay-ms") {
            o.delayMs = std::max(0, std::atoi(value.c_str()));
        } else if (key == "--media-host") {
            o.mediaHost = value;
        } else if (key == "--media-port") {
            o.mediaPort = std::atoi(value.c_str());
        } else if (key == "--log") {
            o.log = value;
        } else {
            std::fprintf(stderr,
                         "usage: rudp_loss_soak [--seconds=120] [--phases=5,10,20,stuck] [--delay-ms=1] [--media-host=PATH] "
                         "[--media-port=22490] [--log=FILE]\n");
            return 2;
        }
    }
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    std::signal(SIGPIPE, SIG_IGN);
    SoakLog log(o.log);
    RV::Log::setLogger(&log);
    uint32_t seed = 1;
    for (const std::string& phase : o.phases) {
        if (g_stop) break;
        if (phase == "stuck") {
            stuckPhase(o, log, seed++);
        } else {
            const double percent = std::atof(phase.c_str());
            if (percent <= 0 || percent >= 100) {
                std::fprintf(stderr, "rudp_loss_soak: unknown phase %s\n", phase.c_str());
                continue;
            }
            lossPhase(o, log, percent, seed++);
        }
    }
    RV::Log::setLogger(nullptr);
    return 0;
}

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
// Phases (each on a fresh host, relay and receiver): loss=P and stuck, as
// loss_soak.h describes them.
//
//   rudp_loss_soak [--seconds=120] [--phases=5,10,20,stuck] [--delay-ms=1] [--reorder=narrow|wide]
//                  [--media-host=PATH] [--media-port=22490] [--log=FILE]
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
#include "loss_soak.h"
#include "rudp/rudp.h"
#include "standin/udp_relay.h"
#include "support/client_join.h"
#include "support/forwarding_rudp_seam.h"
#include "support/subprocess.h"

using namespace RVMediaLibrary;
using namespace losssoak;

namespace {

constexpr char kToken[] = "soak-token";

class SoakVideo : public IVideoProcessor {
public:
    explicit SoakVideo(SoakWatch* watch) : m_watch(watch) {}
    void onDecodeVideoFrame(VideoDecodedData& frame) override {
        if (frame.width > 0 && frame.height > 0) m_watch->decodedPicture();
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
    SoakWatch* m_watch;
};

class SoakAudio : public IAudioProcessor {
public:
    int onDecodeData(void*, int, uint64_t, int, int, uint64_t) override { return 0; }
};

// The real link, watched for data messages and losses.
class WatchedRudp : public vltest::ForwardingRudpSeam {
public:
    WatchedRudp(SoakWatch* watch, const SoakLog* log) : m_watch(watch), m_log(log) {}
    RudpProxy* createRudp(bool client, uint32_t option, rudp_recv_cb callback, int mode, void* user,
                          const RudpGroupInfo& group) override {
        m_callback = callback;
        m_user = user;
        return RVMediaLibrary::realRudp().createRudp(client, option, &WatchedRudp::watch, mode, this, group);
    }

private:
    static int watch(rudp_cb_type type, const char* data, int length, void* user) {
        auto* self = static_cast<WatchedRudp*>(user);
        SoakWatch& w = *self->m_watch;
        if (type == RUDP_CB_DATA) {
            std::lock_guard<std::mutex> lock(w.mutex);
            ++w.dataMessages;
            w.lastData = Clock::now();
        } else if (type == RUDP_CB_LINK_OK) {
            std::lock_guard<std::mutex> lock(w.mutex);
            w.lastData = Clock::now();
        } else if (type == RUDP_CB_LINK_LOST || type == RUDP_CB_REMOTE_LEFT) {
            w.linkLost(self->m_log->resets());
        }
        return self->m_callback(type, data, length, self->m_user);
    }
    SoakWatch* m_watch;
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

volatile std::sig_atomic_t g_stop = 0;
void onSignal(int) { g_stop = 1; }

// One phase's world: the host, the relay before it and the receiver.
class Rig : public SoakRig {
public:
    Rig(const Options& o, const std::string& mediaHost, const SoakLog& log, bool checksum, uint32_t seed)
        : m_rudp(&watch, &log), m_video(&watch), m_mgr(&m_video, &m_audio, &m_rudp) {
        watch.resetsSeen = log.resets();
        vltest::ProcessOptions host = vltest::withArgs(
            {"--port=" + std::to_string(o.mediaPort), "--appid=1001", "--uid=7", "--channel=room",
             std::string("--token=") + kToken, "--pattern=bars", "--width=640", "--height=360", "--fps=30",
             std::string("--checksum=") + (checksum ? "1" : "0")});
        host.timeout = std::chrono::hours(24);
        m_host = std::make_unique<vltest::ChildProcess>(mediaHost, host);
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
    ~Rig() override {
        m_mgr.Stop();
        if (m_host) {
            m_host->sendSignal(SIGTERM);
            m_host->wait(10s);
        }
    }
    bool ok() const override { return m_ok; }
    // The client asks for a key frame at every link-up; so does this one.
    // Also drains the host's standard error, so a chatty host never blocks.
    void idle(std::chrono::milliseconds d) override {
        const int ups = m_video.linkUps.load();
        if (ups != m_keyRequestsAt) {
            m_keyRequestsAt = ups;
            m_mgr.requestRemoteKeyFrame();
        }
        if (m_host) {
            m_host->waitForStderr("\x01", 0ms);
            m_host->takeStderr();
        }
        std::this_thread::sleep_for(d);
    }
    vlstandin::UdpRelay& relay() override { return *m_relay; }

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

}  // namespace

int main(int argc, char** argv) {
    Options o;
    o.log = "rudp_loss_soak.log";
    std::string mediaHost = MEDIA_HOST_PATH;
    const bool known = parseOptions(argc, argv, &o, [&](const std::string& key, const std::string& value) {
        if (key != "--media-host") return false;
        mediaHost = value;
        return true;
    });
    if (!known) {
        std::fprintf(stderr,
                     "usage: rudp_loss_soak [--seconds=120] [--phases=5,10,20,stuck] [--delay-ms=1] "
                     "[--reorder=narrow|wide] [--media-host=PATH] [--media-port=22490] [--log=FILE]\n");
        return 2;
    }
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    std::signal(SIGPIPE, SIG_IGN);
    SoakLog log(o.log);
    RV::Log::setLogger(&log);
    {
        // Each phase on a fresh host, relay and receiver; the last one ends
        // before the next starts on the same port.
        std::unique_ptr<Rig> rig;
        runPhases(
            o, log,
            [&](uint32_t seed) -> SoakRig* {
                rig.reset();
                rig = std::make_unique<Rig>(o, mediaHost, log, true, seed);
                return rig.get();
            },
            g_stop, "rudp_loss_soak");
    }
    RV::Log::setLogger(nullptr);
    return 0;
}

// The stand-in media host: the listening side of a media link (transport
// engine and pull stream, client mode 0) that streams an Annex-B file through
// the send path at a given frame rate. It answers a key-frame request by
// jumping to the next key frame and reports on standard error, one line each:
//   "HOST PORT <n>"          the bound UDP port
//   "HOST EVENT <type>"      every link callback but data and reports
//   "HOST DATA <sub-type>"   every control packet that arrived (3 echo,
//                            4 quality, 5 decode statistics, 7 key-frame request)
//   "HOST JUMP <from> <to>"  a key-frame request skipped frames from..to-1
//   "HOST SENT <n>"          every frame was pushed
// Streaming starts once the link is up and the other side's first key-frame
// request has arrived (or after 3 s).
//
//   media_host --file=F --codec=h264|h265 --fps=N [--width=W --height=H]
//              [--appid=A --uid=U --channel=C --token=T]
// SIGTERM (or SIGINT) stops the stream and the link and ends the program.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "avconduit/interfaces/processor_interfaces.h"
#include "avconduit/interfaces/trans_mgr_interfaces.h"
#include "avconduit/transport/media_pull_stream.h"
#include "avconduit/transport/mtrans_engine.h"
#include "standin/annexb_frames.h"

using namespace RVMediaLibrary;

namespace {

volatile std::sig_atomic_t g_stop = 0;
void onSignal(int) { g_stop = 1; }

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
};

// Wraps the real link to see every callback before the engine does.
class WatchingRudp : public RudpSeam {
public:
    RudpProxy* createRudp(bool client, uint32_t option, rudp_recv_cb callback, int mode, void* user,
                          const RudpGroupInfo& group) override {
        m_callback = callback;
        m_user = user;
        proxy = realRudp().createRudp(client, option, &WatchingRudp::watch, mode, this, group);
        return proxy;
    }
    int joinChannel(int64_t appId, const std::string& uid, const std::string& channel, int mode,
                    const std::string& token, uint32_t option) override {
        return realRudp().joinChannel(appId, uid, channel, mode, token, option);
    }
    void destroyRudp(RudpProxy* link) override { realRudp().destroyRudp(link); }
    int leaveChannel(const RudpGroupInfo& group, int mode) override { return realRudp().leaveChannel(group, mode); }
    int processSDKMessage(const std::string& cmd, const std::string& msg) override {
        return realRudp().processSDKMessage(cmd, msg);
    }
    int send(RudpProxy* link, const char* data, int length) override { return realRudp().send(link, data, length); }
    void setLinkCallback(RudpProxy* link, rudp_link_cb callback, void* user) override {
        realRudp().setLinkCallback(link, callback, user);
    }
    void setMinBw(RudpProxy* link, int bytesPerSecond) override { realRudp().setMinBw(link, bytesPerSecond); }
    void updateRelay(RudpProxy* link, const std::vector<RelayInfo>& relays) override {
        realRudp().updateRelay(link, relays);
    }
    int mode(RudpProxy* link) override { return realRudp().mode(link); }

    RudpProxy* proxy = nullptr;
    std::atomic<bool> linked{false};
    std::atomic<int> keyRequests{0};

private:
    static int watch(rudp_cb_type type, const char* data, int length, void* user) {
        auto* self = static_cast<WatchingRudp*>(user);
        if (type == RUDP_CB_DATA) {
            uint32_t subType = 0;
            if (data && length >= 4) std::memcpy(&subType, data, 4);
            line("DATA " + std::to_string(subType));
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

class QuietVideo : public IVideoProcessor {
public:
    void onDecodeVideoFrame(VideoDecodedData&) override {}
    void onEncodedVideoData(MIEPushEncodedVideoData&) override {}
    void onUndecodedVideoData(const unsigned char*, uint32_t, int, VideoHead&) override {}
    void doUploadCallback(uint32_t, const char*, uint32_t) override {}
    void onVideoHead(VideoHead&) override {}
    void onCaptureVideoData(unsigned char*, int, int, int, int) override {}
};

class QuietAudio : public IAudioProcessor {
public:
    int onDecodeData(void*, int, uint64_t, int, int, uint64_t) override { return 0; }
    void onRevAudioData(uint64_t, AudioHead&, const char*, int) override {}
};

// The transfer manager's part: a remote key-frame request arrives as
// requestKeyFrame(3).
class HostController : public IAVMgrController {
public:
    void adjustVideoBitrate(int) override {}
    void adjustAudioBitrate(int) override {}
    void requestKeyFrame(int reason) override {
        if (reason == 3) keyRequested = true;
    }
    void requestRemoteKeyFrame() override {}
    void onTransConnected() override {}
    void onCommonStatistics(CommonStatistic) override {}
    std::atomic<bool> keyRequested{false};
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
        } else if (key == "appid") {
            o->appId = std::stoull(value);
        } else if (key == "uid") {
            o->uid = std::stoull(value);
        } else if (key == "channel") {
            o->channel = value;
        } else if (key == "token") {
            o->token = value;
        } else {
            return false;
        }
    }
    return !o->file.empty() && o->fps > 0;
}

bool sleepUntil(std::chrono::steady_clock::time_point when) {
    while (!g_stop && std::chrono::steady_clock::now() < when) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return !g_stop;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    try {
        if (!parse(argc, argv, &options)) {
            std::fprintf(stderr, "usage: media_host --file=F --codec=h264|h265 --fps=N [--width= --height= "
                                 "--appid= --uid= --channel= --token=]\n");
            return 2;
        }
    } catch (const std::exception&) {
        std::fprintf(stderr, "media_host: a number did not parse\n");
        return 2;
    }
    std::ifstream in(options.file, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    const std::vector<vlstandin::AccessUnit> frames = vlstandin::splitAccessUnits(content.str(), options.h265);
    if (frames.empty()) {
        std::fprintf(stderr, "media_host: no frames in %s\n", options.file.c_str());
        return 2;
    }
    std::signal(SIGTERM, onSignal);
    std::signal(SIGINT, onSignal);

    WatchingRudp rudp;
    QuietVideo video;
    QuietAudio audio;
    HostController controller;
    MTransEngine engine(&video, &audio, &controller, &rudp);
    MediaPullStream stream(&engine);
    engine.setPullStream(&stream);

    MIEUploadConfig upload;
    upload.audio.sampleRate = 48000;
    upload.audio.bitrate = 64000;
    upload.video.encodeWidth = options.width;
    upload.video.encodeHeight = options.height;
    upload.video.minVideoBitrateInbps = 1000000;
    upload.video.codecType = options.h265 ? 1 : 0;
    engine.SetUploadConfig(upload);
    stream.applyUploadConfig(upload);

    MIETransferConfig transfer;
    transfer.server = "127.0.0.1:0";
    transfer.clientMode = 0;
    transfer.appId = options.appId;
    transfer.uid = options.uid;
    transfer.channel = options.channel;
    transfer.token = options.token;
    if (!engine.start(false, transfer) || !rudp.proxy) {
        std::fprintf(stderr, "media_host: the link did not start\n");
        return 1;
    }
    while (rudp.proxy->boundPort() == 0 && !g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    line("PORT " + std::to_string(rudp.proxy->boundPort()));
    // The engine is linked already, so the stream's own start of it is
    // refused; the stream runs its control thread on this link.
    stream.start(transfer);

    // The joining side drops data that overtakes its join's answer, so the
    // stream waits for its first key-frame request (a receiver asks for one
    // as soon as its link is up), or a while at most. That request is then
    // answered by the first frame, a key frame, not by a jump.
    while (!rudp.linked && !g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto waitLimit = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (rudp.keyRequests == 0 && !g_stop && std::chrono::steady_clock::now() < waitLimit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const auto interval = std::chrono::microseconds(1000000 / options.fps);
    auto next = std::chrono::steady_clock::now();
    size_t sent = 0;
    for (size_t i = 0; i < frames.size() && !g_stop; ++i) {
        if (controller.keyRequested.exchange(false) && !frames[i].key) {
            size_t j = i;
            while (j < frames.size() && !frames[j].key) ++j;
            line("JUMP " + std::to_string(i) + " " + std::to_string(j));
            i = j;
            if (i == frames.size()) break;
        }
        MIEPushEncodedVideoData record;
        record.frameType = frames[i].key ? 0 : 1;
        record.encodeType = options.h265 ? 1 : 0;
        record.pts = static_cast<uint32_t>(i * 1000 / options.fps);
        record.dts = record.pts;
        record.width = options.width;
        record.height = options.height;
        record.payload = frames[i].bytes;
        stream.pushEncodedVideoData(std::move(record));
        ++sent;
        next += interval;
        if (!sleepUntil(next)) break;
    }
    line("SENT " + std::to_string(sent));
    while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    stream.stop();
    engine.stop();
    line("END");
    return 0;
}

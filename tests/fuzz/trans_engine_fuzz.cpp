// Whatever the remote side of the media link sends, as the transport engine
// gets it from the link: the first byte picks the callback type, the rest is
// its data. The engine sorts it into a real receive side, estimator and
// stream; nothing may read outside the bytes or crash.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "avconduit/interfaces/processor_interfaces.h"
#include "avconduit/interfaces/trans_mgr_interfaces.h"
#include "avconduit/transport/mtrans_engine.h"
#include "avconduit/transport/trans_api.h"
#include "keelbase/log.h"

using namespace RVMediaLibrary;

namespace {

class NoLink : public RudpSeam {
public:
    RudpProxy* createRudp(bool, uint32_t, rudp_recv_cb, int, void*, const RudpGroupInfo&) override {
        return reinterpret_cast<RudpProxy*>(&m_handle);
    }
    int joinChannel(int64_t, const std::string&, const std::string&, int, const std::string&, uint32_t) override {
        return 0;
    }
    void destroyRudp(RudpProxy*) override {}
    int leaveChannel(const RudpGroupInfo&, int) override { return 0; }
    int processSDKMessage(const std::string&, const std::string&) override { return 0; }
    int send(RudpProxy*, const char*, int length) override { return length; }
    void setLinkCallback(RudpProxy*, rudp_link_cb, void*) override {}
    void setMinBw(RudpProxy*, int) override {}
    void updateRelay(RudpProxy*, const std::vector<RelayInfo>&) override {}
    int mode(RudpProxy*) override { return 1; }

private:
    char m_handle = 0;
};

class Video : public IVideoProcessor {
public:
    void onDecodeVideoFrame(VideoDecodedData&) override {}
    void onEncodedVideoData(MIEPushEncodedVideoData&) override {}
    void onUndecodedVideoData(const unsigned char* data, uint32_t length, int, VideoHead&) override {
        // Touch every byte handed on: a length past the packet shows here.
        uint8_t sum = 0;
        for (uint32_t i = 0; i < length; ++i) sum ^= data[i];
        m_sum ^= sum;
    }
    void doUploadCallback(uint32_t, const char* data, uint32_t length) override {
        if (length > 0) m_sum ^= static_cast<uint8_t>(data[length - 1]);
    }
    void onVideoHead(VideoHead&) override {}
    void onCaptureVideoData(unsigned char*, int, int, int, int) override {}
    uint8_t m_sum = 0;
};

class Audio : public IAudioProcessor {
public:
    int onDecodeData(void*, int, uint64_t, int, int, uint64_t) override { return 0; }
    void onRevAudioData(uint64_t, AudioHead&, const char*, int) override {}
};

class Manager : public IAVMgrController {
public:
    void adjustVideoBitrate(int) override {}
    void adjustAudioBitrate(int) override {}
    void requestKeyFrame(int) override {}
    void requestRemoteKeyFrame() override {}
    void onTransConnected() override {}
    void onCommonStatistics(CommonStatistic) override {}
};

class Stream : public ITransApi {
public:
    Stream() : ITransApi(nullptr) { m_started = true; }
};

struct World {
    World() {
        RV::Log::setLogLevel(RV::LOG_LEVEL_ERROR);
        engine.setPullStream(&stream);
        MIEUploadConfig upload;
        upload.audio.sampleRate = 48000;
        upload.audio.bitrate = 64000;
        upload.video.encodeHeight = 720;
        upload.video.minVideoBitrateInbps = 500000;
        engine.SetUploadConfig(upload);
        engine.start(true, MIETransferConfig());
    }
    NoLink link;
    Video video;
    Audio audio;
    Manager manager;
    Stream stream;
    MTransEngine engine{&video, &audio, &manager, &link};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static World* world = new World();  // kept: the receive side keeps state across packets
    if (size == 0) return 0;
    const auto type = static_cast<rudp_cb_type>(data[0] % 10);
    // A copy of exactly the bytes, so a read past them is caught.
    std::vector<char> bytes(data + 1, data + size);
    MTransEngine::onRudpData(type, bytes.empty() ? nullptr : bytes.data(), static_cast<int>(bytes.size()),
                             &world->engine);
    return 0;
}

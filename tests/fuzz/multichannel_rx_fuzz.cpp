// What the other members of an extra channel send, as a channel holder gets
// it from its transport: the first byte picks the route (data of sub-type 1,
// 2, 7 or 8, a data packet as it is, an extension event 4 or 5 with the rest
// as its text), the second the sender. One linked holder over a recording
// transport takes them all; nothing may read outside the bytes or crash.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "avconduit/interfaces/processor_interfaces.h"
#include "avconduit/multichannel/multi_channel_core.h"
#include "keelbase/log.h"

using namespace RVMediaLibrary;

namespace {

class Recording : public IMTransEngine {
public:
    int send(uint32_t, const void* data, int length) override {
        // Touch every byte sent back: a control packet must be whole.
        const auto* bytes = static_cast<const uint8_t*>(data);
        for (int i = 0; i < length; ++i) sum ^= bytes[i];
        return length;
    }
    uint8_t sum = 0;
};

std::unique_ptr<IMTransEngine> makeRecording(ITransCallback*, const JoinChannelExConfig&) {
    return std::make_unique<Recording>();
}

class Video : public IVideoProcessor {
public:
    void onDecodeVideoFrame(VideoDecodedData&) override {}
    void onEncodedVideoData(MIEPushEncodedVideoData&) override {}
    void onUndecodedVideoData(const unsigned char*, uint32_t, int, VideoHead&) override {}
    void relCallDecodeDataCallback(uint64_t, uint64_t, std::string&, const char* data, int length, int,
                                   const VideoHead&) override {
        for (int i = 0; i < length; ++i) sum ^= static_cast<uint8_t>(data[i]);
    }
    void doUploadCallback(uint32_t, const char* data, uint32_t length) override {
        for (uint32_t i = 0; i < length; ++i) sum ^= static_cast<uint8_t>(data[i]);
    }
    void doUploadCallbackEx(int, const char* data, int length, uint64_t, std::string&) override {
        for (int i = 0; i < length; ++i) sum ^= static_cast<uint8_t>(data[i]);
    }
    void onVideoHead(VideoHead&) override {}
    void onCaptureVideoData(unsigned char*, int, int, int, int) override {}
    uint8_t sum = 0;
};

MultiChannelCore& holder() {
    static Video video;
    static IAudioProcessor audio;
    static MultiChannelCore* core = [] {
        RV::Log::setLogLevel(RV::LOG_LEVEL_ERROR);
        setChannelTransportFactory(&makeRecording);
        JoinChannelExConfig config;
        config.channelId = "abc";
        config.uid = 42;
        config.key = "abc42";
        // The decoder has fuzz targets of its own; this one is about the
        // holder's and receiver's reading of packets.
        config.options.skipRemoteVideoDecode = true;
        auto* c = new MultiChannelCore(config, &audio, &video);
        // Audio straight to the processor: the holder lives to the end of
        // the process, and a jitter buffer would keep the process's audio
        // device rendering into it while static objects go away. The jitter
        // buffer has a target of its own.
        AudioPlayerEvent direct;
        direct.directCallback = true;
        c->setAudioPlayerEvent(direct);
        c->Start();
        std::string channel;
        c->onRudpEvent(RUDP_CB_LINK_OK, 0, channel, nullptr, 0);
        return c;
    }();
    return *core;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    MultiChannelCore& core = holder();
    if (size < 2) return 0;
    const uint8_t route = data[0] % 7;
    const int64_t sender = 40 + data[1] % 4;
    std::string rest(reinterpret_cast<const char*>(data + 2), size - 2);
    std::string channel;
    static const uint32_t kinds[4] = {1, 2, 7, 8};
    if (route < 4) {
        std::string packet(4, '\0');
        std::memcpy(&packet[0], &kinds[route], 4);
        packet += rest;
        core.onRudpEvent(RUDP_CB_DATA, sender, channel, packet.data(), static_cast<int>(packet.size()));
    } else if (route == 4) {
        core.onRudpEvent(RUDP_CB_DATA, sender, channel, rest.data(), static_cast<int>(rest.size()));
    } else {
        // A heap copy of exactly the bytes, so a read past them shows.
        std::unique_ptr<char[]> text(new char[rest.size() + 1]);
        std::memcpy(text.get(), rest.data(), rest.size());
        core.onExtEvent(route == 5 ? 4 : 5, text.get(), static_cast<unsigned>(rest.size()), 0);
    }
    return 0;
}

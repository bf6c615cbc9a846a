// Events 200-209 as an application hands them to media_engine_send_event: the
// first byte picks the type (200 + byte % 11, so 210 is among them), the rest
// is the payload. A fresh manager per input joins, switches and leaves
// channels whose transport records and sends nowhere; nothing may read
// outside the payload, crash or leak a holder.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>

#include "avconduit/interfaces/processor_interfaces.h"
#include "avconduit/multichannel/multi_channel_core.h"
#include "avconduit/multichannel/multi_channel_mgr.h"
#include "keelbase/log.h"

using namespace RVMediaLibrary;

namespace {

class Quiet : public IMTransEngine {
public:
    int send(uint32_t, const void*, int length) override { return length; }
};

std::unique_ptr<IMTransEngine> makeQuiet(ITransCallback*, const JoinChannelExConfig&) {
    return std::make_unique<Quiet>();
}

class Video : public IVideoProcessor {
public:
    void onDecodeVideoFrame(VideoDecodedData&) override {}
    void onEncodedVideoData(MIEPushEncodedVideoData&) override {}
    void onUndecodedVideoData(const unsigned char*, uint32_t, int, VideoHead&) override {}
    void doUploadCallback(uint32_t, const char*, uint32_t) override {}
    void onVideoHead(VideoHead&) override {}
    void onCaptureVideoData(unsigned char*, int, int, int, int) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool once = [] {
        RV::Log::setLogLevel(RV::LOG_LEVEL_ERROR);
        setChannelTransportFactory(&makeQuiet);
        return true;
    }();
    (void)once;
    if (size == 0) return 0;
    Video video;
    IAudioProcessor audio;
    MultiChannelMgr mgr(&audio, &video);
    // Several events per input: a join followed by switches and a leave.
    size_t pos = 0;
    while (pos < size) {
        const int type = 200 + data[pos] % 11;
        const size_t length = pos + 1 < size ? data[pos + 1] : 0;
        pos += 2;
        const size_t take = std::min(length, size > pos ? size - pos : 0);
        std::string payload(reinterpret_cast<const char*>(data + (pos < size ? pos : size)), take);
        // A length word larger than the payload must not be trusted either.
        mgr.HandleMultiChannelEvent(type, payload, static_cast<int>(length));
        pos += take;
    }
    return 0;
}

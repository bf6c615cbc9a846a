#include <gtest/gtest.h>

#include <string>

#include "avconduit/interfaces/processor_interfaces.h"

using namespace RVMediaLibrary;

namespace {

// Implements only the pure slots, so every other call reaches the library's
// default.
class PureOnlyVideo : public IVideoProcessor {
public:
    void onDecodeVideoFrame(VideoDecodedData&) override { ++pureCalls; }
    void onEncodedVideoData(MIEPushEncodedVideoData&) override { ++pureCalls; }
    void onUndecodedVideoData(const unsigned char*, uint32_t, int, VideoHead&) override { ++pureCalls; }
    void doUploadCallback(uint32_t, const char*, uint32_t) override { ++pureCalls; }
    void onVideoHead(VideoHead&) override { ++pureCalls; }
    void onCaptureVideoData(unsigned char*, int, int, int, int) override { ++pureCalls; }
    int pureCalls = 0;
};

class PlainAudio : public IAudioProcessor {};
class PlainChannelEx : public IChannelExProcessor {};

// The defaults never look at the records they are handed, so one placeholder
// address stands in for each record type.
template <class Record>
Record& placeholder() {
    alignas(16) static unsigned char storage[256];
    return *reinterpret_cast<Record*>(storage);
}

}  // namespace

TEST(ProcessorInterfacesTest, DefaultsDoNothingAndReturnZero) {
    unsigned char pcm[64] = {1, 2, 3};
    const unsigned char before[64] = {1, 2, 3};
    std::string channel = "room42";

    PureOnlyVideo video;
    IVideoProcessor& v = video;
    v.onDecodedVideoData(&placeholder<VideoDecodedData>(), 1, 2, channel);
    v.relCallDecodeDataCallback(1, 2, channel, reinterpret_cast<const char*>(pcm), 64, 4,
                                placeholder<VideoHead>());
    v.doUploadCallbackEx(6, reinterpret_cast<const char*>(pcm), 64, 1, channel);
    v.onScreenCaptureVideo(pcm, 64, 4, 4, 2);
    EXPECT_EQ(video.pureCalls, 0);

    PlainAudio audio;
    IAudioProcessor& a = audio;
    EXPECT_EQ(a.onDecodeData(pcm, 64, 1, 48000, 2, 7), 0);
    EXPECT_EQ(a.onDecodeDataEx(pcm, 64, 1, 48000, 2, 7, channel), 0);
    a.onDecodeError(-1);
    EXPECT_EQ(a.onEncodedData(pcm, 64, 1, 48000, 2, true, 1), 0);
    a.onEncodeError(-1);
    // Captured PCM: 16 samples per channel x 2 channels x 2 bytes at 48 kHz,
    // the 64 bytes of pcm.
    EXPECT_EQ(a.onCaptureData(pcm, 16, 2, 2, 48000), 0);
    a.onCaptureError(-1);
    a.onCaptureVolume(80);
    a.onRevAudioData(7, placeholder<AudioHead>(), reinterpret_cast<const char*>(pcm), 64);
    EXPECT_EQ(a.onCaptureMicData(pcm, 16, 2, 2, 48000), 0);
    EXPECT_EQ(a.onCaptureSubMixData(pcm, 16, 2, 2, 48000), 0);

    PlainChannelEx channels;
    IChannelExProcessor& c = channels;
    EXPECT_EQ(c.pushEncodedAudioData(placeholder<MIEPushEncodedAudioData>()), 0);
    EXPECT_EQ(c.pushEncodedVideoData(placeholder<MIEPushEncodedVideoData>()), 0);

    // Nothing was written through the pointers they were handed.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(pcm), 64),
              std::string(reinterpret_cast<const char*>(before), 64));
    EXPECT_EQ(channel, "room42");

    // Copies and assignment are plain.
    PlainAudio copy(audio);
    copy = audio;
    EXPECT_EQ(copy.onDecodeData(pcm, 64, 1, 48000, 2, 7), 0);
}

#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "avconduit/common/app_proxy.h"
#include "avconduit/encode/audio_encode_engine.h"
#include "avconduit/encode/fdk_aac_encoder.h"
#include "../common/media_test_support.h"
#include "encode_test_support.h"
#include "../records/record_test_util.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/mem.h>
}

using namespace RVMediaLibrary;
using AudioCollector = enctest::Collector<MIEPushEncodedAudioData>;

namespace {

using avtest::kWallMs;

std::vector<int16_t> sine(int rate, int channels, int frames, int offset, double hz = 1000.0) {
    std::vector<int16_t> out(static_cast<size_t>(frames) * channels);
    for (int i = 0; i < frames; ++i) {
        const double v = 12000.0 * std::sin(2 * M_PI * hz * (offset + i) / rate);
        for (int c = 0; c < channels; ++c) out[static_cast<size_t>(i) * channels + c] = static_cast<int16_t>(v);
    }
    return out;
}

// libavcodec's AAC decoder, set up from the AudioSpecificConfig; returns
// the first channel as float samples.
std::vector<float> decodeAac(const std::string& asc, const std::vector<std::string>& frames) {
    std::vector<float> out;
    const AVCodec* codec = avcodec_find_decoder_by_name("aac");
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    ctx->extradata = static_cast<uint8_t*>(av_mallocz(asc.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    std::memcpy(ctx->extradata, asc.data(), asc.size());
    ctx->extradata_size = static_cast<int>(asc.size());
    EXPECT_EQ(avcodec_open2(ctx, codec, nullptr), 0);
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    for (const std::string& f : frames) {
        av_new_packet(pkt, static_cast<int>(f.size()));
        std::memcpy(pkt->data, f.data(), f.size());
        if (avcodec_send_packet(ctx, pkt) == 0) {
            while (avcodec_receive_frame(ctx, frame) == 0) {
                const float* ch0 = reinterpret_cast<const float*>(frame->extended_data[0]);
                out.insert(out.end(), ch0, ch0 + frame->nb_samples);
                av_frame_unref(frame);
            }
        }
        av_packet_unref(pkt);
    }
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
    return out;
}

// Signal to noise of `decoded` against the source channel at the best lag.
double bestSnrDb(const std::vector<int16_t>& source, int channels, const std::vector<float>& decoded) {
    const size_t n = source.size() / channels;
    double best = -100;
    for (size_t lag = 0; lag < 4096 && lag + 8192 < decoded.size(); ++lag) {
        double signal = 0, noise = 0;
        for (size_t i = 4096; i < 8192 && i < n; ++i) {
            const double s = source[i * channels] / 32768.0;
            const double d = decoded[i + lag];
            signal += s * s;
            noise += (s - d) * (s - d);
        }
        if (noise > 0) best = std::max(best, 10 * std::log10(signal / noise));
    }
    return best;
}

// How much of `x[from, from + count)` is a tone of `hz` (any phase), in dB:
// the tone fitted by least squares against what is left. A tone played at
// the wrong speed, silence or noise scores near or below 0.
double toneSnrDb(const std::vector<float>& x, size_t from, size_t count, int rate, double hz) {
    double ss = 0, sc = 0;
    for (size_t i = from; i < from + count; ++i) {
        const double w = 2 * M_PI * hz * static_cast<double>(i) / rate;
        ss += x[i] * std::sin(w);
        sc += x[i] * std::cos(w);
    }
    const double a = 2 * ss / count, b = 2 * sc / count;
    double signal = 0, rest = 0;
    for (size_t i = from; i < from + count; ++i) {
        const double w = 2 * M_PI * hz * static_cast<double>(i) / rate;
        const double fit = a * std::sin(w) + b * std::cos(w);
        signal += fit * fit;
        rest += (x[i] - fit) * (x[i] - fit);
    }
    return rest > 0 ? 10 * std::log10(signal / rest) : 100;
}

// libopus's decoding of the engine's packets (stream headers skipped), the
// first channel as float samples.
std::vector<float> decodeOpusPackets(int rate, int channels, const std::vector<MIEPushEncodedAudioData>& frames) {
    RVAudioEngine::RVOpusSyncDecoder decoder;
    EXPECT_EQ(decoder.startDecode(nullptr, rate, channels), 0);
    std::vector<float> out;
    std::vector<int16_t> pcm(static_cast<size_t>(rate) * channels);
    for (const MIEPushEncodedAudioData& f : frames) {
        if (f.isHeader) continue;
        const int bytes = decoder.decodeFrame(reinterpret_cast<const uint8_t*>(f.payload.data()),
                                              static_cast<int>(f.payload.size()), pcm.data(),
                                              static_cast<int>(pcm.size()));
        for (int i = 0; i < bytes / 2 / channels; ++i) out.push_back(pcm[static_cast<size_t>(i) * channels] / 32768.0f);
    }
    return out;
}

// An encoder that records what the engine asks of it.
class RecordingEncoder : public RVAudioEngine::IAudioEncoder {
public:
    struct Log {
        std::mutex mutex;
        std::vector<std::string> calls;
        void add(const std::string& c) {
            std::lock_guard<std::mutex> lock(mutex);
            calls.push_back(c);
        }
        std::vector<std::string> take() {
            std::lock_guard<std::mutex> lock(mutex);
            return std::move(calls);
        }
    };
    RecordingEncoder(int rate, int channels, Log* log) : IAudioEncoder(rate, channels, 80000), m_log(log) {
        m_log->add("create " + std::to_string(rate) + " " + std::to_string(channels));
    }
    int startEncode(RVAudioEngine::IEncodeCallback* cb) override {
        m_cb = cb;
        return 0;
    }
    int encodeAudioFrame(const int16_t*, int samples, uint64_t timestamp) override {
        m_log->add("encode " + std::to_string(samples));
        const uint8_t byte = 1;
        m_cb->onEncodedFrame(&byte, 1, timestamp, 0);
        return 0;
    }
    void stopEncode() override { m_log->add("stop"); }
    int adjustEncodeBitrate(int bps) override {
        m_log->add("bitrate " + std::to_string(bps));
        return 0;
    }
    void trySendHeader(uint64_t) override {}
    void setChannelId(const std::string&) override {}

private:
    Log* m_log;
    RVAudioEngine::IEncodeCallback* m_cb = nullptr;
};

class RecordingEngine : public AudioEncodeEngine {
public:
    RecordingEngine(AudioCollector* out, RecordingEncoder::Log* log)
        : AudioEncodeEngine(&AudioCollector::handler, out, 1), m_log(log) {}

protected:
    std::unique_ptr<RVAudioEngine::IAudioEncoder> createEncoder(int rate, int channels) override {
        return std::unique_ptr<RVAudioEngine::IAudioEncoder>(new RecordingEncoder(rate, channels, m_log));
    }

private:
    RecordingEncoder::Log* m_log;
};

class AudioEncodeTest : public ::testing::Test {
protected:
    avtest::FakeMediaClock clock{kWallMs, 50000};
    AudioCollector out;
};

}  // namespace

TEST_F(AudioEncodeTest, AacAt48kStereoHeaderConfigThenFramesThatDecodeToTheSine) {
    AudioEncodeEngine engine(&AudioCollector::handler, &out, 2);
    ASSERT_TRUE(engine.Start());
    const uint64_t base = AppProxy::instance().getMediaBaseTime();
    const int pushes = 100;  // one second in 10 ms pushes
    std::vector<int16_t> all;
    for (int i = 0; i < pushes; ++i) {
        const std::vector<int16_t> pcm = sine(48000, 2, 480, i * 480);
        all.insert(all.end(), pcm.begin(), pcm.end());
        engine.OnPCMData(pcm.data(), 480, 48000, 2, 2, base + 1000 + i * 10);
    }
    // 48000 samples make 46 whole frames; the encoder holds one or two back.
    ASSERT_TRUE(out.waitFor(2 + 44));
    engine.Stop();
    const auto frames = out.frames();

    EXPECT_EQ(frames[0].isHeader, 1u);
    EXPECT_EQ(mrtest::hex(frames[0].payload), "0302");
    EXPECT_EQ(frames[0].codecType, 2u);
    EXPECT_EQ(frames[1].isHeader, 0u);
    EXPECT_EQ(mrtest::hex(frames[1].payload), "1190");
    // Push k fills a frame when it brings the buffer to 1024 samples; each
    // frame carries that push's time.
    std::vector<uint64_t> fillTimes;
    for (int k = 0; k < pushes; ++k) {
        if ((k + 1) * 480 / 1024 > k * 480 / 1024) fillTimes.push_back(1000 + k * 10);
    }
    ASSERT_EQ(fillTimes.size(), 46u);
    std::vector<std::string> aac;
    for (size_t i = 2; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].isHeader, 0u);
        EXPECT_NE(std::find(fillTimes.begin(), fillTimes.end(), frames[i].timestamp), fillTimes.end())
            << frames[i].timestamp;
        aac.push_back(frames[i].payload);
    }
    EXPECT_LE(aac.size(), 46u);
    EXPECT_GE(aac.size(), 44u);
    const std::vector<float> decoded = decodeAac(frames[1].payload, aac);
    EXPECT_GE(bestSnrDb(all, 2, decoded), 20.0);
}

TEST_F(AudioEncodeTest, AacTakesPushesLongerThanAFrame) {
    AudioEncodeEngine engine(&AudioCollector::handler, &out, 2);
    ASSERT_TRUE(engine.Start());
    std::vector<int16_t> all = sine(44100, 1, 10000, 0);
    engine.OnPCMData(all.data(), 10000, 44100, 1, 2, kWallMs);
    std::vector<int16_t> more = sine(44100, 1, 10000, 10000);
    engine.OnPCMData(more.data(), 10000, 44100, 1, 2, kWallMs + 10);
    all.insert(all.end(), more.begin(), more.end());
    // 20000 samples are 19 whole frames.
    ASSERT_TRUE(out.waitFor(2 + 17));
    engine.Stop();
    const auto frames = out.frames();
    EXPECT_EQ(mrtest::hex(frames[0].payload), "0401");  // 44100 is index 4, one channel
    uint8_t asc[2];
    FdkAacEncoder::audioSpecificConfig(44100, 1, 2, asc);
    EXPECT_EQ(mrtest::hex(frames[1].payload), mrtest::hex(std::string(reinterpret_cast<char*>(asc), 2)));
    EXPECT_LE(frames.size(), 2u + 19u);
    std::vector<std::string> aac;
    for (size_t i = 2; i < frames.size(); ++i) aac.push_back(frames[i].payload);
    EXPECT_GE(bestSnrDb(all, 1, decodeAac(frames[1].payload, aac)), 20.0);
}

TEST(FdkAacEncoderTest, FormatBytesFollowTheRateTable) {
    struct Case {
        int rate, channels;
        const char* header;
        const char* asc;
    };
    const Case cases[] = {
        {48000, 2, "0302", "1190"},
        {44100, 2, "0402", "1210"},
        {16000, 1, "0801", "1408"},
        {8000, 1, "0b01", "1588"},
        {96000, 6, "0006", "1030"},
        // Outside the table: 0xff in the header, index 0 in the config.
        {50000, 2, "ff02", "1010"},
        {0, 1, "ff01", "1008"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        uint8_t header[2], asc[2];
        FdkAacEncoder::headerBytes(c.rate, c.channels, header);
        FdkAacEncoder::audioSpecificConfig(c.rate, c.channels, 2, asc);
        EXPECT_EQ(mrtest::hex(std::string(reinterpret_cast<char*>(header), 2)), c.header);
        EXPECT_EQ(mrtest::hex(std::string(reinterpret_cast<char*>(asc), 2)), c.asc);
    }
}

TEST(FdkAacEncoderTest, FormatsItCannotEncodeFailTheStart) {
    struct Case {
        int rate, channels;
    };
    for (const Case c : {Case{50000, 2}, Case{48000, 0}, Case{48000, 7}}) {
        FdkAacEncoder encoder(c.rate, c.channels, 80000);
        EXPECT_EQ(encoder.startEncode(nullptr), -1);
        const std::vector<int16_t> pcm(4096, 0);
        EXPECT_EQ(encoder.encodeAudioFrame(pcm.data(), 1024, 0), -1);
    }
}

TEST_F(AudioEncodeTest, PcmBeforeStartIsDroppedAndTheFirstPcmFixesTheFormat) {
    mrtest::RecordingLogger log;
    RecordingEncoder::Log calls;
    RecordingEngine engine(&out, &calls);
    const std::vector<int16_t> pcm(960 * 2, 0);
    engine.OnPCMData(pcm.data(), 480, 48000, 2, 2, kWallMs);
    bool dropped = false;
    for (const auto& line : log.lines()) dropped |= line.text == "OnPCMData::size == 0 || !m_bStart return";
    EXPECT_TRUE(dropped);

    ASSERT_TRUE(engine.Start());
    engine.OnPCMData(pcm.data(), 480, 16000, 1, 2, kWallMs + 10);
    ASSERT_TRUE(out.waitFor(1));
    // Another format goes to the same encoder in the encoder's format: 10 ms
    // at 48 kHz stereo become at most 160 samples at 16 kHz mono (fewer while
    // the resampler's filter fills).
    engine.OnPCMData(pcm.data(), 480, 48000, 2, 2, kWallMs + 20);
    ASSERT_TRUE(out.waitFor(2));
    engine.OnPCMData(pcm.data(), 480, 16000, 1, 1, kWallMs + 30);  // 8-bit: refused at the push
    engine.adjustBitrate(32000);
    engine.OnPCMData(pcm.data(), 160, 16000, 1, 2, kWallMs + 40);
    engine.OnPCMData(pcm.data(), 160, 16000, 1, 2, kWallMs + 50);
    ASSERT_TRUE(out.waitFor(4));
    engine.Stop();
    std::vector<std::string> made = calls.take();
    ASSERT_GE(made.size(), 3u);
    ASSERT_EQ(made[2].rfind("encode ", 0), 0u) << made[2];
    const int converted = std::stoi(made[2].substr(7));
    EXPECT_GT(converted, 100);
    EXPECT_LE(converted, 160);
    made.erase(made.begin() + 2);
    EXPECT_EQ(made, (std::vector<std::string>{"create 16000 1", "encode 480", "bitrate 32000", "encode 160",
                                              "encode 160", "stop"}));
    // Frames count from the media base time.
    const uint64_t base = AppProxy::instance().getMediaBaseTime();
    EXPECT_EQ(out.frames()[0].timestamp, kWallMs + 10 > base ? kWallMs + 10 - base : 0);

    // Start after Stop makes a new encoder from the next PCM.
    ASSERT_TRUE(engine.Start());
    EXPECT_FALSE(engine.Start());
    engine.OnPCMData(pcm.data(), 480, 48000, 2, 2, kWallMs + 60);
    ASSERT_TRUE(out.waitFor(5));
    engine.Stop();
    EXPECT_EQ(calls.take(), (std::vector<std::string>{"create 48000 2", "encode 480", "stop"}));
}

// The owner switching to a device of another rate or channel count mid-stream
// (a mono 16 kHz headset after the stereo microphone) keeps its audio: the
// encoder made for the first PCM goes on, in its format, and the whole stream
// decodes as one 1 kHz tone at the first format's rate, with no second header.
TEST_F(AudioEncodeTest, PcmInAnotherFormatIsResampledIntoTheStream) {
    struct Case {
        const char* name;
        int codec;
        int firstRate, firstChannels;
        int thenRate, thenChannels;
    };
    const Case cases[] = {
        {"AAC, stereo 48 kHz then mono 16 kHz", 2, 48000, 2, 16000, 1},
        {"AAC, mono 16 kHz then stereo 48 kHz", 2, 16000, 1, 48000, 2},
        {"Opus, stereo 48 kHz then mono 44.1 kHz", 1, 48000, 2, 44100, 1},
        {"Opus, mono 16 kHz then stereo 48 kHz", 1, 16000, 1, 48000, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mrtest::RecordingLogger log;
        AudioCollector sink;
        AudioEncodeEngine engine(&AudioCollector::handler, &sink, c.codec);
        ASSERT_TRUE(engine.Start());
        // One second in each format, 10 ms a push, the tone's phase carried
        // across the switch.
        for (int i = 0; i < 100; ++i) {
            const int n = c.firstRate / 100;
            const std::vector<int16_t> pcm = sine(c.firstRate, c.firstChannels, n, i * n);
            engine.OnPCMData(pcm.data(), n, c.firstRate, c.firstChannels, 2, kWallMs + i * 10);
        }
        for (int i = 0; i < 100; ++i) {
            const int n = c.thenRate / 100;
            const std::vector<int16_t> pcm = sine(c.thenRate, c.thenChannels, n, c.thenRate + i * n);
            engine.OnPCMData(pcm.data(), n, c.thenRate, c.thenChannels, 2, kWallMs + 1000 + i * 10);
        }
        // Waits for 1.75 s of the two encoded (Stop drops what the loop has
        // not run yet): AAC puts the stream header and the AudioSpecificConfig
        // before frames of 1024 samples, Opus one header before 10 ms packets.
        const size_t want = c.codec == 1 ? 1 + 175 : 2 + static_cast<size_t>(c.firstRate) * 175 / 100 / 1024;
        ASSERT_TRUE(sink.waitFor(want));
        engine.Stop();
        const auto frames = sink.frames();
        size_t headers = 0;
        for (const auto& f : frames) headers += f.isHeader;
        EXPECT_EQ(headers, 1u);

        std::vector<float> decoded;
        if (c.codec == 1) {
            decoded = decodeOpusPackets(c.firstRate, c.firstChannels, frames);
        } else {
            ASSERT_GE(frames.size(), 2u);
            std::vector<std::string> aac;
            for (size_t i = 2; i < frames.size(); ++i) aac.push_back(frames[i].payload);
            decoded = decodeAac(frames[1].payload, aac);
        }
        // Up to two seconds at the first rate; dropping the second format
        // would leave one.
        const size_t rate = static_cast<size_t>(c.firstRate);
        ASSERT_GE(decoded.size(), rate * 17 / 10);
        EXPECT_LE(decoded.size(), rate * 2 + 2048);
        // The tone at its pitch before and after the switch.
        EXPECT_GE(toneSnrDb(decoded, rate * 3 / 10, rate * 4 / 10, c.firstRate, 1000.0), 20.0);
        EXPECT_GE(toneSnrDb(decoded, rate * 13 / 10, rate * 4 / 10, c.firstRate, 1000.0), 20.0);

        int resampledLines = 0;
        const std::string line = "handleEncodeAudioData PCM " + std::to_string(c.thenRate) + " Hz " +
                                 std::to_string(c.thenChannels) + " ch resampled to the encoder's " +
                                 std::to_string(c.firstRate) + " Hz " + std::to_string(c.firstChannels) + " ch";
        for (const auto& l : log.lines()) resampledLines += l.text == line;
        EXPECT_EQ(resampledLines, 1);
    }
}

// A format the resampler cannot take is dropped with one line, not one per
// push, and the first format still goes on.
TEST_F(AudioEncodeTest, PcmThatCannotBeResampledIsDroppedWithOneLine) {
    mrtest::RecordingLogger log;
    RecordingEncoder::Log calls;
    RecordingEngine engine(&out, &calls);
    ASSERT_TRUE(engine.Start());
    const std::vector<int16_t> pcm(480 * 10, 0);
    engine.OnPCMData(pcm.data(), 480, 48000, 2, 2, kWallMs);
    for (int i = 1; i <= 3; ++i) engine.OnPCMData(pcm.data(), 480, 48000, 10, 2, kWallMs + i * 10);
    engine.OnPCMData(pcm.data(), 480, 48000, 2, 2, kWallMs + 40);
    ASSERT_TRUE(out.waitFor(2));
    engine.Stop();
    EXPECT_EQ(calls.take(), (std::vector<std::string>{"create 48000 2", "encode 480", "encode 480", "stop"}));
    int dropLines = 0;
    for (const auto& l : log.lines()) {
        dropLines += l.text ==
                     "handleEncodeAudioData PCM 48000 Hz 10 ch cannot be resampled to the encoder's 48000 Hz 2 ch: "
                     "dropped";
    }
    EXPECT_EQ(dropLines, 1);
}

TEST_F(AudioEncodeTest, OpusFramesComeOutWithTheStreamHeaderFirst) {
    AudioEncodeEngine engine(&AudioCollector::handler, &out, 1);
    ASSERT_TRUE(engine.Start());
    for (int i = 0; i < 10; ++i) {
        const std::vector<int16_t> pcm = sine(48000, 2, 480, i * 480);
        engine.OnPCMData(pcm.data(), 480, 48000, 2, 2, kWallMs + i * 10);
    }
    ASSERT_TRUE(out.waitFor(11));
    engine.Stop();
    const auto frames = out.frames();
    EXPECT_EQ(frames[0].isHeader, 1u);
    EXPECT_EQ(frames[0].codecType, 1u);
    for (size_t i = 1; i < frames.size(); ++i) EXPECT_EQ(frames[i].isHeader, 0u);
}

// Captured audio through the whole chain, as a host drives it: the C
// interface, event 105 (the audio manager), event 1012 (audio on), a real
// link to the stand-in media host (event 103), the audio device object on a
// real SDL capture device, and the host's callbacks on channels 1 (microphone),
// 2 (system mix) and 3 (captured audio), which must carry each 10 ms frame
// with its length in bytes, its rate and its channel count.
//
// The microphone comes from SDL's disk driver (a file of known samples). The
// disk driver has only its default capture device and no sound server, whose
// default output's monitor is what system-mix capture records, so channel 2
// is driven over a private PulseAudio server (null sinks and a null source),
// as the client runs on a desktop: SDL_AUDIO_INCLUDE_MONITORS is not set.
#include <gtest/gtest.h>

#include <SDL.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../transport/media_host_child.h"
#include "avconduit/include/media_engine.h"
#include "avconduit/mediasox/pack.h"
#include "avconduit/records/media_config_records.h"
#include "support/audio/private_pulse.h"
#include "support/client_join.h"
#include "support/subprocess.h"
#include "support/temp_data_dir.h"

namespace capturechain {

using namespace std::chrono_literals;

constexpr char kToken[] = "capture-chain-token";
// The audio manager's working configuration (profile 0): 48 kHz mono in
// frames of 480 samples, 16-bit.
constexpr int kRate = 48000;
constexpr int kChannels = 1;
constexpr int kFrameSamples = 480;
constexpr int kFrameBytes = kFrameSamples * kChannels * 2;

std::string bytesOf(const RVMediaLibrary::Marshallable& record) {
    RVMediaLibrary::BlockBuffer buffer;
    RVMediaLibrary::Pack p(buffer);
    record.marshal(p);
    return std::string(p.data(), p.size());
}

const uint8_t* u8(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// What the host's callbacks saw, per channel (1, 2, 3).
struct Host {
    struct Call {
        int length;
        uint64_t timestamp;
        int rate;
        int channels;
    };
    std::mutex mutex;
    std::vector<Call> calls[4];
    std::string pcm[4];  // the bytes of the frames whose length was one frame
    std::atomic<int> linkUps{0};

    size_t count(int channel) {
        std::lock_guard<std::mutex> lock(mutex);
        return calls[channel].size();
    }
    void record(int channel, const uint8_t* data, int length, uint64_t timestamp, int rate, int channels) {
        std::lock_guard<std::mutex> lock(mutex);
        calls[channel].push_back({length, timestamp, rate, channels});
        // A host copies `length` bytes. It does so here only for a length
        // that is one frame: any other would read past the library's frame.
        if (length == kFrameBytes) pcm[channel].append(reinterpret_cast<const char*>(data), kFrameBytes);
    }
};

bool onMic(const uint8_t* pcm, int length, uint64_t ts, int rate, int channels, void* user) {
    static_cast<Host*>(user)->record(MEDIA_ENGINE_CHANNEL_MIC_AUDIO, pcm, length, ts, rate, channels);
    return true;
}
bool onSubMix(const uint8_t* pcm, int length, uint64_t ts, int rate, int channels, void* user) {
    static_cast<Host*>(user)->record(MEDIA_ENGINE_CHANNEL_SUBMIX_AUDIO, pcm, length, ts, rate, channels);
    return true;
}
bool onCapture(const uint8_t* pcm, int length, uint64_t ts, int rate, int channels, void* user) {
    static_cast<Host*>(user)->record(MEDIA_ENGINE_CHANNEL_CAPTURE_AUDIO, pcm, length, ts, rate, channels);
    return true;
}
void onEvent(int type, const uint8_t*, int, void* user) {
    if (type == MEDIA_ENGINE_NOTIFY_LINK_OK) static_cast<Host*>(user)->linkUps.fetch_add(1);
}

// The stand-in media host streaming its pattern without audio of its own.
struct MediaHost {
    MediaHost()
        : child(MEDIA_HOST_PATH,
                [] {
                    vltest::ProcessOptions o = vltest::withArgs(
                        {"--fps=30", "--width=160", "--height=96", "--audio=0", "--appid=1001", "--uid=7",
                         "--channel=room", std::string("--token=") + kToken});
                    o.timeout = 120000ms;
                    return o;
                }()),
          port(hosttest::hostPort(child)) {}
    ~MediaHost() {
        child.sendSignal(SIGTERM);
        child.wait(30000ms);
    }
    vltest::ChildProcess child;
    uint16_t port;
};

// A C host's engine with the three captured-audio channels and the listener
// subscribed, the audio manager made (105) and audio on (1012).
struct Engine {
    explicit Engine(Host& host) : h(media_engine_create(nullptr, 0)) {
        media_engine_subscribe_mic_audio(h, onMic, &host);
        media_engine_subscribe_submix_audio(h, onSubMix, &host);
        media_engine_subscribe_capture_audio(h, onCapture, &host);
        media_engine_register_event_listener(h, onEvent, &host);
    }
    ~Engine() { media_engine_destroy(h); }
    int send(uint32_t type, const std::string& payload) {
        return media_engine_send_event(h, type, payload.empty() ? nullptr : u8(payload),
                                       static_cast<int>(payload.size()));
    }
    int enable(uint32_t type, bool on) {
        RVMediaLibrary::AudioEnableEvent e;
        e.enable = on;
        return send(type, bytesOf(e));
    }
    // Event 103 as the client sends it: the host's address and room.
    int join(uint16_t port) {
        return send(MEDIA_ENGINE_EVENT_JOIN_CHANNEL, bytesOf(vltest::clientJoin(port, kToken, 96)));
    }
    MediaEngineHandle h;
};

// Waits for `done`, reading the media host's output meanwhile so that it
// never blocks on a full pipe.
template <class Pred>
bool waitFor(MediaHost& host, Pred done, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < end) host.child.readOutput(10);
    return done();
}

// Every call on `channel` carried one frame: its bytes, the rate, the
// channel count, and timestamp 0.
void expectFrames(Host& host, int channel, size_t atLeast) {
    SCOPED_TRACE("channel " + std::to_string(channel));
    std::lock_guard<std::mutex> lock(host.mutex);
    const auto& calls = host.calls[channel];
    ASSERT_GE(calls.size(), atLeast);
    size_t wrong = 0;
    std::string first;
    for (size_t i = 0; i < calls.size(); ++i) {
        const Host::Call& c = calls[i];
        if (c.length == kFrameBytes && c.rate == kRate && c.channels == kChannels && c.timestamp == 0) continue;
        if (wrong++ == 0) {
            first = "call " + std::to_string(i) + ": length=" + std::to_string(c.length) +
                    " sampleRate=" + std::to_string(c.rate) + " channels=" + std::to_string(c.channels) +
                    " timestamp=" + std::to_string(c.timestamp);
        }
    }
    EXPECT_EQ(wrong, 0u) << "of " << calls.size() << " calls; expected length=" << kFrameBytes
                         << " sampleRate=" << kRate << " channels=" << kChannels << " timestamp=0; first "
                         << first;
}

}  // namespace capturechain

using namespace capturechain;

TEST(AudioCaptureChainTest, MicrophoneFramesReachChannelsOneAndThreeWithTheirLengthRateAndChannels) {
    vltest::TempDir dir("capture-chain");
    // Two seconds of distinct samples (a ramp), so each frame's bytes say
    // where in the file it came from.
    std::vector<int16_t> mic(kRate * 2);
    for (size_t i = 0; i < mic.size(); ++i) mic[i] = static_cast<int16_t>(i * 7);
    const std::string in = dir.file("mic.raw");
    {
        std::ofstream f(in, std::ios::binary);
        f.write(reinterpret_cast<const char*>(mic.data()), static_cast<std::streamsize>(mic.size() * 2));
    }
    vltest::ScopedEnv driver("SDL_AUDIODRIVER", std::string("disk"));
    vltest::ScopedEnv input("SDL_DISKAUDIOFILEIN", in);
    vltest::ScopedEnv output("SDL_DISKAUDIOFILE", dir.file("out.raw"));

    MediaHost media;
    ASSERT_NE(media.port, 0) << media.child.stderrSoFar();
    Host host;
    {
        Engine engine(host);
        ASSERT_EQ(engine.send(MEDIA_ENGINE_EVENT_CREATE_AUDIO_MANAGER, std::string(5, '\0')), 1);
        ASSERT_STREQ(SDL_GetCurrentAudioDriver(), "disk");
        ASSERT_EQ(engine.enable(1012, true), 1);
        ASSERT_EQ(engine.join(media.port), 1);
        ASSERT_TRUE(waitFor(media, [&] { return host.linkUps.load() > 0; }, 20s)) << media.child.stderrSoFar();
        // Half a second of microphone on both channels.
        ASSERT_TRUE(waitFor(media,
                            [&] {
                                return host.count(MEDIA_ENGINE_CHANNEL_MIC_AUDIO) >= 50 &&
                                       host.count(MEDIA_ENGINE_CHANNEL_CAPTURE_AUDIO) >= 50;
                            },
                            20s));
    }
    expectFrames(host, MEDIA_ENGINE_CHANNEL_MIC_AUDIO, 50);
    expectFrames(host, MEDIA_ENGINE_CHANNEL_CAPTURE_AUDIO, 50);
    // The frames are the file's samples from its start, in order, on both.
    const std::string file(reinterpret_cast<const char*>(mic.data()), 50 * kFrameBytes);
    std::lock_guard<std::mutex> lock(host.mutex);
    for (int channel : {MEDIA_ENGINE_CHANNEL_MIC_AUDIO, MEDIA_ENGINE_CHANNEL_CAPTURE_AUDIO}) {
        SCOPED_TRACE("channel " + std::to_string(channel));
        ASSERT_GE(host.pcm[channel].size(), file.size());
        EXPECT_TRUE(host.pcm[channel].compare(0, file.size(), file) == 0);
    }
    // The microphone is not the system mix.
    EXPECT_TRUE(host.calls[MEDIA_ENGINE_CHANNEL_SUBMIX_AUDIO].empty());
}

// Channel 2 is the monitor of the sound server's default output
// ("Speakers"). The microphone list (event 1101) offers the one real source,
// "Mic", and no monitor.
TEST(AudioCaptureChainTest, SystemMixFramesReachChannelTwoWithTheirLengthRateAndChannels) {
    audiotest::PrivatePulse pulse;
    ASSERT_TRUE(pulse.ok()) << pulse.error();
    vltest::ScopedEnv driver("SDL_AUDIODRIVER", std::string("pulseaudio"));
    // The client never sets it: SDL then lists no monitor sources.
    vltest::ScopedEnv monitors("SDL_AUDIO_INCLUDE_MONITORS", std::nullopt);

    MediaHost media;
    ASSERT_NE(media.port, 0) << media.child.stderrSoFar();
    Host host;
    {
        Engine engine(host);
        ASSERT_EQ(engine.send(MEDIA_ENGINE_EVENT_CREATE_AUDIO_MANAGER, std::string(5, '\0')), 1);
        ASSERT_STREQ(SDL_GetCurrentAudioDriver(), "pulseaudio");
        RVMediaLibrary::EnumerateAudioDevicesEvent query;
        query.kind = 0;
        const std::string queryBytes = bytesOf(query);
        int listLength = 0;
        const uint8_t* list = media_engine_get_event(engine.h, 1101, u8(queryBytes),
                                                     static_cast<int>(queryBytes.size()), &listLength);
        ASSERT_NE(list, nullptr);
        RVMediaLibrary::AudioDevicesEvent microphones;
        RVMediaLibrary::Unpack up(list, static_cast<size_t>(listLength));
        microphones.unmarshal(up);
        ASSERT_FALSE(up.error());
        ASSERT_EQ(microphones.devices.size(), 1u);
        EXPECT_EQ(microphones.devices[0].device, "Mic");
        // The microphone is chosen (1106) rather than left to SDL's default:
        // SDL 2.26's PulseAudio driver replaces its default-source name on its
        // device-watch thread while a default query reads it, which
        // ThreadSanitizer reports.
        RVMediaLibrary::SetDeviceInfoEvent pick;
        pick.kind = 0;
        pick.device = microphones.devices[0];
        engine.send(1106, bytesOf(pick));
        int length = 0;
        const uint8_t* current = media_engine_get_event(engine.h, 1105, nullptr, 0, &length);
        ASSERT_NE(current, nullptr);
        ASSERT_EQ(std::string(reinterpret_cast<const char*>(current), static_cast<size_t>(length)),
                  bytesOf(pick.device));
        ASSERT_EQ(engine.enable(1012, true), 1);
        ASSERT_EQ(engine.join(media.port), 1);
        ASSERT_TRUE(waitFor(media, [&] { return host.linkUps.load() > 0; }, 20s)) << media.child.stderrSoFar();
        // System mix on (it needs the link), then half a second of it.
        engine.enable(1005, true);
        ASSERT_TRUE(waitFor(media,
                            [&] {
                                return host.count(MEDIA_ENGINE_CHANNEL_SUBMIX_AUDIO) >= 50 &&
                                       host.count(MEDIA_ENGINE_CHANNEL_MIC_AUDIO) >= 50 &&
                                       host.count(MEDIA_ENGINE_CHANNEL_CAPTURE_AUDIO) >= 50;
                            },
                            20s))
            << "calls on channels 1, 2, 3: " << host.count(MEDIA_ENGINE_CHANNEL_MIC_AUDIO) << ", "
            << host.count(MEDIA_ENGINE_CHANNEL_SUBMIX_AUDIO) << ", " << host.count(MEDIA_ENGINE_CHANNEL_CAPTURE_AUDIO);
    }
    expectFrames(host, MEDIA_ENGINE_CHANNEL_SUBMIX_AUDIO, 50);
    expectFrames(host, MEDIA_ENGINE_CHANNEL_MIC_AUDIO, 50);
    expectFrames(host, MEDIA_ENGINE_CHANNEL_CAPTURE_AUDIO, 50);
}

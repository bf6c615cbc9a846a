/*
 * Makes test tones, runs them through the Opus encoder and measures signals. encodeSine() feeds
 * blocks from sine() to the encoder and gathers its output through a callback. The measuring
 * functions work on one channel of doubles, as channel() extracts it from interleaved samples.
 * ManualWallClock stands apart: it puts a process-wide counter behind the media clock.
 */
#include "support/audio/audio_signal.h"

#include <atomic>
#include <cmath>

#include "audioengine/opus_codec.h"
#include "avconduit/common/media_clock.h"

namespace audiotest {

std::vector<int16_t> sine(int sampleRate, int channels, double frequency, int frames,
                          double amplitude, int startFrame) {
    std::vector<int16_t> pcm(static_cast<size_t>(frames) * channels);
    for (int i = 0; i < frames; ++i) {
        // startFrame shifts the phase, so blocks made one after another join without a jump. At
        // 48000 Hz a 1000 Hz tone reaches its amplitude at frame 12, which must fit in 16 bits.
        const double v = amplitude * std::sin(2 * M_PI * frequency * (startFrame + i) / sampleRate);
        for (int c = 0; c < channels; ++c)
            pcm[static_cast<size_t>(i) * channels + c] = static_cast<int16_t>(std::lround(v));
    }
    return pcm;
}

namespace {
// Copies what the encoder hands over into a stream it does not own; out must be set before
// encoding starts. Only the first non-empty header is kept, and headers never count as packets.
struct Collector : RVAudioEngine::IEncodeCallback {
    EncodedStream* out;
    void onEncodedFrame(const uint8_t* data, int length, uint64_t timestamp,
                        uint8_t headerFlag) override {
        if (headerFlag) {
            if (out->header.empty()) out->header.assign(data, data + length);
            return;
        }
        out->packets.emplace_back(data, data + length);
        out->timestamps.push_back(timestamp);
    }
};
}  // namespace

EncodedStream encodeSine(int sampleRate, int channels, double frequency, int packetMs,
                         int packetCount, int bitrateBps) {
    EncodedStream stream;
    Collector collector;
    collector.out = &stream;
    RVAudioEngine::RVOpusEncoder encoder(sampleRate, channels, bitrateBps);
    encoder.setFrameDurationMs(packetMs);
    encoder.startEncode(&collector);
    // The rate is divided first, so it should be a multiple of 1000: 48000 at 20 ms gives 960
    // frames.
    const int frames = sampleRate / 1000 * packetMs;
    for (int i = 0; i < packetCount; ++i) {
        auto pcm = sine(sampleRate, channels, frequency, frames, 12000.0, i * frames);
        encoder.encodeAudioFrame(pcm.data(), frames, static_cast<uint64_t>(i) * packetMs);
    }
    encoder.stopEncode();
    return stream;
}

std::vector<double> channel(const int16_t* pcm, size_t frames, int channels, int index) {
    std::vector<double> x(frames);
    // Steps over whole frames: index 1 of stereo reads samples 1, 3, 5 and so on, so index must be
    // below channels.
    for (size_t i = 0; i < frames; ++i) x[i] = pcm[i * channels + index];
    return x;
}

double sineSnrDb(const std::vector<double>& x, int sampleRate, double frequency) {
    double ss = 0, sc = 0, s2 = 0, c2 = 0, sc2 = 0;
    for (size_t i = 0; i < x.size(); ++i) {
        const double w = 2 * M_PI * frequency * i / sampleRate;
        const double s = std::sin(w), c = std::cos(w);
        ss += x[i] * s;
        sc += x[i] * c;
        s2 += s * s;
        c2 += c * c;
        sc2 += s * c;
    }
    // Least squares for a*sin + b*cos.
    const double det = s2 * c2 - sc2 * sc2;
    // No unique fit exists, as with empty input or a frequency of 0, where every sine term is
    // zero.
    if (det == 0) return -100;
    const double a = (ss * c2 - sc * sc2) / det;
    const double b = (sc * s2 - ss * sc2) / det;
    // Whatever the fit does not explain counts as noise, including a constant offset or another
    // tone.
    double signal = 0, noise = 0;
    for (size_t i = 0; i < x.size(); ++i) {
        const double w = 2 * M_PI * frequency * i / sampleRate;
        const double fit = a * std::sin(w) + b * std::cos(w);
        signal += fit * fit;
        noise += (x[i] - fit) * (x[i] - fit);
    }
    // Tested before the noise, because silence has neither and must score as the worst result, not
    // as a perfect one.
    if (signal == 0) return -100;
    if (noise == 0) return 200;
    // These are power sums, hence the factor 10: a ratio of 1000 gives 30 dB.
    return 10 * std::log10(signal / noise);
}

double zeroCrossingFrequency(const std::vector<double>& x, int sampleRate) {
    long first = -1, last = -1, rising = 0;
    for (size_t i = 1; i < x.size(); ++i) {
        if (x[i - 1] < 0 && x[i] >= 0) {
            if (first < 0) first = static_cast<long>(i);
            last = static_cast<long>(i);
            ++rising;
        }
    }
    // One crossing spans no full period, and last - first would be 0 in the division below.
    if (rising < 2) return 0;
    // Crossings enclose one period fewer than their number: 48, 96 and 144 at 48000 Hz are two
    // periods in 96 samples, so 1000 Hz.
    return static_cast<double>(rising - 1) * sampleRate / static_cast<double>(last - first);
}

double rms(const std::vector<double>& x) {
    if (x.empty()) return 0;
    double s = 0;
    for (double v : x) s += v * v;
    return std::sqrt(s / x.size());
}

namespace {
// Shared by the whole process, since readWall is a plain function with no object to read from. Two
// ManualWallClock objects alive together would overwrite each other's time.
std::atomic<uint64_t> g_wallMs{0};
uint64_t readWall() {
    return g_wallMs.load();
}
}  // namespace

ManualWallClock::ManualWallClock(uint64_t startMs) {
    // Set before the clock is installed, so the first reading already sees startMs.
    g_wallMs = startMs;
    RVMediaLibrary::MediaClock::setWallClock(&readWall);
}

ManualWallClock::~ManualWallClock() {
    RVMediaLibrary::MediaClock::setWallClock(nullptr);
}

void ManualWallClock::advance(uint64_t ms) {
    g_wallMs += ms;
}

uint64_t ManualWallClock::now() const {
    return g_wallMs.load();
}

}  // namespace audiotest

// Audio fixtures shared by the audio tests, fuzz seeds and benchmarks: a sine
// generator, real Opus packets made with our encoder, and measurements of
// what comes out (tone power, SNR against the best-fitting sine, frequency).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace audiotest {

// Interleaved s16 sine, the same sample on every channel.
std::vector<int16_t> sine(int sampleRate, int channels, double frequency, int frames,
                          double amplitude = 12000.0, int startFrame = 0);

struct EncodedStream {
    std::vector<uint8_t> header;                 // [rate index, channels]
    std::vector<std::vector<uint8_t>> packets;   // in order
    std::vector<uint64_t> timestamps;
};

// Encodes `packetCount` packets of `packetMs` of a sine with RVOpusEncoder.
EncodedStream encodeSine(int sampleRate, int channels, double frequency, int packetMs,
                         int packetCount, int bitrateBps = 64000);

// One channel of interleaved PCM.
std::vector<double> channel(const int16_t* pcm, size_t frames, int channels, int index);

// Signal-to-noise ratio in dB of `x` against the sine of `frequency` that
// fits it best (any amplitude and phase).
double sineSnrDb(const std::vector<double>& x, int sampleRate, double frequency);

// Frequency estimated from the zero crossings (rising edges).
double zeroCrossingFrequency(const std::vector<double>& x, int sampleRate);

double rms(const std::vector<double>& x);

// A wall clock the test moves by hand, installed behind the media library's
// clock for the object's lifetime.
class ManualWallClock {
public:
    explicit ManualWallClock(uint64_t startMs = 1700000000000ull);
    ~ManualWallClock();
    ManualWallClock(const ManualWallClock&) = delete;
    ManualWallClock& operator=(const ManualWallClock&) = delete;
    void advance(uint64_t ms);
    uint64_t now() const;
};

}  // namespace audiotest

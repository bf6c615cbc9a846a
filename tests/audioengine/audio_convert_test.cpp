// Format conversion keeps the tone: rate and channel changes per 10 ms block.
#include <gtest/gtest.h>

#include <vector>

#include "audioengine/audio_convert.h"
#include "support/audio/audio_signal.h"

using namespace RVAudioEngine;

namespace {

struct ConvertCase {
    // Becomes part of the test's name, so it must be unique and hold only letters, digits and
    // underscores.
    const char* name;
    int srcRate, srcChannels, dstRate, dstChannels;
};

class ConvertKeepsTone : public ::testing::TestWithParam<ConvertCase> {};

TEST_P(ConvertKeepsTone, FrequencyAndLevelSurvive) {
    const ConvertCase& c = GetParam();
    CAudioConvertEx conv;
    const int blocks = 50;
    // Frames in 10 ms: 44100 gives 441 and 48000 gives 480. A rate that is not a multiple of 100
    // would be cut short here.
    const int srcFrames = c.srcRate / 100, dstFrames = c.dstRate / 100;
    auto src = audiotest::sine(c.srcRate, c.srcChannels, 1000, srcFrames * blocks);
    std::vector<int16_t> out(static_cast<size_t>(dstFrames) * c.dstChannels * blocks);
    for (int b = 0; b < blocks; ++b)
        conv.Process(src.data() + static_cast<size_t>(b) * srcFrames * c.srcChannels,
                     out.data() + static_cast<size_t>(b) * dstFrames * c.dstChannels, c.srcRate,
                     c.dstRate, c.srcChannels, c.dstChannels);
    // Past the filter's start-up the blocks join into one continuous tone.
    const size_t skip = static_cast<size_t>(dstFrames) * 5;
    for (int ch = 0; ch < c.dstChannels; ++ch) {
        auto x = audiotest::channel(out.data() + skip * c.dstChannels,
                                    out.size() / c.dstChannels - skip, c.dstChannels, ch);
        // Catches samples passed on without resampling: 44100 Hz input read at 48000 would sound
        // at about 1088 Hz, far outside the 3 Hz allowed.
        EXPECT_NEAR(audiotest::zeroCrossingFrequency(x, c.dstRate), 1000, 3) << ch;
        EXPECT_GT(audiotest::sineSnrDb(x, c.dstRate, 1000), 30) << ch;
        // The level has its own check because a clean but much too quiet tone could still pass the
        // two above.
        EXPECT_GT(audiotest::rms(x), 5000) << ch;
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, ConvertKeepsTone,
                         ::testing::Values(ConvertCase{"mono44100ToStereo48000", 44100, 1, 48000, 2},
                                           ConvertCase{"stereo48000ToMono16000", 48000, 2, 16000, 1},
                                           ConvertCase{"stereo32000ToStereo48000", 32000, 2, 48000, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

// A zero source rate, a zero source channel count and a null source must each be answered with -1.
TEST(CAudioConvertEx, RefusesImpossibleFormats) {
    CAudioConvertEx conv;
    int16_t src[960] = {}, dst[960] = {};
    EXPECT_EQ(conv.Process(src, dst, 0, 48000, 2, 2), -1);
    EXPECT_EQ(conv.Process(src, dst, 48000, 48000, 0, 2), -1);
    EXPECT_EQ(conv.convert(nullptr, 10, dst, 10, 48000, 48000, 1, 1), -1);
}

}  // namespace

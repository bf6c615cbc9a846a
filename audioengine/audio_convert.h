// Sample-rate and channel conversion of interleaved s16 PCM over one
// libswresample context per converter. The context is stateful (its filter
// carries samples across calls), so a converter serves one stream; it is
// rebuilt only when the formats change.
//
// Not thread safe: one owner thread at a time.
#pragma once

#include <cstdint>
#include <memory>

struct SwrContext;

namespace RVAudioEngine {

class CAudioConvertEx {
public:
    CAudioConvertEx();
    ~CAudioConvertEx();
    CAudioConvertEx(const CAudioConvertEx&) = delete;
    CAudioConvertEx& operator=(const CAudioConvertEx&) = delete;

    // Converts one 10 ms block (srcRate / 100 frames) into dstRate / 100
    // frames at dst; frames the filter still holds back are zero. Returns
    // the frames written from real audio, or -1 on a bad format.
    int Process(const int16_t* src, int16_t* dst, int srcRate, int dstRate, int srcChannels,
                int dstChannels);

    // General form: srcFrames in, at most dstCapacityFrames out. Returns the
    // frames written, or -1.
    int convert(const int16_t* src, int srcFrames, int16_t* dst, int dstCapacityFrames,
                int srcRate, int dstRate, int srcChannels, int dstChannels);

private:
    bool configure(int srcRate, int dstRate, int srcChannels, int dstChannels);

    struct SwrDeleter {
        void operator()(SwrContext* ctx) const;
    };
    std::unique_ptr<SwrContext, SwrDeleter> m_swr;
    int m_srcRate = 0, m_dstRate = 0, m_srcChannels = 0, m_dstChannels = 0;
};

}  // namespace RVAudioEngine

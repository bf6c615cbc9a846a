// The stand-in media host's live encoder of the test pattern (or the colour
// bars): libx264 at zero latency with one slice per thread and an IDR only
// when asked (and at the start). With one thread x264 is deterministic, so a
// benchmark that encodes the same picture here gets the bytes the host sent.
#pragma once

#include <cstdint>
#include <string>

struct x264_t;

namespace vlstandin {

class PatternEncoder {
public:
    PatternEncoder(int width, int height, int fps, bool bars);
    ~PatternEncoder();
    PatternEncoder(const PatternEncoder&) = delete;
    PatternEncoder& operator=(const PatternEncoder&) = delete;

    bool ok() const { return m_encoder != nullptr; }
    // One access unit of the picture at `ptsMs`; `key` tells whether it is
    // an IDR. Empty when x264 produced nothing.
    std::string encode(uint32_t ptsMs, bool forceIdr, bool* key);

private:
    int m_width;
    int m_height;
    bool m_bars;
    int64_t m_frames = 0;
    x264_t* m_encoder = nullptr;
};

}  // namespace vlstandin

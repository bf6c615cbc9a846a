// The stand-in media host's live encoder of the test pattern (or the colour
// bars): libx264 at zero latency with one slice per thread and an IDR only
// when asked (and at the start). With one thread x264 is deterministic, so a
// benchmark that encodes the same picture here gets the bytes the host sent.
// H.265 goes through libavcodec's libx265 at zero latency, with the same
// IDR-only-when-asked rule and the parameter sets in front of every IDR, so a
// receiver that switches to it mid-stream can start at any IDR.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

struct x264_t;
struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace vlstandin {

struct I420Picture;

enum class PatternCodec { H264, H265 };

class PatternEncoder {
public:
    PatternEncoder(int width, int height, int fps, bool bars, PatternCodec codec = PatternCodec::H264);
    ~PatternEncoder();
    PatternEncoder(const PatternEncoder&) = delete;
    PatternEncoder& operator=(const PatternEncoder&) = delete;

    bool ok() const { return m_x264 != nullptr || m_hevc != nullptr; }
    PatternCodec codec() const { return m_codec; }
    // One access unit of the picture at `ptsMs`; `key` tells whether it is
    // an IDR. Empty when the encoder produced nothing.
    std::string encode(uint32_t ptsMs, bool forceIdr, bool* key);

private:
    struct AvDeleter {
        void operator()(AVCodecContext* c) const;
        void operator()(AVFrame* f) const;
        void operator()(AVPacket* p) const;
    };
    void openX264(int fps);
    void openHevc(int fps);
    std::string encodeX264(const I420Picture& picture, bool forceIdr, bool* key);
    std::string encodeHevc(const I420Picture& picture, bool forceIdr, bool* key);

    int m_width;
    int m_height;
    bool m_bars;
    PatternCodec m_codec;
    int64_t m_frames = 0;
    x264_t* m_x264 = nullptr;
    std::unique_ptr<AVCodecContext, AvDeleter> m_hevc;
    std::unique_ptr<AVFrame, AvDeleter> m_frame;
    std::unique_ptr<AVPacket, AvDeleter> m_packet;
};

}  // namespace vlstandin

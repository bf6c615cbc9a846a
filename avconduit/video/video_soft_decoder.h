// H.264 decoding through FFmpeg's shared libraries ("h264", four slice
// threads). Every frame goes in with its pts as the packet timestamp; the
// picture that comes out finds its frame record again by that timestamp,
// is copied into a pool picture as I420 and queued for delivery.
//
// Threads: everything but the base's delivery runs on the engine's
// "SoftDecoder" thread, which also calls Stop; the pending maps and the FFmpeg
// handles belong to that thread.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "avconduit/video/video_decoder.h"

struct AVCodec;
struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct SwsContext;

namespace RVMediaLibrary {

class VideoSoftDecoder : public IVideoDecoder {
public:
    // Caps a test or fuzz target may set before creating decoders, as
    // FFmpeg's own decoder fuzzer does: the largest picture (width x height)
    // the decoder accepts; 0 leaves FFmpeg's default.
    static void setMaxPixels(int64_t maxPixels);

    VideoSoftDecoder(const DecodeStatisticsSink& sink, const VideoDecodeCallbacks& owner);
    ~VideoSoftDecoder() override;

    void Stop() override;
    void decode(EncodedFramePtr frame) override;
    // Only H.264 (encode type 0); any other type tears this decoder down.
    bool canDecode(int encodeType) override;

    // Records waiting for their picture (for tests).
    size_t pendingCount() const { return m_pending.size(); }
    // Copies (or converts) a decoded picture into `picture`'s planes, whose
    // pointers and strides are set; false when the format cannot become
    // I420. Public for tests, which hand it formats no stream produces.
    bool fillPlanes(const AVFrame& decoded, CacheVideoDecodedData& picture, uint32_t yStride);

private:
    struct CodecContextFree {
        void operator()(AVCodecContext* c) const;
    };
    struct PacketFree {
        void operator()(AVPacket* p) const;
    };
    struct FrameFree {
        void operator()(AVFrame* f) const;
    };
    struct SwsFree {
        void operator()(SwsContext* s) const;
    };
    // A frame handed to the decoder and not yet come out, by packet timestamp.
    struct Pending {
        int64_t pts;
        uint64_t sentMs;
        EncodedFramePtr frame;
    };

    bool open(int encodeType);
    void DoneEncode();
    void pictureStep(const AVFrame& decoded, EncodedFramePtr frame, uint64_t sentMs, uint64_t t1);
    void remember(int64_t pts, uint64_t sentMs, EncodedFramePtr frame);
    // Takes the record of `pts`; every older one is freed and counted failed.
    EncodedFramePtr takeUpTo(int64_t pts, uint64_t* sentMs);

    const AVCodec* m_codec = nullptr;
    std::unique_ptr<AVCodecContext, CodecContextFree> m_context;
    std::unique_ptr<AVPacket, PacketFree> m_packet;
    std::unique_ptr<AVFrame, FrameFree> m_frame;
    std::unique_ptr<SwsContext, SwsFree> m_scaler;
    int m_videoEncodeType = -1;
    // Sorted by pts; a flat list reserved once, so a frame in flight costs no
    // allocation. Holds both maps of the design (send time and record).
    std::vector<Pending> m_pending;
    std::vector<std::pair<uint64_t, uint64_t>> m_statAttributes;
};

}  // namespace RVMediaLibrary

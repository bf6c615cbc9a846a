// The two halves of a frame-path benchmark: the bare libavcodec loop with the
// decoder's own settings, and the per-packet timing and allocation record
// each side keeps.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "malloc_counter.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace vlbench {

// One packet at a time through a plain decoder: slice threads, low delay,
// fast flags, as the CPU decoder opens it.
struct BareDecoder {
    explicit BareDecoder(bool hevc = false) {
        const AVCodec* codec = avcodec_find_decoder(hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
        ctx = avcodec_alloc_context3(codec);
        ctx->thread_count = 4;
        ctx->thread_type = FF_THREAD_SLICE;
        ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
        ctx->flags2 |= AV_CODEC_FLAG2_FAST;
        avcodec_open2(ctx, codec, nullptr);
    }
    ~BareDecoder() {
        av_frame_free(&frame);
        av_packet_free(&pkt);
        avcodec_free_context(&ctx);
    }
    BareDecoder(const BareDecoder&) = delete;
    BareDecoder& operator=(const BareDecoder&) = delete;

    void decode(const std::vector<uint8_t>& p, int64_t pts) {
        pkt->data = const_cast<uint8_t*>(p.data());
        pkt->size = static_cast<int>(p.size());
        pkt->pts = pkt->dts = pts;
        avcodec_send_packet(ctx, pkt);
        while (avcodec_receive_frame(ctx, frame) == 0) {
            benchmark::DoNotOptimize(frame->data[0]);
            av_frame_unref(frame);
        }
    }
    AVCodecContext* ctx = nullptr;
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
};

// Times of the steady packets of one side, in microseconds, and the heap
// allocations made meanwhile.
struct Side {
    std::vector<double> us;
    long allocs = 0;
    template <typename F>
    void measure(bool steady, F&& f) {
        const long before = mallocCount();
        const auto t0 = std::chrono::steady_clock::now();
        f();
        const double t = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
        if (steady) {
            allocs += mallocCount() - before;
            us.push_back(t);
        }
    }
};

}  // namespace vlbench

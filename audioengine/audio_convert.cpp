#include "audioengine/audio_convert.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstring>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

namespace RVAudioEngine {

namespace {
// libswresample resamples through libsoxr, which brings libgomp in. libgomp
// allocates its state when it is loaded and frees it only at process exit, so
// a host that unloads the media library would unmap libgomp with that state
// still allocated: a leak on every load cycle. Kept loaded for the process's
// life instead (a no-op when nothing loaded libgomp).
[[maybe_unused]] const bool g_gompPinned = [] {
    return dlopen("libgomp.so.1", RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE) != nullptr;
}();
}  // namespace

void CAudioConvertEx::SwrDeleter::operator()(SwrContext* ctx) const {
    swr_free(&ctx);
}

CAudioConvertEx::CAudioConvertEx() = default;
CAudioConvertEx::~CAudioConvertEx() = default;

bool CAudioConvertEx::configure(int srcRate, int dstRate, int srcChannels, int dstChannels) {
    if (srcRate <= 0 || dstRate <= 0 || srcChannels < 1 || srcChannels > 8 || dstChannels < 1 ||
        dstChannels > 8)
        return false;
    if (m_swr && srcRate == m_srcRate && dstRate == m_dstRate && srcChannels == m_srcChannels &&
        dstChannels == m_dstChannels)
        return true;
    m_swr.reset();
    AVChannelLayout inLayout, outLayout;
    av_channel_layout_default(&inLayout, srcChannels);
    av_channel_layout_default(&outLayout, dstChannels);
    SwrContext* ctx = nullptr;
    int rc = swr_alloc_set_opts2(&ctx, &outLayout, AV_SAMPLE_FMT_S16, dstRate, &inLayout,
                                 AV_SAMPLE_FMT_S16, srcRate, 0, nullptr);
    av_channel_layout_uninit(&inLayout);
    av_channel_layout_uninit(&outLayout);
    if (rc < 0 || !ctx || swr_init(ctx) < 0) {
        std::fprintf(stderr, "CAudioConvertEx: swresample setup failed (%d->%d Hz, %d->%d ch)\n",
                     srcRate, dstRate, srcChannels, dstChannels);
        swr_free(&ctx);
        return false;
    }
    m_swr.reset(ctx);
    m_srcRate = srcRate;
    m_dstRate = dstRate;
    m_srcChannels = srcChannels;
    m_dstChannels = dstChannels;
    return true;
}

int CAudioConvertEx::convert(const int16_t* src, int srcFrames, int16_t* dst,
                             int dstCapacityFrames, int srcRate, int dstRate, int srcChannels,
                             int dstChannels) {
    if (!src || !dst || srcFrames < 0 || dstCapacityFrames < 0) return -1;
    if (!configure(srcRate, dstRate, srcChannels, dstChannels)) return -1;
    const uint8_t* in[1] = {reinterpret_cast<const uint8_t*>(src)};
    uint8_t* out[1] = {reinterpret_cast<uint8_t*>(dst)};
    int got = swr_convert(m_swr.get(), out, dstCapacityFrames, in, srcFrames);
    return got < 0 ? -1 : got;
}

int CAudioConvertEx::Process(const int16_t* src, int16_t* dst, int srcRate, int dstRate,
                             int srcChannels, int dstChannels) {
    if (dstRate <= 0 || dstChannels <= 0) return -1;
    const int dstFrames = dstRate / 100;
    int got = convert(src, srcRate / 100, dst, dstFrames, srcRate, dstRate, srcChannels,
                      dstChannels);
    // The device plays the whole block either way: what the filter still
    // holds back (its delay, at the start of a stream) is heard as silence.
    int filled = got < 0 ? 0 : got;
    std::memset(dst + static_cast<size_t>(filled) * dstChannels, 0,
                static_cast<size_t>(dstFrames - filled) * dstChannels * 2);
    return got;
}

}  // namespace RVAudioEngine

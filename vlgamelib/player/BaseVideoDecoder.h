// The libavcodec decoder both hardware decoders extend: low-delay codec
// context, hardware device binding, format negotiation, send/receive, CPU
// fallback, statistics, and the conversion of each decoded frame into one
// the renderer draws (processDecodedFrame).
//
// Presentable frames on Linux: VA-API surfaces (drawn in place), CUDA 4:4:4
// frames, CPU-decoded yuv420p/yuvj420p frames handed on as they are, and
// upload frames (bgra, else nv12) from a system-memory pool sized as the
// render pool.
//
// Threads: one thread at a time, under the decoder manager's lock; the frame
// callback slot has its own decoder mutex. Frames given back take the
// renderer's pipeline mutex first when one is configured.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

#include "player/decoder_types.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
#include <libavutil/hwcontext.h>
#include <libavutil/pixfmt.h>
}

struct SwsContext;

namespace vlplayer {

struct FfmpegCodecApi;

// Every libavcodec codec context gets this bound: a peer's SPS cannot make
// libavcodec allocate pictures beyond 8192 x 4352.
constexpr int64_t kMaxDecodePixels = 8192LL * 4352LL;

// The formats a CUDA frame of software format `src` is tried in, in order.
std::vector<AVPixelFormat> cudaTransferCandidates(AVPixelFormat src);

// The upload pool's picture size for content w x h: exact for the packed RGB
// formats, else both rounded up to a multiple of 16.
void uploadPoolSize(AVPixelFormat fmt, int width, int height, int* poolWidth, int* poolHeight);

class BaseVideoDecoder : public IVideoDecoder {
public:
    BaseVideoDecoder();
    ~BaseVideoDecoder() override;
    BaseVideoDecoder(const BaseVideoDecoder&) = delete;
    BaseVideoDecoder& operator=(const BaseVideoDecoder&) = delete;

    bool initialize(const DecoderConfig& config) override;
    void cleanup() override;
    bool sendPacket(const uint8_t* data, size_t size, int64_t pts) override;
    AVFrame* receiveFrame() override;
    void setFrameCallback(FrameCallback cb) override;
    void flush() override;
    int32_t getState() const override { return m_state.load(); }
    DecoderStats getStats() const override { return m_stats; }
    void requestIFrame() override;
    bool usesHardwareDecode() const override;
    void codedSize(int* width, int* height) const override;
    void logIdentity(const char* stage) const override;

    // libavcodec's format callback (the codec context's opaque is the decoder).
    static AVPixelFormat decodeGetFormat(AVCodecContext* ctx, const AVPixelFormat* formats);

    // Turns a decoded frame into a presentable one (the frame itself or a new
    // pool frame), or null when it is dropped.
    AVFrame* processDecodedFrame(AVFrame* frame);
    AVFrame* convertToNv12(AVFrame* frame);
    AVFrame* uploadSoftwareFrame(AVFrame* frame);

    // Test seam: the microsecond clock (empty: steady clock).
    void setClock(std::function<int64_t()> nowUs) { m_clock = std::move(nowUs); }

    AVHWDeviceType hwDeviceType() const { return m_hwDeviceType; }
    AVPixelFormat hwPixFmtTarget() const { return m_hwPixFmt; }
    AVPixelFormat lockedFormat() const { return m_lockedFormat; }
    const DecoderConfig& config() const { return m_config; }

protected:
    virtual bool initHardware() = 0;
    virtual void releaseHardware() = 0;
    virtual const AVCodec* findDecoder(int codecId);
    virtual void configureCodecContext() {}
    virtual void logActiveBackend() {}
    virtual bool prepareFrameHandoff(AVFrame*) { return true; }
    // The system-memory upload pool for w x h in fmt (nv12 for
    // AV_PIX_FMT_NONE); reused while size and format stay.
    virtual bool ensureRenderFramesPool(int width, int height, AVPixelFormat fmt);

    // A frame from the upload pool (null when there is none or it is empty).
    AVFrame* getUploadFrame();
    AVFrame* transferHwFrameToUpload(AVFrame* frame);
    AVFrame* transferVdpauFrameToUpload(AVFrame* frame);
    void recordDecodeTiming(int64_t startUs, int64_t nowUs);
    void releaseCodecContext();
    void giveBack(AVFrame* frame);
    int64_t nowUs() const;
    void dropHwDevice();

    // libavcodec and libswscale, loaded by the first decoder; null when they
    // could not be loaded (initialize then fails).
    const FfmpegCodecApi* const m_ff;

    // Set by initHardware.
    AVBufferRef* m_hwDeviceCtx = nullptr;
    AVHWDeviceType m_hwDeviceType = AV_HWDEVICE_TYPE_NONE;
    AVPixelFormat m_hwPixFmt = AV_PIX_FMT_NONE;
    AVPixelFormat m_lockedFormat = AV_PIX_FMT_NONE;

    const AVCodec* m_codec = nullptr;
    AVCodecContext* m_ctx = nullptr;
    DecoderConfig m_config;
    DecoderStats m_stats;
    std::atomic<int32_t> m_state{Uninitialized};

private:
    bool prepareCodecContext();
    bool openCodec();
    void logDecoderConfig() const;
    void resetStats();
    bool preparePacket(const uint8_t* data, size_t size);
    AVFrame* stageBgra(AVFrame* frame);
    bool fillUpload(AVFrame* src, AVFrame* dst);
    void scaleInto(SwsContext** cache, AVFrame* src, AVFrame* dst);

    std::function<int64_t()> m_clock;

    // Upload pool (system memory, sized as the render pool).
    AVBufferPool* m_uploadPool = nullptr;
    int m_renderWidth = 0;
    int m_renderHeight = 0;
    int m_renderPoolWidth = 0;
    int m_renderPoolHeight = 0;
    AVPixelFormat m_renderFormat = AV_PIX_FMT_NONE;
    // Scalers cached per target: size or source format changes rebuild them.
    SwsContext* m_swsBgra = nullptr;
    SwsContext* m_swsNv12 = nullptr;

    // One packet reused; its payload comes from a buffer pool that grows to
    // the largest packet seen.
    AVPacket* m_packet = nullptr;
    AVBufferPool* m_payloadPool = nullptr;
    size_t m_payloadCapacity = 0;

    int64_t m_fpsWindowStartUs = 0;
    int64_t m_fpsWindowCount = 0;

    std::mutex m_callbackMutex;       // the decoder mutex
    FrameCallback m_callback;         // guarded by m_callbackMutex
};

}  // namespace vlplayer

// The decoder's configuration record, its counters, the back-end names and
// the interface the decoder manager holds.
//
// Codec ids are FFmpeg's (27 H.264, 173 HEVC). Pixel formats are FFmpeg's
// enum values, always written by name (av_get_pix_fmt_name) in logs.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

extern "C" {
struct AVFrame;
}

namespace vlplayer {

constexpr int kCodecH264 = 27;
constexpr int kCodecHevc = 173;

// The renderer's drawing device, handed over while its GL context lives.
// The decoders never draw with it; they use it to find the VA-API render
// node to decode on and as the identity of the device for the capability
// cache. CPU decoding still needs one, because its frames are drawn by it.
struct RenderDevice {
    void* eglDisplay = nullptr;  // the renderer's EGLDisplay; null = no renderer
    std::string drmRenderNode;   // "/dev/dri/renderD128", or empty when the renderer has none
    void* vaDisplay = nullptr;   // a VADisplay the renderer already opened on that node, or null

    bool present() const { return eglDisplay != nullptr; }
    bool operator==(const RenderDevice& o) const {
        return eglDisplay == o.eglDisplay && drmRenderNode == o.drmRenderNode && vaDisplay == o.vaDisplay;
    }
    bool operator!=(const RenderDevice& o) const { return !(*this == o); }
};

// The renderer's pipeline mutex: every decode-side use of the shared device
// (VA surface sync and release, uploads, decoder creation and teardown) holds
// it, because VA-API, unlike D3D11VA, offers FFmpeg no lock hook.
using PipelineMutex = std::recursive_mutex;

struct DecoderConfig {
    int32_t codecId = kCodecH264;
    bool enableHardwareDecoder = true;
    bool allowCpuFallback = true;
    RenderDevice renderDevice;               // not owned
    PipelineMutex* pipelineMutex = nullptr;  // not owned
    int32_t threadCount = 4;
    bool lowDelay = true;
    int32_t width = 0;
    int32_t height = 0;
    int32_t h264FfProfileHint = -99;  // FF_PROFILE_UNKNOWN: no preset

    // Both a device and a mutex are named: frame releases and rebuilds hold it.
    bool usesPipelineLock() const { return renderDevice.present() && pipelineMutex != nullptr; }
};

enum class DecoderBackend : int { D3D11VA = 0, DXVA2 = 1, NvCuda = 2, CpuSoft = 3 };
const char* decoderBackendName(DecoderBackend b);

struct DecoderStats {
    int64_t packetsSent = 0;
    int64_t framesDecoded = 0;
    int64_t errorCount = 0;
    int64_t avgDecodeMs = 0;
    int64_t lastDecodeMs = 0;
    int32_t fps = 0;
    int64_t poolGetMs = 0;
    int64_t receiveMs = 0;
    int64_t processMs = 0;
    int32_t lastAvError = 0;
};

// Decoder states.
enum DecoderState : int32_t { Uninitialized = 0, Ready = 1, Decoding = 2, Failed = 3, Flushing = 4 };

// What the decoder manager holds. One thread at a time (the manager's lock).
class IVideoDecoder {
public:
    using FrameCallback = std::function<void(AVFrame*)>;
    virtual ~IVideoDecoder() = default;
    virtual bool initialize(const DecoderConfig& config) = 0;
    virtual void cleanup() = 0;
    virtual bool sendPacket(const uint8_t* data, size_t size, int64_t pts) = 0;
    // The caller owns the frame.
    virtual AVFrame* receiveFrame() = 0;
    virtual void setFrameCallback(FrameCallback cb) = 0;
    virtual void flush() = 0;
    virtual int32_t getState() const = 0;
    virtual DecoderStats getStats() const = 0;
    virtual void requestIFrame() = 0;
    virtual bool usesHardwareDecode() const = 0;
    // libavcodec's coded size, 0 x 0 without a codec context.
    virtual void codedSize(int* width, int* height) const = 0;
    virtual void logIdentity(const char* stage) const = 0;
};

}  // namespace vlplayer

// The two concrete decoders the factory hands out; neither adds data.
//
//  - NvCudaHardwareDecoder: NVDEC through a CUDA device of its own, chosen
//    only for HEVC true colour (4:4:4).
//  - D3D11HardwareDecoder: everything else. Its ladder on Linux: VA-API on
//    the renderer's render node (the D3D11VA rung: frames drawn in place),
//    then VDPAU on the X display (the DXVA2 rung: frames through system
//    memory), then the base's CPU fallback. For a true-colour HEVC stream
//    VDPAU goes first: FFmpeg 5.1 offers no VA-API 4:4:4.
//
// Threads: as BaseVideoDecoder (the decoder manager's lock).
#pragma once

#include "common/hevc_d3d11va_caps.h"
#include "player/BaseVideoDecoder.h"

namespace vlplayer {

// The probes' view of a render device (null when there is none).
struct ProbeDeviceHolder {
    explicit ProbeDeviceHolder(const RenderDevice& d)
        : present(d.present()), device{d.drmRenderNode, d.vaDisplay, d.eglDisplay} {}
    const void* get() const { return present ? &device : nullptr; }
    bool present;
    video_decode_caps::ProbeDevice device;
};

// The factory's rule: CpuSoft when hardware is off; NvCuda for an HEVC true-
// colour stream the NVIDIA decoder can take; else D3D11VA (the ladder).
DecoderBackend resolveBackend(const DecoderConfig& config, bool* wantYuv444);

class NvCudaHardwareDecoder : public BaseVideoDecoder {
public:
    ~NvCudaHardwareDecoder() override;

protected:
    bool initHardware() override;
    void releaseHardware() override;
    const AVCodec* findDecoder(int codecId) override;
    void configureCodecContext() override;
    void logActiveBackend() override;
    bool prepareFrameHandoff(AVFrame* frame) override;
};

class D3D11HardwareDecoder : public BaseVideoDecoder {
public:
    ~D3D11HardwareDecoder() override;

protected:
    bool initHardware() override;
    void releaseHardware() override;
    const AVCodec* findDecoder(int codecId) override;
    void configureCodecContext() override;
    void logActiveBackend() override;

private:
    bool createVaapiSharedDevice();
    bool createVdpauDevice();
};

}  // namespace vlplayer

/*
 * Maps a decoder configuration to one of two hardware decoder classes. The object comes back
 * uninitialised, so the caller has to run initialize on it.
 */
#include "player/VideoDecoderFactory.h"

#include <glog/logging.h>

#include "player/hardware_decoders.h"

namespace vlplayer {

std::unique_ptr<IVideoDecoder> VideoDecoderFactory::createDecoder(const DecoderConfig& config) {
    LOG(INFO) << "[VIDEO_DEC] VideoDecoderFactory::createDecoder - codec: " << config.codecId;
    if (config.codecId != kCodecH264 && config.codecId != kCodecHevc) {
        LOG(ERROR) << "[VIDEO_DEC] Unsupported codec ID (VAAPI/VDPAU path supports H264/H265 only): "
                   << config.codecId;
        return nullptr;
    }
    bool wantYuv444 = false;
    const DecoderBackend backend = resolveBackend(config, &wantYuv444);
    LOG(INFO) << "[VIDEO_DEC][FACTORY] resolved backend=" << decoderBackendName(backend)
              << " wantYuv444=" << wantYuv444 << " enableHW=" << config.enableHardwareDecoder;
    // NvCuda is the one back end tested for. Whatever else resolveBackend answers ends in
    // D3D11HardwareDecoder, so a further back end needs its own line here.
    if (backend == DecoderBackend::NvCuda) return std::make_unique<NvCudaHardwareDecoder>();
    return std::make_unique<D3D11HardwareDecoder>();
}

}  // namespace vlplayer

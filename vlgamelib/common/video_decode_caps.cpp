#include "common/video_decode_caps.h"

#include <glog/logging.h>

#include <atomic>
#include <ios>
#include <mutex>

namespace video_decode_caps {

namespace {

// Answers "none" until the decoder code installs the real probes: the client
// then asks for H.264 and 4:2:0, which every decoder handles.
class NoHardwareProbes : public IDecodeProbeProvider {
public:
    bool nvdecHevc444Supported() override { return false; }
    uint16_t hevcDecodeCaps(const void*) override { return 0; }
};

std::atomic<uint32_t> g_killMask{0};
std::atomic<bool> g_softDecodeOnly{false};

std::mutex g_requestedMutex;  // the requested-stream lock
RequestedStream g_requested;  // guarded by g_requestedMutex

std::mutex g_providerMutex;  // the probe-provider lock
std::shared_ptr<IDecodeProbeProvider> g_provider;  // guarded by g_providerMutex

std::shared_ptr<IDecodeProbeProvider> provider() {
    std::lock_guard<std::mutex> lock(g_providerMutex);
    if (!g_provider) g_provider = std::make_shared<NoHardwareProbes>();
    return g_provider;
}

uint32_t bitOf(SessionCapability cap) {
    return 1u << static_cast<int>(cap);
}

}  // namespace

const char* sessionCapabilityName(SessionCapability cap) {
    switch (cap) {
        case SessionCapability::HevcHw:
            return "HevcHw";
        case SessionCapability::Yuv444:
            return "Yuv444";
        case SessionCapability::NvdecYuv444:
            return "NvdecYuv444";
    }
    return "?";
}

void setDecodeProbeProvider(std::shared_ptr<IDecodeProbeProvider> p) {
    std::lock_guard<std::mutex> lock(g_providerMutex);
    g_provider = std::move(p);
}

bool isNvdecHevc444Supported() {
    // Called outside the provider lock: a probe may take long.
    return provider()->nvdecHevc444Supported();
}

uint16_t getD3d11HevcDecodeCaps(const void* device) {
    return provider()->hevcDecodeCaps(device);
}

void disableSessionCapability(SessionCapability cap, const char* reason) {
    const uint32_t before = g_killMask.fetch_or(bitOf(cap), std::memory_order_acq_rel);
    if (before & bitOf(cap)) return;
    LOG(WARNING) << "[VIDEO_DEC][CAPS] session capability disabled cap=" << sessionCapabilityName(cap)
                 << " reason=" << (reason ? reason : "?");
}

bool isSessionCapabilityDisabled(SessionCapability cap) {
    return (g_killMask.load(std::memory_order_acquire) & bitOf(cap)) != 0;
}

uint32_t sessionDisabledCaps() {
    return g_killMask.load(std::memory_order_acquire);
}

void resetSessionCapabilities() {
    const uint32_t before = g_killMask.exchange(0, std::memory_order_acq_rel);
    g_softDecodeOnly.store(false, std::memory_order_release);
    {
        std::lock_guard<std::mutex> lock(g_requestedMutex);
        g_requested = RequestedStream{};
    }
    LOG(INFO) << "[VIDEO_DEC][CAPS] session capabilities reset, prev_disabled_mask=0x" << std::hex << before;
}

void setSessionSoftDecodeOnly(bool softOnly) {
    const bool before = g_softDecodeOnly.exchange(softOnly, std::memory_order_acq_rel);
    if (before == softOnly) return;
    LOG(INFO) << "[VIDEO_DEC][CAPS] session soft_decode_only=" << (softOnly ? 1 : 0);
}

bool isSessionSoftDecodeOnly() {
    return g_softDecodeOnly.load(std::memory_order_acquire);
}

void setRequestedStreamCodec(int32_t codec, int32_t encodeType) {
    std::lock_guard<std::mutex> lock(g_requestedMutex);
    g_requested.requested = true;
    g_requested.codec = codec;
    g_requested.encodeType = encodeType;
}

RequestedStream requestedStreamCodec() {
    std::lock_guard<std::mutex> lock(g_requestedMutex);
    return g_requested;
}

}  // namespace video_decode_caps

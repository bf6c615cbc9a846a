/*
 * Decides whether the client can ask for a 4:4:4 video stream, and holds the process-wide state
 * behind that decision. Hardware answers come from a replaceable probe provider, the user's wish
 * from a setting source, and both are combined with per-session switches that turn off single
 * capabilities or all hardware decoding. Failures are collected as bits until somebody takes them.
 * Flags and masks are atomics, while the larger values each have their own mutex, which is
 * released before any provider or setting callback runs.
 */
#include "common/video_decode_caps.h"

#include <glog/logging.h>

#include "common/app_config.h"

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
std::atomic<uint32_t> g_runtimeFailures{0};

std::mutex g_settingMutex;                 // the true-colour-setting lock
std::function<bool()> g_trueColorSetting;  // guarded by g_settingMutex
std::atomic<bool> g_softDecodeOnly{false};

std::mutex g_requestedMutex;  // the requested-stream lock
RequestedStream g_requested;  // guarded by g_requestedMutex

std::mutex g_providerMutex;  // the probe-provider lock
std::shared_ptr<IDecodeProbeProvider> g_provider;  // guarded by g_providerMutex

// Returns a shared copy, so a probe still running keeps its provider alive when another is
// installed meanwhile. The fallback is created on first use and again after a null provider was
// set.
std::shared_ptr<IDecodeProbeProvider> provider() {
    std::lock_guard<std::mutex> lock(g_providerMutex);
    if (!g_provider) g_provider = std::make_shared<NoHardwareProbes>();
    return g_provider;
}

// The enumerator's value is the bit position, so values must be distinct and below 32.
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

void setTrueColorSettingSource(std::function<bool()> source) {
    std::lock_guard<std::mutex> lock(g_settingMutex);
    g_trueColorSetting = std::move(source);
}

bool isTrueColorSettingOn() {
    std::function<bool()> source;
    {
        std::lock_guard<std::mutex> lock(g_settingMutex);
        // Copied so that the source can be replaced while the call below runs; without a source
        // the stored video settings decide.
        source = g_trueColorSetting;
    }
    // Called outside the lock: the settings have their own.
    return source ? source() : AppConfig::instance().getVideoSettings().yuv444;
}

// The cheap conditions come first, so neither probe runs once the setting or the session rules
// 4:4:4 out. The device is asked only when the NVDEC path is unsupported or disabled.
bool isTrueColorDecodeUsable(const void* device) {
    if (!isTrueColorSettingOn() || isSessionSoftDecodeOnly() || isSessionCapabilityDisabled(SessionCapability::Yuv444))
        return false;
    if (isNvdecHevc444Supported() && !isSessionCapabilityDisabled(SessionCapability::NvdecYuv444)) return true;
    return (getD3d11HevcDecodeCaps(device) & kHevc444Cap) != 0;
}

// Applies the same session rules as isTrueColorDecodeUsable, but takes the wish from the caller
// instead of the setting. Every condition is evaluated up front because the refusal log line
// prints them all. With nvdec444 true but disabled, the result is 5 if the device reports 4:4:4
// and 0 otherwise.
int32_t selectVideoEncodeType(bool wanted, const void* device) {
    if (!wanted) return 0;
    const bool softOnly = isSessionSoftDecodeOnly();
    const bool yuv444Off = isSessionCapabilityDisabled(SessionCapability::Yuv444);
    const bool nvdec444 = isNvdecHevc444Supported();
    const bool nvdecOff = isSessionCapabilityDisabled(SessionCapability::NvdecYuv444);
    const bool gpu444 = (getD3d11HevcDecodeCaps(device) & kHevc444Cap) != 0;
    if (!softOnly && !yuv444Off && ((nvdec444 && !nvdecOff) || gpu444)) {
        LOG(INFO) << "[VIDEO_DEC][ENC] true-color on, backend=" << (nvdec444 && !nvdecOff ? "NvCuda" : "D3D11VA")
                  << " -> send video_encode_type=YUV444(5)";
        return 5;
    }
    LOG(INFO) << "[VIDEO_DEC][ENC] true-color on, but no usable HEVC444 HW"
              << " nvdec444=" << nvdec444 << " nvdec444_disabled=" << nvdecOff << " d3d11_444=" << gpu444
              << " yuv444_disabled=" << yuv444Off << " soft_only=" << softOnly << " -> send video_encode_type=YUV420(0)";
    return 0;
}

void reportRuntimeFailure(uint32_t kind, const char* reason) {
    const uint32_t before = g_runtimeFailures.fetch_or(kind, std::memory_order_acq_rel);
    // Logs only when the report adds a bit: with 0x1 pending, kind 0x3 is logged and kind 0x1 is
    // not. Once the pending bits are taken, the same kind is logged again.
    if ((before & kind) == kind) return;
    LOG(WARNING) << "[VIDEO_DEC][RECOVER] runtime failure reported kind=0x" << std::hex << kind << std::dec
                 << " reason=" << (reason ? reason : "?");
}

uint32_t takeRuntimeFailures() {
    // Reading and clearing are one atomic step, so a failure reported concurrently is either in
    // this result or left for the next call.
    return g_runtimeFailures.exchange(0, std::memory_order_acq_rel);
}

bool isNvdecHevc444Supported() {
    // Called outside the provider lock: a probe may take long.
    return provider()->nvdecHevc444Supported();
}

uint16_t getD3d11HevcDecodeCaps(const void* device) {
    return provider()->hevcDecodeCaps(device);
}

// The bit stays set until resetSessionCapabilities, and only the call that sets it logs its
// reason; later reasons are dropped.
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

// Restores the session switches and the requested stream to their initial state. The probe
// provider, the setting source and pending runtime failures are kept.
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

// The three fields change under one lock, so a reader never pairs the codec of one request with
// the encode type of another.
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

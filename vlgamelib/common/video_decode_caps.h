// What this PC can decode, and what the current session has switched off.
//
// The client asks the remote machine for HEVC and for true colour (YUV 4:4:4)
// only when it can decode them, and stops asking for them within a session
// once they fail at run time. This unit holds, process-wide:
//  - the hardware probes (a 4:4:4 HEVC decoder, and the GPU decoder's HEVC
//    Main / Main 4:4:4 word), answered by a provider that the decoder code
//    installs; until one is installed every probe answers "none";
//  - the session switches: the kill mask of SessionCapability bits and the
//    soft-decode-only flag;
//  - the stream mode last requested from the remote machine.
//
// Threads: every function may be called from any thread. The kill mask and
// the flag are atomics; the requested-stream record has its own lock
// (requested-stream lock), and the provider slot another (probe-provider
// lock); neither is held while anything else is called or locked.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace video_decode_caps {

// Bit positions in the kill mask.
enum class SessionCapability : int {
    HevcHw = 0,       // do not ask for HEVC; decode H.264
    Yuv444 = 1,       // do not ask for true colour
    NvdecYuv444 = 2,  // do not use the NVIDIA decoder for true colour
};

// "HevcHw", "Yuv444", "NvdecYuv444", or "?".
const char* sessionCapabilityName(SessionCapability cap);

// The GPU decoder's capability word: low byte set for HEVC Main, 0x100 for
// HEVC Main 4:4:4 with a renderer that takes 4:4:4 input.
constexpr uint16_t kHevcMainCap = 0x0001;
constexpr uint16_t kHevc444Cap = 0x0100;

// The hardware probes. Implementations cache their answers; calls may come
// from any thread.
class IDecodeProbeProvider {
public:
    virtual ~IDecodeProbeProvider() = default;
    // The NVIDIA decoder decodes HEVC 4:4:4 8-bit.
    virtual bool nvdecHevc444Supported() = 0;
    // The capability word of `device` (the render device), or of a temporary
    // device when null.
    virtual uint16_t hevcDecodeCaps(const void* device) = 0;
};

// Installs the probes (null restores the built-in one, which answers none).
void setDecodeProbeProvider(std::shared_ptr<IDecodeProbeProvider> provider);

// The user's true-colour setting ("yuv444" of the video settings). Tests and
// the play window may install another source; null restores the settings.
void setTrueColorSettingSource(std::function<bool()> source);
bool isTrueColorSettingOn();

bool isNvdecHevc444Supported();
uint16_t getD3d11HevcDecodeCaps(const void* device = nullptr);

// True colour may be requested and decoded: the setting is on, the session is
// not soft-decode-only, Yuv444 is on, and either the NVIDIA 4:4:4 decoder is
// usable (NvdecYuv444 on) or `device` has the HEVC Main 4:4:4 bit.
bool isTrueColorDecodeUsable(const void* device = nullptr);
// The encode type to ask the remote machine for: 5 (YUV444) or 0 (YUV420).
int32_t selectVideoEncodeType(bool trueColorWanted, const void* device = nullptr);

// --- runtime failures (collected by the play window for its recovery) ---

enum RuntimeFailureKind : uint32_t {
    RuntimeFailureHevcHw = 0x1,
    RuntimeFailureYuv444 = 0x2,
    RuntimeFailureCloudCodecMismatch = 0x4,
};
// Adds kind to the mask; logs only when some of its bits were not pending.
void reportRuntimeFailure(uint32_t kind, const char* reason);
// Reads and clears the mask.
uint32_t takeRuntimeFailures();

// --- session switches ---

// Switches a capability off for this session; logs the first time only.
void disableSessionCapability(SessionCapability cap, const char* reason);
bool isSessionCapabilityDisabled(SessionCapability cap);
// The kill mask as a whole (bit = 1 << SessionCapability).
uint32_t sessionDisabledCaps();
// Start of a session: everything on again, soft-decode-only off, and the
// requested-stream record cleared.
void resetSessionCapabilities();
void setSessionSoftDecodeOnly(bool softOnly);
bool isSessionSoftDecodeOnly();

// --- the stream mode last requested ---

struct RequestedStream {
    bool requested = false;
    int32_t codec = -1;       // 0 H.264, 1 H.265
    int32_t encodeType = -1;  // 0 YUV 4:2:0, 5 YUV 4:4:4
};

void setRequestedStreamCodec(int32_t codec, int32_t encodeType);
RequestedStream requestedStreamCodec();

}  // namespace video_decode_caps

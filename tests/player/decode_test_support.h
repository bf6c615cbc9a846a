// Shared pieces of the decoder tests: injected hardware answers, a render
// device without a GPU, NAL helpers, and picture extraction.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/video_decode_caps.h"
#include "decode_fixture.h"
#include "player/decoder_types.h"

extern "C" {
struct AVFrame;
}

namespace decodetest {

// Hardware answers installed for a test; restored (none, setting off, session
// reset, failures taken) when it ends.
class InjectedCaps {
public:
    InjectedCaps(bool nvdec444 = false, uint16_t word = 0, bool trueColorSetting = false);
    ~InjectedCaps();
    void set(bool nvdec444, uint16_t word, bool trueColorSetting);

private:
    struct Probes;
    std::shared_ptr<Probes> m_probes;
};

// A renderer's device with no GPU behind it: an EGL display identity and no
// render node.
vlplayer::RenderDevice renderDeviceWithoutNode();

vlplayer::DecoderConfig cpuConfig(int codecId, bool withDevice = true);

// NAL units of an Annex-B packet, each with its 4-byte start code.
std::vector<Bytes> nalUnits(const Bytes& packet);
Bytes join(const std::vector<Bytes>& units);

// The visible picture of a system-memory frame, packed planes.
Bytes pictureBytes(const AVFrame* frame);

}  // namespace decodetest

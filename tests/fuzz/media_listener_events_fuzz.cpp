// Events from the media library's listener through the media session's
// onEventCallback: the type table and the payload readers (frame rate, link
// status, available bands), any type with any payload.
//
// Input: records of [type u32 LE][payload length u16 LE][payload bytes]; a
// length past the end takes what is left. Caps: 256 records per input.
#include <cstdint>
#include <string>

#include "fuzz_reader.h"
#include "player/media_session_records.h"
#include "player/rtc_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vlfuzz::Reader r{data, size};
    for (int n = 0; n < 256 && r.more(); ++n) {
        uint32_t type = r.u16();
        type |= uint32_t(r.u16()) << 16;
        const std::string payload = r.bytes(r.u16());
        const auto* bytes = reinterpret_cast<const uint8_t*>(payload.data());
        // A null payload with a length is what a broken library could hand over too.
        const bool nullPayload = (type & 0x80000000u) != 0;
        vlplayer::RTCClient::onEventCallback(type & 0x7FFFFFFFu, nullPayload ? nullptr : bytes,
                                             uint32_t(payload.size()), nullptr);
        (void)vlplayer::readAvailableBands(bytes, payload.size());
    }
    return 0;
}

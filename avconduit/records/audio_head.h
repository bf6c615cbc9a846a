// The head that travels in front of every audio frame on the link (packet
// kind 2: u32 head length, this head, the frame bytes). Fields are encoded in
// declaration order; the receive side reads exactly what the sender writes.
//
// Plain value: copied deeply, owned by whoever holds it, no lock.
#pragma once

#include <cstdint>
#include <string>

#include "avconduit/records/record_decode.h"

namespace RVMediaLibrary {

struct AudioHead : Marshallable {
    uint64_t iPts = 0;         // the encoded frame's timestamp
    uint32_t iCodecType = 0;   // the frame record's codec number
    uint32_t iSeq = 0;         // the sender's audio counter, 1 for the first push
    // Byte 0: the sampling-frequency index of ISO/IEC 14496-3 (0 = 96000 ..
    // 11 = 8000 Hz); byte 1: the channel count. u32 length + bytes.
    std::string format;

    void marshal(Pack& p) const override;
    void unmarshal(Unpack& up) override;
};

// The sample rate of an ISO/IEC 14496-3 sampling-frequency index; 0 for the
// reserved indexes 13 to 15 and for anything above 15.
uint32_t audioSampleRateOfIndex(uint32_t index);

}  // namespace RVMediaLibrary

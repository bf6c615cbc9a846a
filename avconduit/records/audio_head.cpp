/*
 * Encodes and decodes the head of an audio frame, and maps a sampling-frequency index to its rate
 * in Hz.
 */
#include "avconduit/records/audio_head.h"

namespace RVMediaLibrary {

void AudioHead::marshal(Pack& p) const {
    p << iPts << iCodecType << iSeq;
    p.push_varstr32(format);
}

void AudioHead::unmarshal(Unpack& up) {
    up >> iPts >> iCodecType >> iSeq;
    up.pop_varstr32(format);
}

uint32_t audioSampleRateOfIndex(uint32_t index) {
    static const uint32_t kRates[16] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050,
                                        16000, 12000, 11025, 8000,  7350,  0,     0,     0};
    // The bound is tested before the array is read: index 3 gives 48000, 13 gives the table's 0,
    // and 16 gives 0 without touching the table.
    return index < 16 ? kRates[index] : 0;
}

}  // namespace RVMediaLibrary

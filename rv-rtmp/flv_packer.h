// The FLV message bodies an RTMP publisher sends: AVC sequence headers and
// NALU packets made from Annex-B access units, AAC sequence headers and raw
// AAC frames. Pure functions over byte ranges; no state, any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace rvrtmp {

// One NAL unit of an Annex-B buffer, without its start code and without
// trailing zero bytes (those belong to the next start code).
struct NalUnit {
    const uint8_t* data = nullptr;
    size_t size = 0;
    int type() const { return data ? data[0] & 0x1f : 0; }
};

enum NalType : int { kNalSlice = 1, kNalIdr = 5, kNalSei = 6, kNalSps = 7, kNalPps = 8, kNalAud = 9 };

// The NAL units of `data`; bytes before the first start code are skipped.
// Empty units are left out.
std::vector<NalUnit> splitAnnexB(const uint8_t* data, size_t size);

// FLV video tag header for AVC: frame type and codec id in one byte, then the
// AVC packet type and the 24-bit composition time.
constexpr size_t kAvcTagHeaderSize = 5;

// The AVC sequence header body: tag header (key frame, packet type 0, time 0)
// and an AVCDecoderConfigurationRecord with one SPS and one PPS. Empty when
// the SPS is shorter than its 4 fixed bytes or the PPS is empty.
std::string avcSequenceHeader(const std::string& sps, const std::string& pps);

// The bytes an AVC NALU packet body of `nals` takes.
size_t avcNaluBodySize(const std::vector<NalUnit>& nals);
// Writes the NALU packet body (tag header with packet type 1, then each unit
// with a 4-byte big-endian length) to `out`, which holds avcNaluBodySize bytes.
void writeAvcNaluBody(uint8_t* out, const std::vector<NalUnit>& nals, bool key, int32_t compositionMs);

// FLV audio tag header for AAC: 0xAF (AAC; the rate, size and channel bits are
// fixed for AAC, the AudioSpecificConfig carries the real ones), then the AAC
// packet type (0 sequence header, 1 raw frame).
constexpr uint8_t kAacSoundByte = 0xAF;
constexpr size_t kAacTagHeaderSize = 2;

struct AacConfig {
    int objectType = 0;
    int sampleRate = 0;  // Hz
    int channels = 0;
};

// True when `data` reads as an AudioSpecificConfig: 2 to 8 bytes, an object
// type from 1 to 30, a listed sampling frequency index (or 15 with the
// explicit 24-bit rate) and a channel configuration from 1 to 7.
bool parseAudioSpecificConfig(const uint8_t* data, size_t size, AacConfig* out);

}  // namespace rvrtmp

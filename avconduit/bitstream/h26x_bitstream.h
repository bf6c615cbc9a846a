// Small readers over Annex-B byte streams (H.264 and H.265 access units with
// start codes): key-frame tests, parameter-set searches and the picture size
// from an H.264 SPS. The send path, the receive path and the multi-channel
// video code call them on frames that come from encoders and from peers, so
// every function treats its input as untrusted: no read leaves the caller's
// buffer and nothing a unit declares drives an allocation or a long loop.
//
// None of them decodes video; all are free functions without state, safe on
// any thread.
#pragma once

#include <cstdint>
#include <memory>

namespace RVMediaLibrary {

// Start codes are looked for only at positions below this, however long the
// buffer: units that begin later are never seen. Encoders put the parameter
// sets and the first slice header at the front, and the per-frame cost stays
// fixed for multi-megabyte key frames.
constexpr int32_t kStartCodeWindow = 200;

// The header byte of a start code that ends the buffer.
constexpr uint8_t kAbsentNalHeader = 255;

// H.264 unit types (header & 0x1f).
constexpr int kH264NalSlice = 1;
constexpr int kH264NalIdrSlice = 5;
constexpr int kH264NalSps = 7;
constexpr int kH264NalPps = 8;

// H.265 unit types ((header >> 1) & 0x3f).
constexpr int kH265NalTrailR = 1;
constexpr int kH265NalFirstRap = 16;  // BLA_W_LP
constexpr int kH265NalLastRap = 21;   // CRA_NUT
constexpr int kH265NalVps = 32;
constexpr int kH265NalSps = 33;
constexpr int kH265NalPps = 34;

// Frame types as h264FrameType reports them.
constexpr int32_t kFrameTypeKey = 4;
constexpr int32_t kFrameTypeInter = 1;

// Parameter sets copied out of an access unit, start codes included. The
// record owns its bytes.
struct ParameterSets {
    std::unique_ptr<uint8_t[]> data;
    int32_t length = 0;
};

// What an SPS says about the picture.
struct SpsInfo {
    int32_t width = 0;
    int32_t height = 0;
    int32_t frameRate = 0;  // 0 when the SPS carries no usable timing
    int32_t profile = 0;    // profile_idc
    int32_t level = 0;      // level_idc
};

// Position of the first start code (00 00 01 or 00 00 00 01) at or after
// `from` that begins inside the search window and inside `length`, or -1.
int32_t nextStartCode(const uint8_t* bytes, int32_t from, int32_t length);

// Walks the units in order: an IDR slice gives kFrameTypeKey, a non-IDR slice
// kFrameTypeInter; other units are skipped. No slice in the window gives
// kFrameTypeKey.
int32_t h264FrameType(const uint8_t* bytes, int32_t length);

// True when an IDR slice comes before any non-IDR slice.
bool isH264KeyFrame(const uint8_t* bytes, int32_t length);

// True when a random-access picture (types 16 to 21) comes before any
// TRAIL_R slice.
bool isH265KeyFrame(const uint8_t* bytes, int32_t length);

// The first H.264 SPS unit without its start code, up to the next start code
// or the end of the buffer; *outLength gets its length (0 on null). Null when
// there is no SPS or a header byte of 0 comes first.
std::unique_ptr<uint8_t[]> extractSps(const uint8_t* bytes, int32_t length, int32_t* outLength);

// The SPS unit followed by the PPS unit, each with its start code. Null when
// either is missing or a header byte of 0 comes first.
std::unique_ptr<ParameterSets> findParameterSetsH264(const uint8_t* bytes, int32_t length);

// Everything from the VPS start code (the SPS one when no VPS came first) to
// the end of the PPS. Null when the SPS or the PPS is missing.
std::unique_ptr<ParameterSets> findParameterSetsH265(const uint8_t* bytes, int32_t length);

// Reads an SPS unit as extractSps returns it (header byte first). On success
// fills *out and returns true; on failure logs why and leaves *out alone.
bool parseSps(const uint8_t* sps, int32_t length, SpsInfo* out);

}  // namespace RVMediaLibrary

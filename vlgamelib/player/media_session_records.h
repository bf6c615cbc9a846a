// The media library's records that the media session writes and reads, in the
// library's wire form (mediaSox: little-endian, declaration order, no
// padding; bool 1 byte; text = u16 length and the bytes). The client sees the
// library only through its C interface, so it writes these few records itself.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace vlplayer {

using MediaRecordBytes = std::vector<uint8_t>;

// RTCEngineConfig {bool enableLog}: the configuration of media_engine_create.
MediaRecordBytes encodeEngineConfig(bool enableLog);

// AudioPlayerEvent {callbackDecodeData, renderAudioData, directDecode}: event 11.
MediaRecordBytes encodeAudioPlayerEvent(bool callbackDecodeData, bool renderAudioData, bool directDecode);

// The fields of the join request (event 103) the session sets; the rest of the
// record keeps its defaults (both leading fields 1, audio all 0, video all 0
// but key-frame interval 3 and mode 2, link option 1, no relays).
struct JoinRequestFields {
    std::string server;  // "host:port"
    uint64_t appId = 0;
    uint64_t uid = 0;
    std::string channel;
    std::string token;
};

// MIEUploadConfig with its transfer part set from `fields`. False (nothing
// written) when a text does not fit the record's 16-bit length.
bool encodeJoinRequest(const JoinRequestFields& fields, MediaRecordBytes* out);

// Listener payloads. A payload shorter than the field reads as 0, as the
// library's own reader leaves a field it could not read.
int32_t readFrameRateControl(const uint8_t* data, size_t length);  // event 8
uint32_t readLinkStatusResult(const uint8_t* data, size_t length);  // event 12
// Event 2: u32 count and (u32, u32) pairs; a short payload yields the pairs
// read so far. Never reserves from the count, which is the peer's number.
std::map<uint32_t, uint32_t> readAvailableBands(const uint8_t* data, size_t length);

}  // namespace vlplayer

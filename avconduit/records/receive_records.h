// Records of the receive side: upload-callback payloads for the client's
// listener, the decode statistics sent to the remote side, and the
// soft-decode events. Fields are encoded in declaration order.
//
// Plain values: copied deeply, owned by whoever holds them, no lock.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "avconduit/records/record_decode.h"

namespace RVMediaLibrary {

struct AudioPlayerEvent : Marshallable {
    bool callbackDecodeData = false;
    bool renderAudioData = false;
    bool directDecode = false;
    // Not encoded: set by the library to let packets bypass the jitter buffer.
    bool directCallback = false;

    void marshal(Pack& p) const override;
    void unmarshal(Unpack& up) override;
};

struct WebSocketMessage : Marshallable {
    std::string cmd;
    std::string msg;

    void marshal(Pack& p) const override;
    void unmarshal(Unpack& up) override;
};

struct CommonStatistic : Marshallable {
    enum Key : uint16_t {
        kDecodeCacheCount = 1,
        kDecodeFps = 2,
        kDecodeCost = 3,
    };
    std::map<uint16_t, uint16_t> stats;

    void marshal(Pack& p) const override;
    void unmarshal(Unpack& up) override;
};

struct AvailableBands : Marshallable {
    enum Key : uint32_t {
        kVideoBand = 1,  // kb/s
        kAudioBand = 2,  // kb/s
    };
    std::map<uint32_t, uint32_t> bands;

    void marshal(Pack& p) const override;
    void unmarshal(Unpack& up) override;
};

struct NetworkQuality : Marshallable {
    uint8_t localLevel = 0;  // 1 best .. 4 worst, 5 without a round-trip time
    uint8_t remoteLevel = 0;

    void marshal(Pack& p) const override;
    void unmarshal(Unpack& up) override;
};

struct MIESoftDecodeEvent : Marshallable {
    uint32_t reserved = 0;
    uint32_t disable = 0;  // non-zero stops soft decoding

    void marshal(Pack& p) const override;
    void unmarshal(Unpack& up) override;
};

struct MIESurfaceChange : Marshallable {
    uint32_t surfaceA = 0;
    uint32_t surfaceB = 0;
    uint32_t surfaceC = 0;
    uint32_t surfaceD = 0;
    bool surfaceFlag = false;

    void marshal(Pack& p) const override;
    void unmarshal(Unpack& up) override;
};

}  // namespace RVMediaLibrary

// Records of the C interface's own events and queries, and the result record
// the extra channels report to the ex listener. Fields are encoded in
// declaration order.
//
// Plain values: copied deeply, owned by whoever holds them, no lock.
#pragma once

#include <cstdint>
#include <string>

#include "avconduit/records/record_decode.h"

namespace RVMediaLibrary {

// Listener event 9.
struct AudioVolumeEvent : Marshallable {
    uint32_t kind = 0;  // 0 when raised by this library
    uint32_t volume = 0;
    std::string text;   // empty when raised by this library

    void marshal(Pack& p) const override;
    void unmarshal(Unpack& up) override;
};

// Query 2101.
struct GetCameraDeviceBusyInfo : Marshallable {
    std::string device;  // the camera's friendly name

    void marshal(Pack& p) const override;
    void unmarshal(Unpack& up) override;
};

// The reply to query 2101.
struct GetCameraDeviceBusyInfoResult : Marshallable {
    bool busy = false;
    std::string process;  // who holds the camera; empty when not busy

    void marshal(Pack& p) const override;
    void unmarshal(Unpack& up) override;
};

// Ex-listener events 10, 11, 1000 and 1001.
struct MultiChannelEventResult : Marshallable {
    uint32_t result = 0;
    uint64_t uid = 0;
    std::string message;
    std::string channel;

    void marshal(Pack& p) const override;
    void unmarshal(Unpack& up) override;
};

}  // namespace RVMediaLibrary

// The transport engine as the streams see it: the one way a packet leaves the
// library. Virtual operations in slot order; new ones go at the end.
//
// Threads: `send` is called from the pushing threads and the pull stream's
// "transferApi" thread at once; implementations must accept that.
#pragma once

#include <cstdint>

#include "avconduit/records/media_config_records.h"

namespace RVMediaLibrary {

class IMTransEngine {
public:
    virtual ~IMTransEngine() = default;  // slot 0
    // slot 1. `type` is not used on the wire: the packet's own first u32 is
    // its kind. Returns the link's result; no caller relies on it.
    virtual int send(uint32_t type, const void* data, int length) = 0;
    virtual bool start(bool client, const MIETransferConfig& config) {  // slot 2
        (void)client;
        (void)config;
        return true;
    }
    virtual bool stop() { return true; }  // slot 3
};

}  // namespace RVMediaLibrary

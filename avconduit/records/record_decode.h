// The library's one rule for payloads that arrive as mediaSox records (C
// interface events, callbacks, packet payloads): a record that does not decode
// is logged and refused whole, never acted on in part.
#pragma once

#include <cstddef>
#include <cstdint>

#include "avconduit/mediasox/marshallable.h"

namespace RVMediaLibrary {

using rvtransfer::mediaSox::BlockBuffer;
using rvtransfer::mediaSox::Marshallable;
using rvtransfer::mediaSox::Pack;
using rvtransfer::mediaSox::Unpack;

// Logs "unmarshal ERROR in func <funcName>, type <type>" (tag "RV_RTC", error level).
void logUnmarshalError(const char* funcName, uint32_t type);

// Reads `record`, which the caller default-constructed, from the payload.
// False (after the log line) when the payload is broken, including a null
// pointer with a non-zero length; the record's fields are then meaningless.
// Bytes after the record's last field are not looked at.
bool unmarshalPayload(Marshallable& record, const void* data, size_t length, const char* funcName,
                      uint32_t type);

}  // namespace RVMediaLibrary

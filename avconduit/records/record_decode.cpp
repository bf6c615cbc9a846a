/*
 * Decodes a payload into a record and turns the reader's error state into a yes or no, logging
 * each refusal with the caller's function name and type.
 */
#include "avconduit/records/record_decode.h"

#include "keelbase/log.h"

namespace RVMediaLibrary {

void logUnmarshalError(const char* funcName, uint32_t type) {
    RV::Log::log("RV_RTC", RV::LOG_LEVEL_ERROR, "%s in func %s, type %u", "unmarshal ERROR",
                 funcName ? funcName : "", type);
}

bool unmarshalPayload(Marshallable& record, const void* data, size_t length, const char* funcName,
                      uint32_t type) {
    // A null pointer with length 0 passes this test and is decoded as an empty payload.
    if (!data && length > 0) {
        logUnmarshalError(funcName, type);
        return false;
    }
    Unpack up(data, length);
    record.unmarshal(up);
    // Checked once after the whole decode, so the record may already be partly overwritten when
    // this returns false.
    if (up.error()) {
        logUnmarshalError(funcName, type);
        return false;
    }
    return true;
}

}  // namespace RVMediaLibrary

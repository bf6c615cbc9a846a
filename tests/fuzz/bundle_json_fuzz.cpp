// Typed records read from JSON text (a record file, a peer's report), then
// walked the way readers of a record walk it. A getter raises the JSON
// library's error for a member it cannot convert (an unsigned value past the
// signed range, say); that is its contract, and readers catch it.
#include <cstdint>
#include <string>

#include <json/json.h>

#include "keelbase/bundle.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    RV::Bundle bundle;
    if (!bundle.fromJson(std::string(reinterpret_cast<const char*>(data), size))) return 0;
    for (const std::string& key : bundle.allKeys()) {
        try {
            switch (bundle.getType(key)) {
                case RV::Bundle::OBJECT_VALUE: (void)bundle.getObject(key).toString(); break;
                case RV::Bundle::ARRAY_VALUE: (void)bundle.getIntegerArray(key); break;
                case RV::Bundle::STRING_VALUE: (void)bundle.getString(key); break;
                case RV::Bundle::REAL_VALUE: (void)bundle.getDecimal(key); break;
                case RV::Bundle::BOOLEAN_VALUE: (void)bundle.getBoolean(key); break;
                default: (void)bundle.getInteger(key); break;
            }
        } catch (const Json::Exception&) {
        }
    }
    (void)bundle.toString();
    return 0;
}

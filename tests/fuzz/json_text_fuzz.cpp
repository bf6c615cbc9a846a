// Settings, accounts, token and version files, and every JSON answer body, go
// through one JSON reader.
#include <cstdint>
#include <string>

#include "common/json_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    Json::Value root;
    std::string errors;
    if (utils::parseJsonText(text, root, &errors)) {
        // Written back as the settings writer does with a parsed document.
        (void)root.toStyledString();
    }
    return 0;
}

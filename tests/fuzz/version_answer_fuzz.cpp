// The update program's version answer and version record: the answer through
// the parser and the name and URL checks the flow applies to it, and the
// record writer over arbitrary root "config.json" text. The first byte picks.
#include <json/json.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "http_biz/parsedata.h"
#include "version_record.h"

namespace {

void checkAnswer(const std::string& body) {
    RESULT_CONFIGS_QUERY_PC_LAST_VERSION result;
    if (!parseLastVersion(body, result)) return;
    const std::string& name = result.str_version;
    if (version_record::isValidVersionName(name)) {
        // An accepted name stays inside the download folder.
        if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos ||
            name.find("..") != std::string::npos || name.empty()) {
            std::abort();
        }
    }
    (void)version_record::isAllowedDownloadUrl(result.download_url);
}

void checkRecord(const std::string& text) {
    std::string updated;
    if (!version_record::updatedRecordText(text, 250, &updated)) return;
    // What was written reads back as an object holding the new version.
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    if (!reader->parse(updated.data(), updated.data() + updated.size(), &root, &errors) || !root.isObject() ||
        !root["version"].isInt() || root["version"].asInt() != 250) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] % 2 == 0) {
        checkAnswer(body);
    } else {
        checkRecord(body);
    }
    return 0;
}

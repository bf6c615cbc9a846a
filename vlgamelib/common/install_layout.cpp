#include "common/install_layout.h"

#include <glog/logging.h>

#include <algorithm>
#include <limits>

#include "common/app_config.h"
#include "common/json_file.h"
#include "common/utils.h"

namespace install_layout {
namespace {

bool allDigits(const std::string& text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

int32_t buildOfFolderName(const std::string& name) {
    // Ten digits at most: anything longer is above INT32_MAX anyway.
    if (!allDigits(name) || name[0] == '0' || name.size() > 10) return 0;
    const long long value = std::stoll(name);
    return value <= std::numeric_limits<int32_t>::max() ? static_cast<int32_t>(value) : 0;
}

std::string versionFolder(const std::string& root, int32_t build) {
    if (root.empty() || build <= 0) return {};
    return root + "/" + std::to_string(build);
}

int32_t recordedBuild() {
    const utils::JsonFile file = utils::readJsonFile(utils::getAppDataDir() + "/config.json");
    if (file.state != utils::JsonFileState::Ok || !file.root.isObject()) return 0;
    const Json::Value& v = file.root[config_keys::kVersion];
    return v.isInt() ? v.asInt() : 0;
}

std::string installRootOf(const std::string& programDir) {
    const size_t sep = programDir.find_last_of("/\\");
    // No separator, or a folder right under "/": nothing above it to be a root.
    if (sep == std::string::npos || sep == 0) return programDir;
    const std::string last = programDir.substr(sep + 1);
    if (!allDigits(last)) return programDir;

    const std::string parent = programDir.substr(0, sep);
    const int32_t build = buildOfFolderName(last);
    // Only the root's own client above shows an installation: a folder of
    // its own named "3" or like the recorded build is no version folder.
    const bool inInstallation = build > 0 && utils::fileExists(programDir + "/" + kClientProgram) &&
                                utils::fileExists(parent + "/" + kClientProgram);
    if (!inInstallation) {
        LOG(INFO) << "Not a version directory (no client in it or in the folder above): " << last;
        return programDir;
    }
    LOG(INFO) << "Detected version directory: " << last;
    return parent;
}

std::string installRoot() {
    const std::string programDir = utils::getAppDir();
    if (programDir.empty()) return {};
    return installRootOf(programDir);
}

}  // namespace install_layout

#include "common/version_check.h"

#include <glog/logging.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "common/app_config.h"
#include "common/install_layout.h"
#include "common/instance_context.h"
#include "common/utils.h"
#include "platform/known_folders.h"
#include "platform/process_spawner.h"

namespace version_check {
namespace {

bool isFolder(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

size_t lastSeparator(const std::string& path) { return path.find_last_of("/\\"); }

// True when `path` names the running program's own file. A recorded build
// whose folder holds this very program (an update whose number differs from
// the build it carries) would otherwise be started again and again, each
// start ending the one before.
bool isThisProgram(const std::string& path) {
    const std::string self = vlplatform::executablePath();
    std::error_code error;
    return !self.empty() && std::filesystem::equivalent(path, self, error);
}

// Starts the client of build `latest`; see launchLatestVersion.
bool launchVersion(int32_t latest) {
    if (latest <= 0) {
        LOG(ERROR) << "No latest version configured";
        return false;
    }
    const std::string path = getVersionExePath(latest);
    if (path.empty()) {
        LOG(ERROR) << "Failed to get version path for version: " << latest;
        return false;
    }
    if (!utils::fileExists(path)) {
        LOG(ERROR) << "Version file not found: " << path;
        return false;
    }
    if (isThisProgram(path)) {
        LOG(WARNING) << "Version " << latest << " is this program, not starting it again: " << path;
        return false;
    }
    LOG(INFO) << "Launching version " << latest << " from path: " << path;
    return launchVersionProcess(path);
}

}  // namespace

int32_t getLatestRecordedVersion() {
    return std::max(AppConfig::instance().getLatestVersion(), install_layout::recordedBuild());
}

bool runVersionRedirect() {
    const int32_t current = AppConfig::instance().buildNumber;
    const int32_t latest = getLatestRecordedVersion();
    LOG(INFO) << "Version check - Current version: " << current << ", Latest version: " << latest;
    if (latest <= 0) {
        LOG(INFO) << "No latest version configured, using current version";
        return true;
    }
    if (current < latest) {
        LOG(INFO) << "Current version is not latest, launching latest version: " << latest;
        if (launchVersion(latest)) {
            LOG(INFO) << "Latest version launched successfully, exiting current process";
            return false;
        }
        LOG(ERROR) << "Failed to launch latest version, continuing with current version";
        return true;
    }
    LOG(INFO) << "Current version is latest, continuing execution";
    return true;
}

bool launchLatestVersion() { return launchVersion(getLatestRecordedVersion()); }

std::string getVersionExePath(int32_t version) {
    if (version <= 0) return {};
    const std::string current = utils::getAppDir();
    // The same root the update program unpacks into and the update check
    // starts it from.
    const std::string root = install_layout::installRootOf(current);
    const std::string folder = install_layout::versionFolder(root, version);
    if (folder.empty()) return {};
    const std::string result = folder + "/" + kClientExeName;
    LOG(INFO) << "Current dir: " << current;
    LOG(INFO) << "Root dir: " << root;
    LOG(INFO) << "Looking for version " << version << " at path: " << result;
    return result;
}

bool launchVersionProcess(const std::string& path) {
    size_t sep = lastSeparator(path);
    const std::string workDir = sep == std::string::npos ? path : path.substr(0, sep);
    if (!isFolder(workDir)) {
        LOG(ERROR) << "Working directory does not exist: " << workDir;
        return false;
    }
    // The newer client selects its profile itself and may take this account:
    // let go of it first, and take it back if the start fails.
    const int64_t heldUid = instance_context::lockedUid();
    instance_context::releaseInstanceLock();

    vlplatform::SpawnRequest request;
    request.program = path;
    request.workDir = workDir;
    int error = 0;
    if (vlplatform::spawnDetached(request, &error) < 0) {
        LOG(ERROR) << "CreateProcess failed: " << error << " for path: " << path;
        if (heldUid > 0) instance_context::acquireUidLock(heldUid);
        return false;
    }
    LOG(INFO) << "Process created successfully: " << path;
    LOG(INFO) << "Working directory set to: " << workDir;
    LOG(INFO) << "Environment: System default (no parent process inheritance)";
    return true;
}

}  // namespace version_check

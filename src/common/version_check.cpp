#include "common/version_check.h"

#include <glog/logging.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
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

// True when the program of build `build` really lies in "<root>/<build>", with
// every link on the way resolved. A version folder or program that is a link
// could start a program outside the installation, or two links pointing at
// each other ("<root>/250 -> x", "<root>/x/250 -> ..") a client whose own
// redirect starts this one again, and so on for ever.
bool liesInItsVersionFolder(const std::string& root, int32_t build, const std::string& program) {
    std::error_code error;
    const std::filesystem::path realRoot = std::filesystem::canonical(root, error);
    if (error) return false;
    const std::filesystem::path realProgram = std::filesystem::canonical(program, error);
    if (error) return false;
    return realProgram.parent_path() == realRoot / std::to_string(build);
}

// The installation root (the same one the update program unpacks into and the
// update check starts it from) and "<root>/<build>/vlgame" in it; an empty
// program for a build of 0 or less or an unknown program folder.
struct VersionTarget {
    std::string root;
    std::string program;
};

VersionTarget versionTarget(int32_t build) {
    VersionTarget target;
    if (build <= 0) return target;
    const std::string current = utils::getAppDir();
    target.root = install_layout::installRootOf(current);
    const std::string folder = install_layout::versionFolder(target.root, build);
    if (folder.empty()) return target;
    target.program = folder + "/" + kClientExeName;
    LOG(INFO) << "Current dir: " << current;
    LOG(INFO) << "Root dir: " << target.root;
    LOG(INFO) << "Looking for version " << build << " at path: " << target.program;
    return target;
}

// Starts the client of build `latest`; see launchLatestVersion.
bool launchVersion(int32_t latest) {
    if (latest <= 0) {
        LOG(ERROR) << "No latest version configured";
        return false;
    }
    const VersionTarget target = versionTarget(latest);
    const std::string& path = target.program;
    if (path.empty()) {
        LOG(ERROR) << "Failed to get version path for version: " << latest;
        return false;
    }
    if (!utils::fileExists(path)) {
        LOG(ERROR) << "Version file not found: " << path;
        return false;
    }
    if (!liesInItsVersionFolder(target.root, latest, path)) {
        LOG(ERROR) << "Version " << latest << " is not in its own folder of the installation, not starting it: "
                   << path;
        return false;
    }
    if (isThisProgram(path)) {
        LOG(WARNING) << "Version " << latest << " is this program, not starting it again: " << path;
        return false;
    }
    LOG(INFO) << "Launching version " << latest << " from path: " << path;
    return launchVersionProcess(path);
}

bool startedByARedirect(int argc, char** argv) {
    for (int i = 1; i < argc && argv && argv[i]; ++i)
        if (std::strcmp(argv[i], kRedirectedArg) == 0) return true;
    return false;
}

}  // namespace

int32_t getLatestRecordedVersion() {
    return std::max(AppConfig::instance().getLatestVersion(), install_layout::recordedBuild());
}

bool runVersionRedirect(int argc, char** argv) {
    // A start by another version's redirect never redirects again: whatever
    // the tree on disk looks like, two versions cannot start each other in turn.
    if (startedByARedirect(argc, argv)) {
        LOG(INFO) << "Started by the version check of another version, continuing execution";
        return true;
    }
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

std::string getVersionExePath(int32_t version) { return versionTarget(version).program; }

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
    request.args = {kRedirectedArg};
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

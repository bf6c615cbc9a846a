// The uninstaller: removes the client's shortcuts and key-store entries and
// every file of its installation folder (the folder of this program), then
// itself. It prints nothing and ends with 0; it asks nothing, reads no
// arguments and logs nothing.
//
// Linux form of the Windows program: shortcuts are the desktop entries
// "Velaro云电脑.desktop" of the desktop folder and the two application menus;
// the registry keys are folder trees of the file-backed key store
// (platform/key_store.h). A running program's file can be unlinked, so no
// clean-up script is left behind.
//
// It refuses, with one line on standard error, exit code 1 and nothing
// removed, to empty "/", the home folder, or a folder without the client
// program "vlgame": started from the wrong place it would wipe that place.
//
// Single-threaded, one straight run.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "platform/key_store.h"

namespace {

const char* const kShortcutName = "Velaro云电脑.desktop";
const char* const kClientProgram = "vlgame";
const char* const kUninstallKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Velaro云电脑";
const char* const kAppPathsKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\vlgame.exe";

std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value && *value ? std::string(value) : std::string();
}

std::string programPath() {
    char buffer[PATH_MAX + 1];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, PATH_MAX);
    if (n <= 0) return std::string();
    return std::string(buffer, static_cast<size_t>(n));
}

std::string realPath(const std::string& path) {
    char buffer[PATH_MAX + 1];
    return ::realpath(path.c_str(), buffer) ? std::string(buffer) : std::string();
}

// XDG_DESKTOP_DIR of user-dirs.dirs ("$HOME/..." or an absolute path), else
// $HOME/Desktop; empty when neither can be known.
std::string desktopFolder() {
    const std::string home = env("HOME");
    std::string configHome = env("XDG_CONFIG_HOME");
    if (configHome.empty() && !home.empty()) configHome = home + "/.config";
    if (!configHome.empty()) {
        std::ifstream in(configHome + "/user-dirs.dirs");
        std::string line;
        const std::string key = "XDG_DESKTOP_DIR=";
        while (std::getline(in, line)) {
            if (line.compare(0, key.size(), key) != 0) continue;
            std::string value = line.substr(key.size());
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
                value = value.substr(1, value.size() - 2);
            }
            if (value.compare(0, 5, "$HOME") == 0) {
                if (home.empty()) return std::string();
                value = home + value.substr(5);
            }
            return value.empty() || value[0] != '/' ? std::string() : value;
        }
    }
    return home.empty() ? std::string() : home + "/Desktop";
}

std::string userApplicationsFolder() {
    std::string dataHome = env("XDG_DATA_HOME");
    if (dataHome.empty()) {
        const std::string home = env("HOME");
        if (home.empty()) return std::string();
        dataHome = home + "/.local/share";
    }
    return dataHome + "/applications";
}

std::string systemApplicationsFolder() {
    const std::string dirs = env("XDG_DATA_DIRS");
    std::string first = dirs.substr(0, dirs.find(':'));
    if (first.empty()) first = "/usr/local/share";
    return first + "/applications";
}

void deleteShortcut(const std::string& folder) {
    if (folder.empty()) return;  // an unknown folder: no guessing at a path
    ::unlink((folder + "/" + kShortcutName).c_str());
}

bool endsWith(const char* name, const char* suffix) {
    const size_t n = std::strlen(name);
    const size_t s = std::strlen(suffix);
    return n >= s && std::strcmp(name + n - s, suffix) == 0;
}

// Why the folder must not be emptied; empty when it may.
std::string refusal(const std::string& folder) {
    const std::string real = realPath(folder);
    if (real.empty()) return "cannot resolve the folder";
    if (real == "/") return "it is the root folder";
    const std::string home = env("HOME");
    if (!home.empty() && realPath(home) == real) return "it is the home folder";
    struct stat st {};
    if (::lstat((folder + "/" + kClientProgram).c_str(), &st) != 0) return "it holds no vlgame";
    return std::string();
}

}  // namespace

int main() {
    const std::string program = programPath();
    const size_t slash = program.rfind('/');
    if (program.empty() || slash == std::string::npos) {
        std::fprintf(stderr, "uninstall: cannot find its own program file\n");
        return 1;
    }
    const std::string folder = slash == 0 ? std::string("/") : program.substr(0, slash);
    const std::string ownName = program.substr(slash + 1);
    const std::string why = refusal(folder);
    if (!why.empty()) {
        std::fprintf(stderr, "uninstall: refusing to empty %s: %s\n", folder.c_str(), why.c_str());
        return 1;
    }

    // Shortcuts: the desktop, the user's menu, the machine's menu.
    deleteShortcut(desktopFolder());
    deleteShortcut(userApplicationsFolder());
    deleteShortcut(systemApplicationsFolder());

    // Key-store entries; a user without rights on the machine's store keeps
    // those, as on Windows.
    vlplatform::deleteKeyTree(vlplatform::KeyRoot::CurrentUser, kUninstallKey);
    vlplatform::deleteKeyTree(vlplatform::KeyRoot::CurrentUser, kAppPathsKey);
    vlplatform::deleteKeyTree(vlplatform::KeyRoot::LocalMachine, kUninstallKey);
    vlplatform::deleteKeyTree(vlplatform::KeyRoot::LocalMachine, kAppPathsKey);

    // Every entry of the installation folder but this program; failures leave
    // the entry and the rest goes on.
    const int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        if (DIR* dir = ::fdopendir(dirFd)) {
            std::vector<std::string> names;
            while (dirent* entry = ::readdir(dir)) {
                const char* name = entry->d_name;
                if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0 || ownName == name) continue;
                names.emplace_back(name);
            }
            for (const std::string& name : names) vlplatform::removeEntryAt(::dirfd(dir), name.c_str());
            // Last, this program and any shared library that did not go above.
            ::unlinkat(::dirfd(dir), ownName.c_str(), 0);
            ::rewinddir(dir);
            while (dirent* entry = ::readdir(dir)) {
                if (endsWith(entry->d_name, ".so")) ::unlinkat(::dirfd(dir), entry->d_name, 0);
            }
            ::closedir(dir);
        } else {
            ::close(dirFd);
        }
    }
    return 0;
}

/*
 * Finds the data folder from environment variables and the program's own path from /proc, with an
 * empty string when a lookup fails.
 */
#include "platform/known_folders.h"

#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace vlplatform {
namespace {
std::string envOrEmpty(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}
}  // namespace

std::string roamingAppDataFolder() {
    std::string dir = envOrEmpty("APPDATA");
    // A variable set to nothing counts as unset and falls through to the next source.
    if (dir.empty()) dir = envOrEmpty("XDG_DATA_HOME");
    if (dir.empty()) {
        std::string home = envOrEmpty("HOME");
        if (!home.empty()) dir = home + "/.local/share";
    }
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return dir;
}

std::string executablePath() {
    std::vector<char> buf(4096);
    // readlink adds no terminating zero, so the string below takes its length from n.
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    if (n <= 0) return {};
    return std::string(buf.data(), static_cast<size_t>(n));
}

std::string executableDir() {
    std::string exe = executablePath();
    auto slash = exe.find_last_of('/');
    if (slash == std::string::npos) return {};
    // For "/app" the cut at index 0 would leave an empty string, which means failure here.
    return slash == 0 ? std::string("/") : exe.substr(0, slash);
}

}  // namespace vlplatform

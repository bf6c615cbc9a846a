/*
 * Finds which process has one of the given device nodes open by walking a /proc tree.
 * findProcessHolding takes the pids in ascending order, compares each one's fd links with the
 * nodes, and returns the first readable comm name.
 */
#include "platform/capture/device_occupancy.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

namespace vlplatform {

namespace {

std::vector<long> pids(const std::string& procRoot) {
    std::vector<long> out;
    DIR* dir = opendir(procRoot.c_str());
    if (!dir) return out;
    while (dirent* entry = readdir(dir)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        // Only names that are a number throughout count: "self" parses to 0, and "12a" stops at
        // the "a".
        if (pid > 0 && end && *end == '\0') out.push_back(pid);
    }
    closedir(dir);
    std::sort(out.begin(), out.end());
    return out;
}

bool holdsAny(const std::string& fdDir, const std::vector<std::string>& nodes) {
    DIR* dir = opendir(fdDir.c_str());
    if (!dir) return false;
    bool found = false;
    char target[4096];
    while (!found) {
        dirent* entry = readdir(dir);
        if (!entry) break;
        if (entry->d_name[0] == '.') continue;
        const std::string link = fdDir + "/" + entry->d_name;
        // readlink adds no terminator, so the string below is built from the returned length.
        const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        const std::string path(target, static_cast<size_t>(n));
        // The link text must equal a node exactly; a symlink passed as a node would not match,
        // since fd links show the resolved path.
        found = std::find(nodes.begin(), nodes.end(), path) != nodes.end();
    }
    closedir(dir);
    return found;
}

}  // namespace

std::string findProcessHolding(const std::vector<std::string>& nodes, const std::string& procRoot) {
    if (nodes.empty()) return {};
    for (const long pid : pids(procRoot)) {
        const std::string base = procRoot + "/" + std::to_string(pid);
        if (!holdsAny(base + "/fd", nodes)) continue;
        std::ifstream comm(base + "/comm");
        std::string name;
        std::getline(comm, name);
        // A process that ended between the fd scan and this read has no comm.
        if (!name.empty()) return name;
    }
    return {};
}

}  // namespace vlplatform

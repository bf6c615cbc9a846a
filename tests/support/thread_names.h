// Names of the calling process's threads, read from /proc. Header-only and
// free of any library, so the keelbase dlopen probe (which must not link the
// library) reads them the same way as the tests.
#pragma once

#include <dirent.h>

#include <fstream>
#include <string>
#include <vector>

namespace vltest {

// Empty only when /proc cannot be read: a process always has a thread.
inline std::vector<std::string> threadNames() {
    std::vector<std::string> names;
    DIR* dir = opendir("/proc/self/task");
    if (!dir) return names;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        names.push_back(name);
    }
    closedir(dir);
    return names;
}

}  // namespace vltest

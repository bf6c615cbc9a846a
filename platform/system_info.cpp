/*
 * Gathers OS, CPU, memory and disk facts from small text files under a root prefix and from direct
 * system queries. readText turns an unreadable file into an empty string and kbField finds nothing
 * in it, so memoryStatus and processMemory return nullopt without a separate error path. The root
 * prefixes only the text files: uname, sysconf, getrlimit, stat and statvfs describe the running
 * system whatever root is given.
 */
#include "platform/system_info.h"

#include <cpuid.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

namespace vlplatform {
namespace {

std::string readText(const std::string& path) {
    std::ifstream in(path);
    if (!in) return {};
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Value in bytes of a "Key:   1234 kB" line of /proc/meminfo or /proc/<pid>/status.
std::optional<uint64_t> kbField(const std::string& text, const std::string& key) {
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // The colon belongs to the match, so a key that merely begins a longer field name is
        // passed over.
        if (line.compare(0, key.size() + 1, key + ":") != 0) continue;
        std::istringstream fields(line.substr(key.size() + 1));
        uint64_t kb = 0;
        if (fields >> kb) return kb * 1024;
        return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

// "6.1.0-18-amd64" gives 6, 1, 0, the scan ending at the first '-'; "6.1-rc2" gives 6, 1 and build
// 0. On false, out is left untouched.
bool parseKernelRelease(const std::string& release, OsVersion& out) {
    // "major.minor[.build][anything]": at least two numbers, each of at most 6 digits.
    int parts[3] = {0, 0, 0};
    int count = 0;
    size_t pos = 0;
    while (count < 3) {
        size_t start = pos;
        while (pos < release.size() && release[pos] >= '0' && release[pos] <= '9') ++pos;
        // Six digits at most keep std::stoi within int, so it cannot throw. A longer run ends the
        // scan: "6.1.1234567" still parses, with build 0.
        if (pos == start || pos - start > 6) break;
        parts[count++] = std::stoi(release.substr(start, pos - start));
        if (pos >= release.size() || release[pos] != '.') break;
        ++pos;
    }
    if (count < 2) return false;
    out.major = parts[0];
    out.minor = parts[1];
    out.build = parts[2];
    return true;
}

std::string osReleasePrettyName(const std::string& text) {
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, 12, "PRETTY_NAME=") != 0) continue;
        std::string value = line.substr(12);
        // The length check keeps a lone quote from counting as both the opening and the closing
        // one.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        return value;
    }
    return {};
}

std::optional<OsVersion> osVersion(const std::string& root) {
    struct utsname uts;
    if (::uname(&uts) != 0) return std::nullopt;
    OsVersion v;
    v.release = uts.release;
    // v is both source and target here; that works because the parser writes only the three
    // numbers, not the release text it is reading.
    if (!parseKernelRelease(v.release, v)) return std::nullopt;
    std::string osRelease = readText(root + "/etc/os-release");
    if (osRelease.empty()) osRelease = readText(root + "/usr/lib/os-release");
    v.prettyName = osReleasePrettyName(osRelease);
    return v;
}

std::string cpuBrandRaw() {
    unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
    // Leaf 0x80000000 reports the highest extended leaf in eax; the brand text needs 0x80000002 to
    // 0x80000004.
    if (!__get_cpuid(0x80000000u, &eax, &ebx, &ecx, &edx) || eax < 0x80000004u) return {};
    // Three leaves of 16 bytes make 48; the 49th stays zero and terminates a brand that fills them
    // all.
    char brand[49] = {0};
    for (unsigned int leaf = 0; leaf < 3; ++leaf) {
        unsigned int regs[4] = {0, 0, 0, 0};
        __get_cpuid(0x80000002u + leaf, &regs[0], &regs[1], &regs[2], &regs[3]);
        std::memcpy(brand + leaf * 16, regs, 16);
    }
    return std::string(brand);  // up to the first NUL
}

int logicalProcessorCount() {
    long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf returns -1 on failure, so callers get at least 1.
    return n > 0 ? static_cast<int>(n) : 1;
}

std::optional<MemoryStatus> memoryStatus(const std::string& root) {
    std::string meminfo = readText(root + "/proc/meminfo");
    auto total = kbField(meminfo, "MemTotal");
    auto available = kbField(meminfo, "MemAvailable");
    if (!total || !available) return std::nullopt;
    MemoryStatus m;
    m.totalPhysical = *total;
    m.availablePhysical = *available;
    // The user half of the x86-64 address space (128 TiB), unless a limit is set.
    m.totalVirtual = uint64_t(1) << 47;
    struct rlimit rl;
    if (::getrlimit(RLIMIT_AS, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < m.totalVirtual)
        m.totalVirtual = rl.rlim_cur;
    // A missing VmSize counts as 0 instead of failing the call. The comparison below keeps the
    // unsigned subtraction from wrapping when usage exceeds the limit.
    auto used = kbField(readText(root + "/proc/self/status"), "VmSize").value_or(0);
    m.availableVirtual = used < m.totalVirtual ? m.totalVirtual - used : 0;
    return m;
}

std::optional<ProcessMemory> processMemory(const std::string& root) {
    std::string status = readText(root + "/proc/self/status");
    auto rss = kbField(status, "VmRSS");
    auto data = kbField(status, "VmData");
    if (!rss || !data) return std::nullopt;
    return ProcessMemory{*rss, *data};
}

std::vector<DiskSpace> fixedDisks(const std::string& root) {
    // "/" is seeded because its device need not start with "/dev/", which the filter below
    // requires.
    std::vector<std::string> mountPoints{"/"};
    std::istringstream mounts(readText(root + "/proc/mounts"));
    std::string line;
    while (std::getline(mounts, line)) {
        std::istringstream fields(line);
        std::string device, mountPoint;
        if (!(fields >> device >> mountPoint)) continue;
        if (device.compare(0, 5, "/dev/") == 0 && mountPoint != "/") mountPoints.push_back(mountPoint);
    }
    std::vector<DiskSpace> disks;
    std::set<dev_t> seen;
    for (const auto& mp : mountPoints) {
        struct stat st;
        struct statvfs vfs;
        if (::stat(mp.c_str(), &st) != 0 || ::statvfs(mp.c_str(), &vfs) != 0) continue;
        // A device mounted at several places is reported once, under the first mount point that
        // could be queried.
        if (!seen.insert(st.st_dev).second) continue;
        // Block counts are in units of f_frsize and are widened before multiplying: 1000 blocks of
        // 4096 bytes give 4096000. f_bavail leaves out blocks reserved for privileged users.
        disks.push_back({mp, uint64_t(vfs.f_blocks) * vfs.f_frsize, uint64_t(vfs.f_bavail) * vfs.f_frsize});
    }
    return disks;
}

}  // namespace vlplatform

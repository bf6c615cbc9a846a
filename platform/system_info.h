// Facts about the machine and this process, for crash-report annotations.
//
// Stands in for RtlGetVersion/GetVersionExW, GlobalMemoryStatusEx,
// GetProcessMemoryInfo, GetLogicalDrives/GetDiskFreeSpaceExW and the CPUID
// brand leaves. Each source that cannot be read leaves its value unset.
// Every reader takes the root of the file system it reads, so tests can point
// it at a fixture tree. Threads: any; nothing is cached.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vlplatform {

struct OsVersion {
    int major = 0;
    int minor = 0;
    int build = 0;
    std::string release;     // the kernel release text, e.g. "6.1.0-18-amd64"
    std::string prettyName;  // PRETTY_NAME of os-release, e.g. "Debian GNU/Linux 12 (bookworm)"
};

// Kernel version from uname(2); the distribution name from <root>/etc/os-release
// (then <root>/usr/lib/os-release).
std::optional<OsVersion> osVersion(const std::string& root = "");
// Parses "major.minor.build..." of a kernel release text.
bool parseKernelRelease(const std::string& release, OsVersion& out);
// "PRETTY_NAME" of an os-release text, quotes removed; empty when absent.
std::string osReleasePrettyName(const std::string& osReleaseText);

// The 48-byte processor brand of the extended CPUID leaves, up to the first NUL;
// empty when the processor has no brand leaves.
std::string cpuBrandRaw();
int logicalProcessorCount();

struct MemoryStatus {
    uint64_t totalPhysical = 0;
    uint64_t availablePhysical = 0;
    uint64_t totalVirtual = 0;      // the process's address space
    uint64_t availableVirtual = 0;  // of which not yet mapped
};
// From <root>/proc/meminfo (MemTotal, MemAvailable) and the process's own VmSize.
std::optional<MemoryStatus> memoryStatus(const std::string& root = "");

struct ProcessMemory {
    uint64_t workingSet = 0;    // VmRSS
    uint64_t privateUsage = 0;  // VmData: the process's private committed memory
};
std::optional<ProcessMemory> processMemory(const std::string& root = "");

struct DiskSpace {
    std::string mountPoint;
    uint64_t total = 0;
    uint64_t freeToCaller = 0;
};
// Mounted block-device file systems of <root>/proc/mounts ("/" always first),
// one per device, in mount order.
std::vector<DiskSpace> fixedDisks(const std::string& root = "");

}  // namespace vlplatform

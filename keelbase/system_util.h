// Static system queries: the monotonic clock every timer runs on, sleep, file
// helpers and IPv4 address functions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "keelbase/keelbase_export.h"

namespace RV {

struct KEELBASE_API LocalIPInfo {
    std::string name;  // "en0" Ethernet, "en1" wireless, "tunnel", or empty
    std::string ip;    // dotted IPv4 address
};

struct KEELBASE_API FileInfo {
    std::string name;
};

class KEELBASE_API SystemUtil {
public:
    // Monotonic time; never goes backwards.
    static uint64_t getCPUTime();  // milliseconds
    static uint64_t getCPUTimeInMicroseconds();
    static uint64_t getCPUTimeIn100Nanoseconds();
    static void sleep(uint32_t ms);
    // Byte-for-byte copy in 1 MiB blocks; false (with a line on standard
    // output) when either file cannot be opened or a write fails.
    static bool copyFile(std::string source, std::string target);
    static bool isIPv4(const char* text);
    // First IPv4 address of the host as dotted text; empty on any failure.
    static std::string getIPAddrFromDomain(std::string host);
    // IPv4 addresses of the interfaces that are up, loopback and link-local left out.
    static std::vector<LocalIPInfo> getLocalIPList();
    static std::string getAppDataFolder();
    static std::string getDefaultGateway();
    static bool getDeviceInfo(std::string& first, std::string& second);
    static std::vector<FileInfo> getFileList(const std::string& path, bool flag);
    // True when the file was removed.
    static bool removeFile(const std::string& path);
};

namespace detail {

// One IPv4 address of one interface, as getifaddrs reports it.
struct InterfaceAddress {
    std::string ifName;
    unsigned flags = 0;  // IFF_* flags
    std::string ip;      // dotted text
};

// The interface kind from sysfs (`sysClassNet` is normally "/sys/class/net").
std::string interfaceKind(const std::string& sysClassNet, const std::string& ifName);
// Applies the selection rules of getLocalIPList to a list of addresses.
std::vector<LocalIPInfo> selectLocalIPs(const std::vector<InterfaceAddress>& addresses,
                                        const std::string& sysClassNet);

}  // namespace detail

}  // namespace RV

/*
 * Wraps system calls for time, files and IPv4 addresses, keeping no state between calls. The three
 * time readings are one nanosecond value of the monotonic clock divided down. The local address
 * list is built in two steps: entries from getifaddrs are copied into plain records, then a
 * separate selection drops unsuitable ones and asks sysfs for each interface's kind. That
 * selection takes the sysfs directory as an argument, so it can work on any list and directory.
 */
#include "keelbase/system_util.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netdb.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>

#include "keelbase/log.h"

namespace RV {

namespace {

constexpr size_t kCopyBlockBytes = 1048576;

// Callers divide this and lose the remainder: 1999999 ns reads as 1 ms or as 1999 microseconds.
uint64_t monotonicNs() {
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

struct FileCloser {
    void operator()(FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// A file that cannot be opened gives an empty text, the same as an empty first line; interfaceKind
// relies on this to spot an unknown interface.
std::string readFirstLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

bool pathExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

uint64_t SystemUtil::getCPUTime() { return monotonicNs() / 1000000ull; }

uint64_t SystemUtil::getCPUTimeInMicroseconds() { return monotonicNs() / 1000ull; }

uint64_t SystemUtil::getCPUTimeIn100Nanoseconds() { return monotonicNs() / 100ull; }

void SystemUtil::sleep(uint32_t ms) {
    struct timespec ts {};
    // tv_nsec must stay below one second, hence the split: 2500 ms becomes 2 s and 500000000 ns.
    ts.tv_sec = ms / 1000;
    ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    // A signal ends nanosleep early and leaves the remaining time in `ts`, so the retry sleeps
    // only the rest instead of starting over.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

bool SystemUtil::copyFile(std::string source, std::string target) {
    FilePtr in(std::fopen(source.c_str(), "rb"));
    if (!in) {
        std::printf("Error 1: Fail to open the source file.\n");
        return false;
    }
    FilePtr out(std::fopen(target.c_str(), "wb"));
    if (!out) {
        std::printf("Error 2: Fail to create the new file.\n");
        return false;
    }
    std::unique_ptr<char[]> block(new char[kCopyBlockBytes]);
    size_t got = std::fread(block.get(), 1, kCopyBlockBytes, in.get());
    bool ok = true;
    // A full block means more may follow; a short one ends the loop and is written after it. A 2.5
    // MiB file takes two writes here and one of half a block below, while an exact multiple of the
    // block size ends with `got` at 0.
    while (got == kCopyBlockBytes && ok) {
        ok = std::fwrite(block.get(), 1, got, out.get()) == got;
        got = std::fread(block.get(), 1, kCopyBlockBytes, in.get());
    }
    if (ok && got > 0) ok = std::fwrite(block.get(), 1, got, out.get()) == got;
    // A short read means either the end of the file or a read error, and only ferror tells them
    // apart.
    if (ok && std::ferror(in.get())) ok = false;
    // Closed by hand because fclose flushes buffered data and may be the first call to report a
    // failed write. The release keeps the smart pointer from closing the file a second time.
    FILE* raw = out.release();
    if (std::fclose(raw) != 0) ok = false;
    if (!ok) {
        Log::log("RV_DG", LOG_LEVEL_ERROR, "copy file %s to %s failed: %s", source.c_str(),
                 target.c_str(), std::strerror(errno));
    }
    return ok;
}

bool SystemUtil::isIPv4(const char* text) {
    if (!text) return false;
    for (const char* p = text; *p; ++p) {
        if (!((*p >= '0' && *p <= '9') || *p == '.')) return false;
    }
    int a = 0, b = 0, c = 0, d = 0;
    if (std::sscanf(text, "%d.%d.%d.%d", &a, &b, &c, &d) != 4) return false;
    return a < 256 && b < 256 && c < 256 && d < 256;
}

std::string SystemUtil::getIPAddrFromDomain(std::string host) {
    std::string result;
    struct addrinfo* list = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, nullptr, &list) == 0) {
        for (struct addrinfo* ai = list; ai; ai = ai->ai_next) {
            // The lookup has no hints, so entries of other families may come first and are passed
            // over. The first IPv4 entry ends the search even when more follow.
            if (ai->ai_family != AF_INET || !ai->ai_addr) continue;
            char text[INET_ADDRSTRLEN] = {};
            const auto* sin = reinterpret_cast<const struct sockaddr_in*>(ai->ai_addr);
            if (inet_ntop(AF_INET, &sin->sin_addr, text, sizeof(text))) result = text;
            break;
        }
    }
    if (list) freeaddrinfo(list);
    Log::log("RV_DG", LOG_LEVEL_DEBUG, "get IP Address=%s\n", result.c_str());
    return result;
}

namespace detail {

// An unreadable type file and an unlisted type both give an empty kind; selectLocalIPs keeps the
// address in either case.
std::string interfaceKind(const std::string& sysClassNet, const std::string& ifName) {
    const std::string dir = sysClassNet + "/" + ifName;
    const std::string typeText = readFirstLine(dir + "/type");
    if (typeText.empty()) return "";
    const long type = std::strtol(typeText.c_str(), nullptr, 10);
    switch (type) {
    case ARPHRD_ETHER:
        // Wireless adapters report Ethernet framing; sysfs marks them apart.
        if (pathExists(dir + "/wireless") || pathExists(dir + "/phy80211")) return "en1";
        return "en0";
    case ARPHRD_TUNNEL:
    case ARPHRD_TUNNEL6:
    case ARPHRD_SIT:
    case ARPHRD_IPGRE:
    case ARPHRD_NONE:  // tun devices (VPN clients)
        return "tunnel";
    default:
        return "";
    }
}

std::vector<LocalIPInfo> selectLocalIPs(const std::vector<InterfaceAddress>& addresses,
                                        const std::string& sysClassNet) {
    std::vector<LocalIPInfo> result;
    for (const InterfaceAddress& address : addresses) {
        if (!(address.flags & IFF_UP) || !(address.flags & IFF_RUNNING)) continue;
        if (address.flags & IFF_LOOPBACK) continue;
        struct in_addr in {};
        if (inet_pton(AF_INET, address.ip.c_str(), &in) != 1) continue;
        const uint32_t host = ntohl(in.s_addr);
        if ((host & 0xFFFFFF00u) == 0x7F000000u) continue;  // 127.0.0.0/24
        if ((host & 0xFFFF0000u) == 0xA9FE0000u) continue;  // 169.254.0.0/16
        result.push_back({interfaceKind(sysClassNet, address.ifName), address.ip});
    }
    return result;
}

}  // namespace detail

std::vector<LocalIPInfo> SystemUtil::getLocalIPList() {
    struct ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        Log::log("RV_DG", LOG_LEVEL_ERROR, "get error when GetAdaptersAddresses()!");
        return {};
    }
    std::vector<detail::InterfaceAddress> addresses;
    for (struct ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
        // An interface without an address has a null ifa_addr, so that test must come before the
        // family is read.
        if (!ifa->ifa_addr || ifa->ifa_addr->sa_family != AF_INET || !ifa->ifa_name) continue;
        char text[INET_ADDRSTRLEN] = {};
        const auto* sin = reinterpret_cast<const struct sockaddr_in*>(ifa->ifa_addr);
        if (!inet_ntop(AF_INET, &sin->sin_addr, text, sizeof(text))) continue;
        addresses.push_back({ifa->ifa_name, ifa->ifa_flags, text});
    }
    // The records hold their own string copies by now, so the list can be freed before the
    // selection runs.
    freeifaddrs(list);
    return detail::selectLocalIPs(addresses, "/sys/class/net");
}

std::string SystemUtil::getAppDataFolder() { return "."; }

std::string SystemUtil::getDefaultGateway() { return ""; }

bool SystemUtil::getDeviceInfo(std::string&, std::string&) { return false; }

std::vector<FileInfo> SystemUtil::getFileList(const std::string&, bool) { return {}; }

// A path that does not exist counts as a failure too, and is logged.
bool SystemUtil::removeFile(const std::string& path) {
    if (::unlink(path.c_str()) == 0) return true;
    Log::log("RV_DG", LOG_LEVEL_WARN, "remove file %s failed: %s", path.c_str(), std::strerror(errno));
    return false;
}

}  // namespace RV

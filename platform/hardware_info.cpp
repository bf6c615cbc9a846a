/*
 * Collects identifier strings from small sysfs and procfs files and from the CPU. The file readers
 * join a fixed path to the configured root with under() and pass it to readSmallFile(), so an
 * absent source and a blank one both come back as an empty string. The disk and network readers
 * walk a sorted listing, since directory iteration has no defined order and their results should
 * keep a stable one. The processor id takes another route: the caller's function if set, otherwise
 * the CPUID instruction.
 */
#include "platform/hardware_info.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace fs = std::filesystem;

namespace vlplatform {
namespace {

// Text made only of whitespace gives an empty string. The end index is inclusive, hence the + 1:
// for " ab\n" b is 1 and e is 2, so two characters are kept.
std::string trimmed(const std::string& s) {
    const char* ws = " \t\r\n";
    const auto b = s.find_first_not_of(ws);
    if (b == std::string::npos) return {};
    const auto e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
}

// The absolute path must start with a slash, because one trailing slash of the root is dropped
// first. Root "/" becomes "" and yields "/sys/block"; "/tmp/t/" yields "/tmp/t/sys/block".
std::string under(const HardwareSources& src, const std::string& absolute) {
    std::string root = src.root.empty() ? std::string("/") : src.root;
    if (root.back() == '/') root.pop_back();
    return root + absolute;
}

// Whole file, trimmed; empty when it does not open (missing, or root-only).
std::string readSmallFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::string text;
    // sysfs attributes are at most a page; cap in case a fixture is odd.
    text.resize(4096);
    // A short file ends this read early, which is the normal case; gcount() then tells how much
    // arrived, and the resize cuts off the unused zero bytes.
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<size_t>(in.gcount()));
    return trimmed(text);
}

std::vector<std::string> sortedEntries(const std::string& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    // With the error_code overload, a folder that cannot be opened gives an empty list instead of
    // an exception.
    fs::directory_iterator it(dir, ec);
    if (ec) return names;
    for (const auto& entry : it) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Returns the last component of the link's own text without resolving it: a link to
// "../../0000:03:00.0" gives "0000:03:00.0". Anything that is not a link gives an empty string.
std::string linkName(const std::string& path) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(path, ec);
    if (ec) return {};
    return target.filename().string();
}

std::string upper(std::string s) {
    // toupper() is undefined for negative values, so a char must pass through unsigned char.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

std::string cpuidProcessorId() {
#if defined(__x86_64__) || defined(__i386__)
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return {};
    // Two registers of eight hex digits each plus the terminator make 17 bytes.
    char buf[17];
    std::snprintf(buf, sizeof buf, "%08X%08X", edx, eax);
    return buf;
#else
    return {};
#endif
}

std::string readMachineUuid(const HardwareSources& src) {
    return readSmallFile(under(src, "/sys/class/dmi/id/product_uuid"));
}

std::string readProcessorId(const HardwareSources& src) {
    return trimmed(src.processorId ? src.processorId() : cpuidProcessorId());
}

std::string readBiosSerial(const HardwareSources& src) {
    return readSmallFile(under(src, "/sys/class/dmi/id/product_serial"));
}

std::vector<std::string> readDiskSerials(const HardwareSources& src) {
    std::vector<std::string> serials;
    const std::string block = under(src, "/sys/block");
    for (const auto& name : sortedEntries(block)) {
        std::string serial = readSmallFile(block + "/" + name + "/device/serial");
        if (!serial.empty()) serials.push_back(std::move(serial));
    }
    return serials;
}

std::vector<NetworkAdapterInfo> listNetworkAdapters(const HardwareSources& src) {
    std::vector<NetworkAdapterInfo> adapters;
    const std::string net = under(src, "/sys/class/net");
    // An entry without a readable type file compares as empty below and is skipped.
    for (const auto& name : sortedEntries(net)) {
        const std::string dir = net + "/" + name;
        // ARPHRD_ETHER; Wi-Fi reports it too and is told apart below.
        if (readSmallFile(dir + "/type") != "1") continue;
        NetworkAdapterInfo info;
        info.name = name;
        info.macAddress = readSmallFile(dir + "/address");
        if (info.macAddress.empty()) continue;
        std::error_code ec;
        info.wireless = fs::exists(dir + "/wireless", ec) || fs::exists(dir + "/phy80211", ec);
        const std::string driver = linkName(dir + "/device/driver");
        info.description = driver.empty() ? name : name + " " + driver;
        const std::string device = linkName(dir + "/device");
        const std::string bus = linkName(dir + "/device/subsystem");
        // Both links must resolve, or the id stays empty. Only the bus is upper-cased; the device
        // keeps the kernel's spelling.
        if (!device.empty() && !bus.empty()) info.pnpDeviceId = upper(bus) + "\\" + device;
        adapters.push_back(std::move(info));
    }
    return adapters;
}

std::string readSystemVendor(const HardwareSources& src) {
    return readSmallFile(under(src, "/sys/class/dmi/id/sys_vendor"));
}

std::string readBiosVendor(const HardwareSources& src) {
    return readSmallFile(under(src, "/sys/class/dmi/id/bios_vendor"));
}

std::string readHostName(const HardwareSources& src) {
    return readSmallFile(under(src, "/proc/sys/kernel/hostname"));
}

}  // namespace vlplatform

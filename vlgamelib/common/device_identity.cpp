/*
 * Derives a repeatable identifier and a maker name for the machine from values the platform layer
 * reads. computeDeviceId() takes the machine UUID or, failing that, processor, BIOS and disk
 * serials, appends one network address and hashes the text. The filters drop placeholder values
 * and unsteady adapters on the way, since a changed input gives another digest. Nothing is kept
 * between calls.
 */
#include "common/device_identity.h"

#include <uuid/uuid.h>

#include <array>
#include <cctype>

#include "common/utils.h"

namespace utils {
namespace {

std::string upperCase(std::string s) {
    // toupper() is undefined for negative values, which a signed char above 127 would give, hence
    // the cast to unsigned char.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Adapters whose description or device id holds one of these are virtual,
// tunnelled, wireless or mobile: their addresses change or are shared, so they
// must not feed the identifier.
constexpr std::array<const char*, 29> kExcludedAdapterKeywords = {
    "VIRTUAL",     "VMWARE",      "VBOX",      "VIRTUALBOX",        "HYPER-V",      "HYPERV",
    "VPN",         "TAP-",        "TAP ",      "TUN ",              "WIREGUARD",    "NORDLYNX",
    "HAMACHI",     "LOOPBACK",    "PSEUDO",    "BLUETOOTH",         "WI-FI",        "WIFI",
    "WIRELESS",    "WLAN",        "802.11",    "MICROSOFT KERNEL",  "WAN MINIPORT", "NDIS VIRTUAL",
    "REMOTE NDIS", "RNDIS",       "MOBILE BROADBAND", "TEREDO",     "ISATAP",
};

}  // namespace

std::string createGuid() {
    uuid_t id;
    uuid_generate(id);
    // A UUID's text has 36 characters; the 37th place is for the terminating zero.
    char text[37] = {};
    uuid_unparse_upper(id, text);
    return text;
}

std::string trim(const std::string& text) {
    const char* ws = " \t\r\n";
    const auto b = text.find_first_not_of(ws);
    // Blank text must stop here, as substr() would throw on npos. Callers can thus test the result
    // with empty().
    if (b == std::string::npos) return {};
    const auto e = text.find_last_not_of(ws);
    return text.substr(b, e - b + 1);
}

// Rejects blank text and two filler values in either letter case. The format is not checked, so
// "abc" passes.
bool isValidUuid(const std::string& uuid) {
    const std::string t = upperCase(trim(uuid));
    if (t.empty()) return false;
    return t != "FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF" && t != "00000000-0000-0000-0000-000000000000";
}

std::string normalizeMacAddress(const std::string& text) {
    std::string hex;
    // Separators and letter case drop out here, so differently written forms of an address end up
    // equal.
    for (char c : text) {
        if (std::isxdigit(static_cast<unsigned char>(c)))
            hex.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    }
    if (hex.size() != 12 || hex == "000000000000" || hex == "FFFFFFFFFFFF") return {};
    const int firstOctet = std::stoi(hex.substr(0, 2), nullptr, 16);
    // Bit 1 of the first octet marks such addresses: DA & 02 is 02 and is refused, while 00
    // passes.
    if (firstOctet & 0x02) return {};  // locally administered: made up, not burnt in
    std::string mac;
    for (size_t i = 0; i < 12; i += 2) {
        if (!mac.empty()) mac.push_back(':');
        mac.append(hex, i, 2);
    }
    return mac;
}

bool isExcludedAdapter(const std::string& description, const std::string& pnpDeviceId) {
    // The joining blank also lets a description that ends in "TAP" match the keyword "TAP ".
    const std::string joined = upperCase(description + " " + pnpDeviceId);
    for (const char* keyword : kExcludedAdapterKeywords) {
        if (joined.find(keyword) != std::string::npos) return true;
    }
    const std::string pnp = upperCase(pnpDeviceId);
    // An adapter must also sit on the PCI or USB bus, so one with an empty device id is excluded.
    return pnp.find("PCI\\") == std::string::npos && pnp.find("USB\\") == std::string::npos;
}

// Comparing the addresses as text gives their numeric order, because normalizeMacAddress() returns
// a fixed length in upper case. The result is empty when no adapter qualifies.
std::string getPrimaryMacAddress(const vlplatform::HardwareSources& src) {
    std::string chosen;
    for (const auto& adapter : vlplatform::listNetworkAdapters(src)) {
        if (adapter.wireless) continue;
        const std::string mac = normalizeMacAddress(adapter.macAddress);
        if (mac.empty() || isExcludedAdapter(adapter.description, adapter.pnpDeviceId)) continue;
        // The lowest address wins so the choice does not depend on listing order.
        if (chosen.empty() || mac < chosen) chosen = mac;
    }
    return chosen;
}

// The choice, trimming and order of the parts define the identifier; changing them gives existing
// machines a new one.
std::string computeDeviceId(const vlplatform::HardwareSources& src) {
    std::string ident;
    const std::string uuid = trim(vlplatform::readMachineUuid(src));
    if (isValidUuid(uuid)) {
        ident = uuid;
    } else {
        ident += trim(vlplatform::readProcessorId(src));
        ident += trim(vlplatform::readBiosSerial(src));
        for (const auto& serial : vlplatform::readDiskSerials(src)) ident += trim(serial);
    }
    ident += getPrimaryMacAddress(src);
    // Tested before hashing, since an empty text has a digest too and such machines would all
    // share it. The empty result makes ensureDeviceId() use a GUID.
    if (ident.empty()) return {};
    return md5Hex(ident);
}

std::string lookupDeviceMaker(const vlplatform::HardwareSources& src) {
    // Trimming comes before the test, so a blank vendor counts as missing and the next source is
    // tried.
    std::string maker = trim(vlplatform::readSystemVendor(src));
    if (maker.empty()) maker = trim(vlplatform::readBiosVendor(src));
    if (maker.empty()) maker = trim(vlplatform::readHostName(src));
    return maker;
}

}  // namespace utils

// The identifier the client gives the service for this PC, and the device
// maker.
//
// The identifier is the MD5 of hardware identifiers (the machine UUID, else
// the processor, BIOS and disk serial numbers) followed by the MAC address of
// the primary wired adapter, so it survives restarts and re-installs. The
// hardware is read through platform/hardware_info.h; every function that
// reads takes the sources so tests can hand in a fixture tree. Stateless and
// thread-safe; the identifier itself lives in AppConfig.
#pragma once

#include <string>

#include "platform/hardware_info.h"

namespace utils {

// A new GUID as 36 uppercase hex digits in groups 8-4-4-4-12, no braces;
// empty when none could be made.
std::string createGuid();

// Without leading and trailing ' ', '\t', '\r', '\n'.
std::string trim(const std::string& text);

// False for an empty text and for the all-F and all-0 placeholder UUIDs
// (compared trimmed and upper-cased).
bool isValidUuid(const std::string& uuid);

// Six uppercase hex pairs joined by ':' taken from the hex digits of the
// text; empty unless exactly 12 digits, for all-0 and all-F, and for locally
// administered addresses (bit value 2 of the first pair).
std::string normalizeMacAddress(const std::string& text);

// True for virtual, tunnel, wireless and other non-wired adapters: a keyword
// in "<description> <pnpDeviceId>", or a device id that names neither a PCI
// nor a USB device.
bool isExcludedAdapter(const std::string& description, const std::string& pnpDeviceId);

// MAC address text of the wired physical adapter with the lowest address;
// empty when there is none.
std::string getPrimaryMacAddress(const vlplatform::HardwareSources& src = {});

// 32 lowercase hex digits, or empty when no hardware identifier was found.
std::string computeDeviceId(const vlplatform::HardwareSources& src = {});

// The device maker: system vendor, else BIOS vendor, else the host name;
// empty when none is known.
std::string lookupDeviceMaker(const vlplatform::HardwareSources& src = {});

}  // namespace utils

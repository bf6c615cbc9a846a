// Hardware identifiers and the device maker, read from the Linux kernel's
// views of the machine.
//
// Stands in for the WMI classes the device identifier is built from
// (Win32_ComputerSystemProduct.UUID, Win32_Processor.ProcessorId,
// Win32_BIOS.SerialNumber, Win32_DiskDrive.SerialNumber, Win32_NetworkAdapter,
// Win32_ComputerSystem/Win32_BIOS.Manufacturer, GetComputerNameW). Every file
// is read below one root folder ("/" on a real machine) so tests can hand in a
// fixture tree. A file that is missing or unreadable (the DMI serials are
// root-only) contributes nothing; nothing is logged. Stateless and
// thread-safe.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace vlplatform {

struct HardwareSources {
    // Folder that plays the role of "/".
    std::string root = "/";
    // Processor id as WMI writes it (EDX then EAX of CPUID leaf 1, 16
    // uppercase hex digits). Empty function: the real CPUID instruction.
    std::function<std::string()> processorId;
};

// One network interface of type Ethernet (ARPHRD_ETHER) with an address.
struct NetworkAdapterInfo {
    std::string name;         // interface name, "enp3s0"
    std::string macAddress;   // as the kernel writes it, "a4:bb:6d:01:02:03"
    // "<interface> <driver>", the closest thing Linux has to the adapter's
    // description text.
    std::string description;
    // Bus and device of the adapter in the Windows form: "PCI\0000:03:00.0",
    // "USB\1-2:1.0"; other buses "<BUS>\<device>"; empty for virtual
    // interfaces (no device link).
    std::string pnpDeviceId;
    bool wireless = false;    // has a "wireless" or "phy80211" entry
};

// /sys/class/dmi/id/product_uuid, trimmed.
std::string readMachineUuid(const HardwareSources& src);
// CPUID processor id (see HardwareSources::processorId).
std::string readProcessorId(const HardwareSources& src);
// /sys/class/dmi/id/product_serial, trimmed.
std::string readBiosSerial(const HardwareSources& src);
// /sys/block/*/device/serial of every block device that has one, trimmed,
// empty ones left out, in the order of the device names.
std::vector<std::string> readDiskSerials(const HardwareSources& src);
// Ethernet interfaces under /sys/class/net in the order of their names.
std::vector<NetworkAdapterInfo> listNetworkAdapters(const HardwareSources& src);
// /sys/class/dmi/id/sys_vendor and bios_vendor, trimmed.
std::string readSystemVendor(const HardwareSources& src);
std::string readBiosVendor(const HardwareSources& src);
// /proc/sys/kernel/hostname, trimmed.
std::string readHostName(const HardwareSources& src);

// The CPUID processor id of this machine, empty where the instruction is
// not available.
std::string cpuidProcessorId();

}  // namespace vlplatform

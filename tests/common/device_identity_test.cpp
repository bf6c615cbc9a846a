// Device identifier: the pure helpers as tables, the hardware readers against
// small sysfs fixture trees, and the GUID fall-back of AppConfig.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "common/app_config.h"
#include "common/device_identity.h"
#include "common/utils.h"
#include "platform/hardware_info.h"
#include "app_config_test_peer.h"
#include "support/temp_data_dir.h"

namespace fs = std::filesystem;

namespace {

// A fake machine: the parts of /sys and /proc the identifier reads.
class FakeMachine {
public:
    // Tests fill this aggregate by position, so the order of the fields matters. The last two have
    // defaults, which lets a wired Ethernet adapter stop after the driver.
    struct Adapter {
        std::string name;
        std::string mac;
        std::string bus;     // "pci", "usb" or "" for a virtual interface
        std::string driver;  // "" for none
        // Content of the interface's type file. Linux uses 1 for Ethernet; the ib0 adapter below
        // passes 32 to be left out of the listing.
        std::string type = "1";
        bool wireless = false;
    };

    std::string root() const { return m_dir.path(); }

    // The processor id comes from the argument rather than from the real CPU, so expected digests
    // do not depend on the machine that runs the tests. The lambda keeps its own copy of the text
    // and stays valid after this call returns.
    vlplatform::HardwareSources sources(const std::string& cpu = "") const {
        vlplatform::HardwareSources src;
        src.root = root();
        src.processorId = [cpu] { return cpu; };
        return src;
    }

    // The value is written exactly as given, so blanks and line ends in the tables reach the
    // reader and test its trimming. A source a test leaves out has no file at all.
    void dmi(const std::string& name, const std::string& value) {
        vltest::writeFile(m_dir.file("sys/class/dmi/id/" + name), value);
    }
    void disk(const std::string& name, const std::string& serial) {
        vltest::writeFile(m_dir.file("sys/block/" + name + "/device/serial"), serial);
    }
    void hostName(const std::string& name) { vltest::writeFile(m_dir.file("proc/sys/kernel/hostname"), name); }

    // Rebuilds the links that lead from an interface to its bus and driver. For enp3s0,
    // sys/class/net/enp3s0/device points to sys/devices/pci/dev-enp3s0, whose subsystem link ends
    // in pci and whose driver link ends in r8169. Names must be unique within one machine, because
    // creating a link that already exists throws.
    void adapter(const Adapter& a) {
        const std::string net = m_dir.file("sys/class/net/" + a.name);
        vltest::writeFile(net + "/type", a.type + "\n");
        vltest::writeFile(net + "/address", a.mac + "\n");
        // The folder stays empty; its presence alone marks the interface as wireless.
        if (a.wireless) fs::create_directories(net + "/wireless");
        // Without a device link the interface has no bus and no driver, which is why docker0 is
        // later expected to have an empty pnpDeviceId.
        if (a.bus.empty()) return;
        const std::string device = m_dir.file("sys/devices/" + a.bus + "/dev-" + a.name);
        const std::string busDir = m_dir.file("sys/bus/" + a.bus);
        // Folders come before links, since a link needs an existing parent folder. Adapters on the
        // same bus share busDir, and create_directories accepts a folder that is already there.
        fs::create_directories(device);
        fs::create_directories(busDir + "/drivers");
        fs::create_directory_symlink(busDir, device + "/subsystem");
        if (!a.driver.empty()) {
            fs::create_directories(busDir + "/drivers/" + a.driver);
            fs::create_directory_symlink(busDir + "/drivers/" + a.driver, device + "/driver");
        }
        fs::create_directory_symlink(device, net + "/device");
    }

private:
    // Each FakeMachine has a tree of its own, so a test can hold one machine with hardware and one
    // without and switch between them.
    vltest::TempDir m_dir{"vlmachine"};
};

// Four characters count as blank: space, tab, carriage return and line feed. The last row fixes
// that vertical tab and form feed stay, so a version built on isspace would fail here.
TEST(DeviceIdentityTest, TrimTable) {
    struct Case {
        const char* name;
        std::string in;
        std::string out;
    } cases[] = {
        {"plain", "abc", "abc"},
        {"both_sides", " \t\r\nabc \r\n\t", "abc"},
        {"inner_kept", " a b ", "a b"},
        {"only_space", " \t\r\n", ""},
        {"empty", "", ""},
        {"other_white_space_kept", "\vabc\f", "\vabc\f"},
    };
    for (const auto& c : cases) EXPECT_EQ(utils::trim(c.in), c.out) << c.name;
}

// All-F and all-zero values count as no UUID, in either letter case and with blanks around them. A
// refusal here sends computeDeviceId to its other hardware sources.
TEST(DeviceIdentityTest, IsValidUuidTable) {
    struct Case {
        const char* name;
        std::string uuid;
        bool valid;
    } cases[] = {
        {"real", "4C4C4544-0042-3510-8052-B4C04F4B4E32", true},
        {"lowercase_real", "4c4c4544-0042-3510-8052-b4c04f4b4e32", true},
        {"spaces_around", "  4C4C4544-0042-3510-8052-B4C04F4B4E32\n", true},
        {"all_f_upper", "FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF", false},
        {"all_f_lower", "ffffffff-ffff-ffff-ffff-ffffffffffff", false},
        {"all_f_padded", " ffffffff-ffff-ffff-ffff-ffffffffffff ", false},
        {"all_zero", "00000000-0000-0000-0000-000000000000", false},
        {"empty", "", false},
        {"blank", " \t ", false},
    };
    for (const auto& c : cases) EXPECT_EQ(utils::isValidUuid(c.uuid), c.valid) << c.name;
}

// Separators and junk are dropped, exactly twelve hex digits must remain, and the result is upper
// case with colons; anything else gives an empty string. The local-administration bit is 0x02 of
// the first byte: 02 and 06 (binary 110) have it and are refused, while 01 has just the multicast
// bit and passes.
TEST(DeviceIdentityTest, NormalizeMacAddressTable) {
    struct Case {
        const char* name;
        std::string in;
        std::string out;
    } cases[] = {
        {"colons_lower", "a4:bb:6d:01:02:03", "A4:BB:6D:01:02:03"},
        {"dashes", "A4-BB-6D-01-02-03", "A4:BB:6D:01:02:03"},
        {"no_separators_lower", "a4bb6d010203", "A4:BB:6D:01:02:03"},
        {"spaces_and_junk", " a4.bb.6d.01.02.03 ", "A4:BB:6D:01:02:03"},
        {"all_zero", "00:00:00:00:00:00", ""},
        {"all_f", "ff:ff:ff:ff:ff:ff", ""},
        {"locally_administered_02", "02:42:ac:11:00:02", ""},
        {"locally_administered_06", "06:11:22:33:44:55", ""},
        {"multicast_bit_only_kept", "01:11:22:33:44:55", "01:11:22:33:44:55"},
        {"eleven_digits", "a4:bb:6d:01:02:0", ""},
        {"thirteen_digits", "a4:bb:6d:01:02:03:4", ""},
        {"empty", "", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(utils::normalizeMacAddress(c.in), c.out) << c.name;
}

// An adapter must pass two checks: its device id starts with PCI or USB in any letter case, and no
// keyword occurs in the description or the id. The rndis_host row passes the first and fails the
// second; the dummy row on ROOT fails the first. An id that is empty or shorter than the prefix is
// excluded as well.
TEST(DeviceIdentityTest, IsExcludedAdapterTable) {
    struct Case {
        const char* name;
        std::string description;
        std::string pnp;
        bool excluded;
    } cases[] = {
        {"wired_pci", "enp3s0 r8169", "PCI\\0000:03:00.0", false},
        {"wired_usb", "enx001122 r8152", "USB\\2-1:1.0", false},
        {"pnp_lowercase_pci", "eth0 e1000e", "pci\\0000:00:1f.6", false},
        {"wifi_any_case", "Intel Wi-Fi 6 AX200", "PCI\\0000:04:00.0", true},
        {"wifi_lower", "intel wi-fi", "PCI\\0000:04:00.0", true},
        {"wireless", "Wireless adapter", "PCI\\0000:04:00.0", true},
        {"vmware", "VMware Virtual Ethernet", "PCI\\0000:02:01.0", true},
        {"vpn_name", "vpn0 tun", "PCI\\0000:02:01.0", true},
        {"tap_dash", "TAP-Windows Adapter", "PCI\\0000:02:01.0", true},
        {"tap_space", "TAP adapter", "PCI\\0000:02:01.0", true},
        {"rndis_driver", "usb0 rndis_host", "USB\\1-1:1.0", true},
        {"keyword_in_pnp", "eth0", "USB\\BLUETOOTH\\1", true},
        {"root_bus", "eth0 dummy", "ROOT\\NET\\0000", true},
        {"no_device", "veth0", "", true},
        {"short_pnp", "eth0", "PC", true},
    };
    for (const auto& c : cases) EXPECT_EQ(utils::isExcludedAdapter(c.description, c.pnp), c.excluded) << c.name;
}

// The pattern fixes length, hyphens and upper-case hex digits, but no particular version digit.
// EnsureDeviceIdFallsBackToAStableGuid expects the same form.
TEST(DeviceIdentityTest, CreateGuidFormatAndUniqueness) {
    const std::regex guid("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$");
    const std::string a = utils::createGuid();
    const std::string b = utils::createGuid();
    EXPECT_TRUE(std::regex_match(a, guid)) << a;
    EXPECT_TRUE(std::regex_match(b, guid)) << b;
    EXPECT_NE(a, b);
}

// The listing drops ib0 for its type but keeps wireless and virtual interfaces, marked as such;
// choosing among them is left to getPrimaryMacAddress. Entries come back sorted by name, although
// docker0 is added third here.
TEST(DeviceIdentityTest, AdaptersAreReadFromSysfs) {
    FakeMachine m;
    m.adapter({"enp3s0", "a4:bb:6d:01:02:03", "pci", "r8169"});
    m.adapter({"wlp4s0", "a4:bb:6d:00:00:01", "pci", "iwlwifi", "1", true});
    m.adapter({"docker0", "a4:bb:6d:00:00:02", "", ""});
    m.adapter({"ib0", "a4:bb:6d:00:00:03", "pci", "mlx", "32"});  // not Ethernet
    const auto list = vlplatform::listNetworkAdapters(m.sources());
    // A fatal check, because the lines below index into the list.
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].name, "docker0");
    EXPECT_EQ(list[0].pnpDeviceId, "");
    EXPECT_EQ(list[1].name, "enp3s0");
    // The address is still in the file's lower case, without its line end. Normalizing is a later
    // step.
    EXPECT_EQ(list[1].macAddress, "a4:bb:6d:01:02:03");
    EXPECT_EQ(list[1].description, "enp3s0 r8169");
    // The id is the bus name in upper case, a backslash and the name of the folder behind the
    // device link. That gives isExcludedAdapter its PCI or USB prefix.
    EXPECT_EQ(list[1].pnpDeviceId, "PCI\\dev-enp3s0");
    EXPECT_FALSE(list[1].wireless);
    EXPECT_EQ(list[2].name, "wlp4s0");
    EXPECT_TRUE(list[2].wireless);
}

TEST(DeviceIdentityTest, PrimaryMacPicksLowestWiredAdapterWhateverTheOrder) {
    // Names decide the listing order; the lower address must win either way.
    for (const bool lowFirst : {true, false}) {
        FakeMachine m;
        // With lowFirst false, eth0 carries the 22 address and is listed first, so code that took
        // the first usable adapter would return A4:22 and fail in that pass.
        m.adapter({lowFirst ? "eth0" : "eth1", "a4:11:6d:01:02:03", "pci", "e1000e"});
        m.adapter({lowFirst ? "eth1" : "eth0", "a4:22:6d:01:02:03", "pci", "e1000e"});
        EXPECT_EQ(utils::getPrimaryMacAddress(m.sources()), "A4:11:6D:01:02:03") << lowFirst;
    }
}

// Each unusable adapter breaks a different rule. If one rule were lost, that adapter's lower
// address would be returned in place of the one from enx1, so the wrong value in the failure
// message points to the rule.
TEST(DeviceIdentityTest, PrimaryMacSkipsUnusableAdapters) {
    FakeMachine m;
    // Every one of these has a lower address than the wired USB adapter below.
    m.adapter({"wlan0", "00:00:00:00:00:10", "pci", "iwlwifi", "1", true});       // wireless
    m.adapter({"veth1", "00:00:00:00:00:11", "", ""});                              // virtual
    m.adapter({"eth9", "02:00:00:00:00:12", "pci", "e1000e"});                      // locally administered
    m.adapter({"eth8", "00:00:00:00:00:00", "pci", "e1000e"});                      // all zero
    m.adapter({"usb0", "00:00:00:00:00:13", "usb", "rndis_host"});                  // phone tethering
    m.adapter({"vpn0", "00:00:00:00:00:14", "pci", "tun"});                         // keyword in name
    m.adapter({"eth7", "00:00:00:00:00:15", "platform", "stmmac"});                 // neither PCI nor USB
    m.adapter({"enx1", "a4:bb:6d:01:02:03", "usb", "r8152"});
    EXPECT_EQ(utils::getPrimaryMacAddress(m.sources()), "A4:BB:6D:01:02:03");
}

TEST(DeviceIdentityTest, NoUsableAdapterGivesEmptyMac) {
    FakeMachine m;
    // The address itself is usable and the bus is PCI, so the empty result comes from the adapter
    // being wireless.
    m.adapter({"wlan0", "a4:bb:6d:01:02:03", "pci", "iwlwifi", "1", true});
    EXPECT_EQ(utils::getPrimaryMacAddress(m.sources()), "");
    // This machine has no sys/class/net folder at all; a missing folder must read as no adapters,
    // not as an error.
    FakeMachine empty;
    EXPECT_EQ(utils::getPrimaryMacAddress(empty.sources()), "");
}

// A valid UUID stands in for processor id, BIOS serial and disk serials, which are then ignored.
// Otherwise those three are joined in that order, without separators. The MAC address, if there is
// one, ends the text either way. In the all-F row nvme1n1 is written first, yet D1 of nvme0n1
// precedes D2: disks go by name. Values are trimmed but keep their letter case, so one UUID in two
// cases gives two identifiers.
TEST(DeviceIdentityTest, ComputeDeviceIdSources) {
    const FakeMachine::Adapter wired{"eth0", "a4:bb:6d:01:02:03", "pci", "e1000e"};
    // The normalized form goes into the digest, not the lower-case text from the address file.
    const std::string mac = "A4:BB:6D:01:02:03";
    struct Case {
        const char* name;
        std::string uuid;    // "" = no file
        std::string cpu;
        std::string bios;    // "" = no file
        std::vector<std::pair<std::string, std::string>> disks;
        bool adapter;
        std::string identText;  // what the digest covers; "" = no identifier
    } cases[] = {
        {"uuid_and_mac", "4c4c4544-0042-3510-8052-b4c04f4b4e32\n", "BFEBFBFF000906EA", "SER1", {{"sda", "D1"}}, true,
         "4c4c4544-0042-3510-8052-b4c04f4b4e32" + mac},
        {"uuid_trimmed_case_kept", "  4C4C4544-0042-3510-8052-B4C04F4B4E32 \n", "", "", {}, false,
         "4C4C4544-0042-3510-8052-B4C04F4B4E32"},
        {"all_f_lower_uuid_falls_back", "ffffffff-ffff-ffff-ffff-ffffffffffff", " BFEBFBFF000906EA ", " SER1\n",
         {{"nvme1n1", " D2 "}, {"nvme0n1", "D1\n"}}, true, "BFEBFBFF000906EASER1D1D2" + mac},
        {"zero_uuid_falls_back", "00000000-0000-0000-0000-000000000000", "CPU", "", {{"sda", "D1"}}, false,
         "CPUD1"},
        {"no_uuid_file_empty_disk_serial", "", "", "SER1", {{"sda", "  "}, {"sdb", "D2"}}, false, "SER1D2"},
        {"mac_alone", "", "", "", {}, true, mac},
        {"nothing", "", "", "", {}, false, ""},
    };
    for (const auto& c : cases) {
        FakeMachine m;
        // An empty table value leaves the file out, so these rows cover a missing source. The
        // blank serial of sda covers a file that exists but holds nothing useful.
        if (!c.uuid.empty()) m.dmi("product_uuid", c.uuid);
        if (!c.bios.empty()) m.dmi("product_serial", c.bios);
        for (const auto& [name, serial] : c.disks) m.disk(name, serial);
        if (c.adapter) m.adapter(wired);
        const std::string id = utils::computeDeviceId(m.sources(c.cpu));
        if (c.identText.empty()) {
            EXPECT_EQ(id, "") << c.name;
        } else {
            // The expected value uses the same md5Hex, so this line checks which text is hashed,
            // not the MD5 code itself.
            EXPECT_EQ(id, utils::md5Hex(c.identText)) << c.name;
            EXPECT_EQ(id.size(), 32u) << c.name;
        }
    }
}

TEST(DeviceIdentityTest, UnreadableSourcesContributeNothing) {
    FakeMachine m;
    // A serial that cannot be read: a mode-0400 file for a normal user; a
    // folder in its place stands in when the tests run as root.
    m.dmi("product_serial", "SER1");
    const std::string serial = m.root() + "/sys/class/dmi/id/product_serial";
    // Root can read a file whatever its permission bits say, so removing them would prove nothing
    // there. The effective user is what counts for that access.
    if (::geteuid() == 0) {
        fs::remove(serial);
        fs::create_directories(serial);
    } else {
        fs::permissions(serial, fs::perms::none);
    }
    // With a folder in its place the UUID cannot be read either, so the fall-back sources are
    // used.
    fs::create_directories(m.root() + "/sys/class/dmi/id/product_uuid");
    m.disk("sda", "D1");
    // Just the disk serial is left. Had the BIOS serial got through, the digest would cover
    // SER1D1.
    EXPECT_EQ(utils::computeDeviceId(m.sources()), utils::md5Hex("D1"));
}

// The first source with text after trimming wins: system vendor, BIOS vendor, then host name. The
// bios_vendor row writes a system vendor file holding two blanks, which must count as no answer
// rather than as a blank maker.
TEST(DeviceIdentityTest, MakerLookupOrder) {
    struct Case {
        const char* name;
        std::string sysVendor, biosVendor, host, maker;
    } cases[] = {
        {"system_vendor", "Dell Inc.\n", "Dell Inc. BIOS", "pc1", "Dell Inc."},
        {"bios_vendor", "  ", "American Megatrends Inc.", "pc1", "American Megatrends Inc."},
        {"host_name", "", "", "gaming-pc\n", "gaming-pc"},
        {"none", "", "", "", ""},
    };
    for (const auto& c : cases) {
        FakeMachine m;
        if (!c.sysVendor.empty()) m.dmi("sys_vendor", c.sysVendor);
        if (!c.biosVendor.empty()) m.dmi("bios_vendor", c.biosVendor);
        if (!c.host.empty()) m.hostName(c.host);
        EXPECT_EQ(utils::lookupDeviceMaker(m.sources()), c.maker) << c.name;
    }
}

// Calls the readers with their default sources, so the outcome depends on the machine. The checks
// therefore fix the form of the result and no value.
TEST(DeviceIdentityTest, RealMachineReadsDoNotFail) {
    // Whatever this machine offers, the identifier is a digest or empty.
    const std::string id = utils::computeDeviceId();
    EXPECT_TRUE(id.empty() || std::regex_match(id, std::regex("^[0-9a-f]{32}$"))) << id;
    const std::string cpu = vlplatform::cpuidProcessorId();
#if defined(__x86_64__)
    // On x86-64 the id has to be sixteen upper-case hex digits. On other processors the call is
    // still made, but its result is not checked.
    EXPECT_TRUE(std::regex_match(cpu, std::regex("^[0-9A-F]{16}$"))) << cpu;
#endif
}

TEST(DeviceIdentityTest, EnsureDeviceIdFallsBackToAStableGuid) {
    FakeMachine nothing;
    // A fresh object starts with the device id "none". The singleton could already carry an
    // identifier from elsewhere in the process.
    auto config = AppConfigTestPeer::make();
    config->setHardwareSources(nothing.sources());
    EXPECT_EQ(config->getDeviceId(), "none");
    config->ensureDeviceId();
    const std::string guid = config->getDeviceId();
    // Thirty-two hex digits plus four hyphens. A hardware digest has 32 characters, so the length
    // alone tells the two kinds apart.
    EXPECT_EQ(guid.size(), 36u);
    EXPECT_TRUE(std::regex_match(guid, std::regex("^[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}$"))) << guid;
    config->ensureDeviceId();
    EXPECT_EQ(config->getDeviceId(), guid) << "a second refresh keeps the GUID";

    // Hardware that becomes readable replaces the stand-in.
    FakeMachine real;
    real.dmi("product_uuid", "4c4c4544-0042-3510-8052-b4c04f4b4e32");
    config->setHardwareSources(real.sources());
    // A stored GUID does not stop the hardware from being read again, and a digest takes its place
    // as soon as one can be computed.
    config->ensureDeviceId();
    EXPECT_EQ(config->getDeviceId(), utils::md5Hex("4c4c4544-0042-3510-8052-b4c04f4b4e32"));
    // ...and a later failure keeps the digest rather than making a GUID.
    config->setHardwareSources(nothing.sources());
    // The order of preference is a new digest, then the stored identifier, then a new GUID. An
    // empty reading therefore leaves the stored digest as it is.
    config->ensureDeviceId();
    EXPECT_EQ(config->getDeviceId(), utils::md5Hex("4c4c4544-0042-3510-8052-b4c04f4b4e32"));
}

}  // namespace

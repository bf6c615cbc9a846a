/*
 * Checks the SystemUtil helpers against the real system: clocks, IPv4 text, file copy and removal,
 * and name and address lookup. The file tests work in a temporary directory and check the files
 * left behind as well as the returned flag. Choosing local addresses is tested twice: with a
 * made-up address table and directory tree, where the exact answer is known, and on the host,
 * where only the exclusion rules can be checked.
 */
#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/stat.h>

#include <algorithm>

#include "keelbase/system_util.h"
#include "support/temp_data_dir.h"
#include "test_helpers.h"

using namespace RV;

TEST(SystemUtilTest, MonotonicClocks) {
    const uint64_t a = SystemUtil::getCPUTime();
    const uint64_t us = SystemUtil::getCPUTimeInMicroseconds();
    const uint64_t ns100 = SystemUtil::getCPUTimeIn100Nanoseconds();
    SystemUtil::sleep(50);
    const uint64_t b = SystemUtil::getCPUTime();
    // The bounds allow 1 ms less than the 50 ms sleep, in each clock's own unit: 49 ms is 49000
    // microseconds or 490000 steps of 100 ns. There is no upper bound, since a busy machine may
    // sleep longer.
    EXPECT_GE(b - a, 49u);
    EXPECT_GE(SystemUtil::getCPUTimeInMicroseconds() - us, 49000u);
    EXPECT_GE(SystemUtil::getCPUTimeIn100Nanoseconds() - ns100, 490000u);
    uint64_t last = SystemUtil::getCPUTime();
    for (int i = 0; i < 10000; ++i) {
        const uint64_t now = SystemUtil::getCPUTime();
        ASSERT_GE(now, last);
        last = now;
    }
}

TEST(SystemUtilTest, IsIPv4) {
    struct Case {
        const char* text;
        bool ok;
    };
    const Case cases[] = {
        {"192.168.1.1", true}, {"256.1.1.1", false}, {"1.2.3", false},   {"1.2.3.4.5", true},
        {"1.2.3.4x", false},   {"01.002.3.4", true}, {"-1.2.3.4", false}, {"1.2.3. 4", false},
        {"", false},           {"0.0.0.0", true},
    };
    for (const Case& c : cases) EXPECT_EQ(SystemUtil::isIPv4(c.text), c.ok) << c.text;
    EXPECT_FALSE(SystemUtil::isIPv4(nullptr));
}

TEST(SystemUtilTest, CopyFileInBlocks) {
    vltest::TempDir dir("kbcopy");
    std::string data(2621440, '\0');  // 2.5 MiB: two whole blocks and a half
    // The first term repeats every 256 bytes and the second alters it every 2048, so the pattern
    // as a whole repeats only after 512 KiB.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 131) ^ (i >> 11));
    vltest::writeFile(dir.file("src.bin"), data);
    // The target already exists, so the copy must replace its bytes, not refuse or append.
    vltest::writeFile(dir.file("dst.bin"), "old and longer content that must go away entirely");
    ASSERT_TRUE(SystemUtil::copyFile(dir.file("src.bin"), dir.file("dst.bin")));
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data.
    EXPECT_TRUE(vltest::readFile(dir.file("dst.bin")) == data);

    vltest::writeFile(dir.file("empty"), "");
    ASSERT_TRUE(SystemUtil::copyFile(dir.file("empty"), dir.file("empty.copy")));
    EXPECT_EQ(vltest::readFile(dir.file("empty.copy")), "");
}

TEST(SystemUtilTest, CopyFileFailures) {
    vltest::TempDir dir("kbcopy");
    vltest::writeFile(dir.file("src"), "abc");
    {
        kbtest::CaptureFd out(1);
        EXPECT_FALSE(SystemUtil::copyFile(dir.file("missing"), dir.file("target")));
        EXPECT_EQ(out.finish(), "Error 1: Fail to open the source file.\n");
        // A source that cannot be opened must not leave a new target behind.
        EXPECT_FALSE(vltest::fileExists(dir.file("target")));
    }
    {
        kbtest::CaptureFd out(1);
        EXPECT_FALSE(SystemUtil::copyFile(dir.file("src"), dir.file("no/such/dir/target")));
        EXPECT_EQ(out.finish(), "Error 2: Fail to create the new file.\n");
    }
    // A target that cannot take the bytes is a failure.
    EXPECT_FALSE(SystemUtil::copyFile(dir.file("src"), "/dev/full"));
}

TEST(SystemUtilTest, RemoveFileRemoves) {
    vltest::TempDir dir("kbremove");
    vltest::writeFile(dir.file("f"), "x");
    EXPECT_TRUE(SystemUtil::removeFile(dir.file("f")));
    EXPECT_FALSE(vltest::fileExists(dir.file("f")));
    EXPECT_FALSE(SystemUtil::removeFile(dir.file("f")));
}

TEST(SystemUtilTest, FixedAnswers) {
    EXPECT_EQ(SystemUtil::getAppDataFolder(), ".");
    EXPECT_EQ(SystemUtil::getDefaultGateway(), "");
    // Filled beforehand, so that clearing or overwriting either argument would show.
    std::string a = "keep", b = "these";
    EXPECT_FALSE(SystemUtil::getDeviceInfo(a, b));
    EXPECT_EQ(a, "keep");
    EXPECT_EQ(b, "these");
    EXPECT_TRUE(SystemUtil::getFileList("/tmp", true).empty());
}

TEST(SystemUtilTest, NameResolutionOfLoopbackNames) {
    EXPECT_EQ(SystemUtil::getIPAddrFromDomain("127.0.0.1"), "127.0.0.1");
    // The name may also map to ::1; the IPv4 address is the one expected.
    EXPECT_EQ(SystemUtil::getIPAddrFromDomain("localhost"), "127.0.0.1");
}

TEST(SystemUtilTest, LocalAddressSelection) {
    vltest::TempDir sys("kbsysnet");
    // Builds one interface the way Linux lays it out under /sys/class/net: a directory with a type
    // file and, for Wi-Fi, a wireless subdirectory.
    auto makeIf = [&](const std::string& name, const std::string& type, bool wireless) {
        mkdir(sys.file(name).c_str(), 0700);
        vltest::writeFile(sys.file(name + "/type"), type + "\n");
        if (wireless) mkdir(sys.file(name + "/wireless").c_str(), 0700);
    };
    makeIf("eth0", "1", false);
    makeIf("wlan0", "1", true);
    makeIf("tun0", "65534", false);
    makeIf("ipip0", "768", false);
    makeIf("lo", "772", false);
    makeIf("ib0", "32", false);
    const unsigned up = IFF_UP | IFF_RUNNING;
    const std::vector<detail::InterfaceAddress> addresses = {
        {"eth0", up, "192.168.1.5"},
        {"eth0", up, "169.254.3.3"},
        {"lo", up | IFF_LOOPBACK, "127.0.0.1"},
        {"wlan0", up, "10.0.0.7"},
        {"eth0", IFF_UP, "192.168.9.9"},  // not running: skipped
        {"tun0", up, "10.8.0.2"},
        {"ipip0", up, "10.9.0.1"},
        {"ib0", up, "172.16.0.4"},
        {"eth0", up, "127.0.0.9"},
        {"eth0", up, "127.0.1.9"},  // outside 127.0.0.0/24
    };
    const auto result = detail::selectLocalIPs(addresses, sys.path());
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& info : result) got.emplace_back(info.name, info.ip);
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"en0", "192.168.1.5"}, {"en1", "10.0.0.7"}, {"tunnel", "10.8.0.2"},
        {"tunnel", "10.9.0.1"}, {"", "172.16.0.4"},  {"en0", "127.0.1.9"},
    };
    EXPECT_EQ(got, expected);
}

TEST(SystemUtilTest, LocalAddressesOfThisMachine) {
    for (const auto& info : SystemUtil::getLocalIPList()) {
        EXPECT_TRUE(SystemUtil::isIPv4(info.ip.c_str())) << info.ip;
        // rfind with position 0 returns 0 only when the text starts with the prefix.
        EXPECT_NE(info.ip.rfind("127.0.0.", 0), 0u) << info.ip;
        EXPECT_NE(info.ip.rfind("169.254.", 0), 0u) << info.ip;
    }
}

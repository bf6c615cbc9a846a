// Capability predicates, runtime failures and the hardware probes.
#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

#include "common/hevc_d3d11va_caps.h"
#include "common/video_decode_caps.h"
#include "decode_test_support.h"
#include "support/log_capture.h"
#include "support/temp_data_dir.h"

namespace {

using namespace video_decode_caps;
using decodetest::InjectedCaps;

// Checks how switches and hardware answers combine into the true-colour decision, how runtime
// failures gather until they are collected, and how the hardware probes find and cache their
// answers. The probes work on a temporary directory tree in place of "/" and on a configurable
// child command, so adapters and crashes can be staged. Many expected answers are simply no or 0,
// so the tests count log lines to tell a cached answer from a repeated probe and one cause of
// failure from another.
TEST(DecodeCapsTest, TrueColourAndEncodeTypeFollowTheSwitchesAndTheHardware) {
    struct Row {
        const char* name;
        bool setting, softOnly, yuv444Off, nvdec, nvdecOff;
        uint16_t word;
        bool usable;
    };
    // NVDEC and the GPU word are alternatives, so switching NVDEC off still leaves true colour
    // usable if the word has kHevc444Cap; kHevcMainCap alone is not enough. Soft decode only and
    // the Yuv444 switch overrule both sources.
    const Row rows[] = {
        {"setting off", false, false, false, true, false, kHevc444Cap, false},
        {"nvdec 4:4:4", true, false, false, true, false, 0, true},
        {"nvdec switched off, no gpu 4:4:4", true, false, false, true, true, kHevcMainCap, false},
        {"nvdec switched off, gpu 4:4:4", true, false, false, true, true, kHevc444Cap, true},
        {"gpu 4:4:4 only", true, false, false, false, false, kHevc444Cap | kHevcMainCap, true},
        {"soft decode only", true, true, false, true, false, kHevc444Cap, false},
        {"Yuv444 switched off", true, false, true, true, false, kHevc444Cap, false},
        {"no hardware", true, false, false, false, false, 0, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        InjectedCaps injected(r.nvdec, r.word, r.setting);
        setSessionSoftDecodeOnly(r.softOnly);
        if (r.yuv444Off) disableSessionCapability(SessionCapability::Yuv444, "t");
        if (r.nvdecOff) disableSessionCapability(SessionCapability::NvdecYuv444, "t");
        EXPECT_EQ(isTrueColorDecodeUsable(nullptr), r.usable);
        // Opened after the first query, so it holds only what selectVideoEncodeType writes.
        vltest::LogCapture log;
        EXPECT_EQ(selectVideoEncodeType(false, nullptr), 0);
        EXPECT_TRUE(log.lines().empty()) << "not wanted: no log";
        // The encode type ignores the setting itself: the caller says whether
        // true colour is wanted.
        const bool hw444 = (r.nvdec && !r.nvdecOff) || (r.word & kHevc444Cap);
        // The "setting off" row shows the difference: isTrueColorDecodeUsable is false there, yet
        // the type is 5 because NVDEC is present and no switch is set. Type 5 is YUV444 and 0 is
        // YUV420.
        const bool five = !r.softOnly && !r.yuv444Off && hw444;
        EXPECT_EQ(selectVideoEncodeType(true, nullptr), five ? 5 : 0);
        if (five) {
            // NVDEC is named whenever it is present and not switched off, even if the GPU word has
            // 4:4:4 too. D3D11VA appears only when the word is the sole source left.
            EXPECT_EQ(log.count(std::string("[VIDEO_DEC][ENC] true-color on, backend=") +
                                (r.nvdec && !r.nvdecOff ? "NvCuda" : "D3D11VA") +
                                " -> send video_encode_type=YUV444(5)"),
                      1u);
        } else {
            // The line prints the hardware answer and its switch separately. The row with NVDEC
            // switched off and no GPU 4:4:4 therefore logs nvdec444=1 nvdec444_disabled=1
            // d3d11_444=0.
            EXPECT_EQ(log.count(std::string("[VIDEO_DEC][ENC] true-color on, but no usable HEVC444 HW nvdec444=") +
                                (r.nvdec ? "1" : "0") + " nvdec444_disabled=" + (r.nvdecOff ? "1" : "0") +
                                " d3d11_444=" + ((r.word & kHevc444Cap) ? "1" : "0") +
                                " yuv444_disabled=" + (r.yuv444Off ? "1" : "0") + " soft_only=" +
                                (r.softOnly ? "1" : "0") + " -> send video_encode_type=YUV420(0)"),
                      1u);
        }
    }
}

TEST(DecodeCapsTest, RuntimeFailuresLogOnlyWhenSomeBitIsNewAndTakeClears) {
    InjectedCaps injected;
    vltest::LogCapture log;
    reportRuntimeFailure(RuntimeFailureHevcHw, "a");
    reportRuntimeFailure(RuntimeFailureHevcHw, "again");
    // Bit 0x1 is already pending, but 0x2 is new, so this logs. The line shows the whole argument,
    // kind=0x3, not just the new bit. The call after it adds nothing and stays silent.
    reportRuntimeFailure(RuntimeFailureHevcHw | RuntimeFailureYuv444, "both");
    reportRuntimeFailure(RuntimeFailureYuv444, nullptr);
    EXPECT_EQ(log.count("[VIDEO_DEC][RECOVER] runtime failure reported kind=0x1 reason=a"), 1u);
    EXPECT_EQ(log.count("[VIDEO_DEC][RECOVER] runtime failure reported kind=0x3 reason=both"), 1u);
    EXPECT_EQ(log.count("[VIDEO_DEC][RECOVER]"), 2u);
    // Returns the union of all reported bits, 0x1 | 0x2 = 3, and clears it, which is why the next
    // take gives 0.
    EXPECT_EQ(takeRuntimeFailures(), 3u);
    EXPECT_EQ(takeRuntimeFailures(), 0u);
    // A null reason is allowed and printed as "?".
    reportRuntimeFailure(RuntimeFailureYuv444, nullptr);
    EXPECT_EQ(log.count("kind=0x2 reason=?"), 1u) << "logs again once collected";
}

// A fixture tree standing in for "/": PCI devices and /dev/dri.
struct FakeRoot {
    vltest::TempDir dir;
    // Writes the vendor id with a trailing newline, as sysfs does, so the reader has to cope with
    // it.
    void addPciDevice(const std::string& slot, const std::string& vendor) {
        const std::string d = dir.path() + "/sys/bus/pci/devices/" + slot;
        mkdirs(d);
        std::ofstream(d + "/vendor") << vendor << "\n";
    }
    // Creates an empty regular file, enough to be found by name but not usable as a device.
    void addRenderNode(const std::string& name) {
        mkdirs(dir.path() + "/dev/dri");
        std::ofstream(dir.path() + "/dev/dri/" + name) << "";
    }
    // Creates each parent in turn: for "/a/b" it makes "/a" at i=2 and "/a/b" at i=4. Starting at
    // 1 skips the empty prefix before the leading slash. The result of mkdir is ignored, so
    // directories that already exist do no harm, which repeated addRenderNode calls rely on.
    static void mkdirs(const std::string& path) {
        for (size_t i = 1; i <= path.size(); ++i)
            if (i == path.size() || path[i] == '/') ::mkdir(path.substr(0, i).c_str(), 0755);
    }
};

// /proc/self/maps lists the files mapped into this process, so a library loaded at run time shows
// up as well.
bool libcudaMapped() {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line))
        if (line.find("libcuda") != std::string::npos) return true;
    return false;
}

TEST(HardwareProbesTest, NoNvidiaAdapterAnswersNoOnceWithoutTouchingTheDriver) {
    FakeRoot root;
    root.addPciDevice("0000:00:02.0", "0x8086");
    HardwareProbeOptions o;
    o.root = root.dir.path();
    // This command would also lead to "no", so the "no NVIDIA adapter" line is what shows that the
    // answer came from the adapter check.
    o.nvdecProbeCommand = {"/bin/false"};
    HardwareDecodeProbes probes(o);
    vltest::LogCapture log;
    EXPECT_FALSE(probes.nvdecHevc444Supported());
    EXPECT_FALSE(probes.nvdecHevc444Supported());
    EXPECT_EQ(log.count("[VIDEO_DEC][CAPS] NVDEC HEVC444 probe: no NVIDIA adapter"), 1u);
    EXPECT_EQ(log.count("[VIDEO_DEC][CAPS] NVDEC HEVC YUV444 8bit cached support=0"), 1u);
    // Covers the whole process, so no earlier test in the same program may load the driver library
    // either.
    EXPECT_FALSE(libcudaMapped());
    EXPECT_FALSE(hasNvidiaAdapter(root.dir.path()));
    // hasNvidiaAdapter reads the tree on each call, so its answer changes as soon as the new
    // device appears.
    root.addPciDevice("0000:01:00.0", "0x10de");
    EXPECT_TRUE(hasNvidiaAdapter(root.dir.path()));
}

TEST(HardwareProbesTest, TheProbeProgramDecidesAndItsCrashOrHangAnswersNo) {
    struct Row {
        const char* name;
        std::vector<std::string> command;
        bool supported;
        const char* line;
        int timeoutMs = 20000;  // sanitizer builds start slowly on a loaded machine
    };
    // Exit status 0 means supported and 1 means not; a signal, a timeout and a failed start also
    // mean no, each with its own log line. In "crashes" the shell kills itself through $$, giving
    // signal 11. In "hangs" exec replaces the shell with sleep, so the timed-out child is the
    // sleeping process itself, and 300 ms keeps the wait short.
    const Row rows[] = {
        // The real program on a machine without the driver library.
        {"real program", {VL_NVDEC_PROBE_PROGRAM}, false,
         "[VIDEO_DEC][CAPS] NVDEC HEVC444 probe: cuda_load_functions failed"},
        {"says yes", {"/bin/sh", "-c", "echo 'I found it'; exit 0"}, true, "found it"},
        {"says no", {"/bin/sh", "-c", "exit 1"}, false, "cached support=0"},
        {"crashes", {"/bin/sh", "-c", "kill -SEGV $$"}, false,
         "[VIDEO_DEC][CAPS] NVDEC HEVC444 probe crashed with SEH exception, disabled (child failed signal=11"},
        {"hangs", {"/bin/sh", "-c", "exec sleep 30"}, false,
         "[VIDEO_DEC][CAPS] NVDEC HEVC444 probe crashed with SEH exception, disabled (child timed out", 300},
        {"missing", {"/nonexistent/vl_nvdec_probe"}, false, "probe program failed to start, disabled"},
    };
    FakeRoot root;
    // Without this adapter the probe would answer no before running any command.
    root.addPciDevice("0000:01:00.0", "0x10de");
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        HardwareProbeOptions o;
        o.root = root.dir.path();
        o.nvdecProbeCommand = r.command;
        o.nvdecProbeTimeoutMs = r.timeoutMs;
        // Claims the driver is loadable, so the command runs on machines without it too.
        o.driverLoadable = [] { return true; };
        // Built anew for each row, because the object keeps its first answer.
        HardwareDecodeProbes probes(o);
        vltest::LogCapture log;
        EXPECT_EQ(probes.nvdecHevc444Supported(), r.supported);
        EXPECT_TRUE(log.contains(r.line)) << "missing: " << r.line;
        EXPECT_EQ(log.count("cached support="), 1u);
    }
}

TEST(HardwareProbesTest, GpuWordIsCachedForTheLastRenderDevice) {
    FakeRoot empty;
    HardwareProbeOptions o;
    o.root = empty.dir.path();
    HardwareDecodeProbes probes(o);
    vltest::LogCapture log;
    // No render node for a temporary device: word 0, cached.
    EXPECT_EQ(probes.hevcDecodeCaps(nullptr), 0);
    EXPECT_EQ(probes.hevcDecodeCaps(nullptr), 0);
    EXPECT_EQ(log.count("[VIDEO_DEC][CAPS] GPU probe: no render node under"), 1u);

    // The two variables only lend distinct addresses, giving each device its own pointer.
    int a = 0, b = 0;
    ProbeDevice devA{"/nonexistent/renderD128", nullptr, &a};
    ProbeDevice devB{"", nullptr, &b};
    EXPECT_EQ(probes.hevcDecodeCaps(&devA), 0);
    EXPECT_TRUE(log.contains("[VIDEO_DEC][CAPS] VAAPI probe: cannot open /nonexistent/renderD128"));
    EXPECT_EQ(probes.hevcDecodeCaps(nullptr), 0) << "no device: A's word";
    EXPECT_EQ(probes.hevcDecodeCaps(&devA), 0);
    // Three calls, one probe: A's word was reused for the null device and for A itself. Since
    // every word here is 0, only this count can show it.
    EXPECT_EQ(log.count("GPU caps (render device)"), 1u);
    // Only the last device is remembered, so B replaces A and is probed even though its path is
    // empty.
    EXPECT_EQ(probes.hevcDecodeCaps(&devB), 0);
    EXPECT_EQ(log.count("GPU caps (render device)"), 2u) << "B is probed";
    EXPECT_TRUE(log.contains("[VIDEO_DEC][CAPS] VAAPI probe: no render node"));
}

TEST(HardwareProbesTest, TemporaryDeviceIsTheFirstRenderNode) {
    FakeRoot root;
    root.addRenderNode("card0");
    // Added before renderD128 so that the expected result rests on the name and not on creation
    // order. card0 sorts ahead of both but is not a render node.
    root.addRenderNode("renderD129");
    root.addRenderNode("renderD128");
    EXPECT_EQ(firstRenderNode(root.dir.path()), root.dir.path() + "/dev/dri/renderD128");
    HardwareProbeOptions o;
    o.root = root.dir.path();
    HardwareDecodeProbes probes(o);
    vltest::LogCapture log;
    // A plain file is no DRM device: VA-API cannot initialise on it.
    EXPECT_EQ(probes.hevcDecodeCaps(nullptr), 0);
    // The path in the line proves which node was opened, as the word 0 alone would not.
    EXPECT_TRUE(log.contains("GPU caps (temp device " + root.dir.path() + "/dev/dri/renderD128) hevc_main=0"));
}

}  // namespace

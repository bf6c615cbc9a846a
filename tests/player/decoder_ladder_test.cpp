// The hardware ladder for real on a machine without a GPU: every rung that
// runs logs its own failure, then the CPU decodes or the configuration is
// refused. Runs under Xvfb; rows without a display unset DISPLAY.
#include <gtest/gtest.h>

#include <cstdlib>

#include "decode_test_support.h"
#include "player/VideoDecoderManager.h"
#include "player/d3d11va_shared_lock.h"
#include "support/log_capture.h"

extern "C" {
#include <libavutil/frame.h>
}

namespace {

using namespace vlplayer;
using decodetest::InjectedCaps;

// NoNode passes a device with a display identity but no render node; None leaves the config's
// renderDevice at its default.
enum class Device { None, NoNode };

// One configuration and its expected outcome. The strings are matched as substrings of log lines,
// so they need not be whole messages.
struct Row {
    const char* name;
    int codec;
    bool hardware;
    bool cpuFallback;
    Device device;
    bool display;
    bool trueColour;  // HEVC 4:4:4 on the GPU decoder injected as usable
    bool decodes;
    std::vector<const char*> lines;     // in this order
    std::vector<const char*> absent;
};

// Removes DISPLAY for one row and puts it back afterwards, so rows don't affect each other.
class DisplayScope {
public:
    explicit DisplayScope(bool keep) {
        const char* d = std::getenv("DISPLAY");
        // Copied before unsetenv, which may invalidate the pointer from getenv.
        m_saved = d ? d : "";
        if (!keep) ::unsetenv("DISPLAY");
    }
    ~DisplayScope() {
        if (!m_saved.empty()) ::setenv("DISPLAY", m_saved.c_str(), 1);
    }

private:
    std::string m_saved;
};

TEST(DecoderLadderTest, EachRungLogsItsFailureThenTheCpuDecodesOrTheConfigIsRefused) {
    // Rows that keep the display would otherwise fail in a different way than they describe.
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "runs under xvfb-run";
    const char* vaapiNoNode = "[VIDEO_DEC][INIT] VAAPI requires DecoderConfig.renderDevice with a render node";
    const char* vdpauNoDisplay = "[VIDEO_DEC][INIT] av_hwdevice_ctx_create(VDPAU) failed: ";
    const char* toCpu = "[VIDEO_DEC][INIT] all hardware backends failed, falling back to CPU soft decode";
    const std::vector<Row> rows = {
        {"h264, no node, no display", kCodecH264, true, true, Device::NoNode, false, false, true,
         {"hardware ladder: VAAPI -> VDPAU", vaapiNoNode, "VAAPI failed, trying VDPAU...", vdpauNoDisplay,
          "display=(none)", toCpu, "soft-decode open params thread_count=4", "initialized successfully backend=CPU"},
         {}},
        {"h264, no node, Xvfb (VDPAU: X11 has no VDPAU driver)", kCodecH264, true, true, Device::NoNode, true,
         false, true, {vaapiNoNode, vdpauNoDisplay, toCpu}, {"display=(none)"}},
        {"hevc, no node, Xvfb", kCodecHevc, true, true, Device::NoNode, true, false, true,
         {vaapiNoNode, vdpauNoDisplay, toCpu}, {}},
        {"hevc true colour: VDPAU first", kCodecHevc, true, true, Device::NoNode, true, true, true,
         {"resolve backend=D3D11VA wantYuv444=1", "hardware ladder: VDPAU -> VAAPI", vdpauNoDisplay,
          "VDPAU failed, trying VAAPI...", vaapiNoNode, toCpu},
         {}},
        {"no render device: CPU refused", kCodecH264, true, true, Device::None, false, false, false,
         {vaapiNoNode, vdpauNoDisplay, toCpu,
          "[VIDEO_DEC][INIT] CPU soft decode still needs renderDevice to upload frames for display"},
         {}},
        {"no CPU fallback", kCodecH264, true, false, Device::NoNode, true, false, false,
         {vaapiNoNode, vdpauNoDisplay, "[VIDEO_DEC][INIT] all hardware backends failed",
          "[VIDEO_DEC][INIT] no hardware decoder and CPU fallback disabled"},
         {toCpu}},
        {"hardware off", kCodecHevc, false, true, Device::NoNode, true, false, true,
         {"[VIDEO_DEC][INIT] hardware decoder disabled by config", "soft-decode open params"},
         {vaapiNoNode, vdpauNoDisplay}},
        {"hardware off, no render device", kCodecH264, false, true, Device::None, true, false, false,
         {"hardware decoder disabled by config", "CPU soft decode still needs renderDevice"},
         {}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // Declared before the manager, so DISPLAY is already set or gone when initialize() runs
        // and is restored only after the manager is destroyed.
        DisplayScope display(r.display);
        // The true colour row needs both the word and the setting; it then expects VDPAU to be
        // tried before VAAPI, the reverse of the other rows.
        InjectedCaps injected(false, r.trueColour ? 0x100 : 0, r.trueColour);
        DecoderConfig c = decodetest::cpuConfig(r.codec, r.device == Device::NoNode);
        c.enableHardwareDecoder = r.hardware;
        c.allowCpuFallback = r.cpuFallback;
        // Declared before the manager so that it outlives it, as the config holds only a pointer.
        PipelineMutex pipeline;
        c.pipelineMutex = &pipeline;
        vltest::LogCapture log;
        VideoDecoderManager m;
        EXPECT_EQ(m.initialize(c), r.decodes);
        // A snapshot taken before any packet is sent, so the ordered check sees start-up messages
        // only.
        const auto lines = log.lines();
        // The cursor moves forward only, which enforces the order. It stays on a matching line, so
        // two neighbouring strings may match the same line, as the VDPAU failure and
        // "display=(none)" can. Once a string is missing, the cursor is at the end and the later
        // ones fail too.
        size_t at = 0;
        for (const char* want : r.lines) {
            while (at < lines.size() && lines[at].find(want) == std::string::npos) ++at;
            EXPECT_LT(at, lines.size()) << "missing, or out of order: " << want;
        }
        // Needed in the row without CPU fallback: its "all hardware backends failed" is also the
        // start of the fallback message, so only the absence of the full text tells the two apart.
        for (const char* no : r.absent) EXPECT_FALSE(log.contains(no)) << no;
        // Holds for refused configurations as well as for CPU decoding.
        EXPECT_FALSE(m.usesHardwareDecode());
        if (!r.decodes) continue;
        // A machine without a hardware decoder is no error, nor anything the
        // terminal tells: the rungs it lacks go to the log file, and the CPU
        // decodes (the play window says so once).
        const auto warnings = log.linesAtOrAbove(google::GLOG_WARNING);
        // The message is evaluated only when the check fails, so front() is not called on an empty
        // list.
        EXPECT_TRUE(warnings.empty()) << warnings.front();
        // The true colour row also decodes the 4:2:0 stream; its injected answers only affect the
        // order of the rungs.
        const auto& f = decodetest::fixture(r.codec == kCodecHevc ? decodetest::hevcMain() : decodetest::h264Small());
        int frames = 0;
        // The callback has to give each frame back itself, with the same mutex the manager was
        // configured with.
        m.setFrameCallback([&frames, &pipeline](AVFrame* frame, int64_t, int32_t) {
            ++frames;
            returnFrameToPool(frame, &pipeline);
        });
        for (const auto& p : f.packets) {
            auto raw = std::make_shared<RawVideoFrame>();
            raw->payload = p;
            EXPECT_TRUE(m.sendVideoFrame(raw, 0, 0));
        }
        // Nothing is flushed, so the decoder must deliver a picture for each packet without
        // holding any back: 20 packets, 20 frames. The streams have no B-frames, which makes this
        // possible.
        EXPECT_EQ(frames, int(f.packets.size()));
    }
}

}  // namespace

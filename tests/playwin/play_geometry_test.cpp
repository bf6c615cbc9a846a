// The play window's arithmetic: mouse ratios, the desktop size that counts,
// centring, fps advice and the soft-decode clamp, and the HEVC hardware rule
// under injected probes and session switches.
#include <gtest/gtest.h>

#include <memory>

#include "common/app_config.h"
#include "common/video_decode_caps.h"
#include "form/play_geometry.h"

namespace {

using playgeom::RatioOutcome;

// The empty rectangle is judged first and leaves the desktop size alone; a missing decoded size is
// judged after the desktop size was settled, so that outcome still reports one. 1920 across a
// 960-pixel view gives 2.0. The limit includes 10 (1920 / 192), while 1920 / 160 = 12 is refused
// with the ratios still filled in.
TEST(PlayGeometry, Ratios) {
    struct Case {
        const char* name;
        int vw, vh, dw, dh;
        // When false, the desktop size comes from the decoded one (1280x720 in that row), or is -1
        // x -1 when there is no decoded size either.
        bool desktopKnown;
        int kw, kh;
        RatioOutcome outcome;
        float cx, cy;
        bool desktopUpdated;
        int rw, rh;
    } cases[] = {
        {"960x540 of 1920x1080", 960, 540, 1920, 1080, true, 1920, 1080, RatioOutcome::Ok, 2.0f, 2.0f, true, 1920,
         1080},
        {"empty rectangle", 0, 540, 1920, 1080, true, 1920, 1080, RatioOutcome::RectInvalid, 0, 0, false, -1, -1},
        {"no decoded size keeps desktop", 960, 540, 0, 0, true, 2560, 1440, RatioOutcome::NoDecodedSize, 0, 0, true,
         2560, 1440},
        {"no decoded size nor desktop", 960, 540, 0, 0, false, 0, 0, RatioOutcome::NoDecodedSize, 0, 0, true, -1, -1},
        {"desktop unknown uses decoded", 640, 360, 1280, 720, false, 0, 0, RatioOutcome::Ok, 2.0f, 2.0f, true, 1280,
         720},
        {"12 is out of range", 160, 90, 1920, 1080, true, 1920, 1080, RatioOutcome::OutOfRange, 12.0f, 12.0f, true,
         1920, 1080},
        {"exactly 10 is fine", 192, 108, 1920, 1080, true, 1920, 1080, RatioOutcome::Ok, 10.0f, 10.0f, true, 1920,
         1080},
    };
    for (const auto& c : cases) {
        const auto r = playgeom::computeRatios(c.vw, c.vh, c.dw, c.dh, c.desktopKnown, c.kw, c.kh);
        EXPECT_EQ(r.outcome, c.outcome) << c.name;
        EXPECT_FLOAT_EQ(r.cx, c.cx) << c.name;
        EXPECT_FLOAT_EQ(r.cy, c.cy) << c.name;
        EXPECT_EQ(r.desktopUpdated, c.desktopUpdated) << c.name;
        // The -1 values in the empty-rectangle row are never compared; in the row with neither
        // size they are a real expectation.
        if (c.desktopUpdated) {
            EXPECT_EQ(r.desktopWidth, c.rw) << c.name;
            EXPECT_EQ(r.desktopHeight, c.rh) << c.name;
        }
    }
}

// The requested size counts only as a pair: 2560x0 is dropped whole and gives 1920x1080, not a mix
// of 2560x1080.
TEST(PlayGeometry, DesktopSizePrecedence) {
    struct Case {
        const char* name;
        int reqW, reqH, cfgW, cfgH;
        bool ok;
        int w, h;
    } cases[] = {
        {"requested wins", 2560, 1440, 1920, 1080, true, 2560, 1440},
        {"half-requested falls back", 2560, 0, 1920, 1080, true, 1920, 1080},
        {"nothing requested", 0, 0, 1280, 720, true, 1280, 720},
        {"neither", 0, 0, 0, 720, false, 0, 720},
    };
    for (const auto& c : cases) {
        // No row expects -5, so outputs left unwritten fail the comparison, even in the row that
        // returns false and still expects 0x720.
        int w = -5, h = -5;
        EXPECT_EQ(playgeom::cloudDesktopSize(c.reqW, c.reqH, c.cfgW, c.cfgH, &w, &h), c.ok) << c.name;
        EXPECT_EQ(w, c.w) << c.name;
        EXPECT_EQ(h, c.h) << c.name;
    }
}

// Half the spare room is added to the area's own corner: 1920 + (1280 - 800) / 2 = 2160 and 30 +
// (1000 - 600) / 2 = 230. Negative spare room counts as zero, which keeps the top-left corner of
// an oversized window reachable.
TEST(PlayGeometry, Centring) {
    struct Case {
        const char* name;
        QRect available;
        QSize window;
        QPoint at;
    } cases[] = {
        {"fits", QRect(0, 0, 1920, 1040), QSize(1280, 720), QPoint(320, 160)},
        {"offset screen", QRect(1920, 30, 1280, 1000), QSize(800, 600), QPoint(2160, 230)},
        {"larger than the screen sits top-left", QRect(0, 0, 1280, 720), QSize(1920, 1080), QPoint(0, 0)},
        {"odd difference truncates", QRect(0, 0, 1001, 601), QSize(800, 600), QPoint(100, 0)},
    };
    for (const auto& c : cases) EXPECT_EQ(playgeom::centredPosition(c.available, c.window), c.at) << c.name;
}

// The first window size: the stream's device pixels in logical pixels,
// raised to the minimum, within the room the screen has.
TEST(PlayGeometry, FirstWindowSize) {
    struct Case {
        const char* name;
        QSize stream;
        // Divides the stream's size, with rounding to nearest: 1280 / 1.0417 = 1228.8 becomes
        // 1229, and 720 / 1.0417 = 691.2 becomes 691.
        double dpr;
        // Logical pixels, like both results. 0x0 stands for no screen and lifts the limit instead
        // of shrinking the window to nothing.
        QSize room;
        // The room outranks the minimum: with 640x360 available, the 800x600 minimum itself
        // shrinks to 640x360, so the two can't contradict each other.
        QSize size, minimum;
    } cases[] = {
        {"1:1 at ratio 1", {1280, 720}, 1.0, {1920, 1040}, {1280, 720}, {800, 600}},
        {"the stream's pixels at 1.25", {1920, 1080}, 1.25, {3000, 2000}, {1536, 864}, {800, 600}},
        {"rounded at 1.0417", {1280, 720}, 1.0417, {1843, 1000}, {1229, 691}, {800, 600}},
        {"the screen's size at 1.0417 fits the room", {1920, 1080}, 1.0417, {1843, 1000}, {1843, 1000}, {800, 600}},
        {"raised to the minimum", {640, 360}, 1.0, {1920, 1040}, {800, 600}, {800, 600}},
        {"the minimum gives way to a small screen", {1920, 1080}, 2.0, {640, 360}, {640, 360}, {640, 360}},
        {"no screen: no limit", {2560, 1440}, 1.0, {0, 0}, {2560, 1440}, {800, 600}},
    };
    for (const auto& c : cases) {
        const playgeom::WindowFit fit = playgeom::fitWindow(c.stream, c.dpr, QSize(800, 600), c.room);
        EXPECT_EQ(fit.size, c.size) << c.name;
        EXPECT_EQ(fit.minimum, c.minimum) << c.name;
    }
}

// The cap is the window's maximum, else the configured rate, else 144, and the advice is held
// between 1 and that cap. Advice above the cap is not sent when the stream already runs at the
// cap; advice below it is sent even when the stream has that rate (30 and 30).
TEST(PlayGeometry, FpsAdvice) {
    struct Case {
        const char* name;
        // A streamFps of -1 means the current rate is unknown, so a capped value is sent anyway.
        int maxFps, cfgFps, streamFps, advised;
        bool send;
        int fps, cap;
    } cases[] = {
        {"above cap, already at cap: nothing", 60, 60, 60, 90, false, 60, 60},
        {"above cap, stream unknown: cap sent", 60, 60, -1, 90, true, 60, 60},
        {"below cap sent every time", 144, 144, 30, 30, true, 30, 144},
        {"zero advice becomes 1", 144, 144, 144, 0, true, 1, 144},
        {"no window cap uses config", 0, 90, -1, 120, true, 90, 90},
        {"no cap anywhere uses 144", 0, 0, 144, 200, false, 144, 144},
    };
    for (const auto& c : cases) {
        const auto a = playgeom::adviseFps(c.maxFps, c.cfgFps, c.streamFps, c.advised);
        EXPECT_EQ(a.send, c.send) << c.name;
        EXPECT_EQ(a.fps, c.fps) << c.name;
        EXPECT_EQ(a.cap, c.cap) << c.name;
    }
    bool clamped = false;
    EXPECT_EQ(playgeom::clampChosenFps(90, true, &clamped), 60);
    EXPECT_TRUE(clamped);
    // The flag is still true from the call before, so this also checks that the function writes
    // false and doesn't only ever set it.
    EXPECT_EQ(playgeom::clampChosenFps(60, true, &clamped), 60);
    EXPECT_FALSE(clamped);
    EXPECT_EQ(playgeom::clampChosenFps(144, false, &clamped), 144);
    EXPECT_FALSE(clamped);
}

// Probes answering what the case says.
class FixedProbes : public video_decode_caps::IDecodeProbeProvider {
public:
    FixedProbes(bool nvdec444, uint16_t word) : m_nvdec(nvdec444), m_word(word) {}
    bool nvdecHevc444Supported() override { return m_nvdec; }
    // The argument is ignored: the same word comes back whatever the caller passes.
    uint16_t hevcDecodeCaps(const void*) override { return m_word; }

private:
    bool m_nvdec;
    uint16_t m_word;
};

TEST(PlayGeometry, HevcHardwareDecodeByInjectedCaps) {
    using namespace video_decode_caps;
    struct Case {
        const char* name;
        bool nvdec;
        uint16_t word;
        bool yuv444;
        bool softOnly;
        // Bit n switches off the capability whose enum value is n, so renumbering
        // SessionCapability changes what these rows test.
        uint32_t killMask;  // bits of SessionCapability
        bool expected;
    } cases[] = {
        {"nothing", false, 0, false, false, 0, false},
        {"HEVC Main", false, kHevcMainCap, false, false, 0, true},
        {"HEVC Main but HevcHw off", false, kHevcMainCap, false, false, 1u << 0, false},
        {"soft-decode-only", true, 0x0101, true, true, 0, false},
        {"true colour on NVDEC", true, 0, true, false, 0, true},
        {"true colour, NVDEC switched off, no 4:4:4 word", true, 0, true, false, 1u << 2, false},
        {"true colour by the 4:4:4 word", false, kHevc444Cap, true, false, 0, true},
        {"true colour off: the 4:4:4 word alone is not enough", false, kHevc444Cap, false, false, 0, false},
        {"Yuv444 off falls to HEVC Main", true, kHevcMainCap, true, false, 1u << 1, true},
    };
    for (const auto& c : cases) {
        // Switches are session state outside the test's objects; without the reset, a capability
        // disabled by one row would stay off in the next.
        resetSessionCapabilities();
        setDecodeProbeProvider(std::make_shared<FixedProbes>(c.nvdec, c.word));
        setSessionSoftDecodeOnly(c.softOnly);
        // Covers enum values 0 to 2 only; a row using a higher bit needs this bound raised, or its
        // switch is silently skipped.
        for (int cap = 0; cap < 3; ++cap)
            if (c.killMask & (1u << cap)) disableSessionCapability(static_cast<SessionCapability>(cap), "test");
        VideoSettings settings;
        settings.yuv444 = c.yuv444;
        EXPECT_EQ(playgeom::hevcHardwareDecodeAvailable(settings), c.expected) << c.name;
    }
    // The last row leaves a capability switched off and its fixed probes installed; both are
    // undone so that later tests in the same process don't inherit them.
    resetSessionCapabilities();
    setDecodeProbeProvider(nullptr);
}

}  // namespace

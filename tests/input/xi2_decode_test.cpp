// XInput 2 raw events as xcb delivers them, decoded into raw-input records:
// the button table, raw (unaccelerated) motion from valuators 0 and 1, and
// every truncation or over-long length of a real event refused.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "input/xi2_raw_mouse.h"

namespace {

using vlinput::decodeXiRawEvent;
using vlinput::rawMouseFromXButton;

// An X server assigns an extension's opcode at run time, which is why the decoder takes it as an
// argument. The value only has to match between rawEvent and the decode calls.
constexpr uint8_t kOpcode = 131;

// Writes in the host's byte order, as xcb hands events over. memcpy keeps unaligned offsets legal,
// but the caller must make sure that the bytes from `at` on exist.
void put16(std::string& b, size_t at, uint16_t v) { std::memcpy(&b[at], &v, 2); }
void put32(std::string& b, size_t at, uint32_t v) { std::memcpy(&b[at], &v, 4); }

// A raw event: the 32-byte header, full_sequence, then `tail`.
std::string rawEvent(uint16_t type, uint32_t detail, uint16_t valuatorsLen, const std::string& tail) {
    // 32 header bytes and 4 of full_sequence, all zero, so a field not set below reads as 0.
    std::string b(36, '\0');
    b[0] = 35;  // XGE
    b[1] = static_cast<char>(kOpcode);
    // The length counts 4-byte units after the first 32 bytes and leaves out full_sequence, which
    // xcb inserts itself. The tail must therefore be a multiple of 4 bytes long.
    put32(b, 4, static_cast<uint32_t>(tail.size() / 4));
    put16(b, 8, type);
    put32(b, 16, detail);
    // The size of the valuator mask in 4-byte words, not the number of axes.
    put16(b, 22, valuatorsLen);
    return b + tail;
}

// XInput 2's 32.32 fixed point: the signed whole part comes first, then the fraction in units of
// 1/2^32. -10 with fraction 0 is exactly -10.
std::string fp3232(int32_t integral, uint32_t frac = 0) {
    std::string b(8, '\0');
    std::memcpy(&b[0], &integral, 4);
    std::memcpy(&b[4], &frac, 4);
    return b;
}

// Raw motion: mask with valuators 0 and 1; accelerated values, then raw ones.
std::string motion(int32_t rawX, int32_t rawY) {
    std::string tail(4, '\0');
    put32(tail, 0, 0x3);
    // Tripled so that a mix-up shows: for rawX = 25 a decoder reading the first set would report
    // 75.
    tail += fp3232(rawX * 3) + fp3232(rawY * 3);  // accelerated: must not be used
    tail += fp3232(rawX) + fp3232(rawY);
    return rawEvent(17, 0, 1, tail);
}

TEST(Xi2Decode, ButtonTable) {
    struct Row {
        uint32_t button;
        bool press;
        bool some;
        uint16_t flags;
        int16_t wheel;
    };
    // X numbers the middle button 2 and the right one 3, hence 0x0010 before 0x0004. Buttons 4 and
    // 5 are wheel notches: the press carries +120 or -120 and the release gives nothing, or every
    // notch would count twice.
    const std::vector<Row> rows = {
        {1, true, true, 0x0001, 0},  {1, false, true, 0x0002, 0},  {2, true, true, 0x0010, 0},
        {2, false, true, 0x0020, 0}, {3, true, true, 0x0004, 0},   {3, false, true, 0x0008, 0},
        {8, true, true, 0x0040, 0},  {8, false, true, 0x0080, 0},  {9, true, true, 0x0100, 0},
        {9, false, true, 0x0200, 0}, {4, true, true, 0x0400, 120}, {5, true, true, 0x0400, -120},
        {4, false, false, 0, 0},     {5, false, false, 0, 0},      {6, true, false, 0, 0},
        {7, true, false, 0, 0},      {10, true, false, 0, 0},
    };
    for (const Row& r : rows) {
        const auto got = rawMouseFromXButton(r.button, r.press);
        ASSERT_EQ(got.has_value(), r.some) << r.button << " " << r.press;
        if (!got) continue;
        EXPECT_EQ(got->buttonFlags, r.flags) << r.button;
        // buttonData is unsigned, so the cast brings the -120 of button 5 back.
        EXPECT_EQ(static_cast<int16_t>(got->buttonData), r.wheel) << r.button;
        // Through the event as the server sends it, too.
        const std::string ev = rawEvent(r.press ? 15 : 16, r.button, 0, "");
        const auto viaEvent = decodeXiRawEvent(reinterpret_cast<const uint8_t*>(ev.data()), ev.size(), kOpcode);
        ASSERT_TRUE(viaEvent.has_value()) << r.button;
        EXPECT_EQ(viaEvent->buttonFlags, r.flags);
    }
}

TEST(Xi2Decode, MotionUsesTheRawValues) {
    const std::string ev = motion(25, -10);
    const auto got = decodeXiRawEvent(reinterpret_cast<const uint8_t*>(ev.data()), ev.size(), kOpcode);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->lastX, 25);
    EXPECT_EQ(got->lastY, -10);
    EXPECT_EQ(got->buttonFlags, 0);

    // Smooth scrolling alone (valuator 3) is no motion.
    std::string tail(4, '\0');
    // Bit 3 alone. The two values that follow are one accelerated and one raw for that single
    // axis, so a decoder that ignored the mask would report 15 as x.
    put32(tail, 0, 0x8);
    tail += fp3232(15) + fp3232(15);
    const std::string scroll = rawEvent(17, 0, 1, tail);
    EXPECT_FALSE(decodeXiRawEvent(reinterpret_cast<const uint8_t*>(scroll.data()), scroll.size(), kOpcode));
    // Another extension's event.
    EXPECT_FALSE(decodeXiRawEvent(reinterpret_cast<const uint8_t*>(ev.data()), ev.size(), kOpcode + 1));
}

TEST(Xi2Decode, TruncatedOrOverlongEventsAreRefused) {
    const std::string ev = motion(7, 7);
    // The full event is 36 + 4 + 16 + 16 = 72 bytes, so each length from 0 to 71 is tried.
    for (size_t n = 0; n < ev.size(); ++n)
        EXPECT_FALSE(decodeXiRawEvent(reinterpret_cast<const uint8_t*>(ev.data()), n, kOpcode)) << n;
    // A valuator mask that claims more set bits than the event carries.
    std::string lying = ev;
    // Offset 36 is the mask word. 32 set bits would need 32 * 16 = 512 bytes of values, and only
    // 32 follow.
    put32(lying, 36, 0xFFFFFFFF);
    EXPECT_FALSE(decodeXiRawEvent(reinterpret_cast<const uint8_t*>(lying.data()), lying.size(), kOpcode));
    std::string longMask = ev;
    // Claims 65535 mask words, about 256 KiB, in a 72-byte event.
    put16(longMask, 22, 0xFFFF);
    EXPECT_FALSE(decodeXiRawEvent(reinterpret_cast<const uint8_t*>(longMask.data()), longMask.size(), kOpcode));
}

}  // namespace

namespace {

// An absolute pointer's raw motion from device `source`: only the axes given.
std::string absoluteMotion(uint16_t source, std::optional<int32_t> x, std::optional<int32_t> y) {
    std::string tail(4, '\0');
    // An axis left out has a clear bit and no value, so with y alone the first value belongs to y.
    put32(tail, 0, (x ? 0x1u : 0u) | (y ? 0x2u : 0u));
    std::string values;
    if (x) values += fp3232(*x);
    if (y) values += fp3232(*y);
    tail += values + values;  // the server's values, then the raw ones
    std::string ev = rawEvent(17, 0, 1, tail);
    // The source device's field in the header, which rawEvent leaves at 0.
    put16(ev, 20, source);
    return ev;
}

// The steps depend on their order: each one moves from where the same device stood after the step
// before.
TEST(Xi2Decode, AbsolutePointersMoveByTheChangeInScreenPixels) {
    using vlinput::AbsolutePointerMotion;
    using vlinput::PointerAxes;
    const PointerAxes tablet{true, true, 0, 32767, 0, 32767};
    const PointerAxes mouse{};
    const PointerAxes flat{true, true, 5, 5, 0, 32767};  // an x range with no width
    struct Step {
        const char* name;
        uint16_t device;
        const PointerAxes* axes;
        std::optional<int32_t> x, y;
        bool moves;
        int32_t dx, dy;
    } steps[] = {
        {"a device's first report only sets its position", 7, &tablet, 16383, 16383, false, 0, 0},
        {"a quarter of the range is a quarter of the screen", 7, &tablet, 24575, 16383, true, 320, 0},
        {"one axis reported, the other stays", 7, &tablet, std::nullopt, 24575, true, 0, 180},
        {"back to the same place: no motion", 7, &tablet, 24575, 24575, false, 0, 0},
        {"values past the range are clamped", 7, &tablet, 99999, 24575, true, 320, 0},
        {"a second device keeps its own position", 8, &tablet, 0, 0, false, 0, 0},
        {"a mouse's counts pass through", 9, &mouse, 25, -10, true, 25, -10},
        {"an empty range moves nothing on that axis", 10, &flat, 5, 100, false, 0, 0},
        {"... and the other axis still moves", 10, &flat, 5, 32767, true, 0, 718},
    };
    // One object for all steps, because it remembers each device's last position.
    AbsolutePointerMotion absolute;
    for (const auto& s : steps) {
        const std::string ev = absoluteMotion(s.device, s.x, s.y);
        const auto raw = vlinput::decodeXiRawMotion(reinterpret_cast<const uint8_t*>(ev.data()), ev.size(), kOpcode);
        ASSERT_TRUE(raw.has_value()) << s.name;
        EXPECT_EQ(raw->sourceId, s.device) << s.name;
        // The change is scaled from the axis range to the screen: (24575 - 16383) / 32767 * 1280
        // is about 320. 99999 is first clamped to 32767, which again gives 320. On the flat device
        // y goes from 100 to 32767, about 717.8 of 720 pixels, and 718 is expected.
        const auto got = absolute.motion(*raw, *s.axes, 1280, 720);
        ASSERT_EQ(got.has_value(), s.moves) << s.name;
        if (!got) continue;
        EXPECT_EQ(got->lastX, s.dx) << s.name;
        EXPECT_EQ(got->lastY, s.dy) << s.name;
    }
    // A button event is no motion.
    const std::string press = rawEvent(15, 1, 0, "");
    EXPECT_FALSE(vlinput::decodeXiRawMotion(reinterpret_cast<const uint8_t*>(press.data()), press.size(), kOpcode));
}

}  // namespace

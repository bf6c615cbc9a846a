// XInput 2 raw events as the X server hands them over (through xcb): the
// header's length and valuator mask claim sizes the bytes may not have. Each
// input goes through the raw-input decoder and, as an absolute pointer's
// motion, through the conversion into screen pixels; nothing may read past
// the bytes or fail on values far out of range.
#include <cstddef>
#include <cstdint>

#include "input/xi2_raw_mouse.h"

namespace {
constexpr uint8_t kOpcode = 131;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static vlinput::AbsolutePointerMotion absolute;
    static const vlinput::PointerAxes tablet{true, true, 0, 32767, -100, 100};
    (void)vlinput::decodeXiRawEvent(data, size, kOpcode);
    if (auto motion = vlinput::decodeXiRawMotion(data, size, kOpcode)) (void)absolute.motion(*motion, tablet, 1920, 1080);
    return 0;
}

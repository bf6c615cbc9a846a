/*
 * Turns XInput 2 raw events into RawMouseInput records and hands them to a sink. start() checks
 * the X connection and the XInput version, selects the events on the root window and installs the
 * filter; stop() reverses this. An incoming event first passes a check for duplicates. Motion from
 * a device with an absolute axis then goes through AbsolutePointerMotion, which turns positions
 * into pixel steps, while buttons and other motion are decoded directly. The decoders work on
 * plain bytes and compare lengths before they read the variable part. Axis ranges and last
 * positions are kept per source device.
 */
#include "input/xi2_raw_mouse.h"

#include <QCoreApplication>
#include <QX11Info>

#include <glog/logging.h>

#include <xcb/xcb.h>
#include <xcb/xinput.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/cursor_helper.h"

namespace vlinput {
namespace {

using vlplatform::RawMouseInput;

// The fixed part of a raw event as xcb hands it over (with full_sequence).
constexpr size_t kRawFixedSize = sizeof(xcb_input_raw_button_press_event_t);
// 32 header bytes plus the 4-byte full_sequence that xcb inserts behind them. Sizes therefore
// start from 36: an event length of 9 units gives 36 + 36 = 72 bytes.
static_assert(kRawFixedSize == 36, "xcb places the variable part of XGE events at byte 36");

// memcpy reads the value from a byte pointer without any demand on its alignment.
uint32_t readU32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// FP3232 is a signed integral part followed by an unsigned fraction in units of 1/2^32. The
// fraction is added for negative numbers too: -1.5 arrives as integral -2 and fraction 0x80000000,
// which gives -2 + 0.5.
double fp3232ToDouble(const uint8_t* p) {
    int32_t integral;
    std::memcpy(&integral, p, 4);
    const uint32_t frac = readU32(p + 4);
    return static_cast<double>(integral) + static_cast<double>(frac) / 4294967296.0;
}

// Example: with one mask word and bits 0 and 1 set, the mask lies at byte 36, the accelerated
// values at 40 and the raw values at 56, so the event needs 72 bytes.
std::optional<XiRawMotion> decodeMotion(const uint8_t* data, size_t size, uint16_t valuatorsLen,
                                        uint16_t sourceId) {
    const size_t maskBytes = static_cast<size_t>(valuatorsLen) * 4;
    if (size < kRawFixedSize + maskBytes) return std::nullopt;
    const uint8_t* mask = data + kRawFixedSize;
    // Bits of axes above 1 count as well: their values take up room in both arrays, so they shift
    // the start of the raw one.
    size_t setBits = 0;
    for (size_t i = 0; i < maskBytes; ++i) setBits += static_cast<size_t>(__builtin_popcount(mask[i]));
    // axisvalues, then axisvalues_raw: one FP3232 per set bit each.
    const size_t values = kRawFixedSize + maskBytes;
    if (size < values + setBits * 16) return std::nullopt;
    const uint8_t* raw = data + values + setBits * 8;
    XiRawMotion motion;
    motion.sourceId = sourceId;
    size_t index = 0;
    // Values are packed by set bit, not by axis number. If only axis 1 is set, its value is at
    // index 0, which is why `index` advances apart from `axis`.
    for (size_t axis = 0; axis < maskBytes * 8 && axis < 2; ++axis) {
        if (!(mask[axis / 8] & (1u << (axis % 8)))) continue;
        (axis == 0 ? motion.x : motion.y) = fp3232ToDouble(raw + index * 8);
        ++index;
    }
    if (!motion.x && !motion.y) return std::nullopt;
    return motion;
}

// Shared entry check of both decoders. It copies the fixed part into the caller's `ev` and returns
// that pointer, or null when the bytes are not a complete event of this extension. `total` is
// written only on success; it is the length the event declares, so bytes behind it are not
// decoded.
const xcb_input_raw_button_press_event_t* rawHeader(const uint8_t* data, size_t size, uint8_t xiOpcode,
                                                    xcb_input_raw_button_press_event_t* ev, size_t* total) {
    if (!data || size < kRawFixedSize) return nullptr;
    std::memcpy(ev, data, kRawFixedSize);
    // The top bit of response_type marks events sent by another client with SendEvent; the mask
    // leaves the event code alone.
    if ((ev->response_type & 0x7f) != XCB_GE_GENERIC || ev->extension != xiOpcode) return nullptr;
    // The length counts 4-byte units after the 32-byte header.
    if (static_cast<uint64_t>(ev->length) * 4 + kRawFixedSize > size) return nullptr;
    *total = kRawFixedSize + static_cast<size_t>(ev->length) * 4;
    return ev;
}

}  // namespace

std::optional<RawMouseInput> rawMouseFromXButton(uint32_t button, bool press) {
    RawMouseInput record;
    uint16_t down = 0;
    switch (button) {
    case 1: down = vlplatform::kMouseLeftDown; break;
    case 2: down = vlplatform::kMouseMiddleDown; break;
    case 3: down = vlplatform::kMouseRightDown; break;
    case 8: down = vlplatform::kMouseButton4Down; break;
    case 9: down = vlplatform::kMouseButton5Down; break;
    case 4:
    case 5:
        // X reports each wheel notch as a press and release of button 4
        // (away from the user) or 5; raw input reports one wheel record.
        if (!press) return std::nullopt;
        record.buttonFlags = vlplatform::kMouseWheelFlag;
        // The signed delta is stored as its 16-bit two's complement: -120 for button 5 becomes
        // 0xFF88.
        record.buttonData = static_cast<uint16_t>(static_cast<int16_t>(
            button == 4 ? vlplatform::kWheelDeltaPerNotch : -vlplatform::kWheelDeltaPerNotch));
        return record;
    default: return std::nullopt;  // 6/7: the horizontal wheel is not forwarded
    }
    // Each button's up flag is the bit above its down flag.
    record.buttonFlags = press ? down : static_cast<uint16_t>(down << 1);
    return record;
}

// Keeps the source device and the unrounded values, which a RawMouseInput does not carry; the
// filter needs them to choose and run the absolute path.
std::optional<XiRawMotion> decodeXiRawMotion(const uint8_t* data, size_t size, uint8_t xiOpcode) {
    xcb_input_raw_button_press_event_t ev;
    size_t total = 0;
    if (!rawHeader(data, size, xiOpcode, &ev, &total) || ev.event_type != XCB_INPUT_RAW_MOTION) return std::nullopt;
    return decodeMotion(data, total, ev.valuators_len, ev.sourceid);
}

// Reads motion as relative counts, so motion of a device with absolute axes has to be dealt with
// before this is called. For button events `detail` is the X button number.
std::optional<RawMouseInput> decodeXiRawEvent(const uint8_t* data, size_t size, uint8_t xiOpcode) {
    xcb_input_raw_button_press_event_t ev;
    size_t total = 0;
    if (!rawHeader(data, size, xiOpcode, &ev, &total)) return std::nullopt;
    switch (ev.event_type) {
    case XCB_INPUT_RAW_MOTION: {
        const auto motion = decodeMotion(data, total, ev.valuators_len, ev.sourceid);
        if (!motion) return std::nullopt;
        RawMouseInput record;
        record.lastX = motion->x ? static_cast<int32_t>(std::lround(*motion->x)) : 0;
        record.lastY = motion->y ? static_cast<int32_t>(std::lround(*motion->y)) : 0;
        if (record.lastX == 0 && record.lastY == 0) return std::nullopt;
        return record;
    }
    case XCB_INPUT_RAW_BUTTON_PRESS: return rawMouseFromXButton(ev.detail, true);
    case XCB_INPUT_RAW_BUTTON_RELEASE: return rawMouseFromXButton(ev.detail, false);
    default: return std::nullopt;
    }
}

// Example: on an axis from 0 to 1000 and a screen 2000 pixels wide, a first value of 100 is stored
// as pixel 200 and gives no record; a following 150 is pixel 300 and gives lastX = 100.
std::optional<RawMouseInput> AbsolutePointerMotion::motion(const XiRawMotion& raw, const PointerAxes& axes,
                                                           int screenWidth, int screenHeight) {
    // One entry per source device, so that changing from one absolute pointer to another is not
    // measured as a jump between their positions.
    auto it = std::find_if(m_last.begin(), m_last.end(), [&](const auto& e) { return e.first == raw.sourceId; });
    if (it == m_last.end()) it = m_last.insert(m_last.end(), {raw.sourceId, Last{}});
    Last& last = it->second;
    // Device units onto the screen: the remote machine wants pixels, as a
    // mouse's counts are at speed 1.
    auto toPixels = [](double v, double min, double max, int extent) -> std::optional<double> {
        // Keeps the division below away from zero; written as a negation, it also rejects a NaN
        // limit.
        if (!(max > min) || extent <= 0) return std::nullopt;
        return (std::clamp(v, min, max) - min) * static_cast<double>(extent) / (max - min);
    };
    RawMouseInput record;
    // The axes are independent, as a device may have one absolute and one relative. A relative
    // value goes out as rounded counts and leaves lastPixel alone; a missing value changes
    // nothing.
    auto step = [&](const std::optional<double>& value, bool absolute, double min, double max, int extent,
                    std::optional<double>& lastPixel, int32_t& out) {
        if (!value) return;
        if (!absolute) {
            out = static_cast<int32_t>(std::lround(*value));
            return;
        }
        const auto pixel = toPixels(*value, min, max, extent);
        if (!pixel) return;
        // The step is taken before lastPixel is overwritten. Only the difference is rounded: from
        // 10.4 to 12.0 is 1.6, sent as 2.
        if (lastPixel) out = static_cast<int32_t>(std::lround(*pixel - *lastPixel));
        lastPixel = pixel;
    };
    step(raw.x, axes.absoluteX, axes.minX, axes.maxX, screenWidth, last.x, record.lastX);
    step(raw.y, axes.absoluteY, axes.minY, axes.maxY, screenHeight, last.y, record.lastY);
    if (record.lastX == 0 && record.lastY == 0) return std::nullopt;
    return record;
}

// The sink runs synchronously inside nativeEventFilter and is not tested there, so it must hold a
// callable.
Xi2RawMouseFilter::Xi2RawMouseFilter(Sink sink) : m_sink(std::move(sink)) {}

Xi2RawMouseFilter::~Xi2RawMouseFilter() { stop(); }

// The filter is installed and m_active set only after every check has passed, so after a failure
// stop() has nothing to undo and start() may be called again.
bool Xi2RawMouseFilter::start() {
    if (m_active) return true;
    if (!QX11Info::isPlatformX11() || !QX11Info::connection()) {
        LOG(WARNING) << "XInput 2 raw mouse input unavailable (no X11 connection); using Qt mouse events";
        return false;
    }
    xcb_connection_t* c = QX11Info::connection();
    // This reply belongs to xcb's own cache and must not be freed, unlike the version reply below.
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_input_id);
    if (!ext || !ext->present) {
        LOG(WARNING) << "XInput 2 raw mouse input unavailable (no XInputExtension); using Qt mouse events";
        return false;
    }
    // The query also tells the server which XInput version this client speaks, so it comes before
    // the selection.
    xcb_input_xi_query_version_reply_t* version =
        xcb_input_xi_query_version_reply(c, xcb_input_xi_query_version(c, 2, 2), nullptr);
    const bool ok = version && (version->major_version > 2 ||
                                (version->major_version == 2 && version->minor_version >= 2));
    free(version);
    if (!ok) {
        LOG(WARNING) << "XInput 2 raw mouse input unavailable (server below 2.2); using Qt mouse events";
        return false;
    }
    m_xiOpcode = ext->major_opcode;
    // The server reads the mask words directly behind the head, so `bits` has to follow it in
    // memory; mask_len counts these 32-bit words.
    struct {
        xcb_input_event_mask_t head;
        uint32_t bits;
    } mask{};
    mask.head.deviceid = XCB_INPUT_DEVICE_ALL_MASTER;
    mask.head.mask_len = 1;
    mask.bits = XCB_INPUT_XI_EVENT_MASK_RAW_MOTION | XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_PRESS |
                XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_RELEASE;
    const auto root = static_cast<xcb_window_t>(QX11Info::appRootWindow());
    // The checked form waits for the server's verdict, so a refusal is known before the filter is
    // installed.
    xcb_generic_error_t* err = xcb_request_check(c, xcb_input_xi_select_events_checked(c, root, 1, &mask.head));
    if (err) {
        LOG(WARNING) << "XInput 2 raw mouse input unavailable (select failed, X error " << int(err->error_code)
                     << "); using Qt mouse events";
        free(err);
        return false;
    }
    // Needs an existing application object.
    QCoreApplication::instance()->installNativeEventFilter(this);
    m_active = true;
    LOG(INFO) << "XInput 2 raw mouse input active on the root window";
    return true;
}

void Xi2RawMouseFilter::stop() {
    if (!m_active) return;
    m_active = false;
    // The application object may already be gone when the destructor gets here.
    if (QCoreApplication::instance()) QCoreApplication::instance()->removeNativeEventFilter(this);
    if (!QX11Info::isPlatformX11()) return;
    xcb_connection_t* c = QX11Info::connection();
    struct {
        xcb_input_event_mask_t head;
        uint32_t bits;
    } mask{};
    // `bits` stays zero from the initialiser: selecting an empty mask is how a client withdraws
    // its selection.
    mask.head.deviceid = XCB_INPUT_DEVICE_ALL_MASTER;
    mask.head.mask_len = 1;
    xcb_input_xi_select_events(c, static_cast<xcb_window_t>(QX11Info::appRootWindow()), 1, &mask.head);
    // xcb buffers requests, and without the flush the deselection could stay in the buffer.
    xcb_flush(c);
}

// Returns false on every path, so Qt still sees the event; records leave through the sink alone.
bool Xi2RawMouseFilter::nativeEventFilter(const QByteArray& eventType, void* message, long*) {
    if (!m_active || eventType != "xcb_generic_event_t" || !message) return false;
    const auto* ev = static_cast<const xcb_generic_event_t*>(message);
    if ((ev->response_type & 0x7f) != XCB_GE_GENERIC) return false;
    const auto* ge = static_cast<const xcb_ge_generic_event_t*>(message);
    if (ge->extension != m_xiOpcode) return false;
    // The server's own length: the buffer xcb allocated holds all of it.
    const size_t size = kRawFixedSize + static_cast<size_t>(ge->length) * 4;
    const auto* bytes = static_cast<const uint8_t*>(message);
    // Everything but the sequence numbers (bytes 2-3 and 32-35).
    std::string key(reinterpret_cast<const char*>(bytes) + 4, 28);
    // The key includes the server's timestamp, so equal movements made at different times still
    // differ.
    key.append(reinterpret_cast<const char*>(bytes) + kRawFixedSize, size - kRawFixedSize);
    const bool repeat = key == m_lastEvent;
    // Stored before the test below, so the comparison is with the event directly before, whether
    // or not that one was dropped.
    m_lastEvent = std::move(key);
    if (repeat && cursor_helper::confineMethod() == cursor_helper::ConfineMethod::Grab) return false;
    const auto* data = static_cast<const uint8_t*>(message);
    if (auto motion = decodeXiRawMotion(data, size, m_xiOpcode)) {
        const PointerAxes& axes = axesOf(motion->sourceId);
        if (axes.absoluteX || axes.absoluteY) {
            const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(QX11Info::connection())).data;
            if (auto record = m_absolute.motion(*motion, axes, screen ? screen->width_in_pixels : 0,
                                                screen ? screen->height_in_pixels : 0))
                m_sink(*record);
            // Leaves even when there was no record: falling through would decode the position
            // again and send it as counts.
            return false;
        }
    }
    if (auto record = decodeXiRawEvent(data, size, m_xiOpcode)) m_sink(*record);
    // Raw events on the root are ours alone; Qt has nothing to do with them.
    return false;
}

// Asking the server is a blocking round trip, so the answer is cached. The returned reference
// points into m_axes and may be invalidated when a later call appends another device.
const PointerAxes& Xi2RawMouseFilter::axesOf(uint16_t device) {
    for (const auto& e : m_axes)
        if (e.first == device) return e.second;
    PointerAxes axes;
    xcb_connection_t* c = QX11Info::connection();
    xcb_input_xi_query_device_reply_t* reply =
        c ? xcb_input_xi_query_device_reply(c, xcb_input_xi_query_device(c, device), nullptr) : nullptr;
    if (reply) {
        for (auto info = xcb_input_xi_query_device_infos_iterator(reply); info.rem; xcb_input_xi_device_info_next(&info)) {
            for (auto cls = xcb_input_xi_device_info_classes_iterator(info.data); cls.rem;
                 xcb_input_device_class_next(&cls)) {
                if (cls.data->type != XCB_INPUT_DEVICE_CLASS_TYPE_VALUATOR) continue;
                // The type test above makes this cast valid. Valuator numbers 0 and 1 are the same
                // axes as mask bits 0 and 1 in decodeMotion.
                const auto* v = reinterpret_cast<const xcb_input_valuator_class_t*>(cls.data);
                const bool absolute = v->mode == XCB_INPUT_VALUATOR_MODE_ABSOLUTE;
                const double min = v->min.integral + v->min.frac / 4294967296.0;
                const double max = v->max.integral + v->max.frac / 4294967296.0;
                if (v->number == 0) {
                    axes.absoluteX = absolute;
                    axes.minX = min;
                    axes.maxX = max;
                } else if (v->number == 1) {
                    axes.absoluteY = absolute;
                    axes.minY = min;
                    axes.maxY = max;
                }
            }
        }
        free(reply);
    }
    // Logged once per device, as later calls return from the cache.
    if (axes.absoluteX || axes.absoluteY)
        LOG(INFO) << "XInput 2 device " << device << " reports absolute positions; its motion is sent as the change"
                  << " in screen pixels";
    m_axes.emplace_back(device, axes);
    return m_axes.back().second;
}

}  // namespace vlinput

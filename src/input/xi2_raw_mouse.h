// Raw mouse input on X11: XInput 2.2 raw motion and raw button events of
// every master pointer, selected on the root window through Qt's own xcb
// connection and read by a native event filter, as raw-input records
// (RawMouseInput with Windows raw-input flag values).
//
// Raw events carry the device's unaccelerated motion and keep coming when
// the pointer stands against a barrier or the screen edge, which is what the
// remote machine needs in relative mode (first-person games).
//
// Buttons: 1/2/3 -> left/middle/right, 8/9 -> buttons 4/5, 4/5 -> the
// vertical wheel +120/-120 (on press only), 6/7 (horizontal wheel) dropped.
//
// Threads: the UI thread (Qt calls native event filters there). X11 headers
// stay in the .cpp.
#pragma once

#include <QAbstractNativeEventFilter>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/input_records.h"

namespace vlinput {

// The record for an X button number going down or up; nothing for buttons
// raw input does not know (the horizontal wheel, 10 and above) and for the
// wheel's releases.
std::optional<vlplatform::RawMouseInput> rawMouseFromXButton(uint32_t button, bool press);

// Decodes one XGE event of the XInput extension (`xiOpcode` its major
// opcode) as xcb delivers it (full_sequence at byte 32, the variable part
// from byte 36), `size` bytes long. Raw motion gives dx, dy from the raw
// (unaccelerated) values of valuators 0 and 1; motion of other valuators
// only, such as smooth scrolling, gives nothing. Anything malformed or
// shorter than it claims gives nothing.
std::optional<vlplatform::RawMouseInput> decodeXiRawEvent(const uint8_t* data, size_t size, uint8_t xiOpcode);

// A raw motion's valuators 0 and 1 (raw values, not rounded) and the
// physical device it came from; an axis the event did not report is empty.
struct XiRawMotion {
    uint16_t sourceId = 0;
    std::optional<double> x;
    std::optional<double> y;
};
std::optional<XiRawMotion> decodeXiRawMotion(const uint8_t* data, size_t size, uint8_t xiOpcode);

// How a device reports valuators 0 and 1: relative counts (a mouse), or
// absolute positions between min and max (tablets, touch screens, the
// pointers of virtual machines and remote desktops).
struct PointerAxes {
    bool absoluteX = false;
    bool absoluteY = false;
    double minX = 0, maxX = 0, minY = 0, maxY = 0;
};

// Relative motion, in screen pixels, from the positions an absolute pointer
// reports: its raw values are positions, and read as counts they would
// throw the remote pointer by tens of thousands. Each device's last position
// is kept per axis; a device's first report, and an axis whose range is
// empty, move nothing.
class AbsolutePointerMotion {
public:
    std::optional<vlplatform::RawMouseInput> motion(const XiRawMotion& raw, const PointerAxes& axes, int screenWidth,
                                                   int screenHeight);

private:
    struct Last {
        std::optional<double> x, y;  // screen pixels
    };
    std::vector<std::pair<uint16_t, Last>> m_last;
};

class Xi2RawMouseFilter : public QAbstractNativeEventFilter {
public:
    using Sink = std::function<void(const vlplatform::RawMouseInput&)>;

    explicit Xi2RawMouseFilter(Sink sink);
    ~Xi2RawMouseFilter() override;
    Xi2RawMouseFilter(const Xi2RawMouseFilter&) = delete;
    Xi2RawMouseFilter& operator=(const Xi2RawMouseFilter&) = delete;

    // Selects the raw events on the root window and installs the filter on
    // the application. False, with one line, without an X connection or
    // without XInput 2.2: the caller then reads Qt's mouse events.
    bool start();
    // Deselects and removes the filter (the destructor does it too).
    void stop();
    bool active() const { return m_active; }

    bool nativeEventFilter(const QByteArray& eventType, void* message, long* result) override;

private:
    // The device's axes, asked of the server the first time it moves.
    const PointerAxes& axesOf(uint16_t device);

    Sink m_sink;
    uint8_t m_xiOpcode = 0;
    std::vector<std::pair<uint16_t, PointerAxes>> m_axes;
    AbsolutePointerMotion m_absolute;
    // The last raw event without its sequence numbers: while our own pointer
    // grab confines the pointer the server sends each raw event twice (to
    // the root selection and to the grabbing client).
    std::string m_lastEvent;
    bool m_active = false;
};

}  // namespace vlinput

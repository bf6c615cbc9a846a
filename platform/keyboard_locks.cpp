// Xlib stays in this translation unit: its macros (None, Bool, Status,
// Success) break other headers.
#include "platform/keyboard_locks.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <glog/logging.h>

#include <array>

namespace vlplatform {

namespace {

struct DisplayCloser {
    void operator()(Display* d) const { XCloseDisplay(d); }
};

// The indicator names every XKB keymap (xkeyboard-config's compat files)
// gives the three lock lights.
constexpr const char* kCapsName = "Caps Lock";
constexpr const char* kNumName = "Num Lock";
constexpr const char* kScrollName = "Scroll Lock";

constexpr size_t kCaps = 0;
constexpr size_t kNum = 1;
constexpr size_t kScroll = 2;

}  // namespace

struct KeyboardLockState::Impl {
    std::unique_ptr<Display, DisplayCloser> display;
    int xkbEventType = 0;
    std::array<Atom, 3> names{};
    // Where each light sits in the core keyboard's indicator bits; -1 when
    // the keymap has no such indicator (that lock then reads off).
    std::array<int, 3> index{-1, -1, -1};
    // The core keyboard's indicator bits as the server last reported them.
    // Events and replies come in one ordered stream and every event carries
    // all the bits: events taken in after a read (they reached the queue
    // while the read waited for its answer) end on the state it read.
    unsigned indicatorBits = 0;

    // Where the lights sit in the current keymap: a round trip per light.
    void lookUpLights() {
        for (size_t i = 0; i < names.size(); ++i) {
            int ndx = -1;
            Bool on = False;
            if (!XkbGetNamedIndicator(display.get(), names[i], &ndx, &on, nullptr, nullptr)) ndx = -1;
            index[i] = ndx >= 0 && ndx < XkbNumIndicators ? ndx : -1;
        }
    }

    // The state of all lights in one request (one round trip), so no change
    // falls between two of them.
    void readIndicators() {
        unsigned bits = 0;
        if (XkbGetIndicatorState(display.get(), XkbUseCoreKbd, &bits) != Success) bits = 0;
        indicatorBits = bits;
    }

    // Takes in what the server has already sent on this connection, without
    // writing to it or waiting: XEventsQueued(QueuedAfterReading) only reads
    // the socket when the queue is empty, and returns 0 when nothing came.
    // The lights' changes update the bits; a new keymap (another keyboard
    // took over the core keyboard, setxkbmap) or renamed indicators may move
    // the lights, so they are looked up and read again, once for the batch.
    void takeEvents() {
        Display* d = display.get();
        bool keymapChanged = false;
        while (XEventsQueued(d, QueuedAfterReading) > 0) {
            XEvent event;
            XNextEvent(d, &event);
            if (event.type != xkbEventType) continue;  // MappingNotify reaches every client
            const auto& xkb = reinterpret_cast<const XkbEvent&>(event);
            if (xkb.any.xkb_type == XkbIndicatorStateNotify) {
                indicatorBits = xkb.indicators.state;
            } else if (xkb.any.xkb_type == XkbNewKeyboardNotify || xkb.any.xkb_type == XkbNamesNotify) {
                keymapChanged = true;
            }
        }
        if (keymapChanged) {
            lookUpLights();
            readIndicators();
        }
    }

    LockToggles toggles() const {
        LockToggles t;
        t.capsLock = on(kCaps);
        t.numLock = on(kNum);
        t.scrollLock = on(kScroll);
        return t;
    }

    bool on(size_t light) const { return index[light] >= 0 && ((indicatorBits >> index[light]) & 1u) != 0; }
};

KeyboardLockState::KeyboardLockState(const char* displayName) {
    std::unique_ptr<Display, DisplayCloser> display(XOpenDisplay(displayName));
    if (!display) {
        LOG(INFO) << "keyboard locks: no X display, lock keys read as off";
        return;
    }
    int opcode = 0, event = 0, error = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
    if (!XkbQueryExtension(display.get(), &opcode, &event, &error, &major, &minor)) {
        LOG(WARNING) << "keyboard locks: the X server has no XKB, lock keys read as off";
        return;
    }
    auto impl = std::make_unique<Impl>();
    impl->xkbEventType = event;
    impl->names = {XInternAtom(display.get(), kCapsName, False), XInternAtom(display.get(), kNumName, False),
                   XInternAtom(display.get(), kScrollName, False)};
    // Selected before the first read: a change after it arrives as an event.
    XkbSelectEventDetails(display.get(), XkbUseCoreKbd, XkbIndicatorStateNotify, XkbAllIndicatorsMask,
                          XkbAllIndicatorsMask);
    XkbSelectEventDetails(display.get(), XkbUseCoreKbd, XkbNewKeyboardNotify, XkbAllNewKeyboardEventsMask,
                          XkbAllNewKeyboardEventsMask);
    XkbSelectEventDetails(display.get(), XkbUseCoreKbd, XkbNamesNotify, XkbIndicatorNamesMask,
                          XkbIndicatorNamesMask);
    impl->display = std::move(display);
    impl->lookUpLights();
    impl->readIndicators();
    m_impl = std::move(impl);
}

KeyboardLockState::~KeyboardLockState() = default;

bool KeyboardLockState::hasDisplay() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_impl != nullptr;
}

LockToggles KeyboardLockState::read() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_impl) return {};
    m_impl->takeEvents();
    return m_impl->toggles();
}

LockToggles KeyboardLockState::readFromServer() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_impl) return {};
    m_impl->takeEvents();  // a new keymap first: it may have moved the lights
    m_impl->readIndicators();
    return m_impl->toggles();
}

KeyboardLockState& KeyboardLockState::instance() {
    static KeyboardLockState state;
    return state;
}

LockToggles currentLockToggles() {
    return KeyboardLockState::instance().read();
}

LockToggles lockTogglesWithKey(int32_t virtualKey) {
    // The server writes a lock key's event to the window's connection and
    // the light's change to this one separately: read on the heels of its
    // own event, the kept lights missed the change for one lock key in ten
    // to one in four (Xvfb, a client reading its socket directly). A lock
    // key is rare enough to pay the round trip; every other key reads the
    // kept lights, whose last change arrived long before.
    constexpr int32_t kCapital = 0x14, kNumLock = 0x90, kScrollLock = 0x91;
    if (virtualKey == kCapital || virtualKey == kNumLock || virtualKey == kScrollLock)
        return KeyboardLockState::instance().readFromServer();
    return KeyboardLockState::instance().read();
}

}  // namespace vlplatform

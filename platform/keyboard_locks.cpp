// Xlib stays in this translation unit: its macros (None, Bool, Status,
// Success) break other headers.
#include "platform/keyboard_locks.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <glog/logging.h>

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

}  // namespace

struct KeyboardLockState::Impl {
    std::unique_ptr<Display, DisplayCloser> display;
    Atom caps = 0;
    Atom num = 0;
    Atom scroll = 0;

    bool indicatorOn(Atom name) const {
        Bool on = False;
        // A keymap without this indicator leaves the lock off.
        if (!XkbGetNamedIndicator(display.get(), name, nullptr, &on, nullptr, nullptr)) return false;
        return on != False;
    }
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
    impl->caps = XInternAtom(display.get(), kCapsName, False);
    impl->num = XInternAtom(display.get(), kNumName, False);
    impl->scroll = XInternAtom(display.get(), kScrollName, False);
    impl->display = std::move(display);
    m_impl = std::move(impl);
}

KeyboardLockState::~KeyboardLockState() = default;

bool KeyboardLockState::hasDisplay() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_impl != nullptr;
}

LockToggles KeyboardLockState::read() {
    std::lock_guard<std::mutex> lock(m_mutex);
    LockToggles toggles;
    if (!m_impl) return toggles;
    toggles.capsLock = m_impl->indicatorOn(m_impl->caps);
    toggles.numLock = m_impl->indicatorOn(m_impl->num);
    toggles.scrollLock = m_impl->indicatorOn(m_impl->scroll);
    return toggles;
}

KeyboardLockState& KeyboardLockState::instance() {
    static KeyboardLockState state;
    return state;
}

LockToggles currentLockToggles() {
    return KeyboardLockState::instance().read();
}

}  // namespace vlplatform

/*
 * Drives a real X server from tests over connections of its own: one class changes lock modifiers,
 * the modifier map and indicator names, the other receives synthetic key events in a focused
 * window. Changes are followed by XSync, so the server has handled them when a call returns and
 * code on another connection can see them. What was changed is recorded in the Impl, and the
 * destructor uses that to put the server back. Without a display the methods fail or return
 * defaults, so callers should check connected() or ready() first.
 */
#include "xkb_driver.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <poll.h>

#include <chrono>

namespace vltest {

namespace {

// Asks the server by name and waits for the answer. An indicator the keyboard lacks makes the call
// return False, which reads as off.
bool lightOn(Display* display, const char* name) {
    Bool on = False;
    const Atom atom = XInternAtom(display, name, False);
    return XkbGetNamedIndicator(display, atom, nullptr, &on, nullptr, nullptr) && on;
}

}  // namespace

struct XkbDriver::Impl {
    Display* display = nullptr;
    // The modifier bit Num Lock is bound to, looked up at connection; while it is 0, lock()
    // refuses.
    unsigned numMask = 0;
    XModifierKeymap* savedModifiers = nullptr;  // set once the modifier map was changed
    bool namesSwapped = false;
    bool grabbed = false;

    // Passes `mask` as the bits to affect and either `mask` or 0 as their new values, so other
    // locked modifiers stay as they are.
    bool lock(unsigned mask, bool locked) {
        if (!display || mask == 0) return false;
        if (!XkbLockModifiers(display, XkbUseCoreKbd, mask, locked ? mask : 0)) return false;
        XSync(display, False);
        return true;
    }

    // Its own inverse: a second call restores the names, which the destructor relies on.
    bool swapNames() {
        XkbDescPtr desc = XkbGetMap(display, 0, XkbUseCoreKbd);
        if (!desc) return false;
        bool ok = XkbGetNames(display, XkbIndicatorNamesMask, desc) == Success;
        if (ok) {
            Atom* names = desc->names->indicators;
            const Atom caps = XInternAtom(display, "Caps Lock", False);
            const Atom num = XInternAtom(display, "Num Lock", False);
            for (int i = 0; i < XkbNumIndicators; ++i) {
                if (names[i] == caps) {
                    names[i] = num;
                } else if (names[i] == num) {
                    // The else matters: an entry just renamed to Num Lock must not be turned back
                    // in the same pass.
                    names[i] = caps;
                }
            }
            ok = XkbSetNames(display, XkbIndicatorNamesMask, 0, 0, desc);
            XSync(display, False);
        }
        XkbFreeKeyboard(desc, 0, True);
        return ok;
    }
};

XkbDriver::XkbDriver() : m_impl(std::make_unique<Impl>()) {
    m_impl->display = XOpenDisplay(nullptr);
    if (m_impl->display) m_impl->numMask = XkbKeysymToModifiers(m_impl->display, XK_Num_Lock);
}

XkbDriver::~XkbDriver() {
    Display* display = m_impl->display;
    if (!display) return;
    // Leave the server as the next test expects it.
    if (m_impl->grabbed) XUngrabServer(display);
    // Clears the locks while the changed modifier map is still in force, so that Mod3 is released
    // before Scroll Lock loses it.
    m_impl->lock(LockMask | m_impl->numMask | Mod3Mask, false);
    if (m_impl->namesSwapped) m_impl->swapNames();
    if (m_impl->savedModifiers) {
        XSetModifierMapping(display, m_impl->savedModifiers);
        XFreeModifiermap(m_impl->savedModifiers);
    }
    // Closing also sends the requests still buffered, including the restored modifier map.
    XCloseDisplay(display);
}

bool XkbDriver::connected() const { return m_impl->display != nullptr; }
bool XkbDriver::setCapsLock(bool locked) { return m_impl->lock(LockMask, locked); }
bool XkbDriver::setNumLock(bool locked) { return m_impl->lock(m_impl->numMask, locked); }

vlplatform::LockToggles XkbDriver::lightsByRoundTrip() const {
    vlplatform::LockToggles lights;
    if (!m_impl->display) return lights;
    lights.capsLock = lightOn(m_impl->display, "Caps Lock");
    lights.numLock = lightOn(m_impl->display, "Num Lock");
    lights.scrollLock = lightOn(m_impl->display, "Scroll Lock");
    return lights;
}

bool XkbDriver::mapScrollLockToMod3() {
    Display* display = m_impl->display;
    if (!display) return false;
    const KeyCode scrollLock = XKeysymToKeycode(display, XK_Scroll_Lock);
    if (scrollLock == 0) return false;
    XModifierKeymap* map = XGetModifierMapping(display);
    // A second, untouched copy, taken only once: a repeated call would otherwise save the already
    // changed map and lose the original.
    if (!m_impl->savedModifiers) m_impl->savedModifiers = XGetModifierMapping(display);
    // The insertion may return a new, larger map, so only the returned pointer may be used from
    // here on.
    map = XInsertModifiermapEntry(map, scrollLock, Mod3MapIndex);
    const bool ok = XSetModifierMapping(display, map) == MappingSuccess;
    XFreeModifiermap(map);
    XSync(display, False);
    return ok;
}

bool XkbDriver::swapCapsAndNumLightNames() {
    if (!m_impl->display || !m_impl->swapNames()) return false;
    // Toggled and not set, so after two swaps the destructor leaves the names alone.
    m_impl->namesSwapped = !m_impl->namesSwapped;
    return true;
}

struct FocusedKeyWindow::Impl {
    Display* display = nullptr;
    Window window = 0;

    // Takes events off the connection until one of `type` came; false after 10 s.
    bool waitFor(int type) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            // Empties Xlib's own queue before sleeping: an event already read from the socket
            // would not wake poll.
            while (XPending(display) > 0) {
                XEvent event;
                XNextEvent(display, &event);
                if (event.type == type) return true;
            }
            // Measured anew each round, so a stream of other events cannot stretch the ten
            // seconds.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd readable{ConnectionNumber(display), POLLIN, 0};
            poll(&readable, 1, static_cast<int>(left.count()));
        }
    }
};

FocusedKeyWindow::FocusedKeyWindow() : m_impl(std::make_unique<Impl>()) {
    Display* display = XOpenDisplay(nullptr);
    int event = 0, error = 0, major = 0, minor = 0;
    if (!display) return;
    if (!XTestQueryExtension(display, &event, &error, &major, &minor)) {
        XCloseDisplay(display);
        return;
    }
    // Stored only once XTest is known to be there, so ready() stays false without it.
    m_impl->display = display;
    m_impl->window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 64, 64, 0, 0, 0);
    // Selected before mapping, or the MapNotify waited for below could be missed.
    XSelectInput(display, m_impl->window, KeyPressMask | KeyReleaseMask | StructureNotifyMask);
    XMapRaised(display, m_impl->window);
    if (!m_impl->waitFor(MapNotify)) {
        XCloseDisplay(display);
        m_impl->display = nullptr;
        return;
    }
    // Only after the window is mapped, since X answers focus on an unviewable window with a
    // BadMatch error.
    XSetInputFocus(display, m_impl->window, RevertToPointerRoot, CurrentTime);
    XSync(display, False);
}

FocusedKeyWindow::~FocusedKeyWindow() {
    if (m_impl->display) XCloseDisplay(m_impl->display);  // the window goes with it
}

bool FocusedKeyWindow::ready() const { return m_impl->display != nullptr; }

// Takes an X keycode, not an evdev code. True means that an event of the wanted type arrived; its
// keycode is not compared.
bool FocusedKeyWindow::typeAndReceive(unsigned keycode, bool press) {
    if (!m_impl->display) return false;
    if (!XTestFakeKeyEvent(m_impl->display, keycode, press ? True : False, CurrentTime)) return false;
    XFlush(m_impl->display);
    return m_impl->waitFor(press ? KeyPress : KeyRelease);
}

// While the grab lasts, the server holds back requests from other connections. The flag makes
// repeated calls harmless and lets the destructor release a grab left open.
void XkbDriver::grabServer() {
    if (!m_impl->display || m_impl->grabbed) return;
    XGrabServer(m_impl->display);
    XSync(m_impl->display, False);
    m_impl->grabbed = true;
}

void XkbDriver::ungrabServer() {
    if (!m_impl->grabbed) return;
    XUngrabServer(m_impl->display);
    XSync(m_impl->display, False);
    m_impl->grabbed = false;
}

}  // namespace vltest

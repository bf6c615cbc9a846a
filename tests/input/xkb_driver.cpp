#include "xkb_driver.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace vltest {

struct XkbDriver::Impl {
    Display* display = nullptr;
    unsigned numMask = 0;

    bool lock(unsigned mask, bool locked) {
        if (!display || mask == 0) return false;
        if (!XkbLockModifiers(display, XkbUseCoreKbd, mask, locked ? mask : 0)) return false;
        XSync(display, False);
        return true;
    }
};

XkbDriver::XkbDriver() : m_impl(std::make_unique<Impl>()) {
    m_impl->display = XOpenDisplay(nullptr);
    if (m_impl->display) m_impl->numMask = XkbKeysymToModifiers(m_impl->display, XK_Num_Lock);
}

XkbDriver::~XkbDriver() {
    if (m_impl->display) {
        // Leave the server as the next test expects it.
        m_impl->lock(LockMask | m_impl->numMask, false);
        XCloseDisplay(m_impl->display);
    }
}

bool XkbDriver::connected() const { return m_impl->display != nullptr; }
bool XkbDriver::setCapsLock(bool locked) { return m_impl->lock(LockMask, locked); }
bool XkbDriver::setNumLock(bool locked) { return m_impl->lock(m_impl->numMask, locked); }

}  // namespace vltest

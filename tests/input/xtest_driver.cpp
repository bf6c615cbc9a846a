/*
 * Sends each key, button and motion as one XTEST request over a connection of its own and then
 * waits for the server with XSync, so a test can look at the server's state as soon as the call
 * returns. The display pointer carries the state: it is null when there is no server or no XTEST,
 * and the input calls then return false.
 */
#include "xtest_driver.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace vltest {

struct XTestDriver::Impl {
    Display* display = nullptr;
};

XTestDriver::XTestDriver() : m_impl(std::make_unique<Impl>()) {
    m_impl->display = XOpenDisplay(nullptr);
    int event = 0, error = 0, major = 0, minor = 0;
    // A server without XTEST counts as no server; the null also keeps the destructor from closing
    // the display twice.
    if (m_impl->display && !XTestQueryExtension(m_impl->display, &event, &error, &major, &minor)) {
        XCloseDisplay(m_impl->display);
        m_impl->display = nullptr;
    }
}

XTestDriver::~XTestDriver() {
    if (m_impl->display) XCloseDisplay(m_impl->display);
}

bool XTestDriver::connected() const { return m_impl->display != nullptr; }

bool XTestDriver::key(unsigned keycode, bool press) {
    if (!m_impl->display) return false;
    const bool ok = XTestFakeKeyEvent(m_impl->display, keycode, press ? True : False, CurrentTime);
    sync();
    return ok;
}

bool XTestDriver::button(unsigned button, bool press) {
    if (!m_impl->display) return false;
    const bool ok = XTestFakeButtonEvent(m_impl->display, button, press ? True : False, CurrentTime);
    sync();
    return ok;
}

bool XTestDriver::moveTo(int x, int y) {
    if (!m_impl->display) return false;
    // Screen -1 is the one the pointer is on.
    const bool ok = XTestFakeMotionEvent(m_impl->display, -1, x, y, CurrentTime);
    sync();
    return ok;
}

bool XTestDriver::moveBy(int dx, int dy) {
    if (!m_impl->display) return false;
    const bool ok = XTestFakeRelativeMotionEvent(m_impl->display, dx, dy, CurrentTime);
    sync();
    return ok;
}

bool XTestDriver::pointer(int* x, int* y) const {
    if (!m_impl->display) return false;
    Window root = 0, child = 0;
    int wx = 0, wy = 0;
    unsigned mask = 0;
    return XQueryPointer(m_impl->display, DefaultRootWindow(m_impl->display), &root, &child, x, y, &wx, &wy, &mask);
}

void XTestDriver::sync() {
    if (m_impl->display) XSync(m_impl->display, False);
}

}  // namespace vltest

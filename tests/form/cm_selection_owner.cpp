/*
 * Claims the compositing-manager selection of the default screen for a 1x1 window that is never
 * mapped. Claim, query and release go through one private connection; if it can't be opened,
 * owns() is false and the destructor does nothing.
 */
#include "cm_selection_owner.h"

#include <X11/Xlib.h>

#include <string>

namespace vltest {

struct CompositorSelectionOwner::Impl {
    Display* display = nullptr;
    Window window = 0;
    Atom selection = None;
};

CompositorSelectionOwner::CompositorSelectionOwner() : m_impl(std::make_unique<Impl>()) {
    m_impl->display = XOpenDisplay(nullptr);
    if (m_impl->display == nullptr) return;
    Display* d = m_impl->display;
    const std::string name = "_NET_WM_CM_S" + std::to_string(DefaultScreen(d));
    m_impl->selection = XInternAtom(d, name.c_str(), False);
    m_impl->window = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    XSetSelectionOwner(d, m_impl->selection, m_impl->window, CurrentTime);
    // Waits for the server to process the claim, so other clients see it once the constructor
    // returns.
    XSync(d, False);
}

CompositorSelectionOwner::~CompositorSelectionOwner() {
    if (m_impl->display == nullptr) return;
    XDestroyWindow(m_impl->display, m_impl->window);
    XSync(m_impl->display, False);
    XCloseDisplay(m_impl->display);
}

bool CompositorSelectionOwner::owns() const {
    return m_impl->display != nullptr &&
           XGetSelectionOwner(m_impl->display, m_impl->selection) == m_impl->window;
}

}  // namespace vltest

/*
 * Asks the X server, over a short-lived connection, whether the default screen's compositor
 * selection has an owner.
 */
#include "platform/x11_compositor.h"

#include <X11/Xlib.h>

#include <string>

namespace vlplatform {

Compositing x11Compositing() {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return Compositing::NoDisplay;
    // Screen 0 gives "_NET_WM_CM_S0".
    const std::string name = "_NET_WM_CM_S" + std::to_string(DefaultScreen(display));
    const Atom selection = XInternAtom(display, name.c_str(), False);
    // Only the owner's existence matters, so its window id is not kept.
    const bool owned = selection != None && XGetSelectionOwner(display, selection) != None;
    XCloseDisplay(display);
    return owned ? Compositing::Running : Compositing::NotRunning;
}

}  // namespace vlplatform

#include "platform/x11_embed.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>
#include <glog/logging.h>

#include <atomic>
#include <mutex>
#include <set>

namespace vlplatform {
namespace {

std::mutex g_mutex;
std::set<unsigned long> g_embedded;  // guarded by g_mutex
XErrorHandler g_previous = nullptr;  // guarded by g_mutex
bool g_installed = false;            // guarded by g_mutex
std::atomic<unsigned long> g_ignored{0};

int onXError(Display* display, XErrorEvent* ev) {
    XErrorHandler previous;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (g_embedded.count(ev->resourceid)) {
            g_ignored.fetch_add(1);
            char text[128] = {};
            XGetErrorText(display, ev->error_code, text, sizeof text);
            LOG(WARNING) << "[VIDEO_DRAW] X error on video window ignored: " << text
                         << " request=" << static_cast<int>(ev->request_code) << " window=0x" << std::hex
                         << ev->resourceid;
            return 0;
        }
        previous = g_previous;
    }
    return previous ? previous(display, ev) : 0;
}

void installErrorHandler() {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_installed) return;
    g_installed = true;
    g_previous = XSetErrorHandler(onXError);
}

}  // namespace

void initX11Threads() {
    static const bool done = [] { return XInitThreads() != 0; }();
    if (!done) LOG(WARNING) << "XInitThreads failed";
}

bool embedChildWindow(void* display, unsigned long child, unsigned long parent) {
    auto* dpy = static_cast<Display*>(display);
    if (!dpy || !child || !parent) return false;
    installErrorHandler();
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_embedded.insert(child);
    }
    XReparentWindow(dpy, child, parent, 0, 0);
    int eventBase = 0, errorBase = 0;
    const bool shape = XShapeQueryExtension(dpy, &eventBase, &errorBase);
    if (shape) {
        // No rectangles: the input region is empty, so the pointer passes
        // through the video to the widget (clicks, wheel, cursor shape).
        XShapeCombineRectangles(dpy, child, ShapeInput, 0, 0, nullptr, 0, ShapeSet, Unsorted);
    } else {
        LOG(WARNING) << "[VIDEO_DRAW] X server lacks SHAPE: the video window takes pointer input";
    }
    XMapWindow(dpy, child);
    XSync(dpy, False);
    return shape;
}

bool x11WindowSize(void* display, unsigned long window, int* width, int* height) {
    *width = *height = 0;
    auto* dpy = static_cast<Display*>(display);
    if (!dpy || !window) return false;
    Window root = 0;
    int x = 0, y = 0;
    unsigned int w = 0, h = 0, border = 0, depth = 0;
    if (!XGetGeometry(dpy, window, &root, &x, &y, &w, &h, &border, &depth)) return false;
    *width = static_cast<int>(w);
    *height = static_cast<int>(h);
    return true;
}

void x11ResizeWindow(void* display, unsigned long window, int width, int height) {
    auto* dpy = static_cast<Display*>(display);
    if (!dpy || !window || width <= 0 || height <= 0) return;
    XMoveResizeWindow(dpy, window, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height));
    XFlush(dpy);
}

int x11QueuedEvents(void* display) {
    auto* dpy = static_cast<Display*>(display);
    return dpy ? XEventsQueued(dpy, QueuedAfterReading) : 0;
}

void forgetEmbeddedWindow(unsigned long window) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_embedded.erase(window);
}

unsigned long embeddedWindowErrorCount() { return g_ignored.load(); }

}  // namespace vlplatform

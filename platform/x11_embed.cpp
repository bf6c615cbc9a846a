#include "platform/x11_embed.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>
#include <glog/logging.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>

namespace vlplatform {
namespace {

std::mutex g_mutex;
std::set<unsigned long> g_embedded;  // guarded by g_mutex
XErrorHandler g_previous = nullptr;  // guarded by g_mutex
bool g_installed = false;            // guarded by g_mutex
std::atomic<unsigned long> g_ignored{0};

// Windows a call of ours is asking about right now: their errors are counted
// for that call, whichever thread reads them off the connection.
struct Watched {
    int watchers = 0;
    unsigned errors = 0;
    unsigned char lastCode = 0;
};
std::map<unsigned long, Watched> g_watched;  // guarded by g_mutex

int onXError(Display* display, XErrorEvent* ev) {
    XErrorHandler previous;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        const auto watched = g_watched.find(ev->resourceid);
        if (watched != g_watched.end()) {
            ++watched->second.errors;
            watched->second.lastCode = ev->error_code;
            return 0;
        }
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

// Counts the X errors against one window while it lives: a window id that
// names no window (gone, or one that never was on this display) fails the
// call instead of ending the process through Xlib's default handler. The
// caller syncs the display before asking errors().
class ErrorWatch {
public:
    explicit ErrorWatch(unsigned long window) : m_window(window) {
        installErrorHandler();
        std::lock_guard<std::mutex> lock(g_mutex);
        Watched& w = g_watched[m_window];
        ++w.watchers;
        m_errorsBefore = w.errors;
    }
    ~ErrorWatch() {
        std::lock_guard<std::mutex> lock(g_mutex);
        const auto it = g_watched.find(m_window);
        if (it != g_watched.end() && --it->second.watchers == 0) g_watched.erase(it);
    }
    ErrorWatch(const ErrorWatch&) = delete;
    ErrorWatch& operator=(const ErrorWatch&) = delete;

    // Errors since the watch began, and the text of the last one.
    unsigned errors(Display* display, std::string* text) const {
        unsigned char code = 0;
        unsigned errors = 0;
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            const Watched& w = g_watched[m_window];
            errors = w.errors - m_errorsBefore;
            code = w.lastCode;
        }
        if (errors != 0 && text != nullptr) {
            char buffer[128] = {};
            XGetErrorText(display, code, buffer, sizeof buffer);
            *text = buffer;
        }
        return errors;
    }

private:
    const unsigned long m_window;
    unsigned m_errorsBefore = 0;
};

// The window's root and size, from the server; false when it is no window
// (the caller's ErrorWatch keeps the error from Xlib's handler).
bool queryGeometry(Display* dpy, Window window, Window* root, unsigned int* width, unsigned int* height) {
    int x = 0, y = 0;
    unsigned int border = 0, depth = 0;
    return XGetGeometry(dpy, window, root, &x, &y, width, height, &border, &depth) != 0;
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
    const ErrorWatch parentWatch(parent);
    XReparentWindow(dpy, child, parent, 0, 0);
    XSync(dpy, False);
    std::string error;
    if (parentWatch.errors(dpy, &error) != 0) {
        // Left unmapped: mapped outside the parent it would stand alone on
        // the screen.
        LOG(ERROR) << "[VIDEO_DRAW] the video window cannot go inside window 0x" << std::hex << parent << std::dec
                   << ": " << error;
        return false;
    }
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

bool detachChildWindow(void* display, unsigned long child) {
    auto* dpy = static_cast<Display*>(display);
    if (!dpy || !child) return false;
    const ErrorWatch watch(child);
    Window root = 0;
    unsigned int w = 0, h = 0;
    if (!queryGeometry(dpy, child, &root, &w, &h)) return false;
    // Unmapped first: reparenting a mapped window maps it again where it lands.
    XUnmapWindow(dpy, child);
    XReparentWindow(dpy, child, root, 0, 0);
    XSync(dpy, False);
    return watch.errors(dpy, nullptr) == 0;
}

void queueUnmapNotice(void* display, unsigned long window) {
    auto* dpy = static_cast<Display*>(display);
    if (!dpy || !window) return;
    XEvent ev{};
    ev.xunmap.type = UnmapNotify;
    ev.xunmap.send_event = True;
    ev.xunmap.display = dpy;
    ev.xunmap.event = window;
    ev.xunmap.window = window;
    ev.xunmap.from_configure = False;
    XPutBackEvent(dpy, &ev);
}

bool x11WindowSize(void* display, unsigned long window, int* width, int* height) {
    *width = *height = 0;
    auto* dpy = static_cast<Display*>(display);
    if (!dpy || !window) return false;
    const ErrorWatch watch(window);
    Window root = 0;
    unsigned int w = 0, h = 0;
    if (!queryGeometry(dpy, window, &root, &w, &h)) return false;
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

/*
 * Copies the top-left part of an X11 screen into a caller's BGRA buffer through a shared memory
 * segment; grab does so only after the server has reported damage on the root window. open builds
 * a State in full and hands it to m_state last, so the object is either closed or complete. grab
 * drains events until dirty is set, clears it, empties the server's damage region and leaves the
 * copy to grabNow, which neither reads nor changes dirty.
 */
#include "platform/capture/x11_screen_grab.h"

#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/damage.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace vlplatform {

struct X11ScreenGrab::State {
    xcb_connection_t* conn = nullptr;
    xcb_window_t root = 0;
    int screenWidth = 0;
    int screenHeight = 0;
    int width = 0;   // region asked for
    int height = 0;
    int grabWidth = 0;  // region clipped to the screen
    int grabHeight = 0;
    uint32_t bytesPerLine = 0;
    int shmId = -1;
    uint8_t* shmAddr = nullptr;
    xcb_shm_seg_t seg = 0;
    xcb_damage_damage_t damage = 0;
    uint8_t damageEvent = 0;
    bool dirty = true;  // the first grab is the current screen

    // Also cleans up a half-built State when open fails, so each handle is tested first. The
    // server's resources go before the connection that names them, and the flush sends those
    // requests. shmId is still set here only if open stopped before marking the segment for
    // removal.
    ~State() {
        if (conn) {
            if (seg) xcb_shm_detach(conn, seg);
            if (damage) xcb_damage_destroy(conn, damage);
            xcb_flush(conn);
            xcb_disconnect(conn);
        }
        if (shmAddr) shmdt(shmAddr);
        if (shmId >= 0) shmctl(shmId, IPC_RMID, nullptr);
    }
};

X11ScreenGrab::X11ScreenGrab() = default;
X11ScreenGrab::~X11ScreenGrab() = default;

bool X11ScreenGrab::isOpen() const { return m_state != nullptr; }

bool X11ScreenGrab::open(int width, int height, const std::string& display, std::string* error) {
    m_state.reset();
    auto fail = [&](const std::string& why) {
        if (error) *error = why;
        return false;
    };
    if (width <= 0 || height <= 0) return fail("empty region");
    auto s = std::make_unique<State>();
    int screenNumber = 0;
    s->conn = xcb_connect(display.empty() ? nullptr : display.c_str(), &screenNumber);
    if (!s->conn || xcb_connection_has_error(s->conn)) return fail("no X display");
    const xcb_setup_t* setup = xcb_get_setup(s->conn);
    // The first screen, whatever the display string's default screen is.
    xcb_screen_t* screen = xcb_setup_roots_iterator(setup).data;
    if (!screen) return fail("no screen");
    s->root = screen->root;
    s->screenWidth = screen->width_in_pixels;
    s->screenHeight = screen->height_in_pixels;

    // BGRA out means a 32-bit-per-pixel ZPixmap of the root's depth.
    int bitsPerPixel = 0;
    int scanlinePad = 32;
    for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem; xcb_format_next(&it)) {
        if (it.data->depth == screen->root_depth) {
            bitsPerPixel = it.data->bits_per_pixel;
            scanlinePad = it.data->scanline_pad;
        }
    }
    // Stays 0 if no format matches the root's depth, which is refused here too. Depth 24 usually
    // comes with 32 bits per pixel.
    if (bitsPerPixel != 32) return fail("screen is not 32 bits per pixel");

    const xcb_query_extension_reply_t* shmExt = xcb_get_extension_data(s->conn, &xcb_shm_id);
    if (!shmExt || !shmExt->present) return fail("no MIT-SHM");
    const xcb_query_extension_reply_t* damageExt =
        xcb_get_extension_data(s->conn, &xcb_damage_id);
    if (!damageExt || !damageExt->present) return fail("no DAMAGE");
    free(xcb_damage_query_version_reply(
        s->conn, xcb_damage_query_version(s->conn, XCB_DAMAGE_MAJOR_VERSION, XCB_DAMAGE_MINOR_VERSION),
        nullptr));
    s->damageEvent = damageExt->first_event + XCB_DAMAGE_NOTIFY;
    s->damage = xcb_generate_id(s->conn);
    // At this level the server reports once when the damage region stops being empty, then stays
    // silent until grab subtracts the damage.
    xcb_damage_create(s->conn, s->damage, s->root, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);

    s->width = width;
    s->height = height;
    s->grabWidth = std::min(width, s->screenWidth);
    s->grabHeight = std::min(height, s->screenHeight);
    const uint32_t padBytes = static_cast<uint32_t>(scanlinePad / 8);
    // Rounds the row up to the server's scanline unit: with a 64-bit pad, 1365 pixels take 5460
    // bytes and become 5464.
    s->bytesPerLine = (uint32_t(s->grabWidth) * 4 + padBytes - 1) / padBytes * padBytes;
    const size_t segBytes = size_t(s->bytesPerLine) * s->grabHeight;
    s->shmId = shmget(IPC_PRIVATE, segBytes, IPC_CREAT | 0600);
    if (s->shmId < 0) return fail("shmget failed");
    void* addr = shmat(s->shmId, nullptr, 0);
    if (addr == reinterpret_cast<void*>(-1)) return fail("shmat failed");
    s->shmAddr = static_cast<uint8_t*>(addr);
    s->seg = xcb_generate_id(s->conn);
    // The check waits for the server's answer, so its attach is settled before the id is marked
    // for removal.
    xcb_generic_error_t* err =
        xcb_request_check(s->conn, xcb_shm_attach_checked(s->conn, s->seg, s->shmId, 0));
    // Marked for removal now: the segment goes when both sides detach, even
    // if this process dies.
    shmctl(s->shmId, IPC_RMID, nullptr);
    s->shmId = -1;
    if (err) {
        free(err);
        // Nothing is attached on the server, so the destructor must not detach it.
        s->seg = 0;
        return fail("MIT-SHM attach refused (remote display?)");
    }
    xcb_flush(s->conn);
    m_state = std::move(s);
    return true;
}

X11ScreenGrab::Result X11ScreenGrab::grabNow(uint8_t* out, size_t outBytes) {
    State* s = m_state.get();
    if (!s) return Result::Failed;
    // The size is that of the region asked for, not the clipped one: 1920 x 1080 needs 8294400
    // bytes even on a smaller screen.
    if (outBytes < size_t(s->width) * s->height * 4) return Result::Failed;
    xcb_shm_get_image_reply_t* reply = xcb_shm_get_image_reply(
        s->conn,
        xcb_shm_get_image(s->conn, s->root, 0, 0, uint16_t(s->grabWidth), uint16_t(s->grabHeight),
                          ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, s->seg, 0),
        nullptr);
    if (!reply) return Result::Failed;
    free(reply);
    const size_t outStride = size_t(s->width) * 4;
    // Only a clipped region leaves pixels that the row copies below don't reach.
    if (s->grabWidth < s->width || s->grabHeight < s->height) std::memset(out, 0, outStride * s->height);
    for (int y = 0; y < s->grabHeight; ++y) {
        std::memcpy(out + outStride * y, s->shmAddr + size_t(s->bytesPerLine) * y,
                    size_t(s->grabWidth) * 4);
    }
    return Result::Frame;
}

X11ScreenGrab::Result X11ScreenGrab::grab(uint8_t* out, size_t outBytes, int timeoutMs) {
    State* s = m_state.get();
    if (!s) return Result::Failed;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // Events already queued inside xcb wouldn't wake poll, so the queue is emptied before each
        // wait.
        while (xcb_generic_event_t* ev = xcb_poll_for_event(s->conn)) {
            if ((ev->response_type & 0x7f) == s->damageEvent) s->dirty = true;
            free(ev);
        }
        if (xcb_connection_has_error(s->conn)) return Result::Failed;
        if (s->dirty) break;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) return Result::Timeout;
        pollfd pfd{xcb_get_file_descriptor(s->conn), POLLIN, 0};
        // poll's result isn't needed: the loop reads events again and measures the remaining time,
        // whether data, a signal or the timeout ended the wait.
        poll(&pfd, 1, static_cast<int>(left));
    }
    s->dirty = false;
    // Re-arm before reading, so a change during the read reports again.
    xcb_damage_subtract(s->conn, s->damage, XCB_NONE, XCB_NONE);
    return grabNow(out, outBytes);
}

}  // namespace vlplatform

/*
 * Opens a separate xcb connection, selects Expose on the given window and lets a socket notifier
 * call drain whenever the connection has data. The connection is stored only after every setup
 * step has succeeded, so a failed constructor leaves an inactive object that never calls back.
 */
#include "platform/window_expose_watch.h"

#include <glog/logging.h>
#include <xcb/xcb.h>

#include <QCoreApplication>
#include <QSocketNotifier>

#include <cstdlib>

namespace vlplatform {

struct WindowExposeWatch::Impl {
    xcb_connection_t* connection = nullptr;
    std::unique_ptr<QSocketNotifier> notifier;
    std::function<void()> onExposed;

    // Empties the queue before calling onExposed, so several finished series read in one pass
    // cause one call. The 0x7f mask drops the bit that marks events sent by another client.
    void drain() {
        bool exposed = false;
        while (xcb_generic_event_t* ev = xcb_poll_for_event(connection)) {
            // Only the last Expose of a series has count 0.
            if ((ev->response_type & 0x7f) == XCB_EXPOSE && reinterpret_cast<xcb_expose_event_t*>(ev)->count == 0)
                exposed = true;
            std::free(ev);
        }
        if (xcb_connection_has_error(connection)) {
            LOG(WARNING) << "[VIDEO_DRAW] expose watch: X connection lost";
            // A closed socket stays readable, so an enabled notifier would fire again and again.
            notifier->setEnabled(false);
        }
        if (exposed && onExposed) onExposed();
    }
};

WindowExposeWatch::WindowExposeWatch(uint32_t window, std::function<void()> onExposed)
    : m_impl(std::make_unique<Impl>()) {
    m_impl->onExposed = std::move(onExposed);
    if (window == 0 || QCoreApplication::instance() == nullptr) return;
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (c == nullptr || xcb_connection_has_error(c)) {
        if (c) xcb_disconnect(c);
        LOG(WARNING) << "[VIDEO_DRAW] expose watch: no X display";
        return;
    }
    const uint32_t mask = XCB_EVENT_MASK_EXPOSURE;
    // The checked request waits for the server's answer, so a bad window id is reported here and
    // not later among the events.
    xcb_generic_error_t* error =
        xcb_request_check(c, xcb_change_window_attributes_checked(c, window, XCB_CW_EVENT_MASK, &mask));
    if (error != nullptr) {
        LOG(WARNING) << "[VIDEO_DRAW] expose watch: window 0x" << std::hex << window << std::dec
                     << " refused, error " << static_cast<int>(error->error_code);
        std::free(error);
        xcb_disconnect(c);
        return;
    }
    m_impl->connection = c;
    m_impl->notifier = std::make_unique<QSocketNotifier>(xcb_get_file_descriptor(c), QSocketNotifier::Read);
    Impl* impl = m_impl.get();
    QObject::connect(m_impl->notifier.get(), &QSocketNotifier::activated, [impl] { impl->drain(); });
}

WindowExposeWatch::~WindowExposeWatch() {
    // The notifier goes first because disconnecting closes the descriptor it watches.
    m_impl->notifier.reset();
    if (m_impl->connection) xcb_disconnect(m_impl->connection);
}

bool WindowExposeWatch::active() const { return m_impl->connection != nullptr; }

}  // namespace vlplatform

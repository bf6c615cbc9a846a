/*
 * Changes a window's keep-above state or its place in the stack with plain xcb requests on the
 * caller's connection. The state change first asks the server about the window, which shows both
 * that it exists and whether it is mapped; the map state then picks the route, rewriting the
 * property or messaging the root. Restacking is a single checked request whose error decides the
 * result.
 */
#include "platform/x11_stacking.h"

#include <glog/logging.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace vlplatform {
namespace {

// xcb allocates replies with malloc, so they must be released with free, not delete.
struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeDeleter>;

// Waits one round trip per name. With only_if_exists at 0 the server creates a missing atom, so
// XCB_ATOM_NONE comes back only when the request itself fails.
xcb_atom_t internAtom(xcb_connection_t* c, const char* name) {
    const Reply<xcb_intern_atom_reply_t> reply(
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr));
    return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

}  // namespace

bool x11KeepAbove(xcb_connection_t* c, uint32_t window, bool above) {
    if (c == nullptr || window == 0) return false;
    // Errors are taken here, not left for the connection's owner to report.
    xcb_generic_error_t* attributesError = nullptr;
    xcb_generic_error_t* geometryError = nullptr;
    const Reply<xcb_get_window_attributes_reply_t> attributes(
        xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), &attributesError));
    const Reply<xcb_get_geometry_reply_t> geometry(
        xcb_get_geometry_reply(c, xcb_get_geometry(c, window), &geometryError));
    std::free(attributesError);
    std::free(geometryError);
    if (!attributes || !geometry) {
        LOG(WARNING) << "[WINDOW] keep above: window 0x" << std::hex << window << " is no window";
        return false;
    }
    const xcb_atom_t state = internAtom(c, "_NET_WM_STATE");
    const xcb_atom_t stateAbove = internAtom(c, "_NET_WM_STATE_ABOVE");
    if (state == XCB_ATOM_NONE || stateAbove == XCB_ATOM_NONE) return false;
    if (attributes->map_state == XCB_MAP_STATE_UNMAPPED) {
        // Withdrawn: the property is the client's to set (EWMH), merged with
        // what else it holds (Qt keeps its own states there).
        const Reply<xcb_get_property_reply_t> property(
            xcb_get_property_reply(c, xcb_get_property(c, 0, window, state, XCB_ATOM_ATOM, 0, 1024), nullptr));
        std::vector<xcb_atom_t> atoms;
        if (property && property->format == 32 && property->type == XCB_ATOM_ATOM) {
            const auto* values = static_cast<const xcb_atom_t*>(xcb_get_property_value(property.get()));
            // The length is in bytes and an atom takes 4, so a 12-byte value gives 3 atoms.
            atoms.assign(values, values + xcb_get_property_value_length(property.get()) / 4);
        }
        // All copies go before one is added back, so repeated calls leave a single entry: {A,
        // above} stays {A, above} when adding and becomes {A} when removing.
        atoms.erase(std::remove(atoms.begin(), atoms.end(), stateAbove), atoms.end());
        if (above) atoms.push_back(stateAbove);
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, state, XCB_ATOM_ATOM, 32,
                            static_cast<uint32_t>(atoms.size()), atoms.data());
    } else {
        xcb_client_message_event_t ev{};
        ev.response_type = XCB_CLIENT_MESSAGE;
        ev.format = 32;
        ev.window = window;
        ev.type = state;
        ev.data.data32[0] = above ? 1 : 0;  // _NET_WM_STATE_ADD / _REMOVE
        ev.data.data32[1] = stateAbove;
        ev.data.data32[2] = 0;
        ev.data.data32[3] = 1;  // from an application
        // A window manager selects substructure redirection on the root, so the event goes there
        // and names its target in ev.window.
        xcb_send_event(c, 0, geometry->root,
                       XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                       reinterpret_cast<const char*>(&ev));
    }
    xcb_flush(c);
    return true;
}

bool x11StackAbove(xcb_connection_t* c, uint32_t window, uint32_t sibling) {
    if (c == nullptr || window == 0 || sibling == 0) return false;
    const uint32_t values[] = {sibling, XCB_STACK_MODE_ABOVE};
    // The checked form waits for the server's verdict, so a refusal comes back here instead of in
    // the connection's event queue.
    xcb_generic_error_t* error = xcb_request_check(
        c, xcb_configure_window_checked(c, window, XCB_CONFIG_WINDOW_SIBLING | XCB_CONFIG_WINDOW_STACK_MODE, values));
    if (error != nullptr) {
        // BadMatch under a window manager: the two are inside frames of its own.
        std::free(error);
        return false;
    }
    return true;
}

}  // namespace vlplatform

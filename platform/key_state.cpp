/*
 * Tells whether a key is held by reading the X server's key map. A virtual key is translated in
 * two steps: keysymsFor() lists its keysyms, then keycodesFor() finds the keycodes carrying them
 * in the keyboard mapping, and one set bit among those keycodes is enough. The connection and
 * mapping sit in a single process-wide XKeyState, which ensure() fills at the first query that
 * needs it and which is then reused.
 */
#include "platform/key_state.h"

#include <glog/logging.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <mutex>
#include <vector>

namespace vlplatform {

namespace {

// X keysyms (X11/keysymdef.h) for the virtual keys.
std::vector<uint32_t> keysymsFor(int32_t vk) {
    // The generic codes list both sides, so either Shift key satisfies kVkShift, while the left
    // and right codes match one side only.
    switch (vk) {
        case kVkShift: return {0xffe1, 0xffe2};
        case kVkControl: return {0xffe3, 0xffe4};
        case kVkMenu: return {0xffe9, 0xffea, 0xfe03};  // Alt_L, Alt_R, ISO_Level3_Shift (AltGr)
        case kVkLShift: return {0xffe1};
        case kVkRShift: return {0xffe2};
        case kVkLControl: return {0xffe3};
        case kVkRControl: return {0xffe4};
        case kVkLMenu: return {0xffe9};
        case kVkRMenu: return {0xffea, 0xfe03};
        case kVkEscape: return {0xff1b};
        case kVkF4: return {0xffc1};
        default: break;
    }
    // For digits and capital letters the virtual-key code, the ASCII code and the keysym are the
    // same number, so no table is needed: 'A' (0x41) gives 0x41 and 0x61.
    if ((vk >= '0' && vk <= '9') || (vk >= 'A' && vk <= 'Z')) {
        // Letters: both cases, since the mapping may list either first.
        if (vk >= 'A') return {static_cast<uint32_t>(vk), static_cast<uint32_t>(vk + 32)};
        return {static_cast<uint32_t>(vk)};
    }
    return {};
}

// The methods do not lock. The caller holds the mutex from ensure() until it has finished with the
// connection.
struct XKeyState {
    std::mutex mutex;  // the key-state lock
    xcb_connection_t* connection = nullptr;  // guarded by mutex
    bool failed = false;                     // guarded by mutex
    uint8_t minKeycode = 0;                  // guarded by mutex
    int keysymsPerKeycode = 0;               // guarded by mutex
    std::vector<uint32_t> keysyms;           // guarded by mutex: the whole mapping

    // Opens the connection and reads the mapping once (mutex held).
    bool ensure() {
        if (connection != nullptr) return true;
        // A failure is remembered, so later queries neither reconnect nor repeat the warning.
        if (failed) return false;
        int screen = 0;
        xcb_connection_t* c = xcb_connect(nullptr, &screen);
        // xcb_connect() reports failure through an error state on a non-null object, which still
        // has to be disconnected.
        if (c == nullptr || xcb_connection_has_error(c)) {
            if (c) xcb_disconnect(c);
            failed = true;
            LOG(WARNING) << "key state: no X display, physical keys read as up";
            return false;
        }
        const xcb_setup_t* setup = xcb_get_setup(c);
        minKeycode = setup->min_keycode;
        const uint8_t count = static_cast<uint8_t>(setup->max_keycode - setup->min_keycode + 1);
        xcb_get_keyboard_mapping_reply_t* reply =
            xcb_get_keyboard_mapping_reply(c, xcb_get_keyboard_mapping(c, setup->min_keycode, count), nullptr);
        if (reply == nullptr) {
            xcb_disconnect(c);
            failed = true;
            LOG(WARNING) << "key state: keyboard mapping unavailable, physical keys read as up";
            return false;
        }
        keysymsPerKeycode = reply->keysyms_per_keycode;
        const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply);
        // The keysyms point into the reply, so they are copied before it is freed.
        keysyms.assign(syms, syms + xcb_get_keyboard_mapping_keysyms_length(reply));
        std::free(reply);
        // Set last, because a non-null connection is what marks the mapping as ready.
        connection = c;
        return true;
    }

    std::vector<uint8_t> keycodesFor(const std::vector<uint32_t>& wanted) const {
        std::vector<uint8_t> out;
        if (keysymsPerKeycode <= 0) return out;
        const size_t perCode = static_cast<size_t>(keysymsPerKeycode);
        for (size_t i = 0; i < keysyms.size(); ++i) {
            for (uint32_t sym : wanted) {
                if (keysyms[i] == sym) {
                    // The mapping is one flat list with perCode entries per keycode. With
                    // minKeycode 8 and perCode 7, index 15 belongs to keycode 8 + 2 = 10.
                    out.push_back(static_cast<uint8_t>(minKeycode + i / perCode));
                    break;
                }
            }
        }
        return out;
    }
};

XKeyState& state() {
    static XKeyState* s = new XKeyState;  // lives until process exit
    return *s;
}

}  // namespace

bool isKeyPhysicallyDown(int32_t virtualKey) {
    const std::vector<uint32_t> wanted = keysymsFor(virtualKey);
    // Checked before the lock, so an unknown key never opens a connection.
    if (wanted.empty()) return false;
    XKeyState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.ensure()) return false;
    const std::vector<uint8_t> codes = s.keycodesFor(wanted);
    if (codes.empty()) return false;
    xcb_query_keymap_reply_t* reply = xcb_query_keymap_reply(s.connection, xcb_query_keymap(s.connection), nullptr);
    if (reply == nullptr) return false;
    bool down = false;
    for (uint8_t code : codes) {
        // The key map holds one bit per keycode, lowest bit first: keycode 64 is bit 0 of byte 8.
        if (reply->keys[code / 8] & (1u << (code % 8))) {
            down = true;
            break;
        }
    }
    std::free(reply);
    return down;
}

}  // namespace vlplatform

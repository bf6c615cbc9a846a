/*
 * Sets detectable auto-repeat through XKB's per-client flags on Qt's xcb connection, and takes the
 * server's reply as the proof of success.
 */
#include "input/x11_autorepeat.h"

#include <QX11Info>

#include <glog/logging.h>

#include <xcb/xcb.h>
// xkb.h names a member `explicit`, a C++ keyword.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit

#include <cstdlib>

namespace vlinput {

bool setDetectableAutoRepeat(bool on) {
    if (!QX11Info::isPlatformX11() || !QX11Info::connection()) return false;
    xcb_connection_t* c = QX11Info::connection();
    const uint32_t flag = XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT;
    xcb_xkb_per_client_flags_reply_t* reply = xcb_xkb_per_client_flags_reply(
        c, xcb_xkb_per_client_flags(c, XCB_XKB_ID_USE_CORE_KBD, flag, on ? flag : 0, 0, 0, 0), nullptr);
    // A null reply counts as failure. Comparing with `on` covers both directions: for on = false,
    // a value without the flag gives false == false.
    const bool ok = reply && (reply->supported & flag) && (((reply->value & flag) != 0) == on);
    free(reply);
    if (!ok) LOG(WARNING) << "XKB detectable auto-repeat could not be " << (on ? "enabled" : "disabled");
    return ok;
}

}  // namespace vlinput

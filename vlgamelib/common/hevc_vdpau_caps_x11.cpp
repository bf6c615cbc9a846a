// VDPAU's HEVC Main 4:4:4 capability on the X display. Xlib's macros stay
// in this unit.
#include <X11/Xlib.h>
#include <glog/logging.h>
#include <vdpau/vdpau.h>
#include <vdpau/vdpau_x11.h>

#include "common/hevc_d3d11va_caps.h"

namespace video_decode_caps {

// Uses an X connection of its own, opened and closed within the call. Without a display, a VDPAU
// device or the query function the answer is 0.
uint16_t probeVdpauHevc444() {
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        LOG(INFO) << "[VIDEO_DEC][CAPS] VDPAU probe: no X display";
        return 0;
    }
    VdpDevice device = VDP_INVALID_HANDLE;
    VdpGetProcAddress* getProc = nullptr;
    const VdpStatus st = vdp_device_create_x11(display, DefaultScreen(display), &device, &getProc);
    if (st != VDP_STATUS_OK || !getProc) {
        LOG(INFO) << "[VIDEO_DEC][CAPS] VDPAU probe: vdp_device_create_x11 failed status=" << st;
        XCloseDisplay(display);
        return 0;
    }
    uint16_t word = 0;
    void* fn = nullptr;
    void* destroyFn = nullptr;
    // Fetched before the query so that the device can be released whatever the query answers.
    getProc(device, VDP_FUNC_ID_DEVICE_DESTROY, &destroyFn);
    if (getProc(device, VDP_FUNC_ID_DECODER_QUERY_CAPABILITIES, &fn) == VDP_STATUS_OK && fn) {
        VdpBool supported = VDP_FALSE;
        uint32_t maxLevel = 0, maxMacroblocks = 0, maxWidth = 0, maxHeight = 0;
        const VdpStatus q = reinterpret_cast<VdpDecoderQueryCapabilities*>(fn)(
            device, VDP_DECODER_PROFILE_HEVC_MAIN_444, &supported, &maxLevel, &maxMacroblocks, &maxWidth, &maxHeight);
        // The call's status only says that the question was answered; the decoder's yes or no is
        // in `supported`.
        const bool ok = q == VDP_STATUS_OK && supported;
        LOG(INFO) << "[VIDEO_DEC][CAPS] VDPAU HEVC_Main_444 query status=" << q << " ok=" << (ok ? 1 : 0);
        if (ok) word = kHevc444Cap;
    }
    // The device was created on this X connection, so it goes before the connection is closed.
    if (destroyFn) reinterpret_cast<VdpDeviceDestroy*>(destroyFn)(device);
    XCloseDisplay(display);
    return word;
}

}  // namespace video_decode_caps

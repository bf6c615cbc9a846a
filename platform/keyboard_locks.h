// The toggle state of Caps Lock, Num Lock and Scroll Lock, as the low bit of
// GetKeyState gives it on Windows, read from the X server's keyboard (XKB)
// indicators.
//
// The key messages tell the remote machine which locks are on, so that its
// keyboard state follows the local one. A client without an X display (the
// offscreen platform, a Wayland session without Xwayland) reads every lock
// as off, which is what the host assumes when it is not told.
//
// Threads: any. The X connection is this object's own, so it never races
// Qt's; m_mutex serialises its use.
#pragma once

#include <memory>
#include <mutex>

#include "platform/input_records.h"

namespace vlplatform {

class KeyboardLockState {
public:
    // Opens its own connection to `displayName` (null: $DISPLAY). Without a
    // display, or on a server without XKB, every lock reads off; that is
    // logged once here.
    explicit KeyboardLockState(const char* displayName = nullptr);
    ~KeyboardLockState();
    KeyboardLockState(const KeyboardLockState&) = delete;
    KeyboardLockState& operator=(const KeyboardLockState&) = delete;

    bool hasDisplay() const;

    // The current toggles; a round trip to the X server, so a lock changed
    // by anyone a moment ago shows.
    LockToggles read();

    // The process's reader on $DISPLAY, connected at first use.
    static KeyboardLockState& instance();

private:
    struct Impl;
    mutable std::mutex m_mutex;
    std::unique_ptr<Impl> m_impl;  // guarded by m_mutex; null without a display
};

// KeyboardLockState::instance().read(): the provider the key messages use.
LockToggles currentLockToggles();

}  // namespace vlplatform

// The toggle state of Caps Lock, Num Lock and Scroll Lock, as the low bit of
// GetKeyState gives it on Windows, read from the X server's keyboard (XKB)
// indicators.
//
// The key messages tell the remote machine which locks are on, so that its
// keyboard state follows the local one. A client without an X display (the
// offscreen platform, a Wayland session without Xwayland) reads every lock
// as off, which is what the host assumes when it is not told.
//
// Every key message carries the locks, so a read must not wait on the X
// server: a round trip costs half a millisecond and, with a stream playing,
// up to 18 ms at the 99th percentile. The object asks the server once
// when it connects and from then on keeps the indicators from the XKB events
// the server sends on its connection whenever a light changes, whoever
// changed it (this client, another client, another keyboard). A read takes
// in the events that have arrived, without writing or waiting, so it shows
// every change the server has already sent. Only a lock key's own message
// asks the server (lockTogglesWithKey).
//
// Threads: any. The X connection is this object's own, so it never races
// Qt's; m_mutex serialises its use and guards the kept indicators. No thread
// of its own: the reader of the lock keys (the UI thread, for key messages)
// takes the events in.
#pragma once

#include <cstdint>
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

    // The current toggles, without a round trip: the indicators as of the
    // last change the server has sent. Only a new keymap or renamed
    // indicators (another keyboard taking over, setxkbmap) make the next
    // read ask the server again, since the lights may have moved.
    LockToggles read();

    // The toggles from the server itself (one round trip), for the message
    // of a lock key, whose own change may not have arrived yet.
    LockToggles readFromServer();

    // The process's reader on $DISPLAY, connected at first use.
    static KeyboardLockState& instance();

private:
    struct Impl;
    mutable std::mutex m_mutex;
    std::unique_ptr<Impl> m_impl;  // guarded by m_mutex (its connection and indicators); null without a display
};

// KeyboardLockState::instance().read(): the lock keys as last reported.
LockToggles currentLockToggles();

// The toggles to send with the key message of `virtualKey` (0: none): the
// kept state, or the server's for Caps Lock (0x14), Num Lock (0x90) and
// Scroll Lock (0x91), whose message must show the change the key made. The
// provider the key messages use.
LockToggles lockTogglesWithKey(int32_t virtualKey);

}  // namespace vlplatform

// Other clients of the test's X server. XkbDriver plays the user's keyboard:
// it locks and unlocks modifiers through XKB and so drives the lock
// indicators, and reads the indicators back with a round trip each, the way
// the lock keys used to be read for every key message. FocusedKeyWindow
// receives keys as an application window does.
// Xlib stays in xkb_driver.cpp: its macros break the protobuf headers.
#pragma once

#include <memory>

#include "platform/input_records.h"

namespace vltest {

class XkbDriver {
public:
    XkbDriver();  // connects to $DISPLAY
    ~XkbDriver();  // leaves the server as it found it
    bool connected() const;
    // Lock (true) or unlock Caps Lock / Num Lock; false when XKB refused.
    bool setCapsLock(bool locked);
    bool setNumLock(bool locked);

    // The three lights as the server shows them now: XkbGetNamedIndicator
    // for "Caps Lock", "Num Lock" and "Scroll Lock", one round trip each.
    vlplatform::LockToggles lightsByRoundTrip() const;

    // Puts Scroll_Lock on Mod3. Xvfb's keymap leaves it off every modifier,
    // so its key locks nothing and the Scroll Lock light never comes on.
    bool mapScrollLockToMod3();

    // Swaps the names of the Caps Lock and Num Lock lights, as a new keymap
    // that numbers its lights otherwise would: the Lock modifier then lights
    // "Num Lock".
    bool swapCapsAndNumLightNames();

    // Holds the server for this client alone (XGrabServer) until ungrabbed
    // or destroyed: a request of any other client waits meanwhile.
    void grabServer();
    void ungrabServer();

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

// A window of another client that holds the keyboard focus and types into
// itself through XTEST, taking each key off its own socket the moment it
// arrives: the soonest any client (Qt's among them) can act on a key.
class FocusedKeyWindow {
public:
    FocusedKeyWindow();  // connects to $DISPLAY, shows the window and focuses it
    ~FocusedKeyWindow();
    bool ready() const;
    // One key transition; true once the window has received it (at most 10 s).
    bool typeAndReceive(unsigned keycode, bool press);

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace vltest

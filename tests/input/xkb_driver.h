// Another client of the test's X server, as the user's keyboard would be: it
// locks and unlocks modifiers through XKB and so drives the lock indicators.
// Xlib stays in xkb_driver.cpp: its macros break the protobuf headers.
#pragma once

#include <memory>

namespace vltest {

class XkbDriver {
public:
    XkbDriver();  // connects to $DISPLAY
    ~XkbDriver();
    bool connected() const;
    // Lock (true) or unlock Caps Lock / Num Lock; false when XKB refused.
    bool setCapsLock(bool locked);
    bool setNumLock(bool locked);

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace vltest

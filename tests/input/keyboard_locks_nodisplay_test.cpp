// The lock keys without an X display: every lock reads off, as the host
// assumes when it is not told.
#include "platform/keyboard_locks.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace {

TEST(KeyboardLocksWithoutDisplay, EveryLockReadsOffAndSaysWhy) {
    vltest::LogCapture log;
    // A display number no server listens on.
    vlplatform::KeyboardLockState state(":4095");
    EXPECT_FALSE(state.hasDisplay());
    const vlplatform::LockToggles toggles = state.read();
    EXPECT_FALSE(toggles.capsLock);
    EXPECT_FALSE(toggles.numLock);
    EXPECT_FALSE(toggles.scrollLock);
    EXPECT_TRUE(log.contains("keyboard locks: no X display, lock keys read as off"));
}

}  // namespace

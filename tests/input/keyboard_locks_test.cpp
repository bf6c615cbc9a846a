// The lock keys' toggle state from a real X server (Xvfb): a lock changed
// through XKB by another client shows in the next read and in the key
// message the host is sent.
#include "platform/keyboard_locks.h"

#include <gtest/gtest.h>

#include "signal/input_builders.h"
#include "xkb_driver.h"

namespace {

class XkbLocks : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_keyboard.connected()) << "needs an X server (run under xvfb-run)"; }

    vltest::XkbDriver m_keyboard;
};

TEST_F(XkbLocks, CapsLockLockedThroughXkbShowsInTheStateAndTheKeyMessage) {
    vlplatform::KeyboardLockState state;
    ASSERT_TRUE(state.hasDisplay());
    EXPECT_FALSE(state.read().capsLock);

    ASSERT_TRUE(m_keyboard.setCapsLock(true));
    const vlplatform::LockToggles on = state.read();
    EXPECT_TRUE(on.capsLock);
    EXPECT_FALSE(on.numLock);
    EXPECT_FALSE(on.scrollLock);
    // The process-wide reader the key messages use sees it too.
    const auto msg = vlsignal::makeKeyEvent(0x57, true, vlplatform::currentLockToggles());
    EXPECT_TRUE(msg.caps_lock_state());
    EXPECT_FALSE(msg.num_lock_state());

    ASSERT_TRUE(m_keyboard.setCapsLock(false));
    EXPECT_FALSE(state.read().capsLock);
    EXPECT_FALSE(vlsignal::makeKeyEvent(0x57, true, vlplatform::currentLockToggles()).caps_lock_state());
}

TEST_F(XkbLocks, NumLockIsReadApartFromCapsLock) {
    vlplatform::KeyboardLockState state;
    ASSERT_TRUE(m_keyboard.setNumLock(true));
    const vlplatform::LockToggles toggles = state.read();
    EXPECT_TRUE(toggles.numLock);
    EXPECT_FALSE(toggles.capsLock);
    ASSERT_TRUE(m_keyboard.setNumLock(false));
    EXPECT_FALSE(state.read().numLock);
}

}  // namespace

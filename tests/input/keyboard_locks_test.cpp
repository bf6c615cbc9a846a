// The lock keys' toggle state from a real X server (Xvfb): a lock changed
// through XKB or by a key of another client shows in the next read and in
// the key message the host is sent, exactly as a round trip to the server
// reads it, and reading never waits on the server.
#include "platform/keyboard_locks.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "signal/input_builders.h"
#include "xkb_driver.h"
#include "xtest_driver.h"

namespace {

namespace kc = vltest::keycode;
using vlplatform::LockToggles;

std::string text(const LockToggles& t) {
    return std::string("caps=") + (t.capsLock ? "1" : "0") + " num=" + (t.numLock ? "1" : "0") +
           " scroll=" + (t.scrollLock ? "1" : "0");
}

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

// The reader keeps the lights from the server's events; after each change
// another client makes (XTEST keys, XKB locks, a keymap that moves the
// lights) it must read what a round trip reads, and so must the key
// message. Every row also names the lights it leaves, so a row that changed
// nothing on the server cannot pass unnoticed.
TEST_F(XkbLocks, KeptLightsReadAsARoundTripAfterEveryChange) {
    vltest::XTestDriver x;
    ASSERT_TRUE(x.connected());
    ASSERT_TRUE(m_keyboard.mapScrollLockToMod3());
    auto press = [&x](unsigned keycode) { return [&x, keycode] { return x.key(keycode, true); }; };
    auto release = [&x](unsigned keycode) { return [&x, keycode] { return x.key(keycode, false); }; };
    auto tap = [&x](unsigned keycode) { return [&x, keycode] { return x.key(keycode, true) && x.key(keycode, false); }; };

    // Lit before the reader connects: no event will tell it.
    ASSERT_TRUE(m_keyboard.setNumLock(true));
    vlplatform::KeyboardLockState state;
    ASSERT_TRUE(state.hasDisplay());

    struct Row {
        const char* name;
        std::function<bool()> change;
        LockToggles lights;  // caps, num, scroll
    };
    const std::vector<Row> rows = {
        {"Num Lock lit before the reader connected", [] { return true; }, {false, true, false}},
        {"Caps Lock tapped", tap(kc::kCapsLock), {true, true, false}},
        {"Scroll Lock tapped", tap(kc::kScrollLock), {true, true, true}},
        {"Num Lock tapped", tap(kc::kNumLock), {true, false, true}},
        {"Caps Lock pressed while lit (dark only at the release)", press(kc::kCapsLock), {true, false, true}},
        {"... and released", release(kc::kCapsLock), {false, false, true}},
        {"Caps Lock pressed while dark (lit at once)", press(kc::kCapsLock), {true, false, true}},
        {"... and released", release(kc::kCapsLock), {true, false, true}},
        {"Num Lock locked through XKB, no key", [this] { return m_keyboard.setNumLock(true); }, {true, true, true}},
        {"Caps Lock unlocked through XKB", [this] { return m_keyboard.setCapsLock(false); }, {false, true, true}},
        {"Scroll Lock tapped off", tap(kc::kScrollLock), {false, true, false}},
        // The Num Lock modifier now lights the light named "Caps Lock".
        {"the Caps and Num lights swap places", [this] { return m_keyboard.swapCapsAndNumLightNames(); },
         {true, false, false}},
        {"Caps Lock tapped after the swap", tap(kc::kCapsLock), {true, true, false}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(row.change());
        const LockToggles server = m_keyboard.lightsByRoundTrip();
        ASSERT_EQ(text(server), text(row.lights)) << "the change did not reach the server as the row says";
        EXPECT_EQ(text(state.read()), text(server));
        // The message of an ordinary key, through the process-wide reader.
        const auto msg = vlsignal::makeKeyEvent(0x57, true, vlplatform::lockTogglesWithKey(0x57));
        EXPECT_EQ(msg.caps_lock_state(), server.capsLock);
        EXPECT_EQ(msg.num_lock_state(), server.numLock);
        EXPECT_EQ(msg.lock_states(), server.scrollLock ? 1 : 0);
    }
}

// The message of a lock key must show the change that key made. The server
// sends the key to the window's connection and the light's change to the
// reader's apart, so read the moment the key arrives, the kept lights often
// lack it yet; lockTogglesWithKey must still give what a round trip reads.
TEST_F(XkbLocks, ALockKeysOwnMessageShowsItsChangeWhenReadTheMomentTheKeyArrives) {
    ASSERT_TRUE(m_keyboard.mapScrollLockToMod3());
    vltest::FocusedKeyWindow window;
    ASSERT_TRUE(window.ready());
    // Many taps: a message read before the change arrived shows only now and then.
    constexpr int kTaps = 25;
    for (const vltest::LockKey& row : vltest::kLockKeys) {
        for (int i = 0; i < kTaps * 2; ++i) {
            const bool press = i % 2 == 0;
            SCOPED_TRACE(std::string(row.name) + (press ? " down, transition " : " up, transition ") +
                         std::to_string(i));
            ASSERT_TRUE(window.typeAndReceive(row.keycode, press));
            const LockToggles sent = vlplatform::lockTogglesWithKey(row.vk);
            ASSERT_EQ(text(sent), text(m_keyboard.lightsByRoundTrip()));
        }
    }
}

// A key message must not wait for the X server. While another client holds
// the server grabbed, every request of this one waits: a read still answers
// at once from what the server last sent, and shows a change made before
// the grab.
TEST_F(XkbLocks, ReadingTheLocksDoesNotWaitForTheServer) {
    vlplatform::KeyboardLockState state;
    ASSERT_TRUE(state.hasDisplay());
    ASSERT_TRUE(m_keyboard.setCapsLock(true));
    m_keyboard.grabServer();
    auto read = std::async(std::launch::async, [&state] { return state.read(); });
    const bool answered = read.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    m_keyboard.ungrabServer();  // lets a read that did wait finish
    EXPECT_TRUE(answered) << "the read waited for the grabbed server";
    EXPECT_TRUE(read.get().capsLock);
}

}  // namespace

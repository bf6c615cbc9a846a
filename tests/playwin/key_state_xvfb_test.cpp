// Physical key state on a real X server: keys pressed through XTEST, as a
// keyboard would, read back by virtual-key code.
#include <gtest/gtest.h>

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <cstdlib>
#include <vector>

#include "platform/key_state.h"

namespace {

// A connection that presses keys through XTEST.
class FakeKeyboard {
public:
    FakeKeyboard() {
        // A null display name makes xcb use the DISPLAY variable, so the test presses keys on the
        // server that its environment names.
        m_c = xcb_connect(nullptr, nullptr);
        const xcb_setup_t* setup = xcb_get_setup(m_c);
        m_min = setup->min_keycode;
        auto* reply = xcb_get_keyboard_mapping_reply(
            m_c, xcb_get_keyboard_mapping(m_c, setup->min_keycode, setup->max_keycode - setup->min_keycode + 1),
            nullptr);
        m_per = reply->keysyms_per_keycode;
        const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply);
        // The keysyms lie inside the reply, so they are copied before it is freed.
        m_syms.assign(syms, syms + xcb_get_keyboard_mapping_keysyms_length(reply));
        std::free(reply);
    }
    ~FakeKeyboard() { xcb_disconnect(m_c); }

    // The mapping is one flat table with m_per entries for each keycode, starting at m_min. With
    // m_min 8 and m_per 7, index 15 gives 8 + 15 / 7 = 10. X keycodes start at 8, so 0 can mean
    // not found.
    uint8_t keycode(uint32_t keysym) const {
        for (size_t i = 0; i < m_syms.size(); ++i)
            if (m_syms[i] == keysym) return static_cast<uint8_t>(m_min + i / m_per);
        return 0;
    }
    void press(uint32_t keysym, bool down) {
        xcb_test_fake_input(m_c, down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, keycode(keysym), XCB_CURRENT_TIME,
                            XCB_NONE, 0, 0, 0);
        // xcb buffers requests, so waiting for a reply both sends the key event and shows that the
        // server has got past it.
        free(xcb_get_input_focus_reply(m_c, xcb_get_input_focus(m_c), nullptr));  // round trip: applied
    }

private:
    xcb_connection_t* m_c = nullptr;
    uint8_t m_min = 0;
    size_t m_per = 1;
    std::vector<xcb_keysym_t> m_syms;
};

TEST(KeyStateXvfb, AltAndOthersByVirtualKey) {
    FakeKeyboard keyboard;
    ASSERT_NE(keyboard.keycode(0xffe9), 0) << "no Alt_L in the server's mapping";
    struct Case {
        const char* name;
        uint32_t keysym;
        int32_t vk;
        // Codes that must read as down together with vk, such as the left-hand variant, while
        // those in up must not react to this key.
        std::vector<int32_t> alsoDown;
        std::vector<int32_t> up;
    } cases[] = {
        {"left Alt", 0xffe9, vlplatform::kVkMenu, {vlplatform::kVkLMenu}, {vlplatform::kVkRMenu, vlplatform::kVkShift}},
        {"left Shift", 0xffe1, vlplatform::kVkShift, {vlplatform::kVkLShift}, {vlplatform::kVkMenu}},
        {"left Control", 0xffe3, vlplatform::kVkControl, {vlplatform::kVkLControl}, {vlplatform::kVkMenu}},
        {"F4", 0xffc1, vlplatform::kVkF4, {}, {vlplatform::kVkMenu}},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(vlplatform::isKeyPhysicallyDown(c.vk)) << c.name << " before";
        keyboard.press(c.keysym, true);
        EXPECT_TRUE(vlplatform::isKeyPhysicallyDown(c.vk)) << c.name;
        for (int32_t vk : c.alsoDown) EXPECT_TRUE(vlplatform::isKeyPhysicallyDown(vk)) << c.name << " " << vk;
        for (int32_t vk : c.up) EXPECT_FALSE(vlplatform::isKeyPhysicallyDown(vk)) << c.name << " " << vk;
        // Each key is released before the next case, since the Shift, Control and F4 rows expect
        // Alt to be up.
        keyboard.press(c.keysym, false);
        EXPECT_FALSE(vlplatform::isKeyPhysicallyDown(c.vk)) << c.name << " after";
    }
    EXPECT_FALSE(vlplatform::isKeyPhysicallyDown(0xFF));  // unknown virtual key
}

}  // namespace

// The lock states the host is sent with keys typed into the play window on a
// real X server (Xvfb, Qt's xcb platform): XTEST plays the user, the real
// business layer and lock-key reader send, the stand-in host decodes. Each
// message must carry what a round trip to the server reads once the key has
// been handled, also for the lock key that made the change and after a
// change made outside the window.
#include <QGuiApplication>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fake_input_window.h"
#include "form/gamedisplay_keyboard_mouse_input.h"
#include "signal/biz_fixture.h"
#include "xkb_driver.h"
#include "xtest_driver.h"

namespace biztest {
namespace {

namespace kc = vltest::keycode;
using vlplatform::LockToggles;

struct SentKey {
    int32_t vk = 0;
    bool pressed = false;
    LockToggles locks;
};

std::string text(const LockToggles& t) {
    return std::string("caps=") + (t.capsLock ? "1" : "0") + " num=" + (t.numLock ? "1" : "0") +
           " scroll=" + (t.scrollLock ? "1" : "0");
}

class LockKeysPlayTest : public BizTest {
protected:
    void SetUp() override {
        ASSERT_EQ(QGuiApplication::platformName(), "xcb") << "runs on Qt's xcb platform under Xvfb";
        ASSERT_TRUE(x.connected());
        ASSERT_TRUE(keyboard.connected());
        ASSERT_TRUE(keyboard.mapScrollLockToMod3());
        BizTest::SetUp();
        // The business layer with the platform's input services: the lock
        // keys come from the process-wide reader, as in the product.
        biz.reset();
        biz = std::make_unique<TcpBiz>(servicesFor(settings), defaultTcpBizInputServices());
        connect();
        input = std::make_unique<GameDisplayKeyboardMouseInput>(&window, biz.get());
        input->start();
        window.widget.show();
        window.widget.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window.widget));
    }

    void TearDown() override {
        input.reset();
        other.reset();
        BizTest::TearDown();
    }

    // The key messages the host has decoded so far.
    std::vector<SentKey> keys() const {
        std::vector<SentKey> out;
        for (const auto& f : peer.frames(0)) {
            if (f.innerCmdId != pb::PROTOCOL_KEYBOARD_EVENT || !f.message) continue;
            const auto& k = static_cast<const pb::KeyEvent&>(*f.message);
            out.push_back({k.usb_keycode(), k.pressed(), {k.caps_lock_state(), k.num_lock_state(), k.lock_states() != 0}});
        }
        return out;
    }

    // One key transition in the play window; the message the host decoded
    // for it, or nothing.
    std::optional<SentKey> send(unsigned keycode, bool press) {
        const size_t before = keys().size();
        if (!x.key(keycode, press)) return std::nullopt;
        if (!QTest::qWaitFor([&] { return keys().size() > before; }, kWaitMs)) return std::nullopt;
        return keys()[before];
    }

    vltest::XTestDriver x;
    vltest::XkbDriver keyboard;
    inputtest::FakeInputWindow window;
    std::unique_ptr<QWidget> other;
    std::unique_ptr<GameDisplayKeyboardMouseInput> input;
};

// The lock key's own message must show the change the key made: the server
// hands the key to Qt's connection and the light's change to the reader's
// separately, so the reader's kept lights may not have it yet. Many taps, as
// that lag shows only now and then.
TEST_F(LockKeysPlayTest, EachLockKeyMessageShowsTheChangeItMade) {
    constexpr int kTaps = 20;
    for (const vltest::LockKey& row : vltest::kLockKeys) {
        for (int i = 0; i < kTaps * 2; ++i) {
            const bool press = i % 2 == 0;
            SCOPED_TRACE(std::string(row.name) + (press ? " down, " : " up, ") + "transition " + std::to_string(i));
            const auto sent = send(row.keycode, press);
            ASSERT_TRUE(sent) << "the host got no message";
            EXPECT_EQ(sent->vk, row.vk);
            EXPECT_EQ(sent->pressed, press);
            // Nothing else happened since the key: the server shows now what
            // it showed once the key was handled.
            EXPECT_EQ(text(sent->locks), text(keyboard.lightsByRoundTrip()));
        }
    }
}

// A lock changed while the play window does not have the keyboard (another
// window took it, or another client locked it through XKB) reaches the host
// with the next key typed into the window.
TEST_F(LockKeysPlayTest, AChangeMadeOutsideTheWindowRidesOnTheNextKey) {
    struct Row {
        const char* name;
        std::function<bool()> change;
        LockToggles lights;  // caps, num, scroll
    };
    auto tapElsewhere = [this](unsigned keycode) {
        return [this, keycode] {
            other = std::make_unique<QWidget>();
            other->setGeometry(700, 400, 200, 200);
            other->show();
            other->activateWindow();
            if (!QTest::qWaitForWindowActive(other.get())) return false;
            const size_t before = keys().size();
            const bool tapped = x.key(keycode, true) && x.key(keycode, false);
            QTest::qWait(50);  // room for a message that should not go out
            const bool quiet = keys().size() == before;
            other.reset();
            window.widget.activateWindow();
            return tapped && quiet && QTest::qWaitForWindowActive(&window.widget);
        };
    };
    const std::vector<Row> rows = {
        {"Caps Lock tapped into another window", tapElsewhere(kc::kCapsLock), {true, false, false}},
        {"Num Lock locked by another client", [this] { return keyboard.setNumLock(true); }, {true, true, false}},
        {"Scroll Lock tapped into another window", tapElsewhere(kc::kScrollLock), {true, true, true}},
        {"Caps Lock unlocked by another client", [this] { return keyboard.setCapsLock(false); }, {false, true, true}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(row.change());
        ASSERT_EQ(text(keyboard.lightsByRoundTrip()), text(row.lights)) << "the change did not reach the server";
        const auto down = send(kc::kA, true);
        const auto up = send(kc::kA, false);
        ASSERT_TRUE(down && up) << "the host got no message for A";
        EXPECT_EQ(down->vk, 0x41);
        EXPECT_EQ(text(down->locks), text(row.lights));
        EXPECT_EQ(text(up->locks), text(row.lights));
    }
}

}  // namespace
}  // namespace biztest

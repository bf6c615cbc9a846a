// The play window's own input object and gamepad host on Xvfb: XTEST plays
// the user on the real window, the process-wide business layer sends, and
// the stand-in signalling peer decodes what arrives. Also where the window
// confines the pointer and gives it back (move, resize, close).
#include <gtest/gtest.h>

#include <QTest>
#include <QWidget>

#include <memory>
#include <thread>
#include <vector>

#include "cloudgame_client.pb.h"
#include "common/cursor_helper.h"
#include "form/gamedisplay_gamepad_host.h"
#include "form/gamedisplay_keyboard_mouse_input.h"
#include "input_control.pb.h"
#include "xtest_play_fixture.h"
#include "service/event_service.h"
#include "signal/tcpbiz.h"
#include "input/xtest_driver.h"

namespace playtest {
namespace {

namespace pb = com::velarodn::proto;
namespace kc = vltest::keycode;
constexpr int32_t kVkA = 0x41;

class PlayInputWiringTest : public XTestPlayWindowTest {
protected:

    // (usb keycode, pressed) of the key messages the host read since the test began.
    std::vector<std::pair<int32_t, bool>> hostKeys() {
        std::vector<std::pair<int32_t, bool>> out;
        const auto frames = peer().frames(0);
        for (size_t i = m_frameMark; i < frames.size(); ++i) {
            const auto& f = frames[i];
            if (f.innerCmdId != pb::PROTOCOL_KEYBOARD_EVENT || !f.message) continue;
            const auto& k = static_cast<const pb::KeyEvent&>(*f.message);
            out.emplace_back(k.usb_keycode(), k.pressed());
        }
        return out;
    }
    bool waitKeys(size_t n) {
        return vltest::pumpUntil([&] { return hostKeys().size() >= n; }, 10000);
    }

    // The host hides its cursor: relative mode, the pointer hidden and
    // confined to the window (which has the keyboard and the pointer).
    void hideRemoteCursor(GameDisplayWidget& w) {
        pb::CloudCursorDataRes hidden;
        hidden.set_visible(0);
        ASSERT_TRUE(peer().pushCursor(0, hidden));
        ASSERT_TRUE(vltest::pumpUntil([&] { return w.input()->relativeMode(); }, 10000));
        ASSERT_EQ(cursor_helper::confineMethod(), cursor_helper::ConfineMethod::Barriers);
    }

    // Another window takes the keyboard, away from the play window; the play
    // window lets the pointer go (relative mode stays: the host still hides
    // its cursor).
    std::unique_ptr<QWidget> activateOther() {
        auto other = std::make_unique<QWidget>();
        other->setGeometry(1180, 620, 80, 80);
        other->show();
        other->activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(other.get()));
        return other;
    }

    // Whether the pointer can leave `r` (root coordinates) to the right.
    bool pointerEscapes(const QRect& r) {
        x.moveTo(r.center().x(), r.center().y());
        x.moveBy(r.width(), 0);
        x.sync();
        int px = 0, py = 0;
        EXPECT_TRUE(x.pointer(&px, &py));
        return px > r.right();
    }

    // The window's client area in root coordinates (device pixel ratio 1 here).
    static QRect clientOnScreen(const QWidget& w) { return QRect(w.mapToGlobal(QPoint(0, 0)), w.size()); }

};

TEST_F(PlayInputWiringTest, TheWindowOwnsItsInputAndGamepadHost) {
    const size_t handlers = EventService::instance()->handlerCount();
    {
        auto w = makeWindow();
        ASSERT_NE(w->input(), nullptr);
        ASSERT_NE(w->gamepadHost(), nullptr);
        EXPECT_NE(w->gamepadHost()->controller(), nullptr) << "SDL's game controllers start with the window";
        // The window's two handlers (11010, 11014) and the gamepad
        // controller's four; the input object subscribes to nothing itself.
        EXPECT_EQ(EventService::instance()->handlerCount(), handlers + 6);
        EXPECT_TRUE(w->CreateWin());
        EXPECT_TRUE(log.contains("CreateWin: Set gamepad controller window active state"));
        EXPECT_TRUE(log.contains("Window active state changed to: active"));
    }
    EXPECT_EQ(EventService::instance()->handlerCount(), handlers);
    EXPECT_TRUE(log.contains("GameDisplayGamepadHost::cleanup"));
}

// 11010 from the host goes through the window's handler to its input object:
// a hidden remote cursor puts the window in relative mode, a visible one
// takes it out again.
TEST_F(PlayInputWiringTest, RemoteCursorReachesTheInputObject) {
    auto w = activeWindow();
    x.moveTo(200, 200);
    x.sync();
    pb::CloudCursorDataRes hidden;
    hidden.set_visible(0);
    ASSERT_TRUE(peer().pushCursor(0, hidden));
    ASSERT_TRUE(vltest::pumpUntil([&] { return w->input()->relativeMode(); }, 10000));
    pb::CloudCursorDataRes shown;
    shown.set_visible(1);
    shown.set_system_int_resource(32512);
    ASSERT_TRUE(peer().pushCursor(0, shown));
    ASSERT_TRUE(vltest::pumpUntil([&] { return !w->input()->relativeMode(); }, 10000));
}

// Keys typed into the window reach the host; the queued release (asked from
// another thread) lifts a key still held, and losing the focus lifts the
// rest and marks the gamepad window inactive.
TEST_F(PlayInputWiringTest, KeysAndTheirRelease) {
    auto w = activeWindow();
    TcpBiz& biz = TcpBiz::instance();
    // Waits for a message of `key` going `down` after the first `from` keys.
    auto waitKey = [&](size_t from, int32_t key, bool down) {
        return vltest::pumpUntil(
            [&] {
                const auto keys = hostKeys();
                for (size_t i = from; i < keys.size(); ++i)
                    if (keys[i].first == key && keys[i].second == down) return true;
                return false;
            },
            10000);
    };

    ASSERT_TRUE(x.key(kc::kA, true));
    x.sync();
    ASSERT_TRUE(waitKeys(1));
    const int32_t usbA = hostKeys()[0].first;
    EXPECT_TRUE(hostKeys()[0].second) << "A down";
    EXPECT_TRUE(biz.isKeyPressed(kVkA));

    std::thread([&] { w->requestReleaseAllKeys(); }).join();
    EXPECT_TRUE(waitKey(1, usbA, false)) << "A lifted while still held locally";
    EXPECT_FALSE(biz.isKeyPressed(kVkA));
    ASSERT_TRUE(x.key(kc::kA, false));
    x.sync();
    vltest::pumpFor(100);

    size_t mark = hostKeys().size();
    ASSERT_TRUE(x.key(kc::kShiftL, true));
    x.sync();
    ASSERT_TRUE(waitKeys(mark + 1));
    const int32_t usbShift = hostKeys()[mark].first;
    EXPECT_TRUE(hostKeys()[mark].second) << "Shift down";
    QWidget other;
    other.setGeometry(900, 500, 100, 100);
    other.show();
    other.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&other));
    EXPECT_TRUE(waitKey(mark + 1, usbShift, false)) << "Shift lifted on focus out";
    EXPECT_TRUE(vltest::pumpUntil([&] { return log.contains("Window active state changed to: inactive"); }, 10000));

    vltest::pumpFor(100);
    mark = hostKeys().size();
    ASSERT_TRUE(x.key(kc::kShiftL, false));
    ASSERT_TRUE(x.key(kc::kA, true));
    ASSERT_TRUE(x.key(kc::kA, false));
    x.sync();
    vltest::pumpFor(200);
    EXPECT_EQ(hostKeys().size(), mark) << "no key reaches the host while the window is inactive";
}

// The confinement is a rectangle on the screen: after a move or a resize the
// window makes it again around its new client area, while the host hides its
// cursor and the pointer is inside. Here the pointer was let go by a trip to
// another window and stands over the play window again when it changes.
TEST_F(PlayInputWiringTest, MoveAndResizeConfineAgainWhileRelativeAndInside) {
    struct Row {
        const char* name;
        bool relative;
        bool inside;
        bool resize;  // else a move
        bool confined;
    };
    const Row rows[] = {
        {"relative, inside, resized", true, true, true, true},
        {"relative, inside, moved", true, true, false, true},
        {"relative, outside, resized", true, false, true, false},
        {"relative, outside, moved", true, false, false, false},
        {"absolute, inside, resized", false, true, true, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto w = activeWindow();
        w->resize(900, 620);
        w->move(40, 30);
        ASSERT_TRUE(vltest::pumpUntil([&] { return clientOnScreen(*w) == QRect(40, 30, 900, 620); }));
        x.moveTo(400, 300);
        x.sync();
        if (row.relative) {
            hideRemoteCursor(*w);
            auto other = activateOther();
            ASSERT_EQ(cursor_helper::confineMethod(), cursor_helper::ConfineMethod::None);
            other.reset();
            w->activateWindow();
            ASSERT_TRUE(QTest::qWaitForWindowActive(w.get()));
            ASSERT_TRUE(w->input()->relativeMode());
        }
        x.moveTo(row.inside ? 400 : 1100, row.inside ? 300 : 680);
        x.sync();
        const QRect before = clientOnScreen(*w);
        if (row.resize) {
            w->resize(940, 650);
        } else {
            w->move(60, 50);
        }
        ASSERT_TRUE(vltest::pumpUntil([&] { return clientOnScreen(*w) != before; }));
        vltest::pumpFor(50);
        const QRect now = clientOnScreen(*w);
        if (row.confined) {
            ASSERT_EQ(cursor_helper::confineMethod(), cursor_helper::ConfineMethod::Barriers);
            const cursor_helper::ClipRect r = cursor_helper::clipRect();
            EXPECT_EQ(QRect(QPoint(r.left, r.top), QPoint(r.right - 1, r.bottom - 1)), now);
            EXPECT_FALSE(pointerEscapes(now));
        } else {
            EXPECT_EQ(cursor_helper::confineMethod(), cursor_helper::ConfineMethod::None);
            EXPECT_TRUE(pointerEscapes(now));
        }
        cursor_helper::releaseCursorClip();
        w.reset();
        vltest::pumpFor(20);
    }
}

// Closing the window gives the pointer back to the desktop, whether or not
// the window still has the keyboard: a close from the main window's exit
// (the play window in the background) sees no focus loss that would do it.
TEST_F(PlayInputWiringTest, CloseLetsThePointerGoAndShowsIt) {
    for (bool focused : {true, false}) {
        SCOPED_TRACE(focused ? "the window has the keyboard" : "another window has the keyboard");
        auto w = activeWindow();
        w->resize(900, 620);
        w->move(40, 30);
        ASSERT_TRUE(vltest::pumpUntil([&] { return clientOnScreen(*w) == QRect(40, 30, 900, 620); }));
        x.moveTo(400, 300);
        x.sync();
        hideRemoteCursor(*w);
        EXPECT_FALSE(cursor_helper::isSystemCursorVisible());
        std::unique_ptr<QWidget> other;
        if (!focused) {
            other = activateOther();
            // Still over the window when it grows: confined again, in the
            // background.
            x.moveTo(400, 300);
            x.sync();
            w->resize(940, 650);
            ASSERT_TRUE(vltest::pumpUntil(
                [&] { return cursor_helper::confineMethod() == cursor_helper::ConfineMethod::Barriers; }));
        }
        const QRect area = clientOnScreen(*w);
        const int closed = lister.closed.load();
        w->Close();
        vltest::pumpFor(50);
        EXPECT_EQ(lister.closed.load(), closed + 1);
        EXPECT_EQ(cursor_helper::confineMethod(), cursor_helper::ConfineMethod::None);
        EXPECT_TRUE(cursor_helper::isSystemCursorVisible());
        EXPECT_TRUE(pointerEscapes(area));
        cursor_helper::releaseCursorClip();
        w.reset();
        vltest::pumpFor(20);
    }
}

}  // namespace
}  // namespace playtest

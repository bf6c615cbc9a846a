// The play window's keyboard, raw mouse, hotkey and remote cursor on a real
// X server (Xvfb, Qt's xcb platform): XTEST plays the user, the real business
// layer sends, and the stand-in host decodes what arrives. The window is a
// plain QWidget behind the input object.
#include <QAbstractNativeEventFilter>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QX11Info>
#include <xcb/xcb.h>

#include <cstdlib>
#include <numeric>
#include <string>
#include <vector>

#include "common/cursor_helper.h"
#include "fake_input_window.h"
#include "form/gamedisplay_keyboard_mouse_input.h"
#include "platform/cursor_position.h"
#include "signal/biz_fixture.h"
#include "support/log_capture.h"
#include "xtest_driver.h"

namespace biztest {
namespace {

namespace kc = vltest::keycode;
namespace ch = cursor_helper;

struct Key {
    int32_t vk;
    bool pressed;
    bool caps;
    bool operator==(const Key& o) const { return vk == o.vk && pressed == o.pressed; }
};

// Waits until Qt has handed on every event the X server sent it so far: a
// property change on a window of Qt's comes back as an event behind them,
// since the server keeps a client's events in order and Qt dispatches them
// in order.
class XEventBarrier : public QAbstractNativeEventFilter {
public:
    XEventBarrier() { QCoreApplication::instance()->installNativeEventFilter(this); }
    ~XEventBarrier() override { QCoreApplication::instance()->removeNativeEventFilter(this); }
    XEventBarrier(const XEventBarrier&) = delete;
    XEventBarrier& operator=(const XEventBarrier&) = delete;

    bool pass(xcb_window_t window, int timeoutMs) {
        xcb_connection_t* c = QX11Info::connection();
        if (m_atom == XCB_ATOM_NONE) {
            const char name[] = "VLTEST_EVENT_BARRIER";
            xcb_intern_atom_reply_t* r =
                xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, sizeof(name) - 1, name), nullptr);
            if (!r) return false;
            m_atom = r->atom;
            free(r);
        }
        m_window = window;
        m_seen = false;
        const uint32_t mark = ++m_mark;
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, m_atom, XCB_ATOM_CARDINAL, 32, 1, &mark);
        xcb_flush(c);
        return QTest::qWaitFor([&] { return m_seen; }, timeoutMs);
    }

    bool nativeEventFilter(const QByteArray& type, void* message, long*) override {
        if (type != "xcb_generic_event_t") return false;
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        if ((event->response_type & 0x7f) != XCB_PROPERTY_NOTIFY) return false;
        const auto* p = reinterpret_cast<const xcb_property_notify_event_t*>(event);
        if (p->window == m_window && p->atom == m_atom) m_seen = true;
        return false;
    }

private:
    xcb_atom_t m_atom = XCB_ATOM_NONE;
    xcb_window_t m_window = XCB_WINDOW_NONE;
    uint32_t m_mark = 0;
    bool m_seen = false;
};

class PlayInputTest : public BizTest {
protected:
    void SetUp() override {
        ASSERT_EQ(QGuiApplication::platformName(), "xcb") << "runs on Qt's xcb platform under Xvfb";
        ASSERT_TRUE(x.connected());
        BizTest::SetUp();
        // The real input services (pointer, lock keys, scan codes) over X;
        // the pointer reads are counted (each is a round trip to the server).
        biz.reset();
        TcpBizInputServices in = defaultTcpBizInputServices();
        in.cursorInWindow = [this, read = in.cursorInWindow](uintptr_t w) {
            ++bizPointerReads;
            return read(w);
        };
        biz = std::make_unique<TcpBiz>(servicesFor(settings), in);
        peer.setServeRequests(true);
        connect();
        ch::restoreAllOverrideCursors();
        ch::resetLastCloudCursor();
        ch::resetDisplayCount();
        ch::setForceGrabFallback(false);

        GameInputServices services;
        services.nowNs = [this] { return nowNs; };
        services.hotkey = [this] { return hotkey; };
        services.cursorInWindow = [this](QWidget* w) -> std::optional<QPoint> {
            ++pointerReads;
            const auto p = vlplatform::cursorInWindow(static_cast<uintptr_t>(w->winId()));
            if (!p) return std::nullopt;
            return QPoint(p->x, p->y);
        };
        input = std::make_unique<GameDisplayKeyboardMouseInput>(&window, biz.get(), services);
        ASSERT_TRUE(input->start()) << "XInput 2.2 raw events are expected on Xvfb";
        input->subscribeEvents();
        window.widget.move(0, 0);
        window.widget.show();
        window.widget.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window.widget));
        x.moveTo(100, 100);
        settle();
        sent();
    }

    void TearDown() override {
        ch::releaseCursorClip();
        input.reset();
        other.reset();
        ch::restoreAllOverrideCursors();
        BizTest::TearDown();
    }

    // Has Qt take everything the X server delivered for what the test did,
    // however busy the machine; the short wait after it spaces the next
    // motion beyond the business layer's 8 ms motion coalescing.
    void settle() {
        x.sync();
        ASSERT_TRUE(barrier.pass(static_cast<xcb_window_t>(window.widget.winId()), kWaitMs))
            << "Qt never handed on the X server's events";
        QTest::qWait(20);
    }

    // The input frames the host decoded since the last call.
    std::vector<SignalPeer::Frame> sent() {
        settle();
        biz->doForceIFrame();
        std::vector<SignalPeer::Frame> all;
        EXPECT_TRUE(QTest::qWaitFor(
            [&] {
                all = peer.frames(0);
                for (size_t i = m_read; i < all.size(); ++i)
                    if (all[i].innerCmdId == pb::PROTOCOL_FORCE_I_FRAME) return true;
                return false;
            },
            kWaitMs));
        std::vector<SignalPeer::Frame> out;
        size_t i = m_read;
        for (; i < all.size() && all[i].innerCmdId != pb::PROTOCOL_FORCE_I_FRAME; ++i)
            if (SignalPeer::isInputCommand(all[i].innerCmdId)) out.push_back(all[i]);
        m_read = i + 1;
        return out;
    }

    static std::vector<Key> keys(const std::vector<SignalPeer::Frame>& frames) {
        std::vector<Key> out;
        for (const auto& f : frames) {
            if (f.innerCmdId != pb::PROTOCOL_KEYBOARD_EVENT) continue;
            const auto& k = static_cast<const pb::KeyEvent&>(*f.message);
            out.push_back({k.usb_keycode(), k.pressed(), k.caps_lock_state()});
        }
        return out;
    }

    static std::vector<pb::MouseEvent> mice(const std::vector<SignalPeer::Frame>& frames) {
        std::vector<pb::MouseEvent> out;
        for (const auto& f : frames)
            if (f.innerCmdId == pb::PROTOCOL_MOUSE_EVENT) out.push_back(static_cast<const pb::MouseEvent&>(*f.message));
        return out;
    }

    static size_t count(const std::vector<SignalPeer::Frame>& frames, uint32_t id) {
        size_t n = 0;
        for (const auto& f : frames) n += f.innerCmdId == id ? 1 : 0;
        return n;
    }

    void tap(unsigned keycode) {
        x.key(keycode, true);
        x.key(keycode, false);
    }

    // The remote cursor as the host sends it.
    void hostCursor(int visible, int32_t systemId = 0, std::string type = "", std::string bytes = "", int w = 0,
                    int h = 0) {
        pb::CloudCursorDataRes c;
        c.set_visible(visible);
        c.set_system_int_resource(systemId);
        c.set_cursor_image_type(type);
        c.set_cursor_image_data(bytes);
        c.set_width(w);
        c.set_height(h);
        // The message crosses the link and the business thread before the
        // UI thread's handler takes it: waited for, however long a busy
        // machine makes that.
        vltest::LogCapture log;
        ASSERT_TRUE(peer.pushCursor(0, c));
        ASSERT_TRUE(QTest::qWaitFor([&] { return log.contains("GameDisplayKeyboardMouseInput::dealWithCursorData()"); },
                                    kWaitMs))
            << "the window never took the host's cursor";
        // The window confines or frees the pointer on the client's own X
        // connection; the test's moves go on another, which the server may
        // take first. The barrier's round trip on the client's connection has
        // the server done with what the client sent before the test moves.
        ASSERT_TRUE(barrier.pass(static_cast<xcb_window_t>(window.widget.winId()), kWaitMs))
            << "Qt never handed on the X server's events";
    }

    // Another window takes the focus.
    void activateOther() {
        other = std::make_unique<QWidget>();
        other->setGeometry(700, 400, 200, 200);
        other->show();
        other->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(other.get()));
        ASSERT_FALSE(window.widget.isActiveWindow());
    }

    vltest::XTestDriver x;
    XEventBarrier barrier;
    inputtest::FakeInputWindow window;
    std::unique_ptr<QWidget> other;
    std::unique_ptr<GameDisplayKeyboardMouseInput> input;
    int64_t nowNs = 1'000'000'000'000;
    std::pair<int32_t, int32_t> hotkey{4, 27};
    int pointerReads = 0;
    int bizPointerReads = 0;
    size_t m_read = 0;
};

TEST_F(PlayInputTest, KeysReachTheHostAsVirtualKeysDownAndUp) {
    struct Row {
        const char* name;
        unsigned keycode;
        int32_t vk;
    };
    const std::vector<Row> rows = {
        {"a", kc::kA, 0x41},           {"1", kc::k1, 0x31},          {"Left", kc::kLeft, 0x25},
        {"Up", kc::kUp, 0x26},         {"keypad Enter", kc::kKpEnter, 0x0D}, {"right Ctrl", kc::kControlR, 0xA3},
        {"right Alt", kc::kAltR, 0xA5}, {"left Shift", kc::kShiftL, 0xA0},   {"right Shift", kc::kShiftR, 0xA1},
    };
    for (const Row& row : rows) {
        tap(row.keycode);
        const auto got = keys(sent());
        EXPECT_EQ(got, (std::vector<Key>{{row.vk, true, false}, {row.vk, false, false}})) << row.name;
        EXPECT_FALSE(biz->isKeyPressed(row.vk)) << row.name;
    }

    // Caps Lock locked: the next key carries the lock state.
    tap(kc::kCapsLock);
    sent();
    tap(kc::kA);
    auto got = keys(sent());
    ASSERT_EQ(got.size(), 2u);
    EXPECT_TRUE(got[0].caps);
    tap(kc::kCapsLock);
    sent();
}

TEST_F(PlayInputTest, AutorepeatGoesOnAsKeyDownsWithOneRelease) {
    x.key(kc::kA, true);
    QTest::qWait(1200);  // beyond the server's repeat delay
    x.key(kc::kA, false);
    const auto got = keys(sent());
    ASSERT_GE(got.size(), 3u) << "the held key repeats";
    for (size_t i = 0; i + 1 < got.size(); ++i) EXPECT_EQ(got[i], (Key{0x41, true, false})) << i;

    EXPECT_EQ(got.back(), (Key{0x41, false, false}));
}

TEST_F(PlayInputTest, NothingIsSentWhileAnotherWindowIsActive) {
    activateOther();
    tap(kc::kA);
    x.moveBy(20, 10);
    x.click(1);
    EXPECT_TRUE(sent().empty());
}

TEST_F(PlayInputTest, FocusOutReleasesEveryHeldKeyInCodeOrder) {
    x.key(kc::kShiftL, true);
    x.key(kc::kA, true);
    EXPECT_EQ(keys(sent()).size(), 2u);
    activateOther();
    auto got = keys(sent());
    // A held past the server's repeat delay (a busy machine can take that
    // long to switch windows) repeats as key-downs before the focus goes:
    // those are the key still held, not part of the release.
    while (!got.empty() && got.front() == (Key{0x41, true, false})) got.erase(got.begin());
    EXPECT_EQ(got, (std::vector<Key>{{0x41, false, false}, {0xA0, false, false}}));
    EXPECT_FALSE(biz->isKeyPressed(0x41));
    EXPECT_FALSE(biz->isKeyPressed(0xA0));
    x.key(kc::kA, false);
    x.key(kc::kShiftL, false);
}

TEST_F(PlayInputTest, RawMouseButtonsWheelAndMotion) {
    hostCursor(0);  // relative mode: motion travels as deltas
    sent();
    struct Row {
        const char* name;
        unsigned button;
        pb::MouseButtonFlags flag;
        float wheel;
    };
    const std::vector<Row> rows = {
        {"left", 1, pb::BUTTON_LEFT, 0},     {"middle", 2, pb::BUTTON_MIDDLE, 0}, {"right", 3, pb::BUTTON_RIGHT, 0},
        {"back", 8, pb::BUTTON_BACK, 0},       {"forward", 9, pb::BUTTON_FORWARD, 0},
    };
    for (const Row& row : rows) {
        x.click(row.button);
        const auto got = mice(sent());
        ASSERT_EQ(got.size(), 2u) << row.name;
        EXPECT_EQ(got[0].button(), row.flag) << row.name;
        EXPECT_TRUE(got[0].button_down()) << row.name;
        EXPECT_EQ(got[1].button(), row.flag) << row.name;
        EXPECT_FALSE(got[1].button_down()) << row.name;
    }
    x.click(4);
    x.click(5);
    auto got = mice(sent());
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].wheel_delta_y(), 120.0f);
    EXPECT_EQ(got[1].wheel_delta_y(), -120.0f);
    x.click(6);
    x.click(7);
    EXPECT_TRUE(mice(sent()).empty()) << "the horizontal wheel is dropped";

    x.moveBy(25, -10);
    got = mice(sent());
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].delta_x(), 25);
    EXPECT_EQ(got[0].delta_y(), -10);
}

TEST_F(PlayInputTest, AbsoluteClickMapsThroughTheVideoOriginAndRatio) {
    window.geometry.videoRectX = 20;
    window.geometry.videoRectY = 10;
    x.moveTo(120, 70);
    sent();
    x.click(1);
    auto got = mice(sent());
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].x(), 300);  // (120 - 20) * 3
    EXPECT_EQ(got[0].y(), 180);  // (70 - 10) * 3
    EXPECT_EQ(got[0].button(), pb::BUTTON_LEFT);

    // Far right and bottom: clamped to the remote screen.
    window.geometry.cxRatio = 4.0f;
    window.geometry.cyRatio = 4.0f;
    x.moveTo(639, 359);
    sent();
    x.click(1);
    got = mice(sent());
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].x(), 1920);
    EXPECT_EQ(got[0].y(), 1080);
}

TEST_F(PlayInputTest, MouseFilterGatesByModeFirstFrameRatioAndVideoTop) {
    struct Row {
        const char* name;
        bool relative;
        bool awaitingFirstFrame;
        float ratio;
        int32_t videoY;
        size_t messages;
    };
    const std::vector<Row> rows = {
        {"absolute, before the first frame", false, true, 3.0f, 0, 0},
        {"relative, before the first frame", true, true, 3.0f, 0, 1},
        {"absolute, ratio 0", false, false, 0.0f, 0, 0},
        {"relative, ratio 0", true, false, 0.0f, 0, 1},
        {"absolute, ratio 12", false, false, 12.0f, 0, 0},
        {"relative, ratio 12", true, false, 12.0f, 0, 1},
        {"absolute, above the video", false, false, 3.0f, 200, 0},
        {"absolute, inside the video", false, false, 3.0f, 0, 1},
    };
    for (const Row& row : rows) {
        if (row.relative != input->relativeMode()) hostCursor(row.relative ? 0 : 1, row.relative ? 0 : 32512);
        window.geometry.awaitingFirstFrame = row.awaitingFirstFrame;
        window.geometry.cxRatio = window.geometry.cyRatio = row.ratio;
        window.geometry.videoRectY = row.videoY;
        // XTEST's absolute move reports absolute raw values; in relative
        // mode only the relative move below is looked at.
        if (!row.relative) x.moveTo(200, 150);
        sent();
        x.moveBy(5, 5);
        EXPECT_EQ(mice(sent()).size(), row.messages) << row.name;
    }
}

// Each pointer read is a round trip to the X server on the input path: a
// record reads it at most once and hands that position to every step and to
// the business layer's mapping.
TEST_F(PlayInputTest, AMouseRecordReadsThePointerAtMostOnce) {
    using vlplatform::RawMouseInput;
    struct Row {
        const char* name;
        bool relative;
        QPoint at;  // the pointer, in screen coordinates
        RawMouseInput record;
        int reads;
        size_t messages;
    };
    const RawMouseInput motion{0, 0, 4, 3};
    const RawMouseInput leftDown{vlplatform::kMouseLeftDown, 0, 0, 0};
    const RawMouseInput leftUp{vlplatform::kMouseLeftUp, 0, 0, 0};
    const std::vector<Row> rows = {
        {"absolute motion", false, {200, 150}, motion, 1, 1},
        {"absolute button down", false, {200, 150}, leftDown, 1, 1},
        {"absolute button up", false, {200, 150}, leftUp, 1, 1},
        {"relative motion", true, {200, 150}, motion, 0, 1},
        {"relative button down", true, {200, 150}, leftDown, 1, 1},
        // Last: coming back in would ask the host for its cursor, whose
        // answer may switch the mode under a later row.
        {"absolute, over the border", false, {900, 500}, motion, 1, 0},
    };
    for (const Row& row : rows) {
        if (row.relative != input->relativeMode()) hostCursor(row.relative ? 0 : 1, row.relative ? 0 : 32512);
        ASSERT_EQ(input->relativeMode(), row.relative) << row.name;
        if (!row.relative) x.moveTo(row.at.x(), row.at.y());
        sent();
        pointerReads = bizPointerReads = 0;
        input->onMouseRecord(row.record);
        EXPECT_EQ(pointerReads, row.reads) << row.name;
        EXPECT_EQ(bizPointerReads, 0) << row.name << ": the business layer reads it again";
        const auto got = mice(sent());
        ASSERT_EQ(got.size(), row.messages) << row.name;
        if (!row.relative && row.messages == 1) {
            EXPECT_EQ(got[0].x(), row.at.x() * 3) << row.name << ": the position read once is the one sent";
            EXPECT_EQ(got[0].y(), row.at.y() * 3) << row.name;
        }
    }
}

TEST_F(PlayInputTest, LeavingAndReenteringTheClientAreaInAbsoluteMode) {
    vltest::LogCapture log;
    x.moveTo(900, 500);  // outside the window: its border, as far as the input knows
    x.moveBy(3, 3);
    x.moveBy(3, 3);
    auto got = sent();
    EXPECT_EQ(log.count("[CursorDebug] trigger: enter_system_area"), 1u);
    EXPECT_TRUE(input->isMoveOutOperationArea());
    EXPECT_TRUE(mice(got).empty());

    x.moveTo(100, 100);
    x.moveBy(2, 2);
    got = sent();
    EXPECT_EQ(log.count("[CursorDebug] trigger: left_system_area"), 1u);
    EXPECT_EQ(count(got, pb::PROTOCOL_CLOUD_CURSOR_REQ), 1u);
    EXPECT_EQ(count(got, pb::PROTOCOL_QUERY_INPUT_STATUS), 1u);
    EXPECT_FALSE(input->isMoveOutOperationArea());

    // In relative mode the border is not looked at.
    hostCursor(0);
    sent();
    window.outsideOverride = true;
    x.moveBy(4, 0);
    got = sent();
    EXPECT_EQ(log.count("enter_system_area"), 1u);
    EXPECT_EQ(count(got, pb::PROTOCOL_CLOUD_CURSOR_REQ), 0u);
    EXPECT_EQ(mice(got).size(), 1u);
}

TEST_F(PlayInputTest, HotkeyActsOncePerPress) {
    vltest::LogCapture log;
    auto holdHotkey = [&](std::vector<unsigned> chord) {
        for (unsigned k : chord) x.key(k, true);
        // Autorepeat drives key records for a second; the poll spacing is
        // 50 ms on the test's clock.
        for (int i = 0; i < 20; ++i) {
            QTest::qWait(50);
            nowNs += 60'000'000;
        }
        for (auto it = chord.rbegin(); it != chord.rend(); ++it) x.key(*it, false);
        nowNs += 60'000'000;
        sent();
    };
    holdHotkey({kc::kShiftL, kc::kEscape});
    EXPECT_EQ(log.count("Custom hotkey triggered"), 1u);
    holdHotkey({kc::kShiftL, kc::kEscape});
    EXPECT_EQ(log.count("Custom hotkey triggered"), 2u) << "released and pressed again";
    holdHotkey({kc::kEscape});
    EXPECT_EQ(log.count("Custom hotkey triggered"), 2u) << "Esc without Shift";

    hotkey = {3, 80};
    holdHotkey({kc::kControlL, kc::kAltL, kc::kP});
    EXPECT_EQ(log.count("Custom hotkey triggered"), 3u) << "Ctrl+Alt+P, no Shift needed";
}

// Shift held, Esc tapped twice: each tap's release comes within one poll
// spacing of its press. While the hotkey is latched every key record polls,
// so the release unlatches it and the second tap acts again.
TEST_F(PlayInputTest, HotkeyTappedTwiceUnderAHeldShiftActsTwice) {
    vltest::LogCapture log;
    x.key(kc::kShiftL, true);
    settle();
    for (size_t taps = 1; taps <= 2; ++taps) {
        nowNs += 60'000'000;
        x.key(kc::kEscape, true);
        settle();
        x.key(kc::kEscape, false);
        settle();
        EXPECT_EQ(log.count("Custom hotkey triggered"), taps);
    }
    x.key(kc::kShiftL, false);
    sent();
}

TEST_F(PlayInputTest, HiddenRemoteCursorHidesAndConfinesThePointer) {
    for (bool grab : {false, true}) {
        SCOPED_TRACE(grab ? "pointer grab" : "pointer barriers");
        ch::setForceGrabFallback(grab);
        x.moveTo(300, 200);
        sent();
        hostCursor(0);
        EXPECT_TRUE(input->relativeMode());
        ASSERT_NE(QGuiApplication::overrideCursor(), nullptr);
        EXPECT_EQ(QGuiApplication::overrideCursor()->shape(), Qt::BlankCursor);
        EXPECT_EQ(ch::confineMethod(), grab ? ch::ConfineMethod::Grab : ch::ConfineMethod::Barriers);
        if (!grab) {
            const ch::ClipRect r = ch::clipRect();
            EXPECT_EQ(r.left, 0);
            EXPECT_EQ(r.top, 0);
            EXPECT_EQ(r.right, 640);
            EXPECT_EQ(r.bottom, 360);
        }
        // XTEST's absolute moves report absolute raw values, which the
        // business layer may still hold as coalesced motion: flushed here.
        x.moveBy(1, 0);
        sent();

        x.moveBy(500, 0);
        int px = 0, py = 0;
        ASSERT_TRUE(x.pointer(&px, &py));
        EXPECT_GE(px, 0);
        EXPECT_LE(px, 639) << "the pointer stays inside the window";
        const auto got = mice(sent());
        const int dx = std::accumulate(got.begin(), got.end(), 0, [](int s, const pb::MouseEvent& m) { return s + m.delta_x(); });
        EXPECT_EQ(dx, 500) << "the host gets the whole raw motion";


        // Shown again with a new image: released, visible, that image.
        const std::string rgba(4 * 4 * 4, '\x40');
        hostCursor(1, 0, "0", rgba, 4, 4);
        EXPECT_FALSE(input->relativeMode());
        EXPECT_EQ(ch::confineMethod(), ch::ConfineMethod::None);
        ASSERT_NE(QGuiApplication::overrideCursor(), nullptr);
        EXPECT_EQ(QGuiApplication::overrideCursor()->pixmap().size(), QSize(4, 4));
        EXPECT_TRUE(input->isSystemCursorVisible());
        x.moveBy(400, 0);
        ASSERT_TRUE(x.pointer(&px, &py));
        EXPECT_GT(px, 639) << "no longer confined";
        x.moveTo(300, 200);
    }
}

TEST_F(PlayInputTest, CursorDataIsIgnoredOverTheBorderOrWhileInactive) {
    pb::CloudCursorDataRes hidden;
    hidden.set_visible(0);
    GameCursorEvent event;
    event.m_message = &hidden;
    window.outsideOverride = true;
    EXPECT_FALSE(input->dealWithCursorData(&event));
    window.outsideOverride.reset();
    activateOther();
    EXPECT_FALSE(input->dealWithCursorData(&event));
    EXPECT_FALSE(input->relativeMode());
    EXPECT_EQ(ch::confineMethod(), ch::ConfineMethod::None);
}

}  // namespace
}  // namespace biztest

// The play window's keyboard and mouse input and its remote cursor.
//
// Keys come from the window's Qt key events, so they are taken only while
// the window has the keyboard focus (there is no background capture).
// Shortcut overrides are accepted, so no application shortcut eats a key the
// game needs; auto-repeated presses go on as key-downs and the releases Qt
// synthesises between them are dropped; the window's own key handler (paste)
// still runs. The mouse comes from XInput 2 raw events (unaccelerated motion
// that keeps coming at a barrier); Qt's own mouse events on the window are
// then accepted and dropped. Without XInput 2.2 Qt's mouse events are turned
// into the same records.
//
// Each record goes through the raw-input steps: the window's border and the
// control panel, the start-up phase and invalid geometry filter mouse
// records before the business layer maps them onto the remote screen. The
// control-panel hotkey is polled after key records. The remote cursor's
// image and visibility are mirrored on the local pointer; while the remote
// cursor is hidden the pointer is hidden and confined to the window and the
// mouse travels as relative motion.
//
// Threads: the UI thread only: it is made, called and deleted there, its
// event filter and the raw-mouse filter run there, and the business layer's
// input senders it calls are that thread's.
#pragma once

#include <QObject>
#include <QPoint>
#include <QPointer>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "form/gamedisplay_input_window.h"
#include "platform/input_records.h"

class TcpBiz;
class GameCursorEvent;
class GameKeyBoardInputStatusEvent;
class QKeyEvent;
class QMouseEvent;
class QWheelEvent;

namespace vlinput {
class Xi2RawMouseFilter;
}

// What the input object reads of the machine; tests replace the clock and
// the key state.
struct GameInputServices {
    // Steady time in nanoseconds (the hotkey's 50 ms poll spacing).
    std::function<int64_t()> nowNs;
    // (modifier bits 1 Alt, 2 Ctrl, 4 Shift; Windows virtual key).
    std::function<std::pair<int32_t, int32_t>()> hotkey;
    // GetAsyncKeyState's high bit for a Windows virtual key.
    std::function<bool(int32_t virtualKey)> keyDown;
    // The pointer relative to the window's client area in device pixels,
    // the unit of the video rectangle and the ratios (GetCursorPos with
    // ScreenToClient); nothing when it cannot be read. On X11 each read is a
    // round trip to the server, so a mouse record reads it at most once.
    std::function<std::optional<QPoint>(QWidget* window)> cursorInWindow;
};

class GameDisplayKeyboardMouseInput : public QObject {
    Q_OBJECT
public:
    // The business layer defaults to TcpBiz::instance(); the services to
    // the steady clock, AppConfig's hotkey and the X server's key state
    // (platform/key_state).
    GameDisplayKeyboardMouseInput(IGameInputWindow* window, TcpBiz* biz = nullptr,
                                  GameInputServices services = {});
    ~GameDisplayKeyboardMouseInput() override;

    // Installs the key and mouse filter on the window and starts the raw
    // mouse; true when XInput 2 raw events are used.
    bool start();
    bool usesRawMouse() const;

    // Event-bus handlers of 11010 and 11014, for a window that does not
    // dispatch them itself. Removed by the destructor.
    void subscribeEvents();

    // --- raw-input steps ---
    // One keyboard record: true when consumed (sent).
    bool onKeyRecord(const vlplatform::RawKeyInput& record);
    // One mouse record: true when consumed, which every mouse record is
    // once the window is visible and not minimised.
    bool onMouseRecord(const vlplatform::RawMouseInput& record);
    void releaseAllKeys();
    void pollControlPanelHotkey();
    void onMouseButtonDown();
    bool dealWithKeyBoardInputStatus(GameKeyBoardInputStatusEvent* event);

    // --- remote cursor ---
    bool dealWithCursorData(GameCursorEvent* event);
    bool setCloudCursor(int32_t width, int32_t height, const std::string& bytes, int32_t spotX, int32_t spotY,
                        int32_t systemId, const std::string& imageType);
    void hideMouseWithWindowsAPI();
    void showMouseWithWindowsAPI();
    bool isSystemCursorVisible() const;
    void clipCursorToClient();
    void handleMouseMove();

    bool relativeMode() const { return m_relativeMode; }
    bool isMoveOutOperationArea() const { return is_move_out_operation_area; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // The pointer for one record: read on first use, then kept, so the
    // record's steps see one position and pay one round trip. The mapping
    // onto the remote screen takes it in device pixels, as the video
    // rectangle is; the border and panel tests compare it with Qt's
    // geometry, in logical pixels.
    class CursorReading {
    public:
        CursorReading(const std::function<std::optional<QPoint>(QWidget*)>& read, QWidget* window)
            : m_read(read), m_window(window) {}
        // In the window's client area, device pixels; nothing when unreadable.
        const std::optional<QPoint>& client();
        // The same position in Qt's global coordinates.
        const QPoint& global();

    private:
        const std::function<std::optional<QPoint>(QWidget*)>& m_read;
        QWidget* m_window;
        bool m_readDone = false;
        std::optional<QPoint> m_client;
        std::optional<QPoint> m_global;
    };

    void onMouseButtonDown(CursorReading& cursor);
    void handleMouseMove(CursorReading& cursor);
    bool windowReady() const;  // exists, active, visible
    bool handleQtMouse(QEvent* event);
    QWidget* controlPanel();

    IGameInputWindow* m_window;
    TcpBiz& m_biz;
    GameInputServices m_services;
    std::unique_ptr<vlinput::Xi2RawMouseFilter> m_rawMouse;
    QPointer<QWidget> m_controlPanel;
    bool m_relativeMode = false;
    bool is_move_out_operation_area = false;
    bool m_hotkeyLatched = false;
    int64_t m_lastHotkeyPollAt = 0;
    bool m_subscribed = false;
    bool m_detectableRepeat = false;  // we switched XKB's detectable auto-repeat on
    std::optional<QPoint> m_lastQtMousePos;  // the Qt fallback's last global position
};

#include "form/gamedisplay_keyboard_mouse_input.h"

#include <QCursor>
#include <QDateTime>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QWheelEvent>
#include <QWidget>

#include <glog/logging.h>

#include <chrono>
#include <cmath>
#include <exception>

#include "common/app_config.h"
#include "common/cursor_helper.h"
#include "input/x11_autorepeat.h"
#include "input/xi2_raw_mouse.h"
#include "input_control.pb.h"
#include "platform/cursor_position.h"
#include "platform/key_state.h"
#include "platform/raw_input.h"
#include "service/event_service.h"
#include "service/events.h"
#include "signal/tcpbiz.h"

namespace {

namespace ch = cursor_helper;
using vlplatform::RawKeyInput;
using vlplatform::RawMouseInput;

constexpr int64_t kHotkeyPollSpacingNs = 50000000;
// Windows virtual keys the hotkey reads.
constexpr int32_t kVkLShift = 0xA0, kVkRShift = 0xA1, kVkLControl = 0xA2, kVkRControl = 0xA3, kVkLMenu = 0xA4,
                  kVkRMenu = 0xA5;

std::string timeStamp() {
    return QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz")).toStdString();
}

int64_t steadyNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

double msSince(std::chrono::steady_clock::time_point start) {
    const auto us =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
    return static_cast<double>(us) / 1000.0;
}

}  // namespace

const std::optional<QPoint>& GameDisplayKeyboardMouseInput::CursorReading::client() {
    if (!m_readDone) {
        m_readDone = true;
        m_client = m_read(m_window);
    }
    return m_client;
}

const QPoint& GameDisplayKeyboardMouseInput::CursorReading::global() {
    if (m_global) return *m_global;
    if (const std::optional<QPoint>& px = client()) {
        // The logical pixel that holds the device pixel: rounding instead
        // would put the last device pixel of the client area outside it at
        // a ratio of 2.
        const qreal dpr = m_window->devicePixelRatioF();
        const QPoint local(static_cast<int>(std::floor(px->x() / dpr)), static_cast<int>(std::floor(px->y() / dpr)));
        m_global = m_window->mapToGlobal(local);
    } else {
        m_global = QCursor::pos();
    }
    return *m_global;
}

GameDisplayKeyboardMouseInput::GameDisplayKeyboardMouseInput(IGameInputWindow* window, TcpBiz* biz,
                                                             GameInputServices services)
    : m_window(window), m_biz(biz ? *biz : TcpBiz::instance()), m_services(std::move(services)) {
    if (!m_services.nowNs) m_services.nowNs = steadyNowNs;
    if (!m_services.hotkey) m_services.hotkey = [] { return AppConfig::instance().getHotkey(); };
    // GetAsyncKeyState: the keyboard as the X server has it, so a modifier
    // pressed before the window had the focus still counts.
    if (!m_services.keyDown) m_services.keyDown = [](int32_t vk) { return vlplatform::isKeyPhysicallyDown(vk); };
    if (!m_services.cursorInWindow) {
        m_services.cursorInWindow = [](QWidget* w) -> std::optional<QPoint> {
            const auto p = vlplatform::cursorInWindow(static_cast<uintptr_t>(w->winId()));
            if (!p) return std::nullopt;
            return QPoint(p->x, p->y);
        };
    }
    m_lastHotkeyPollAt = m_services.nowNs();
}

GameDisplayKeyboardMouseInput::~GameDisplayKeyboardMouseInput() {
    if (m_subscribed) EventService::instance()->unsubscribeAll(this);
    if (m_window && m_window->inputWidget()) m_window->inputWidget()->removeEventFilter(this);
    if (m_detectableRepeat) vlinput::setDetectableAutoRepeat(false);
}

bool GameDisplayKeyboardMouseInput::start() {
    if (!m_window || !m_window->inputWidget()) return false;
    m_window->inputWidget()->installEventFilter(this);
    m_detectableRepeat = vlinput::setDetectableAutoRepeat(true);
    m_rawMouse = std::make_unique<vlinput::Xi2RawMouseFilter>([this](const RawMouseInput& r) { onMouseRecord(r); });
    if (!m_rawMouse->start()) m_rawMouse.reset();
    return usesRawMouse();
}

bool GameDisplayKeyboardMouseInput::usesRawMouse() const { return m_rawMouse && m_rawMouse->active(); }

void GameDisplayKeyboardMouseInput::subscribeEvents() {
    auto* bus = EventService::instance();
    bus->subscribe(kGameCursorEventId, this, &GameDisplayKeyboardMouseInput::dealWithCursorData, "dealWithCursorData");
    bus->subscribe(kGameKeyBoardInputStatusEventId, this, &GameDisplayKeyboardMouseInput::dealWithKeyBoardInputStatus,
                   "dealWithKeyBoardInputStatus");
    m_subscribed = true;
}

bool GameDisplayKeyboardMouseInput::windowReady() const {
    QWidget* w = m_window ? m_window->inputWidget() : nullptr;
    return w && w->isActiveWindow() && w->isVisible();
}

// --- Qt events of the window ------------------------------------------------------

bool GameDisplayKeyboardMouseInput::eventFilter(QObject* watched, QEvent* event) {
    QWidget* w = m_window ? m_window->inputWidget() : nullptr;
    if (watched != w) return false;
    switch (event->type()) {
    case QEvent::ShortcutOverride:
        // Every key is the game's: no application shortcut may take it.
        event->accept();
        return true;
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
        if (auto record = vlplatform::rawKeyInputFromQt(*static_cast<QKeyEvent*>(event))) onKeyRecord(*record);
        return false;  // the window's own handler (paste) still runs
    case QEvent::FocusOut:
    case QEvent::WindowDeactivate:
        // Keys held when the window loses the keyboard would stay down on
        // the remote machine: their releases go to another window.
        releaseAllKeys();
        return false;
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove:
    case QEvent::Wheel:
        if (!usesRawMouse()) handleQtMouse(event);
        event->accept();
        return true;  // the remote machine gets the mouse, not the window
    default: return false;
    }
}

bool GameDisplayKeyboardMouseInput::handleQtMouse(QEvent* event) {
    std::optional<RawMouseInput> record;
    if (event->type() == QEvent::Wheel) {
        record = vlplatform::rawMouseWheelFromQt(*static_cast<QWheelEvent*>(event));
    } else if (event->type() == QEvent::MouseMove) {
        const QPoint pos = static_cast<QMouseEvent*>(event)->globalPos();
        if (m_lastQtMousePos) {
            RawMouseInput motion;
            motion.lastX = pos.x() - m_lastQtMousePos->x();
            motion.lastY = pos.y() - m_lastQtMousePos->y();
            if (motion.lastX != 0 || motion.lastY != 0) record = motion;
        }
        m_lastQtMousePos = pos;
    } else {
        record = vlplatform::rawMouseButtonFromQt(*static_cast<QMouseEvent*>(event));
    }
    return record ? onMouseRecord(*record) : false;
}

// --- raw-input steps --------------------------------------------------------------

bool GameDisplayKeyboardMouseInput::onKeyRecord(const RawKeyInput& record) {
    QWidget* w = m_window ? m_window->inputWidget() : nullptr;
    if (!w || !w->isVisible() || w->window()->isMinimized()) return false;
    if (!w->isActiveWindow()) return false;
    m_biz.dealWithKeyBDRawInput(record);
    pollControlPanelHotkey();
    return true;
}

bool GameDisplayKeyboardMouseInput::onMouseRecord(const RawMouseInput& record) {
    QWidget* w = m_window ? m_window->inputWidget() : nullptr;
    if (!w || !w->isVisible() || w->window()->isMinimized()) return false;

    // Relative motion with the panel hidden never needs the pointer; absolute
    // mode reads it once here for the border, the panel, the video top and
    // the mapped position.
    CursorReading cursor(m_services.cursorInWindow, w);
    if (!m_relativeMode && m_window->isCursorOutsideWindow(cursor.global())) {
        if (!is_move_out_operation_area) {
            is_move_out_operation_area = true;
            ch::restoreAllOverrideCursors();
            LOG(INFO) << "[" << timeStamp() << "] [CursorDebug] trigger: enter_system_area"
                      << " -> is_move_out_operation_area=true, restoreAllOverrideCursor()";
        }
        return true;
    }

    const uint16_t flags = record.buttonFlags;
    if (flags & vlplatform::kMouseLeftDown) onMouseButtonDown(cursor);
    if (flags & vlplatform::kMouseMiddleDown) onMouseButtonDown(cursor);
    if (flags & vlplatform::kMouseRightDown) onMouseButtonDown(cursor);

    if ((record.lastX != 0 || record.lastY != 0) && !m_relativeMode) handleMouseMove(cursor);

    if (is_move_out_operation_area) {
        is_move_out_operation_area = false;
        if (!m_relativeMode) {
            LOG(INFO) << "[" << timeStamp() << "] [CursorDebug] trigger: left_system_area" << " -> doCloudCursorDataReq()";
            m_biz.doCloudCursorDataReq();
            m_biz.doCloudInputStatusReq();
        }
    }

    if (!w->isActiveWindow()) return true;

    if (QWidget* panel = controlPanel()) {
        const QRect global(panel->mapToGlobal(QPoint(0, 0)), panel->size());
        if (panel->isVisible() && global.contains(cursor.global())) return true;
    }

    auto geometryStale = [&] {
        const GameInputGeometry g = m_window->inputGeometry();
        const std::optional<uint64_t> generation = m_window->rendererLayoutGeneration();
        const std::optional<QSize> cloud = m_window->getCloudDesktopSize();
        const int32_t c = cloud ? cloud->width() : 0;
        const int32_t d = cloud ? cloud->height() : 0;
        return !generation || *generation != g.layoutGeneration || c != g.desktopWidth || d != g.desktopHeight;
    };
    if (geometryStale()) m_window->updateRatio();
    const GameInputGeometry g = m_window->inputGeometry();
    int32_t c = g.decodedWidth;
    int32_t d = g.decodedHeight;
    if (const std::optional<QSize> cloud = m_window->getCloudDesktopSize()) {
        c = cloud->width();
        d = cloud->height();
    }

    if (!m_relativeMode) {
        const bool open = !g.awaitingFirstFrame && g.decodedWidth > 0 && g.decodedHeight > 0 &&
                          g.videoRectWidth > 0 && g.videoRectHeight > 0 && g.cxRatio > 0.0f &&
                          g.cxRatio <= 10.0f && g.cyRatio > 0.0f && g.cyRatio <= 10.0f;
        if (!open) return true;
    }
    if (c < 1 || d < 1) return true;
    // Relative motion comes at the mouse's report rate and carries no
    // position: only absolute mode looks at the pointer here. The pointer,
    // the video rectangle and the ratios are all in device pixels: Qt's
    // logical position against them would land every click short of its
    // target by the device pixel ratio.
    std::optional<vlplatform::CursorPoint> local;
    if (!m_relativeMode) {
        const std::optional<QPoint>& p = cursor.client();
        if (p && p->y() < g.videoRectY) return true;
        if (p) local = vlplatform::CursorPoint{p->x(), p->y()};
    }

    m_biz.doMouseEventAt(record, m_relativeMode, g.videoRectX, g.videoRectY, g.videoRectWidth, g.videoRectHeight, c,
                         d, g.cxRatio, g.cyRatio, local, static_cast<uintptr_t>(w->winId()));
    return true;
}

QWidget* GameDisplayKeyboardMouseInput::controlPanel() {
    if (!m_controlPanel) {
        QWidget* w = m_window ? m_window->inputWidget() : nullptr;
        m_controlPanel = nullptr;
        if (w) {
            for (QWidget* child : w->findChildren<QWidget*>()) {
                if (child->inherits("GameControlPanelWidget")) {
                    m_controlPanel = child;
                    break;
                }
            }
        }
    }
    return m_controlPanel.data();
}

void GameDisplayKeyboardMouseInput::onMouseButtonDown() {
    if (!m_window || !m_window->inputWidget()) return;
    CursorReading cursor(m_services.cursorInWindow, m_window->inputWidget());
    onMouseButtonDown(cursor);
}

void GameDisplayKeyboardMouseInput::onMouseButtonDown(CursorReading& cursor) {
    if (!windowReady()) return;
    if (m_window->isCursorOutsideWindow(cursor.global())) {
        m_window->onActivationClick();
        return;
    }
    if (m_relativeMode && isSystemCursorVisible()) {
        hideMouseWithWindowsAPI();
        clipCursorToClient();
    }
    if (QWidget* panel = controlPanel()) QMetaObject::invokeMethod(panel, "hidePanel");
}

void GameDisplayKeyboardMouseInput::pollControlPanelHotkey() {
    const int64_t now = m_services.nowNs();
    // While the hotkey is latched every record is polled: otherwise a release
    // that comes within 50 ms of the last repeat would never unlatch it, and
    // the next press would do nothing.
    if (!m_hotkeyLatched && now - m_lastHotkeyPollAt < kHotkeyPollSpacingNs) return;
    m_lastHotkeyPollAt = now;

    const auto [modifiers, key] = m_services.hotkey();
    const auto down = m_services.keyDown;
    bool held = true;
    if (modifiers & 4) held = down(kVkLShift) || down(kVkRShift);
    if (modifiers & 2) held = held && (down(kVkLControl) || down(kVkRControl));
    if (modifiers & 1) held = held && (down(kVkLMenu) || down(kVkRMenu));
    const bool pressed = held && down(key);

    if (!pressed) {
        m_hotkeyLatched = false;
        return;
    }
    if (m_hotkeyLatched) return;
    m_hotkeyLatched = true;
    LOG(INFO) << "Custom hotkey triggered - no need to send key up events";
    QWidget* panel = controlPanel();
    if (!panel) return;
    if (panel->isVisible()) {
        m_window->requestCloudCursor();
        ch::restoreAllOverrideCursors();
        ch::releaseCursorClip();
        showMouseWithWindowsAPI();
    } else {
        QMetaObject::invokeMethod(panel, "showPanel");
    }
}

void GameDisplayKeyboardMouseInput::releaseAllKeys() { m_biz.releaseAllKeys(); }

bool GameDisplayKeyboardMouseInput::dealWithKeyBoardInputStatus(GameKeyBoardInputStatusEvent*) {
    LOG(INFO) << "GameDisplayKeyboardMouseInput::dealWithKeyBoardInputStatus() - Cloud input method status changed";
    LOG(INFO) << "Cloud input method status changed - local input method completely disabled, all keyboard events "
                 "sent directly to cloud";
    return true;
}

// --- remote cursor ----------------------------------------------------------------

bool GameDisplayKeyboardMouseInput::dealWithCursorData(GameCursorEvent* event) {
    if (!windowReady()) return false;
    if (CursorReading cursor(m_services.cursorInWindow, m_window->inputWidget());
        m_window->isCursorOutsideWindow(cursor.global()))
        return false;
    if (!event || !event->m_message) return false;
    const auto& msg = *event->m_message;
    LOG(INFO) << "GameDisplayKeyboardMouseInput::dealWithCursorData()";
    if (msg.visible() == 0) {
        m_relativeMode = true;
        LOG(INFO) << "Mouse hidden - keeping input method status unchanged";
        hideMouseWithWindowsAPI();
        clipCursorToClient();
        return true;
    }
    m_relativeMode = false;
    LOG(INFO) << "[" << timeStamp() << "] [CursorDebug] trigger: CloudCursorDataRes visible" << " -> setCloudCursor()";
    setCloudCursor(msg.width(), msg.height(), msg.cursor_image_data(), msg.spot_x(), msg.spot_y(),
                   msg.system_int_resource(), msg.cursor_image_type());
    ch::releaseCursorClip();
    showMouseWithWindowsAPI();
    return true;
}

bool GameDisplayKeyboardMouseInput::setCloudCursor(int32_t width, int32_t height, const std::string& bytes,
                                                   int32_t spotX, int32_t spotY, int32_t systemId,
                                                   const std::string& imageType) {
    if (systemId > 0) {
        std::optional<Qt::CursorShape> shape = ch::shapeForSystemCursor(systemId);
        if (!shape) {
            LOG(WARNING) << "Unknown system cursor resource ID: " << systemId << ", trying to load via system API";
            // There is no system cursor table to load from on X11: the
            // LoadCursorW attempt fails and the arrow is used.
            LOG(ERROR) << "Failed to load system cursor for resource ID: " << systemId;
            shape = Qt::ArrowCursor;
        }
        const QCursor cursor(*shape);
        ch::setCursorSafely(cursor, "setCloudCursor:sys_res");
        ch::lastCloudCursor() = cursor;
        LOG(INFO) << "cursor is sys int res " << systemId << " mapped to Qt cursor shape " << static_cast<int>(*shape);
        return true;
    }

    const auto start = std::chrono::steady_clock::now();
    QCursor cursor;
    try {
        if (imageType == "0") {
            const auto t0 = std::chrono::steady_clock::now();
            const QPixmap pixmap = ch::CreatePixmapFromBitMapData(bytes, width, height);
            const double t = msSince(t0);
            if (pixmap.isNull()) {
                LOG(WARNING) << "Failed to create bitmap cursor - Size: " << width << "x" << height
                             << ", Data size: " << bytes.size() << " bytes" << ", Processing time: " << t << "ms";
            } else {
                cursor = QCursor(pixmap, spotX, spotY);
                LOG(INFO) << "Created bitmap cursor - Size: " << width << "x" << height << ", Data size: "
                          << bytes.size() << " bytes" << ", Processing time: " << t << "ms";
            }
        } else if (imageType == "1") {
            if (bytes.empty()) {
                LOG(WARNING) << "Empty PNG data provided for cursor creation";
                return true;
            }
            const auto t0 = std::chrono::steady_clock::now();
            const QPixmap pixmap = ch::CreatePixmapFromPngData(bytes, width, height);
            const double tPng = msSince(t0);
            if (pixmap.isNull()) {
                LOG(WARNING) << "Failed to create PNG cursor:" << " Size: " << width << "x" << height
                             << ", PNG data size: " << bytes.size() << " bytes" << ", Processing time: " << tPng
                             << "ms";
            } else {
                cursor = QCursor(pixmap, spotX, spotY);
                const double tTotal = msSince(start);
                LOG(INFO) << "Created PNG cursor successfully:" << " Size: " << width << "x" << height
                          << ", PNG data size: " << bytes.size() << " bytes" << ", Hotspot: (" << spotX << ", "
                          << spotY << ")" << ", PNG processing time: " << tPng << "ms"
                          << ", Total cursor creation time: " << tTotal << "ms";
                if (tPng > 10)
                    LOG(WARNING) << "SLOW PNG CURSOR PROCESSING: " << tPng << "ms for " << bytes.size()
                                 << " bytes PNG data";
                if (tTotal > 15) LOG(WARNING) << "SLOW PNG CURSOR CREATION: " << tTotal << "ms total time";
            }
        }
    } catch (const std::exception& e) {
        LOG(ERROR) << "Exception while creating cursor: " << e.what();
    } catch (...) {
        LOG(ERROR) << "Unknown exception while creating cursor";
    }

    const QCursor* current = QGuiApplication::overrideCursor();
    if (!cursor.pixmap().isNull() && ch::cursorsEqual(cursor, ch::lastCloudCursor()) && current &&
        ch::cursorsEqual(*current, cursor)) {
        LOG(INFO) << "[" << timeStamp() << "] [CursorDebug] setCloudCursor skip duplicate image cursor"
                  << " hotspot=(" << spotX << "," << spotY << ")";
        return true;
    }
    ch::setCursorSafely(cursor, "setCloudCursor:image");
    ch::lastCloudCursor() = cursor;
    return true;
}

void GameDisplayKeyboardMouseInput::hideMouseWithWindowsAPI() {
    if (m_window && m_window->inputWidget()) ch::setCursorSafely(QCursor(Qt::BlankCursor), "hideMouseWithWindowsAPI");
    for (int i = 0; i < 101; ++i) {
        if (ch::ShowCursor(false) < 0) break;
    }
}

void GameDisplayKeyboardMouseInput::showMouseWithWindowsAPI() {
    for (int i = 0; i < 101; ++i) {
        if (ch::ShowCursor(true) >= 0) break;
    }
    if (!m_window || !m_window->inputWidget()) return;
    const QCursor* current = QGuiApplication::overrideCursor();
    if (current && current->shape() == Qt::BlankCursor && current->pixmap().isNull()) {
        const QCursor& last = ch::lastCloudCursor();
        if (!last.pixmap().isNull() || last.shape() != Qt::BlankCursor)
            ch::setCursorSafely(last, "showMouseWithWindowsAPI:restore_last");
        else
            ch::restoreAllOverrideCursors();
    }
}

bool GameDisplayKeyboardMouseInput::isSystemCursorVisible() const { return ch::isSystemCursorVisible(); }

void GameDisplayKeyboardMouseInput::clipCursorToClient() {
    QWidget* w = m_window ? m_window->inputWidget() : nullptr;
    if (w && w->winId()) ch::clipCursorTo(w);
}

void GameDisplayKeyboardMouseInput::handleMouseMove() {
    if (!m_window || !m_window->inputWidget()) return;
    CursorReading cursor(m_services.cursorInWindow, m_window->inputWidget());
    handleMouseMove(cursor);
}

void GameDisplayKeyboardMouseInput::handleMouseMove(CursorReading& cursor) {
    if (!windowReady() || m_window->isCursorOutsideWindow(cursor.global())) return;
    if (m_relativeMode) {
        if (isSystemCursorVisible()) hideMouseWithWindowsAPI();
        return;
    }
    if (!QGuiApplication::overrideCursor() && !ch::lastCloudCursor().pixmap().isNull()) {
        if (is_move_out_operation_area) {
            LOG(INFO) << "[" << timeStamp() << "] [CursorDebug] skip handleMouseMove local restore"
                      << " -> is_move_out_operation_area, doCloudCursorDataReq pending in same WM_INPUT";
            return;
        }
        ch::setCursorSafely(ch::lastCloudCursor(), "handleMouseMove:override_null");
    }
}

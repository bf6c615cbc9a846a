/*
 * Carries a remote game's video from the RTC client to the screen and the player's keys, focus and
 * close requests back to the host. The stream worker hands undecoded pictures to onVideoFrame, the
 * decoder manager returns decoded ones through processFrameDirectly to the renderer, and the
 * renderer's metrics are queued back to the UI thread, where the first one ends the start-up
 * phase. CreateWin makes window, renderer and decoder, Play joins the stream, and closeEvent, Stop
 * or the destructor takes it down. The worker and the UI thread share the decoder under
 * m_decoderMutex, its pointer under m_managerPtrMutex, and the window's lifetime through
 * m_frameGate. Decoder failures are retried, then answered by switching a capability off for the
 * session and asking the host for another stream.
 */
#include "form/gamedisplaywidget.h"

#include <glog/logging.h>

#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QCursor>
#include <QDebug>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QMimeData>
#include <QPainter>
#include <QScreen>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>
#include <QX11Info>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/frame.h>
}

#include <cmath>
#include <ctime>

#include "common/app_config.h"
#include "common/cursor_helper.h"
#include "common/video_decode_caps.h"
#include "ctrls/gamecontrolpanelwidget.h"
#include "form/confirmwidget.h"
#include "form/gamedisplay_gamepad_host.h"
#include "form/gamedisplay_input_window.h"
#include "form/gamedisplay_keyboard_mouse_input.h"
#include "form/gameprogresswidget.h"
#include "form/play_geometry.h"
#include "http_biz/RequestData.h"
#include "platform/key_state.h"
#include "platform/window_expose_watch.h"
#include "platform/x11_stacking.h"
#include "player/AVFramePool.h"
#include "player/SdlVideoRender.h"
#include "player/game_play_manager.h"
#include "player/gl_driver_preparation.h"
#include "player/rtc_client.h"
#include "service/IUIService.h"
#include "service/data-service.h"
#include "service/event_service.h"
#include "service/events.h"
#include "service/signal-service.h"
#include "signal/tcpbiz.h"

using vlplayer::DecoderConfig;
using vlplayer::RTCClient;
using vlplayer::SdlVideoRender;
using vlplayer::VideoDecoderManager;
using vlplayer::VideoPresentMetrics;
namespace caps = video_decode_caps;

namespace {

// Clock readings are in nanoseconds throughout; divide by this before comparing with a limit in
// milliseconds.
constexpr int64_t kNsPerMs = 1000000;
constexpr int64_t kSecondNs = 1000000000;
// For this long after openForceIWindow an open window sends key-frame requests down the start-up
// route in requestForceI. While the first picture is still awaited that route is used whatever the
// age.
constexpr int64_t kForceIWindowNs = 5 * kSecondNs;
// Measured from the last failure that was counted. A merged failure does not move that time, so a
// steady run of failures is still counted about once a second.
constexpr int64_t kMergeWindowNs = kSecondNs;
// Measured from the first counted failure of a kind, not from the latest one, so the window does
// not slide.
constexpr int64_t kRecoveryWindowNs = 10 * kSecondNs;
// The attempt that reaches this number no longer recovers but degrades: attempts 1 and 2 rebuild
// or ask again, attempt 3 disables the capability.
constexpr int kMaxRecoveryAttempts = 3;
// Logical pixels. These are the wished minimum given to fitWindow; the minimum it returns is the
// one the window finally gets.
constexpr int kMinWidth = 800;
constexpr int kMinHeight = 600;
constexpr int kVipBitrateBps = 10000000;
// Bounds the loop in restoreOverrideCursors, so a deep stack of override cursors cannot hold the
// UI thread there.
constexpr int kRestoreCursorLimit = 101;

// The order is shared with handleRuntimeDecodeFailure: its index picks both the name here and the
// slot in m_recovery. A new kind has to be added in both places at the same position.
const char* const kKindNames[3] = {"HevcHw", "Yuv444", "CloudCodecMismatch"};

// Nanoseconds as milliseconds, truncated to whole microseconds first.
double msFromNs(int64_t ns) { return static_cast<double>(ns / 1000) / 1000.0; }

// The steady clock does not jump when the system time is set, so the elapsed times and windows
// worked out from it stay meaningful. The values only make sense as differences, not as dates.
int64_t steadyNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Count, sum and maximum of a per-kind timing, process-wide.
struct TimingStats {
    // The records are function statics shared by the windows of the process, and the hand-off is
    // timed on the decode thread while resize, move and paint are timed on the UI thread.
    std::mutex mutex;
    int64_t count = 0;  // guarded by mutex
    double sum = 0;     // guarded by mutex
    double max = 0;     // guarded by mutex

    // Takes the sample and reads the three results under one lock, so count, average and maximum
    // belong together. Samples of 4 ms and then 8 ms give n = 2, avg = 6 and mx = 8 on the second
    // call.
    void add(double ms, int64_t* n, double* avg, double* mx) {
        std::lock_guard<std::mutex> lock(mutex);
        ++count;
        sum += ms;
        if (ms > max) max = ms;
        *n = count;
        *avg = sum / static_cast<double>(count);
        *mx = max;
    }
};

// Only the first letter decides: "Resize", "Move" and "Paint" have their own record, and anything
// else, such as "Handoff", falls to the default. A new kind beginning with R, M or P would be
// mixed into an existing record.
TimingStats& timingStats(const char* kind) {
    static TimingStats resize, move, paint, handoff;
    switch (kind[0]) {
        case 'R': return resize;
        case 'M': return move;
        case 'P': return paint;
        default: return handoff;
    }
}

// Logged on the 1st, (n+1)-th, (2n+1)-th call.
bool throttled(std::atomic<int64_t>& counter, int64_t n) { return counter.fetch_add(1) % n == 0; }

// A function static, so it exists on first use whatever the order of start-up. It returns a
// reference because setServicesForNewWindows writes through it; until then the function is empty
// and the factory takes the default services.
std::function<GameDisplayServices()>& servicesForNewWindows() {
    static std::function<GameDisplayServices()> make;
    return make;
}

// Each restore pops one entry of Qt's override stack, so the loop goes on until the widget's own
// cursor applies again or the limit is reached. Without an override cursor it does nothing.
void restoreOverrideCursors() {
    for (int i = 0; i < kRestoreCursorLimit && QGuiApplication::overrideCursor() != nullptr; ++i)
        QGuiApplication::restoreOverrideCursor();
}

// Without a UI service the message is dropped silently; callers therefore log what matters
// themselves.
void toast(const std::string& text, int ms) {
    if (auto ui = uiService()) ui->showToast(text, ms);
}

}  // namespace

// Gives the input object a narrow view of the play window. As a nested class it may read the
// window's private members, and it holds a plain reference, so it must not outlive the window: the
// destructor drops it right after the input object that uses it.
class GameDisplayWidget::InputWindow final : public IGameInputWindow {
public:
    explicit InputWindow(GameDisplayWidget& w) : m_w(w) {}
    QWidget* inputWidget() override { return &m_w; }
    // A copy taken at the moment of the call, so one input record works with one consistent set of
    // numbers. Ratios of 0 mean that updateRatio found no usable layout and mouse mapping is
    // blocked.
    GameInputGeometry inputGeometry() const override {
        GameInputGeometry g;
        g.awaitingFirstFrame = m_w.m_awaitingFirstFrame;
        g.decodedWidth = m_w.m_decodedWidth;
        g.decodedHeight = m_w.m_decodedHeight;
        g.videoRectX = m_w.m_videoRectX;
        g.videoRectY = m_w.m_videoRectY;
        g.videoRectWidth = m_w.m_videoRectWidth;
        g.videoRectHeight = m_w.m_videoRectHeight;
        g.cxRatio = m_w.cxRatio_;
        g.cyRatio = m_w.cyRatio_;
        // Clamped before the conversion: a generation of -1 cast straight to uint64_t would become
        // 18446744073709551615 and look like a very new layout.
        g.layoutGeneration = static_cast<uint64_t>(std::max(m_w.m_layoutGeneration, 0));
        g.desktopWidth = m_w.m_desktopWidth;
        g.desktopHeight = m_w.m_desktopHeight;
        return g;
    }
    // Empty until the renderer has been built. Compared with the generation kept by updateRatio,
    // it shows whether the window's copy of the video rectangle is still the renderer's current
    // one.
    std::optional<uint64_t> rendererLayoutGeneration() const override {
        if (!m_w.m_videoRender) return std::nullopt;
        return static_cast<uint64_t>(std::max(m_w.m_videoRender->layoutGeneration(), 0));
    }
    bool isCursorOutsideWindow(const QPoint& cursorGlobal) const override {
        return m_w.isCursorOutsideWindow(cursorGlobal);
    }
    // Turns the success flag and two out parameters into an optional, so an unknown desktop size
    // cannot be mistaken for a size of 0 x 0.
    std::optional<QSize> getCloudDesktopSize() const override {
        int width = 0, height = 0;
        if (!m_w.getCloudDesktopSize(&width, &height)) return std::nullopt;
        return QSize(width, height);
    }
    void updateRatio() override { m_w.updateRatio(); }
    void onActivationClick() override { m_w.onActivationClick(); }
    void requestCloudCursor() override { GameDisplayWidget::requestCloudCursor(); }

private:
    GameDisplayWidget& m_w;
};

// The services a real window runs with. The decoder maker and the delay of the fallback key-frame
// request are not touched here and keep what GameDisplayServices gives them.
GameDisplayServices defaultGameDisplayServices() {
    GameDisplayServices s;
    s.nowNs = steadyNowNs;
    s.altHeld = [] { return vlplatform::isKeyPhysicallyDown(vlplatform::kVkMenu); };
    s.roomId = [] { return GamePlayManager::instance().roomId(); };
    s.gameId = [] { return GamePlayManager::instance().currentGameId(); };
    s.switchToBest = [] { SignalService::instance().switchToBest(); };
    return s;
}

// ---------------------------------------------------------------------------
// Construction and destruction

GameDisplayWidget::GameDisplayWidget(GameDisplayServices services) : QFrame(nullptr), m_services(std::move(services)) {
    if (!m_services.nowNs) m_services.nowNs = steadyNowNs;
    if (!m_services.altHeld) m_services.altHeld = [] { return false; };
    if (!m_services.roomId) m_services.roomId = [] { return std::string(); };
    if (!m_services.gameId) m_services.gameId = [] { return int32_t{0}; };
    if (!m_services.switchToBest) m_services.switchToBest = [] {};
    // Qt must never delete the window: its shared owner does.
    setAttribute(Qt::WA_DeleteOnClose, false);
    // A new play session starts from the cursor the application shows now,
    // not from the last session's remote cursor.
    cursor_helper::resetLastCloudCursor();

    // Starting values until something real is known. The cloud size also feeds buildDecoderConfig
    // as long as no picture has been decoded; the rectangle and ratios are replaced by updateRatio
    // once there is a renderer.
    m_cloudWidth = 1920;
    m_cloudHeight = 1080;
    m_videoRectWidth = 1920;
    m_videoRectHeight = 1080;
    cxRatio_ = 1.0f;
    cyRatio_ = 1.0f;
    m_perfWindowStart = now();
    m_osdWindowStart = now();
    // Room for the records a drain hands over, so steady presenting allocates nothing.
    m_pendingPresentMetrics.reserve(64);
    m_drainingPresentMetrics.reserve(64);
    LOG(INFO) << "[COORD_DEBUG] Constructor: Initialized coordinate variables:";
    LOG(INFO) << "[COORD_DEBUG]   Cloud position: " << m_cloudWidth << "x" << m_cloudHeight;
    LOG(INFO) << "[COORD_DEBUG]   Video position: " << m_videoRectWidth << "x" << m_videoRectHeight;
    LOG(INFO) << "[COORD_DEBUG]   Initial ratio: (" << cxRatio_ << ", " << cyRatio_ << ")";

    setAttribute(Qt::WA_Hover);
    // With this and the next attribute Qt does not clear the window before painting. paintEvent
    // must therefore fill the area itself while there is no renderer, or old screen contents would
    // show.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAttribute(Qt::WA_NoSystemBackground);
    setAttribute(Qt::WA_AcceptTouchEvents, false);
    // Every key goes to the remote machine: no local input method.
    setAttribute(Qt::WA_InputMethodEnabled, false);
    setFocusPolicy(Qt::StrongFocus);
    setWindowIcon(QIcon(":/images/logo_64.png"));
    setWindowTitle(QStringLiteral("Velaro云电脑"));
    LOG(INFO) << "GameDisplayWidget: Disable local input method during initialization, all keyboard events will be "
                 "sent to cloud";

    m_rtcClient = &RTCClient::instance();
    const int cfgFps = AppConfig::instance().getVideoSettings().fps;
    // A configured rate of 0 or below is taken as unset and replaced by the default, so the cap is
    // positive for the code that works with it.
    m_maxFps = cfgFps > 0 ? cfgFps : playgeom::kDefaultFps;
    m_streamFps = -1;
    // The handlers are in place before any Play. Play and the factory install them again, which is
    // harmless because installRtcHandlers clears the earlier ones first.
    if (m_rtcClient != nullptr) installRtcHandlers();
    LOG(INFO) << "GameDisplayWidget: RTC listener initialized";

    // The renderer reparents its X window under this one.
    setAttribute(Qt::WA_NativeWindow);
    // Keys come from this window's own key events while it has the focus and
    // the mouse from XInput 2 raw events (there is no background capture as
    // with RIDEV_INPUTSINK); without XInput 2.2 the input object reads Qt's
    // mouse events of the window instead and says so once.
    m_inputWindow = std::make_unique<InputWindow>(*this);
    // The input object keeps the raw pointer to m_inputWindow, so the adapter is made before it
    // and destroyed after it.
    m_input = std::make_unique<GameDisplayKeyboardMouseInput>(m_inputWindow.get());
    m_input->start();

    // The window subscribes itself and passes the events on to the input object, so the input
    // object's own subscribeEvents is not used here. The destructor unsubscribes with the same id,
    // object and name; the three must stay equal in both places.
    EventService::instance()->subscribe(GameCursorEvent::kId, this, &GameDisplayWidget::dealWithCursorData,
                                        "dealWithCursorData");
    EventService::instance()->subscribe(GameKeyBoardInputStatusEvent::kId, this,
                                        &GameDisplayWidget::dealWithKeyBoardInputStatus,
                                        "dealWithKeyBoardInputStatus");

    m_fpsWindowStart = now();
    m_fpsFrameCount = 0;

    GameControlPanelWidget::install(this);
    if (QInputMethod* im = QGuiApplication::inputMethod()) im->hide();
    LOG(INFO) << "GameDisplayWidget: Force close all local input method status";
    LOG(INFO) << "Constructor: Input method will be disabled when window is created";
    m_gamepadHost = std::make_unique<GameDisplayGamepadHost>(this);
    m_gamepadHost->initialize();

    // The UI service is given the window only at the end of construction, when input and gamepad
    // are ready. The destructor sets it back to null.
    if (auto ui = uiService()) ui->setGameWindow(this);
    LOG(INFO) << "GameDisplayWidget constructor completed - window set to non-input state by default";
}

GameDisplayWidget::~GameDisplayWidget() {
    LOG(INFO) << "GameDisplayWidget destructor called";
    // A renderer still waiting for the GL driver is never built.
    m_rendererWait.reset();
    // Without an application object there is no dialog to close and no UI to tell, so a window
    // destroyed after the application skips both.
    if (QCoreApplication::instance() != nullptr) {
        closeTips();
        if (auto ui = uiService()) ui->setGameWindow(nullptr);
    }
    // Unsubscribed before the members the handlers use are taken apart, so no event reaches a
    // half-destroyed window.
    EventService::instance()->unsubscribe(GameCursorEvent::kId, this, "dealWithCursorData");
    EventService::instance()->unsubscribe(GameKeyBoardInputStatusEvent::kId, this, "dealWithKeyBoardInputStatus");
    if (m_gamepadHost) {
        m_gamepadHost->cleanup();
        m_gamepadHost.reset();
    }
    // The input object goes first because it still points at the adapter released on the next
    // line.
    m_input.reset();
    m_inputWindow.reset();

    // The stream stops before renderer and decoder go.
    runStopSteps();
    {
        // A callback the worker copied before the handlers were cleared may
        // still be running: wait for it, and let later ones find the gate shut.
        std::lock_guard<std::mutex> lock(m_frameGate->mutex);
        m_frameGate->open = false;
    }
    // The watch's callback redraws through m_videoRender, so it ends before the renderer does.
    m_exposeWatch.reset();
    if (m_videoRender) {
        // The renderer's callbacks capture this window. They are emptied before the teardown goes
        // on, so a picture presented late has nobody to call.
        m_videoRender->setFrameRenderTimeCallback({});
        m_videoRender->setPresentMetricsCallback({});
        m_videoRender->prepareForDecoderTeardown();
    }
    // The decoder goes while the renderer still exists: cleanupDecoder asks the renderer to
    // release its borrowed CUDA interop first. With the order reversed there would be nothing left
    // to ask.
    cleanupDecoder();
    if (m_videoRender) {
        m_videoRender.reset();
        LOG(INFO) << "Video render freed";
    }
    // Only the pointers are dropped here; nothing is deleted through them.
    m_progressWidget = nullptr;
    m_lister = nullptr;
    m_rtcClient = nullptr;
    setManager(nullptr);
    LOG(INFO) << "GameDisplayWidget destructor completed - all resources cleaned up";
}

// Queued even when called on the UI thread, so the task runs after the current handler has
// returned. The window is the context object: Qt discards tasks still waiting when it is
// destroyed, which is why the tasks may capture this.
void GameDisplayWidget::postToUi(std::function<void()> task) {
    QMetaObject::invokeMethod(this, std::move(task), Qt::QueuedConnection);
}

// The pointer has a mutex of its own, apart from m_decoderMutex, so swapping or reading it does
// not wait for a decode in progress.
void GameDisplayWidget::setManager(std::shared_ptr<VideoDecoderManager> manager) {
    std::lock_guard<std::mutex> lock(m_managerPtrMutex);
    m_decoderManager = std::move(manager);
}

// Returns a copy, which keeps the manager alive for the caller even when another thread sets the
// member to null meanwhile. Callers hold that copy through their work instead of calling again.
std::shared_ptr<VideoDecoderManager> GameDisplayWidget::decoderManager() const {
    std::lock_guard<std::mutex> lock(m_managerPtrMutex);
    return m_decoderManager;
}

// Registers the three callbacks through which the RTC client reaches this window. Each holds a
// share of the frame gate, locks it and looks at its open flag before touching the window, so a
// call that comes after the destructor has shut the gate returns without effect. Calling it
// repeatedly is fine, since the old handlers are cleared first.
void GameDisplayWidget::installRtcHandlers() {
    if (m_rtcClient == nullptr) return;
    m_rtcClient->clearVideoHandlers();
    // The lambdas capture this copy rather than the member: the gate's mutex must still exist when
    // a late callback locks it after the window has gone.
    std::shared_ptr<FrameGate> gate = m_frameGate;
    m_rtcClient->setUndecodedVideoHandler(
        [this, gate](std::shared_ptr<vlplayer::RawVideoFrame> frame, int64_t delayMs, int32_t backlog) {
            std::lock_guard<std::mutex> lock(gate->mutex);
            if (gate->open) onVideoFrame(std::move(frame), delayMs, backlog);
        });
    // Only posts the advice to the UI thread, where the frame-rate fields live. The slot is found
    // by its name and argument type at run time, so renaming it or changing its parameter breaks
    // the call without a compile error.
    m_rtcClient->setFpsAdviseHandler([this, gate](int32_t fps) {
        std::lock_guard<std::mutex> lock(gate->mutex);
        if (gate->open)
            QMetaObject::invokeMethod(this, "applyCloudStreamFpsAdviseSlot", Qt::QueuedConnection,
                                      Q_ARG(int, static_cast<int>(fps)));
    });
    // The indices must match the order in which fillBreakdown writes the array. The gate is held
    // for a whole onVideoFrame as well, so the values read here are not half written; the mutex is
    // not recursive, so this must not be called from inside the frame handler.
    m_rtcClient->setPipelineBreakdownProvider([this, gate]() {
        vlplayer::VideoFramePipelineBreakdown b;
        std::lock_guard<std::mutex> lock(gate->mutex);
        // A closed gate gives back the breakdown as it was made, without reading the window.
        if (!gate->open) return b;
        b.decSendMs = m_breakdown[0];
        b.decRecvMs = m_breakdown[1];
        b.frameCbTotalMs = m_breakdown[2];
        b.onVideoDataMs = m_breakdown[3];
        b.processFrameDirectlyOtherMs = m_breakdown[4];
        b.recvAVFramePoolGetMs = m_breakdown[5];
        b.recvAvcodecReceiveFrameMs = m_breakdown[6];
        b.recvProcessDecodedFrameMs = m_breakdown[7];
        return b;
    });
    // Read again on each installation, so a rate changed in the settings between two sessions is
    // the reference for the next one.
    const int cfgFps = AppConfig::instance().getVideoSettings().fps;
    m_maxFps = cfgFps > 0 ? cfgFps : playgeom::kDefaultFps;
    m_rtcClient->setStreamFpsReference(m_maxFps);
}

// Three cases: without a client the last value kept in m_muted counts, a client without an audio
// renderer counts as muted, and otherwise the renderer is asked.
bool GameDisplayWidget::isMuted() {
    if (m_rtcClient == nullptr) return m_muted;
    auto* audio = m_rtcClient->getAudioRenderer();
    return audio == nullptr ? true : audio->isMuted();
}

bool GameDisplayWidget::dealWithCursorData(GameCursorEvent* event) {
    return m_input ? m_input->dealWithCursorData(event) : false;
}

bool GameDisplayWidget::dealWithKeyBoardInputStatus(GameKeyBoardInputStatusEvent* event) {
    return m_input ? m_input->dealWithKeyBoardInputStatus(event) : false;
}

// False also when there is no decoder at all, so a false answer does not prove hardware decoding.
bool GameDisplayWidget::isDecoderOnCpu() const {
    auto manager = decoderManager();
    return manager != nullptr && !manager->usesHardwareDecode();
}

// ---------------------------------------------------------------------------
// Creation, progress, play and stop

void GameDisplayWidget::initView() {
    // Built once: a CreateWin retried after a decoder failure must not add a
    // second layout (Qt refuses it with a warning) or post a second tips dialog.
    if (m_viewBuilt) return;
    m_viewBuilt = true;
    LOG(INFO) << "GameDisplayWidget::initView()";
    // A first minimum for the layout; fitToScreen replaces it at once with one that suits the
    // screen.
    setMinimumSize(kMinWidth, kMinHeight);
    const VideoSettings vs = AppConfig::instance().getVideoSettings();
    // The stream's pixels are device pixels: the window shows them 1:1, in
    // the screen's own (logical) unit, and no larger than the screen.
    const QSize wanted(vs.width, vs.height);
    fitToScreen(wanted);
    LOG(INFO) << "Initializing window with size from config: " << width() << "x" << height();
    if (vs.fullscreen) {
        // Posted so the window has been shown before it goes full screen. The setting and the
        // state are looked at again when the task runs, since either may have changed by then.
        postToUi([this] {
            if (AppConfig::instance().getVideoSettings().fullscreen && !isFullScreenStyle()) {
                LOG(INFO) << "Setting initial fullscreen mode from config";
                fullScreen(true);
            }
        });
    }
    setStyleSheet("\n\t\tQFrame {\n\t\t\tbackground: #1E1E1E;\n\t\t}\n\t");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto* inner = new QFrame(this);
    m_innerFrame = inner;
    inner->setStyleSheet("background: #1E1E1E;");
    inner->setMinimumSize(minimumSize());
    // The SDL child draws over the whole client area; the inner frame only
    // keeps the layout's minimum.
    inner->setAttribute(Qt::WA_TransparentForMouseEvents);
    layout->addWidget(inner);

    centerOnScreen();
    show();
    updateRatio();
    postToUi([this, wanted] {
        // A window manager has framed the window by now: its title bar and
        // borders count against the screen too.
        if (!m_fullScreen) fitToScreen(wanted);
        centerOnScreen();
    });
    // Posted, because showControlTips stays in a dialog loop until the user answers; called
    // directly it would hold up CreateWin and with it the renderer.
    postToUi([this] { showControlTips(); });
}

// Sizes the window for a stream given in device pixels. The wish is divided by the screen's ratio
// and limited to the room left on the screen: 1920 x 1080 at a ratio of 1.25 asks for 1536 x 864
// logical pixels. initView calls it twice, since the frame's size is known only after the window
// has been shown.
void GameDisplayWidget::fitToScreen(const QSize& wanted) {
    QScreen* screen = QGuiApplication::primaryScreen();
    const qreal dpr = screen != nullptr ? screen->devicePixelRatio() : devicePixelRatioF();
    // Stays an invalid size when there is no screen, so fitWindow can tell a missing limit from a
    // small one.
    QSize room;
    if (screen != nullptr) {
        // Title bar and borders are the difference between frame and client size. Before the
        // window is visible there is no frame to measure, and it counts as nothing.
        const QSize frame = isVisible() ? frameGeometry().size() - size() : QSize(0, 0);
        room = screen->availableGeometry().size() - frame;
    }
    const playgeom::WindowFit fit = playgeom::fitWindow(wanted, dpr, QSize(kMinWidth, kMinHeight), room);
    // Set before the resize: Qt does not let a window shrink below its minimum, so a fitted size
    // under the old minimum would otherwise be refused.
    setMinimumSize(fit.minimum);
    if (m_innerFrame != nullptr) m_innerFrame->setMinimumSize(fit.minimum);
    if (fit.size != size()) resize(fit.size);
    // Logs only when the room forced a smaller window than the stream's logical size, not when the
    // window fits as wished.
    if (fit.size.width() < std::lround(wanted.width() / dpr) || fit.size.height() < std::lround(wanted.height() / dpr))
        LOG(INFO) << "Window fitted to the screen: " << fit.size.width() << "x" << fit.size.height() << " (stream "
                  << wanted.width() << "x" << wanted.height() << " at device pixel ratio " << dpr << ", room "
                  << room.width() << "x" << room.height() << ")";
}

// Uses the primary screen's available area, which leaves out docks and panels. Without a screen
// the window stays where it is.
void GameDisplayWidget::centerOnScreen() {
    QScreen* screen = QGuiApplication::primaryScreen();
    if (screen == nullptr) return;
    const QRect a = screen->availableGeometry();
    const QPoint p = playgeom::centredPosition(a, size());
    move(p);
    LOG(INFO) << "Window centered at (" << p.x() << ", " << p.y() << ") with size " << width() << "x" << height();
    LOG(INFO) << "Available screen geometry: " << a.left() << "," << a.top() << " " << a.width() << "x"
              << a.height();
}

// Makes the window on the first call and brings the same one back on later calls. True means that
// the renderer and decoder stand, or that their making waits for the GL driver. After a decoder
// failure buildRenderer clears m_created, so the next call takes the long way again, while
// m_viewBuilt keeps the layout from being built twice.
bool GameDisplayWidget::CreateWin() {
    LOG(INFO) << "GameDisplayWidget::CreateWin() skipProgress=" << m_skipProgress;
    if (m_created) {
        // Shown again with no stream (a reclaim reuses the window hidden at
        // the takeover): black, as a new window starts, until the new
        // stream's first picture. The stream from before the takeover must
        // not stand there frozen while the new one joins, or for good when
        // its host sends nothing.
        if (!m_playing && m_videoRender) {
            LOG(INFO) << "CreateWin: reused window, earlier picture cleared";
            m_videoRender->clearPicture();
        }
        if (m_skipProgress) {
            hideProgressBar();
        } else {
            showProgressBar();
        }
        show();
        setFocus();
        return true;
    }
    initView();
    // Tested because a retry after a failed decoder comes through here again with the progress
    // window already made.
    if (m_progressWidget == nullptr) {
        m_progressWidget = new GameProgressWidget(this);
        m_progressWidget->initView();
    }
    // Set before the renderer is built, because buildRenderer takes it back on failure; set
    // afterwards it would hide that failure from the next CreateWin.
    m_created = true;
    show();
    setFocus();
    if (QInputMethod* im = QGuiApplication::inputMethod()) im->hide();
    if (GamePadController* pad = m_gamepadHost ? m_gamepadHost->controller() : nullptr) {
        pad->setWindowActive(true);
        LOG(INFO) << "CreateWin: Set gamepad controller window active state";
    }

    // SDL draws into an X window of its own put inside ours: only Qt's xcb
    // platform gives an X window id.
    unsigned long videoParent = 0;
    if (QGuiApplication::platformName() == QLatin1String("xcb")) {
        videoParent = static_cast<unsigned long>(winId());
    } else {
        LOG(ERROR) << "[VIDEO_DRAW] Qt's platform is " << QGuiApplication::platformName().toStdString()
                   << ", not xcb: the video is not shown";
    }
    postToUi([this] { centerOnScreen(); });
    // The renderer's GL set-up on this thread would wait inside the driver
    // for the driver's once-a-process set-up (tens of seconds on a busy
    // machine): until that has ended off this thread, the window shows
    // without its renderer and the start goes on.
    const bool built = (videoParent != 0 && waitForGlDriver(videoParent)) || buildRenderer(videoParent);
    // The progress bar and the statistics overlay, windows of their own, come
    // after the renderer: its build holds this thread, and windows shown
    // before it stood unpainted on the black video meanwhile, the page
    // behind them showing through.
    if (m_skipProgress) {
        hideProgressBar();
    } else {
        showProgressBar();
    }
    const VideoSettings vs = AppConfig::instance().getVideoSettings();
    // These two only switch the statistics on. syncChildHwnd, posted by buildRenderer, takes both
    // values from the settings and can switch them off too.
    if (vs.showFps) m_showFps = true;
    if (vs.showLatency) m_showLatency = true;
    if (m_showFps || m_showLatency) {
        ensureStatsOverlay();
        updateStatsOverlay();
    }
    return built;
}

// Returns true when the renderer will be built later from the callback, and false when the caller
// should build it now, either because the driver is ready or because no wait could be registered.
bool GameDisplayWidget::waitForGlDriver(unsigned long videoParent) {
    vlplayer::GlDriverPreparation& driver = vlplayer::GlDriverPreparation::instance();
    driver.start();
    if (driver.done()) return false;
    // The callback holds this token weakly and m_rendererWait holds it strongly. Resetting
    // m_rendererWait, as the destructor does, cancels the wait: the callback then finds the token
    // expired and leaves before it touches the window.
    auto token = std::make_shared<int>(0);
    const bool waiting = driver.whenDone([this, alive = std::weak_ptr<int>(token), videoParent] {
        // Nothing once the window has gone.
        if (alive.expired()) return;
        // The wait is used up, so its token goes before the build starts.
        m_rendererWait.reset();
        LOG(INFO) << "[VIDEO_DRAW] GL driver set up: the play window builds its renderer";
        // In the native window as it is now: a hide and show meanwhile may
        // have given the play window a new one.
        const unsigned long parent =
            windowHandle() != nullptr ? static_cast<unsigned long>(windowHandle()->winId()) : videoParent;
        const bool built = buildRenderer(parent != 0 ? parent : videoParent);
        // The wait ends with the build: pictures that come while the window
        // and the decoder are being made are the wait's, dropped quietly.
        m_rendererPending = false;
        if (!built) return;
        // The stream's earlier pictures were dropped without a decoder: the
        // next one it can start from is asked for now.
        if (m_playing && m_rtcReady) {
            // Sent directly rather than through requestForceI: the one start-up request may
            // already have been spent while there was no decoder, and the start-up route would
            // then skip this one as already sent.
            LOG(INFO) << "[VIDEO_DEC][STARTUP] renderer built after the stream began: ForceI";
            TcpBiz::instance().doForceIFrame();
        }
    });
    if (!waiting) return false;
    // The token is stored only once the wait has been accepted; on the return above it dies with
    // this function.
    m_rendererWait = std::move(token);
    m_rendererPending = true;
    LOG(INFO) << "[VIDEO_DRAW] CreateWin: the renderer waits for the GL driver's set-up; pictures before it are "
                 "dropped";
    return true;
}

// Builds the renderer and then the decoder, in that order because buildDecoderConfig takes the
// render device and the pipeline mutex from the renderer. If the decoder fails, the steps are
// undone, so a later CreateWin starts afresh.
bool GameDisplayWidget::buildRenderer(unsigned long videoParent) {
    m_videoRender = std::make_unique<SdlVideoRender>(videoParent);
    m_videoParent = videoParent;
    // Nothing else draws the video window: a stalled or idle stream would
    // leave a closed dialog or panel painted over it until the next frame.
    if (m_videoRender->childWindow() != 0) {
        m_exposeWatch = std::make_unique<vlplatform::WindowExposeWatch>(
            static_cast<uint32_t>(m_videoRender->childWindow()), [this] {
                if (m_videoRender) m_videoRender->redrawCurrentFrame();
            });
    }
    LOG(INFO) << "[VIDEO_DEC] GameDisplayWidget::initializeDecoder";
    bool ok = false;
    {
        // initializeDecoder takes the same lock again, which works because the mutex is recursive.
        std::lock_guard<std::recursive_mutex> lock(m_decoderMutex);
        ok = initializeDecoder();
    }
    if (!ok) {
        LOG(ERROR) << "[VIDEO_DEC] CreateWin: Failed to initialize decoder (needs video render for D3D11 device when "
                      "HW decode)";
        // The watch is dropped before the renderer its callback would redraw.
        m_exposeWatch.reset();
        m_videoRender.reset();
        m_videoParent = 0;
        m_created = false;
        return false;
    }
    // Connected only after the decoder stands, so a failed start leaves no callback behind. Both
    // hand their numbers to the UI thread instead of changing the window's statistics where they
    // are called.
    m_videoRender->setFrameRenderTimeCallback([this](double ms) { onFrameRenderTime(ms); });
    m_videoRender->setPresentMetricsCallback([this](const VideoPresentMetrics& m) { queuePresentMetrics(m); });
    updateSize();
    postToUi([this] { syncChildHwnd(); });
    return true;
}

void GameDisplayWidget::setSkipProgress(bool skip) {
    m_skipProgress = skip;
    if (skip) hideProgressBar();
}

// Shows the bar again if it should be up but something has hidden it; if it was hidden on purpose,
// m_progressVisible is false and the new percentage is ignored.
void GameDisplayWidget::updateProgress(int percent, const std::string& text) {
    if (m_skipProgress || m_progressWidget == nullptr) return;
    LOG(INFO) << "updateProgress: this point is reached, m_progressWidget: " << m_progressWidget;
    if (m_progressVisible && !m_progressWidget->isVisible()) {
        m_progressWidget->show();
        LOG(INFO) << "updateProgress: showProgressBar showProgressBar is called";
    }
    if (m_progressWidget->isVisible()) m_progressWidget->updateProgress(percent, text);
}

void GameDisplayWidget::showProgressBar() {
    if (m_skipProgress) {
        LOG(INFO) << "showProgressBar skipped (resume in-game session)";
        return;
    }
    if (m_progressWidget == nullptr) {
        LOG(ERROR) << "Progress widget is null!";
        return;
    }
    m_progressWidget->updatePosition(this);
    // A bar already up belongs to the connection in progress: showing it again
    // (a second CreateWin) must not throw its progress back to 0.
    if (!m_progressWidget->isVisible()) m_progressWidget->resetProgress();
    m_progressWidget->show();
    m_progressWidget->startAnimation();
    qDebug() << "GameProgressWidget: Progress bar shown";
    m_progressWidget->raise();
    m_progressWidget->show();
    LOG(INFO) << "showProgressBar: isVisible=" << m_progressWidget->isVisible();
    // Records what really happened rather than what was asked for; updateProgress relies on it
    // when it decides whether to bring the bar back.
    m_progressVisible = m_progressWidget->isVisible();
}

void GameDisplayWidget::hideProgressBar() {
    if (m_progressWidget != nullptr && m_progressWidget->isVisible()) {
        m_progressWidget->stopAnimation();
        m_progressWidget->hide();
        qDebug() << "GameProgressWidget: Progress bar hidden";
    }
    m_progressVisible = false;
}

// Starts a session: reset the start-up state, install the handlers, give the client its channel,
// join, then ask for a key frame. The start ends later, when onVideoPresentMetrics sees the first
// picture presented. Until then m_awaitingFirstFrame keeps key-frame requests on the start-up
// route.
void GameDisplayWidget::Play(const std::string& roomId, int32_t channelUid, const std::string& channelToken) {
    LOG(INFO) << "GameDisplayWidget::Play() room_id:" << roomId << ", channel_uid:" << channelUid
              << ", skipProgress=" << m_skipProgress;
    m_playing = true;
    m_awaitingFirstFrame = true;
    // Must come before the join: it sets m_rtcReady back to false, and the line after Init that
    // sets it to true would otherwise be undone.
    openForceIWindow();
    // An earlier Stop set the pointer to null, while stopStreamKeepWindow leaves it; both kinds of
    // restart work from here.
    if (m_rtcClient == nullptr) m_rtcClient = &RTCClient::instance();
    // No rate has been requested for this stream yet; applyCloudStreamFpsAdviseSlot passes the
    // value on to adviseFps.
    m_streamFps = -1;
    // In place before Init, so a picture that comes during the join already has a receiver.
    installRtcHandlers();
    LOG(INFO) << "Play: RTC listener refreshed before Init";
    if (m_progressWidget != nullptr)
        LOG(INFO) << "Play function started, progress bar status: visible=" << m_progressWidget->isVisible();
    if (!m_skipProgress) updateProgress(10, "正在连接游戏服务器...");
    m_rtcClient->channel = roomId;
    // Through uint32_t first, so a negative id keeps its 32-bit pattern: -1 becomes 4294967295 and
    // not 18446744073709551615.
    m_rtcClient->uid = static_cast<uint64_t>(static_cast<uint32_t>(channelUid));
    m_rtcClient->token = channelToken;
    if (!m_skipProgress) updateProgress(30, "正在初始化视频流...");
    m_rtcClient->Init();
    installRtcHandlers();
    LOG(INFO) << "Play: RTC listener refreshed after Init";
    if (!m_skipProgress) updateProgress(60, "正在等待视频数据...");
    // Set before the start-up request, which is only deferred while this is false.
    m_rtcReady = true;
    sendStartupForceIOnce("rtc_init");
    // A second chance for a lost request: if no picture has been presented after the delay, one
    // more key frame is asked for. It does nothing once the session has stopped or the first
    // picture is up, and the flag limits it to one request per start-up window.
    QTimer::singleShot(m_services.fallbackForceIDelay, this, [this] {
        if (!m_playing || m_rtcClient == nullptr || !m_awaitingFirstFrame) return;
        if (m_fallbackForceISent) {
            LOG(INFO) << "[VIDEO_DEC][STARTUP] skip fallback ForceI, already sent";
            return;
        }
        m_fallbackForceISent = true;
        LOG(INFO) << "[VIDEO_DEC][STARTUP] no presented frame yet, fallback ForceI after RTC init (1200ms)";
        TcpBiz::instance().doForceIFrame();
    });
    // The channel token is a credential: only its length reaches the log.
    LOG(INFO) << "Game started successfully, beginning stream" << " room id:" << roomId << ", channel uid:"
              << channelUid << " token length:" << channelToken.size();
}

// The part of stopping shared by Stop and the destructor. A second run finds m_rtcClient null and
// skips the release, so closing the window and then destroying it releases the client once.
void GameDisplayWidget::runStopSteps() {
    LOG(INFO) << "GameDisplayWidget::Stop()";
    m_playing = false;
    closeForceIWindow();
    if (m_rtcClient != nullptr) {
        // Handlers go before the release, so the client does not deliver pictures to this window
        // while it shuts down.
        m_rtcClient->clearVideoHandlers();
        m_rtcClient->Release();
        m_rtcClient = nullptr;
    }
    LOG(INFO) << "Game stopped successfully";
}

void GameDisplayWidget::Stop() { runStopSteps(); }

// Ends the stream but leaves the window ready for reuse: the client pointer, renderer and decoder
// stay. The pointer is released to the desktop and the floating windows are hidden, since no focus
// change needs to follow that would do it.
void GameDisplayWidget::stopStreamKeepWindow() {
    LOG(INFO) << "GameDisplayWidget::stopStreamKeepWindow()";
    m_playing = false;
    closeForceIWindow();
    if (m_rtcClient != nullptr) {
        m_rtcClient->clearVideoHandlers();
        m_rtcClient->Release();
    }
    if (m_input) {
        cursor_helper::releaseCursorClip();
        m_input->showMouseWithWindowsAPI();
    }
    hideProgressBar();
    if (m_statsOverlay != nullptr) m_statsOverlay->hide();
    hideControlPanel();
}

// Full screen is left first, while the window is still there to get its old geometry back. Leaving
// it calls show(), so the hide has to come last.
void GameDisplayWidget::HideWin() {
    LOG(INFO) << "GameDisplayWidget::HideWin()";
    if (isFullScreenStyle()) fullScreen(false);
    hideProgressBar();
    if (m_statsOverlay != nullptr) m_statsOverlay->hide();
    hideControlPanel();
    hide();
}

// Marks the close as agreed, so closeEvent runs its cleanup instead of refusing and asking the
// user.
void GameDisplayWidget::Close() {
    LOG(INFO) << "GameDisplayWidget::Close()";
    m_allowClose = true;
    close();
    LOG(INFO) << "Game stopped successfully";
}

void GameDisplayWidget::setGamePlayerWndLister(IGamePlayerWndLister* lister) {
    LOG(INFO) << "GameDisplayWidget::setGamePlayerWndLister()";
    m_lister = lister;
}

QWidget* GameDisplayWidget::controlPanel() const { return GameControlPanelWidget::of(this); }

void GameDisplayWidget::refreshControlPanel() {
    if (GameControlPanelWidget* panel = GameControlPanelWidget::of(this)) {
        panel->updateSettingsState();
        panel->applyMuteState();
        panel->updateFullScreenButton();
        panel->updateButtonStates();
    }
}

void GameDisplayWidget::hideControlPanel() {
    if (GameControlPanelWidget* panel = GameControlPanelWidget::of(this)) panel->hidePanel();
}

// ---------------------------------------------------------------------------
// Geometry, full screen and stream frame rate

QSize GameDisplayWidget::clientSize() const {
    // The native window's size as Qt works it out: the logical size times
    // the window's own ratio, rounded. devicePixelRatioF() is that ratio cut
    // to 1/65536; at a ratio such as 1.040984 (a 100-dpi screen) 1037 rows
    // then make 1079 where the native window has 1080, and its last row
    // shows no video.
    const QWindow* handle = windowHandle();
    return size() * (handle != nullptr ? handle->devicePixelRatio() : devicePixelRatioF());
}

// Passes the client size in device pixels to the renderer, then to the video window, and then
// works out the mouse mapping. Runs on each resize, after a change of full screen and when the
// native window has changed; without a renderer there is nothing to size.
void GameDisplayWidget::updateSize() {
    if (!m_videoRender) return;
    // Shared by the windows of the process; with 5000 the first and then the 5001st call are
    // logged.
    static std::atomic<int64_t> sizeLogs{0};
    static std::atomic<int64_t> resumeLogs{0};
    QSize client = clientSize();
    if (throttled(sizeLogs, 5000))
        LOG(INFO) << "[VIDEO_DRAW] GameDisplayWidget::updateSize clientRect=" << client.width() << "x"
                  << client.height();
    // In full screen the screen's own pixels count, even if the widget has not reached that size
    // yet: 1536 x 864 at a ratio of 1.25 is 1920 x 1080.
    if (isFullScreenStyle()) {
        if (QScreen* screen = this->screen()) {
            const QSize s = screen->geometry().size() * screen->devicePixelRatio();
            if (s != client) {
                LOG(INFO) << "[WINAPI_FULLSCREEN] Correcting client rect from " << client.width() << "x"
                          << client.height() << " to screen size " << s.width() << "x" << s.height();
                client = s;
            }
        }
    }
    {
        // The decoder receives this same mutex through its configuration. It is held from the new
        // layout to the new ratios, so the size, the rectangle and the mapping change as one step.
        std::lock_guard<vlplayer::PipelineMutex> lock(*m_videoRender->pipelineMutex());
        m_videoRender->OnSize(client.width(), client.height());
        // Per window: a second window of the same size still sizes its child.
        if (client != m_appliedChildSize) {
            // Only on a real change of size. followNativeWindow empties m_appliedChildSize to
            // force this branch for a new parent window.
            m_videoRender->resizeChildWindow(client.width(), client.height());
            m_appliedChildSize = client;
            LOG(INFO) << "[COORD_DEBUG] Window size changed to: " << client.width() << "x" << client.height();
        }
        // After OnSize, because it reads the rectangle and layout generation back from the
        // renderer.
        updateRatio();
        m_videoRender->setRenderingPaused(false);
        if (throttled(resumeLogs, 5000))
            LOG(INFO) << "[VIDEO_DRAW] GameDisplayWidget::updateSize setRenderingPaused(false) done";
    }
    positionStatsOverlay();
    if (m_cloudWidth >= 1920 && m_cloudHeight >= 1080) {
        LOG(INFO) << "[COORD_DEBUG] Window size changed, validating coordinate mapping for high resolution";
        LOG(INFO) << "[COORD_DEBUG] Updated coordinate parameters:";
        LOG(INFO) << "[COORD_DEBUG]   Video rect: (" << m_videoRectX << ", " << m_videoRectY << ", "
                  << m_videoRectWidth << "x" << m_videoRectHeight << ")";
        LOG(INFO) << "[COORD_DEBUG]   Cloud size: " << m_cloudWidth << "x" << m_cloudHeight;
        LOG(INFO) << "[COORD_DEBUG]   Ratio: (" << cxRatio_ << ", " << cyRatio_ << ")";
    }
}

// Copies the renderer's video rectangle and derives the factors that map the mouse onto the remote
// screen. When the rectangle, the decoded size or the result is unusable, both factors become 0,
// which blocks mapping until a later call succeeds. It runs after layout changes and, queued from
// the decode thread, after a change of picture size.
void GameDisplayWidget::updateRatio() {
    if (!m_videoRender) return;
    // Stored together with the rectangle, so the input side can compare it with the renderer's
    // current generation and notice an outdated copy.
    m_layoutGeneration = m_videoRender->layoutGeneration();
    const vlplayer::VideoRect r = m_videoRender->getVideoRect();
    m_videoRectX = r.left;
    m_videoRectY = r.top;
    m_videoRectWidth = r.right - r.left;
    m_videoRectHeight = r.bottom - r.top;
    int dw = 0, dh = 0;
    const bool desktopKnown = getCloudDesktopSize(&dw, &dh);
    const float oldCx = cxRatio_, oldCy = cyRatio_;
    const auto res = playgeom::computeRatios(m_videoRectWidth, m_videoRectHeight, m_decodedWidth, m_decodedHeight,
                                             desktopKnown, dw, dh);
    // Otherwise the last known desktop size is kept rather than overwritten with nothing.
    if (res.desktopUpdated) {
        m_desktopWidth = res.desktopWidth;
        m_desktopHeight = res.desktopHeight;
    }
    switch (res.outcome) {
        case playgeom::RatioOutcome::RectInvalid:
            cxRatio_ = 0;
            cyRatio_ = 0;
            LOG(WARNING) << "[COORD_DEBUG] Video render rect invalid, skip ratio update until layout ready";
            return;
        case playgeom::RatioOutcome::NoDecodedSize:
            cxRatio_ = 0;
            cyRatio_ = 0;
            return;
        // Leaves the switch instead of the function, so the drop to 0 still reaches the log line
        // on changed ratios below.
        case playgeom::RatioOutcome::OutOfRange:
            cxRatio_ = 0;
            cyRatio_ = 0;
            LOG(WARNING) << "[COORD_DEBUG] Invalid ratio detected, block mouse mapping until layout stable: cxRatio_="
                         << res.cx << ", cyRatio_=" << res.cy;
            break;
        case playgeom::RatioOutcome::Ok:
            cxRatio_ = res.cx;
            cyRatio_ = res.cy;
            break;
    }
    if (cxRatio_ != oldCx || cyRatio_ != oldCy)
        LOG(INFO) << "[COORD_DEBUG] Ratio changed: (" << oldCx << ", " << oldCy << ") -> (" << cxRatio_ << ", "
                  << cyRatio_ << ") desktop=" << m_desktopWidth << "x" << m_desktopHeight
                  << " decoded=" << m_decodedWidth << "x" << m_decodedHeight << " display=" << m_videoRectWidth
                  << "x" << m_videoRectHeight;
}

// Offers the running stream's size and the configured one to cloudDesktopSize. The result is
// written through the two pointers, and false means that no size is known.
bool GameDisplayWidget::getCloudDesktopSize(int* width, int* height) {
    const VideoSettings vs = AppConfig::instance().getVideoSettings();
    const TcpBiz& biz = TcpBiz::instance();
    return playgeom::cloudDesktopSize(biz.streamWidth(), biz.streamHeight(), vs.width, vs.height, width, height);
}

bool GameDisplayWidget::isFullScreenStyle() const { return m_fullScreen; }

bool GameDisplayWidget::isCursorOutsideWindow() const {
    if (isFullScreenStyle()) return false;
    return isCursorOutsideWindow(QCursor::pos());
}

// Takes the position as an argument so an input record can use the one it has already read. Right
// and bottom edges are exclusive: in a window 800 wide, x = 799 is inside and x = 800 outside. In
// full screen nothing counts as outside.
bool GameDisplayWidget::isCursorOutsideWindow(const QPoint& cursorGlobal) const {
    if (isFullScreenStyle()) return false;
    const QPoint p = mapFromGlobal(cursorGlobal);
    return !(p.x() >= 0 && p.x() < width() && p.y() >= 0 && p.y() < height());
}

// Switches full screen on or off for the window and for the floating windows that must stay above
// it. The geometry is changed at once; renderer size and the host's resolution follow from a
// posted task.
bool GameDisplayWidget::fullScreen(bool enter) {
    QScreen* screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen();
    if (enter) {
        if (GameControlPanelWidget* panel = GameControlPanelWidget::of(this)) panel->setStayOnTop(true);
        if (m_progressWidget != nullptr && m_progressWidget->windowHandle() != nullptr)
            m_progressWidget->windowHandle()->setFlag(Qt::WindowStaysOnTopHint, true);
        // Saved before the state changes, since geometry() afterwards gives the full-screen
        // rectangle and the way back would be lost.
        m_normalGeometry = geometry();
        LOG(INFO) << "fullScreen: save normal rect: " << m_normalGeometry.x() << ", " << m_normalGeometry.y() << ", "
                  << m_normalGeometry.width() << ", " << m_normalGeometry.height();
        const QRect g = screen ? screen->geometry() : QRect(0, 0, 1920, 1080);
        // Set before the geometry: the resize event that follows runs updateSize, which asks this
        // flag whether to use the screen's size.
        m_fullScreen = true;
        setWindowState(windowState() | Qt::WindowFullScreen);
        // Without a window manager nothing acts on the full-screen state:
        // the screen's geometry is set explicitly.
        setGeometry(g);
        show();
        // Not through the window's flags: Qt would give the window a new X
        // window at its next show (see followNativeWindow).
        keepWindowAbove(this, true);
        keepStatsOverlayOnTop(true);
        LOG(INFO) << "Entered WinAPI fullscreen mode: " << g.width() << "x" << g.height();
    } else {
        // The panel and its three dialogs lose the hint; visible ones come back.
        if (GameControlPanelWidget* panel = GameControlPanelWidget::of(this)) panel->setStayOnTop(false);
        if (m_progressWidget != nullptr && m_progressWidget->windowHandle() != nullptr)
            m_progressWidget->windowHandle()->setFlag(Qt::WindowStaysOnTopHint, false);
        keepWindowAbove(this, false);
        m_fullScreen = false;
        setWindowState(windowState() & ~Qt::WindowFullScreen);
        // Without a saved rectangle, as when full screen was never entered, the window keeps what
        // Qt gives it.
        if (m_normalGeometry.isValid()) setGeometry(m_normalGeometry);
        show();
        keepStatsOverlayOnTop(false);
        LOG(INFO) << "Exited WinAPI fullscreen mode, restored to: " << m_normalGeometry.width() << "x"
                  << m_normalGeometry.height();
    }
    // Posted, so events from the change above can be handled first; then the renderer is sized and
    // only after that the host is asked for the matching resolution.
    postToUi([this, enter] {
        updateSize();
        notifyCloudResolutionChange(enter);
    });
    return true;
}

// The encode type the host should use now. A session limited to CPU decoding gives 0 whatever the
// settings say; a result of 5 is what initializeDecoder treats as true colour.
int GameDisplayWidget::effectiveEncodeType() {
    if (caps::isSessionSoftDecodeOnly()) return 0;
    return caps::selectVideoEncodeType(AppConfig::instance().getVideoSettings().yuv444, nullptr);
}

// 1 stands for H265 and 0 for H264, as buildDecoderConfig reads it. It is worked out anew on each
// call, so a capability disabled during the session takes effect at once.
int GameDisplayWidget::effectiveCodec() {
    return playgeom::hevcHardwareDecodeAvailable(AppConfig::instance().getVideoSettings()) ? 1 : 0;
}

void GameDisplayWidget::notifyCloudResolutionChange(bool isFullScreen) {
    LOG(INFO) << "GameDisplayWidget::notifyCloudResolutionChange() isFullScreen:" << isFullScreen;
    const VideoSettings vs = AppConfig::instance().getVideoSettings();
    int w = vs.width, h = vs.height;
    if (isFullScreen) {
        // The host renders the screen's pixels (as the configured size is),
        // not its logical size: 1536 x 864 at 125 % would be upscaled.
        if (QScreen* screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen()) {
            const QSize pixels = screen->geometry().size() * screen->devicePixelRatio();
            w = pixels.width();
            h = pixels.height();
        }
        LOG(INFO) << "Fullscreen mode: adjusting cloud resolution to screen size: " << w << "x" << h;
    } else {
        LOG(INFO) << "Window mode: using configured resolution: " << w << "x" << h;
    }
    TcpBiz::instance().doCloudGameAVCodec(w, h, vs.fps, vs.bitrate, effectiveEncodeType());
    LOG(INFO) << "Cloud resolution change notification sent: " << w << "x" << h;
}

// A rate the user has chosen: it is limited for CPU decoding, saved, made the new cap and sent to
// the host. Advice from the cloud goes through applyCloudStreamFpsAdviseSlot instead and changes
// neither the settings nor the cap.
void GameDisplayWidget::applyStreamFrameRate(int fps) {
    LOG(INFO) << "GameDisplayWidget::applyStreamFrameRate() fps:" << fps;
    bool clamped = false;
    const int chosen = playgeom::clampChosenFps(fps, caps::isSessionSoftDecodeOnly(), &clamped);
    if (clamped) {
        toast("没有可用硬件加速，高帧率不可用", 2000);
        LOG(INFO) << "[VIDEO_DEC][UI] soft-decode clamp fps " << fps << " -> " << playgeom::kSoftDecodeMaxFps;
    }
    VideoSettings vs = AppConfig::instance().getVideoSettings();
    vs.fps = chosen;
    m_maxFps = chosen > 0 ? chosen : playgeom::kDefaultFps;
    AppConfig::instance().saveVideoSettings(vs);
    if (m_rtcClient != nullptr) m_rtcClient->setStreamFpsReference(m_maxFps);
    TcpBiz::instance().doCloudGameAVCodec(vs.width, vs.height, vs.fps, vs.bitrate, effectiveEncodeType());
    // Remembers what was last asked of the host, so adviseFps can recognise advice that would
    // change nothing.
    m_streamFps = vs.fps;
}

void GameDisplayWidget::applyCloudStreamFpsAdviseSlot(int newFps) {
    static std::atomic<int> skips{0};
    const VideoSettings vs = AppConfig::instance().getVideoSettings();
    const auto a = playgeom::adviseFps(m_maxFps, vs.fps, m_streamFps, newFps);
    if (!a.send) {
        // Counts from 1 to 120 and begins again, so the first skipped advice is logged and then
        // the 121st.
        int n = skips.load() % 120 + 1;
        skips = n;
        if (n == 1)
            LOG(INFO) << "GameDisplayWidget::applyCloudStreamFpsAdviseSlot: skip, already at user fps=" << a.cap;
        return;
    }
    LOG(INFO) << "GameDisplayWidget::applyCloudStreamFpsAdviseSlot: cloud fps=" << a.fps << " (user_cap=" << a.cap
              << " requested=" << newFps << ")";
    TcpBiz::instance().doCloudGameAVCodec(vs.width, vs.height, a.fps, vs.bitrate, effectiveEncodeType());
    m_streamFps = a.fps;
}

// Applies the size without comparing it first, unlike updateSize, and takes the two statistics
// settings as they stand, on or off.
void GameDisplayWidget::syncChildHwnd() {
    if (!m_videoRender) return;
    {
        std::lock_guard<vlplayer::PipelineMutex> lock(*m_videoRender->pipelineMutex());
        const QSize c = clientSize();
        m_videoRender->resizeChildWindow(c.width(), c.height());
        m_appliedChildSize = c;
    }
    const VideoSettings vs = AppConfig::instance().getVideoSettings();
    m_showFps = vs.showFps;
    if (m_showFps) ensureStatsOverlay();
    updateStatsOverlay();
    m_showLatency = vs.showLatency;
    if (m_showLatency) ensureStatsOverlay();
    updateStatsOverlay();
}

// For the kinds "Resize" and "Move" only: the log text is chosen by the first letter, so any other
// kind would be logged as a move. Each event over 10 ms is a warning; of the others those whose
// running count is a multiple of 10 are logged.
void GameDisplayWidget::recordTiming(const char* kind, int64_t startNs) {
    const double ms = msFromNs(now() - startNs);
    int64_t n = 0;
    double avg = 0, mx = 0;
    timingStats(kind).add(ms, &n, &avg, &mx);
    const bool resize = kind[0] == 'R';
    if (ms > 10) {
        LOG(WARNING) << (resize ? "[HIGH LATENCY] Resize event time: " : "[HIGH LATENCY] Move event time: ") << ms
                     << "ms (avg: " << avg << "ms, max: " << mx << "ms)";
    } else if (n % 10 == 0) {
        LOG(INFO) << (resize ? "Resize event stats - current: " : "Move event stats - current: ") << ms
                  << "ms, avg: " << avg << "ms, max: " << mx << "ms";
    }
}

void GameDisplayWidget::resizeEvent(QResizeEvent* event) {
    const int64_t t0 = now();
    // Before the base class and the followers, so the progress bar and the statistics are placed
    // around a picture that already has its new size.
    updateSize();
    QFrame::resizeEvent(event);
    followGeometryChange();
    recordTiming("Resize", t0);
}

void GameDisplayWidget::moveEvent(QMoveEvent* event) {
    const int64_t t0 = now();
    QFrame::moveEvent(event);
    followGeometryChange();
    recordTiming("Move", t0);
}

void GameDisplayWidget::followGeometryChange() {
    // The confinement is a rectangle on the screen: it stays where the
    // window was unless it is made again around the new client area. Only a
    // pointer inside is caught; one outside the window is on the desktop's
    // side (a drag by the frame), and catching it would pull it into the game.
    if (m_input && m_input->relativeMode() && !isCursorOutsideWindow()) m_input->clipCursorToClient();
    if (m_progressWidget != nullptr && m_progressWidget->isVisible()) m_progressWidget->updatePosition(this);
    positionStatsOverlay();
}

// ---------------------------------------------------------------------------
// Keys, focus and close

void GameDisplayWidget::keyPressEvent(QKeyEvent* event) {
    // Ctrl+V counts as a paste only with the window active and the pointer over it; otherwise the
    // key takes Qt's normal way.
    const bool paste = event->modifiers().testFlag(Qt::ControlModifier) && event->key() == Qt::Key_V &&
                       isActiveWindow() && isVisible() && !isCursorOutsideWindow();
    if (!paste) {
        QFrame::keyPressEvent(event);
        return;
    }
    QClipboard* clipboard = QGuiApplication::clipboard();
    const QMimeData* data = clipboard ? clipboard->mimeData() : nullptr;
    if (clipboard == nullptr) {
        LOG(WARNING) << "Failed to get clipboard instance";
    } else if (data == nullptr) {
        // The order of these tests decides: copied files often carry their paths as text too, so
        // the test for files comes before the one for text and keeps those paths from being typed
        // into the game. Each refusal falls through to the base class below.
        LOG(WARNING) << "Failed to get clipboard MIME data";
    } else if (data->hasUrls() || data->hasFormat("text/uri-list")) {
        LOG(INFO) << "Clipboard contains files, ignoring paste operation";
    } else if (!data->hasText()) {
        LOG(INFO) << "Clipboard does not contain text format";
    } else if (data->text().isEmpty()) {
        LOG(INFO) << "Clipboard text is empty";
    } else {
        // Counted in bytes, not characters: a Chinese character usually takes three. The length is
        // passed explicitly, so the text is not cut at an embedded zero.
        const QByteArray utf8 = data->text().toUtf8();
        // The connection refuses a text larger than one frame with its own
        // warning and keeps the link.
        TcpBiz::instance().doTextEvent(std::string(utf8.constData(), static_cast<size_t>(utf8.size())));
        LOG(INFO) << "Paste text sent to server, length: " << utf8.size();
        event->accept();
        return;
    }
    QFrame::keyPressEvent(event);
}

void GameDisplayWidget::focusInEvent(QFocusEvent* event) {
    QFrame::focusInEvent(event);
    // Focus gained with the pointer elsewhere, for example over the title bar, tells the host
    // nothing yet; a later click inside does so through onActivationClick.
    if (isCursorOutsideWindow()) return;
    TcpBiz& biz = TcpBiz::instance();
    biz.doClientOnFocus();
    hideControlPanel();
    // Cursor and input state may have changed on the host while the window was without focus, so
    // both are asked for again.
    biz.doCloudCursorDataReq();
    biz.doCloudInputStatusReq();
    LOG(INFO) << "focusInEvent: Window gained focus, input method already disabled during initialization";
}

void GameDisplayWidget::focusOutEvent(QFocusEvent* event) {
    QFrame::focusOutEvent(event);
    TcpBiz::instance().doClientKillFocus();
    if (GamePadController* pad = m_gamepadHost ? m_gamepadHost->controller() : nullptr) pad->setWindowActive(false);
    if (m_input) {
        // No key may stay pressed on the remote machine once the keyboard is
        // gone, and the pointer is given back to the desktop.
        m_input->releaseAllKeys();
        // Only in relative mode is the pointer hidden and confined; in the normal mode there is
        // nothing to give back.
        if (m_input->relativeMode()) {
            cursor_helper::releaseCursorClip();
            m_input->showMouseWithWindowsAPI();
        }
    }
    restoreOverrideCursors();
}

// Queued, so it can be called from another thread. The input object is tested when the task runs,
// because it may have gone by then.
void GameDisplayWidget::requestReleaseAllKeys() {
    QMetaObject::invokeMethod(
        this,
        [this] {
            if (m_input) m_input->releaseAllKeys();
        },
        Qt::QueuedConnection);
}

// The click that brings the player back into the picture. It does what focusInEvent does, except
// that a click on the open control panel leaves the panel where it is.
void GameDisplayWidget::onActivationClick() {
    if (!isActiveWindow() || !isVisible()) return;
    TcpBiz& biz = TcpBiz::instance();
    biz.doClientOnFocus();
    QWidget* panel = controlPanel();
    // Compared in global coordinates, since the panel and the play window have different origins.
    if (panel != nullptr && panel->isVisible() &&
        QRect(panel->mapToGlobal(QPoint(0, 0)), panel->size()).contains(QCursor::pos())) {
        LOG(INFO) << "Click in control panel area, not hiding control panel";
    } else {
        hideControlPanel();
    }
    biz.doCloudCursorDataReq();
    biz.doCloudInputStatusReq();
}

void GameDisplayWidget::requestCloudCursor() { TcpBiz::instance().doCloudCursorDataReq(); }

// The hold flag is cleared first, so nothing asking during the close still sees the game as held;
// m_allowClose then lets closeEvent through.
void GameDisplayWidget::closeAfterHoldAnswer(int32_t gameId) {
    DataService::instance().setGameHoldFlag(gameId, false);
    m_allowClose = true;
    close();
}

// Asks the user and closes only on a positive answer. A held game has three ways out: 1 ends the
// hold and then closes, 2 closes and keeps holding, and anything else, including a missing UI
// service, leaves the window open.
void GameDisplayWidget::confirmClose() {
    DataService& data = DataService::instance();
    const int32_t gameId = m_services.gameId();
    auto ui = uiService();
    if (gameId > 0 && data.isGameHolding(gameId)) {
        const int result = ui ? ui->showHoldGameExitDlg("正在挂机中", "检测到正在挂机中，请选择操作：") : 0;
        if (result == 1) {
            LOG(INFO) << "User chose to exit hold and exit game";
            // The window closes on the answer, once, whichever way it comes:
            // the finished signal arrives only on success, so a failed
            // request would otherwise leave the window open for good.
            auto done = std::make_shared<bool>(false);
            // The closing lambda must disconnect the two connections, which do not exist yet when
            // it is made. It therefore shares this array, which is filled just after.
            auto connections = std::make_shared<std::array<QMetaObject::Connection, 2>>();
            auto finish = [this, done, connections, gameId] {
                // Success and failure can both arrive; the flag lets only the first one close the
                // window.
                if (*done) return;
                *done = true;
                for (auto& c : *connections) QObject::disconnect(c);
                closeAfterHoldAnswer(gameId);
            };
            RequestData* request = RequestData::instance();
            (*connections)[0] = connect(request, &RequestData::sigPostPlaygameHoldGameFinished, this, finish);
            (*connections)[1] = connect(request, &RequestData::sigRequestFailed, this,
                                        [finish](int, QString, QByteArray, QString func) {
                                            // The failure signal is shared by other requests, so
                                            // only one that names this request counts as its
                                            // answer.
                                            if (func.contains("doPostPlaygameHoldGame")) finish();
                                        });
            // Sent after both signals are connected, so even an immediate answer is heard.
            request->doPostPlaygameHoldGame(gameId, QString::fromStdString(m_services.roomId()), 0, 0);
        } else if (result == 2) {
            LOG(INFO) << "User chose to close window and keep holding";
            m_allowClose = true;
            close();
        } else {
            LOG(INFO) << "User cancelled exit";
        }
        return;
    }
    if (ui && ui->showConfirmDlg("退出游戏", "确定要退出游戏吗？", "退出", "取消")) {
        LOG(INFO) << "User confirmed exit, closing window";
        m_allowClose = true;
        close();
    } else {
        LOG(INFO) << "User cancelled exit";
    }
}

// Runs in two rounds. Without m_allowClose the close is refused and, unless Alt is held, the
// confirmation is posted. After a yes, or through Close(), it comes again with the flag set and
// takes the session down.
void GameDisplayWidget::closeEvent(QCloseEvent* event) {
    if (!m_allowClose) {
        // The title-bar close and Alt+F4 reach us as a close request from the
        // window manager: the window closes only through the confirmation.
        event->ignore();
        if (m_services.altHeld()) {
            LOG(INFO) << "Alt+F4 detected, blocking window close";
        } else {
            LOG(INFO) << "Close button clicked, showing confirmation dialog";
            // Posted so this event has been answered before the dialog starts its own loop.
            QMetaObject::invokeMethod(this, [this] { confirmClose(); }, Qt::QueuedConnection);
        }
        return;
    }
    // Good for one close: a window shown again later asks the user anew.
    m_allowClose = false;
    LOG(INFO) << "GameDisplayWidget::closeEvent - window closing";
    m_playing = false;
    closeTips();
    closeForceIWindow();
    // No new pictures from the client first, then no decoded ones from the manager further down,
    // and only then the listener and Stop.
    if (m_rtcClient != nullptr) m_rtcClient->clearVideoHandlers();
    if (m_input) {
        // The pointer goes back to the desktop with the window: the
        // confinement is on the screen, not on the window, and would outlive
        // it. The focus loss that follows the close does the same only when
        // the window still had the focus.
        cursor_helper::releaseCursorClip();
        m_input->showMouseWithWindowsAPI();
    }
    // A picture still in the decoder is then no longer handed to processFrameDirectly.
    if (auto manager = decoderManager()) manager->setFrameCallback({});
    if (m_lister != nullptr) m_lister->onGamePlayerWndClosed();
    static_cast<IGamePlayerWnd*>(this)->Stop();
    if (QInputMethod* im = QGuiApplication::inputMethod()) im->hide();
    requestCloudCursor();
    restoreOverrideCursors();
    event->accept();
    LOG(INFO) << "GameDisplayWidget::closeEvent - cleanup completed";
}

void GameDisplayWidget::closeTips() {
    if (!m_tipsOpen) return;
    // Cleared before the dialog is closed, so the destructor's call after closeEvent finds nothing
    // left to do.
    m_tipsOpen = false;
    LOG(INFO) << "GameDisplayWidget: control tips closed with the window";
    if (auto ui = uiService()) ui->closeRememberConfirmDlg();
}

void GameDisplayWidget::showEvent(QShowEvent* event) {
    QFrame::showEvent(event);
    LOG(INFO) << "showEvent: Window shown, input method already disabled during initialization";
}

void GameDisplayWidget::hideEvent(QHideEvent* event) { QFrame::hideEvent(event); }

// Compares visibility before and after the base call, since Qt may leave it unchanged, and acts
// only on a real change. When the window hides, the video window is taken out of its parent; when
// it shows, followNativeWindow puts it into the parent of that moment.
void GameDisplayWidget::setVisible(bool visible) {
    const bool wasVisible = isVisible();
    QFrame::setVisible(visible);
    if (!m_videoRender || m_videoParent == 0 || isVisible() == wasVisible) return;
    if (isVisible()) {
        followNativeWindow();
    } else if (m_videoRender->detachFromParent()) {
        LOG(INFO) << "[VIDEO_DRAW] play window hidden: video window set aside";
    }
}

bool GameDisplayWidget::event(QEvent* event) {
    const bool handled = QFrame::event(event);
    // After the base class has dealt with the change. While the window is hidden nothing is done,
    // because setVisible attaches the video when it is shown.
    if (event->type() == QEvent::WinIdChange && isVisible()) followNativeWindow();
    return handled;
}

// Moves the video window into the play window's current native window. It may be called freely: if
// the renderer already sits in that parent it returns at once, and if attaching fails
// m_videoParent keeps the old id for a later try.
void GameDisplayWidget::followNativeWindow() {
    if (!m_videoRender || m_videoParent == 0 || windowHandle() == nullptr) return;
    // The QWindow's id, not QWidget::winId(): Qt's X11 backend changes the
    // first without telling the widget.
    const auto parent = static_cast<unsigned long>(windowHandle()->winId());
    if (parent == 0 || m_videoRender->parentWindow() == parent) return;
    if (parent != m_videoParent)
        LOG(INFO) << "[VIDEO_DRAW] the play window's native window is new: 0x" << std::hex << m_videoParent
                  << " -> 0x" << parent;
    if (!m_videoRender->attachToParent(parent)) return;
    m_videoParent = parent;
    // Sized and placed in the window anew, and drawn: a frame may be far off.
    m_appliedChildSize = QSize();
    updateSize();
    m_videoRender->redrawCurrentFrame();
}

void GameDisplayWidget::showControlTips() {
    if (AppConfig::instance().getRememberGameplayTip()) return;
    auto ui = uiService();
    if (!ui) return;
    // The dialog's loop runs everything else meanwhile: the session may close
    // this window (a start-up time-out) and its owner let go of it. The close
    // takes the tips down too (closeTips), and nothing of the window is
    // touched after the answer unless it is still there.
    const QPointer<GameDisplayWidget> self(this);
    // Set before the loop starts, since closeTips can end the dialog from inside that loop only
    // when it knows the dialog is open.
    m_tipsOpen = true;
    const int result = ui->showRememberConfirmDlg("操控提示", "按ctrl+shift切换输入法\n按shift+esc键显示操控面板和鼠标",
                                                  "确定", "取消", "记住选择，不再提示");
    // Stored in the settings and not in the window, so it is safe before the test whether the
    // window still exists.
    if (result == 2) AppConfig::instance().setRememberGameplayTip();
    if (self.isNull()) return;
    m_tipsOpen = false;
    // The dialog had the keyboard. Without a window manager nothing gives it
    // back to the game: the hotkey would go unheard and the first click into
    // the picture would only activate the window, never reaching the host.
    if (isVisible()) {
        activateWindow();
        setFocus();
    }
}

// ---------------------------------------------------------------------------
// Frame path and statistics

void GameDisplayWidget::fillBreakdown(VideoDecoderManager& manager) {
    const vlplayer::PacketTiming t = manager.getLastPacketTiming();
    m_breakdown = {static_cast<double>(t.sendMs),    static_cast<double>(t.receiveMs),
                   static_cast<double>(t.callbackMs), m_onVideoDataMs,
                   m_frameOtherMs,                    static_cast<double>(t.poolGetMs),
                   static_cast<double>(t.avReceiveMs), static_cast<double>(t.processMs)};
}

// Sending a packet can succeed while the decoder still lacks a picture to start from; its wish for
// a key frame is passed to the host here.
void GameDisplayWidget::afterDecodeSuccess(VideoDecoderManager& manager) {
    if (manager.takeKeyFrameRequest()) TcpBiz::instance().doForceIFrame();
    fillBreakdown(manager);
}

// Takes one undecoded picture on the stream's worker, with the frame gate held by the caller. A
// failed send is answered in steps: bad data only asks for a key frame, any other error rebuilds
// the decoder and tries the same picture once more, and if that fails too a key frame is asked
// for.
void GameDisplayWidget::onVideoFrame(std::shared_ptr<vlplayer::RawVideoFrame> frame, int64_t delayMs,
                                     int32_t backlog) {
    const uint32_t mask = caps::takeRuntimeFailures();
    if (mask != 0) {
        bool expected = false;
        // Lets one recovery task wait in the UI queue at a time. The flag is cleared as the task
        // starts, so a failure reported during a long recovery can queue the next one.
        if (m_recoveryPosted.compare_exchange_strong(expected, true)) {
            postToUi([this, mask] {
                m_recoveryPosted = false;
                handleRuntimeDecodeFailure(mask);
            });
        }
    }
    // processFrameDirectly adds to these, so they start from zero for each packet; a packet that
    // yields no picture then shows no time left over from the last one.
    m_onVideoDataMs = 0;
    m_frameOtherMs = 0;
    m_breakdown = {};
    // Pictures still on their way when the session stops are dropped before the decoder sees them.
    if (!m_playing) {
        LOG(WARNING) << "have stoped";
        return;
    }
    std::lock_guard<std::recursive_mutex> lock(m_decoderMutex);  // "GameDisplayWidget:onVideoFrame:whole_decode"
    std::shared_ptr<VideoDecoderManager> manager = decoderManager();
    if (!manager) {
        // Waiting for the renderer drops pictures by design (said once, as the wait began).
        if (!m_rendererPending.load()) LOG(WARNING) << "[VIDEO_DEC] Decoder manager not initialized";
        return;
    }
    // Counted here on the worker and taken out by logVideoPerfWindow on the UI thread, hence the
    // atomic.
    m_packetsReceived.fetch_add(1);
    if (manager->sendVideoFrame(frame, delayMs, backlog)) {
        afterDecodeSuccess(*manager);
        return;
    }
    fillBreakdown(*manager);
    const int avErr = manager->getStats().lastAvError;
    // The data is at fault and not the decoder, so rebuilding would only cost time; decoding can
    // go on from the next key frame.
    if (avErr == AVERROR_INVALIDDATA) {
        LOG(WARNING) << "[VIDEO_DEC] sendVideoFrame: AVERROR_INVALIDDATA (bad bitstream), doForceIFrame only, avErr="
                     << avErr;
        TcpBiz::instance().doForceIFrame();
        return;
    }
    LOG(ERROR) << "[VIDEO_DEC] sendVideoFrame failed, avErr=" << avErr
               << " — recoverDecoder, retry once, then doForceIFrame";
    // recoverDecoder locks m_decoderMutex again on this thread, which the recursive mutex allows.
    if (recoverDecoder()) {
        if (auto fresh = decoderManager()) manager = fresh;
    }
    if (manager && manager->sendVideoFrame(frame, delayMs, backlog)) {
        afterDecodeSuccess(*manager);
        return;
    }
    if (manager) fillBreakdown(*manager);
    // The decoder has lost its reference pictures or the packet is gone, so only a fresh key frame
    // gets the picture going again.
    TcpBiz::instance().doForceIFrame();
}

// Takes ownership of the decoded frame: it goes to the renderer, or back to the pool when there is
// none. Size, metrics and timings are noted on the way, and work on widgets is posted to the UI
// thread.
void GameDisplayWidget::processFrameDirectly(AVFrame* frame, int64_t latencyMs, int32_t backlog) {
    if (frame == nullptr) return;
    static std::atomic<int64_t> frameNumber{0};
    const int64_t t0 = now();
    // The old size is read before it is overwritten. A size of 0 marks the first picture since
    // cleanup, which gives no warning about a change but still triggers a new ratio.
    const int w0 = m_decodedWidth, h0 = m_decodedHeight;
    m_cloudWidth = frame->width;
    m_cloudHeight = frame->height;
    const bool sizeChanged = w0 != frame->width || h0 != frame->height;
    if (w0 != 0 && h0 != 0 && sizeChanged)
        LOG(WARNING) << "[VIDEO_DEC] Decoded frame resolution changed " << w0 << "x" << h0 << " -> " << frame->width
                     << "x" << frame->height
                     << " (post-decode warning only, pre-decode rebuild is handled in feedDecoderFromRtc)";
    m_decodedWidth = frame->width;
    m_decodedHeight = frame->height;
    std::shared_ptr<VideoDecoderManager> manager = decoderManager();
    const double decodeMs = manager ? static_cast<double>(manager->getStats().lastDecodeMs) : 0.0;
    const int64_t t1 = now();
    if (m_videoRender) {
        const int64_t n = frameNumber.fetch_add(1);
        if (n % 500 == 0)
            LOG(INFO) << "[VIDEO_DRAW] GameDisplayWidget OnVideoDataWithMetrics: " << frame->width << "x"
                      << frame->height << " format=" << frame->format << " n=" << n;
        // Filled before the hand-over, because the frame must not be read once presentFrame has
        // it.
        VideoPresentMetrics m;
        m.transmissionDelayMs = latencyMs;
        m.decodeMs = decodeMs;
        m.handoffTimeNs = t1;
        m.width = frame->width;
        m.height = frame->height;
        m.keyFrame = frame->key_frame != 0;  // FFmpeg 5.1: no AV_FRAME_FLAG_KEY yet
        m.backlog = backlog;
        m_videoRender->presentFrame(frame, &m);  // the renderer owns the frame now
        // By name and queued, because the ratios belong to the UI thread; updateRatio must stay
        // callable through Qt's meta-object system.
        if (sizeChanged || w0 == 0) QMetaObject::invokeMethod(this, "updateRatio", Qt::QueuedConnection);
    } else {
        LOG(ERROR) << "[VIDEO_DRAW] Video render is null in processFrameDirectly";
        // Nobody else will release it: back to the pool.
        vlplayer::AVFramePool::instance().put(frame);
    }
    const int64_t t2 = now();
    // Time inside the hand-off goes to one sum, and the time before and after it to the other, so
    // the two parts do not overlap.
    m_onVideoDataMs += msFromNs(t2 - t1);
    m_frameOtherMs += msFromNs(t1 - t0);
    ++m_fpsFrameCount;
    const int64_t elapsedMs = (t2 - m_fpsWindowStart) / kNsPerMs;
    if (elapsedMs >= 1000) {
        // Uses the real length of the window, not a nominal second: 61 pictures in 1016 ms give
        // 61000 / 1016 = 60. The count is widened before it is multiplied.
        m_decodedFps = static_cast<int>(static_cast<int64_t>(m_fpsFrameCount) * 1000 / elapsedMs);
        m_fpsFrameCount = 0;
        m_fpsWindowStart = t2;
        QMetaObject::invokeMethod(this, [this] { updateStatsOverlay(); }, Qt::QueuedConnection);
    }
    const int64_t t3 = now();
    m_frameOtherMs += msFromNs(t3 - t2);
    const double total = msFromNs(t3 - t0);
    int64_t cnt = 0;
    double avg = 0, mx = 0;
    timingStats("Handoff").add(total, &cnt, &avg, &mx);
    if (total > 10)
        LOG(WARNING) << "[HIGH LATENCY] decode-thread frame handoff - Total: " << total
                     << "ms, OnVideoData_ms=" << msFromNs(t2 - t1);
}

// Posted because the sum and its count belong to the UI thread, which reads and resets them in
// logVideoPerfWindow.
void GameDisplayWidget::onFrameRenderTime(double ms) {
    postToUi([this, ms] {
        m_renderExecuteMsSum += ms;
        ++m_renderExecuteMsCount;
    });
}

// Collects records so that a burst costs one UI event. If three pictures are presented before the
// UI thread gets round to it, the first posts the drain, the other two are only appended, and one
// drain handles all three.
void GameDisplayWidget::queuePresentMetrics(const VideoPresentMetrics& metrics) {
    bool post = false;
    {
        std::lock_guard<std::mutex> lock(m_presentMetricsMutex);
        m_pendingPresentMetrics.push_back(metrics);
        if (!m_presentMetricsPosted) {
            m_presentMetricsPosted = true;
            post = true;
        }
    }
    if (post) QMetaObject::invokeMethod(this, [this] { drainPresentMetrics(); }, Qt::QueuedConnection);
}

void GameDisplayWidget::drainPresentMetrics() {
    ++m_presentDrains;
    // Emptied before the swap, since this vector becomes the one new records are pushed into.
    m_drainingPresentMetrics.clear();
    {
        // The two vectors trade places, so both keep their capacity and a
        // steady stream allocates nothing here.
        std::lock_guard<std::mutex> lock(m_presentMetricsMutex);
        m_drainingPresentMetrics.swap(m_pendingPresentMetrics);
        // Cleared under the same lock as the swap: a record added just afterwards posts a new
        // drain and cannot be left lying.
        m_presentMetricsPosted = false;
    }
    // Handled outside the lock, so a slow UI update does not hold up the thread that queues the
    // next record.
    for (const VideoPresentMetrics& m : m_drainingPresentMetrics) onVideoPresentMetrics(m);
}

// Runs on the UI thread for each picture that was presented. It feeds the one-second statistics
// and, on the first picture of a session, ends the start-up phase.
void GameDisplayWidget::onVideoPresentMetrics(const VideoPresentMetrics& m) {
    if (presentObserverForTest) presentObserverForTest(m);
    ++m_presentCount;
    m_decodeMsSum += m.decodeMs;
    ++m_decodeMsCount;
    m_renderExecuteMsSum += m.renderMs;
    ++m_renderExecuteMsCount;
    // The window begins with the first picture, so the idle time since construction does not count
    // as part of it.
    if (!m_osdStarted) {
        m_osdWindowStart = now();
        m_osdStarted = true;
    }
    // The order is fixed: transmission, decode, hand-off to present in milliseconds, then the
    // backlog in packets. composeOsdLatency converts the last one to time.
    const double values[4] = {static_cast<double>(m.transmissionDelayMs), m.decodeMs, m.handoffToPresentMs,
                              static_cast<double>(m.backlog)};
    for (size_t i = 0; i < 4; ++i) {
        m_osdSums[i] += values[i];
        ++m_osdCounts[i];
    }
    composeOsdLatency();
    logVideoPerfWindow();
    if (m_awaitingFirstFrame) {
        TcpBiz& biz = TcpBiz::instance();
        biz.doCloudCursorDataReq();
        biz.doCloudInputStatusReq();
        // Cleared before the start-up window is closed: from here on a key-frame request goes
        // straight to the host instead of the start-up route.
        m_awaitingFirstFrame = false;
        closeForceIWindow();
        hideProgressBar();
        updateRatio();
        LOG(INFO) << "[SignalStatus] first frame presented, trigger switchToBest";
        m_services.switchToBest();
        // The session's start ends here, not at the stream's request.
        if (m_lister != nullptr) m_lister->onGamePlayerWndFirstPicture();
    }
}

// Works out the displayed delay about once a second. With averages of 20, 5 and 8 ms and a backlog
// of 2 packets at 60 fps, the backlog counts as 2 * 1000 / 60 = 33.3 ms and the display shows 66
// ms.
void GameDisplayWidget::composeOsdLatency() {
    if (!m_osdStarted) return;
    const int64_t t = now();
    if ((t - m_osdWindowStart) / kNsPerMs < 1000) return;
    std::array<double, 4> avg{};
    // A value without samples keeps the average of the previous window instead of falling to 0.
    for (size_t i = 0; i < 4; ++i) avg[i] = m_osdCounts[i] > 0 ? m_osdSums[i] / m_osdCounts[i] : m_osdLast[i];
    int fps = AppConfig::instance().getVideoSettings().fps;
    if (fps <= 0) fps = playgeom::kDefaultFps;
    const double total = avg[0] + avg[1] + avg[2] + avg[3] * 1000.0 / fps;
    const int64_t rounded = static_cast<int64_t>(std::llround(total));
    // A negative total, as clocks that disagree could produce, is shown as 0.
    m_osdLatencyMs = rounded > 0 ? rounded : 0;
    m_osdLast = avg;
    if (m_showLatency || m_showFps) updateStatsOverlay();
    m_osdSums = {};
    m_osdCounts = {};
    m_osdWindowStart = t;
}

// Called with each presented picture, so nothing is logged while the stream stands still, and the
// window then grows longer than a second. The rates are scaled by the real length: 59 packets in
// 1016 ms are reported as 58.
void GameDisplayWidget::logVideoPerfWindow() {
    const int64_t t = now();
    const int64_t e = (t - m_perfWindowStart) / kNsPerMs;
    if (e < 1000) return;
    // Read and reset in one step, so a packet counted by the worker in between is not lost.
    const int packets = m_packetsReceived.exchange(0);
    const int presents = m_presentCount;
    m_presentCount = 0;
    const auto rounded = [](double v) { return static_cast<int64_t>(v + 0.5); };
    const double avgDecode = m_decodeMsCount > 0 ? m_decodeMsSum / m_decodeMsCount : 0;
    const double avgRender = m_renderExecuteMsCount > 0 ? m_renderExecuteMsSum / m_renderExecuteMsCount : 0;
    LOG(INFO) << "[VIDEO_PERF] 1s window elapsed_ms=" << e << " recv_fps=" << rounded(packets * 1000.0 / e)
              << " (packets=" << packets << ")" << " draw_fps=" << rounded(presents * 1000.0 / e)
              << " (presents=" << presents << ")" << " avg decode_ms=" << avgDecode << " (n=" << m_decodeMsCount
              << ") render_execute_ms=" << avgRender << " (n=" << m_renderExecuteMsCount
              << ") [decode: UI after present; render_execute: SDL thread]" << " osd_compose_ms=" << m_osdLatencyMs
              << " last_1s_avg stream/decode/decode_to_present/backlog_pkts_ms=" << m_osdLast[0] << "/"
              << m_osdLast[1] << "/" << m_osdLast[2] << "/" << m_osdLast[3];
    m_decodeMsSum = 0;
    m_decodeMsCount = 0;
    m_renderExecuteMsSum = 0;
    m_renderExecuteMsCount = 0;
    m_perfWindowStart = t;
}

// Makes the overlay on first use. It is a window of its own because the video window covers the
// whole client area and would hide an ordinary child widget.
void GameDisplayWidget::ensureStatsOverlay() {
    if (m_statsOverlay != nullptr) return;
    m_statsOverlay = new QWidget(this, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowDoesNotAcceptFocus);
    // The style sheet below selects by this name, so the two must stay the same; the label follows
    // the same pattern.
    m_statsOverlay->setObjectName("gameOsdStatsOverlay");
    m_statsOverlay->setAttribute(Qt::WA_TranslucentBackground);
    // Without this, the next attribute and the focus settings, showing the statistics could take
    // keys or clicks away from the game.
    m_statsOverlay->setAttribute(Qt::WA_ShowWithoutActivating);
    m_statsOverlay->setAttribute(Qt::WA_TransparentForMouseEvents);
    m_statsOverlay->setFocusPolicy(Qt::NoFocus);
    m_statsOverlay->setStyleSheet(
        "QWidget#gameOsdStatsOverlay { background-color: rgba(30, 30, 30, 0.88); border: none; border-radius: 3px; }");
    auto* layout = new QVBoxLayout(m_statsOverlay);
    layout->setContentsMargins(4, 2, 4, 2);
    layout->setSpacing(0);
    m_statsLabel = new QLabel(m_statsOverlay);
    m_statsLabel->setObjectName("gameOsdStatsLabel");
    m_statsLabel->setFocusPolicy(Qt::NoFocus);
    m_statsLabel->setStyleSheet(
        "QLabel#gameOsdStatsLabel { color: #f5f5f5; font-size: 13px; font-weight: 600; background: transparent; "
        "border: none; }");
    m_statsLabel->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    m_statsLabel->setTextFormat(Qt::RichText);
    m_statsLabel->setText(QStringLiteral("FPS: --<br/>延迟: -- ms"));
    layout->addWidget(m_statsLabel);
    m_statsOverlay->hide();
    // fullScreen() raises only an overlay that exists at that moment; one made later, during full
    // screen, gets its place here.
    if (m_fullScreen) keepStatsOverlayOnTop(true);
}

// Builds the text from the two switches and hides the overlay when both are off. It is called from
// the statistics windows and whenever the settings are applied.
void GameDisplayWidget::updateStatsOverlay() {
    if (!m_showFps && !m_showLatency) {
        if (m_statsOverlay != nullptr) m_statsOverlay->hide();
        return;
    }
    ensureStatsOverlay();
    QString text;
    if (m_showLatency) {
        // Both limits are exclusive: 100 ms is still white, 101 to 250 is yellow, and 251 and more
        // is red.
        const char* colour = m_osdLatencyMs > 250 ? "#ff4444" : (m_osdLatencyMs > 100 ? "#ffcc00" : "#f5f5f5");
        text += QStringLiteral("延迟: <span style='color: %1;'>%2 ms</span>")
                    .arg(QLatin1String(colour))
                    .arg(static_cast<qlonglong>(m_osdLatencyMs));
    }
    if (m_showLatency && m_showFps) text += QStringLiteral("<br/>");
    // Written on the decode thread in processFrameDirectly, so it is an atomic and read once here.
    if (m_showFps) text += QStringLiteral("帧率: %1").arg(m_decodedFps.load());
    m_statsLabel->setText(text);
    positionStatsOverlay();
}

void GameDisplayWidget::keepStatsOverlayOnTop(bool on) {
    if (m_statsOverlay == nullptr) return;
    keepWindowAbove(m_statsOverlay, on);
    // The change of state may move the overlay over the control panel, so its place just above the
    // play window is set again.
    stackStatsOverlay();
}

void GameDisplayWidget::stackStatsOverlay() {
    if (m_statsOverlay == nullptr || !m_statsOverlay->isVisible() || !isVisible()) return;
    // Not raise(): a raise puts the overlay over the panel, which the user
    // opened over the play window (its 全屏 / 窗口化 button is where this
    // runs from). Under a window manager, whose frames make the two no
    // siblings, its stacking rules hold, and a raise is what is asked of it.
    if (!QX11Info::isPlatformX11() || windowHandle() == nullptr || m_statsOverlay->windowHandle() == nullptr ||
        !vlplatform::x11StackAbove(QX11Info::connection(),
                                   static_cast<uint32_t>(m_statsOverlay->windowHandle()->winId()),
                                   static_cast<uint32_t>(windowHandle()->winId())))
        m_statsOverlay->raise();
}

void GameDisplayWidget::keepWindowAbove(QWidget* widget, bool on) {
    if (QX11Info::isPlatformX11()) {
        // The native window is made now if it is not yet, so it is the one
        // the state goes on; it is the same one the widget shows later.
        const WId id = widget->windowHandle() != nullptr ? widget->windowHandle()->winId() : widget->winId();
        vlplatform::x11KeepAbove(QX11Info::connection(), static_cast<uint32_t>(id), on);
    } else if (widget->windowHandle() != nullptr) {
        // On the QWindow: QWidget::setWindowFlag would hide the window.
        widget->windowHandle()->setFlag(Qt::WindowStaysOnTopHint, on);
    } else {
        widget->setWindowFlag(Qt::WindowStaysOnTopHint, on);
    }
}

void GameDisplayWidget::positionStatsOverlay() {
    if (m_statsOverlay == nullptr || m_statsLabel == nullptr) return;
    if (!m_showFps && !m_showLatency) {
        m_statsOverlay->hide();
        return;
    }
    // A window of its own: shown while the play window is hidden (a
    // takeover, a close in progress), it would stand alone on the desktop.
    if (!isVisible()) {
        m_statsOverlay->hide();
        return;
    }
    // The label first, then the overlay around it: the overlay's size hint comes from the label,
    // whose text has just changed.
    m_statsLabel->adjustSize();
    m_statsOverlay->adjustSize();
    m_statsOverlay->resize(m_statsOverlay->sizeHint());
    const QPoint topLeft = mapToGlobal(QPoint(0, 0));
    // Four pixels from the right edge and eight from the top: with a window 800 wide and an
    // overlay 100 wide, x is 696. An overlay wider than the window starts at the left edge instead
    // of outside it.
    m_statsOverlay->move(topLeft + QPoint(std::max(0, width() - m_statsOverlay->width() - 4), 8));
    if (m_statsOverlay->isHidden()) {
        m_statsOverlay->show();
        // Mapped, it is on top of every window: back under the panel.
        stackStatsOverlay();
    }
}

void GameDisplayWidget::paintEvent(QPaintEvent* event) {
    const int64_t t0 = now();
    QFrame::paintEvent(event);
    // Without a renderer there is no video window, so the dark background is painted here. Such
    // paints are not counted in the timing.
    if (!m_videoRender) {
        QPainter painter(this);
        painter.fillRect(rect(), QColor(30, 30, 30));
        return;
    }
    const double ms = msFromNs(now() - t0);
    int64_t n = 0;
    double avg = 0, mx = 0;
    timingStats("Paint").add(ms, &n, &avg, &mx);
    if (ms > 10) {
        LOG(WARNING) << "[HIGH LATENCY] Paint event time: " << ms << "ms (avg: " << avg << "ms, max: " << mx << "ms)";
    } else if (n % 100 == 0) {
        LOG(INFO) << "Paint event stats - current: " << ms << "ms, avg: " << avg << "ms, max: " << mx << "ms";
    }
}

// ---------------------------------------------------------------------------
// Decode wiring and recovery

DecoderConfig GameDisplayWidget::buildDecoderConfig() {
    DecoderConfig config;
    config.codecId = effectiveCodec() == 1 ? vlplayer::kCodecHevc : vlplayer::kCodecH264;
    config.enableHardwareDecoder = true;
    // Lets the start succeed on a machine without a usable hardware decoder; refreshSoftDecodeOnly
    // notices that afterwards and limits the session.
    config.allowCpuFallback = true;
    // Device and mutex go together: a decoder that shares the renderer's device also has to take
    // turns with it.
    if (m_videoRender && m_videoRender->renderDevice().present()) {
        config.renderDevice = m_videoRender->renderDevice();
        config.pipelineMutex = m_videoRender->pipelineMutex();
    }
    // The best known size wins: that of the last decoded picture, then the cloud size, then 1920 x
    // 1080. After cleanupDecoder the decoded size is 0, so the second case applies.
    if (m_decodedWidth > 0 && m_decodedHeight > 0) {
        config.width = m_decodedWidth;
        config.height = m_decodedHeight;
    } else if (m_cloudWidth > 0 && m_cloudHeight > 0) {
        config.width = m_cloudWidth;
        config.height = m_cloudHeight;
    } else {
        config.width = 1920;
        config.height = 1080;
    }
    return config;
}

// Makes or re-initialises the decoder and connects it to this window. It runs on the UI thread
// when the window is built and may run on the video worker during a recovery, which is why the
// part that touches widgets is separated at the end.
bool GameDisplayWidget::initializeDecoder() {
    std::lock_guard<std::recursive_mutex> lock(m_decoderMutex);
    std::shared_ptr<VideoDecoderManager> manager = decoderManager();
    // After recoverDecoder the old manager object is still there and is used again; only a missing
    // one is created.
    if (!manager) {
        manager = std::make_shared<VideoDecoderManager>();
        if (m_services.decoderMaker) manager->setDecoderMaker(m_services.decoderMaker);
        setManager(manager);
    }
    if (!manager->initialize(buildDecoderConfig())) {
        LOG(ERROR) << "[VIDEO_DEC] Failed to initialize decoder manager";
        // A manager that failed is not left behind, so the other methods see a missing decoder and
        // not a dead one.
        setManager(nullptr);
        return false;
    }
    // The renderer may still use interop borrowed from the decoder's side; this lets it go when
    // the manager tears that side down.
    manager->setCudaTeardownCallback([this] {
        if (m_videoRender) m_videoRender->releaseBorrowedCudaInterop();
    });
    manager->setFrameCallback(
        [this](AVFrame* frame, int64_t latencyMs, int32_t backlog) { processFrameDirectly(frame, latencyMs, backlog); });
    // Notes the mode this decoder was made for. applyCommittedStreamMode compares it with the
    // wanted mode and skips a rebuild that would change nothing.
    m_appliedTrueColor = effectiveEncodeType() == 5 ? 1 : 0;
    m_appliedCodec = effectiveCodec();
    if (QThread::currentThread() == thread()) {
        refreshSoftDecodeOnly();
        checkNegotiatedStream();
    } else {
        // A rebuild on the video worker: the widgets, m_maxFps and the
        // key-frame flags belong to the UI thread.
        postToUi([this] {
            refreshSoftDecodeOnly();
            checkNegotiatedStream();
        });
    }
    LOG(INFO) << "[VIDEO_DEC] Decoder manager initialized successfully";
    return true;
}

// Brings the session's CPU-only flag in line with the decoder that was really made. It must run
// before checkNegotiatedStream, because the flag decides what effectiveEncodeType returns.
void GameDisplayWidget::refreshSoftDecodeOnly() {
    std::shared_ptr<VideoDecoderManager> manager = decoderManager();
    if (!manager) return;
    const bool wasSoft = caps::isSessionSoftDecodeOnly();
    const bool soft = !manager->usesHardwareDecode();
    caps::setSessionSoftDecodeOnly(soft);
    if (!soft) {
        refreshControlPanel();
        return;
    }
    if (m_maxFps > playgeom::kSoftDecodeMaxFps) m_maxFps = playgeom::kSoftDecodeMaxFps;
    // Only on the change to CPU decoding, so later rebuilds in the same session do not repeat the
    // message.
    if (!wasSoft) {
        toast("当前仅支持 CPU 软解：已切换为 H264，帧率不超过 60", 2000);
        const int cfgFps = AppConfig::instance().getVideoSettings().fps;
        LOG(WARNING) << "[VIDEO_DEC][CAPS] no hardware video decoder: the video is decoded on the CPU "
                        "(soft-decode-only session, not persisted) cfg_fps="
                     << cfgFps << " -> stream_fps<=60";
        if (cfgFps > playgeom::kSoftDecodeMaxFps) renegotiateStream("soft-decode-only session fps clamp");
    }
    refreshControlPanel();
}

// Compares what the host was last asked for with what this machine can take now, and asks again if
// the two differ. When nothing has been requested yet there is nothing to correct.
void GameDisplayWidget::checkNegotiatedStream() {
    const caps::RequestedStream requested = caps::requestedStreamCodec();
    if (!requested.requested) return;
    const int codec = effectiveCodec();
    const int encodeType = effectiveEncodeType();
    if (codec == requested.codec && encodeType == requested.encodeType) return;
    LOG(WARNING) << "[VIDEO_DEC][CAPS] effective stream differs from negotiated" << " negotiated_codec="
                 << requested.codec << " negotiated_encode_type=" << requested.encodeType
                 << " effective_codec=" << codec << " effective_encode_type=" << encodeType;
    renegotiateStream("capability changed during decoder init");
}

// Sends the stream settings with the codec and encode type of the moment, then asks for a key
// frame, since a changed stream can only be decoded from one. The settings themselves are not
// altered.
void GameDisplayWidget::renegotiateStream(const char* reason) {
    const VideoSettings vs = AppConfig::instance().getVideoSettings();
    int bitrate = vs.bitrate;
    const auto& vip = DataService::instance().vipInfo;
    // The higher bitrate holds only while the membership is marked active and its end, in seconds
    // since 1970, has not passed.
    if (vip.is_vip == 1 && static_cast<int64_t>(std::time(nullptr)) <= vip.vip_expire_time) bitrate = kVipBitrateBps;
    const int encodeType = effectiveEncodeType();
    LOG(INFO) << "[VIDEO_DEC][CAPS] renegotiate stream reason=" << (reason ? reason : "?")
              << " codec=" << effectiveCodec() << " encode_type=" << encodeType;
    TcpBiz::instance().doCloudGameAVCodec(vs.width, vs.height, vs.fps, bitrate, encodeType);
    requestForceI(reason ? reason : "send_effective");
}

// Begins a start-up phase in which key-frame requests are gathered into one. Both "sent" flags are
// cleared, so the start-up request and the fallback are each allowed once more.
void GameDisplayWidget::openForceIWindow() {
    m_forceIWindowOpen = true;
    m_rtcReady = false;
    m_needIdr = true;
    m_startupForceISent = false;
    m_fallbackForceISent = false;
    m_forceIWindowOpenedAt = now();
    LOG(INFO) << "[VIDEO_DEC][STARTUP] ForceI window open, NeedIdr=1";
}

void GameDisplayWidget::closeForceIWindow() {
    // Nothing to close when no flag is set. The two "sent" flags are not cleared below; they stay
    // until the next openForceIWindow.
    if (!(m_forceIWindowOpen || m_rtcReady || m_needIdr || m_startupForceISent || m_fallbackForceISent)) return;
    LOG(INFO) << "[VIDEO_DEC][STARTUP] ForceI window close sent=" << (m_startupForceISent ? 1 : 0)
              << " fallback=" << (m_fallbackForceISent ? 1 : 0) << " need=" << (m_needIdr ? 1 : 0);
    m_forceIWindowOpen = false;
    m_rtcReady = false;
    m_needIdr = false;
}

// Sends the start-up key-frame request when the session plays, the RTC client is ready and a key
// frame is still needed. If the client is not ready, m_needIdr stays set and Play calls again
// after Init. Further requests in the same window find it already sent.
void GameDisplayWidget::sendStartupForceIOnce(const char* reason) {
    const char* r = reason ? reason : "?";
    if (!m_playing) return;
    if (m_rtcClient != nullptr && m_rtcReady) {
        if (!m_needIdr) return;
        if (m_startupForceISent) {
            LOG(INFO) << "[VIDEO_DEC][STARTUP] skip ForceI already sent reason=" << r;
            return;
        }
        m_needIdr = false;
        m_startupForceISent = true;
        LOG(INFO) << "[VIDEO_DEC][STARTUP] send ForceI once reason=" << r;
        TcpBiz::instance().doForceIFrame();
        return;
    }
    LOG(INFO) << "[VIDEO_DEC][STARTUP] defer ForceI until RTC ready reason=" << r
              << " has_rtc=" << (m_rtcClient != nullptr ? 1 : 0) << " rtc_ready=" << (m_rtcReady ? 1 : 0);
}

// The way to ask for a key frame from outside the frame path. During start-up the request is
// merged into the single one of sendStartupForceIOnce; once the first picture has been shown and
// the window closed, it goes out immediately.
void GameDisplayWidget::requestForceI(const char* reason) {
    const char* r = reason ? reason : "?";
    // Exactly five seconds still counts as fresh. An open window older than that matters only
    // while the first picture is still awaited.
    const bool windowFresh = m_forceIWindowOpen && now() - m_forceIWindowOpenedAt <= kForceIWindowNs;
    if (m_awaitingFirstFrame || windowFresh) {
        if (m_awaitingFirstFrame && !m_forceIWindowOpen) openForceIWindow();
        m_needIdr = true;
        LOG(INFO) << "[VIDEO_DEC][STARTUP] mark NeedIdr reason=" << r;
        sendStartupForceIOnce(reason);
        return;
    }
    LOG(INFO) << "[VIDEO_DEC] ForceI immediate reason=" << r;
    TcpBiz::instance().doForceIFrame();
}

// Chooses one failure from the mask and decides between recovering and degrading. Runs on the UI
// thread, posted by onVideoFrame. A failure of a mode no longer in use is ignored, since the
// switch that answers it has already happened.
void GameDisplayWidget::handleRuntimeDecodeFailure(uint32_t mask) {
    const bool yuv444Active = caps::isTrueColorDecodeUsable(nullptr);
    const bool hevcActive = effectiveCodec() == 1;
    int index = -1;
    // The order is a priority: when several bits are set, true colour is dealt with first, as
    // dropping it still leaves H265 to the session.
    if ((mask & caps::RuntimeFailureYuv444) && yuv444Active) {
        index = 1;
    } else if ((mask & caps::RuntimeFailureHevcHw) && hevcActive) {
        index = 0;
    } else if ((mask & caps::RuntimeFailureCloudCodecMismatch) && hevcActive) {
        index = 2;
    }
    if (index < 0) {
        LOG(INFO) << "[VIDEO_DEC][RECOVER] ignore stale runtime failure mask=0x" << std::hex << mask << std::dec
                  << " yuv444_active=" << (yuv444Active ? 1 : 0) << " hevc_active=" << (hevcActive ? 1 : 0);
        return;
    }
    const char* name = kKindNames[index];
    const int64_t t = now();
    // One fault tends to be reported by many pictures in a row. With failures at 10.0, 10.6 and
    // 11.2 s, the second is merged and the third counts again, being 1.2 s after the first. A
    // stored time of 0 means that none has been counted.
    if (m_lastRuntimeFailureAt != 0 && t - m_lastRuntimeFailureAt < kMergeWindowNs) {
        static std::atomic<int64_t> merges{0};
        if (throttled(merges, 30))
            LOG(INFO) << "[VIDEO_DEC][RECOVER] merge runtime failure into ongoing recovery kind=" << name;
        return;
    }
    m_lastRuntimeFailureAt = t;
    FailureRecoveryRecord& r = m_recovery[static_cast<size_t>(index)];
    // Counted failures at 10, 12 and 15 s are attempts 1, 2 and 3, and the third degrades. If the
    // third came at 21 s, 11 s after the first, a new window would start and it would be attempt
    // 1.
    if (r.attempts == 0 || t - r.windowStart > kRecoveryWindowNs) {
        r.windowStart = t;
        r.attempts = 0;
    }
    ++r.attempts;
    if (r.attempts < kMaxRecoveryAttempts) {
        LOG(WARNING) << "[VIDEO_DEC][RECOVER] kind=" << name << " attempt=" << r.attempts << "/" << "3"
                     << " within 10s, recover without degrading";
        // The decoder is not at fault when the host sends another codec than requested, so the
        // request is repeated and nothing is rebuilt.
        if (index == 2) {
            renegotiateStream("cloud codec mismatch, resend codec request");
            return;
        }
        if (!recoverDecoder()) LOG(WARNING) << "[VIDEO_DEC][RECOVER] recoverDecoder failed kind=" << name;
        TcpBiz::instance().doForceIFrame();
        return;
    }
    // The record starts empty again, so later failures of this kind are not judged by the ones
    // just dealt with.
    r = {};
    // Two of the three kinds switch off the same capability: without H265 decoding in hardware,
    // and equally when the host does not deliver H265, the session goes on with H264.
    if (index == 1) {
        caps::disableSessionCapability(caps::SessionCapability::Yuv444, "true-color failed 3 times within 10s");
    } else if (index == 0) {
        caps::disableSessionCapability(caps::SessionCapability::HevcHw, "H265 HW decode failed 3 times within 10s");
    } else {
        caps::disableSessionCapability(caps::SessionCapability::HevcHw, "cloud kept H264 after 3 H265 requests");
    }
    // Worked out after the capability has been disabled, so it names the codec the session really
    // falls back to.
    const std::string target = effectiveCodec() == 1 ? "H265 + YUV420" : "H264 + YUV420";
    LOG(WARNING) << "[VIDEO_DEC][CAPS] session degrade kind=" << name << " -> " << target << " (not persisted)";
    if (index == 1) {
        toast("真彩显示多次失败，本次已切换为 " + target, 2000);
    } else if (index == 0) {
        toast("H265 硬解多次失败，本次已切换为 H264 + YUV420", 2000);
    } else {
        toast("云端未切换到 H265，本次已切换为 H264 + YUV420", 2000);
    }
    // Asks the host for the new mode. The decoder itself is rebuilt when the changed stream
    // parameters are confirmed, through onStreamCodecParamsChanged.
    renegotiateStream("capability disabled after repeated failures");
}

// Takes the decoder down for good, unlike recoverDecoder, which starts the same manager again. The
// order is fixed: stop its frames, let the renderer release the borrowed interop, then clean up
// the manager.
void GameDisplayWidget::cleanupDecoder() {
    LOG(INFO) << "[VIDEO_DEC] GameDisplayWidget::cleanupDecoder";
    std::lock_guard<std::recursive_mutex> lock(m_decoderMutex);
    m_packetsReceived = 0;
    m_presentCount = 0;
    m_decodeMsSum = 0;
    m_decodeMsCount = 0;
    m_renderExecuteMsSum = 0;
    m_renderExecuteMsCount = 0;
    m_perfWindowStart = now();
    std::shared_ptr<VideoDecoderManager> manager = decoderManager();
    if (manager) manager->setFrameCallback({});
    if (m_videoRender) m_videoRender->releaseBorrowedCudaInterop();
    if (manager) {
        manager->cleanup();
        setManager(nullptr);
        // The next picture then counts as the first one and triggers a new ratio.
        m_decodedWidth = 0;
        m_decodedHeight = 0;
        // Matches neither 0 nor 1, so the next committed stream mode is seen as different and
        // leads to a rebuild.
        m_appliedTrueColor = -1;
        LOG(INFO) << "[VIDEO_DEC] Decoder manager cleaned up";
    }
}

// Tears the decoder down and initialises it again for the current mode. The decoded size is kept,
// so the new configuration starts from the size of the last picture. It is called from the worker
// after a failed send and from the UI thread after runtime failures or a mode switch.
bool GameDisplayWidget::recoverDecoder() {
    if (m_rendererPending.load()) {
        // The decoder is made with the renderer, for the stream mode of then.
        LOG(INFO) << "[VIDEO_DEC] No decoder to recover: the renderer still waits for the GL driver";
        return false;
    }
    LOG(INFO) << "[VIDEO_DEC] Attempting to recover decoder...";
    // Keeps the worker from sending a picture into a manager that is being rebuilt; if the worker
    // itself is the caller, it already holds the lock.
    std::lock_guard<std::recursive_mutex> lock(m_decoderMutex);
    std::shared_ptr<VideoDecoderManager> manager = decoderManager();
    // No frame may arrive while the decoder is half taken down; initializeDecoder sets the
    // callback again.
    if (manager) manager->setFrameCallback({});
    if (m_videoRender) m_videoRender->releaseBorrowedCudaInterop();
    if (manager) manager->cleanup();  // the same manager object is initialised again
    const bool ok = initializeDecoder();
    if (ok) {
        const bool device = m_videoRender && m_videoRender->renderDevice().present();
        LOG(INFO) << "[VIDEO_DEC] Decoder recovered successfully (fresh HW decoder, d3d11_device="
                  << (device ? "yes" : "no") << ")";
    } else {
        LOG(ERROR) << "[VIDEO_DEC] Failed to recover decoder";
    }
    return ok;
}

// Reached when undecoded pictures were lost from the receive queue. The manager is told to wait
// for a picture it can start from instead of decoding across the gap.
void GameDisplayWidget::onUndecodedVideoQueueOverflow() {
    // Only the pointer's own lock: m_decoderMutex is held for a whole decode,
    // and the receive thread must not wait for one. The copy keeps the
    // manager alive through the call even if the UI thread cleans up now.
    std::shared_ptr<VideoDecoderManager> manager = decoderManager();
    LOG(WARNING) << "[VIDEO_RX_QUEUE][OVERFLOW] GameDisplayWidget::onUndecodedVideoQueueOverflow"
                 << " decoderManager=" << (manager ? 1 : 0);
    if (!manager) {
        LOG(ERROR) << "[VIDEO_RX_QUEUE][OVERFLOW] m_decoderManager null, cannot beginWaitForIntraAnchor";
        return;
    }
    manager->beginWaitForIntraAnchor();
}

// Several confirmations can arrive close together; the first queues the switch and the others are
// merged into it. The switch reads the wanted mode when it runs, so it still acts on the latest
// one.
void GameDisplayWidget::onStreamCodecParamsChanged() {
    bool expected = false;
    if (!m_codecSwitchQueued.compare_exchange_strong(expected, true)) {
        LOG(INFO) << "[VIDEO_DEC] onStreamCodecParamsChanged: decoder switch already queued, merge duplicate ACK";
        return;
    }
    QTimer::singleShot(0, this, [this] { applyCommittedStreamMode(); });
}

// Rebuilds the decoder only if the confirmed mode differs from the one it was made for. For
// example, a change of resolution or frame rate alone leaves codec and colour as they were and
// needs no new decoder.
void GameDisplayWidget::applyCommittedStreamMode() {
    const int desiredTrueColor = effectiveEncodeType() == 5 ? 1 : 0;
    const int desiredCodec = effectiveCodec();
    if (m_appliedTrueColor == desiredTrueColor && m_appliedCodec == desiredCodec) {
        LOG(INFO) << "[VIDEO_DEC] onStreamCodecParamsChanged: decoder mode already matches ACK, skip redundant "
                     "rebuild"
                  << " true_color=" << desiredTrueColor << " video_codec=" << desiredCodec;
    } else {
        LOG(INFO) << "[VIDEO_DEC] onStreamCodecParamsChanged: rebuild decoder for committed stream"
                  << " applied_true_color=" << m_appliedTrueColor << " desired_true_color=" << desiredTrueColor
                  << " applied_codec=" << m_appliedCodec << " desired_codec=" << desiredCodec;
        // While the renderer waits for the GL driver there is no decoder to
        // rebuild: it is made with the renderer, for the mode committed then.
        if (!recoverDecoder() && !m_rendererPending.load())
            LOG(WARNING) << "[VIDEO_DEC] onStreamCodecParamsChanged: recoverDecoder failed for stream mode switch";
    }
    // Cleared only after the rebuild, so a confirmation that comes during it does not queue a
    // second switch.
    m_codecSwitchQueued = false;
    // Asked for even when the rebuild was skipped, because the host may have restarted its encoder
    // with the new parameters.
    requestForceI("codec_ack");
}

// ---------------------------------------------------------------------------
// Factory

std::shared_ptr<IGamePlayerWnd> GamePlayWndFactory::create() {
    auto& make = servicesForNewWindows();
    // One allocation holds the window and its count; the aliasing pointer
    // hands out the interface part while sharing that count.
    std::shared_ptr<GameDisplayWidget> window =
        std::make_shared<GameDisplayWidget>(make ? make() : defaultGameDisplayServices());
    // Runs the installation again on the finished window, replacing the handlers set in the
    // constructor.
    window->installRtcHandlers();
    return std::shared_ptr<IGamePlayerWnd>(window, static_cast<IGamePlayerWnd*>(window.get()));
}

// Applies to windows created afterwards; existing ones keep the services they were given. An empty
// function brings back the default services.
void GamePlayWndFactory::setServicesForNewWindows(std::function<GameDisplayServices()> make) {
    servicesForNewWindows() = std::move(make);
}

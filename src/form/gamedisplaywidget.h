// The play window: the top-level window in which the remote machine's screen
// is shown. It ties one play session to the process-wide media session
// (RTCClient), its own decoder manager and a renderer that draws into an SDL
// child window of this widget, shows the loading progress and the statistics
// overlay, and sends the focus, paste and close decisions to the remote
// machine and the game session manager.
//
// Ownership: made by GamePlayWndFactory in one allocation with its shared
// count; Qt never deletes it (no parent, no delete-on-close). The game
// session manager, its last owner, destroys it on the UI thread.
//
// Threads and locks:
//  - UI thread: every IGamePlayerWnd operation but the overflow call, the
//    events, the queued tasks, decoder set-up, recovery and clean-up.
//  - Video worker (RTCClient's): onVideoFrame, the breakdown provider and,
//    through the decoder manager's frame callback, processFrameDirectly.
//  - Render thread: onFrameRenderTime and queuePresentMetrics, which only
//    queue work for the UI thread.
//  - The media library's delivery thread: onUndecodedVideoQueueOverflow.
//  Locks, in order: m_frameGate->mutex (held by every media-session
//  callback for its whole run, so the destructor can wait them out), then
//  m_decoderMutex (recursive: recovery runs inside the frame path), then
//  the decoder manager's locks, then the renderer's pipeline mutex. Leaves:
//  m_managerPtrMutex (the manager pointer's value only) and
//  m_presentMetricsMutex (the metrics queue).
#pragma once

#include <QFrame>
#include <QPointer>
#include <QRect>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "player/IGamePlayerWnd.h"
#include "player/VideoDecoderManager.h"
#include "player/video_layout.h"

class GameCursorEvent;
class GameDisplayGamepadHost;
class GameDisplayKeyboardMouseInput;
class GameKeyBoardInputStatusEvent;
class GameProgressWidget;
class QLabel;
struct VideoSettings;

namespace vlplatform {
class WindowExposeWatch;
}

namespace vlplayer {
class RTCClient;
class SdlVideoRender;
struct RawVideoFrame;
}

// qobject_cast and a cast by class name answer "IGamePlayerWnd" with the
// interface part of the window.
Q_DECLARE_INTERFACE(IGamePlayerWnd, "IGamePlayerWnd")

// What the window reads of the world, so tests can stand in for each.
// defaultGameDisplayServices() wires the real ones.
struct GameDisplayServices {
    // Steady clock in nanoseconds: the key-frame window, the recovery windows
    // and the statistics.
    std::function<int64_t()> nowNs;
    // Whether Alt is physically held (the close request's Alt+F4 test).
    std::function<bool()> altHeld;
    // The game session manager's room id (the hold-exit request).
    std::function<std::string()> roomId;
    // The game session manager's current game (the hold check on close). The
    // data store's game id may still name an earlier game after a resume.
    std::function<int32_t()> gameId;
    // Asks the signalling service for a better proxy once the stream runs.
    std::function<void()> switchToBest;
    // The decoder maker each new decoder manager gets; empty: the factory.
    vlplayer::VideoDecoderManager::DecoderMaker decoderMaker;
    // The single-shot delay of the fallback key-frame request after Play.
    std::chrono::milliseconds fallbackForceIDelay{1200};
};

GameDisplayServices defaultGameDisplayServices();

class GameDisplayWidget : public QFrame, public IGamePlayerWnd {
    Q_OBJECT
    Q_INTERFACES(IGamePlayerWnd)
public:
    // Recovery per runtime-failure kind (HevcHw 0, Yuv444 1, CloudCodecMismatch 2).
    struct FailureRecoveryRecord {
        int64_t windowStart = 0;
        int attempts = 0;
    };

    explicit GameDisplayWidget(GameDisplayServices services = defaultGameDisplayServices());
    ~GameDisplayWidget() override;

    // --- IGamePlayerWnd ---
    bool CreateWin() override;
    void setSkipProgress(bool skip) override;
    void updateProgress(int percent, const std::string& text) override;
    void Play(const std::string& roomId, int32_t channelUid, const std::string& channelToken) override;
    void Stop() override;
    void Close() override;
    void stopStreamKeepWindow() override;
    void HideWin() override;
    void setGamePlayerWndLister(IGamePlayerWndLister* lister) override;
    void onStreamCodecParamsChanged() override;
    void onUndecodedVideoQueueOverflow() override;
    bool isDecoderOnCpu() const override;

    // --- media session ---
    void installRtcHandlers();
    bool isMuted();
    bool dealWithCursorData(GameCursorEvent* event);
    bool dealWithKeyBoardInputStatus(GameKeyBoardInputStatusEvent* event);

    // --- geometry, full screen, stream frame rate ---
    void updateSize();
    bool getCloudDesktopSize(int* width, int* height);
    bool isFullScreenStyle() const;
    bool isCursorOutsideWindow() const;
    bool isCursorOutsideWindow(const QPoint& cursorGlobal) const;
    bool fullScreen(bool enter);
    void notifyCloudResolutionChange(bool isFullScreen);
    void applyStreamFrameRate(int fps);
    void syncChildHwnd();
    void centerOnScreen();
    // The client rectangle in physical pixels.
    QSize clientSize() const;

    // --- keys, focus, close ---
    // Lifts every key the remote machine still holds down, on the UI thread
    // (queued, so any thread may ask).
    void requestReleaseAllKeys();
    void onActivationClick();
    static void requestCloudCursor();
    void confirmClose();
    // The 操控提示 question (modal) unless the user chose not to see it again.
    void showControlTips();
    // The session manager's current game (the services' gameId): the in-game
    // panel's hold state and requests are this game's.
    int32_t gameId() const { return m_services.gameId(); }

    // --- progress overlay ---
    void showProgressBar();
    void hideProgressBar();

    // --- frame path and statistics ---
    void onVideoFrame(std::shared_ptr<vlplayer::RawVideoFrame> frame, int64_t delayMs, int32_t backlog);
    void processFrameDirectly(AVFrame* frame, int64_t latencyMs, int32_t backlog);
    void onFrameRenderTime(double ms);
    void queuePresentMetrics(const vlplayer::VideoPresentMetrics& metrics);
    void drainPresentMetrics();
    void onVideoPresentMetrics(const vlplayer::VideoPresentMetrics& metrics);
    void composeOsdLatency();
    void logVideoPerfWindow();
    void ensureStatsOverlay();
    void updateStatsOverlay();
    void positionStatsOverlay();
    // In full screen the overlay stays on top as the window does, so a
    // window manager keeps it above the full-screen window.
    void keepStatsOverlayOnTop(bool on);
    // The shown overlay right above the play window: over the picture, under
    // the panel and its dialogs.
    void stackStatsOverlay();

    // --- decode wiring and recovery ---
    bool initializeDecoder();
    vlplayer::DecoderConfig buildDecoderConfig();
    void refreshSoftDecodeOnly();
    void checkNegotiatedStream();
    void renegotiateStream(const char* reason);
    void openForceIWindow();
    void closeForceIWindow();
    void sendStartupForceIOnce(const char* reason);
    void requestForceI(const char* reason);
    void handleRuntimeDecodeFailure(uint32_t mask);
    void cleanupDecoder();
    bool recoverDecoder();
    void applyCommittedStreamMode();
    // The stream-mode rules, evaluated afresh: 1 H.265 / 0 H.264, and 5 / 0.
    int effectiveCodec();
    int effectiveEncodeType();

    // --- state for the control panel and tests ---
    bool m_muted = false;
    bool m_showFps = false;
    bool m_showLatency = false;
    GameProgressWidget* progressWidget() const { return m_progressWidget; }
    GameDisplayKeyboardMouseInput* input() const { return m_input.get(); }
    GameDisplayGamepadHost* gamepadHost() const { return m_gamepadHost.get(); }
    vlplayer::SdlVideoRender* videoRender() const { return m_videoRender.get(); }
    // Whether the renderer still waits for the GL driver's set-up.
    bool rendererPending() const { return m_rendererPending.load(); }
    std::shared_ptr<vlplayer::VideoDecoderManager> decoderManager() const;
    QWidget* statsOverlay() const { return m_statsOverlay; }
    QLabel* statsLabel() const { return m_statsLabel; }
    vlplayer::RTCClient* rtcClient() const { return m_rtcClient; }
    bool created() const { return m_created; }
    bool playing() const { return m_playing.load(); }
    bool awaitingFirstFrame() const { return m_awaitingFirstFrame; }
    bool forceIWindowOpen() const { return m_forceIWindowOpen; }
    bool startupForceISent() const { return m_startupForceISent; }
    bool fallbackForceISent() const { return m_fallbackForceISent; }
    float cxRatio() const { return cxRatio_.load(); }
    float cyRatio() const { return cyRatio_.load(); }
    int desktopWidth() const { return m_desktopWidth; }
    int desktopHeight() const { return m_desktopHeight; }
    int decodedWidth() const { return m_decodedWidth.load(); }
    int decodedHeight() const { return m_decodedHeight.load(); }
    void setDecodedSizeForTest(int w, int h) {
        m_decodedWidth = w;
        m_decodedHeight = h;
    }
    int maxFps() const { return m_maxFps; }
    int streamFps() const { return m_streamFps; }
    int64_t osdLatencyMs() const { return m_osdLatencyMs; }
    int decodedFps() const { return m_decodedFps; }
    int appliedCodec() const { return m_appliedCodec.load(); }
    int appliedTrueColor() const { return m_appliedTrueColor.load(); }
    const FailureRecoveryRecord& recoveryRecord(int index) const { return m_recovery[static_cast<size_t>(index)]; }
    QRect normalGeometry() const { return m_normalGeometry; }
    // Tests: sees each present record the UI thread handles, in order, and
    // counts the drains that delivered them.
    std::function<void(const vlplayer::VideoPresentMetrics&)> presentObserverForTest;
    int presentDrainsForTest() const { return m_presentDrains; }

public slots:
    void updateRatio();
    void applyCloudStreamFpsAdviseSlot(int newFps);

    // Shown, the video window goes inside the play window's native window
    // as it is now; hidden, it is set aside (see followNativeWindow).
    void setVisible(bool visible) override;

protected:
    bool event(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    // Held by every media-session callback for its whole run; the window
    // closes it before it goes away, so a callback copied by the worker just
    // before the handlers were cleared finds it closed instead of a freed
    // window.
    struct FrameGate {
        std::mutex mutex;
        bool open = true;  // guarded by mutex
    };
    // What the input object reads of the window (its geometry and actions).
    class InputWindow;

    void initView();
    // Puts the video window inside the play window's native window as it is
    // now. Qt's X11 backend may destroy a top-level's X window and make a
    // new one (a new id) at a show, and a QWidget re-created gets a new one
    // too (WinIdChange); a destroyed X window takes the video window inside
    // it along, so the video is set aside whenever the play window hides.
    void followNativeWindow();
    // Keeps a top-level widget above other windows, or lets it go, without
    // a window flag: on X the server is asked directly (the window keeps
    // its id), elsewhere the QWindow's flag.
    static void keepWindowAbove(QWidget* widget, bool on);
    // While the GL driver's once-a-process set-up runs (off this thread),
    // the renderer waits for it: true when it does, and buildRenderer then
    // runs once the set-up has ended.
    bool waitForGlDriver(unsigned long videoParent);
    // The renderer in `videoParent`, its expose watch and the decoder; false,
    // with neither kept, when the decoder cannot be made.
    bool buildRenderer(unsigned long videoParent);
    // Keeps the window, frame included, inside the primary screen's
    // available area; the minimum size gives way on a smaller screen.
    void fitToScreen(const QSize& wanted);
    void runStopSteps();
    // Ends this window's open control tips, if any.
    void closeTips();
    void closeAfterHoldAnswer(int32_t gameId);
    QWidget* controlPanel() const;
    // Brings the in-game panel in line with the settings and the decoder.
    void refreshControlPanel();
    void hideControlPanel();
    void fillBreakdown(vlplayer::VideoDecoderManager& manager);
    void afterDecodeSuccess(vlplayer::VideoDecoderManager& manager);
    void postToUi(std::function<void()> task);
    void setManager(std::shared_ptr<vlplayer::VideoDecoderManager> manager);
    void recordTiming(const char* kind, int64_t startNs);
    // After a move or resize: the pointer's confinement, the progress and
    // statistics overlays follow the window.
    void followGeometryChange();
    int64_t now() const { return m_services.nowNs(); }

    GameDisplayServices m_services;
    std::shared_ptr<FrameGate> m_frameGate = std::make_shared<FrameGate>();

    vlplayer::RTCClient* m_rtcClient = nullptr;
    std::recursive_mutex m_decoderMutex;
    mutable std::mutex m_managerPtrMutex;
    std::shared_ptr<vlplayer::VideoDecoderManager> m_decoderManager;  // written under both mutexes
    std::unique_ptr<vlplayer::SdlVideoRender> m_videoRender;
    // Redraws the last frame when the video window is uncovered; made with
    // the renderer, gone before it.
    std::unique_ptr<vlplatform::WindowExposeWatch> m_exposeWatch;
    // While the renderer waits for the GL driver's set-up: the wait's task
    // holds only a weak reference, so it does nothing once the window has gone.
    std::shared_ptr<int> m_rendererWait;
    // The same wait, for the video worker: no decoder until the renderer exists.
    std::atomic<bool> m_rendererPending{false};
    // Made by the constructor, deleted first by the destructor.
    std::unique_ptr<InputWindow> m_inputWindow;
    std::unique_ptr<GameDisplayKeyboardMouseInput> m_input;
    std::unique_ptr<GameDisplayGamepadHost> m_gamepadHost;
    GameProgressWidget* m_progressWidget = nullptr;
    IGamePlayerWndLister* m_lister = nullptr;
    bool m_viewBuilt = false;
    bool m_created = false;
    bool m_skipProgress = false;
    bool m_progressVisible = false;
    bool m_allowClose = false;
    bool m_tipsOpen = false;  // this window's control tips are on screen
    std::atomic<bool> m_playing{true};
    bool m_awaitingFirstFrame = true;
    bool m_rtcReady = false;
    bool m_fallbackForceISent = false;
    bool m_forceIWindowOpen = false;
    bool m_needIdr = false;
    bool m_startupForceISent = false;
    int64_t m_forceIWindowOpenedAt = 0;
    std::atomic<bool> m_codecSwitchQueued{false};
    // Written by a decoder build, which may run on the video worker.
    std::atomic<int> m_appliedCodec{-1};
    std::atomic<int> m_appliedTrueColor{-1};
    std::array<FailureRecoveryRecord, 3> m_recovery{};
    int64_t m_lastRuntimeFailureAt = 0;
    std::atomic<bool> m_recoveryPosted{false};
    QRect m_normalGeometry;
    // Full screen as this window set it, the counterpart of the Win32 style.
    // Qt's window state is no substitute: without a window manager nobody
    // confirms the state, and the next state change Qt reads back from the
    // server clears it, so a second toggle would save the full-screen
    // rectangle as the normal one.
    bool m_fullScreen = false;
    QWidget* m_innerFrame = nullptr;
    QSize m_appliedChildSize;
    // The X window the renderer was made for (0 off Qt's xcb platform): the
    // video follows the play window's native window while it is set.
    unsigned long m_videoParent = 0;
    std::atomic<int> m_cloudWidth{1920};
    std::atomic<int> m_cloudHeight{1080};
    std::atomic<int> m_videoRectX{0};
    std::atomic<int> m_videoRectY{0};
    std::atomic<int> m_videoRectWidth{1920};
    std::atomic<int> m_videoRectHeight{1080};
    std::atomic<float> cxRatio_{1.0f};
    std::atomic<float> cyRatio_{1.0f};
    int m_layoutGeneration = -1;
    int m_desktopWidth = -1;
    int m_desktopHeight = -1;
    std::atomic<int> m_decodedWidth{0};
    std::atomic<int> m_decodedHeight{0};
    int m_maxFps = 144;
    int m_streamFps = -1;

    std::mutex m_presentMetricsMutex;
    std::vector<vlplayer::VideoPresentMetrics> m_pendingPresentMetrics;  // guarded by m_presentMetricsMutex
    bool m_presentMetricsPosted = false;                                  // guarded by m_presentMetricsMutex
    std::vector<vlplayer::VideoPresentMetrics> m_drainingPresentMetrics;  // UI thread
    int m_presentDrains = 0;                                              // UI thread

    // Video worker only (read by the UI thread for display).
    int64_t m_fpsWindowStart = 0;
    int m_fpsFrameCount = 0;
    std::atomic<int> m_decodedFps{0};
    double m_onVideoDataMs = 0;
    double m_frameOtherMs = 0;
    std::array<double, 8> m_breakdown{};

    // UI thread.
    int64_t m_perfWindowStart = 0;
    std::atomic<int> m_packetsReceived{0};
    int m_presentCount = 0;
    double m_decodeMsSum = 0;
    int m_decodeMsCount = 0;
    double m_renderExecuteMsSum = 0;
    int m_renderExecuteMsCount = 0;
    int64_t m_osdLatencyMs = 0;
    std::array<double, 4> m_osdLast{};
    std::array<double, 4> m_osdSums{};
    std::array<int, 4> m_osdCounts{};
    int64_t m_osdWindowStart = 0;
    bool m_osdStarted = false;

    QWidget* m_statsOverlay = nullptr;
    QLabel* m_statsLabel = nullptr;
};

// Makes play windows for the game session manager: each one in a single
// allocation with its shared count, never deleted by Qt. Stateless.
class GamePlayWndFactory : public IGamePlayerWndFactory {
public:
    std::shared_ptr<IGamePlayerWnd> create() override;
    // What new windows get (tests); defaultGameDisplayServices() otherwise.
    static void setServicesForNewWindows(std::function<GameDisplayServices()> make);
};

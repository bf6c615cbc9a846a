// The play window on a real X server: its shell and lifecycle, geometry and
// full screen, focus, paste and close, and the frame path with real H.264
// decoded on the CPU and drawn by the renderer on llvmpipe.
#include <gtest/gtest.h>

#include <SDL.h>
#include <json/json.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <QApplication>
#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QMimeData>
#include <QScreen>
#include <QTest>
#include <QUrl>

#include <cstdlib>
#include <thread>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/frame.h>
}

#include "common/app_config.h"
#include "common/video_decode_caps.h"
#include "decode_fixture.h"
#include "form/gameprogresswidget.h"
#include "http_biz/HttpBiz.h"
#include "player/VideoDecoderFactory.h"
#include "player/SdlVideoRender.h"
#include "player/game_play_manager.h"
#include "player/raw_video_frame.h"
#include "playwin_fixture.h"
#include "service/data-service.h"
#include "service/event_service.h"
#include "service/events.h"
#include "signal/tcpbiz.h"
#include "support/temp_data_dir.h"

namespace playtest {
namespace {

namespace caps = video_decode_caps;
using vlplayer::RawVideoFrame;

std::shared_ptr<RawVideoFrame> packet(const decodetest::Bytes& bytes, int64_t pts) {
    auto f = std::make_shared<RawVideoFrame>();
    f->payload = bytes;
    f->pts = pts;
    f->format = 7;
    return f;
}

// Feeds packets from a thread of its own, as the media session's worker does.
void feed(GameDisplayWidget& w, const std::vector<decodetest::Bytes>& packets, size_t count, int64_t ptsBase = 0) {
    std::thread worker([&] {
        for (size_t i = 0; i < count && i < packets.size(); ++i)
            w.onVideoFrame(packet(packets[i], ptsBase + static_cast<int64_t>(i)), 5, 0);
    });
    worker.join();
}

// The window manager's close: WM_PROTOCOLS / WM_DELETE_WINDOW to the window.
// The send is checked, so the X server has carried it out before this
// connection closes: a request still unread when its client hangs up is
// dropped by the server, and the window then never saw the close.
void closeLikeAWindowManager(QWidget& w) {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    auto atom = [c](const char* name) {
        auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(strlen(name)), name), nullptr);
        const xcb_atom_t a = r ? r->atom : 0;
        free(r);
        return a;
    };
    xcb_client_message_event_t ev{};
    ev.response_type = XCB_CLIENT_MESSAGE;
    ev.format = 32;
    ev.window = static_cast<xcb_window_t>(w.windowHandle()->winId());
    ev.type = atom("WM_PROTOCOLS");
    ev.data.data32[0] = atom("WM_DELETE_WINDOW");
    ev.data.data32[1] = XCB_CURRENT_TIME;
    xcb_generic_error_t* error = xcb_request_check(
        c, xcb_send_event_checked(c, 0, ev.window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&ev)));
    EXPECT_EQ(error, nullptr) << "send_event error " << static_cast<int>(error->error_code);
    free(error);
    xcb_disconnect(c);
}

// Alt held on the X server's keyboard while it lives (XTEST).
class AltHeld {
public:
    AltHeld() : m_c(xcb_connect(nullptr, nullptr)) { fake(true); }
    ~AltHeld() {
        fake(false);
        xcb_disconnect(m_c);
    }

private:
    void fake(bool down) {
        const xcb_setup_t* setup = xcb_get_setup(m_c);
        auto* r = xcb_get_keyboard_mapping_reply(
            m_c, xcb_get_keyboard_mapping(m_c, setup->min_keycode, setup->max_keycode - setup->min_keycode + 1),
            nullptr);
        const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(r);
        uint8_t code = 0;
        for (int i = 0; i < xcb_get_keyboard_mapping_keysyms_length(r); ++i)
            if (syms[i] == 0xffe9) {
                code = static_cast<uint8_t>(setup->min_keycode + i / r->keysyms_per_keycode);
                break;
            }
        free(r);
        xcb_test_fake_input(m_c, down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        free(xcb_get_input_focus_reply(m_c, xcb_get_input_focus(m_c), nullptr));
    }
    xcb_connection_t* m_c;
};

// ---------------------------------------------------------------------------
// Creation

TEST_F(PlayWindowTest, ConstructionIsHiddenRegisteredAndSubscribed) {
    const size_t before = EventService::instance()->handlerCount();
    auto w = makeWindow();
    EXPECT_FALSE(w->isVisible());
    EXPECT_EQ(ui->count("setGameWindow"), 1u);
    EXPECT_EQ(EventService::instance()->handlerCount(), before + 6);  // 11010, 11014 and the gamepad's four
    EXPECT_FALSE(w->testAttribute(Qt::WA_DeleteOnClose));
    EXPECT_FALSE(w->testAttribute(Qt::WA_InputMethodEnabled));
    EXPECT_EQ(w->maxFps(), 60);
    EXPECT_EQ(w->qt_metacast("IGamePlayerWnd"), static_cast<void*>(static_cast<IGamePlayerWnd*>(w.get())));
    EXPECT_EQ(w->progressWidget(), nullptr);
    w.reset();
    EXPECT_EQ(EventService::instance()->handlerCount(), before);
    EXPECT_EQ(ui->count("setGameWindow"), 2u);  // cleared again
}

TEST_F(PlayWindowTest, FirstCreateWinSizesShowsOverlayAndASecondOnlyShows) {
    VideoSettings vs = AppConfig::instance().getVideoSettings();
    vs.width = 640;  // below the minimum: raised to 800 x 600
    vs.height = 360;
    writeVideoSettings(vs);
    auto w = createdWindow();
    EXPECT_GE(w->width(), 800);
    EXPECT_GE(w->height(), 600);
    ASSERT_NE(w->progressWidget(), nullptr);
    EXPECT_TRUE(w->progressWidget()->isVisible());
    EXPECT_EQ(w->progressWidget()->statusText(), QStringLiteral("正在连接游戏服务器..."));
    ASSERT_NE(w->videoRender(), nullptr);
    ASSERT_NE(w->decoderManager(), nullptr);
    w->updateProgress(75, "正在启动游戏");
    auto* render = w->videoRender();
    auto manager = w->decoderManager();
    EXPECT_TRUE(w->CreateWin());  // only shows: the bar keeps 75 %, nothing is rebuilt
    EXPECT_EQ(w->progressWidget()->progressValue(), 75);
    EXPECT_EQ(w->videoRender(), render);
    EXPECT_EQ(w->decoderManager(), manager);
    w->updateProgress(50, "backwards");
    EXPECT_EQ(w->progressWidget()->progressValue(), 75);
}

TEST_F(PlayWindowTest, SkipProgressShowsNoOverlay) {
    auto w = makeWindow();
    w->setSkipProgress(true);
    ASSERT_TRUE(w->CreateWin());
    vltest::pumpFor(30);
    ASSERT_NE(w->progressWidget(), nullptr);
    EXPECT_FALSE(w->progressWidget()->isVisible());
    w->updateProgress(40, "x");
    EXPECT_EQ(w->progressWidget()->progressValue(), 0);
    EXPECT_TRUE(log.contains("showProgressBar skipped") || !w->progressWidget()->isVisible());
}

// Qt on another platform than xcb (here offscreen, with SDL still on the
// X server) gives window ids that are no X windows: the window opens without
// video and says so, where Xlib's default handler for the failed request
// used to end the client. Run by the PlayWinXvfb.QtOffscreen entry.
TEST_F(PlayWindowTest, QtOffTheXServerOpensWithoutVideo) {
    if (QGuiApplication::platformName() == QLatin1String("xcb")) GTEST_SKIP() << "needs Qt off the X server";
    auto w = makeWindow();
    ASSERT_TRUE(w->CreateWin());
    vltest::pumpFor(30);
    EXPECT_TRUE(w->isVisible());
    ASSERT_NE(w->videoRender(), nullptr);
    EXPECT_TRUE(log.contains(", not xcb: the video is not shown"));
    EXPECT_FALSE(log.contains("Child window created successfully")) << "the video went into a window of no X client";
}

// Qt's own warnings, such as a second layout on one widget.
QStringList g_qtWarnings;
void captureQt(QtMsgType type, const QMessageLogContext&, const QString& text) {
    if (type == QtWarningMsg) g_qtWarnings << text;
}

TEST_F(PlayWindowTest, DecoderFailureFreesTheRendererAndARetryBuildsOnce) {
    std::atomic<int> makes{0};
    services.decoderMaker = [&](const vlplayer::DecoderConfig&) -> std::unique_ptr<vlplayer::IVideoDecoder> {
        ++makes;
        return nullptr;  // no decoder can be made
    };
    auto w = makeWindow();
    g_qtWarnings.clear();
    QtMessageHandler previous = qInstallMessageHandler(captureQt);
    EXPECT_FALSE(w->CreateWin());
    EXPECT_GT(makes.load(), 0);
    EXPECT_EQ(w->videoRender(), nullptr);
    EXPECT_FALSE(w->created());
    EXPECT_TRUE(log.contains("[VIDEO_DEC] CreateWin: Failed to initialize decoder"));
    EXPECT_FALSE(w->CreateWin());  // the retry runs the build again
    qInstallMessageHandler(previous);
    for (const QString& warning : g_qtWarnings) EXPECT_FALSE(warning.contains("QLayout")) << warning.toStdString();
    EXPECT_EQ(w->findChildren<GameProgressWidget*>().size(), 1);
}

// ---------------------------------------------------------------------------
// Frame path

TEST_F(PlayWindowTest, FirstPresentedFrameEndsStartUp) {
    auto w = createdWindow();
    std::vector<vlplayer::VideoPresentMetrics> seen;
    w->presentObserverForTest = [&](const vlplayer::VideoPresentMetrics& m) { seen.push_back(m); };
    const auto& fx = decodetest::fixture(decodetest::h264Small());
    // One packet: the renderer's one-slot queue may replace a picture not yet
    // drawn, so with more the first one presented need not be the IDR.
    // The first present waits for the renderer's shader build and warm-up
    // draws, seconds in the sanitizer build on two loaded cores.
    feed(*w, fx.packets, 1);
    ASSERT_TRUE(vltest::pumpUntil([&] { return !seen.empty(); }, 30000));
    EXPECT_EQ(seen[0].width, 320);
    EXPECT_EQ(seen[0].height, 180);
    EXPECT_TRUE(seen[0].keyFrame);  // the stream opens with its IDR
    EXPECT_FALSE(w->awaitingFirstFrame());
    EXPECT_FALSE(w->progressWidget()->isVisible());
    // The session hears of it (its start ends there), once.
    feed(*w, fx.packets, 3, 1);
    ASSERT_TRUE(vltest::pumpUntil([&] { return seen.size() >= 2; }, 30000));
    EXPECT_EQ(lister.firstPictures.load(), 1);
    EXPECT_TRUE(waitCommand(kCursorReq, 1));
    EXPECT_TRUE(waitCommand(kInputStatusReq, 1));
    EXPECT_TRUE(log.contains("[SignalStatus] first frame presented, trigger switchToBest"));
    EXPECT_TRUE(vltest::pumpUntil(
        [&] { return !apiServer().requests("GET", "/api/configs/best_proxy_list").empty(); }, 5000));
    EXPECT_EQ(w->decodedWidth(), 320);
    EXPECT_GT(w->cxRatio(), 0.0f);  // the decoded size made the ratios usable
}

TEST_F(PlayWindowTest, CorruptPacketAsksForOneKeyFrameWithoutRebuild) {
    auto w = createdWindow();
    const auto& fx = decodetest::fixture(decodetest::h264Small());
    feed(*w, fx.packets, 2);
    vltest::pumpFor(30);
    const size_t before = countCommand(kForceI);
    // An SPS whose profile and level are garbage: libavcodec's invalid data.
    const decodetest::Bytes bad = {0, 0, 0, 1, 0x67, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                   0, 0, 0, 1, 0x65, 0x88, 0x80, 0x40, 0x00};
    feed(*w, {bad}, 1, 100);
    EXPECT_TRUE(waitCommand(kForceI, before + 1));
    vltest::pumpFor(50);
    EXPECT_EQ(countCommand(kForceI), before + 1);
    EXPECT_FALSE(log.contains("[VIDEO_DEC] Attempting to recover decoder..."));
}

// A decoder that fails its next send once with a non-bitstream error.
// With `looksHardware`, it also reports hardware decoding, so the session
// does not turn soft-decode-only on a machine without a GPU decoder.
class FailingOnce : public vlplayer::IVideoDecoder {
public:
    FailingOnce(std::unique_ptr<vlplayer::IVideoDecoder> inner, std::atomic<int>* failures, bool looksHardware = false)
        : m_inner(std::move(inner)), m_failures(failures), m_looksHardware(looksHardware) {}
    bool initialize(const vlplayer::DecoderConfig& c) override { return m_inner->initialize(c); }
    void cleanup() override { m_inner->cleanup(); }
    bool sendPacket(const uint8_t* d, size_t n, int64_t pts) override {
        if (m_failures->load() > 0) {
            --*m_failures;
            m_failed = true;
            return false;
        }
        m_failed = false;
        return m_inner->sendPacket(d, n, pts);
    }
    AVFrame* receiveFrame() override { return m_inner->receiveFrame(); }
    void setFrameCallback(FrameCallback cb) override { m_inner->setFrameCallback(std::move(cb)); }
    void flush() override { m_inner->flush(); }
    int32_t getState() const override { return m_inner->getState(); }
    vlplayer::DecoderStats getStats() const override {
        auto s = m_inner->getStats();
        if (m_failed) s.lastAvError = AVERROR(EIO);
        return s;
    }
    void requestIFrame() override { m_inner->requestIFrame(); }
    bool usesHardwareDecode() const override { return m_looksHardware || m_inner->usesHardwareDecode(); }
    void codedSize(int* w, int* h) const override { m_inner->codedSize(w, h); }
    void logIdentity(const char* stage) const override { m_inner->logIdentity(stage); }

private:
    std::unique_ptr<vlplayer::IVideoDecoder> m_inner;
    std::atomic<int>* m_failures;
    bool m_looksHardware = false;
    bool m_failed = false;
};

TEST_F(PlayWindowTest, OtherDecodeErrorRebuildsAndRetriesOnce) {
    std::atomic<int> failures{0};
    services.decoderMaker = [&](const vlplayer::DecoderConfig& c) -> std::unique_ptr<vlplayer::IVideoDecoder> {
        auto inner = vlplayer::VideoDecoderFactory::createDecoder(c);
        if (!inner) return nullptr;
        return std::make_unique<FailingOnce>(std::move(inner), &failures);
    };
    auto w = createdWindow();
    const auto& fx = decodetest::fixture(decodetest::h264Small());
    feed(*w, fx.packets, 1);
    // The manager's own rebuild-and-retry fails too; the window recovers
    // once and its retry of the same packet goes through.
    failures = 2;
    feed(*w, {fx.packets[0]}, 1, 50);
    EXPECT_EQ(log.count("[VIDEO_DEC] Attempting to recover decoder..."), 1u);
    EXPECT_EQ(log.count("[VIDEO_DEC] Decoder recovered successfully"), 1u);
    EXPECT_EQ(failures.load(), 0);
}

TEST_F(PlayWindowTest, SizeChangeWarnsOnceAndUpdatesTheRatioOnce) {
    auto w = createdWindow();
    const auto& small = decodetest::fixture(decodetest::h264Small());
    const auto& large = decodetest::fixture(decodetest::h264Large());
    feed(*w, small.packets, 3);
    vltest::pumpFor(50);
    const size_t ratioLogs = log.count("[COORD_DEBUG] Ratio changed");
    feed(*w, large.packets, 3, 100);
    vltest::pumpUntil([&] { return w->decodedWidth() == 640; });
    vltest::pumpFor(50);
    EXPECT_EQ(log.count("[VIDEO_DEC] Decoded frame resolution changed 320x180 -> 640x360"), 1u);
    EXPECT_LE(log.count("[COORD_DEBUG] Ratio changed"), ratioLogs + 1);
    EXPECT_EQ(w->decodedHeight(), 360);
}

TEST_F(PlayWindowTest, OverlayLatencyAndColours) {
    auto w = createdWindow();
    w->m_showLatency = true;
    w->m_showFps = true;
    w->ensureStatsOverlay();
    struct Case {
        const char* name;
        int64_t stream;
        double decode, present;
        int backlog;
        int64_t shown;
        const char* colour;
    } cases[] = {
        {"20/5/8 + backlog 2 at 60 fps", 20, 5, 8, 2, 66, "#f5f5f5"},
        {"above 100", 90, 5, 6, 0, 101, "#ffcc00"},
        {"above 250", 240, 5, 6, 0, 251, "#ff4444"},
    };
    for (const auto& c : cases) {
        vlplayer::VideoPresentMetrics m;
        m.transmissionDelayMs = c.stream;
        m.decodeMs = c.decode;
        m.handoffToPresentMs = c.present;
        m.backlog = c.backlog;
        w->onVideoPresentMetrics(m);
        advanceMs(1000);
        w->onVideoPresentMetrics(m);
        EXPECT_EQ(w->osdLatencyMs(), c.shown) << c.name;
        const QString text = w->statsLabel()->text();
        EXPECT_TRUE(text.contains(QString::number(c.shown) + " ms")) << c.name << " " << text.toStdString();
        EXPECT_TRUE(text.contains(c.colour)) << c.name << " " << text.toStdString();
        EXPECT_TRUE(text.contains(QStringLiteral("帧率: "))) << c.name;
    }
    w->m_showLatency = false;
    w->m_showFps = false;
    w->updateStatsOverlay();
    EXPECT_FALSE(w->statsOverlay()->isVisible());
}

TEST_F(PlayWindowTest, PerfLineAtMostOncePerSecondAndOneDrainInOrder) {
    auto w = createdWindow();
    w->presentObserverForTest = [](const vlplayer::VideoPresentMetrics&) {};
    const size_t perf = log.count("[VIDEO_PERF] 1s window");
    std::vector<int64_t> order;
    w->presentObserverForTest = [&](const vlplayer::VideoPresentMetrics& m) { order.push_back(m.transmissionDelayMs); };
    const int drains = w->presentDrainsForTest();
    std::thread render([&] {
        for (int i = 0; i < 50; ++i) {
            vlplayer::VideoPresentMetrics m;
            m.transmissionDelayMs = i;
            w->queuePresentMetrics(m);
        }
    });
    render.join();
    advanceMs(1500);
    vltest::pumpUntil([&] { return order.size() >= 50; });
    ASSERT_EQ(order.size(), 50u);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(order[static_cast<size_t>(i)], i);
    EXPECT_EQ(w->presentDrainsForTest(), drains + 1);
    EXPECT_EQ(log.count("[VIDEO_PERF] 1s window"), perf + 1);
}

TEST_F(PlayWindowTest, FailuresWhileOneHandlerIsQueuedRunOnlyThatOne) {
    auto w = createdWindow();
    const auto& fx = decodetest::fixture(decodetest::h264Small());
    const size_t stale = log.count("ignore stale runtime failure");
    std::thread worker([&] {
        caps::reportRuntimeFailure(caps::RuntimeFailureYuv444, "test");
        w->onVideoFrame(packet(fx.packets[0], 0), 0, 0);
        caps::reportRuntimeFailure(caps::RuntimeFailureHevcHw, "test");
        w->onVideoFrame(packet(fx.packets[1], 1), 0, 0);
        caps::reportRuntimeFailure(caps::RuntimeFailureCloudCodecMismatch, "test");
        w->onVideoFrame(packet(fx.packets[2], 2), 0, 0);
    });
    worker.join();
    vltest::pumpFor(50);
    // True colour is off: the one queued handler ignores its mask.
    EXPECT_EQ(log.count("ignore stale runtime failure"), stale + 1);
    EXPECT_TRUE(log.contains("mask=0x2 "));
}

TEST_F(PlayWindowTest, NoRendererFrameGoesBackToThePool) {
    auto w = makeWindow();  // never created: no renderer
    AVFrame* f = av_frame_alloc();
    f->width = 16;
    f->height = 16;
    w->processFrameDirectly(f, 0, 0);  // must not leak (ASan's leak check)
    EXPECT_TRUE(log.contains("[VIDEO_DRAW] Video render is null in processFrameDirectly"));
}

// ---------------------------------------------------------------------------
// Decode wiring and recovery

TEST_F(PlayWindowTest, DecoderConfigAndCpuInit) {
    auto w = makeWindow();
    {
        const auto c = w->buildDecoderConfig();
        EXPECT_EQ(c.codecId, 27);
        EXPECT_EQ(c.width, 1920);
        EXPECT_EQ(c.height, 1080);
        EXPECT_EQ(c.threadCount, 4);
        EXPECT_TRUE(c.lowDelay);
        EXPECT_EQ(c.h264FfProfileHint, -99);
    }
    VideoSettings vs = AppConfig::instance().getVideoSettings();
    vs.fps = 144;
    writeVideoSettings(vs);
    const size_t codecBefore = countCommand(kAvCodec);
    ASSERT_TRUE(w->CreateWin());
    EXPECT_TRUE(w->isDecoderOnCpu());
    EXPECT_TRUE(caps::isSessionSoftDecodeOnly());
    EXPECT_EQ(w->maxFps(), 60);
    EXPECT_EQ(ui->toasts().size(), 1u);
    EXPECT_TRUE(log.contains("reason=soft-decode-only session fps clamp"));
    EXPECT_TRUE(waitCommand(kAvCodec, codecBefore + 1));
    EXPECT_TRUE(w->recoverDecoder());  // again on the CPU: no second toast
    EXPECT_EQ(ui->toasts().size(), 1u);
    const auto& fx = decodetest::fixture(decodetest::h264Small());
    feed(*w, fx.packets, 2);
    EXPECT_TRUE(w->recoverDecoder());
    const auto c = w->buildDecoderConfig();
    EXPECT_EQ(c.width, 320);  // the last decoded size after a rebuild
    EXPECT_EQ(c.height, 180);
}

// Probes that make HEVC Main hardware decoding look available.
class HevcProbes : public caps::IDecodeProbeProvider {
public:
    bool nvdecHevc444Supported() override { return false; }
    uint16_t hevcDecodeCaps(const void*) override { return caps::kHevcMainCap; }
};

TEST_F(PlayWindowTest, RuntimeFailureRecovery) {
    std::atomic<int> never{0};
    services.decoderMaker = [&](const vlplayer::DecoderConfig& c) -> std::unique_ptr<vlplayer::IVideoDecoder> {
        auto inner = vlplayer::VideoDecoderFactory::createDecoder(c);
        if (!inner) return nullptr;
        return std::make_unique<FailingOnce>(std::move(inner), &never, true);
    };
    auto w = createdWindow();
    caps::setDecodeProbeProvider(std::make_shared<HevcProbes>());
    caps::setSessionSoftDecodeOnly(false);
    ASSERT_EQ(w->effectiveCodec(), 1);
    auto forceI = [&] { return countCommand(kForceI); };
    const size_t recoverLogs0 = log.count("Attempting to recover decoder...");

    // HevcHw three times 2 s apart: two rebuilds with key frames, then degrade.
    size_t f0 = forceI();
    w->handleRuntimeDecodeFailure(caps::RuntimeFailureHevcHw);
    advanceMs(2000);
    w->handleRuntimeDecodeFailure(caps::RuntimeFailureHevcHw);
    EXPECT_EQ(log.count("Attempting to recover decoder..."), recoverLogs0 + 2);
    EXPECT_TRUE(waitCommand(kForceI, f0 + 2));
    advanceMs(2000);
    w->handleRuntimeDecodeFailure(caps::RuntimeFailureHevcHw);
    EXPECT_TRUE(caps::isSessionCapabilityDisabled(caps::SessionCapability::HevcHw));
    EXPECT_TRUE(log.contains("[VIDEO_DEC][CAPS] session degrade kind=HevcHw -> H264 + YUV420 (not persisted)"));
    ASSERT_FALSE(ui->toasts().empty());
    EXPECT_EQ(ui->toasts().back().text, "H265 硬解多次失败，本次已切换为 H264 + YUV420");
    EXPECT_EQ(ui->toasts().back().durationMs, 2000);
    EXPECT_EQ(log.count("Attempting to recover decoder..."), recoverLogs0 + 2);  // rebuilt only on the ACK
    EXPECT_EQ(w->recoveryRecord(0).attempts, 0);

    // Merge within 0.5 s; stale once HEVC is off.
    caps::resetSessionCapabilities();
    caps::setSessionSoftDecodeOnly(false);
    advanceMs(5000);
    w->handleRuntimeDecodeFailure(caps::RuntimeFailureHevcHw);
    advanceMs(500);
    w->handleRuntimeDecodeFailure(caps::RuntimeFailureHevcHw);
    EXPECT_EQ(w->recoveryRecord(0).attempts, 1);
    EXPECT_TRUE(log.contains("merge runtime failure into ongoing recovery kind=HevcHw"));
    // 11 s after the first the window restarts: attempt 1 again.
    advanceMs(10500);
    w->handleRuntimeDecodeFailure(caps::RuntimeFailureHevcHw);
    EXPECT_EQ(w->recoveryRecord(0).attempts, 1);
    // Yuv444 while true colour is off: stale, the clock of the last failure stays.
    advanceMs(2000);
    w->handleRuntimeDecodeFailure(caps::RuntimeFailureYuv444);
    EXPECT_TRUE(log.contains("ignore stale runtime failure mask=0x2 yuv444_active=0 hevc_active=1"));
    // A mixed mask with both modes active is handled as Yuv444 only.
    VideoSettings vs = AppConfig::instance().getVideoSettings();
    vs.yuv444 = true;
    writeVideoSettings(vs);
    caps::setDecodeProbeProvider(std::make_shared<HevcProbes>());
    struct Hevc444 : caps::IDecodeProbeProvider {
        bool nvdecHevc444Supported() override { return true; }
        uint16_t hevcDecodeCaps(const void*) override { return caps::kHevcMainCap; }
    };
    caps::setDecodeProbeProvider(std::make_shared<Hevc444>());
    if (caps::isTrueColorDecodeUsable(nullptr)) {
        w->handleRuntimeDecodeFailure(caps::RuntimeFailureYuv444 | caps::RuntimeFailureHevcHw);
        EXPECT_EQ(w->recoveryRecord(1).attempts, 1);
        EXPECT_EQ(w->recoveryRecord(0).attempts, 1);  // unchanged
    }
    vs.yuv444 = false;
    writeVideoSettings(vs);
    caps::setDecodeProbeProvider(std::make_shared<HevcProbes>());

    // Cloud codec mismatch: two stream requests, then HevcHw off.
    const size_t codec0 = countCommand(kAvCodec);
    for (int i = 0; i < 3; ++i) {
        advanceMs(2000);
        w->handleRuntimeDecodeFailure(caps::RuntimeFailureCloudCodecMismatch);
    }
    EXPECT_EQ(log.count("renegotiate stream reason=cloud codec mismatch, resend codec request"), 2u);
    EXPECT_TRUE(log.contains("session capability disabled cap=HevcHw reason=cloud kept H264 after 3 H265 requests"));
    EXPECT_TRUE(waitCommand(kAvCodec, codec0 + 3));
    EXPECT_EQ(ui->toasts().back().text, "云端未切换到 H265，本次已切换为 H264 + YUV420");
}

TEST_F(PlayWindowTest, TwoAcksRebuildOnceAndOverflowWaitsForIntra) {
    auto w = createdWindow();
    const size_t rebuilds = log.count("Attempting to recover decoder...");
    w->onStreamCodecParamsChanged();
    w->onStreamCodecParamsChanged();
    EXPECT_TRUE(log.contains("merge duplicate ACK"));
    vltest::pumpFor(50);
    // A decoder built since the last clean-up already matches: skip or one rebuild.
    EXPECT_LE(log.count("Attempting to recover decoder..."), rebuilds + 1);
    EXPECT_EQ(log.count("onStreamCodecParamsChanged: decoder mode already matches ACK") +
                  log.count("onStreamCodecParamsChanged: rebuild decoder for committed stream"),
              1u);
    std::thread delivery([&] { w->onUndecodedVideoQueueOverflow(); });
    delivery.join();
    EXPECT_TRUE(log.contains("beginWaitForIntraAnchor (queue overflow recovery)"));
    w->cleanupDecoder();
    w->onUndecodedVideoQueueOverflow();
    EXPECT_TRUE(log.contains("m_decoderManager null, cannot beginWaitForIntraAnchor"));
}

// ---------------------------------------------------------------------------
// Geometry and full screen

TEST_F(PlayWindowTest, FullScreenInAndOut) {
    auto w = createdWindow();
    const QRect normal = w->geometry();
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    const size_t codec0 = countCommand(kAvCodec);
    EXPECT_TRUE(w->fullScreen(true));
    vltest::pumpUntil([&] { return w->geometry() == screen; });
    EXPECT_TRUE(w->isFullScreenStyle());
    EXPECT_EQ(w->geometry(), screen);
    EXPECT_TRUE(waitCommand(kAvCodec, codec0 + 1));
    EXPECT_NE(lastMessage(kAvCodec).find("width: " + std::to_string(screen.width())), std::string::npos)
        << lastMessage(kAvCodec);
    EXPECT_TRUE(w->fullScreen(false));
    vltest::pumpUntil([&] { return !w->isFullScreenStyle() && w->geometry().size() == normal.size(); });
    EXPECT_EQ(w->geometry().size(), normal.size());
    EXPECT_TRUE(waitCommand(kAvCodec, codec0 + 2));
    EXPECT_NE(lastMessage(kAvCodec).find("width: 1280"), std::string::npos) << lastMessage(kAvCodec);
}

// The size the X server has for `window` (invalid if it has none).
QSize serverSize(unsigned long window) {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    QSize size;
    if (auto* g = xcb_get_geometry_reply(c, xcb_get_geometry(c, static_cast<xcb_window_t>(window)), nullptr)) {
        size = QSize(g->width, g->height);
        free(g);
    }
    xcb_disconnect(c);
    return size;
}

// Nobody reads SDL's events: undrained, every resize of the video window
// leaves its X events (configure, expose) queued on SDL's connection for the
// life of the window, about eight a step. Resizing drains them as it goes:
// once the X server has done the earlier steps, what waits after one more is
// at most what that step left before its answers came, and SDL's own queue
// keeps none of the window events it made of them.
TEST_F(PlayWindowTest, ResizesLeaveNoEventsQueuedForSdl) {
    auto w = createdWindow();
    vlplayer::SdlVideoRender* render = w->videoRender();
    ASSERT_NE(render, nullptr);
    for (int i = 0; i <= 20; ++i) {
        const QSize size(820 + 10 * i, 610 + 5 * i);
        // On a busy machine the server may still be working through the
        // quick steps when they are done here; their events come later.
        if (i == 20) {
            ASSERT_TRUE(vltest::pumpUntil([&] { return serverSize(render->childWindow()) == w->clientSize(); }));
        }
        w->resize(size);
        ASSERT_TRUE(vltest::pumpUntil([&] { return w->size() == size; }));
    }
    vltest::pumpFor(100);
    EXPECT_LE(render->queuedXEvents(), 8);
    EXPECT_EQ(SDL_PeepEvents(nullptr, 0, SDL_PEEKEVENT, SDL_WINDOWEVENT, SDL_WINDOWEVENT), 0);
}

TEST_F(PlayWindowTest, StreamFrameRateChoiceAndAdvice) {
    auto w = createdWindow();  // on the CPU: soft-decode-only
    ASSERT_TRUE(caps::isSessionSoftDecodeOnly());
    const size_t codec0 = countCommand(kAvCodec);
    const size_t toasts = ui->toasts().size();
    w->applyStreamFrameRate(90);
    ASSERT_EQ(ui->toasts().size(), toasts + 1);
    EXPECT_EQ(ui->toasts().back().text, "没有可用硬件加速，高帧率不可用");
    EXPECT_EQ(AppConfig::instance().getVideoSettings().fps, 60);
    EXPECT_EQ(w->maxFps(), 60);
    EXPECT_EQ(w->streamFps(), 60);
    ASSERT_TRUE(waitCommand(kAvCodec, codec0 + 1));
    EXPECT_NE(lastMessage(kAvCodec).find("fps: 60"), std::string::npos) << lastMessage(kAvCodec);
    EXPECT_EQ(lastMessage(kAvCodec).find("video_encode_type: 5"), std::string::npos) << "type 0 when soft";
    // Advice above the cap at the cap: nothing sent, one skip line per 120.
    const size_t skips = log.count("skip, already at user fps=60");
    for (int i = 0; i < 121; ++i) w->applyCloudStreamFpsAdviseSlot(90);
    EXPECT_EQ(log.count("skip, already at user fps=60"), skips + 2);
    vltest::pumpFor(50);
    EXPECT_EQ(countCommand(kAvCodec), codec0 + 1);
    w->applyCloudStreamFpsAdviseSlot(30);  // below the cap: sent each time
    w->applyCloudStreamFpsAdviseSlot(30);
    EXPECT_TRUE(waitCommand(kAvCodec, codec0 + 3));
    EXPECT_EQ(w->streamFps(), 30);
}

TEST_F(PlayWindowTest, RatioBeforeAndAfterTheFirstFrame) {
    auto w = createdWindow();
    w->updateRatio();
    EXPECT_EQ(w->cxRatio(), 0.0f);  // no decoded size yet
    EXPECT_EQ(w->desktopWidth(), 1280);  // the configured size is still recorded
    const auto& fx = decodetest::fixture(decodetest::h264Small());
    feed(*w, fx.packets, 2);
    vltest::pumpUntil([&] { return w->cxRatio() > 0.0f; });
    const vlplayer::VideoRect r = w->videoRender()->getVideoRect();
    ASSERT_GT(r.right - r.left, 0);
    EXPECT_FLOAT_EQ(w->cxRatio(), 1280.0f / static_cast<float>(r.right - r.left));
}

// ---------------------------------------------------------------------------
// Keys, focus and close

TEST_F(PlayWindowTest, PasteTable) {
    auto w = createdWindow();
    w->activateWindow();
    vltest::pumpUntil([&] { return w->isActiveWindow(); });
    QCursor::setPos(w->mapToGlobal(w->rect().center()));
    vltest::pumpFor(30);
    struct Case {
        const char* name;
        std::function<QMimeData*()> data;
        bool cursorInside;
        bool sent;
        const char* logLine;
    } cases[] = {
        {"text", [] { auto* d = new QMimeData; d->setText("héllo"); return d; }, true, true,
         "Paste text sent to server, length: 6"},
        {"urls", [] { auto* d = new QMimeData; d->setUrls({QUrl("file:///tmp/a")}); return d; }, true, false,
         "Clipboard contains files, ignoring paste operation"},
        {"empty", [] { auto* d = new QMimeData; d->setText(""); return d; }, true, false, ""},
        {"pointer outside", [] { auto* d = new QMimeData; d->setText("x"); return d; }, false, false, ""},
    };
    // Room on the screen to put the pointer beside the window.
    w->resize(900, 600);
    w->move(0, 0);
    vltest::pumpFor(50);
    for (const auto& c : cases) {
        QGuiApplication::clipboard()->setMimeData(c.data());
        QCursor::setPos(c.cursorInside ? w->mapToGlobal(w->rect().center()) : QPoint(1100, 680));
        vltest::pumpFor(20);
        const size_t before = countCommand(kTextEvent);
        QTest::keyClick(w.get(), Qt::Key_V, Qt::ControlModifier);
        if (c.sent) {
            EXPECT_TRUE(waitCommand(kTextEvent, before + 1)) << c.name;
        } else {
            vltest::pumpFor(50);
            EXPECT_EQ(countCommand(kTextEvent), before) << c.name;
        }
        if (*c.logLine) {
            EXPECT_TRUE(log.contains(c.logLine)) << c.name;
        }
    }
    // 5 MiB: refused by the connection with a warning, the link stays.
    QCursor::setPos(w->mapToGlobal(w->rect().center()));
    auto* big = new QMimeData;
    big->setText(QString(5 * 1024 * 1024, QChar('a')));
    QGuiApplication::clipboard()->setMimeData(big);
    vltest::pumpFor(20);
    QTest::keyClick(w.get(), Qt::Key_V, Qt::ControlModifier);
    vltest::pumpFor(100);
    EXPECT_TRUE(peer().connectionOpen(0));
    const size_t before = countCommand(kFocusOut);
    TcpBiz::instance().doClientKillFocus();
    EXPECT_TRUE(waitCommand(kFocusOut, before + 1));  // the link still carries frames
}

TEST_F(PlayWindowTest, FocusInAndOut) {
    auto w = createdWindow();
    QCursor::setPos(w->mapToGlobal(w->rect().center()));
    vltest::pumpFor(20);
    const size_t in0 = countCommand(kFocusIn), c0 = countCommand(kCursorReq), s0 = countCommand(kInputStatusReq);
    QFocusEvent in(QEvent::FocusIn);
    QApplication::sendEvent(w.get(), &in);
    EXPECT_TRUE(waitCommand(kFocusIn, in0 + 1));
    EXPECT_TRUE(waitCommand(kCursorReq, c0 + 1));
    EXPECT_TRUE(waitCommand(kInputStatusReq, s0 + 1));
    const size_t out0 = countCommand(kFocusOut);
    QFocusEvent out(QEvent::FocusOut);
    QApplication::sendEvent(w.get(), &out);
    EXPECT_TRUE(waitCommand(kFocusOut, out0 + 1));
}

TEST_F(PlayWindowTest, WindowManagerCloseAsksAndOkClosesThroughTheListener) {
    auto w = createdWindow();
    ui->confirmAnswer = false;
    closeLikeAWindowManager(*w);
    ASSERT_TRUE(vltest::pumpUntil([&] { return ui->count("showConfirmDlg") == 1; })) << [&] {
        std::string all;
        for (const auto& l : ui->lines()) all += l + "\n";
        return all + " hold asked " + std::to_string(ui->holdAsked.load());
    }();
    EXPECT_EQ(ui->lines().back(), "confirm|退出游戏|确定要退出游戏吗？|退出|取消");
    EXPECT_TRUE(w->isVisible());
    EXPECT_EQ(lister.closed.load(), 0);
    ui->confirmAnswer = true;
    closeLikeAWindowManager(*w);
    ASSERT_TRUE(vltest::pumpUntil([&] { return lister.closed.load() == 1; }));
    EXPECT_FALSE(w->isVisible());
    EXPECT_FALSE(w->playing());
}

// The whole close through the real game session manager: the window it made
// closes on the window manager's request once the user confirms, and the
// manager stops the stream and asks the service to stop the game in its room.
TEST_F(PlayWindowTest, ConfirmedCloseSendsStopGameThroughTheSessionManager) {
    GamePlayManagerOptions options;
    options.switchSignalToDefault = [] {};  // no proxy list to fetch here
    options.installOverflowCallback = [](std::function<void()>) {};
    GamePlayManager manager(options);
    manager.setUIService(ui);
    const GameDisplayServices copy = services;
    GamePlayWndFactory::setServicesForNewWindows([copy] { return copy; });
    manager.setGamePlayerWndFactory(std::make_shared<GamePlayWndFactory>());

    // The service reports a game in progress; the user enters it.
    ui->confirmAnswer = true;
    QueryGameStatusEvent status;
    status.m_status = 1;
    status.m_gameId = 31;
    status.m_roomId = "room-42";
    status.m_channelToken = "channel-token";
    status.m_channelUid = 9;
    manager.onQueryGameStatusEvent(&status);
    ASSERT_EQ(manager.currentGameId(), 31);
    manager.createGamePlayerWnd();
    GamePlayWndFactory::setServicesForNewWindows(nullptr);
    GameDisplayWidget* w = nullptr;
    for (QWidget* top : QApplication::topLevelWidgets())
        if (auto* d = qobject_cast<GameDisplayWidget*>(top); d != nullptr && d->isVisible()) w = d;
    ASSERT_NE(w, nullptr);
    ASSERT_TRUE(vltest::pumpUntil([&] { return w->isVisible(); }));

    const size_t stops = countCommand(kStopGame);
    closeLikeAWindowManager(*w);
    ASSERT_TRUE(waitCommand(kStopGame, stops + 1, 10000));
    const std::string stop = lastMessage(kStopGame);
    EXPECT_NE(stop.find("game_id: 31"), std::string::npos) << stop;
    EXPECT_NE(stop.find("room_id: \"room-42\""), std::string::npos) << stop;
    EXPECT_TRUE(log.contains("GameDisplayWidget::Stop()"));
    // The manager lets the window go once its close has finished.
    EXPECT_TRUE(vltest::pumpUntil([&] { return !manager.hasPlayWindow(); }, 10000));
    EXPECT_EQ(manager.currentGameId(), 0);
    vltest::pumpFor(100);
    EXPECT_EQ(countCommand(kStopGame), stops + 1) << "one stop request";
    manager.shutdown();
}

TEST_F(PlayWindowTest, AltF4IsBlocked) {
    services.altHeld = defaultGameDisplayServices().altHeld;  // the real key map
    auto w = createdWindow();
    {
        AltHeld alt;
        closeLikeAWindowManager(*w);
        ASSERT_TRUE(vltest::pumpUntil([&] { return log.contains("Alt+F4 detected, blocking window close"); }));
    }
    vltest::pumpFor(50);
    EXPECT_EQ(ui->count("showConfirmDlg"), 0u);
    EXPECT_TRUE(w->isVisible());
}

// The hold is the session manager's current game's: after a resume the data
// store may still name the game played before (17 here, not held). The
// window's panel asks the service about the manager's game as it is built,
// and the service says it is held.
TEST_F(PlayWindowTest, HeldGameClose) {
    const std::string token = api().issueToken(4242);
    HttpBiz::instance().setToken(token);
    services.gameId = [] { return int32_t{31}; };
    DataService::instance().currentGameId = 17;
    DataService::instance().setGameHoldFlag(17, false);
    api().setHoldInfo(true, 1800);
    struct Case {
        const char* name;
        int answer;
        standin::BusinessApi::AnswerShape shape;
        bool closes;
        bool request;
    } cases[] = {
        {"keep holding closes at once", 2, standin::BusinessApi::AnswerShape::Normal, true, false},
        {"cancel", 0, standin::BusinessApi::AnswerShape::Normal, false, false},
        {"exit: closes after the answer", 1, standin::BusinessApi::AnswerShape::Slow, true, true},
        {"exit: also after a 500", 1, standin::BusinessApi::AnswerShape::Http500Html, true, true},
    };
    for (const auto& c : cases) {
        DataService::instance().setGameHoldFlag(31, true);
        api().setAnswerShape("playgame/hold_game", c.shape);
        CountingLister l;
        auto w = createdWindow();
        w->setGamePlayerWndLister(&l);
        const size_t requests = apiServer().requests("POST", "/api/playgame/hold_game").size();
        ui->holdAnswer = c.answer;
        const int holdAsked = ui->holdAsked.load();
        w->confirmClose();
        EXPECT_EQ(ui->holdAsked.load(), holdAsked + 1) << c.name << ": the hold dialog, not the plain one";
        if (c.request) {
            EXPECT_EQ(l.closed.load(), 0) << c.name << ": open until the answer";
            ASSERT_TRUE(vltest::pumpUntil([&] { return l.closed.load() == 1; }, 8000)) << c.name;
            const auto sent = apiServer().requests("POST", "/api/playgame/hold_game");
            ASSERT_EQ(sent.size(), requests + 1) << c.name;
            EXPECT_NE(sent.back().body.find("\"enable\":0"), std::string::npos) << sent.back().body;
            EXPECT_NE(sent.back().body.find("\"hold_second\":0"), std::string::npos) << sent.back().body;
            EXPECT_NE(sent.back().body.find("room-7"), std::string::npos) << sent.back().body;
            EXPECT_NE(sent.back().body.find("\"game_id\":31"), std::string::npos) << sent.back().body;
            EXPECT_FALSE(DataService::instance().isGameHolding(31)) << c.name;
            vltest::pumpFor(100);
            EXPECT_EQ(l.closed.load(), 1) << c.name << ": closed once";
        } else {
            vltest::pumpFor(50);
            EXPECT_EQ(l.closed.load(), c.closes ? 1 : 0) << c.name;
            EXPECT_EQ(apiServer().requests("POST", "/api/playgame/hold_game").size(), requests) << c.name;
        }
        w->setGamePlayerWndLister(nullptr);
    }
    api().setAnswerShape("playgame/hold_game", standin::BusinessApi::AnswerShape::Normal);
    api().setHoldInfo(true, 1800);
    DataService::instance().currentGameId = 0;
}

TEST_F(PlayWindowTest, ControlTipsRememberOnlyWhenTickedAndAccepted) {
    struct Case {
        const char* name;
        int answer;
        bool remembered;
    } cases[] = {{"accepted unticked", 1, false}, {"cancel ticked", 3, false}, {"accepted ticked", 2, true}};
    for (const auto& c : cases) {
        forgetControlTips();
        ASSERT_FALSE(AppConfig::instance().getRememberGameplayTip()) << c.name;
        ui->rememberAnswer = c.answer;
        auto w = makeWindow();
        const int asked = ui->rememberAsked.load();
        w->showControlTips();
        EXPECT_EQ(ui->rememberAsked.load(), asked + 1) << c.name;
        EXPECT_EQ(AppConfig::instance().getRememberGameplayTip(), c.remembered) << c.name;
    }
    auto w = makeWindow();
    const int asked = ui->rememberAsked.load();
    w->showControlTips();  // remembered: not asked again
    EXPECT_EQ(ui->rememberAsked.load(), asked);
}

TEST(PlayWindowTimings, RealValues) {
    const GameDisplayServices s = defaultGameDisplayServices();
    EXPECT_EQ(s.fallbackForceIDelay, std::chrono::milliseconds(1200));
    EXPECT_TRUE(static_cast<bool>(s.nowNs));
    EXPECT_TRUE(static_cast<bool>(s.altHeld));
    EXPECT_TRUE(static_cast<bool>(s.gameId));
}

}  // namespace
}  // namespace playtest

// End to end on a real X server (Xvfb): the stand-in media host streams an
// ffmpeg-made colour-bar stream over the media link; this process joins it
// through the media library's C interface, takes the undecoded frames through
// the receive path and the decoder manager (CPU decode) into the renderer in a
// Qt xcb native widget, and reads the bars back with a window grab. Every
// frame the host sent is decoded and handed over in order, at its pts.
#include <SDL.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QWidget>
#include <atomic>
#include <chrono>
#include <csignal>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "avconduit/include/media_engine.h"
#include "avconduit/mediasox/pack.h"
#include "avconduit/records/media_config_records.h"
#include "platform/x11_embed.h"
#include "native_host.h"
#include "player/SdlVideoRender.h"
#include "player/VideoDecoderManager.h"
#include "player/video_receive_path.h"
#include "support/qt_pump.h"
#include "support/subprocess.h"
#include "support/temp_data_dir.h"

extern "C" {
#include <libavutil/frame.h>
}

using namespace std::chrono_literals;

// Before Qt and SDL open their X connections.
static const bool kX11Threads = (vlplatform::initX11Threads(), true);

namespace {

constexpr int kWidth = 320;
constexpr int kHeight = 180;
constexpr int kFps = 30;
constexpr int kFrames = 30;
constexpr char kToken[] = "bars-token";

std::string findFfmpeg() {
    for (const char* p : {"/usr/bin/ffmpeg", "/usr/local/bin/ffmpeg"})
        if (::access(p, X_OK) == 0) return p;
    return {};
}

// The join the client sends as event 103, pointed at the host's port.
std::string joinRecord(uint16_t port) {
    RVMediaLibrary::MIEUploadConfig upload;
    upload.transfer.clientMode = 1;
    upload.transfer.appId = 1001;
    upload.transfer.uid = 42;
    upload.transfer.channel = "bars";
    upload.transfer.token = kToken;
    upload.transfer.server = "127.0.0.1:" + std::to_string(port);
    rvtransfer::mediaSox::BlockBuffer buffer;
    rvtransfer::mediaSox::Pack p(buffer);
    upload.marshal(p);
    return std::string(p.data(), p.size());
}

// What the library hands the host goes into the receive path, as the media
// session's callback does.
bool onUndecoded(const UndecodedVideoFrame* frame, void* user) {
    vlplayer::VideoPacketRecord record;
    record.data = frame->data;
    record.size = static_cast<int32_t>(frame->size);
    record.width = frame->width;
    record.height = frame->height;
    record.frameType = frame->frameType;
    record.pts = frame->pts;
    record.codec = frame->codec;
    static_cast<vlplayer::VideoReceivePath*>(user)->onUndecodedVideo(record);
    return true;
}

TEST(ColourBarsEndToEndTest, HostBarsThroughDecoderManagerAndRendererShowInAGrab) {
    ::setenv("SDL_VIDEODRIVER", "x11", 1);
    if (SDL_Init(SDL_INIT_VIDEO) != 0) GTEST_SKIP() << "SDL video on X11 unavailable: " << SDL_GetError();
    if (QGuiApplication::platformName() != "xcb") GTEST_SKIP() << "needs Qt's xcb platform";
    const std::string ffmpeg = findFfmpeg();
    ASSERT_FALSE(ffmpeg.empty()) << "ffmpeg is missing (scripts/setup installs it)";

    // SMPTE bars, the same picture in every frame; the reference colours are
    // the ffmpeg CLI's own decode of the same stream.
    vltest::TempDir dir("colour_bars");
    const std::string stream = dir.file("bars.h264"), reference = dir.file("bars.rgb");
    const std::string lavfi = "smptebars=size=" + std::to_string(kWidth) + "x" + std::to_string(kHeight) +
                              ":rate=" + std::to_string(kFps);
    auto encoded = vltest::runProcess(
        ffmpeg, vltest::withArgs({"-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i", lavfi, "-frames:v",
                                  std::to_string(kFrames), "-pix_fmt", "yuv420p", "-c:v", "libx264", "-preset",
                                  "ultrafast", "-tune", "zerolatency", "-bf", "0", "-g", "10", "-f", "h264", stream}));
    ASSERT_EQ(encoded.exitCode, 0) << encoded.err;
    auto decoded = vltest::runProcess(ffmpeg, vltest::withArgs({"-v", "error", "-nostdin", "-y", "-i", stream,
                                                                "-frames:v", "1", "-f", "rawvideo", "-pix_fmt",
                                                                "rgb24", reference}));
    ASSERT_EQ(decoded.exitCode, 0) << decoded.err;
    const std::string rgb = vltest::readFile(reference);
    ASSERT_EQ(rgb.size(), static_cast<size_t>(kWidth * kHeight * 3));

    // The play window: a native widget with the renderer inside.
    auto host = rendertest::shownNativeHost(kWidth, kHeight);
    auto renderer = std::make_unique<vlplayer::SdlVideoRender>(host->winId());
    if (!renderer->hasGlContext()) GTEST_SKIP() << "no GLES 3 context over EGL on this X server";
    std::atomic<int> drawn{0};
    renderer->setFrameRenderTimeCallback([&](double) { drawn.fetch_add(1); });

    // Decoder manager on the CPU decoder, sharing the renderer's device and mutex.
    vlplayer::VideoDecoderManager decoders;
    vlplayer::DecoderConfig config;
    config.codecId = vlplayer::kCodecH264;
    config.enableHardwareDecoder = false;
    config.renderDevice = renderer->renderDevice();
    config.pipelineMutex = renderer->pipelineMutex();
    config.width = kWidth;
    config.height = kHeight;
    ASSERT_TRUE(decoders.initialize(config));
    std::mutex ptsMutex;
    std::vector<int64_t> decodedPts;
    decoders.setFrameCallback([&](AVFrame* frame, int64_t, int32_t) {
        {
            std::lock_guard<std::mutex> lock(ptsMutex);
            decodedPts.push_back(frame->pts);
        }
        renderer->presentFrame(frame, nullptr);
    });

    vlplayer::VideoReceivePath receive;
    receive.setUndecodedVideoHandler(
        [&](std::shared_ptr<vlplayer::RawVideoFrame> frame, int64_t delayMs, int32_t backlog) {
            decoders.sendVideoFrame(std::move(frame), delayMs, backlog);
        });
    receive.start();

    vltest::ProcessOptions hostOptions = vltest::withArgs(
        {"--file=" + stream, "--codec=h264", "--fps=" + std::to_string(kFps), "--width=" + std::to_string(kWidth),
         "--height=" + std::to_string(kHeight), "--audio=0", "--appid=1001", "--uid=7", "--channel=bars",
         std::string("--token=") + kToken});
    hostOptions.timeout = 120000ms;
    vltest::ChildProcess mediaHost(MEDIA_HOST_PATH, hostOptions);
    ASSERT_TRUE(mediaHost.waitForStderr("HOST PORT ", 10s)) << mediaHost.stderrSoFar();
    mediaHost.waitForStderr("\n", 1s);
    const std::string& err = mediaHost.stderrSoFar();
    const auto port = static_cast<uint16_t>(std::stoul(err.substr(err.find("HOST PORT ") + 10)));

    // Declared last, so an early return destroys it first: no callback into
    // the receive path once that is gone.
    std::unique_ptr<MediaEngineObject, void (*)(MediaEngineHandle)> engine(media_engine_create(nullptr, 0),
                                                                           media_engine_destroy);
    media_engine_subscribe_undecode_video(engine.get(), onUndecoded, &receive);
    const std::string join = joinRecord(port);
    ASSERT_EQ(media_engine_send_event(engine.get(), MEDIA_ENGINE_EVENT_JOIN_CHANNEL,
                                      reinterpret_cast<const uint8_t*>(join.data()), static_cast<int>(join.size())),
              1);
    const bool allDecoded = vltest::pumpUntil(
        [&] {
            std::lock_guard<std::mutex> lock(ptsMutex);
            return decodedPts.size() >= static_cast<size_t>(kFrames);
        },
        60000);
    // The renderer draws at once and bounds that no further; on a loaded
    // machine running the sanitizer build the first draw (the GL driver's
    // first set-up in this process) came after 5 s.
    vltest::pumpUntil([&] { return drawn.load() > 0; }, 30000);
    vltest::pumpFor(100);
    const QImage grab = QGuiApplication::primaryScreen()->grabWindow(host->winId()).toImage();

    engine.reset();
    mediaHost.sendSignal(SIGTERM);
    mediaHost.wait(30000ms);
    receive.shutdown();
    decoders.cleanup();
    renderer.reset();
    host.reset();

    ASSERT_TRUE(allDecoded) << mediaHost.stderrSoFar();
    {
        std::lock_guard<std::mutex> lock(ptsMutex);
        ASSERT_EQ(decodedPts.size(), static_cast<size_t>(kFrames));
        for (int i = 0; i < kFrames; ++i) EXPECT_EQ(decodedPts[i], i * 1000 / kFps) << "frame " << i;
    }
    EXPECT_GT(drawn.load(), 0);

    // The seven top bars and the three bottom-row patches, at their centres.
    ASSERT_EQ(grab.width(), kWidth);
    ASSERT_EQ(grab.height(), kHeight);
    struct Probe {
        int x, y;
    };
    std::vector<Probe> probes;
    for (int bar = 0; bar < 7; ++bar) probes.push_back({(2 * bar + 1) * kWidth / 14, kHeight / 3});
    for (int x : {kWidth / 10, kWidth / 2, kWidth * 9 / 10}) probes.push_back({x, kHeight * 15 / 16});
    for (const Probe& p : probes) {
        const QRgb got = grab.pixel(p.x, p.y);
        const auto* want = reinterpret_cast<const uint8_t*>(rgb.data()) + (p.y * kWidth + p.x) * 3;
        SCOPED_TRACE("at " + std::to_string(p.x) + "," + std::to_string(p.y));
        EXPECT_NEAR(qRed(got), want[0], 6);
        EXPECT_NEAR(qGreen(got), want[1], 6);
        EXPECT_NEAR(qBlue(got), want[2], 6);
    }
}

}  // namespace

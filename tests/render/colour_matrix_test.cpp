// Colour bars on a real X server (Xvfb): the ffmpeg CLI encodes SMPTE HD
// bars with each matrix and range, tagged in the stream or not; the client's
// decoder decodes them on the CPU, the renderer draws them in a Qt xcb native
// widget, and the window grab must match the CLI's own RGB decode of the same
// clip with the same matrix and range, pixel for pixel within 2 levels.
#include <SDL.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QWidget>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "decode_test_support.h"
#include "platform/x11_embed.h"
#include "player/SdlVideoRender.h"
#include "player/hardware_decoders.h"
#include "support/qt_pump.h"
#include "support/subprocess.h"
#include "support/temp_data_dir.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

// Before Qt and SDL open their X connections.
static const bool kX11Threads = (vlplatform::initX11Threads(), true);

namespace {

struct MatrixCase {
    const char* name;
    int width, height;
    const char* matrix;  // the ffmpeg CLI's name of the matrix the bars are made and decoded with
    int space;           // the AVColorSpace the stream tags; unspecified: no tag at all
    bool full;           // full range, else limited
};

// The ffmpeg CLI's name of a range.
const char* rangeName(bool full) { return full ? "pc" : "tv"; }

std::string findColourFfmpeg() {
    for (const char* p : {"/usr/bin/ffmpeg", "/usr/local/bin/ffmpeg"})
        if (::access(p, X_OK) == 0) return p;
    return {};
}

struct Clip {
    std::string stream;  // Annex-B H.264, one picture
    std::string rgb;     // the CLI's rgb24 decode, width x height x 3
};

Clip makeClip(const std::string& ffmpeg, const vltest::TempDir& dir, const MatrixCase& c) {
    const std::string size = std::to_string(c.width) + "x" + std::to_string(c.height);
    const std::string stream = dir.file(std::string(c.name) + ".h264"), ref = dir.file(std::string(c.name) + ".rgb");
    const bool tagged = c.space != AVCOL_SPC_UNSPECIFIED;
    // smptehdbars draws BT.709 limited-range YUV and says nothing of it; going
    // through RGB puts the bars into the case's matrix and range.
    const std::string bars = std::string("scale=in_color_matrix=bt709:in_range=tv,format=gbrp,") +
                             "scale=out_color_matrix=" + c.matrix + ":out_range=" + rangeName(c.full) +
                             ",format=yuv420p";
    std::vector<std::string> enc{"-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                                 "smptehdbars=size=" + size + ":rate=30", "-frames:v", "1", "-vf", bars};
    if (tagged) enc.insert(enc.end(), {"-colorspace", c.matrix, "-color_range", rangeName(c.full)});
    enc.insert(enc.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-crf", "10", "-f",
                           "h264", stream});
    const auto encoded = vltest::runProcess(ffmpeg, vltest::withArgs(enc));
    EXPECT_EQ(encoded.exitCode, 0) << encoded.err;
    // The reference names its matrix and range rather than trusting the
    // CLI's reading of the tags (an untagged clip is BT.601 to it). swscale's
    // fast 4:2:0 converter rounds each chroma term to whole luma steps, up to
    // 3 levels off; its accurate path, with chroma repeated over each 2x2
    // block as the renderer samples it, is the exact conversion.
    const auto decoded = vltest::runProcess(
        ffmpeg, vltest::withArgs({"-v", "error", "-nostdin", "-y", "-i", stream, "-vf",
                                  std::string("scale=in_color_matrix=") + c.matrix + ":in_range=" + rangeName(c.full) +
                                      ":flags=neighbor+accurate_rnd+full_chroma_int,format=rgb24",
                                  "-f", "rawvideo", ref}));
    EXPECT_EQ(decoded.exitCode, 0) << decoded.err;
    return Clip{vltest::readFile(stream), vltest::readFile(ref)};
}

// The client's decoder with hardware decoding off: the ladder's CPU rung,
// whose 4:2:0 frames reach the renderer as they are.
AVFrame* decodeWithClient(const std::string& stream, vlplayer::SdlVideoRender& renderer, int w, int h) {
    vlplayer::D3D11HardwareDecoder decoder;
    vlplayer::DecoderConfig config = decodetest::cpuConfig(vlplayer::kCodecH264);
    config.enableHardwareDecoder = false;
    config.renderDevice = renderer.renderDevice();
    config.pipelineMutex = renderer.pipelineMutex();
    config.width = w;
    config.height = h;
    if (!decoder.initialize(config)) return nullptr;
    decoder.sendPacket(reinterpret_cast<const uint8_t*>(stream.data()), stream.size(), 0);
    AVFrame* frame = decoder.receiveFrame();
    decoder.cleanup();
    return frame;
}

TEST(ColourMatrixOnScreenTest, BarsMatchTheCliDecodeWithTheStreamsMatrixAndRange) {
    ::setenv("SDL_VIDEODRIVER", "x11", 1);
    if (SDL_Init(SDL_INIT_VIDEO) != 0) GTEST_SKIP() << "SDL video on X11 unavailable: " << SDL_GetError();
    if (QGuiApplication::platformName() != "xcb") GTEST_SKIP() << "needs Qt's xcb platform";
    const std::string ffmpeg = findColourFfmpeg();
    ASSERT_FALSE(ffmpeg.empty()) << "ffmpeg is missing (scripts/setup installs it)";
    decodetest::InjectedCaps injected;

    const MatrixCase cases[] = {
        {"bt709_limited_720p", 1280, 720, "bt709", AVCOL_SPC_BT709, false},
        {"bt709_full_720p", 1280, 720, "bt709", AVCOL_SPC_BT709, true},
        {"bt601_limited_720p", 1280, 720, "smpte170m", AVCOL_SPC_SMPTE170M, false},
        {"bt601_full_720p", 1280, 720, "smpte170m", AVCOL_SPC_SMPTE170M, true},
        {"bt709_limited_1080p", 1920, 1080, "bt709", AVCOL_SPC_BT709, false},
        {"bt601_full_1080p", 1920, 1080, "smpte170m", AVCOL_SPC_SMPTE170M, true},
        // A stream that names no matrix: BT.709 when HD, BT.601 when SD.
        {"untagged_720p_is_bt709", 1280, 720, "bt709", AVCOL_SPC_UNSPECIFIED, false},
        {"untagged_360p_is_bt601", 640, 360, "smpte170m", AVCOL_SPC_UNSPECIFIED, false},
    };
    vltest::TempDir dir("colour_matrix");
    for (const MatrixCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Clip clip = makeClip(ffmpeg, dir, c);
        ASSERT_EQ(clip.rgb.size(), static_cast<size_t>(c.width) * c.height * 3);
        const auto* ref = reinterpret_cast<const uint8_t*>(clip.rgb.data());
        // The reference decodes with the case's matrix: its 75% green bar is
        // (0, 191, 0) there, 30 levels off with the other matrix.
        const uint8_t* green = ref + (static_cast<size_t>(c.height / 3) * c.width + 7 * c.width / 14) * 3;
        ASSERT_NEAR(green[0], 0, 4);
        ASSERT_NEAR(green[1], 191, 4);
        ASSERT_NEAR(green[2], 0, 4);

        auto host = std::make_unique<QWidget>();
        host->setAttribute(Qt::WA_NativeWindow);
        host->resize(c.width, c.height);
        host->move(0, 0);
        host->show();
        vltest::pumpUntil([&] { return host->isVisible(); });
        vltest::pumpFor(50);
        auto renderer = std::make_unique<vlplayer::SdlVideoRender>(host->winId());
        if (!renderer->hasGlContext()) GTEST_SKIP() << "no GLES 3 context over EGL on this X server";
        std::atomic<int> drawn{0};
        renderer->setFrameRenderTimeCallback([&](double) { drawn.fetch_add(1); });

        AVFrame* frame = decodeWithClient(clip.stream, *renderer, c.width, c.height);
        ASSERT_NE(frame, nullptr);
        // The stream says what the case says.
        EXPECT_EQ(frame->colorspace, c.space);
        EXPECT_EQ(frame->color_range == AVCOL_RANGE_JPEG, c.full);
        EXPECT_EQ(frame->width, c.width);
        EXPECT_EQ(frame->height, c.height);
        renderer->presentFrame(frame, nullptr);
        ASSERT_TRUE(vltest::pumpUntil([&] { return drawn.load() > 0; }, 10000));
        vltest::pumpFor(50);
        const QImage grab = QGuiApplication::primaryScreen()->grabWindow(host->winId()).toImage().convertToFormat(
            QImage::Format_RGB888);
        renderer.reset();
        host.reset();

        ASSERT_EQ(grab.width(), c.width);
        ASSERT_EQ(grab.height(), c.height);
        int worst = 0, worstX = 0, worstY = 0;
        for (int y = 0; y < c.height; ++y) {
            const uchar* got = grab.constScanLine(y);
            const uint8_t* want = ref + static_cast<size_t>(y) * c.width * 3;
            for (int i = 0; i < c.width * 3; ++i) {
                const int d = std::abs(int(got[i]) - int(want[i]));
                if (d > worst) {
                    worst = d;
                    worstX = i / 3;
                    worstY = y;
                }
            }
        }
        const size_t at = (static_cast<size_t>(worstY) * c.width + worstX) * 3;
        const QRgb shown = grab.pixel(worstX, worstY);
        EXPECT_LE(worst, 2) << "at " << worstX << "," << worstY << " shown " << qRed(shown) << "," << qGreen(shown)
                            << "," << qBlue(shown) << " ffmpeg " << int(ref[at]) << "," << int(ref[at + 1]) << ","
                            << int(ref[at + 2]);
    }
}

}  // namespace

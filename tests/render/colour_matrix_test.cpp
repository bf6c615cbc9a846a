// Colour bars on a real X server (Xvfb): the ffmpeg CLI encodes SMPTE HD
// bars with each matrix and range, tagged in the stream or not; the client's
// decoder decodes them on the CPU, the renderer draws them in a Qt xcb native
// widget, and the window grab must match the CLI's own RGB decode of the same
// clip with the same matrix and range, pixel for pixel within 2 levels.
// Each YUV route of the client is taken: 4:2:0 planes drawn as they are, the
// same planes as NV12 (how VA-API downloads and CUDA transfers arrive), and
// 4:2:2 frames the decoder converts to BGRA with swscale.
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
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "decode_test_support.h"
#include "platform/x11_embed.h"
#include "native_host.h"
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
    int padRows = 0;     // NV12 route: rows of decoder padding below the picture
};

// How a case's frames reach the screen.
enum class Route {
    Planar,  // H.264 4:2:0, handed on as decoded: the planar shader
    Nv12,    // the same planes repacked as NV12: the NV12 shader
    Bgra,    // HEVC 4:2:2, converted by the decoder with swscale: the colour shader
};

// The ffmpeg CLI's name of a range.
const char* rangeName(bool full) { return full ? "pc" : "tv"; }

std::string findColourFfmpeg() {
    for (const char* p : {"/usr/bin/ffmpeg", "/usr/local/bin/ffmpeg"})
        if (::access(p, X_OK) == 0) return p;
    return {};
}

struct Clip {
    std::string stream;  // Annex-B, one picture
    std::string rgb;     // the CLI's rgb24 decode, width x height x 3
};

Clip makeClip(const std::string& ffmpeg, const vltest::TempDir& dir, const MatrixCase& c, Route route) {
    const bool subsampled422 = route == Route::Bgra;
    const std::string size = std::to_string(c.width) + "x" + std::to_string(c.height);
    const std::string stream = dir.file(std::string(c.name) + ".es"), ref = dir.file(std::string(c.name) + ".rgb");
    const bool tagged = c.space != AVCOL_SPC_UNSPECIFIED;
    // smptehdbars draws BT.709 limited-range YUV and says nothing of it; going
    // through RGB puts the bars into the case's matrix and range.
    const std::string bars = std::string("scale=in_color_matrix=bt709:in_range=tv,format=gbrp,") +
                             "scale=out_color_matrix=" + c.matrix + ":out_range=" + rangeName(c.full) +
                             (subsampled422 ? ",format=yuv422p" : ",format=yuv420p");
    std::vector<std::string> enc{"-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                                 "smptehdbars=size=" + size + ":rate=30", "-frames:v", "1", "-vf", bars};
    if (tagged) enc.insert(enc.end(), {"-colorspace", c.matrix, "-color_range", rangeName(c.full)});
    // 4:2:2 from HEVC: H.264 decodes a full-range 4:2:2 stream to yuvj422p,
    // which the client does not take.
    if (subsampled422)
        enc.insert(enc.end(), {"-c:v", "libx265", "-preset", "ultrafast", "-tune", "zerolatency", "-x265-params",
                               "log-level=error:crf=10", "-f", "hevc", stream});
    else
        enc.insert(enc.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-crf", "10",
                               "-f", "h264", stream});
    const auto encoded = vltest::runProcess(ffmpeg, vltest::withArgs(enc));
    EXPECT_EQ(encoded.exitCode, 0) << encoded.err;
    // The reference names its matrix and range rather than trusting the
    // CLI's reading of the tags (an untagged clip is BT.601 to it). swscale's
    // fast 4:2:0 converter rounds each chroma term to whole luma steps, up to
    // 3 levels off; its accurate path, with chroma repeated over each 2x2
    // block as the renderer samples it, is the exact conversion. A BGRA
    // upload is swscale's fast conversion itself, so its reference is the
    // CLI's own conversion to BGRA with the scaler the client uses.
    const std::string in = std::string("scale=in_color_matrix=") + c.matrix + ":in_range=" + rangeName(c.full);
    const std::string decode = subsampled422 ? in + ":flags=bilinear,format=bgra,format=rgb24"
                                             : in + ":flags=neighbor+accurate_rnd+full_chroma_int,format=rgb24";
    const auto decoded = vltest::runProcess(
        ffmpeg,
        vltest::withArgs({"-v", "error", "-nostdin", "-y", "-i", stream, "-vf", decode, "-f", "rawvideo", ref}));
    EXPECT_EQ(decoded.exitCode, 0) << decoded.err;
    return Clip{vltest::readFile(stream), vltest::readFile(ref)};
}

// The client's decoder with hardware decoding off: the ladder's CPU rung,
// whose 4:2:0 frames reach the renderer as they are and whose 4:2:2 frames
// are converted to BGRA uploads.
AVFrame* decodeWithClient(const std::string& stream, int codecId, vlplayer::SdlVideoRender& renderer, int w, int h) {
    vlplayer::D3D11HardwareDecoder decoder;
    vlplayer::DecoderConfig config = decodetest::cpuConfig(codecId);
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

// A 4:2:0 frame's planes as NV12, sample for sample, with its colour tags, in
// planes `padRows` taller than the picture whose extra rows (decoder padding,
// as a hardware surface has) are white and must never show.
AVFrame* repackAsNv12(const AVFrame* yuv, int padRows) {
    AVFrame* nv12 = av_frame_alloc();
    nv12->format = AV_PIX_FMT_NV12;
    nv12->width = yuv->width;
    nv12->height = yuv->height + padRows;
    if (av_frame_get_buffer(nv12, 0) < 0) {
        av_frame_free(&nv12);
        return nullptr;
    }
    av_frame_copy_props(nv12, yuv);
    nv12->crop_bottom = static_cast<size_t>(padRows);
    for (int y = 0; y < nv12->height; ++y) {
        uint8_t* row = nv12->data[0] + y * nv12->linesize[0];
        if (y < yuv->height)
            std::memcpy(row, yuv->data[0] + y * yuv->linesize[0], static_cast<size_t>(yuv->width));
        else
            std::memset(row, 255, static_cast<size_t>(yuv->width));
    }
    const int cw = (yuv->width + 1) / 2, ch = (yuv->height + 1) / 2;
    for (int y = 0; y < (nv12->height + 1) / 2; ++y) {
        uint8_t* row = nv12->data[1] + y * nv12->linesize[1];
        for (int x = 0; x < cw; ++x) {
            row[2 * x] = y < ch ? yuv->data[1][y * yuv->linesize[1] + x] : 255;
            row[2 * x + 1] = y < ch ? yuv->data[2][y * yuv->linesize[2] + x] : 255;
        }
    }
    return nv12;
}

// The pixels whose chroma is the same over the 3x3 chroma samples around
// their own: there the NV12 shader's bilinear chroma taps give exactly the
// sample the reference repeats over the block; next to a colour edge they
// blend neighbours, as that route always has.
std::vector<bool> flatChroma(const AVFrame* yuv) {
    const int w = yuv->width, h = yuv->height, cw = (w + 1) / 2, ch = (h + 1) / 2;
    auto sample = [&](int plane, int x, int y) {
        x = x < 0 ? 0 : (x >= cw ? cw - 1 : x);
        y = y < 0 ? 0 : (y >= ch ? ch - 1 : y);
        return yuv->data[plane][y * yuv->linesize[plane] + x];
    };
    std::vector<bool> flat(static_cast<size_t>(w) * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const int cx = x / 2, cy = y / 2;
            bool same = true;
            for (int dy = -1; dy <= 1 && same; ++dy)
                for (int dx = -1; dx <= 1 && same; ++dx)
                    same = sample(1, cx + dx, cy + dy) == sample(1, cx, cy) &&
                           sample(2, cx + dx, cy + dy) == sample(2, cx, cy);
            flat[static_cast<size_t>(y) * w + x] = same;
        }
    return flat;
}

// One case through one route: encode, check the reference, decode with the
// client, draw, grab, compare (every pixel, or the pixels of `flatChroma` on
// the NV12 route).
void showMatchesReference(const std::string& ffmpeg, const vltest::TempDir& dir, const MatrixCase& c, Route route) {
    const Clip clip = makeClip(ffmpeg, dir, c, route);
    ASSERT_EQ(clip.rgb.size(), static_cast<size_t>(c.width) * c.height * 3);
    const auto* ref = reinterpret_cast<const uint8_t*>(clip.rgb.data());
    // The reference decodes with the case's matrix: its 75% green bar is
    // (0, 191, 0) there, 30 levels off with the other matrix.
    const uint8_t* green = ref + (static_cast<size_t>(c.height / 3) * c.width + 7 * c.width / 14) * 3;
    ASSERT_NEAR(green[0], 0, 4);
    ASSERT_NEAR(green[1], 191, 4);
    ASSERT_NEAR(green[2], 0, 4);

    auto host = rendertest::shownNativeHost(c.width, c.height);
    auto renderer = std::make_unique<vlplayer::SdlVideoRender>(host->winId());
    if (!renderer->hasGlContext()) GTEST_SKIP() << "no GLES 3 context over EGL on this X server";
    std::atomic<int> drawn{0};
    renderer->setFrameRenderTimeCallback([&](double) { drawn.fetch_add(1); });

    const int codec = route == Route::Bgra ? vlplayer::kCodecHevc : vlplayer::kCodecH264;
    AVFrame* frame = decodeWithClient(clip.stream, codec, *renderer, c.width, c.height);
    ASSERT_NE(frame, nullptr);
    // The stream says what the case says.
    EXPECT_EQ(frame->colorspace, c.space);
    EXPECT_EQ(frame->color_range == AVCOL_RANGE_JPEG, c.full);
    EXPECT_EQ(frame->width, c.width);
    EXPECT_EQ(frame->height, c.height);
    std::vector<bool> compared;
    if (route == Route::Bgra) {
        EXPECT_EQ(frame->format, AV_PIX_FMT_BGRA) << "the decoder's swscale conversion";
    } else {
        EXPECT_TRUE(frame->format == AV_PIX_FMT_YUV420P || frame->format == AV_PIX_FMT_YUVJ420P);
    }
    if (route == Route::Nv12) {
        compared = flatChroma(frame);
        AVFrame* nv12 = repackAsNv12(frame, c.padRows);
        av_frame_free(&frame);
        ASSERT_NE(nv12, nullptr);
        frame = nv12;
    }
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
    size_t count = 0;
    for (int y = 0; y < c.height; ++y) {
        const uchar* got = grab.constScanLine(y);
        const uint8_t* want = ref + static_cast<size_t>(y) * c.width * 3;
        for (int x = 0; x < c.width; ++x) {
            if (!compared.empty() && !compared[static_cast<size_t>(y) * c.width + x]) continue;
            ++count;
            for (int k = 0; k < 3; ++k) {
                const int d = std::abs(int(got[3 * x + k]) - int(want[3 * x + k]));
                if (d > worst) {
                    worst = d;
                    worstX = x;
                    worstY = y;
                }
            }
        }
    }
    // Colour edges are a small part of the bars: most of the picture is
    // compared on every route.
    EXPECT_GE(count, static_cast<size_t>(c.width) * c.height * 4 / 5);
    const size_t at = (static_cast<size_t>(worstY) * c.width + worstX) * 3;
    const QRgb shown = grab.pixel(worstX, worstY);
    EXPECT_LE(worst, 2) << "at " << worstX << "," << worstY << " shown " << qRed(shown) << "," << qGreen(shown) << ","
                        << qBlue(shown) << " ffmpeg " << int(ref[at]) << "," << int(ref[at + 1]) << ","
                        << int(ref[at + 2]);
}

class ColourMatrixOnScreenTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("SDL_VIDEODRIVER", "x11", 1);
        if (SDL_Init(SDL_INIT_VIDEO) != 0) GTEST_SKIP() << "SDL video on X11 unavailable: " << SDL_GetError();
        if (QGuiApplication::platformName() != "xcb") GTEST_SKIP() << "needs Qt's xcb platform";
        ffmpeg = findColourFfmpeg();
        ASSERT_FALSE(ffmpeg.empty()) << "ffmpeg is missing (scripts/setup installs it)";
    }
    void run(const std::vector<MatrixCase>& cases, Route route) {
        for (const MatrixCase& c : cases) {
            SCOPED_TRACE(c.name);
            showMatchesReference(ffmpeg, dir, c, route);
            if (HasFatalFailure() || IsSkipped()) return;
        }
    }
    std::string ffmpeg;
    decodetest::InjectedCaps injected;
    vltest::TempDir dir{"colour_matrix"};
};

TEST_F(ColourMatrixOnScreenTest, BarsMatchTheCliDecodeWithTheStreamsMatrixAndRange) {
    run({
            {"bt709_limited_720p", 1280, 720, "bt709", AVCOL_SPC_BT709, false},
            {"bt709_full_720p", 1280, 720, "bt709", AVCOL_SPC_BT709, true},
            {"bt601_limited_720p", 1280, 720, "smpte170m", AVCOL_SPC_SMPTE170M, false},
            {"bt601_full_720p", 1280, 720, "smpte170m", AVCOL_SPC_SMPTE170M, true},
            {"bt709_limited_1080p", 1920, 1080, "bt709", AVCOL_SPC_BT709, false},
            {"bt601_full_1080p", 1920, 1080, "smpte170m", AVCOL_SPC_SMPTE170M, true},
            // A stream that names no matrix: BT.709 when HD, BT.601 when SD.
            {"untagged_720p_is_bt709", 1280, 720, "bt709", AVCOL_SPC_UNSPECIFIED, false},
            {"untagged_360p_is_bt601", 640, 360, "smpte170m", AVCOL_SPC_UNSPECIFIED, false},
        },
        Route::Planar);
}

// The NV12 shader also draws every VA-API surface, imported in place.
TEST_F(ColourMatrixOnScreenTest, Nv12FramesMatchTheCliDecodeWithTheirMatrixAndRange) {
    run({
            {"nv12_bt709_limited_720p", 1280, 720, "bt709", AVCOL_SPC_BT709, false},
            {"nv12_bt709_full_720p", 1280, 720, "bt709", AVCOL_SPC_BT709, true},
            {"nv12_bt601_limited_720p", 1280, 720, "smpte170m", AVCOL_SPC_SMPTE170M, false},
            {"nv12_bt601_full_720p", 1280, 720, "smpte170m", AVCOL_SPC_SMPTE170M, true},
            // A decode surface 16-aligned below a 1080-line picture.
            {"nv12_bt709_limited_1080p_padded", 1920, 1080, "bt709", AVCOL_SPC_BT709, false, 8},
            {"nv12_untagged_720p_is_bt709", 1280, 720, "bt709", AVCOL_SPC_UNSPECIFIED, false},
            {"nv12_untagged_360p_is_bt601", 640, 360, "smpte170m", AVCOL_SPC_UNSPECIFIED, false},
        },
        Route::Nv12);
}

TEST_F(ColourMatrixOnScreenTest, BgraUploadsMatchTheCliDecodeWithTheStreamsMatrixAndRange) {
    run({
            {"bgra_bt709_limited_720p", 1280, 720, "bt709", AVCOL_SPC_BT709, false},
            {"bgra_bt709_full_720p", 1280, 720, "bt709", AVCOL_SPC_BT709, true},
            {"bgra_bt601_limited_720p", 1280, 720, "smpte170m", AVCOL_SPC_SMPTE170M, false},
            {"bgra_bt601_full_720p", 1280, 720, "smpte170m", AVCOL_SPC_SMPTE170M, true},
            {"bgra_untagged_720p_is_bt709", 1280, 720, "bt709", AVCOL_SPC_UNSPECIFIED, false},
            {"bgra_untagged_360p_is_bt601", 640, 360, "smpte170m", AVCOL_SPC_UNSPECIFIED, false},
        },
        Route::Bgra);
}

}  // namespace

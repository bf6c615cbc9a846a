// The GLES drawing routes on Mesa's llvmpipe, read back with glReadPixels:
// each conversion against a CPU reference, the letterbox and crop geometry,
// and the pipeline's build failures.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "player/gl_video_pipeline.h"
#include "player/video_layout.h"
#include "render_test_support.h"
#include "support/log_capture.h"

extern "C" {
#include <libswscale/swscale.h>
}

using namespace vlplayer;
using rendertest::OffscreenGl;
using rendertest::Rgba;

namespace {

// The step between rows is linesize, so bytes past rowBytes keep their old value. The low byte of
// each draw is kept, and draws run in row order, so a fixed seed gives the same picture on each
// run.
void fillRandom(uint8_t* p, int linesize, int rowBytes, int rows, std::mt19937& rng) {
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < rowBytes; ++x) p[y * linesize + x] = static_cast<uint8_t>(rng());
}

// An ASSERT here leaves only this helper, not the test that called it: a loop over pixels goes on
// and reports at most one failure per bad pixel, at its first bad channel. Alpha has no tolerance.
void expectNear(const Rgba& got, const Rgba& want, int tol, const std::string& where) {
    ASSERT_NEAR(got.r, want.r, tol) << where;
    ASSERT_NEAR(got.g, want.g, tol) << where;
    ASSERT_NEAR(got.b, want.b, tol) << where;
    ASSERT_EQ(got.a, 255) << where;
}

// Each test gets its own offscreen target and pipeline. The GL context has to exist before
// ensure() builds in it and must outlive release(), which is why setup and teardown run in this
// order.
class GlPipelineTest : public ::testing::Test {
protected:
    // A skip or a fatal failure in here keeps the test body from running, but GoogleTest still
    // calls TearDown.
    void SetUp() override {
        gl = std::make_unique<OffscreenGl>(W, H);
        if (!gl->ok()) GTEST_SKIP() << "no surfaceless EGL/GLES 3 (Mesa) on this machine";
        ASSERT_TRUE(pipeline.ensure());
    }
    void TearDown() override {
        // After a skip there is no working context, so there is nothing to release and no GL call
        // may be made.
        if (gl && gl->ok()) pipeline.release();
    }
    // Even sizes halve exactly to 32x16 chroma samples for 4:2:0. The picture is also far below
    // HD, which decides the matrix of an untagged 4:2:0 frame.
    static constexpr int W = 64;
    static constexpr int H = 32;
    std::unique_ptr<OffscreenGl> gl;
    // Declared after gl, so it is destroyed first, while the context is still there.
    GlVideoPipeline pipeline;
};

// Random luma, one chroma pair per case over the whole picture, so bilinear
// chroma sampling lands on the exact value at every pixel: swscale's
// arithmetic with the matrix and range the frame carries (64x32 and untagged:
// BT.601 limited), black level expanded when limited.
TEST_F(GlPipelineTest, Nv12MatchesSwscaleArithmeticWithTheFramesMatrix) {
    struct Case {
        const char* name;
        int u, v;
        int space, range;
        int wantSpace;  // the table row the frame is drawn with
        bool wantFull;
    } cases[] = {
        {"untagged_neutral", 128, 128, AVCOL_SPC_UNSPECIFIED, AVCOL_RANGE_UNSPECIFIED, AVCOL_SPC_SMPTE170M, false},
        {"untagged_blue", 240, 110, AVCOL_SPC_UNSPECIFIED, AVCOL_RANGE_UNSPECIFIED, AVCOL_SPC_SMPTE170M, false},
        {"bt709_limited_red", 90, 240, AVCOL_SPC_BT709, AVCOL_RANGE_MPEG, AVCOL_SPC_BT709, false},
        {"bt709_full_blue", 240, 110, AVCOL_SPC_BT709, AVCOL_RANGE_JPEG, AVCOL_SPC_BT709, true},
        {"smpte170m_full_low", 16, 16, AVCOL_SPC_SMPTE170M, AVCOL_RANGE_JPEG, AVCOL_SPC_SMPTE170M, true},
        {"bt2020_limited_high", 255, 255, AVCOL_SPC_BT2020_NCL, AVCOL_RANGE_MPEG, AVCOL_SPC_BT2020_NCL, false},
    };
    // One generator runs through the cases: each gets different luma, yet a failure repeats with
    // the same samples on the next run.
    std::mt19937 rng(7);
    for (const Case& c : cases) {
        AVFrame* f = rendertest::makeFrame(AV_PIX_FMT_NV12, W, H);
        f->colorspace = static_cast<AVColorSpace>(c.space);
        f->color_range = static_cast<AVColorRange>(c.range);
        fillRandom(f->data[0], f->linesize[0], W, H, rng);
        for (int y = 0; y < H / 2; ++y)
            for (int x = 0; x < W / 2; ++x) {
                // NV12 keeps U and V as byte pairs in one plane, so sample x of a chroma row sits
                // at bytes 2x and 2x+1.
                f->data[1][y * f->linesize[1] + 2 * x] = static_cast<uint8_t>(c.u);
                f->data[1][y * f->linesize[1] + 2 * x + 1] = static_cast<uint8_t>(c.v);
            }
        // Canvas and drawn size both equal the frame size: no bars and no scaling, so target pixel
        // (x, y) can be compared with luma sample (x, y).
        ASSERT_TRUE(pipeline.drawFrame(f, W, H, W, H));
        const auto px = gl->read();
        // The coefficients come from the expected row of the case, not from the frame's tags, so a
        // draw that picks another matrix or range shows up as a colour difference.
        const YuvCoefficients k = swscaleCoefficients(c.wantSpace, c.wantFull);
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x)
                expectNear(OffscreenGl::at(px, W, H, x, y),
                           rendertest::kernelPixel(f->data[0][y * f->linesize[0] + x], c.u, c.v, k), 1,
                           std::string(c.name) + " at " + std::to_string(x) + "," + std::to_string(y));
        av_frame_free(&f);
    }
}

// Planar 4:4:4 against the kernel's steps for every colour space the table
// names, both ranges, 8 and 10-bit storage.
TEST_F(GlPipelineTest, Planar444MatchesTheKernelSteps) {
    // The 10-bit cases need 16-bit normalised textures. Both depths share one table, so the 8-bit
    // cases are skipped along with them.
    if (!pipeline.hasNorm16()) GTEST_SKIP() << "GL_EXT_texture_norm16 missing";
    struct Case {
        const char* name;
        int fmt;
        int space;
        int range;
        // Differs from the frame's tag only in the unspecified case: an untagged 4:4:4 frame takes
        // BT.709 even at 64x32, where 4:2:0 would take BT.601.
        int space709;  // the table row the kernel uses
        // Bits to drop to reach 8-bit steps: 2 for 10-bit samples, so 1023 becomes 255.
        int shift;
    } cases[] = {
        {"unspecified_limited_8", AV_PIX_FMT_YUV444P, AVCOL_SPC_UNSPECIFIED, AVCOL_RANGE_MPEG, AVCOL_SPC_BT709, 0},
        {"smpte170m_full_8", AV_PIX_FMT_YUV444P, AVCOL_SPC_SMPTE170M, AVCOL_RANGE_JPEG, AVCOL_SPC_SMPTE170M, 0},
        {"bt2020_limited_8", AV_PIX_FMT_YUV444P, AVCOL_SPC_BT2020_NCL, AVCOL_RANGE_MPEG, AVCOL_SPC_BT2020_NCL, 0},
        {"bt709_full_10", AV_PIX_FMT_YUV444P10LE, AVCOL_SPC_BT709, AVCOL_RANGE_JPEG, AVCOL_SPC_BT709, 2},
        {"smpte170m_limited_10", AV_PIX_FMT_YUV444P10LE, AVCOL_SPC_SMPTE170M, AVCOL_RANGE_MPEG, AVCOL_SPC_SMPTE170M,
         2},
        {"bt2020_full_10", AV_PIX_FMT_YUV444P10LE, AVCOL_SPC_BT2020_NCL, AVCOL_RANGE_JPEG, AVCOL_SPC_BT2020_NCL, 2},
    };
    std::mt19937 rng(11);
    for (const Case& c : cases) {
        AVFrame* f = rendertest::makeFrame(c.fmt, W, H);
        f->colorspace = static_cast<AVColorSpace>(c.space);
        f->color_range = static_cast<AVColorRange>(c.range);
        const bool wide = c.fmt != AV_PIX_FMT_YUV444P;
        // 4:4:4 has no subsampling, so all three planes are filled at the full width and height.
        for (int p = 0; p < 3; ++p)
            for (int y = 0; y < H; ++y)
                for (int x = 0; x < W; ++x) {
                    // linesize counts bytes, so the row address is worked out before the cast to
                    // 16-bit samples. The modulo keeps values in the 10-bit range 0 to 1023,
                    // stored in the low bits of each word.
                    if (wide)
                        reinterpret_cast<uint16_t*>(f->data[p] + y * f->linesize[p])[x] =
                            static_cast<uint16_t>(rng() % 1024);
                    else
                        f->data[p][y * f->linesize[p] + x] = static_cast<uint8_t>(rng());
                }
        ASSERT_TRUE(pipeline.drawFrame(f, W, H, W, H)) << c.name;
        const auto px = gl->read();
        const YuvCoefficients k = yuv444Coefficients(c.space709, c.range == AVCOL_RANGE_JPEG);
        // Brings a stored sample to the 8-bit scale the kernel works on. A 10-bit 943 gives 943 >>
        // 2 = 235; the remainder of 3 is cut off, not rounded.
        auto sample = [&](int p, int x, int y) {
            if (!wide) return static_cast<int>(f->data[p][y * f->linesize[p] + x]);
            return static_cast<int>(reinterpret_cast<const uint16_t*>(f->data[p] + y * f->linesize[p])[x] >> c.shift);
        };
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x)
                expectNear(OffscreenGl::at(px, W, H, x, y),
                           rendertest::kernelPixel(sample(0, x, y), sample(1, x, y), sample(2, x, y), k), 1,
                           std::string(c.name) + " at " + std::to_string(x) + "," + std::to_string(y));
        av_frame_free(&f);
    }
}

// Checks the coefficients against numbers worked out from the luma weights, without a GL context.
TEST(YuvCoefficientsTest, TableRowsAndRanges) {
    // An unspecified space has to give the BT.709 row, whose red and blue weights are 0.2126 and
    // 0.0722.
    const YuvCoefficients bt709 = yuv444Coefficients(AVCOL_SPC_UNSPECIFIED, false);
    // Limited luma spans 219 steps from 16 to 235, and 255 / 219 = 1.1643835 stretches it to the
    // full 0 to 255.
    EXPECT_FLOAT_EQ(bt709.yScale, 1.1643835f);
    EXPECT_FLOAT_EQ(bt709.yOffset, 16.0f);
    // In this family chroma carries the same 255/219 factor as luma: 2 * 1.1643835 * 0.7874 is
    // about 1.8337.
    EXPECT_NEAR(bt709.rV, 2 * 1.1643835 * (1 - 0.2126), 1e-5);
    const YuvCoefficients bt601 = yuv444Coefficients(AVCOL_SPC_BT470BG, true);
    // Full range needs neither stretch nor offset, which leaves the bare matrix: bU is 2 * 0.886 =
    // 1.772.
    EXPECT_FLOAT_EQ(bt601.yScale, 1.0f);
    EXPECT_FLOAT_EQ(bt601.yOffset, 0.0f);
    EXPECT_NEAR(bt601.bU, 2 * (1 - 0.114), 1e-5);
    // swscale's limited range scales chroma by 255/224, not 255/219.
    EXPECT_NEAR(swscaleCoefficients(AVCOL_SPC_SMPTE170M, false).rV, 1.402 * 255.0 / 224.0, 1e-4);
    // The green terms are stored negative, so they are added like the others. The value is 1.402 *
    // 0.299 / 0.587 without any range factor.
    EXPECT_NEAR(swscaleCoefficients(AVCOL_SPC_SMPTE170M, true).gV, -0.714136, 1e-6);
}

// The 4:2:0 rows against swscale's own table (16.16, limited-range chroma;
// full range takes back its 255/224).
TEST(YuvCoefficientsTest, SwscaleRowsMatchSwscalesTable) {
    for (int space : {AVCOL_SPC_BT709, AVCOL_SPC_SMPTE170M, AVCOL_SPC_BT470BG, AVCOL_SPC_BT2020_NCL}) {
        // The order, as the checks below use it, is V to red, U to blue, U to green, V to green.
        // The two green entries are positive magnitudes, hence the minus signs there.
        const int* t = sws_getCoefficients(space);
        for (bool full : {false, true}) {
            // For BT.601 the first entry is 104597. Divided by 65536 it is 1.5960, the
            // limited-range factor; times 224/255 it is 1.4020, the full-range one.
            const double s = (full ? 224.0 / 255.0 : 1.0) / 65536.0;
            const YuvCoefficients c = swscaleCoefficients(space, full);
            const std::string where = "space " + std::to_string(space) + (full ? " full" : " limited");
            // One step of a 16.16 number is about 0.000015, so the tolerance absorbs the table's
            // rounding but not a different matrix.
            EXPECT_NEAR(c.rV, t[0] * s, 1e-4) << where;
            EXPECT_NEAR(c.bU, t[1] * s, 1e-4) << where;
            EXPECT_NEAR(c.gU, -t[2] * s, 1e-4) << where;
            EXPECT_NEAR(c.gV, -t[3] * s, 1e-4) << where;
        }
    }
}

// The table the decoder hands swscale for a frame's matrix (matrixRowOf) is
// the row the shaders draw that matrix with, for every tag a stream can carry.
TEST(YuvCoefficientsTest, SwscaleTableOfEveryTagIsTheShadersRow) {
    // Walks the whole enum, so reserved and unspecified values and spaces without a row of their
    // own are covered too.
    for (int space = 0; space < AVCOL_SPC_NB; ++space) {
        const int* t = sws_getCoefficients(matrixRowOf(space));
        // Gets the raw tag, not the result of matrixRowOf, so the two ways of mapping a tag to a
        // row are compared with each other.
        const YuvCoefficients c = swscaleCoefficients(space, false);
        const std::string where = "space " + std::to_string(space);
        EXPECT_NEAR(c.rV, t[0] / 65536.0, 1e-4) << where;
        EXPECT_NEAR(c.bU, t[1] / 65536.0, 1e-4) << where;
        EXPECT_NEAR(c.gU, -t[2] / 65536.0, 1e-4) << where;
        EXPECT_NEAR(c.gV, -t[3] / 65536.0, 1e-4) << where;
    }
}

// Which matrix and range a decoded frame is drawn with.
TEST(YuvColourTest, TagsFirstThenSizeAndSubsampling) {
    // For untagged 4:2:0 either dimension is enough for HD: 1280x536 and 960x720 both give BT.709,
    // while 1278x718 misses both limits and gives BT.601. A usable tag wins over size, and
    // untagged 4:4:4 takes BT.709 at 320x180.
    struct Case {
        const char* name;
        int fmt;
        int w, h;
        int space, range;
        int wantSpace;
        bool wantFull;
    } cases[] = {
        {"tagged_709_sd", AV_PIX_FMT_YUV420P, 640, 360, AVCOL_SPC_BT709, AVCOL_RANGE_MPEG, AVCOL_SPC_BT709, false},
        {"tagged_601_hd", AV_PIX_FMT_YUV420P, 1920, 1080, AVCOL_SPC_SMPTE170M, AVCOL_RANGE_JPEG,
         AVCOL_SPC_SMPTE170M, true},
        {"tagged_2020", AV_PIX_FMT_YUV420P, 3840, 2160, AVCOL_SPC_BT2020_NCL, AVCOL_RANGE_MPEG,
         AVCOL_SPC_BT2020_NCL, false},
        {"untagged_720p", AV_PIX_FMT_YUV420P, 1280, 720, AVCOL_SPC_UNSPECIFIED, AVCOL_RANGE_UNSPECIFIED,
         AVCOL_SPC_BT709, false},
        {"untagged_wide_only", AV_PIX_FMT_YUV420P, 1280, 536, AVCOL_SPC_UNSPECIFIED, AVCOL_RANGE_UNSPECIFIED,
         AVCOL_SPC_BT709, false},
        {"untagged_tall_only", AV_PIX_FMT_YUV420P, 960, 720, AVCOL_SPC_UNSPECIFIED, AVCOL_RANGE_UNSPECIFIED,
         AVCOL_SPC_BT709, false},
        {"untagged_just_under_hd", AV_PIX_FMT_YUV420P, 1278, 718, AVCOL_SPC_UNSPECIFIED,
         AVCOL_RANGE_UNSPECIFIED, AVCOL_SPC_SMPTE170M, false},
        {"untagged_576p", AV_PIX_FMT_YUV420P, 720, 576, AVCOL_SPC_UNSPECIFIED, AVCOL_RANGE_UNSPECIFIED,
         AVCOL_SPC_SMPTE170M, false},
        {"reserved_is_untagged", AV_PIX_FMT_YUV420P, 640, 360, AVCOL_SPC_RESERVED, AVCOL_RANGE_MPEG,
         AVCOL_SPC_SMPTE170M, false},
        {"yuvj_is_full", AV_PIX_FMT_YUVJ420P, 640, 360, AVCOL_SPC_UNSPECIFIED, AVCOL_RANGE_UNSPECIFIED,
         AVCOL_SPC_SMPTE170M, true},
        {"untagged_444_sd_is_709", AV_PIX_FMT_YUV444P, 320, 180, AVCOL_SPC_UNSPECIFIED, AVCOL_RANGE_JPEG,
         AVCOL_SPC_BT709, true},
        {"untagged_p010_sd", AV_PIX_FMT_P010LE, 640, 360, AVCOL_SPC_UNSPECIFIED, AVCOL_RANGE_MPEG,
         AVCOL_SPC_SMPTE170M, false},
    };
    for (const Case& c : cases) {
        // Only the header fields are set and no buffers are allocated: the choice has to come from
        // format, size and tags, without reading samples.
        AVFrame* f = av_frame_alloc();
        f->format = c.fmt;
        f->width = c.w;
        f->height = c.h;
        f->colorspace = static_cast<AVColorSpace>(c.space);
        f->color_range = static_cast<AVColorRange>(c.range);
        const YuvColour got = yuvColourOf(f);
        // EXPECT rather than ASSERT lets the loop free the frame and go on to the remaining cases.
        EXPECT_EQ(got.space, c.wantSpace) << c.name;
        EXPECT_EQ(got.fullRange, c.wantFull) << c.name;
        av_frame_free(&f);
    }
}

TEST(VideoLayoutTest, LetterboxRectangles) {
    struct Case {
        const char* name;
        int fw, fh, cw, ch;
        // Edges in the order left, top, right, bottom, not a width and height. For 640x480 in
        // 1920x1080 the width is 1080 * 4 / 3 = 1440, the left bar (1920 - 1440) / 2 = 240 and the
        // right edge 240 + 1440 = 1680.
        VideoRect want;
    } cases[] = {
        {"odd_pixel_goes_to_rect", 1920, 1080, 1921, 1080, {0, 0, 1921, 1080}},
        {"equal_aspect_exact_fit", 1280, 720, 1920, 1080, {0, 0, 1920, 1080}},
        {"no_frame_whole_canvas", 0, 0, 800, 600, {0, 0, 800, 600}},
        {"4x3_in_16x9_pillarbox", 640, 480, 1920, 1080, {240, 0, 1680, 1080}},
        {"16x9_in_4x3_letterbox", 1920, 1080, 800, 600, {0, 75, 800, 525}},
    };
    for (const Case& c : cases) EXPECT_EQ(letterboxRect(c.fw, c.fh, c.cw, c.ch), c.want) << c.name;
    // The share of the texture that holds picture, here about 0.9926, so sampling stops before the
    // padding.
    EXPECT_FLOAT_EQ(uvCropScale(1080, 1088), 1080.0f / 1088.0f);
    EXPECT_FLOAT_EQ(uvCropScale(1920, 1920), 1.0f);
    EXPECT_FLOAT_EQ(uvCropScale(2000, 1920), 1.0f);  // larger than its texture
    // An empty size must not give 0, which would squeeze all sampling onto one edge of the
    // texture.
    EXPECT_FLOAT_EQ(uvCropScale(0, 1920), 1.0f);
}

// A 4:3 picture in a wider target: bars exactly black, the picture centred
// by integer division, and nothing black inside it.
TEST_F(GlPipelineTest, LetterboxBarsAreBlackAndCentred) {
    AVFrame* f = rendertest::makeFrame(AV_PIX_FMT_BGRA, 4, 4);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) {
            // BGRA byte order: blue 200, green 100, red 50. A flat colour makes scaling filters
            // irrelevant, and unequal channels reveal a swap.
            uint8_t* p = f->data[0] + y * f->linesize[0] + 4 * x;
            p[0] = 200, p[1] = 100, p[2] = 50, p[3] = 255;
        }
    int dw = 0, dh = 0;
    // The frame is square, so the height of 32 limits it and the picture becomes 32x32 in the
    // 64x32 target.
    fitAspect(4, 4, W, H, &dw, &dh);
    ASSERT_EQ(dw, 32);
    ASSERT_TRUE(pipeline.drawFrame(f, W, H, dw, dh));
    const auto px = gl->read();
    // (64 - 32) / 2 = 16, so the picture covers columns 16 to 47 and each bar is 16 columns wide.
    const int left = (W - dw) / 2;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            const Rgba p = OffscreenGl::at(px, W, H, x, y);
            const bool inside = x >= left && x < left + dw;
            if (inside) {
                ASSERT_EQ(p.r, 50) << x << "," << y;
                ASSERT_EQ(p.b, 200) << x << "," << y;
            } else {
                // The OR is 0 only when all three channels are 0, so one check covers the whole
                // colour.
                ASSERT_EQ(p.r | p.g | p.b, 0) << "bar at " << x << "," << y;
                ASSERT_EQ(p.a, 255);
            }
        }
    av_frame_free(&f);
}

// 1920x1080 inside a 1920x1088 decode surface whose 8 padding rows are
// magenta: the crop keeps every padding row off the screen.
TEST(GlPipelineCropTest, DecoderPaddingNeverShows) {
    OffscreenGl gl(1920, 1080);
    if (!gl.ok()) GTEST_SKIP() << "no surfaceless EGL/GLES 3 (Mesa) on this machine";
    GlVideoPipeline pipeline;
    ASSERT_TRUE(pipeline.ensure());
    AVFrame* f = rendertest::makeFrame(AV_PIX_FMT_NV12, 1920, 1088);
    // Luma differs in the padding as well, so a leaked row is visible even where its chroma is not
    // sampled.
    for (int y = 0; y < 1088; ++y) std::memset(f->data[0] + y * f->linesize[0], y < 1080 ? 128 : 106, 1920);
    for (int y = 0; y < 544; ++y)
        for (int x = 0; x < 960; ++x) {
            // grey content, magenta (U 202, V 222) padding
            f->data[1][y * f->linesize[1] + 2 * x] = y < 540 ? 128 : 202;
            f->data[1][y * f->linesize[1] + 2 * x + 1] = y < 540 ? 128 : 222;
        }
    // The frame keeps its height of 1088 and only the crop field marks the last 8 rows as padding;
    // contentSize has to subtract them to reach 1080.
    f->crop_bottom = 8;
    int cw = 0, ch = 0;
    GlVideoPipeline::contentSize(f, &cw, &ch);
    ASSERT_EQ(ch, 1080);
    ASSERT_TRUE(pipeline.drawFrame(f, 1920, 1080, 1920, 1080));
    const auto px = gl.read();
    for (size_t i = 0; i < px.size(); ++i) {
        // If 128 is read as limited range it becomes (128 - 16) * 255 / 219, about 130.4, and is
        // shown as 130, just within the tolerance. The loop includes the bottom rows, where a
        // filter tap past the crop edge would mix in padding.
        ASSERT_NEAR(px[i].r, 128, 2) << "pixel " << i;
        ASSERT_NEAR(px[i].g, 128, 2) << "pixel " << i;
        ASSERT_NEAR(px[i].b, 128, 2) << "pixel " << i;
    }
    // Has to come before gl goes out of scope, because the pipeline's objects live in that
    // context.
    pipeline.release();
    av_frame_free(&f);
}

// BGRA uploads: true colours (no red/blue swap), alpha forced to 1.
TEST_F(GlPipelineTest, BgraKeepsColoursAndForcesAlpha) {
    for (int fmt : {AV_PIX_FMT_BGRA, AV_PIX_FMT_BGR0, AV_PIX_FMT_RGBA}) {
        AVFrame* f = rendertest::makeFrame(fmt, W, H);
        const bool bgr = fmt != AV_PIX_FMT_RGBA;
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
                uint8_t* p = f->data[0] + y * f->linesize[0] + 4 * x;
                // Green is byte 1 in each of these formats; only red and blue trade places. The
                // fourth byte is 0 on purpose: had it passed through, the alpha check for 255
                // would fail.
                p[bgr ? 2 : 0] = 10, p[1] = 120, p[bgr ? 0 : 2] = 230, p[3] = 0;
            }
        ASSERT_TRUE(pipeline.drawFrame(f, W, H, W, H));
        const auto px = gl->read();
        // The picture is one flat colour drawn without bars, so a single pixel stands for it.
        const Rgba p = OffscreenGl::at(px, W, H, 5, 5);
        EXPECT_EQ(p.r, 10) << av_get_pix_fmt_name(static_cast<AVPixelFormat>(fmt));
        EXPECT_EQ(p.g, 120);
        EXPECT_EQ(p.b, 230);
        EXPECT_EQ(p.a, 255);
        av_frame_free(&f);
    }
}

// P010 (the other-format route) fills the whole target, no bars.
TEST_F(GlPipelineTest, P010FillsTheTarget) {
    if (!pipeline.hasNorm16()) GTEST_SKIP() << "GL_EXT_texture_norm16 missing";
    AVFrame* f = rendertest::makeFrame(AV_PIX_FMT_P010LE, 16, 16);
    // P010 keeps its 10 bits at the top of each 16-bit word, so 700 is stored as 700 << 6 = 44800.
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) reinterpret_cast<uint16_t*>(f->data[0] + y * f->linesize[0])[x] = 700 << 6;
    // 512 is the neutral chroma value in 10 bits. A row of 16 words holds 8 U and V pairs.
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 16; ++x) reinterpret_cast<uint16_t*>(f->data[1] + y * f->linesize[1])[x] = 512 << 6;
    ASSERT_TRUE(GlVideoPipeline::fillsTarget(AV_PIX_FMT_P010LE));
    // The 32x32 passed as drawn size would leave bars in a 64x32 target. For a format that
    // fillsTarget names it must have no effect.
    ASSERT_TRUE(pipeline.drawFrame(f, W, H, 32, 32));
    const auto px = gl->read();
    // 700 >> 2 = 175, and limited range turns that into (175 - 16) * 255 / 219, about 185. With
    // neutral chroma the matrix terms vanish, so this checks range and geometry, not the matrix.
    const Rgba want = rendertest::kernelPixel(700 >> 2, 128, 128, yuv444Coefficients(AVCOL_SPC_UNSPECIFIED, false));
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) expectNear(OffscreenGl::at(px, W, H, x, y), want, 1, std::to_string(x));
    av_frame_free(&f);
}

// A failed build logs the stage's line and leaves nothing; the next frame
// builds from scratch.
TEST(GlPipelineBuildTest, CompileFailureIsLoggedAndRetried) {
    OffscreenGl gl(8, 8);
    if (!gl.ok()) GTEST_SKIP() << "no surfaceless EGL/GLES 3 (Mesa) on this machine";
    struct Case {
        ShaderStage stage;
        const char* line;
    } cases[] = {{ShaderStage::Vertex, "VS compile: "},
                 {ShaderStage::Nv12, "PS compile: "},
                 {ShaderStage::Colour, "[VIDEO_DEC][DRAW] PS444 compile: "},
                 {ShaderStage::Planar, "[VIDEO_DEC][DRAW] PSYUV compile: "}};
    for (const Case& c : cases) {
        GlVideoPipeline pipeline;
        // Created anew for each case, so the count below sees only this case's lines.
        vltest::LogCapture log;
        // Applies to one build only: nothing clears it between the two ensure() calls, and the
        // second has to succeed.
        pipeline.injectCompileFailure(c.stage);
        EXPECT_FALSE(pipeline.ensure()) << c.line;
        // A failed build must not leave the pipeline half built and reported as ready.
        EXPECT_FALSE(pipeline.ready());
        EXPECT_EQ(log.count(c.line), 1u) << c.line;
        EXPECT_TRUE(pipeline.ensure()) << c.line;
        pipeline.release();
    }
}

}  // namespace

// Real encoded pictures, decoded by plain libavcodec on the CPU.
#include "decode_fixture.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace {

// Returns the first picture the decoder gives, owned by the caller, or null if it cannot be opened
// or yields none.
AVFrame* decodeFirst(const decodetest::Fixture& fx, AVCodecID id) {
    const AVCodec* codec = avcodec_find_decoder(id);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    if (avcodec_open2(ctx, codec, nullptr) < 0) return nullptr;
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    bool got = false;
    for (const auto& p : fx.packets) {
        // Gives the packet a buffer of its own with the zeroed padding that libavcodec requires
        // after the data, which the fixture's vectors do not promise. The unref below frees it, so
        // the same packet serves the next round.
        av_new_packet(pkt, static_cast<int>(p.size()));
        std::memcpy(pkt->data, p.data(), p.size());
        avcodec_send_packet(ctx, pkt);
        av_packet_unref(pkt);
        // A decoder may need several packets before its first picture, so a nonzero result here
        // just moves on to the next packet.
        if (avcodec_receive_frame(ctx, frame) == 0) {
            got = true;
            break;
        }
    }
    if (!got) {
        // A null packet marks the end of the stream and makes the decoder hand out pictures it was
        // holding back for reordering or delay.
        avcodec_send_packet(ctx, nullptr);
        got = avcodec_receive_frame(ctx, frame) == 0;
    }
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
    // av_frame_free also sets the pointer to null, which is what the return below then passes on.
    if (!got) av_frame_free(&frame);
    return frame;
}

// Drops alpha and packs the rows without padding, the same layout as the reference buffers, so
// psnr can compare the two byte by byte.
std::vector<uint8_t> rgbOf(const std::vector<Rgba>& px, int w, int h) {
    std::vector<uint8_t> out;
    out.reserve(static_cast<size_t>(w) * h * 3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const Rgba p = OffscreenGl::at(px, w, h, x, y);
            out.insert(out.end(), {p.r, p.g, p.b});
        }
    return out;
}

// CPU pass-through frames against swscale's own BGRA of the same picture,
// limited (yuv420p) and full (yuvj420p) range.
TEST(GlPipelineFixtureTest, PassThrough420WithinPsnr40OfSwscale) {
    const auto& fx = decodetest::fixture(decodetest::h264Small());
    AVFrame* f = decodeFirst(fx, AV_CODEC_ID_H264);
    ASSERT_NE(f, nullptr);
    // The target takes the size of the decoded picture, so the frame is drawn 1:1 and decoding has
    // to come first.
    OffscreenGl gl(f->width, f->height);
    if (!gl.ok()) GTEST_SKIP() << "no surfaceless EGL/GLES 3 (Mesa) on this machine";
    GlVideoPipeline pipeline;
    ASSERT_TRUE(pipeline.ensure());
    for (int fmt : {AV_PIX_FMT_YUV420P, AV_PIX_FMT_YUVJ420P}) {
        // Both formats share one plane layout, so relabelling the frame is enough to have the same
        // samples read as full range; nothing is decoded again.
        f->format = fmt;
        ASSERT_TRUE(pipeline.drawFrame(f, f->width, f->height, f->width, f->height));
        const auto got = rgbOf(gl.read(), f->width, f->height);
        // No colour details are set on the context, so swscale uses its default BT.601 table, with
        // the range implied by the source format.
        SwsContext* sws = sws_getContext(f->width, f->height, static_cast<AVPixelFormat>(fmt), f->width, f->height,
                                         AV_PIX_FMT_RGB24, SWS_BILINEAR, nullptr, nullptr, nullptr);
        ASSERT_NE(sws, nullptr);
        std::vector<uint8_t> want(static_cast<size_t>(f->width) * f->height * 3);
        uint8_t* dst[1] = {want.data()};
        int dstStride[1] = {f->width * 3};
        sws_scale(sws, f->data, f->linesize, 0, f->height, dst, dstStride);
        sws_freeContext(sws);
        // With a peak of 255, 40 dB is a root mean square error of about 2.55 levels. An average
        // leaves room for chroma edges, where the two sides may interpolate differently.
        EXPECT_GE(rendertest::psnr(got, want), 40.0) << av_get_pix_fmt_name(static_cast<AVPixelFormat>(fmt));
    }
    pipeline.release();
    av_frame_free(&f);
}

// The HEVC Rext 4:4:4 fixture, CPU-decoded, through the 4:4:4 route, against
// the kernel's conversion of the source picture.
TEST(GlPipelineFixtureTest, HevcRext444WithinPsnr35OfTheSource) {
    const auto& fx = decodetest::fixture(decodetest::hevc444());
    AVFrame* f = decodeFirst(fx, AV_CODEC_ID_HEVC);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(f->format, AV_PIX_FMT_YUV444P);
    const int w = f->width, h = f->height;
    OffscreenGl gl(w, h);
    if (!gl.ok()) GTEST_SKIP() << "no surfaceless EGL/GLES 3 (Mesa) on this machine";
    GlVideoPipeline pipeline;
    ASSERT_TRUE(pipeline.ensure());
    ASSERT_TRUE(pipeline.drawFrame(f, w, h, w, h));
    const auto got = rgbOf(gl.read(), w, h);
    // Mirrors the rule for untagged 4:4:4, where size plays no part, so the reference and the draw
    // use the same row.
    const int space = f->colorspace == AVCOL_SPC_UNSPECIFIED ? AVCOL_SPC_BT709 : f->colorspace;
    const YuvCoefficients k = yuv444Coefficients(space, f->color_range == AVCOL_RANGE_JPEG);
    const uint8_t* src = fx.source.data();  // the first source picture, packed planes
    std::vector<uint8_t> want;
    want.reserve(got.size());
    const size_t plane = static_cast<size_t>(w) * h;
    // The source has no row padding: U starts one plane after Y and V two planes after, so one
    // index serves all three.
    for (size_t i = 0; i < plane; ++i) {
        const Rgba p = rendertest::kernelPixel(src[i], src[plane + i], src[2 * plane + i], k);
        want.insert(want.end(), {p.r, p.g, p.b});
    }
    // The reference is the picture before encoding, so coding loss counts as well as conversion
    // error. That is why the limit is lower: 35 dB is about 4.5 levels root mean square.
    EXPECT_GE(rendertest::psnr(got, want), 35.0);
    pipeline.release();
    av_frame_free(&f);
}

}  // namespace

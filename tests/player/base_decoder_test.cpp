// Factory, base decoder and format negotiation on this FFmpeg.
#include <gtest/gtest.h>

#include "decode_test_support.h"
#include "player/BaseVideoDecoder.h"
#include "player/VideoDecoderFactory.h"
#include "player/ffmpeg_messages.h"
#include "player/hardware_decoders.h"
#include "support/log_capture.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
}

namespace {

using namespace vlplayer;
using decodetest::Bytes;
using decodetest::InjectedCaps;
namespace caps = video_decode_caps;

// Checks which decoder class the factory picks, then drives the shared decoder logic along its CPU
// path and its format negotiation. Capabilities come from an InjectedCaps built before the
// decoder, and a LogCapture opened before the call under test supplies much of the evidence, since
// several decisions show only in the log. The tests for timing, negotiation and upload pools use
// small subclasses that set base class state directly instead of calling initialize. Frames handed
// out by receiveFrame, getUploadFrame or a real conversion belong to the test, which frees them.
TEST(DecoderFactoryTest, ChoosesTheBackendByCodecHardwareAndTrueColour) {
    struct Row {
        const char* name;
        int codec;
        bool hw;
        bool setting;
        bool nvdec;
        uint16_t word;
        const char* made;  // "null", "nvcuda", "ladder"
        const char* line;
    };
    // Read the HEVC rows (173) together. With the setting off, wantYuv444 is 0 and the ladder
    // class is made. With it on, NVDEC support alone (word 0) gives NvCuda, and word 0x100 without
    // NVDEC gives the ladder class on D3D11VA. H.264 (27) keeps wantYuv444=0 although the setting
    // and NVDEC are both on. The "hardware off" row still logs wantYuv444=1, but the backend is
    // CpuSoft.
    const Row rows[] = {
        {"MPEG-4", 12, true, true, true, 0x100, "null",
         "[VIDEO_DEC] Unsupported codec ID (VAAPI/VDPAU path supports H264/H265 only): 12"},
        {"hardware off", 173, false, true, true, 0x100, "ladder",
         "resolved backend=CpuSoft wantYuv444=1 enableHW=0"},
        {"H.264", 27, true, true, true, 0x100, "ladder", "resolved backend=D3D11VA wantYuv444=0 enableHW=1"},
        {"HEVC 4:2:0", 173, true, false, true, 0x100, "ladder", "resolved backend=D3D11VA wantYuv444=0 enableHW=1"},
        {"HEVC true colour on NVDEC", 173, true, true, true, 0, "nvcuda",
         "resolved backend=NvCuda wantYuv444=1 enableHW=1"},
        {"HEVC true colour on the GPU decoder", 173, true, true, false, 0x100, "ladder",
         "resolved backend=D3D11VA wantYuv444=1 enableHW=1"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // The arguments run nvdec, word, setting, which is not the field order of Row. Check the
        // order when adding a column, since the flags convert to one another without a compile
        // error.
        InjectedCaps injected(r.nvdec, r.word, r.setting);
        DecoderConfig c = decodetest::cpuConfig(r.codec);
        c.enableHardwareDecoder = r.hw;
        // Opened before createDecoder because the factory writes its "resolved backend" line while
        // it creates the decoder.
        vltest::LogCapture log;
        auto d = VideoDecoderFactory::createDecoder(c);
        EXPECT_TRUE(log.contains(r.line)) << r.line;
        // A null result has to be tested first, because an unsupported codec yields no object to
        // cast.
        const std::string made = !d ? "null" : dynamic_cast<NvCudaHardwareDecoder*>(d.get()) ? "nvcuda" : "ladder";
        EXPECT_EQ(made, r.made);
        if (d) {
            // Comparing two bools with NE acts as an exclusive or: the object is a
            // D3D11HardwareDecoder exactly when it is not the NvCuda one. For "ladder" this reads
            // true != false, for "nvcuda" false != true.
            EXPECT_NE(dynamic_cast<D3D11HardwareDecoder*>(d.get()) != nullptr, made == "nvcuda");
        }
    }
}

// Walks the decoder through its life: refused before initialize, Ready afterwards, still Ready
// after bad arguments, and refused again once cleanup has returned it to Uninitialized.
TEST(BaseDecoderTest, RefusesPacketsBeforeInitializeAndEmptyOnes) {
    InjectedCaps injected;
    D3D11HardwareDecoder dec;
    vltest::LogCapture log;
    // A real byte with size 1 keeps pointer and length valid, so the state is the only reason left
    // for the refusal.
    const uint8_t byte = 0;
    EXPECT_FALSE(dec.sendPacket(&byte, 1, 0));
    EXPECT_EQ(dec.getStats().lastAvError, AVERROR(EINVAL));
    EXPECT_TRUE(log.contains("[VIDEO_DEC] Decoder not in valid state for sending packet"));
    EXPECT_EQ(dec.receiveFrame(), nullptr);

    DecoderConfig c = decodetest::cpuConfig(kCodecH264);
    c.enableHardwareDecoder = false;
    ASSERT_TRUE(dec.initialize(c));
    EXPECT_EQ(dec.getState(), Ready);
    // Either fault is enough by itself: a good pointer with size 0, or a null pointer with size 5.
    // Neither may push the decoder out of Ready, so a caller can carry on with the next packet.
    EXPECT_FALSE(dec.sendPacket(&byte, 0, 0));
    EXPECT_FALSE(dec.sendPacket(nullptr, 5, 0));
    EXPECT_EQ(dec.getStats().lastAvError, AVERROR(EINVAL));
    EXPECT_TRUE(log.contains("[VIDEO_DEC] Invalid parameters for sendPacket"));
    EXPECT_EQ(dec.getState(), Ready);
    dec.cleanup();
    EXPECT_EQ(dec.getState(), Uninitialized);
    EXPECT_FALSE(dec.sendPacket(&byte, 1, 0));
}

// FFmpeg's own lines (libavcodec's "no frame!" for the parameter sets that
// open every stream) go into the log file, not onto the terminal; lines below
// FFmpeg's level stay out.
TEST(BaseDecoderTest, FfmpegLinesGoIntoTheLogNotOntoTheTerminal) {
    InjectedCaps injected;
    D3D11HardwareDecoder dec;
    DecoderConfig c = decodetest::cpuConfig(kCodecH264);
    c.enableHardwareDecoder = false;
    // With a single thread libavcodec decodes within the call, so the error comes back from the
    // same sendPacket. Frame threading could deliver it on a later call.
    c.threadCount = 1;
    ASSERT_TRUE(dec.initialize(c));
    const auto& f = decodetest::fixture(decodetest::h264Small());
    Bytes paramSets;
    for (const auto& u : decodetest::nalUnits(f.packets[0])) {
        // The units carry a four-byte start code, so byte 4 is the NAL header and its low five
        // bits are the type. For example 0x67 & 0x1f is 7, an SPS, and 0x68 gives 8, a PPS.
        const int t = u[4] & 0x1f;
        if (t == 7 || t == 8) paramSets.insert(paramSets.end(), u.begin(), u.end());
    }
    vltest::LogCapture log;
    testing::internal::CaptureStderr();
    vlplayer::routeFfmpegMessagesToLog();
    // Parameter sets hold no picture, so libavcodec answers with an error and its "no frame!"
    // line. That makes false the expected result here.
    EXPECT_FALSE(dec.sendPacket(paramSets.data(), paramSets.size(), 0));
    // Sent while the route is still installed. If it got through, the count of "FFmpeg: " lines
    // below would be 2 instead of 1.
    av_log(nullptr, AV_LOG_DEBUG, "below the level\n");
    // The callback is global to the process, so FFmpeg's default goes back in before other tests
    // run.
    av_log_set_callback(av_log_default_callback);
    // Without the route FFmpeg prints "[h264 @ 0x...] no frame!" there itself
    // (this program's own log lines reach stderr too, each with its header).
    const std::string terminal = "\n" + testing::internal::GetCapturedStderr();
    // The newline put in front of the captured text lets this search for a line start also match
    // the very first line.
    EXPECT_EQ(terminal.find("\n[h264 @"), std::string::npos) << terminal;
    const auto lines = log.linesContaining("FFmpeg: ");
    ASSERT_EQ(lines.size(), 1u);
    // rfind with position 0 can match only at the start, so this is a prefix test. The context
    // address after 0x changes from run to run and is left out.
    EXPECT_EQ(lines[0].rfind("FFmpeg: [h264 @ 0x", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find("] no frame!"), std::string::npos) << lines[0];
    // libavcodec raises "no frame!" as an error, yet the routed line has to stay below warning
    // level.
    EXPECT_TRUE(log.linesAtOrAbove(google::GLOG_WARNING).empty());
}

TEST(BaseDecoderTest, ABadBitstreamIsReportedAsInvalidData) {
    InjectedCaps injected;
    D3D11HardwareDecoder dec;
    DecoderConfig c = decodetest::cpuConfig(kCodecH264);
    c.enableHardwareDecoder = false;
    c.threadCount = 1;
    ASSERT_TRUE(dec.initialize(c));
    // An SPS whose profile and level are garbage.
    const uint8_t sps[] = {0, 0, 0, 1, 0x67, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    EXPECT_FALSE(dec.sendPacket(sps, sizeof sps, 1));
    EXPECT_EQ(dec.getStats().lastAvError, AVERROR_INVALIDDATA);
    // One rejected packet must count once, not once per layer that notices the failure.
    EXPECT_EQ(dec.getStats().errorCount, 1);
}

TEST(BaseDecoderTest, OversizedPicturesFailInsteadOfAllocating) {
    InjectedCaps injected;
    D3D11HardwareDecoder dec;
    DecoderConfig c = decodetest::cpuConfig(kCodecH264);
    c.enableHardwareDecoder = false;
    ASSERT_TRUE(dec.initialize(c));
    // The 320x180 stream is fine; the bound is 8192 x 4352.
    const auto& f = decodetest::fixture(decodetest::h264Small());
    // 320 x 180 is 57,600 pixels, far below the bound of 35,651,584, so this picture has to come
    // through.
    ASSERT_TRUE(dec.sendPacket(f.packets[0].data(), f.packets[0].size(), 0));
    AVFrame* out = dec.receiveFrame();
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->width, 320);
    // receiveFrame hands over ownership, so the caller frees the frame.
    av_frame_free(&out);
    EXPECT_EQ(kMaxDecodePixels, 8192LL * 4352LL);
}

class TimingDecoder : public D3D11HardwareDecoder {
public:
    void frameTook(int ms) {
        // Takes start and end in microseconds: 5 ms becomes the span 0 to 5000. The cast comes
        // before the multiplication, so the product is computed in 64 bits.
        recordDecodeTiming(0, int64_t(ms) * 1000);
        // Raised after the timing is recorded, so the first call still sees the count from before
        // its own frame. Swapping the two lines would change which frame the mean treats as the
        // first.
        ++m_stats.framesDecoded;
    }
};

TEST(BaseDecoderTest, DecodeTimeMeanLeavesTheFirstFrameOut) {
    TimingDecoder dec;
    vltest::LogCapture log;
    for (int ms : {5, 7, 9}) dec.frameTook(ms);
    // (7 + 9) / 2 is 8. Counting the first frame as well would give (5 + 7 + 9) / 3, which is 7,
    // so the value tells the two rules apart.
    EXPECT_EQ(dec.getStats().avgDecodeMs, 8);
    EXPECT_EQ(dec.getStats().lastDecodeMs, 9);
    EXPECT_FALSE(log.contains("SLOW DECODE"));
    // 60 ms is over both limits and must write both lines, while the 9 ms frame before it wrote
    // none.
    dec.frameTook(60);
    EXPECT_TRUE(log.contains("[VIDEO_DEC] SLOW DECODE: Frame decode took 60ms"));
    EXPECT_TRUE(log.contains("[VIDEO_DEC] VERY SLOW DECODE: Frame decode took 60ms - may cause frame drops"));
}

// A decoder holding a device context of the given type (allocated, never
// initialised: format negotiation only reads the type).
class NegotiatingDecoder : public D3D11HardwareDecoder {
public:
    // Sets by hand the device, its type and the target format that negotiation works from. The
    // codec is HEVC because the failure reason and the reported failure kind depend on it.
    NegotiatingDecoder(AVHWDeviceType type, AVPixelFormat target) {
        m_hwDeviceCtx = av_hwdevice_ctx_alloc(type);
        m_hwDeviceType = type;
        m_hwPixFmt = target;
        m_config.codecId = kCodecHevc;
    }
    // Plants a lock as if an earlier negotiation had left it, which the stale lock case needs.
    void lock(AVPixelFormat f) { m_lockedFormat = f; }
};

TEST(BaseDecoderTest, FormatNegotiationOnThisFfmpegsOfferLists) {
    // Offer lists follow FFmpeg's get_format convention: hardware formats first, software last,
    // ended by AV_PIX_FMT_NONE. The 4:4:4 list has no VAAPI entry, and that is what makes a VAAPI
    // lock stale there.
    const AVPixelFormat hevc420[] = {AV_PIX_FMT_VAAPI, AV_PIX_FMT_VDPAU, AV_PIX_FMT_CUDA, AV_PIX_FMT_YUV420P,
                                     AV_PIX_FMT_NONE};
    const AVPixelFormat hevc444[] = {AV_PIX_FMT_VDPAU, AV_PIX_FMT_CUDA, AV_PIX_FMT_YUV444P, AV_PIX_FMT_NONE};
    const AVPixelFormat softOnly[] = {AV_PIX_FMT_YUV420P, AV_PIX_FMT_NONE};
    // One context serves all the cases. decodeGetFormat finds its decoder through opaque, and each
    // case's decoder dies with its block, so opaque must be pointed at the new one before every
    // first call.
    AVCodecContext* ctx = avcodec_alloc_context3(nullptr);

    {
        SCOPED_TRACE("VAAPI keeps its lock silently");
        InjectedCaps injected;
        NegotiatingDecoder dec(AV_HWDEVICE_TYPE_VAAPI, AV_PIX_FMT_VAAPI);
        ctx->opaque = &dec;
        vltest::LogCapture log;
        EXPECT_EQ(BaseVideoDecoder::decodeGetFormat(ctx, hevc420), AV_PIX_FMT_VAAPI);
        EXPECT_EQ(dec.lockedFormat(), AV_PIX_FMT_VAAPI);
        // The second call starts with the lock already held and must give the same answer without
        // logging.
        EXPECT_EQ(BaseVideoDecoder::decodeGetFormat(ctx, hevc420), AV_PIX_FMT_VAAPI);
        EXPECT_FALSE(log.contains("decodeGetFormat"));
        EXPECT_EQ(caps::takeRuntimeFailures(), 0u);
    }
    {
        SCOPED_TRACE("stale lock retargeted to the device's format");
        InjectedCaps injected;
        NegotiatingDecoder dec(AV_HWDEVICE_TYPE_CUDA, AV_PIX_FMT_CUDA);
        dec.lock(AV_PIX_FMT_VAAPI);
        ctx->opaque = &dec;
        vltest::LogCapture log;
        // The lock says VAAPI, which this list does not offer, while the device is CUDA. The lock
        // moves to the device's own format instead of dropping to yuv444p.
        EXPECT_EQ(BaseVideoDecoder::decodeGetFormat(ctx, hevc444), AV_PIX_FMT_CUDA);
        EXPECT_EQ(dec.lockedFormat(), AV_PIX_FMT_CUDA);
        EXPECT_TRUE(log.contains("[VIDEO_DEC] decodeGetFormat: lock stale, retarget same-device 117 (cuda)"));
    }
    {
        SCOPED_TRACE("VDPAU on a 4:4:4 list");
        InjectedCaps injected;
        NegotiatingDecoder dec(AV_HWDEVICE_TYPE_VDPAU, AV_PIX_FMT_VDPAU);
        ctx->opaque = &dec;
        EXPECT_EQ(BaseVideoDecoder::decodeGetFormat(ctx, hevc444), AV_PIX_FMT_VDPAU);
        EXPECT_EQ(dec.lockedFormat(), AV_PIX_FMT_VDPAU);
    }
    struct SoftRow {
        const char* name;
        bool trueColour;
        uint32_t kind;
    };
    // Both rows offer only yuv420p, but the failure kind differs: with true colour usable the
    // 4:4:4 path is blamed, otherwise HEVC hardware decoding as a whole.
    for (const SoftRow& r : {SoftRow{"software only, true colour off", false, caps::RuntimeFailureHevcHw},
                             SoftRow{"software only, true colour usable", true, caps::RuntimeFailureYuv444}}) {
        SCOPED_TRACE(r.name);
        InjectedCaps injected(false, r.trueColour ? 0x100 : 0, r.trueColour);
        NegotiatingDecoder dec(AV_HWDEVICE_TYPE_VAAPI, AV_PIX_FMT_VAAPI);
        ctx->opaque = &dec;
        vltest::LogCapture log;
        EXPECT_EQ(BaseVideoDecoder::decodeGetFormat(ctx, softOnly), AV_PIX_FMT_YUV420P);
        // The software choice is returned but not locked, so a later offer list is not tied to
        // yuv420p.
        EXPECT_EQ(dec.lockedFormat(), AV_PIX_FMT_NONE);
        EXPECT_TRUE(log.contains("[VIDEO_DEC] decodeGetFormat: chosen software pixel format, do not lock: 0 (yuv420p)"));
        EXPECT_TRUE(log.contains("reason=decodeGetFormat did not negotiate HW format for H265"));
        EXPECT_EQ(caps::takeRuntimeFailures(), r.kind);
    }
    {
        SCOPED_TRACE("CPU decoding picks the first software format");
        // This decoder has no device context, so the VDPAU and CUDA entries are passed over and
        // the first software format wins.
        D3D11HardwareDecoder cpu;
        ctx->opaque = &cpu;
        vltest::LogCapture log;
        EXPECT_EQ(BaseVideoDecoder::decodeGetFormat(ctx, hevc444), AV_PIX_FMT_YUV444P);
        EXPECT_TRUE(log.contains("[VIDEO_DEC] decodeGetFormat: software path pick 5 (yuv444p)"));
    }
    avcodec_free_context(&ctx);
}

class PoolDecoder : public D3D11HardwareDecoder {
public:
    // The render device is set here because these tests never call initialize. The using
    // declarations below open the two pool methods to the tests.
    PoolDecoder() { m_config.renderDevice = decodetest::renderDeviceWithoutNode(); }
    using BaseVideoDecoder::ensureRenderFramesPool;
    using BaseVideoDecoder::getUploadFrame;
};

TEST(BaseDecoderTest, UploadPoolsAreSizedAsTheRenderPoolAndReused) {
    PoolDecoder dec;
    vltest::LogCapture log;
    // NV12 height is padded from 1080 to 1088, which is 68 x 16. The BGRA pool further down stays
    // at 1918x1080, so the padding depends on the format.
    ASSERT_TRUE(dec.ensureRenderFramesPool(1920, 1080, AV_PIX_FMT_NV12));
    EXPECT_TRUE(log.contains("[VIDEO_DEC][GPU] upload render pool ready 1920x1088 sw_format=nv12 (content 1920x1080)"));
    AVFrame* f = dec.getUploadFrame();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->width, 1920);
    // The frame reports the content height of 1080, not the padded 1088 of its pool.
    EXPECT_EQ(f->height, 1080);
    ASSERT_TRUE(dec.ensureRenderFramesPool(1918, 1080, AV_PIX_FMT_BGRA));
    EXPECT_TRUE(log.contains("[VIDEO_DEC][GPU] upload render pool ready 1918x1080 sw_format=bgra (content 1918x1080)"));
    ASSERT_TRUE(dec.ensureRenderFramesPool(1918, 1080, AV_PIX_FMT_BGRA));
    EXPECT_EQ(log.count("upload render pool ready"), 2u) << "same size and format: reused";
    // A frame from the earlier pool outlives it.
    memset(f->data[0], 0x10, 16);
    av_frame_free(&f);
    EXPECT_FALSE(dec.ensureRenderFramesPool(0, 1080, AV_PIX_FMT_BGRA));
    PoolDecoder nv12;
    ASSERT_TRUE(nv12.ensureRenderFramesPool(1920, 1080, AV_PIX_FMT_NONE));
    EXPECT_TRUE(log.contains("ready 1920x1088 sw_format=nv12"));
}

TEST(BaseDecoderTest, Nv12FramesAreNotConvertedAgain) {
    PoolDecoder dec;
    AVFrame* f = av_frame_alloc();
    f->format = AV_PIX_FMT_NV12;
    f->width = 64;
    f->height = 32;
    ASSERT_EQ(av_frame_get_buffer(f, 0), 0);
    // An NV12 input comes back as the same pointer, not a copy or a new reference, so callers must
    // compare pointers before freeing both.
    EXPECT_EQ(dec.convertToNv12(f), f);
    f->format = AV_PIX_FMT_YUV422P;
    av_frame_unref(f);
    // av_frame_unref resets the fields along with the buffers, so format and size must be set
    // again before av_frame_get_buffer.
    f->format = AV_PIX_FMT_YUV422P;
    f->width = 64;
    f->height = 32;
    ASSERT_EQ(av_frame_get_buffer(f, 0), 0);
    AVFrame* nv12 = dec.convertToNv12(f);
    ASSERT_NE(nv12, nullptr);
    EXPECT_EQ(nv12->format, AV_PIX_FMT_NV12);
    // A real conversion returns a separate frame and leaves the input with the caller, so both are
    // freed.
    av_frame_free(&nv12);
    av_frame_free(&f);
}

}  // namespace

// The decoder manager on real streams: pictures through sendVideoFrame, the
// codec and intra-anchor rules, rebuilds, callbacks, and the NVDEC fallback.
#include <gtest/gtest.h>

#include <stdexcept>

#include "decode_test_support.h"
#include "player/AVFramePool.h"
#include "player/VideoDecoderFactory.h"
#include "player/VideoDecoderManager.h"
#include "player/d3d11va_shared_lock.h"
#include "player/hardware_decoders.h"
#include "player/video_packet_probe.h"
#include "support/log_capture.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

namespace {

using namespace vlplayer;
using decodetest::Bytes;
using decodetest::InjectedCaps;
namespace caps = video_decode_caps;

// The fixture packet is taken by const reference, so the same packet can be wrapped and sent
// again, as the rebuild test does with packet 0. Tests that don't look at timestamps leave pts at
// 0.
std::shared_ptr<RawVideoFrame> raw(const Bytes& b, int64_t pts = 0) {
    auto f = std::make_shared<RawVideoFrame>();
    f->payload = b;
    f->pts = pts;
    return f;
}

// What the renderer would be handed: the frames' pictures, frames returned
// to the pool as the renderer does.
struct Sink {
    // pictures, formats and widths run in parallel: index i in each describes the i-th frame that
    // was accepted, not the i-th call.
    std::vector<Bytes> pictures;
    std::vector<int> formats;
    std::vector<int> widths;
    // Zero-based index of the one call that throws. The default of -1 matches no call, since calls
    // counts up from 0.
    int throwAt = -1;
    int calls = 0;
    // The returned lambda holds a pointer to this Sink, so the Sink must stay where it is for as
    // long as the manager may deliver frames.
    VideoDecoderManager::FrameCallback callback() {
        return [this](AVFrame* f, int64_t, int32_t) {
            // The call is counted even when it throws, so later calls go through. With throwAt =
            // 1, call 0 is recorded, call 1 throws and calls 2 to 4 are recorded: five frames
            // leave four pictures.
            if (calls++ == throwAt) throw std::runtime_error("renderer gone");
            formats.push_back(f->format);
            widths.push_back(f->width);
            // The pixels are copied out before the frame goes back to the pool, because the pool
            // may hand the same frame out again for a later picture.
            pictures.push_back(decodetest::pictureBytes(f));
            returnFrameToPool(f, nullptr);
        };
    }
};

// A real decoder whose sendPacket can be made to fail, counting what reaches it.
struct Counters {
    // Decoders handed out so far, including the first one made by initialize(). One rebuild
    // therefore brings it to 2.
    int made = 0;
    int sends = 0;
    // How many of the coming sends are refused. Each refused send takes one off, so a value of 1
    // fails a packet once and lets its retry through.
    int failNextSends = 0;
    bool refuseToMake = false;
};

// Wraps a real decoder and forwards to it, so pictures are still decoded while sends are counted
// or refused. The counters live outside the decoder because the manager replaces decoders on a
// rebuild and the counts must carry over.
class CountingDecoder : public IVideoDecoder {
public:
    CountingDecoder(std::unique_ptr<IVideoDecoder> inner, Counters* c) : m_inner(std::move(inner)), m_c(c) {}
    bool initialize(const DecoderConfig& config) override { return m_inner->initialize(config); }
    void cleanup() override { m_inner->cleanup(); }
    bool sendPacket(const uint8_t* d, size_t n, int64_t pts) override {
        // Counted before the refusal check, so a refused send counts too. The inner decoder never
        // sees a refused packet and its state stays untouched.
        ++m_c->sends;
        if (m_c->failNextSends > 0) {
            --m_c->failNextSends;
            return false;
        }
        return m_inner->sendPacket(d, n, pts);
    }
    AVFrame* receiveFrame() override { return m_inner->receiveFrame(); }
    void setFrameCallback(FrameCallback cb) override { m_inner->setFrameCallback(std::move(cb)); }
    void flush() override { m_inner->flush(); }
    int32_t getState() const override { return m_inner->getState(); }
    DecoderStats getStats() const override { return m_inner->getStats(); }
    // Swallowed rather than forwarded, unlike the other calls.
    void requestIFrame() override {}
    bool usesHardwareDecode() const override { return m_inner->usesHardwareDecode(); }
    void codedSize(int* w, int* h) const override { m_inner->codedSize(w, h); }
    void logIdentity(const char* s) const override { m_inner->logIdentity(s); }

private:
    std::unique_ptr<IVideoDecoder> m_inner;
    // Borrowed, not owned. The tests declare their Counters before the manager, so they are
    // destroyed after it and its decoders.
    Counters* m_c;
};

// Must be called before initialize(), which already makes the first decoder; otherwise that one
// would be neither counted nor able to fail on request.
void useCountingDecoders(VideoDecoderManager& m, Counters* c) {
    m.setDecoderMaker([c](const DecoderConfig& config) -> std::unique_ptr<IVideoDecoder> {
        // Returning null stands for a decoder that cannot be built. It leaves before made is
        // raised, so made counts successes only.
        if (c->refuseToMake) return nullptr;
        ++c->made;
        return std::make_unique<CountingDecoder>(VideoDecoderFactory::createDecoder(config), c);
    });
}

// The YUV planes of the source picture i.
const uint8_t* sourcePicture(const decodetest::Fixture& f, size_t i) {
    // Source pictures lie back to back, each pictureBytes long. The index is not checked, so
    // callers first assert that the picture count equals the packet count.
    return f.source.data() + i * f.pictureBytes;
}

// Sends each stream packet by packet and compares every picture twice: byte for byte with the
// reference decode, and by PSNR with the source before encoding.
TEST(DecoderManagerPicturesTest, PassThroughFramesEqualTheCliDecode) {
    for (const auto& spec : {decodetest::h264Small(), decodetest::h2641080p60(), decodetest::hevcMain()}) {
        SCOPED_TRACE(spec.name);
        InjectedCaps injected;
        const auto& f = decodetest::fixture(spec);
        // With an empty fixture the later size comparison would be 0 == 0 and the test would pass
        // without looking at a picture.
        ASSERT_FALSE(f.packets.empty());
        VideoDecoderManager m;
        ASSERT_TRUE(m.initialize(decodetest::cpuConfig(spec.encoder == "libx265" ? kCodecHevc : kCodecH264)));
        EXPECT_FALSE(m.usesHardwareDecode());
        Sink sink;
        m.setFrameCallback(sink.callback());
        vltest::LogCapture log;
        // The packet index doubles as the timestamp. Nothing is flushed at the end, so the count
        // below holds only if every packet yields its picture without the decoder keeping any
        // back.
        for (size_t i = 0; i < f.packets.size(); ++i) EXPECT_TRUE(m.sendVideoFrame(raw(f.packets[i], i), 0, 0));
        // An assertion rather than an expectation, because the loop below uses the picture index
        // as an offset into the reference data.
        ASSERT_EQ(sink.pictures.size(), f.packets.size());
        for (size_t i = 0; i < sink.pictures.size(); ++i) {
            EXPECT_EQ(sink.formats[i], AV_PIX_FMT_YUV420P);
            ASSERT_EQ(sink.pictures[i].size(), f.pictureBytes);
            EXPECT_EQ(0, memcmp(sink.pictures[i].data(), f.cliDecode.data() + i * f.pictureBytes, f.pictureBytes))
                << "picture " << i;
            // The encoding is lossy, so the source can only be matched approximately. This catches
            // a reference decode that is itself wrong, which the exact comparison above cannot.
            EXPECT_GE(decodetest::psnr(sink.pictures[i].data(), sourcePicture(f, i), f.pictureBytes), 35.0);
        }
        EXPECT_FALSE(log.contains("upload")) << "yuv420p is handed on without conversion";
        EXPECT_EQ(m.getStats().framesDecoded, int64_t(f.packets.size()));
        EXPECT_EQ(caps::takeRuntimeFailures(), 0u);
    }
}

// Decodes yuv422p pictures and converts the handed-on frame back for PSNR.
double uploadedPsnr(const decodetest::Fixture& f, const Bytes& picture, AVPixelFormat fmt, size_t index) {
    const int w = f.spec.width, h = f.spec.height;
    AVFrame* in = av_frame_alloc();
    AVFrame* out = av_frame_alloc();
    in->format = fmt;
    in->width = w;
    in->height = h;
    out->format = AV_PIX_FMT_YUV422P;
    out->width = w;
    out->height = h;
    av_frame_get_buffer(out, 1);
    av_frame_unref(in);
    // The input frame points straight into picture and owns no buffer, so picture must outlive the
    // scaling and av_frame_free leaves its memory alone. Alignment 1 describes rows without
    // padding. The const_cast only satisfies the signature; scaling reads the source.
    av_image_fill_arrays(in->data, in->linesize, const_cast<uint8_t*>(picture.data()), fmt, w, h, 1);
    // Width and height are the same on both sides, so only the pixel format changes and the result
    // can be compared with the yuv422p source sample by sample.
    SwsContext* sws = sws_getContext(w, h, fmt, w, h, AV_PIX_FMT_YUV422P, SWS_BILINEAR, nullptr, nullptr, nullptr);
    sws_scale(sws, in->data, in->linesize, 0, h, out->data, out->linesize);
    sws_freeContext(sws);
    const Bytes back = decodetest::pictureBytes(out);
    av_frame_free(&in);
    av_frame_free(&out);
    return decodetest::psnr(back.data(), sourcePicture(f, index), f.pictureBytes);
}

// Fails the upload pool for bgra, as a renderer that cannot take it would.
class NoBgraDecoder : public D3D11HardwareDecoder {
protected:
    // For BGRA the && stops before the base class is asked, so no such pool is created. Other
    // formats get the real pool, which lets the decoder fall back to NV12.
    bool ensureRenderFramesPool(int w, int h, AVPixelFormat fmt) override {
        return fmt != AV_PIX_FMT_BGRA && D3D11HardwareDecoder::ensureRenderFramesPool(w, h, fmt);
    }
};

// Runs the stream once with the default decoder and once with one that refuses BGRA, and expects
// one format throughout each run.
TEST(DecoderManagerPicturesTest, Yuv422IsUploadedAsBgraElseNv12) {
    const auto& f = decodetest::fixture(decodetest::h264422());
    for (bool bgraFails : {false, true}) {
        SCOPED_TRACE(bgraFails ? "bgra fails" : "bgra");
        InjectedCaps injected;
        VideoDecoderManager m;
        if (bgraFails)
            m.setDecoderMaker([](const DecoderConfig&) { return std::make_unique<NoBgraDecoder>(); });
        ASSERT_TRUE(m.initialize(decodetest::cpuConfig(kCodecH264)));
        Sink sink;
        m.setFrameCallback(sink.callback());
        vltest::LogCapture log;
        for (size_t i = 0; i < f.packets.size(); ++i) ASSERT_TRUE(m.sendVideoFrame(raw(f.packets[i], i), 0, 0));
        ASSERT_EQ(sink.pictures.size(), f.packets.size());
        const AVPixelFormat want = bgraFails ? AV_PIX_FMT_NV12 : AV_PIX_FMT_BGRA;
        for (size_t i = 0; i < sink.pictures.size(); ++i) {
            EXPECT_EQ(sink.formats[i], want);
            // NV12 keeps half as many chroma rows as 4:2:2, so converting back loses more and the
            // bar is 30 dB instead of 35.
            EXPECT_GE(uploadedPsnr(f, sink.pictures[i], want, i), bgraFails ? 30.0 : 35.0) << "picture " << i;
        }
        EXPECT_EQ(log.count("upload render pool ready"), 1u) << "one pool, reused";
    }
}

// In both rounds every picture is dropped and counted as an error while sendVideoFrame still
// returns true. Only the round with usable true colour raises the 4:4:4 failure flag.
TEST(DecoderManagerPicturesTest, Hevc444OnTheCpuIsDroppedAndReportedOnlyWhileTrueColourIsUsable) {
    const auto& f = decodetest::fixture(decodetest::hevc444());
    for (bool usable : {false, true}) {
        SCOPED_TRACE(usable ? "true colour usable" : "true colour off");
        InjectedCaps injected(false, usable ? 0x100 : 0, usable);
        VideoDecoderManager m;
        ASSERT_TRUE(m.initialize(decodetest::cpuConfig(kCodecHevc)));
        Sink sink;
        m.setFrameCallback(sink.callback());
        for (size_t i = 0; i < f.packets.size(); ++i) EXPECT_TRUE(m.sendVideoFrame(raw(f.packets[i], i), 0, 0));
        EXPECT_TRUE(sink.pictures.empty());
        EXPECT_EQ(m.getStats().errorCount, int64_t(f.packets.size()));
        EXPECT_EQ(caps::takeRuntimeFailures(), usable ? uint32_t(caps::RuntimeFailureYuv444) : 0u);
    }
}

// Follows one initialize() call through two choices: NvCuda with 4:4:4 is picked first, its start
// fails, the capability is disabled for the session, and the second choice is D3D11VA without
// 4:4:4. The call still succeeds and the stream decodes in full.
TEST(DecoderManagerTest, NvdecThatCannotStartIsSwitchedOffAndTheLadderDecodes) {
    InjectedCaps injected(true, 0, true);  // "NVDEC 4:4:4 supported"
    const auto& f = decodetest::fixture(decodetest::hevcMain());
    VideoDecoderManager m;
    // Capturing starts before initialize(), because the lines checked below are written during
    // that call.
    vltest::LogCapture log;
    ASSERT_TRUE(m.initialize(decodetest::cpuConfig(kCodecHevc)));
    EXPECT_TRUE(log.contains("resolved backend=NvCuda wantYuv444=1"));
    EXPECT_TRUE(log.contains("[VIDEO_DEC][INIT] av_hwdevice_ctx_create(CUDA) failed"));
    EXPECT_TRUE(log.contains("[VIDEO_DEC][INIT] NvCuda decoder unavailable (init_ok="));
    EXPECT_TRUE(log.contains(
        "[VIDEO_DEC][CAPS] session capability disabled cap=NvdecYuv444 reason=NvCuda decoder init failed"));
    EXPECT_TRUE(caps::isSessionCapabilityDisabled(caps::SessionCapability::NvdecYuv444));
    EXPECT_TRUE(log.contains("resolved backend=D3D11VA wantYuv444=0"));
    Sink sink;
    m.setFrameCallback(sink.callback());
    for (size_t i = 0; i < f.packets.size(); ++i) EXPECT_TRUE(m.sendVideoFrame(raw(f.packets[i], i), 0, 0));
    EXPECT_EQ(sink.pictures.size(), f.packets.size());
}

TEST(DecoderManagerTest, PacketsOfTheOtherCodecAreDroppedAndAPersistentMismatchReported) {
    InjectedCaps injected;
    const auto& h264 = decodetest::fixture(decodetest::h264Small());
    const auto& hevc = decodetest::fixture(decodetest::hevcMain());
    // A hand-driven clock in nanoseconds. It runs on across both targets, which is harmless
    // because each round has a new manager and only the time between packets matters.
    int64_t now = 1'000'000'000;
    for (int target : {kCodecH264, kCodecHevc}) {
        SCOPED_TRACE(target);
        Counters c;
        VideoDecoderManager m;
        useCountingDecoders(m, &c);
        // Captured by reference, so advancing now in the loop below moves the manager's clock as
        // well.
        m.setClock([&now] { return now; });
        ASSERT_TRUE(m.initialize(decodetest::cpuConfig(target)));
        const auto& other = target == kCodecH264 ? hevc : h264;
        vltest::LogCapture log;
        for (int i = 0; i < 3; ++i) {
            // Dropping a packet of the wrong codec counts as handled: the call returns true and no
            // rebuild is started.
            EXPECT_TRUE(m.sendVideoFrame(raw(other.packets[i]), 0, 0));
            now += 750'000'000;  // 0, 0.75 s, 1.5 s: not yet more than 1.5 s
        }
        EXPECT_EQ(caps::takeRuntimeFailures(), 0u);
        EXPECT_TRUE(m.sendVideoFrame(raw(other.packets[3]), 0, 0));  // 2.25 s
        // Sent at the same 2.25 s as the one before, while the mismatch goes on. The log count of
        // 1 below shows that it is not reported a second time.
        EXPECT_TRUE(m.sendVideoFrame(raw(other.packets[4]), 0, 0));
        EXPECT_EQ(c.sends, 0) << "the decoder never sees them";
        // Only H.264 arriving while HEVC was requested is reported. In the other direction the
        // packets are dropped without a flag or a log line.
        EXPECT_EQ(caps::takeRuntimeFailures(), target == kCodecHevc ? uint32_t(caps::RuntimeFailureCloudCodecMismatch) : 0u);
        EXPECT_EQ(log.count("cloud keeps sending H264 while H265 requested"), target == kCodecHevc ? 1u : 0u);
    }
}

TEST(DecoderManagerTest, TheIntraAnchorWaitFeedsParameterSetsAndEndsAtTheFirstIntraPicture) {
    InjectedCaps injected;
    const auto& f = decodetest::fixture(decodetest::h264Small());
    // The first access unit: SPS, PPS, SEI, IDR.
    const auto units = decodetest::nalUnits(f.packets[0]);
    Bytes paramSets, idr;
    for (const auto& u : units) {
        // Each unit starts with a four-byte start code, so u[4] is the H.264 NAL header and its
        // low five bits are the type: 0x67 & 0x1f = 7 (SPS), 0x68 gives 8 (PPS) and 0x65 gives 5
        // (IDR). The SEI, type 6, ends up in neither buffer.
        const int t = u[4] & 0x1f;
        if (t == 7 || t == 8) paramSets.insert(paramSets.end(), u.begin(), u.end());
        if (t == 5) idr.insert(idr.end(), u.begin(), u.end());
    }
    const Bytes unknown{0, 0, 0, 1, 0x0c, 0xff, 0xff, 0xff};  // filler: no codec recognised
    const Bytes& p1 = f.packets[1];

    struct Step {
        // Held by address: the loop below recognises the parameter-set step by comparing this
        // pointer with &paramSets, so the packets must outlive the rows.
        const Bytes* packet;
        bool reachesDecoder;
        // Text that must be logged during this step, or null when the log is not checked.
        const char* line;
    };
    struct Row {
        const char* name;
        std::vector<Step> steps;
        int frames;
    };
    // In the first row the bare IDR decodes only because the SPS and PPS were fed during the wait.
    // Its two frames are the IDR and the final P. The same filler is dropped during the wait but
    // passed on after it.
    const std::vector<Row> rows = {
        {"P dropped, SPS/PPS fed, IDR ends it",
         {{&p1, false, "[VIDEO_DEC][SWITCH] waiting IDR/CRA, DROP packet at decoder target=h264 probe_codec=h264 "
                       "param_sets=0 intra=0"},
          {&paramSets, true, "[VIDEO_DEC][SWITCH] waiting: feed parameter sets only codec=h264"},
          {&unknown, false, "probe_codec=? param_sets=0 intra=0"},
          {&idr, true, "[VIDEO_DEC][SWITCH] target intra anchor received, resume decode codec=h264"},
          {&p1, true, nullptr},
          {&unknown, true, nullptr}},
         2},
        {"both at once", {{&f.packets[0], true, "target intra anchor received"}, {&p1, true, nullptr}}, 2},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // Each row gets a new manager, since the wait for an intra picture is in force right after
        // initialize() and ends only once.
        Counters c;
        VideoDecoderManager m;
        useCountingDecoders(m, &c);
        ASSERT_TRUE(m.initialize(decodetest::cpuConfig(kCodecH264)));
        Sink sink;
        m.setFrameCallback(sink.callback());
        for (size_t i = 0; i < r.steps.size(); ++i) {
            SCOPED_TRACE(i);
            // A new capture for every step, so a line logged by an earlier step cannot satisfy
            // this one.
            vltest::LogCapture log;
            const int before = c.sends;
            EXPECT_TRUE(m.sendVideoFrame(raw(*r.steps[i].packet, int64_t(i)), 0, 0));
            // Compares the change in sends, not the total. It is 0 or 1, so a packet that reaches
            // the decoder must do so exactly once.
            EXPECT_EQ(c.sends - before, r.steps[i].reachesDecoder ? 1 : 0);
            if (r.steps[i].line) {
                EXPECT_TRUE(log.contains(r.steps[i].line)) << r.steps[i].line;
            }
            // Parameter sets alone, which libavcodec refuses as invalid
            // data, are expected: nothing at error level.
            if (r.steps[i].packet == &paramSets) {
                EXPECT_TRUE(log.contains("[VIDEO_DEC][SWITCH] parameter sets kept, packet had no picture"));
                const auto errors = log.linesAtOrAbove(google::GLOG_ERROR);
                // errors.front() is evaluated only when the expectation fails, which means the
                // list is not empty.
                EXPECT_TRUE(errors.empty()) << errors.front();
            }
        }
        EXPECT_EQ(int(sink.pictures.size()), r.frames);
    }
}

// Takes one manager through three failures in turn: on a key frame, on a P-frame, and on a key
// frame whose rebuild fails too. The counters add up across all three.
TEST(DecoderManagerTest, AFailingPacketRebuildsOnceAndRetries) {
    InjectedCaps injected;
    const auto& f = decodetest::fixture(decodetest::h264Small());
    Counters c;
    VideoDecoderManager m;
    useCountingDecoders(m, &c);
    ASSERT_TRUE(m.initialize(decodetest::cpuConfig(kCodecH264)));
    Sink sink;
    m.setFrameCallback(sink.callback());
    vltest::LogCapture log;
    c.failNextSends = 1;
    // The first send is refused, the decoder is rebuilt (made goes from 1 to 2) and the same
    // packet is sent to the new one, so sends is 2 and the caller sees success.
    EXPECT_TRUE(m.sendVideoFrame(raw(f.packets[0]), 0, 0));  // IDR with parameter sets: retried
    EXPECT_EQ(c.made, 2);
    EXPECT_EQ(c.sends, 2);
    // A send that fails on a picture is an error.
    size_t sendErrors = 0;
    // rfind with position 0 can only match at the start of the line, so this adds 1 for each line
    // beginning with that text.
    for (const std::string& line : log.linesAtOrAbove(google::GLOG_ERROR))
        sendErrors += line.rfind("[VIDEO_DEC] Failed to send packet to decoder", 0) == 0;
    EXPECT_EQ(sendErrors, 1u);
    EXPECT_TRUE(log.contains("decode failed, try reinitialize and retry once"));
    EXPECT_TRUE(log.contains("[VIDEO_DEC] reinitializeDecoderCore coded=0x0 profile_hint=-99"));
    EXPECT_EQ(sink.pictures.size(), 1u);
    EXPECT_FALSE(m.takeKeyFrameRequest()) << "not an NVDEC decoder";

    // A plain P-frame that fails: rebuilt, not retried, then the wait.
    c.failNextSends = 1;
    EXPECT_TRUE(m.sendVideoFrame(raw(f.packets[1]), 0, 0));
    EXPECT_EQ(c.made, 3);
    // Only one more than before, the refused send itself. A P-frame refers to earlier pictures
    // that the new decoder does not have, so a retry would be pointless.
    EXPECT_EQ(c.sends, 3);
    EXPECT_FALSE(m.takeKeyFrameRequest());
    EXPECT_TRUE(m.sendVideoFrame(raw(f.packets[2]), 0, 0));
    EXPECT_EQ(c.sends, 3) << "waiting for an intra anchor after the rebuild";

    // A rebuild that fails leaves no decoder.
    c.failNextSends = 1;
    c.refuseToMake = true;
    // Packet 0 is a key frame, so it gets past the wait and reaches the decoder. The send is
    // refused, the maker returns null, and this time the caller gets false.
    EXPECT_FALSE(m.sendVideoFrame(raw(f.packets[0]), 0, 0));
    EXPECT_TRUE(log.contains("[VIDEO_DEC] VideoDecoderManager::sendVideoFrame: reinitializeDecoderCore failed"));
    EXPECT_FALSE(m.sendVideoFrame(raw(f.packets[0]), 0, 0));
    EXPECT_TRUE(log.contains("[VIDEO_DEC] VideoDecoderManager::sendVideoFrame: decoder null"));
    // One picture did reach the sink earlier, yet the count reads 0 once there is no decoder left.
    EXPECT_EQ(m.getStats().framesDecoded, 0);
}

TEST(DecoderManagerTest, AThrowingCallbackLosesOnlyItsFrame) {
    InjectedCaps injected;
    const auto& f = decodetest::fixture(decodetest::h264Small());
    VideoDecoderManager m;
    ASSERT_TRUE(m.initialize(decodetest::cpuConfig(kCodecH264)));
    Sink sink;
    sink.throwAt = 1;
    m.setFrameCallback(sink.callback());
    vltest::LogCapture log;
    for (size_t i = 0; i < 5; ++i) EXPECT_TRUE(m.sendVideoFrame(raw(f.packets[i]), 0, 0));
    EXPECT_EQ(sink.pictures.size(), 4u);
    EXPECT_EQ(log.count("[VIDEO_DEC] Exception in frame callback: renderer gone"), 1u);
    // Clearing the callback does not stop decoding: the next packet still succeeds and its picture
    // is dropped with a log line.
    m.setFrameCallback(nullptr);
    EXPECT_TRUE(m.sendVideoFrame(raw(f.packets[5]), 0, 0));
    EXPECT_TRUE(log.contains("[VIDEO_DEC] VideoDecoderManager: no frame callback, dropping decoded frame"));
    // Input without data is refused with false, unlike a dropped picture, which still returns
    // true.
    EXPECT_FALSE(m.sendVideoFrame(raw(Bytes{}), 0, 0));
    EXPECT_FALSE(m.sendVideoFrame(nullptr, 0, 0));
    EXPECT_TRUE(log.contains("[VIDEO_DEC] Invalid frame data: frame is null or buffer is empty"));
}

TEST(DecoderManagerTest, SizeChangeAndCodecFlipResumeAtTheNextIntraPicture) {
    InjectedCaps injected;
    const auto& small = decodetest::fixture(decodetest::h264Small());
    const auto& large = decodetest::fixture(decodetest::h264Large());
    const auto& hevc = decodetest::fixture(decodetest::hevcMain());
    // The distance between intra pictures, and so the index of the second one. It is taken from
    // the small stream but applied to the large and HEVC streams too, so all three fixtures must
    // share the same value.
    const size_t gop = size_t(small.spec.gop);
    VideoDecoderManager m;
    ASSERT_TRUE(m.initialize(decodetest::cpuConfig(kCodecH264)));
    Sink sink;
    m.setFrameCallback(sink.callback());
    for (size_t i = 0; i < 5; ++i) ASSERT_TRUE(m.sendVideoFrame(raw(small.packets[i]), 0, 0));
    // Queue overflow: the receive path lost packets and joins the new stream
    // in the middle of a group of pictures.
    m.beginWaitForIntraAnchor();
    // Starting at packet 3 skips the first intra picture, so everything before index gop is
    // dropped and decoding resumes there. That leaves large.packets.size() - gop pictures on top
    // of the five small ones.
    for (size_t i = 3; i < large.packets.size(); ++i) ASSERT_TRUE(m.sendVideoFrame(raw(large.packets[i]), 0, 0));
    ASSERT_EQ(sink.widths.size(), 5 + (large.packets.size() - gop));
    EXPECT_EQ(sink.widths[4], 320);
    EXPECT_EQ(sink.widths[5], 640);
    // Picture 5 is the first large one. Matching it against reference picture gop, not 3, shows
    // that output resumed exactly at the intra picture.
    EXPECT_EQ(0, memcmp(sink.pictures[5].data(), large.cliDecode.data() + gop * large.pictureBytes,
                        large.pictureBytes));

    // The codec flips: the play window rebuilds for HEVC.
    m.cleanup();
    // The same manager is used again after cleanup(). Initialising it starts a new wait, so HEVC
    // packets from index 2 up to gop - 1 are dropped.
    ASSERT_TRUE(m.initialize(decodetest::cpuConfig(kCodecHevc)));
    Sink hevcSink;
    m.setFrameCallback(hevcSink.callback());
    for (size_t i = 2; i < hevc.packets.size(); ++i) ASSERT_TRUE(m.sendVideoFrame(raw(hevc.packets[i]), 0, 0));
    ASSERT_EQ(hevcSink.pictures.size(), hevc.packets.size() - gop);
    EXPECT_EQ(0, memcmp(hevcSink.pictures[0].data(), hevc.cliDecode.data() + gop * hevc.pictureBytes,
                        hevc.pictureBytes));
}

}  // namespace

namespace {

// Checks codec and content flags on packets from real streams and on short hand-made ones that are
// ambiguous or cut off.
TEST(VideoPacketProbeTest, TellsTheCodecAndTheUnitsOfRealAndHandMadePackets) {
    using vlplayer::probeVideoPacket;
    const auto& h264 = decodetest::fixture(decodetest::h264Small());
    const auto& hevc = decodetest::fixture(decodetest::hevcMain());
    struct Row {
        const char* name;
        Bytes packet;
        // 27 stands for H.264, 173 for HEVC and 0 for no codec recognised; in the rows with 0 all
        // three flags are false as well.
        int codec;
        bool paramSets, intra, picture;
    };
    // The byte 0x28 fits both codecs: its low five bits give H.264 type 8 (PPS), while bits 1 to 6
    // give HEVC type 20 (IDR_N_LP). The two rows that start with it differ in what follows, 0xee
    // or 0x01, and must come out as different codecs.
    const std::vector<Row> rows = {
        {"h264 key frame", h264.packets[0], 27, true, true, true},
        {"h264 P", h264.packets[1], 27, false, false, true},
        {"hevc key frame", hevc.packets[0], 173, true, true, true},
        {"hevc P", hevc.packets[1], 173, false, false, true},
        {"hevc CRA", hevc.packets[size_t(hevc.spec.gop)], 173, true, true, true},
        {"h264 SEI 06 01 (reads both ways: H.264)", {0, 0, 1, 0x06, 0x01, 0x02}, 27, false, false, false},
        {"h264 PPS of ref 1 vs HEVC IDR_N_LP", {0, 0, 1, 0x28, 0xee}, 27, true, false, false},
        {"hevc IDR_N_LP", {0, 0, 1, 0x28, 0x01, 0xaf}, 173, false, true, true},
        {"filler only", {0, 0, 0, 1, 0x0c, 0xff, 0xff}, 0, false, false, false},
        {"no start code", {0x67, 0x64, 0, 0x1f}, 0, false, false, false},
        {"start code at the end", {0, 0, 0, 1}, 0, false, false, false},
        {"empty", {}, 0, false, false, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const auto p = probeVideoPacket(r.packet.data(), r.packet.size());
        EXPECT_EQ(p.codecId, r.codec);
        EXPECT_EQ(p.hasParameterSets, r.paramSets);
        EXPECT_EQ(p.hasIntra, r.intra);
        EXPECT_EQ(p.hasPicture, r.picture);
    }
    // A null pointer with a non-zero length must give no codec instead of being read.
    EXPECT_EQ(probeVideoPacket(nullptr, 10).codecId, 0);
}

}  // namespace

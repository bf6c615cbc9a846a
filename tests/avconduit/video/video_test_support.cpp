/*
 * Gives the decoder tests their inputs and their yardsticks. encodeStream returns Annex B bytes
 * beside the raw pictures they were made from, and cutFrames groups those bytes into frames, which
 * go to the decoder under test and to referenceDecode alike. Decoded output from either side is
 * reduced to Picture, without row padding, so it can be compared with == or, plane by plane, with
 * psnr.
 */
#include "video_test_support.h"

#include <gtest/gtest.h>

#include <cmath>

#include "../bitstream/annexb_test_util.h"
#include "avconduit/video/video_decoded_data.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

namespace vdectest {

namespace {

// The unit must still carry its start code: a third byte of 1 means the short form 00 00 01,
// otherwise four bytes are skipped. The low five bits of the next byte are the type, so 0x65 gives
// 5. A bare start code gives -1, which cutFrames treats as a non-slice unit.
int nalType(const Bytes& unit) {
    const size_t header = unit[2] == 1 ? 3 : 4;
    return unit.size() > header ? unit[header] & 0x1f : -1;
}

// first_mb_in_slice is the slice header's first ue(v): 0 is the single bit 1.
bool startsPicture(const Bytes& unit) {
    const size_t header = unit[2] == 1 ? 3 : 4;
    // The top bit after the one-byte NAL header decides: 0x88 starts a picture, while 0x40 begins
    // with 010, the code for 1, and continues one.
    return unit.size() > header + 1 && (unit[header + 1] & 0x80) != 0;
}

void append(Bytes& to, const Bytes& from) { to.insert(to.end(), from.begin(), from.end()); }

Picture fromFrame(const AVFrame& f) {
    Picture p;
    p.width = f.width;
    p.height = f.height;
    const AVFrame* src = &f;
    AVFrame* converted = nullptr;
    // Both formats share one plane layout, so full-range YUVJ samples are copied unscaled.
    if (f.format != AV_PIX_FMT_YUV420P && f.format != AV_PIX_FMT_YUVJ420P) {
        converted = av_frame_alloc();
        converted->format = AV_PIX_FMT_YUV420P;
        converted->width = f.width;
        converted->height = f.height;
        av_frame_get_buffer(converted, 0);
        SwsContext* sws = sws_getContext(f.width, f.height, static_cast<AVPixelFormat>(f.format), f.width,
                                         f.height, AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr);
        sws_scale(sws, f.data, f.linesize, 0, f.height, converted->data, converted->linesize);
        sws_freeContext(sws);
        src = converted;
    }
    // Odd sizes round up: a width of 5 has 3 chroma columns. Rows are copied singly because
    // linesize may exceed the width.
    const int cw = (f.width + 1) / 2;
    const int ch = (f.height + 1) / 2;
    for (int r = 0; r < f.height; ++r)
        p.y.insert(p.y.end(), src->data[0] + r * src->linesize[0], src->data[0] + r * src->linesize[0] + f.width);
    for (int r = 0; r < ch; ++r) {
        p.u.insert(p.u.end(), src->data[1] + r * src->linesize[1], src->data[1] + r * src->linesize[1] + cw);
        p.v.insert(p.v.end(), src->data[2] + r * src->linesize[2], src->data[2] + r * src->linesize[2] + cw);
    }
    if (converted) av_frame_free(&converted);
    return p;
}

}  // namespace

EncodedStream encodeStream(vltest::TempDir& dir, const std::string& name, const StreamSpec& spec) {
    EncodedStream out;
    out.width = spec.width;
    out.height = spec.height;
    const std::string ffmpeg = bitstream_test::findTool("ffmpeg");
    // ASSERT cannot be used in a function that returns a value, so a missing tool records a
    // failure and returns a stream without pictures.
    EXPECT_FALSE(ffmpeg.empty()) << "ffmpeg is missing (scripts/setup installs it)";
    if (ffmpeg.empty()) return out;
    const std::string size = std::to_string(spec.width) + "x" + std::to_string(spec.height);
    const std::string h264 = dir.file(name + ".h264");
    const std::string yuv = dir.file(name + ".yuv");
    // One run writes both files from the same input, so source picture i belongs to encoded frame
    // i. With scene-cut detection off, 20 frames at a gop of 250 hold one key frame, the first.
    bitstream_test::runTool(
        ffmpeg, {"-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i", "testsrc2=size=" + size + ":rate=30",
                 // the encoder's input, made I420 the way the checks read it
                 "-map", "0:v", "-frames:v", std::to_string(spec.frames), "-pix_fmt", "yuv420p", "-f", "rawvideo",
                 yuv, "-map", "0:v", "-frames:v", std::to_string(spec.frames), "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-crf", "18",
                 "-bf", "0", "-sc_threshold", "0", "-g", std::to_string(spec.gop), "-pix_fmt", spec.pixFmt, "-f", "h264", h264});
    out.annexB = bitstream_test::readBytes(h264);
    const Bytes raw = bitstream_test::readBytes(yuv);
    const size_t ySize = size_t(spec.width) * spec.height;
    const size_t cSize = size_t((spec.width + 1) / 2) * ((spec.height + 1) / 2);
    // At 64x48 a picture takes 3072 + 2 * 768 = 4608 bytes; a shorter remainder is dropped.
    for (size_t at = 0; at + ySize + 2 * cSize <= raw.size(); at += ySize + 2 * cSize) {
        Picture p;
        p.width = spec.width;
        p.height = spec.height;
        p.y.assign(raw.begin() + at, raw.begin() + at + ySize);
        p.u.assign(raw.begin() + at + ySize, raw.begin() + at + ySize + cSize);
        p.v.assign(raw.begin() + at + ySize + cSize, raw.begin() + at + ySize + 2 * cSize);
        out.source.push_back(std::move(p));
    }
    return out;
}

// Units other than slices wait in prefix for the next picture, so any after the last picture are
// dropped. Types 7, 8, 5, 1 give two frames combined, or three separate: 7 with 8, then 5, then 1.
std::vector<StreamFrame> cutFrames(const Bytes& annexB, bool separateParameterSets) {
    std::vector<StreamFrame> frames;
    Bytes prefix;  // parameter sets, SEI, delimiters before a picture
    bool inPicture = false;
    for (const Bytes& unit : bitstream_test::splitUnits(annexB)) {
        const int type = nalType(unit);
        const bool slice = type == 1 || type == 5;
        // A slice continues the open picture only if no other unit came between and its first
        // macroblock is not 0.
        if (slice && !(inPicture && !startsPicture(unit))) {
            // a new picture
            StreamFrame f;
            f.type = type == 5 ? 4 : 1;
            if (!prefix.empty()) {
                if (separateParameterSets && type == 5) {
                    frames.push_back(StreamFrame{7, prefix});
                } else {
                    f.bytes = prefix;
                }
                prefix.clear();
            }
            append(f.bytes, unit);
            frames.push_back(std::move(f));
            inPicture = true;
        } else if (slice) {
            // frames cannot be empty here, since inPicture is set only after a push.
            append(frames.back().bytes, unit);
        } else {
            append(prefix, unit);
            inPicture = false;
        }
    }
    return frames;
}

std::vector<Picture> referenceDecode(const std::vector<StreamFrame>& frames) {
    std::vector<Picture> out;
    const AVCodec* codec = avcodec_find_decoder_by_name("h264");
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    ctx->thread_count = 1;
    avcodec_open2(ctx, codec, nullptr);
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    auto drain = [&] {
        while (avcodec_receive_frame(ctx, frame) == 0) {
            out.push_back(fromFrame(*frame));
            av_frame_unref(frame);
        }
    };
    for (const StreamFrame& f : frames) {
        pkt->data = const_cast<uint8_t*>(f.bytes.data());
        pkt->size = static_cast<int>(f.bytes.size());
        avcodec_send_packet(ctx, pkt);
        drain();
    }
    // The null packet starts the flush, so pictures the decoder still holds come out in the last
    // drain.
    avcodec_send_packet(ctx, nullptr);
    drain();
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
    return out;
}

// A deep copy, so the result does not depend on the plane pointers afterwards.
Picture copyPicture(const RVMediaLibrary::VideoDecodedData& d) {
    Picture p;
    p.width = static_cast<int>(d.width);
    p.height = static_cast<int>(d.height);
    const uint32_t cw = (d.width + 1) / 2;
    const uint32_t ch = (d.height + 1) / 2;
    for (uint32_t r = 0; r < d.height; ++r)
        p.y.insert(p.y.end(), d.yPlane + r * d.yStride, d.yPlane + r * d.yStride + d.width);
    for (uint32_t r = 0; r < ch; ++r) {
        p.u.insert(p.u.end(), d.uPlane + r * d.uvStride, d.uPlane + r * d.uvStride + cw);
        p.v.insert(p.v.end(), d.vPlane + r * d.uvStride, d.vPlane + r * d.uvStride + cw);
    }
    return p;
}

// Empty planes or planes of different sizes score 0, so a minimum check fails on them. A
// difference of 1 in every sample gives about 48.1 dB, of 10 about 28.1 dB.
double psnr(const Bytes& a, const Bytes& b) {
    if (a.size() != b.size() || a.empty()) return 0;
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        const double d = double(a[i]) - double(b[i]);
        sum += d * d;
    }
    if (sum == 0) return 99;
    return 10 * std::log10(255.0 * 255.0 / (sum / a.size()));
}

}  // namespace vdectest

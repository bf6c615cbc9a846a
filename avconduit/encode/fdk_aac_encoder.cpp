/*
 * Collects interleaved 16-bit PCM until one codec frame is full, converts it to planar float,
 * sends it to libavcodec and hands the packets to the callback. startEncode has to succeed first,
 * because encodeAudioFrame refuses input while no codec is open. encodeAudioFrame keeps the fill
 * level of the input buffer and passes a full one to encodeFrame, which also puts the two header
 * callbacks ahead of the first packets. Stopping frees the codec objects, and a later startEncode
 * builds new ones.
 */
#include "avconduit/encode/fdk_aac_encoder.h"

#include <algorithm>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
}

#include "keelbase/log.h"

namespace RVMediaLibrary {

namespace {

const int kRateTable[16] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050,
                            16000, 12000, 11025, 8000,  0,     0,     0,     0};

}  // namespace

// The FFmpeg free functions take the address of a pointer and null it; here that is only the local
// parameter. The deleters are defined in this file because the header just forward-declares the
// FFmpeg types.
void FdkAacEncoder::CodecDeleter::operator()(AVCodecContext* c) const {
    avcodec_free_context(&c);
}
void FdkAacEncoder::FrameDeleter::operator()(AVFrame* f) const { av_frame_free(&f); }
void FdkAacEncoder::PacketDeleter::operator()(AVPacket* p) const { av_packet_free(&p); }

int FdkAacEncoder::rateIndex(int sampleRate) {
    // The table is padded with zeros, so without this test a rate of 0 would match entry 12.
    if (sampleRate <= 0) return -1;
    for (int i = 0; i < 16; ++i) {
        if (kRateTable[i] == sampleRate) return i;
    }
    return -1;
}

void FdkAacEncoder::headerBytes(int sampleRate, int channels, uint8_t out[2]) {
    const int index = rateIndex(sampleRate);
    out[0] = index < 0 ? 0xff : static_cast<uint8_t>(index);
    out[1] = static_cast<uint8_t>(channels);
}

// Packs 5 bits of object type, 4 of rate index, 4 of channel count and 3 zero bits. The index
// straddles both bytes, and the cast cuts its upper bits from the second. For 44100 Hz stereo LC
// the index is 4: (4 >> 1) | (2 << 3) = 0x12, and ((4 << 4) | 2) << 3 = 0x210, cut to 0x10.
void FdkAacEncoder::audioSpecificConfig(int sampleRate, int channels, int objectType,
                                        uint8_t out[2]) {
    const int index = std::max(0, rateIndex(sampleRate));
    out[0] = static_cast<uint8_t>((index >> 1) | (objectType << 3));
    out[1] = static_cast<uint8_t>(((index << 4) | channels) << 3);
}

FdkAacEncoder::FdkAacEncoder(int sampleRate, int channels, int bitrateBps)
    : IAudioEncoder(sampleRate, channels, bitrateBps) {
    m_tracker.onEncodeConfig(channels, sampleRate, 2);
}

FdkAacEncoder::~FdkAacEncoder() { closeEncoder(); }

bool FdkAacEncoder::initEncoder() {
    // AAC channel configurations 1 to 6; anything else has no standard layout here.
    if (m_channels < 1 || m_channels > 6) return false;
    const AVCodec* codec = avcodec_find_encoder_by_name("aac");
    if (!codec) return false;
    // Codec, frame and packet stay in locals until every step has succeeded, so an early return
    // frees them and leaves the members untouched.
    std::unique_ptr<AVCodecContext, CodecDeleter> ctx(avcodec_alloc_context3(codec));
    if (!ctx) return false;
    ctx->sample_rate = m_sampleRate;
    ctx->sample_fmt = AV_SAMPLE_FMT_FLTP;
    av_channel_layout_default(&ctx->ch_layout, m_channels);
    ctx->bit_rate = m_bitrateBps;
    ctx->profile = FF_PROFILE_AAC_LOW;
    const int rc = avcodec_open2(ctx.get(), codec, nullptr);
    if (rc < 0) {
        char text[AV_ERROR_MAX_STRING_SIZE] = {0};
        av_strerror(rc, text, sizeof(text));
        RV::Log::log("RV_AAC", RV::LOG_LEVEL_ERROR, "aac encoder open failed: %s (rate %d, channels %d)",
                     text, m_sampleRate, m_channels);
        return false;
    }
    std::unique_ptr<AVFrame, FrameDeleter> frame(av_frame_alloc());
    std::unique_ptr<AVPacket, PacketDeleter> packet(av_packet_alloc());
    if (!frame || !packet) return false;
    // av_frame_get_buffer sizes its planes from the sample count, format and layout, so these come
    // first; frame_size is known only once the codec is open.
    frame->nb_samples = ctx->frame_size;
    frame->format = ctx->sample_fmt;
    frame->sample_rate = ctx->sample_rate;
    if (av_channel_layout_copy(&frame->ch_layout, &ctx->ch_layout) < 0) return false;
    if (av_frame_get_buffer(frame.get(), 0) < 0) return false;

    m_frameLength = ctx->frame_size;
    m_objectType = kObjectTypeLc;
    audioSpecificConfig(m_sampleRate, m_channels, m_objectType, m_asc);
    m_input.assign(static_cast<size_t>(m_frameLength) * m_channels, 0);
    m_inputFill = 0;
    m_nextPts = 0;
    m_codec = std::move(ctx);
    m_frame = std::move(frame);
    m_packet = std::move(packet);
    return true;
}

int FdkAacEncoder::startEncode(RVAudioEngine::IEncodeCallback* callback) {
    closeEncoder();
    if (!initEncoder()) {
        m_tracker.relReportEvent(-1, "init FdkAacEncoder fail");
        return -1;
    }
    // The callback is borrowed, not owned, and must stay valid while frames are pushed.
    m_callback = callback;
    return 0;
}

int FdkAacEncoder::encodeAudioFrame(const int16_t* pcm, int samplesPerChannel, uint64_t timestamp) {
    if (!m_codec || !pcm || samplesPerChannel <= 0) return -1;
    size_t remaining = static_cast<size_t>(samplesPerChannel) * m_channels;
    const size_t capacity = m_input.size();
    // A push may be longer than a frame: fill and encode frame by frame, so
    // the input buffer never takes more than it holds.
    while (remaining > 0) {
        if (m_inputFill + remaining < capacity) {
            std::memcpy(m_input.data() + m_inputFill, pcm, remaining * sizeof(int16_t));
            m_inputFill += remaining;
            break;
        }
        // Reached also when the push fills the buffer exactly. With 1024-sample stereo frames the
        // capacity is 2048: pushes of 960 values fill it to 960 and 1920, then the third gives
        // 128, triggers an encode and leaves 832 for the next frame.
        const size_t take = capacity - m_inputFill;
        std::memcpy(m_input.data() + m_inputFill, pcm, take * sizeof(int16_t));
        pcm += take;
        remaining -= take;
        m_inputFill = capacity;
        encodeFrame(timestamp);
        m_inputFill = 0;
    }
    return 0;
}

void FdkAacEncoder::encodeFrame(uint64_t timestamp) {
    // The codec may still hold a reference to the buffer of the previous send; this gives the
    // frame its own copy before the planes are overwritten.
    if (av_frame_make_writable(m_frame.get()) < 0) return;
    const float scale = 1.0f / 32768.0f;
    for (int c = 0; c < m_channels; ++c) {
        float* plane = reinterpret_cast<float*>(m_frame->extended_data[c]);
        const int16_t* src = m_input.data() + c;
        for (int i = 0; i < m_frameLength; ++i) plane[i] = src[static_cast<size_t>(i) * m_channels] * scale;
    }
    m_frame->pts = m_nextPts;
    m_nextPts += m_frameLength;
    int rc = avcodec_send_frame(m_codec.get(), m_frame.get());
    if (rc < 0) {
        RV::Log::log("RV_AAC", RV::LOG_LEVEL_ERROR, "aacEncEncode err %d", rc);
        return;
    }
    // Runs after the codec has taken the frame, so a failed send emits no header. It goes out even
    // if the codec returns no packet yet.
    if (!m_headerSent.load()) {
        trySendHeader(timestamp);
        if (m_callback) m_callback->onEncodedFrame(m_asc, 2, timestamp, 0);
        m_headerSent.store(true);
    }
    while ((rc = avcodec_receive_packet(m_codec.get(), m_packet.get())) >= 0) {
        if (m_packet->size > 0 && m_callback) {
            m_callback->onEncodedFrame(m_packet->data, m_packet->size, timestamp, 0);
        }
        // The callback's data pointer is valid only until this call.
        av_packet_unref(m_packet.get());
    }
    // EAGAIN is the normal end of the loop: the codec wants another frame before it gives more
    // output.
    if (rc != AVERROR(EAGAIN) && rc != AVERROR_EOF) {
        RV::Log::log("RV_AAC", RV::LOG_LEVEL_ERROR, "aacEncEncode err %d", rc);
    }
}

void FdkAacEncoder::trySendHeader(uint64_t timestamp) {
    RV::Log::log("AudioEngine", RV::LOG_LEVEL_INFO,
                 "AudioEngine trySendHeader m_sampleRate=%d, m_channelCount= %d", m_sampleRate,
                 m_channels);
    if (!m_callback) return;
    uint8_t header[2];
    headerBytes(m_sampleRate, m_channels, header);
    m_callback->onEncodedFrame(header, 2, timestamp, 1);
}

void FdkAacEncoder::closeEncoder() {
    m_packet.reset();
    m_frame.reset();
    m_codec.reset();
}

void FdkAacEncoder::stopEncode() { closeEncoder(); }
int FdkAacEncoder::adjustEncodeBitrate(int) { return 0; }
void FdkAacEncoder::setChannelId(const std::string&) {}

}  // namespace RVMediaLibrary

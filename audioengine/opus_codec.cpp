/*
 * Turns interleaved 16-bit PCM into Opus packets and back with libopus, using CAudioConvertEx
 * where the caller's rate is not one Opus runs at. The threaded decoder wraps the synchronous one:
 * callers queue packet copies under a lock, and its thread takes them off, decodes them and calls
 * back with the lock released. The encoder collects pushed samples in m_pending, cuts them into
 * fixed frames and hands out packets. Each start call first stops what ran before, so a start that
 * fails leaves the object stopped.
 */
#include "audioengine/opus_codec.h"

#include <opus/opus.h>
#include <pthread.h>

#include <algorithm>
#include <cstdio>

namespace RVAudioEngine {

namespace {
// The position in this table is the value written into the stream header, so reordering or
// inserting entries changes what a reader of the header gets back. 48000 is index 3, 16000 is
// index 8.
constexpr int kRateTable[12] = {96000, 88200, 64000, 48000, 44100, 32000,
                                24000, 22050, 16000, 12000, 11025, 8000};
// 120 ms at 48 kHz: the longest frame an Opus packet can carry.
constexpr int kMaxOpusFrames = 5760;
}  // namespace

bool isOpusRate(int sampleRate) {
    return sampleRate == 8000 || sampleRate == 12000 || sampleRate == 16000 ||
           sampleRate == 24000 || sampleRate == 48000;
}

int audioRateIndex(int sampleRate) {
    for (int i = 0; i < 12; ++i)
        if (kRateTable[i] == sampleRate) return i;
    return -1;
}

int audioRateFromIndex(int index) {
    return index >= 0 && index < 12 ? kRateTable[index] : 0;
}

IDecodeCallback::~IDecodeCallback() = default;
void IDecodeCallback::onDecodeFailed(int) {}
IEncodeCallback::~IEncodeCallback() = default;
AEncodeTracker::~AEncodeTracker() = default;
void AEncodeTracker::onEncodeConfig(int, int, int) {}
void AEncodeTracker::relReportEvent(int, const std::string&) {}

// ---- RVOpusSyncDecoder ----

void RVOpusSyncDecoder::OpusDecoderDeleter::operator()(OpusDecoder* d) const {
    opus_decoder_destroy(d);
}

RVOpusSyncDecoder::RVOpusSyncDecoder() = default;
RVOpusSyncDecoder::~RVOpusSyncDecoder() = default;

// A rate Opus lacks is decoded at 48 kHz and converted afterwards: 44100 gives an opusRate of
// 48000, a scratch buffer and a converter, while 16000 decodes straight into the caller's buffer
// and needs neither.
int RVOpusSyncDecoder::startDecode(IDecodeCallback* callback, int sampleRate, int channels) {
    stopDecode();
    if (channels < 1 || channels > 2 || sampleRate < 8000 || sampleRate > 192000) return -1;
    const int opusRate = isOpusRate(sampleRate) ? sampleRate : 48000;
    int err = OPUS_OK;
    OpusDecoder* dec = opus_decoder_create(opusRate, channels, &err);
    if (!dec || err != OPUS_OK) {
        std::fprintf(stderr, "RVOpusSyncDecoder: opus_decoder_create(%d, %d) failed: %s\n",
                     opusRate, channels, opus_strerror(err));
        return -1;
    }
    m_decoder.reset(dec);
    m_callback = callback;
    m_sampleRate = sampleRate;
    m_channels = channels;
    m_opusRate = opusRate;
    if (opusRate != sampleRate) {
        m_opusPcm.assign(static_cast<size_t>(kMaxOpusFrames) * channels, 0);
        m_convert = std::make_unique<CAudioConvertEx>();
    }
    return 0;
}

int RVOpusSyncDecoder::decodeFrame(const uint8_t* packet, int length, int16_t* out,
                                   int capacity) {
    if (!m_decoder || !packet || length <= 0 || !out || capacity <= 0) return -1;
    // The capacity counts samples of all channels; Opus wants frames.
    const int frameCapacity = capacity / m_channels;
    // Stereo with room for a single sample leaves no whole frame: 1 / 2 is 0.
    if (frameCapacity <= 0) return -1;
    int frames;
    if (m_opusRate == m_sampleRate) {
        frames = opus_decode(m_decoder.get(), packet, length, out, frameCapacity, 0);
    } else {
        // The scratch buffer holds the longest packet whatever the caller's capacity is; that
        // capacity bounds only the converted output.
        int decoded = opus_decode(m_decoder.get(), packet, length, m_opusPcm.data(),
                                  kMaxOpusFrames, 0);
        if (decoded <= 0) return decoded < 0 ? decoded : 0;
        frames = m_convert->convert(m_opusPcm.data(), decoded, out, frameCapacity, m_opusRate,
                                    m_sampleRate, m_channels, m_channels);
    }
    if (frames <= 0) return frames < 0 ? frames : 0;
    // 480 stereo frames are 480 * 2 * 2 = 1920 bytes.
    const int bytes = frames * m_channels * 2;
    if (m_callback) m_callback->onDecodedFrame(reinterpret_cast<uint8_t*>(out), bytes, 0);
    return bytes;
}

void RVOpusSyncDecoder::stopDecode() {
    m_decoder.reset();
    m_convert.reset();
    m_callback = nullptr;
    m_sampleRate = m_channels = m_opusRate = 0;
}

// ---- RVOpusDecoder ----

RVOpusDecoder::RVOpusDecoder() = default;

RVOpusDecoder::~RVOpusDecoder() {
    stopDecode();
}

int RVOpusDecoder::startDecode(IDecodeCallback* callback, int sampleRate, int channels) {
    stopDecode();
    std::lock_guard<std::mutex> guard(m_lock);
    // The inner decoder gets no callback because it would report timestamp 0; run calls the real
    // one with the packet's own timestamp.
    if (m_decoder.startDecode(nullptr, sampleRate, channels) != 0) return -1;
    m_callback = callback;
    m_pcm.assign(static_cast<size_t>(kMaxOpusFrames) * channels * 2, 0);
    m_stop = false;
    m_started = true;
    // The new thread needs m_lock before it looks at the queue, so it waits until this method has
    // returned.
    m_thread = std::thread(&RVOpusDecoder::run, this);
    return 0;
}

int RVOpusDecoder::decodeFrame(const uint8_t* packet, int length, uint64_t timestamp) {
    if (!packet || length <= 0) return -1;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (!m_started || m_stop) return -1;
        // A full queue refuses the newest packet and keeps those already waiting.
        if (m_queue.size() >= kMaxQueued) return -1;
        m_queue.push_back(Packet{std::vector<uint8_t>(packet, packet + length), timestamp});
    }
    m_wake.notify_one();
    return 0;
}

// Packets still queued are dropped, not decoded. The flag is set under the lock so that the thread
// cannot test it and then miss the wake-up. The join waits for a decode or callback in progress,
// so the callback must not call this, and the caller must not hold a lock the callback waits for.
void RVOpusDecoder::stopDecode() {
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_stop = true;
        m_started = false;
    }
    m_wake.notify_one();
    if (m_thread.joinable()) m_thread.join();
    std::lock_guard<std::mutex> guard(m_lock);
    m_queue.clear();
    m_decoder.stopDecode();
    m_callback = nullptr;
}

void RVOpusDecoder::run() {
    pthread_setname_np(pthread_self(), "OpusDecoder");
    std::unique_lock<std::mutex> lock(m_lock);
    for (;;) {
        // The condition is tested before sleeping, so packets queued during the last decode are
        // found without another notification.
        m_wake.wait(lock, [this] { return m_stop || !m_queue.empty(); });
        if (m_stop) return;
        Packet packet = std::move(m_queue.front());
        m_queue.pop_front();
        IDecodeCallback* callback = m_callback;
        // Decode and deliver unlocked, so the receive thread can keep
        // queueing. The decoder and the callback stay valid: stopDecode
        // joins this thread before it touches either.
        lock.unlock();
        int bytes = m_decoder.decodeFrame(packet.bytes.data(), static_cast<int>(packet.bytes.size()),
                                          m_pcm.data(), static_cast<int>(m_pcm.size()));
        // Zero bytes counts as a failure too, so with a callback set each decoded packet gives
        // exactly one call.
        if (callback) {
            if (bytes > 0)
                callback->onDecodedFrame(reinterpret_cast<uint8_t*>(m_pcm.data()), bytes,
                                         packet.timestamp);
            else
                callback->onDecodeFailed(bytes);
        }
        lock.lock();
    }
}

// ---- RVOpusEncoder ----

IAudioEncoder::IAudioEncoder(int sampleRate, int channels, int bitrateBps)
    : m_sampleRate(sampleRate), m_channels(channels), m_bitrateBps(bitrateBps) {}
IAudioEncoder::~IAudioEncoder() = default;

void RVOpusEncoder::OpusEncoderDeleter::operator()(OpusEncoder* e) const {
    opus_encoder_destroy(e);
}

// The encoded rate is settled here and stays for the object's life: 44100 input is encoded as
// 48000.
RVOpusEncoder::RVOpusEncoder(int sampleRate, int channels, int bitrateBps)
    : IAudioEncoder(sampleRate, channels, bitrateBps),
      m_encodedRate(isOpusRate(sampleRate) ? sampleRate : 48000) {}

RVOpusEncoder::~RVOpusEncoder() {
    stopEncode();
}

int RVOpusEncoder::startEncode(IEncodeCallback* callback) {
    stopEncode();
    if (m_channels < 1 || m_channels > 2 || m_sampleRate <= 0) {
        if (m_tracker) m_tracker->relReportEvent(-1, "opus encoder: unsupported format");
        return -1;
    }
    int err = OPUS_OK;
    OpusEncoder* enc = opus_encoder_create(m_encodedRate, m_channels, OPUS_APPLICATION_AUDIO, &err);
    if (!enc || err != OPUS_OK) {
        if (m_tracker) m_tracker->relReportEvent(err, opus_strerror(err));
        return -1;
    }
    m_encoder.reset(enc);
    if (m_bitrateBps > 0) opus_encoder_ctl(enc, OPUS_SET_BITRATE(m_bitrateBps));
    if (m_encodedRate != m_sampleRate) m_convert = std::make_unique<CAudioConvertEx>();
    m_callback = callback;
    // Clearing the flag makes the first push after a restart send the header again.
    m_headerSent = false;
    m_pending.clear();
    // Sized from the frame length in force now: 10 ms gives 1500 * 2 = 3000 bytes, 60 ms gives
    // 1500 * 7 = 10500. The length therefore has to be chosen before this call.
    m_packet.assign(kMaxPacketBytes * (m_frameMs / 10 + 1), 0);
    if (m_tracker) m_tracker->onEncodeConfig(m_encodedRate, m_channels, m_bitrateBps);
    return 0;
}

// Bitrate, frame length and channel id are kept for the next start; samples short of a whole frame
// are discarded.
void RVOpusEncoder::stopEncode() {
    m_encoder.reset();
    m_convert.reset();
    m_callback = nullptr;
    m_pending.clear();
}

// Without a running encoder the value is only stored, and startEncode applies it.
int RVOpusEncoder::adjustEncodeBitrate(int bitrateBps) {
    if (bitrateBps <= 0) return -1;
    m_bitrateBps = bitrateBps;
    if (!m_encoder) return 0;
    return opus_encoder_ctl(m_encoder.get(), OPUS_SET_BITRATE(bitrateBps)) == OPUS_OK ? 0 : -1;
}

// The index cannot be -1 here, since m_encodedRate is one of Opus's five rates and the table has
// them all. 48 kHz stereo gives the bytes 3 and 2.
void RVOpusEncoder::trySendHeader(uint64_t timestamp) {
    if (!m_encoder || !m_callback) return;
    const uint8_t header[2] = {static_cast<uint8_t>(audioRateIndex(m_encodedRate)),
                               static_cast<uint8_t>(m_channels)};
    m_callback->onEncodedFrame(header, 2, timestamp, 1);
    m_headerSent = true;
}

int RVOpusEncoder::setFrameDurationMs(int ms) {
    if (ms != 5 && ms != 10 && ms != 20 && ms != 40 && ms != 60) return -1;
    m_frameMs = ms;
    return 0;
}

void RVOpusEncoder::setChannelId(const std::string& channelId) {
    m_channelId = channelId;
}

int RVOpusEncoder::encodeAudioFrame(const int16_t* pcm, int samplesPerChannel,
                                    uint64_t timestamp) {
    if (!m_encoder || !pcm || samplesPerChannel <= 0) return -1;
    if (!m_headerSent) trySendHeader(timestamp);
    const int16_t* in = pcm;
    int inFrames = samplesPerChannel;
    if (m_convert) {
        // The expected length plus 256 frames of slack: 441 frames at 44100 Hz become 480 at
        // 48000, so the capacity is 736. The product is taken in 64 bits so that it does not
        // overflow.
        const int capacity =
            static_cast<int>(static_cast<int64_t>(samplesPerChannel) * m_encodedRate / m_sampleRate) + 256;
        m_resampled.resize(static_cast<size_t>(capacity) * m_channels);
        inFrames = m_convert->convert(pcm, samplesPerChannel, m_resampled.data(), capacity,
                                      m_sampleRate, m_encodedRate, m_channels, m_channels);
        if (inFrames < 0) return -1;
        in = m_resampled.data();
    }
    // Leftover samples keep the time already worked out for them. With 10 ms frames and no
    // resampling, a 15 ms push at 100 sends a packet at 100 and leaves 5 ms marked 110; a 15 ms
    // push at 115 then sends packets at 110 and 120.
    if (m_pending.empty()) m_pendingTimestamp = timestamp;
    m_pending.insert(m_pending.end(), in, in + static_cast<size_t>(inFrames) * m_channels);

    // For 48 kHz stereo at 10 ms this is 48 * 10 * 2 = 960 samples, which opus_encode is told as
    // 480 per channel.
    const size_t frameSamples = static_cast<size_t>(m_encodedRate / 1000 * m_frameMs) * m_channels;
    int packets = 0;
    size_t offset = 0;
    while (m_pending.size() - offset >= frameSamples) {
        int n = opus_encode(m_encoder.get(), m_pending.data() + offset,
                            static_cast<int>(frameSamples / m_channels), m_packet.data(),
                            static_cast<opus_int32>(m_packet.size()));
        // Offset and time move on even when the encode fails, so a bad frame is lost but later
        // ones keep their right times.
        offset += frameSamples;
        if (n < 0) {
            if (m_tracker) m_tracker->relReportEvent(n, opus_strerror(n));
        } else if (m_callback) {
            m_callback->onEncodedFrame(m_packet.data(), n, m_pendingTimestamp, 0);
            ++packets;
        }
        m_pendingTimestamp += m_frameMs;
    }
    // Used samples are removed once after the loop, so the remainder is moved once per push and
    // not once per packet.
    m_pending.erase(m_pending.begin(), m_pending.begin() + static_cast<std::ptrdiff_t>(offset));
    return packets;
}

}  // namespace RVAudioEngine

/*
 * Runs one audio and one video encode engine for an extra channel and passes what they produce to
 * the holder's callback. start builds both engines, but raw frames are dropped until setStarted
 * opens the gate, which the holder does on link-up. Encoded frames come back through two static
 * functions that recover the object from the user pointer given to each engine. stop and the
 * destructor both close the gate and then release the engines.
 */
#include "avconduit/multichannel/multi_channel_codec.h"

#include "avconduit/encode/audio_encode_engine.h"
#include "avconduit/encode/video_encode_engine.h"
#include "keelbase/log.h"

namespace RVMediaLibrary {

namespace {
constexpr char kTag[] = "MultiChannel";
constexpr int kOpusMode = 1;
}  // namespace

MultiChannelCodec::MultiChannelCodec(IAudioProcessor* audio, IVideoProcessor* video, IOnEncodeCallback* callback)
    : m_callback(callback), m_audioProcessor(audio), m_videoProcessor(video) {
    RV::Log::log(kTag, RV::LOG_LEVEL_INFO, "MultiChannelCodec initialized");
}

MultiChannelCodec::~MultiChannelCodec() {
    RV::Log::log(kTag, RV::LOG_LEVEL_INFO, "~MultiChannelCodec");
    // The flag falls before the engines go, so a push that reads it from here on returns before it
    // looks at an engine pointer.
    m_started = false;
    release();
}

void MultiChannelCodec::start(const MIEVideoUploadConfig& config) {
    RV::Log::log(kTag, RV::LOG_LEVEL_INFO, "MultiChannelCodec start");
    // Each engine is built only when absent: a second start without a stop between keeps the
    // running engines and does not apply the new config.
    if (!m_videoEncoder) {
        m_videoEncoder = std::make_unique<VideoEncodeEngine>(&MultiChannelCodec::onVideoFrame, this, &config);
        m_videoEncoder->Start();
    }
    if (!m_audioEncoder) {
        m_audioEncoder = std::make_unique<AudioEncodeEngine>(&MultiChannelCodec::onAudioFrame, this, kOpusMode);
        m_audioEncoder->Start();
    }
}

void MultiChannelCodec::setStarted() { m_started.exchange(true); }

void MultiChannelCodec::pushAudio(const int8_t* pcm, int samples, int sampleRate, int channels, int bytesPerSample) {
    if (m_started.load() && m_audioEncoder) m_audioEncoder->OnPCMData(pcm, samples, sampleRate, channels, bytesPerSample);
}

void MultiChannelCodec::pushVideo(unsigned char* frame, int size, int width, int height, int rotation,
                                  uint64_t timestampMs, int format) {
    if (m_started.load() && m_videoEncoder)
        m_videoEncoder->pushRawFrame(frame, size, width, height, rotation, timestampMs, format);
}

void MultiChannelCodec::pushEncodeData(const char* pixels, int size, const char* frameRecord, int recordLength) {
    if (m_started.load() && m_videoEncoder) m_videoEncoder->pushEncodeData(pixels, size, frameRecord, recordLength);
}

// Bitrate and key frame calls need an engine but not the started flag, so a bandwidth report that
// comes before link-up still sets the rate.
void MultiChannelCodec::adjustAudioBitrate(int bitsPerSecond) {
    if (m_audioEncoder) m_audioEncoder->adjustBitrate(bitsPerSecond);
}

void MultiChannelCodec::adjustVideoBitrate(int bitsPerSecond) {
    if (m_videoEncoder) m_videoEncoder->adjustBitrate(bitsPerSecond);
}

void MultiChannelCodec::requestKeyFrame() {
    if (m_videoEncoder) m_videoEncoder->forceKeyFrame();
}

void MultiChannelCodec::updateVideoConfig(const MIEVideoUploadConfig& config) {
    if (m_started.load() && m_videoEncoder) m_videoEncoder->setConfig(config);
}

void MultiChannelCodec::stop() {
    RV::Log::log(kTag, RV::LOG_LEVEL_INFO, "MultiChannelCodec stop");
    m_started.exchange(false);
    release();
}

// May run twice, as when stop is followed by the destructor: the pointers are null after the first
// pass and both blocks are skipped.
void MultiChannelCodec::release() {
    // Stopping an engine cancels its queued work and ends its loop, so no
    // encode callback runs once it is gone.
    if (m_audioEncoder) {
        m_audioEncoder->Stop();
        m_audioEncoder.reset();
    }
    if (m_videoEncoder) {
        m_videoEncoder->Stop();
        m_videoEncoder.reset();
    }
}

// user is the this pointer that start gave the engine, so the codec has to outlive its engines;
// release sees to that.
void MultiChannelCodec::onAudioFrame(MIEPushEncodedAudioData& frame, void* user) {
    auto* self = static_cast<MultiChannelCodec*>(user);
    if (self && self->m_callback) self->m_callback->onEncodedAudio(frame);
}

void MultiChannelCodec::onVideoFrame(MIEPushEncodedVideoData& frame, void* user) {
    auto* self = static_cast<MultiChannelCodec*>(user);
    if (self && self->m_callback) self->m_callback->onEncodedVideo(frame);
}

// The config is not read: only the flag changes, and the result is true in every case.
bool MultiChannelPusher::start(const MIETransferConfig&) {
    m_started.exchange(true);
    return true;
}

bool MultiChannelPusher::stop() {
    m_started.exchange(false);
    return true;
}

}  // namespace RVMediaLibrary

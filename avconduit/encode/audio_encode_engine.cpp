#include "avconduit/encode/audio_encode_engine.h"

#include <cstring>

#include "avconduit/common/app_proxy.h"
#include "avconduit/common/media_clock.h"
#include "avconduit/encode/fdk_aac_encoder.h"
#include "keelbase/log.h"

namespace RVMediaLibrary {

namespace {
const char kTag[] = "RV_CODEC";
}

AudioEncodeEngine::AudioEncodeEngine(EncodedAudioHandler handler, void* user, int codecType)
    : m_codecType(codecType), m_handler(handler), m_user(user) {}

AudioEncodeEngine::~AudioEncodeEngine() {
    RV::Log::log(kTag, RV::LOG_LEVEL_INFO, "AudioEncodeEngine::~AudioEncodeEngine()");
    Stop();
    // The loop is stopped (or never ran): nothing else touches these now.
    m_loop.stop();
    m_encoder.reset();
    m_output.reset();
    RV::Log::log(kTag, RV::LOG_LEVEL_INFO, "AudioEncodeEngine::~AudioEncodeEngine()");
}

bool AudioEncodeEngine::Start() {
    RV::Log::log(kTag, RV::LOG_LEVEL_INFO, "AudioEncodeEngine::Start()");
    if (m_bStart.exchange(true)) return false;
    m_loop.start(RV::THREAD_PRIORITY_NORMAL_LEVEL);
    return true;
}

void AudioEncodeEngine::Stop() {
    if (!m_bStart.load()) return;
    if (!m_bStart.exchange(false)) return;
    m_loop.cancelTasksForObject(this);
    m_loop.stop();
    // The encoder belongs to the loop thread: its address is read for the
    // line only once the loop has stopped (read before, it raced the loop's
    // first-PCM creation of the encoder).
    RV::Log::log(kTag, RV::LOG_LEVEL_INFO, "AudioEncodeEngine::Stop() m_bStart %d, %p", 1,
                 static_cast<void*>(m_encoder.get()));
    // Dropping the stopped encoder makes the next Start's first PCM build a
    // fresh one; a stopped encoder kept for reuse would take no more PCM.
    if (m_encoder) m_encoder->stopEncode();
    m_encoder.reset();
    m_encoderRate = m_encoderChannels = 0;
    m_convert.reset();
    m_output.reset();
    RV::Log::log(kTag, RV::LOG_LEVEL_INFO, "AudioEncodeEngine::Stop() successfully");
}

void AudioEncodeEngine::OnPCMData(const void* pcm, int samplesPerChannel, int sampleRate,
                                  int channels, int bytesPerSample) {
    OnPCMData(pcm, samplesPerChannel, sampleRate, channels, bytesPerSample, MediaClock::wallMs());
}

void AudioEncodeEngine::OnPCMData(const void* pcm, int samplesPerChannel, int sampleRate,
                                  int channels, int bytesPerSample, uint64_t timestamp) {
    if (!m_bStart.load() || !pcm || samplesPerChannel <= 0) {
        RV::Log::log(kTag, RV::LOG_LEVEL_INFO, "OnPCMData::size == 0 || !m_bStart return");
        return;
    }
    // The encoders read interleaved 16-bit samples; any other layout would be
    // read past its end.
    if (bytesPerSample != 2 || channels <= 0 || sampleRate <= 0) {
        RV::Log::log(kTag, RV::LOG_LEVEL_WARN,
                     "OnPCMData refused: %d bytes per sample, %d channels, %d Hz", bytesPerSample,
                     channels, sampleRate);
        return;
    }
    if (m_baseTime.load() == 0) m_baseTime.store(AppProxy::instance().getMediaBaseTime());
    auto job = std::make_shared<AudioNeedEncodeData>();
    const size_t samples = static_cast<size_t>(samplesPerChannel) * static_cast<size_t>(channels);
    job->pcm.resize(samples);
    std::memcpy(job->pcm.data(), pcm, samples * sizeof(int16_t));
    job->samplesPerChannel = samplesPerChannel;
    job->sampleRate = sampleRate;
    job->channels = channels;
    job->timestamp = timestamp;
    m_loop.postItem(RV::makeFunctor1(this, &AudioEncodeEngine::handleEncodeAudioData, job), false,
                    false, 0);
}

std::unique_ptr<RVAudioEngine::IAudioEncoder> AudioEncodeEngine::createEncoder(int sampleRate,
                                                                             int channels) {
    if (m_codecType == kOpusCodec) {
        return std::unique_ptr<RVAudioEngine::IAudioEncoder>(
            new RVAudioEngine::RVOpusEncoder(sampleRate, channels, kEncoderBitrateBps));
    }
    return std::unique_ptr<RVAudioEngine::IAudioEncoder>(
        new FdkAacEncoder(sampleRate, channels, kEncoderBitrateBps));
}

void AudioEncodeEngine::adjustBitrate(int bitrateBps) { m_pendingBitrate.store(bitrateBps); }

void AudioEncodeEngine::handleEncodeAudioData(std::shared_ptr<AudioNeedEncodeData>& job) {
    if (!m_bStart.load()) {
        RV::Log::log(kTag, RV::LOG_LEVEL_INFO, "handleEncodeAudioData::!m_bStart return");
        return;
    }
    if (!m_encoder) {
        // The first PCM fixes the encoder's rate and channels.
        std::unique_ptr<RVAudioEngine::IAudioEncoder> encoder =
            createEncoder(job->sampleRate, job->channels);
        if (!encoder) return;
        if (encoder->startEncode(this) != 0) {
            RV::Log::log(kTag, RV::LOG_LEVEL_ERROR, "AudioEncodeEngine encoder start failed %d %d",
                         job->sampleRate, job->channels);
        }
        m_encoder = std::move(encoder);
        m_encoderRate = job->sampleRate;
        m_encoderChannels = job->channels;
    }
    const int16_t* pcm = job->pcm.data();
    int samplesPerChannel = job->samplesPerChannel;
    if (job->channels != m_encoderChannels || job->sampleRate != m_encoderRate) {
        // Fed as it is, the encoder would read the samples as its own format:
        // another rate plays at the wrong speed and pitch, fewer channels are
        // read past the push's end.
        samplesPerChannel = convertToEncoderFormat(*job);
        if (samplesPerChannel <= 0) return;
        pcm = m_converted.data();
    } else if (m_convert) {
        // Back at the encoder's format: the samples the converter still
        // holds came before this PCM, so a later switch starts a fresh one.
        m_convert.reset();
    }
    const int32_t pending = m_pendingBitrate.exchange(0);
    if (pending != 0) m_encoder->adjustEncodeBitrate(pending);
    m_encoder->encodeAudioFrame(pcm, samplesPerChannel, job->timestamp);
}

int AudioEncodeEngine::convertToEncoderFormat(const AudioNeedEncodeData& job) {
    if (!m_convert || job.sampleRate != m_convertRate || job.channels != m_convertChannels) {
        m_convert.reset(new RVAudioEngine::CAudioConvertEx());
        m_convertRate = job.sampleRate;
        m_convertChannels = job.channels;
        m_convertUsable = job.channels <= kMaxConvertChannels && m_encoderChannels <= kMaxConvertChannels;
        // One line per stretch of a format, not one per push.
        RV::Log::log(kTag, m_convertUsable ? RV::LOG_LEVEL_INFO : RV::LOG_LEVEL_WARN,
                     m_convertUsable
                         ? "handleEncodeAudioData PCM %d Hz %d ch resampled to the encoder's %d Hz %d ch"
                         : "handleEncodeAudioData PCM %d Hz %d ch cannot be resampled to the encoder's "
                           "%d Hz %d ch: dropped",
                     job.sampleRate, job.channels, m_encoderRate, m_encoderChannels);
    }
    if (!m_convertUsable) return -1;
    // Room for the push at the encoder's rate plus what the filter held back
    // from the push before.
    const int64_t frames =
        static_cast<int64_t>(job.samplesPerChannel) * m_encoderRate / job.sampleRate + kConvertSlack;
    if (frames * m_encoderChannels > kMaxConvertedSamples) {
        RV::Log::log(kTag, RV::LOG_LEVEL_WARN,
                     "handleEncodeAudioData PCM of %d samples at %d Hz too long to resample: dropped",
                     job.samplesPerChannel, job.sampleRate);
        return -1;
    }
    m_converted.resize(static_cast<size_t>(frames) * static_cast<size_t>(m_encoderChannels));
    const int got = m_convert->convert(job.pcm.data(), job.samplesPerChannel, m_converted.data(),
                                       static_cast<int>(frames), job.sampleRate, m_encoderRate,
                                       job.channels, m_encoderChannels);
    if (got < 0) {
        RV::Log::log(kTag, RV::LOG_LEVEL_WARN, "handleEncodeAudioData resampling %d Hz %d ch failed: dropped",
                     job.sampleRate, job.channels);
    }
    return got;
}

void AudioEncodeEngine::onEncodedFrame(const uint8_t* data, int length, uint64_t timestamp,
                                       uint8_t headerFlag) {
    if (!m_output) m_output.reset(new MIEPushEncodedAudioData());
    if (timestamp == 0) timestamp = MediaClock::wallMs();
    const uint64_t base = m_baseTime.load();
    m_output->timestamp = timestamp > base ? timestamp - base : 0;
    m_output->isHeader = headerFlag;
    m_output->codecType = static_cast<uint32_t>(m_codecType);
    m_output->payload.assign(reinterpret_cast<const char*>(data), length > 0 ? length : 0);
    if (m_handler) m_handler(*m_output, m_user);
}

}  // namespace RVMediaLibrary

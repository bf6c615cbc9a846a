/*
 * Plays an Opus stream, or hands its PCM to an owner, by one of two paths chosen for each packet.
 * In direct mode a decoder's own thread delivers the PCM. In buffered mode a push stores the
 * packet under a timestamp counted here, and the render thread pulls one step at a time, decoding
 * when leftover PCM runs out. The render clock m_timeStamp, in milliseconds, joins both ends: 0
 * means unset, silent steps give their time back, and the fill level decides between playing,
 * waiting and dropping. Pushes and pulls share this state under m_lock.
 */
#include "avconduit/audio/audio_jitter_buffer.h"

#include <algorithm>
#include <cstring>

#include "avconduit/common/media_clock.h"
#include "avconduit/records/receive_records.h"
#include "keelbase/log.h"

namespace RVAudioEngine {

namespace {
constexpr const char* kTag = "RV_MEDIA";

uint64_t nowMs() {
    return RVMediaLibrary::MediaClock::wallMs();
}

// Takes a null buffer or a length of zero or less, so callers can pass the rest of a buffer (total
// minus written) without checking it first.
void zero(void* buffer, int byteLength) {
    if (buffer && byteLength > 0) std::memset(buffer, 0, static_cast<size_t>(byteLength));
}
}  // namespace

IJitterBufferOwner::~IJitterBufferOwner() = default;

AudioJitterBuffer::AudioJitterBuffer(IJitterBufferOwner* owner)
    : m_decoder(std::make_shared<RVOpusSyncDecoder>()),
      m_delayManager(std::make_shared<DelayManager>(kQueueCapacity)),
      m_levelFilter(std::make_shared<BufferLevelFilter>()),
      m_packetBuffer(std::make_shared<PacketBuffer>(kQueueCapacity)),
      m_outBuffer(std::make_shared<DecodeBuffer>()),
      m_owner(owner) {}

AudioJitterBuffer::~AudioJitterBuffer() {
    RV::Log::log("AudioEngine", RV::LOG_LEVEL_INFO, "jitterBuffer destroy directDecode %d",
                 m_directDecode.load() ? 1 : 0);
    // Leave the render clock first, whatever the mode is now: a buffer that
    // calibrated in buffered mode and was then switched to direct is still
    // registered, and the render thread must not reach the parts freed below.
    enableRender(false);
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        m_directDecoder.reset();  // joins its thread: no onDecodedFrame after this
    }
    // Cleared only after the render clock and the direct decoder's thread are gone, as both paths
    // load it to deliver PCM.
    m_owner = nullptr;
    m_converter.reset();
    m_decoder->stopDecode();
}

void AudioJitterBuffer::applyPlayerEvent(const RVMediaLibrary::AudioPlayerEvent& event) {
    applyPlayerFlags(event.callbackDecodeData, event.renderAudioData, event.directDecode);
}

// Takes effect from the next packet or render. Switching to direct mode neither unregisters the
// buffer from the render clock nor empties its queue.
void AudioJitterBuffer::applyPlayerFlags(bool callbackDecodeData, bool renderAudioData,
                                         bool directDecode) {
    m_callbackDecodeData = callbackDecodeData;
    m_renderAudioData = renderAudioData;
    m_directDecode = directDecode;
}

void AudioJitterBuffer::start() {
    m_started = true;
}

// Only closes the gate: new packets are refused and pulls return false, while queued packets and
// the render registration stay as they are.
void AudioJitterBuffer::stop() {
    m_started = false;
}

// With the clock at 0 the next render takes its time from the next unread PCM or queued packet
// instead of adding a step.
void AudioJitterBuffer::resetClock() {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    m_timeStamp = 0;
}

AudioJitterBuffer::State AudioJitterBuffer::state() {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    int lower = 0, higher = 0;
    m_delayManager->levelLimits(&lower, &higher);
    return State{m_sampleRate,
                 m_channels,
                 m_outputSampleCount,
                 m_packetTimeLen,
                 m_rebuffering,
                 m_packetBuffer->packetCount(),
                 m_timeStamp,
                 m_inputPts,
                 m_delayManager->baseLevel(),
                 m_delayManager->targetLevel(),
                 m_levelFilter->filteredLevel(),
                 lower,
                 higher,
                 m_rendering.load()};
}

// Stores the packet's rate and channel count only once all checks pass, so a refused packet leaves
// the format as it was. m_formatChanged describes the latest accepted packet only; pushBuffered
// acts on it within the same call.
bool AudioJitterBuffer::parseAudioFormat(const AudioPacketHead& head, int length) {
    if (!m_started || head.format.empty() || length <= 0) return false;
    // Byte 1 is read too, and the rate and channel count later divide: a
    // short format, a rate index without a rate (12..15) or a channel count
    // Opus cannot carry is refused here.
    if (head.format.size() < 2) return false;
    const int index = static_cast<uint8_t>(head.format[0]);
    if (index >= 12) return false;
    // Read as signed, so a byte of 0xFF becomes -1 and fails the lower bound.
    const int channels = static_cast<int8_t>(head.format[1]);
    if (channels < 1 || channels > 2) return false;
    const int rate = audioRateFromIndex(index);
    m_formatChanged = channels != m_channels || rate != m_sampleRate;
    m_channels = channels;
    m_sampleRate = rate;
    return true;
}

// Returns 0 in direct mode whatever happens. In buffered mode 1 means the packet was refused or
// its insert gave a nonzero result; a packet nobody wants and the calibration packet both count as
// 0. A null payload becomes length 0, which parseAudioFormat refuses.
int AudioJitterBuffer::pushPacket(const AudioPacketHead& head, const uint8_t* payload,
                                  int length) {
    if (!payload) length = 0;
    if (m_directDecode) return pushDirect(head, payload, length);
    bool startRender = false;
    int result;
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        result = pushBuffered(head, payload, length, &startRender);
    }
    // Registration takes the render lock, which the render thread holds
    // while it waits for m_lock: never with m_lock held.
    if (startRender) enableRender(true);
    return result;
}

int AudioJitterBuffer::pushDirect(const AudioPacketHead& head, const uint8_t* payload,
                                  int length) {
    if (!m_callbackDecodeData) return 0;
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (!parseAudioFormat(head, length)) return 0;
    // Created by the first accepted packet, with that packet's rate and channels. After a failed
    // start the member stays empty, so the next packet tries again.
    if (!m_directDecoder) {
        auto decoder = std::make_unique<RVOpusDecoder>();
        if (decoder->startDecode(this, m_sampleRate, m_channels) != 0) {
            RV::Log::log(kTag, RV::LOG_LEVEL_ERROR,
                         "jitterBuffer direct decoder start failed rate %d channels %d",
                         m_sampleRate.load(), m_channels.load());
            return 0;
        }
        m_directDecoder = std::move(decoder);
    }
    m_directDecoder->decodeFrame(payload, length, head.iPts);
    return 0;
}

// Called with m_lock held. It sets startRender instead of registering by itself, because the
// caller must release the lock first.
int AudioJitterBuffer::pushBuffered(const AudioPacketHead& head, const uint8_t* payload,
                                    int length, bool* startRender) {
    if (!m_callbackDecodeData && !m_renderAudioData) return 0;
    if (!parseAudioFormat(head, length)) return 1;
    const uint64_t now = nowMs();
    const int rate = m_sampleRate;
    const int channels = m_channels;
    if (m_formatChanged) {
        // Samples per channel in one render step: at 48000 Hz and a step of 10 ms, 48 * 10 = 480.
        // Clearing m_calibrated makes this same packet the calibration packet of the new format.
        m_outputSampleCount = (rate / 1000) * m_renderStepMs;
        m_delayManager->setPacketLengthMs(m_renderStepMs);
        m_outBuffer->setFormat(channels, rate);
        m_calibrated = false;
    }
    if (!m_calibrated) {
        // The first packet of a format is decoded only to learn how long a
        // packet lasts; it is never heard.
        m_calibrated = true;
        // Packets still queued may be of the previous format, which the decoder started on the
        // next line is not set up for.
        m_packetBuffer->Flush();
        m_decoder->startDecode(nullptr, rate, channels);
        int capacity = 0;
        int16_t* block = m_outBuffer->writeBlock(&capacity);
        const int bytes = m_decoder->decodeFrame(payload, length, block, capacity);
        // Bytes to milliseconds, two bytes a sample: 3840 bytes of stereo at 48000 Hz give 3840 *
        // 1000 / 192000 = 20. The product is formed in 64 bits so that it cannot overflow an int.
        m_packetTimeLen = bytes > 0 ? static_cast<int>(static_cast<int64_t>(bytes) * 1000 /
                                                       (channels * rate * 2))
                                    : 0;
        *startRender = true;
        m_delayManager->markArrival();
        // Makes the next packet count as the first one, which restarts the clock and resets the
        // out buffer that was just used for calibration.
        m_firstInsertTime = 0;
        return 0;
    }
    // The timeline is counted in arrivals, not taken from the sender: packets of 20 ms get 20, 40,
    // 60 and so on, and a lost packet leaves no gap in it. The sender's own time is kept apart as
    // headTimestamp.
    m_inputPts += m_packetTimeLen;
    if (m_firstInsertTime == 0) {
        m_firstInsertTime = now;
        m_timeStamp = 0;
        m_outBuffer->reset();
    }
    // The clock has overtaken the input, so this packet would be late on arrival. Clock, delay
    // statistics and level start afresh, and the next render picks its time from what is queued.
    if (m_inputPts < m_timeStamp) {
        RV::Log::log(kTag, RV::LOG_LEVEL_INFO, "jitterBuffer reset audioHead.iPts %lu, m_timeStamp %lu",
                     static_cast<unsigned long>(m_inputPts), static_cast<unsigned long>(m_timeStamp));
        m_timeStamp = 0;
        m_delayManager->reset();
        m_levelFilter->reset();
        m_outBuffer->reset();
    }
    auto packet = std::make_unique<AudioPacket>();
    packet->payload.assign(payload, payload + length);
    packet->timestamp = m_inputPts;
    packet->headTimestamp = head.iPts;
    packet->arrivalMs = now;
    packet->sequence = head.iSeq;
    packet->codecType = head.iCodecType;
    const int inserted = m_packetBuffer->insert(std::move(packet));
    // After a flush the clock and the decoded PCM belong to packets that are gone, so both
    // restart.
    if (inserted == PacketBuffer::kFlushed) {
        m_timeStamp = 0;
        m_outBuffer->reset();
    }
    m_delayManager->updateHistogram(head.iSeq, m_inputPts, now);
    return inserted != 0 ? 1 : 0;
}

// Runs on the direct decoder's thread and must not take m_lock: the destructor joins that thread
// while holding it, and would deadlock.
void AudioJitterBuffer::onDecodedFrame(const uint8_t* pcm, int byteLength, uint64_t timestamp) {
    if (!m_callbackDecodeData || !pcm) return;
    // Loaded once, so the pointer tested is the pointer called.
    if (IJitterBufferOwner* owner = m_owner.load())
        owner->onDecodeData(pcm, byteLength, timestamp, m_sampleRate, m_channels, m_streamId);
}

// The early returns here leave the buffer untouched, whereas renderLocked fills it with zeros
// whenever it returns false.
bool AudioJitterBuffer::onRender(void* buffer, int channels, int sampleRate, int byteLength) {
    if (!m_started) return false;
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (!m_firstPullSeen) {
        m_firstPullSeen = true;
        return false;
    }
    return renderLocked(static_cast<int16_t*>(buffer), channels, sampleRate, byteLength);
}

uint32_t AudioJitterBuffer::frontTimestampOrZero() {
    uint32_t t = 0;
    return m_packetBuffer->frontTimestamp(&t) == PacketBuffer::kOk ? t : 0;
}

// Produces one step with m_lock held, decoding at most one packet. The order matters: move the
// clock, update the level, bring packets and PCM in line with the clock, then choose between
// silence, dropping, leftover PCM and a new packet.
bool AudioJitterBuffer::renderLocked(int16_t* buffer, int deviceChannels, int deviceRate,
                                     int byteLength) {
    const int rate = m_sampleRate;
    const int channels = m_channels;
    if (rate <= 0 || channels <= 0 || m_outputSampleCount <= 0) {
        zero(buffer, byteLength);
        return false;
    }
    const uint64_t now = nowMs();
    // Example: 480 samples at 48000 Hz are 10 ms, and in stereo 48000 * 2 * 10 * 2 / 1000 = 1920
    // bytes.
    const int stepMs = static_cast<int>(static_cast<uint32_t>(m_outputSampleCount * 1000) /
                                        static_cast<uint32_t>(rate));
    const int stepBytes = rate * channels * stepMs * 2 / 1000;

    // Unread PCM comes from a packet already popped, so it goes before the front of the queue.
    const uint32_t next = m_outBuffer->hasUnread()
                              ? static_cast<uint32_t>(m_outBuffer->nextTimestamp())
                              : frontTimestampOrZero();
    // An unset clock starts at the next sound itself, without a step added: with 20 in front it
    // becomes 20, and 30 at the following 10 ms render.
    m_timeStamp = m_timeStamp != 0 ? m_timeStamp + stepMs : next;

    // Signed on purpose: a clock of 100 with an age limit of 2000 gives -1900, and nothing is
    // discarded. Unsigned, it would be a huge limit.
    const int32_t ageLimit = static_cast<int32_t>(m_timeStamp - m_maxPacketAgeMs);
    if (ageLimit > 0) m_packetBuffer->DiscardOldPackets(static_cast<uint32_t>(ageLimit), 0);

    // Packets shorter than one render step still take one step each; 0 here
    // would divide below.
    const int stepsPerPacket = std::max(1, m_outBuffer->frameDurationMs() / m_renderStepMs);
    // Unread PCM in whole packets, rounded down: with two steps of 480 samples to a packet, 960
    // samples count as 1 and 480 as 0.
    const int decodedPackets =
        m_outBuffer->hasUnread()
            ? m_outBuffer->remainingSamplesPerChannel() / (stepsPerPacket * m_outputSampleCount)
            : 0;

    m_delayManager->advanceClock(stepMs);
    m_levelFilter->setTargetLevel(m_delayManager->baseLevel());
    // m_dropFraction comes from the previous render as a share of a packet and is scaled back to
    // steps here: -0.5 with two steps per packet gives -1. It is cleared afterwards so that it
    // counts once.
    m_levelFilter->update(static_cast<int>(m_packetBuffer->packetCount()) + decodedPackets,
                          static_cast<int>(stepsPerPacket * m_dropFraction), 1);
    m_dropFraction = 0;
    // Set to 10 and lowered at once, so it is 9 in this render and reaches 0 nine renders later,
    // unless another stretch starts it again.
    if (m_stretched) m_cooldown = 10;
    m_cooldown = std::max(0, m_cooldown - 1);
    m_stretched = false;

    const size_t baseLevel = static_cast<size_t>(m_delayManager->baseLevel());
    if (next > m_timeStamp) {
        RV::Log::log(kTag, RV::LOG_LEVEL_INFO,
                     "jitterBuffer nextTimestamp %u, m_timeStamp %lu m_outputSampleCount %d "
                     "packetMsLen %d m_packetTimeLen %d",
                     next, static_cast<unsigned long>(m_timeStamp), m_outputSampleCount,
                     stepsPerPacket, m_packetTimeLen);
        // The next sound lies ahead of the clock. With few packets the clock is held back and
        // silence played, as in renderSilence with reference level 0; with enough of them it jumps
        // to the sound. For a base level of 2, three packets wait and four jump.
        if (m_packetBuffer->packetCount() < 2 * baseLevel) {
            zero(buffer, byteLength);
            if (m_timeStamp != 0) m_timeStamp -= stepMs;
            m_dropFraction = (m_levelFilter->filteredLevel() > 0 ? 1.0f : -1.0f) / stepsPerPacket;
            m_stretched = true;
            return false;
        }
        m_timeStamp = next;
    }
    if (next < m_timeStamp) {
        if (m_outBuffer->hasUnread() && m_timeStamp <= m_outBuffer->endTimestamp()) {
            m_outBuffer->advanceTo(stepBytes, m_timeStamp, stepMs);
        } else {
            // Late packets go; the loop reads the next front before popping,
            // so the first packet that is on time again goes too.
            uint64_t t = frontTimestampOrZero();
            while (t + static_cast<uint64_t>(m_outBuffer->frameDurationMs()) < m_timeStamp) {
                if (m_packetBuffer->isEmpty()) break;
                t = frontTimestampOrZero();
                m_packetBuffer->popFront();
            }
        }
    }
    // PCM that ends before the clock is thrown away, so it cannot pass for unread sound in the
    // checks below.
    if (m_outBuffer->hasUnread() && m_timeStamp <= m_outBuffer->endTimestamp())
        m_outBuffer->advanceTo(stepBytes, m_timeStamp, stepMs);
    else
        m_outBuffer->reset();

    int lower = 0, higher = 0;
    m_delayManager->levelLimits(&lower, &higher);
    const int filtered = m_levelFilter->filteredLevel();

    if (m_rebuffering == 1) {
        // Leaving silence takes both a level three quarters up the range and twice the base level
        // in packets. Limits of 400 and 800 give a mark of 700.
        const int mid = static_cast<int>(lower + 0.75 * (higher - lower));
        if (filtered < mid || m_packetBuffer->packetCount() < 2 * baseLevel) {
            renderSilence(buffer, byteLength, mid, stepMs, stepsPerPacket);
            return false;
        }
        m_rebuffering = 0;
    }

    // The plain limit counts only once the cooldown is over; four times the limit counts
    // regardless. With higher at 800, a level of 900 has to wait for the cooldown and 3200 does
    // not.
    const bool tooHigh = (filtered > higher && m_cooldown == 0) || filtered >= 4 * higher;
    if (tooHigh) {
        // The level must stay too high for the whole hold time: one render in between that is not
        // too high clears m_highLevel and the wait starts over.
        if (m_highLevel && now - m_highLevelSince >= kHighLevelHoldMs) {
            // The hold is not restarted: every render repeats the attempt
            // while the level stays high.
            dropPacket(static_cast<int>(lower + 0.25 * (higher - lower)), stepsPerPacket);
        } else if (!m_highLevel) {
            m_highLevel = true;
            m_highLevelSince = now;
        }
    } else {
        m_highLevel = false;
    }

    m_rebuffering = 0;
    // Checked after dropPacket, which may have emptied the out buffer and moved the clock. Once
    // set, m_rebuffering keeps later renders silent until the refill test above passes.
    if (m_packetBuffer->isEmpty() && !m_outBuffer->hasUnread()) {
        m_rebuffering = 1;
        m_highLevel = false;
        renderSilence(buffer, byteLength, 0, stepMs, stepsPerPacket);
        return false;
    }
    // A packet longer than a step is used up over several renders: with 20 ms packets and 10 ms
    // steps, every second render gets by without decoding.
    if (m_outBuffer->hasUnread() && m_timeStamp <= m_outBuffer->endTimestamp()) {
        doAudioRender(buffer, stepBytes, byteLength, stepMs, deviceRate, deviceChannels);
        return true;
    }
    AudioPacketPtr packet = m_packetBuffer->popFront();
    if (!packet) {
        renderSilence(buffer, byteLength, 0, stepMs, stepsPerPacket);
        return false;
    }
    int capacity = 0;
    int16_t* block = m_outBuffer->writeBlock(&capacity);
    // Decodes on the render thread with m_lock held, so a push arriving meanwhile waits.
    const int bytes = m_decoder->decodeFrame(packet->payload.data(),
                                             static_cast<int>(packet->payload.size()), block,
                                             capacity);
    m_outBuffer->load(bytes, packet->timestamp, stepMs);
    // The packet may begin before the clock: one stamped 40 at a clock of 50 is played from 10 ms
    // in.
    m_outBuffer->advanceTo(stepBytes, m_timeStamp, stepMs);
    doAudioRender(buffer, stepBytes, byteLength, stepMs, deviceRate, deviceChannels);
    return true;
}

// Undoes the clock's advance so that no sound is skipped by waiting, and leaves an unset clock at
// 0. The level correction for the next render is one step, positive if the level is above the
// reference and negative otherwise.
void AudioJitterBuffer::renderSilence(int16_t* buffer, int byteLength, int referenceLevel,
                                      int stepMs, int stepsPerPacket) {
    zero(buffer, byteLength);
    if (m_timeStamp != 0) m_timeStamp -= stepMs;
    m_dropFraction =
        (referenceLevel < m_levelFilter->filteredLevel() ? 1.0f : -1.0f) / stepsPerPacket;
    m_stretched = true;
}

void AudioJitterBuffer::doAudioRender(int16_t* buffer, int stepBytes, int byteLength, int stepMs,
                                      int deviceRate, int deviceChannels) {
    const int16_t* src = m_outBuffer->readStep(stepBytes, m_timeStamp, stepMs);
    if (!src || !m_started) {
        RV::Log::log(kTag, RV::LOG_LEVEL_INFO, "jitterBuffer doAudioRender mute decodeData == nullptr");
        zero(buffer, byteLength);
        return;
    }
    // Muted output still uses up its step, so the sound is in time when the flag is set again.
    if (!m_renderAudioData) {
        zero(buffer, byteLength);
        return;
    }
    const int rate = m_sampleRate;
    const int channels = m_channels;
    // The plain copy applies only until a converter has been made; from then on every step goes
    // through it, even if the formats match again.
    if (!m_converter && deviceRate == rate && deviceChannels == channels) {
        // A device asking for more than one step gets the step and zeros:
        // the decoded block holds no more than that for this step.
        const int copy = std::clamp(byteLength, 0, stepBytes);
        std::memcpy(buffer, src, static_cast<size_t>(copy));
        zero(reinterpret_cast<uint8_t*>(buffer) + copy, byteLength - copy);
    } else {
        if (!m_converter) m_converter = std::make_unique<CAudioConvertEx>();
        // Example: 1920 bytes of stereo are 480 source frames, and a mono device asking for 882
        // bytes takes 441. A negative result from convert counts as nothing written, leaving the
        // whole buffer zero.
        const int srcFrames = stepBytes / (2 * channels);
        const int dstFrames = deviceChannels > 0 ? byteLength / (2 * deviceChannels) : 0;
        int got = m_converter->convert(src, srcFrames, buffer, dstFrames, rate, deviceRate,
                                       channels, deviceChannels);
        const int written = std::max(got, 0) * deviceChannels * 2;
        zero(reinterpret_cast<uint8_t*>(buffer) + written, byteLength - written);
    }
    // The owner is called on the render thread with m_lock held. The lock is recursive, so it may
    // call state or resetClock from here.
    if (m_callbackDecodeData) {
        if (IJitterBufferOwner* owner = m_owner.load())
            owner->onDecodeData(reinterpret_cast<const uint8_t*>(buffer), byteLength, m_timeStamp,
                                rate, channels, m_streamId);
    }
}

// Shortens the delay by discarding the oldest sound until the level nears targetLevel. Nothing
// happens unless the queue holds more than 1.5 times the base level: with a base of 4, at least 7
// packets.
void AudioJitterBuffer::dropPacket(int targetLevel, int stepsPerPacket) {
    const int baseLevel = m_delayManager->baseLevel();
    if (1.5 * baseLevel >= static_cast<double>(m_packetBuffer->packetCount())) return;
    m_stretched = true;
    const int current = m_levelFilter->filteredLevel();
    if (targetLevel >= current) return;
    // Levels carry 8 fraction bits: (1536 - 512) >> 8 = 4. Unread PCM goes first and its steps are
    // taken off n, then packets are popped, but never below the base level.
    int n = std::max(0, (current - targetLevel) >> 8);
    if (m_outBuffer->hasUnread()) {
        n -= m_outBuffer->remainingSamplesPerChannel() / m_outputSampleCount;
        m_outBuffer->reset();
    }
    m_dropFraction = static_cast<float>(n / stepsPerPacket);
    while (!m_packetBuffer->isEmpty() && n > 0 &&
           m_packetBuffer->packetCount() > static_cast<size_t>(baseLevel)) {
        m_packetBuffer->popFront();
        --n;
    }
    const uint32_t front = frontTimestampOrZero();
    // The clock moves to the new front; left at its old value, it would make the remaining packets
    // look far ahead. An empty queue gives 0, which unsets it.
    m_timeStamp = front;
    RV::Log::log(kTag, RV::LOG_LEVEL_INFO,
                 "jitterBuffer dropPacket size %f totalSize %d, targetLevel %d, currentLevel %d, "
                 "baseLevel %d m_timeStamp %lu, nextTimestamp %d, currentTime %lu",
                 static_cast<double>(m_dropFraction), static_cast<int>(m_packetBuffer->packetCount()),
                 targetLevel, current, baseLevel, static_cast<unsigned long>(m_timeStamp),
                 static_cast<int>(front), static_cast<unsigned long>(nowMs()));
}

// The exchange lets only a real change reach AudioCore, so repeated calls, or the destructor of a
// buffer that was never registered, do not upset the pairing of startRender and stopRender.
void AudioJitterBuffer::enableRender(bool enabled) {
    RV::Log::log(kTag, RV::LOG_LEVEL_INFO, "jitterBuffer enableRender: enabled = %d", enabled ? 1 : 0);
    AudioCore* core = AudioCore::Instance();
    if (enabled) {
        if (!m_rendering.exchange(true)) {
            core->startRender();
            core->addRenderNotify(this);
        }
    } else if (m_rendering.exchange(false)) {
        core->stopRender();
        core->removeRenderNotify(this);
    }
    RV::Log::log(kTag, RV::LOG_LEVEL_INFO, "jitterBuffer enableRender: end");
}

}  // namespace RVAudioEngine

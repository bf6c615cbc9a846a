/*
 * Carries pictures from the decoding thread to the owner on a second thread and sums up decoding
 * figures about once a second. A derived decoder passes a picture's stamps to statisticsStep, then
 * the picture to queueForDelivery, which wakes deliveryLoop. Each deliveryPass swaps the queue out
 * under the lock, calls the owner without it and gives the pictures back to the pool. StartDecode
 * has to come first, because pictures queued while m_bStart is clear go straight back.
 */
#include "avconduit/video/video_decoder.h"

#include <algorithm>

#include "avconduit/common/media_clock.h"
#include "keelbase/log.h"

namespace RVMediaLibrary {

namespace {

constexpr int kWakeWaitMs = 5000;
constexpr uint32_t kLogEveryWindows = 5;

uint64_t findStamp(const std::vector<std::pair<uint64_t, uint64_t>>& attributes, uint64_t key) {
    for (const auto& entry : attributes) {
        if (entry.first == key) return entry.second;
    }
    return 0;
}

// Wall-clock stamps can run backwards when the clock is set, and a plain unsigned subtraction
// would then wrap to a huge value; 100 and 105 give 5 in either order.
uint64_t distance(uint64_t a, uint64_t b) { return a > b ? a - b : b - a; }

// Saturates instead of wrapping: 70000 becomes 65535, where a bare cast would give 4464.
uint16_t clamp16(uint64_t v) { return static_cast<uint16_t>(std::min<uint64_t>(v, UINT16_MAX)); }

}  // namespace

IVideoDecoder::IVideoDecoder(const DecodeStatisticsSink& sink, const VideoDecodeCallbacks& owner)
    : m_owner(owner), m_sink(sink) {
    m_deliveryQueue.reserve(CacheDecodedDataPool::kMaxSlots);
    m_deliveryTaken.reserve(CacheDecodedDataPool::kMaxSlots);
}

IVideoDecoder::~IVideoDecoder() {
    // A decoder deleted without Stop must not leave its thread running on a
    // freed object.
    if (m_deliveryThread.isStart()) IVideoDecoder::Stop();
    // Covers pictures that were queued after the delivery thread made its last sweep.
    for (CacheVideoDecodedData* picture : m_deliveryQueue) m_pool.giveBack(picture);
}

bool IVideoDecoder::StartDecode() {
    // Both flags are set before the thread starts, since the loop ends on m_stop and a pass
    // delivers nothing without m_bStart.
    m_stop = false;
    m_bStart = true;
    if (!m_owner.onPicture) return true;
    return m_deliveryThread.start(this, &IVideoDecoder::deliveryLoop, "SoftDecoderCallback",
                                  RV::THREAD_PRIORITY_NORMAL_LEVEL);
}

void IVideoDecoder::Stop() {
    RV::Log::log("RV_MEDIA", RV::LOG_LEVEL_INFO, "IVideoDecoder::Stop()");
    m_stop = true;
    m_bStart = false;
    // The flags change before the wake-up, so the woken thread sees them and leaves its loop
    // instead of waiting out the timeout.
    m_event.set();
    if (m_deliveryThread.isStart()) m_deliveryThread.waitForStop();
}

void IVideoDecoder::decode(EncodedFramePtr) { countInput(); }

bool IVideoDecoder::canDecode(int) { return false; }

void IVideoDecoder::setCacheCount(int cacheCount) {
    // The window reports its lowest count, so a short burst doesn't look like a lasting backlog.
    m_minCacheCount = std::min(m_minCacheCount, cacheCount);
    m_lastCacheCount = cacheCount;
}

void IVideoDecoder::queueForDelivery(CacheVideoDecodedData* picture) {
    {
        std::lock_guard<std::mutex> lock(m_deliveryLock);
        if (m_bStart) {
            m_deliveryQueue.push_back(picture);
            // Null now means the queue holds the picture; otherwise it is returned to the pool
            // below, outside the delivery lock.
            picture = nullptr;
        }
    }
    if (picture) {
        m_pool.giveBack(picture);
    } else {
        m_event.set();
    }
}

void IVideoDecoder::statisticsStep(const std::vector<std::pair<uint64_t, uint64_t>>& attributes) {
    ++m_outputCount;
    const uint64_t now = MediaClock::wallMs();
    // The first picture finds a start of 0, so it opens a window without reporting. If the clock
    // steps back, the unsigned difference wraps and the window also closes, restarting at the new
    // time.
    if (now - m_windowStartMs > kStatisticsWindowMs) {
        m_windowStartMs = now;
        if (m_sink.fn && m_windowFrames > 0) {
            m_statistics[2] = clamp16(m_windowFrames);
            // INT32_MAX means no cache count arrived in this window, which is reported as 0.
            m_statistics[1] = m_minCacheCount == INT32_MAX ? 0 : clamp16(static_cast<uint32_t>(std::max(m_minCacheCount, 0)));
            // Average decode time per picture: 240 ms over 30 pictures gives 8. The check for a
            // non-empty window above also guards this division.
            m_statistics[3] = clamp16(m_costSumMs / m_windowFrames);
            m_sink.fn(m_statistics, m_sink.user);
            if (++m_windowCount % kLogEveryWindows == 0) {
                RV::Log::log("RV_MEDIA", RV::LOG_LEVEL_INFO,
                             "decode total input %d, total output %d  total fail %d m_decodeCoast %d "
                             "m_decodeCache %d m_fps %d cacheCount %d",
                             static_cast<int>(m_inputCount.load()), static_cast<int>(m_outputCount.load()),
                             static_cast<int>(m_failedCount.load()), static_cast<int>(m_statistics[3]),
                             static_cast<int>(m_waitSumMs / m_windowFrames), static_cast<int>(m_windowFrames),
                             static_cast<int>(m_lastCacheCount.load()));
            }
        }
        m_costSumMs = 0;
        m_waitSumMs = 0;
        m_windowFrames = 0;
        m_minCacheCount = INT32_MAX;
    }
    // The picture that closes a window is added only after the reset, so it counts towards the
    // next one.
    const uint64_t in = findStamp(attributes, kStampDecodeIn);
    m_costSumMs += distance(findStamp(attributes, kStampDecodeOut), in);
    m_waitSumMs += distance(in, findStamp(attributes, kStampReceived));
    ++m_windowFrames;
    m_delayTracker.addFrameStamps(std::map<uint64_t, uint64_t>(attributes.begin(), attributes.end()));
}

void IVideoDecoder::deliveryLoop() {
    while (!m_stop) {
        m_event.wait(kWakeWaitMs);
        deliveryPass();
    }
    {
        // Pictures queued during or after the last pass still occupy pool slots, so they are
        // returned here without reaching the owner.
        std::lock_guard<std::mutex> lock(m_deliveryLock);
        m_deliveryTaken.swap(m_deliveryQueue);
    }
    for (CacheVideoDecodedData* picture : m_deliveryTaken) m_pool.giveBack(picture);
    m_deliveryTaken.clear();
}

void IVideoDecoder::deliveryPass() {
    if (!m_bStart) {
        RV::Log::log("RV_MEDIA", RV::LOG_LEVEL_INFO, "handleDecodeVideoData::!m_bStart return");
        return;
    }
    {
        std::lock_guard<std::mutex> lock(m_deliveryLock);
        m_deliveryTaken.swap(m_deliveryQueue);
    }
    for (CacheVideoDecodedData* picture : m_deliveryTaken) {
        // m_bStart is tested again for each picture, so a Stop in the middle of a batch skips the
        // remaining callbacks while the slots are still freed.
        if (m_owner.onPicture && m_bStart) {
            // An exception must not escape: it would end the thread and leave this picture and the
            // rest of the batch outside the pool.
            try {
                picture->setAttribute(kStampDeliverBegin, MediaClock::wallMs());
                picture->setAttribute(kStampCacheCount, static_cast<uint64_t>(std::max(m_lastCacheCount.load(), 0)));
                m_owner.onPicture(*picture, m_owner.user);
                picture->setAttribute(kStampDeliverEnd, MediaClock::wallMs());
            } catch (const std::exception& e) {
                RV::Log::log("RV_MEDIA", RV::LOG_LEVEL_ERROR, "decoded picture callback threw: %s", e.what());
            } catch (...) {
                RV::Log::log("RV_MEDIA", RV::LOG_LEVEL_ERROR, "decoded picture callback threw");
            }
        }
        m_pool.giveBack(picture);
    }
    // The list must be empty before the next swap, or pictures already returned would go back into
    // the delivery queue.
    m_deliveryTaken.clear();
}

}  // namespace RVMediaLibrary

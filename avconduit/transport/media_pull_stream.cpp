/*
 * Starts and stops the transport engine together with the thread that sends the small control
 * packets. sendEcho, queueRawPacket and queueTypedPacket all end in enqueue, which copies the
 * bytes into m_queue and sets m_wake; sendLoop then takes the whole queue over and hands each item
 * to the engine. Encoded video does not pass through this queue but goes straight to the base
 * class. Packets are taken only while m_started is set; otherwise enqueue drops them silently.
 */
#include "avconduit/transport/media_pull_stream.h"

#include <cstring>

#include "avconduit/common/guarded_alloc.h"
#include "keelbase/log.h"

namespace RVMediaLibrary {

namespace {
// A wait returns only once the event is set; this bounds each single sleep.
constexpr int kWakeWaitMs = 5000;
}  // namespace

void MediaPullStream::GuardedDeleter::operator()(unsigned char* p) const { guardedFree(p); }

MediaPullStream::MediaPullStream(IMTransEngine* engine) : ITransApi(engine) {}

MediaPullStream::~MediaPullStream() {
    // The exchange leaves null behind, so a batch still in sendLoop finds no engine and its
    // remaining items are skipped.
    if (IMTransEngine* engine = m_engine.exchange(nullptr)) engine->stop();
    m_stopping = true;
    RV::Log::log("RV_MEDIA", RV::LOG_LEVEL_INFO, "stop MediaPullStream");
    // False after an earlier stop(), so the thread is joined once only.
    if (m_started.exchange(false)) finishStop();
    RV::Log::log("RV_MEDIA", RV::LOG_LEVEL_INFO, "~MediaPullStream");
}

int MediaPullStream::pushEncodedVideoData(MIEPushEncodedVideoData frame) {
    return ITransApi::pushEncodedVideoData(std::move(frame));
}

bool MediaPullStream::isStarted() { return m_started.load(); }

bool MediaPullStream::start(const MIETransferConfig& config) {
    if (m_started.load()) return false;
    m_config = config;
    // A link that is already up (the listening side starts its engine first)
    // makes this fail; the stream runs on that link all the same.
    if (IMTransEngine* engine = m_engine.load()) engine->start(m_config.clientMode == 1, m_config);
    m_started = true;
    // Must be cleared before the thread starts: after an earlier stop it is still true, and
    // sendLoop would return at once.
    m_stopping = false;
    m_thread.start(this, &MediaPullStream::sendLoop, "transferApi",
                   RV::THREAD_PRIORITY_NORMAL_LEVEL);
    return true;
}

bool MediaPullStream::stop() {
    RV::Log::log("RV_MEDIA", RV::LOG_LEVEL_INFO, "stop MediaPullStream");
    if (!m_started.exchange(false)) return false;
    if (IMTransEngine* engine = m_engine.load()) engine->stop();
    finishStop();
    RV::Log::log("RV_MEDIA", RV::LOG_LEVEL_INFO, "stop end");
    return true;
}

void MediaPullStream::finishStop() {
    // The flag goes up before the wake. The other way round, the thread could wake, still read
    // false and go back to waiting, and waitForStop would not return.
    m_stopping = true;
    m_wake.set();
    m_thread.waitForStop();
    std::lock_guard<std::mutex> lock(m_queueMutex);
    m_queue.clear();
}

void MediaPullStream::sendEcho(uint32_t timeMs, uint32_t frameId) {
    const uint32_t body[2] = {timeMs, frameId};
    const uint32_t kind = kPacketEcho;
    enqueue(&kind, body, sizeof body);
}

void MediaPullStream::queueRawPacket(const void* data, uint32_t length) {
    // The item is sent as it is, so its first u32 must be its kind.
    if (!data || length < 4) return;
    enqueue(nullptr, data, length);
}

void MediaPullStream::queueTypedPacket(uint32_t kind, const void* data, uint32_t length) {
    // Null data with length 0 is allowed and gives a packet of the four kind bytes alone.
    if (!data && length > 0) return;
    enqueue(&kind, data, length);
}

void MediaPullStream::enqueue(const uint32_t* kind, const void* data, uint32_t length) {
    if (!m_started.load()) return;
    const uint32_t prefix = kind ? 4 : 0;
    // Keeps the sum below from wrapping: with a 4-byte prefix, a length of 4294967292 would give a
    // total of 0.
    if (length > UINT32_MAX - prefix) return;
    const uint32_t total = prefix + length;
    {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        unsigned char* bytes = guardedAlloc(total, false);
        if (!bytes) {
            RV::Log::log("RV_MEDIA", RV::LOG_LEVEL_ERROR,
                         "MediaPullStream alloc failed, control packet of %u bytes dropped", total);
            return;
        }
        if (kind) std::memcpy(bytes, kind, 4);
        if (length > 0) std::memcpy(bytes + prefix, data, length);
        m_queue.push_back(QueueItem{total, std::unique_ptr<unsigned char, GuardedDeleter>(bytes)});
    }
    m_wake.set();
}

size_t MediaPullStream::queuedCount() {
    std::lock_guard<std::mutex> lock(m_queueMutex);
    return m_queue.size();
}

void MediaPullStream::sendLoop() {
    std::vector<QueueItem> batch;
    while (!m_stopping.load()) {
        m_wake.wait(kWakeWaitMs);
        {
            std::lock_guard<std::mutex> lock(m_queueMutex);
            // batch is empty here, so the queue is left empty and producers wait only for the
            // swap, not for the sends.
            batch.swap(m_queue);
        }
        if (batch.empty()) continue;
        std::lock_guard<std::mutex> lock(m_sendMutex);
        for (QueueItem& item : batch) {
            uint32_t kind = 0;
            std::memcpy(&kind, item.bytes.get(), item.length >= 4 ? 4 : item.length);
            if (IMTransEngine* engine = m_engine.load()) {
                engine->send(kind, item.bytes.get(), static_cast<int>(item.length));
            }
        }
        batch.clear();
    }
}

}  // namespace RVMediaLibrary

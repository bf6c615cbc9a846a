#include "player/video_rx_queue.h"

#include <utility>

namespace vlplayer {

bool VideoRxQueue::push(VideoRxEntry&& entry, size_t* countBefore) {
    bool wasEmpty = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (countBefore) *countBefore = m_entries.size();
        if (m_entries.size() >= m_limit.load(std::memory_order_relaxed)) {
            // A decoder that fell this far behind cannot catch up packet by
            // packet: drop the backlog and the packet, resume at an intra one.
            m_entries.clear();
            m_count.store(0, std::memory_order_release);
            m_flushGeneration.fetch_add(1, std::memory_order_acq_rel);
            VideoRxEntry dropped = std::move(entry);
            return true;
        }
        wasEmpty = m_entries.empty();
        m_entries.push_back(std::move(entry));
        m_count.store(m_entries.size(), std::memory_order_release);
    }
    // The worker empties the queue whenever it wakes, so a wake-up is only
    // needed when the queue turns non-empty.
    if (wasEmpty) m_wake.notify_one();
    return false;
}

bool VideoRxQueue::waitAndTakeAll(std::vector<VideoRxEntry>& batch, uint64_t* generation) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_wake.wait(lock, [this] { return m_stopping || !m_entries.empty(); });
    if (m_stopping) return false;
    if (generation) *generation = m_flushGeneration.load(std::memory_order_relaxed);
    batch.swap(m_entries);
    m_count.store(0, std::memory_order_release);
    return true;
}

void VideoRxQueue::stop() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
}

}  // namespace vlplayer

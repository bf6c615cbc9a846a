// The bounded receive queue between the media library's delivery thread and
// the video worker.
//
// A push onto a full queue clears it: everything queued is discarded together
// with the new packet, and the caller starts waiting for an intra packet. The
// worker takes the whole queue in one swap, so the delivery thread never waits
// while packets are decoded; a clear also counts up the flush generation, by
// which the worker drops what it took before the clear and has not yet
// handed on (older than the packets the clear dropped).
//
// Threads: push from the delivery thread, waitAndTakeAll from the worker,
// setLimit from the UI thread. m_mutex guards m_entries and m_stopping and is
// never held while a handler, the probe or a log line runs; frames discarded
// on overflow are released under it, so the payload pool's mutex may be taken
// inside it (never the other way round). The limit is atomic.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "player/payload_pool.h"
#include "player/raw_video_frame.h"

namespace vlplayer {

struct VideoRxEntry {
    std::shared_ptr<RawVideoFrame> frame;
    std::shared_ptr<DelayDataInfo> delay;  // empty when the packet had no delay list
};

class VideoRxQueue {
public:
    explicit VideoRxQueue(uint64_t limit = 1600) : m_limit(limit) {}

    // Appends the entry, or on a full queue empties it and drops the entry too.
    // Returns true on overflow. Wakes the worker when the queue was empty.
    // `countBefore`, when given, receives the entry count found by the push.
    bool push(VideoRxEntry&& entry, size_t* countBefore = nullptr);

    // The entry count. Mirrored in an atomic written under m_mutex, so that
    // the per-packet reads of both threads do not contend for the lock the
    // worker has just been woken to take.
    size_t size() const { return m_count.load(std::memory_order_acquire); }
    uint64_t limit() const { return m_limit.load(std::memory_order_relaxed); }
    void setLimit(uint64_t limit) { m_limit.store(limit, std::memory_order_relaxed); }

    // Worker side: waits until the queue holds entries, then swaps them all
    // into `batch` (which must be empty; its capacity is kept for next time).
    // Returns false, taking nothing, once stop() was called. `generation`,
    // when given, receives the flush generation the batch was taken in.
    bool waitAndTakeAll(std::vector<VideoRxEntry>& batch, uint64_t* generation = nullptr);

    // Counts the overflow clears; a batch taken under an older value holds
    // packets from before a clear.
    uint64_t flushGeneration() const { return m_flushGeneration.load(std::memory_order_acquire); }

    // Ends waitAndTakeAll for good; queued entries stay until destruction.
    void stop();

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::vector<VideoRxEntry> m_entries;  // guarded by m_mutex; arrival order
    bool m_stopping = false;              // guarded by m_mutex
    std::atomic<size_t> m_count{0};       // written under m_mutex
    std::atomic<uint64_t> m_flushGeneration{0};  // counted up under m_mutex
    std::atomic<uint64_t> m_limit;
};

}  // namespace vlplayer

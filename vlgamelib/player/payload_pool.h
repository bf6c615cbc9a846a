// Recycling of the per-packet objects of the video receive path.
//
// Every undecoded packet needs a frame with its payload buffer, often a delay
// record, and a shared-pointer control block for each. At 100k packets a
// second those allocations would dominate the receive path, so the frames
// (with their payload capacity) and the delay records come from pools of at
// most 160 spares, and their control blocks from a small block cache.
//
// Threads: any. Each pool has its own mutex, held only to take or give back
// one object; a frame's deleter runs on whichever thread drops the last
// reference (the worker, a decoder, or the queue's overflow clear under the
// queue lock: pool mutexes come after the queue lock, never before).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "player/raw_video_frame.h"

namespace vlplayer {

// One packet's delay data: stage id -> milliseconds, ordered by stage id. A
// flat sorted vector, so that a recycled record keeps its capacity.
class DelayDataInfo {
public:
    // Inserts or overwrites: a later pair with a present key keeps the later value.
    void set(uint64_t stage, uint64_t valueMs);
    // Pointer to the value of `stage`, null when absent.
    const uint64_t* find(uint64_t stage) const;
    bool empty() const { return m_entries.empty(); }
    size_t size() const { return m_entries.size(); }
    void clear() { m_entries.clear(); }
    const std::vector<std::pair<uint64_t, uint64_t>>& entries() const { return m_entries; }

private:
    std::vector<std::pair<uint64_t, uint64_t>> m_entries;  // sorted by stage id
};

// The most spare objects each pool keeps; beyond that returned ones are freed.
constexpr size_t kPayloadPoolMaxSpare = 160;

// A frame with an empty payload (capacity kept from earlier use). Dropping the
// last reference empties it and returns it to the pool.
std::shared_ptr<RawVideoFrame> acquireRawVideoFrame();
// An empty delay record, recycled the same way.
std::shared_ptr<DelayDataInfo> acquireDelayDataInfo();

// Spare frames held now (never above kPayloadPoolMaxSpare).
size_t payloadPoolSpareCount();

}  // namespace vlplayer

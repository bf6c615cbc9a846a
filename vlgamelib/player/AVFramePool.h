// A process-wide recycling pool of FFmpeg frame objects, so decoding,
// conversion and upload do not allocate a frame object per picture.
//
// Threads: any. The pool's recursive mutex guards the ring of free frames.
// Lock order: the renderer's pipeline mutex, then the pool mutex.
#pragma once

#include <array>
#include <cstddef>
#include <mutex>

extern "C" {
struct AVFrame;
}

namespace vlplayer {

class AVFramePool {
public:
    static constexpr size_t kLimit = 8;

    static AVFramePool& instance();

    // A pooled empty frame, else a newly allocated one (null when that fails).
    AVFrame* get();
    // Keeps the frame (unreferenced) while fewer than kLimit are queued, frees
    // it otherwise. Null does nothing.
    void put(AVFrame* frame);
    // Frames queued now.
    size_t size() const;

    AVFramePool(const AVFramePool&) = delete;
    AVFramePool& operator=(const AVFramePool&) = delete;

private:
    AVFramePool();
    ~AVFramePool();

    mutable std::recursive_mutex m_mutex;
    // A fixed ring, oldest first: steady-state get/put never touch the heap.
    std::array<AVFrame*, kLimit> m_frames{};  // guarded by m_mutex
    size_t m_head = 0;                        // guarded by m_mutex
    size_t m_count = 0;                       // guarded by m_mutex
};

}  // namespace vlplayer

/*
 * Keeps up to eight empty AVFrame objects in a ring for reuse. The constructor fills the ring,
 * get() takes the oldest frame or allocates one when the ring is empty, and put() clears a frame
 * and queues it behind the others.
 */
#include "player/AVFramePool.h"

#include <glog/logging.h>

extern "C" {
#include <libavutil/frame.h>
}

namespace vlplayer {

AVFramePool& AVFramePool::instance() {
    // A function-local static: created thread-safely on first use, torn down
    // at process exit.
    static AVFramePool pool;
    return pool;
}

AVFramePool::AVFramePool() {
    for (size_t i = 0; i < kLimit; ++i) {
        AVFrame* f = av_frame_alloc();
        // The count grows after a successful allocation, so a failed one leaves no gap in the
        // ring.
        if (f) m_frames[(m_head + m_count++) % kLimit] = f;
    }
    LOG(INFO) << "AVFramePool initialized with " << m_count << " pre-allocated frames, pool size limit: " << kLimit;
}

AVFramePool::~AVFramePool() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    while (m_count > 0) {
        av_frame_free(&m_frames[m_head]);
        m_head = (m_head + 1) % kLimit;
        --m_count;
    }
    LOG(INFO) << "AVFramePool destroyed";
}

AVFrame* AVFramePool::get() {
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        if (m_count > 0) {
            AVFrame* f = m_frames[m_head];
            m_frames[m_head] = nullptr;
            m_head = (m_head + 1) % kLimit;
            --m_count;
            return f;
        }
    }
    return av_frame_alloc();
}

void AVFramePool::put(AVFrame* frame) {
    if (!frame) return;
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (m_count < kLimit) {
        av_frame_unref(frame);
        // With m_head 6 and three frames queued, the next one goes to slot (6 + 3) % 8 = 1.
        m_frames[(m_head + m_count) % kLimit] = frame;
        ++m_count;
    } else {
        av_frame_free(&frame);
    }
}

size_t AVFramePool::size() const {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_count;
}

}  // namespace vlplayer

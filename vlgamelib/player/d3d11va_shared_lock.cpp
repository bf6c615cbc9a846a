#include "player/d3d11va_shared_lock.h"

#include <glog/logging.h>

#include <atomic>
#include <chrono>
#include <mutex>

#include "player/AVFramePool.h"

extern "C" {
#include <libavutil/frame.h>
}

namespace vlplayer {

namespace {

std::atomic<uint64_t> g_contended{0};
std::atomic<uint64_t> g_slowWaits{0};

std::mutex g_clockMutex;
std::function<int64_t()> g_clock;  // guarded by g_clockMutex; empty = steady clock

int64_t nowUs() {
    {
        std::lock_guard<std::mutex> lock(g_clockMutex);
        if (g_clock) return g_clock();
    }
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

void lockPipelineMutex(PipelineMutex* mutex) {
    if (!mutex) return;
    // The fast path is untimed: most acquisitions are uncontended.
    if (mutex->try_lock()) return;
    const int64_t start = nowUs();
    mutex->lock();
    const int64_t waitUs = nowUs() - start;
    const uint64_t total = g_contended.fetch_add(1, std::memory_order_relaxed) + 1;
    // The log file's: a wait of a few milliseconds (a loaded machine) asks
    // nothing of the user.
    if (waitUs >= 2000 && g_slowWaits.fetch_add(1, std::memory_order_relaxed) % 60 == 0) {
        LOG(INFO) << "[VIDEO_DEC][LOCK] ffmpeg d3d11 lock slow wait_us=" << waitUs << " contended_total=" << total;
    }
}

void unlockPipelineMutex(PipelineMutex* mutex) {
    if (mutex) mutex->unlock();
}

void returnFrameToPool(AVFrame* frame, PipelineMutex* mutex) {
    if (!frame) return;
    // Only a frame that holds device surfaces needs the device's lock to be
    // unreferenced. A frame in plain memory (the CPU decoder's pictures, an
    // empty pool frame after EAGAIN) must not wait for it: the render thread
    // holds it for a whole draw, which stalled the decode worker a draw long
    // for every packet.
    PipelineLock lock(frame->hw_frames_ctx != nullptr ? mutex : nullptr);
    AVFramePool::instance().put(frame);
}

uint64_t pipelineLockContendedTotal() {
    return g_contended.load(std::memory_order_relaxed);
}

void setPipelineLockClock(std::function<int64_t()> clock) {
    std::lock_guard<std::mutex> lock(g_clockMutex);
    g_clock = std::move(clock);
}

void resetPipelineLockCounters() {
    g_contended.store(0);
    g_slowWaits.store(0);
}

}  // namespace vlplayer

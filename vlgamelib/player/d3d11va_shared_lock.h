// The shared device lock: every decode-side use of the renderer's device
// takes the renderer's pipeline mutex, so decoding, uploads and frame
// releases never race the renderer's drawing.
//
// FFmpeg's D3D11VA device context has lock callbacks; VA-API's has none, so
// the decoders call these wrappers themselves around each use (VA surface
// sync and release, uploads, decoder creation and teardown).
//
// Threads: any. The contention counters are atomics.
#pragma once

#include <cstdint>
#include <functional>

#include "player/decoder_types.h"

extern "C" {
struct AVFrame;
}

namespace vlplayer {

// Try-lock first; a contended acquisition is timed and counted, and a wait of
// 2000 us or more logs every 60th time "[VIDEO_DEC][LOCK] ffmpeg d3d11 lock
// slow wait_us=... contended_total=...".
void lockPipelineMutex(PipelineMutex* mutex);
void unlockPipelineMutex(PipelineMutex* mutex);

// RAII form; a null mutex makes it a no-op.
class PipelineLock {
public:
    explicit PipelineLock(PipelineMutex* mutex) : m_mutex(mutex) {
        if (m_mutex) lockPipelineMutex(m_mutex);
    }
    ~PipelineLock() {
        if (m_mutex) unlockPipelineMutex(m_mutex);
    }
    PipelineLock(const PipelineLock&) = delete;
    PipelineLock& operator=(const PipelineLock&) = delete;

private:
    PipelineMutex* m_mutex;
};

// AVFramePool::put, under the mutex when one is given and the frame holds
// device surfaces (hw_frames_ctx); a frame in plain memory takes no lock.
void returnFrameToPool(AVFrame* frame, PipelineMutex* mutex);

// Contended acquisitions since start (or the last reset).
uint64_t pipelineLockContendedTotal();
// Test seam: the microsecond clock that times contended waits (null restores
// the steady clock), and a reset of the counters.
void setPipelineLockClock(std::function<int64_t()> nowUs);
void resetPipelineLockCounters();

}  // namespace vlplayer

// The frame pool, the pipeline lock, and the conversion step's own rules.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "decode_test_support.h"
#include "player/AVFramePool.h"
#include "player/BaseVideoDecoder.h"
#include "player/d3d11va_shared_lock.h"
#include "support/log_capture.h"

extern "C" {
#include <libavutil/frame.h>
}

namespace {

using namespace vlplayer;

TEST(FramePoolTest, KeepsAtMostEightFramesAndHandsThemOutOldestFirst) {
    auto& pool = AVFramePool::instance();
    std::vector<AVFrame*> taken;
    while (pool.size() > 0) taken.push_back(pool.get());
    AVFrame* extra = pool.get();  // empty pool: a fresh frame
    ASSERT_NE(extra, nullptr);
    taken.push_back(extra);
    while (taken.size() < 9) taken.push_back(av_frame_alloc());
    // A frame with data comes back unreferenced.
    taken[0]->format = AV_PIX_FMT_GRAY8;
    taken[0]->width = taken[0]->height = 16;
    ASSERT_EQ(av_frame_get_buffer(taken[0], 0), 0);
    for (AVFrame* f : taken) pool.put(f);  // the 9th is freed (LeakSanitizer watches)
    EXPECT_EQ(pool.size(), AVFramePool::kLimit);
    pool.put(nullptr);
    EXPECT_EQ(pool.size(), AVFramePool::kLimit);
    AVFrame* first = pool.get();
    EXPECT_EQ(first, taken[0]);
    EXPECT_EQ(first->buf[0], nullptr);
    pool.put(first);
}

// Holds the mutex on another thread until the waiter is blocked; the clock
// answers the scripted start and end of the wait.
uint64_t contendedWait(PipelineMutex& mutex, int64_t waitUs) {
    std::atomic<int> calls{0};
    setPipelineLockClock([&calls, waitUs] { return calls++ == 0 ? int64_t(1000) : int64_t(1000) + waitUs; });
    std::atomic<bool> held{false}, release{false};
    std::thread holder([&] {
        std::lock_guard<PipelineMutex> lock(mutex);
        held = true;
        while (!release) std::this_thread::yield();
    });
    while (!held) std::this_thread::yield();
    std::thread waiter([&] {
        lockPipelineMutex(&mutex);
        unlockPipelineMutex(&mutex);
    });
    while (calls.load() == 0) std::this_thread::yield();  // the waiter is past its try-lock
    release = true;
    holder.join();
    waiter.join();
    setPipelineLockClock(nullptr);
    return pipelineLockContendedTotal();
}

TEST(PipelineLockTest, ContendedWaitsAreCountedAndSlowOnesLogged) {
    PipelineMutex mutex;
    resetPipelineLockCounters();
    vltest::LogCapture log;
    lockPipelineMutex(&mutex);  // uncontended: neither timed nor counted
    unlockPipelineMutex(&mutex);
    EXPECT_EQ(pipelineLockContendedTotal(), 0u);

    EXPECT_EQ(contendedWait(mutex, 3000), 1u);
    EXPECT_EQ(log.count("[VIDEO_DEC][LOCK] ffmpeg d3d11 lock slow wait_us=3000 contended_total=1"), 1u);
    EXPECT_EQ(contendedWait(mutex, 1500), 2u);
    EXPECT_EQ(log.count("[VIDEO_DEC][LOCK]"), 1u) << "1.5 ms is counted, not logged";
    EXPECT_EQ(contendedWait(mutex, 2500), 3u);
    EXPECT_EQ(log.count("[VIDEO_DEC][LOCK]"), 1u) << "slow waits log every 60th time";

    // Giving a frame back takes the mutex (recursively, from its owner too).
    std::lock_guard<PipelineMutex> lock(mutex);
    returnFrameToPool(av_frame_alloc(), &mutex);
    returnFrameToPool(nullptr, &mutex);
}

// A picture in plain memory goes back to the pool while the render thread
// holds the pipeline mutex for a draw: the decode worker must not wait a
// whole draw for every packet.
TEST(PipelineLockTest, PlainMemoryFramesGoBackWithoutTheLock) {
    PipelineMutex mutex;
    std::promise<void> locked;
    std::atomic<bool> release{false};
    std::thread drawer([&] {
        std::lock_guard<PipelineMutex> lock(mutex);
        locked.set_value();
        while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    locked.get_future().wait();
    AVFrame* frame = av_frame_alloc();
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = 64;
    frame->height = 64;
    ASSERT_EQ(av_frame_get_buffer(frame, 0), 0);
    auto done = std::async(std::launch::async, [&] { returnFrameToPool(frame, &mutex); });
    EXPECT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "waited for the draw";
    release = true;
    drawer.join();
    done.wait();
}

TEST(ConversionRulesTest, CudaFramesTryTheirOwnFormatThenTheFallbacks) {
    using V = std::vector<AVPixelFormat>;
    EXPECT_EQ(cudaTransferCandidates(AV_PIX_FMT_NV12), (V{AV_PIX_FMT_NV12, AV_PIX_FMT_P010LE, AV_PIX_FMT_BGRA}));
    EXPECT_EQ(cudaTransferCandidates(AV_PIX_FMT_P010LE), (V{AV_PIX_FMT_P010LE, AV_PIX_FMT_NV12, AV_PIX_FMT_BGRA}));
    EXPECT_EQ(cudaTransferCandidates(AV_PIX_FMT_NONE), (V{AV_PIX_FMT_NV12, AV_PIX_FMT_P010LE, AV_PIX_FMT_BGRA}));
    EXPECT_EQ(cudaTransferCandidates(AV_PIX_FMT_YUV444P),
              (V{AV_PIX_FMT_YUV444P, AV_PIX_FMT_YUV444P16LE, AV_PIX_FMT_GBRP, AV_PIX_FMT_GBRP16LE, AV_PIX_FMT_BGRA,
                 AV_PIX_FMT_RGB0, AV_PIX_FMT_BGR0}));
}

// A CPU decoder whose clock moves 9 ms per reading.
class SteppedDecoder : public BaseVideoDecoder {
public:
    SteppedDecoder() {
        setClock([this] { return m_now += 9000; });
        m_config.renderDevice = decodetest::renderDeviceWithoutNode();
    }

protected:
    bool initHardware() override { return false; }
    void releaseHardware() override {}

private:
    int64_t m_now = 0;
};

TEST(ConversionRulesTest, SlowProcessingIsReportedWithItsBranch) {
    decodetest::InjectedCaps injected;
    SteppedDecoder dec;
    struct Row {
        AVPixelFormat fmt;
        const char* branch;
        bool handedOn;
    };
    const Row rows[] = {
        {AV_PIX_FMT_YUV420P, "branch=software_passthrough pix_fmt=yuv420p(0)", true},
        {AV_PIX_FMT_YUV444P, "branch=drop_cpu_yuv444_unsupported pix_fmt=yuv444p(5)", false},
        {AV_PIX_FMT_GRAY8, "branch=drop_unsupported_frame pix_fmt=gray(8)", false},
        {AV_PIX_FMT_YUV422P, "branch=software_to_upload pix_fmt=yuv422p(4)", true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.branch);
        AVFrame* f = av_frame_alloc();
        f->format = r.fmt;
        f->width = 64;
        f->height = 32;
        ASSERT_EQ(av_frame_get_buffer(f, 0), 0);
        vltest::LogCapture log;
        AVFrame* out = dec.processDecodedFrame(f);
        EXPECT_EQ(out != nullptr, r.handedOn);
        EXPECT_EQ(log.count("[VIDEO_DEC][PROC] BaseVideoDecoder::processDecodedFrame slow total_ms="), 1u);
        EXPECT_TRUE(log.contains(r.branch));
        if (out && out != f) av_frame_free(&out);
        av_frame_free(&f);
    }
}

}  // namespace

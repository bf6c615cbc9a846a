/*
 * Carries undecoded video packets from the delivering thread to one worker thread, which passes
 * them to the installed handler. onUndecodedVideo copies a record into a frame and enqueues it;
 * workerLoop takes the queue's contents in batches and runs processVideoPacket on each entry. An
 * overflow turns on the anchor wait, during which packets with neither parameter sets nor an intra
 * picture are refused, until an intra packet has been queued. Callables are copied as shared
 * pointers under a mutex and called after it is released, so they can be replaced while packets
 * flow. shutdown() stops the queue and then joins the worker.
 */
#include "player/video_receive_path.h"

#include <glog/logging.h>
#include <pthread.h>

#include <cstring>
#include <exception>
#include <limits>
#include <utility>

#include "player/video_packet_probe.h"

namespace vlplayer {

namespace {

// A logging threshold only: a packet at or above it is still handed on, with its delay unchanged.
constexpr int64_t kUnreasonableDelayMs = 10000;

// The larger value goes first because an unsigned a - b would wrap when b is larger: 5 and 8 give
// 3 in either order.
uint64_t absDiff(uint64_t a, uint64_t b) { return a > b ? a - b : b - a; }

// Adds without wrapping: stage values are the remote side's and may be anything.
void addSaturating(uint64_t& sum, uint64_t v) {
    // Compares v with the room left, since sum + v could itself wrap. With sum at the maximum less
    // 2 and v = 5, 5 > 2 pins the sum to the maximum.
    sum = v > std::numeric_limits<uint64_t>::max() - sum ? std::numeric_limits<uint64_t>::max() : sum + v;
}

// Truncates to whole microseconds before dividing, so 1234567 ns reads as 1.234 ms.
double msBetween(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
    return double(std::chrono::duration_cast<std::chrono::microseconds>(b - a).count()) / 1000.0;
}

}  // namespace

// Sums distances between pairs of stage values; a pair counts only when both keys are present.
// With 1=100, 2=110 and 3=130 alone, the pair 3,2 adds 20 and the pair 2,1 adds 10, giving 30.
// Null or empty data gives 0.
int64_t computeTransmissionDelayMs(const DelayDataInfo* delay) {
    if (!delay || delay->empty()) return 0;
    auto t = [delay](uint64_t k) { return delay->find(k); };
    uint64_t sum = 0;
    auto addDiff = [&](uint64_t a, uint64_t b) {
        const uint64_t* va = t(a);
        const uint64_t* vb = t(b);
        if (va && vb) addSaturating(sum, absDiff(*va, *vb));
    };
    addDiff(8, 7);
    if (const uint64_t* v14 = t(14)) addSaturating(sum, *v14);
    const uint64_t* v16 = t(16);
    // A zero under key 16 counts as absent and falls back to the pair 3,2. A non-zero 16 without
    // key 3 adds nothing and does not fall back.
    if (v16 && *v16 != 0) {
        if (const uint64_t* v3 = t(3)) addSaturating(sum, absDiff(*v3, *v16));
    } else {
        addDiff(3, 2);
    }
    addDiff(5, 1);
    addDiff(8, 6);
    addDiff(7, 6);
    addDiff(2, 1);
    addDiff(100, 8);
    // The sum is unsigned and may exceed the signed range, where a plain conversion would not keep
    // the value.
    return sum > uint64_t(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                : int64_t(sum);
}

// Four entries per unit of frame rate, but never below a floor: 144 gives 576 and is raised to
// 1200, 300 gives 1200 and is raised to 1600, 500 gives 2000 and stands. Zero or negative rates
// count as 144.
uint64_t rxQueueLimitForFps(int32_t fps) {
    if (fps <= 0) fps = 144;
    const uint64_t byRate = uint64_t(double(fps) * 4.0);
    const uint64_t floor = fps >= 300 ? 1600 : 1200;
    return byRate > floor ? byRate : floor;
}

// An empty clock falls back to the steady clock. No thread runs until start().
VideoReceivePath::VideoReceivePath(Clock clock, Timing timing)
    : m_clock(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })),
      m_timing(timing) {}

// The worker uses the queue, the batch and the handlers, so it must be joined before the members
// are destroyed.
VideoReceivePath::~VideoReceivePath() { shutdown(); }

void VideoReceivePath::start() {
    std::lock_guard<std::mutex> lock(m_lifeMutex);
    // A second start while the worker exists does nothing; m_lifeMutex keeps start and shutdown
    // from racing over m_worker.
    if (m_worker.joinable()) return;
    m_worker = std::thread([this] {
        pthread_setname_np(pthread_self(), "video_worker");
        workerLoop();
    });
}

// The queue is stopped first because the worker may be blocked waiting on it, and the join would
// then not return. A repeated call finds nothing to join. It must not be called from the handler,
// which runs on the worker and would be joining itself.
void VideoReceivePath::shutdown() {
    std::lock_guard<std::mutex> lock(m_lifeMutex);
    m_queue.stop();
    if (m_worker.joinable()) {
        m_worker.join();
        LOG(INFO) << "[VIDEO_WORKER] video worker stopped";
    }
}

void VideoReceivePath::setUndecodedVideoHandler(UndecodedVideoHandler handler) {
    // An empty handler becomes a null pointer, so users need to test only the pointer.
    auto slot = handler ? std::make_shared<const UndecodedVideoHandler>(std::move(handler)) : nullptr;
    std::lock_guard<std::mutex> lock(m_handlerMutex);
    m_handler = std::move(slot);
    // Mirrors m_handler so that onUndecodedVideo can test for a handler without the mutex. It is
    // written under the lock so flag and pointer change together.
    m_hasHandler.store(m_handler != nullptr, std::memory_order_release);
}

void VideoReceivePath::setPipelineBreakdownProvider(PipelineBreakdownProvider provider) {
    auto slot = provider ? std::make_shared<const PipelineBreakdownProvider>(std::move(provider)) : nullptr;
    std::lock_guard<std::mutex> lock(m_handlerMutex);
    m_provider = std::move(slot);
}

// A packet already in processVideoPacket holds its own reference, so the old handler may still be
// running when this returns; only shutdown() waits for the worker.
void VideoReceivePath::clearVideoHandlers() {
    std::shared_ptr<const UndecodedVideoHandler> oldHandler;
    std::shared_ptr<const PipelineBreakdownProvider> oldProvider;
    {
        std::lock_guard<std::mutex> lock(m_handlerMutex);
        oldHandler.swap(m_handler);
        oldProvider.swap(m_provider);
        m_hasHandler.store(false, std::memory_order_release);
    }
    // The callables (and what they capture) are released outside the lock.
}

void VideoReceivePath::setOverflowCallback(OverflowCallback callback) {
    auto slot = callback ? std::make_shared<const OverflowCallback>(std::move(callback)) : nullptr;
    std::lock_guard<std::mutex> lock(m_overflowMutex);
    // The swap leaves the old callback in slot, which is declared before the lock and so is
    // destroyed after the unlock.
    m_overflow.swap(slot);
}

void VideoReceivePath::setStreamFpsReference(int32_t fps) {
    const int32_t used = fps > 0 ? fps : 144;
    const uint64_t limit = rxQueueLimitForFps(fps);
    m_queue.setLimit(limit);
    LOG(INFO) << "[VIDEO_RX_QUEUE] setStreamFpsReference: fps=" << used << " -> queue_max=" << limit
              << " (~4.0s buffer)";
}

// Several threads may pass the plain load at once; the exchange lets just one of them log.
void VideoReceivePath::logFirstPacket(const VideoPacketRecord& r) {
    // A plain load first: the exchange (a locked write) is only needed once.
    if (m_firstVideoLogged.load(std::memory_order_relaxed) || m_firstVideoLogged.exchange(true)) return;
    LOG(INFO) << "=== First Video Frame Received ===";
    LOG(INFO) << "Video data size: " << r.size << " bytes";
    LOG(INFO) << "Video width: " << r.width;
    LOG(INFO) << "Video height: " << r.height;
    LOG(INFO) << "Pixel format: " << r.codec;
    LOG(INFO) << "Video PTS: " << r.pts;
    LOG(INFO) << "Frame type: " << r.frameType;
    if (r.delays) LOG(INFO) << "Delay data count: " << r.delayCount;
    LOG(INFO) << "================================";
}

// Returns true only when this packet overflowed the queue. False covers both a queued packet and a
// dropped one, so it does not mean failure.
bool VideoReceivePath::onUndecodedVideo(const VideoPacketRecord& record) {
    if (!m_hasHandler.load(std::memory_order_acquire)) {
        // Checked before the copy: with nobody to decode, copying is wasted work.
        const int64_t now = m_clock().time_since_epoch().count();
        // The interval is converted to the clock's own ticks because the mark is stored as a raw
        // tick count in an atomic.
        const int64_t every = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                  m_timing.noHandlerWarningEvery)
                                  .count();
        bool log = false;
        if (!m_noHandlerSeen.exchange(true)) {
            m_noHandlerMark.store(now);
            log = true;
        } else {
            int64_t mark = m_noHandlerMark.load();
            // When several threads find the interval elapsed, the exchange succeeds for one, which
            // moves the mark and logs.
            log = now - mark >= every && m_noHandlerMark.compare_exchange_strong(mark, now);
        }
        if (log)
            LOG(WARNING) << "on_undecode_video_data_callback: undecoded video handler is null, dropping video packet";
        return false;
    }
    // The record comes from the library; a size that cannot describe its
    // payload would make the copy read out of bounds.
    if (record.size < 0 || (!record.data && record.size > 0)) {
        LOG(ERROR) << "on_undecode_video_data_callback: bad packet record, size=" << record.size
                   << " data=" << (record.data ? "set" : "null") << ", dropped";
        return false;
    }
    logFirstPacket(record);

    std::shared_ptr<RawVideoFrame> frame = acquireRawVideoFrame();
    // A zero-size record may carry a null data pointer; it is still enqueued.
    if (record.size > 0) {
        frame->payload.reserve(size_t(record.size));
        frame->payload.assign(record.data, record.data + record.size);
    }
    frame->width = record.width;
    frame->height = record.height;
    frame->frameType = record.frameType;
    frame->pts = int64_t(record.pts);
    frame->format = int32_t(record.codec);

    // Stays null for a record without delays, which later counts as a delay of 0.
    std::shared_ptr<DelayDataInfo> delay;
    if (record.delays) {
        delay = acquireDelayDataInfo();
        for (uint32_t i = 0; i < record.delayCount; ++i) delay->set(record.delays[i].key, record.delays[i].value);
    }
    return enqueueUndecodedVideo(std::move(frame), std::move(delay));
}

// The callback runs without m_overflowMutex, so it may call setOverflowCallback itself. Its
// exceptions end here instead of reaching the delivering thread.
void VideoReceivePath::callOverflowCallback() {
    std::shared_ptr<const OverflowCallback> callback;
    {
        std::lock_guard<std::mutex> lock(m_overflowMutex);
        callback = m_overflow;
    }
    if (!callback) {
        LOG(ERROR) << "[VIDEO_RX_QUEUE][OVERFLOW] overflow callback is null";
        return;
    }
    try {
        (*callback)();
    } catch (const std::exception& e) {
        LOG(ERROR) << "[VIDEO_RX_QUEUE][OVERFLOW] callback exception: " << e.what();
    } catch (...) {
        LOG(ERROR) << "[VIDEO_RX_QUEUE][OVERFLOW] callback unknown exception";
    }
}

bool VideoReceivePath::enqueueUndecodedVideo(std::shared_ptr<RawVideoFrame> frame,
                                             std::shared_ptr<DelayDataInfo> delay) {
    if (!frame) return false;
    size_t before = m_queue.size();
    // Read now because the frame is moved into the queue below, while the log lines still need
    // these values.
    const int64_t pts = frame->pts;
    const size_t bytes = frame->payload.size();

    bool probed = false;
    VideoPacketProbe probe;
    if (m_anchorWait.load()) {
        probe = probeVideoPacket(frame->payload.data(), bytes);
        probed = true;
        // Parameter sets are let through as well as intra pictures, since a decoder needs them
        // first. After an overflow, a lone P slice is refused, an SPS/PPS packet is queued with
        // the wait still on, and the IDR after it ends the wait.
        if (!probe.hasParameterSets && !probe.hasIntra) {
            if (m_rejectLog.hit())
                LOG(WARNING) << "[VIDEO_RX_QUEUE][ANCHOR_WAIT] reject non-anchor packet" << " pts=" << pts
                             << " bytes=" << bytes << " queued=" << before;
            return false;
        }
        LOG(INFO) << "[VIDEO_RX_QUEUE][ANCHOR_WAIT] accept candidate" << " pts=" << pts << " bytes=" << bytes
                  << " param_sets=" << (probe.hasParameterSets ? 1 : 0) << " intra=" << (probe.hasIntra ? 1 : 0)
                  << " queued_before=" << before;
    }

    const uint64_t limit = m_queue.limit();
    // Kept for a late probe: once pushed, the worker may already be done with
    // the queue's reference.
    std::shared_ptr<RawVideoFrame> keep = frame;
    // A true result means overflow, not success.
    if (m_queue.push(VideoRxEntry{std::move(frame), std::move(delay)}, &before)) {
        m_anchorWait.store(true);
        LOG(WARNING) << "[VIDEO_RX_QUEUE][OVERFLOW] queue full -> CLEAR all" << " max=" << limit
                     << " queued_before=" << before << " queued_after=" << m_queue.size() << " trigger_pts=" << pts
                     << " (trigger packet NOT enqueued)";
        // Called after the wait is set, so packets that arrive because of the callback already
        // meet the anchor check.
        callOverflowCallback();
        return true;
    }

    if (m_anchorWait.load()) {
        const size_t after = m_queue.size();
        // Another delivery thread may have overflowed the queue meanwhile.
        if (!probed) probe = probeVideoPacket(keep->payload.data(), keep->payload.size());
        // Parameter sets alone do not end the wait, because slices queued after them would still
        // lack a reference picture.
        if (probe.hasIntra) {
            m_anchorWait.store(false);
            LOG(INFO) << "[VIDEO_RX_QUEUE][ANCHOR_WAIT] intra anchor enqueued; resume normal accept" << " pts=" << pts
                      << " queued=" << after;
        }
    }
    return false;
}

// Runs until waitAndTakeAll returns false. The generation it reports is compared before each
// packet to notice a flush since the batch was taken.
void VideoReceivePath::workerLoop() {
    uint64_t generation = 0;
    while (m_queue.waitAndTakeAll(m_batch, &generation)) {
        const size_t n = m_batch.size();
        for (size_t i = 0; i < n; ++i) {
            // An overflow while this batch was being handed on dropped the
            // packets queued after it; the rest of the batch is older still,
            // and decoding it would only keep the picture late. The queue
            // now waits for an intra packet, which starts the next batch.
            if (m_queue.flushGeneration() != generation) {
                LOG(WARNING) << "[VIDEO_RX_QUEUE][OVERFLOW] worker drops " << (n - i)
                             << " taken packets not yet decoded";
                break;
            }
            // The backlog counts packets behind this one, both queued and left in the batch: with
            // 3 queued, n = 5 and i = 1, it is 3 + 3 = 6.
            const size_t shared = m_queue.size();
            // Moved out so the batch does not keep the frame alive until the whole batch is done.
            VideoRxEntry entry = std::move(m_batch[i]);
            processVideoPacket(std::move(entry.frame), entry.delay, shared + (n - i - 1));
        }
        m_batch.clear();  // capacity kept: the next swap hands it to the queue
    }
}

// Times two stages: t0 to t1 computes the delay, t1 to t3 covers the handler call. If the handler
// was cleared after the packet was queued, the packet is dropped here but its timing still counts.
void VideoReceivePath::processVideoPacket(std::shared_ptr<RawVideoFrame> frame,
                                          const std::shared_ptr<DelayDataInfo>& delay, size_t backlog) {
    const auto t0 = m_clock();
    const int64_t delayMs = computeTransmissionDelayMs(delay.get());
    const auto t1 = m_clock();
    if (delayMs >= kUnreasonableDelayMs)
        LOG(INFO) << "Unreasonable transmission delay: " << delayMs << "ms, frame type: " << frame->frameType;

    std::shared_ptr<const UndecodedVideoHandler> handler;
    std::shared_ptr<const PipelineBreakdownProvider> provider;
    {
        std::lock_guard<std::mutex> lock(m_handlerMutex);
        handler = m_handler;
        provider = m_provider;
    }
    if (handler) {
        const int32_t clamped =
            backlog > size_t(std::numeric_limits<int32_t>::max()) ? std::numeric_limits<int32_t>::max() : int32_t(backlog);
        try {
            (*handler)(std::move(frame), delayMs, clamped);
        } catch (const std::exception& e) {
            // The handler must not throw; a thread boundary still must not end the process.
            LOG(ERROR) << "[VIDEO_WORKER] undecoded video handler exception: " << e.what();
        } catch (...) {
            LOG(ERROR) << "[VIDEO_WORKER] undecoded video handler unknown exception";
        }
    }
    const auto t3 = m_clock();
    recordWorkerTiming(msBetween(t0, t1), msBetween(t1, t3), msBetween(t0, t3), provider, t3);
}

// Adds one packet to the current window and logs the averages once the window has run its length.
// No timer is involved, so the report waits for the first packet past the end.
void VideoReceivePath::recordWorkerTiming(double prepMs, double enqueueMs, double totalMs,
                                          const std::shared_ptr<const PipelineBreakdownProvider>& provider,
                                          std::chrono::steady_clock::time_point now) {
    std::lock_guard<std::mutex> lock(m_windowMutex);
    Window& w = m_window;
    if (!w.started) {
        w.started = true;
        w.start = now;
    }
    w.prepSum += prepMs;
    w.enqueueSum += enqueueMs;
    w.totalSum += totalMs;
    // The provider is asked only on a new maximum, right after that packet's handler returned, so
    // its figures belong to the slowest packet. It runs with m_windowMutex held.
    if (enqueueMs > w.enqueueMax) {
        w.enqueueMax = enqueueMs;
        w.breakdown = VideoFramePipelineBreakdown{};
        if (provider && *provider) {
            try {
                w.breakdown = (*provider)();
            } catch (...) {
                // The play window's figures are only logged; a failing provider leaves zeros.
            }
        }
    }
    ++w.count;
    if (now - w.start < m_timing.workerWindow) return;
    const double scale = w.count < 1 ? 0.0 : 1.0 / w.count;
    LOG(INFO) << "[VIDEO_WORKER] 5s window per-packet: avg_decode_enqueue_ms=" << w.enqueueSum * scale
              << " max_decode_enqueue_ms=" << w.enqueueMax << " avg_delay_prep_ms=" << w.prepSum * scale
              << " avg_worker_total_ms=" << w.totalSum * scale << " (n=" << w.count << ")";
    const VideoFramePipelineBreakdown& b = w.breakdown;
    LOG(INFO) << "[VIDEO_WORKER] breakdown for max_decode_enqueue packet: dec_send_ms=" << b.decSendMs
              << " dec_recv_ms=" << b.decRecvMs << " (recv_AVFramePool_get_ms=" << b.recvAVFramePoolGetMs
              << " recv_avcodec_receive_frame_ms=" << b.recvAvcodecReceiveFrameMs
              << " recv_processDecodedFrame_ms=" << b.recvProcessDecodedFrameMs << ")"
              << " frame_cb_total_ms=" << b.frameCbTotalMs << " onVideoData_ms=" << b.onVideoDataMs
              << " processFrameDirectly_other_ms=" << b.processFrameDirectlyOtherMs;
    // The next window starts at this moment rather than at the next packet, so windows follow each
    // other without a gap.
    w = Window{};
    w.started = true;
    w.start = now;
}

}  // namespace vlplayer

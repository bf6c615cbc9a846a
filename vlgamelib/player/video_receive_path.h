// The video receive path of the media session: from the media library's
// undecoded-video callback, through a copy into a pooled RawVideoFrame and
// the bounded receive queue, to the one video worker thread that works out
// each packet's transmission delay and hands the packet to the play window's
// handler, keeping a five-second timing window in the log.
//
// The media session owns one of these for the life of the process. Its
// library callback unpacks the C packet record into a VideoPacketRecord and
// calls onUndecodedVideo; its handler setters and stream-rate hint forward
// here.
//
// Threads:
// - the library's delivery thread(s): onUndecodedVideo, enqueueUndecodedVideo;
// - the worker thread "video_worker": the batch loop, the handler call and the
//   timing window (m_windowMutex);
// - the UI thread: the setters, setStreamFpsReference, resetFirstPacketLog,
//   start and shutdown.
// m_handlerMutex guards the handler and provider slots, m_overflowMutex the
// overflow callback; readers copy the slot under the lock and call the copy
// after releasing it, so a handler runs with no lock of this class held (the
// delivery thread reads only the atomic m_hasHandler mirror). No
// code holds two of these at once. The anchor-wait flag, the first-packet flag
// and the no-handler mark are atomic: the library may deliver on several
// threads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "player/payload_pool.h"
#include "player/raw_video_frame.h"
#include "player/throttle.h"
#include "player/video_rx_queue.h"

namespace vlplayer {

// One (stage id, milliseconds) pair of the library's delay list.
struct VideoDelayPair {
    uint64_t key;
    uint64_t value;
};

// The fields of the library's packet record, borrowed for the call.
struct VideoPacketRecord {
    const uint8_t* data = nullptr;
    int32_t size = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    int32_t frameType = 0;
    uint64_t pts = 0;
    uint32_t codec = 0;  // 7 H.264, 8 H.265
    // The delay list, or null when the packet carries none.
    const VideoDelayPair* delays = nullptr;
    uint32_t delayCount = 0;
};

// The play window's timing of the packet being decoded, in milliseconds.
struct VideoFramePipelineBreakdown {
    double decSendMs = 0;
    double decRecvMs = 0;
    double frameCbTotalMs = 0;
    double onVideoDataMs = 0;
    double processFrameDirectlyOtherMs = 0;
    double recvAVFramePoolGetMs = 0;
    double recvAvcodecReceiveFrameMs = 0;
    double recvProcessDecodedFrameMs = 0;
};

// Transmission delay of one packet from its delay stages, in milliseconds
// (0 without stages). Stage values come from the remote side: the sum is
// taken without overflow and capped at INT64_MAX.
int64_t computeTransmissionDelayMs(const DelayDataInfo* delay);

// The receive queue's limit for a stream rate: about four seconds of frames,
// at least 1200 (1600 from 300 fps); a rate of 0 or less counts as 144.
uint64_t rxQueueLimitForFps(int32_t fps);

// Periods of the receive path's time-driven lines; tests shorten them.
struct VideoReceiveTiming {
    std::chrono::milliseconds noHandlerWarningEvery{1000};
    std::chrono::milliseconds workerWindow{5000};
};

class VideoReceivePath {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    using UndecodedVideoHandler =
        std::function<void(std::shared_ptr<RawVideoFrame> frame, int64_t transmissionDelayMs, int32_t backlog)>;
    using PipelineBreakdownProvider = std::function<VideoFramePipelineBreakdown()>;
    using OverflowCallback = std::function<void()>;

    using Timing = VideoReceiveTiming;

    explicit VideoReceivePath(Clock clock = {}, Timing timing = {});
    // Stops and joins the worker when shutdown() was not called.
    ~VideoReceivePath();
    VideoReceivePath(const VideoReceivePath&) = delete;
    VideoReceivePath& operator=(const VideoReceivePath&) = delete;

    // Starts the worker thread. Throws std::system_error when it cannot be
    // created. A second call does nothing.
    void start();
    // Stops the worker and joins it; packets still queued are not delivered.
    // The process-wide session calls this from main's teardown, before SDL is
    // shut down, because its object is never destroyed. Safe to call twice.
    void shutdown();

    // The library callback's body. Returns true when this packet made the
    // queue overflow.
    bool onUndecodedVideo(const VideoPacketRecord& record);
    // Anchor wait, push and overflow handling; true on overflow.
    bool enqueueUndecodedVideo(std::shared_ptr<RawVideoFrame> frame, std::shared_ptr<DelayDataInfo> delay);

    void setUndecodedVideoHandler(UndecodedVideoHandler handler);
    void setPipelineBreakdownProvider(PipelineBreakdownProvider provider);
    // Empties the handler and provider slots.
    void clearVideoHandlers();
    void setOverflowCallback(OverflowCallback callback);
    void setStreamFpsReference(int32_t fps);
    // Makes the next packet write the first-packet block again (a new session).
    void resetFirstPacketLog() { m_firstVideoLogged.store(false); }

    bool isWaitingForAnchor() const { return m_anchorWait.load(); }
    size_t queuedCount() const { return m_queue.size(); }
    uint64_t queueLimit() const { return m_queue.limit(); }

private:
    void workerLoop();
    void processVideoPacket(std::shared_ptr<RawVideoFrame> frame, const std::shared_ptr<DelayDataInfo>& delay,
                            size_t backlog);
    void recordWorkerTiming(double prepMs, double enqueueMs, double totalMs,
                            const std::shared_ptr<const PipelineBreakdownProvider>& provider,
                            std::chrono::steady_clock::time_point now);
    void logFirstPacket(const VideoPacketRecord& record);
    void callOverflowCallback();

    const Clock m_clock;
    const Timing m_timing;

    std::mutex m_handlerMutex;
    // Slots hold shared pointers so that a reader's copy costs no allocation.
    std::shared_ptr<const UndecodedVideoHandler> m_handler;        // guarded by m_handlerMutex
    std::shared_ptr<const PipelineBreakdownProvider> m_provider;  // guarded by m_handlerMutex
    // Mirrors `m_handler != nullptr`, written under m_handlerMutex: the
    // delivery thread checks it per packet without taking the mutex the
    // worker takes per packet, so the mutex's cache line stays on the worker.
    std::atomic<bool> m_hasHandler{false};

    std::mutex m_overflowMutex;
    std::shared_ptr<const OverflowCallback> m_overflow;  // guarded by m_overflowMutex

    VideoRxQueue m_queue;
    std::atomic<bool> m_anchorWait{false};
    std::atomic<bool> m_firstVideoLogged{false};
    EveryN m_rejectLog{30};

    // Steady-clock mark of the last no-handler warning, in clock ticks; 0 = none yet.
    std::atomic<int64_t> m_noHandlerMark{0};
    std::atomic<bool> m_noHandlerSeen{false};

    std::mutex m_windowMutex;
    struct Window {
        bool started = false;
        std::chrono::steady_clock::time_point start;
        double prepSum = 0, enqueueSum = 0, totalSum = 0, enqueueMax = 0;
        VideoFramePipelineBreakdown breakdown;
        int32_t count = 0;
    } m_window;  // guarded by m_windowMutex

    std::mutex m_lifeMutex;  // guards m_worker's start and join (UI thread calls)
    std::thread m_worker;
    std::vector<VideoRxEntry> m_batch;  // the worker's own
};

}  // namespace vlplayer

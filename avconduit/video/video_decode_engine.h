// Decodes the received video stream itself when the remote side asks for it:
// the transport thread queues every encoded frame (OnVideoData), the
// "SoftDecoder" thread decodes them, and the decoder's "SoftDecoderCallback"
// thread hands each picture to the owner. Frames wait for a parameter-set or
// key frame after Start, after a size change in both dimensions and after a
// cache drop; a queue that reaches its limit sheds its newest frames and asks
// the remote side for a key frame; lagging decode is reported once a minute at
// most.
//
// Threads: m_lock guards m_pending; the flags, counters and m_fps are
// atomics. The decoder, the lag state and the statistics handling belong to
// "SoftDecoder"; m_width and m_height to the transport thread. The owner's
// statistics function and the controllers are called on "SoftDecoder" with no
// lock held. Start, Stop and the destructor come from the receive path; the
// destructor stops a running engine first.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "avconduit/common/media_event.h"
#include "avconduit/video/video_decoder.h"
#include "keelbase/thread.h"

namespace RVMediaLibrary {

class IAVMgrController;
class IVideoProcessor;
struct MIESurfaceChange;
struct VideoHead;

class VideoDecodeEngine {
public:
    static constexpr int kCacheBaseLimit = 30;
    static constexpr uint64_t kLagWindowMs = 60000;
    static constexpr uint32_t kLagUploadType = 14;

    explicit VideoDecodeEngine(const VideoDecodeCallbacks& owner);
    ~VideoDecodeEngine();
    VideoDecodeEngine(const VideoDecodeEngine&) = delete;
    VideoDecodeEngine& operator=(const VideoDecodeEngine&) = delete;

    // Either may be null; both outlive the engine.
    void setControllers(IAVMgrController* controller, IVideoProcessor* processor);
    void Start();
    void Stop();
    // Queues one encoded frame (copied). frameType: 7 parameter sets, 4 key
    // frame, else the head's frame type.
    void OnVideoData(const uint8_t* data, uint32_t size, int frameType, const VideoHead& head);
    // Frames taken for decoding but not yet decoded, plus the queue.
    int cacheCount();
    void onSurfaceChange(const MIESurfaceChange&) {}

    // The decoder's statistics entry ("SoftDecoder" thread): frame rate, lag
    // detection and report, then the owner's statistics function.
    void handleDecoderStatistics(DecodeStatistics& statistics);

    // Frames per second from the decoder's last statistics.
    int fps() const { return m_fps.load(); }

private:
    static void statisticsThunk(DecodeStatistics& statistics, void* self);
    void decodeLoop();
    void handleDecodeVideoData();
    void ensureDecoder(int encodeType);
    void clearPending();

    const int m_cacheBaseLimit = kCacheBaseLimit;
    std::mutex m_lock;
    std::deque<EncodedFramePtr> m_pending;  // guarded by m_lock
    // Frames taken for decoding, oldest first ("SoftDecoder"; a cache drop
    // also trims it, under m_lock).
    std::deque<EncodedFramePtr> m_taken;
    // Counts the queue clears at a key frame after lag (changed under
    // m_lock): a batch drops its remaining frames only for a clear that came
    // after it was taken, so the key frame that caused the clear is decoded.
    std::atomic<uint32_t> m_clearGeneration{0};
    MediaEvent m_event{false, false};
    RV::Thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_bStart{false};
    std::unique_ptr<IVideoDecoder> m_decoder;  // "SoftDecoder" thread
    const VideoDecodeCallbacks m_owner;
    std::atomic<bool> m_hasStatisticsSink{true};
    std::atomic<IAVMgrController*> m_controller{nullptr};
    std::atomic<IVideoProcessor*> m_processor{nullptr};

    std::atomic<bool> m_hasReceiveIFrame{false};
    int m_width = 0;   // transport thread
    int m_height = 0;  // transport thread
    std::atomic<int> m_fps{0};
    std::atomic<int> m_tempListCount{0};
    std::atomic<bool> m_dropUntilKeyFrame{false};
    std::atomic<bool> m_lagDetected{false};
    std::atomic<bool> m_doClearForNextIFrame{false};
    std::atomic<int> m_lagCounter{0};
    std::atomic<int> m_lagEventCount{0};
    std::atomic<uint64_t> m_firstLagMs{0};
};

}  // namespace RVMediaLibrary

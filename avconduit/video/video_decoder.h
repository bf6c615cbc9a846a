// The base of the video decoders: input/output/failure counting, the
// once-a-second statistics window, the pool of decoded pictures and the
// delivery thread ("SoftDecoderCallback") that hands pictures to the owner.
//
// Threads: decode(), the picture step and the statistics step run on the
// engine's "SoftDecoder" thread; the delivery thread only takes pictures from
// the delivery queue and calls the owner's picture function. m_deliveryLock
// guards m_deliveryQueue; the pool has its own lock; neither is held while the
// other is taken or while an owner callback runs. The counters and flags that
// both threads (or a caller of Stop) touch are atomics; the statistics window
// belongs to the "SoftDecoder" thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "avconduit/common/decode_delay_tracker.h"
#include "avconduit/common/media_event.h"
#include "avconduit/video/video_decoded_data.h"
#include "keelbase/thread.h"

namespace RVMediaLibrary {

// One received encoded frame, copied out of the packet; owned by the engine's
// queue and then by the decoder.
struct EncodedVideoFrame {
    int32_t frameType = 0;  // 7 parameter sets, 4 key frame, else the head's type
    int32_t pts = 0;
    int32_t dts = 0;
    int32_t size = 0;
    int32_t width = 0;
    int32_t height = 0;
    std::unique_ptr<uint8_t[]> data;
    int32_t encodeType = 0;  // 0 H.264, 1 H.265
    int32_t frameId = 0;
    std::string extra;
    std::vector<std::pair<uint64_t, uint64_t>> attributes;  // the head's stamps, in key order
};
using EncodedFramePtr = std::unique_ptr<EncodedVideoFrame>;

using DecodeStatistics = std::map<uint16_t, uint16_t>;

// The owner's record: decoded pictures arrive on "SoftDecoderCallback" (the
// picture belongs to the pool and goes back right after the call), statistics
// on "SoftDecoder". Either function may be null.
struct VideoDecodeCallbacks {
    void (*onPicture)(VideoDecodedData& picture, void* user) = nullptr;
    void (*onStatistics)(DecodeStatistics& statistics, void* user) = nullptr;
    void* user = nullptr;
};

// Where a decoder sends its statistics map once a second.
struct DecodeStatisticsSink {
    void (*fn)(DecodeStatistics& statistics, void* user) = nullptr;
    void* user = nullptr;
};

class IVideoDecoder {
public:
    static constexpr uint32_t kStatisticsWindowMs = 1000;

    IVideoDecoder(const DecodeStatisticsSink& sink, const VideoDecodeCallbacks& owner);
    virtual ~IVideoDecoder();
    IVideoDecoder(const IVideoDecoder&) = delete;
    IVideoDecoder& operator=(const IVideoDecoder&) = delete;

    // Starts the delivery thread (when the owner has a picture function).
    virtual bool StartDecode();
    virtual void Stop();
    // Takes the frame; the base only counts it.
    virtual void decode(EncodedFramePtr frame);
    virtual bool canDecode(int encodeType);
    void countInput() { ++m_inputCount; }

    // The engine's cache count at the frame just handed over.
    void setCacheCount(int cacheCount);

    uint32_t inputCount() const { return m_inputCount.load(); }
    uint32_t outputCount() const { return m_outputCount.load(); }
    uint32_t failedCount() const { return m_failedCount.load(); }
    CDecodeDelayTracker& delayTracker() { return m_delayTracker; }

protected:
    void countFailed() { ++m_failedCount; }
    // Queues a filled picture for delivery, or returns it to the pool when
    // the decoder has stopped.
    void queueForDelivery(CacheVideoDecodedData* picture);
    // Counts an output picture and folds its stamps (a copy taken before the
    // picture was queued: the delivery thread owns it from then on) into the
    // window and the delay tracker.
    void statisticsStep(const std::vector<std::pair<uint64_t, uint64_t>>& attributes);

    CacheDecodedDataPool m_pool;
    std::atomic<bool> m_bStart{false};
    const VideoDecodeCallbacks m_owner;

private:
    void deliveryLoop();
    void deliveryPass();

    const DecodeStatisticsSink m_sink;

    std::atomic<uint32_t> m_inputCount{0};
    std::atomic<uint32_t> m_outputCount{0};
    std::atomic<uint32_t> m_failedCount{0};
    // Statistics window ("SoftDecoder" thread only).
    uint64_t m_windowStartMs = 0;
    uint64_t m_costSumMs = 0;
    uint64_t m_waitSumMs = 0;
    uint32_t m_windowFrames = 0;
    int32_t m_minCacheCount = INT32_MAX;
    uint32_t m_windowCount = 0;
    std::atomic<int32_t> m_lastCacheCount{0};
    DecodeStatistics m_statistics;

    MediaEvent m_event{false, false};
    RV::Thread m_deliveryThread;
    std::atomic<bool> m_stop{false};
    std::mutex m_deliveryLock;
    // At most the pool's eight pictures; swapped whole with m_deliveryTaken
    // (delivery thread only), so both keep their capacity and a pass
    // allocates nothing.
    std::vector<CacheVideoDecodedData*> m_deliveryQueue;  // guarded by m_deliveryLock
    std::vector<CacheVideoDecodedData*> m_deliveryTaken;

    CDecodeDelayTracker m_delayTracker;
};

}  // namespace RVMediaLibrary

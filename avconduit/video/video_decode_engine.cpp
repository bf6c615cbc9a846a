/*
 * Queues encoded video frames and feeds them to a software decoder on a thread of its own.
 * OnVideoData copies a frame into m_pending and wakes decodeLoop, whose pass swaps that queue into
 * m_taken and decodes it frame by frame, holding m_lock for the queue steps but not for the
 * decoding. When too many frames wait, the pass throws out the newest, closes the intake until
 * parameter sets or a key frame come, and asks the remote side for a key frame. Decoder statistics
 * return through handleDecoderStatistics, which sets the rate used in that limit and flags lag, so
 * that OnVideoData empties the queue at the next opening frame. Frames are refused before Start.
 */
#include "avconduit/video/video_decode_engine.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <vector>

#include "avconduit/common/media_clock.h"
#include "avconduit/interfaces/processor_interfaces.h"
#include "avconduit/interfaces/trans_mgr_interfaces.h"
#include "avconduit/records/video_head.h"
#include "avconduit/video/video_soft_decoder.h"
#include "keelbase/log.h"

namespace RVMediaLibrary {

namespace {

constexpr int kFrameParameterSets = 7;
constexpr int kFrameKey = 4;
constexpr int kEncodeH265 = 1;
constexpr int kWakeWaitMs = 5000;
// Lagging statistics windows in a row that make one lag event, and lag events
// within kLagWindowMs that make one report.
constexpr int kLagWindowsPerEvent = 3;
constexpr int kLagEventsPerReport = 5;
constexpr char kLagText[] = "video decode lag in last 1 min";
// Share of the limit a cache drop keeps.
constexpr double kDropKeepShare = 0.2;

// Parameter sets open the gate as well as a key frame: when they arrive ahead of it, refusing them
// would leave the decoder without them.
bool opensDecoding(int frameType) { return frameType == kFrameParameterSets || frameType == kFrameKey; }

}  // namespace

VideoDecodeEngine::VideoDecodeEngine(const VideoDecodeCallbacks& owner) : m_owner(owner) {}

VideoDecodeEngine::~VideoDecodeEngine() {
    // Stopping joins the decode thread, which would otherwise run on a freed
    // engine.
    Stop();
    m_hasStatisticsSink = false;
    m_controller = nullptr;
    m_processor = nullptr;
    RV::Log::log("RV_MEDIA", RV::LOG_LEVEL_INFO, "VideoDecodeEngine::~VideoDecodeEngine() end");
}

// Either pointer may be null; both are tested before each use.
void VideoDecodeEngine::setControllers(IAVMgrController* controller, IVideoProcessor* processor) {
    m_controller = controller;
    m_processor = processor;
}

void VideoDecodeEngine::Start() {
    if (m_bStart) return;
    RV::Log::log("RV_MEDIA", RV::LOG_LEVEL_INFO, "VideoDecodeEngine::Start()");
    m_bStart = true;
    // Cleared before the thread starts, or a restart after Stop would leave decodeLoop at once.
    m_stop = false;
    m_thread.start(this, &VideoDecodeEngine::decodeLoop, "SoftDecoder", RV::THREAD_PRIORITY_TIME_CRITICAL_LEVEL);
}

// The flags change before the event is set, so a waiting thread wakes at once and sees them
// instead of sleeping out kWakeWaitMs. A pass already under way sees m_bStart false and discards
// its remaining frames undecoded, which keeps the join short.
void VideoDecodeEngine::Stop() {
    if (!m_bStart) return;
    m_hasReceiveIFrame = false;
    RV::Log::log("RV_MEDIA", RV::LOG_LEVEL_INFO, "VideoDecodeEngine::Stop()");
    m_stop = true;
    m_bStart = false;
    m_event.set();
    m_thread.waitForStop();
    RV::Log::log("RV_MEDIA", RV::LOG_LEVEL_INFO, "VideoDecodeEngine::Stop() successfully");
}

// Counts frames in both queues: those the current pass has taken but not yet reached, and those
// that arrived since.
int VideoDecodeEngine::cacheCount() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_tempListCount.load() + static_cast<int>(m_pending.size());
}

void VideoDecodeEngine::OnVideoData(const uint8_t* data, uint32_t size, int frameType, const VideoHead& head) {
    if (size == 0 || !data || !m_bStart) {
        RV::Log::log("RV_MEDIA", RV::LOG_LEVEL_INFO, "OnVideoData::size == 0 || !m_bStart return");
        return;
    }
    if (head.iWidth != m_width && head.iHeight != m_height) {
        m_width = head.iWidth;
        m_height = head.iHeight;
        m_hasReceiveIFrame = false;
    }
    // After a start, a size change or a cache drop, predicted frames lack their references, so
    // frames are turned away until one opens decoding.
    if (!m_hasReceiveIFrame || m_dropUntilKeyFrame) {
        if (!opensDecoding(frameType)) return;
        m_hasReceiveIFrame = true;
        m_dropUntilKeyFrame = false;
        RV::Log::log("RV_MEDIA", RV::LOG_LEVEL_INFO,
                     "receive first I Frame m_hasReceiveIFrame %d iEncodeType %d m_width %d m_height %d", frameType,
                     static_cast<int>(head.iEncodeType), m_width, m_height);
    }

    // The record is built outside the lock: the copy is the expensive part.
    EncodedFramePtr frame(new EncodedVideoFrame);
    frame->frameType = frameType;
    frame->pts = static_cast<int32_t>(head.iPts);
    frame->dts = static_cast<int32_t>(head.iDts);
    frame->size = static_cast<int32_t>(size);
    frame->width = head.iWidth;
    frame->height = head.iHeight;
    frame->data.reset(new uint8_t[size]);
    // The frame owns its copy, because decoding happens later on another thread, when the caller's
    // buffer may be gone.
    std::memcpy(frame->data.get(), data, size);
    frame->encodeType = static_cast<int32_t>(head.iEncodeType);
    frame->frameId = static_cast<int32_t>(head.iFrameId);
    // iExt2Len is the peer's word: never read past the text that arrived.
    frame->extra.assign(head.ext2, 0, std::min<size_t>(head.iExt2Len, head.ext2.size()));
    frame->attributes.assign(head.stamps.begin(), head.stamps.end());

    // Freed after the lock is released. A vector, not a deque: an empty
    // deque already allocates, and this runs for every frame.
    std::vector<EncodedFramePtr> cleared;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        // An opening frame needs nothing queued before it, so after lag the backlog goes. Raising
        // the generation also makes the decode thread skip what it has already taken. The new
        // frame is pushed after the clear and so survives it.
        if (opensDecoding(frameType) && m_lagDetected) {
            cleared.assign(std::make_move_iterator(m_pending.begin()), std::make_move_iterator(m_pending.end()));
            m_pending.clear();
            m_clearGeneration.fetch_add(1);
            m_doClearForNextIFrame = true;
            m_lagDetected = false;
        }
        // Tested again because Stop may have run during the copy.
        if (m_bStart) m_pending.push_back(std::move(frame));
    }
    m_event.set();
}

void VideoDecodeEngine::statisticsThunk(DecodeStatistics& statistics, void* self) {
    static_cast<VideoDecodeEngine*>(self)->handleDecoderStatistics(statistics);
}

// A missing key reads as 0. A nonzero key 1 marks a lagging window, and a window without lag
// restarts the run: 1, 1, 0, 1, 1, 1 makes one event, at the sixth window. The fifth event uploads
// the text only if the first is at most kLagWindowMs old; either way the event count and first
// time start over.
void VideoDecodeEngine::handleDecoderStatistics(DecodeStatistics& statistics) {
    if (!m_hasStatisticsSink) return;
    auto value = [&statistics](uint16_t key) {
        auto it = statistics.find(key);
        return it == statistics.end() ? 0 : static_cast<int>(it->second);
    };
    m_fps = value(2);
    if (value(1) != 0) {
        ++m_lagCounter;
    } else {
        m_lagCounter = 0;
    }
    const uint64_t now = MediaClock::wallMs();
    if (m_lagCounter > kLagWindowsPerEvent - 1) {
        m_lagDetected = true;
        if (m_firstLagMs == 0) m_firstLagMs = now;
        ++m_lagEventCount;
        m_lagCounter = 0;
    }
    if (m_lagEventCount > kLagEventsPerReport - 1) {
        IVideoProcessor* processor = m_processor.load();
        if (now - m_firstLagMs <= kLagWindowMs && processor) {
            processor->doUploadCallback(kLagUploadType, kLagText, static_cast<uint32_t>(sizeof(kLagText) - 1));
        }
        m_firstLagMs = 0;
        m_lagEventCount = 0;
    }
    if (m_owner.onStatistics) {
        try {
            m_owner.onStatistics(statistics, m_owner.user);
        } catch (...) {
            RV::Log::log("RV_MEDIA", RV::LOG_LEVEL_ERROR, "decode statistics callback threw");
        }
    }
}

void VideoDecodeEngine::decodeLoop() {
    while (!m_stop) {
        m_event.wait(kWakeWaitMs);
        try {
            handleDecodeVideoData();
        } catch (const std::exception& e) {
            RV::Log::log("RV_MEDIA", RV::LOG_LEVEL_ERROR, "VideoDecodeEngine: decode pass failed: %s", e.what());
        }
    }
    // The decoder is created, used and destroyed on this thread alone, so m_decoder needs no lock.
    clearPending();
    m_taken.clear();
    if (m_decoder) {
        m_decoder->Stop();
        m_decoder.reset();
    }
}

void VideoDecodeEngine::clearPending() {
    // Declared before the lock guard, so it is destroyed after it and the frames are freed with
    // the lock released.
    std::deque<EncodedFramePtr> cleared;
    std::lock_guard<std::mutex> lock(m_lock);
    cleared.swap(m_pending);
}

void VideoDecodeEngine::ensureDecoder(int encodeType) {
    if (m_decoder && !m_decoder->canDecode(encodeType)) {
        m_decoder->Stop();
        m_decoder.reset();
    }
    // No decoder is created for H.265; without one the pass discards the frame.
    if (m_decoder || encodeType == kEncodeH265) return;
    m_decoder.reset(new VideoSoftDecoder(DecodeStatisticsSink{&VideoDecodeEngine::statisticsThunk, this}, m_owner));
    m_decoder->StartDecode();
}

void VideoDecodeEngine::handleDecodeVideoData() {
    if (!m_bStart) {
        RV::Log::log("RV_MEDIA", RV::LOG_LEVEL_INFO, "handleDecodeVideoData::!m_bStart return");
        return;
    }
    uint32_t batchGeneration = 0;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_pending.empty()) return;
        m_taken.swap(m_pending);
        // Read under the same lock as the swap, so a clear falls either wholly before this batch
        // or after it, and a later one shows as a changed number.
        batchGeneration = m_clearGeneration.load();
    }
    int cacheCount = 0;
    while (true) {
        EncodedFramePtr frame;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            if (m_taken.empty()) break;
            frame = std::move(m_taken.front());
            m_taken.pop_front();
            m_tempListCount = static_cast<int>(m_taken.size());
        }
        ensureDecoder(frame->encodeType);
        {
            std::lock_guard<std::mutex> lock(m_lock);
            cacheCount = m_tempListCount.load() + static_cast<int>(m_pending.size());
        }
        // Goes on rather than leaving the loop, so the rest of the batch is still popped and
        // freed.
        if (!m_decoder || !m_bStart || m_clearGeneration.load() != batchGeneration) continue;
        m_decoder->decode(std::move(frame));
        m_decoder->setCacheCount(cacheCount);
        const int limit = std::max(m_fps.load(), m_cacheBaseLimit);
        if (cacheCount < limit) continue;
        // Removing the newest frames leaves a gap, so later predicted frames must be refused until
        // decoding can open again.
        m_dropUntilKeyFrame = true;
        // With a limit of 30 and 40 frames waiting, 40 - 0.2 * 30 = 34 are dropped and the 6
        // oldest stay, besides any that arrived since the count.
        const int drop = static_cast<int>(cacheCount - kDropKeepShare * limit);
        RV::Log::log("RV_MEDIA", RV::LOG_LEVEL_INFO,
                     "VideoDecodeEngine:: drop cacheData limitCacheCount: %d cacheCount %d m_tempListCount %d", limit,
                     cacheCount, m_tempListCount.load());
        // Outlives the lock's scope, so the dropped frames are freed without holding up
        // OnVideoData.
        std::deque<EncodedFramePtr> dropped;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            // Newest first: the frames kept are the oldest, which still
            // decode against the references already seen.
            for (int i = 0; i < drop; ++i) {
                std::deque<EncodedFramePtr>& from = !m_pending.empty() ? m_pending : m_taken;
                if (from.empty()) break;
                dropped.push_back(std::move(from.back()));
                from.pop_back();
            }
            m_tempListCount = static_cast<int>(m_taken.size());
        }
        // The intake is now closed, and a sender that makes key frames only on request would
        // otherwise leave it so.
        if (IAVMgrController* controller = m_controller.load()) controller->requestRemoteKeyFrame();
    }
    m_tempListCount = 0;
    // Here the flag only yields a log line, at most one per pass; the clearing itself was done in
    // OnVideoData.
    if (m_doClearForNextIFrame) {
        RV::Log::log("RV_MEDIA", RV::LOG_LEVEL_INFO,
                     "VideoDecodeEngine::handleDecodeVideoData m_doClearForNextIFrame cacheCount = %d", cacheCount);
        m_doClearForNextIFrame = false;
    }
}

}  // namespace RVMediaLibrary

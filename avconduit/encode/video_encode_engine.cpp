/*
 * Brings three kinds of push into one path: raw pictures pass a rate limiter, marshalled ones are
 * unpacked, textures come without pixels, and all end in OnEncodeData. There the picture is
 * checked, copied into a job and posted to the task loop, where handleEncodeVideoData gives it to
 * the encoder. The m_bStart flag gates both ends, so pushes count only between Start and Stop.
 * Bitrate, frame rate and key-frame requests bypass the queue and go straight to the encoder.
 */
#include "avconduit/encode/video_encode_engine.h"

#include <cstdint>
#include <cstring>
#include <sstream>

#include "avconduit/common/media_clock.h"
#include "avconduit/encode/x264_encoder.h"
#include "keelbase/log.h"

namespace RVMediaLibrary {

namespace {

const char kTag[] = "RV_CODEC";

// The pixel format of a marshalled push: 3 in the first value is always ABGR.
int pushedPixelFormat(const CaptureVideoFrame& frame) {
    if (frame.frameKind == 3) return kPixelABGR;
    switch (frame.pixelFormat) {
        case 1: return kPixelI420;
        case 3: return kPixelNV21;
        case 8: return kPixelNV12;
        // Unlisted values are treated as ABGR rather than refused here, so the size check in
        // OnEncodeData judges them by that format.
        default: return kPixelABGR;
    }
}

}  // namespace

VideoEncodeEngine::VideoEncodeEngine(EncodedVideoHandler handler, void* user,
                                     const MIEVideoUploadConfig* config) {
    if (config) {
        std::ostringstream text;
        text << "VideoUploadConfig encodeWidth " << config->encodeWidth << " encodeHeight "
             << config->encodeHeight << " minVideoBitrateInbps " << config->minVideoBitrateInbps
             << " maxVideoBitrateInbps " << config->maxVideoBitrateInbps
             << " realVideoBitrateInbps " << config->realVideoBitrateInbps << " codecType "
             << config->codecType << " fps " << config->fps << " mirror " << config->mirror
             << " keyFrameInterval " << config->keyFrameInterval << " mode " << config->mode << "\n";
        RV::Log::log(kTag, RV::LOG_LEVEL_INFO, "VideoEncodeEngine: %s", text.str().c_str());
    }
    // With this codec type m_encoder stays null for the engine's whole life, which is why every
    // use of it is tested first. Start still succeeds then, and pushes are dropped in
    // OnEncodeData.
    if (config && config->codecType == static_cast<uint32_t>(kCodecUnsupported)) {
        RV::Log::log(kTag, RV::LOG_LEVEL_INFO, "VideoEncodeEngine unsupported codec type %d",
                     static_cast<int>(config->codecType));
    } else {
        m_encoder.reset(new CX264Encoder(handler, user));
    }
    // Comes after the encoder exists, so that the frame rate, key-frame interval and bitrate range
    // reach it as well.
    if (config) setConfig(*config);
}

VideoEncodeEngine::~VideoEncodeEngine() {
    RV::Log::log(kTag, RV::LOG_LEVEL_INFO, "VideoEncodeEngine::~VideoEncodeEngine()");
    Stop();
    // Stop returns early on an engine that is not started, so the loop is stopped here in any
    // case. The encoder goes last because jobs on the loop use it.
    m_loop.stop();
    m_encoder.reset();
    RV::Log::log(kTag, RV::LOG_LEVEL_INFO, "VideoEncodeEngine::~VideoEncodeEngine()");
}

bool VideoEncodeEngine::Start() {
    if (m_bStart.exchange(true)) return false;
    RV::Log::log(kTag, RV::LOG_LEVEL_INFO, "VideoEncodeEngine::Start()");
    if (m_encoder) {
        // The encoder begins at the middle of the range: with the defaults, (1500000 + 500000) / 2
        // = 1000000. It is started before the loop that will feed it.
        const int maxBps = m_maxBps.load(), minBps = m_minBps.load();
        // Summed in 64 bits: both bounds may be near INT_MAX.
        if (maxBps > 0 && minBps != 0)
            m_encoder->setBitrate(static_cast<int>((static_cast<int64_t>(maxBps) + minBps) / 2));
        m_encoder->start();
    }
    m_loop.start(RV::THREAD_PRIORITY_NORMAL_LEVEL);
    return true;
}

void VideoEncodeEngine::Stop() {
    // Clearing the flag first turns new pushes away and makes a job that still gets its turn
    // return at once. Then the queue is emptied and the loop stopped, and only after that is the
    // encoder closed, since jobs work on it.
    if (!m_bStart.exchange(false)) return;
    RV::Log::log(kTag, RV::LOG_LEVEL_INFO, "VideoEncodeEngine::Stop()");
    m_loop.cancelTasksForObject(this);
    m_loop.stop();
    if (m_encoder) m_encoder->close();
    RV::Log::log(kTag, RV::LOG_LEVEL_INFO, "VideoEncodeEngine::Stop() successfully");
}

void VideoEncodeEngine::adjustBitrate(int bitsPerSecond) {
    int64_t value = bitsPerSecond;
    const int minBps = m_minBps.load(), maxBps = m_maxBps.load();
    // Clamping comes before the comparison, so requests beyond the same bound count as one value.
    // With the default range, 2000000 becomes 1500000, and a following 3000000 is then dropped as
    // unchanged.
    if (value < minBps) value = minBps;
    if (value > maxBps) value = maxBps;
    {
        // Covers just the compare and store; the encoder is called after the lock is released.
        std::lock_guard<std::mutex> lock(m_bitrateLock);
        if (value == m_currentBitrate) return;
        m_currentBitrate = value;
    }
    RV::Log::log(kTag, RV::LOG_LEVEL_INFO, "VideoEncodeEngine::adjustBitrate %d", static_cast<int>(value));
    if (m_encoder) m_encoder->setBitrate(static_cast<int>(value));
}

void VideoEncodeEngine::setFps(int fps) {
    // Zero means no change and is ignored silently, while a negative rate is logged. Together the
    // two tests keep m_fps at 1 or more, which the division in pushRawFrame relies on.
    if (fps == 0) return;
    // A rate below one frame a second has no interval to pace by.
    if (fps < 1) {
        RV::Log::log(kTag, RV::LOG_LEVEL_WARN, "VideoEncodeEngine setFps %d refused", fps);
        return;
    }
    // The encoder takes the rate at its next open. The limiter keeps the
    // interval it took from the first raw push: owners change the rate while
    // pictures flow, and the pacing the stream started with stays.
    m_fps.store(fps);
    if (m_encoder) m_encoder->setFps(fps);
}

void VideoEncodeEngine::setConfig(const MIEVideoUploadConfig& config) {
    m_mirror.store(static_cast<int>(config.mirror));
    // The record's fps is unsigned: a value that is negative as an int is refused too.
    if (config.fps != 0) setFps(static_cast<int>(config.fps));
    if (m_encoder) m_encoder->setKeyFrameInterval(static_cast<int>(config.keyFrameInterval));
    RV::Log::log(kTag, RV::LOG_LEVEL_INFO, "setConfig %d %d %d, %d %d",
                 static_cast<int>(config.minVideoBitrateInbps),
                 static_cast<int>(config.maxVideoBitrateInbps), static_cast<int>(config.mirror),
                 static_cast<int>(config.fps), static_cast<int>(config.keyFrameInterval));
    const int minBps = static_cast<int>(config.minVideoBitrateInbps);
    const int maxBps = static_cast<int>(config.maxVideoBitrateInbps);
    // The bounds are taken as a pair or not at all. A zero minimum, a reversed range or a value
    // that turns negative as an int leaves the previous range in force.
    if (minBps > 0 && minBps <= maxBps) {
        m_minBps.store(minBps);
        m_maxBps.store(maxBps);
        if (m_encoder) m_encoder->setBitRateRange(minBps, maxBps);
    }
}

void VideoEncodeEngine::pushRawFrame(const void* data, int size, int width, int height, int rotation,
                                     uint64_t timestampMs, int format) {
    {
        std::lock_guard<std::mutex> lock(m_limiterLock);
        const uint32_t now = static_cast<uint32_t>(MediaClock::wallMs());
        if (m_frameIntervalMs == 0) m_frameIntervalMs = 1000 / static_cast<uint64_t>(m_fps.load());
        const uint64_t interval = m_frameIntervalMs;
        // The new window starts at the last accepted picture, not at now, so the spacing carries
        // over the boundary. After a long pause the elapsed time is large, and the next push
        // passes at once.
        if (now - m_windowStartMs > 1000) {
            m_windowStartMs = m_lastAcceptedMs;
            m_framesThisWindow = 0;
        }
        // Picture n of a window is due n intervals after its start, less a sixth of an interval so
        // that slightly early pushes still pass. At 15 fps the interval is 66 and the slack 11,
        // which gives 55, 121 and 187 ms. Counting from the window start keeps small delays from
        // adding up.
        const uint64_t due = (m_framesThisWindow + 1) * interval - interval / 6;
        if (due > static_cast<uint32_t>(now - m_windowStartMs)) return;
        m_framesThisWindow += 1;
        m_lastAcceptedMs = now;
    }
    // Called outside the limiter lock, so copying a picture does not hold up other pushers. The
    // texture flag of -1 marks a push with pixels.
    OnEncodeData(data, size, nullptr, width, width, height, rotation, timestampMs, format, -1,
                 m_mirror.load(), 0, 0);
}

void VideoEncodeEngine::pushEncodeData(const void* data, int size, const void* frameInfo,
                                       int frameInfoLength) {
    CaptureVideoFrame frame;
    // A negative length is caught before the cast, which would turn it into a huge size.
    if (frameInfoLength < 0 ||
        !unmarshalPayload(frame, frameInfo, static_cast<size_t>(frameInfoLength),
                          "RVMediaLibrary::VideoEncodeEngine::pushEncodeData", 0)) {
        return;
    }
    const int32_t crop[4] = {static_cast<int32_t>(frame.cropLeft), static_cast<int32_t>(frame.cropTop),
                             static_cast<int32_t>(frame.cropRight),
                             static_cast<int32_t>(frame.cropBottom)};
    // Four zeros mean no crop, passed on as a null pointer. Unlike the other pushes, this one
    // takes mirror from the record instead of m_mirror, and it does not pass the limiter.
    const bool hasCrop = crop[0] || crop[1] || crop[2] || crop[3];
    OnEncodeData(data, size, hasCrop ? crop : nullptr, static_cast<int>(frame.stride),
                 static_cast<int>(frame.width), static_cast<int>(frame.height),
                 static_cast<int>(frame.rotation), frame.timestamp, pushedPixelFormat(frame),
                 static_cast<int>(frame.textureFlag), static_cast<int>(frame.mirror), frame.passA,
                 frame.passB);
}

void VideoEncodeEngine::pushTextureFrame(void*, int width, int height, int rotation, int format) {
    // The timestamp of 0 makes OnEncodeData use the wall clock.
    OnEncodeData(nullptr, 0, nullptr, width, width, height, rotation, 0, format, 1, m_mirror.load(), 0,
                 0);
}

void VideoEncodeEngine::forceKeyFrame() {
    if (m_encoder) m_encoder->ForceKeyFrame();
}

void VideoEncodeEngine::OnEncodeData(const void* data, int size, const int32_t* crop, int stride,
                                     int width, int height, int rotation, uint64_t timestampMs,
                                     int format, int textureFlag, int mirror, uint32_t passA,
                                     uint32_t passB) {
    const bool started = m_bStart.load();
    if ((textureFlag < 1 && size == 0) || !started) {
        RV::Log::log(kTag, RV::LOG_LEVEL_INFO, "OnEncodeData::size == 0 || !m_bStart returned size %d %d",
                     size, started ? 1 : 0);
        return;
    }
    if (!m_encoder) {
        RV::Log::log(kTag, RV::LOG_LEVEL_INFO, "VideoEncodeEngine OnEncodeData codec m_encoder is null");
        return;
    }
    // Texture pushes carry no pixels but still size the encoder: a size x264
    // cannot take would only fail its open (and x264 loses memory then).
    if (width <= 0 || height <= 0 || width > kMaxPictureSide || height > kMaxPictureSide) {
        RV::Log::log(kTag, RV::LOG_LEVEL_WARN, "OnEncodeData picture size %dx%d refused", width, height);
        return;
    }
    auto job = std::make_shared<VideoNeedEncodeData>();
    if (textureFlag < 1) {
        // Pixel data is copied only when it is all there: the encoder reads
        // a whole picture of the stated format, size and stride.
        if (!isEncodablePixelFormat(format)) {
            RV::Log::log(kTag, RV::LOG_LEVEL_WARN, "OnEncodeData unknown pixel format %d refused", format);
            return;
        }
        // A stride of zero or less means tightly packed rows. It is settled before the size is
        // computed, so the check and the job use the same value.
        if (stride <= 0) stride = width;
        const size_t need = pictureBytes(format, stride, width, height);
        // The sign of size is tested before the cast to size_t, where a negative value would pass
        // as very large. A required size of 0 counts as a refusal too.
        if (need == 0 || !data || size < 0 || static_cast<size_t>(size) < need) {
            RV::Log::log(kTag, RV::LOG_LEVEL_WARN,
                         "OnEncodeData picture refused: format %d, %dx%d stride %d, %d bytes", format,
                         width, height, stride, size);
            return;
        }
        const uint8_t* bytes = static_cast<const uint8_t*>(data);
        // Takes exactly the needed bytes and ignores any surplus. The job owns this copy, so the
        // caller may reuse its buffer once the push returns.
        job->data.assign(bytes, bytes + need);
    }
    job->stride = stride;
    job->width = width;
    job->height = height;
    job->format = format;
    job->rotation = rotation;
    job->textureFlag = textureFlag;
    job->mirror = mirror;
    job->passA = passA;
    job->passB = passB;
    if (crop) {
        job->hasCrop = true;
        // The crop array lives on the stack of pushEncodeData, so the job needs its own copy
        // before it is posted.
        std::memcpy(job->crop, crop, sizeof(job->crop));
    }
    job->attrs[1] = timestampMs ? timestampMs : MediaClock::wallMs();
    m_loop.postItem(RV::makeFunctor1(this, &VideoEncodeEngine::handleEncodeVideoData, job), false,
                    false, 0);
}

void VideoEncodeEngine::handleEncodeVideoData(std::shared_ptr<VideoNeedEncodeData>& job) {
    // Checked again because Stop may have cleared the flag after the job was posted.
    if (!m_encoder || !m_bStart.load()) return;
    // Must precede encode, so that any restart this picture calls for is done before its pixels go
    // in.
    m_encoder->restartEncoderIfNeed(*job);
    m_encoder->encode(*job);
}

}  // namespace RVMediaLibrary

namespace RVMediaLibrary {

// Must not be called from the loop itself: it would wait for an item that can run only after it
// returns.
bool VideoEncodeEngine::flush() {
    auto done = std::make_shared<std::promise<void>>();
    // The future is taken before the promise is moved into the item. The shared_ptr lets the
    // functor be copied although a promise cannot be.
    std::future<void> finished = done->get_future();
    // A normal-priority item runs after every job posted before it. The item
    // holds the only reference, so one dropped unrun breaks the promise.
    if (m_loop.postItem(RV::makeFunctor1(this, &VideoEncodeEngine::handleFlush, std::move(done)), false,
                        false, 0) < 0) {
        return false;
    }
    // A Stop meanwhile drops the item unrun; the promise then breaks.
    try {
        finished.get();
    } catch (const std::future_error&) {
        return false;
    }
    return true;
}

// Runs on the loop and wakes the thread waiting in flush.
void VideoEncodeEngine::handleFlush(std::shared_ptr<std::promise<void>>& done) { done->set_value(); }

}  // namespace RVMediaLibrary

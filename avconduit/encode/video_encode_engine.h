// Takes raw pictures from the library's owners, limits their rate, and has
// CX264Encoder turn them into H.264 frames for the owner's handler.
//
// Threads: the pushes run on the callers' threads and only check, copy and
// post; encoding, reopening, statistics and the handler run on the task loop
// "video_encode". The frame-rate limiter's state is guarded by m_limiterLock
// (pushes may come from several threads). adjustBitrate, setFps, setConfig
// and forceKeyFrame come from the transfer manager's threads; the encoder
// guards its own state. Start, Stop and the destructor come from the owner,
// never from the loop.
#pragma once

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>

#include "avconduit/encode/video_encode_job.h"
#include "avconduit/records/capture_video_frame.h"
#include "avconduit/records/media_config_records.h"
#include "keelbase/task_loop.h"

namespace RVMediaLibrary {

class VideoEncodeEngine {
public:
    static constexpr int kDefaultMinBps = 500000;
    static constexpr int kDefaultMaxBps = 1500000;
    static constexpr int kDefaultFps = 15;
    static constexpr int kCodecH264 = 21;
    static constexpr int kCodecUnsupported = 1;

    VideoEncodeEngine(EncodedVideoHandler handler, void* user, const MIEVideoUploadConfig* config);
    ~VideoEncodeEngine();
    VideoEncodeEngine(const VideoEncodeEngine&) = delete;
    VideoEncodeEngine& operator=(const VideoEncodeEngine&) = delete;

    bool Start();
    void Stop();
    void adjustBitrate(int bitsPerSecond);
    void setFps(int fps);
    void setConfig(const MIEVideoUploadConfig& config);
    void pushRawFrame(const void* data, int size, int width, int height, int rotation,
                      uint64_t timestampMs, int format);
    void pushEncodeData(const void* data, int size, const void* frameInfo, int frameInfoLength);
    void pushTextureFrame(void* texture, int width, int height, int rotation, int format);
    void forceKeyFrame();
    // Returns once every picture pushed before the call was encoded or
    // dropped (false when the loop is not running). For owners that hand
    // pictures over and must know they were handled: benchmarks, tests, a
    // shutdown that drains.
    bool flush();

    IVideoEncoder* encoder() { return m_encoder.get(); }
    bool isStarted() const { return m_bStart.load(); }
    int minBitrate() const { return m_minBps.load(); }
    int maxBitrate() const { return m_maxBps.load(); }
    int fps() const { return m_fps.load(); }

private:
    void OnEncodeData(const void* data, int size, const int32_t* crop, int stride, int width,
                      int height, int rotation, uint64_t timestampMs, int format, int textureFlag,
                      int mirror, uint32_t passA, uint32_t passB);
    void handleEncodeVideoData(std::shared_ptr<VideoNeedEncodeData>& job);
    void handleFlush(std::shared_ptr<std::promise<void>>& done);

    RV::TaskLoop m_loop{"video_encode"};
    std::atomic<bool> m_bStart{false};
    std::unique_ptr<IVideoEncoder> m_encoder;  // holds the owner's handler
    std::atomic<int> m_minBps{kDefaultMinBps};
    std::atomic<int> m_maxBps{kDefaultMaxBps};
    std::atomic<int> m_mirror{0};
    std::mutex m_bitrateLock;  // the current bitrate's check and store
    int64_t m_currentBitrate = 0;
    std::atomic<int> m_fps{kDefaultFps};

    std::mutex m_limiterLock;  // the limiter's fields below
    uint64_t m_frameIntervalMs = 0;  // 1000 / fps, taken once, on the first raw push
    int m_framesThisWindow = 0;
    uint32_t m_lastAcceptedMs = 0;
    uint32_t m_windowStartMs = 0;
};

}  // namespace RVMediaLibrary

// H.264 over libx264 for the video encode engine: converts each job to I420
// with libyuv, turns and mirrors it, encodes it and hands the picture's NAL
// units to the engine's handler as one MIEPushEncodedVideoData. SPS and PPS
// come out after every open but stay inside (repeat headers puts them in
// each IDR the handler gets).
//
// Threads: the engine's loop calls init, close, encode and
// restartEncoderIfNeed; setBitrate, setBitRateRange and ForceKeyFrame come
// from the transfer manager's threads. m_lock guards the x264 state and the
// rate fields, so a reconfigure never runs inside an encode. The force-key
// flag is an atomic read by the next encode.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "avconduit/encode/vencode_tracker.h"
#include "avconduit/encode/video_encode_job.h"

extern "C" {
#include <stdint.h>
#include <x264.h>
}

namespace RVMediaLibrary {

class CX264Encoder : public IVideoEncoder {
public:
    static constexpr float kBaseRateFactor = 23.0f;
    static constexpr int kDefaultBitrateKbps = 800;

    CX264Encoder(EncodedVideoHandler handler, void* user);
    ~CX264Encoder() override;
    CX264Encoder(const CX264Encoder&) = delete;
    CX264Encoder& operator=(const CX264Encoder&) = delete;

    void start() override;
    void close() override;
    void encode(VideoNeedEncodeData& job) override;
    int init(int width, int height, int format) override;
    void setBitrate(int bitsPerSecond) override;
    void ForceKeyFrame() override;
    void setBitRateRange(int minBps, int maxBps) override;

    // What the open encoder runs with, for the tests and the log.
    struct Settings {
        bool open = false;
        int width = 0;
        int height = 0;
        int bitrateKbps = 0;   // x264's ABR target
        int vbvMaxKbps = 0;
        int vbvBufferKbit = 0;
        float rateFactor = 0;  // x264's f_rf_constant
        int keyintMax = 0;
        int fps = 0;
        int currentKbps = 0;   // the last setBitrate
        float ratio = 0;       // the last ratio applied
    };
    Settings settings();

private:
    struct Unit {
        int type;
        int64_t pts;
        int64_t dts;
        const uint8_t* data;
        size_t size;
    };
    void output(VideoNeedEncodeData& job, int costMs, const Unit& unit);
    void closeLocked();
    // Fills the x264 picture from the job; false when the job cannot be encoded.
    bool preparePicture(VideoNeedEncodeData& job);

    static void x264Log(void* priv, int level, const char* format, va_list args);

    EncodedVideoHandler m_handler;
    void* m_user;
    MIEPushEncodedVideoData m_output;  // encode thread
    VEncodeTracker m_tracker;          // encode thread

    std::mutex m_lock;
    int m_minKbps = 0;
    int m_maxBps = 0;  // kbit/s, despite the name
    int m_bitrateKbps = 0;
    int m_currentKbps = 0;
    float m_rateFactor = 0;  // the last ratio applied to the open encoder
    uint64_t m_baseTime = 0;
    x264_param_t m_param;
    bool m_paramSet = false;  // m_param holds x264's defaults (and its copies)
    x264_t* m_encoder = nullptr;
    x264_picture_t m_picture;
    bool m_pictureAllocated = false;
    int m_encodeWidth = 0;
    int m_encodeHeight = 0;
    std::string m_sps;
    std::string m_pps;
    bool m_headersPending = false;
    std::atomic<bool> m_forceKey{false};
    uint64_t m_firstPictureMs = 0;
    int64_t m_lastPts = -1;

    // Two I420 scratch pictures (encode thread): conversion lands in one,
    // turning and mirroring go into whichever is not the current source.
    std::vector<uint8_t> m_scratch[2];
};

}  // namespace RVMediaLibrary

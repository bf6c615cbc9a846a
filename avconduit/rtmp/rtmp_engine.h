// The RTMP push engine behind the rtmp_engine_ exports: at most one per
// process, reached through a process-wide pointer that is null while no
// stream is open. It owns the stream's x264 video encoder, its AAC audio
// encoder and the push loop "rtmp_push" that alone calls rv-rtmp's sends, one
// frame at a time in queue order.
//
// Threads: open and close come from one host thread and never overlap a
// write (the host's promise); writes come from host threads and from the
// encoders' loops ("video_encode", "audio_encode"), which the close stops
// before anything else goes. The pointer and the started flag are atomics;
// the base time belongs to the push loop's thread.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <memory>
#include <vector>

#include "avconduit/encode/audio_encode_engine.h"
#include "avconduit/encode/video_encode_engine.h"
#include "keelbase/task_loop.h"

// One frame queued for sending; shared by the queueing call and the push task.
struct RtmpMediaData {
    bool isVideo = false;
    std::vector<uint8_t> bytes;
    int32_t length = 0;
    uint64_t timestamp = 0;  // the writer's value: kept, not sent
};

class RtmpEngine {
public:
    // What the engine calls of rv-rtmp. Tests put recording wrappers of the
    // real functions here to see what was sent and when.
    struct SenderOps {
        int (*open)(const char* url, int width, int height);
        int (*isConnected)();
        int (*writeVideo)(const uint8_t* data, int length, uint64_t timestampMs, int compositionMs,
                          int reserved);
        int (*writeAudio)(const uint8_t* data, int length, uint64_t timestampMs, int reserved);
        void (*close)();
    };
    // Null restores rv-rtmp. Only while no stream is open.
    static void setSenderOps(const SenderOps* ops);

    static constexpr int kNotConnected = -14;
    static constexpr int kKeyFrameIntervalS = 3;
    static constexpr int kEncodeMode = 2;

    // The open engine, or null.
    static RtmpEngine* current();

    static int open(const char* url, int width, int height, int fps, int bitrate);
    static void close();
    static int isConnected();
    static int writeEncoded(bool video, const char* data, int length, uint64_t timestamp);
    static int writeRawVideo(const char* data, int length, const char* record, int recordLength);
    static int writeRawAudio(const int8_t* pcm, int samplesPerChannel, int sampleRate, int channels,
                             int bytesPerSample);

    // The video encoder's bitrate range: an explicit bitrate b above 0 gives
    // [b x 0.9, b], otherwise the table by the smaller side of the picture.
    static void bitrateRange(int width, int height, int bitrate, int* minBps, int* maxBps);
    // rv-rtmp's log hook: its levels 1, 2, 3 become error, warning, info, any
    // other debug; tag "RV_RTMP".
    static void logBridge(int level, const char* format, va_list args);

    RVMediaLibrary::VideoEncodeEngine* videoEncoder() { return m_video.get(); }
    RVMediaLibrary::AudioEncodeEngine* audioEncoder() { return m_audio.get(); }

    ~RtmpEngine();

private:
    RtmpEngine() = default;
    void sendMediaData(std::shared_ptr<RtmpMediaData>& data);
    static void onEncodedVideo(RVMediaLibrary::MIEPushEncodedVideoData& frame, void* user);
    static void onEncodedAudio(RVMediaLibrary::MIEPushEncodedAudioData& frame, void* user);

    std::unique_ptr<RVMediaLibrary::VideoEncodeEngine> m_video;
    std::unique_ptr<RVMediaLibrary::AudioEncodeEngine> m_audio;
    std::unique_ptr<RV::TaskLoop> m_pushLoop;
    std::atomic<bool> m_started{false};
    uint64_t m_baseTimeMs = 0;  // push loop thread; 0 until the first send
};

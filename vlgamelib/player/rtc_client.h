// The client's one media session: creates the media library's engine through
// its C interface, subscribes to undecoded video and decoded audio, registers
// the event listener, asks the library to hand decoded PCM over instead of
// playing it, and joins the channel. It owns what consumes the media: the
// video receive path (bounded queue and the video worker, which hands each
// packet to the play window's handler) and the SDL audio renderer.
//
// One object per process (instance()), created on first use and never
// destroyed: the library may still deliver while static destructors run, and
// a static holding a joinable worker thread would end the process at exit.
// main's teardown calls shutdownMediaSession() before SDL_Quit instead. Tests
// and benchmarks build their own objects with RTCClientOptions.
//
// Threads:
// - the UI thread: instance(), the writes of channel/uid/token, Init, Release,
//   shutdown, the handler setters, setStreamFpsReference;
// - the library's own threads: the undecoded-video callback, the audio
//   callback and the event listener, possibly at the same time;
// - the worker "video_worker" (VideoReceivePath) and the renderer's threads.
// m_lifeMutex guards the library's table, the engine handle and the shut-down
// mark, so Init, Release and shutdown never overlap; no callback takes it, and
// media_engine_destroy (called under it) delivers no callback after it
// returns. m_fpsMutex guards the fps-advice slot. The receive path and the
// renderer guard their own state; the renderer's device lock may be taken
// while m_lifeMutex is held (device switch and close), never the reverse.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "player/SdlAudioRender.h"
#include "player/video_receive_path.h"

// The C interface's opaque engine and packet record (media_engine.h).
struct MediaEngineObject;
struct UndecodedVideoFrame;

namespace vlplayer {

struct MediaEngineApi;

struct RTCClientOptions {
    // The library's exports; null means libavconduit.so beside the program,
    // loaded by the first Init.
    const MediaEngineApi* api = nullptr;
    VideoReceivePath::Clock videoClock;
    VideoReceiveTiming videoTiming;
    SdlAudioRender::Clock audioClock;
    SdlAudioTiming audioTiming;
};

class RTCClient {
public:
    using UndecodedVideoHandler = VideoReceivePath::UndecodedVideoHandler;
    using FpsAdviseHandler = std::function<void(int32_t fps)>;
    using PipelineBreakdownProvider = VideoReceivePath::PipelineBreakdownProvider;
    using VideoFramePipelineBreakdown = vlplayer::VideoFramePipelineBreakdown;
    using OverflowCallback = std::function<void()>;

    // The process-wide session, constructed on the first call (SDL's audio
    // subsystem must be initialised by then). Throws std::system_error when
    // the worker thread cannot be created.
    static RTCClient& instance();
    // The process-wide session if instance() ever made it, else null.
    static RTCClient* existing();

    // Creates the audio renderer (its first open starts) and starts the worker.
    explicit RTCClient(RTCClientOptions options = {});
    // Runs shutdown(). Only objects of tests and benchmarks are destroyed.
    ~RTCClient();
    RTCClient(const RTCClient&) = delete;
    RTCClient& operator=(const RTCClient&) = delete;

    // Join parameters, written by the play window just before Init.
    uint32_t appId = 100;
    std::string channel;
    uint64_t uid = 0;
    std::string token;  // a secret: its presence is logged, never its text

    // Creates the engine and joins the channel; a no-op (with a warning) while
    // an engine exists.
    void Init();
    // Destroys the engine and closes the audio device; the queue, the worker
    // and the handler slots stay.
    void Release();
    // The end of the process: Release, join the worker, close the audio device
    // for good. Later Init calls only log. Safe to call twice.
    void shutdown();

    void setUndecodedVideoHandler(UndecodedVideoHandler handler);
    void setFpsAdviseHandler(FpsAdviseHandler handler);
    void setPipelineBreakdownProvider(PipelineBreakdownProvider provider);
    // Empties the three slots above.
    void clearVideoHandlers();
    void setUndecodedVideoQueueOverflowCallback(OverflowCallback callback);
    // Sizes the receive queue for the stream's frame rate.
    void setStreamFpsReference(int32_t fps);

    // The renderer's open device name; empty while it is closed.
    std::string getAudioDeviceName() const;
    SdlAudioRender* getAudioRenderer() { return m_audio.get(); }

    bool hasEngine() const;
    // The receive path's state, for the play window's statistics and tests.
    bool isWaitingForAnchor() const { return m_video.isWaitingForAnchor(); }
    size_t queuedVideoCount() const { return m_video.queuedCount(); }
    uint64_t videoQueueLimit() const { return m_video.queueLimit(); }

    // The library's callbacks. The user pointer is the session; the event
    // listener ignores it.
    static void onEventCallback(uint32_t type, const uint8_t* data, uint32_t length, void* user);
    bool onUndecodedVideo(const UndecodedVideoFrame* frame);
    void onAudioData(const uint8_t* pcm, int32_t length, uint64_t pts, int32_t sampleRate, int32_t channels);

private:
    mutable std::mutex m_lifeMutex;
    const MediaEngineApi* m_api;            // guarded by m_lifeMutex; null until the first Init loads it
    MediaEngineObject* m_engine = nullptr;  // guarded by m_lifeMutex
    bool m_shutDown = false;                // guarded by m_lifeMutex

    std::mutex m_fpsMutex;
    std::shared_ptr<const FpsAdviseHandler> m_fpsAdvise;  // guarded by m_fpsMutex

    std::atomic<bool> m_firstAudioLogged{false};

    VideoReceivePath m_video;
    std::unique_ptr<SdlAudioRender> m_audio;
};

// main's teardown, before SDL_Quit: shuts the process-wide session down (if it
// was ever made) and waits up to `openWait` for audio opens still inside SDL.
// Returns false when an open was still running at the limit.
bool shutdownMediaSession(std::chrono::milliseconds openWait = std::chrono::seconds(2));

}  // namespace vlplayer

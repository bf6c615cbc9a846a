// The one object through which the play window decodes the remote machine's
// video: owns the current decoder, turns each undecoded packet into decoded
// frames for the frame callback, and makes codec changes and failures
// survivable (stale-codec drop, intra-anchor wait, one rebuild and retry,
// NVDEC -> VA-API/VDPAU ladder fallback).
//
// Threads: sendVideoFrame on the video worker; the rest on the UI thread or
// the worker. Locks, in order: the callback lock (m_callbackMutex, never taken
// while the manager lock is held), the manager lock (m_mutex, recursive), the
// renderer's pipeline mutex, the frame pool's mutex. The frame callback runs
// under the callback lock, outside the manager lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "player/decoder_types.h"
#include "player/raw_video_frame.h"

namespace vlplayer {

struct PacketTiming {
    int32_t sendMs = 0;
    int32_t receiveMs = 0;
    int32_t callbackMs = 0;
    int32_t poolGetMs = 0;
    int32_t avReceiveMs = 0;
    int32_t processMs = 0;
};

class VideoDecoderManager {
public:
    // Receives every decoded frame and owns it from then on.
    using FrameCallback = std::function<void(AVFrame* frame, int64_t latencyMs, int32_t backlog)>;
    using DecoderMaker = std::function<std::unique_ptr<IVideoDecoder>(const DecoderConfig&)>;

    VideoDecoderManager();
    ~VideoDecoderManager();
    VideoDecoderManager(const VideoDecoderManager&) = delete;
    VideoDecoderManager& operator=(const VideoDecoderManager&) = delete;

    bool initialize(const DecoderConfig& config);
    void cleanup();
    bool sendVideoFrame(std::shared_ptr<RawVideoFrame> frame, int64_t transmissionDelayMs, int32_t backlog);
    void setFrameCallback(FrameCallback cb);
    void setCudaTeardownCallback(std::function<void()> cb);
    DecoderStats getStats() const;
    bool usesHardwareDecode() const;
    void beginWaitForIntraAnchor();
    bool takeKeyFrameRequest();
    PacketTiming getLastPacketTiming() const;

    // Seams: the decoder maker (default VideoDecoderFactory::createDecoder)
    // and the steady clock in ns, so tests need neither a GPU nor long sleeps.
    void setDecoderMaker(DecoderMaker maker);
    void setClock(std::function<int64_t()> nowNs);

private:
    struct DecodedEntry {
        int32_t backlog = 0;
        int64_t latencyMs = 0;
        AVFrame* frame = nullptr;
    };
    struct DecodeTask {
        const RawVideoFrame* frame = nullptr;
        int64_t transmissionDelayMs = 0;
        int32_t backlog = 0;
        int64_t pts = 0;
        int64_t enqueueNs = 0;
        // Parameter sets and no picture: a refusal as invalid data is expected.
        bool parameterSetsOnly = false;
    };

    std::unique_ptr<IVideoDecoder> createDecoder(const DecoderConfig& config);
    bool processDecodeTask(const DecodeTask& task, std::vector<DecodedEntry>& entries);
    void deliverDecodedFrames(std::vector<DecodedEntry>& entries, const DecoderConfig& snapshot);
    bool reinitializeDecoderCore(const DecoderConfig& config);
    void freeEntries(std::vector<DecodedEntry>& entries, const DecoderConfig& config);
    bool acceptFrame(const AVFrame* frame) const;
    int64_t nowNs() const;

    mutable std::recursive_mutex m_mutex;  // the manager lock
    std::unique_ptr<IVideoDecoder> m_decoder;     // guarded by m_mutex
    DecoderConfig m_config;                       // guarded by m_mutex
    PacketTiming m_timing;                        // guarded by m_mutex
    bool m_waitingForIntraAnchor = true;          // guarded by m_mutex
    int64_t m_staleCodecSinceNs = 0;              // guarded by m_mutex
    std::function<void()> m_cudaTeardown;         // guarded by m_mutex
    DecoderMaker m_maker;                         // guarded by m_mutex
    std::function<int64_t()> m_clock;             // guarded by m_mutex (set before use)
    // Spare capacity for the per-packet entry list, so a steady stream
    // allocates none.
    std::vector<DecodedEntry> m_spareEntries;     // guarded by m_mutex
    std::atomic<bool> m_keyFrameRequestPending{false};

    std::mutex m_callbackMutex;  // the callback lock
    FrameCallback m_callback;    // guarded by m_callbackMutex
};

}  // namespace vlplayer

/*
 * Runs one RTMP push stream from open to close. Raw pictures and PCM go to the two encoders, whose
 * callbacks come back through writeEncoded, the same door the host uses for frames it encoded
 * itself. That call copies the frame and queues it, and sendMediaData later stamps and sends it on
 * the push loop. The writes reach the stream through g_engine, which open fills last and close
 * empties once the sender is closed, so a write outside that span gets -1.
 */
#include "avconduit/rtmp/rtmp_engine.h"

#include <algorithm>

#include "avconduit/common/media_clock.h"
#include "avconduit/include/avconduit/rtmp_engine.h"
#include "keelbase/log.h"
#include "rv-rtmp/rv_rtmp.h"

using RVMediaLibrary::AudioEncodeEngine;
using RVMediaLibrary::MediaClock;
using RVMediaLibrary::MIEPushEncodedAudioData;
using RVMediaLibrary::MIEPushEncodedVideoData;
using RVMediaLibrary::MIEVideoUploadConfig;
using RVMediaLibrary::VideoEncodeEngine;

namespace {

const char kTag[] = "RV_RTMP";

int openRv(const char* url, int width, int height) {
    return rtmp_open_for_write(url, width, height);
}
int isConnectedRv() {
    return rtmp_is_connected();
}
void closeRv() {
    rtmp_close();
}

// Initialised by position, so the order here must match the fields of SenderOps.
const RtmpEngine::SenderOps kRvRtmp = {openRv, isConnectedRv, rtmp_sender_write_video_frame,
                                       rtmp_sender_write_audio_frame, closeRv};

std::atomic<const RtmpEngine::SenderOps*> g_ops{&kRvRtmp};
// The process-wide engine. The host opens and closes from one thread; the
// encoders' loops read it from their handlers, and close stops them before
// the engine goes.
std::atomic<RtmpEngine*> g_engine{nullptr};

const RtmpEngine::SenderOps& ops() {
    return *g_ops.load();
}

void notStarted(const char* name) {
    RV::Log::log(kTag, RV::LOG_LEVEL_ERROR, " %s error, rtmp engine is not started", name);
}

void refused(const char* name, int length) {
    RV::Log::log(kTag, RV::LOG_LEVEL_ERROR, " %s error, no data (length %d)", name, length);
}

}  // namespace

// Keeps the pointer, not a copy, so the caller's table must stay alive for as long as it is
// installed.
void RtmpEngine::setSenderOps(const SenderOps* ops) {
    g_ops.store(ops ? ops : &kRvRtmp);
}

RtmpEngine* RtmpEngine::current() {
    return g_engine.load();
}

void RtmpEngine::bitrateRange(int width, int height, int bitrate, int* minBps, int* maxBps) {
    if (bitrate > 0) {
        *minBps = static_cast<int>(bitrate * 0.9);
        *maxBps = bitrate;
        return;
    }
    struct Row {
        int upTo, minBps, maxBps;
    };
    // Rows must stay in ascending order of upTo, because the first row that reaches the side wins.
    static const Row kRows[] = {
        {180, 200000, 300000},   {320, 300000, 400000},   {360, 400000, 500000},
        {480, 600000, 800000},   {640, 800000, 1200000},  {720, 1200000, 1800000},
        {1080, 1800000, 2500000},
    };
    // Taking the smaller side makes portrait and landscape equal: 540x960 and 960x540 both give
    // 540, which passes the 480 row and lands on 640, so 800000 to 1200000.
    const int side = std::min(width, height);
    for (const Row& row : kRows) {
        if (side <= row.upTo) {
            *minBps = row.minBps;
            *maxBps = row.maxBps;
            return;
        }
    }
    *minBps = 1200000;
    *maxBps = 1800000;
}

void RtmpEngine::logBridge(int level, const char* format, va_list args) {
    int mapped = RV::LOG_LEVEL_DEBUG;
    switch (level) {
        case 1: mapped = RV::LOG_LEVEL_ERROR; break;
        case 2: mapped = RV::LOG_LEVEL_WARN; break;
        case 3: mapped = RV::LOG_LEVEL_INFO; break;
        default: break;
    }
    RV::Log::logArgs(kTag, mapped, format, args);
}

// Returns the sender's own result when it is not negative, the sender's negative code when it
// could not open, and -1 when a stream is already open, which is left untouched.
int RtmpEngine::open(const char* url, int width, int height, int fps, int bitrate) {
    if (g_engine.load()) {
        RV::Log::log(kTag, RV::LOG_LEVEL_INFO, " rtmp_engine already opened");
        return -1;
    }
    // The URL carries the stream key: no line of ours prints it.
    RV::Log::log(kTag, RV::LOG_LEVEL_INFO, " rtmp_engine_open w%d, h%d", width, height);
    std::unique_ptr<RtmpEngine> engine(new RtmpEngine);
    RTMP_LogSetCallback(&RtmpEngine::logBridge);
    const int result = ops().open(url, width, height);
    RV::Log::log(kTag, RV::LOG_LEVEL_INFO, " rtmp_engine_open result %d", result);
    if (result < 0) {
        RV::Log::log(kTag, RV::LOG_LEVEL_ERROR, " rtmp_engine start fail");
        return result;
    }
    engine->m_baseTimeMs = 0;
    engine->m_started.store(true);
    engine->m_pushLoop.reset(new RV::TaskLoop("rtmp_push"));
    engine->m_pushLoop->start(RV::THREAD_PRIORITY_NORMAL_LEVEL);

    MIEVideoUploadConfig config;
    config.encodeWidth = 0;
    config.encodeHeight = 0;
    int minBps = 0, maxBps = 0;
    bitrateRange(width, height, bitrate, &minBps, &maxBps);
    config.minVideoBitrateInbps = static_cast<uint32_t>(minBps);
    config.maxVideoBitrateInbps = static_cast<uint32_t>(maxBps);
    config.realVideoBitrateInbps = 0;
    config.codecType = 0;
    config.fps = static_cast<uint32_t>(fps);
    config.mirror = 0;
    config.keyFrameInterval = kKeyFrameIntervalS;
    config.mode = kEncodeMode;
    // No user pointer is needed: the callbacks are static and find the engine through g_engine. A
    // frame delivered before the pointer is published below gets -1 from writeEncoded and is not
    // queued.
    engine->m_video.reset(new VideoEncodeEngine(&RtmpEngine::onEncodedVideo, nullptr, &config));
    engine->m_video->Start();
    engine->m_audio.reset(new AudioEncodeEngine(&RtmpEngine::onEncodedAudio, nullptr, 0));
    engine->m_audio->Start();

    // Ownership moves to the global pointer here, and close deletes the object. Publishing last
    // means that a reader who sees a non-null pointer also finds the encoders and the loop in
    // place.
    g_engine.store(engine.release());
    return result;
}

void RtmpEngine::close() {
    RtmpEngine* engine = g_engine.load();
    if (!engine) return;
    RV::Log::log(kTag, RV::LOG_LEVEL_INFO, " rtmp_engine_close ");
    // Cleared before the encoders stop, so frames they still deliver while stopping are refused in
    // writeEncoded rather than queued.
    engine->m_started.store(false);
    // The encoders first, so nothing new is queued; then the queued frames
    // and the loop, joined, so no send runs; only then the connection goes.
    // Closing the connection while the loop could still send would pull it
    // from under that send.
    if (engine->m_video) engine->m_video->Stop();
    if (engine->m_audio) engine->m_audio->Stop();
    // The queued tasks are bound to the bare engine pointer, so none may run after the delete
    // below.
    engine->m_pushLoop->cancelTasksForObject(engine);
    engine->m_pushLoop->stop();
    ops().close();
    g_engine.store(nullptr);
    delete engine;
}

// Without these resets the members would go in reverse order of declaration, the push loop first,
// while the encoders' callbacks still post to it. After a failed open all three are null and the
// resets do nothing.
RtmpEngine::~RtmpEngine() {
    m_video.reset();
    m_audio.reset();
    m_pushLoop.reset();
}

int RtmpEngine::isConnected() {
    if (!g_engine.load()) return -1;
    return ops().isConnected();
}

// Takes frames from the host and from the encoder callbacks. Returns 0 once the frame is queued,
// which says nothing about its sending; -1 without a running engine, without data or when the loop
// refuses the task; kNotConnected while the link is down.
int RtmpEngine::writeEncoded(bool video, const char* data, int length, uint64_t timestamp) {
    const char* name = video ? "rtmp_engine_write_h264" : "rtmp_engine_write_aac";
    RtmpEngine* engine = g_engine.load();
    if (!engine || !engine->m_started.load() || !(video ? static_cast<bool>(engine->m_video)
                                                         : static_cast<bool>(engine->m_audio))) {
        notStarted(name);
        return -1;
    }
    if (!data || length <= 0) {
        refused(name, length);
        return -1;
    }
    if (ops().isConnected() == 0) return kNotConnected;
    auto media = std::make_shared<RtmpMediaData>();
    media->isVideo = video;
    // The task runs later on another thread, so it needs its own copy; the caller may reuse its
    // buffer as soon as this returns.
    media->bytes.assign(reinterpret_cast<const uint8_t*>(data), reinterpret_cast<const uint8_t*>(data) + length);
    media->length = length;
    media->timestamp = timestamp;
    // Refused only when the loop is stopping (a close under way).
    if (engine->m_pushLoop->postItem(RV::makeFunctor1(engine, &RtmpEngine::sendMediaData, std::move(media)),
                                     false, false, 0) < 0) {
        return -1;
    }
    return 0;
}

// 0 means the picture was handed to the encoder; its result arrives later in onEncodedVideo and
// takes the writeEncoded path, where the connection is tested again.
int RtmpEngine::writeRawVideo(const char* data, int length, const char* record, int recordLength) {
    const char name[] = "rtmp_engine_write_raw_video";
    RtmpEngine* engine = g_engine.load();
    if (!engine || !engine->m_started.load() || !engine->m_video) {
        notStarted(name);
        return -1;
    }
    if (!data || length <= 0 || !record || recordLength <= 0) {
        refused(name, length);
        return -1;
    }
    if (ops().isConnected() == 0) return kNotConnected;
    engine->m_video->pushEncodeData(data, length, record, recordLength);
    return 0;
}

int RtmpEngine::writeRawAudio(const int8_t* pcm, int samplesPerChannel, int sampleRate, int channels,
                              int bytesPerSample) {
    const char name[] = "rtmp_engine_write_raw_audio";
    RtmpEngine* engine = g_engine.load();
    if (!engine || !engine->m_started.load() || !engine->m_audio) {
        notStarted(name);
        return -1;
    }
    if (!pcm || samplesPerChannel <= 0 || channels <= 0 || bytesPerSample <= 0 || sampleRate <= 0) {
        refused(name, samplesPerChannel);
        return -1;
    }
    if (ops().isConnected() == 0) return kNotConnected;
    engine->m_audio->OnPCMData(pcm, samplesPerChannel, sampleRate, channels, bytesPerSample,
                               MediaClock::wallMs());
    return 0;
}

void RtmpEngine::sendMediaData(std::shared_ptr<RtmpMediaData>& data) {
    const uint64_t now = MediaClock::wallMs();
    // Set by whichever frame is sent first, audio or video, so both kinds share one timeline. With
    // the first send at 5000 and the next at 5040, the frames carry 0 and 40, whatever timestamps
    // their writers gave.
    if (m_baseTimeMs == 0) m_baseTimeMs = now;
    // The frames carry the time of sending, the first one 0.
    const uint64_t ts = now - m_baseTimeMs;
    if (data->isVideo) {
        ops().writeVideo(data->bytes.data(), data->length, ts, 0, 0);
    } else {
        ops().writeAudio(data->bytes.data(), data->length, ts, 0);
    }
}

void RtmpEngine::onEncodedVideo(MIEPushEncodedVideoData& frame, void*) {
    RtmpEngine::writeEncoded(true, frame.payload.data(), static_cast<int>(frame.payload.size()), frame.pts);
}

void RtmpEngine::onEncodedAudio(MIEPushEncodedAudioData& frame, void*) {
    // The header-flagged frame is the receive side's format note, not AAC.
    if (frame.isHeader) return;
    RtmpEngine::writeEncoded(false, frame.payload.data(), static_cast<int>(frame.payload.size()),
                             frame.timestamp);
}

extern "C" {

int rtmp_engine_open(const char* url, int width, int height, int fps, int bitrate) {
    return RtmpEngine::open(url, width, height, fps, bitrate);
}

void rtmp_engine_close(void) {
    RtmpEngine::close();
}

int rtmp_engine_is_connected(void) {
    return RtmpEngine::isConnected();
}

int rtmp_engine_write_h264(const char* data, int length, uint64_t timestamp) {
    return RtmpEngine::writeEncoded(true, data, length, timestamp);
}

int rtmp_engine_write_aac(const char* data, int length, uint64_t timestamp) {
    return RtmpEngine::writeEncoded(false, data, length, timestamp);
}

// The reserved argument is accepted to keep the exported signature and has no effect.
int rtmp_engine_write_raw_video(const char* data, int length, const char* frameRecord, int recordLength,
                                int reserved) {
    (void)reserved;
    return RtmpEngine::writeRawVideo(data, length, frameRecord, recordLength);
}

int rtmp_engine_write_raw_audio(const int8_t* pcm, int samplesPerChannel, int sampleRate, int channels,
                                int bytesPerSample) {
    return RtmpEngine::writeRawAudio(pcm, samplesPerChannel, sampleRate, channels, bytesPerSample);
}

}  // extern "C"

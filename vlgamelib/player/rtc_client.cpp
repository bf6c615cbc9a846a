/*
 * Runs a media session against the library's C interface: Init() makes the engine, subscribes the
 * callbacks and sends the join request, and the callbacks turn the library's records into what the
 * video receive path and the audio renderer take. The trampolines get the session back from the
 * user pointer and stop exceptions at the C boundary. Init, Release and shutdown hold m_lifeMutex
 * while they touch the engine; Init may follow Release, but after shutdown it just logs. Teardown
 * destroys the engine before it closes the consumers, so that no callback reaches a closed one.
 */
#include "player/rtc_client.h"

#include <glog/logging.h>

#include <exception>
#include <vector>

#include "common/app_config.h"
#include "player/AudioFrame.h"
#include "player/media_engine_api.h"
#include "player/media_session_records.h"

namespace vlplayer {

namespace {

// Written under g_instanceMutex but read without it, so the release store in instance() pairs with
// the acquire loads: a thread that sees the pointer also sees the finished object.
std::atomic<RTCClient*> g_instance{nullptr};
std::mutex g_instanceMutex;

// Numbers of events sent to the library. The types it reports to onEventCallback are numbered
// separately: 11 sent is the audio player event, 11 received is CB_LEAVE_CHANNEL.
constexpr uint32_t kEventAudioPlayer = MEDIA_ENGINE_EVENT_AUDIO_PLAYER;  // 11
constexpr uint32_t kEventJoinChannel = MEDIA_ENGINE_EVENT_JOIN_CHANNEL;  // 103

// An exception must not unwind through the library's C frames, so it ends here as a log line and
// the packet is answered with false, as a null record is.
bool undecodedVideoTrampoline(const UndecodedVideoFrame* frame, void* user) {
    try {
        return static_cast<RTCClient*>(user)->onUndecodedVideo(frame);
    } catch (const std::exception& e) {
        LOG(ERROR) << "on_undecode_video_data_callback exception: " << e.what();
    } catch (...) {
        LOG(ERROR) << "on_undecode_video_data_callback unknown exception";
    }
    return false;
}

// Answers true even when an exception lost the frame, unlike the video trampoline; the log line is
// the sole trace of the failure.
bool audioTrampoline(const uint8_t* pcm, int length, uint64_t timestamp, int sampleRate, int channels, void* user) {
    try {
        static_cast<RTCClient*>(user)->onAudioData(pcm, length, timestamp, sampleRate, channels);
    } catch (const std::exception& e) {
        LOG(ERROR) << "RTCClient::onAudioData exception: " << e.what();
    } catch (...) {
        LOG(ERROR) << "RTCClient::onAudioData unknown exception";
    }
    return true;
}

void listenerTrampoline(int type, const uint8_t* data, int length, void* user) {
    try {
        // A negative length becomes 0 before it turns unsigned; -1 would otherwise read as
        // 4294967295 bytes.
        RTCClient::onEventCallback(uint32_t(type), data, length > 0 ? uint32_t(length) : 0, user);
    } catch (...) {
        LOG(ERROR) << "onEventCallback: exception";
    }
}

// The token as a C string would give it: up to its first NUL.
std::string tokenText(const std::string& token) { return token.substr(0, token.find('\0')); }

}  // namespace

RTCClient& RTCClient::instance() {
    if (RTCClient* made = g_instance.load(std::memory_order_acquire)) return *made;
    std::lock_guard<std::mutex> lock(g_instanceMutex);
    // Second look under the mutex, since two first callers may both have seen null above. Relaxed
    // is enough here because the mutex orders the two. If the constructor throws, the pointer
    // stays null and the next call tries again.
    RTCClient* made = g_instance.load(std::memory_order_relaxed);
    if (!made) {
        // Never deleted; the global pointer keeps it reachable for the life of the process.
        made = new RTCClient();
        g_instance.store(made, std::memory_order_release);
    }
    return *made;
}

RTCClient* RTCClient::existing() { return g_instance.load(std::memory_order_acquire); }

// The worker is started in the body, once all members exist, so it cannot run against a half-built
// session.
RTCClient::RTCClient(RTCClientOptions options)
    : m_api(options.api),
      m_video(std::move(options.videoClock), options.videoTiming),
      m_audio(std::make_unique<SdlAudioRender>(std::move(options.audioClock), options.audioTiming)) {
    m_video.start();
}

RTCClient::~RTCClient() { shutdown(); }

bool RTCClient::hasEngine() const {
    std::lock_guard<std::mutex> lock(m_lifeMutex);
    return m_engine != nullptr;
}

// The order matters: audio device, library, log level, engine, subscriptions, and the join request
// last, so that the callbacks are in place before the channel can deliver media. When the library
// is missing or create() returns null, m_engine stays null and a later call starts over.
void RTCClient::Init() {
    std::lock_guard<std::mutex> lock(m_lifeMutex);
    if (m_shutDown) {
        LOG(WARNING) << "RTCClient::Init skipped: media session shut down";
        return;
    }
    if (m_engine) {
        LOG(WARNING) << "RTCClient::Init skipped: media engine already initialized";
        return;
    }
    // Re-arms the first-packet and first-audio log blocks, so that a session started after
    // Release() logs its own.
    m_video.resetFirstPacketLog();
    m_firstAudioLogged.store(false);

    SdlAudioRender& audio = *m_audio;
    // Release() closes the audio device, so a later session has to start a new open here. The open
    // is asynchronous; Init goes on without waiting for it.
    if (audio.deviceId() == 0) {
        LOG(INFO) << "Audio renderer not initialized, reinitializing audio device...";
        audio.setAudioFormat(48000, 2);
        audio.uninit(false);
        audio.openAudioDeviceAsync(audio.preferredDeviceName(), audio.desiredFormat(), true);
    }

    const std::string device = AppConfig::instance().getAudioDevice();
    if (!device.empty()) {
        LOG(INFO) << "Setting audio device from config: " << device;
        // A failed switch is not fatal: the session goes on with the default device.
        if (audio.setAudioDevice(device))
            LOG(INFO) << "Successfully set audio device from config: " << device;
        else
            LOG(WARNING) << "Failed to set audio device from config, using default device";
    } else {
        LOG(INFO) << "No audio device configured, using system default";
    }

    // The library is loaded by the first session, not at start.
    if (!m_api) m_api = loadedMediaEngineApi();
    if (!m_api) {
        LOG(ERROR) << "RTCClient::Init failed: the media library is not loaded";
        return;
    }
    const bool enableLog = AppConfig::instance().isStreamLogEnabled();
    // Before the engine is made: making it logs already.
    if (m_api->setLogLevel) m_api->setLogLevel(mediaLibraryLogLevel(AppConfig::instance().isDebug(), enableLog));
    const MediaRecordBytes config = encodeEngineConfig(enableLog);
    m_engine = m_api->create(config.data(), int(config.size()));
    if (!m_engine) {
        LOG(ERROR) << "RTCClient::Init failed: media_engine_create returned null";
        return;
    }
    m_api->setDebugEnv(false);
    LOG(INFO) << "RTCClient::Init media_engine_create OK, enableLog=" << (enableLog ? 1 : 0);

    // The callbacks receive `this` as their user pointer, so the session must outlive the engine.
    // The destructor ensures it by running shutdown(), which destroys the engine first.
    m_api->subscribeUndecodedVideo(m_engine, undecodedVideoTrampoline, this);
    m_api->subscribeAudio(m_engine, audioTrampoline, this);
    LOG(INFO) << "RTCClient::Init subscribed undecoded video/audio callbacks";

    // Decoded PCM through the audio subscription, no playing by the library.
    const MediaRecordBytes player = encodeAudioPlayerEvent(true, false, true);
    // The result is logged but not acted on; a refused player event does not stop the join.
    const int playerResult = m_api->sendEvent(m_engine, kEventAudioPlayer, player.data(), int(player.size()));
    LOG(INFO) << "RTCClient::Init AUDIO_PLAYER_EVENT ret=" << playerResult << " directDecode=" << 1
              << " callbackDecodeData=" << 1;

    m_api->registerEventListener(m_engine, listenerTrampoline, this);
    LOG(INFO) << "RTCClient::Init event listener registered";

    JoinRequestFields join;
    join.server = AppConfig::instance().getMediaServer();
    join.appId = appId;
    join.uid = uid;
    join.channel = channel;
    // Cuts the token at its first NUL: "ab\0cd" is sent as "ab", and a token without a NUL goes
    // whole. The tokenEmpty figure logged below refers to the cut text.
    join.token = tokenText(token);
    MediaRecordBytes record;
    if (!encodeJoinRequest(join, &record)) {
        LOG(ERROR) << "RTCClient::Init JOIN_CHANNEL not sent: a field is longer than 65535 bytes (server "
                   << join.server.size() << ", channel " << join.channel.size() << ", token " << join.token.size()
                   << ")";
        return;
    }
    const int joinResult = m_api->sendEvent(m_engine, kEventJoinChannel, record.data(), int(record.size()));
    LOG(INFO) << "RTCClient::Init JOIN_CHANNEL ret=" << joinResult << " appId=" << appId << " uid=" << uid
              << " channel=" << channel << " tokenEmpty=" << (join.token.empty() ? 1 : 0);
}

// Ends the stream but leaves m_shutDown unset, so Init can start another session on the same
// object.
void RTCClient::Release() {
    std::lock_guard<std::mutex> lock(m_lifeMutex);
    LOG(INFO) << "RTCClient::Release";
    // The engine goes first: an audio frame delivered after the device closed
    // would start a reopen, leaving the device open after the stream ended.
    if (m_engine) {
        m_api->destroy(m_engine);
        m_engine = nullptr;
    }
    // Runs without an engine too, because an Init that failed after the audio step may have left a
    // device open or opening.
    m_audio->uninit(false);
}

// Marks the session first, under the lock, so that an Init waiting for m_lifeMutex finds the mark
// and makes no new engine. A second call returns at the mark.
void RTCClient::shutdown() {
    {
        std::lock_guard<std::mutex> lock(m_lifeMutex);
        if (m_shutDown) return;
        m_shutDown = true;
        if (m_engine) {
            LOG(INFO) << "RTCClient::shutdown: destroying the media engine";
            m_api->destroy(m_engine);
            m_engine = nullptr;
        }
    }
    // m_lifeMutex is already released here, so a video handler that asks hasEngine() can finish
    // while the worker is being joined.
    m_video.shutdown();
    m_audio->uninit(true);
    LOG(INFO) << "RTCClient::shutdown done";
}

void RTCClient::setUndecodedVideoHandler(UndecodedVideoHandler handler) {
    m_video.setUndecodedVideoHandler(std::move(handler));
}

void RTCClient::setFpsAdviseHandler(FpsAdviseHandler handler) {
    // An empty function is stored as a null slot. The slot variable is declared before the lock,
    // so after the swap the previous handler is destroyed once the mutex is free, and its
    // destructor may take other locks.
    auto slot = handler ? std::make_shared<const FpsAdviseHandler>(std::move(handler)) : nullptr;
    std::lock_guard<std::mutex> lock(m_fpsMutex);
    m_fpsAdvise.swap(slot);
}

void RTCClient::setPipelineBreakdownProvider(PipelineBreakdownProvider provider) {
    m_video.setPipelineBreakdownProvider(std::move(provider));
}

void RTCClient::clearVideoHandlers() {
    m_video.clearVideoHandlers();
    // Declared outside the locked block for the same reason: the old handler dies after m_fpsMutex
    // is released.
    std::shared_ptr<const FpsAdviseHandler> old;
    {
        std::lock_guard<std::mutex> lock(m_fpsMutex);
        old.swap(m_fpsAdvise);
    }
}

void RTCClient::setUndecodedVideoQueueOverflowCallback(OverflowCallback callback) {
    m_video.setOverflowCallback(std::move(callback));
}

void RTCClient::setStreamFpsReference(int32_t fps) { m_video.setStreamFpsReference(fps); }

std::string RTCClient::getAudioDeviceName() const { return m_audio ? m_audio->currentDeviceName() : std::string(); }

void RTCClient::onEventCallback(uint32_t type, const uint8_t* data, uint32_t length, void*) {
    // Keeps pointer and length consistent for the record readers below: null data counts as zero
    // bytes.
    if (!data) length = 0;
    switch (type) {
    case 1:
        LOG(INFO) << "onEventCallback: RUDP_CB_TYPE_DECODE_DATA";
        break;
    case 2:
        // Read as the library wrote it; nothing in the session uses the figures.
        (void)readAvailableBands(data, length);
        break;
    case 3:
        LOG(INFO) << "onEventCallback: RUDP_CB_TYPE_REQUEST_I_FRAME";
        break;
    case 4:
        LOG(INFO) << "onEventCallback: RUDP_CB_TYPE_LINK_OK";
        break;
    case 8:
        LOG(INFO) << "onEventCallback: frameRate = " << readFrameRateControl(data, length);
        break;
    case 10:
        LOG(INFO) << "onEventCallback: CB_JOIN_CHANNEL";
        break;
    case 11:
        LOG(INFO) << "onEventCallback: CB_LEAVE_CHANNEL";
        break;
    case 12:
        LOG(INFO) << "onEventCallback: linkStatus.result = " << readLinkStatusResult(data, length);
        break;
    default:
        break;
    }
}

// Answers false for a null record or a delay list with a count but no array; otherwise the receive
// path's answer goes back to the library.
bool RTCClient::onUndecodedVideo(const UndecodedVideoFrame* frame) {
    if (!frame) {
        LOG(ERROR) << "on_undecode_video_data_callback: null packet record, dropped";
        return false;
    }
    VideoPacketRecord record;
    record.data = frame->data;
    // The library's size is unsigned; one past INT32_MAX reads as negative and
    // the receive path drops it with its line.
    record.size = static_cast<int32_t>(frame->size);
    record.width = frame->width;
    record.height = frame->height;
    record.frameType = frame->frameType;
    record.pts = frame->pts;
    record.codec = frame->codec;
    if (frame->pairs) {
        const KeyValueArray& pairs = *frame->pairs;
        if (pairs.count > 0 && !pairs.pairs) {
            LOG(ERROR) << "on_undecode_video_data_callback: bad delay list, count=" << pairs.count
                       << " pairs=null, dropped";
            return false;
        }
        // Copied into this thread's own list (capacity kept), so the receive
        // path reads its own pair type and nothing is allocated per packet.
        thread_local std::vector<VideoDelayPair> t_pairs;
        // The list belongs to the thread and is overwritten by its next packet, so the receive
        // path must take what it needs from record.delays before it returns.
        t_pairs.resize(pairs.count);
        for (uint32_t i = 0; i < pairs.count; ++i) t_pairs[i] = {pairs.pairs[i].key, pairs.pairs[i].value};
        record.delays = t_pairs.data();
        record.delayCount = pairs.count;
        // An empty list is still a list: the first-packet block logs its count.
        static const VideoDelayPair kNoPair{0, 0};
        // data() of an empty vector may be null, which would look like a packet without a list.
        // The dummy pair gives a non-null pointer with a count of 0 and is not meant to be read.
        if (pairs.count == 0) record.delays = &kNoPair;
    }
    return m_video.onUndecodedVideo(record);
}

void RTCClient::onAudioData(const uint8_t* pcm, int32_t length, uint64_t pts, int32_t sampleRate, int32_t channels) {
    // The plain load keeps later frames off the costlier exchange; the exchange lets exactly one
    // thread write the block when two arrive together.
    if (!m_firstAudioLogged.load(std::memory_order_relaxed) && !m_firstAudioLogged.exchange(true)) {
        LOG(INFO) << "=== First Audio Frame Received ===";
        LOG(INFO) << "Audio data size: " << length << " bytes";
        LOG(INFO) << "Audio PTS: " << pts;
        LOG(INFO) << "Sample rate: " << sampleRate << " Hz";
        LOG(INFO) << "Channels: " << channels;
        // Two bytes per sample and channel: 3840 bytes in 2 channels give 3840 / 4 = 960 samples.
        // A channel count of 0 or less logs 0 instead of dividing by it.
        LOG(INFO) << "Audio frame size: " << (channels > 0 ? int64_t(length) / (int64_t(channels) * 2) : 0) << " samples";
        LOG(INFO) << "================================";
    }
    std::shared_ptr<AudioFrame> frame = createPcmFrame(pcm, length, pts, sampleRate, channels);
    if (m_audio) m_audio->play(std::move(frame));
}

bool shutdownMediaSession(std::chrono::milliseconds openWait) {
    // existing() rather than instance(), so that teardown does not construct a session just to
    // close it. The wait for open tasks runs either way.
    if (RTCClient* session = RTCClient::existing()) session->shutdown();
    return SdlAudioRender::waitForOpenTasks(openWait);
}

}  // namespace vlplayer

#include "avconduit/manager/av_trans_mgr.h"

#include "avconduit/manager/audio_wrapper_seam.h"

#include <utility>

#include "avconduit/audio/media_audio_mgr.h"
#include "avconduit/capture/camera_capture.h"
#include "avconduit/common/app_proxy.h"
#include "avconduit/common/encoder_locks.h"
#include "avconduit/encode/audio_encode_engine.h"
#include "avconduit/encode/video_encode_engine.h"
#include "avconduit/interfaces/processor_interfaces.h"
#include "avconduit/mediasox/pack.h"
#include "avconduit/mp4/mp4_mux.h"
#include "avconduit/multichannel/multi_channel_mgr.h"
#include "avconduit/records/media_config_records.h"
#include "avconduit/records/receive_records.h"
#include "avconduit/transport/frame_rate_controller.h"
#include "avconduit/transport/media_pull_stream.h"
#include "avconduit/transport/mtrans_engine.h"
#include "avconduit/transport/udp_callback.h"
#include "keelbase/log.h"

namespace RVMediaLibrary {

namespace {
constexpr char kTag[] = "RV_MEDIA";
// The frame rate assumed when no upload configuration was stored yet.
constexpr int kDefaultConfiguredFps = 30;
// The upload event that carries a VideoFrameRateControl.
constexpr uint32_t kFrameRateControlUpload = 8;
// requestKeyFrame's reason for "the link is up".
constexpr int kReasonLinkUp = 4;

std::mutex g_wrapperFactoryLock;
MediaAudioMgr::WrapperFactory g_wrapperFactory;  // g_wrapperFactoryLock
}  // namespace

void setAudioWrapperFactory(MediaAudioMgr::WrapperFactory factory) {
    std::lock_guard<std::mutex> lock(g_wrapperFactoryLock);
    g_wrapperFactory = std::move(factory);
}

MediaAudioMgr::WrapperFactory audioWrapperFactory() {
    std::lock_guard<std::mutex> lock(g_wrapperFactoryLock);
    return g_wrapperFactory;
}

AVTransMgr::AVTransMgr(IVideoProcessor* video, IAudioProcessor* audio, RudpSeam* rudp)
    : m_videoProcessor(video), m_audioProcessor(audio) {
    m_transEngine.reset(new MTransEngine(video, audio, this, rudp));
    m_multiChannel.reset(new MultiChannelMgr(audio, video));
    m_pullStream.reset(new MediaPullStream(m_transEngine.get()));
    m_transEngine->setPullStream(m_pullStream.get());
    m_frameRateController.reset(new DecodeFrameRateController());
    RV::Log::log(kTag, RV::LOG_LEVEL_INFO, "create AVTransMgr %p", static_cast<void*>(this));
}

AVTransMgr::~AVTransMgr() {
    RV::Log::log(kTag, RV::LOG_LEVEL_INFO, "~AVTransMgr %p", static_cast<void*>(this));
    if (m_audioMgr) m_audioMgr->initAudioJNIEnv(nullptr, false);
    // The capture's destructor joins its thread, which calls back into us.
    {
        std::lock_guard<std::mutex> lock(m_captureMutex);
        m_camera.reset();
    }
    m_audioMgr.reset();
    // The C interface stops the manager first; an owner that did not still
    // must not leave encoders running on a freed handler context.
    {
        RV::ScopedLock lock(g_videoEncoderLock);
        if (m_videoEncoder) m_videoEncoder->Stop();
        m_videoEncoder.reset();
    }
    {
        RV::ScopedLock lock(g_audioEncoderLock);
        if (m_audioEncoder) m_audioEncoder->Stop();
        m_audioEncoder.reset();
    }
    if (m_transEngine) m_transEngine->setPullStream(nullptr);
    m_pullStream.reset();
    // An owner that did not stop first leaves the link up: its thread may
    // still ask for a key frame through m_transEngine until the engine's
    // destructor has joined it. The pointer therefore stays set while the
    // engine goes (a send then finds the link already taken out), and is
    // cleared only once no callback runs.
    if (m_transEngine) {
        std::default_delete<MTransEngine>()(m_transEngine.get());
        (void)m_transEngine.release();
    }
    {
        std::lock_guard<std::mutex> lock(m_configMutex);
        m_uploadConfig.reset();
    }
    {
        // The encoders are gone, so no frame is being written: finish the file.
        std::lock_guard<std::mutex> lock(m_recorderMutex);
        m_recorder.reset();
    }
    m_frameRateController.reset();
    // Last: the camera and the encoders that feed the extra channels are gone.
    m_multiChannel.reset();
}

bool AVTransMgr::Start(MIETransferConfig config) {
    // The channel token is a credential: only whether it is there and its size.
    RV::Log::log(kTag, RV::LOG_LEVEL_INFO, "AVTransMgr::Start() %llu, %llu, %s, token %s, length %zu",
                 static_cast<unsigned long long>(config.appId), static_cast<unsigned long long>(config.uid),
                 config.channel.c_str(), config.token.empty() ? "empty" : "set", config.token.size());
    if (!m_pullStream) return false;
    if (m_pullStream->isStarted()) return false;
    m_started = true;
    return m_pullStream->start(std::move(config));
}

bool AVTransMgr::Stop() {
    RV::Log::log(kTag, RV::LOG_LEVEL_INFO, "Stop AVTransMgr %p, %p, %p", static_cast<void*>(this),
                 static_cast<void*>(m_videoEncoder.get()), static_cast<void*>(m_audioEncoder.get()));
    m_started = false;
    if (m_connectedNotified.exchange(false)) AppProxy::instance().OnTransStatusChange(false);
    m_linkReady = false;
    // Before the encoder goes: the capture thread pushes into it.
    dropCameraCapture();
    {
        RV::ScopedLock lock(g_videoEncoderLock);
        if (m_videoEncoder) m_videoEncoder->Stop();
        m_videoEncoder.reset();
    }
    {
        RV::ScopedLock lock(g_audioEncoderLock);
        if (m_audioEncoder) m_audioEncoder->Stop();
        m_audioEncoder.reset();
    }
    if (m_pullStream && m_pullStream->isStarted()) m_pullStream->stop();
    return true;
}

void AVTransMgr::setUploadConfig(const MIEUploadConfig& config) {
    RV::Log::log(kTag, RV::LOG_LEVEL_INFO, "setUploadConfig");
    MIEUploadConfig stored;
    {
        std::lock_guard<std::mutex> lock(m_configMutex);
        if (!m_uploadConfig) m_uploadConfig.reset(new MIEUploadConfig());
        m_uploadConfig->copy(config);
        stored = *m_uploadConfig;
    }
    if (m_pullStream) m_pullStream->applyUploadConfig(stored);
    if (m_transEngine) m_transEngine->SetUploadConfig(stored);
    {
        RV::ScopedLock lock(g_videoEncoderLock);
        if (m_videoEncoder) m_videoEncoder->setConfig(stored.video);
    }
    if (m_multiChannel) m_multiChannel->setUploadConfig(config);
}

void AVTransMgr::updateAudioConfig(AudioConfig audio) {
    RV::Log::log(kTag, RV::LOG_LEVEL_INFO, "updateAudioConfig %p", static_cast<void*>(&audio));
    MIEUploadConfig update;
    {
        std::lock_guard<std::mutex> lock(m_configMutex);
        if (!m_uploadConfig) m_uploadConfig.reset(new MIEUploadConfig());
        update = *m_uploadConfig;
        update.audio.sampleRate = audio.sampleRate;
        update.audio.channels = audio.channels;
        update.audio.frameSize = audio.frameSize;
        update.audio.bitrate = audio.bitrate;
        update.audio.codecType = audio.codecType;
        m_uploadConfig->copy(update);
    }
    // The video encoder keeps its configuration: only the audio part changed.
    if (m_transEngine) m_transEngine->SetUploadConfig(update);
    if (m_pullStream) m_pullStream->applyUploadConfig(update);
    if (m_multiChannel) m_multiChannel->setUploadConfig(update);
}

void AVTransMgr::handleWebMessage(const WebSocketMessage& message) {
    if (m_transEngine) m_transEngine->handleWebMessage(message);
}

void AVTransMgr::handleAudioPlayerEvent(const AudioPlayerEvent& event) {
    if (m_transEngine) m_transEngine->handleAudioPlayerEvent(event);
    if (m_multiChannel) m_multiChannel->handleAudioPlayerEvent(event);
}

void AVTransMgr::muteMediaEvent(const MIEMuteMediaEvent& event) {
    // Kind 1 drops received video, kind 2 received audio; others do nothing.
    if (!m_transEngine) return;
    if (event.muteKind == 1 || event.muteKind == 2) m_transEngine->muteReceive(event.muteKind, event.mute);
}

int AVTransMgr::HandleAudioMediaEvent(int type, std::string& payload, int length) {
    if (!m_audioMgr) return 0;
    // -1 is the audio device manager's failure (no audio library object), so
    // only a positive result is success.
    return m_audioMgr->HandleMediaEvent(type, payload, length) > 0 ? 1 : 0;
}

char* AVTransMgr::HandleAudioMediaGetEvent(int type, char* data, int length, int* outLength) {
    if (!m_audioMgr) return nullptr;
    return m_audioMgr->HandleAudioMediaGetEvent(type, data, length, outLength);
}

int AVTransMgr::HandleMultiChannelEvent(int type, std::string& payload, int length) {
    return m_multiChannel ? m_multiChannel->HandleMultiChannelEvent(type, payload, length) : 0;
}

int AVTransMgr::handlerSofDecodeEvent(int type, const std::string& payload, void*) {
    if (!m_transEngine) return 0;
    return m_transEngine->receiveCallback().handlerDecodeEvent(type, payload);
}

void AVTransMgr::createAudioManager() {
    m_audioMgr.reset();
    m_audioMgr.reset(new MediaAudioMgr(this, m_audioProcessor, audioWrapperFactory()));
    // Builds the working configuration and hands the audio player event and
    // the audio configuration back to this manager.
    m_audioMgr->applyAudioProfile();
}

void AVTransMgr::destroyAudioManager() { m_audioMgr.reset(); }

void AVTransMgr::initAudioJNIEnv(void* context, bool flag) {
    if (m_audioMgr) m_audioMgr->initAudioJNIEnv(context, flag);
}

void AVTransMgr::requestKeyFrame(int reason) {
    if (reason == kReasonLinkUp) {
        m_linkReady = true;
        onTransConnected();
    }
    RV::ScopedLock lock(g_videoEncoderLock);
    if (m_videoEncoder) m_videoEncoder->forceKeyFrame();
}

void AVTransMgr::sendControl(const void* bytes, int length) {
    // Sent as they are: the receiver reads the first u32 as the sub-type.
    if (m_transEngine) m_transEngine->send(0, bytes, length);
}

void AVTransMgr::requestRemoteKeyFrame() {
    const uint32_t message = kControlKeyFrame;
    sendControl(&message, sizeof message);
}

void AVTransMgr::requestRemoteKeyFrameEx(uint64_t uid) {
    if (m_multiChannel) m_multiChannel->requestRemoteKeyFrameEx(uid);
}

namespace {
SubscriberStreamEvent streamEvent(const std::string& channel, uint64_t uid, uint64_t remoteUid) {
    SubscriberStreamEvent event;
    event.channelId = channel;
    event.uid = uid;
    event.key = channel + std::to_string(uid);
    event.remoteUid = remoteUid;
    return event;
}
}  // namespace

void AVTransMgr::subscribeAVStream(std::string& channel, uint64_t uid, uint64_t remoteUid, bool isVideo) {
    if (m_multiChannel) m_multiChannel->subscribeAVStream(streamEvent(channel, uid, remoteUid), isVideo);
}

void AVTransMgr::unsubscribeAVStream(std::string& channel, uint64_t uid, uint64_t remoteUid, bool isVideo) {
    if (m_multiChannel) m_multiChannel->unsubscribeAVStream(streamEvent(channel, uid, remoteUid), isVideo);
}

void AVTransMgr::sendRemoteBm(int value) {
    const int32_t message[2] = {static_cast<int32_t>(kControlBandwidthCap), value};
    sendControl(message, sizeof message);
}

void AVTransMgr::onTransConnected() {
    // Reported once per link-up, so the process-wide count stays balanced
    // with the one report Stop makes.
    bool expected = false;
    if (m_connectedNotified.compare_exchange_strong(expected, true)) AppProxy::instance().OnTransStatusChange(true);
}

void AVTransMgr::adjustVideoBitrate(int bitsPerSecond) {
    RV::ScopedLock lock(g_videoEncoderLock);
    if (m_videoEncoder) m_videoEncoder->adjustBitrate(bitsPerSecond);
}

void AVTransMgr::adjustAudioBitrate(int bitsPerSecond) {
    {
        RV::ScopedLock lock(g_audioEncoderLock);
        if (m_audioEncoder) m_audioEncoder->adjustBitrate(bitsPerSecond);
    }
    if (m_audioMgr) m_audioMgr->adjustEncodeBitrate(bitsPerSecond);
}

void AVTransMgr::onCommonStatistics(CommonStatistic stats) { handlerDecodeStatistics(stats.stats); }

void AVTransMgr::cacheDecodeStatistic(std::map<uint16_t, uint16_t> statistics) {
    if (m_transEngine) m_transEngine->cacheDecodeStatistic(statistics);
}

void AVTransMgr::handlerDecodeStatistics(std::map<uint16_t, uint16_t> statistics) {
    int configuredFps = kDefaultConfiguredFps;
    {
        std::lock_guard<std::mutex> lock(m_configMutex);
        if (m_uploadConfig) configuredFps = static_cast<int>(m_uploadConfig->video.fps);
    }
    const int target = m_frameRateController->getFrameControlTargetFrameRate(configuredFps, statistics);
    if (target <= 0) return;
    if (m_videoProcessor) {
        VideoFrameRateControl control;
        control.frameRate = target;
        BlockBuffer buffer;
        Pack p(buffer);
        control.marshal(p);
        if (!p.error()) {
            m_videoProcessor->doUploadCallback(kFrameRateControlUpload, p.data(), static_cast<uint32_t>(p.size()));
        }
    }
    RV::ScopedLock lock(g_videoEncoderLock);
    if (m_videoEncoder) m_videoEncoder->setFps(target);
}

}  // namespace RVMediaLibrary

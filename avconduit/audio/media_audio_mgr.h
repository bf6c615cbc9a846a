// The local audio devices of one media session: microphone capture and its
// encoding for sending, system-sound capture, playout, device lists and
// selection, volumes and mute, volume indication, file mixing and the
// opt-in dumps of the captured microphone sound. It answers the audio events
// and queries (1000-1999) the transfer manager passes on, hands encoded audio
// and the audio configuration to the transfer manager (ITransProcessor), and
// follows the process-wide link status: audio runs only while audio is
// enabled and at least one link is up.
//
// Threads and locks:
// - m_lock (the manager's lock) serialises capture, encode and render start
//   and stop, the microphone, submix and bitrate adjustments, voice mode,
//   volume indication, the platform context and destruction; it is taken
//   before the wrapper's own lock.
// - The capture and encode callbacks arrive on the audio library's threads
//   with the wrapper's lock held, so they never take m_lock. They read the
//   configuration through m_configLock (a leaf lock: a snapshot pointer is
//   copied under it) and the dump files through m_dumpLock (a leaf lock).
// - Link-status changes arrive from AppProxy with its lock held; the
//   manager registers and unregisters with AppProxy outside m_lock, so a link
//   change and the destructor never wait on each other in a circle.
// - m_replyLock guards the query reply buffer.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "audioengine/audio_wrapper.h"
#include "avconduit/audio/media_audio_controller.h"
#include "avconduit/common/app_proxy.h"
#include "avconduit/mediasox/block_buffer.h"
#include "avconduit/records/encoded_frame_records.h"
#include "avconduit/records/media_config_records.h"

namespace RVMediaLibrary {

class ITransProcessor;
class IAudioProcessor;

class MediaAudioMgr : public RVAudioEngine::ICaptureCallback,
                      public RVAudioEngine::IEncodeCallback,
                      public IMediaAudioController,
                      public ITransStatusMonitor {
public:
    typedef std::function<std::unique_ptr<RVAudioEngine::IAudioWrapper>()> WrapperFactory;

    static constexpr char kDumpBefore[] = "capture_before.pcm";
    static constexpr char kDumpAfter[] = "capture_after.pcm";

    // The factory makes the device object (the SDL one when empty).
    MediaAudioMgr(ITransProcessor* transfer, IAudioProcessor* audio, WrapperFactory factory = {});
    ~MediaAudioMgr() override;
    MediaAudioMgr(const MediaAudioMgr&) = delete;
    MediaAudioMgr& operator=(const MediaAudioMgr&) = delete;

    // The working configuration for a profile.
    static AudioConfig presetFor(uint32_t profile);

    // ICaptureCallback
    bool onCaptureData(void* pcm, int a, int b, int c, int d) override;
    bool onCaptureMicData(void* pcm, int a, int b, int c, int d) override;
    bool onCaptureSubMixData(void* pcm, int a, int b, int c, int d) override;
    int onCaptureNotify() override { return 0; }
    void onCaptureError(int error) override;
    void onCaptureVolume(int volume) override;
    // IEncodeCallback
    void onEncodedFrame(const uint8_t* data, int length, uint64_t timestamp,
                        uint8_t isHeader) override;
    void onEncodeError(int error);
    // IMediaAudioController
    void updateTransStatus(bool isConnected) override;
    void applyAudioProfile() override;
    void stopAudio() override;
    int HandleMediaEvent(int type, std::string& payload, int length) override;
    void adjustEncodeBitrate(int bitsPerSecond) override;
    char* HandleAudioMediaGetEvent(int type, char* data, int length, int* outLength) override;
    void initAudioJNIEnv(void* context, bool flag) override;
    // ITransStatusMonitor
    void notifyTransStatus(bool up, int connectedCount) override;

    // Reads for tests and the transfer manager.
    std::shared_ptr<const AudioConfig> config() const;
    bool audioEnabled() const { return m_enableAudio.load(); }
    bool sendMuted() const { return m_sendMuted.load(); }
    bool submixEnabled() const { return m_submixEnabled.load(); }

private:
    bool startCapture();
    bool stopCaptureStep();
    bool startEncoder();
    bool stopEncodeStep();
    bool stopRenderStep();
    bool enableSubMix(bool on);
    bool applySubMix();
    void enableAudioVolumeIndication();
    void startAll();
    void stopAll();
    void sendAudioPlayEvent();
    void saveCallbackFile(bool on);
    void replaceConfig(const AudioConfig& config);
    int handleMixingAction(const AudioMixingEvent& event);
    void appendDump(int fd, const void* pcm, size_t bytes);

    ITransProcessor* m_TransProcessor;
    IAudioProcessor* m_audioProcessor;
    std::unique_ptr<RVAudioEngine::IAudioWrapper> m_wrapper;

    mutable std::mutex m_configLock;  // leaf: the snapshot pointer only
    std::shared_ptr<const AudioConfig> m_config;

    bool m_captureEnabled = true;
    std::atomic<bool> m_sendMuted{false};
    std::atomic<bool> m_submixEnabled{false};
    std::atomic<bool> m_enableAudio{false};
    AudioVolumeIndicationEvent m_indication;  // m_lock
    uint32_t m_profile = 0;                   // m_lock
    uint32_t m_scenario = 0;                  // m_lock
    std::atomic<uint64_t> m_baseTime{0};

    std::mutex m_lock;

    std::mutex m_encodedLock;  // leaf: the reusable encoded record
    std::unique_ptr<MIEPushEncodedAudioData> m_encoded;

    std::mutex m_replyLock;
    BlockBuffer m_reply;

    std::mutex m_dumpLock;  // leaf: the dump switch and files
    bool m_dumpOn = false;
    int m_BeforeCallback = -1;
    int m_AfterCallback = -1;
};

}  // namespace RVMediaLibrary

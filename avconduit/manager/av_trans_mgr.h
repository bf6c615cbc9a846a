// The facade behind one media engine handle: owns the transport engine, the
// pull stream, the encoders and the audio device manager of one media
// session, keeps the upload configuration, routes the C interface's events to
// the right component, and is the controller the transport calls back for
// key frames, link state, statistics and bitrate changes.
//
// Threads and locks:
// - the C interface calls in on the application's threads; the transport
//   calls the IAVMgrController slots on the reliable-UDP library's threads;
//   the audio device manager calls the ITransProcessor slots on the audio
//   library's threads; the encode engines call the encoded-frame handlers on
//   their task loops;
// - the video and audio encode engines are guarded by the two process-wide
//   encoder locks (g_videoEncoderLock, g_audioEncoderLock), held around every
//   use, creation and removal; no code holds both;
// - m_configMutex guards the stored upload configuration; it is a leaf lock
//   (nothing is called with it held but the record's own copy), so it may be
//   taken under an encoder lock;
// - linkReady, connectedNotified and started are atomics;
// - the transport engine, the pull stream and the frame-rate controller are
//   set at construction only; the audio device manager only by events 105 and
//   106, and the application must not replace it while audio events are in
//   flight;
// - m_captureMutex guards the camera capture; it is held while a capture is
//   stopped, which joins "video_capture", so nothing that runs on that thread
//   (onNewFrame, which takes the video encoder lock) may take it, and no code
//   takes it with an encoder lock held;
// - m_recorderMutex guards the MP4 recorder; the encoded-frame handler takes
//   it on the encoder's task loop and calls nothing but the recorder under
//   it, so it is a leaf lock;
// - the frame-rate controller is fed only from the link's receive thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "avconduit/avconduit_export.h"
#include "avconduit/interfaces/trans_mgr_interfaces.h"

namespace RVMediaLibrary {

class AudioEncodeEngine;
class CameraCapture;
class Mp4Muxer;
class DecodeFrameRateController;
class IAudioProcessor;
class IMediaAudioController;
class IVideoProcessor;
class MediaPullStream;
class MTransEngine;
class MultiChannelMgr;
class RudpSeam;
class VideoEncodeEngine;
struct MIEMuteMediaEvent;
struct WebSocketMessage;
struct MIETransferConfig;
struct MIEUploadConfig;

class AVCONDUIT_API AVTransMgr : public IAVMgrController,
                                 public ITransProcessor,
                                 public IVideoCaptureCallback {
public:
    // `rudp` null: the reliable-UDP layer itself (tests and the stand-in host
    // put a seam there). The processors outlive the manager.
    AVTransMgr(IVideoProcessor* video, IAudioProcessor* audio, RudpSeam* rudp = nullptr);
    ~AVTransMgr() override;
    AVTransMgr(const AVTransMgr&) = delete;
    AVTransMgr& operator=(const AVTransMgr&) = delete;

    // Control messages on the link: their first u32 (little-endian) is the
    // receiver's sub-type.
    static constexpr uint32_t kControlBandwidthCap = 6;
    static constexpr uint32_t kControlKeyFrame = 7;

    // Lifecycle and configuration.
    bool Start(MIETransferConfig config);
    bool Stop();
    void setUploadConfig(const MIEUploadConfig& config);
    void updateAudioConfig(AudioConfig audio) override;

    // Event routing.
    void handleWebMessage(const WebSocketMessage& message);
    void handleAudioPlayerEvent(const AudioPlayerEvent& event) override;
    void muteMediaEvent(const MIEMuteMediaEvent& event);
    int HandleAudioMediaEvent(int type, std::string& payload, int length);
    char* HandleAudioMediaGetEvent(int type, char* data, int length, int* outLength);
    int HandleMultiChannelEvent(int type, std::string& payload, int length);
    int handlerSofDecodeEvent(int type, const std::string& payload, void* user);
    void createAudioManager();
    void destroyAudioManager();
    void initAudioJNIEnv(void* context, bool flag);

    // Key frames, link state and remote control.
    void requestKeyFrame(int reason) override;
    void requestRemoteKeyFrame() override;
    void requestRemoteKeyFrameEx(uint64_t uid);
    void subscribeAVStream(std::string& channel, uint64_t uid, uint64_t remoteUid, bool isVideo);
    void unsubscribeAVStream(std::string& channel, uint64_t uid, uint64_t remoteUid, bool isVideo);
    void sendRemoteBm(int value);
    void onTransConnected() override;

    // Statistics and bitrate.
    void adjustVideoBitrate(int bitsPerSecond) override;
    void adjustAudioBitrate(int bitsPerSecond) override;
    void onCommonStatistics(CommonStatistic stats) override;
    void cacheDecodeStatistic(std::map<uint16_t, uint16_t> statistics);
    void handlerDecodeStatistics(std::map<uint16_t, uint16_t> statistics);

    // Encoded media. Each returns the pull stream's result, or 0 when the
    // frame was dropped (no pull stream, link not ready, audio disabled).
    int pushEncodedVideoData(MIEPushEncodedVideoData frame);
    int pushEncodedH264Data(const uint8_t* data, int length);
    int pushEncodedData(int width, int height, int frameType, int timestamp, int encodeType,
                        const uint8_t* data, int length, const std::map<uint64_t, uint64_t>& extras);
    int pushEncodedAudioData(MIEPushEncodedAudioData frame) override;
    // Encoded video for the extra channels only.
    int pushEVD2MultiChannel(MIEPushEncodedVideoData& frame);
    // Media for one extra channel, named by its key (channel and decimal uid).
    int pushAudioFrameEx(const int8_t* pcm, int samples, int sampleRate, int channels, int bytesPerSample,
                         const char* key);
    int pushVideoFrameEx(const char* pixels, int size, const char* frameRecord, int recordLength, int extra,
                         const char* key);
    MultiChannelMgr* multiChannel() { return m_multiChannel.get(); }

    // Raw media, encoded by the library's own encoders (created on the
    // first push after Start). Each returns 0.
    // A packed frame with its CaptureVideoFrame record; sent once the link is ready.
    int pushYUVData(const char* data, int size, const char* frameInfo, int frameInfoSize, int extra);
    // A raw frame (format: a raw video format code); paced by the encoder.
    int pushYUVData(const char* data, int size, int width, int height, int rotation, uint64_t timestampMs,
                    int format);
    void sendVideoTexture(int texture, int width, int height, int rotation, int format);
    // Interleaved PCM: samples per channel, rate, channels, bytes per sample.
    int pushPCMData(const signed char* pcm, int samplesPerChannel, int sampleRate, int channels,
                    int bytesPerSample, uint64_t timestampMs);

    // Camera. Each start replaces a running capture; the device is a name
    // from the camera list, never a path.
    void startVideoCapture(const char* device, int width, int height, int fps);
    // `config` is a packed CaptureConfig of configLength bytes.
    void startVideoCaptureWithConfig(const char* device, const char* config, int configLength);
    void stopVideoCapture();
    // The camera frame callback ("video_capture"): the video processor, then the encoder.
    void onNewFrame(unsigned char* data, int size, int width, int height, int rotation,
                    uint64_t timestampMs, int format) override;

    // Recording of the encoded video (event 10001) into kRecordingFile in
    // the current directory. A second "on" keeps the open recording; "off"
    // finishes the file.
    static constexpr const char* kRecordingFile = "debug_capture_video.mp4";
    void enableSaveEncodeH264(bool on);
    // The video processor and the recorder get the frame; nothing is sent.
    void saveH264File(MIEPushEncodedVideoData* frame);

    // Read-outs for the owner and tests.
    bool linkReady() const { return m_linkReady.load(); }
    bool started() const { return m_started.load(); }
    bool hasAudioManager() const { return m_audioMgr != nullptr; }
    bool hasVideoEncoder();
    bool hasAudioEncoder();
    bool hasCameraCapture();
    bool recording();
    MTransEngine* transEngine() { return m_transEngine.get(); }
    MediaPullStream* pullStream() { return m_pullStream.get(); }

private:
    void sendControl(const void* bytes, int length);
    // Stops and deletes the camera capture; takes m_captureMutex.
    void dropCameraCapture();
    // Hands the frame to the recorder when recording is on.
    void recordFrame(const MIEPushEncodedVideoData& frame);
    // Called with g_videoEncoderLock held.
    void startVideoEncoderIfNeed();
    // The encode engines' handlers (their task loops; `user` is the manager).
    static void onEncodedVideoFrame(MIEPushEncodedVideoData& frame, void* user);
    static void onEncodedAudioFrame(MIEPushEncodedAudioData& frame, void* user);

    std::mutex m_configMutex;
    std::unique_ptr<MIEUploadConfig> m_uploadConfig;  // m_configMutex
    std::unique_ptr<MTransEngine> m_transEngine;
    std::unique_ptr<MediaPullStream> m_pullStream;
    IVideoProcessor* m_videoProcessor = nullptr;  // borrowed
    IAudioProcessor* m_audioProcessor = nullptr;  // borrowed
    std::unique_ptr<VideoEncodeEngine> m_videoEncoder;  // g_videoEncoderLock
    std::unique_ptr<AudioEncodeEngine> m_audioEncoder;  // g_audioEncoderLock
    std::unique_ptr<IMediaAudioController> m_audioMgr;
    // The extra channels; created with the manager, released last in the
    // destructor, after every thread that feeds it (camera, encoders) stopped.
    std::unique_ptr<MultiChannelMgr> m_multiChannel;
    std::atomic<bool> m_linkReady{false};
    std::atomic<bool> m_connectedNotified{false};
    std::atomic<bool> m_started{false};
    std::unique_ptr<DecodeFrameRateController> m_frameRateController;
    std::mutex m_captureMutex;
    std::unique_ptr<CameraCapture> m_camera;  // m_captureMutex
    std::mutex m_recorderMutex;
    std::unique_ptr<Mp4Muxer> m_recorder;  // m_recorderMutex; present only while recording
};

}  // namespace RVMediaLibrary

// The audio device object of the audio device manager: microphone capture
// (device kind 0), playout devices (kinds 1 and 2, both from SDL's playback
// list), Opus encoding of the captured sound, system-sound ("submix")
// capture from the monitor of the sound server's default output (opened
// again by itself when the sound server restarts), volumes
// and mute in software, and playout of a mixed-in file.
//
// IAudioWrapper is what the manager calls; RVAudioWrapper implements it over
// SDL2 (microphones, AudioCore for playout), the sound server's own client
// library for the system mix (PulseMonitorCapture: SDL lists no monitors, and
// the microphone list stays without them) and FFmpeg (the mixed file).
//
// Capture format: initCapture sets the rate, frame size and channel count
// the next open uses; a device that runs when they change is opened again in
// the new format. Each frame is handed on with the figures of the device that
// filled it.
//
// Threads: every call may come from any thread. m_lock guards the device
// selection, volumes, mute flags, the callback, the encoder and the capture
// buffers; the capture threads (SDL's for the microphone, "pulse_monitor"
// for the system mix) take it for each delivered block and call the capture
// callback and the encoder with it held, so a stopEncode that returns has no
// encode running, and a stopCapture (whose close waits for a running
// callback) none either. Devices are opened, unpaused and closed with m_lock
// released: SDL and the sound server's client hold their own lock around
// the callback, which waits for m_lock. The mixing state has its own
// m_mixLock, taken by AudioCore's render thread. No code holds both.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audioengine/audio_core.h"
#include "audioengine/opus_codec.h"
#include "audioengine/reopen_backoff.h"

namespace RVAudioEngine {

// The three PCM slots take what the media library's audio processor takes
// (IAudioProcessor::onCaptureData and its kin), which the manager passes on
// unchanged: (pcm, samples per channel, channels, bytes per sample, sample
// rate). Captured PCM is 16-bit, so bytes per sample is 2; a frame holds
// samplesPerChannel x channels x bytesPerSample bytes.
class ICaptureCallback {
public:
    virtual ~ICaptureCallback();
    virtual bool onCaptureData(void* pcm, int samplesPerChannel, int channels, int bytesPerSample,
                               int sampleRate) = 0;
    virtual bool onCaptureMicData(void* pcm, int samplesPerChannel, int channels, int bytesPerSample,
                                  int sampleRate) = 0;
    virtual bool onCaptureSubMixData(void* pcm, int samplesPerChannel, int channels,
                                     int bytesPerSample, int sampleRate) = 0;
    virtual int onCaptureNotify() { return 0; }
    virtual void onCaptureError(int error) = 0;
    virtual void onCaptureVolume(int volume) = 0;
};

struct AudioDeviceEntry {
    std::string name;
    int index = 0;
};
typedef std::shared_ptr<AudioDeviceEntry> AudioDevicePtr;

enum AudioDeviceKind : int { kCaptureDevice = 0, kPlayoutDevice = 1, kPlayoutDevice2 = 2 };

class IAudioWrapper {
public:
    virtual ~IAudioWrapper();
    virtual void initCapture(ICaptureCallback* callback, int sampleRate, int frameSize, int deviceIndex,
                             int channels, int captureParam) = 0;
    virtual bool startCapture() = 0;
    virtual bool stopCapture() = 0;
    virtual bool startEncode(IEncodeCallback* callback, int sampleRate, int channels, int bitrateBps,
                             int codecType) = 0;
    virtual bool stopEncode() = 0;
    virtual bool startRender() = 0;
    virtual bool stopRender() = 0;
    virtual bool enableSubmix(bool on) = 0;
    virtual void enableAudioVolumeIndication(int intervalMs, int smoothing, bool flag) = 0;
    virtual void adjustMicVolume(float scale) = 0;
    virtual void adjustSubMixVolume(float scale) = 0;
    virtual void adjustEncodeBitrate(int bitrateBps) = 0;
    virtual void setVoipAudio(bool on) = 0;
    virtual void initAudioJNIEnv(void* context, bool flag) = 0;
    virtual std::vector<AudioDevicePtr> getDevices(int kind) = 0;
    virtual AudioDevicePtr getCurrentDevices(int kind) = 0;
    virtual AudioDevicePtr getDefaultDevice(int kind) = 0;
    virtual int setCurrentDevices(int kind, const std::string& device, int index) = 0;
    virtual int muteDevice(int kind, bool mute) = 0;
    virtual bool isDeviceMute(int kind) = 0;
    virtual int setDeviceVolume(int kind, float volume) = 0;
    virtual void getDeviceVolume(int kind, int& volume) = 0;
    virtual void startAudioMixing(const std::string& path, bool loop, int startParam,
                                  uint32_t positionMs) = 0;
    virtual void stopAudioMixing() = 0;
    virtual void pauseAudioMixing() = 0;
    virtual void setAudioMixingPosition(int positionMs) = 0;
};

class RVAudioWrapper : public IAudioWrapper, private IRenderNotify {
public:
    // A mixed-in file is decoded whole before it plays; longer files play
    // their first ten minutes.
    static constexpr int kMaxMixingSeconds = 600;
    static constexpr int kDefaultVolume = 100;

    // `submixReopen`: the waits between attempts to open the system mix
    // again once its stream ended (the sound server restarted).
    explicit RVAudioWrapper(ReopenBackoff submixReopen = ReopenBackoff());
    ~RVAudioWrapper() override;
    RVAudioWrapper(const RVAudioWrapper&) = delete;
    RVAudioWrapper& operator=(const RVAudioWrapper&) = delete;

    void initCapture(ICaptureCallback* callback, int sampleRate, int frameSize, int deviceIndex,
                     int channels, int captureParam) override;
    bool startCapture() override;
    bool stopCapture() override;
    bool startEncode(IEncodeCallback* callback, int sampleRate, int channels, int bitrateBps,
                     int codecType) override;
    bool stopEncode() override;
    bool startRender() override;
    bool stopRender() override;
    bool enableSubmix(bool on) override;
    void enableAudioVolumeIndication(int intervalMs, int smoothing, bool flag) override;
    void adjustMicVolume(float scale) override;
    void adjustSubMixVolume(float scale) override;
    void adjustEncodeBitrate(int bitrateBps) override;
    void setVoipAudio(bool on) override;
    void initAudioJNIEnv(void* context, bool flag) override;
    std::vector<AudioDevicePtr> getDevices(int kind) override;
    AudioDevicePtr getCurrentDevices(int kind) override;
    AudioDevicePtr getDefaultDevice(int kind) override;
    int setCurrentDevices(int kind, const std::string& device, int index) override;
    int muteDevice(int kind, bool mute) override;
    bool isDeviceMute(int kind) override;
    int setDeviceVolume(int kind, float volume) override;
    void getDeviceVolume(int kind, int& volume) override;
    void startAudioMixing(const std::string& path, bool loop, int startParam,
                          uint32_t positionMs) override;
    void stopAudioMixing() override;
    void pauseAudioMixing() override;
    void resumeAudioMixing();
    void setAudioMixingPosition(int positionMs) override;

    // Where a mixed file is, in ms; -1 when nothing mixes.
    int mixingPositionMs();

private:
    struct Capture;
    bool onRender(void* buffer, int channels, int sampleRate, int byteLength) override;
    static void captureThunk(void* user, uint8_t* stream, int length);
    static void monitorThunk(void* user, const int16_t* pcm, int samples);
    void onCaptured(Capture& capture, const int16_t* pcm, int samples);
    void deliverFrame(Capture& capture);
    static int kindSlot(int kind);

    const ReopenBackoff m_submixReopen;
    std::mutex m_lock;
    bool m_subsystemTaken = false;
    ICaptureCallback* m_callback = nullptr;
    int m_sampleRate = 48000;
    int m_frameSize = 480;
    int m_channels = 1;
    int m_deviceIndex = -1;
    int m_captureParam = 0;
    std::unique_ptr<Capture> m_mic;
    std::unique_ptr<Capture> m_submix;
    bool m_micStarting = false;  // a device is being opened outside the lock
    bool m_submixStarting = false;
    std::unique_ptr<RVOpusEncoder> m_encoder;
    int m_encodeChannels = 0;  // what m_encoder was started with
    float m_micScale = 1.0f;
    float m_submixScale = 1.0f;
    int m_volumeIntervalMs = 0;
    bool m_voip = false;
    // Per kind (0 capture, 1 and 2 playout): selected index (-1 default),
    // mute flag, volume 0..100.
    int m_selected[3] = {-1, -1, -1};
    std::string m_selectedName[3];
    bool m_muted[3] = {false, false, false};
    float m_volume[3] = {kDefaultVolume, kDefaultVolume, kDefaultVolume};
    bool m_rendering = false;

    std::mutex m_mixLock;
    std::vector<int16_t> m_mixPcm;  // 48 kHz stereo
    size_t m_mixFrame = 0;
    bool m_mixLoop = false;
    bool m_mixPaused = false;
    bool m_mixing = false;
};

// Decodes an audio file (any format FFmpeg reads) to interleaved 16-bit PCM
// at `rate` and `channels`, at most maxSeconds. False when it cannot be read.
bool decodeAudioFile(const std::string& path, int rate, int channels, int maxSeconds,
                     std::vector<int16_t>& out);

}  // namespace RVAudioEngine

// The callback hub of one engine handle: everything the engine produces
// reaches the host through it. The engine's parts see it as their
// IVideoProcessor and IAudioProcessor, the decode-delay tracker as its
// OnDelayInfoCallback. For each notification it checks whether the host
// subscribed the matching channel, converts the data into the layout the C
// interface promises (packed I420, ABGR, UndecodedVideoFrame, mediaSox events)
// and calls the host with that subscription's user pointer.
//
// Slots: the C exports write them directly. A subscription stores callback and
// user pointer, then sets the flag with a sequentially consistent exchange; an
// unsubscription exchanges the flag to 0 first, then clears both pointers.
// Dispatch tests the flag, then takes both pointers as one snapshot and skips
// a callback that an unsubscription cleared meanwhile.
//
// Threads: each operation runs on the thread that produced the data. m_userLock
// (recursive) guards the per-user buffers and is held around the video-ex
// callback and the 1001/11 housekeeping, so a buffer is never freed while its
// callback runs. m_undecodedLock guards the one pair array the undecoded
// deliveries reuse, and is held around that callback. The I420 buffer belongs
// to the decoder's callback thread and the ABGR buffer to the capture thread
// (one producer each). No code holds both locks at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "avconduit/common/decode_delay_tracker.h"
#include "avconduit/include/media_engine.h"
#include "avconduit/interfaces/processor_interfaces.h"

// One callback channel: {enable flag, callback, user}. Writers (the exports,
// on host threads) are serialised by a leaf lock and bracket the pointer
// stores with a sequence count; dispatch reads the two pointers under that
// count, so a callback is never paired with a user pointer of another
// subscription (or with the null of an unsubscription) however subscriptions
// race with frames.
template <class Fn>
struct CallbackSlot {
    // A callback with its own user pointer; calling it appends the user.
    struct Subscription {
        Fn fn = nullptr;
        void* user = nullptr;
        explicit operator bool() const { return fn != nullptr; }
        template <class... Args>
        auto operator()(Args&&... args) const {
            return fn(std::forward<Args>(args)..., user);
        }
    };

    std::atomic<int32_t> enabled{0};
    std::atomic<Fn> callback{nullptr};
    std::atomic<void*> user{nullptr};

    void subscribe(Fn fn, void* userData, bool enable = true) {
        std::lock_guard<std::mutex> lock(m_writeLock);
        writePointers(fn, userData);
        enabled.exchange(enable ? 1 : 0);
    }
    // The previous flag.
    int32_t unsubscribe() {
        std::lock_guard<std::mutex> lock(m_writeLock);
        const int32_t old = enabled.exchange(0);
        writePointers(nullptr, nullptr);
        return old;
    }
    // The pointers of one subscription; false (empty) when cleared.
    Subscription snapshot() const {
        for (;;) {
            const uint32_t before = m_sequence.load();
            if (before & 1u) {
                std::this_thread::yield();  // a writer is between its two stores
                continue;
            }
            Subscription s{callback.load(), user.load()};
            if (m_sequence.load() == before) return s;
        }
    }
    bool isOne() const { return enabled.load() == 1; }
    bool isSet() const { return enabled.load() != 0; }

private:
    void writePointers(Fn fn, void* userData) {
        m_sequence.fetch_add(1);
        callback.store(fn);
        user.store(userData);
        m_sequence.fetch_add(1);
    }

    std::mutex m_writeLock;
    std::atomic<uint32_t> m_sequence{0};
};

class MediaProcessor : public RVMediaLibrary::IVideoProcessor,
                       public RVMediaLibrary::IAudioProcessor,
                       public RVMediaLibrary::OnDelayInfoCallback {
public:
    MediaProcessor();
    ~MediaProcessor() override;
    MediaProcessor(const MediaProcessor&) = delete;
    MediaProcessor& operator=(const MediaProcessor&) = delete;

    // Packed I420 bytes of a width x height picture: Y, then U and V of
    // (width * height) / 4 bytes each, in integers.
    static int64_t i420Size(int64_t width, int64_t height);
    // Packs the planes of `frame` into `out` (i420Size bytes): one block copy
    // per plane when both strides are the packed row widths, else row by row.
    static void packI420(const RVMediaLibrary::VideoDecodedData& frame, uint8_t* out);

    // Makes this processor the delay tracker's report target and subscribes
    // channel 56.
    void subscribeDelayInfo(MediaEngineDelayInfoCallback callback, void* user);
    // media_engine_unsubscribe_callback: the channel's previous flag; a
    // channel outside the table changes nothing and gives 0.
    int unsubscribeChannel(int channel);

    // Main decoded video; the result as the C interface tells it.
    int onDecodedVideoFrame(RVMediaLibrary::VideoDecodedData& frame);
    // Undecoded and H.264 delivery; the H.264 result or its flag.
    int deliverUndecoded(const unsigned char* data, uint32_t length, int frameType,
                         const RVMediaLibrary::VideoHead& head);
    // Encoded-video delivery; the callback's result or the flag.
    int deliverEncoded(const RVMediaLibrary::MIEPushEncodedVideoData& frame);
    // Capture-video delivery (I420 in, ABGR out); the result or the flag.
    int deliverCaptureVideo(const unsigned char* data, int width, int height, int format);
    int deliverScreenVideo(unsigned char* data, int a, int b, int c, int d);

    // IVideoProcessor
    void onDecodedVideoData(RVMediaLibrary::VideoDecodedData* frame, uint64_t remoteUid,
                            uint64_t localUid, std::string& channel) override;
    void onDecodeVideoFrame(RVMediaLibrary::VideoDecodedData& frame) override;
    void onEncodedVideoData(RVMediaLibrary::MIEPushEncodedVideoData& frame) override;
    void onUndecodedVideoData(const unsigned char* data, uint32_t length, int frameType,
                              RVMediaLibrary::VideoHead& head) override;
    void doUploadCallback(uint32_t type, const char* data, uint32_t length) override;
    void doUploadCallbackEx(int type, const char* data, int length, uint64_t uid,
                            std::string& channel) override;
    void onVideoHead(RVMediaLibrary::VideoHead& head) override;
    void onCaptureVideoData(unsigned char* data, int length, int width, int height,
                            int format) override;
    void onScreenCaptureVideo(unsigned char* data, int length, int width, int height,
                              int format) override;

    // IAudioProcessor
    int onDecodeData(void* pcm, int length, uint64_t timestamp, int sampleRate, int channels,
                     uint64_t streamId) override;
    int onDecodeDataEx(void* pcm, int length, uint64_t timestamp, int sampleRate, int channels,
                       uint64_t streamId, std::string& channel) override;
    void onDecodeError(int error) override;
    int onCaptureData(void* pcm, int samplesPerChannel, int channels, int bytesPerSample,
                      int sampleRate) override;
    void onCaptureVolume(int volume) override;
    int onCaptureMicData(void* pcm, int samplesPerChannel, int channels, int bytesPerSample,
                         int sampleRate) override;
    int onCaptureSubMixData(void* pcm, int samplesPerChannel, int channels, int bytesPerSample,
                            int sampleRate) override;

    // OnDelayInfoCallback
    int onDelayInfo(int totalDelay, int decodeDelay, int queueDelay, int displayDelay,
                    int transferDelay, int lastStage17, int fps) override;

    RVMediaLibrary::CDecodeDelayTracker& delayTracker() { return m_delayTracker; }
    // Per-user buffers held now (tests).
    size_t userBufferCount();
    bool hasUserBuffer(const std::string& channel, uint64_t uid);

    CallbackSlot<MediaEngineVideoCallback> video;                 // 51
    CallbackSlot<MediaEngineVideoPtsCallback> videoWithPts;       // none
    CallbackSlot<MediaEngineDelayInfoCallback> delayInfo;         // 56
    CallbackSlot<MediaEngineVideoTimingCallback> videoWithTiming; // none
    CallbackSlot<MediaEngineVideoCallback> captureVideo;          // 52
    CallbackSlot<MediaEngineAudioCallback> audio;                 // 4
    CallbackSlot<MediaEngineAudioCallback> captureAudio;          // 3
    CallbackSlot<MediaEngineAudioCallback> micAudio;              // 1
    CallbackSlot<MediaEngineAudioCallback> subMixAudio;           // 2
    CallbackSlot<MediaEngineEncodedVideoCallback> encodedVideo;   // 50
    CallbackSlot<MediaEngineScreenVideoCallback> screenVideo;     // 53
    CallbackSlot<MediaEngineUndecodedVideoCallback> undecodedVideo;  // 55
    CallbackSlot<MediaEngineH264VideoCallback> h264Video;         // none
    CallbackSlot<MediaEngineEventListener> listener;              // none
    CallbackSlot<MediaEngineEventExListener> exListener;          // none
    CallbackSlot<MediaEngineVideoExCallback> videoEx;             // 54
    CallbackSlot<MediaEngineAudioExCallback> audioEx;             // 5

private:
    // One remote user's frame buffer. The key text (channel + decimal uid)
    // can be shared by two users ("room1"+23 and "room12"+3), so the record
    // keeps the pair it was last filled for and housekeeping matches on it.
    struct UserBuffer {
        std::string channel;
        uint64_t uid = 0;
        std::vector<uint8_t> bytes;
    };

    int deliverCapturedAudio(CallbackSlot<MediaEngineAudioCallback>& slot, void* pcm,
                             int samplesPerChannel, int channels, int bytesPerSample,
                             int sampleRate);

    std::vector<uint8_t> m_i420;  // decoder callback thread only
    std::recursive_mutex m_userLock;
    std::map<std::string, UserBuffer> m_userBuffers;  // guarded by m_userLock
    std::vector<uint8_t> m_abgr;  // capture thread only
    std::mutex m_undecodedLock;
    std::vector<KeyValuePair> m_pairs;  // guarded by m_undecodedLock
    KeyValueArray m_pairArray{nullptr, 0};  // guarded by m_undecodedLock
    RVMediaLibrary::CDecodeDelayTracker m_delayTracker;
};

// Where the remote machine's media leaves the transport.
//
// UDPCallback takes every received video packet, link event and bandwidth and
// network report from the transport engine. It checks frame continuity (inter
// frames after a gap are dropped, and the sender is asked for a key frame at
// most every KeyFramePacer::kIntervalMs while they are), makes
// sure a decoder or subscriber gets the parameter sets before the first
// picture and a key frame before any other picture, echoes send times back to
// the sender, and turns link and bandwidth events into upload-callback events
// (through the video processor's doUploadCallback) and calls on the transfer
// manager. AudioCallback feeds the main stream's audio packets to the audio
// jitter buffer; MultiAudioCallback does the same for many streams keyed by a
// 64-bit id.
//
// Packets arrive from a peer: every length is checked before a read, a head
// is decoded only inside its packet, and anything short or broken is logged
// and dropped.
//
// Threads (see docs/threads.md):
// - the receive entry points (onRecvVideoData, link events, bandwidth and
//   network reports) run on the reliable-UDP library's service thread of the
//   one link; the log-pacing times, counters and last picture size belong to
//   it;
// - start, stop, handlerDecodeEvent and the setters come from the transfer
//   manager's thread; the state flags and m_lastFrameId are atomics;
// - m_decoderLock guards m_softDecoder: created and deleted by
//   handlerDecodeEvent, fed by the receive thread. The decoder's own threads
//   call the delegate with no lock of ours held;
// - AudioCallback::m_lock (and MultiAudioCallback::m_lock) orders the jitter
//   buffers' creation, deletion and packet pushes. Lock order: m_lock, then
//   the audio engine's render lock, then the buffer's own lock.
// No code holds m_decoderLock and an audio lock at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "avconduit/audio/audio_jitter_buffer.h"
#include "avconduit/records/audio_head.h"
#include "avconduit/records/receive_records.h"
#include "avconduit/records/video_head.h"
#include "avconduit/video/key_frame_pacer.h"
#include "avconduit/video/video_decoder.h"

namespace RVMediaLibrary {

class BandwidthEstimator;
class IAudioProcessor;
class IAVMgrController;
class ITransApi;
class IVideoProcessor;
class VideoDecodeEngine;

// Upload-callback types this side sends.
enum ReceiveUploadType : uint32_t {
    kUploadAvailableBands = 2,
    kUploadKeyFrameRequest = 3,
    kUploadLinkOk = 4,
    kUploadWebMessage = 6,
    kUploadNetworkQuality = 7,
    kUploadLinkStatus = 12,
};

// Transport event kinds handed to onLinkEvent.
enum LinkEventKind : int {
    kLinkEventPacketDropped = 3,  // also: the remote side asked for a key frame
    kLinkEventLinkOk = 4,
};

// Events handled by handlerDecodeEvent.
enum DecodeEventType : int {
    kDecodeEventSoftDecode = 100,    // MIESoftDecodeEvent
    kDecodeEventSurfaceChange = 101,  // MIESurfaceChange
    kDecodeEventResetStream = 2002,   // parameter sets again from the next key frame
};

// Reads the head of a kind-1 or kind-2 packet (without its kind word):
// [u32 head length][head][frame]. True when the head length fits inside the
// packet and the head decodes from exactly those bytes; otherwise logs the
// unmarshal line with funcName and kind and returns false. *frame and
// *frameLength get the bytes after the head.
bool readMediaHead(const char* data, int length, Marshallable& head, const char* funcName, uint32_t kind,
                   const char** frame, int* frameLength);

class AudioCallback : public RVAudioEngine::IJitterBufferOwner {
public:
    explicit AudioCallback(IAudioProcessor* processor);
    ~AudioCallback() override;
    AudioCallback(const AudioCallback&) = delete;
    AudioCallback& operator=(const AudioCallback&) = delete;

    void start();
    void stop();
    // After a link-up: the playout clock starts over.
    void linkReset();
    void handleAudioPlayerEvent(const AudioPlayerEvent& event);
    // A kind-2 packet without its kind word. Returns 0.
    int onRevAudioData(const char* data, int length);

    // The jitter buffer's decoded PCM, unchanged to the audio processor.
    void onDecodeData(const uint8_t* pcm, int byteLength, uint64_t timestamp, int sampleRate, int channels,
                      uint64_t streamId) override;

private:
    IAudioProcessor* const m_processor;
    std::atomic<bool> m_started{false};
    std::mutex m_lock;
    std::unique_ptr<RVAudioEngine::AudioJitterBuffer> m_buffer;  // m_lock
    AudioPlayerEvent m_flags;  // m_lock
    std::atomic<bool> m_directCallback{false};
};

// Members an extra channel keeps receive state (a jitter buffer, a video
// decoder) for: a peer that sends as ever new uids cannot make more.
constexpr size_t kMaxExtraChannelMembers = 32;

class MultiAudioCallback : public RVAudioEngine::IJitterBufferOwner {
public:
    explicit MultiAudioCallback(IAudioProcessor* processor);
    ~MultiAudioCallback() override;
    MultiAudioCallback(const MultiAudioCallback&) = delete;
    MultiAudioCallback& operator=(const MultiAudioCallback&) = delete;

    void start();
    void stop();
    void resetAll();
    void remove(uint64_t streamId);
    void handleAudioPlayerEvent(const AudioPlayerEvent& event);
    // 1 before start; 0 for a broken head or a direct callback; else the
    // buffer's pushPacket result.
    int onRevAudioData(uint64_t streamId, const char* data, int length);

    void onDecodeData(const uint8_t* pcm, int byteLength, uint64_t timestamp, int sampleRate, int channels,
                      uint64_t streamId) override;

    size_t streamCount();

private:
    IAudioProcessor* const m_processor;
    std::atomic<bool> m_started{false};
    std::mutex m_lock;
    std::map<uint64_t, std::unique_ptr<RVAudioEngine::AudioJitterBuffer>> m_buffers;  // m_lock
    bool m_fullLogged = false;  // m_lock; the member limit's line, once until a member goes
    AudioPlayerEvent m_flags;  // m_lock
    std::atomic<bool> m_directCallback{false};
};

class UDPCallback {
public:
    static constexpr uint32_t kCountLineIntervalMs = 5000;
    static constexpr uint32_t kH265LineIntervalMs = 3000;
    // While a sender leaves the key frame asked for unsent, the terminal
    // hears of the first request and then of the count once per this time;
    // each request is in the log.
    static constexpr uint64_t kKeyFrameAskLineIntervalMs = 30000;

    UDPCallback(IVideoProcessor* videoProcessor, IAudioProcessor* audioProcessor, IAVMgrController* manager);
    ~UDPCallback();
    UDPCallback(const UDPCallback&) = delete;
    UDPCallback& operator=(const UDPCallback&) = delete;

    // Both set by the engine before start; either may be null.
    void setEstimator(BandwidthEstimator* estimator) { m_estimator.store(estimator); }
    void setPullStream(ITransApi* pullStream) { m_pullStream.store(pullStream); }

    void start();
    void stop();

    // A kind-1 packet without its kind word. 0, or -1 when the frame is dropped.
    int onRecvVideoData(const char* data, int length);
    // `text` holds the event's encoded record.
    int handlerDecodeEvent(int type, const std::string& text);

    // Transport events 3 (packet dropped, key frame asked for) and 4 (link up);
    // the event data go on unchanged.
    void onLinkEvent(int kind, const char* data, int length);
    // LinkStatusEvent {result} as upload type 12.
    void onLinkStatus(int result);
    // Transport bandwidth report: a u32 of bytes per second (shorter is dropped).
    void onBandwidth(const char* data, int length);
    // Transport network report: three i32 (shorter is dropped).
    void onNetworkReport(const char* data, int length);
    void sendWebMessage(const std::string& cmd, const std::string& msg);

    AudioCallback& audioCallback() { return *m_audioCallback; }
    bool hasSoftDecoder();

private:
    static void onDecodedPicture(VideoDecodedData& picture, void* user);
    static void onDecodeStatistics(DecodeStatistics& statistics, void* user);
    void deliver(const uint8_t* bytes, int length, int type, VideoHead& head);
    void upload(uint32_t type, const char* data, uint32_t length);
    void uploadRecord(uint32_t type, const Marshallable& record, const char* what);
    void stopSoftDecoder();

    IAVMgrController* const m_manager;
    IVideoProcessor* const m_videoProcessor;
    std::unique_ptr<AudioCallback> m_audioCallback;

    std::mutex m_decoderLock;
    std::unique_ptr<VideoDecodeEngine> m_softDecoder;  // m_decoderLock
    // Mirrors m_softDecoder != null so frames take the lock only while a
    // soft decoder exists; a frame racing its creation goes to the processor.
    std::atomic<bool> m_hasSoftDecoder{false};
    VideoDecodeCallbacks m_decodedFrameDelegate;

    std::atomic<bool> m_hasSendSpsPps{false};
    std::atomic<bool> m_hasSendFirstFrame{false};
    std::atomic<bool> m_started{false};
    std::atomic<bool> m_linkOkReported{false};
    // Unsigned: ids wrap at 2^32, and the next frame after 0xFFFFFFFF is 0.
    std::atomic<uint32_t> m_lastFrameId{0};

    // Receive thread only.
    uint32_t m_countLineMs = 0;
    uint32_t m_h265LineMs = 0;
    uint32_t m_keyWaitLineMs = 0;
    uint32_t m_frameCount = 0;
    uint32_t m_keyFrameCount = 0;
    uint32_t m_lastWidth = 0;
    uint32_t m_lastHeight = 0;
    // Asks the sender for a key frame while predicted frames after a gap are
    // dropped.
    KeyFramePacer m_keyFramePacer;
    // Predicted frames are being dropped since a gap: the first drop of a
    // streak is a warning, the rest go to the log only.
    bool m_dropping = false;
    // Key-frame requests of the current drop streak, and when the terminal
    // last heard of them.
    uint32_t m_keyFrameAsks = 0;
    uint64_t m_keyFrameAskLineMs = 0;
    // One map node kept between frames for the receive stamp, so a frame
    // whose head lacks it costs no allocation for it.
    std::map<uint64_t, uint64_t> m_spareStamp;

    std::atomic<ITransApi*> m_pullStream{nullptr};
    std::atomic<BandwidthEstimator*> m_estimator{nullptr};
};

}  // namespace RVMediaLibrary

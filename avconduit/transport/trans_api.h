// The sending half of a media stream: turns encoded video and audio frames
// into link packets ([u32 kind][u32 head length][head][frame bytes]) and sends
// them through the transport engine. MediaPullStream derives from it and adds
// the control-packet queue and its thread.
//
// Threads and locks:
// - the two video pushes may run on different threads: m_videoMutex guards
//   everything of the video path (head, buffer, parameter-set cache, counters,
//   stored SPS size) and is held across the engine's `send`;
// - audio pushes come from one thread at a time and take no lock;
// - onRemoteEcho runs on the transport's receive thread and writes two atomics
//   the next video push reads;
// - the started flag and the statistics counters are atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "avconduit/records/audio_head.h"
#include "avconduit/records/encoded_frame_records.h"
#include "avconduit/records/media_config_records.h"
#include "avconduit/records/video_head.h"
#include "avconduit/transport/trans_engine_interface.h"
#include "avconduit/transport/trans_statistic.h"

namespace RVMediaLibrary {

// The first u32 of every packet the library puts on the channel; the
// receiver reads it as the data sub-type.
enum PacketKind : uint32_t {
    kPacketVideo = 1,            // u32 head length, VideoHead, frame bytes
    kPacketAudio = 2,            // u32 head length, AudioHead, frame bytes
    kPacketEcho = 3,             // u32 time (ms), u32 frame id
    kPacketRemoteQuality = 4,    // one byte: the sender's local quality level
    kPacketDecodeStatistic = 5,  // CommonStatistic
    kPacketBandwidthCap = 6,     // i32 bytes per second
    kPacketKeyFrameRequest = 7,  // nothing
};

// The payload of a kind-3 packet as the receiver hands it on.
struct EchoPayload {
    uint32_t timeMs = 0;   // the low 32 bits of the sender's wall clock
    uint32_t frameId = 0;  // the frame whose send time is echoed
};

// Keys of VideoHead::stamps the send path writes.
enum VideoStampKey : uint64_t {
    kStampRawSend1 = 1,
    kStampRawSend2 = 2,
    kStampRawSend3 = 3,
    kStampSend4 = 4,
    kStampSendEchoed = 5,      // the time the receiver echoes back
    kStampReceive = 6,         // set by the receiver when absent
    kStampHalfRoundTrip = 14,  // ms, from the latest echo
    kStampEchoFrameId = 15,    // frame id of the latest echo
};

class ITransApi {
public:
    // `engine` is not owned and may be null (nothing is sent then).
    explicit ITransApi(IMTransEngine* engine);
    virtual ~ITransApi();  // slot 0
    ITransApi(const ITransApi&) = delete;
    ITransApi& operator=(const ITransApi&) = delete;

    // slot 1. Returns 0; the record is consumed in every case.
    virtual int pushEncodedVideoData(MIEPushEncodedVideoData frame);
    // slot 2: queue [u32 3][time][frame id]. Nothing here.
    virtual void sendEcho(uint32_t timeMs, uint32_t frameId);
    virtual bool isStarted();                            // slot 3
    virtual bool start(const MIETransferConfig& config);  // slot 4: true, no effect here
    virtual bool stop();                                 // slot 5: true here
    // slot 6: half round trip = |now - time| / 2; null sets both to 0.
    virtual void onRemoteEcho(const EchoPayload* echo);
    // slot 7: queue a copy of bytes that begin with their u32 kind. Nothing here.
    virtual void queueRawPacket(const void* data, uint32_t length);
    // slot 8: queue [kind][bytes]. Nothing here.
    virtual void queueTypedPacket(uint32_t kind, const void* data, uint32_t length);

    // Annex-B H.264 access unit. 0, or -1 when not started or before any SPS.
    int pushEncodedH264Data(const uint8_t* data, int length);
    // 0 sent (also: not started, empty payload), -1 head encoding failed,
    // -2 no stream format known yet.
    int pushEncodedAudioData(const MIEPushEncodedAudioData& frame);

    void setChannelId(const std::string& channelId);
    void applyUploadConfig(const MIEUploadConfig& config);

    TransStatistic& statistics() { return *m_statistic; }
    IMTransEngine* engine() const { return m_engine.load(); }

    // The statistics report (bands in kb/s, local quality level); nothing
    // while the stream is not started. True when it reported.
    bool reportStatistics(int bandsKbps, uint8_t quality);

protected:
    // Atomic: a stream being destroyed forgets its engine while another
    // thread may still be sending.
    std::atomic<IMTransEngine*> m_engine;
    std::atomic<bool> m_started{false};

private:
    // Builds [kind][u32 head length][head][payload] in one guarded block and
    // sends it. False when the head did not encode or the block could not be
    // had; the packet is then dropped with a log line.
    bool sendMediaPacket(uint32_t kind, const Marshallable& head, BlockBuffer& buffer,
                         const void* payload, size_t payloadLength, const char* what);
    void countVideoFrame(bool keyFrameLine);
    void fillEchoStamps(uint64_t nowMs);

    // Audio path: one pushing thread at a time.
    BlockBuffer m_audioBuffer;
    AudioHead m_audioHead;
    uint32_t m_audioLogCount = 0;
    uint64_t m_audioLogTimeMs = 0;
    uint32_t m_audioSeq = 0;
    std::string m_audioFormat;
    bool m_haveAudioFormat = false;

    // Video path: guarded by m_videoMutex.
    std::mutex m_videoMutex;
    uint32_t m_videoLogCount = 0;
    uint64_t m_videoLogTimeMs = 0;
    uint32_t m_frameId = 0;
    BlockBuffer m_videoBuffer;
    VideoHead m_videoHead;
    std::string m_h265ParamSets;
    uint32_t m_spsWidth = 0;
    uint32_t m_spsHeight = 0;

    std::atomic<uint32_t> m_halfRoundTripMs{0};
    std::atomic<uint32_t> m_echoFrameId{0};

    std::unique_ptr<TransStatistic> m_statistic;
};

}  // namespace RVMediaLibrary

// Fixtures of the extra-channel tests: processors that record what the
// library hands the application, a transport that records what a channel
// sends, and builders for the packets members exchange.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "avconduit/interfaces/processor_interfaces.h"
#include "avconduit/mediasox/pack.h"
#include "avconduit/multichannel/multi_channel_core.h"
#include "avconduit/multichannel/multichannel_records.h"
#include "avconduit/records/audio_head.h"
#include "avconduit/records/video_head.h"
#include "avconduit/transport/udp_callback.h"

namespace mctest {

using namespace RVMediaLibrary;

// The pack writes into the local buffer, so the bytes are copied into a string before both go out
// of scope.
inline std::string bytesOf(const Marshallable& record) {
    BlockBuffer buffer;
    Pack p(buffer);
    record.marshal(p);
    return std::string(p.data(), p.size());
}

// These copy the value's bytes as they lie in memory, so the result is little-endian only on a
// little-endian host: le32(1000) is e8 03 00 00.
inline std::string le32(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }
inline std::string le64(uint64_t v) { return std::string(reinterpret_cast<const char*>(&v), 8); }

// {u32 head length, head, frame}, as the receiver takes it (no sub-type).
inline std::string mediaBody(const Marshallable& head, const std::string& frame) {
    // The length word counts the marshalled head alone, neither itself nor the frame. The frame
    // has no length of its own and runs to the end of the packet.
    const std::string h = bytesOf(head);
    return le32(static_cast<uint32_t>(h.size())) + h + frame;
}

// Always 12 bytes: four of kind, then eight of uid.
inline std::string control(uint32_t kind, uint64_t uid) { return le32(kind) + le64(uid); }

// Holds either kind of upload callback. withChannel tells them apart; for the plain one it is
// false, with uid 0 and an empty channel.
struct Report {
    int type;
    std::string bytes;
    bool withChannel;
    uint64_t uid;
    std::string channel;
};

struct RelCall {
    uint64_t sender;
    uint64_t local;
    std::string channel;
    std::string bytes;
    int frameType;
};

// Callbacks may arrive on library threads while a test reads, so both lists are guarded by the
// mutex. The decoded counter is atomic because it is raised without that lock.
class RecordingVideoProcessor : public IVideoProcessor {
public:
    void onDecodeVideoFrame(VideoDecodedData&) override {}
    void onEncodedVideoData(MIEPushEncodedVideoData&) override {}
    void onUndecodedVideoData(const unsigned char*, uint32_t, int, VideoHead&) override {}
    void onVideoHead(VideoHead&) override {}
    void onCaptureVideoData(unsigned char*, int, int, int, int) override {}
    void onDecodedVideoData(VideoDecodedData*, uint64_t, uint64_t, std::string&) override { ++decoded; }
    void relCallDecodeDataCallback(uint64_t sender, uint64_t local, std::string& channel, const char* data,
                                   int length, int frameType, const VideoHead&) override {
        std::lock_guard<std::mutex> lock(mutex);
        // The bytes are copied because the test looks at them after the callback has returned,
        // when the caller's buffer may be gone.
        rel.push_back({sender, local, channel, std::string(data, static_cast<size_t>(length)), frameType});
    }
    void doUploadCallback(uint32_t type, const char* data, uint32_t length) override {
        std::lock_guard<std::mutex> lock(mutex);
        // Null data is recorded as empty and its length ignored; otherwise the string constructor
        // would read that many bytes past an empty literal.
        reports.push_back({static_cast<int>(type), std::string(data ? data : "", data ? length : 0), false, 0, ""});
    }
    void doUploadCallbackEx(int type, const char* data, int length, uint64_t uid, std::string& channel) override {
        std::lock_guard<std::mutex> lock(mutex);
        reports.push_back({type, std::string(data ? data : "", data ? static_cast<size_t>(length) : 0), true, uid,
                           channel});
    }
    // Copying and clearing under one lock means a report that arrives meanwhile lands in the next
    // take() instead of being lost. The relCall list is drained separately.
    std::vector<Report> take() {
        std::lock_guard<std::mutex> lock(mutex);
        auto out = reports;
        reports.clear();
        return out;
    }
    std::vector<RelCall> takeRel() {
        std::lock_guard<std::mutex> lock(mutex);
        auto out = rel;
        rel.clear();
        return out;
    }
    std::mutex mutex;
    std::vector<Report> reports;
    std::vector<RelCall> rel;
    std::atomic<int> decoded{0};
};

// Sends recorded; joined at once (the factory makes it started).
class RecordingTransport : public IMTransEngine {
public:
    // Returns the full length, so the channel sees every send as complete.
    int send(uint32_t, const void* data, int length) override {
        std::lock_guard<std::mutex> lock(mutex());
        sent().emplace_back(static_cast<const char*>(data), static_cast<size_t>(length));
        return length;
    }
    bool stop() override { return true; }
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    // Static because the factory hands each transport over to its channel, leaving the test no
    // instance to ask. All transports therefore share one list, which also outlives them.
    static std::vector<std::string>& sent() {
        static std::vector<std::string> s;
        return s;
    }
    static std::vector<std::string> take() {
        std::lock_guard<std::mutex> lock(mutex());
        auto out = sent();
        sent().clear();
        return out;
    }
    static std::unique_ptr<IMTransEngine> make(ITransCallback*, const JoinChannelExConfig&) {
        return std::make_unique<RecordingTransport>();
    }
};

// Installs the recording transport for its lifetime.
struct UseRecordingTransport {
    UseRecordingTransport() {
        // Empties the shared list first, so sends left by an earlier test are not taken for this
        // one's.
        RecordingTransport::take();
        setChannelTransportFactory(&RecordingTransport::make);
    }
    ~UseRecordingTransport() { setChannelTransportFactory(nullptr); }
};

// The key is the channel name followed by the uid: "abc" and 42 give "abc42", the name under which
// the stress test pushes its frames.
inline JoinChannelExConfig joinConfig(const std::string& channel, uint64_t uid, const std::string& server = "127.0.0.1:9") {
    JoinChannelExConfig config;
    config.channelId = channel;
    config.uid = uid;
    config.key = channel + std::to_string(uid);
    config.transportText = server;
    config.options.transportMode = 1;
    return config;
}

}  // namespace mctest

// The receive side's neighbours as the tests see them: an estimator owner
// recording its control packets and statistics reports, a transfer manager
// recording its calls, and video and audio processors recording every frame,
// head and upload event. All record under a lock: the receive path, the
// decode threads and the jitter buffer's thread call them.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "avconduit/interfaces/processor_interfaces.h"
#include "avconduit/interfaces/trans_mgr_interfaces.h"
#include "avconduit/records/audio_head.h"
#include "avconduit/records/media_config_records.h"
#include "avconduit/records/receive_records.h"
#include "avconduit/records/video_head.h"
#include "avconduit/transport/bandwidth_estimator.h"
#include "avconduit/transport/trans_api.h"

namespace transtest {

class RecordingTransMgr : public RVMediaLibrary::UDPCalculateCallback {
public:
    // Hands out a pointer to the member itself, without the lock: set `config` and `hasConfig`
    // before other threads run, and keep this object alive as long as the pointer is used. Null
    // plays the case of no upload config.
    RVMediaLibrary::MIEUploadConfig* getUploadConfig() override { return hasConfig ? &config : nullptr; }
    void sendRaw(const char* data, int length) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_sent.emplace_back(data, static_cast<size_t>(length));
    }
    void reportStatistics(int bandsKbps, uint8_t localLevel) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The level is widened to int for easy comparison. The list is public, so read it only
        // once no thread can report any more.
        statistics.emplace_back(bandsKbps, localLevel);
    }
    std::vector<std::string> takeSent() {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto out = std::move(m_sent);
        // A moved-from vector is valid but its content is unspecified; clear makes it surely
        // empty, so the next call returns only what was sent after this one.
        m_sent.clear();
        return out;
    }

    bool hasConfig = true;
    RVMediaLibrary::MIEUploadConfig config;
    std::vector<std::pair<int, int>> statistics;

private:
    std::mutex m_mutex;
    std::vector<std::string> m_sent;
};

// One call on the transfer manager, in order: "video 1951000", "audio 48000",
// "key 4", "remote key", "connected", "stats".
class RecordingController : public RVMediaLibrary::IAVMgrController {
public:
    // Writing every call as text into one list keeps the order across different methods: a bitrate
    // change followed by a key-frame request reads as "video 1951000", "key 4".
    void adjustVideoBitrate(int bps) override { add("video " + std::to_string(bps)); }
    void adjustAudioBitrate(int bps) override { add("audio " + std::to_string(bps)); }
    void requestKeyFrame(int reason) override { add("key " + std::to_string(reason)); }
    void requestRemoteKeyFrame() override { add("remote key"); }
    void onTransConnected() override { add("connected"); }
    void onCommonStatistics(RVMediaLibrary::CommonStatistic) override { add("stats"); }
    // Drains the list, so each test step can compare just the calls it caused.
    std::vector<std::string> take() {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto out = std::move(m_calls);
        m_calls.clear();
        return out;
    }

private:
    void add(const std::string& call) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_calls.push_back(call);
    }
    std::mutex m_mutex;
    std::vector<std::string> m_calls;
};

// A copy of the frame with the head fields the tests compare. `type` is the frame type passed
// beside the head, not the one inside it.
struct UndecodedFrame {
    std::string bytes;
    int type = 0;
    uint32_t frameId = 0;
    uint32_t pts = 0;
    uint16_t width = 0;
    uint16_t height = 0;
};

class RecordingVideoProcessor : public RVMediaLibrary::IVideoProcessor {
public:
    void onDecodeVideoFrame(RVMediaLibrary::VideoDecodedData&) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Decoded pictures are only counted, their content is not kept; the notify wakes
        // waitDecoded.
        ++m_decoded;
        m_cond.notify_all();
    }
    void onEncodedVideoData(RVMediaLibrary::MIEPushEncodedVideoData&) override {}
    void onUndecodedVideoData(const unsigned char* data, uint32_t length, int frameType,
                              RVMediaLibrary::VideoHead& head) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_frames.push_back({std::string(reinterpret_cast<const char*>(data), length), frameType, head.iFrameId,
                            head.iPts, head.iWidth, head.iHeight});
    }
    void doUploadCallback(uint32_t type, const char* data, uint32_t length) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_uploads.emplace_back(type, std::string(data, length));
    }
    void onVideoHead(RVMediaLibrary::VideoHead& head) override {
        // Keeps a copy, because the head belongs to the caller and may change or go away after the
        // call.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_heads.push_back(head);
    }
    void onCaptureVideoData(unsigned char*, int, int, int, int) override {}

    std::vector<UndecodedFrame> takeFrames() { return take(m_frames); }
    std::vector<std::pair<uint32_t, std::string>> takeUploads() { return take(m_uploads); }
    std::vector<RVMediaLibrary::VideoHead> takeHeads() { return take(m_heads); }
    std::vector<uint32_t> uploadTypes() {
        std::vector<uint32_t> types;
        // This drains the uploads and drops their data. A test that needs both types and data has
        // to call takeUploads instead, once.
        for (const auto& u : takeUploads()) types.push_back(u.first);
        return types;
    }
    bool waitDecoded(int n, std::chrono::seconds limit = std::chrono::seconds(30)) {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The count never goes back, not even when frames are taken: after waiting for 5, waiting
        // for five more means passing 10.
        return m_cond.wait_for(lock, limit, [&] { return m_decoded >= n; });
    }

private:
    // Takes the lock itself, and std::mutex is not recursive, so it must not be called with
    // m_mutex held. `from` must be one of the lists that this mutex guards.
    template <class T>
    std::vector<T> take(std::vector<T>& from) {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<T> out = std::move(from);
        from.clear();
        return out;
    }
    std::mutex m_mutex;
    std::condition_variable m_cond;
    int m_decoded = 0;
    std::vector<UndecodedFrame> m_frames;
    std::vector<std::pair<uint32_t, std::string>> m_uploads;
    std::vector<RVMediaLibrary::VideoHead> m_heads;
};

// The pull stream as the receive side sees it: every echo it asks for.
class RecordingPullStream : public RVMediaLibrary::ITransApi {
public:
    // The base gets no engine, so use this object only for the echoes; the other send methods are
    // still those of ITransApi.
    RecordingPullStream() : ITransApi(nullptr) {}
    void sendEcho(uint32_t timeMs, uint32_t frameId) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_echoes.emplace_back(timeMs, frameId);
    }
    std::vector<std::pair<uint32_t, uint32_t>> takeEchoes() {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto out = std::move(m_echoes);
        m_echoes.clear();
        return out;
    }

private:
    std::mutex m_mutex;
    std::vector<std::pair<uint32_t, uint32_t>> m_echoes;
};

struct DecodedPcm {
    std::vector<int16_t> samples;
    uint64_t timestamp = 0;
    int sampleRate = 0;
    int channels = 0;
    uint64_t streamId = 0;
};

struct RawAudio {
    uint64_t streamId = 0;
    RVMediaLibrary::AudioHead head;
    std::string bytes;
};

class RecordingAudioProcessor : public RVMediaLibrary::IAudioProcessor {
public:
    int onDecodeData(void* pcm, int length, uint64_t timestamp, int sampleRate, int channels,
                     uint64_t streamId) override {
        // The samples are copied before the lock is taken, so a long frame does not hold up the
        // other threads.
        DecodedPcm d;
        const auto* s = static_cast<const int16_t*>(pcm);
        // `length` is in bytes and a sample has two, so 1920 bytes become 960 samples over all
        // channels, which is 480 per channel in stereo.
        d.samples.assign(s, s + length / 2);
        d.timestamp = timestamp;
        d.sampleRate = sampleRate;
        d.channels = channels;
        d.streamId = streamId;
        std::lock_guard<std::mutex> lock(m_mutex);
        m_decoded.push_back(std::move(d));
        m_cond.notify_all();
        return 0;
    }
    void onRevAudioData(uint64_t streamId, RVMediaLibrary::AudioHead& head, const char* data, int length) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Head and bytes are copied, so the entry stays valid after the receive buffer is gone.
        m_raw.push_back({streamId, head, std::string(data, static_cast<size_t>(length))});
    }
    bool waitDecoded(size_t n, std::chrono::seconds limit = std::chrono::seconds(30)) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cond.wait_for(lock, limit, [&] { return m_decoded.size() >= n; });
    }
    // Returns a copy and leaves the list as it is, unlike the take methods of the other recorders;
    // waitDecoded therefore counts from construction.
    std::vector<DecodedPcm> decoded() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_decoded;
    }
    // Use this for polling: decoded() would copy every sample just to get the size.
    size_t decodedCount() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_decoded.size();
    }
    std::vector<RawAudio> raw() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_raw;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::vector<DecodedPcm> m_decoded;
    std::vector<RawAudio> m_raw;
};

// A packet as the transport hands it on, without its kind word:
// [u32 head length][head][frame].
inline std::string mediaPacket(const RVMediaLibrary::Marshallable& head, const std::string& frame) {
    RVMediaLibrary::BlockBuffer buffer;
    RVMediaLibrary::Pack p(buffer);
    head.marshal(p);
    // Measured after marshalling, because strings and stamps make the head's length vary. A
    // 22-byte head with a 4-byte frame gives 4 + 22 + 4 = 30 bytes, and the head starts at 4
    // instead of 8 since there is no kind word.
    const uint32_t headLength = static_cast<uint32_t>(p.size());
    std::string out(4, '\0');
    std::memcpy(&out[0], &headLength, 4);
    out.append(p.data(), p.size());
    out += frame;
    return out;
}

// Expects the record's bytes alone, without a kind or length word in front. A failed decode marks
// the test as failed but still returns the record, so the checks after it run too.
template <class Record>
Record decodeRecord(const std::string& bytes) {
    Record r;
    EXPECT_TRUE(RVMediaLibrary::unmarshalPayload(r, bytes.data(), bytes.size(), "test", 0));
    return r;
}

}  // namespace transtest

// The decode engine's neighbours as the tests see them: the owner's callbacks
// recording every picture and statistics map, a transfer manager counting
// key-frame requests and a video processor recording upload events.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "avconduit/interfaces/processor_interfaces.h"
#include "avconduit/interfaces/trans_mgr_interfaces.h"
#include "avconduit/records/receive_records.h"
#include "avconduit/records/video_head.h"
#include "avconduit/video/video_decoder.h"
#include "video_test_support.h"

namespace vdectest {

// Test doubles that let a test thread watch engine threads without sharing unguarded data. The
// engine calls OwnerSink through plain function pointers, and each call stores a copy under a
// mutex and wakes the waiters. The test blocks in a wait method, then reads copies of the records.
// Gate, called from one of the sink's hooks, can hold an engine thread still while the test queues
// more frames. The controller and processor fakes record their calls in the same thread-safe way,
// and makeHead builds the frame headers to feed in.
struct DeliveredPicture {
    Picture picture;
    uint32_t frameId = 0;
    int32_t pts = 0;
    std::string extra;
    std::vector<std::pair<uint64_t, uint64_t>> attributes;
};

class OwnerSink {
public:
    // Hands out a raw pointer to this sink, so the sink must outlive the engine; declaring it
    // before the engine gives that order.
    RVMediaLibrary::VideoDecodeCallbacks callbacks() {
        RVMediaLibrary::VideoDecodeCallbacks c;
        c.onPicture = &OwnerSink::onPicture;
        c.onStatistics = &OwnerSink::onStatistics;
        c.user = this;
        return c;
    }

    // Runs on the delivery thread before a picture is recorded (may block).
    std::function<void()> beforePicture;
    // Runs on the decode thread after a statistics map is recorded (may block).
    std::function<void()> afterStatistics;

    // Counts from the sink's construction, not from the last call: after waiting for 1, wait for 2
    // to see one more. Returns at once if n is already reached, false on timeout.
    bool waitPictures(size_t n, std::chrono::seconds limit = std::chrono::seconds(30)) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cond.wait_for(lock, limit, [&] { return m_pictures.size() >= n; });
    }
    bool waitStatistics(size_t n, std::chrono::seconds limit = std::chrono::seconds(30)) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cond.wait_for(lock, limit, [&] { return m_statistics.size() >= n; });
    }
    std::vector<DeliveredPicture> pictures() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_pictures;
    }
    // Takes no lock itself because pictures() locks the non-recursive m_mutex; holding it here as
    // well would deadlock.
    std::vector<uint32_t> frameIds() {
        std::vector<uint32_t> ids;
        for (const auto& p : pictures()) ids.push_back(p.frameId);
        return ids;
    }
    std::vector<RVMediaLibrary::DecodeStatistics> statistics() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_statistics;
    }

private:
    static void onPicture(RVMediaLibrary::VideoDecodedData& d, void* user) {
        auto* self = static_cast<OwnerSink*>(user);
        // Called without m_mutex, so a blocked hook leaves the wait and read methods usable.
        if (self->beforePicture) self->beforePicture();
        // Filled by position, so the order must follow the fields of DeliveredPicture. Copying
        // before the lock keeps the locked part short.
        DeliveredPicture p{copyPicture(d), d.frameId, d.pts, d.extra, d.attributes};
        std::lock_guard<std::mutex> lock(self->m_mutex);
        self->m_pictures.push_back(std::move(p));
        self->m_cond.notify_all();
    }
    static void onStatistics(RVMediaLibrary::DecodeStatistics& s, void* user) {
        auto* self = static_cast<OwnerSink*>(user);
        {
            // The inner scope releases the mutex before the hook runs; a hook that blocks while
            // holding it would also stall onPicture and the test's reads.
            std::lock_guard<std::mutex> lock(self->m_mutex);
            self->m_statistics.push_back(s);
            self->m_cond.notify_all();
        }
        if (self->afterStatistics) self->afterStatistics();
    }

    std::mutex m_mutex;
    // Shared by picture and statistics waiters, hence notify_all: notify_one could wake only the
    // wrong one.
    std::condition_variable m_cond;
    std::vector<DeliveredPicture> m_pictures;
    std::vector<RVMediaLibrary::DecodeStatistics> m_statistics;
};

// Blocks the threads that pass it until opened.
class Gate {
public:
    void pass() {
        std::unique_lock<std::mutex> lock(m_mutex);
        // Counted before blocking and never decremented, so waitForWaiter still succeeds after the
        // thread has moved on.
        ++m_waiting;
        m_cond.notify_all();
        m_cond.wait(lock, [&] { return m_open; });
    }
    bool waitForWaiter(std::chrono::seconds limit = std::chrono::seconds(30)) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cond.wait_for(lock, limit, [&] { return m_waiting > 0; });
    }
    // Opening is permanent: later calls to pass() return without blocking.
    void open() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open = true;
        m_cond.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    int m_waiting = 0;
    bool m_open = false;
};

class CountingController : public RVMediaLibrary::IAVMgrController {
public:
    void adjustVideoBitrate(int) override {}
    void adjustAudioBitrate(int) override {}
    void requestKeyFrame(int) override {}
    // Only remote requests count; requestKeyFrame leaves the counter alone.
    void requestRemoteKeyFrame() override { ++keyFrameRequests; }
    void onTransConnected() override {}
    void onCommonStatistics(RVMediaLibrary::CommonStatistic) override {}
    std::atomic<int> keyFrameRequests{0};
};

class RecordingProcessor : public RVMediaLibrary::IVideoProcessor {
public:
    void onDecodeVideoFrame(RVMediaLibrary::VideoDecodedData&) override {}
    void onEncodedVideoData(RVMediaLibrary::MIEPushEncodedVideoData&) override {}
    void onUndecodedVideoData(const unsigned char*, uint32_t, int, RVMediaLibrary::VideoHead&) override {}
    void doUploadCallback(uint32_t type, const char* data, uint32_t length) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Copies exactly length bytes, with no need for a terminator, so a wrong length shows up
        // in the recorded text's size.
        uploads.push_back({type, std::string(data, length)});
    }
    void onVideoHead(RVMediaLibrary::VideoHead&) override {}
    void onCaptureVideoData(unsigned char*, int, int, int, int) override {}
    // Copies and clears under one lock, so an upload arriving meanwhile lands in this batch or the
    // next. Table-driven tests can thus share one processor between rows.
    std::vector<std::pair<uint32_t, std::string>> takeUploads() {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto out = uploads;
        uploads.clear();
        return out;
    }

private:
    std::mutex m_mutex;
    std::vector<std::pair<uint32_t, std::string>> uploads;
};

inline RVMediaLibrary::VideoHead makeHead(uint32_t frameId, uint32_t pts, uint16_t width, uint16_t height,
                                          uint32_t encodeType = 0) {
    RVMediaLibrary::VideoHead h;
    h.iFrameId = frameId;
    h.iPts = pts;
    // Same value as iPts; a caller that changes iPts afterwards, as EngineTest::feed does for
    // custom heads, leaves iDts behind.
    h.iDts = pts;
    h.iWidth = width;
    h.iHeight = height;
    h.iEncodeType = encodeType;
    return h;
}

}  // namespace vdectest

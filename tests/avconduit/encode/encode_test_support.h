// Fixtures for the encode engines: a handler that keeps what an engine hands
// on and lets the test wait for it, source pictures in every pushed pixel
// format made from one ABGR pattern, and libyuv's own reading of them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "avconduit/records/encoded_frame_records.h"
#include "../video/video_test_support.h"

namespace enctest {

using Bytes = std::vector<uint8_t>;

template <class Record>
class Collector {
public:
    static void handler(Record& frame, void* user) {
        auto* self = static_cast<Collector*>(user);
        std::lock_guard<std::mutex> lock(self->m_mutex);
        self->m_frames.push_back(frame);
        self->m_cv.notify_all();
    }
    // Waits (at most 20 s, a bound for a broken build, not a timing) until
    // `count` frames came.
    bool waitFor(size_t count) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, std::chrono::seconds(20), [&] { return m_frames.size() >= count; });
    }
    std::vector<Record> frames() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_frames;
    }
    size_t size() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_frames.size();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<Record> m_frames;
};

// A smooth ABGR pattern (bytes R, G, B, A) that moves with `phase`.
Bytes abgrPattern(int width, int height, int phase = 0);
// The pattern in one of the job pixel formats (1 ABGR ... 5 NV12), rows
// packed, chroma rounded up.
Bytes patternIn(int format, int width, int height, int phase = 0);
// What libyuv makes of that picture as I420, then turned and mirrored the way
// the encoder is asked to.
vdectest::Picture referenceI420(int format, const Bytes& picture, int width, int height,
                                int rotation, bool mirror);
// Decodes encoded frames with libavcodec.
std::vector<vdectest::Picture> decodeFrames(const std::vector<RVMediaLibrary::MIEPushEncodedVideoData>& frames);
// The NAL unit types of an Annex B payload, in order.
std::vector<int> nalTypes(const std::string& annexB);

}  // namespace enctest

/*
 * Drives capture code on virtual time and records what comes out. VirtualClock installs one time
 * source for both the monotonic and the wall clock, plus a sleep that advances it, so a capture
 * thread moves time forward by sleeping, up to a limit the test raises. RecordingSink stamps
 * frames with that same time, and RecordingLog collects log text. The clock state is shared by the
 * whole process, so two VirtualClocks must not overlap.
 */
#include "capture_test_support.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

#include "avconduit/capture/capture_timing.h"
#include "avconduit/common/media_clock.h"

namespace captest {

namespace {

std::atomic<uint64_t> g_now{0};
std::atomic<uint64_t> g_limit{0};

uint64_t clockNow() { return g_now.load(); }

// A zero sleep still advances 1 ms, and no step passes the limit: from 990 with limit 1000, a 33
// ms sleep ends at 1000.
void virtualSleep(uint32_t ms) {
    uint64_t now = g_now.load();
    const uint64_t limit = g_limit.load();
    if (now < limit) {
        g_now.store(std::min<uint64_t>(now + (ms ? ms : 1), limit));
        return;
    }
    // At the limit virtual time stands still; this real pause keeps a waiting loop from spinning.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace

// Limit equals start, so time is frozen until allow or runUntil raises it.
VirtualClock::VirtualClock(uint64_t startMs) : m_start(startMs) {
    g_now = startMs;
    g_limit = startMs;
    RVMediaLibrary::MediaClock::setMonotonicClock(&clockNow);
    RVMediaLibrary::MediaClock::setWallClock(&clockNow);
    RVMediaLibrary::CaptureTiming::setSleep(&virtualSleep);
}

VirtualClock::~VirtualClock() {
    RVMediaLibrary::CaptureTiming::setSleep(nullptr);
    RVMediaLibrary::MediaClock::setMonotonicClock(nullptr);
    RVMediaLibrary::MediaClock::setWallClock(nullptr);
}

uint64_t VirtualClock::now() { return g_now.load(); }

void VirtualClock::allow(uint64_t ms) { g_limit = ms; }

void VirtualClock::set(uint64_t ms) {
    g_limit = ms;
    g_now = ms;
}

bool VirtualClock::runUntil(uint64_t ms) {
    g_limit = ms;
    // Real time, because virtual time moves only while some thread sleeps through virtualSleep;
    // without one this loop would never end.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (g_now.load() < ms) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

void RecordingSink::onNewFrame(unsigned char* data, int size, int width, int height, int rotation,
                               uint64_t timestampMs, int format) {
    // Runs before the lock and before the frame is stored, so the callback may block or call
    // count, which excludes this frame.
    if (onEach) onEach();
    Frame f;
    if (keepBytes && data && size > 0) f.bytes.assign(data, data + size);
    f.size = size;
    f.width = width;
    f.height = height;
    f.rotation = rotation;
    f.timestampMs = timestampMs;
    f.format = format;
    f.monotonicMs = RVMediaLibrary::MediaClock::monotonicMs();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_frames.push_back(std::move(f));
    }
    m_cv.notify_all();
}

std::vector<Frame> RecordingSink::frames() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_frames;
}

size_t RecordingSink::count() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_frames.size();
}

bool RecordingSink::waitFor(size_t n, int timeoutMs) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cv.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                         [&] { return m_frames.size() >= n; });
}

RecordingLog::RecordingLog() { RV::Log::setLogger(this); }

RecordingLog::~RecordingLog() { RV::Log::setLogger(nullptr); }

void RecordingLog::log(const char*, RV::LogLevel, std::string& message, uint8_t headerLength,
                       long) {
    // The text starts after the header the log leaves room for.
    const char* text = message.c_str();
    const size_t length = std::strlen(text);
    std::lock_guard<std::mutex> lock(m_mutex);
    // The clamp turns a header longer than the text into an empty line.
    m_lines.emplace_back(text + std::min<size_t>(headerLength, length));
}

std::vector<std::string> RecordingLog::lines() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lines;
}

int rampValue(double position, int extent) {
    // Also avoids dividing by zero below. Otherwise 0 to extent - 1 maps onto 16 to 216: position
    // 1 of 5 gives 66.
    if (extent <= 1) return 16;
    const double p = std::clamp(position, 0.0, double(extent - 1));
    return static_cast<int>(std::lround(16 + p * 200.0 / (extent - 1)));
}

// Luma rises left to right and U top to bottom, so a mirror and a flip each show in a different
// plane.
std::vector<uint8_t> rampI420(int width, int height) {
    const int cw = chromaSide(width), ch = chromaSide(height);
    std::vector<uint8_t> out(size_t(width) * height + size_t(2) * cw * ch);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) out[size_t(y) * width + x] = uint8_t(rampValue(x, width));
    }
    uint8_t* u = out.data() + size_t(width) * height;
    uint8_t* v = u + size_t(cw) * ch;
    for (int y = 0; y < ch; ++y) {
        for (int x = 0; x < cw; ++x) {
            u[size_t(y) * cw + x] = uint8_t(rampValue(y, ch));
            v[size_t(y) * cw + x] = 128;
        }
    }
    return out;
}

}  // namespace captest

// Fixtures for the capture tests: a virtual clock for the capture loops, a
// sink that keeps what it is handed, and I420 test pictures.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "avconduit/interfaces/trans_mgr_interfaces.h"
#include "keelbase/log.h"

namespace captest {

// Replaces the media clock (monotonic and wall, which run together) and the
// capture loops' sleep for its lifetime. The clock moves only when a loop
// sleeps, and never past the limit the test sets: a loop that reaches the
// limit finds time standing still (its sleeps then last a real millisecond),
// so a test reads whole windows of virtual time without waiting for them.
class VirtualClock {
public:
    explicit VirtualClock(uint64_t startMs = 1000000);
    ~VirtualClock();
    VirtualClock(const VirtualClock&) = delete;
    VirtualClock& operator=(const VirtualClock&) = delete;

    static uint64_t now();
    // Moves the clock by hand (for code that no loop drives).
    static void set(uint64_t ms);
    // Lets the clock run to `ms` and waits (real time, bounded) until it got there.
    bool runUntil(uint64_t ms);
    // Lets the clock run to `ms` without waiting for it.
    static void allow(uint64_t ms);
    uint64_t start() const { return m_start; }

private:
    uint64_t m_start;
};

struct Frame {
    std::vector<uint8_t> bytes;
    int size = 0;
    int width = 0;
    int height = 0;
    int rotation = 0;
    uint64_t timestampMs = 0;
    int format = 0;
    uint64_t monotonicMs = 0;  // the media clock when it arrived
};

class RecordingSink : public RVMediaLibrary::IVideoCaptureCallback {
public:
    void onNewFrame(unsigned char* data, int size, int width, int height, int rotation,
                    uint64_t timestampMs, int format) override;
    std::vector<Frame> frames();
    size_t count();
    // Waits (real time, bounded) for at least n frames.
    bool waitFor(size_t n, int timeoutMs = 10000);
    // Runs inside every onNewFrame, before the frame is recorded.
    std::function<void()> onEach;
    bool keepBytes = true;

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<Frame> m_frames;
};

// Every line of the base library's log while it lives (it is the log's sink
// for that time), from any thread.
class RecordingLog : public RV::Logger {
public:
    RecordingLog();
    ~RecordingLog() override;
    void log(const char* tag, RV::LogLevel level, std::string& message, uint8_t headerLength,
             long threadId) override;
    std::vector<std::string> lines();

private:
    std::mutex m_mutex;
    std::vector<std::string> m_lines;  // guarded by m_mutex
};

// An I420 picture whose luma rises from 16 at the left edge to 216 at the
// right, whose U rises from 16 at the top chroma row to 216 at the bottom,
// and whose V is 128: positions survive scaling as values.
std::vector<uint8_t> rampI420(int width, int height);
int rampValue(double position, int extent);  // the ramp at a (fractional) position

inline int chromaSide(int side) { return (side + 1) / 2; }

}  // namespace captest

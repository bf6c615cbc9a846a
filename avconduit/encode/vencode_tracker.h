// Encode statistics of the video encoder ("VEncode", every 2 s of encoding)
// and its first result ("VESRate": success, failure, or the 5000 ms timeout).
//
// Threads: start, onEncoded, onInput and reportFailure run on the encode loop;
// the timeout action runs on the timer thread and touches only the atomic
// result flag. The destructor stops the timer, and that stop waits for an
// action already running, so no action outlives the tracker.
#pragma once

#include <atomic>
#include <cstdint>

#include "keelbase/bundle.h"

namespace RVMediaLibrary {

class VEncodeTracker {
public:
    static constexpr uint32_t kTimeoutMs = 5000;
    static constexpr uint32_t kReportPeriodMs = 2000;
    static constexpr int kMaxAverageCostMs = 500;

    VEncodeTracker() = default;
    ~VEncodeTracker();
    VEncodeTracker(const VEncodeTracker&) = delete;
    VEncodeTracker& operator=(const VEncodeTracker&) = delete;

    void start(int width, int height, int format);
    void onInput() { ++m_inputFrames; }
    void onEncoded(int costMs, int bytes);
    void reportFailure();

private:
    void reportResult(int code, const char* text);
    void stopTimer();
    void onTimeout();

    int m_width = 0;
    int m_height = 0;
    int m_format = 0;
    int32_t m_inputFrames = 0;
    int32_t m_encodedFrames = 0;
    int32_t m_bits = 0;
    int32_t m_costSum = 0;
    uint32_t m_lastReportMs = 0;
    RV::Bundle m_report;
    std::atomic<bool> m_resultReported{false};
    long m_timerId = -1;
};

}  // namespace RVMediaLibrary

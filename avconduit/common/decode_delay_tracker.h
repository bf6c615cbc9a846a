// Decode-delay statistics: the video decoder hands every decoded frame's stage
// time stamps to addFrameStamps; every 2000 ms the timer thread turns the sums
// into averages, tells the delay-information listener and reports the record
// into the "VDLStatistic" slot of the report centre.
//
// Threads: addFrameStamps runs on the decoder's thread, report on the timer
// thread ("stc_thread"), the listener is set from the owner's thread. The
// accumulators are atomics taken and cleared by report without a common lock,
// so a frame folded in during a report lands in one period or the next; the
// bundle itself (the tracker's base) is written only by report. Destruction
// stops the timer, which waits for a report that is running.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>

#include "keelbase/bundle.h"

namespace RVMediaLibrary {

// Receives the seven delay figures of each report.
class OnDelayInfoCallback {
public:
    virtual ~OnDelayInfoCallback();
    virtual int onDelayInfo(int totalDelay, int decodeDelay, int queueDelay, int displayDelay,
                            int transferDelay, int lastStage17, int fps) = 0;
};

class CDecodeDelayTracker : public RV::Bundle {
public:
    static constexpr uint32_t kReportIntervalMs = 2000;

    CDecodeDelayTracker();
    ~CDecodeDelayTracker() override;
    CDecodeDelayTracker(const CDecodeDelayTracker&) = delete;
    CDecodeDelayTracker& operator=(const CDecodeDelayTracker&) = delete;

    // Folds one frame's stamps (stage number -> milliseconds; an absent stage
    // counts as 0) into the period; the first call starts the report timer.
    void addFrameStamps(std::map<uint64_t, uint64_t> stamps);
    // One report (the timer's work); nothing when the period had no frames.
    void report();

    // Borrowed; null removes it.
    void setDelayInfoCallback(OnDelayInfoCallback* listener);
    long timerId() const { return m_timerId.load(); }

private:
    std::atomic<long> m_timerId{-1};
    std::atomic<uint32_t> m_totalDelay{0};
    std::atomic<uint32_t> m_displayDelay{0};
    std::atomic<uint32_t> m_decodeDelay{0};
    std::atomic<uint32_t> m_renderDelay{0};
    std::atomic<uint32_t> m_cacheWait{0};
    std::atomic<uint32_t> m_queueDelay{0};
    std::atomic<uint32_t> m_transferDelay{0};
    std::atomic<uint32_t> m_frameCount{0};
    std::atomic<uint32_t> m_lastStage17{0};
    uint32_t m_lastReportMs = 0;  // timer thread only
    std::atomic<OnDelayInfoCallback*> m_listener{nullptr};
};

}  // namespace RVMediaLibrary

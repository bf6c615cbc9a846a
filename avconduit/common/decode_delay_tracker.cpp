#include "avconduit/common/decode_delay_tracker.h"

#include <mutex>

#include "avconduit/common/media_clock.h"
#include "avconduit/common/report_slots.h"
#include "keelbase/report_center.h"
#include "keelbase/runnable.h"
#include "keelbase/scheduled_task_center.h"

namespace RVMediaLibrary {

namespace {

// Whether g_slotVDLStatistic is registered with the report centre; shared by
// every tracker of the process: the first one that reports registers the
// slot, the first one destroyed unregisters it. The mutex keeps the flag and
// the registration in step; it is taken before the report centre's lock.
std::mutex g_vdlRegistrationLock;
bool g_vdlRegistered = false;

uint64_t stamp(const std::map<uint64_t, uint64_t>& stamps, uint64_t stage) {
    auto it = stamps.find(stage);
    return it == stamps.end() ? 0 : it->second;
}

// |x - y| kept to 32 bits. Exact in 64 bits, then the low 32 bits: the stamps
// come from the remote side, and a difference past the 32-bit range must not
// reach a float-to-int conversion (undefined there).
uint32_t distance(uint64_t x, uint64_t y) { return static_cast<uint32_t>(x > y ? x - y : y - x); }

}  // namespace

OnDelayInfoCallback::~OnDelayInfoCallback() = default;

CDecodeDelayTracker::CDecodeDelayTracker() = default;

CDecodeDelayTracker::~CDecodeDelayTracker() {
    const long timerId = m_timerId.exchange(-1);
    // Returns after a report running on the timer thread completes, so none
    // touches this object once it is gone.
    if (timerId != -1) MediaClock::timerCenter()->stopScheduledTasks(timerId);
    m_listener.store(nullptr);
    std::lock_guard<std::mutex> lock(g_vdlRegistrationLock);
    if (g_vdlRegistered) {
        RV::ReportCenter::instance().unregisterEventSlot(&g_slotVDLStatistic);
        g_vdlRegistered = false;
    }
}

void CDecodeDelayTracker::setDelayInfoCallback(OnDelayInfoCallback* listener) {
    m_listener.store(listener);
}

void CDecodeDelayTracker::addFrameStamps(std::map<uint64_t, uint64_t> stamps) {
    if (m_timerId.load() == -1) {
        m_timerId.store(MediaClock::timerCenter()->addTimer(
            new RV::Functor0<CDecodeDelayTracker>(this, &CDecodeDelayTracker::report),
            kReportIntervalMs, true));
    }
    const uint64_t t1 = stamp(stamps, 1), t2 = stamp(stamps, 2), t3 = stamp(stamps, 3);
    const uint64_t t5 = stamp(stamps, 5), t6 = stamp(stamps, 6), t7 = stamp(stamps, 7);
    const uint64_t t8 = stamp(stamps, 8), t14 = stamp(stamps, 14), t16 = stamp(stamps, 16);
    const uint64_t t17 = stamp(stamps, 17);

    if (t8 && t7) m_decodeDelay += distance(t8, t7);
    if (t14) m_transferDelay += static_cast<uint32_t>(t14);
    if (t16) {
        if (t3) m_queueDelay += distance(t3, t16);
    } else if (t2) {
        m_queueDelay += distance(t3, t2);
    }
    const uint32_t a = (t5 && t1) ? distance(t5, t1) : 0;
    const uint32_t b = (t8 && t6) ? distance(t8, t6) : 0;
    if (t7 && t6) m_renderDelay += distance(t7, t6);
    if (t2 && t1) m_cacheWait += distance(t2, t1);
    if (t17) m_lastStage17.store(static_cast<uint32_t>(t17));
    m_frameCount += 1;
    m_totalDelay += a + b;
    m_displayDelay += b;
}

void CDecodeDelayTracker::report() {
    const uint32_t n = m_frameCount.exchange(0);
    if (n == 0) return;
    const uint32_t total = m_totalDelay.exchange(0);
    const uint32_t display = m_displayDelay.exchange(0);
    const uint32_t decode = m_decodeDelay.exchange(0);
    const uint32_t render = m_renderDelay.exchange(0);
    const uint32_t cache = m_cacheWait.exchange(0);
    const uint32_t queue = m_queueDelay.exchange(0);
    const uint32_t transferSum = m_transferDelay.exchange(0);

    const uint32_t now = static_cast<uint32_t>(MediaClock::wallMs());
    const uint32_t elapsed = now - m_lastReportMs;
    // The first report divides by the whole clock reading (nothing was
    // reported before), which gives 0 and so the fallback of one period. A
    // zero interval takes the fallback too instead of dividing by zero.
    uint32_t fps = elapsed ? n * 1000 / elapsed : 0;
    if (fps == 0) fps = n * 1000 / kReportIntervalMs;

    const uint32_t transfer = transferSum / n;
    setInteger("TDelay", transfer + total / n);
    setInteger("DDelay", decode / n);
    setInteger("EDelay", queue / n);
    setInteger("TranDelay", transfer);
    setInteger("Fps", fps);
    setInteger("DCache", render / n);
    setInteger("ECache", cache / n);

    if (OnDelayInfoCallback* listener = m_listener.load()) {
        listener->onDelayInfo(static_cast<int>(getInteger("TDelay")),
                              static_cast<int>(getInteger("DDelay")),
                              static_cast<int>(getInteger("EDelay")), static_cast<int>(display / n),
                              static_cast<int>(getInteger("TranDelay")),
                              static_cast<int>(m_lastStage17.load()), static_cast<int>(fps));
    }

    {
        std::lock_guard<std::mutex> lock(g_vdlRegistrationLock);
        if (!g_vdlRegistered) {
            RV::ReportCenter::instance().registerEventSlot(&g_slotVDLStatistic);
            g_vdlRegistered = true;
        }
    }
    RV::ReportCenter::instance().report(&g_slotVDLStatistic, *this);
    m_lastReportMs = now;
}

}  // namespace RVMediaLibrary

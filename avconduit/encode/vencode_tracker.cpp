/*
 * Sums cost, size and count of encoded pictures into a periodic report, and separately reports one
 * outcome for each start. That outcome is claimed by whichever comes first: an encoded picture, a
 * failure or the timer, all of which meet in reportResult. start has to run before the pictures it
 * should cover, as it clears the claim and arms the timer.
 */
#include "avconduit/encode/vencode_tracker.h"

#include <mutex>

#include "avconduit/common/media_clock.h"
#include "avconduit/common/report_slots.h"
#include "keelbase/log.h"
#include "keelbase/report_center.h"
#include "keelbase/scheduled_task_center.h"

namespace RVMediaLibrary {

namespace {

const char kTag[] = "RV_MEDIA";

// The report slots are the library's; each is registered on its first report.
void ensureRegistered(RV::EventSlot* slot) {
    // One lock for all trackers in the process makes the check and the registration a single step,
    // so two encoders cannot both register a slot.
    static std::mutex lock;
    std::lock_guard<std::mutex> guard(lock);
    if (!slot->isRegisted()) RV::ReportCenter::instance().registerEventSlot(slot);
}

}  // namespace

VEncodeTracker::~VEncodeTracker() { stopTimer(); }

void VEncodeTracker::stopTimer() {
    // Waits for a timeout action that is running now, so it never outlives us.
    if (m_timerId != -1) MediaClock::timerCenter()->stopScheduledTasks(m_timerId);
    m_timerId = -1;
}

void VEncodeTracker::start(int width, int height, int format) {
    m_width = width;
    m_height = height;
    m_format = format;
    m_resultReported.store(false);
    stopTimer();
    m_timerId = MediaClock::timerCenter()->addTimer(
        new RV::Functor0<VEncodeTracker>(this, &VEncodeTracker::onTimeout), kTimeoutMs, false);
}

void VEncodeTracker::onTimeout() { reportResult(200, "超时"); }

void VEncodeTracker::onEncoded(int costMs, int bytes) {
    const uint32_t now = static_cast<uint32_t>(MediaClock::wallMs());
    // The unsigned difference survives the wrap of the 32-bit clock: from 4294967000 to 2000 it
    // gives 2296. The report precedes the additions below, so the current picture counts towards
    // the next period.
    if (now - m_lastReportMs > kReportPeriodMs) {
        m_lastReportMs = now;
        const int average = m_encodedFrames ? m_costSum / m_encodedFrames : 0;
        if (average > kMaxAverageCostMs) return;
        // The divisors assume a period of 2 s: 31 pictures give 15 fps, and 2000000 bits give 1000
        // kbit/s.
        m_report.setInteger(kReportKeyEVFps, m_encodedFrames / 2);
        m_report.setInteger(kReportKeyEVIFps, m_inputFrames / 2);
        m_report.setInteger(kReportKeyEVBitrate, m_bits / 2000);
        m_report.setInteger(kReportKeyEVCost, average);
        m_report.setInteger(kReportKeyEW, m_width);
        m_report.setInteger(kReportKeyEH, m_height);
        m_report.setInteger(kReportKeyEVFormat, m_format);
        ensureRegistered(&g_slotVEncode);
        RV::ReportCenter::instance().report(&g_slotVEncode, m_report);
        RV::Log::log(kTag, RV::LOG_LEVEL_INFO, "encode tracker: inFps:%d, outFps:%d, cost:%d, bitrate:%d",
                     m_inputFrames / 2, m_encodedFrames / 2, average, m_bits / 2000);
        m_inputFrames = m_encodedFrames = m_bits = m_costSum = 0;
    }
    m_costSum += costMs;
    m_bits += bytes * 8;
    m_encodedFrames += 1;
    // Only the first picture after start gets through here; for later ones the claim is already
    // taken and the timer id is -1.
    reportResult(0, "视频编码成功");
    stopTimer();
}

void VEncodeTracker::reportFailure() {
    reportResult(-1, "视频编码失败");
    stopTimer();
}

void VEncodeTracker::reportResult(int code, const char* text) {
    // The exchange lets exactly one caller through, even when the timer thread and the encode loop
    // arrive together. A picture that comes after the timeout therefore does not change the
    // reported 200.
    if (m_resultReported.exchange(true)) return;
    RV::Bundle bundle;
    bundle.setInteger("ResCode", code);
    bundle.setString("Msg", text);
    bundle.setInteger("SecondCode", code);
    bundle.setInteger("Type", 0);
    ensureRegistered(&g_slotVESRate);
    RV::ReportCenter::instance().report(&g_slotVESRate, bundle);
}

}  // namespace RVMediaLibrary

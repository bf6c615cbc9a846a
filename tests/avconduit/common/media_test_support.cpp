/*
 * Backs the media tests with clocks they move by hand and a report centre whose uploads are
 * recorded. The clock hooks are plain functions, so the times live in atomics shared by all
 * FakeMediaClock objects, and a second one alive at once would overwrite the first one's times.
 * Report timers use kbtest::fakeClock, which advance() does not move.
 */
#include "media_test_support.h"

#include "avconduit/common/media_clock.h"

namespace avtest {

namespace {
std::atomic<uint64_t> g_wallMs{0};
std::atomic<uint64_t> g_monotonicMs{0};
uint64_t fakeWall() { return g_wallMs.load(); }
uint64_t fakeMonotonic() { return g_monotonicMs.load(); }
}  // namespace

// The swap empties the record under the lock, so each call returns only what came since the last.
std::vector<std::string> RecordingUploader::take() {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::string> out;
    out.swap(m_calls);
    return out;
}

void RecordingUploader::add(const std::string& call) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_calls.push_back(call);
}

ReportEnvironment& ReportEnvironment::get() {
    // Lives to the end of the process: the report centre keeps the loop and
    // the uploader from init on.
    static ReportEnvironment env;
    return env;
}

ReportEnvironment::ReportEnvironment() {
    timers = RV::ScheduledTaskCenterTestAccess::makeManual(&kbtest::fakeClock);
    RV::TaskLoopTestAccess::setTimerCenter(loop, timers.get());
    RV::ReportCenter::instance().init({&loop, &uploader, 3600000});
    // Drops whatever init uploaded, so tests start with an empty record.
    uploader.take();
}

void ReportEnvironment::run() { RV::ReportCenterTestAccess::runReport(RV::ReportCenter::instance()); }

FakeMediaClock::FakeMediaClock(uint64_t wallMs, uint64_t monotonicMs)
    : m_timers(RV::ScheduledTaskCenterTestAccess::makeManual(&fakeMonotonic)) {
    g_wallMs = wallMs;
    g_monotonicMs = monotonicMs;
    RVMediaLibrary::MediaClock::setWallClock(&fakeWall);
    RVMediaLibrary::MediaClock::setMonotonicClock(&fakeMonotonic);
    RVMediaLibrary::MediaClock::setTimerCenter(m_timers.get());
}

// The body runs before m_timers is destroyed, so the centre is unhooked while it still exists.
FakeMediaClock::~FakeMediaClock() {
    RVMediaLibrary::MediaClock::setWallClock(nullptr);
    RVMediaLibrary::MediaClock::setMonotonicClock(nullptr);
    RVMediaLibrary::MediaClock::setTimerCenter(nullptr);
}

void FakeMediaClock::setWall(uint64_t ms) { g_wallMs = ms; }

void FakeMediaClock::advance(uint64_t ms) {
    // Time moves first so the pass sees the new value; a large step still gets a single pass.
    g_monotonicMs += ms;
    RV::ScheduledTaskCenterTestAccess::runPass(*m_timers);
}

}  // namespace avtest

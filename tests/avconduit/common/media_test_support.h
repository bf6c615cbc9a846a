// Fixtures for the media library's shared pieces: a hand-moved wall clock and
// monotonic clock behind the library's clock, a timer centre whose passes the
// test runs, and the base library's report centre started once per process
// with a recording uploader, so reports are read as the host would get them.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "keelbase/report_center.h"
#include "keelbase/scheduled_task_center.h"
#include "keelbase/task_loop.h"
#include "keelbase/test_helpers.h"

namespace avtest {

class RecordingUploader : public RV::ReportUploader {
public:
    void upload(const std::string& text) override { add("upload " + text); }
    void uploadEvent(const std::string& text) override { add("event " + text); }
    std::vector<std::string> take();

private:
    void add(const std::string& call);
    std::mutex m_mutex;
    std::vector<std::string> m_calls;
};

// The process's report centre, started with a loop whose timers never fire on
// their own; run() is one report run on the calling thread.
struct ReportEnvironment {
    static ReportEnvironment& get();
    void run();

    std::unique_ptr<RV::ScheduledTaskCenter> timers;
    RV::TaskLoop loop{"av_report"};
    RecordingUploader uploader;

private:
    ReportEnvironment();
};

// Replaces the library's clock for its lifetime: both clocks start at the
// given values and move only when the test moves them; the library's timers go
// to a centre without a thread, on the fake monotonic clock.
// Where the tests' fake clocks usually start: a wall time in 2023 and an
// arbitrary monotonic time.
constexpr uint64_t kWallMs = 1700000000000ull;
constexpr uint64_t kMonoMs = 1000000;

class FakeMediaClock {
public:
    FakeMediaClock(uint64_t wallMs, uint64_t monotonicMs);
    ~FakeMediaClock();
    FakeMediaClock(const FakeMediaClock&) = delete;
    FakeMediaClock& operator=(const FakeMediaClock&) = delete;

    void setWall(uint64_t ms);
    // Moves the monotonic clock on and runs one timer pass.
    void advance(uint64_t ms);
    RV::ScheduledTaskCenter& timers() { return *m_timers; }

private:
    std::unique_ptr<RV::ScheduledTaskCenter> m_timers;
};

}  // namespace avtest

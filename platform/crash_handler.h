// Crash capture inside the client process.
//
// Stands in for the crash reporter's handler program where it is not
// available: fatal signals (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT) are
// caught on an alternate stack (so a stack overflow is caught too) and a text
// report is written into the crash folder: the annotations, the signal and a
// stack trace. Then the default action runs, so the process still dies with
// the signal. The handler only uses async-signal-safe calls; everything it
// writes is prepared at install time.
//
// Threads: install on the main thread during start-up, before other threads.
#pragma once

#include <map>
#include <string>

namespace vlplatform {

// Installs (or re-installs with new values) the handler. Returns false when
// the alternate stack or a handler cannot be set up.
bool installCrashHandler(const std::string& crashDir, const std::map<std::string, std::string>& annotations);

// File name prefix of the reports: "vlgame_crash_" + unix seconds + "_" + pid + ".txt".
constexpr const char* kCrashReportPrefix = "vlgame_crash_";

}  // namespace vlplatform

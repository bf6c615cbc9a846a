// Pieces shared by the update-check tests and their probe program: a UI
// service that records what it was asked to show, a capture of the process
// log, the version answers the service sends, and the settings that point the
// request layer at a stand-in server.
#pragma once

#include <glog/logging.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "support/recording_ui_service.h"

namespace updatetest {

// The shared recording UI service; the update tests read its lines().
using RecordingUIService = vltest::RecordingUIService;

// Every log line written while the object lives.
class LogCapture : public google::LogSink {
public:
    LogCapture();
    ~LogCapture() override;
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    void send(google::LogSeverity severity, const char* fullFilename, const char* baseFilename, int line,
              const google::LogMessageTime& time, const char* message, size_t messageLen) override;

    std::vector<std::string> lines() const;
    // How many lines contain `needle`.
    size_t count(const std::string& needle) const;
    void clear();

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_lines;  // guarded by m_mutex
};

// Runs the UI thread's queue until `done` or `timeoutMs` has passed.
bool pumpUntil(const std::function<bool()>& done, int timeoutMs = 5000);

// Every handled answer logs exactly one of these two lines, inside the same
// UI-thread task that shows its outcome.
inline constexpr const char* kSuccessLine = "query update success";
inline constexpr const char* kFailureLine = "query update failed";

// The service's answer to the last-version query.
std::string versionAnswer(int intVersion, const std::string& strVersion, bool forced);
// A business refusal: {"errcode": code, "errmsg": message}.
std::string errorAnswer(int code, const std::string& message);

// Writes the current profile's "config.json" so the request layer's base URL
// is `apiBaseUrl` (ending in "/").
void writeApiConfig(const std::string& apiBaseUrl);

}  // namespace updatetest

// Shared pieces of the network tests: transfer defaults that trust the test
// authority and use a short retry ladder, and a capture of the process log.
#pragma once

#include <glog/logging.h>

#include <mutex>
#include <string>
#include <vector>

#include "network/HttpClient.h"

namespace nettest {

// Installs transfer defaults for the test's lifetime and restores the old ones.
class ScopedTransferDefaults {
public:
    explicit ScopedTransferDefaults(const HttpTransferOptions& options);
    ~ScopedTransferDefaults();

private:
    HttpTransferOptions m_old;
};

// Trusts the shared test authority; a ladder of a few seconds, ample for loopback.
HttpTransferOptions fastOptions();
// The same with a ladder in tenths of a second, for tests that time out on purpose.
HttpTransferOptions shortLadderOptions();

// Every log line written while the object lives.
class LogCapture : public google::LogSink {
public:
    LogCapture();
    ~LogCapture() override;
    void send(google::LogSeverity severity, const char* fullFilename, const char* baseFilename, int line,
              const struct ::tm* tmTime, const char* message, size_t messageLen) override;
    std::vector<std::string> lines() const;
    std::vector<std::string> linesContaining(const std::string& needle) const;
    bool contains(const std::string& needle) const { return !linesContaining(needle).empty(); }

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

// A port on 127.0.0.1 where nothing listens.
int closedPort();

}  // namespace nettest

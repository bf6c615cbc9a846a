// A capture of the process log for tests that assert on what was logged.
// Header-only so that any test program linking glog (through vlgamelib) can
// use it without the support library taking on glog itself.
#pragma once

#include <glog/logging.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vltest {

// Every log line written while the object lives, from any thread. glog calls
// send() from whichever thread logged, so the lines are guarded by *m_mutex.
class LogCapture : public google::LogSink {
public:
    LogCapture() { google::AddLogSink(this); }
    ~LogCapture() override { google::RemoveLogSink(this); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    void send(google::LogSeverity severity, const char*, const char*, int, const google::LogMessageTime&,
              const char* message, size_t messageLen) override {
        std::lock_guard<std::mutex> lock(*m_mutex);
        m_lines.emplace_back(message, messageLen);
        m_severities.push_back(severity);
    }

    std::vector<std::string> lines() const {
        std::lock_guard<std::mutex> lock(*m_mutex);
        return m_lines;
    }

    std::vector<std::string> linesContaining(const std::string& needle) const {
        std::lock_guard<std::mutex> lock(*m_mutex);
        std::vector<std::string> out;
        for (const auto& line : m_lines) {
            if (line.find(needle) != std::string::npos) out.push_back(line);
        }
        return out;
    }

    // The lines logged at `severity` or above (google::GLOG_WARNING: what
    // reaches the terminal).
    std::vector<std::string> linesAtOrAbove(google::LogSeverity severity) const {
        std::lock_guard<std::mutex> lock(*m_mutex);
        std::vector<std::string> out;
        for (size_t i = 0; i < m_lines.size(); ++i) {
            if (m_severities[i] >= severity) out.push_back(m_lines[i]);
        }
        return out;
    }

    // Read in place, as count(): tests ask these in loops, and a copy of
    // every line each time grows with the log.
    bool contains(const std::string& needle) const {
        std::lock_guard<std::mutex> lock(*m_mutex);
        for (const auto& line : m_lines) {
            if (line.find(needle) != std::string::npos) return true;
        }
        return false;
    }
    // How many lines contain `needle`.
    size_t count(const std::string& needle) const {
        std::lock_guard<std::mutex> lock(*m_mutex);
        size_t n = 0;
        for (const auto& line : m_lines) n += line.find(needle) != std::string::npos ? 1 : 0;
        return n;
    }

private:
    // On the heap: a std::mutex ends without pthread_mutex_destroy, so
    // ThreadSanitizer takes a later test's mutex at the same stack address for
    // this one and joins their lock orders into cycles that never existed.
    // Freeing heap memory ends its record.
    const std::unique_ptr<std::mutex> m_mutex = std::make_unique<std::mutex>();
    std::vector<std::string> m_lines;             // guarded by *m_mutex
    std::vector<google::LogSeverity> m_severities;  // one per line; guarded by *m_mutex
};

}  // namespace vltest

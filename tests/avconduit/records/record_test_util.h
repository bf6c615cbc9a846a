// Hex helpers for golden byte arrays and a log sink that keeps what the
// media library logs.
#pragma once

#include <cctype>
#include <mutex>
#include <string>
#include <vector>

#include "keelbase/log.h"

namespace mrtest {

// Lower-case hex of every byte, no separators.
inline std::string hex(const std::string& bytes) {
    static const char* const kDigits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += kDigits[c >> 4];
        out += kDigits[c & 15];
    }
    return out;
}

// Bytes from hex text; spaces (used to group fields) are skipped.
inline std::string bytes(const std::string& hexText) {
    std::string digits;
    for (char c : hexText) {
        if (!std::isspace(static_cast<unsigned char>(c))) digits += c;
    }
    std::string out;
    for (size_t i = 0; i + 1 < digits.size(); i += 2) {
        out += static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16));
    }
    return out;
}

struct LogLine {
    std::string tag;
    int level;
    std::string text;
};

// Installed as the base library's sink for its lifetime.
class RecordingLogger : public RV::Logger {
public:
    RecordingLogger() { RV::Log::setLogger(this); }
    ~RecordingLogger() override { RV::Log::setLogger(nullptr); }
    void log(const char* tag, RV::LogLevel level, std::string& message, uint8_t, long) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.push_back({tag ? tag : "", static_cast<int>(level), message.c_str()});
    }
    std::vector<LogLine> lines() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lines;
    }

private:
    std::mutex m_mutex;
    std::vector<LogLine> m_lines;
};

}  // namespace mrtest

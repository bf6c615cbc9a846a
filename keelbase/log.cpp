/*
 * Filters printf-style messages by level, formats them into a fixed-size buffer and hands them to
 * one sink. Log::log() and logArgs() check the level, then route() picks the installed custom
 * logger or the built-in one. The built-in sink puts a header over the reserved start of the
 * buffer and writes the line to the shared file or, with none open, to stderr.
 */
#include "keelbase/log.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>

#include "keelbase/date_time.h"
#include "keelbase/thread.h"

namespace RV {

namespace {

std::atomic<int> g_level{LOG_LEVEL_DEBUG};
std::atomic<bool> g_logFileFlag{true};
std::atomic<Logger*> g_customLogger{nullptr};

// The default sinks share one file. The lock keeps a close from pulling the
// handle away under a thread that is writing a line.
std::mutex g_fileLock;
FILE* g_file = nullptr;

constexpr size_t kHeaderAreaLength = 50;
constexpr size_t kDashCount = 59;
constexpr size_t kMaxHeaderLength = 58;

const char* levelLetter(int level) {
    switch (level) {
    case LOG_LEVEL_ERROR: return "E";
    case LOG_LEVEL_WARN: return "W";
    case LOG_LEVEL_INFO: return "I";
    case LOG_LEVEL_DEBUG: return "D";
    default: return "?";
    }
}

int localZoneHours() {
    static const int hours = DateTime::currentTimeZone();
    return hours;
}

}  // namespace

Logger::Logger() = default;
Logger::Logger(const Logger&) {}
Logger::~Logger() = default;

void Logger::log(const char* tag, LogLevel level, std::string& message, uint8_t headerLength,
                 long threadId) {
    char header[128];
    const std::string when = DateTime::now().toString(static_cast<int16_t>(localZoneHours()));
    std::snprintf(header, sizeof(header), "%s %lu %s/%s ", when.c_str(),
                  static_cast<unsigned long>(threadId), levelLetter(level), tag ? tag : "");
    std::string head(header);
    if (head.size() > kMaxHeaderLength) head.resize(kMaxHeaderLength);
    if (headerLength > 0) {
        // One dash of the reserved 50 stays as the separator: a 40-character header replaces 49
        // dashes, the last dash moves to index 40 and the text starts at 41. A header above 49
        // characters pushes the text right instead of covering it.
        message.replace(0, std::min<size_t>(headerLength - 1u, message.size()), head);
    }
    const char* text = message.c_str();  // ends at the first NUL
    {
        std::lock_guard<std::mutex> lock(g_fileLock);
        if (g_file) {
            std::fputs(text, g_file);
            std::fputs("\n", g_file);
            std::fflush(g_file);
            return;
        }
    }
    std::fprintf(stderr, "%s\n", text);
}

void Logger::enableLogFile(bool on) {
    std::lock_guard<std::mutex> lock(g_fileLock);
    if (on && !g_file) {
        // If opening fails, g_file stays null and lines keep going to stderr.
        g_file = std::fopen("debug_unity.txt", "a");
    } else if (!on && g_file) {
        std::fclose(g_file);
        g_file = nullptr;
    }
}

void Logger::flushToDisk(bool) {}

void Log::log(const char* tag, int level, const char* format, ...) {
    if (level > g_level.load(std::memory_order_relaxed)) return;
    va_list args;
    va_start(args, format);
    route(tag, level, format, args);
    va_end(args);
}

void Log::logArgs(const char* tag, int level, const char* format, va_list args) {
    if (level > g_level.load(std::memory_order_relaxed)) return;
    va_list copy;
    // Formatting uses up a va_list, so the copy keeps the caller's usable.
    va_copy(copy, args);
    route(tag, level, format, copy);
    va_end(copy);
}

void Log::route(const char* tag, int level, const char* format, va_list args) {
    Logger* custom = g_customLogger.load(std::memory_order_acquire);
    std::string message(LOG_BUFFER_LENGTH, '\0');
    if (g_logFileFlag.load(std::memory_order_relaxed) && custom) {
        std::vsnprintf(&message[0], LOG_BUFFER_LENGTH, format ? format : "", args);
        // The custom logger gets the bare text with header length 0. The string keeps its full
        // buffer size, so the text ends at the first NUL.
        custom->log(tag, static_cast<LogLevel>(level), message, 0, Thread::getCurrentThreadID());
        return;
    }
    message.replace(0, kDashCount, kDashCount, '-');
    std::vsnprintf(&message[kHeaderAreaLength], LOG_BUFFER_LENGTH - kHeaderAreaLength,
                   format ? format : "", args);
    _kLogger.log(tag, static_cast<LogLevel>(level), message,
                 static_cast<uint8_t>(kHeaderAreaLength), Thread::getCurrentThreadID());
}

void Log::setLogLevel(int level) { g_level.store(level, std::memory_order_relaxed); }

int Log::getLogLevel() { return g_level.load(std::memory_order_relaxed); }

// The logger is not owned. Another thread may still be inside the old one after a swap, so it has
// to outlive such calls.
void Log::setLogger(Logger* logger) { g_customLogger.store(logger, std::memory_order_release); }

void Log::enableLogFile(bool on) {
    g_logFileFlag.store(on, std::memory_order_relaxed);
    // With a custom logger installed only the flag changes: off sends lines to the built-in sink,
    // whose file stays as it was.
    if (!g_customLogger.load(std::memory_order_acquire)) _kLogger.enableLogFile(on);
}

void Log::flushToDisk(bool flush) {
    Logger* custom = g_customLogger.load(std::memory_order_acquire);
    if (custom) custom->flushToDisk(flush);
}

}  // namespace RV

// Tagged, levelled printf-style logging for the base and media libraries.
//
// Any thread may log at any time. The level, the log-file flag and the custom
// sink pointer are atomics; each call formats into its own buffer.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>

#include "keelbase/keelbase_export.h"

namespace RV {

enum LogLevel : int32_t {
    LOG_LEVEL_ERROR = 0,  // "E"
    LOG_LEVEL_WARN = 1,   // "W"
    LOG_LEVEL_INFO = 2,   // "I"
    LOG_LEVEL_DEBUG = 3,  // "D"
};

// The default sink, and the base class of sinks a host installs.
class KEELBASE_API Logger {
public:
    Logger();
    Logger(const Logger& other);
    virtual ~Logger();
    // `message` is a buffer of LOG_BUFFER_LENGTH characters whose text ends at
    // the first NUL; its first headerLength characters are free for a header.
    virtual void log(const char* tag, LogLevel level, std::string& message, uint8_t headerLength,
                     long threadId);
    // Opens or closes "debug_unity.txt" in the working folder (one file for
    // every default sink of the process).
    virtual void enableLogFile(bool on);
    virtual void flushToDisk(bool flush);
};

class KEELBASE_API Log {
public:
    static constexpr uint32_t LOG_BUFFER_LENGTH = 10240;
    static Logger _kLogger;

    // Dropped when `level` is above the current level; negative levels always pass.
    static void log(const char* tag, int level, const char* format, ...)
        __attribute__((format(printf, 3, 4)));
    static void logArgs(const char* tag, int level, const char* format, va_list args)
        __attribute__((format(printf, 3, 0)));
    static void setLogLevel(int level);
    static int getLogLevel();
    // The sink is not owned and must outlive all logging; null removes it.
    static void setLogger(Logger* logger);
    static void enableLogFile(bool on);
    static void flushToDisk(bool flush);

private:
    static void route(const char* tag, int level, const char* format, va_list args);
};

}  // namespace RV

// The client's log file: glog set-up and the sink that writes every message as
// one line into "vlgame.log".
//
// Line format:
//   "[2024-01-05 14:03:07.042] [WARNING] [TID:1234] [net.cpp:42] message" LF
// The client's file lies in the current profile's "log" folder, starts with a
// UTF-8 byte-order mark, and is packed into "vlgame_<%Y%m%d_%H%M%S>.log.zip"
// beside it once it reaches 100 MiB; the three newest archives stay. The update
// program writes a simpler file in the data folder's "log" folder.
//
// Threads: glog calls send() from every logging thread, several at a time
// (its sink list is guarded by a shared lock only), so each sink serialises its
// writes and its rotation with its own mutex. A sink must never log through
// glog itself: glog holds its own locks while it calls the sink, so problems
// of the sink go to stderr.
#pragma once

#include <glog/logging.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace Logger {

inline constexpr const char* kLogFileName = "vlgame.log";
inline constexpr const char* kLogFolderName = "log";
// A log file of this size or more is packed away.
inline constexpr uint64_t kLogRotateBytes = 104857600;  // 100 MiB
inline constexpr size_t kMaxLogArchives = 3;
inline constexpr const char* kArchivePrefix = "vlgame_";
inline constexpr const char* kArchiveSuffix = ".log.zip";
// After a rotation that could neither pack the file nor set it aside, the next
// attempt waits this long: every attempt reads the whole 100 MiB file.
inline constexpr std::chrono::seconds kRotationRetryDelay{60};

// What the sinks take from the world, replaceable by tests. Empty functions
// mean the real ones.
struct LogSinkHooks {
    // Wall clock: names archives, and gives the milliseconds of a message that
    // glog handed over without its own (the bare std::tm overload of send).
    std::function<std::chrono::system_clock::time_point()> now;
    // Operating-system id of the calling thread.
    std::function<uint32_t()> threadId;
    // Packs the sources into the archive (utils::zipFiles in the product).
    std::function<bool(const std::vector<std::string>& sources, const std::string& zipPath)> pack;
    // Client sink: a file of this size or more is rotated. Update program's
    // sink: a file larger than this is emptied at start.
    uint64_t rotateBytes = kLogRotateBytes;
};

// "INFO", "WARNING", "ERROR", "FATAL"; "UNKNOWN" for any other value.
const char* severityName(int severity);

// True for "vlgame_" ... ".log.zip".
bool isArchiveName(const std::string& fileName);

// The line without its line end: "[time.ms] [SEV] [TID:id] [file:line] message".
// Numbers are written without digit grouping whatever the locale.
std::string formatLogLine(int severity, const char* baseFilename, int line, const std::tm& time,
                          int millis, uint32_t threadId, const char* message, size_t messageLen);
// The same, appended to `out`.
void appendLogLine(std::string& out, int severity, const char* baseFilename, int line, const std::tm& time,
                   int millis, uint32_t threadId, const char* message, size_t messageLen);

// What both sinks share: glog's two ways of handing over a message, turned
// into one line write with the message's time and milliseconds.
class LineLogSink : public google::LogSink {
public:
    void send(google::LogSeverity severity, const char* fullFilename, const char* baseFilename,
              int line, const google::LogMessageTime& time, const char* message,
              size_t messageLen) final;
    // This form carries no sub-second part: the milliseconds come from the clock.
    void send(google::LogSeverity severity, const char* fullFilename, const char* baseFilename,
              int line, const std::tm* time, const char* message, size_t messageLen) final;

    // Writes a line that was held before this sink existed, with the time
    // and milliseconds it was logged at.
    void writeHeldLine(int severity, const char* baseFilename, int line, const std::tm& time, int millis,
                       const char* message, size_t messageLen) {
        writeLine(severity, baseFilename, line, time, millis, message, messageLen);
    }

protected:
    explicit LineLogSink(LogSinkHooks hooks);
    virtual void writeLine(int severity, const char* baseFilename, int line, const std::tm& time,
                           int millis, const char* message, size_t messageLen) = 0;

    const LogSinkHooks m_hooks;  // every function set
};

// The client's sink. Construction removes stale glog files from the folder,
// prunes archives and opens (or rotates) the file; it throws
// std::runtime_error("can't open log file") when the file cannot be opened.
// All members are guarded by m_mutex.
class VLCustomLogSink : public LineLogSink {
public:
    explicit VLCustomLogSink(const std::string& path, LogSinkHooks hooks = {});
    ~VLCustomLogSink() override;
    VLCustomLogSink(const VLCustomLogSink&) = delete;
    VLCustomLogSink& operator=(const VLCustomLogSink&) = delete;

    // Copies: moveTo may change them on another thread.
    std::string path() const;
    std::string folder() const;

    // Goes on in the file at `path` (another profile's log): the current file
    // is closed, and the new folder is cleaned, its archives pruned and the
    // file opened (or rotated) as at construction. When the new file cannot
    // be opened the sink stays with its current file and returns false.
    bool moveTo(const std::string& path);

    // Set while a rotation packs the file; send() then skips the size check.
    static bool rotating() { return s_rotating.load(); }

private:
    void writeLine(int severity, const char* baseFilename, int line, const std::tm& time, int millis,
                   const char* message, size_t messageLen) override;
    void removeStaleFiles();
    void pruneArchives();
    void openLogFile();
    bool openForAppend();
    void rotateIfNeeded();
    void rotate();
    bool sizeAtLeastLimit() const;
    void openFresh();
    // m_fileBytes from the file system: at every open, and after a failed write.
    void resyncFileBytes();
    std::string freeSiblingPath(const std::string& stem, const std::string& suffix) const;

    std::ofstream m_file;
    std::string m_path;
    std::string m_folder;
    mutable std::recursive_mutex m_mutex;
    // Size of the open file as this sink knows it: read when the file is
    // opened, then grown by each line written. A stat of the path for every
    // line cost a quarter of a line's time. What others append to the file
    // is seen at the next open (the next start); the file system's size still
    // has the last word before a rotation.
    uint64_t m_fileBytes = 0;
    std::string m_lineBuffer;  // the line being written
    // Set when a rotation failed outright; no size check before this time.
    std::chrono::system_clock::time_point m_rotationRetryAt{};

    static std::atomic<bool> s_rotating;
};

// The update program's sink: no rotation, no archives, no clean-up. The file
// is emptied at start when larger than 100 MiB, else appended to; it has no
// byte-order mark, the message is written as glog gives it, and every line
// feed is written as CR LF (the file's Windows text form). Throws
// std::runtime_error("can't open log file") when the file cannot be opened.
class VLUpdaterLogSink : public LineLogSink {
public:
    explicit VLUpdaterLogSink(const std::string& path, LogSinkHooks hooks = {});
    ~VLUpdaterLogSink() override;
    VLUpdaterLogSink(const VLUpdaterLogSink&) = delete;
    VLUpdaterLogSink& operator=(const VLUpdaterLogSink&) = delete;

private:
    void writeLine(int severity, const char* baseFilename, int line, const std::tm& time, int millis,
                   const char* message, size_t messageLen) override;

    std::mutex m_mutex;  // guards m_file
    std::ofstream m_file;
};

// Names the machine's own zone file in TZ when TZ is unset. glog stamps every
// line through mktime, also a line below the level that is written, and
// glibc's mktime stats /etc/localtime on each call while TZ is unset: that
// stat was more than half of a log line's cost, and the session's start path
// logs some eighty lines. With TZ=":/etc/localtime" the same zone is read once.
// A TZ the user set stays. Call first in main, before any thread runs (setenv).
void pinLocalTimeZone();

// Client start-up, before the profile is chosen: initialises glog with
// argv[0]; until initLogging opens the log file, every line is held for that
// file and the terminal gets warnings and errors only; glog writes no files.
void holdLinesUntilLogFile(const char* programPath);

// Client start-up: logs into the current profile's "log" folder through one
// VLCustomLogSink; glog itself writes no files and buffers nothing. Called
// once, with argv[0], after the profile was chosen. Lines held since
// holdLinesUntilLogFile go into the file first, with their own times (without
// a file, those below the terminal's threshold go to stderr). From then on
// the file follows the current profile: when the current uid changes (a
// sign-in, a sign-out), the lines go on in that profile's "log" folder. When
// the sink cannot open its file the program goes on with glog's stderr
// output only.
void initLogging(const char* programPath);

// The client's log file now; empty before initLogging or without a file.
std::string currentLogFile();

// Update program start-up: logs into the data folder's "log" folder through a
// VLUpdaterLogSink, and glog writes its own files there too (10 MB each).
void initUpdaterLogging(const char* programPath);

}  // namespace Logger

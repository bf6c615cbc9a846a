// glog set-up of the client and of the update program.
#include <gflags/gflags.h>
#include <glog/logging.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <string>
#include <vector>

#include "common/instance_context.h"
#include "common/log_sink.h"
#include "common/utils.h"

namespace Logger {

namespace {

void startGlog(const std::string& folder, const char* programPath) {
    FLAGS_log_dir = folder;
    // glog keeps the pointer: programPath is argv[0], which outlives us.
    if (!google::IsGoogleLoggingInitialized()) google::InitGoogleLogging(programPath);
}

// Every line reaches the file at once: nothing is buffered.
void unbuffered() {
    FLAGS_logbufsecs = 0;
    FLAGS_logbuflevel = -1;
}

// Hands glog the sink that writes folder/kLogFileName and returns it (null
// when the file cannot be opened). Never removed: glog may log from any thread
// until the process ends, static destructors included, so the sink is
// deliberately not freed.
template <class Sink>
Sink* addFileSink(const std::string& folder) {
    const std::string path = folder + utils::kPathSeparator + kLogFileName;
    try {
        auto* sink = new Sink(path);
        google::AddLogSink(sink);
        return sink;
    } catch (const std::exception& e) {
        LOG(ERROR) << "Log file not available (" << e.what() << "): " << path << "; logging to stderr only";
        return nullptr;
    }
}

std::string profileLogFolder(int64_t uid) {
    return instance_context::getProfileDir(uid) + utils::kPathSeparator + kLogFolderName;
}

// The lines logged before the log file exists, kept for it with the time
// they were logged at. One line at a time from any thread; m_mutex guards
// the list.
class HeldLines : public LineLogSink {
public:
    HeldLines() : LineLogSink({}) {}

    // Writes the held lines into `sink` (or, without one, to stderr) and
    // forgets them.
    void handOver(LineLogSink* sink) {
        std::vector<Line> lines;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            lines.swap(m_lines);
        }
        for (const Line& l : lines) {
            if (sink != nullptr) {
                sink->writeHeldLine(l.severity, l.file.c_str(), l.line, l.time, l.millis, l.message.data(),
                                    l.message.size());
            } else if (l.severity < FLAGS_stderrthreshold) {
                // No file to keep them: the terminal is the only place left.
                const std::string text =
                    formatLogLine(l.severity, l.file.c_str(), l.line, l.time, l.millis, 0, l.message.data(),
                                  l.message.size()) + "\n";
                std::fwrite(text.data(), 1, text.size(), stderr);
            }
        }
    }

private:
    struct Line {
        int severity;
        std::string file;
        int line;
        std::tm time;
        int millis;
        std::string message;
    };

    void writeLine(int severity, const char* baseFilename, int line, const std::tm& time, int millis,
                   const char* message, size_t messageLen) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.push_back({severity, baseFilename ? baseFilename : "", line, time, millis,
                           std::string(message ? message : "", message ? messageLen : 0)});
    }

    std::mutex m_mutex;
    std::vector<Line> m_lines;  // guarded by m_mutex
};

HeldLines* g_held = nullptr;             // from holdLinesUntilLogFile until initLogging
VLCustomLogSink* g_fileSink = nullptr;   // the client's file, once initLogging opened it

// The current profile changed (a sign-in, a sign-out): its own log folder
// takes the lines from now on.
void followProfile(int64_t uid) {
    VLCustomLogSink* sink = g_fileSink;
    if (sink == nullptr) return;
    const std::string folder = profileLogFolder(uid);
    // The profile folder first, private as always: the sign-in makes it only
    // after the uid has changed, and an existing folder is left as it is.
    instance_context::createProfileDir(uid);
    utils::createDirectories(folder);  // a failure shows when the sink opens its file
    const std::string path = folder + utils::kPathSeparator + kLogFileName;
    const std::string before = sink->path();
    if (path == before) return;
    LOG(INFO) << "Profile uid=" << uid << ": the log goes on in " << path;
    if (sink->moveTo(path)) {
        LOG(INFO) << "Profile uid=" << uid << ": log continued from " << before;
    } else {
        LOG(ERROR) << "Profile uid=" << uid << ": cannot open " << path << "; the log stays in " << before;
    }
}

}  // namespace

void holdLinesUntilLogFile(const char* programPath) {
    // Until glog is initialised it writes every line to stderr, whatever the flags.
    if (!google::IsGoogleLoggingInitialized()) google::InitGoogleLogging(programPath);
    // glog writes no files of its own, neither now nor later.
    for (google::LogSeverity severity : {google::GLOG_INFO, google::GLOG_WARNING,
                                         google::GLOG_ERROR, google::GLOG_FATAL}) {
        google::SetLogDestination(severity, "");
    }
    FLAGS_logtostderr = false;
    FLAGS_stderrthreshold = google::GLOG_WARNING;
    if (g_held == nullptr) {
        g_held = new HeldLines;
        google::AddLogSink(g_held);
    }
}

std::string currentLogFile() {
    VLCustomLogSink* sink = g_fileSink;
    return sink != nullptr ? sink->path() : std::string();
}

void pinLocalTimeZone() {
    if (!std::getenv("TZ")) ::setenv("TZ", ":/etc/localtime", 0);
}

void initLogging(const char* programPath) {
    const std::string folder = profileLogFolder(instance_context::currentUid());
    utils::createDirectories(folder);  // a failure shows when the sink opens its file

    startGlog(folder, programPath);
    FLAGS_logtostderr = false;
    FLAGS_max_log_size = 0;
    for (google::LogSeverity severity : {google::GLOG_INFO, google::GLOG_WARNING,
                                         google::GLOG_ERROR, google::GLOG_FATAL}) {
        google::SetLogDestination(severity, "");  // glog writes no files of its own
    }
    unbuffered();

    g_fileSink = addFileSink<VLCustomLogSink>(folder);
    if (g_held != nullptr) {
        // glog removes a sink under the lock its callers hold while they call
        // sinks: once removed, no thread is inside it.
        google::RemoveLogSink(g_held);
        g_held->handOver(g_fileSink);
        delete g_held;
        g_held = nullptr;
    }
    // The log follows the signed-in user into the user's own profile.
    instance_context::setCurrentUidObserver(followProfile);
}

void initUpdaterLogging(const char* programPath) {
    const std::string folder = utils::getAppDataDir() + utils::kPathSeparator + kLogFolderName;
    utils::createDirectories(folder);

    startGlog(folder, programPath);
    FLAGS_logtostderr = false;
    FLAGS_max_log_size = 10;  // glog's own files stay on, 10 MB each
    unbuffered();

    addFileSink<VLUpdaterLogSink>(folder);
}

}  // namespace Logger

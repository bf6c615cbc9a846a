// glog set-up of the client and of the update program.
#include <gflags/gflags.h>
#include <glog/logging.h>

#include <cstdlib>
#include <exception>
#include <string>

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

// Hands glog the sink that writes folder/kLogFileName. Never removed: glog may
// log from any thread until the process ends, static destructors included, so
// the sink is deliberately not freed.
template <class Sink>
void addFileSink(const std::string& folder) {
    const std::string path = folder + utils::kPathSeparator + kLogFileName;
    try {
        google::AddLogSink(new Sink(path));
    } catch (const std::exception& e) {
        LOG(ERROR) << "Log file not available (" << e.what() << "): " << path << "; logging to stderr only";
    }
}

}  // namespace

void pinLocalTimeZone() {
    if (!std::getenv("TZ")) ::setenv("TZ", ":/etc/localtime", 0);
}

void initLogging(const char* programPath) {
    const std::string folder = instance_context::getProfileDir(instance_context::currentUid()) +
                               utils::kPathSeparator + kLogFolderName;
    utils::createDirectories(folder);  // a failure shows when the sink opens its file

    startGlog(folder, programPath);
    FLAGS_logtostderr = false;
    FLAGS_max_log_size = 0;
    for (google::LogSeverity severity : {google::GLOG_INFO, google::GLOG_WARNING,
                                         google::GLOG_ERROR, google::GLOG_FATAL}) {
        google::SetLogDestination(severity, "");  // glog writes no files of its own
    }
    unbuffered();

    addFileSink<VLCustomLogSink>(folder);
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

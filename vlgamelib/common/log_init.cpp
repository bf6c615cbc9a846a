// glog set-up of the client and of the update program.
#include <gflags/gflags.h>
#include <glog/logging.h>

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

}  // namespace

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

    try {
        // Never removed: glog may log from any thread until the process ends,
        // static destructors included, so the sink is deliberately not freed.
        auto* sink = new VLCustomLogSink(folder + utils::kPathSeparator + kLogFileName);
        google::AddLogSink(sink);
    } catch (const std::exception& e) {
        LOG(ERROR) << "Log file not available (" << e.what() << "): " << folder << utils::kPathSeparator
                   << kLogFileName << "; logging to stderr only";
    }
}

void initUpdaterLogging(const char* programPath) {
    const std::string folder = utils::getAppDataDir() + utils::kPathSeparator + kLogFolderName;
    utils::createDirectories(folder);

    startGlog(folder, programPath);
    FLAGS_logtostderr = false;
    FLAGS_max_log_size = 10;  // glog's own files stay on, 10 MB each
    unbuffered();

    try {
        auto* sink = new VLUpdaterLogSink(folder + utils::kPathSeparator + kLogFileName);
        google::AddLogSink(sink);
    } catch (const std::exception& e) {
        LOG(ERROR) << "Log file not available (" << e.what() << "): " << folder << utils::kPathSeparator
                   << kLogFileName << "; logging to stderr only";
    }
}

}  // namespace Logger

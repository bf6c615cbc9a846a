// Starts crash reporting as the client does, then crashes on purpose.
#include <glog/logging.h>

#include <cstdio>
#include <string>

#include "common/app_config.h"
#include "common/instance_context.h"
#include "crash/crash-mgr.h"

// Goes through start-up in order, prints the result, and reads through a null pointer only when
// the last argument is crash.
int main(int argc, char** argv) {
    google::InitGoogleLogging(argv[0]);
    FLAGS_logtostderr = true;
    instance_context::initFromArgs(argc, argv);
    AppConfig::instance().applyCipherKeys();
    crash::crashAnnotations()["startup_time"] = crash::fileTimeNowText();
    bool started = crash::initCrashpad();
    std::printf("started=%d dir=%s\n", started ? 1 : 0, crash::getCrashDir().c_str());
    // Death by a signal skips the flush at exit, so buffered output would be lost.
    std::fflush(stdout);
    if (argc > 1 && std::string(argv[argc - 1]) == "crash") {
        volatile int* nowhere = nullptr;
        return *nowhere;
    }
    return 0;
}

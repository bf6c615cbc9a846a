/*
 * Turns SIGTERM and SIGINT into a quit request to the main-thread dispatcher, and can set SIGPIPE
 * to ignored.
 */
#include "platform/termination_signals.h"

#include <signal.h>

#include <cstring>

#include "platform/main_thread_dispatcher.h"

namespace vlplatform {
namespace {
void onTerminate(int) { MainThreadDispatcher::instance().requestQuit(0); }
}  // namespace

void ignoreBrokenPipes() { ::signal(SIGPIPE, SIG_IGN); }

void installTerminationHandlers() {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = onTerminate;
    sigemptyset(&sa.sa_mask);
    // Restartable system calls interrupted by the handler resume instead of failing with EINTR.
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGINT, &sa, nullptr);
}

}  // namespace vlplatform

// Runs the start-up redirect as the client does, from wherever the test has
// copied this program: selects the profile (and its lock), then redirects.
#include <cstdio>

#include "common/instance_context.h"
#include "common/version_check.h"

int main(int argc, char** argv) {
    instance_context::initFromArgs(argc, argv);
    bool keepRunning = version_check::runVersionRedirect(argc, argv);
    std::printf("continue=%d\n", keepRunning ? 1 : 0);
    return keepRunning ? 0 : 10;
}

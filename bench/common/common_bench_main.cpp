// The common benchmarks' main. It starts the process as the client's main
// does where that changes what is measured: the local time zone is pinned
// before anything else, so each log line's time stamp costs what it costs in
// the client (without it glibc stats /etc/localtime for every line, which
// more than halves the glog rate and is not the product's cost).
#include <benchmark/benchmark.h>

#include "common/log_sink.h"

int main(int argc, char** argv) {
    Logger::pinLocalTimeZone();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

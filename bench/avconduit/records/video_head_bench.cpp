// The video packet head, written for every frame the send path pushes and
// read for every frame the receive path takes: encode into the stream's
// reused buffer, and decode from a packet, each against a bare memcpy of the
// same bytes (goal: at most 300 ns each, measured here as absolute times
// beside the baseline). Allocations per operation are counted.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "avconduit/records/video_head.h"
#include "support/alloc_counter.h"

namespace {

using namespace RVMediaLibrary;

// A head as the send path writes it: six timing marks, no texts, the size.
VideoHead sampleHead() {
    VideoHead h;
    h.iFrameType = 1;
    h.iPts = 123456;
    h.iDts = 123456;
    h.iFrameId = 4242;
    for (uint64_t key : {1, 2, 3, 4, 5, 14, 15}) h.stamps[key] = 1765000000000ull + key;
    h.iWidth = 1920;
    h.iHeight = 1080;
    return h;
}

std::string encoded(const VideoHead& head) {
    BlockBuffer buffer;
    Pack p(buffer);
    head.marshal(p);
    return std::string(p.data(), p.size());
}

void BM_VideoHead_Memcpy(benchmark::State& state) {
    const std::string wire = encoded(sampleHead());
    std::string out(wire.size(), '\0');
    for (auto _ : state) {
        std::memcpy(&out[0], wire.data(), wire.size());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.counters["bytes"] = static_cast<double>(wire.size());
}

void BM_VideoHead_Encode(benchmark::State& state) {
    const VideoHead head = sampleHead();
    BlockBuffer buffer;
    {
        Pack warm(buffer);
        head.marshal(warm);
    }
    const long before = vlbench::allocationCount();
    for (auto _ : state) {
        buffer.resize(0);
        Pack p(buffer);
        head.marshal(p);
        benchmark::DoNotOptimize(buffer.data());
    }
    state.counters["allocs"] =
        static_cast<double>(vlbench::allocationCount() - before) / static_cast<double>(state.iterations());
}

// A fresh head per packet, as the receive path decodes it.
void BM_VideoHead_Decode(benchmark::State& state) {
    const std::string wire = encoded(sampleHead());
    bool broken = false;
    const long before = vlbench::allocationCount();
    for (auto _ : state) {
        VideoHead head;
        Unpack up(wire.data(), wire.size());
        head.unmarshal(up);
        broken |= up.error();
        benchmark::DoNotOptimize(&head);
    }
    if (broken) state.SkipWithError("head did not decode");
    state.counters["allocs"] =
        static_cast<double>(vlbench::allocationCount() - before) / static_cast<double>(state.iterations());
}

BENCHMARK(BM_VideoHead_Memcpy);
BENCHMARK(BM_VideoHead_Encode);
BENCHMARK(BM_VideoHead_Decode);

}  // namespace

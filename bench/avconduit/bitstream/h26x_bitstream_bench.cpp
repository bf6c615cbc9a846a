// Per-frame costs of the bitstream readers.
//  - isH264KeyFrame on a 1080p key frame against a bare memmem scan for start
//    codes over the same 200 bytes (goal: <= 2x). The frame whose SEI pushes
//    the slice past the window is the worst case: every byte of the window is
//    walked.
//  - parseSps on a 1080p SPS (goal: <= 2 us).
//  - 100,000 random buffers through every reader (goal: <= 2 s per batch).
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "au_1080p.h"
#include "avconduit/bitstream/h26x_bitstream.h"
#include "keelbase/log.h"

namespace {

using namespace RVMediaLibrary;
using Bytes = std::vector<uint8_t>;

constexpr size_t kKeyFrameSize = 120 * 1024;

template <size_t N>
void append(Bytes& out, const uint8_t (&part)[N]) {
    out.insert(out.end(), part, part + N);
}

// Pads with slice-like bytes that hold no start code.
void pad(Bytes& out, size_t size) {
    std::mt19937 rng(7);
    while (out.size() < size) out.push_back(static_cast<uint8_t>(1 + rng() % 255));
}

Bytes keyFrame(bool withSei) {
    Bytes frame;
    append(frame, h26xbench::kSps1080p);
    append(frame, h26xbench::kPps1080p);
    if (withSei) append(frame, h26xbench::kSeiHead1080p);
    append(frame, h26xbench::kIdrHead1080p);
    pad(frame, kKeyFrameSize);
    return frame;
}

// The baseline: every start code in the first 200 bytes, found with memmem.
int memmemScan(const uint8_t* bytes, size_t length) {
    static const uint8_t kCode[] = {0, 0, 1};
    const size_t window = std::min<size_t>(length, kStartCodeWindow + 3);
    const uint8_t* p = bytes;
    const uint8_t* end = bytes + window;
    int found = 0;
    while (const void* hit = memmem(p, static_cast<size_t>(end - p), kCode, sizeof(kCode))) {
        ++found;
        p = static_cast<const uint8_t*>(hit) + sizeof(kCode);
    }
    return found;
}

void BM_MemmemScanBaseline(benchmark::State& state) {
    const Bytes frame = keyFrame(state.range(0) != 0);
    for (auto _ : state) {
        benchmark::DoNotOptimize(memmemScan(frame.data(), frame.size()));
    }
}
BENCHMARK(BM_MemmemScanBaseline)->ArgName("sei")->Arg(0)->Arg(1);

void BM_IsH264KeyFrame(benchmark::State& state) {
    const Bytes frame = keyFrame(state.range(0) != 0);
    for (auto _ : state) {
        benchmark::DoNotOptimize(isH264KeyFrame(frame.data(), static_cast<int32_t>(frame.size())));
    }
}
BENCHMARK(BM_IsH264KeyFrame)->ArgName("sei")->Arg(0)->Arg(1);

void BM_ParseSps1080p(benchmark::State& state) {
    const uint8_t* sps = h26xbench::kSps1080p + 4;
    const int32_t length = static_cast<int32_t>(sizeof(h26xbench::kSps1080p) - 4);
    SpsInfo info;
    for (auto _ : state) {
        benchmark::DoNotOptimize(parseSps(sps, length, &info));
    }
    if (info.width != 1920 || info.height != 1080) state.SkipWithError("the SPS did not read as 1920x1080");
}
BENCHMARK(BM_ParseSps1080p);

void BM_ExtractAndParseSps(benchmark::State& state) {
    const Bytes frame = keyFrame(true);
    SpsInfo info;
    for (auto _ : state) {
        int32_t length = 0;
        const std::unique_ptr<uint8_t[]> sps = extractSps(frame.data(), static_cast<int32_t>(frame.size()), &length);
        benchmark::DoNotOptimize(parseSps(sps.get(), length, &info));
    }
}
BENCHMARK(BM_ExtractAndParseSps);

// Random buffers of 1 to 512 bytes; most get a few start codes with the
// header bytes these readers look for, so the walks and the SPS reader run.
std::vector<Bytes> randomBuffers(size_t count) {
    static const uint8_t kHeaders[] = {0x67, 0x68, 0x65, 0x41, 0x06, 0x00, 0x40, 0x42, 0x44, 0x26, 0x02};
    std::mt19937 rng(2024);
    std::vector<Bytes> buffers(count);
    for (Bytes& b : buffers) {
        b.resize(1 + rng() % 512);
        for (uint8_t& byte : b) byte = static_cast<uint8_t>(rng());
        const unsigned codes = rng() % 5;
        for (unsigned i = 0; i < codes && b.size() > 5; ++i) {
            const size_t at = rng() % std::min<size_t>(b.size() - 4, 220);
            b[at] = 0;
            b[at + 1] = 0;
            b[at + 2] = 1;
            b[at + 3] = kHeaders[rng() % sizeof(kHeaders)];
        }
    }
    return buffers;
}

void BM_RandomBuffers100k(benchmark::State& state) {
    const std::vector<Bytes> buffers = randomBuffers(100000);
    // Refusals log at warning level; a deployment that keeps warnings pays
    // for the line, which is not what this measures.
    const int oldLevel = RV::Log::getLogLevel();
    RV::Log::setLogLevel(RV::LOG_LEVEL_ERROR);
    for (auto _ : state) {
        int found = 0;
        for (const Bytes& b : buffers) {
            const int32_t n = static_cast<int32_t>(b.size());
            found += isH264KeyFrame(b.data(), n) + isH265KeyFrame(b.data(), n) + h264FrameType(b.data(), n);
            found += findParameterSetsH264(b.data(), n) != nullptr;
            found += findParameterSetsH265(b.data(), n) != nullptr;
            SpsInfo info;
            found += parseSps(b.data(), n, &info);
            int32_t spsLength = 0;
            const std::unique_ptr<uint8_t[]> sps = extractSps(b.data(), n, &spsLength);
            if (sps) found += parseSps(sps.get(), spsLength, &info);
        }
        benchmark::DoNotOptimize(found);
    }
    RV::Log::setLogLevel(oldLevel);
}
BENCHMARK(BM_RandomBuffers100k)->Unit(benchmark::kMillisecond);

}  // namespace

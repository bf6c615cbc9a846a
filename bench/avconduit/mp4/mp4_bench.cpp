// The MP4 recorder's two costs, each beside a bare baseline in the same run:
//  - samples fed through CMp4Mux::WriteSample (copy, AddSample, chunk writing
//    into the file) against fwrite of the same bytes: items_per_second is
//    samples per second (goal: at least 50,000);
//  - Close of a one-hour 144 fps video track (518,400 samples): the tables
//    written as boxes, against fwrite of as many table bytes (goal: 200 ms).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "avconduit/mp4/movie_writer.h"
#include "avconduit/mp4/mp4_mux.h"
#include "support/smoke.h"

namespace {

using namespace RVMediaLibrary;

// Samples per file before it is closed and started again, so runs of any
// length stay within a few hundred MiB on disk.
constexpr int kSamplesPerFile = 20000;

std::string tempPath(const char* name) {
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir ? dir : "/tmp") + "/" + name + "-" + std::to_string(::getpid());
}

// An encoded P-frame as the encoder hands it over: a start code and a slice.
std::vector<uint8_t> frame(size_t bytes) {
    std::vector<uint8_t> f(bytes, 0x5A);
    f[0] = 0;
    f[1] = 0;
    f[2] = 0;
    f[3] = 1;
    f[4] = 0x41;
    return f;
}

void BM_FwriteBaseline(benchmark::State& state) {
    const std::vector<uint8_t> f = frame(size_t(state.range(0)));
    const std::string path = tempPath("mp4bench-fwrite");
    FILE* file = std::fopen(path.c_str(), "wb");
    int written = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(std::fwrite(f.data(), 1, f.size(), file));
        if (++written == kSamplesPerFile) {
            state.PauseTiming();
            std::fclose(file);
            file = std::fopen(path.c_str(), "wb");
            written = 0;
            state.ResumeTiming();
        }
    }
    std::fclose(file);
    std::remove(path.c_str());
    state.SetItemsProcessed(int64_t(state.iterations()));
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_FwriteBaseline)->Arg(2048)->Arg(16384);

void BM_WriteSample(benchmark::State& state) {
    const std::vector<uint8_t> f = frame(size_t(state.range(0)));
    const std::string path = tempPath("mp4bench-mux");
    auto mux = std::make_unique<CMp4Mux>();
    auto open = [&]() {
        mux->Open(path.c_str());
        mux->AddVideoStream(CMp4Mux::kCodecH264, 1920, 1080);
    };
    open();
    int written = 0;
    int64_t t = 0;
    for (auto _ : state) {
        mux->WriteSample(0, f.data(), int32_t(f.size()), t, t + 7);
        t += 7;
        if (++written == kSamplesPerFile) {
            state.PauseTiming();
            mux->RemoveStream(0);
            mux->Close();
            open();
            written = 0;
            t = 0;
            state.ResumeTiming();
        }
    }
    mux->RemoveStream(0);
    mux->Close();
    std::remove(path.c_str());
    state.SetItemsProcessed(int64_t(state.iterations()));
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_WriteSample)->Arg(2048)->Arg(16384);

constexpr int kHourAt144 = 3600 * 144;  // 518,400 samples

// 'stsz', 'stts', 'stss' and 'stco' worth of 32-bit entries, written plainly.
void BM_CloseBaseline(benchmark::State& state) {
    const std::vector<uint8_t> tables(size_t(kHourAt144) * 4 * 4, 0x11);
    const std::string path = tempPath("mp4bench-tables");
    for (auto _ : state) {
        FILE* file = std::fopen(path.c_str(), "wb");
        std::fwrite(tables.data(), 1, tables.size(), file);
        std::fclose(file);
    }
    std::remove(path.c_str());
}
BENCHMARK(BM_CloseBaseline)->Unit(benchmark::kMillisecond)->Iterations(vlbench::iterations(3));

void BM_CloseHourAt144Fps(benchmark::State& state) {
    const std::vector<uint8_t> f = frame(12);
    const std::string path = tempPath("mp4bench-close");
    for (auto _ : state) {
        state.PauseTiming();
        {
            CMuxOutputFile file(path.c_str());
            MovieWriter movie(&file);
            TrackWriter* track = movie.AddTrack([] {
                MuxMediaType t;
                t.majorType = kMuxVideo;
                t.subType = 1;
                t.format.assign(16, 0);
                t.format[12] = 7;
                return t;
            }());
            for (int i = 0; i < kHourAt144; ++i) {
                MediaSamplePtr s(new CMediaSample);
                s->AssignData(f.data(), int32_t(f.size()));
                s->SetTimes(int64_t(i) * 1000 / 144, int64_t(i + 1) * 1000 / 144);
                s->SetKeyFrame(i % 144 == 0);  // a key frame a second: 'stss' is written
                track->AddSample(std::move(s));
            }
            track->EndOfStream();
            state.ResumeTiming();
            int64_t duration = 0;
            benchmark::DoNotOptimize(movie.Close(&duration));
            state.PauseTiming();
        }
        state.ResumeTiming();
    }
    std::remove(path.c_str());
    state.counters["samples"] = kHourAt144;
}
BENCHMARK(BM_CloseHourAt144Fps)->Unit(benchmark::kMillisecond)->Iterations(vlbench::iterations(3));

}  // namespace

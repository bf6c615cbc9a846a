// Encode + decode of the media records against a bare memcpy of the same
// bytes (goal: at most 4x), with the heap allocations of each side counted.
// Encoding into a reused buffer must allocate nothing.
//
// Each record is measured three ways: the baseline (the encoded bytes copied
// out and back, two memcpy calls), encode + decode into a fresh record (what
// the library does for each event), and encode + decode into a reused record
// (steady state, no allocation at all).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <string>

#include "avconduit/records/media_config_records.h"
#include "support/alloc_counter.h"

namespace {

using namespace RVMediaLibrary;

// A record of one 16-entry map of 64-bit values (statistics-style payload).
struct U64MapRecord : Marshallable {
    std::map<uint64_t, uint64_t> values;
    void marshal(Pack& p) const override { p << values; }
    void unmarshal(Unpack& up) override { up >> values; }
};

MIEUploadConfig sampleUpload() {
    MIEUploadConfig r;
    r.audio.sampleRate = 48000;
    r.audio.channels = 2;
    r.audio.frameSize = 960;
    r.audio.bitrate = 96000;
    r.audio.codecType = 4;
    r.video.encodeWidth = 1920;
    r.video.encodeHeight = 1080;
    r.video.maxVideoBitrateInbps = 8000000;
    r.video.fps = 60;
    UDPConfig relay;
    r.transfer.relays = {relay, relay};
    r.transfer.appId = 1001;
    r.transfer.uid = 42;
    r.transfer.channel = "room-0042";
    r.transfer.token = "0123456789abcdef0123456789abcdef";
    return r;
}

U64MapRecord sampleMap() {
    U64MapRecord r;
    for (uint64_t i = 0; i < 16; ++i) r.values[i * 7919] = i * 0x0101010101ull;
    return r;
}

std::string encoded(const Marshallable& record) {
    BlockBuffer buffer;
    Pack p(buffer);
    record.marshal(p);
    return std::string(p.data(), p.size());
}

void clearLists(MIEUploadConfig& r) { r.transfer.relays.clear(); }
void clearLists(U64MapRecord& r) { r.values.clear(); }

template <class R>
void memcpyBaseline(benchmark::State& state, const R& record) {
    const std::string wire = encoded(record);
    std::string out(wire.size(), '\0');
    std::string back(wire.size(), '\0');
    for (auto _ : state) {
        std::memcpy(&out[0], wire.data(), wire.size());
        benchmark::ClobberMemory();
        std::memcpy(&back[0], out.data(), out.size());
        benchmark::DoNotOptimize(back.data());
    }
    state.counters["bytes"] = static_cast<double>(wire.size());
}

template <class R>
void encodeDecode(benchmark::State& state, const R& record, bool reuseRecord) {
    BlockBuffer buffer;
    R reused;
    long encodeAllocations = 0;
    long decodeAllocations = 0;
    bool broken = false;
    {
        Pack warm(buffer);  // the buffer's one block is taken before measuring
        record.marshal(warm);
    }
    for (auto _ : state) {
        const long before = vlbench::allocationCount();
        buffer.resize(0);
        Pack p(buffer);
        record.marshal(p);
        const long encodedAt = vlbench::allocationCount();
        Unpack up(p.data(), p.size());
        if (reuseRecord) {
            // Texts are assigned in place; only lists are appended to.
            clearLists(reused);
            reused.unmarshal(up);
            benchmark::DoNotOptimize(&reused);
        } else {
            R fresh;
            fresh.unmarshal(up);
            benchmark::DoNotOptimize(&fresh);
        }
        broken |= p.error() || up.error();
        encodeAllocations += encodedAt - before;
        decodeAllocations += vlbench::allocationCount() - encodedAt;
    }
    if (broken) state.SkipWithError("record did not round-trip");
    const double n = static_cast<double>(state.iterations());
    state.counters["encode_allocs"] = static_cast<double>(encodeAllocations) / n;
    state.counters["decode_allocs"] = static_cast<double>(decodeAllocations) / n;
    state.counters["bytes"] = static_cast<double>(buffer.size());
}

void BM_UploadConfig_Memcpy(benchmark::State& state) { memcpyBaseline(state, sampleUpload()); }
void BM_UploadConfig_EncodeDecode(benchmark::State& state) {
    encodeDecode(state, sampleUpload(), false);
}
void BM_UploadConfig_EncodeDecodeReused(benchmark::State& state) {
    encodeDecode(state, sampleUpload(), true);
}
void BM_U64Map16_Memcpy(benchmark::State& state) { memcpyBaseline(state, sampleMap()); }
void BM_U64Map16_EncodeDecode(benchmark::State& state) { encodeDecode(state, sampleMap(), false); }

BENCHMARK(BM_UploadConfig_Memcpy);
BENCHMARK(BM_UploadConfig_EncodeDecode);
BENCHMARK(BM_UploadConfig_EncodeDecodeReused);
BENCHMARK(BM_U64Map16_Memcpy);
BENCHMARK(BM_U64Map16_EncodeDecode);

}  // namespace

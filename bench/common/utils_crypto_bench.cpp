// Cost of the local token cipher (each call derives its key afresh) and of the
// digests the request signing uses.
#include <benchmark/benchmark.h>

#include <string>

#include "common/utils.h"

namespace {

constexpr int64_t kUid = 1234567890;

std::string tokenOfSize(int64_t size) { return std::string(static_cast<size_t>(size), 't'); }

void BM_EncryptToken(benchmark::State& state) {
    const std::string token = tokenOfSize(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(utils::encryptToken(token, kUid));
    // The rate counts token bytes, not the size of the encrypted text.
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_EncryptToken)->Arg(64)->Arg(512)->Arg(4096);

void BM_DecryptToken(benchmark::State& state) {
    // Encrypted once, outside the timed loop, with the same uid that decryption is given below.
    const std::string text = utils::encryptToken(tokenOfSize(state.range(0)), kUid);
    // An empty result counts as a failed encryption; the benchmark then ends before its loop
    // instead of timing decryption of nothing.
    if (text.empty()) {
        state.SkipWithError("encryptToken failed");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(utils::decryptToken(text, kUid));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_DecryptToken)->Arg(64)->Arg(512)->Arg(4096);

void BM_EncryptSteamPassword(benchmark::State& state) {
    const std::string password = "a-steam-password";
    for (auto _ : state) benchmark::DoNotOptimize(utils::encryptSteamPassword(password, kUid));
}
BENCHMARK(BM_EncryptSteamPassword);

void BM_HmacSha256(benchmark::State& state) {
    // At 32 bytes the key is shorter than SHA-256's 64-byte block, so HMAC pads it rather than
    // hashing it first.
    const std::string key(32, 'k');
    const std::string message(static_cast<size_t>(state.range(0)), 'm');
    for (auto _ : state) benchmark::DoNotOptimize(utils::hmacSha256(key, message));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_HmacSha256)->Arg(128)->Arg(4096);

void BM_Md5Hex(benchmark::State& state) {
    const std::string data(static_cast<size_t>(state.range(0)), 'd');
    for (auto _ : state) benchmark::DoNotOptimize(utils::md5Hex(data));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
// MD5 works in 64-byte blocks and its padding adds one here: 64 bytes take 2 blocks, 65536 take
// 1025, so the small size shows a lower byte rate.
BENCHMARK(BM_Md5Hex)->Arg(64)->Arg(65536);

}  // namespace

// Opus packets from a peer through both decoders: the synchronous one (with
// any output capacity, at rates Opus runs at natively and at rates it must be
// resampled to) and the threaded one, which is deleted with packets still
// queued.
//
// Input: byte 0 the rate index (low 4 bits) and channel count (bits 4..5),
// then packets, each a length byte, a capacity byte and the packet bytes.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "audioengine/opus_codec.h"

using namespace RVAudioEngine;

namespace {

struct CheckingCallback : IDecodeCallback {
    uint32_t sum = 0;
    void onDecodedFrame(const uint8_t* pcm, int byteLength, uint64_t) override {
        if (byteLength <= 0) std::abort();
        for (int i = 0; i < byteLength; ++i) sum += pcm[i];
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const int rate = audioRateFromIndex(data[0] & 0x0f);
    const int channels = (data[0] >> 4) & 3;
    RVOpusSyncDecoder sync;
    CheckingCallback syncCallback;
    const bool syncStarted = sync.startDecode(&syncCallback, rate, channels) == 0;
    CheckingCallback asyncCallback;
    RVOpusDecoder async;
    async.startDecode(&asyncCallback, rate, channels);

    std::vector<int16_t> out;
    size_t pos = 1;
    uint64_t ts = 0;
    while (pos + 2 <= size) {
        const size_t len = std::min<size_t>(data[pos], size - pos - 2);
        const int capacity = data[pos + 1] * 48;
        const uint8_t* packet = data + pos + 2;
        pos += 2 + len;
        out.assign(static_cast<size_t>(capacity), 0);
        const int bytes = sync.decodeFrame(packet, static_cast<int>(len), out.data(), capacity);
        // Never more than the capacity, and nothing before a good start.
        if (bytes > capacity * 2 || (!syncStarted && bytes > 0)) std::abort();
        async.decodeFrame(packet, static_cast<int>(len), ts += 10);
    }
    return 0;  // `async` joins its thread here, packets possibly still queued
}

// Undecoded video packets from the media library through the receive path's
// callback entry: the record checks, the pooled copy, the delay list, the
// bounded queue with its anchor wait (and the packet probe), the worker's
// hand-off and delay formula, with a handler that does nothing.
//
// Input: records of
//   [flags u8: bit0 delay list present, bit1 negative size, bit2 null payload]
//   [pts u8][payload length u16 LE][delay count u8]
//   [count x (stage u8, value u64 LE)][payload bytes]
// A length past the end takes what is left. Caps: 512 records per input.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_reader.h"
#include "player/video_receive_path.h"

namespace {

uint64_t u64(vlfuzz::Reader& r) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= uint64_t(r.byte()) << (8 * i);
    return v;
}

vlplayer::VideoReceivePath* g_path = nullptr;

// The worker is stopped at exit before static destruction, as the client's
// teardown does: it may still be handing on the last input's packets, and it
// logs through glog, whose locks are among what static destruction ends.
void shutdownPath() { g_path->shutdown(); }

vlplayer::VideoReceivePath& path() {
    // One path for the process, as in the client; the worker drains it.
    static vlplayer::VideoReceivePath* p = [] {
        auto* made = new vlplayer::VideoReceivePath();
        made->setUndecodedVideoHandler([](std::shared_ptr<vlplayer::RawVideoFrame>, int64_t, int32_t) {});
        made->setOverflowCallback([] {});
        made->start();
        g_path = made;
        // Registered after glog's statics were made, so it runs before they end.
        std::atexit(shutdownPath);
        return made;
    }();
    return *p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vlfuzz::Reader r{data, size};
    auto& rx = path();
    std::vector<vlplayer::VideoDelayPair> delays;
    for (int n = 0; n < 512 && r.more(); ++n) {
        const uint8_t flags = r.byte();
        vlplayer::VideoPacketRecord rec;
        rec.pts = r.byte();
        const uint16_t length = r.u16();
        const uint8_t count = r.byte();
        delays.clear();
        for (uint8_t i = 0; i < count; ++i) {
            const uint64_t key = r.byte();
            delays.push_back({key, u64(r)});
        }
        const std::string payload = r.bytes(length);
        rec.data = flags & 4 ? nullptr : reinterpret_cast<const uint8_t*>(payload.data());
        rec.size = flags & 2 ? -int32_t(payload.size()) - 1 : int32_t(payload.size());
        rec.codec = 7;
        if (flags & 1) {
            rec.delays = delays.data();
            rec.delayCount = uint32_t(delays.size());
        }
        rx.onUndecodedVideo(rec);
    }
    return 0;
}

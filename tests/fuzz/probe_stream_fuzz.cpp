// What a proxy sends back to the probe: the byte stream cut into chunks at
// points the input chooses and fed through one channel's reader, with Ping
// answers parsed and taken as round-trip samples against a clock the input
// sets. The samples must be exactly those of a whole-stream walk, none outside
// 0..59999 ms, and nothing may be read after a bad length.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include <glog/logging.h>

#include "cloudgame_client.pb.h"
#include "signal/frame_codec.h"
#include "signal/message_parser.h"
#include "signal/ping-check.h"

namespace {

namespace pb = com::velarodn::proto;
constexpr size_t kClockBytes = 8;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Every frame logs a line; only errors are written out while fuzzing.
    static const bool quiet = [] {
        FLAGS_minloglevel = google::GLOG_ERROR;
        return true;
    }();
    (void)quiet;
    if (size < 1 + kClockBytes) return 0;
    // Byte 0: how many chunk sizes follow (0..15); bytes 1..8: the clock
    // (little-endian ms); then the chunk sizes, then the stream.
    uint64_t clock = 0;
    for (size_t i = 0; i < kClockBytes; ++i) clock |= uint64_t(data[1 + i]) << (8 * i);
    const int64_t now = static_cast<int64_t>(clock);
    const size_t cutsWanted = data[0] & 0x0F;
    data += 1 + kClockBytes;
    size -= 1 + kClockBytes;
    const size_t cuts = std::min(cutsWanted, size);
    std::vector<size_t> chunkSizes;
    for (size_t i = 0; i < cuts; ++i) chunkSizes.push_back(1 + size_t(data[i]) * 17);
    if (chunkSizes.empty()) chunkSizes.push_back(SIZE_MAX);
    const std::string_view stream(reinterpret_cast<const char*>(data) + cuts, size - cuts);

    // The whole-stream walk.
    int32_t expectedCount = 0;
    int64_t expectedSum = 0;
    std::string_view rest = stream;
    vlsignal::FrameView frame;
    size_t consumed = 0;
    vlsignal::FrameStatus status;
    while ((status = vlsignal::decodeFrame(rest, &frame, &consumed, PingChecker::kMaxFrameBytes)) ==
           vlsignal::FrameStatus::Ok) {
        rest.remove_prefix(consumed);
        pb::Ping ping;
        if (frame.cmdId != pb::PING || !vlsignal::parseBody(frame.body, &ping)) continue;
        const uint64_t rtt = static_cast<uint64_t>(now) - static_cast<uint64_t>(ping.req_timestamp());
        if (rtt > uint64_t(PingChecker::kMaxRttMs)) continue;
        ++expectedCount;
        expectedSum += static_cast<int64_t>(rtt);
    }

    PingChecker::Channel ch;
    ch.ip = "127.0.0.1";
    ch.port = 1;
    ch.connected = true;
    ch.awaiting_reply = true;
    bool open = true;
    for (size_t at = 0, i = 0; at < stream.size() && open; ++i) {
        const size_t n = std::min(chunkSizes[i % chunkSizes.size()], stream.size() - at);
        open = PingChecker::onReceived(ch, stream.substr(at, n), now, std::chrono::milliseconds(100));
        at += n;
    }
    if (ch.ping_count != expectedCount || ch.rtt_sum_ms != expectedSum) std::abort();
    if (ch.rtt_sum_ms < 0 || ch.rtt_sum_ms > int64_t(ch.ping_count) * PingChecker::kMaxRttMs) std::abort();
    // A bad length ends reading exactly when the walk found one.
    if (open == (status == vlsignal::FrameStatus::BadLength)) std::abort();
    // Only an accepted answer clears the wait for one.
    if (ch.ping_count == 0 && !ch.awaiting_reply) std::abort();
    if (const auto avg = ch.averageMs(); avg && (*avg < 0 || *avg > PingChecker::kMaxRttMs)) std::abort();
    return 0;
}

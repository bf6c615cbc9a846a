// The signalling receive path, each against a bare baseline measured in the
// same run so the ratio holds on any machine:
//   - reassembly of a stream cut as the socket delivers it: a 64 KiB chunk of
//     32-byte frames (per-frame cost) and 1 MiB frames arriving in 4 KiB chunks
//     (per-byte cost), each frame handed on directly, against a decodeFrame walk
//     over the same contiguous bytes handing each frame to the same sink, and
//     against one memcpy of the bytes. Goals: <= 1.5x the walk, <= 1.3x the copy.
//     A third stream has frames straddling every chunk, so a partial frame is
//     held back between chunks, as on a busy socket.
//   - the posted path: parse plus post through the registry, per frame.
//     Goal: < 3 us. The UI queue is drained outside the timed part.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cloudgame_client.pb.h"
#include "common/utils-win.h"
#include "input_control.pb.h"
#include "platform/main_thread_dispatcher.h"
#include "signal/frame_codec.h"
#include "signal/frame_reassembler.h"
#include "signal/message_dispatcher.h"

namespace {

namespace pb = com::velarodn::proto;
using Clock = std::chrono::steady_clock;
using vlsignal::MessageDispatcher;

constexpr uint32_t kDirectId = pb::PING;  // the one id the client handles on the loop thread

// The stream as a connection receives it.
struct Stream {
    std::string bytes;
    size_t chunkBytes;
    size_t frames;
};

// Frames of `frameBytes` each (header included), `total` bytes in all, cut into
// chunks of `chunkBytes`. Bodies are filler: the reassembler never looks inside.
Stream makeStream(size_t frameBytes, size_t total, size_t chunkBytes) {
    Stream s{{}, chunkBytes, total / frameBytes};
    s.bytes.reserve(total);
    const std::string body(frameBytes - vlsignal::kFrameHeaderBytes, '\x5a');
    for (size_t i = 0; i < s.frames; ++i) vlsignal::appendFrame(s.bytes, kDirectId, body);
    return s;
}

const Stream& smallFrames() {
    static const Stream s = makeStream(32, 64 * 1024, 64 * 1024);
    return s;
}

// Frames that straddle every chunk boundary, as reads of a busy socket cut
// them: each chunk leaves a partial frame behind for the next.
const Stream& straddlingFrames() {
    static const Stream s = makeStream(40, 40 * 26214, 64 * 1024);
    return s;
}

const Stream& largeFrames() {
    static const Stream s = makeStream(1024 * 1024, 4 * 1024 * 1024, 4 * 1024);
    return s;
}

// What a frame's handler sees; kept so the compiler cannot drop the work.
struct Tally {
    size_t frames = 0;
    size_t bodyBytes = 0;
    void add(std::string_view body) {
        ++frames;
        bodyBytes += body.size();
    }
};

// A direct registry entry that only counts: the cost measured is the
// registry's lookup and call, not a protobuf parse (proto_bench has those).
class CountingEntry : public vlsignal::IDispatcherObj {
public:
    explicit CountingEntry(Tally* tally) : m_tally(tally) {}
    bool unpackAndCall(int32_t, const char* data, size_t length) override {
        m_tally->add(std::string_view(data, length));
        return true;
    }
    bool unpackAndPost(int32_t, const char*, size_t) override { return false; }

private:
    Tally* m_tally;
};

// Two ways to hand a frame on: straight to the tally, or through the
// registry's direct table to a counting entry.
struct ToTally {
    Tally* tally;
    void operator()(uint32_t, std::string_view body) const { tally->add(body); }
};
struct ToRegistry {
    void operator()(uint32_t cmdId, std::string_view body) const { MessageDispatcher::instance().dispatch(cmdId, body); }
};

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// One pass of each way per iteration, interleaved so all three meet the same
// cache and clock state. The iteration time is the reassembler's.
template <typename Sink>
void runReassembly(benchmark::State& state, const Stream& stream, Sink sink, Tally& tally) {
    vlsignal::FrameReassembler reassembler;  // one per connection: kept across passes
    std::string copy(stream.bytes.size(), '\0');
    double reassembleSec = 0, walkSec = 0, copySec = 0;
    bool ok = true;
    for (auto _ : state) {
        auto t0 = Clock::now();
        for (size_t at = 0; at < stream.bytes.size(); at += stream.chunkBytes) {
            std::string_view chunk(stream.bytes.data() + at, std::min(stream.chunkBytes, stream.bytes.size() - at));
            ok &= reassembler.feed(chunk, sink, nullptr);
        }
        const double r = secondsSince(t0);

        t0 = Clock::now();
        std::string_view rest(stream.bytes);
        vlsignal::FrameView frame;
        size_t consumed = 0;
        while (vlsignal::decodeFrame(rest, &frame, &consumed, vlsignal::kMaxFrameBytes) == vlsignal::FrameStatus::Ok) {
            sink(frame.cmdId, frame.body);
            rest.remove_prefix(consumed);
        }
        const double w = secondsSince(t0);

        t0 = Clock::now();
        std::memcpy(copy.data(), stream.bytes.data(), stream.bytes.size());
        benchmark::ClobberMemory();
        const double c = secondsSince(t0);

        state.SetIterationTime(r);
        reassembleSec += r;
        walkSec += w;
        copySec += c;
    }
    if (!ok || tally.frames != 2 * stream.frames * state.iterations()) state.SkipWithError("frames lost");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.bytes.size()));
    state.counters["frames"] = static_cast<double>(stream.frames);
    state.counters["vs_walk"] = walkSec > 0 ? reassembleSec / walkSec : 0;
    state.counters["vs_copy"] = copySec > 0 ? reassembleSec / copySec : 0;
    state.counters["walk_us"] = walkSec * 1e6 / static_cast<double>(state.iterations());
    state.counters["copy_us"] = copySec * 1e6 / static_cast<double>(state.iterations());
}

void BM_ReassembleDirect_64KiBOf32ByteFrames(benchmark::State& state) {
    Tally tally;
    runReassembly(state, smallFrames(), ToTally{&tally}, tally);
}
BENCHMARK(BM_ReassembleDirect_64KiBOf32ByteFrames)->UseManualTime();

void BM_ReassembleDirect_1MiBFramesIn4KiBChunks(benchmark::State& state) {
    Tally tally;
    runReassembly(state, largeFrames(), ToTally{&tally}, tally);
}
BENCHMARK(BM_ReassembleDirect_1MiBFramesIn4KiBChunks)->UseManualTime();

void BM_ReassembleDirect_40ByteFramesAcross64KiBChunks(benchmark::State& state) {
    Tally tally;
    runReassembly(state, straddlingFrames(), ToTally{&tally}, tally);
}
BENCHMARK(BM_ReassembleDirect_40ByteFramesAcross64KiBChunks)->UseManualTime();

// The same through the registry: what a connection really calls per frame.
template <const Stream& (*Make)()>
void BM_ReassembleRegistry(benchmark::State& state) {
    Tally tally;
    MessageDispatcher::instance().registerDirect(kDirectId, std::make_unique<CountingEntry>(&tally));
    runReassembly(state, Make(), ToRegistry{}, tally);
    MessageDispatcher::instance().registerDirect(kDirectId, nullptr);
}
BENCHMARK_TEMPLATE(BM_ReassembleRegistry, smallFrames)->Name("BM_ReassembleRegistry_64KiBOf32ByteFrames")->UseManualTime();
BENCHMARK_TEMPLATE(BM_ReassembleRegistry, largeFrames)->Name("BM_ReassembleRegistry_1MiBFramesIn4KiBChunks")->UseManualTime();

// ---- posted path -----------------------------------------------------------

struct UiOwner {
    size_t handled = 0;
    template <typename Msg>
    bool onMessage(Msg*) {
        ++handled;
        return true;
    }
};

std::string queueEventBody() {
    pb::QueueGameEvent event;
    event.set_queuing_index(17);
    event.set_queue_type(static_cast<pb::EQueueType>(1));
    event.set_status(static_cast<pb::EUserGameStatus>(2));
    event.set_game_id(1001);
    event.set_remain_time(120000);
    event.set_uid(1234567890123);
    event.set_room_id("room-4f1c2a");
    event.set_enter_game_ts(1700000000000);
    event.set_errcode(0);
    return event.SerializeAsString();
}

// A 32x32 colour cursor: the largest message the client receives often.
std::string cursorBody() {
    pb::CloudCursorDataRes cursor;
    cursor.set_visible(1);
    cursor.set_x(640);
    cursor.set_y(360);
    cursor.set_width(32);
    cursor.set_height(32);
    cursor.set_cursor_image_data(std::string(32 * 32 * 4, '\x40'));
    cursor.set_cloud_sn(99);
    cursor.set_data_md5("0123456789abcdef0123456789abcdef");
    cursor.set_cursor_image_type("rgba");
    return cursor.SerializeAsString();
}

// Frames per timed batch: enough that the clock reads and the untimed drain
// between batches cost nothing per frame.
constexpr int kBatch = 256;

template <typename Msg>
void runPosted(benchmark::State& state, uint32_t cmdId, const std::string& body) {
    // The benchmark thread plays the UI thread: it owns the dispatcher and
    // drains it by hand.
    if (!utils::initUiMessageWindow()) {
        state.SkipWithError("no UI dispatcher");
        return;
    }
    auto& ui = vlplatform::MainThreadDispatcher::instance();
    UiOwner owner;
    auto& registry = MessageDispatcher::instance();
    registry.registerPosted(static_cast<int32_t>(cmdId),
                            std::make_unique<vlsignal::MessageUnpackMethodWraper<UiOwner, Msg>>(
                                &owner, &UiOwner::onMessage<Msg>));
    size_t expected = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        for (int i = 0; i < kBatch; ++i) registry.dispatch(cmdId, body);
        state.SetIterationTime(secondsSince(t0));
        ui.drain();
        expected += kBatch;
    }
    registry.registerPosted(static_cast<int32_t>(cmdId), nullptr);
    if (owner.handled != expected) state.SkipWithError("posted calls lost");
    state.SetItemsProcessed(static_cast<int64_t>(expected));
    state.counters["body_bytes"] = static_cast<double>(body.size());
    // Seconds per frame (shown in us by the console reporter's suffixes).
    state.counters["per_frame"] = benchmark::Counter(static_cast<double>(expected),
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_PostedQueueGameEvent(benchmark::State& state) {
    runPosted<pb::QueueGameEvent>(state, pb::PROTOCOL_QUEUE_GAME_EVENT, queueEventBody());
}
BENCHMARK(BM_PostedQueueGameEvent)->UseManualTime();

void BM_PostedCursor4KiB(benchmark::State& state) {
    runPosted<pb::CloudCursorDataRes>(state, pb::PROTOCOL_CLOUD_CURSOR_RES, cursorBody());
}
BENCHMARK(BM_PostedCursor4KiB)->UseManualTime();

}  // namespace

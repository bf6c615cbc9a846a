// Cost per message of the high-rate input path (build, serialize, inner
// frame, route envelope, outer frame) and of parsing received messages by
// command id. Target: at most 1 us median per input message.
#include <benchmark/benchmark.h>

#include <string>

#include "cloudgame_client.pb.h"
#include "input_control.pb.h"
#include "signal/frame_codec.h"
#include "signal/input_builders.h"
#include "signal/message_parser.h"

namespace {

namespace pb = com::velarodn::proto;
using namespace vlsignal;

// Built once at namespace scope, so none of the timed loops pays for constructing the string.
const std::string kPlatform = "pc";

// Times one relative mouse move from raw input to the finished outer frame. The builder's result
// is dereferenced unchecked, so the target set up here must be one for which it returns a message.
void BM_MouseToOuterFrame(benchmark::State& state) {
    MouseTarget target;
    target.relative = true;
    target.cloudWidth = 1920;
    target.cloudHeight = 1080;
    // Lives outside the loop, so passes can reuse its buffer instead of each starting from a new
    // string.
    std::string wire;
    int32_t dx = 1;
    for (auto _ : state) {
        RawMouseInput rec{0, 0, dx, -dx};
        auto msg = makeMouseEvent(rec, target);
        encodeRouteFrame(&wire, Route::Host, pb::PROTOCOL_MOUSE_EVENT, *msg, kPlatform);
        benchmark::DoNotOptimize(wire.data());
        // Cycles through 1 to 50 and never reaches 0: 1 gives 2, 50 gives 50 % 50 + 1 = 1. The
        // record carries dx and -dx, so each pass has movement on both axes.
        dx = (dx % 50) + 1;
    }
    // Read after the loop, so this is the size of the last frame, not an average over the run.
    state.counters["bytes"] = static_cast<double>(wire.size());
}
BENCHMARK(BM_MouseToOuterFrame);

void BM_KeyToOuterFrame(benchmark::State& state) {
    const LockToggles toggles{false, true, false};
    std::string wire;
    bool pressed = true;
    for (auto _ : state) {
        auto msg = makeKeyEvent(0x57, pressed, toggles);
        encodeRouteFrame(&wire, Route::Host, pb::PROTOCOL_KEYBOARD_EVENT, msg, kPlatform);
        benchmark::DoNotOptimize(wire.data());
        // Alternates press and release, starting with a press, so both kinds of event share the
        // reported time.
        pressed = !pressed;
    }
    state.counters["bytes"] = static_cast<double>(wire.size());
}
BENCHMARK(BM_KeyToOuterFrame);

void BM_GamepadToOuterFrame(benchmark::State& state) {
    GamepadState pad;
    pad.buttons = 0x1001;
    pad.thumbLX = -12000;
    pad.thumbLY = 8000;
    pad.thumbRX = 300;
    pad.thumbRY = -300;
    std::string wire;
    for (auto _ : state) {
        // The message is built and destroyed inside the loop, so both costs count here, unlike in
        // the reuse variant below.
        auto msg = makeGamePadEvent(pad, 1);
        encodeRouteFrame(&wire, Route::Host, pb::PROTOCOL_GAMEPAD_EVENT, msg, kPlatform);
        benchmark::DoNotOptimize(wire.data());
        // The sum is computed as int and then narrowed, so the stick climbs from -12000 to 32767
        // and next wraps to -32768. Input therefore differs from one pass to the next.
        pad.thumbLX = static_cast<int16_t>(pad.thumbLX + 1);
    }
    state.counters["bytes"] = static_cast<double>(wire.size());
}
BENCHMARK(BM_GamepadToOuterFrame);

// The poller keeps one message per pad and refills it.
void BM_GamepadReusedToOuterFrame(benchmark::State& state) {
    GamepadState pad;
    pad.buttons = 0x1001;
    pad.thumbLX = -12000;
    pad.thumbLY = 8000;
    // Declared outside the loop so that fillGamePadEvent refills the same object and no pass
    // constructs a new message.
    pb::GamePadEvent msg;
    std::string wire;
    for (auto _ : state) {
        fillGamePadEvent(pad, 1, &msg);
        encodeRouteFrame(&wire, Route::Host, pb::PROTOCOL_GAMEPAD_EVENT, msg, kPlatform);
        benchmark::DoNotOptimize(wire.data());
        pad.thumbLX = static_cast<int16_t>(pad.thumbLX + 1);
    }
}
BENCHMARK(BM_GamepadReusedToOuterFrame);

void BM_ParseQueueNotice(benchmark::State& state) {
    pb::QueueGameEvent ev;
    ev.set_cmdid(pb::PROTOCOL_QUEUE_GAME_EVENT);
    ev.set_queuing_index(17);
    ev.set_queue_type(pb::VIP);
    ev.set_status(pb::InQueuing);
    ev.set_game_id(1024);
    ev.set_remain_time(360);
    ev.set_uid(123456789);
    ev.set_room_id("room-3f2a9c41-8d1b");
    ev.set_enter_game_ts(1700000000000);
    ev.set_errcode(0);
    ev.set_errmsg("");
    // Serialized once before timing starts, so the loop measures parsing alone.
    const std::string body = ev.SerializeAsString();
    for (auto _ : state) {
        // The id must match the type serialized into body. The result leaves scope at the end of
        // each pass, so its destruction is timed too.
        ParsedMessage got = parseReceived(pb::PROTOCOL_QUEUE_GAME_EVENT, body);
        benchmark::DoNotOptimize(got.message.get());
    }
    // Throughput counts serialized body bytes only, without any framing.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_ParseQueueNotice);

void BM_ParseCursorImage64(benchmark::State& state) {
    pb::CloudCursorDataRes res;
    res.set_cmdid(pb::PROTOCOL_CLOUD_CURSOR_RES);
    res.set_visible(1);
    res.set_x(640);
    res.set_y(360);
    res.set_width(64);
    res.set_height(64);
    std::string pixels(64 * 64 * 4, '\0');
    // Fills the 16384 bytes with a repeating pattern: 0, 31, 62, and at i = 9, 279 wraps to 23. As
    // 31 is odd, each run of 256 bytes holds every byte value once.
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<char>(i * 31);
    res.set_cursor_image_data(pixels);
    res.set_cloud_sn(99);
    res.set_data_md5("0123456789abcdef0123456789abcdef");
    res.set_cursor_image_type("0");
    res.set_sn(5);
    res.set_spot_x(1);
    res.set_spot_y(1);
    res.set_system_int_resource(0);
    const std::string body = res.SerializeAsString();
    for (auto _ : state) {
        // The pixel data makes up nearly all of body, so this case shows how parsing scales with a
        // large bytes field.
        ParsedMessage got = parseReceived(pb::PROTOCOL_CLOUD_CURSOR_RES, body);
        benchmark::DoNotOptimize(got.message.get());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_ParseCursorImage64);

}  // namespace

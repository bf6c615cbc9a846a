// The signalling byte stream as a connection receives it: cut into chunks at
// points the input chooses, reassembled, and dispatched through the command
// registry with an entry for every id the client receives; posted handlers
// run as the UI thread would run them. The frames must be exactly those of a
// whole-stream walk, and none may follow a bad length.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

#include "cloudgame_client.pb.h"
#include "cloudgame_host.pb.h"
#include "common/utils-win.h"
#include "input_control.pb.h"
#include "media.pb.h"
#include "platform/main_thread_dispatcher.h"
#include "proxy_route_main.pb.h"
#include "signal/frame_reassembler.h"
#include "signal/message_dispatcher.h"

namespace {

namespace pb = com::velarodn::proto;
using vlsignal::MessageDispatcher;

struct Sink {
    template <typename Msg>
    bool handle(Msg* msg) {
        bytes += msg->ByteSizeLong();
        return true;
    }
    size_t bytes = 0;
};

Sink g_sink;

template <typename Msg>
void enrol(int32_t cmdId, bool direct = false) {
    auto entry = std::make_unique<vlsignal::MessageUnpackMethodWraper<Sink, Msg>>(&g_sink, &Sink::handle<Msg>);
    if (direct) {
        MessageDispatcher::instance().registerDirect(cmdId, std::move(entry));
    } else {
        MessageDispatcher::instance().registerPosted(cmdId, std::move(entry));
    }
}

void setUpOnce() {
    static const bool done = [] {
        utils::initUiMessageWindow();  // posts are drained by hand below
        enrol<pb::Ping>(pb::PING, /*direct=*/true);
        enrol<pb::LoginRes>(pb::LOGIN_RES);
        enrol<pb::CloudGameProxyChangeRes>(pb::CMD_Cloud_Game_Proxy_Change_Res);
        enrol<pb::CloudGameException>(pb::CMD_Cloud_Game_Exception);
        enrol<pb::GamePadPlugInRes>(pb::PROTOCOL_GAMEPAD_PLUGIN_RES);
        enrol<pb::GamePadUnPlugRes>(pb::PROTOCOL_GAMEPAD_UNPLUG_ONE_RES);
        enrol<pb::GamePadVibrationRes>(pb::PROTOCOL_GAMEPAD_VIBRATION_RES);
        enrol<pb::CloudCursorDataRes>(pb::PROTOCOL_CLOUD_CURSOR_RES);
        enrol<pb::KeyBoardInputStatus>(pb::PROTOCOL_QUERY_INPUT_STATUS_RES);
        enrol<pb::ChangeAvCodeRes>(pb::PROTOCOL_ENCODE_PARAMS_RES);
        enrol<pb::CloudCursorDataRes>(pb::PROTOCOL_NOTIFY_AVREADY);
        enrol<pb::CloudGameKeepAliveRes>(pb::PROTOCOL_HOST_KEEP_ALIVE_RES);
        enrol<pb::CGServerStatus>(pb::PROTOCOL_COMMAND_REQUEST_RES);
        enrol<pb::CloudExitInfo>(pb::PROTOCOL_CLOUD_EXIT_NOTIFY);
        enrol<pb::QueueGameRes>(pb::PROTOCOL_QUEUE_GAME_RES);
        enrol<pb::StartGameRes>(pb::PROTOCOL_START_GAME_RES);
        enrol<pb::StopGameRes>(pb::PROTOCOL_STOP_GAME_RES);
        enrol<pb::QueueGameEvent>(pb::PROTOCOL_QUEUE_GAME_EVENT);
        enrol<pb::QueryUserGameStatusRes>(pb::PROTOCOL_QUERY_GAME_STATUS_RES);
        enrol<pb::GameRoomEvent>(pb::PROTOCOL_GAME_ROOM_EVENT);
        enrol<pb::DequeueRes>(pb::PROTOCOL_DEQUEUE_GAME_RES);
        return true;
    }();
    (void)done;
}

struct Seen {
    uint32_t cmdId;
    std::string_view body;  // into the input
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    setUpOnce();
    if (size == 0) return 0;
    // First byte: how many chunk sizes follow (0..15); then those sizes.
    const size_t cuts = std::min<size_t>(data[0] & 0x0F, size - 1);
    std::vector<size_t> chunkSizes;
    for (size_t i = 0; i < cuts; ++i) chunkSizes.push_back(1 + data[1 + i]);
    if (chunkSizes.empty()) chunkSizes.push_back(SIZE_MAX);
    std::string_view stream(reinterpret_cast<const char*>(data) + 1 + cuts, size - 1 - cuts);

    // What a reader of the whole stream at once finds.
    std::vector<Seen> expected;
    std::string_view rest = stream;
    vlsignal::FrameView frame;
    size_t consumed = 0;
    vlsignal::FrameStatus status;
    while ((status = vlsignal::decodeFrame(rest, &frame, &consumed, vlsignal::kMaxFrameBytes)) ==
           vlsignal::FrameStatus::Ok) {
        expected.push_back({frame.cmdId, frame.body});
        rest.remove_prefix(consumed);
    }

    vlsignal::FrameReassembler reassembler;
    size_t got = 0;
    bool ok = true;
    for (size_t at = 0, i = 0; at < stream.size() && ok; ++i) {
        const size_t n = std::min(chunkSizes[i % chunkSizes.size()], stream.size() - at);
        ok = reassembler.feed(
            stream.substr(at, n),
            [&](uint32_t cmdId, std::string_view body) {
                if (got >= expected.size() || expected[got].cmdId != cmdId || expected[got].body != body) std::abort();
                ++got;
                MessageDispatcher::instance().dispatch(cmdId, body);
            },
            nullptr);
        at += n;
    }
    // Every frame of the walk arrived, and after a bad length nothing more.
    if (got != expected.size()) std::abort();
    if (!ok && status != vlsignal::FrameStatus::BadLength) std::abort();
    vlplatform::MainThreadDispatcher::instance().drain();
    return 0;
}

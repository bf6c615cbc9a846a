// Bytes from the signalling peer: a stream of frames, each parsed by its
// command id, route envelopes unwrapped, and received messages turned into the
// bus events the business layer publishes.
#include <cstdint>
#include <string_view>

#include "cloudgame_client.pb.h"
#include "cloudgame_host.pb.h"
#include "input_control.pb.h"
#include "media.pb.h"
#include "proxy_route_main.pb.h"
#include "proxy_route.pb.h"
#include "service/event_converters.h"
#include "signal/frame_codec.h"
#include "signal/message_parser.h"

namespace {

namespace pb = com::velarodn::proto;
namespace ec = event_converters;

// Every converter whose message type matches; the events are released at once.
void convert(const google::protobuf::Message& m, ec::CurrentSessionValues& session) {
    // The casts are tested one after another with no else, so a parsed type that is not listed
    // here simply falls through and publishes nothing.
    if (auto* x = dynamic_cast<const pb::QueryUserGameStatusRes*>(&m)) ec::toQueryGameStatusEvent(*x);
    if (auto* x = dynamic_cast<const pb::QueueGameRes*>(&m)) ec::toQueueResEvent(*x);
    if (auto* x = dynamic_cast<const pb::DequeueRes*>(&m)) ec::toDeQueueEvent(*x);
    if (auto* x = dynamic_cast<const pb::QueueGameEvent*>(&m)) ec::toQueueIndexEvent(*x);
    if (auto* x = dynamic_cast<const pb::StartGameRes*>(&m)) ec::toGameStartEvent(*x, session);
    if (auto* x = dynamic_cast<const pb::StopGameRes*>(&m)) ec::toGameStopedEvent(*x);
    if (auto* x = dynamic_cast<const pb::CloudCursorDataRes*>(&m)) ec::toGameCursorEvent(*x);
    if (auto* x = dynamic_cast<const pb::CGServerStatus*>(&m)) ec::toConnectedToCloudGameHostEvent(*x);
    if (auto* x = dynamic_cast<const pb::CloudGameException*>(&m)) ec::toCloudGameExceptionEvent(*x);
    if (auto* x = dynamic_cast<const pb::KeyBoardInputStatus*>(&m)) ec::toGameKeyBoardInputStatusEvent(*x);
    if (auto* x = dynamic_cast<const pb::GamePadPlugInRes*>(&m)) ec::toGamePadPluginEvent(*x);
    if (auto* x = dynamic_cast<const pb::GamePadUnPlugRes*>(&m)) ec::toGamePadUnpluginEvent(*x);
    if (auto* x = dynamic_cast<const pb::GamePadVibrationRes*>(&m)) ec::toGamePadVibrationEvent(*x);
    // Like the start answer above, this converter also takes the session, the one object shared by
    // all frames of an input, enveloped ones included.
    if (auto* x = dynamic_cast<const pb::ChangeAvCodeRes*>(&m)) ec::toChangeAvCodeEvent(*x, session);
}

// Reads the same body twice, whatever the first reading gave: once as the type its command id
// names, then as an envelope, so a body that fails the first can still yield an inner frame.
void handleFrame(const vlsignal::FrameView& frame, ec::CurrentSessionValues& session, int depth) {
    vlsignal::ParsedMessage parsed = vlsignal::parseReceived(frame.cmdId, frame.body);
    if (parsed.status == vlsignal::ParseStatus::Ok) convert(*parsed.message, session);

    // A body read as a route envelope, with the frame it carries.
    pb::ProxyRouteData envelope;
    // The frame's body is a view, not a copy, so the envelope it is unwrapped from has to outlive
    // the nested call.
    vlsignal::FrameView inner;
    // The depth test stops the recursion: a frame from the stream has depth 0 and is unwrapped,
    // its inner frame has depth 1 and is only parsed and converted.
    if (depth == 0 && vlsignal::parseBody(frame.body, &envelope) && vlsignal::unwrapRouteEnvelope(envelope, &inner))
        handleFrame(inner, session, depth + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    // Made anew for each input, so a replayed input does not depend on those run before it.
    ec::CurrentSessionValues session;
    vlsignal::FrameView frame;
    size_t consumed = 0;
    // Any status but Ok ends the input, so trailing bytes that form no whole frame are dropped.
    while (vlsignal::decodeFrame(bytes, &frame, &consumed) == vlsignal::FrameStatus::Ok) {
        handleFrame(frame, session, 0);
        bytes.remove_prefix(consumed);
    }
    return 0;
}

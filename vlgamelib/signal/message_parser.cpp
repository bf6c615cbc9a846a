/*
 * Finds the protobuf type that belongs to a command id and parses raw bytes into a fresh message
 * of that type. Received and sent commands have separate tables; parseReceived and parseSent each
 * pick one and share parseWith, which reports an unknown id apart from a malformed body. The
 * dispatcher's typed entries already know their message type, so they call parseBody directly and
 * do not consult the tables.
 */
#include "signal/message_parser.h"

#include <climits>

#include <glog/logging.h>

#include "archive.pb.h"
#include "cloudgame_client.pb.h"
#include "cloudgame_host.pb.h"
#include "cmd.pb.h"
#include "input_control.pb.h"
#include "media.pb.h"
#include "proxy_route.pb.h"
#include "proxy_route_main.pb.h"
#include "signal/cmd_names.h"

namespace vlsignal {

namespace pb = com::velarodn::proto;

// Returns the generated type's shared default instance, which the caller neither owns nor may
// modify; it serves as a template for New(). Null means the id has no entry. Registering a handler
// with the dispatcher does not add an id here, so parseReceived needs its own case for a new
// command.
const google::protobuf::Message* receivedPrototype(uint32_t cmdId) {
    switch (cmdId) {
    case pb::LOGIN_RES: return &pb::LoginRes::default_instance();
    case pb::PING: return &pb::Ping::default_instance();
    case pb::CMD_Cloud_Game_Proxy_Change_Res: return &pb::CloudGameProxyChangeRes::default_instance();
    case pb::CMD_Cloud_Game_Exception: return &pb::CloudGameException::default_instance();
    case pb::PROTOCOL_GAMEPAD_PLUGIN_RES: return &pb::GamePadPlugInRes::default_instance();
    case pb::PROTOCOL_GAMEPAD_UNPLUG_ONE_RES: return &pb::GamePadUnPlugRes::default_instance();
    case pb::PROTOCOL_GAMEPAD_VIBRATION_RES: return &pb::GamePadVibrationRes::default_instance();
    case pb::PROTOCOL_CLOUD_CURSOR_RES: return &pb::CloudCursorDataRes::default_instance();
    case pb::PROTOCOL_QUERY_INPUT_STATUS_RES: return &pb::KeyBoardInputStatus::default_instance();
    case pb::PROTOCOL_ENCODE_PARAMS_RES: return &pb::ChangeAvCodeRes::default_instance();
    // Shares its type with the cursor answer above, so the message type alone does not identify
    // the command; keep the id alongside it.
    case pb::PROTOCOL_NOTIFY_AVREADY: return &pb::CloudCursorDataRes::default_instance();
    case pb::PROTOCOL_HOST_KEEP_ALIVE_RES: return &pb::CloudGameKeepAliveRes::default_instance();
    case pb::PROTOCOL_COMMAND_REQUEST_RES: return &pb::CGServerStatus::default_instance();
    case pb::PROTOCOL_CLOUD_EXIT_NOTIFY: return &pb::CloudExitInfo::default_instance();
    case pb::PROTOCOL_QUEUE_GAME_RES: return &pb::QueueGameRes::default_instance();
    case pb::PROTOCOL_START_GAME_RES: return &pb::StartGameRes::default_instance();
    case pb::PROTOCOL_STOP_GAME_RES: return &pb::StopGameRes::default_instance();
    case pb::PROTOCOL_QUEUE_GAME_EVENT: return &pb::QueueGameEvent::default_instance();
    case pb::PROTOCOL_QUERY_GAME_STATUS_RES: return &pb::QueryUserGameStatusRes::default_instance();
    case pb::PROTOCOL_GAME_ROOM_EVENT: return &pb::GameRoomEvent::default_instance();
    case pb::PROTOCOL_DEQUEUE_GAME_RES: return &pb::DequeueRes::default_instance();
    default: return nullptr;
    }
}

const google::protobuf::Message* sentPrototype(uint32_t cmdId) {
    switch (cmdId) {
    case pb::LOGIN_REQ: return &pb::LoginReq::default_instance();
    case pb::PING: return &pb::Ping::default_instance();
    // Both routes resolve to the ProxyRouteData message itself; parsing by this table does not go
    // on to decode a command carried inside it.
    case pb::CMD_Proxy_Route_Host:
    case pb::CMD_PROYX_ROUTE_BUSSNIESS: return &pb::ProxyRouteData::default_instance();
    case pb::CMD_Cloud_Game_Proxy_Change: return &pb::CloudGameProxyChange::default_instance();
    case pb::PROTOCOL_GAMEPAD_PLUGIN: return &pb::GamePadPlugInReq::default_instance();
    case pb::PROTOCOL_GAMEPAD_UNPLUG_ONE: return &pb::GamePadUnPlugReq::default_instance();
    case pb::PROTOCOL_GAMEPAD_EVENT: return &pb::GamePadEvent::default_instance();
    case pb::PROTOCOL_MOUSE_EVENT: return &pb::MouseEvent::default_instance();
    case pb::PROTOCOL_CLOUD_CURSOR_REQ: return &pb::CloudCursorDataReq::default_instance();
    // Focus changes use the key event type too, so only the id separates them from a key press.
    case pb::PROTOCOL_KEYBOARD_EVENT:
    case pb::PROTOCOL_CLIENT_ON_FOCUS:
    case pb::PROTOCOL_CLIENT_KILL_FOCUS: return &pb::KeyEvent::default_instance();
    case pb::PROTOCOL_QUERY_INPUT_STATUS: return &pb::KeyBoardInputStatus::default_instance();
    case pb::PROTOCOL_TEXT_EVENT: return &pb::TextEvent::default_instance();
    // The stream parameters, and the body-less commands as a CloudGameAVCodec
    // holding only cmdID.
    case pb::PROTOCOL_ENCODE_PARAMS:
    case pb::PROTOCOL_FORCE_I_FRAME:
    case pb::PROTOCOL_MANUAL_SAVE_ARCHIVE:
    case pb::PROTOCOL_GAME_RESTART: return &pb::CloudGameAVCodec::default_instance();
    case pb::PROTOCOL_CHOOSE_ARCHIVE: return &pb::ChooseArchive::default_instance();
    case pb::PROTOCOL_HOST_KEEP_ALIVE: return &pb::CloudGameKeepAlive::default_instance();
    case pb::PROTOCOL_COMMAND_REQUEST: return &pb::CloudGameClientInfo::default_instance();
    case pb::PROTOCOL_QUEUE_GAME_REQ: return &pb::QueueGameReq::default_instance();
    case pb::PROTOCOL_START_GAME_REQ: return &pb::StartGameReq::default_instance();
    case pb::PROTOCOL_STOP_GAME_REQ: return &pb::StopGameReq::default_instance();
    case pb::PROTOCOL_QUERY_GAME_STATUS_REQ: return &pb::QueryUserGameStatusReq::default_instance();
    case pb::PROTOCOL_DEQUEUE_GAME_REQ: return &pb::DequeueReq::default_instance();
    default: return nullptr;
    }
}

bool parseBody(std::string_view body, google::protobuf::MessageLite* msg) {
    // ParseFromArray takes an int length, so the size is checked first: 2147483647 bytes may still
    // be parsed, while 2147483648 would not fit the cast and is refused before it. An empty body
    // is valid input for a type without required fields and leaves every field unset.
    if (body.size() > static_cast<size_t>(INT_MAX) || !msg->ParseFromArray(body.data(), static_cast<int>(body.size()))) {
        // A failed parse can leave the fields read before the error in place; clearing keeps a
        // caller from using them by mistake.
        msg->Clear();
        return false;
    }
    return true;
}

namespace {

ParsedMessage parseWith(const google::protobuf::Message* prototype, uint32_t cmdId, std::string_view body) {
    ParsedMessage result;
    // An id without a table entry is reported through the status alone, with no log line, unlike a
    // malformed body.
    if (!prototype) {
        result.status = ParseStatus::UnknownCommand;
        return result;
    }
    // New() creates an empty message of the prototype's concrete type, so the shared default
    // instance is never written to. The unique_ptr frees it on the malformed path.
    std::unique_ptr<google::protobuf::Message> msg(prototype->New());
    if (!parseBody(body, msg.get())) {
        LOG(WARNING) << "dropping malformed message cmd=" << cmdIdName(cmdId) << "(" << cmdId
                     << "), bytes=" << body.size();
        result.status = ParseStatus::Malformed;
        return result;
    }
    result.status = ParseStatus::Ok;
    // Ownership passes to the result only after a successful parse, so callers should check the
    // status before touching the message.
    result.message = std::move(msg);
    return result;
}

}  // namespace

// The direction decides the outcome: LOGIN_REQ gives UnknownCommand here, while parseSent reads it
// as a LoginReq.
ParsedMessage parseReceived(uint32_t cmdId, std::string_view body) {
    return parseWith(receivedPrototype(cmdId), cmdId, body);
}

ParsedMessage parseSent(uint32_t cmdId, std::string_view body) {
    return parseWith(sentPrototype(cmdId), cmdId, body);
}

}  // namespace vlsignal

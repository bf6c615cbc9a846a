// Parsing of message bodies, selected by the frame's command id alone.
//
// A body that does not parse (truncated, malformed, a string field that is not
// valid UTF-8) is reported as a failure and its partly decoded message is
// dropped, never handed on; the caller logs and drops the frame.
//
// Stateless; callable from any thread. Each call returns its own message.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include <google/protobuf/message.h>

namespace vlsignal {

enum class ParseStatus {
    Ok,
    UnknownCommand,  // no message type is received (or sent) under this id
    Malformed,       // the body did not parse; no message is returned
};

struct ParsedMessage {
    ParseStatus status = ParseStatus::UnknownCommand;
    std::unique_ptr<google::protobuf::Message> message;  // set only on Ok
};

// Prototype of the message the client receives under `cmdId`, or nullptr for
// an id the client does not handle. (622593, the AV-ready notice, carries a
// CloudCursorDataRes.)
const google::protobuf::Message* receivedPrototype(uint32_t cmdId);

// Prototype of the message the client sends under `cmdId` (inner id of a
// route, or a direct frame such as LOGIN_REQ, PING and the two route
// envelopes), or nullptr. Used by peers that read what the client sends.
const google::protobuf::Message* sentPrototype(uint32_t cmdId);

// Parses a body the client received. An empty body is a valid message with
// no field present.
ParsedMessage parseReceived(uint32_t cmdId, std::string_view body);

// Parses a body the client sent (for peers and tests).
ParsedMessage parseSent(uint32_t cmdId, std::string_view body);

// Parses `body` into `msg`; on failure clears `msg` and returns false, so no
// half-decoded field survives.
bool parseBody(std::string_view body, google::protobuf::MessageLite* msg);

}  // namespace vlsignal

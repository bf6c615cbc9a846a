// Command-id names for the signalling logs.
//
// Stateless; callable from any thread (the generated descriptors are built
// once, under the protobuf library's own guard).
#pragma once

#include <cstdint>
#include <string>

namespace vlsignal {

// Printed for an id that names no CMDID enumerator.
extern const std::string kUnknownCmdName;  // "UNKNOWN_CMD"

// The CMDID enumerator name of `cmdId` ("PROTOCOL_COMMAND_REQUEST_RES" for
// 9961488), or kUnknownCmdName. The reference stays valid for the program's
// life, so log lines cost no copy.
const std::string& cmdIdName(int64_t cmdId);

}  // namespace vlsignal

#include "signal/cmd_names.h"

#include <limits>

#include "cmd.pb.h"

namespace vlsignal {

const std::string kUnknownCmdName = "UNKNOWN_CMD";

const std::string& cmdIdName(int64_t cmdId) {
    // Ids arrive from frame headers as 32-bit values; anything wider names
    // nothing rather than wrapping onto a real id.
    if (cmdId < std::numeric_limits<int32_t>::min() || cmdId > std::numeric_limits<int32_t>::max()) {
        return kUnknownCmdName;
    }
    const auto* value = com::velarodn::proto::CMDID_descriptor()->FindValueByNumber(static_cast<int>(cmdId));
    return value ? value->name() : kUnknownCmdName;
}

}  // namespace vlsignal

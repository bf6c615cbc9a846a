// Bytes from a stranger on a link's control channel: the join and its
// acknowledgement. What parses must encode back to the same bytes, and the
// proof check must run on whatever fields arrived.
#include <cstdint>
#include <algorithm>
#include <cstdlib>

#include "rudp/rudp_wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    rudp::ControlMessage message;
    if (rudp::parseControl(data, size, &message) != rudp::ParseResult::Ok) return 0;
    std::vector<uint8_t> again;
    if (message.kind == rudp::ControlKind::Join) {
        const rudp::JoinRequest& join = message.join;
        const rudp::Proof expected = rudp::computeProof("fuzz-token", join.nonce, join.appId, join.channel, join.uid);
        (void)rudp::proofMatches(expected, join.proof);
        again = rudp::encodeJoin(join);
    } else {
        again = rudp::encodeJoinAck(message.ackNonce);
    }
    if (again.size() != size || !std::equal(again.begin(), again.end(), data)) std::abort();
    return 0;
}

// The signalling frame and the proxy route envelope.
//
// A frame is the command id (32-bit little-endian), the frame length
// (32-bit little-endian, counting the 8-byte header and the body), then the
// serialized message. Messages for the business server and the remote machine
// travel as one complete inner frame in the `body` of ProxyRouteData, sent
// under the route id 8199 (business) or 8198 (host); answers come back as
// plain frames.
//
// Stateless functions; callable from any thread on caller-owned data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "proxy_route.pb.h"

namespace google::protobuf {
class MessageLite;
}

namespace vlsignal {

namespace pb = com::velarodn::proto;

constexpr size_t kFrameHeaderBytes = 8;

// The two proxy routes, by the command id of their envelope and frame.
enum class Route : uint32_t {
    Host = pb::CMD_Proxy_Route_Host,            // 8198
    Business = pb::CMD_PROYX_ROUTE_BUSSNIESS,   // 8199
};

// Version text the proxy expects in every envelope.
extern const char* const kRouteVersion;  // "1.0.0"

// Appends one frame holding `body`. Returns false, appending nothing, when the
// frame length would not fit in 32 bits.
bool appendFrame(std::string& out, uint32_t cmdId, std::string_view body);

// Serializes `msg` straight into a frame appended to `out` (no intermediate
// copy). Returns false, appending nothing, when the length does not fit.
bool appendMessageFrame(std::string& out, uint32_t cmdId, const google::protobuf::MessageLite& msg);

struct FrameView {
    uint32_t cmdId = 0;
    std::string_view body;  // points into the decoded bytes
};

enum class FrameStatus {
    Ok,         // one frame decoded
    NeedMore,   // the bytes hold less than one frame so far
    BadLength,  // the length field is below the header size or above the limit: the stream is unusable
};

struct FrameHeader {
    uint32_t cmdId = 0;
    uint32_t length = 0;  // as written, unchecked
};

// The header at the front of `bytes`, which must hold at least 8 bytes.
FrameHeader readFrameHeader(std::string_view bytes);

// Largest frame the peers accept (header included).
constexpr size_t kMaxFrameBytes = 4194304;

// Reads the frame at the front of `bytes`. On Ok fills `frame` and
// `consumed` (header plus body); otherwise leaves them unchanged. A length
// above `maxFrameBytes` is refused as soon as the header is there, before any
// wait for its body. The length field only bounds a view into `bytes`: nothing
// is allocated from it.
FrameStatus decodeFrame(std::string_view bytes, FrameView* frame, size_t* consumed,
                        size_t maxFrameBytes = SIZE_MAX);

// Fills `envelope` for `route` around `innerFrame` (moved in): cmdID = route,
// request_id 0, extra 0, extra_str "", version "1.0.0", platform as given;
// the three time stamps stay absent.
void fillRouteEnvelope(pb::ProxyRouteData* envelope, Route route, std::string&& innerFrame,
                       const std::string& platform);

// The envelope for `inner` sent under `innerCmdId` on `route`. Returns false
// when the inner message is too large for a frame.
bool makeRouteEnvelope(pb::ProxyRouteData* envelope, Route route, uint32_t innerCmdId,
                       const google::protobuf::MessageLite& inner, const std::string& platform);

// The whole outer frame (route id, length, envelope) for `inner`, written
// into `out` (its old content is replaced). Returns false when too large.
bool encodeRouteFrame(std::string* out, Route route, uint32_t innerCmdId,
                      const google::protobuf::MessageLite& inner, const std::string& platform);

// The inner frame carried by `envelope`. The body must hold exactly one
// complete frame; anything else (short, padded, bad length) is refused.
// `inner` points into envelope.body().
bool unwrapRouteEnvelope(const pb::ProxyRouteData& envelope, FrameView* inner);

}  // namespace vlsignal

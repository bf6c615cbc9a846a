#include "signal/frame_codec.h"

#include <cstring>
#include <limits>
#include <utility>

#include <google/protobuf/message_lite.h>

namespace vlsignal {

const char* const kRouteVersion = "1.0.0";

namespace {

constexpr size_t kMaxBodyBytes = std::numeric_limits<uint32_t>::max() - kFrameHeaderBytes;

void putLe32(char* p, uint32_t v) {
    p[0] = static_cast<char>(v & 0xff);
    p[1] = static_cast<char>((v >> 8) & 0xff);
    p[2] = static_cast<char>((v >> 16) & 0xff);
    p[3] = static_cast<char>((v >> 24) & 0xff);
}

// Writes the 8-byte header of a frame whose body is `bodySize` bytes (the
// caller has checked it against kMaxBodyBytes) and returns where the body goes.
char* putFrameHeader(char* p, uint32_t cmdId, size_t bodySize) {
    putLe32(p, cmdId);
    putLe32(p + 4, static_cast<uint32_t>(bodySize + kFrameHeaderBytes));
    return p + kFrameHeaderBytes;
}

uint32_t getLe32(const char* p) {
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    return static_cast<uint32_t>(u[0]) | (static_cast<uint32_t>(u[1]) << 8) |
           (static_cast<uint32_t>(u[2]) << 16) | (static_cast<uint32_t>(u[3]) << 24);
}

}  // namespace

bool appendFrame(std::string& out, uint32_t cmdId, std::string_view body) {
    if (body.size() > kMaxBodyBytes) return false;
    const size_t start = out.size();
    out.resize(start + kFrameHeaderBytes);
    putFrameHeader(&out[start], cmdId, body.size());
    out.append(body.data(), body.size());
    return true;
}

bool appendMessageFrame(std::string& out, uint32_t cmdId, const google::protobuf::MessageLite& msg) {
    const size_t size = msg.ByteSizeLong();
    if (size > kMaxBodyBytes) return false;
    const size_t start = out.size();
    out.resize(start + kFrameHeaderBytes + size);
    char* body = putFrameHeader(&out[start], cmdId, size);
    // ByteSizeLong above cached the sizes this call relies on.
    msg.SerializeWithCachedSizesToArray(reinterpret_cast<uint8_t*>(body));
    return true;
}

FrameStatus decodeFrame(std::string_view bytes, FrameView* frame, size_t* consumed) {
    if (bytes.size() < kFrameHeaderBytes) return FrameStatus::NeedMore;
    const uint32_t length = getLe32(bytes.data() + 4);
    if (length < kFrameHeaderBytes) return FrameStatus::BadLength;
    if (bytes.size() < length) return FrameStatus::NeedMore;
    frame->cmdId = getLe32(bytes.data());
    frame->body = bytes.substr(kFrameHeaderBytes, length - kFrameHeaderBytes);
    *consumed = length;
    return FrameStatus::Ok;
}

void fillRouteEnvelope(pb::ProxyRouteData* envelope, Route route, std::string&& innerFrame,
                       const std::string& platform) {
    envelope->set_body(std::move(innerFrame));
    envelope->set_extra_str(std::string());
    envelope->set_request_id(0);
    envelope->set_extra(0);
    envelope->set_platform(platform);
    envelope->set_version(kRouteVersion);
    envelope->set_cmdid(static_cast<pb::CMDID>(route));
}

bool makeRouteEnvelope(pb::ProxyRouteData* envelope, Route route, uint32_t innerCmdId,
                       const google::protobuf::MessageLite& inner, const std::string& platform) {
    std::string innerFrame;
    if (!appendMessageFrame(innerFrame, innerCmdId, inner)) return false;
    fillRouteEnvelope(envelope, route, std::move(innerFrame), platform);
    return true;
}

namespace {

size_t varintSize(uint64_t v) {
    size_t n = 1;
    while (v >= 0x80) {
        v >>= 7;
        ++n;
    }
    return n;
}

char* putVarint(char* p, uint64_t v) {
    while (v >= 0x80) {
        *p++ = static_cast<char>((v & 0x7f) | 0x80);
        v >>= 7;
    }
    *p++ = static_cast<char>(v);
    return p;
}

char* putBytes(char* p, const char* data, size_t size) {
    std::memcpy(p, data, size);
    return p + size;
}

// Wire tags of the ProxyRouteData fields the client writes.
constexpr char kTagCmdId = 0x08;      // 1, varint
constexpr char kTagRequestId = 0x10;  // 2, varint
constexpr char kTagBody = 0x32;       // 6, length-delimited
constexpr char kTagExtra = 0x38;      // 7, varint
constexpr char kTagExtraStr = 0x42;   // 8, length-delimited
constexpr char kTagVersion = 0x4A;    // 9, length-delimited
constexpr char kTagPlatform = 0x52;   // 10, length-delimited

}  // namespace

// The high-rate input path: writes the envelope's bytes directly around the
// inner frame, in field-number order exactly as the generated ProxyRouteData
// serializes them, so a send costs one buffer and no envelope object. The
// tests hold it byte-equal to the generated encoding.
bool encodeRouteFrame(std::string* out, Route route, uint32_t innerCmdId,
                      const google::protobuf::MessageLite& inner, const std::string& platform) {
    const size_t innerSize = inner.ByteSizeLong();
    if (innerSize > kMaxBodyBytes) return false;
    const size_t innerFrameSize = innerSize + kFrameHeaderBytes;
    const size_t versionSize = std::strlen(kRouteVersion);
    const uint32_t routeId = static_cast<uint32_t>(route);
    const size_t envelopeSize = 1 + varintSize(routeId) + 2 + 1 + varintSize(innerFrameSize) + innerFrameSize +
                                2 + 2 + 1 + varintSize(versionSize) + versionSize + 1 +
                                varintSize(platform.size()) + platform.size();
    if (envelopeSize > kMaxBodyBytes) return false;

    out->resize(kFrameHeaderBytes + envelopeSize);
    char* p = putFrameHeader(&(*out)[0], routeId, envelopeSize);

    *p++ = kTagCmdId;
    p = putVarint(p, routeId);
    *p++ = kTagRequestId;
    *p++ = 0;
    *p++ = kTagBody;
    p = putVarint(p, innerFrameSize);
    p = putFrameHeader(p, innerCmdId, innerSize);
    p = reinterpret_cast<char*>(inner.SerializeWithCachedSizesToArray(reinterpret_cast<uint8_t*>(p)));
    *p++ = kTagExtra;
    *p++ = 0;
    *p++ = kTagExtraStr;
    *p++ = 0;
    *p++ = kTagVersion;
    p = putVarint(p, versionSize);
    p = putBytes(p, kRouteVersion, versionSize);
    *p++ = kTagPlatform;
    p = putVarint(p, platform.size());
    putBytes(p, platform.data(), platform.size());
    return true;
}

bool unwrapRouteEnvelope(const pb::ProxyRouteData& envelope, FrameView* inner) {
    const std::string& body = envelope.body();
    FrameView frame;
    size_t consumed = 0;
    if (decodeFrame(body, &frame, &consumed) != FrameStatus::Ok || consumed != body.size()) return false;
    *inner = frame;
    return true;
}

}  // namespace vlsignal

/*
 * Builds and reads length-prefixed frames, and nests one frame inside another through the
 * ProxyRouteData envelope. Sending has two paths to the same bytes: makeRouteEnvelope fills a
 * generated message object for the caller to serialize, while encodeRouteFrame writes the outer
 * header, envelope and inner frame into one buffer by hand. Reading goes through decodeFrame,
 * which unwrapRouteEnvelope applies again to the envelope's body. Decoded bodies are views, so the
 * source bytes must outlive them. The functions share no mutable state, but a change to the
 * envelope's fields has to be made in both sending paths.
 */
#include "signal/frame_codec.h"

#include <cstring>
#include <limits>
#include <utility>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/message_lite.h>

namespace vlsignal {

const char* const kRouteVersion = "1.0.0";

namespace {

// The length field counts the header too, so the largest body is 4294967295 - 8 = 4294967287
// bytes.
constexpr size_t kMaxBodyBytes = std::numeric_limits<uint32_t>::max() - kFrameHeaderBytes;

using google::protobuf::io::CodedInputStream;
using google::protobuf::io::CodedOutputStream;

uint8_t* bytesAt(char* p) {
    return reinterpret_cast<uint8_t*>(p);
}

// Writes the 8-byte header of a frame whose body is `bodySize` bytes (the
// caller has checked it against kMaxBodyBytes) and returns where the body goes.
uint8_t* putFrameHeader(uint8_t* p, uint32_t cmdId, size_t bodySize) {
    // Command id first, then the length including the header: a 5-byte body is written with length
    // 13.
    p = CodedOutputStream::WriteLittleEndian32ToArray(cmdId, p);
    return CodedOutputStream::WriteLittleEndian32ToArray(static_cast<uint32_t>(bodySize + kFrameHeaderBytes), p);
}

// Needs four readable bytes at `p`. Reading through protobuf makes the result independent of
// alignment and host byte order.
uint32_t getLe32(const char* p) {
    uint32_t v = 0;
    CodedInputStream::ReadLittleEndian32FromArray(reinterpret_cast<const uint8_t*>(p), &v);
    return v;
}

}  // namespace

// `body` must not point into `out`: the resize may move the string's storage before the body is
// copied.
bool appendFrame(std::string& out, uint32_t cmdId, std::string_view body) {
    if (body.size() > kMaxBodyBytes) return false;
    const size_t start = out.size();
    out.resize(start + kFrameHeaderBytes);
    putFrameHeader(bytesAt(&out[start]), cmdId, body.size());
    out.append(body.data(), body.size());
    return true;
}

bool appendMessageFrame(std::string& out, uint32_t cmdId, const google::protobuf::MessageLite& msg) {
    // The size is taken and checked before `out` is touched. `msg` must not change from here until
    // it is serialized, because the cached sizes would no longer match.
    const size_t size = msg.ByteSizeLong();
    if (size > kMaxBodyBytes) return false;
    const size_t start = out.size();
    out.resize(start + kFrameHeaderBytes + size);
    uint8_t* body = putFrameHeader(bytesAt(&out[start]), cmdId, size);
    // ByteSizeLong above cached the sizes this call relies on.
    msg.SerializeWithCachedSizesToArray(body);
    return true;
}

FrameHeader readFrameHeader(std::string_view bytes) {
    return {getLe32(bytes.data()), getLe32(bytes.data() + 4)};
}

FrameStatus decodeFrame(std::string_view bytes, FrameView* frame, size_t* consumed, size_t maxFrameBytes) {
    if (bytes.size() < kFrameHeaderBytes) return FrameStatus::NeedMore;
    const uint32_t length = getLe32(bytes.data() + 4);
    // The lower bound keeps the subtraction below from wrapping. A length of exactly 8 is a valid
    // frame with an empty body.
    if (length < kFrameHeaderBytes || length > maxFrameBytes) return FrameStatus::BadLength;
    if (bytes.size() < length) return FrameStatus::NeedMore;
    frame->cmdId = getLe32(bytes.data());
    // With length 13 and 20 bytes at hand, the body is the 5 bytes from offset 8, and the 7 bytes
    // after the frame stay for the next call.
    frame->body = bytes.substr(kFrameHeaderBytes, length - kFrameHeaderBytes);
    *consumed = length;
    return FrameStatus::Ok;
}

void fillRouteEnvelope(pb::ProxyRouteData* envelope, Route route, std::string&& innerFrame,
                       const std::string& platform) {
    envelope->set_body(std::move(innerFrame));
    // Setting an empty or zero value still marks the field present, so it is serialized;
    // encodeRouteFrame writes the same empty and zero fields by hand.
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
    // The inner frame is built first, so a failure leaves `envelope` as it was.
    if (!appendMessageFrame(innerFrame, innerCmdId, inner)) return false;
    fillRouteEnvelope(envelope, route, std::move(innerFrame), platform);
    return true;
}

namespace {

uint8_t* putBytes(uint8_t* p, const char* data, size_t size) {
    std::memcpy(p, data, size);
    return p + size;
}

// Wire tags of the ProxyRouteData fields the client writes.
constexpr uint8_t kTagCmdId = 0x08;      // 1, varint
constexpr uint8_t kTagRequestId = 0x10;  // 2, varint
// A tag is the field number times 8 plus the wire type: 6 * 8 + 2 = 0x32. Field numbers up to 15
// fit in one byte.
constexpr uint8_t kTagBody = 0x32;       // 6, length-delimited
constexpr uint8_t kTagExtra = 0x38;      // 7, varint
constexpr uint8_t kTagExtraStr = 0x42;   // 8, length-delimited
constexpr uint8_t kTagVersion = 0x4A;    // 9, length-delimited
constexpr uint8_t kTagPlatform = 0x52;   // 10, length-delimited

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
    // Each tag takes one byte.
    const size_t envelopeSize = 1 + CodedOutputStream::VarintSize64(routeId) +                      // cmdID
                                2 +                                                                 // request_id 0
                                1 + CodedOutputStream::VarintSize64(innerFrameSize) + innerFrameSize +  // body
                                2 + 2 +                                                             // extra 0, extra_str ""
                                1 + CodedOutputStream::VarintSize64(versionSize) + versionSize +    // version
                                1 + CodedOutputStream::VarintSize64(platform.size()) + platform.size();  // platform
    // For route 8199 (a two-byte varint), a 10-byte inner message and a 3-character platform, the
    // terms are 3 + 2 + 20 + 4 + 7 + 5 = 41, so the whole frame takes 49 bytes. `out` is still
    // untouched here.
    if (envelopeSize > kMaxBodyBytes) return false;

    // The buffer gets its final size once and the writes below do not check bounds. A field added
    // or changed below must be counted in envelopeSize as well.
    out->resize(kFrameHeaderBytes + envelopeSize);
    uint8_t* p = putFrameHeader(bytesAt(&(*out)[0]), routeId, envelopeSize);

    *p++ = kTagCmdId;
    p = CodedOutputStream::WriteVarint64ToArray(routeId, p);
    *p++ = kTagRequestId;
    *p++ = 0;
    *p++ = kTagBody;
    p = CodedOutputStream::WriteVarint64ToArray(innerFrameSize, p);
    p = putFrameHeader(p, innerCmdId, innerSize);
    p = inner.SerializeWithCachedSizesToArray(p);
    *p++ = kTagExtra;
    *p++ = 0;
    *p++ = kTagExtraStr;
    *p++ = 0;
    *p++ = kTagVersion;
    p = CodedOutputStream::WriteVarint64ToArray(versionSize, p);
    p = putBytes(p, kRouteVersion, versionSize);
    *p++ = kTagPlatform;
    p = CodedOutputStream::WriteVarint64ToArray(platform.size(), p);
    putBytes(p, platform.data(), platform.size());
    return true;
}

bool unwrapRouteEnvelope(const pb::ProxyRouteData& envelope, FrameView* inner) {
    const std::string& body = envelope.body();
    FrameView frame;
    size_t consumed = 0;
    // No limit is passed, so the body's own size is the only bound. Comparing `consumed` with that
    // size refuses bytes left after the frame.
    if (decodeFrame(body, &frame, &consumed) != FrameStatus::Ok || consumed != body.size()) return false;
    *inner = frame;
    return true;
}

}  // namespace vlsignal

#include "player/media_session_records.h"

#include <cstring>

namespace vlplayer {

namespace {

constexpr size_t kMaxText = 0xFFFF;

class Writer {
public:
    explicit Writer(MediaRecordBytes& out) : m_out(out) {}
    void boolean(bool v) { m_out.push_back(v ? 1 : 0); }
    void u16(uint16_t v) { fixed(v, 2); }
    void u32(uint32_t v) { fixed(v, 4); }
    void u64(uint64_t v) { fixed(v, 8); }
    void text(const std::string& s) {
        u16(uint16_t(s.size()));
        m_out.insert(m_out.end(), s.begin(), s.end());
    }

private:
    void fixed(uint64_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) m_out.push_back(uint8_t(v >> (8 * i)));
    }
    MediaRecordBytes& m_out;
};

uint32_t readU32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

MediaRecordBytes encodeEngineConfig(bool enableLog) { return {uint8_t(enableLog ? 1 : 0)}; }

MediaRecordBytes encodeAudioPlayerEvent(bool callbackDecodeData, bool renderAudioData, bool directDecode) {
    MediaRecordBytes out;
    Writer w(out);
    w.boolean(callbackDecodeData);
    w.boolean(renderAudioData);
    w.boolean(directDecode);
    return out;
}

bool encodeJoinRequest(const JoinRequestFields& f, MediaRecordBytes* out) {
    // The library marks a record with an over-long text broken and never acts
    // on it; refusing here gives the caller a line instead of a silent no-join.
    if (f.server.size() > kMaxText || f.channel.size() > kMaxText || f.token.size() > kMaxText) return false;
    MediaRecordBytes bytes;
    Writer w(bytes);
    w.u32(1);  // audio enabled
    w.u32(1);  // video enabled
    for (int i = 0; i < 5; ++i) w.u32(0);  // audio upload configuration
    // Video upload configuration: width, height, min/max/real bitrate, codec,
    // fps, mirror, then key-frame interval 3 and mode 2.
    for (int i = 0; i < 8; ++i) w.u32(0);
    w.u32(3);
    w.u32(2);
    w.text(f.server);
    w.u32(1);  // link option
    w.u32(0);  // relay list: empty
    w.u64(f.appId);
    w.u64(f.uid);
    w.text(f.channel);
    w.text(f.token);
    *out = std::move(bytes);
    return true;
}

int32_t readFrameRateControl(const uint8_t* data, size_t length) {
    if (!data || length < 4) return 0;
    return int32_t(readU32(data));
}

uint32_t readLinkStatusResult(const uint8_t* data, size_t length) {
    if (!data || length < 4) return 0;
    return readU32(data);
}

std::map<uint32_t, uint32_t> readAvailableBands(const uint8_t* data, size_t length) {
    std::map<uint32_t, uint32_t> bands;
    if (!data || length < 4) return bands;
    const uint32_t count = readU32(data);
    size_t at = 4;
    for (uint32_t i = 0; i < count && length - at >= 8; ++i, at += 8) bands[readU32(data + at)] = readU32(data + at + 4);
    return bands;
}

}  // namespace vlplayer

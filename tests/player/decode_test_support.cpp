/*
 * Gives decoder tests chosen hardware answers, a render device without a node, and byte-level
 * helpers for packets and frames. InjectedCaps replaces process-wide capability sources when built
 * and clears them when destroyed, so two alive at once would disturb each other.
 */
#include "decode_test_support.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
}

namespace decodetest {

namespace caps = video_decode_caps;

// The answers are atomic so set() can change them while another thread asks.
struct InjectedCaps::Probes : caps::IDecodeProbeProvider {
    std::atomic<bool> nvdec{false};
    std::atomic<uint16_t> word{0};
    bool nvdecHevc444Supported() override { return nvdec; }
    uint16_t hevcDecodeCaps(const void*) override { return word; }
};

InjectedCaps::InjectedCaps(bool nvdec444, uint16_t word, bool setting) : m_probes(std::make_shared<Probes>()) {
    // Drops session state and recorded failures left by an earlier test before the new answers go
    // in.
    caps::resetSessionCapabilities();
    caps::takeRuntimeFailures();
    caps::setDecodeProbeProvider(m_probes);
    set(nvdec444, word, setting);
}

InjectedCaps::~InjectedCaps() {
    caps::setDecodeProbeProvider(nullptr);
    caps::setTrueColorSettingSource(nullptr);
    caps::resetSessionCapabilities();
    caps::takeRuntimeFailures();
}

void InjectedCaps::set(bool nvdec444, uint16_t word, bool setting) {
    m_probes->nvdec = nvdec444;
    m_probes->word = word;
    // The setting is captured by value because the source outlives this call.
    caps::setTrueColorSettingSource([setting] { return setting; });
}

vlplayer::RenderDevice renderDeviceWithoutNode() {
    static int display;  // stands in for the renderer's EGLDisplay; never dereferenced
    vlplayer::RenderDevice d;
    d.eglDisplay = &display;
    return d;
}

vlplayer::DecoderConfig cpuConfig(int codecId, bool withDevice) {
    vlplayer::DecoderConfig c;
    c.codecId = codecId;
    if (withDevice) c.renderDevice = renderDeviceWithoutNode();
    return c;
}

std::vector<Bytes> nalUnits(const Bytes& p) {
    std::vector<size_t> starts;
    for (size_t i = 0; i + 3 <= p.size(); ++i) {
        if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1) {
            starts.push_back(i + 3);
            // Together with the loop's own step this moves past the whole start code.
            i += 2;
        }
    }
    std::vector<Bytes> out;
    for (size_t k = 0; k < starts.size(); ++k) {
        // Zeros before the next start code are dropped, since they may belong to its 4-byte form.
        // In 00 00 01 65 AA 00 00 00 01 41 the first unit ends at 6, then is trimmed to 5, leaving
        // 65 AA. The last unit keeps its trailing zeros.
        size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : p.size();
        while (k + 1 < starts.size() && end > starts[k] && p[end - 1] == 0) --end;
        Bytes u{0, 0, 0, 1};
        u.insert(u.end(), p.begin() + starts[k], p.begin() + end);
        out.push_back(std::move(u));
    }
    return out;
}

Bytes join(const std::vector<Bytes>& units) {
    Bytes out;
    for (const auto& u : units) out.insert(out.end(), u.begin(), u.end());
    return out;
}

Bytes pictureBytes(const AVFrame* f) {
    const auto fmt = static_cast<AVPixelFormat>(f->format);
    const int n = av_image_get_buffer_size(fmt, f->width, f->height, 1);
    // An invalid format or size gives an empty result.
    Bytes out(n > 0 ? size_t(n) : 0);
    if (n > 0)
        av_image_copy_to_buffer(out.data(), n, f->data, f->linesize, fmt, f->width, f->height, 1);
    return out;
}

}  // namespace decodetest

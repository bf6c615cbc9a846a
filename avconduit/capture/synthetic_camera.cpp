/*
 * Plays a camera from one fixed picture, with frames timed by the media clock and faults on
 * request. The backend's open records the attempt, checks device and size, decides under a lock
 * whether this open is refused or its device will go wrong, and builds the source. The source
 * prepares its frame bytes once, and each wait then works out from the time since opening whether
 * a new frame is due. Clock and sleep both go through the replaceable seams, so a test can run it
 * without real waiting.
 */
#include "avconduit/capture/synthetic_camera.h"

#include <libyuv.h>

#include <algorithm>

#include "avconduit/capture/capture_timing.h"
#include "avconduit/common/media_clock.h"

namespace RVMediaLibrary {

namespace {

class SyntheticSource : public ICameraSource {
public:
    SyntheticSource(const std::vector<uint8_t>& bgr, int width, int height, int offeredFps,
                    bool native, int failAfterFrames, int freezeAfterFrames)
        : m_width(width), m_height(height), m_fps(std::max(1, offeredFps)), m_native(native),
          m_start(MediaClock::monotonicMs()), m_failAfter(failAfterFrames),
          m_freezeAfter(freezeAfterFrames) {
        if (!native) {
            // Non-native frames go out bottom row first, while the picture is kept top row first.
            m_frame = SyntheticCameraBackend::rowsReversed(bgr, width, height);
            return;
        }
        const int cw = (width + 1) / 2, ch = (height + 1) / 2;
        m_frame.resize(size_t(width) * height + size_t(2) * cw * ch);
        uint8_t* y = m_frame.data();
        uint8_t* u = y + size_t(width) * height;
        uint8_t* v = u + size_t(cw) * ch;
        // libyuv's RGB24 is B, G, R in memory, so the picture goes in without swapping channels.
        libyuv::RGB24ToI420(bgr.data(), width * 3, y, width, u, cw, v, cw, width, height);
    }

    Wait waitFrame(std::vector<uint8_t>& out, int timeoutMs) override {
        // A negative limit switches the fault off, and 0 fails the first wait before any frame.
        // Failing is tested ahead of freezing, so it wins once both limits are reached.
        if (m_failAfter >= 0 && m_delivered >= m_failAfter) return Wait::Failed;
        if (m_freezeAfter >= 0 && m_delivered >= m_freezeAfter) {
            // Uses up the whole timeout as a silent device would, which also moves a test clock
            // that advances only on sleep.
            CaptureTiming::sleepMs(uint32_t(std::max(0, timeoutMs)));
            return Wait::Timeout;
        }
        // The first pass takes a frame already due or sleeps; the second looks once more after the
        // sleep and doesn't sleep again, so one call waits at most one timeout.
        for (int pass = 0; pass < 2; ++pass) {
            const uint64_t now = MediaClock::monotonicMs();
            // Number of the newest frame due by now. At 30 fps, 100 ms after opening, it is 3; if
            // m_next was 1, frames 1 and 2 are skipped and m_next becomes 4.
            const uint64_t newest = (now - m_start) * uint64_t(m_fps) / 1000;
            if (newest >= m_next) {
                m_next = newest + 1;
                // Counts frames handed out, not those skipped, so the fault limits don't depend on
                // how often the caller waits.
                m_delivered += 1;
                out = m_frame;
                return Wait::Frame;
            }
            if (pass == 1) break;
            // Rounded up to agree with the division above: frame 1 at 30 fps is due at 34 ms,
            // since at 33 ms newest is still 0 and a wake-up then would find nothing. As newest is
            // below m_next here, due lies after now and the subtraction can't wrap.
            const uint64_t due = m_start + (m_next * 1000 + uint64_t(m_fps) - 1) / uint64_t(m_fps);
            const uint64_t wait = std::min<uint64_t>(due - now, uint64_t(std::max(0, timeoutMs)));
            CaptureTiming::sleepMs(uint32_t(wait));
        }
        return Wait::Timeout;
    }
    int width() const override { return m_width; }
    int height() const override { return m_height; }
    int format() const override { return m_native ? 0 : 4; }
    uint32_t fourcc() const override { return m_native ? libyuv::FOURCC_I420 : libyuv::FOURCC_24BG; }

private:
    const int m_width;
    const int m_height;
    const int m_fps;
    const bool m_native;
    const uint64_t m_start;
    const int m_failAfter;
    const int m_freezeAfter;
    int m_delivered = 0;
    uint64_t m_next = 0;
    std::vector<uint8_t> m_frame;
};

}  // namespace

SyntheticCameraBackend::SyntheticCameraBackend(SyntheticCameraSettings settings)
    : m_settings(std::move(settings)) {}

std::vector<std::string> SyntheticCameraBackend::listDevices(size_t maxDevices) {
    std::vector<std::string> names = m_settings.names;
    if (names.size() > maxDevices) names.resize(maxDevices);
    return names;
}

std::unique_ptr<ICameraSource> SyntheticCameraBackend::open(int index, const std::string& name,
                                                            int width, int height, int fps,
                                                            bool native, std::string* error) {
    (void)fps;
    // Recorded before any check, so refused opens count too, and the size kept is the one asked
    // for, not the one the settings put in its place.
    m_opens++;
    m_lastWidth = width;
    m_lastHeight = height;
    {
        std::lock_guard<std::mutex> lock(m_faultLock);
        m_openTimesMs.push_back(MediaClock::monotonicMs());
    }
    if (index < 0 || size_t(index) >= m_settings.names.size() ||
        m_settings.names[size_t(index)] != name) {
        if (error) *error = "no such synthetic camera";
        return nullptr;
    }
    if (m_settings.failOpen) {
        if (error) *error = "synthetic camera refuses to open";
        return nullptr;
    }
    const int w = m_settings.width > 0 ? m_settings.width : width;
    const int h = m_settings.height > 0 ? m_settings.height : height;
    // Checked after the settings have replaced the requested size, so both sources of a size are
    // bounded; the largest picture is 8192 * 8192 * 3 = 201,326,592 bytes.
    if (w <= 0 || h <= 0 || w > 8192 || h > 8192) {
        if (error) *error = "bad synthetic size";
        return nullptr;
    }
    // The row reversal and the I420 conversion read w * h * 3 bytes, so a shorter picture would be
    // read past its end.
    if (!m_settings.picture.empty() && m_settings.picture.size() != size_t(w) * h * 3) {
        if (error) *error = "synthetic picture does not match its size";
        return nullptr;
    }
    bool goesWrong = false;
    {
        std::lock_guard<std::mutex> lock(m_faultLock);
        const bool faulty = m_settings.failAfterFrames >= 0 || m_settings.freezeAfterFrames >= 0;
        // Refusals start only after a device has opened. With refusedReopens at 2, the first open
        // succeeds, the second and third are refused and the fourth succeeds; the counter isn't
        // reset, so later opens aren't refused again.
        if (faulty && m_devicesOpened > 0 && m_reopensRefused < m_settings.refusedReopens) {
            m_reopensRefused += 1;
            if (error) *error = "synthetic camera not back yet";
            return nullptr;
        }
        // Decided under the same lock that raises m_devicesOpened, so two opens at once can't both
        // count as the first. Devices not meant to go wrong get limits of -1 below.
        goesWrong = m_devicesOpened == 0 || m_settings.faultEveryOpen;
        m_devicesOpened += 1;
    }
    const std::vector<uint8_t> bgr =
        m_settings.picture.empty() ? picture(w, h) : m_settings.picture;
    return std::make_unique<SyntheticSource>(bgr, w, h, m_settings.offeredFps, native,
                                             goesWrong ? m_settings.failAfterFrames : -1,
                                             goesWrong ? m_settings.freezeAfterFrames : -1);
}

std::vector<uint64_t> SyntheticCameraBackend::openTimesMs() const {
    // The copy is made under the lock, as an open on another thread may be growing the vector.
    std::lock_guard<std::mutex> lock(m_faultLock);
    return m_openTimesMs;
}

std::vector<uint8_t> SyntheticCameraBackend::rowsReversed(const std::vector<uint8_t>& bgr,
                                                          int width, int height) {
    const size_t row = size_t(width) * 3;
    std::vector<uint8_t> out(bgr.size());
    for (int y = 0; y < height; ++y) {
        // Row 0 lands in row height - 1: for 480 rows, 0 goes to 479 and 479 to 0. Doing it twice
        // restores the picture.
        std::copy_n(bgr.begin() + std::ptrdiff_t(row * size_t(y)), row,
                    out.begin() + std::ptrdiff_t(row * size_t(height - 1 - y)));
    }
    return out;
}

std::vector<uint8_t> SyntheticCameraBackend::picture(int width, int height) {
    std::vector<uint8_t> bgr(size_t(width) * height * 3);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // Halves round down, so odd sizes give the extra column or row to the right and
            // bottom: a width of 5 has 2 columns on the left and 3 on the right.
            const bool right = x >= width / 2, bottom = y >= height / 2;
            uint8_t b = 0, g = 0, r = 0;
            if (!right && !bottom) r = 255;
            if (right && !bottom) g = 255;
            if (!right && bottom) b = 255;
            if (right && bottom) b = g = r = 255;
            uint8_t* p = &bgr[(size_t(y) * width + x) * 3];
            p[0] = b;
            p[1] = g;
            p[2] = r;
        }
    }
    return bgr;
}

}  // namespace RVMediaLibrary

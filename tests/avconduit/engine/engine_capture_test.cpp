// The exports that reach the transfer manager's capture side on a real
// engine: camera start and stop over the synthetic camera (a name is looked
// up among the listed devices, never opened as a path), event 10001's MP4
// recording, and the raw-video push's arguments as the encoder receives them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "avconduit/capture/camera_source.h"
#include "avconduit/capture/synthetic_camera.h"
#include "avconduit/engine/engine_handle.h"
#include "avconduit/include/media_engine.h"
#include "avconduit/manager/av_trans_mgr.h"
#include "avconduit/mediasox/pack.h"
#include "avconduit/records/media_config_records.h"
#include "engine_test_support.h"
#include "keelbase/test_helpers.h"

using namespace RVMediaLibrary;
using namespace std::chrono_literals;

namespace {

using enginetest::Engine;
using enginetest::u8;

struct Cameras {
    explicit Cameras(std::vector<std::string> names) : backend(settings(std::move(names))) {
        setCameraBackendForTest(&backend);
    }
    ~Cameras() { setCameraBackendForTest(nullptr); }
    static SyntheticCameraSettings settings(std::vector<std::string> names) {
        SyntheticCameraSettings s;
        s.names = std::move(names);
        return s;
    }
    SyntheticCameraBackend backend;
};

// What reached a video channel: the sizes of each delivery.
struct Seen {
    std::mutex mutex;
    std::vector<std::pair<int, int>> sizes;
    std::vector<int> formats;
    size_t count() {
        std::lock_guard<std::mutex> lock(mutex);
        return sizes.size();
    }
    void add(int w, int h, int format) {
        std::lock_guard<std::mutex> lock(mutex);
        sizes.emplace_back(w, h);
        formats.push_back(format);
    }
    bool waitFor(size_t n, std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (count() < n) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }
};

int onCaptureSeen(const uint8_t*, int, int width, int height, int format, void* user) {
    static_cast<Seen*>(user)->add(width, height, format);
    return 0;
}

int onEncodedSeen(const uint8_t*, int, int width, int height, int frameType, void* user) {
    static_cast<Seen*>(user)->add(width, height, frameType);
    return 0;
}

TEST(EngineCameraTest, StartsByListedNameOnlyAndStops) {
    Cameras cameras({"Cam A"});
    Engine e;
    Seen seen;
    media_engine_subscribe_capture_video(e.h, onCaptureSeen, &seen);

    media_engine_start_camera_capture(e.h, "Cam A", 64, 48, 30);
    EXPECT_TRUE(e.mgr().hasCameraCapture());
    EXPECT_EQ(cameras.backend.opens(), 1);
    EXPECT_EQ(cameras.backend.lastOpenWidth(), 64);
    EXPECT_EQ(cameras.backend.lastOpenHeight(), 48);
    media_engine_stop_camera_capture(e.h);
    EXPECT_FALSE(e.mgr().hasCameraCapture());

    // Names that are not in the list - a device path among them - open nothing.
    for (const char* name : {"/dev/video0", "../Cam A", "Cam", ""}) {
        media_engine_start_camera_capture(e.h, name, 64, 48, 30);
        media_engine_stop_camera_capture(e.h);
    }
    EXPECT_EQ(cameras.backend.opens(), 1);

    // The configured start over the capture engine: packed CaptureConfig,
    // six u32 (64 x 48 at 30 fps, crop mode).
    std::string config;
    for (uint32_t v : {64u, 48u, 30u, 0u, 0u, 0u}) {
        for (int i = 0; i < 4; ++i) config.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    }
    media_engine_start_camera_capture_with_config(e.h, "/dev/video0", u8(config), static_cast<int>(config.size()));
    EXPECT_EQ(cameras.backend.opens(), 1) << "a path is not a listed name";
    // The configured capture delivers I420, which reaches channel 52 as ABGR.
    media_engine_start_camera_capture_with_config(e.h, "Cam A", u8(config), static_cast<int>(config.size()));
    ASSERT_TRUE(seen.waitFor(3, 10s));
    EXPECT_EQ(cameras.backend.opens(), 2);
    {
        std::lock_guard<std::mutex> lock(seen.mutex);
        EXPECT_EQ(seen.sizes.front(), std::make_pair(64, 48));
        EXPECT_EQ(seen.formats.front(), 1) << "ABGR";
    }
    media_engine_stop_camera_capture(e.h);
    EXPECT_FALSE(e.mgr().hasCameraCapture());

    // Null handles are tolerated.
    media_engine_start_camera_capture(nullptr, "Cam A", 64, 48, 30);
    media_engine_start_camera_capture_with_config(nullptr, "Cam A", u8(config), static_cast<int>(config.size()));
    media_engine_stop_camera_capture(nullptr);
}

// The recording goes to the current directory: the test runs in its own.
class InTempDirectory {
public:
    InTempDirectory() {
        char buf[4096];
        if (::getcwd(buf, sizeof buf)) m_saved = buf;
        char pattern[] = "/tmp/engine_capture_XXXXXX";
        const char* made = ::mkdtemp(pattern);
        if (made) m_dir = made;
        EXPECT_FALSE(m_dir.empty());
        EXPECT_EQ(::chdir(m_dir.c_str()), 0);
    }
    ~InTempDirectory() {
        if (!m_saved.empty()) {
            EXPECT_EQ(::chdir(m_saved.c_str()), 0);
        }
        ::unlink((m_dir + "/" + AVTransMgr::kRecordingFile).c_str());
        ::rmdir(m_dir.c_str());
    }

private:
    std::string m_saved;
    std::string m_dir;
};

TEST(EngineRecordingTest, Event10001SwitchesTheManagersRecording) {
    InTempDirectory here;
    Engine e;
    const uint8_t on[] = {1};
    const uint8_t off[] = {0};
    EXPECT_EQ(media_engine_send_event(e.h, 10001, on, 1), 1);
    EXPECT_TRUE(e.mgr().recording());
    struct stat st {};
    EXPECT_EQ(::stat(AVTransMgr::kRecordingFile, &st), 0);
    EXPECT_EQ(media_engine_send_event(e.h, 10001, nullptr, 0), 0) << "empty: refused, recording kept";
    EXPECT_TRUE(e.mgr().recording());
    EXPECT_EQ(media_engine_send_event(e.h, 10001, off, 1), 1);
    EXPECT_FALSE(e.mgr().recording());
}

// A session that reaches nobody still runs the encoder: the raw input's
// frames come back encoded on channel 50.
std::string encodingJoinPayload() {
    MIEUploadConfig config;
    config.video.encodeWidth = 64;
    config.video.encodeHeight = 48;
    config.video.fps = 25;
    config.transfer.clientMode = 1;
    config.transfer.server = "127.0.0.1:9";
    config.transfer.channel = "room";
    BlockBuffer buffer;
    Pack p(buffer);
    config.marshal(p);
    return std::string(p.data(), p.size());
}

TEST(EngineRawVideoTest, FormatStaysTheFormatAndTheLastIntIsTheRotation) {
    struct Case {
        const char* name;
        int extra;  // the rotation
        std::pair<int, int> encoded;
    };
    const Case cases[] = {{"upright", 0, {64, 48}}, {"quarter turn", 90, {48, 64}}, {"half turn", 180, {64, 48}}};
    const std::vector<uint8_t> i420(64 * 48 * 3 / 2, 100);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Engine e;
        Seen seen;
        media_engine_subscribe_encoded_video(e.h, onEncodedSeen, &seen);
        const std::string join = encodingJoinPayload();
        ASSERT_EQ(media_engine_send_event(e.h, 103, u8(join), static_cast<int>(join.size())), 1);
        kbtest::RecordingLogger logger;
        uint64_t ts = 1000;
        const auto end = std::chrono::steady_clock::now() + 20s;
        while (seen.count() < 2 && std::chrono::steady_clock::now() < end) {
            // Format 2 is I420; a swapped mapping would make it the rotation
            // and refuse the rotation as a pixel format.
            EXPECT_EQ(media_engine_push_raw_video(e.h, i420.data(), static_cast<int>(i420.size()), 64, 48, 2, ts,
                                                  c.extra),
                      0);
            ts += 40;
            std::this_thread::sleep_for(40ms);
        }
        ASSERT_GE(seen.count(), 2u);
        EXPECT_FALSE(logger.contains("unknown pixel format"));
        EXPECT_TRUE(logger.contains("restartEncoderIfNeed new: 64*48 " + std::to_string(c.extra)));
        std::lock_guard<std::mutex> lock(seen.mutex);
        for (const auto& size : seen.sizes) EXPECT_EQ(size, c.encoded);
    }
}

}  // namespace

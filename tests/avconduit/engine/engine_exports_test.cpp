// The stand-alone exports: the camera list over the capture enumeration, the
// media base time and the decode configuration.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "avconduit/capture/synthetic_camera.h"
#include "avconduit/common/app_proxy.h"
#include "avconduit/engine/decode_config.h"
#include "avconduit/include/media_engine.h"
#include "media_test_support.h"

using namespace RVMediaLibrary;

namespace {

constexpr unsigned char kTooSmall = 255;

struct CameraListCase {
    const char* name;
    std::vector<std::string> cameras;
    int size;
    unsigned char result;
    const char* text;  // the list when result is 1
};

class CameraListTest : public ::testing::TestWithParam<CameraListCase> {};

TEST_P(CameraListTest, FitsWhenPositionPlusLengthPlusOneIsAtMostSize) {
    const CameraListCase& c = GetParam();
    SyntheticCameraSettings settings;
    settings.names = c.cameras;
    SyntheticCameraBackend backend(settings);
    setCameraBackendForTest(&backend);
    // Exactly `size` bytes on the heap, so ASan sees any write past them.
    std::vector<char> buffer(static_cast<size_t>(c.size > 0 ? c.size : 0), '#');
    const unsigned char result =
        static_cast<unsigned char>(media_engine_camera_list(c.size > 0 ? buffer.data() : nullptr, c.size));
    setCameraBackendForTest(nullptr);
    EXPECT_EQ(result, c.result);
    if (c.result == 1) {
        EXPECT_STREQ(buffer.data(), c.text);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CameraListTest,
    ::testing::Values(CameraListCase{"NoCamera", {}, 1, 1, ""},
                      CameraListCase{"TwoFitExactly", {"A", "BC"}, 5, 1, "A;BC"},
                      CameraListCase{"TwoOneByteShort", {"A", "BC"}, 4, kTooSmall, nullptr},
                      CameraListCase{"OneCameraSizeOne", {"Cam"}, 1, kTooSmall, nullptr},
                      CameraListCase{"OneCameraExact", {"Cam"}, 4, 1, "Cam"},
                      // Not even the terminator fits: nothing is written.
                      CameraListCase{"NoCameraSizeZero", {}, 0, kTooSmall, nullptr}),
    [](const ::testing::TestParamInfo<CameraListCase>& info) { return std::string(info.param.name); });

TEST(EngineExportsTest, MediaBaseTimeIsAppProxys) {
    avtest::FakeMediaClock clock(1700000000000ull, 1000);
    AppProxy::instance().reset();
    EXPECT_EQ(media_engine_get_media_base_time(), 1700000000000ull);
    clock.setWall(1700000005000ull);
    EXPECT_EQ(media_engine_get_media_base_time(), 1700000000000ull);
    AppProxy::instance().reset();
    EXPECT_EQ(media_engine_get_media_base_time(), 1700000005000ull);
    AppProxy::instance().reset();
}

// One record for the process: the handle is not looked at, and engines
// coming and going neither reset nor fork it.
TEST(EngineExportsTest, DecodeConfigIsProcessWide) {
    MediaEngineHandle first = media_engine_create(nullptr, 0);
    media_engine_set_decode_config(first, 3, true);
    media_engine_destroy(first);
    MediaEngineHandle second = media_engine_create(nullptr, 0);
    EXPECT_EQ(decodeConfig().value.load(), 3) << "a new engine kept the earlier engine's setting";
    EXPECT_TRUE(decodeConfig().flag.load());
    media_engine_set_decode_config(nullptr, 7, false);
    EXPECT_EQ(decodeConfig().value.load(), 7) << "a call without a handle writes the same record";
    EXPECT_FALSE(decodeConfig().flag.load());
    media_engine_set_decode_config(second, 0, false);
    media_engine_destroy(second);
    EXPECT_EQ(decodeConfig().value.load(), 0);
}

}  // namespace

// The decoders' table of libavcodec and libswscale: the libraries this build
// compiled against open and bind, and a missing library or function is
// reported by name instead of leaving a null entry to crash on.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "player/ffmpeg_api.h"

namespace {

using vlplayer::FfmpegCodecApi;
using vlplayer::FfmpegLibraryNames;

TEST(FfmpegCodecApiTest, OpensTheBuiltLibrariesOrNamesWhatIsMissing) {
    const FfmpegLibraryNames built = vlplayer::builtFfmpegLibraryNames();
    struct Case {
        const char* name;
        FfmpegLibraryNames names;
        const char* error;  // null: opens
    };
    const Case cases[] = {
        {"the built sonames", built, nullptr},
        {"another major version of libavcodec", {"libavcodec.so.1", built.swscale}, "cannot load libavcodec.so.1"},
        {"another major version of libswscale", {built.avcodec, "libswscale.so.1"}, "cannot load libswscale.so.1"},
        {"a library without libavcodec's functions", {built.swscale, built.swscale},
         "has no avcodec_find_decoder"},
        {"a library without libswscale's functions", {built.avcodec, built.avcodec}, "has no sws_getCachedContext"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        const std::optional<FfmpegCodecApi> api = vlplayer::openFfmpegCodecApi(c.names, &error);
        if (c.error) {
            EXPECT_FALSE(api);
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
            continue;
        }
        ASSERT_TRUE(api) << error;
        // The bound functions work: a decoder and a scaler of the real libraries.
        const AVCodec* h264 = api->avcodec_find_decoder(AV_CODEC_ID_H264);
        ASSERT_NE(h264, nullptr);
        EXPECT_EQ(api->avcodec_find_decoder_by_name("hevc"), api->avcodec_find_decoder(AV_CODEC_ID_HEVC));
        AVCodecContext* context = api->avcodec_alloc_context3(h264);
        ASSERT_NE(context, nullptr);
        EXPECT_EQ(api->avcodec_open2(context, h264, nullptr), 0);
        api->avcodec_free_context(&context);
        EXPECT_EQ(context, nullptr);
        SwsContext* scaler = api->sws_getCachedContext(nullptr, 64, 64, AV_PIX_FMT_YUV420P, 32, 32, AV_PIX_FMT_NV12,
                                                       SWS_BILINEAR, nullptr, nullptr, nullptr);
        EXPECT_NE(scaler, nullptr);
        api->sws_freeContext(scaler);
    }
}

TEST(FfmpegCodecApiTest, TheProcessTableLoadsOnceFromAnyThread) {
    std::vector<const FfmpegCodecApi*> seen(8, nullptr);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&seen, i] { seen[i] = vlplayer::ffmpegCodecApi(); });
    for (auto& thread : threads) thread.join();
    ASSERT_NE(seen[0], nullptr);
    for (const FfmpegCodecApi* api : seen) EXPECT_EQ(api, seen[0]);
}

}  // namespace

// The session's decode switches and the requested-stream record.
#include "common/video_decode_caps.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace {

using namespace video_decode_caps;

// Exercises decode state that is held for the whole process behind free functions: the mask of
// disabled capabilities, the software-only flag, the requested stream and a replaceable probe
// provider. Because that state outlives a single case, the fixture resets it before and after each
// one and also takes out the provider. The cases change the state, read it back and, where logging
// matters, count the lines captured meanwhile.
class VideoDecodeCapsTest : public ::testing::Test {
protected:
    void SetUp() override { resetSessionCapabilities(); }
    void TearDown() override {
        setDecodeProbeProvider(nullptr);
        resetSessionCapabilities();
    }
};

TEST_F(VideoDecodeCapsTest, DisablingLogsOncePerSessionAndResetReportsThePreviousMask) {
    vltest::LogCapture log;
    disableSessionCapability(SessionCapability::Yuv444, "true-color failed 3 times within 10s");
    // A repeat with another reason stays silent, so the first reason is the one on record and the
    // count for this capability remains 1.
    disableSessionCapability(SessionCapability::Yuv444, "again");
    disableSessionCapability(SessionCapability::HevcHw, nullptr);
    EXPECT_EQ(log.count("[VIDEO_DEC][CAPS] session capability disabled cap=Yuv444 reason=true-color failed 3 times "
                        "within 10s"),
              1u);
    EXPECT_EQ(log.count("cap=Yuv444"), 1u);
    EXPECT_EQ(log.count("[VIDEO_DEC][CAPS] session capability disabled cap=HevcHw reason=?"), 1u);
    EXPECT_TRUE(isSessionCapabilityDisabled(SessionCapability::Yuv444));
    EXPECT_TRUE(isSessionCapabilityDisabled(SessionCapability::HevcHw));
    EXPECT_FALSE(isSessionCapabilityDisabled(SessionCapability::NvdecYuv444));
    // Two disabled capabilities fill the two lowest bits, 0x1 | 0x2 = 0x3.
    EXPECT_EQ(sessionDisabledCaps(), 0x3u);

    resetSessionCapabilities();
    EXPECT_EQ(log.count("[VIDEO_DEC][CAPS] session capabilities reset, prev_disabled_mask=0x3"), 1u);
    EXPECT_EQ(sessionDisabledCaps(), 0u);
    // The capture still holds the earlier line, so a fresh log after the reset takes the count
    // from 1 to 2.
    disableSessionCapability(SessionCapability::Yuv444, "x");
    EXPECT_EQ(log.count("cap=Yuv444"), 2u);
    EXPECT_STREQ(sessionCapabilityName(static_cast<SessionCapability>(7)), "?");
}

TEST_F(VideoDecodeCapsTest, SoftDecodeOnlyLogsOnlyWhenItChangesAndResetClearsIt) {
    vltest::LogCapture log;
    setSessionSoftDecodeOnly(true);
    setSessionSoftDecodeOnly(true);
    EXPECT_TRUE(isSessionSoftDecodeOnly());
    setSessionSoftDecodeOnly(false);
    EXPECT_EQ(log.count("[VIDEO_DEC][CAPS] session soft_decode_only=1"), 1u);
    EXPECT_EQ(log.count("[VIDEO_DEC][CAPS] session soft_decode_only=0"), 1u);
    // Switched on again so that the reset has something to clear.
    setSessionSoftDecodeOnly(true);
    resetSessionCapabilities();
    EXPECT_FALSE(isSessionSoftDecodeOnly());
}

TEST_F(VideoDecodeCapsTest, RequestedStreamIsRecordedAndClearedByTheReset) {
    EXPECT_EQ(requestedStreamCodec().requested, false);
    EXPECT_EQ(requestedStreamCodec().codec, -1);
    setRequestedStreamCodec(1, 5);
    auto r = requestedStreamCodec();
    EXPECT_TRUE(r.requested);
    EXPECT_EQ(r.codec, 1);
    EXPECT_EQ(r.encodeType, 5);
    resetSessionCapabilities();
    r = requestedStreamCodec();
    EXPECT_FALSE(r.requested);
    EXPECT_EQ(r.codec, -1);
    EXPECT_EQ(r.encodeType, -1);
}

TEST_F(VideoDecodeCapsTest, ProbesComeFromTheInstalledProviderAndAnswerNoneWithout) {
    struct Probes : IDecodeProbeProvider {
        // Starts as a non-null marker, never dereferenced, so a null found later proves the probe
        // was really called with null.
        const void* asked = reinterpret_cast<const void*>(1);
        bool nvdecHevc444Supported() override { return true; }
        uint16_t hevcDecodeCaps(const void* device) override {
            asked = device;
            return kHevcMainCap | kHevc444Cap;
        }
    };
    EXPECT_FALSE(isNvdecHevc444Supported());
    EXPECT_EQ(getD3d11HevcDecodeCaps(), 0);
    auto probes = std::make_shared<Probes>();
    setDecodeProbeProvider(probes);
    EXPECT_TRUE(isNvdecHevc444Supported());
    EXPECT_EQ(getD3d11HevcDecodeCaps(), 0x101);
    EXPECT_EQ(probes->asked, nullptr);
    // The local pointer still keeps the provider alive, so the false answer below comes from its
    // removal.
    setDecodeProbeProvider(nullptr);
    EXPECT_FALSE(isNvdecHevc444Supported());
}

}  // namespace

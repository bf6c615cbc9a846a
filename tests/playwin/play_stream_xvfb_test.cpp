// The play window with the real media session and the stand-in media host:
// Play's handlers, join and start-up key frames, the fallback request when
// the first frame is held back, and the stop, hide, close and teardown order.
#include <gtest/gtest.h>

#include <csignal>

#include "decode_fixture.h"
#include "decode_test_support.h"
#include "form/gameprogresswidget.h"
#include "player/rtc_client.h"
#include "playwin_fixture.h"
#include "standin/annexb_frames.h"
#include "support/media_host_process.h"
#include "support/subprocess.h"
#include "support/temp_data_dir.h"

namespace playtest {
namespace {

using namespace std::chrono_literals;

using vltest::MediaHost;

class PlayStreamTest : public PlayWindowTest {
protected:
    // The small H.264 fixture as a file the host streams.
    std::string streamFile(const decodetest::FixtureSpec& spec) {
        const auto& fx = decodetest::fixture(spec);
        const decodetest::Bytes stream = decodetest::join(fx.packets);
        const std::string file = m_dir.file(spec.name + ".h264");
        vltest::writeFile(file, std::string(stream.begin(), stream.end()));
        return file;
    }
    std::unique_ptr<MediaHost> startHost(std::vector<std::string> extra) {
        std::vector<std::string> args = {"--file=" + streamFile(decodetest::h264Small()), "--codec=h264",
                                         "--fps=30", "--width=320", "--height=180", "--appid=100",
                                         "--uid=4242", "--channel=room-7", "--token=tok-secret"};
        args.insert(args.end(), extra.begin(), extra.end());
        auto host = std::make_unique<MediaHost>(args);
        EXPECT_NE(host->port(), 0) << host->output();
        setMediaServer("127.0.0.1:" + std::to_string(host->port()));
        return host;
    }
    vltest::TempDir m_dir{"vlplaystream"};
};

TEST_F(PlayStreamTest, PlayJoinsAndTheHeldBackFirstFrameGetsOneFallback) {
    // The first frame is held back 1.5 s: the fallback fires once, at the
    // window's delay (150 ms here; 1200 ms in the product).
    auto host = startHost({"--stall-at=0", "--stall-ms=1500"});
    auto w = createdWindow();
    const size_t force0 = countCommand(kForceI);
    w->updateProgress(5, "x");
    w->Play("room-7", 4242, "tok-secret");
    EXPECT_TRUE(log.contains("Play: RTC listener refreshed before Init"));
    EXPECT_TRUE(log.contains("Play: RTC listener refreshed after Init"));
    EXPECT_TRUE(log.contains("[VIDEO_DEC][STARTUP] send ForceI once reason=rtc_init"));
    EXPECT_EQ(log.count("[VIDEO_DEC][STARTUP] send ForceI once"), 1u);
    EXPECT_FALSE(log.contains("tok-secret"));  // the token's length only
    EXPECT_TRUE(log.contains("token length:10"));
    EXPECT_EQ(w->progressWidget()->progressValue(), 60);
    ASSERT_TRUE(waitCommand(kForceI, force0 + 2, 3000));  // rtc_init, then the fallback
    EXPECT_TRUE(log.contains("no presented frame yet, fallback ForceI after RTC init (1200ms)"));
    EXPECT_TRUE(host->waitFor("HOST EVENT", 20s)) << host->output();
    ASSERT_TRUE(vltest::pumpUntil([&] { return !w->awaitingFirstFrame(); }, 20000)) << host->output();
    vltest::pumpFor(300);
    EXPECT_EQ(countCommand(kForceI), force0 + 2);  // none after the frame
    EXPECT_FALSE(w->progressWidget()->isVisible());

    // Stop, then Play again on the same window.
    w->Stop();
    EXPECT_EQ(w->rtcClient(), nullptr);
    EXPECT_FALSE(w->playing());
    w->Play("room-7", 4242, "tok-secret");
    EXPECT_NE(w->rtcClient(), nullptr);
    EXPECT_EQ(log.count("[VIDEO_DEC][STARTUP] send ForceI once reason=rtc_init"), 2u);
    w->stopStreamKeepWindow();
    EXPECT_NE(w->rtcClient(), nullptr);  // kept
    EXPECT_TRUE(w->isVisible());
    w->HideWin();
    EXPECT_FALSE(w->isVisible());
}

TEST_F(PlayStreamTest, HostCorruptPacketAndSizeChange) {
    const std::string large = streamFile(decodetest::h264Large());
    auto host = startHost({"--corrupt-at=12", "--then-file=" + large, "--then-width=640", "--then-height=360"});
    auto w = createdWindow();
    w->Play("room-7", 4242, "tok-secret");
    ASSERT_TRUE(vltest::pumpUntil([&] { return !w->awaitingFirstFrame(); }, 20000)) << host->output();
    ASSERT_TRUE(host->waitFor("HOST CORRUPT 12", 20s)) << host->output();
    // The broken packet: one key-frame request, no rebuild of the window's decoder.
    ASSERT_TRUE(vltest::pumpUntil([&] { return log.contains("AVERROR_INVALIDDATA (bad bitstream), doForceIFrame only"); },
                                  10000));
    ASSERT_TRUE(vltest::pumpUntil([&] { return w->decodedWidth() == 640; }, 20000)) << host->output();
    vltest::pumpFor(100);
    EXPECT_EQ(log.count("AVERROR_INVALIDDATA (bad bitstream), doForceIFrame only"), 1u);
    EXPECT_FALSE(log.contains("[VIDEO_DEC] Attempting to recover decoder..."));
    // The size change: one warning; the ratios follow the new size.
    EXPECT_EQ(log.count("[VIDEO_DEC] Decoded frame resolution changed 320x180 -> 640x360"), 1u);
    EXPECT_EQ(w->decodedHeight(), 360);
    EXPECT_GT(w->cxRatio(), 0.0f);
    w->Stop();
}

TEST_F(PlayStreamTest, StartupKeyFrameWindow) {
    setMediaServer("127.0.0.1:9");  // no host: the join stays pending
    // The fallback request after a start with no picture has its own case;
    // here its timer must not fire while the case counts requests (150 ms
    // passed before the count on a loaded sanitizer build).
    services.fallbackForceIDelay = std::chrono::hours(1);
    auto w = createdWindow();
    const size_t force0 = countCommand(kForceI);
    // Before Play: deferred until the media session is ready.
    w->requestForceI("early");
    EXPECT_TRUE(log.contains("[VIDEO_DEC][STARTUP] defer ForceI until RTC ready reason=early has_rtc=1 rtc_ready=0"));
    w->Play("room-7", 4242, "tok-secret");
    EXPECT_EQ(log.count("[VIDEO_DEC][STARTUP] send ForceI once reason=rtc_init"), 1u);
    // During start-up, after it went out: only the skip line.
    w->requestForceI("codec_ack");
    EXPECT_TRUE(log.contains("[VIDEO_DEC][STARTUP] skip ForceI already sent reason=codec_ack"));
    ASSERT_TRUE(waitCommand(kForceI, force0 + 1));
    vltest::pumpFor(50);
    EXPECT_EQ(countCommand(kForceI), force0 + 1);
    // The first presented frame ends start-up; later requests go out at once.
    w->onVideoPresentMetrics(vlplayer::VideoPresentMetrics{});
    EXPECT_FALSE(w->forceIWindowOpen());
    advanceMs(6000);
    w->requestForceI("late");
    EXPECT_TRUE(log.contains("[VIDEO_DEC] ForceI immediate reason=late"));
    EXPECT_TRUE(waitCommand(kForceI, force0 + 2));
    w->Stop();
}

TEST_F(PlayStreamTest, NoFallbackAfterStop) {
    auto host = startHost({"--stall-at=0", "--stall-ms=3000"});
    auto w = createdWindow();
    const size_t force0 = countCommand(kForceI);
    w->Play("room-7", 4242, "tok-secret");
    w->Stop();
    vltest::pumpFor(400);
    EXPECT_EQ(countCommand(kForceI), force0 + 1);  // rtc_init only
    EXPECT_FALSE(log.contains("fallback ForceI after RTC init"));
}

TEST_F(PlayStreamTest, DestroyingAPlayingWindowStopsTheStreamFirst) {
    auto host = startHost({});
    auto w = createdWindow();
    w->Play("room-7", 4242, "tok-secret");
    ASSERT_TRUE(vltest::pumpUntil([&] { return !w->awaitingFirstFrame(); }, 20000)) << host->output();
    w.reset();
    const auto lines = log.lines();
    size_t release = 0, freed = 0, cleaned = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (release == 0 && lines[i].find("RTCClient::Release") != std::string::npos) release = i + 1;
        if (lines[i].find("Decoder manager cleaned up") != std::string::npos) cleaned = i + 1;
        if (lines[i].find("Video render freed") != std::string::npos) freed = i + 1;
    }
    ASSERT_NE(release, 0u);
    EXPECT_LT(release, cleaned);
    EXPECT_LT(cleaned, freed);
}

TEST_F(PlayStreamTest, CloseStopsAndTellsTheListener) {
    auto host = startHost({});
    auto w = createdWindow();
    w->Play("room-7", 4242, "tok-secret");
    w->Close();
    EXPECT_EQ(lister.closed.load(), 1);
    EXPECT_FALSE(w->playing());
    EXPECT_EQ(w->rtcClient(), nullptr);
    vltest::pumpFor(50);
    EXPECT_FALSE(w->isVisible());
    // A window never created closes the same way.
    auto fresh = makeWindow();
    CountingLister l;
    fresh->setGamePlayerWndLister(&l);
    fresh->Close();
    EXPECT_EQ(l.closed.load(), 1);
}

}  // namespace
}  // namespace playtest

// The stream a start brings, as the client asks the remote machine for it
// over signalling: its codec choice and its key-frame request reach the
// room's host, which starts its stream on that request, in that codec.
#include "e2e/e2e_fixture.h"
#include "form/gamedisplaywidget.h"
#include "player/game_play_manager.h"

namespace e2etest {
namespace {

class StreamRequestTest : public E2eTest {};

// A host started in HEVC for a client that decodes H.264 (it asks for H.264
// here): the host streams H.264 from its first frame, started on the
// client's key-frame request rather than after its wait for one ran out, and
// the window shows the colour bars, not a black picture.
TEST_F(StreamRequestTest, HostStartedInHevcStreamsTheAskedH264FromTheClientsKeyFrameRequest) {
    ASSERT_EQ(standinCommand("media-host start-codec h265"), "ok media-host start-codec h265");
    // Later tests get hosts as before, whatever happens here.
    struct StartCodecBack {
        ~StartCodecBack() { standinCommand("media-host start-codec h264"); }
    } back;
    const size_t mark = eventMark();
    startGame();
    ASSERT_TRUE(waitStatus(GamePlayManager::GAME_STATUS_LOCAL_GAME_STARTED)) << eventsText(mark);
    std::string started;
    ASSERT_TRUE(waitHostEvent(mark, "media-host started", kWaitMs, &started)) << eventsText(mark);
    EXPECT_EQ(field(started, "codec"), "h265") << started;
    ASSERT_TRUE(waitPictures()) << eventsText(mark);

    EXPECT_TRUE(waitHostEvent(mark, "media-host command codec h264")) << eventsText(mark);
    EXPECT_TRUE(waitHostEvent(mark, "media-host command keyframe")) << eventsText(mark);
    std::string streamStart;
    ASSERT_TRUE(waitHostEvent(mark, "media-host start", kWaitMs, &streamStart)) << eventsText(mark);
    EXPECT_EQ(streamStart, "media-host start request") << eventsText(mark);
    EXPECT_EQ(eventsSince(mark, "media-host codec"), std::vector<std::string>{"media-host codec h264 0"})
        << eventsText(mark);
    GameDisplayWidget* w = window();
    ASSERT_NE(w, nullptr);
    expectPictures(*w, "a host started in HEVC");
}

}  // namespace
}  // namespace e2etest

// The screen-capture attachment point with a test backend: the gains and flag
// a backend would read, the broken-payload rule, and the once-per-handle
// start.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "avconduit/engine/engine_handle.h"
#include "avconduit/engine/screen_capture_mgr.h"
#include "avconduit/include/media_engine.h"
#include "avconduit/records/media_config_records.h"
#include "keelbase/test_helpers.h"

using namespace RVMediaLibrary;

namespace {

// The counter lives outside the object because the manager owns the backend and drops it on stop,
// so a count kept inside could not be read afterwards.
struct TestBackend : IScreenCaptureBackend {
    explicit TestBackend(int* stops) : m_stops(stops) {}
    void stop() override { ++*m_stops; }
    int* m_stops;
};

// Marshals a record into the bytes HandleMediaEvent parses. The result is copied out with an
// explicit size, since the bytes may include zeros and the buffer ends with this function.
std::string encode(const Marshallable& record) {
    BlockBuffer buffer;
    Pack pack(buffer);
    record.marshal(pack);
    return std::string(pack.data(), pack.size());
}

std::string adjust(uint32_t volume) {
    AudioAdjustEvent event;
    event.value = volume;
    return encode(event);
}

// The logger is declared first, so it exists before the manager is built and outlives it. The
// constructor body runs after all member initializers, so the backend pointer set there is not
// reset to null.
class ScreenCaptureMgrTest : public ::testing::Test {
protected:
    ScreenCaptureMgrTest() {
        auto backend = std::make_unique<TestBackend>(&stops);
        // Takes the raw pointer before the move empties the local, which shadows the member of the
        // same name. The pointer only observes and must not be read after stopScreenCapture.
        this->backend = backend.get();
        manager.attachBackend(std::move(backend));
    }
    int send(int type, const std::string& payload) {
        return manager.HandleMediaEvent(type, payload.data(), static_cast<int>(payload.size()));
    }

    kbtest::RecordingLogger logger;
    MediaProcessor processor;
    ScreenCaptureMgr manager{&processor, &processor};
    TestBackend* backend = nullptr;
    int stops = 0;
};

TEST_F(ScreenCaptureMgrTest, GainsAreVolumeOverHundredAtMostFour) {
    struct Case {
        int type;
        uint32_t volume;
        float mic, subMix;
    };
    // Rows share one backend and run in order, so each also checks that the other gain is
    // untouched: mic is 0 in the 1013 rows because the last 1006 row left it there. 250 / 100
    // gives 2.5, 1000 / 100 gives 10 and is cut to 4, and 400 lands exactly on the limit.
    // 0xFFFFFFFF must count as a huge unsigned volume, not as -1.
    const std::vector<Case> cases = {
        {1006, 250, 2.5f, 1.0f},   {1006, 1000, 4.0f, 1.0f}, {1006, 400, 4.0f, 1.0f},
        {1006, 0, 0.0f, 1.0f},     {1013, 50, 0.0f, 0.5f},   {1013, 0xFFFFFFFFu, 0.0f, 4.0f},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(send(c.type, adjust(c.volume)), 0);
        EXPECT_FLOAT_EQ(backend->micGain.load(), c.mic) << c.type << " " << c.volume;
        EXPECT_FLOAT_EQ(backend->subMixGain.load(), c.subMix) << c.type << " " << c.volume;
    }
    AudioEnableEvent enable;
    enable.enable = true;
    send(1005, encode(enable));
    EXPECT_TRUE(backend->captureSubMix.load());
    EXPECT_TRUE(logger.contains("ScreenCaptureMgr HandleMediaEvent event_type: 1013"));
}

TEST_F(ScreenCaptureMgrTest, ShortPayloadsLogTheUnmarshalErrorAndChangeNothing) {
    struct Case {
        int type;
        std::string payload;
    };
    // The length 4 is passed explicitly because the literal holds zero bytes and would otherwise
    // end after the first one. The 1006 row keeps only the first 7 bytes of a valid record, and
    // the 1013 row is empty.
    const std::vector<Case> cases = {
        {1005, std::string("\x01\x00\x00\x00", 4)},
        {1006, adjust(250).substr(0, 7)},
        {1013, std::string()},
    };
    for (const Case& c : cases) {
        // A broken payload returns 0 just like a good one, so only the log and the unchanged
        // backend values show the failure.
        EXPECT_EQ(send(c.type, c.payload), 0);
        EXPECT_TRUE(logger.contains("unmarshal ERROR in func RVMediaLibrary::ScreenCaptureMgr::HandleMediaEvent, type " +
                                    std::to_string(c.type)))
            << c.type;
    }
    // A negative length must also be turned away with 0 and leave the gains alone. The values
    // checked below are the backend's initial ones: flag off, both gains 1.0.
    EXPECT_EQ(manager.HandleMediaEvent(1006, "x", -1), 0);
    EXPECT_FALSE(backend->captureSubMix.load());
    EXPECT_FLOAT_EQ(backend->micGain.load(), 1.0f);
    EXPECT_FLOAT_EQ(backend->subMixGain.load(), 1.0f);
}

TEST(ScreenCaptureMgrNoBackendTest, EventsAreParsedAndLoggedOnly) {
    kbtest::RecordingLogger logger;
    {
        // The inner scope destroys the manager before the log is checked, which is what makes the
        // destructor's line available.
        ScreenCaptureMgr manager(nullptr, nullptr);
        const std::string volume = adjust(250);
        EXPECT_EQ(manager.HandleMediaEvent(1006, volume.data(), static_cast<int>(volume.size())), 0);
        EXPECT_EQ(manager.HandleMediaEvent(1005, "\x01", 1), 0);  // still parsed: error line
        manager.stopScreenCapture();                               // without a backend: logs only
        EXPECT_FALSE(manager.onCaptureData(nullptr, 0, 0, 0, 0));
        manager.onScreenCaptureVideo(nullptr, 1, 2, 3, 4);
    }
    EXPECT_TRUE(logger.contains("ScreenCaptureMgr initialized"));
    EXPECT_TRUE(logger.contains("ScreenCaptureMgr HandleMediaEvent event_type: 1006"));
    EXPECT_TRUE(logger.contains("unmarshal ERROR in func RVMediaLibrary::ScreenCaptureMgr::HandleMediaEvent, type 1005"));
    EXPECT_TRUE(logger.contains("stopScreenCapture"));
    EXPECT_TRUE(logger.contains("~ScreenCaptureMgr destroyed"));
}

// Passed as the user pointer to both callbacks, which count their calls here.
struct Delivered {
    int mic = 0;
    int screen = 0;
    int screenArgs[4] = {};
};
bool onMic(const uint8_t*, int, uint64_t, int, int, void* user) {
    ++static_cast<Delivered*>(user)->mic;
    return true;
}
int onScreen(uint8_t*, int a, int b, int c, int d, void* user) {
    auto* delivered = static_cast<Delivered*>(user);
    ++delivered->screen;
    const int args[4] = {a, b, c, d};
    std::copy(args, args + 4, delivered->screenArgs);
    return 1;
}

TEST_F(ScreenCaptureMgrTest, BackendDeliveriesReachTheProcessor) {
    Delivered delivered;
    int16_t pcm[8] = {};
    // With no subscriber the call reports false; once onMic is subscribed, its true comes back.
    // The buffer's 8 samples take 16 bytes, matching 4 * 2 * 2.
    EXPECT_FALSE(manager.onCaptureMicData(pcm, 4, 2, 2, 48000));
    processor.micAudio.subscribe(onMic, &delivered);
    processor.screenVideo.subscribe(onScreen, &delivered);
    EXPECT_TRUE(manager.onCaptureMicData(pcm, 4, 2, 2, 48000));
    // Only mic audio has a subscriber, so sub-mix data is refused. The mic count of 1 below
    // confirms that it did not leak into that stream and that the earlier unsubscribed call was
    // not replayed.
    EXPECT_FALSE(manager.onCaptureSubMixData(pcm, 4, 2, 2, 48000));
    uint8_t frame[4] = {};
    manager.onScreenCaptureVideo(frame, 10, 20, 30, 40);
    EXPECT_EQ(delivered.mic, 1);
    EXPECT_EQ(delivered.screen, 1);
    EXPECT_EQ(delivered.screenArgs[3], 40);
}

// The second stop finds no backend, so the count stays at 1.
TEST_F(ScreenCaptureMgrTest, StopStopsAndDeletesTheBackendOnce) {
    manager.stopScreenCapture();
    EXPECT_EQ(stops, 1);
    EXPECT_EQ(manager.backend(), nullptr);
    manager.stopScreenCapture();
    EXPECT_EQ(stops, 1);
}

TEST(ScreenCaptureExportsTest, SecondStartKeepsTheFirstParameters) {
    kbtest::RecordingLogger logger;
    MediaEngineObject engine;
    engine.processor = std::make_unique<MediaProcessor>();
    media_engine_start_screen_capture(&engine, 1, 2, 3, 4, 5, 6);
    // Fatal on failure, because the pointer is dereferenced below.
    ASSERT_NE(engine.screenCapture.get(), nullptr);
    ScreenCaptureMgr* first = engine.screenCapture.get();
    media_engine_start_screen_capture(&engine, 7, 8, 9, 10, 11, 12);
    EXPECT_EQ(engine.screenCapture.get(), first);
    // Copies the six stored ints so they can be compared as a whole; a second start that overwrote
    // them would show 7 to 12.
    const std::vector<int> params(first->parameters(), first->parameters() + 6);
    EXPECT_EQ(params, (std::vector<int>{1, 2, 3, 4, 5, 6}));
    EXPECT_TRUE(logger.contains("startScreenCapture 1 2 3 4 5"));
    EXPECT_FALSE(logger.contains("startScreenCapture 7 8"));

    media_engine_stop_screen_capture(&engine);
    EXPECT_EQ(engine.screenCapture.get(), nullptr);
    media_engine_stop_screen_capture(&engine);  // nothing left: logs only
    // A start after a stop makes a new manager.
    media_engine_start_screen_capture(&engine, 7, 8, 9, 10, 11, 12);
    ASSERT_NE(engine.screenCapture.get(), nullptr);
    EXPECT_EQ(engine.screenCapture->parameters()[0], 7);
}

}  // namespace

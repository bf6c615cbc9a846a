/*
 * Drives a MediaAudioMgr with marshalled events, link changes, captured samples and encoded
 * frames, and compares what comes out with exact expectations. In the fixture tests, recording
 * doubles stand in for the transport, the application's processor and the audio wrapper; make()
 * builds the manager around them and wrapper->take() hands over the calls logged since the last
 * take. Audio starts only when event 1012 has switched it on and a link is up, so tests combine
 * enableAudio() with setLinks(). The link count lives in the process-wide AppProxy, which is why
 * it is brought back to 0 around each test. The last test runs the real device object over files
 * instead.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../common/media_test_support.h"
#include "../records/record_test_util.h"
#include "audioengine/opus_codec.h"
#include "avconduit/audio/media_audio_mgr.h"
#include "avconduit/common/app_proxy.h"
#include "avconduit/interfaces/processor_interfaces.h"
#include "avconduit/interfaces/trans_mgr_interfaces.h"
#include "avconduit/mediasox/pack.h"
#include "avconduit/records/receive_records.h"
#include "recording_audio_wrapper.h"
#include "support/audio/audio_signal.h"
#include "support/temp_data_dir.h"

using namespace RVMediaLibrary;
using audiotest::RecordingAudioWrapper;
using Calls = std::vector<std::string>;

namespace {

using avtest::kWallMs;

// Keeps what the manager sends to the transport, in arrival order. One mutex covers all three
// lists because the device test polls frames while the manager is still running; a test must take
// it before reading and let it go before making a call that reports here, since it is not
// recursive.
class RecordingTrans : public ITransProcessor {
public:
    int pushEncodedAudioData(MIEPushEncodedAudioData frame) override {
        std::lock_guard<std::mutex> lock(mutex);
        frames.push_back(frame);
        return 0;
    }
    void handleAudioPlayerEvent(const AudioPlayerEvent& e) override {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back(e);
    }
    void updateAudioConfig(AudioConfig c) override {
        std::lock_guard<std::mutex> lock(mutex);
        configs.push_back(c);
    }
    std::mutex mutex;
    std::vector<MIEPushEncodedAudioData> frames;
    std::vector<AudioPlayerEvent> events;
    std::vector<AudioConfig> configs;
};

// Answers every microphone frame with 1 after turning its samples around,
// the way an application may change them before they are sent.
class RecordingProcessor : public IAudioProcessor {
public:
    // (pcm, samples per channel, channels, bytes per sample, sample rate).
    int onCaptureMicData(void* pcm, int samples, int channels, int bytesPerSample, int rate) override {
        int16_t* s = static_cast<int16_t*>(pcm);
        // samples counts per channel, so a stereo frame of 480 has 960 values to turn. The change
        // is made in place: the caller's buffer is different after the call.
        for (int i = 0; i < samples * channels; ++i) s[i] = static_cast<int16_t>(-s[i]);
        std::lock_guard<std::mutex> lock(mutex);
        mic.push_back(std::to_string(samples) + " " + std::to_string(channels) + " " +
                      std::to_string(bytesPerSample) + " " + std::to_string(rate));
        return 1;
    }
    int onEncodedData(void*, int length, uint64_t timestamp, int rate, int channels, bool header,
                      int codec) override {
        std::lock_guard<std::mutex> lock(mutex);
        // The fields are length, timestamp, rate, channels, header and codec, so "3 0 48000 1 0 1"
        // is a 3-byte frame with timestamp 0 that is not a header.
        encoded.push_back(std::to_string(length) + " " + std::to_string(timestamp) + " " + std::to_string(rate) +
                          " " + std::to_string(channels) + " " + std::to_string(header) + " " +
                          std::to_string(codec));
        return 0;
    }
    std::mutex mutex;
    std::vector<std::string> mic;
    std::vector<std::string> encoded;
};

std::string marshalled(const Marshallable& record) {
    BlockBuffer buffer;
    Pack pack(buffer);
    record.marshal(pack);
    // The explicit size keeps zero bytes inside the record, and the string is a copy that outlives
    // the local buffer.
    return std::string(pack.data(), pack.size());
}

// The same record serves many switches (1001, 1002, 1003, 1005, 1012, 1112, 1950 and others); the
// type number sent with it decides what is switched.
AudioEnableEvent enable(bool on) {
    AudioEnableEvent e;
    e.enable = on;
    return e;
}
// The meaning of value depends on the event type: 50 becomes 0.50 for 1006 but 50.00 for 1110.
// Types without a kind in their expected call are given 0.
AudioAdjustEvent adjust(uint32_t kind, uint32_t value) {
    AudioAdjustEvent e;
    e.kind = kind;
    e.value = value;
    return e;
}
// Only the action varies. The other fields hold distinct values, so an expected call such as
// "startAudioMixing /music/song.mp3 1 2 1500" also proves that none were swapped.
AudioMixingEvent mixing(uint32_t action) {
    AudioMixingEvent e;
    e.filePath = "/music/song.mp3";
    e.loop = true;
    e.startParam = 2;
    e.position = 1500;
    e.action = action;
    return e;
}

// Moves the process-wide count one link at a time, so a manager is told of each link separately:
// going from 0 to 2 gives two link-ups. At most one of the loops runs, provided no other thread
// changes the count meanwhile.
void setLinks(int count) {
    AppProxy& proxy = AppProxy::instance();
    while (proxy.connectedCount() < count) proxy.OnTransStatusChange(true);
    while (proxy.connectedCount() > count) proxy.OnTransStatusChange(false);
}

// The manager is given the addresses of trans and processor, so mgr is declared last and is
// destroyed before them.
class MediaAudioMgrTest : public ::testing::Test {
protected:
    void SetUp() override { setLinks(0); }
    void TearDown() override {
        // The manager goes first, so the link-downs that follow are not played out on it.
        mgr.reset();
        setLinks(0);
    }
    // Replaces any earlier manager. The new one is constructed before reset() destroys the old, so
    // both exist for a moment. The factory must have run by the time applyAudioProfile() returns,
    // because the next line uses wrapper.
    void make() {
        mgr.reset(new MediaAudioMgr(&trans, &processor, [this] {
            std::unique_ptr<RecordingAudioWrapper> w(new RecordingAudioWrapper());
            // The raw pointer is taken before ownership moves to the manager; it must not be used
            // once that manager is gone.
            wrapper = w.get();
            return std::unique_ptr<RVAudioEngine::IAudioWrapper>(std::move(w));
        }));
        mgr->applyAudioProfile();
        // Throws away the set-up calls so that a test sees only those it causes itself.
        wrapper->take();
    }
    int event(int type, const Marshallable& record) {
        std::string payload = marshalled(record);
        return mgr->HandleMediaEvent(type, payload, static_cast<int>(payload.size()));
    }
    // Turns audio on with no link up, so nothing starts yet.
    void enableAudio() {
        // A failed ASSERT here leaves only this helper, not the calling test. Call it with no link
        // up, or the take() below would discard the start calls as well.
        ASSERT_EQ(event(1012, enable(true)), 1);
        wrapper->take();
    }

    avtest::FakeMediaClock clock{kWallMs, 50000};
    RecordingTrans trans;
    RecordingProcessor processor;
    RecordingAudioWrapper* wrapper = nullptr;
    std::unique_ptr<MediaAudioMgr> mgr;
};

}  // namespace

// Runs each event against its own manager, so a switch stored by one case cannot affect the next.
// The result alone is not enough: 1005 without a link and a successful 1014 both answer 0, and
// only the call list tells them apart.
TEST_F(MediaAudioMgrTest, EventsReachTheWrapper) {
    struct Case {
        const char* name;
        // Whether 1012 is sent first. No link is up in this test, so it starts nothing by itself.
        bool audioOn;
        int type;
        std::string payload;
        int result;
        Calls calls;
    };
    const Case cases[] = {
        {"1002 while audio is off answers 1 and plays nothing", false, 1002, marshalled(enable(true)), 1, {}},
        {"1002 with audio on starts playout", true, 1002, marshalled(enable(true)), 1, {"startRender"}},
        {"1002 off stops playout", false, 1002, marshalled(enable(false)), 1, {"stopRender"}},
        {"1001 starts capture on the current device", true, 1001, marshalled(enable(true)), 1,
         {"getCurrentDevices 0", "initCapture 48000 480 3 1 3", "startCapture"}},
        {"1001 off", true, 1001, marshalled(enable(false)), 1, {"stopCapture"}},
        {"1003 with audio off reports success without encoding", false, 1003, marshalled(enable(true)), 1, {}},
        {"1003 starts the encoder with the profile", true, 1003, marshalled(enable(true)), 1,
         {"startEncode 48000 1 80000 1"}},
        {"1004 stores and applies the indication", true, 1004,
         marshalled([] {
             // The three fields differ, so "200 3 1" also pins the order in which they are passed
             // on.
             AudioVolumeIndicationEvent e;
             e.interval = 200;
             e.smoothing = 3;
             e.flag = true;
             return e;
         }()),
         0, {"enableAudioVolumeIndication 200 3 1"}},
        {"1005 submix without a link is refused before the wrapper", true, 1005, marshalled(enable(true)), 0, {}},
        {"1006 50 is a microphone volume of 0.5", false, 1006, marshalled(adjust(0, 50)), 0,
         {"adjustMicVolume 0.50"}},
        {"1013 25 is a submix volume of 0.25", false, 1013, marshalled(adjust(0, 25)), 0,
         {"adjustSubMixVolume 0.25"}},
        {"1007 adjusts the encoder", false, 1007, marshalled(adjust(0, 24000)), 0, {"adjustEncodeBitrate 24000"}},
        {"1110 50 is a device volume of 50.0", false, 1110, marshalled(adjust(1, 50)), 0,
         {"setDeviceVolume 1 50.00"}},
        {"1106 selects a device", false, 1106,
         marshalled([] {
             SetDeviceInfoEvent e;
             e.kind = 1;
             e.device.device = "speaker";
             e.device.index = 4;
             return e;
         }()),
         0, {"setCurrentDevices 1 speaker 4"}},
        {"1107 mutes a device", false, 1107,
         marshalled([] {
             MuteDeviceEvent e;
             e.kind = 2;
             e.mute = true;
             return e;
         }()),
         0, {"muteDevice 2 1"}},
        {"1014 voice mode", false, 1014, marshalled(enable(true)), 0, {"setVoipAudio 1"}},
        {"1112 mutes sending", true, 1112, marshalled(enable(true)), 0, {"stopEncode"}},
        {"1200 action 0 with audio on plays the file", true, 1200, marshalled(mixing(0)), 0,
         {"startRender", "startAudioMixing /music/song.mp3 1 2 1500"}},
        {"1200 action 0 with audio off does nothing", false, 1200, marshalled(mixing(0)), 0, {}},
        {"1200 action 1 stops", false, 1200, marshalled(mixing(1)), 0, {"stopAudioMixing"}},
        {"1200 action 2 pauses", false, 1200, marshalled(mixing(2)), 0, {"pauseAudioMixing"}},
        {"1200 action 3 pauses too", false, 1200, marshalled(mixing(3)), 0, {"pauseAudioMixing"}},
        {"1200 action 4 seeks", false, 1200, marshalled(mixing(4)), 0, {"setAudioMixingPosition 1500"}},
        {"1200 action 9 does nothing", false, 1200, marshalled(mixing(9)), 0, {}},
        {"an unknown type does nothing", true, 1999, marshalled(enable(true)), 0, {}},
        {"a payload cut short is refused whole", true, 1006, marshalled(adjust(0, 50)).substr(0, 5), 0, {}},
        {"an empty payload is refused", true, 1110, "", 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        make();
        if (c.audioOn) enableAudio();
        std::string payload = c.payload;
        EXPECT_EQ(mgr->HandleMediaEvent(c.type, payload, static_cast<int>(payload.size())), c.result);
        // Compares the whole list, so an extra, missing or reordered call fails too.
        EXPECT_EQ(wrapper->take(), c.calls);
    }
}

// Integer answers come back unchanged, while a false from the wrapper turns into 0.
TEST_F(MediaAudioMgrTest, WrapperResultsPassThrough) {
    make();
    wrapper->answers.intResult = -7;
    EXPECT_EQ(event(1106, SetDeviceInfoEvent()), -7);
    EXPECT_EQ(event(1107, MuteDeviceEvent()), -7);
    EXPECT_EQ(event(1110, adjust(1, 5)), -7);
    // With audio off, 1002 and 1003 answer 1 without asking the wrapper, so audio has to be on for
    // its false to show.
    enableAudio();
    wrapper->answers.boolResult = false;
    EXPECT_EQ(event(1002, enable(true)), 0);
    EXPECT_EQ(event(1003, enable(true)), 0);
    // Switching capture off makes a single wrapper call, so the 0 can only come from stopCapture.
    EXPECT_EQ(event(1001, enable(false)), 0);
}

TEST_F(MediaAudioMgrTest, QueriesAnswerFromTheWrapper) {
    make();
    // Turns a reply into hex so that binary records can be compared and printed. "null" cannot be
    // mistaken for a reply, as it is not made of hex digits.
    auto query = [&](int type, const std::string& payload) -> std::string {
        // If a reply came back without its length being set, the -1 would become a huge size and
        // the string constructor below would throw instead of letting the case pass.
        int length = -1;
        std::string in = payload;
        char* reply = mgr->HandleAudioMediaGetEvent(type, in.empty() ? nullptr : &in[0],
                                                    static_cast<int>(in.size()), &length);
        if (!reply) return "null";
        return mrtest::hex(std::string(reply, static_cast<size_t>(length)));
    };
    auto deviceHex = [](const std::string& name, uint32_t index) {
        AudioDevice d;
        d.device = name;
        d.index = index;
        return mrtest::hex(marshalled(d));
    };
    EnumerateAudioDevicesEvent list;
    list.kind = 1;
    AudioDevicesEvent devices;
    // These names, indices and their order must match the list RecordingAudioWrapper answers with.
    // Only the first element spells out the pair type; the second is converted to it.
    for (auto [name, index] : {std::pair<const char*, uint32_t>{"mic A", 7}, {"mic B", 8}}) {
        AudioDevice d;
        d.device = name;
        d.index = index;
        devices.devices.push_back(d);
    }
    MuteDeviceEvent askMute;
    askMute.kind = 2;
    MuteDeviceEvent muteReply;
    muteReply.kind = 0;  // always 0, whatever kind was asked
    muteReply.mute = true;
    // Has to agree with muteReply above, which is the expected answer to 1108.
    wrapper->answers.mute = true;

    struct Case {
        const char* name;
        int type;
        std::string payload;
        std::string reply;
        Calls calls;
    };
    // Queries without parameters send an empty payload, and the device kind then comes from the
    // type alone: 1102 asks for kind 2, 1104 for 1 and 1105 for 0. For 1111 the reply repeats the
    // asked kind 1 and fills in the volume 42.
    const Case cases[] = {
        {"1101 lists in the wrapper's order", 1101, marshalled(list), mrtest::hex(marshalled(devices)),
         {"getDevices 1"}},
        {"1102 current playout 2", 1102, "", deviceHex("current 2", 3), {"getCurrentDevices 2"}},
        {"1103 default playout", 1103, "", deviceHex("default 1", 0), {"getDefaultDevice 1"}},
        {"1104 current playout 1", 1104, "", deviceHex("current 1", 3), {"getCurrentDevices 1"}},
        {"1105 current capture", 1105, "", deviceHex("current 0", 3), {"getCurrentDevices 0"}},
        {"1108 answers kind 0", 1108, marshalled(askMute), mrtest::hex(marshalled(muteReply)), {"isDeviceMute 2"}},
        {"1109 default capture", 1109, "", deviceHex("default 0", 0), {"getDefaultDevice 0"}},
        {"1111 volume", 1111, marshalled(adjust(1, 0)), mrtest::hex(marshalled(adjust(1, 42))),
         {"getDeviceVolume 1"}},
        {"1101 cut short", 1101, marshalled(list).substr(0, 2), "null", {}},
        {"an unknown query", 1150, "", "null", {}},
    };
    // One manager serves all queries; take() empties the log after each, so the cases stay
    // separate.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(query(c.type, c.payload), c.reply);
        EXPECT_EQ(wrapper->take(), c.calls);
    }
    // Without a current device the answer is no reply at all, not an empty device record.
    wrapper->answers.hasCurrent = false;
    EXPECT_EQ(query(1105, ""), "null");
}

// Follows one manager through link and enable changes. The steps build on each other, so their
// order matters.
TEST_F(MediaAudioMgrTest, LinkStatusAndEnableStartAndStopEverything) {
    make();
    // Audio on without a link: nothing starts.
    EXPECT_EQ(event(1012, enable(true)), 1);
    EXPECT_EQ(wrapper->take(), Calls{});
    setLinks(1);
    // The link-up also replays the stored choices: submix is still off and no volume indication
    // was set, hence the zeros.
    EXPECT_EQ(wrapper->take(), (Calls{"getCurrentDevices 0", "initCapture 48000 480 3 1 3", "startCapture",
                                      "startEncode 48000 1 80000 1", "enableSubmix 0",
                                      "enableAudioVolumeIndication 0 0 0"}));
    // The link count going to 0 stops capture, submix, encode and playout
    // even though audio stays enabled.
    setLinks(0);
    // stopRender is expected although no startRender was recorded: the link-down stops playout
    // without it having been started here.
    EXPECT_EQ(wrapper->take(), (Calls{"stopCapture", "enableSubmix 0", "stopEncode", "stopRender"}));
    EXPECT_TRUE(mgr->audioEnabled());

    // Switches keep their values across link changes.
    ASSERT_EQ(event(1112, enable(true)), 0);
    // Drops the stopEncode that muting itself causes, so that the one expected after the link-ups
    // can only come from them.
    wrapper->take();
    // The manager goes by the process-wide count, which is 0 here, and not by the true it is
    // handed.
    mgr->updateTransStatus(true);  // with no link up in the process
    EXPECT_EQ(wrapper->take(), Calls{});
    setLinks(2);
    // One start per link that comes up, each with sending muted.
    const Calls withMutedSend = {"getCurrentDevices 0", "initCapture 48000 480 3 1 3", "startCapture",
                                 "stopEncode", "enableSubmix 0", "enableAudioVolumeIndication 0 0 0"};
    Calls twice = withMutedSend;
    twice.insert(twice.end(), withMutedSend.begin(), withMutedSend.end());
    EXPECT_EQ(wrapper->take(), twice);
    // Audio off stops it all.
    EXPECT_EQ(event(1012, enable(false)), 1);
    // Unlike a link-down, switching audio off does not touch the submix. Both links are still up
    // at this point.
    EXPECT_EQ(wrapper->take(), (Calls{"stopCapture", "stopEncode", "stopRender"}));
}

TEST_F(MediaAudioMgrTest, ProfilesReachTheTransport) {
    make();
    struct Case {
        uint32_t profile;
        bool callback, render, direct;
        uint32_t channels, bitrate;
    };
    // Profile 5 comes after three stereo profiles, so its single channel and 64000 show that both
    // values are set anew and not left over.
    const Case cases[] = {
        {0, false, true, false, 1, 80000}, {3, false, true, false, 2, 80000},
        {6, true, false, true, 2, 80000},  {7, false, false, false, 2, 80000},
        {5, false, true, false, 1, 64000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.profile);
        AudioProfileEvent e;
        e.profile = c.profile;
        ASSERT_EQ(event(1011, e), 0);
        // Taken only after the event has returned, since handling it records into trans under this
        // same mutex; the scope ends with each pass so that the next event can lock it.
        std::lock_guard<std::mutex> lock(trans.mutex);
        // The last entry is the one this event caused; make() has already applied a profile of its
        // own.
        const AudioPlayerEvent& played = trans.events.back();
        EXPECT_EQ(played.callbackDecodeData, c.callback);
        EXPECT_EQ(played.renderAudioData, c.render);
        EXPECT_EQ(played.directDecode, c.direct);
        EXPECT_EQ(trans.configs.back().channels, c.channels);
        EXPECT_EQ(trans.configs.back().bitrate, c.bitrate);
        EXPECT_EQ(mgr->config()->channels, c.channels);
    }
    // 1008 takes every field but captureParam.
    AudioConfig c;
    c.sampleRate = 16000;
    c.captureParam = 9;
    ASSERT_EQ(event(1008, c), 0);
    EXPECT_EQ(mgr->config()->sampleRate, 16000u);
    // The 3 is the value held before the event; the 9 that was sent is ignored.
    EXPECT_EQ(mgr->config()->captureParam, 3u);
}

// Stamps are milliseconds since the base time: with the wall clock at base + 250, a frame passed
// with time 0 gets 250, and one passed with base + 40 gets 40.
TEST_F(MediaAudioMgrTest, EncodedFramesAreStampedFromTheBaseTime) {
    make();
    setLinks(1);
    const uint64_t base = AppProxy::instance().getMediaBaseTime();
    const uint8_t bytes[3] = {1, 2, 3};
    clock.setWall(base + 250);
    mgr->onEncodedFrame(bytes, 3, 0, 0);          // 0: now
    mgr->onEncodedFrame(bytes, 2, base + 40, 1);  // a header
    mgr->onEncodedFrame(bytes, 1, base - 40, 0);  // before the base: 0
    std::lock_guard<std::mutex> lock(trans.mutex);
    ASSERT_EQ(trans.frames.size(), 3u);
    EXPECT_EQ(trans.frames[0].timestamp, 250u);
    EXPECT_EQ(trans.frames[0].payload, std::string("\x01\x02\x03", 3));
    EXPECT_EQ(trans.frames[0].codecType, 1u);
    EXPECT_EQ(trans.frames[1].timestamp, 40u);
    EXPECT_EQ(trans.frames[1].isHeader, 1u);
    // The stamp is unsigned, so a plain subtraction for base - 40 would wrap to a huge value; it
    // is held at 0 instead.
    EXPECT_EQ(trans.frames[2].timestamp, 0u);
    std::lock_guard<std::mutex> lock2(processor.mutex);
    ASSERT_EQ(processor.encoded.size(), 3u);
    // The processor is given the time as it was passed in, 0, and not the 250 the transport got
    // for the same frame.
    EXPECT_EQ(processor.encoded[0], "3 0 48000 1 0 1");
}

TEST_F(MediaAudioMgrTest, DumpsAppendTwiceTheSamplesPerFileWithoutFollowingLinks) {
    vltest::TempDir dir;
    char oldDir[4096];
    // Dump files are opened by bare name in the working directory, so the test moves into a
    // temporary one and has to move back at the end.
    ASSERT_NE(getcwd(oldDir, sizeof(oldDir)), nullptr);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    // A link planted where a dump goes must not redirect it.
    const std::string victim = dir.path() + "/victim";
    { std::ofstream(victim) << "keep"; }
    ASSERT_EQ(symlink(victim.c_str(), "capture_before.pcm"), 0);

    make();
    std::vector<int16_t> pcm(480 * 2, 0);
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<int16_t>(i);
    // Off by default: nothing is written.
    mgr->onCaptureMicData(pcm.data(), 480, 2, 2, 48000);
    struct stat st;
    EXPECT_NE(stat("capture_after.pcm", &st), 0);

    ASSERT_EQ(event(1950, enable(true)), 0);
    ASSERT_EQ(stat("capture_after.pcm", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The processor turns pcm in place, so the original is needed for the comparison. The second
    // frame turns it back again.
    const std::vector<int16_t> before = pcm;
    EXPECT_TRUE(mgr->onCaptureMicData(pcm.data(), 480, 2, 2, 48000));
    EXPECT_TRUE(mgr->onCaptureMicData(pcm.data(), 480, 2, 2, 48000));
    // A second enabling keeps the open files.
    ASSERT_EQ(event(1950, enable(true)), 0);
    EXPECT_TRUE(mgr->onCaptureMicData(pcm.data(), 160, 1, 2, 16000));
    // Two stereo frames of 1920 bytes and a mono one of 320 make 4160. Had the second enabling
    // started the file afresh, only 320 would be left. The size is read while the file is open, so
    // written data must already have reached it.
    ASSERT_EQ(stat("capture_after.pcm", &st), 0);
    // 2 x samples per channel x channels bytes a frame.
    EXPECT_EQ(st.st_size, 2 * (2 * 480 * 2) + 2 * 160);
    {
        // The processor had the same four integers.
        std::lock_guard<std::mutex> lock(processor.mutex);
        // Four entries against three dumped frames: the first came before dumping was switched on,
        // and the processor is called either way.
        EXPECT_EQ(processor.mic, (std::vector<std::string>{"480 2 2 48000", "480 2 2 48000", "480 2 2 48000",
                                                           "160 1 2 16000"}));
    }
    // The after-file holds what the application made of the samples.
    std::ifstream after("capture_after.pcm", std::ios::binary);
    std::vector<int16_t> first(pcm.size());
    // Reads only the first dumped frame, the one turned once: sample 5 went in as 5 and must be -5
    // here.
    after.read(reinterpret_cast<char*>(first.data()), static_cast<std::streamsize>(first.size() * 2));
    EXPECT_EQ(first[5], static_cast<int16_t>(-before[5]));
    std::ifstream kept(victim);
    std::string text;
    kept >> text;
    EXPECT_EQ(text, "keep");

    ASSERT_EQ(event(1950, enable(false)), 0);
    mgr->onCaptureMicData(pcm.data(), 480, 2, 2, 48000);
    ASSERT_EQ(stat("capture_after.pcm", &st), 0);
    EXPECT_EQ(st.st_size, 2 * (2 * 480 * 2) + 2 * 160);
    // The manager is gone before the working directory changes, and the directory is left before
    // TempDir is destroyed.
    mgr.reset();
    ASSERT_EQ(chdir(oldDir), 0);
}

// A link change calls the manager while holding AppProxy's lock; the
// destructor must not wait on it while holding the manager's own.
TEST_F(MediaAudioMgrTest, DestructionDuringConcurrentLinkChangesDoesNotDeadlock) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> togglers;
    for (int t = 0; t < 4; ++t) {
        togglers.emplace_back([&] {
            // stop is looked at only between pairs, so each up is followed by its down and the
            // count ends at 0 even when a thread leaves early.
            for (int i = 0; i < 250 && !stop.load(); ++i) {
                AppProxy::instance().OnTransStatusChange(true);
                AppProxy::instance().OnTransStatusChange(false);
            }
        });
    }
    for (int i = 0; i < 50; ++i) {
        make();
        enableAudio();
        std::string payload = marshalled(enable(true));
        mgr->HandleMediaEvent(1002, payload, static_cast<int>(payload.size()));
        // The step under test: destruction while other threads are reporting link changes. A
        // deadlock shows as a hang, not as a failed expectation.
        mgr.reset();
    }
    stop.store(true);
    for (auto& t : togglers) t.join();
    EXPECT_EQ(AppProxy::instance().connectedCount(), 0);
}

// The user turns the system mix on just as a link comes up and the link-up
// replays the stored choice (off) on its own thread: the device ends in the
// user's choice. The sink below has the user switch at the replay's log line
// and gives that switch half a second to finish (where the replay holds the
// manager's lock it cannot, and goes on once the replay is done). Against a
// replay that reads the choice outside the lock the switch finishes within
// that half second unless the machine stalls it for longer.
TEST_F(MediaAudioMgrTest, SystemMixSwitchedOnDuringALinkUpStaysOn) {
    make();
    enableAudio();
    class SwitchAtReplay : public RV::Logger {
    public:
        std::function<void()> atReplay;
        std::atomic<bool> armed{true};
        void log(const char*, RV::LogLevel, std::string& message, uint8_t, long) override {
            // Picks out the replay of the stored "off" by its log text; if that wording changes,
            // the ASSERT on armed below fails.
            if (std::strstr(message.c_str(), "enableSubMix enable 0") == nullptr) return;
            // exchange() lets the switch happen once even if the line is logged again, possibly
            // from another thread.
            if (armed.exchange(false)) atReplay();
        }
    } sink;
    std::thread user;
    std::mutex m;
    std::condition_variable cv;
    bool switched = false;
    sink.atReplay = [&] {
        // The switch needs its own thread: made from inside the log call, it could wait for a lock
        // that this very thread holds.
        user = std::thread([&] {
            event(1005, enable(true));
            std::lock_guard<std::mutex> lock(m);
            switched = true;
            cv.notify_all();
        });
        // The predicate covers a switch that finishes before the wait begins. After 500 ms the
        // replay goes on regardless, so a blocked switch cannot hang the test.
        std::unique_lock<std::mutex> lock(m);
        cv.wait_for(lock, std::chrono::milliseconds(500), [&] { return switched; });
    };
    RV::Log::setLogger(&sink);
    setLinks(1);
    // The sink is a local object, so it is taken out before it goes out of scope.
    RV::Log::setLogger(nullptr);
    ASSERT_FALSE(sink.armed.load()) << "the link-up replayed no system-mix choice";
    // Waits for the switch to finish before the state is read. The thread exists here because the
    // ASSERT above has shown that the replay was seen.
    user.join();
    EXPECT_TRUE(mgr->submixEnabled());
    std::string last;
    for (const std::string& call : wrapper->take()) {
        // rfind with position 0 tests for a prefix. The last match is the state the device ends
        // in, so a 1 followed by a late 0 fails.
        if (call.rfind("enableSubmix ", 0) == 0) last = call;
    }
    EXPECT_EQ(last, "enableSubmix 1") << "the device was left as the replay had it";
}

// The real device object over SDL's disk driver: a microphone file goes in,
// and the Opus frames that reach the transport decode back to it.
TEST(MediaAudioMgrDeviceTest, MicrophoneFileComesOutEncoded) {
    setLinks(0);
    vltest::TempDir dir;
    // 28800 samples are 0.6 s, or 60 frames of 10 ms, which leaves some to spare over the 50 that
    // are decoded.
    const std::vector<int16_t> mic = audiotest::sine(48000, 1, 1000.0, 48000 * 3 / 5);
    const std::string in = dir.file("mic.raw");
    {
        std::ofstream f(in, std::ios::binary);
        f.write(reinterpret_cast<const char*>(mic.data()), static_cast<std::streamsize>(mic.size() * 2));
    }
    ::setenv("SDL_AUDIODRIVER", "disk", 1);
    ::setenv("SDL_DISKAUDIOFILEIN", in.c_str(), 1);
    ::setenv("SDL_DISKAUDIOFILE", dir.file("out.raw").c_str(), 1);
    // Declared outside the block so that it outlives the manager that pushes into it.
    RecordingTrans trans;
    {
        MediaAudioMgr mgr(&trans, nullptr);
        mgr.applyAudioProfile();
        std::string on = marshalled(enable(true));
        ASSERT_EQ(mgr.HandleMediaEvent(1012, on, static_cast<int>(on.size())), 1);
        setLinks(1);
        // Half a second of sound is 50 frames of 10 ms (bounded wait).
        for (int i = 0; i < 2000; ++i) {
            {
                std::lock_guard<std::mutex> lock(trans.mutex);
                // One header plus 50 sound frames. The lock is released before the sleep so that
                // new frames can be added; the loop gives up after about 20 s.
                if (trans.frames.size() >= 51) break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        setLinks(0);
    }
    ::setenv("SDL_AUDIODRIVER", "dummy", 1);
    std::lock_guard<std::mutex> lock(trans.mutex);
    ASSERT_GE(trans.frames.size(), 51u);
    EXPECT_EQ(trans.frames[0].isHeader, 1u);
    RVAudioEngine::RVOpusSyncDecoder decoder;
    ASSERT_EQ(decoder.startDecode(nullptr, 48000, 1), 0);
    std::vector<int16_t> decoded;
    // 5760 samples are 120 ms at 48 kHz, the longest an Opus packet can last.
    std::vector<int16_t> buffer(5760);
    for (size_t i = 1; i < 51; ++i) {
        const auto& f = trans.frames[i];
        EXPECT_EQ(f.isHeader, 0u);
        const int bytes = decoder.decodeFrame(reinterpret_cast<const uint8_t*>(f.payload.data()),
                                              static_cast<int>(f.payload.size()), buffer.data(),
                                              static_cast<int>(buffer.size()));
        // The decoder answers in bytes, so half that number are samples; a frame that gives
        // nothing is skipped.
        if (bytes > 0) decoded.insert(decoded.end(), buffer.begin(), buffer.begin() + bytes / 2);
    }
    // 19200 samples are 40 of the 50 frames, so a few may yield nothing. The slice below ends at
    // 4800 + 9600 = 14400 and so stays inside what this line guarantees.
    ASSERT_GE(decoded.size(), 48000u * 2 / 5);
    // The middle, away from the encoder's start-up.
    const std::vector<double> middle =
        audiotest::channel(decoded.data() + 4800, 9600, 1, 0);
    EXPECT_GE(audiotest::sineSnrDb(middle, 48000, 1000.0), 20.0);
}

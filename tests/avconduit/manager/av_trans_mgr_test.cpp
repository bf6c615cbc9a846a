// The transfer manager over a recording reliable-UDP seam: its lifecycle and
// the process-wide link count, the bytes of its control messages, which
// pushes reach the link before and after link-up, the decode statistics that
// become event 8, and the events it routes.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "../audio/recording_audio_wrapper.h"
#include "../records/record_test_util.h"
#include "../transport/transport_fakes.h"
#include "../mp4/mp4_test_support.h"
#include "avconduit/capture/synthetic_camera.h"
#include "avconduit/common/app_proxy.h"
#include "avconduit/engine/engine_handle.h"
#include "avconduit/include/media_engine.h"
#include "avconduit/manager/audio_wrapper_seam.h"
#include "avconduit/manager/av_trans_mgr.h"
#include "avconduit/records/media_config_records.h"
#include "avconduit/records/receive_records.h"
#include "avconduit/transport/media_pull_stream.h"
#include "avconduit/transport/mtrans_engine.h"
#include "avconduit/transport/rudp_seam.h"
#include "avconduit/transport/udp_callback.h"

using namespace RVMediaLibrary;

namespace {

// A link that records what is sent on it and the mode it was created in.
class RecordingLink : public RudpSeam {
public:
    // Keeps the client flag of each creation so a test can check both how often a link was made
    // and in which mode. The receive callback and its user pointer are overwritten by each
    // creation, so only those of the newest link remain.
    RudpProxy* createRudp(bool client, uint32_t, rudp_recv_cb callback, int, void* user,
                          const RudpGroupInfo&) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        creates.push_back(client);
        receive = callback;
        receiveUser = user;
        // The handle is the address of a private int: non-null, so it reads as a created link, and
        // opaque, since no method here dereferences it.
        return reinterpret_cast<RudpProxy*>(&m_handle);
    }
    int joinChannel(int64_t, const std::string&, const std::string&, int, const std::string&, uint32_t) override {
        return 0;
    }
    void destroyRudp(RudpProxy*) override {}
    int leaveChannel(const RudpGroupInfo&, int) override { return 0; }
    int processSDKMessage(const std::string& cmd, const std::string& msg) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        sdk.push_back(cmd + "|" + msg);
        return 0;
    }
    // Copies the packet, so the caller's buffer need not outlive the call, and returns the full
    // length to report that everything was accepted. The packet is kept as raw bytes with its
    // zeros, which lets tests compare it byte for byte.
    int send(RudpProxy*, const char* data, int length) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        sent.emplace_back(data, static_cast<size_t>(length));
        return length;
    }
    void setLinkCallback(RudpProxy*, rudp_link_cb, void*) override {}
    void setMinBw(RudpProxy*, int) override {}
    void updateRelay(RudpProxy*, const std::vector<RelayInfo>&) override {}
    int mode(RudpProxy*) override { return RUDP_MODE_RELIABLE; }

    // Hands over the packets recorded since the previous take and leaves the list empty, so tests
    // call it once just to discard what Start may have sent before the part they check.
    std::vector<std::string> takeSent() {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<std::string> out = std::move(sent);
        sent.clear();
        return out;
    }
    // Packets of one kind (their first u32).
    std::vector<std::string> takeKind(uint32_t kind) {
        // This drains the whole list, not just the wanted kind: packets of other kinds are
        // dropped. A test that needs two kinds from one burst must call takeSent once and sort the
        // result itself.
        std::vector<std::string> out;
        for (auto& s : takeSent()) {
            uint32_t k = 0;
            // The length check keeps the copy inside the packet. One shorter than 4 bytes leaves k
            // at 0 and so counts as kind 0.
            if (s.size() >= 4) std::memcpy(&k, s.data(), 4);
            if (k == kind) out.push_back(s);
        }
        return out;
    }

    std::mutex m_mutex;
    std::vector<bool> creates;
    std::vector<std::string> sent;
    std::vector<std::string> sdk;
    rudp_recv_cb receive = nullptr;
    void* receiveUser = nullptr;

private:
    int m_handle = 0;
};

MIETransferConfig transferConfig(uint32_t clientMode = 1) {
    MIETransferConfig c;
    c.server = "127.0.0.1:9";
    c.clientMode = clientMode;
    c.appId = 1001;
    c.uid = 42;
    c.channel = "room";
    c.token = "secret-token";
    return c;
}

// Members are destroyed in reverse order, so mgr goes first while the two processors and the link
// it points to still exist. The explicit Stop in the destructor ends a running session even when a
// failed ASSERT leaves the test early; after a test's own Stop it is just a repeated one.
struct Manager {
    transtest::RecordingVideoProcessor video;
    transtest::RecordingAudioProcessor audio;
    RecordingLink link;
    AVTransMgr mgr{&video, &audio, &link};
    ~Manager() { mgr.Stop(); }
};

// Builds a string one byte at a time so that zero bytes are kept; a string literal converted
// without a length would end at the first of them. Values up to 0xff are narrowed to a char by the
// cast.
std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out.push_back(static_cast<char>(v));
    return out;
}

}  // namespace

TEST(AVTransMgrTest, LinkUpRaisesTheProcessLinkCountOnceAndStopLowersItOnce) {
    AppProxy& proxy = AppProxy::instance();
    // The count belongs to the whole process, so the checks are relative to its value at the start
    // of the test instead of assuming zero.
    const int before = proxy.connectedCount();
    {
        Manager m;
        ASSERT_TRUE(m.mgr.Start(transferConfig()));
        EXPECT_FALSE(m.mgr.linkReady());
        // Reason 4 is what brings the link up in these tests. It is sent twice because the second
        // must not raise the count again: it has to stay at before + 1, not before + 2.
        m.mgr.requestKeyFrame(4);
        m.mgr.requestKeyFrame(4);
        m.mgr.requestKeyFrame(3);  // other reasons only ask the encoder
        EXPECT_TRUE(m.mgr.linkReady());
        EXPECT_EQ(proxy.connectedCount(), before + 1);
        EXPECT_TRUE(m.mgr.Stop());
        EXPECT_FALSE(m.mgr.linkReady());
        EXPECT_EQ(proxy.connectedCount(), before);
        EXPECT_TRUE(m.mgr.Stop()) << "a second Stop is harmless";
        EXPECT_EQ(proxy.connectedCount(), before);
    }
    {
        // A manager that was started but never saw link-up has added nothing to the count, so its
        // Stop must subtract nothing; otherwise the count would end at before - 1.
        Manager m;
        ASSERT_TRUE(m.mgr.Start(transferConfig()));
        EXPECT_TRUE(m.mgr.Stop());
        EXPECT_EQ(proxy.connectedCount(), before) << "a Stop without link-up leaves the count";
    }
}

TEST(AVTransMgrTest, StartWhileRunningIsRefusedAndStopThenStartJoinsAgain) {
    Manager m;
    EXPECT_FALSE(m.mgr.started());
    ASSERT_TRUE(m.mgr.Start(transferConfig()));
    EXPECT_TRUE(m.mgr.started());
    EXPECT_FALSE(m.mgr.Start(transferConfig()));
    // The refused Start must fail before it touches the link: still one creation. Only the Start
    // after Stop brings the number to 2.
    EXPECT_EQ(m.link.creates.size(), 1u);
    EXPECT_TRUE(m.mgr.Stop());
    EXPECT_FALSE(m.mgr.started());
    EXPECT_TRUE(m.mgr.Start(transferConfig()));
    EXPECT_EQ(m.link.creates.size(), 2u);
}

// Only clientMode 1 creates the link as a client; 0 and 2 both give false. The value 2 is included
// to show that the choice is a comparison with 1, not a test for non-zero.
TEST(AVTransMgrTest, ClientModeChoosesTheLinkMode) {
    for (uint32_t mode : {0u, 1u, 2u}) {
        SCOPED_TRACE(mode);
        Manager m;
        ASSERT_TRUE(m.mgr.Start(transferConfig(mode)));
        ASSERT_EQ(m.link.creates.size(), 1u);
        EXPECT_EQ(m.link.creates[0], mode == 1);
    }
}

TEST(AVTransMgrTest, ControlMessagesAreTheExactBytes) {
    Manager m;
    ASSERT_TRUE(m.mgr.Start(transferConfig()));
    // Discards whatever Start itself sent, so the three messages below are at indexes 0 to 2.
    m.link.takeSent();
    m.mgr.sendRemoteBm(5);
    m.mgr.requestRemoteKeyFrame();
    m.mgr.sendRemoteBm(-1);
    const auto sent = m.link.takeSent();
    ASSERT_EQ(sent.size(), 3u);
    // A control message is a little-endian u32 kind, here 6, followed by its argument as another
    // four bytes: 5 becomes 5, 0, 0, 0. The key frame request, kind 7, has no argument and is four
    // bytes long.
    EXPECT_EQ(sent[0], bytes({6, 0, 0, 0, 5, 0, 0, 0}));
    EXPECT_EQ(sent[1], bytes({7, 0, 0, 0}));
    // A negative argument is sent as its two's complement bits, so -1 becomes four 0xff bytes
    // after the kind.
    EXPECT_EQ(sent[2], bytes({6, 0, 0, 0, 0xff, 0xff, 0xff, 0xff}));
}

TEST(AVTransMgrTest, OnlyPushEncodedDataIsSentBeforeLinkUp) {
    Manager m;
    MIEUploadConfig upload;
    upload.audio.sampleRate = 48000;
    upload.audio.channels = 2;
    m.mgr.setUploadConfig(upload);
    // An H.264 Annex B unit: the four-byte start code 0, 0, 0, 1, then a NAL header 0x65 whose low
    // five bits are 5, the type of an IDR slice.
    const std::string annexB = bytes({0, 0, 0, 1, 0x65, 0x88, 0x84, 0x00});

    // One round offers two video frames, through pushEncodedData and pushEncodedVideoData, and two
    // audio records, a header and a data one. The same round runs before Start, before link-up and
    // after it, so only the state of the manager differs.
    auto pushAll = [&] {
        m.mgr.pushEncodedData(64, 48, 0, 100, 0, reinterpret_cast<const uint8_t*>(annexB.data()),
                              static_cast<int>(annexB.size()), {{1, 2}});
        MIEPushEncodedVideoData video;
        video.frameType = 0;
        video.pts = 133;
        video.width = 64;
        video.height = 48;
        video.payload = annexB;
        m.mgr.pushEncodedVideoData(video);
        MIEPushEncodedAudioData header;
        header.isHeader = 1;
        header.codecType = 1;
        header.payload = bytes({0x11, 0x90});
        m.mgr.pushEncodedAudioData(header);
        MIEPushEncodedAudioData audio;
        audio.codecType = 1;
        audio.timestamp = 20;
        audio.payload = "opus";
        m.mgr.pushEncodedAudioData(audio);
    };

    // Before Start there is no link at all.
    pushAll();
    EXPECT_TRUE(m.link.takeSent().empty());

    ASSERT_TRUE(m.mgr.Start(transferConfig()));
    m.link.takeSent();
    pushAll();
    // The round pushed two video frames, so a count of 1 shows that pushEncodedVideoData held its
    // frame back. The second call below checks pushEncodedH264Data in the same state: it returns 0
    // and sends nothing.
    EXPECT_EQ(m.link.takeKind(kPacketVideo).size(), 1u) << "pushEncodedData goes out before link-up";
    EXPECT_EQ(m.mgr.pushEncodedH264Data(reinterpret_cast<const uint8_t*>(annexB.data()),
                                        static_cast<int>(annexB.size())),
              0);
    EXPECT_TRUE(m.link.takeKind(kPacketVideo).empty());

    m.mgr.requestKeyFrame(4);
    pushAll();
    // Taken once and sorted by hand, because takeKind for video would throw the audio packets
    // away.
    const auto sent = m.link.takeSent();
    int video = 0;
    int audio = 0;
    for (const auto& s : sent) {
        uint32_t k = 0;
        std::memcpy(&k, s.data(), 4);
        video += k == kPacketVideo;
        audio += k == kPacketAudio;
    }
    // With the link up both video entry points send, hence exactly 2. Audio has only a lower
    // bound, so the test does not fix whether the header record becomes a packet of its own.
    EXPECT_EQ(video, 2);
    EXPECT_GE(audio, 1);

    // Audio disabled in the stored configuration: audio is dropped.
    upload.enableAudio = 0;
    // The new configuration is stored while the link is up and must apply to the next push,
    // without a restart. The dropped push still returns 0.
    m.mgr.setUploadConfig(upload);
    MIEPushEncodedAudioData more;
    more.codecType = 1;
    more.payload = "opus";
    EXPECT_EQ(m.mgr.pushEncodedAudioData(more), 0);
    EXPECT_TRUE(m.link.takeKind(kPacketAudio).empty());
}

// The C export turns the host's key/value pairs into the frame's stamps: of
// two pairs with one key the first is sent, and the frame leaves on the link.
TEST(AVTransMgrTest, EncodedVideoPushedThroughTheCInterfaceSendsTheFirstPairOfAKey) {
    Manager m;
    ASSERT_TRUE(m.mgr.Start(transferConfig()));
    m.link.takeSent();
    // The engine object only borrows the manager, which lives on this test's stack. Its pointer
    // has to be cleared before the object goes out of scope.
    MediaEngineObject engine;
    engine.manager = &m.mgr;
    const std::string annexB = bytes({0, 0, 0, 1, 0x65, 0x88, 0x84, 0x00});
    // Key 20 appears twice: its first value 10 must reach the head and 11 must not. Key 21 appears
    // once and keeps 7.
    const KeyValuePair pairs[] = {{20, 10}, {20, 11}, {21, 7}};
    const KeyValueArray array{const_cast<KeyValuePair*>(pairs), 3};
    media_engine_push_encode_video(&engine, 64, 48, 0, 100, 0, reinterpret_cast<const uint8_t*>(annexB.data()),
                                   static_cast<int>(annexB.size()), &array);
    engine.manager = nullptr;  // m owns it

    const auto sent = m.link.takeKind(kPacketVideo);
    ASSERT_EQ(sent.size(), 1u);
    uint32_t headLength = 0;
    // A video packet is laid out as a u32 kind, a u32 head length, the marshalled head and then
    // the picture data. The head therefore starts at byte 8 and the picture at 8 + headLength.
    std::memcpy(&headLength, sent[0].data() + 4, 4);
    // The length comes from the packet itself, so it is checked against the packet's size before
    // the head is read; a wrong one ends the test here instead of reading past the end.
    ASSERT_LE(8u + headLength, sent[0].size());
    VideoHead head;
    ASSERT_TRUE(unmarshalPayload(head, sent[0].data() + 8, headLength, "test", 1));
    EXPECT_EQ(head.iWidth, 64);
    EXPECT_EQ(head.iHeight, 48);
    EXPECT_EQ(head.iPts, 100u);
    EXPECT_EQ(head.stamps.at(20), 10u);
    EXPECT_EQ(head.stamps.at(21), 7u);
    // The encoded picture follows the head unchanged, start code included, and nothing comes after
    // it.
    EXPECT_EQ(sent[0].substr(8 + headLength), annexB);
}

TEST(AVTransMgrTest, PushEncodedDataRefusesABadBuffer) {
    Manager m;
    ASSERT_TRUE(m.mgr.Start(transferConfig()));
    m.link.takeSent();
    EXPECT_EQ(m.mgr.pushEncodedData(64, 48, 0, 1, 0, nullptr, 100, {}), 0);
    // The pointer is valid here, so a refusal can only come from the negative length; the call
    // above pairs a null pointer with a plausible length of 100 for the opposite case.
    const uint8_t one = 0;
    EXPECT_EQ(m.mgr.pushEncodedData(64, 48, 0, 1, 0, &one, -5, {}), 0);
    EXPECT_TRUE(m.link.takeKind(kPacketVideo).empty());
}

// The identical statistics are reported twice: the first report produces no upload, the second
// exactly one event 8. The frame rate it carries is one below the configured one, 30 giving 29 and
// 60 giving 59, with 30 standing in when no configuration was stored.
TEST(AVTransMgrTest, DecodeStatisticsBecomeEventEight) {
    struct Case {
        const char* name;
        int configuredFps;  // 0: nothing stored
        int expected;
    };
    const Case cases[] = {
        {"without configuration 30 is used", 0, 29},
        {"the stored frame rate", 60, 59},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Manager m;
        if (c.configuredFps != 0) {
            MIEUploadConfig upload;
            upload.video.encodeHeight = 480;
            upload.video.fps = static_cast<uint32_t>(c.configuredFps);
            m.mgr.setUploadConfig(upload);
        }
        // The first report only sets the controller's starting point.
        CommonStatistic stats;
        stats.stats = {{1, 1}, {2, 25}};
        m.mgr.onCommonStatistics(stats);
        EXPECT_TRUE(m.video.takeUploads().empty());
        m.mgr.onCommonStatistics(stats);
        std::vector<std::pair<uint32_t, std::string>> eights;
        for (auto& u : m.video.takeUploads()) {
            // Keeps only event 8, so other events raised by the same report do not affect the
            // count.
            if (u.first == 8) eights.push_back(u);
        }
        ASSERT_EQ(eights.size(), 1u);
        EXPECT_EQ(transtest::decodeRecord<VideoFrameRateControl>(eights[0].second).frameRate, c.expected);
    }
}

TEST(AVTransMgrTest, RoutesWebMessagesAndSoftDecodeEvents) {
    Manager m;
    WebSocketMessage message;
    message.cmd = "UniRelay";
    message.msg = "{}";
    m.mgr.handleWebMessage(message);
    ASSERT_EQ(m.link.sdk.size(), 1u);
    EXPECT_EQ(m.link.sdk[0], "UniRelay|{}");

    // Event 100 {disable 0} creates the soft decoder, {disable 1} removes it.
    auto softDecode = [](uint32_t disable) {
        // Builds the payload as it would arrive from outside. The bytes are copied into a string
        // before the buffer that Pack writes to goes out of scope.
        MIESoftDecodeEvent event;
        event.disable = disable;
        BlockBuffer buffer;
        Pack p(buffer);
        event.marshal(p);
        return std::string(p.data(), p.size());
    };
    m.mgr.handlerSofDecodeEvent(100, softDecode(0), nullptr);
    EXPECT_TRUE(m.mgr.transEngine()->receiveCallback().hasSoftDecoder());
    m.mgr.handlerSofDecodeEvent(100, softDecode(1), nullptr);
    EXPECT_FALSE(m.mgr.transEngine()->receiveCallback().hasSoftDecoder());
    // One byte is too short to hold the event's disable field, so the call returns 0 instead of
    // acting on a half-read value.
    EXPECT_EQ(m.mgr.handlerSofDecodeEvent(100, "\x01", nullptr), 0) << "a short payload is refused";
}

// No audio manager exists until createAudioManager is called, which this test never does. Each
// route must then return 0 or null, or just return, and none of them may create an audio manager
// as a side effect.
TEST(AVTransMgrTest, AudioRoutesWithoutAnAudioManagerDoNothing) {
    Manager m;
    std::string payload = "x";
    EXPECT_EQ(m.mgr.HandleAudioMediaEvent(1001, payload, 1), 0);
    int outLength = -1;
    EXPECT_EQ(m.mgr.HandleAudioMediaGetEvent(1001, nullptr, 0, &outLength), nullptr);
    EXPECT_EQ(m.mgr.HandleMultiChannelEvent(200, payload, 1), 0);
    m.mgr.adjustAudioBitrate(32000);
    m.mgr.initAudioJNIEnv(nullptr, false);
    m.mgr.destroyAudioManager();
    EXPECT_FALSE(m.mgr.hasAudioManager());
}

TEST(AVTransMgrTest, StartLogsTheTokensPresenceAndLengthNeverTheToken) {
    struct Case {
        const char* name;
        std::string token;
        const char* expected;
    };
    const Case cases[] = {
        {"a token", "secret-token", "token set, length 12"},
        {"no token", "", "token empty, length 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared before the manager, so the logger is in place for everything the manager does,
        // from construction to the Stop in its destructor.
        mrtest::RecordingLogger logger;
        Manager m;
        MIETransferConfig config = transferConfig();
        config.token = c.token;
        ASSERT_TRUE(m.mgr.Start(config));
        // Without this flag the test would pass when the Start line is missing, because the loop
        // would then check nothing.
        bool found = false;
        for (const auto& line : logger.lines()) {
            if (line.text.find("AVTransMgr::Start()") == std::string::npos) continue;
            found = true;
            EXPECT_NE(line.text.find(c.expected), std::string::npos) << line.text;
        }
        EXPECT_TRUE(found);
        // Searching for an empty string succeeds at position 0 of any line, so the check only
        // makes sense with a token. It covers all recorded lines, not just the one written by
        // Start.
        if (!c.token.empty()) {
            for (const auto& line : logger.lines()) {
                EXPECT_EQ(line.text.find(c.token), std::string::npos) << line.text;
            }
        }
    }
}

namespace {

// Installs a recording device object for the audio device managers made
// while it lives (null `wrapper`: the factory makes none).
class WrapperScope {
public:
    // The factory captures this, so the scope must outlive every device manager that may call it;
    // tests declare it before the Manager for that reason.
    explicit WrapperScope(bool makeOne, int intResult = 0) {
        setAudioWrapperFactory([this, makeOne, intResult]() -> std::unique_ptr<RVAudioEngine::IAudioWrapper> {
            if (!makeOne) return nullptr;
            // The wrapper writes into the scope's own log under the scope's lock, so the calls can
            // still be read after the wrapper is gone.
            auto w = std::make_unique<audiotest::RecordingAudioWrapper>(&calls, &lock);
            w->answers.intResult = intResult;
            return w;
        });
    }
    // Replaces the factory with an empty function, so no lambda holding a pointer to the destroyed
    // scope stays installed for later tests.
    ~WrapperScope() { setAudioWrapperFactory({}); }
    // Compares whole entries, so the text must include the argument, as in "adjustEncodeBitrate
    // 32000".
    bool called(const std::string& text) {
        std::lock_guard<std::mutex> guard(lock);
        return std::find(calls.begin(), calls.end(), text) != calls.end();
    }
    std::vector<std::string> calls;
    std::mutex lock;
};

std::string muteDevicePayload() {
    MuteDeviceEvent event;
    event.kind = 0;
    event.mute = true;
    BlockBuffer buffer;
    Pack p(buffer);
    event.marshal(p);
    return std::string(p.data(), p.size());
}

}  // namespace

// Nothing stores a configuration in this test, so the values read back from the transport can only
// come from the audio manager's creation. That is also why the video height must still be 0.
TEST(AVTransMgrTest, Events105And106CreateAndRemoveTheAudioManagerWhoseProfileReachesTheTransport) {
    WrapperScope wrapper(true);
    Manager m;
    m.mgr.createAudioManager();
    ASSERT_TRUE(m.mgr.hasAudioManager());
    // Profile 0: 48 kHz mono at 80 kbit/s, handed back as the audio configuration.
    const MIEUploadConfig* stored = m.mgr.transEngine()->getUploadConfig();
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->audio.sampleRate, 48000u);
    EXPECT_EQ(stored->audio.channels, 1u);
    EXPECT_EQ(stored->audio.bitrate, 80000u);
    EXPECT_EQ(stored->video.encodeHeight, 0u) << "the video part is untouched";

    m.mgr.adjustAudioBitrate(32000);
    EXPECT_TRUE(wrapper.called("adjustEncodeBitrate 32000"));
    m.mgr.destroyAudioManager();
    EXPECT_FALSE(m.mgr.hasAudioManager());
}

// The device object's int is reduced to success or failure: 1 gives 1, while 0 and -1 both give 0.
// The last case has no device object at all and must look the same to the caller as a failed call.
TEST(AVTransMgrTest, AnAudioEventSucceedsOnlyWithAPositiveResult) {
    struct Case {
        const char* name;
        bool wrapper;
        int deviceResult;
        int expected;
    };
    const Case cases[] = {
        {"positive", true, 1, 1},
        {"zero", true, 0, 0},
        {"negative from the device object", true, -1, 0},
        {"no audio library object (-1)", false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WrapperScope wrapper(c.wrapper, c.deviceResult);
        Manager m;
        m.mgr.createAudioManager();
        std::string payload = muteDevicePayload();
        EXPECT_EQ(m.mgr.HandleAudioMediaEvent(1107, payload, static_cast<int>(payload.size())), c.expected);
    }
}

namespace {

// Pushes raw pictures (I420, 64 x 48) and 10 ms of PCM every 70 ms until
// `done` holds or `limit` passes; true when `done` held.
template <class Done>
bool pushRawUntil(Manager& m, Done done, std::chrono::milliseconds limit) {
    // I420 has a full-size luma plane and two quarter-size chroma planes: 64 * 48 * 3 / 2 = 4608
    // bytes, all set to 100.
    const std::vector<char> picture(64 * 48 * 3 / 2, 100);
    // 480 stereo samples are 960 values; at 48000 samples per second that is 10 ms.
    const std::vector<int16_t> pcm(480 * 2, 1000);
    const auto end = std::chrono::steady_clock::now() + limit;
    uint64_t ts = 1000;
    while (std::chrono::steady_clock::now() < end) {
        m.mgr.pushYUVData(picture.data(), static_cast<int>(picture.size()), 64, 48, 0, ts, 2);
        m.mgr.pushPCMData(reinterpret_cast<const signed char*>(pcm.data()), 480, 48000, 2, 2, ts);
        ts += 70;
        // Checked after a push, so with a limit above zero at least one picture and one block of
        // audio go in before the wait can succeed.
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(70));
    }
    // Looks once more after the limit, since output from the last push may have arrived during the
    // final sleep.
    return done();
}

// Moves new packets from the link into the caller's log and counts over the whole log. Unlike
// takeKind it loses nothing: counting video first and audio second on the same log gives both
// totals, and repeated calls give running totals.
size_t countKind(std::vector<std::string>& log, RecordingLink& link, uint32_t kind) {
    for (auto& s : link.takeSent()) log.push_back(std::move(s));
    size_t n = 0;
    for (const auto& s : log) {
        uint32_t k = 0;
        if (s.size() >= 4) std::memcpy(&k, s.data(), 4);
        n += k == kind;
    }
    return n;
}

}  // namespace

TEST(AVTransMgrTest, RawPushesEncodeOnlyAfterStartAndSendOnlyAfterLinkUp) {
    Manager m;
    MIEUploadConfig upload;
    upload.audio.sampleRate = 48000;
    upload.audio.channels = 2;
    m.mgr.setUploadConfig(upload);

    // Before Start: no encoder is made and nothing is sent.
    pushRawUntil(m, [] { return false; }, std::chrono::milliseconds(150));
    EXPECT_FALSE(m.mgr.hasVideoEncoder());
    EXPECT_FALSE(m.mgr.hasAudioEncoder());
    EXPECT_TRUE(m.link.takeSent().empty());

    // After Start the encoders exist while the link is not ready; nothing media goes out.
    ASSERT_TRUE(m.mgr.Start(transferConfig()));
    // Kept across both phases, so the count after link-up includes what was sent before it. As
    // that part is checked to hold no media, the totals below come from the time after link-up
    // alone.
    std::vector<std::string> sent;
    // The condition never holds, so this pushes for the full 500 ms and its result is ignored.
    // That gives the encoders time to produce output that the closed link must hold back.
    pushRawUntil(m, [] { return false; }, std::chrono::milliseconds(500));
    EXPECT_TRUE(m.mgr.hasVideoEncoder());
    EXPECT_TRUE(m.mgr.hasAudioEncoder());
    EXPECT_EQ(countKind(sent, m.link, kPacketVideo), 0u);
    EXPECT_EQ(countKind(sent, m.link, kPacketAudio), 0u);

    // Link-up: encoded pictures and audio flow.
    m.mgr.requestKeyFrame(4);
    EXPECT_TRUE(pushRawUntil(
        m,
        [&] { return countKind(sent, m.link, kPacketVideo) >= 2 && countKind(sent, m.link, kPacketAudio) >= 2; },
        std::chrono::seconds(10)));

    // Stop removes both encoders.
    EXPECT_TRUE(m.mgr.Stop());
    // Stop has to remove what Start permitted: an encoder left behind would exist on a stopped
    // manager, the state the first part of this test rules out.
    EXPECT_FALSE(m.mgr.hasVideoEncoder());
    EXPECT_FALSE(m.mgr.hasAudioEncoder());
}

namespace {

// Counts the encoded frames the manager hands its video processor and keeps
// each camera frame's size and format with the phase the test was in when
// it arrived.
class MediaVideo : public transtest::RecordingVideoProcessor {
public:
    // The phase is stamped on arrival, so a test can later tell frames delivered before a call
    // returned from those delivered after it.
    struct Capture {
        int width, height, format, phase;
    };
    void onEncodedVideoData(MIEPushEncodedVideoData&) override { m_encoded.fetch_add(1); }
    void onCaptureVideoData(unsigned char*, int, int width, int height, int format) override {
        std::lock_guard<std::mutex> lock(m_captureMutex);
        m_captures.push_back({width, height, format, phase.load()});
    }
    int encoded() const { return m_encoded.load(); }
    // Returns a copy taken under the lock, so a test can walk the list while a capture is still
    // adding to it.
    std::vector<Capture> captures() {
        std::lock_guard<std::mutex> lock(m_captureMutex);
        return m_captures;
    }
    // True once `count` camera frames of this phase have arrived.
    bool waitCaptures(int inPhase, size_t count, std::chrono::seconds limit) {
        // Polls every 10 ms and gives up at the limit, so a camera that never delivers fails the
        // test instead of hanging it. Frames of other phases do not count.
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            size_t n = 0;
            for (const Capture& c : captures()) n += c.phase == inPhase;
            if (n >= count) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    // Set by the test and read in the capture callback, possibly on another thread, hence atomic.
    std::atomic<int> phase{0};

private:
    std::atomic<int> m_encoded{0};
    std::mutex m_captureMutex;
    std::vector<Capture> m_captures;
};

// Same order of members as in Manager, for the same reason: the manager goes first, while the
// processors that its encoder and camera feed still exist.
struct MediaManager {
    MediaVideo video;
    transtest::RecordingAudioProcessor audio;
    RecordingLink link;
    AVTransMgr mgr{&video, &audio, &link};
    ~MediaManager() { mgr.Stop(); }
};

// The synthetic cameras in place of V4L2 for one test; declared before the
// manager so that it outlives every capture.
struct SyntheticCameras {
    // The backend is a member and so is fully built before the body registers its address. The
    // destructor unregisters it before the member is destroyed.
    explicit SyntheticCameras(std::vector<std::string> names) : backend(settings(std::move(names))) {
        setCameraBackendForTest(&backend);
    }
    ~SyntheticCameras() { setCameraBackendForTest(nullptr); }
    // Static because it runs while the backend is being initialised, before the object is
    // complete.
    static SyntheticCameraSettings settings(std::vector<std::string> names) {
        SyntheticCameraSettings s;
        s.names = std::move(names);
        return s;
    }
    SyntheticCameraBackend backend;
};

// The recording goes to the current directory: a test runs in its own.
class InDirectory {
public:
    // The working directory belongs to the whole process. Tests declare this after their TempDir,
    // so the old directory is restored before the temporary one is cleaned up. If getcwd fails,
    // m_saved stays empty and the destructor changes nothing.
    explicit InDirectory(const std::string& dir) {
        char buf[4096];
        if (::getcwd(buf, sizeof buf)) m_saved = buf;
        EXPECT_EQ(::chdir(dir.c_str()), 0);
    }
    ~InDirectory() {
        if (!m_saved.empty()) {
            EXPECT_EQ(::chdir(m_saved.c_str()), 0);
        }
    }

private:
    std::string m_saved;
};

// Pushes uniform 64 x 48 I420 pictures every 40 ms until `done` holds.
template <class Done>
bool pushPicturesUntil(AVTransMgr& mgr, Done done, std::chrono::seconds limit) {
    const std::vector<char> picture(64 * 48 * 3 / 2, 100);
    const auto end = std::chrono::steady_clock::now() + limit;
    uint64_t ts = 1000;
    while (std::chrono::steady_clock::now() < end) {
        mgr.pushYUVData(picture.data(), static_cast<int>(picture.size()), 64, 48, 0, ts, 2);
        // The timestamps advance by the sleep time of 40 ms, which matches the 25 frames per
        // second set by smallVideo.
        ts += 40;
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
    return done();
}

// The encoded size equals the size of the pushed pictures, so a decoded picture can be compared
// with the source at the same position.
MIEUploadConfig smallVideo() {
    MIEUploadConfig upload;
    upload.video.encodeWidth = 64;
    upload.video.encodeHeight = 48;
    upload.video.fps = 25;
    return upload;
}

// A packed CaptureConfig: six little-endian u32.
std::string captureConfig(std::initializer_list<uint32_t> fields) {
    std::string out;
    for (uint32_t v : fields) {
        // Lowest byte first, whatever the host's byte order: 64 becomes 0x40, 0, 0, 0. Six fields
        // make 24 bytes.
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    }
    return out;
}

}  // namespace

TEST(AVTransMgrRecordingTest, Event10001RecordsBeforeLinkUpKeepsTheFileOnASecondOnAndOffFinishesIt) {
    mp4test::TempDir dir;
    InDirectory here(dir.path());
    const std::string file = dir.file(AVTransMgr::kRecordingFile);
    MediaManager m;
    m.mgr.setUploadConfig(smallVideo());
    ASSERT_TRUE(m.mgr.Start(transferConfig()));

    m.mgr.enableSaveEncodeH264(true);
    EXPECT_TRUE(m.mgr.recording());
    struct stat st {};
    EXPECT_EQ(::stat(file.c_str(), &st), 0) << "created in the current directory";
    // The link is not up: frames reach the video processor and the recorder only.
    ASSERT_TRUE(pushPicturesUntil(m.mgr, [&] { return m.video.encoded() >= 10; }, std::chrono::seconds(20)));
    // A second "on" keeps the open recording, so the frames so far stay in the file.
    m.mgr.enableSaveEncodeH264(true);
    // The counter runs on from the first wait, so 25 means at least 15 more frames after the
    // second "on".
    ASSERT_TRUE(pushPicturesUntil(m.mgr, [&] { return m.video.encoded() >= 25; }, std::chrono::seconds(20)));
    EXPECT_TRUE(m.link.takeKind(kPacketVideo).empty());
    ASSERT_TRUE(m.mgr.Stop());  // the encoder is gone: the count is final
    const int encoded = m.video.encoded();
    // The recording outlives Stop and is finished only here, so this has to come before the file
    // is probed and decoded.
    m.mgr.enableSaveEncodeH264(false);
    EXPECT_FALSE(m.mgr.recording());
    m.mgr.enableSaveEncodeH264(false);  // off without a recording does nothing

    int status = -1;
    const std::string probe = mp4test::runCommand(
        "ffprobe -v error -count_frames -select_streams v:0 -show_entries "
        "stream=codec_name,width,height,nb_read_frames -of csv=p=0 " +
            mp4test::shellQuote(file),
        &status);
    EXPECT_EQ(status, 0) << probe;
    // ffprobe counts the frames it actually decodes. The number must equal all encoded frames; had
    // the second "on" started a new file, the ten or more frames before it would be missing.
    EXPECT_EQ(probe, "h264,64,48," + std::to_string(encoded) + "\n");
    std::vector<std::vector<uint8_t>> pictures;
    ASSERT_TRUE(mp4test::decodeVideo(file, &pictures));
    ASSERT_EQ(pictures.size(), static_cast<size_t>(encoded));
    for (const auto& picture : pictures) {
        ASSERT_EQ(picture.size(), 64u * 48u * 3u / 2u);
        // Index 64 * 24 + 32 = 1568 is the luma sample at row 24, column 32, the middle of the
        // picture. Encoding is lossy, so a value within 4 of the pushed 100 is accepted.
        EXPECT_NEAR(picture[64 * 24 + 32], 100, 4);
    }
}

TEST(AVTransMgrRecordingTest, ALinkPlantedAtTheRecordingsNameIsNotFollowed) {
    mp4test::TempDir dir;
    InDirectory here(dir.path());
    { std::ofstream(dir.file("victim")) << "keep"; }
    // The target is relative, so it resolves inside the temporary directory, where a followed link
    // would overwrite the victim file.
    ASSERT_EQ(::symlink("victim", AVTransMgr::kRecordingFile), 0);
    MediaManager m;
    m.mgr.enableSaveEncodeH264(true);
    MIEPushEncodedVideoData frame;
    frame.frameType = 4;
    frame.width = 64;
    frame.height = 48;
    // The length is given because the data starts with zero bytes; without it the string would be
    // empty.
    frame.payload = std::string("\x00\x00\x00\x01\x65\x88\x84\x00", 8);
    m.mgr.saveH264File(&frame);
    EXPECT_EQ(m.video.encoded(), 1) << "saveH264File hands the frame to the video processor";
    EXPECT_TRUE(m.link.takeSent().empty()) << "and sends nothing";
    m.mgr.enableSaveEncodeH264(false);
    // Read after the recording is switched off, so anything written at the finish would show up as
    // well.
    const std::vector<uint8_t> victim = mp4test::readFile(dir.file("victim"));
    EXPECT_EQ(std::string(victim.begin(), victim.end()), "keep");
}

// The camera size identifies the source of a frame, 64 x 48 for Cam A and 32 x 24 for Cam B, and
// the phase tells when it arrived.
TEST(AVTransMgrCameraTest, AStartReplacesTheRunningCaptureAndAStopEndsItsFrames) {
    SyntheticCameras cameras({"Cam A", "Cam B"});
    MediaManager m;
    m.mgr.stopVideoCapture();  // without a capture: nothing happens
    EXPECT_FALSE(m.mgr.hasCameraCapture());

    m.mgr.startVideoCapture("Cam A", 64, 48, 30);
    ASSERT_TRUE(m.video.waitCaptures(0, 3, std::chrono::seconds(10)));
    m.mgr.startVideoCapture("Cam B", 32, 24, 30);
    m.video.phase = 1;  // Cam A was stopped and joined before the call returned
    ASSERT_TRUE(m.video.waitCaptures(1, 5, std::chrono::seconds(10)));
    // One open for each start; the stop without a capture opened nothing.
    EXPECT_EQ(cameras.backend.opens(), 2);
    m.mgr.stopVideoCapture();
    m.video.phase = 2;
    EXPECT_FALSE(m.mgr.hasCameraCapture());
    // At 30 frames per second a frame is due about every 33 ms, so a capture still running would
    // deliver several in this time, all stamped with phase 2.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));

    for (const MediaVideo::Capture& c : m.video.captures()) {
        ASSERT_NE(c.phase, 2) << "a frame after stopVideoCapture returned";
        // BGR24, bottom row first.
        EXPECT_EQ(c.format, 4);
        // Before the second start returned, Cam B may already have delivered;
        // after it, only Cam B does.
        const bool camB = c.width == 32 && c.height == 24;
        EXPECT_TRUE(camB || (c.phase == 0 && c.width == 64 && c.height == 48))
            << c.width << "x" << c.height << " in phase " << c.phase;
    }
}

TEST(AVTransMgrCameraTest, ACaptureWithAConfigurationFeedsTheEncoderAndBadStartsDeliverNothing) {
    SyntheticCameras cameras({"Synthetic Camera"});
    MediaManager m;
    m.mgr.setUploadConfig(smallVideo());
    ASSERT_TRUE(m.mgr.Start(transferConfig()));

    const std::string config = captureConfig({64, 48, 25, 0, 0, 0});  // crop mode
    m.mgr.startVideoCaptureWithConfig("Synthetic Camera", config.data(), static_cast<int>(config.size()));
    ASSERT_TRUE(m.video.waitCaptures(0, 3, std::chrono::seconds(10)));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Encoding follows capture, so it gets its own deadline. The loop ends silently on a timeout
    // and the check after it reports the failure.
    while (m.video.encoded() < 3 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_GE(m.video.encoded(), 3) << "camera frames reach the encoder";

    // Each of these replaces the running capture and opens nothing.
    struct BadStart {
        const char* name;
        std::function<void()> start;
    };
    // One byte short of the 24 that six u32 fields need, the closest length that must be refused.
    const std::string shortConfig = config.substr(0, 23);
    // Each case has one thing wrong. The null configuration still claims 24 bytes, so its length
    // is not the cause, and the lower-case name shows that names are matched with regard to case.
    const std::vector<BadStart> cases = {
        {"configuration under 24 bytes",
         [&] { m.mgr.startVideoCaptureWithConfig("Synthetic Camera", shortConfig.data(), 23); }},
        {"null configuration", [&] { m.mgr.startVideoCaptureWithConfig("Synthetic Camera", nullptr, 24); }},
        {"unknown name", [&] { m.mgr.startVideoCapture("synthetic camera", 64, 48, 30); }},
        {"a path for a name", [&] { m.mgr.startVideoCapture("/dev/video0", 64, 48, 30); }},
        {"null name", [&] { m.mgr.startVideoCapture(nullptr, 64, 48, 30); }},
        {"fps 0", [&] { m.mgr.startVideoCapture("Synthetic Camera", 64, 48, 0); }},
    };
    int phase = 0;
    for (const BadStart& c : cases) {
        c.start();
        // Raised only after the call has returned, by which time the earlier capture must have
        // ended. A late frame would carry the new number and fail this case; frames from before
        // keep their older one.
        m.video.phase = ++phase;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        for (const MediaVideo::Capture& got : m.video.captures()) {
            EXPECT_NE(got.phase, phase) << c.name;
        }
    }
    // Still the one open from the good start: a refused start must fail before it reaches the
    // camera.
    EXPECT_EQ(cameras.backend.opens(), 1);
    for (const MediaVideo::Capture& c : m.video.captures()) {
        if (c.phase != 0) continue;
        // Cropped to the configured size as I420.
        EXPECT_EQ(c.format, 2);
        EXPECT_EQ(c.width, 64);
        EXPECT_EQ(c.height, 48);
    }
    // Stop drops the capture along with the encoder.
    m.mgr.startVideoCaptureWithConfig("Synthetic Camera", config.data(), static_cast<int>(config.size()));
    EXPECT_TRUE(m.mgr.hasCameraCapture());
    ASSERT_TRUE(m.mgr.Stop());
    EXPECT_FALSE(m.mgr.hasCameraCapture());
}

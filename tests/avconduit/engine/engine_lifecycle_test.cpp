// The handle-taking exports on a real engine (transfer manager and processor,
// no session): create's log lines and log-file switch, the send_event table
// and its refusal of every cut record, get_event, and the subscriptions.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "avconduit/engine/engine_handle.h"
#include "avconduit/include/media_engine.h"
#include "avconduit/manager/av_trans_mgr.h"
#include "avconduit/mediasox/pack.h"
#include "avconduit/records/engine_records.h"
#include "avconduit/records/media_config_records.h"
#include "avconduit/records/receive_records.h"
#include "avconduit/transport/mtrans_engine.h"
#include "avconduit/transport/udp_callback.h"
#include "engine_test_support.h"
#include "keelbase/test_helpers.h"

using namespace RVMediaLibrary;

namespace {

using enginetest::Engine;
using enginetest::u8;

// Goes through a Pack, so the bytes are laid out as the exports expect them. The returned string
// is built with an explicit size and owns its copy: it keeps embedded zeros and outlives the local
// buffer.
std::string bytesOf(const Marshallable& record) {
    BlockBuffer buffer;
    Pack p(buffer);
    record.marshal(p);
    return std::string(p.data(), p.size());
}

// A join that cannot reach anyone: a loopback port nothing listens on.
std::string joinPayload() {
    MIEUploadConfig config;
    config.transfer.clientMode = 1;
    config.transfer.server = "127.0.0.1:9";
    config.transfer.channel = "room";
    // The tests below search the log for "secret-token" and expect not to find it. If this value
    // changes without those searches, they pass without checking anything.
    config.transfer.token = "secret-token-7f3a";
    return bytesOf(config);
}

TEST(EngineCreateTest, LogsBothVersionLinesAndSwitchesTheLogFileOnlyWithAConfig) {
    kbtest::RecordingLogger logger;
    RV::Log::enableLogFile(false);  // with the flag off the sink hears nothing
    const uint8_t on[] = {1};
    const uint8_t off[] = {0};

    // Each of these two calls breaks one half of the condition: a null pointer with length 1, then
    // a valid pointer with length 0. If either switched the log on, create's version lines would
    // show up in the logger.
    media_engine_destroy(media_engine_create(nullptr, 1));
    media_engine_destroy(media_engine_create(on, 0));
    EXPECT_TRUE(logger.lines().empty()) << "null or length 0 must leave the setting";

    // The log was off until this call, so finding the version lines shows that create applies the
    // config byte before it logs them.
    MediaEngineHandle h = media_engine_create(on, 1);
    EXPECT_TRUE(logger.contains("=====================RTC_VERSION 0.0.10-cloudgame================"));
    EXPECT_TRUE(logger.contains("=====================RTC_BUILD TIME 2025-8-19================"));
    EXPECT_NE(h->manager, nullptr);
    EXPECT_NE(h->processor, nullptr);
    EXPECT_EQ(h->screenCapture, nullptr);
    EXPECT_FALSE(h->manager->started()) << "no session before event 103";
    media_engine_destroy(h);

    // Counted after the destroy above, so whatever that engine logged is already included. The {0}
    // engine must then add no line at all, not even its version lines.
    const size_t before = logger.lines().size();
    media_engine_destroy(media_engine_create(off, 1));
    EXPECT_EQ(logger.lines().size(), before) << "{0} turns the log off";
    // The switch belongs to the process and not to an engine, so the {0} setting outlives the
    // engine that made it. Without this line later tests in the same process would search a silent
    // log.
    RV::Log::enableLogFile(true);
}

// One row of the table. The before hook prepares the engine, result is the expected return value
// of the call, and the effect hook inspects the engine afterwards. Either hook may be null.
struct EventCase {
    const char* name;
    uint32_t type;
    std::string payload;
    int result;
    bool errorLine;  // the unmarshal line for this type
    std::function<void(Engine&)> before;
    std::function<void(Engine&)> effect;
};

class SendEventTableTest : public ::testing::TestWithParam<EventCase> {};

TEST_P(SendEventTableTest, ResultEffectAndLogLine) {
    const EventCase& c = GetParam();
    Engine e;
    // Runs ahead of the logger's construction, so lines logged while preparing the engine do not
    // mix with those of the event under test.
    if (c.before) c.before(e);
    kbtest::RecordingLogger logger;
    EXPECT_EQ(media_engine_send_event(e.h, c.type, u8(c.payload), static_cast<int>(c.payload.size())), c.result);
    const std::string size = std::to_string(c.payload.size());
    // This line is expected for refused events too. For the three-byte AudioPlayer row the text is
    // " strData 3, size 3, event_type 11".
    EXPECT_TRUE(logger.contains(" strData " + size + ", size " + size + ", event_type " + std::to_string(c.type)));
    const std::string error = "unmarshal ERROR in func media_engine_send_event, type " + std::to_string(c.type);
    // The search is for a substring, so "type 10" would also match a line about type 100. Each row
    // sends a single event into a new logger, which keeps the rows apart.
    EXPECT_EQ(logger.contains(error), c.errorLine);
    // The payload (a join's token, signalling text) never reaches the log.
    EXPECT_FALSE(logger.contains("secret-token"));
    // Has to come before the explicit destroy below, because the hooks reach the manager through
    // the handle.
    if (c.effect) c.effect(e);
    // The engine's threads (a join's link thread) log until it is destroyed:
    // it goes before the logger they write to.
    media_engine_destroy(e.h);
    // Engine's destructor also passes h to media_engine_destroy. Clearing it here keeps the same
    // engine from being destroyed twice.
    e.h = nullptr;
}

// Building from iterators keeps zero bytes. A string made from a plain literal such as "\0\1"
// would end at its first zero.
std::string bytes(std::initializer_list<uint8_t> b) { return std::string(b.begin(), b.end()); }

// Numbers are little-endian. Mute is a four-byte number and a bool, so {1, 0, 0, 0, 1} passes and
// the same bytes without the last one are refused. WebMessageBroken announces five text bytes and
// supplies one. CreateAudio takes five bytes of 9, so there the length decides and not the
// content. The DestroyAudio rows create a manager first; otherwise its absence afterwards would
// prove nothing.
INSTANTIATE_TEST_SUITE_P(
    Rows, SendEventTableTest,
    ::testing::Values(
        EventCase{"AudioPlayer", 11, bytes({1, 0, 1}), 1, false, nullptr, nullptr},
        EventCase{"AudioPlayerShort", 11, bytes({1, 0}), 0, true, nullptr, nullptr},
        EventCase{"MuteMissingBool", 80, bytes({1, 0, 0, 0}), 0, true, nullptr, nullptr},
        EventCase{"Mute", 80, bytes({1, 0, 0, 0, 1}), 1, false, nullptr, nullptr},
        EventCase{"WebMessageBroken", 10, bytes({5, 0, 'a'}), 0, true, nullptr, nullptr},
        EventCase{"UploadConfigBroken", 90, bytes({1}), 0, true, nullptr, nullptr},
        EventCase{"SoftDecodeStop", 100, bytes({100, 0, 0, 0, 1, 0, 0, 0}), 1, false, nullptr, nullptr},
        EventCase{"SoftDecodeAnyBytes", 100, bytes({7}), 1, false, nullptr, nullptr},
        EventCase{"CreateAudioShort", 105, bytes({0, 0, 0, 0}), 0, true, nullptr,
                  [](Engine& e) { EXPECT_FALSE(e.mgr().hasAudioManager()); }},
        EventCase{"CreateAudio", 105, bytes({9, 9, 9, 9, 9}), 1, false, nullptr,
                  [](Engine& e) { EXPECT_TRUE(e.mgr().hasAudioManager()); }},
        EventCase{"DestroyAudioShort", 106, bytes({0}), 0, true,
                  [](Engine& e) { e.mgr().createAudioManager(); },
                  [](Engine& e) { EXPECT_TRUE(e.mgr().hasAudioManager()); }},
        EventCase{"DestroyAudio", 106, bytes({0, 0, 0, 0, 0}), 1, false,
                  [](Engine& e) { e.mgr().createAudioManager(); },
                  [](Engine& e) { EXPECT_FALSE(e.mgr().hasAudioManager()); }},
        EventCase{"Stop", 104, "", 1, false, nullptr, [](Engine& e) { EXPECT_FALSE(e.mgr().started()); }},
        EventCase{"SaveH264Empty", 10001, "", 0, true, nullptr, nullptr},
        EventCase{"SaveH264Off", 10001, bytes({0}), 1, false, nullptr, nullptr},
        EventCase{"Unknown", 42, bytes({1, 2, 3}), 1, false, nullptr, nullptr},
        // No multi-channel manager yet: its result, not 1.
        EventCase{"MultiChannel", 200, bytes({1, 2, 3}), 0, false, nullptr, nullptr},
        // No audio manager: the audio manager's (absent) result.
        EventCase{"AudioWithoutManager", 1000, bytes({1}), 0, false, nullptr, nullptr},
        // The session cannot reach anyone; the call still succeeds.
        EventCase{"JoinAlwaysOne", 103, joinPayload(), 1, false, nullptr, nullptr}),
    [](const ::testing::TestParamInfo<EventCase>& info) { return std::string(info.param.name); });

TEST(SendEventTest, JoinLogsTheClientModeAndPassesTheConfiguration) {
    Engine e;
    kbtest::RecordingLogger logger;
    const std::string join = joinPayload();
    EXPECT_EQ(media_engine_send_event(e.h, 103, u8(join), static_cast<int>(join.size())), 1);
    // The 1 is the clientMode that joinPayload puts into the record, so this also shows that the
    // record was unpacked before the line was written.
    EXPECT_TRUE(logger.contains("JOIN_CHANNEL 1"));
    EXPECT_FALSE(logger.contains("secret-token"));
    // Event 104 carries no record, so null with length 0 is accepted here, while the types that do
    // need a record refuse the same arguments in the next test.
    EXPECT_EQ(media_engine_send_event(e.h, 104, nullptr, 0), 1);
    EXPECT_FALSE(e.mgr().started());
}

// Every record cut short at every byte: 0, the unmarshal line, nothing done
// (no session, no audio manager).
TEST(SendEventTest, EveryCutRecordIsRefusedWhole) {
    WebSocketMessage web;
    web.cmd = "offer";
    web.msg = "sdp";
    struct Full {
        uint32_t type;
        std::string payload;
    };
    // These are types that need a complete record. Type 100 is left out because the table above
    // has it succeed on a single arbitrary byte, and 104 because it succeeds on an empty payload.
    // Types 90 and 103 both take an MIEUploadConfig.
    const std::vector<Full> records = {{10, bytesOf(web)},
                                       {11, bytes({1, 0, 1})},
                                       {80, bytes({2, 0, 0, 0, 1})},
                                       {90, bytesOf(MIEUploadConfig())},
                                       {103, joinPayload()},
                                       {105, bytes({0, 0, 0, 0, 1})},
                                       {106, bytes({0, 0, 0, 0, 1})},
                                       {10001, bytes({1})}};
    // One engine serves all the cuts, so a session or audio manager started by one of them would
    // still be there to fail the checks of the following ones.
    Engine e;
    for (const Full& r : records) {
        // The cut stops one short of the full size, so a whole record is not sent: {1, 0, 1} is
        // tried with 0, 1 and 2 bytes, and the one-byte record of type 10001 just with none.
        for (size_t cut = 0; cut < r.payload.size(); ++cut) {
            // A new logger for each cut; with a shared one, the error line of an earlier cut would
            // satisfy the check for this one.
            kbtest::RecordingLogger logger;
            // A heap copy of exactly `cut` bytes, so ASan sees any read past it.
            std::vector<uint8_t> part(r.payload.begin(), r.payload.begin() + static_cast<long>(cut));
            // An empty vector's data() may or may not be null, so null is passed explicitly for
            // cut 0. That makes the pair of null and length 0 part of the test on every platform.
            EXPECT_EQ(media_engine_send_event(e.h, r.type, part.empty() ? nullptr : part.data(),
                                              static_cast<int>(cut)),
                      0)
                << "type " << r.type << " cut " << cut;
            EXPECT_TRUE(logger.contains("unmarshal ERROR in func media_engine_send_event, type " +
                                        std::to_string(r.type)))
                << "type " << r.type << " cut " << cut;
            EXPECT_FALSE(e.mgr().started());
            EXPECT_FALSE(e.mgr().hasAudioManager());
        }
    }
}

TEST(GetEventTest, CameraBusyRepliesAndRefusals) {
    Engine e;
    GetCameraDeviceBusyInfo query;
    query.device = "No Such Camera";
    const std::string q = bytesOf(query);
    // A value no reply length can have, so a length that was written can be told from one left
    // alone.
    int outLength = -7;
    const uint8_t* reply = media_engine_get_event(e.h, 2101, u8(q), static_cast<int>(q.size()), &outLength);
    ASSERT_NE(reply, nullptr);
    ASSERT_EQ(outLength, 3);
    // The reply is three zero bytes, so it is compared with an explicit length; a comparison as C
    // strings would stop at the first byte.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(reply), 3), std::string(3, '\0'));

    struct Refused {
        const char* name;
        int type;
        std::string query;
    };
    // The last two rows send the complete, valid query. Their refusal therefore comes from the
    // type or from the absent audio manager and not from the bytes.
    const std::vector<Refused> refused = {{"broken 2101", 2101, q.substr(0, 3)},
                                          {"empty 2101", 2101, ""},
                                          {"unknown type", 2100, q},
                                          {"audio without manager", 1000, q}};
    for (const Refused& r : refused) {
        kbtest::RecordingLogger logger;
        int untouched = -7;
        std::vector<uint8_t> heap(r.query.begin(), r.query.end());
        EXPECT_EQ(media_engine_get_event(e.h, r.type, heap.empty() ? nullptr : heap.data(),
                                         static_cast<int>(heap.size()), &untouched),
                  nullptr)
            << r.name;
        // A refusal must leave the caller's length as it was, besides returning null. The variable
        // is set anew for each row, so one row cannot hide a write made by another.
        EXPECT_EQ(untouched, -7) << r.name;
        if (r.type == 2101) {
            EXPECT_TRUE(logger.contains("unmarshal ERROR in func media_engine_get_event, type 2101")) << r.name;
        }
    }
}

bool audioCb(const uint8_t*, int, uint64_t, int, int, void*) { return true; }
void audioExCb(const uint8_t*, int, uint64_t, int, int, const char*, int, uint64_t, void*) {}
void videoExCb(const uint8_t*, int, int, int, int, const char*, int, uint64_t, uint64_t, void*) {}
int videoCb(const uint8_t*, int, int, int, int, void*) { return 0; }
bool undecodedCb(const UndecodedVideoFrame*, void*) { return true; }
void listenerCb(int, const uint8_t*, int, void*) {}

TEST(SubscribeTest, DecodedVideoSubscriptionsStartTheDecoderFirst) {
    using Subscribe = std::function<void(MediaEngineHandle)>;
    // Each row wraps one export so that the loop can treat them alike. The inner lambdas capture
    // nothing, which is what lets them convert to the plain function pointers the C interface
    // takes.
    const std::vector<std::pair<const char*, Subscribe>> rows = {
        {"video", [](MediaEngineHandle h) { media_engine_subscribe_video(h, videoCb, nullptr); }},
        {"with pts",
         [](MediaEngineHandle h) {
             media_engine_subscribe_video_with_pts(
                 h, [](const uint8_t*, int, int, int, int, int, void*) { return 0; }, nullptr);
         }},
        {"with delay", [](MediaEngineHandle h) {
             media_engine_subscribe_video_with_delay(
                 h, [](const uint8_t*, int, int, int, int, const void*, void*) { return 0; }, nullptr);
         }}};
    for (const auto& row : rows) {
        // A new engine per row, because the decoder started by one subscription would make the
        // ASSERT_FALSE below fail for the next.
        Engine e;
        UDPCallback& rx = e.mgr().transEngine()->receiveCallback();
        ASSERT_FALSE(rx.hasSoftDecoder()) << row.first;
        row.second(e.h);
        EXPECT_TRUE(rx.hasSoftDecoder()) << row.first << ": event 100 {100, 0} starts the decoder";
    }
    // The undecoded subscription leaves the decoder alone.
    Engine e;
    media_engine_subscribe_undecode_video(e.h, undecodedCb, nullptr);
    EXPECT_FALSE(e.mgr().transEngine()->receiveCallback().hasSoftDecoder());
}

TEST(SubscribeTest, UnsubscribeClearsOneChannelAndReturnsItsFlag) {
    Engine e;
    int user = 0;
    MediaProcessor& p = *e.h->processor;
    media_engine_subscribe_video_ex(e.h, videoExCb, &user);
    media_engine_subscribe_audio_ex(e.h, audioExCb, &user);
    media_engine_subscribe_audio(e.h, audioCb, &user);
    media_engine_register_event_listener(e.h, listenerCb, &user);
    EXPECT_TRUE(p.listener.isOne());
    EXPECT_EQ(p.listener.snapshot().user, &user);

    // None of these numbers names a channel that can be unsubscribed here. The result is 0, and
    // the three subscriptions checked next must survive.
    for (int other : {6, 57, 0, -1}) EXPECT_EQ(media_engine_unsubscribe_callback(e.h, other), 0) << other;
    EXPECT_TRUE(p.videoEx.isOne());
    EXPECT_TRUE(p.audioEx.isOne());
    EXPECT_TRUE(p.audio.isOne());

    // The result is the flag as it stood before the call: 1 now, and 0 when the same channel is
    // cleared again. Both the flag and the stored callback have to go, hence the two checks that
    // follow.
    EXPECT_EQ(media_engine_unsubscribe_callback(e.h, 54), 1);
    EXPECT_FALSE(p.videoEx.isSet());
    EXPECT_FALSE(p.videoEx.snapshot());
    EXPECT_EQ(media_engine_unsubscribe_callback(e.h, 54), 0) << "the old flag, now 0";
    EXPECT_TRUE(p.audioEx.isOne());
    EXPECT_EQ(p.audioEx.snapshot().user, &user);

    // A null undecoded callback switches channel 55 off.
    media_engine_subscribe_undecode_video(e.h, undecodedCb, &user);
    EXPECT_TRUE(p.undecodedVideo.isOne());
    media_engine_subscribe_undecode_video(e.h, nullptr, &user);
    EXPECT_FALSE(p.undecodedVideo.isSet());
}

TEST(ControlExportsTest, NullHandleOrManagerIsTolerated) {
    // These calls return nothing to compare; reaching the next statement without a crash is the
    // check.
    request_local_I_Frame(nullptr);
    media_engine_request_remote_I_frame(nullptr);
    media_engine_send_remote_bm(nullptr, 3);
    media_engine_subscribe_screen_capture_video(nullptr, nullptr, nullptr);
    Engine e;
    // No session: each is a no-op on a live manager.
    request_local_I_Frame(e.h);
    media_engine_request_remote_I_frame(e.h);
    media_engine_send_remote_bm(e.h, 3);
    // The explicit length 5 keeps the leading zeros in the string. The temporary lives until the
    // end of the full expression, so the pointer from u8 stays valid throughout the call.
    EXPECT_EQ(media_engine_push_H264_video(e.h, u8(std::string("\0\0\0\1\x65", 5)), 5), 0);
    // (What a pushed frame's pairs become on the link is the transfer
    // manager's test.)
    media_engine_push_encode_video(e.h, 64, 64, 1, 1000, 0, u8(std::string(16, '\1')), 16, nullptr);
    EXPECT_EQ(media_engine_push_audio_ex(e.h, nullptr, 0, 48000, 2, 2, "room"), 0);
    EXPECT_EQ(media_engine_push_video_ex(e.h, nullptr, 0, nullptr, 0, 0, "room"), 0);
}

}  // namespace

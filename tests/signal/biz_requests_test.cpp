// The business layer's requests as the stand-in reads them: route, inner
// command id, exactly which fields are present and their values; the state
// the requests keep; the send primitives' lines with and without a client.
#include <functional>

#include "biz_fixture.h"
#include "support/log_capture.h"

namespace biztest {
namespace {

using video_decode_caps::SessionCapability;

// The outer frame carries one of these two routes as its command id, and the command proper sits
// inside the envelope as innerCmdId. A request is therefore checked by the pair: the queue request
// is 8199 with 623105, the key frame 8198 with 593923.
constexpr uint32_t kBiz = 8199;
constexpr uint32_t kHost = 8198;

class BizRequestTest : public BizTest {};

// All requests share one connection and run in table order, so frame i belongs to case i. The
// order is part of the test: the start request replaces room-a with room-b and stores game id 12,
// and the proxy change after it reports both.
TEST_F(BizRequestTest, EveryRequestGoesOutOnItsRouteWithExactlyItsFields) {
    connect();
    biz->setUid(42);
    biz->setRoomId("room-a");
    const std::string port = std::to_string(peer.port());
    struct Case {
        const char* name;
        std::function<void(TcpBiz&)> call;
        uint32_t route;
        uint32_t innerId;
        // Compared with the text dump of the whole message, so an extra field fails a case just as
        // a missing one does. A zero in the dump, such as sn: 0, means the field was set, because
        // the dump leaves out fields that are not present.
        std::string fields;
    };
    const std::vector<Case> cases = {
        {"query status", [](TcpBiz& b) { b.doQueryUserGameStatusReq(); }, kBiz, 623115,
         "cmdID: PROTOCOL_QUERY_GAME_STATUS_REQ uid: 42"},
        {"queue", [](TcpBiz& b) { b.doQueueGameReq(12); }, kBiz, 623105,
         "cmdID: PROTOCOL_QUEUE_GAME_REQ uid: 42 game_id: 12 nat_info: \"nat-xyz\""},
        {"dequeue", [](TcpBiz& b) { b.doDequeueReq(12); }, kBiz, 623120,
         "cmdID: PROTOCOL_DEQUEUE_GAME_REQ uid: 42 game_id: 12"},
        {"start with trial", [](TcpBiz& b) { b.doStartGameReq(12, "room-b", true); }, kBiz, 623107,
         "cmdID: PROTOCOL_START_GAME_REQ uid: 42 game_id: 12 ClientType: \"pc\" room_id: \"room-b\" game_trial: 1"},
        {"stop", [](TcpBiz& b) { b.doStopGameReq(12, "room-b"); }, kBiz, 623109,
         "cmdID: PROTOCOL_STOP_GAME_REQ uid: 42 game_id: 12 room_id: \"room-b\""},
        // The start above made 12 and room-b the session's.
        {"proxy change", [](TcpBiz& b) { b.doProxyChangeReq(); }, kBiz, 65553,
         "cmdID: CMD_Cloud_Game_Proxy_Change RoomId: \"room-b\" ProxyIp: \"127.0.0.1\" ProxyPort: " + port +
             " Uid: 42 GameIntId: 12 ClientType: \"pc\""},
        {"client info", [](TcpBiz& b) { b.sendCloudGameClientInfo(); }, kHost, 622601,
         "cmdID: PROTOCOL_COMMAND_REQUEST platform: \"pc\" features { key: \"use_clipboard_for_input\" value: "
         "\"yes\" } version: \"1.3.0.242\""},
        {"cursor", [](TcpBiz& b) { b.doCloudCursorDataReq(); }, kHost, 590081,
         "cmdID: PROTOCOL_CLOUD_CURSOR_REQ local_version: 0 sn: 0"},
        {"input status", [](TcpBiz& b) { b.doCloudInputStatusReq(); }, kHost, 590339,
         "cmdID: PROTOCOL_QUERY_INPUT_STATUS status: KEYBOARD_HIDE context: 0 caret_x: 0 caret_y: 0"},
        {"key frame", [](TcpBiz& b) { b.doForceIFrame(); }, kHost, 593923, "cmdID: PROTOCOL_FORCE_I_FRAME"},
        {"archive -5", [](TcpBiz& b) { b.doUseArchiveReq(-5, 1); }, kHost, 598017,
         "cmdID: PROTOCOL_CHOOSE_ARCHIVE archiveId: \"-5\""},
        {"manual save", [](TcpBiz& b) { b.doManualSaveArchiveReq(); }, kHost, 598019,
         "cmdID: PROTOCOL_MANUAL_SAVE_ARCHIVE"},
        {"restart", [](TcpBiz& b) { b.doReStartCloudGame(); }, kHost, 622597, "cmdID: PROTOCOL_GAME_RESTART"},
        {"focus", [](TcpBiz& b) { b.doClientOnFocus(); }, kHost, 590848, "cmdID: PROTOCOL_CLIENT_ON_FOCUS"},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        cases[i].call(*biz);
        const auto frames = framesAfter(i + 1);
        ASSERT_GT(frames.size(), i);
        const auto& f = frames[i];
        EXPECT_EQ(f.cmdId, cases[i].route);
        EXPECT_TRUE(f.routed);
        EXPECT_EQ(f.innerCmdId, cases[i].innerId);
        EXPECT_EQ(body(f), cases[i].fields);
    }
    EXPECT_EQ(peer.frames(0).size(), cases.size());
}

// A start request sends its arguments as given and stores them for later requests. Here 0 and the
// empty room id are sent, yet must not overwrite the stored 31 and room-kept. A false trial flag,
// unlike the ids, leaves its field out.
TEST_F(BizRequestTest, StartWithNothingKeepsTheStoredIdsAndSendsZeroAndEmptyPresent) {
    connect();
    biz->setGameId(31);
    biz->setRoomId("room-kept");
    biz->doStartGameReq(0, "", false);
    const auto frames = framesAfter(1);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(body(frames[0]), "cmdID: PROTOCOL_START_GAME_REQ uid: 0 game_id: 0 ClientType: \"pc\" room_id: \"\"");
    const auto& req = static_cast<const pb::StartGameReq&>(*frames[0].message);
    EXPECT_TRUE(req.has_game_id());
    EXPECT_TRUE(req.has_room_id());
    EXPECT_FALSE(req.has_game_trial());
    EXPECT_EQ(biz->gameId(), 31);
    EXPECT_EQ(biz->roomId(), "room-kept");
}

// Account and password travel as a pair, only when both are non-empty and both encrypt. A missing
// half is a normal case without an error line, while a failed encryption logs one error and the
// start request still goes out. The uid is set first because the encrypted text depends on it, as
// the 7 in enc(acc,7) shows.
TEST_F(BizRequestTest, GameStoreCredentialsGoOnlyEncryptedAndOnlyBoth) {
    connect();
    biz->setUid(7);
    struct Case {
        const char* name;
        std::string account, password;
        bool failAccount, failPassword;
        std::string credentials;  // the two fields as sent, or "" for none
        const char* errorLine;    // expected error, or nullptr
    };
    const std::vector<Case> cases = {
        {"both encrypted", "acc", "pw", false, false, " Account: \"enc(acc,7)\" Password: \"enc(pw,7)\"", nullptr},
        {"no password", "acc", "", false, false, "", nullptr},
        {"no account", "", "pw", false, false, "", nullptr},
        {"account fails", "acc", "pw", true, false, "",
         "Failed to encrypt Steam account, sending neither account nor password"},
        {"password fails", "acc", "pw", false, true, "",
         "Failed to encrypt Steam password, sending neither account nor password"},
        {"both fail", "acc", "pw", true, true, "",
         "Failed to encrypt Steam account and password, sending neither account nor password"},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        settings->steamAccount = c.account;
        settings->steamPassword = c.password;
        settings->failAccount = c.failAccount;
        settings->failPassword = c.failPassword;
        vltest::LogCapture log;
        biz->doStartGameReq(5, "r", false);
        const auto frames = framesAfter(i + 1);
        ASSERT_GT(frames.size(), i);
        EXPECT_EQ(body(frames[i]),
                  "cmdID: PROTOCOL_START_GAME_REQ uid: 7 game_id: 5 ClientType: \"pc\"" + c.credentials +
                      " room_id: \"r\"");
        EXPECT_EQ(log.count("Failed to encrypt Steam"), c.errorLine ? 1u : 0u);
        if (c.errorLine) {
            EXPECT_TRUE(log.contains(c.errorLine));
        }
        // Neither credential reaches the log in any form.
        EXPECT_FALSE(log.contains("enc(")) << "an encrypted credential was logged";
    }
}

// One call produces two frames on two routes, and the order is fixed: the proxy change on the
// business route first, then the client information on the host route. The checks by index fail if
// the two are swapped.
TEST_F(BizRequestTest, ClientInfoIsTheProxyChangeThenTheClientInformation) {
    connect();
    biz->setRoomId("room-c");
    biz->setUid(9);
    vltest::LogCapture log;
    biz->doCloudGameClientInfo();
    const auto frames = framesAfter(2);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].cmdId, kBiz);
    EXPECT_EQ(frames[0].innerCmdId, 65553u);
    EXPECT_EQ(frames[1].cmdId, kHost);
    EXPECT_EQ(frames[1].innerCmdId, 622601u);
    EXPECT_TRUE(log.contains("[STARTUP_TRACE] doCloudGameClientInfo room_id=room-c, uid=9"));
    EXPECT_TRUE(log.contains("[STARTUP_TRACE] doProxyChangeReq room_id=room-c, uid=9, game_id=6, proxyip=127.0.0.1, "
                             "proxyport=" + std::to_string(peer.port())));
    EXPECT_TRUE(log.contains("[STARTUP_TRACE][TCP_SEND] biz send ok, cmd=CMD_Cloud_Game_Proxy_Change(65553), bytes="));
    EXPECT_TRUE(log.contains("[STARTUP_TRACE][TCP_SEND] host send ok, cmd=PROTOCOL_COMMAND_REQUEST(622601), bytes="));
}

// There is no connect() at first, so biz starts without a client. The proxy change stops at a
// check of its own, before its usual trace line, while the other requests get as far as the send
// primitives.
TEST_F(BizRequestTest, WithoutAClientEverySendIsLoggedAndDropped) {
    vltest::LogCapture log;
    biz->doProxyChangeReq();
    EXPECT_EQ(log.count("doProxyChangeReq skipped, tcpclient_ is null"), 1u);
    EXPECT_FALSE(log.contains("[STARTUP_TRACE] doProxyChangeReq room_id="));

    biz->doQueryUserGameStatusReq();
    biz->doCloudCursorDataReq();
    pb::Ping ping;
    EXPECT_EQ(biz->_sendMsg(pb::PING, &ping), -1);
    EXPECT_EQ(log.count("TcpBiz::_sendBizMsg failed: tcp client is null, cmdId=623115"), 1u);
    EXPECT_EQ(log.count("TcpBiz::_sendHostMsg failed: tcp client is null, cmdId=590081"), 1u);
    EXPECT_EQ(log.count("TcpBiz::_sendMsg failed: tcp client is null, cmdId=3"), 1u);

    // A client set and then dropped is gone for the sends as well.
    connect();
    biz->resetTcpClient();
    // A dequeue is used because its id, 623120, has not been logged yet in this capture, so the
    // count of one can only come from this send.
    biz->doDequeueReq(1);
    EXPECT_EQ(log.count("TcpBiz::_sendBizMsg failed: tcp client is null, cmdId=623120"), 1u);
    drainUi();
    EXPECT_TRUE(peer.frames(0).empty());
}

// Here biz does have a client, so the null checks pass and the failure comes from the client
// itself. The log lines differ accordingly: they name the command and the size of the message
// instead of reporting a null client.
TEST_F(BizRequestTest, RefusedSendsAreWarningsWithTheCommandName) {
    // A client that never connected refuses every send.
    biz->setTcpClient(std::make_shared<TcpClient>());
    vltest::LogCapture log;
    biz->doQueryUserGameStatusReq();
    biz->_sendHostMsg(123456789, nullptr);
    pb::Ping ping;
    ping.set_req_timestamp(1);
    EXPECT_EQ(biz->_sendMsg(pb::PING, &ping), -1);
    // The 6 bytes are the message without its envelope: one tag byte and three varint bytes for
    // the command id 623115, then one tag byte and one value byte for uid 0, which is sent
    // although it was never set.
    EXPECT_TRUE(log.contains("[STARTUP_TRACE][TCP_SEND] biz send failed, cmd=PROTOCOL_QUERY_GAME_STATUS_REQ(623115), "
                             "bytes=6"));
    EXPECT_TRUE(log.contains("[STARTUP_TRACE][TCP_SEND] host send failed, cmd=UNKNOWN_CMD(123456789), bytes=0"));
    // Two bytes are the tag and the value of the timestamp 1. The command id is not among them
    // because the test did not set it in the message, and the primitive does not fill it in.
    EXPECT_TRUE(log.contains("[STARTUP_TRACE][TCP_SEND] raw send failed, cmd=PING(3), bytes=2"));
}

TEST_F(BizRequestTest, RawSendGoesOutWithoutAnEnvelopeAndLogsNothingOnSuccess) {
    connect();
    vltest::LogCapture log;
    pb::Ping ping;
    ping.set_cmdid(pb::PING);
    ping.set_req_timestamp(99);
    EXPECT_EQ(biz->_sendMsg(pb::PING, &ping), 0);
    const auto frames = framesAfter(1);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].cmdId, uint32_t(pb::PING));
    EXPECT_FALSE(frames[0].routed);
    EXPECT_FALSE(log.contains("[TCP_SEND]"));
}

// The four commands share one counter. With the ids used in rotation, send n carries ids[(n - 1) %
// 4]: number 5 is a mouse event again (4 % 4 = 0), while 500 and 1000 are keep-alives (499 % 4 = 3
// and 999 % 4 = 3). Separate counters would log the first five of each command, 20 lines in place
// of five.
TEST_F(BizRequestTest, HighRateSendsAreLoggedFirstFiveThenEveryFiveHundredthAcrossTheFourCommands) {
    connect();
    const uint32_t ids[] = {pb::PROTOCOL_MOUSE_EVENT, pb::PROTOCOL_KEYBOARD_EVENT, pb::PROTOCOL_GAMEPAD_EVENT,
                            pb::PROTOCOL_HOST_KEEP_ALIVE};
    pb::MouseEvent mouse;
    mouse.set_delta_x(1);
    vltest::LogCapture log;
    constexpr size_t kSends = 1000;
    // One unpaced burst, as a fast mouse makes it: every send goes out.
    for (size_t i = 0; i < kSends; ++i) biz->_sendHostMsg(ids[i % 4], &mouse);
    ASSERT_TRUE(peer.waitForFrames(0, kSends, kWait));
    EXPECT_FALSE(log.contains("host send failed"));
    const auto sampled = log.linesContaining("[STARTUP_TRACE][TCP_SEND] host send ok (sampled #");
    std::vector<std::string> expected = {
        "(sampled #1), cmd=PROTOCOL_MOUSE_EVENT(590080), bytes=2",
        "(sampled #2), cmd=PROTOCOL_KEYBOARD_EVENT(590336), bytes=2",
        "(sampled #3), cmd=PROTOCOL_GAMEPAD_EVENT(589831), bytes=2",
        "(sampled #4), cmd=PROTOCOL_HOST_KEEP_ALIVE(622594), bytes=2",
        "(sampled #5), cmd=PROTOCOL_MOUSE_EVENT(590080), bytes=2",
        "(sampled #500), cmd=PROTOCOL_HOST_KEEP_ALIVE(622594), bytes=2",
        "(sampled #1000), cmd=PROTOCOL_HOST_KEEP_ALIVE(622594), bytes=2",
    };
    ASSERT_EQ(sampled.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_NE(sampled[i].find(expected[i]), std::string::npos) << sampled[i];
    EXPECT_FALSE(log.contains("(sampled #6)"));
    // None of the four is ever logged unsampled.
    EXPECT_FALSE(log.contains("host send ok, cmd=PROTOCOL_MOUSE_EVENT"));
    // Other host commands are logged every time and do not move the count.
    biz->doForceIFrame();
    biz->_sendHostMsg(pb::PROTOCOL_MOUSE_EVENT, &mouse);
    EXPECT_TRUE(log.contains("host send ok, cmd=PROTOCOL_FORCE_I_FRAME(593923)"));
    uint64_t next = 0;
    biz->countSampledSend(&next);
    // countSampledSend advances the counter and hands back the new number: 1000 sends in the
    // burst, the mouse event after it as 1001, and this call as 1002. Had the key frame been
    // counted, the result would be 1003.
    EXPECT_EQ(next, kSends + 2);
}

// A refused message must leave no bytes on the connection, or the peer would take them for the
// beginning of the next frame. The key frame arriving as the first and only frame shows this.
TEST_F(BizRequestTest, TextTooLargeForOneFrameIsRefusedWithAWarningAndTheLinkKept) {
    connect();
    pb::TextEvent text;
    text.set_cmdid(pb::PROTOCOL_TEXT_EVENT);
    text.set_text(std::string(5 * 1024 * 1024, 'x'));
    vltest::LogCapture log;
    biz->_sendHostMsg(pb::PROTOCOL_TEXT_EVENT, &text);
    EXPECT_TRUE(log.contains("sendMsg refused: frame too large, cmdId=590592"));
    EXPECT_TRUE(log.contains("[STARTUP_TRACE][TCP_SEND] host send failed, cmd=PROTOCOL_TEXT_EVENT(590592), bytes="));
    // The link still carries the next message.
    biz->doForceIFrame();
    const auto frames = framesAfter(1);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].innerCmdId, 593923u);
    EXPECT_EQ(client->state(), TcpClient::CS_CONNECTED);
}

// ---- stream parameters ----

struct CodecCase {
    const char* name;
    bool softOnly, yuv444, nvdec444;
    // One of the probe's answers. Where true colour is not available, 0x0001 leads to HEVC and 0
    // to H.264 in the cases below.
    uint16_t word;
    std::vector<SessionCapability> disabled;
    int32_t width, height, fps, bitrate, encodeType;
    // What is sent and recorded.
    int32_t sentFps, sentEncodeType, wireCodec, localCodec;
    std::vector<std::string> lines;  // log lines in order, each as a prefix match
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// CodecCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const CodecCase& c, std::ostream* os) {
    *os << c.name;
}

// WithParamInterface is added instead of deriving from TestWithParam, because BizTest already
// brings in the testing::Test base and a second one would be ambiguous.
class BizCodecTest : public BizTest, public ::testing::WithParamInterface<CodecCase> {};

// Each case sends two requests: the first stores a known size, the second carries the case's
// values under its probe answers. That is why the checks look at frames[1]. The message and the
// stored record must agree on the outcome, not on what was asked: encode type 5 turned down to 0
// is recorded as 0.
TEST_P(BizCodecTest, CodecLimitsRecordAndLines) {
    const CodecCase& c = GetParam();
    connect();
    biz->doCloudGameAVCodec(800, 600, 30, 1000000, 0);  // a size stored earlier
    settings->yuv444 = c.yuv444;
    probes->nvdec444 = c.nvdec444;
    probes->word = c.word;
    video_decode_caps::setSessionSoftDecodeOnly(c.softOnly);
    for (auto cap : c.disabled) video_decode_caps::disableSessionCapability(cap, "test");

    vltest::LogCapture log;
    biz->doCloudGameAVCodec(c.width, c.height, c.fps, c.bitrate, c.encodeType);
    const auto frames = framesAfter(2);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[1].cmdId, kHost);
    EXPECT_EQ(frames[1].innerCmdId, 593921u);
    const std::string w = std::to_string(c.width), h = std::to_string(c.height);
    // Size and bitrate pass through as asked, even a width of 0 and even when the frame rate is
    // clamped: the soft-decode case still sends 20000000 at 60 fps. The display size repeats the
    // video size.
    EXPECT_EQ(body(frames[1]),
              "cmdID: PROTOCOL_ENCODE_PARAMS video_width: " + w + " video_height: " + h +
                  " video_fps: " + std::to_string(c.sentFps) + " video_bitrate: " + std::to_string(c.bitrate) +
                  " audio_codec: 86018 audio_sampleFormat: 2 audio_sampleRate: 44100 audio_channels: 2 "
                  "audio_channelLayout: 3 audio_audio_bitrate: 128000 audio_framesize: 0 audio_compressLevel: 0 "
                  "cursor_type: 2 video_gop: -1 bitrate_level: CGBitrateLevel_BluRay display_width: " + w +
                  " display_height: " + h + " video_codec: " + std::to_string(c.wireCodec) +
                  " video_encode_type: " + std::to_string(c.sentEncodeType));

    const auto record = video_decode_caps::requestedStreamCodec();
    EXPECT_TRUE(record.requested);
    EXPECT_EQ(record.codec, c.localCodec);
    EXPECT_EQ(record.encodeType, c.sentEncodeType);
    // Width and height are stored as a pair. With 0 by 1080 neither is taken, so the size stays
    // 800 by 600 and does not become 800 by 1080.
    const bool sized = c.width > 0 && c.height > 0;
    EXPECT_EQ(biz->streamWidth(), sized ? c.width : 800);
    EXPECT_EQ(biz->streamHeight(), sized ? c.height : 600);

    const auto lines = log.linesContaining("doCloudGameAVCodec");
    ASSERT_EQ(lines.size(), c.lines.size());
    for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i].rfind(c.lines[i], 0), 0u) << lines[i];
}

const std::string kMain = "doCloudGameAVCodec video_width = ";
const std::string kClamp = "doCloudGameAVCodec soft-decode session clamp fps 144 -> 60";
const std::string kNoTrueColour = "doCloudGameAVCodec true-color unavailable in this session, encode_type 5 -> 0";

// Dropping true colour and choosing the codec are separate decisions: gpu_hevc_main goes from
// encode type 5 to 0 and still asks for HEVC. Soft-only mode and switched-off capabilities outrank
// the probes, so a positive answer ends in H.264 there. The case name becomes part of the test
// name, so it must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, BizCodecTest,
    ::testing::Values(
        CodecCase{"soft_only_clamps_and_drops_true_colour", true, true, true, 0x0101, {}, 1920, 1080, 144, 20000000, 5,
                  60, 0, 28, 0,
                  {kClamp, kNoTrueColour,
                   kMain + "1920 video_height = 1080 fps = 60 bitrate = 20000000 video_encode_type = 0 (YUV420) "
                           "video_codec(local_enum H264=0/H265=1)=0 yuv444_ui=1",
                   "doCloudGameAVCodec mapped codec: local=0 -> ffmpeg_codec_id=28"}},
        CodecCase{"gpu_hevc_main_without_444_asks_hevc_420", false, true, false, 0x0001, {}, 1920, 1080, 60, 8000000,
                  5, 60, 0, 174, 1,
                  {kNoTrueColour,
                   kMain + "1920 video_height = 1080 fps = 60 bitrate = 8000000 video_encode_type = 0 (YUV420) "
                           "video_codec(local_enum H264=0/H265=1)=1 yuv444_ui=1",
                   "doCloudGameAVCodec mapped codec: local=1 -> ffmpeg_codec_id=174"}},
        CodecCase{"nvdec_444_gives_true_colour", false, true, true, 0, {}, 2560, 1440, 120, 30000000, 5, 120, 5, 174,
                  1,
                  {kMain + "2560 video_height = 1440 fps = 120 bitrate = 30000000 video_encode_type = 5 (YUV444) "
                           "video_codec(local_enum H264=0/H265=1)=1 yuv444_ui=1",
                   "doCloudGameAVCodec mapped codec: local=1 -> ffmpeg_codec_id=174"}},
        CodecCase{"nvdec_444_switched_off_falls_back", false, true, true, 0, {SessionCapability::NvdecYuv444}, 1280,
                  720, 60, 5000000, 5, 60, 0, 28, 0,
                  {kNoTrueColour, kMain + "1280 video_height = 720 fps = 60 bitrate = 5000000 video_encode_type = 0",
                   "doCloudGameAVCodec mapped codec: local=0 -> ffmpeg_codec_id=28"}},
        CodecCase{"hevc_switched_off_asks_h264", false, false, false, 0x0101, {SessionCapability::HevcHw}, 1280, 720,
                  60, 5000000, 0, 60, 0, 28, 0,
                  {kMain + "1280 video_height = 720 fps = 60 bitrate = 5000000 video_encode_type = 0 (YUV420) "
                           "video_codec(local_enum H264=0/H265=1)=0 yuv444_ui=0",
                   "doCloudGameAVCodec mapped codec: local=0 -> ffmpeg_codec_id=28"}},
        CodecCase{"zero_width_keeps_the_stored_size", false, false, false, 0, {}, 0, 1080, 60, 5000000, 0, 60, 0, 28,
                  0,
                  {kMain + "0 video_height = 1080 fps = 60", "doCloudGameAVCodec mapped codec: local=0"}},
        CodecCase{"no_probe_provider_answer_is_h264", false, true, false, 0, {}, 1920, 1080, 60, 8000000, 0, 60, 0,
                  28, 0, {kMain + "1920", "doCloudGameAVCodec mapped codec: local=0"}}),
    [](const ::testing::TestParamInfo<CodecCase>& info) { return std::string(info.param.name); });

// A null provider puts the built-in probes in place of the fixture's. The setting is on and encode
// type 5 is asked, so the fall to H.264 without true colour comes from the probe answers.
TEST_F(BizRequestTest, BuiltInProbesAnswerNoneSoTheStreamIsH264) {
    video_decode_caps::setDecodeProbeProvider(nullptr);
    EXPECT_FALSE(video_decode_caps::isNvdecHevc444Supported());
    EXPECT_EQ(video_decode_caps::getD3d11HevcDecodeCaps(), 0);
    connect();
    settings->yuv444 = true;
    biz->doCloudGameAVCodec(1920, 1080, 60, 1, 5);
    const auto frames = framesAfter(1);
    ASSERT_EQ(frames.size(), 1u);
    const auto& msg = static_cast<const pb::CloudGameAVCodec&>(*frames[0].message);
    EXPECT_EQ(msg.video_codec(), 28);
    EXPECT_EQ(msg.video_encode_type(), 0);
}

}  // namespace
}  // namespace biztest

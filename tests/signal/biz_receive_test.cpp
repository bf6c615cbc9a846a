// The business layer's receive handlers: the stand-in writes a frame on the
// real connection, the handler runs on the UI thread, and a subscriber on the
// real event bus sees the event with its fields; what the handlers store and
// re-announce; what they log.
#include <algorithm>

#include "biz_fixture.h"
#include "support/log_capture.h"

namespace biztest {
namespace {

// One frame pushed to the client and what a subscriber should get for it. The two vectors run in
// parallel and must have the same length; both are empty when nothing may be published.
struct ReceiveCase {
    const char* name;
    SignalPeer::Push frame;
    std::vector<int32_t> ids;          // events published for it, in order
    std::vector<std::string> fields;   // their fields
};

// GoogleTest finds this overload by argument lookup and prints the row's name in failure messages,
// in place of a byte dump of the struct.
void PrintTo(const ReceiveCase& c, std::ostream* os) {
    *os << c.name;
}

// The message type is named by the caller and the type of fill is deduced, so a table row can
// build, fill and encode its message in a single expression.
template <class Msg, class Fill>
SignalPeer::Push frameOf(uint32_t cmdId, Fill fill) {
    Msg msg;
    fill(msg);
    return SignalPeer::push(cmdId, msg);
}

// Rows follow the order of the ids in EveryReceivedIdIsRegisteredInOrder, with extra rows where
// one answer has several outcomes. Numbers in the expected text are the enum values or integers of
// the message; where the text looks like protobuf output, the event carries the message itself.
std::vector<ReceiveCase> receiveCases() {
    return {
        {"query_status_held",
         frameOf<pb::QueryUserGameStatusRes>(623116,
                                             [](auto& m) {
                                                 // InQueuing is shown as status=2. The hold flag is
                                                 // set by a hold_game value of exactly "1": the next
                                                 // two rows give "true" and "01" and expect hold=0.
                                                 m.set_status(pb::InQueuing);
                                                 m.set_queuing_index(4);
                                                 m.set_game_id(9);
                                                 m.set_room_id("r1");
                                                 m.set_channel_token("tok");
                                                 m.set_channel_uid(5);
                                                 // Set to a value found nowhere in the expected text:
                                                 // the app id is not among the fields checked for
                                                 // this event.
                                                 m.set_channel_appid(8);
                                                 (*m.mutable_game_settings())["hold_game"] = "1";
                                             }),
         {11003},
         {"status=2 index=4 game=9 chuid=5 room=r1 token=tok err=0 hold=1"}},
        {"query_status_hold_true_is_not_held",
         frameOf<pb::QueryUserGameStatusRes>(623116, [](auto& m) { (*m.mutable_game_settings())["hold_game"] = "true"; }),
         {11003},
         {"status=0 index=0 game=0 chuid=0 room= token= err=0 hold=0"}},
        {"query_status_hold_01_is_not_held",
         frameOf<pb::QueryUserGameStatusRes>(623116,
                                             [](auto& m) {
                                                 // The error code comes through as err=2 next to the
                                                 // zeros of the unset fields, so a failed query is
                                                 // still published.
                                                 m.set_errcode(2);
                                                 (*m.mutable_game_settings())["hold_game"] = "01";
                                             }),
         {11003},
         {"status=0 index=0 game=0 chuid=0 room= token= err=2 hold=0"}},
        {"queue_answer",
         frameOf<pb::QueueGameRes>(623106,
                                   [](auto& m) {
                                       m.set_errcode(1);
                                       // Shown as status=4. Here too the event is published in
                                       // spite of the error, with the server's text passed on in
                                       // errmsg.
                                       m.set_status(pb::QueueErr);
                                       m.set_queuing_index(2);
                                       m.set_game_id(9);
                                       m.set_channel_uid(3);
                                       m.set_room_id("r");
                                       m.set_channel_token("t");
                                       m.set_errmsg("full");
                                   }),
         {11004},
         {"err=1 status=4 index=2 game=9 chuid=3 room=r token=t errmsg=full"}},
        {"queue_position",
         frameOf<pb::QueueGameEvent>(623114,
                                     [](auto& m) {
                                         m.set_queuing_index(1);
                                         m.set_status(pb::InQueuing);
                                         m.set_game_id(9);
                                         m.set_room_id("r");
                                     }),
         {11006},
         {"index=1 status=2 game=9 room=r"}},
        {"dequeue_low_32_bits_of_uid",
         frameOf<pb::DequeueRes>(623121,
                                 [](auto& m) {
                                     // The value is 2^32 + 5, and the event carries its low 32
                                     // bits, which are 5.
                                     m.set_uid(0x100000005LL);
                                     m.set_errcode(0);
                                 }),
         {11005},
         {"uid=5 err=0 room="}},
        {"start_refused",
         frameOf<pb::StartGameRes>(623108,
                                   [](auto& m) {
                                       // A refusal reaches the subscribers under the same event id
                                       // as a success; err and errmsg are what tell them apart.
                                       m.set_errcode(3);
                                       m.set_errmsg("busy");
                                       m.set_uid(77);
                                       m.set_game_id(12);
                                       m.set_room_id("r2");
                                       m.set_channel_token("tk");
                                       m.set_channel_uid(8);
                                   }),
         {11007},
         {"uid=77 game=12 chuid=8 room=r2 token=tk err=3 errmsg=busy"}},
        {"stop_uses_the_room_text",
         frameOf<pb::StopGameRes>(623110,
                                  [](auto& m) {
                                      m.set_game_id(9);
                                      // The message has a numeric room and a text one. They differ
                                      // here, so the expected room=r9 shows that the text is used
                                      // and the 3 is left aside.
                                      m.set_room_id(3);
                                      m.set_room_id_str("r9");
                                  }),
         {11008},
         {"game=9 room=r9"}},
        {"room_event",
         frameOf<pb::GameRoomEvent>(623117,
                                    [](auto& m) {
                                        m.set_room_id("r");
                                        m.set_event_type(2);
                                        m.set_event_body("another device");
                                    }),
         {11020},
         {"room=r type=2 body=another device"}},
        {"server_status", frameOf<pb::CGServerStatus>(9961488, [](auto& m) { m.mutable_current_pixel()->set_width(1280); }),
         {11011},
         {"code=0"}},
        {"codec_answer_takes_the_session_ids",
         frameOf<pb::ChangeAvCodeRes>(593922,
                                      [](auto& m) {
                                          m.set_rs(1);
                                          // The expected game=6 is neither of the values set here:
                                          // it comes from the session, as does the empty room, and
                                          // the id of 3 does not show up in the event.
                                          m.set_id(3);
                                      }),
         {11018},
         {"rs=1 game=6 room="}},
        {"exception",
         frameOf<pb::CloudGameException>(4115,
                                         [](auto& m) {
                                             m.set_errortype(3);
                                             m.set_gameintid(9);
                                             m.set_roomid("r");
                                         }),
         {11012},
         {"type=3 game=9 room=r"}},
        {"proxy_change_answer_publishes_nothing",
         frameOf<pb::CloudGameProxyChangeRes>(65554, [](auto& m) { m.set_errcode(0); }), {}, {}},
        {"av_ready", frameOf<pb::CloudCursorDataRes>(622593, [](auto& m) { m.set_sn(4); }), {11013}, {"code=0"}},
        {"cursor_lends_the_message",
         frameOf<pb::CloudCursorDataRes>(590082,
                                         [](auto& m) {
                                             // The expected text is the message in protobuf's own
                                             // form, with the image bytes as octal escapes, so the
                                             // subscriber can read the message's fields directly.
                                             m.set_visible(1);
                                             m.set_x(5);
                                             m.set_cursor_image_data(std::string("\x01\x02", 2));
                                         }),
         {11010},
         {"visible: 1 x: 5 cursor_image_data: \"\\001\\002\""}},
        {"exit_notice_publishes_nothing", frameOf<pb::CloudExitInfo>(622613, [](auto& m) { m.set_code(1); }), {}, {}},
        {"keep_alive_answer_publishes_nothing",
         frameOf<pb::CloudGameKeepAliveRes>(622595, [](auto& m) { m.set_errcode(0); }), {}, {}},
        {"pad_plugged",
         frameOf<pb::GamePadPlugInRes>(589826,
                                       [](auto& m) {
                                           m.set_code(pb::GamePadCode_SUCCESS);
                                           m.set_sn(1);
                                           m.set_id(2);
                                       }),
         {11015},
         {"code: GamePadCode_SUCCESS sn: 1 id: 2"}},
        {"pad_unplugged",
         frameOf<pb::GamePadUnPlugRes>(589830,
                                       [](auto& m) {
                                           m.set_id(2);
                                           // A failed unplug is published like a successful one,
                                           // with the code left for the subscriber to judge.
                                           m.set_code(pb::GamePadCode_FAILURE);
                                       }),
         {11016},
         {"id: 2 code: GamePadCode_FAILURE"}},
        {"pad_vibration",
         frameOf<pb::GamePadVibrationRes>(589841,
                                          [](auto& m) {
                                              m.set_id(2);
                                              m.set_leftmotor(100);
                                              m.set_rightmotor(200);
                                          }),
         {11019},
         {"id: 2 leftmotor: 100 rightmotor: 200"}},
        {"input_status",
         frameOf<pb::KeyBoardInputStatus>(590340,
                                          [](auto& m) {
                                              m.set_status(pb::KEYBOARD_SHOW);
                                              m.set_caret_x(10);
                                              m.set_caret_y(20);
                                          }),
         {11014},
         {"status: KEYBOARD_SHOW caret_x: 10 caret_y: 20"}},
        // Bodies that do not parse are dropped before any handler runs.
        {"truncated_body_no_event", {623116, std::string("\x2a\x05" "ab", 4)}, {}, {}},
        {"invalid_utf8_text_no_event", {623106, std::string("\x32\x02\xff\xfe", 4)}, {}, {}},
        // Route ids are never answers.
        {"route_frame_ignored", {8199, ""}, {}, {}},
    };
}

class BizReceiveTable : public BizTest, public ::testing::WithParamInterface<ReceiveCase> {};

TEST_P(BizReceiveTable, SubscriberSeesTheEventAndItsFields) {
    const ReceiveCase& c = GetParam();
    connect();
    const auto events = eventsFor({c.frame});
    // Has to stop the test when it fails, because the loop below indexes ids and fields by the
    // number of events.
    ASSERT_EQ(events.size(), c.ids.size());
    for (size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i].id, c.ids[i]);
        EXPECT_EQ(events[i].fields, c.fields[i]);
        EXPECT_TRUE(events[i].broadcast);
    }
    // No handler answered anything on its own.
    drainUi();
    // Counts from the start of the connection, so this also shows that connecting alone sends no
    // frame.
    EXPECT_TRUE(peer.frames(0).empty());
}

INSTANTIATE_TEST_SUITE_P(Frames, BizReceiveTable, ::testing::ValuesIn(receiveCases()),
                         [](const ::testing::TestParamInfo<ReceiveCase>& info) { return std::string(info.param.name); });

class BizReceiveTest : public BizTest {};

TEST_F(BizReceiveTest, EveryReceivedIdIsRegisteredInOrder) {
    // The table above has at least one row for each of these 19 ids, in the same order. A newly
    // registered id belongs in both places.
    const std::vector<int32_t> expected = {623116, 623106, 623114, 623121, 623108,  623110, 623117,
                                           9961488, 593922, 4115,  65554,  622593, 590082, 622613,
                                           622595, 589826, 589830, 589841, 590340};
    EXPECT_EQ(TcpBiz::receivedCommandIds(), expected);
}

TEST_F(BizReceiveTest, StartAnswerKeepsWhatItLacksAndAnnouncesTheClientAfterSuccess) {
    // storedRoom is what the client holds before the answer and answerRoom is what the answer
    // brings; the event shows the answer's room if it has one, otherwise the stored one.
    struct Case {
        const char* name;
        int32_t errcode;
        std::string storedRoom, answerRoom;
        std::string event;
        std::vector<uint32_t> sent;  // inner ids the client sends afterwards
    };
    const std::vector<Case> cases = {
        {"zero_and_empty_keep_the_stored_values", 0, "room-s", "",
         "uid=5 game=31 chuid=0 room=room-s token=secret-token-xyz err=0 errmsg=", {65553, 622601}},
        {"answer_room_is_stored", 0, "", "room-n",
         "uid=5 game=31 chuid=0 room=room-n token=secret-token-xyz err=0 errmsg=", {65553, 622601}},
        {"no_room_anywhere_announces_nothing", 0, "", "",
         "uid=5 game=31 chuid=0 room= token=secret-token-xyz err=0 errmsg=", {}},
        {"refused_announces_nothing", 4, "room-s", "",
         "uid=5 game=31 chuid=0 room=room-s token=secret-token-xyz err=4 errmsg=", {}},
    };
    // All cases share one connection and one business object, so the session values are set anew
    // in each round and the frames are counted on from the last one.
    connect();
    size_t sentBefore = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        biz->setUid(5);
        biz->setGameId(31);
        biz->setRoomId(c.storedRoom);
        pb::StartGameRes res;
        res.set_errcode(c.errcode);
        // Zero stands for a value the answer lacks: the expected events still show game=31 and
        // uid=5, as stored just above.
        res.set_game_id(0);
        res.set_uid(0);
        res.set_room_id(c.answerRoom);
        res.set_channel_token("secret-token-xyz");
        vltest::LogCapture log;
        const auto events = eventsFor({SignalPeer::push(623108, res)});
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].id, 11007);
        EXPECT_EQ(events[0].fields, c.event);
        // Holds in the refused case as well: the token is kept whatever the error code says.
        EXPECT_EQ(biz->channelToken(), "secret-token-xyz");
        // A marker after the handler's own sends shows they are all there.
        biz->doForceIFrame();
        auto expected = c.sent;
        // 593923 is the inner id of the marker sent by doForceIFrame(). In the two cases that
        // announce nothing it must be the sole new frame.
        expected.push_back(593923);
        ASSERT_TRUE(peer.waitForFrames(0, sentBefore + expected.size(), kWait));
        const auto ids = peer.innerIds(0);
        // Compares everything after the frames of earlier rounds, so an unexpected extra frame
        // ahead of the marker fails too. The counts run 3, 6, 7 and 8 over the four cases.
        EXPECT_EQ(std::vector<uint32_t>(ids.begin() + static_cast<long>(sentBefore), ids.end()), expected);
        sentBefore = ids.size();
        // The channel token is a credential: the log shows its length only.
        EXPECT_FALSE(log.contains("secret-token-xyz"));
        // "secret-token-xyz" has 16 characters. The uid is logged as the answer gave it, 0, and
        // not as the stored 5 that the event shows.
        EXPECT_TRUE(log.contains(" channel_token: len=16 uid: 0"));
    }
}

TEST_F(BizReceiveTest, StatusAnswerLogsTheTokenLengthOnly) {
    connect();
    pb::QueryUserGameStatusRes res;
    res.set_channel_token("another-secret");
    (*res.mutable_game_settings())["hold_game"] = "1";
    vltest::LogCapture log;
    // The returned events are of no interest here; the call is made so that the handler has run
    // before the log is read.
    eventsFor({SignalPeer::push(623116, res)});
    EXPECT_FALSE(log.contains("another-secret"));
    // "another-secret" has 14 characters. The length still tells a maintainer whether a token came
    // at all.
    EXPECT_TRUE(log.contains(" channel_token: len=14 channel_uid: "));
    EXPECT_TRUE(log.contains("recv on_QueryUserGameStatusRes - detected hold_game status"));
}

TEST_F(BizReceiveTest, ProxyChangeAnswerReannouncesOnlyWithARoom) {
    struct Case {
        const char* name;
        int32_t errcode;
        std::string room;
        std::vector<uint32_t> sent;
    };
    // Both conditions are needed: an error code of 0 and a stored room. The answer itself brings
    // no room in these cases, so the room set on the business object decides.
    const std::vector<Case> cases = {
        {"room_and_success", 0, "room-p", {622601, 590848, 590081, 590339}},
        {"no_room", 0, "", {}},
        {"failure", 2, "room-p", {}},
    };
    connect();
    size_t sentBefore = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        biz->setRoomId(c.room);
        pb::CloudGameProxyChangeRes res;
        res.set_errcode(c.errcode);
        // No event is expected in any of the cases, including the successful one, whose effect
        // shows in the frames sent.
        EXPECT_TRUE(eventsFor({SignalPeer::push(65554, res)}).empty());
        biz->doForceIFrame();
        auto expected = c.sent;
        expected.push_back(593923);
        ASSERT_TRUE(peer.waitForFrames(0, sentBefore + expected.size(), kWait));
        const auto frames = peer.frames(0);
        std::vector<uint32_t> ids;
        for (size_t i = sentBefore; i < frames.size(); ++i) {
            ids.push_back(frames[i].innerCmdId);
            EXPECT_EQ(frames[i].cmdId, 8198u);  // all to the game machine
        }
        EXPECT_EQ(ids, expected);
        // Moves past this round's marker, so the next case looks at its own frames alone.
        sentBefore = frames.size();
    }
}

TEST_F(BizReceiveTest, EmptyAvReadyStillPublishesAndLogsSequenceZero) {
    connect();
    vltest::LogCapture log;
    // An empty body is a valid protobuf message with every field at its default, so it is not
    // dropped as malformed: the event goes out and the sequence number is logged as 0.
    const auto events = eventsFor({{622593, ""}});
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].id, 11013);
    EXPECT_TRUE(log.contains("on_NotifyAVReady  0"));
}

TEST_F(BizReceiveTest, PadPluggedAnswerStoresThePadAndMalformedBodiesAreLoggedAndDropped) {
    connect();
    pb::GamePadPlugInRes res;
    res.set_id(3);
    // Checked before the answer arrives, so that the true further down is known to come from the
    // handler.
    EXPECT_FALSE(biz->padPlugged());
    eventsFor({SignalPeer::push(589826, res)});
    EXPECT_EQ(biz->pluggedPadId(), 3);
    EXPECT_TRUE(biz->padPlugged());

    vltest::LogCapture log;
    // A single byte cannot hold both a field's tag and its value, so parsing fails and the handler
    // is not reached.
    EXPECT_TRUE(eventsFor({{589826, std::string("\x20", 1)}}).empty());
    EXPECT_TRUE(log.contains("dropping malformed message cmd=589826 (PROTOCOL_GAMEPAD_PLUGIN_RES), 1 bytes"));
    // The pad stored from the good answer survives the bad one.
    EXPECT_EQ(biz->pluggedPadId(), 3);
}

// ---- the stand-in as business server and game machine ----

TEST_F(BizReceiveTest, ASessionAgainstTheServingStandIn) {
    peer.setServeRequests(true);
    connect();
    biz->setUid(42);

    biz->doQueueGameReq(9);
    // One request brings two events, the answer 11004 and then a queue position 11006.
    ASSERT_TRUE(waitEvents(2));
    EXPECT_EQ(recorder.ids(), (std::vector<int32_t>{11004, 11006}));
    EXPECT_EQ(recorder.seen[0].fields, "err=0 status=2 index=3 game=9 chuid=0 room= token= errmsg=");

    // The start answer brings the session's values; the client then announces
    // itself, and the proxy change answer makes it announce itself again.
    biz->doStartGameReq(9, "", false);
    // 590339 is the last frame of the chain that the start request sets off, so once it is there
    // the earlier ones are too and the full list below can be compared.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            const auto ids = peer.innerIds(0);
            return std::count(ids.begin(), ids.end(), 590339u) == 1;
        },
        kWaitMs));
    EXPECT_EQ(biz->roomId(), SignalPeer::kRoomId);
    EXPECT_EQ(biz->channelToken(), SignalPeer::kChannelToken);
    EXPECT_EQ(biz->channelUid(), SignalPeer::kChannelUid);
    EXPECT_EQ(biz->channelAppId(), SignalPeer::kChannelAppId);
    // The queue and start requests come first. 65553 and 622601 follow the start answer, and the
    // last four follow the proxy change answer, as in the two tests above. That is why 622601 is
    // listed twice.
    EXPECT_EQ(peer.innerIds(0), (std::vector<uint32_t>{623105, 623107, 65553, 622601, 622601, 590848, 590081, 590339}));

    biz->doCloudGameAVCodec(1920, 1080, 60, 8000000, 0);
    // The event for a ready stream, 11013, is expected after the codec answer, so waiting for it
    // covers both.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            const auto ids = recorder.ids();
            return std::count(ids.begin(), ids.end(), 11013) == 1;
        },
        kWaitMs));
    const auto ids = recorder.ids();
    const auto codecAnswer = std::find(ids.begin(), ids.end(), 11018);
    // Stops here if there was no codec answer; otherwise the comparison below would work with the
    // end position.
    ASSERT_NE(codecAnswer, ids.end());
    EXPECT_LT(codecAnswer - ids.begin(), std::find(ids.begin(), ids.end(), 11013) - ids.begin());
    // These four must have come at some point in the session, but their order is left open.
    for (int32_t id : {11007, 11011, 11010, 11014}) EXPECT_NE(std::find(ids.begin(), ids.end(), id), ids.end()) << id;
}

TEST_F(BizReceiveTest, ScriptedAnswersSilenceDelayAndPushes) {
    peer.setServeRequests(true);
    pb::GameRoomEvent occupied;
    occupied.set_room_id("r");
    occupied.set_event_type(1);
    pb::GamePadVibrationRes vibration;
    vibration.set_id(1);
    // The scripted frames take the place of the normal status answer: the ids expected below
    // include no 11003. They are sent after 50 ms and arrive in the order given here.
    peer.setReply(623115, {true, {SignalPeer::push(623117, occupied), SignalPeer::push(589841, vibration)}, 50ms});
    peer.setReply(623120, {false, {}, 0ms});
    connect();

    biz->doDequeueReq(1);  // silence
    biz->doQueryUserGameStatusReq();
    ASSERT_TRUE(waitEvents(2));
    // Gives a stray answer to the dequeue request the chance to arrive before the ids are
    // compared; otherwise one that came late would go unnoticed.
    drainUi();
    EXPECT_EQ(recorder.ids(), (std::vector<int32_t>{11020, 11019}));

    // Brings back the normal answers, so the same dequeue request that met silence before is now
    // expected to produce 11005.
    peer.clearReplies();
    biz->doDequeueReq(1);
    // The recorder keeps its earlier events, so the count to wait for is three in total and the
    // new one sits at index 2.
    ASSERT_TRUE(waitEvents(3));
    EXPECT_EQ(recorder.seen[2].id, 11005);
}

}  // namespace
}  // namespace biztest

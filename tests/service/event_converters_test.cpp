// Received messages turned into bus events: field mapping and edge values.
// Messages go through a real serialize/parse round trip, as they arrive.
#include "service/event_converters.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "cloudgame_client.pb.h"
#include "cloudgame_host.pb.h"
#include "input_control.pb.h"
#include "media.pb.h"
#include "proxy_route_main.pb.h"
#include "service/event_service.h"

namespace pb = com::velarodn::proto;
using namespace event_converters;

namespace {

// The event is built from a parsed copy and not from the message the test filled in, so a field
// that does not survive the wire shows up in the checks. A failed parse is recorded, but the test
// goes on with whatever was parsed.
template <class Message>
Message received(const Message& sent) {
    Message parsed;
    EXPECT_TRUE(parsed.ParseFromString(sent.SerializeAsString()));
    return parsed;
}

TEST(EventConvertersTest, EveryEventIsABroadcastUnderItsId) {
    // The cursor, keyboard and pad messages are named variables because their events only point at
    // them, so they must outlive the table below. The other converters can be given temporaries,
    // since their events hold their own values.
    CurrentSessionValues session;
    pb::CloudCursorDataRes cursor;
    pb::KeyBoardInputStatus keyboard;
    pb::GamePadPlugInRes plugIn;
    pb::GamePadUnPlugRes unplug;
    pb::GamePadVibrationRes vibration;
    // The ids are written as plain numbers and not through the constants, so that renumbering a
    // constant fails here.
    struct Case {
        RefPtr<VLEvent> event;
        int32_t id;
    } cases[] = {
        {toQueryGameStatusEvent(pb::QueryUserGameStatusRes()), 11003},
        {toQueueResEvent(pb::QueueGameRes()), 11004},
        {toDeQueueEvent(pb::DequeueRes()), 11005},
        {toQueueIndexEvent(pb::QueueGameEvent()), 11006},
        {toGameStartEvent(pb::StartGameRes(), session), 11007},
        {toGameStopedEvent(pb::StopGameRes()), 11008},
        {toGameCursorEvent(cursor), 11010},
        {toConnectedToCloudGameHostEvent(pb::CGServerStatus()), 11011},
        {toCloudGameExceptionEvent(pb::CloudGameException()), 11012},
        {toCloudGameAVCodecEvent(), 11013},
        {toGameKeyBoardInputStatusEvent(keyboard), 11014},
        {toGamePadPluginEvent(plugIn), 11015},
        {toGamePadUnpluginEvent(unplug), 11016},
        {toChangeAvCodeEvent(pb::ChangeAvCodeRes(), session), 11018},
        {toGamePadVibrationEvent(vibration), 11019},
        {toGameRoomOccupiedEvent(pb::GameRoomEvent()), 11020},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        ASSERT_TRUE(c.event);
        EXPECT_EQ(c.event->eventId(), c.id);
        EXPECT_TRUE(c.event->isBroadcast());
        // The RefPtr in the table must hold the only reference. A count of 2 would mean that the
        // converter kept its own, and the event would never be deleted.
        EXPECT_EQ(c.event->refCount(), 1);
    }
}

TEST(EventConvertersTest, DequeueKeepsTheLow32BitsOfTheUid) {
    // The uid is cut to its lower half and read as signed. 0x100000005 leaves 0x00000005, which is
    // 5; 0xFFFFFFFF has all 32 bits set and becomes -1; 0x7FFFFFFF80000000 leaves 0x80000000,
    // which is INT32_MIN; INT64_MIN has an empty lower half and gives 0. Different uids can
    // therefore arrive as the same m_uid, and it does not identify a user reliably.
    struct Case {
        int64_t uid;
        int32_t expected;
    } cases[] = {
        {5, 5},
        {0x100000005LL, 5},
        {0xFFFFFFFFLL, -1},
        {-1, -1},
        {0x7FFFFFFF80000000LL, INT32_MIN},
        {INT64_MIN, 0},
    };
    for (const Case& c : cases) {
        pb::DequeueRes message;
        message.set_uid(c.uid);
        message.set_errcode(17);
        auto event = toDeQueueEvent(received(message));
        EXPECT_EQ(event->m_uid, c.expected) << c.uid;
        EXPECT_EQ(event->m_code, 17);
        EXPECT_EQ(event->m_roomId, "");
    }
}

TEST(EventConvertersTest, HoldFlagNeedsHoldGameEqualToOne) {
    // The value is compared as text with exactly "1", so "01" and "true" do not count as held. The
    // row with null pointers stands for a message that has no hold_game entry at all.
    struct Case {
        const char* key;
        const char* value;
        bool held;
    } cases[] = {
        {"hold_game", "1", true},   {"hold_game", "true", false}, {"hold_game", "", false},
        {"hold_game", "01", false}, {"other", "1", false},        {nullptr, nullptr, false},
    };
    for (const Case& c : cases) {
        pb::QueryUserGameStatusRes message;
        if (c.key) (*message.mutable_game_settings())[c.key] = c.value;
        (*message.mutable_game_settings())["unrelated"] = "x";
        EXPECT_EQ(toQueryGameStatusEvent(received(message))->m_holdGame, c.held)
            << (c.key ? c.key : "none") << "=" << (c.value ? c.value : "");
    }
}

TEST(EventConvertersTest, StatusAnswerFieldsAreCarriedOver) {
    pb::QueryUserGameStatusRes message;
    message.set_status(static_cast<pb::EUserGameStatus>(7));  // no enumerator: passed on as 7
    message.set_queuing_index(12);
    message.set_game_id(301);
    // A negative uid is passed through here, unlike in the start answer, where values that are not
    // positive are ignored.
    message.set_channel_uid(-2);
    message.set_room_id("room-9");
    message.set_channel_token("tok");
    message.set_errcode(4);
    auto event = toQueryGameStatusEvent(received(message));
    EXPECT_EQ(event->m_status, 7);
    EXPECT_EQ(event->m_queuingIndex, 12);
    EXPECT_EQ(event->m_gameId, 301);
    EXPECT_EQ(event->m_channelUid, -2);
    EXPECT_EQ(event->m_roomId, "room-9");
    EXPECT_EQ(event->m_channelToken, "tok");
    EXPECT_EQ(event->m_errcode, 4);
}

TEST(EventConvertersTest, QueueAnswersAndQueueEvents) {
    // Every field gets a value of its own, so two fields swapped in the converter cannot cancel
    // out.
    pb::QueueGameRes res;
    res.set_errcode(2);
    res.set_status(static_cast<pb::EUserGameStatus>(1));
    res.set_queuing_index(INT32_MAX);
    res.set_game_id(8);
    res.set_channel_uid(99);
    res.set_room_id("r");
    res.set_channel_token("t");
    res.set_errmsg("busy");
    auto queued = toQueueResEvent(received(res));
    EXPECT_EQ(queued->m_errcode, 2);
    EXPECT_EQ(queued->m_status, 1);
    EXPECT_EQ(queued->m_queuingIndex, INT32_MAX);
    EXPECT_EQ(queued->m_gameId, 8);
    EXPECT_EQ(queued->m_channelUid, 99);
    EXPECT_EQ(queued->m_roomId, "r");
    EXPECT_EQ(queued->m_channelToken, "t");
    EXPECT_EQ(queued->m_errmsg, "busy");

    pb::QueueGameEvent moved;
    // Index 0 is carried over as a value and is not taken to mean "missing".
    moved.set_queuing_index(0);
    moved.set_status(static_cast<pb::EUserGameStatus>(2));
    moved.set_game_id(8);
    moved.set_room_id("room");
    auto index = toQueueIndexEvent(received(moved));
    EXPECT_EQ(index->m_queuingIndex, 0);
    EXPECT_EQ(index->m_status, 2);
    EXPECT_EQ(index->m_gameId, 8);
    EXPECT_EQ(index->m_roomId, "room");
}

TEST(EventConvertersTest, StartAnswersUpdateOnlyWithMeaningfulValues) {
    // The session is both input and output of toGameStartEvent: usable values from an answer are
    // stored in it, and the event is then filled from what it holds. The same object runs through
    // all the answers below, so each step depends on the ones before it and their order matters.
    CurrentSessionValues session;
    pb::StartGameRes first;
    first.set_uid(77);
    first.set_game_id(5);
    first.set_room_id("room-1");
    first.set_channel_token("token-1");
    first.set_channel_uid(900);
    first.set_channel_appid(3);
    first.set_errcode(0);
    auto started = toGameStartEvent(received(first), session);
    EXPECT_EQ(started->m_uid, 77);
    EXPECT_EQ(started->m_gameId, 5);
    EXPECT_EQ(started->m_roomId, "room-1");
    EXPECT_EQ(started->m_channelToken, "token-1");
    EXPECT_EQ(started->m_channelUid, 900);
    EXPECT_EQ(started->m_errcode, 0);
    // The app id is checked on the session, since that is where the converter leaves it for later
    // use.
    EXPECT_EQ(session.channelAppId, 3);

    // Zero, negative and empty values keep what is known; errcode and errmsg
    // always come from the answer itself.
    pb::StartGameRes second;
    // This answer never sets the channel token, so token-1 below covers the case of a field left
    // out, beside those of zero, negative and empty fields.
    second.set_uid(0);
    second.set_game_id(-1);
    second.set_room_id("");
    second.set_channel_uid(0);
    second.set_channel_appid(-3);
    second.set_errcode(12);
    second.set_errmsg("no machine");
    auto failed = toGameStartEvent(received(second), session);
    EXPECT_EQ(failed->m_uid, 77);
    EXPECT_EQ(failed->m_gameId, 5);
    EXPECT_EQ(failed->m_roomId, "room-1");
    EXPECT_EQ(failed->m_channelToken, "token-1");
    EXPECT_EQ(failed->m_channelUid, 900);
    EXPECT_EQ(failed->m_errcode, 12);
    EXPECT_EQ(failed->m_errmsg, "no machine");
    EXPECT_EQ(session.channelAppId, 3);

    pb::StartGameRes third;
    third.set_room_id("room-2");
    third.set_game_id(6);
    auto moved = toGameStartEvent(received(third), session);
    EXPECT_EQ(moved->m_roomId, "room-2");
    EXPECT_EQ(moved->m_gameId, 6);
    // The "no machine" of the answer before is gone: the error text is not remembered in the
    // session the way room and game are.
    EXPECT_EQ(moved->m_errmsg, "");

    // The codec answer reports with the current game and room.
    pb::ChangeAvCodeRes codec;
    codec.set_rs(-5);
    // This id is not the game's. The event reports game 6, taken from the session, and not 2.
    codec.set_id(2);
    auto changed = toChangeAvCodeEvent(received(codec), session);
    EXPECT_EQ(changed->m_result, -5);
    EXPECT_EQ(changed->m_gameId, 6);
    EXPECT_EQ(changed->m_roomId, "room-2");
}

// The message has the room both as a number and as text, and only the text is used. With the
// number 123 alone the event's room stays empty; it is not turned into "123".
TEST(EventConvertersTest, StopAnswerPassesTheRoomText) {
    pb::StopGameRes withText;
    withText.set_game_id(4);
    withText.set_room_id(123);
    withText.set_room_id_str("room-123");
    auto stopped = toGameStopedEvent(received(withText));
    EXPECT_EQ(stopped->m_gameId, 4);
    EXPECT_EQ(stopped->m_roomId, "room-123");

    pb::StopGameRes numberOnly;
    numberOnly.set_room_id(123);
    EXPECT_EQ(toGameStopedEvent(received(numberOnly))->m_roomId, "");
}

TEST(EventConvertersTest, HostMessages) {
    pb::CloudGameException failure;
    failure.set_roomid("room-5");
    failure.set_errortype(1003);
    failure.set_gameintid(42);
    // The game is also present twice, and here the integer field counts: m_gameId is 42 and this
    // text is dropped.
    failure.set_gameid("ignored");
    auto exception = toCloudGameExceptionEvent(received(failure));
    EXPECT_EQ(exception->m_errorType, 1003);
    EXPECT_EQ(exception->m_gameId, 42);
    EXPECT_EQ(exception->m_roomId, "room-5");

    pb::GameRoomEvent room;
    room.set_room_id("room-6");
    room.set_event_type(1);
    // The body is handed on as raw text; taking the JSON apart is left to whoever receives the
    // event.
    room.set_event_body("{\"by\":\"other\"}");
    auto occupied = toGameRoomOccupiedEvent(received(room));
    EXPECT_EQ(occupied->m_roomId, "room-6");
    EXPECT_EQ(occupied->m_eventType, 1);
    EXPECT_EQ(occupied->m_eventBody, "{\"by\":\"other\"}");

    EXPECT_EQ(toConnectedToCloudGameHostEvent(pb::CGServerStatus())->m_code, 0);  // no current_pixel
    EXPECT_EQ(toCloudGameAVCodecEvent()->m_code, 0);
}

// A handler reads the borrowed message while publish runs.
struct PadOwner {
    // Both start at -1, so a handler that never ran can be told from one that saw the value 0.
    int32_t seenId = -1;
    int32_t seenMotor = -1;
    bool onVibration(GamePadVibrationEvent* event) {
        seenId = event->m_message->id();
        seenMotor = event->m_message->leftmotor();
        return true;
    }
};

TEST(EventConvertersTest, BorrowedMessagesReachTheHandler) {
    pb::GamePadVibrationRes vibration;
    vibration.set_id(2);
    // The largest 16-bit value. Narrowed to a signed 16-bit number on the way, it would reach the
    // handler as -1.
    vibration.set_leftmotor(65535);
    EventService bus;
    PadOwner owner;
    bus.subscribe(kGamePadVibrationEventId, &owner, &PadOwner::onVibration, "onGamePadVibrationEvent");
    auto event = toGamePadVibrationEvent(vibration);
    // The same address, not an equal copy. The event does not own the message, so it may be used
    // only while the message is alive; publish calls its handlers before it returns, which is what
    // makes the borrowing work.
    EXPECT_EQ(event->m_message, &vibration);
    EXPECT_TRUE(bus.publish(event.get()));
    EXPECT_EQ(owner.seenId, 2);
    EXPECT_EQ(owner.seenMotor, 65535);

    pb::CloudCursorDataRes cursor;
    pb::KeyBoardInputStatus keyboard;
    pb::GamePadPlugInRes plugIn;
    pb::GamePadUnPlugRes unplug;
    // Each event here is a temporary that is released at the end of its line, and the message it
    // pointed to remains with the test.
    EXPECT_EQ(toGameCursorEvent(cursor)->m_message, &cursor);
    EXPECT_EQ(toGameKeyBoardInputStatusEvent(keyboard)->m_message, &keyboard);
    EXPECT_EQ(toGamePadPluginEvent(plugIn)->m_message, &plugIn);
    EXPECT_EQ(toGamePadUnpluginEvent(unplug)->m_message, &unplug);
}

}  // namespace

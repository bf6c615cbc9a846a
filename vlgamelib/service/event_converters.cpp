/*
 * Copies the fields of parsed protobuf answers into new bus events, one function per message kind.
 * The cursor, input-method and gamepad events take only the message's address; the others copy
 * what they need. State passes between calls solely through CurrentSessionValues: a start answer
 * merges into it, and a stream-parameter answer reads its game and room ids from there. A start
 * answer therefore has to be converted before the stream-parameter answers that rely on it, with
 * the same values object.
 */
#include "service/event_converters.h"

#include "cloudgame_client.pb.h"
#include "cloudgame_host.pb.h"
#include "input_control.pb.h"
#include "media.pb.h"
#include "proxy_route_main.pb.h"

namespace event_converters {

// Fields are judged one by one, so an answer can update part of the session: with gameId 7 and
// room "a" held, game_id 0 and room_id "b" leave 7 and "b". The errcode plays no part, and nothing
// here sets a value back to zero or empty.
void applyStartGameRes(const pb::StartGameRes& message, CurrentSessionValues& current) {
    if (message.uid() > 0) current.uid = message.uid();
    if (message.game_id() > 0) current.gameId = message.game_id();
    if (!message.room_id().empty()) current.roomId = message.room_id();
    if (!message.channel_token().empty()) current.channelToken = message.channel_token();
    if (message.channel_uid() > 0) current.channelUid = message.channel_uid();
    if (message.channel_appid() > 0) current.channelAppId = message.channel_appid();
}

bool hasHoldGameFlag(const pb::QueryUserGameStatusRes& message) {
    // The test against end() comes first because a missing key has no value to read. The text must
    // match exactly: "01" or "true" gives false.
    auto it = message.game_settings().find("hold_game");
    return it != message.game_settings().end() && it->second == "1";
}

RefPtr<QueryGameStatusEvent> toQueryGameStatusEvent(const pb::QueryUserGameStatusRes& message) {
    auto event = makeRef<QueryGameStatusEvent>();
    event->m_status = message.status();
    event->m_queuingIndex = message.queuing_index();
    event->m_gameId = message.game_id();
    event->m_channelUid = message.channel_uid();
    event->m_roomId = message.room_id();
    event->m_channelToken = message.channel_token();
    event->m_errcode = message.errcode();
    event->m_holdGame = hasHoldGameFlag(message);
    return event;
}

RefPtr<QueueResEvent> toQueueResEvent(const pb::QueueGameRes& message) {
    auto event = makeRef<QueueResEvent>();
    event->m_errcode = message.errcode();
    event->m_status = message.status();
    event->m_queuingIndex = message.queuing_index();
    event->m_gameId = message.game_id();
    event->m_channelUid = message.channel_uid();
    event->m_roomId = message.room_id();
    event->m_channelToken = message.channel_token();
    event->m_errmsg = message.errmsg();
    return event;
}

// A uid of 4294967301 (2^32 + 5) arrives as 5 and 3000000000 as -1294967296, so m_uid can be
// negative and does not identify the full uid.
RefPtr<DeQueueEvent> toDeQueueEvent(const pb::DequeueRes& message) {
    auto event = makeRef<DeQueueEvent>();
    // The event carries the low 32 bits of the 64-bit uid, as its receivers expect.
    event->m_uid = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(message.uid()) & 0xFFFFFFFFu));
    event->m_code = message.errcode();
    return event;
}

RefPtr<QueueIndexEvent> toQueueIndexEvent(const pb::QueueGameEvent& message) {
    auto event = makeRef<QueueIndexEvent>();
    event->m_queuingIndex = message.queuing_index();
    event->m_status = message.status();
    event->m_gameId = message.game_id();
    event->m_roomId = message.room_id();
    return event;
}

RefPtr<GameStartEvent> toGameStartEvent(const pb::StartGameRes& message, CurrentSessionValues& current) {
    // Has to run before the copies below, so that a field the answer lacks is filled with the
    // value kept from earlier. An error answer can thus carry the ids of a previous start;
    // m_errcode is what tells handlers so.
    applyStartGameRes(message, current);
    auto event = makeRef<GameStartEvent>();
    event->m_uid = current.uid;
    event->m_gameId = current.gameId;
    event->m_channelUid = current.channelUid;
    event->m_roomId = current.roomId;
    event->m_channelToken = current.channelToken;
    event->m_errcode = message.errcode();
    event->m_errmsg = message.errmsg();
    return event;
}

RefPtr<GameStopedEvent> toGameStopedEvent(const pb::StopGameRes& message) {
    auto event = makeRef<GameStopedEvent>();
    event->m_gameId = message.game_id();
    event->m_roomId = message.room_id_str();
    return event;
}

RefPtr<GameCursorEvent> toGameCursorEvent(const pb::CloudCursorDataRes& message) {
    auto event = makeRef<GameCursorEvent>();
    // The returned reference keeps the event alive, not the message: a temporary passed in here
    // would be gone before the event is published.
    event->m_message = &message;
    return event;
}

RefPtr<ConnectedToCloudGameHostEvent> toConnectedToCloudGameHostEvent(const pb::CGServerStatus&) {
    return makeRef<ConnectedToCloudGameHostEvent>();
}

RefPtr<CloudGameExceptionEvent> toCloudGameExceptionEvent(const pb::CloudGameException& message) {
    auto event = makeRef<CloudGameExceptionEvent>();
    event->m_errorType = message.errortype();
    event->m_gameId = message.gameintid();
    event->m_roomId = message.roomid();
    return event;
}

RefPtr<CloudGameAVCodecEvent> toCloudGameAVCodecEvent() { return makeRef<CloudGameAVCodecEvent>(); }

RefPtr<GameKeyBoardInputStatusEvent> toGameKeyBoardInputStatusEvent(const pb::KeyBoardInputStatus& message) {
    auto event = makeRef<GameKeyBoardInputStatusEvent>();
    event->m_message = &message;
    return event;
}

RefPtr<GamePadPluginEvent> toGamePadPluginEvent(const pb::GamePadPlugInRes& message) {
    auto event = makeRef<GamePadPluginEvent>();
    event->m_message = &message;
    return event;
}

RefPtr<GamePadUnpluginEvent> toGamePadUnpluginEvent(const pb::GamePadUnPlugRes& message) {
    auto event = makeRef<GamePadUnpluginEvent>();
    event->m_message = &message;
    return event;
}

RefPtr<GamePadVibrationEvent> toGamePadVibrationEvent(const pb::GamePadVibrationRes& message) {
    auto event = makeRef<GamePadVibrationEvent>();
    event->m_message = &message;
    return event;
}

// Before the first start answer has been merged, the event carries game id 0 and an empty room id.
RefPtr<ChangeAvCodeEvent> toChangeAvCodeEvent(const pb::ChangeAvCodeRes& message, const CurrentSessionValues& current) {
    auto event = makeRef<ChangeAvCodeEvent>();
    event->m_result = message.rs();
    event->m_gameId = current.gameId;
    event->m_roomId = current.roomId;
    return event;
}

// The room id is the message's own, not the session's, so a handler that cares only about the
// current room has to compare them.
RefPtr<GameRoomOccupiedEvent> toGameRoomOccupiedEvent(const pb::GameRoomEvent& message) {
    auto event = makeRef<GameRoomOccupiedEvent>();
    event->m_roomId = message.room_id();
    event->m_eventType = message.event_type();
    event->m_eventBody = message.event_body();
    return event;
}

}  // namespace event_converters

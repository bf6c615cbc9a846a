// Received protocol messages turned into bus events (ids 11003 to 11020).
//
// The signalling business layer parses a frame, posts to the UI thread, and
// there builds the event with one of these functions and publishes it. Each
// function returns a new broadcast event holding its first reference. Events
// that carry a borrowed message point at `message`, which must outlive the
// publish call (and nothing may keep the event beyond it).
//
// Threads: call on the thread that publishes; the session values belong to the
// business layer and are touched only there.
#pragma once

#include <cstdint>
#include <string>

#include "service/events.h"
#include "service/ref_count.h"

namespace com::velarodn::proto {
class QueryUserGameStatusRes;
class QueueGameRes;
class DequeueRes;
class QueueGameEvent;
class StartGameRes;
class StopGameRes;
class CGServerStatus;
class CloudGameException;
class ChangeAvCodeRes;
class GameRoomEvent;
}  // namespace com::velarodn::proto

namespace event_converters {

namespace pb = com::velarodn::proto;

// The business layer's current play-session values, kept across answers.
struct CurrentSessionValues {
    int64_t uid = 0;
    int32_t gameId = 0;
    std::string roomId;
    std::string channelToken;
    int32_t channelUid = 0;
    int32_t channelAppId = 0;
};

// Takes over the values a start answer brings: positive numbers and non-empty
// texts replace the current ones, absent, zero or empty ones keep them.
void applyStartGameRes(const pb::StartGameRes& message, CurrentSessionValues& current);

RefPtr<QueryGameStatusEvent> toQueryGameStatusEvent(const pb::QueryUserGameStatusRes& message);
RefPtr<QueueResEvent> toQueueResEvent(const pb::QueueGameRes& message);
RefPtr<DeQueueEvent> toDeQueueEvent(const pb::DequeueRes& message);
RefPtr<QueueIndexEvent> toQueueIndexEvent(const pb::QueueGameEvent& message);
// Applies the answer to `current` first (applyStartGameRes), then fills the
// event from the current values and errcode/errmsg from the answer.
RefPtr<GameStartEvent> toGameStartEvent(const pb::StartGameRes& message, CurrentSessionValues& current);
RefPtr<GameStopedEvent> toGameStopedEvent(const pb::StopGameRes& message);
RefPtr<GameCursorEvent> toGameCursorEvent(const pb::CloudCursorDataRes& message);
RefPtr<ConnectedToCloudGameHostEvent> toConnectedToCloudGameHostEvent(const pb::CGServerStatus& message);
RefPtr<CloudGameExceptionEvent> toCloudGameExceptionEvent(const pb::CloudGameException& message);
// The AV-ready notice carries nothing the event needs.
RefPtr<CloudGameAVCodecEvent> toCloudGameAVCodecEvent();
RefPtr<GameKeyBoardInputStatusEvent> toGameKeyBoardInputStatusEvent(const pb::KeyBoardInputStatus& message);
RefPtr<GamePadPluginEvent> toGamePadPluginEvent(const pb::GamePadPlugInRes& message);
RefPtr<GamePadUnpluginEvent> toGamePadUnpluginEvent(const pb::GamePadUnPlugRes& message);
RefPtr<GamePadVibrationEvent> toGamePadVibrationEvent(const pb::GamePadVibrationRes& message);
// Game id and room id come from the current values, the result from `rs`.
RefPtr<ChangeAvCodeEvent> toChangeAvCodeEvent(const pb::ChangeAvCodeRes& message, const CurrentSessionValues& current);
RefPtr<GameRoomOccupiedEvent> toGameRoomOccupiedEvent(const pb::GameRoomEvent& message);

// True when the status answer's game settings mark a held session
// ("hold_game" = "1", nothing else).
bool hasHoldGameFlag(const pb::QueryUserGameStatusRes& message);

}  // namespace event_converters

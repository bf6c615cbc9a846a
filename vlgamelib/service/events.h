// Events of the in-process event bus (service/event_service.h).
//
// Every event is a reference-counted object with an id and a broadcast flag;
// each class adds its own fields, filled by the publisher before it publishes.
// Every event this client creates is a broadcast. A "borrowed" message is a
// pointer to the received protocol message: valid only until publish returns,
// so handlers never keep it (nor the event that carries it).
//
// Threads: an event is filled on one thread and read by the handlers on that
// same thread; only its reference count may be touched from elsewhere.
#pragma once

#include <cstdint>
#include <string>

#include "service/ref_count.h"

namespace com::velarodn::proto {
class CloudCursorDataRes;
class KeyBoardInputStatus;
class GamePadPlugInRes;
class GamePadUnPlugRes;
class GamePadVibrationRes;
}  // namespace com::velarodn::proto

// Event ids. No event uses 11009.
enum VLEventId : int32_t {
    kLoginEventId = 11000,
    kLoginOutEventId = 11001,
    kSignelConnectEventId = 11002,
    kQueryGameStatusEventId = 11003,
    kQueueResEventId = 11004,
    kDeQueueEventId = 11005,
    kQueueIndexEventId = 11006,
    kGameStartEventId = 11007,
    kGameStopedEventId = 11008,
    kGameCursorEventId = 11010,
    kConnectedToCloudGameHostEventId = 11011,
    kCloudGameExceptionEventId = 11012,
    kCloudGameAVCodecEventId = 11013,
    kGameKeyBoardInputStatusEventId = 11014,
    kGamePadPluginEventId = 11015,
    kGamePadUnpluginEventId = 11016,
    kSignelCloseEventId = 11017,
    kChangeAvCodeEventId = 11018,
    kGamePadVibrationEventId = 11019,
    kGameRoomOccupiedEventId = 11020,
};

class VLEvent : public RefCountImpl {
public:
    explicit VLEvent(int32_t id, bool broadcast = true) : m_broadcast(broadcast), m_eventId(id) {}

    int32_t eventId() const { return m_eventId; }
    // A broadcast reaches every handler of its id; otherwise the first handler
    // that returns true consumes it.
    bool isBroadcast() const { return m_broadcast; }
    void setBroadcast(bool broadcast) { m_broadcast = broadcast; }

private:
    bool m_broadcast;
    int32_t m_eventId;
};

// 11000: a sign-in finished (code 0 = success).
class LoginEvent : public VLEvent {
public:
    static constexpr int32_t kId = kLoginEventId;
    explicit LoginEvent(bool broadcast = true) : VLEvent(kId, broadcast) {}
    ~LoginEvent() override = default;

    int32_t m_code = 0;
    std::string m_message;
    int64_t m_uid = 0;
};

// 11001: the user was signed out, with the sign-out code (401, 0, ...).
class LoginOutEvent : public VLEvent {
public:
    static constexpr int32_t kId = kLoginOutEventId;
    explicit LoginOutEvent(bool broadcast = true) : VLEvent(kId, broadcast) {}
    ~LoginOutEvent() override = default;

    int32_t m_code = 0;
};

// 11002: the signalling login succeeded.
class SignelConnectEvent : public VLEvent {
public:
    static constexpr int32_t kId = kSignelConnectEventId;
    explicit SignelConnectEvent(bool broadcast = true) : VLEvent(kId, broadcast) {}
    ~SignelConnectEvent() override = default;

    int32_t m_code = 0;
    std::string m_message;
};

// 11003: answer to the user-game-status query.
class QueryGameStatusEvent : public VLEvent {
public:
    static constexpr int32_t kId = kQueryGameStatusEventId;
    explicit QueryGameStatusEvent(bool broadcast = true) : VLEvent(kId, broadcast) {}
    ~QueryGameStatusEvent() override = default;

    int32_t m_status = 0;  // EUserGameStatus
    int32_t m_queuingIndex = 0;
    int32_t m_gameId = 0;
    int32_t m_channelUid = 0;
    std::string m_roomId;
    std::string m_channelToken;
    int32_t m_errcode = 0;
    bool m_holdGame = false;  // game settings hold "hold_game" = "1"
};

// 11004: answer to the queue request.
class QueueResEvent : public VLEvent {
public:
    static constexpr int32_t kId = kQueueResEventId;
    explicit QueueResEvent(bool broadcast = true) : VLEvent(kId, broadcast) {}
    ~QueueResEvent() override = default;

    int32_t m_errcode = 0;
    int32_t m_status = 0;
    int32_t m_queuingIndex = 0;
    int32_t m_gameId = 0;
    int32_t m_channelUid = 0;
    std::string m_roomId;
    std::string m_channelToken;
    std::string m_errmsg;
};

// 11005: answer to leaving the queue.
class DeQueueEvent : public VLEvent {
public:
    static constexpr int32_t kId = kDeQueueEventId;
    explicit DeQueueEvent(bool broadcast = true) : VLEvent(kId, broadcast) {}
    ~DeQueueEvent() override = default;

    int32_t m_uid = 0;  // low 32 bits of the answer's uid
    int32_t m_code = 0;
    std::string m_roomId;  // left empty
};

// 11006: the queue position changed or the wait ended.
class QueueIndexEvent : public VLEvent {
public:
    static constexpr int32_t kId = kQueueIndexEventId;
    explicit QueueIndexEvent(bool broadcast = true) : VLEvent(kId, broadcast) {}
    ~QueueIndexEvent() override = default;

    int32_t m_queuingIndex = 0;
    int32_t m_status = 0;
    int32_t m_gameId = 0;
    std::string m_roomId;
};

// 11007: answer to the start request, with the business layer's current values.
class GameStartEvent : public VLEvent {
public:
    static constexpr int32_t kId = kGameStartEventId;
    explicit GameStartEvent(bool broadcast = true) : VLEvent(kId, broadcast) {}
    ~GameStartEvent() override = default;

    int64_t m_uid = 0;
    int32_t m_gameId = 0;
    int32_t m_channelUid = 0;
    std::string m_roomId;
    std::string m_channelToken;
    int32_t m_errcode = 0;
    std::string m_errmsg;
};

// 11008: a game ended.
class GameStopedEvent : public VLEvent {
public:
    static constexpr int32_t kId = kGameStopedEventId;
    explicit GameStopedEvent(bool broadcast = true) : VLEvent(kId, broadcast) {}
    ~GameStopedEvent() override = default;

    int32_t m_gameId = 0;
    std::string m_roomId;
};

// 11010: the host's cursor (borrowed message).
class GameCursorEvent : public VLEvent {
public:
    static constexpr int32_t kId = kGameCursorEventId;
    explicit GameCursorEvent(bool broadcast = true) : VLEvent(kId, broadcast) {}
    ~GameCursorEvent() override = default;

    const com::velarodn::proto::CloudCursorDataRes* m_message = nullptr;
};

// 11011: the remote machine answered the client information.
class ConnectedToCloudGameHostEvent : public VLEvent {
public:
    static constexpr int32_t kId = kConnectedToCloudGameHostEventId;
    explicit ConnectedToCloudGameHostEvent(bool broadcast = true) : VLEvent(kId, broadcast) {}
    ~ConnectedToCloudGameHostEvent() override = default;

    int32_t m_code = 0;
};

// 11012: the game failed on the host.
class CloudGameExceptionEvent : public VLEvent {
public:
    static constexpr int32_t kId = kCloudGameExceptionEventId;
    explicit CloudGameExceptionEvent(bool broadcast = true) : VLEvent(kId, broadcast) {}
    ~CloudGameExceptionEvent() override = default;

    int32_t m_errorType = 0;
    int32_t m_gameId = 0;
    std::string m_roomId;
};

// 11013: the remote stream is ready.
class CloudGameAVCodecEvent : public VLEvent {
public:
    static constexpr int32_t kId = kCloudGameAVCodecEventId;
    explicit CloudGameAVCodecEvent(bool broadcast = true) : VLEvent(kId, broadcast) {}
    ~CloudGameAVCodecEvent() override = default;

    int32_t m_code = 0;
};

// 11014: the host's input-method status (borrowed message).
class GameKeyBoardInputStatusEvent : public VLEvent {
public:
    static constexpr int32_t kId = kGameKeyBoardInputStatusEventId;
    explicit GameKeyBoardInputStatusEvent(bool broadcast = true) : VLEvent(kId, broadcast) {}
    ~GameKeyBoardInputStatusEvent() override = default;

    const com::velarodn::proto::KeyBoardInputStatus* m_message = nullptr;
};

// 11015: the host accepted a gamepad (borrowed message).
class GamePadPluginEvent : public VLEvent {
public:
    static constexpr int32_t kId = kGamePadPluginEventId;
    explicit GamePadPluginEvent(bool broadcast = true) : VLEvent(kId, broadcast) {}
    ~GamePadPluginEvent() override = default;

    const com::velarodn::proto::GamePadPlugInRes* m_message = nullptr;
};

// 11016: the host removed a gamepad (borrowed message).
class GamePadUnpluginEvent : public VLEvent {
public:
    static constexpr int32_t kId = kGamePadUnpluginEventId;
    explicit GamePadUnpluginEvent(bool broadcast = true) : VLEvent(kId, broadcast) {}
    ~GamePadUnpluginEvent() override = default;

    const com::velarodn::proto::GamePadUnPlugRes* m_message = nullptr;
};

// 11017: the signalling connection reported an error.
class SignelCloseEvent : public VLEvent {
public:
    static constexpr int32_t kId = kSignelCloseEventId;
    explicit SignelCloseEvent(bool broadcast = true) : VLEvent(kId, broadcast) {}
    ~SignelCloseEvent() override = default;

    int32_t m_code = 0;
    std::string m_message;
};

// 11018: answer to a stream-parameter change.
class ChangeAvCodeEvent : public VLEvent {
public:
    static constexpr int32_t kId = kChangeAvCodeEventId;
    explicit ChangeAvCodeEvent(bool broadcast = true) : VLEvent(kId, broadcast) {}
    ~ChangeAvCodeEvent() override = default;

    int32_t m_result = 0;
    int32_t m_gameId = 0;
    std::string m_roomId;
};

// 11019: the host asks a gamepad to rumble (borrowed message).
class GamePadVibrationEvent : public VLEvent {
public:
    static constexpr int32_t kId = kGamePadVibrationEventId;
    explicit GamePadVibrationEvent(bool broadcast = true) : VLEvent(kId, broadcast) {}
    ~GamePadVibrationEvent() override = default;

    const com::velarodn::proto::GamePadVibrationRes* m_message = nullptr;
};

// 11020: something happened to a game room (type 1: another client took it).
class GameRoomOccupiedEvent : public VLEvent {
public:
    static constexpr int32_t kId = kGameRoomOccupiedEventId;
    explicit GameRoomOccupiedEvent(bool broadcast = true) : VLEvent(kId, broadcast) {}
    ~GameRoomOccupiedEvent() override = default;

    std::string m_roomId;
    int32_t m_eventType = 0;
    std::string m_eventBody;
};


// The game service behind the stand-in proxy: the business server's queue,
// rooms and holds, and the remote game machine's answers, as one per-user
// state machine in front of SignalPeer's built-in answers.
//
// Per user (by uid): idle, queued, in a room, held or occupied by another
// client. A queue request goes straight to a ready machine ("fast") or, the
// first one after a queue plan is set, waits through the plan's N positions,
// one queue event every `spacing`; a dequeue leaves the queue only when it
// names the game the user is queued for (else an error answer, and the queue
// goes on); a status query in the queue answers the position of the last
// queue event sent (the machine ready, as the last event says, once that one
// is out); a start request puts the user in a room minted with a room id, a
// channel uid above 0 and a channel token. Holds come in through the business
// API's "playgame/hold_game" (attachApi), and status queries answer from the
// state.
// The host route answers the client information with the server status
// (9961488), the stream parameters with their answer (593922) and the AV-ready
// notice (622593), and leaves cursor and input status to the built-in answers.
// Pushes on command: another client took the room (623117), an exception on
// the host (4115), the game stopped (623110). Any inner id can be delayed,
// left unanswered, or answered by dropping the link. Each minted room is
// handed to the room starter (the media host for its channel and token).
// What the client asks of the remote machine's stream goes on to the room's
// host through the host forwarder, as the game machine's streamer would get
// it: a key-frame request (593923) as "keyframe", the codec of the stream
// parameters (593921) as "codec h264" or "codec h265".
//
// Threads: the peers' reader threads call the responder; tests and the
// program call the rest from any thread. m_mutex guards the users, the
// settings and the schedule; pushes are written after it is released. One
// thread writes the spaced queue events.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "standin/signal_peer.h"

namespace standin {

class BusinessApi;

class GameService {
public:
    using Ms = std::chrono::milliseconds;

    enum class State { Idle, Queued, InRoom, Held, Occupied };
    static const char* stateName(State state);

    struct Room {
        std::string roomId;
        int32_t channelUid = 0;
        std::string token;
        int32_t gameId = 0;
        int64_t uid = 0;
    };

    struct QueuePlan {
        int positions = 0;  // 0: a machine is ready at once
        Ms spacing{50};     // between queue events
    };

    enum class Fault { None, Delay, Never, DropLink };
    struct IdFault {
        Fault fault = Fault::None;
        Ms delay{0};
        // How many requests it meets before it is gone; 0: every one.
        int times = 0;
    };

    static constexpr int32_t kChannelAppId = 100;
    // The dequeue answer's error code for a game the user is not queued for.
    static constexpr int32_t kDequeueRefused = 1;

    explicit GameService(SignalPeer& peer);
    // Another proxy in front of the same service: a client that moves to it
    // (its proxy was killed) finds its queue, room and holds as it left them.
    void addPeer(SignalPeer& peer);
    ~GameService();
    GameService(const GameService&) = delete;
    GameService& operator=(const GameService&) = delete;

    // Holds set through the API reach this service.
    void attachApi(BusinessApi& api);
    // The queue the next queue request waits through; the requests after it
    // find a machine ready at once until a plan is set again.
    void setQueuePlan(QueuePlan plan);
    void setFault(uint32_t innerCmdId, IdFault fault);
    void clearFaults();
    // Called (on a reader thread, without the lock) for every minted room.
    void setRoomStarter(std::function<void(const Room&)> starter);
    // Called (on a reader thread, without the lock) with the user's room and
    // one host command for each key-frame request and each codec choice of a
    // user who has a room.
    void setHostForwarder(std::function<void(const Room&, const std::string&)> forwarder);

    // Holds as the API sets them.
    void setHold(int64_t uid, int32_t gameId, bool held);
    // Forgets every user (benchmarks start each round from idle).
    void resetUsers();

    // Pushes to the user's connection; false when the user has no room or
    // no connection.
    bool pushRoomOccupied(int64_t uid);
    bool pushException(int64_t uid, int32_t errorType);
    bool pushStopped(int64_t uid);
    // The proxy and connection the user's pushes go to now (for the host's
    // own pushes: rumble, cursor); false when the user has no connection.
    bool userLink(int64_t uid, SignalPeer** peer, size_t* conn) const;

    State state(int64_t uid) const;
    std::optional<Room> room(int64_t uid) const;
    // Every room minted so far, in order.
    std::vector<Room> rooms() const;
    // Force-key-frame requests (593923) read so far.
    int forceKeyFrames() const;

private:
    struct User {
        State state = State::Idle;
        int32_t gameId = 0;
        Room room;
        bool hasRoom = false;
        size_t conn = 0;
        bool hasConn = false;
        // The position the last queue event sent told (the queue answer's
        // before the first event); 0: the machine is ready.
        int queueLeft = 0;
        // One per queue request: the events of an earlier queue move no
        // position of a later one.
        int queueSerial = 0;
        std::map<int32_t, bool> holds;
    };
    // A queue event also moves its user's position when it is sent.
    struct QueueMove {
        int64_t uid = 0;
        int serial = 0;
        int index = 0;
    };
    struct Scheduled {
        size_t conn;
        SignalPeer::Push push;
        std::optional<QueueMove> queueMove;
    };

    std::optional<SignalPeer::Reply> respond(size_t conn, uint32_t innerCmdId,
                                             const google::protobuf::Message* request);
    Room mintLocked(int64_t uid, int32_t gameId);
    User& userLocked(int64_t uid);
    int64_t uidOfConnLocked(size_t conn) const;
    // The room of the user on `conn`, if the user has one.
    std::optional<Room> roomOfConnLocked(size_t conn) const;
    void scheduleLocked(std::chrono::steady_clock::time_point at, size_t conn, SignalPeer::Push push,
                        std::optional<QueueMove> queueMove = std::nullopt);
    void scheduleLoop();

    // A connection's key: its proxy's index times kPeerStride plus the
    // proxy's own connection number.
    static constexpr size_t kPeerStride = size_t(1) << 32;
    // The proxy and its connection number behind a key.
    std::pair<SignalPeer*, size_t> routeLocked(size_t key) const;

    std::vector<SignalPeer*> m_peers;  // guarded by m_mutex; the first is the constructor's
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_stopping = false;
    std::map<int64_t, User> m_users;
    std::map<size_t, int64_t> m_connUid;
    QueuePlan m_plan;
    std::map<uint32_t, IdFault> m_faults;
    std::function<void(const Room&)> m_roomStarter;
    std::function<void(const Room&, const std::string&)> m_hostForwarder;
    std::vector<Room> m_rooms;
    int m_nextRoom = 1;
    int m_forceKeyFrames = 0;
    std::multimap<std::chrono::steady_clock::time_point, Scheduled> m_schedule;
    std::thread m_scheduler;
};

}  // namespace standin

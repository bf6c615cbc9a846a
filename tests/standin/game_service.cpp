/*
 * Plays the game service behind one or more signalling peers: it keeps a state and a room for each
 * user, answers game requests from them, and pushes events. Requests enter through respond, which
 * changes state under m_mutex and then, with the lock released, runs the room starter and host
 * forwarder before it returns the answer. Queue events go into a timed schedule that a separate
 * thread sends. The push methods change a user's state from the service's side, over the
 * connection the user last used. Connections of all peers share one number space, a key made of
 * peer index and connection number.
 */
#include "standin/game_service.h"

#include <cstdio>
#include <tuple>
#include <utility>

#include "cloudgame_client.pb.h"
#include "cloudgame_host.pb.h"
#include "cmd.pb.h"
#include "media.pb.h"
#include "standin/business_api.h"

namespace standin {

namespace pb = com::velarodn::proto;
using Clock = std::chrono::steady_clock;

namespace {

// Gives null for a null request as well as for another message type. The handlers then fall back
// on the user known for the connection and, where they need one, on a default game id.
template <class Msg>
const Msg* as(const google::protobuf::Message* request) {
    return dynamic_cast<const Msg*>(request);
}

}  // namespace

const char* GameService::stateName(State state) {
    switch (state) {
        case State::Idle: return "idle";
        case State::Queued: return "queued";
        case State::InRoom: return "in room";
        case State::Held: return "held";
        case State::Occupied: return "occupied";
    }
    return "?";
}

GameService::GameService(SignalPeer& peer) {
    // Started in the body, when the members the loop uses have been constructed.
    m_scheduler = std::thread([this] { scheduleLoop(); });
    addPeer(peer);
}

void GameService::addPeer(SignalPeer& peer) {
    size_t index = 0;
    {
        // The index is fixed here and captured by the responder. Peers are appended and not
        // removed, so it keeps naming the same peer.
        std::lock_guard<std::mutex> lock(m_mutex);
        index = m_peers.size();
        m_peers.push_back(&peer);
    }
    peer.setResponder([this, index](size_t conn, uint32_t id, const google::protobuf::Message* request) {
        // Packs peer and connection into one key: connection 3 of the second peer becomes
        // kPeerStride + 3. A connection number has to stay below kPeerStride, or the key would
        // name the next peer.
        return respond(index * kPeerStride + conn, id, request);
    });
    // Switched on after the responder is in place, so that requests served from here on find it.
    peer.setServeRequests(true);
}

// Undoes the packing of addPeer by division and remainder. As with the other methods ending in
// Locked, the caller holds m_mutex, here because addPeer may be growing m_peers.
std::pair<SignalPeer*, size_t> GameService::routeLocked(size_t key) const {
    return {m_peers[key / kPeerStride], key % kPeerStride};
}

GameService::~GameService() {
    std::vector<SignalPeer*> peers;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The list is copied so that setResponder is called without m_mutex, which a responder
        // running at that moment may need to finish.
        peers = m_peers;
    }
    // Responders go first, while the scheduler and the state they use still exist.
    for (SignalPeer* peer : peers) peer->setResponder(nullptr);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    // Wakes the scheduler from either of its waits. Events not yet sent are dropped, and the join
    // keeps the thread from outliving the members it reads.
    m_cv.notify_all();
    m_scheduler.join();
}

void GameService::attachApi(BusinessApi& api) {
    // The API's hold query answers what this service holds: nothing until a
    // hold request, so a fresh start's play window is not taken for a held one.
    api.setHoldInfo(false, 0);
    // The listener holds on to both this service and the api, so neither may be destroyed while a
    // hold request can still arrive.
    api.setHoldListener([this, &api](int64_t uid, int32_t gameId, const std::string&, bool enable) {
        setHold(uid, gameId, enable);
        api.setHoldInfo(enable, enable ? 3600 : 0);
    });
}

void GameService::setQueuePlan(QueuePlan plan) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_plan = plan;
}

void GameService::setFault(uint32_t innerCmdId, IdFault fault) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Replaces an earlier fault for the same id, its remaining count included.
    m_faults[innerCmdId] = fault;
}

void GameService::clearFaults() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_faults.clear();
}

void GameService::setRoomStarter(std::function<void(const Room&)> starter) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // respond copies this under the lock and calls the copy after unlocking, so the starter may
    // itself call into this service. A request already past that copy still uses the previous
    // starter.
    m_roomStarter = std::move(starter);
}

void GameService::setHostForwarder(std::function<void(const Room&, const std::string&)> forwarder) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_hostForwarder = std::move(forwarder);
}

void GameService::setHold(int64_t uid, int32_t gameId, bool held) {
    std::lock_guard<std::mutex> lock(m_mutex);
    User& u = userLocked(uid);
    // The wish is noted for the game whatever the user is doing, but the state moves only if the
    // user's current room is of that game. In a room of game 7, a hold on 7 gives Held, while a
    // hold on 8 just sets its entry. Queued and Occupied users keep their state.
    u.holds[gameId] = held;
    if (held && u.state == State::InRoom && u.room.gameId == gameId) u.state = State::Held;
    if (!held && u.state == State::Held && u.room.gameId == gameId) u.state = State::InRoom;
}

void GameService::resetUsers() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Rooms handed out, the room counter and the connection-to-user table stay. Room ids therefore
    // do not repeat after a reset, and a connection still resolves to its user, who starts again
    // as idle.
    m_users.clear();
    m_schedule.clear();
}

GameService::State GameService::state(int64_t uid) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_users.find(uid);
    // A user not seen before counts as idle; the lookup avoids userLocked, which would create an
    // entry.
    return it == m_users.end() ? State::Idle : it->second.state;
}

std::optional<GameService::Room> GameService::room(int64_t uid) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_users.find(uid);
    // A queued user already has a room, since it is minted with the queue request.
    if (it == m_users.end() || !it->second.hasRoom) return std::nullopt;
    return it->second.room;
}

std::vector<GameService::Room> GameService::rooms() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The rooms as minted, in order. A token renewed by pushRoomOccupied shows in room(), not
    // here.
    return m_rooms;
}

int GameService::forceKeyFrames() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_forceKeyFrames;
}

// Creates the user on first mention, so handlers need no separate registration. The reference is
// used only while the lock is held, since resetUsers can remove the entry.
GameService::User& GameService::userLocked(int64_t uid) { return m_users[uid]; }

int64_t GameService::uidOfConnLocked(size_t conn) const {
    auto it = m_connUid.find(conn);
    // 0 stands for a connection that has not named a user.
    return it == m_connUid.end() ? 0 : it->second;
}

std::optional<GameService::Room> GameService::roomOfConnLocked(size_t conn) const {
    const int64_t uid = uidOfConnLocked(conn);
    auto it = m_users.find(uid);
    // 0 is turned away even if an entry for it exists, as a request without a readable uid on an
    // unknown connection can create one.
    if (uid == 0 || it == m_users.end() || !it->second.hasRoom) return std::nullopt;
    return it->second.room;
}

// Makes a room whose id, channel uid and token come from one counter: with n = 5 and uid 42 they
// are R5, 1005 and T5-42-c9f1. It replaces the user's previous room but leaves the state to the
// caller, which knows whether the user is queued or playing.
GameService::Room GameService::mintLocked(int64_t uid, int32_t gameId) {
    const int n = m_nextRoom++;
    Room r;
    r.roomId = "R" + std::to_string(n);
    r.channelUid = 1000 + n;
    r.token = "T" + std::to_string(n) + "-" + std::to_string(uid) + "-c9f1";
    r.gameId = gameId;
    r.uid = uid;
    User& u = userLocked(uid);
    u.room = r;
    u.hasRoom = true;
    u.gameId = gameId;
    m_rooms.push_back(r);
    return r;
}

void GameService::scheduleLocked(Clock::time_point at, size_t conn, SignalPeer::Push push,
                                 std::optional<QueueMove> queueMove) {
    m_schedule.emplace(at, Scheduled{conn, std::move(push), queueMove});
    // The new event may be due before the one the scheduler is sleeping for, so it has to look
    // again.
    m_cv.notify_all();
}

// Sends the events in order of due time. Each wait gives up the lock, so afterwards the loop
// starts over and reads the flag and the earliest entry afresh; that also covers wakeups without a
// cause.
void GameService::scheduleLoop() {
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_stopping) {
        if (m_schedule.empty()) {
            m_cv.wait(lock);
            continue;
        }
        const auto due = m_schedule.begin()->first;
        if (Clock::now() < due) {
            m_cv.wait_until(lock, due);
            continue;
        }
        // Taken out before the lock is released below, because the schedule may be changed or
        // cleared during the send.
        Scheduled next = std::move(m_schedule.begin()->second);
        m_schedule.erase(m_schedule.begin());
        // Done before the send, as the client may ask for its status as soon as the event arrives.
        if (next.queueMove) {
            // From now on a status query tells what this event tells.
            auto it = m_users.find(next.queueMove->uid);
            if (it != m_users.end() && it->second.state == State::Queued &&
                it->second.queueSerial == next.queueMove->serial)
                it->second.queueLeft = next.queueMove->index;
        }
        const auto [peer, conn] = routeLocked(next.conn);
        // Sending without the lock lets requests on other threads go on meanwhile. The peer and
        // connection were resolved before, while m_peers was protected.
        lock.unlock();
        peer->pushFrames(conn, {next.push});
        lock.lock();
    }
}

// Answers one request in two phases. Under the lock it applies a set fault, changes the user's
// state and collects frames and follow-up work in the locals; after the lock it calls out,
// schedules the queue events and returns. An empty optional leaves the request to the peer's
// built-in answer.
std::optional<SignalPeer::Reply> GameService::respond(size_t conn, uint32_t id,
                                                      const google::protobuf::Message* request) {
    std::vector<SignalPeer::Push> frames;
    std::optional<Room> minted;
    std::function<void(const Room&)> starter;
    IdFault fault;
    struct Deferred {
        Ms offset;
        SignalPeer::Push push;
        QueueMove move;
    };
    std::vector<Deferred> deferred;  // queue events, after the starter
    std::optional<std::pair<Room, std::string>> forward;      // to the room's host, after the lock
    std::function<void(const Room&, const std::string&)> forwarder;
    bool own = true;  // false: the built-in answer
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto f = m_faults.find(id);
        if (f != m_faults.end()) {
            // Copied, because the next line may erase the entry that this request still has to
            // obey.
            fault = f->second;
            // A count of 2 hits two requests: the first lowers it to 1, the second to 0 and
            // removes the entry. A count that starts at 0 or below is not lowered and lasts until
            // it is replaced or cleared.
            if (f->second.times > 0 && --f->second.times == 0) m_faults.erase(f);
        }
        // This and the dropped link leave before the switch, so the request changes no state and
        // uses up no queue plan. A delayed request does take effect at once; just its answer is
        // late.
        if (fault.fault == Fault::Never) return SignalPeer::Reply{false, {}, Ms{0}, false};
        if (fault.fault == Fault::DropLink) return SignalPeer::Reply{false, {}, Ms{0}, true};
        starter = m_roomStarter;
        forwarder = m_hostForwarder;
        // The request goes to the host of the room its user plays in; one
        // with no room has no host to ask.
        const auto toHost = [&](const std::string& command) {
            if (auto r = roomOfConnLocked(conn))
                forward.emplace(*r, command);
            else
                std::fprintf(stderr, "game service: \"%s\" from a user without a room, dropped\n", command.c_str());
        };

        switch (id) {
            case pb::PROTOCOL_QUERY_GAME_STATUS_REQ: {
                const auto* q = as<pb::QueryUserGameStatusReq>(request);
                const int64_t uid = q ? q->uid() : uidOfConnLocked(conn);
                // Ties connection and user both ways: later requests without a uid are resolved
                // through m_connUid, and pushes follow u.conn. A client that reconnects and asks
                // for its status thus moves its pushes to the new link.
                m_connUid[conn] = uid;
                User& u = userLocked(uid);
                u.conn = conn;
                u.hasConn = true;
                pb::QueryUserGameStatusRes res;
                res.set_cmdid(pb::PROTOCOL_QUERY_GAME_STATUS_RES);
                res.set_errcode(0);
                res.set_game_id(u.state == State::Idle ? 0 : u.gameId);
                switch (u.state) {
                    case State::Idle: res.set_status(pb::NOPlayingGame); break;
                    case State::Queued:
                        // What the last queue event said: a place, or (at 0)
                        // the machine ready in the queue's room.
                        res.set_status(u.queueLeft > 0 ? pb::InQueuing : pb::HaveHoldGame);
                        res.set_queuing_index(u.queueLeft);
                        // Just the room id is told at place 0; the channel credentials come with
                        // the answer to the start request.
                        if (u.queueLeft == 0 && u.hasRoom) res.set_room_id(u.room.roomId);
                        break;
                    case State::InRoom:
                    // An occupied user is reported as playing, with the room and the renewed token
                    // filled in below, which is what a reclaim needs to join.
                    case State::Occupied: res.set_status(pb::InGaming); break;
                    case State::Held:
                        res.set_status(pb::HaveHoldGame);
                        (*res.mutable_game_settings())["hold_game"] = "1";
                        break;
                }
                if (u.state == State::InRoom || u.state == State::Held || u.state == State::Occupied) {
                    res.set_room_id(u.room.roomId);
                    res.set_channel_appid(kChannelAppId);
                    res.set_channel_uid(u.room.channelUid);
                    res.set_channel_token(u.room.token);
                }
                frames.push_back(SignalPeer::push(pb::PROTOCOL_QUERY_GAME_STATUS_RES, res));
                break;
            }
            case pb::PROTOCOL_QUEUE_GAME_REQ: {
                // The plan is this request's; later ones find a machine
                // ready at once until a plan is set again.
                const QueuePlan plan = m_plan;
                m_plan = QueuePlan{};
                const auto* q = as<pb::QueueGameReq>(request);
                const int64_t uid = q ? q->uid() : uidOfConnLocked(conn);
                const int32_t gameId = q ? q->game_id() : 0;
                m_connUid[conn] = uid;
                User& u = userLocked(uid);
                u.conn = conn;
                u.hasConn = true;
                u.gameId = gameId;
                // Minted even when the user has to wait, so that the queue events can name the
                // room and the later start finds it. Setting minted also makes the room starter
                // run during the queue request, not at the start.
                const Room r = mintLocked(uid, gameId);
                minted = r;
                pb::QueueGameRes res;
                res.set_cmdid(pb::PROTOCOL_QUEUE_GAME_RES);
                res.set_errcode(0);
                res.set_game_id(gameId);
                if (plan.positions <= 0) {
                    // A machine is ready at once.
                    u.state = State::InRoom;
                    res.set_status(pb::HaveHoldGame);
                    res.set_queuing_index(0);
                    res.set_room_id(r.roomId);
                    res.set_channel_appid(kChannelAppId);
                    res.set_channel_uid(r.channelUid);
                    res.set_channel_token(r.token);
                    frames.push_back(SignalPeer::push(pb::PROTOCOL_QUEUE_GAME_RES, res));
                    break;
                }
                u.state = State::Queued;
                u.queueLeft = plan.positions;
                // Marks this stay in the queue; the events below carry it so the scheduler can
                // tell them from those of an earlier stay.
                const int serial = ++u.queueSerial;
                res.set_status(pb::InQueuing);
                res.set_queuing_index(plan.positions);
                frames.push_back(SignalPeer::push(pb::PROTOCOL_QUEUE_GAME_RES, res));
                // Scheduled once the room starter has run (below): a starter
                // that takes a while (the previous room's host ending) must
                // not let the events overtake this answer.
                Ms offset{0};
                // With 3 positions and a spacing of 500 ms the answer says 3, and events for 2, 1
                // and 0 follow after 500, 1000 and 1500 ms. The last one reports the machine as
                // ready.
                for (int index = plan.positions - 1; index >= 0; --index) {
                    offset += plan.spacing;
                    pb::QueueGameEvent event;
                    event.set_cmdid(pb::PROTOCOL_QUEUE_GAME_EVENT);
                    event.set_queuing_index(index);
                    event.set_status(index == 0 ? pb::HaveHoldGame : pb::InQueuing);
                    event.set_game_id(gameId);
                    event.set_uid(uid);
                    event.set_room_id(r.roomId);
                    deferred.push_back({offset, SignalPeer::push(pb::PROTOCOL_QUEUE_GAME_EVENT, event),
                                        QueueMove{uid, serial, index}});
                }
                break;
            }
            case pb::PROTOCOL_DEQUEUE_GAME_REQ: {
                const auto* q = as<pb::DequeueReq>(request);
                const int64_t uid = q ? q->uid() : uidOfConnLocked(conn);
                const int32_t gameId = q ? q->game_id() : 0;
                User& u = userLocked(uid);
                pb::DequeueRes res;
                res.set_cmdid(pb::PROTOCOL_DEQUEUE_GAME_RES);
                res.set_uid(uid);
                res.set_game_id(gameId);
                // A user at place 0 who has not started is still Queued and can leave too.
                // Clearing hasRoom makes a later start mint a new room.
                if (u.state == State::Queued && u.gameId == gameId) {
                    // The events already on their way still go out; they
                    // move no place of a later queue (queueSerial).
                    u.state = State::Idle;
                    u.hasRoom = false;
                    res.set_errcode(0);
                } else {
                    // As the service does: a dequeue leaves only the queue it
                    // names, and the user's own queue goes on.
                    const std::string why = u.state == State::Queued
                                                ? "queued for game " + std::to_string(u.gameId)
                                                : std::string("not queued (") + stateName(u.state) + ")";
                    std::fprintf(stderr, "game service: dequeue of game %d for uid %lld refused: %s\n",
                                 static_cast<int>(gameId), static_cast<long long>(uid), why.c_str());
                    res.set_errcode(kDequeueRefused);
                    res.set_errmsg("not queued for game " + std::to_string(gameId));
                }
                frames.push_back(SignalPeer::push(pb::PROTOCOL_DEQUEUE_GAME_RES, res));
                break;
            }
            case pb::PROTOCOL_START_GAME_REQ: {
                const auto* q = as<pb::StartGameReq>(request);
                const int64_t uid = q ? q->uid() : uidOfConnLocked(conn);
                const int32_t gameId = q ? q->game_id() : 0;
                m_connUid[conn] = uid;
                User& u = userLocked(uid);
                u.conn = conn;
                u.hasConn = true;
                // Takes over the room of the queue if the game matches: after queueing for game 7
                // as R3, starting 7 answers R3 and runs no second starter. Starting game 9 instead
                // mints R4 and does. Either way u.room holds the room answered below.
                if (!u.hasRoom || u.room.gameId != gameId) minted = mintLocked(uid, gameId);
                // Starting does not release a hold. An Occupied user is back in the room, and a
                // Queued one leaves the queue whatever place is left, so remaining events no
                // longer move it.
                if (u.state != State::Held) u.state = State::InRoom;
                pb::StartGameRes res;
                res.set_cmdid(pb::PROTOCOL_START_GAME_RES);
                res.set_uid(uid);
                res.set_game_id(gameId);
                res.set_room_id(u.room.roomId);
                res.set_errcode(0);
                res.set_channel_appid(kChannelAppId);
                res.set_channel_uid(u.room.channelUid);
                res.set_channel_token(u.room.token);
                frames.push_back(SignalPeer::push(pb::PROTOCOL_START_GAME_RES, res));
                break;
            }
            case pb::PROTOCOL_STOP_GAME_REQ: {
                const auto* q = as<pb::StopGameReq>(request);
                const int64_t uid = q ? q->uid() : uidOfConnLocked(conn);
                User& u = userLocked(uid);
                pb::StopGameRes res;
                res.set_cmdid(pb::PROTOCOL_STOP_GAME_RES);
                res.set_uid(uid);
                res.set_game_id(q ? q->game_id() : u.gameId);
                res.set_errcode(0);
                res.set_room_id_str(q ? q->room_id() : u.room.roomId);
                // No check of state or room: stopping succeeds for an idle user as well, and
                // whatever room the user has is given up even if the request names another.
                u.state = State::Idle;
                u.hasRoom = false;
                // Without this the game would stay marked as held after its room is gone.
                if (q) u.holds[q->game_id()] = false;
                frames.push_back(SignalPeer::push(pb::PROTOCOL_STOP_GAME_RES, res));
                break;
            }
            case pb::PROTOCOL_FORCE_I_FRAME:
                // Counted even when the user has no room and the command is dropped.
                ++m_forceKeyFrames;
                toHost("keyframe");
                own = false;
                break;
            case pb::PROTOCOL_ENCODE_PARAMS: {
                // The codec in the older FFmpeg numbering the client writes
                // (28 H.264, 174 HEVC); no codec: the stream keeps its own.
                const auto* q = as<pb::CloudGameAVCodec>(request);
                if (q && q->has_video_codec()) {
                    if (q->video_codec() == 28)
                        toHost("codec h264");
                    else if (q->video_codec() == 174)
                        toHost("codec h265");
                    else
                        std::fprintf(stderr, "game service: stream parameters with video_codec %d, which no host "
                                             "streams; the stream keeps its codec\n",
                                     static_cast<int>(q->video_codec()));
                }
                own = false;  // the answer and the AV-ready notice are the built-in ones
                break;
            }
            case pb::CMD_Cloud_Game_Proxy_Change: {
                // The client names the proxy it now talks through: the
                // user's pushes follow it there (the answer is the built-in one).
                const auto* q = as<pb::CloudGameProxyChange>(request);
                const int64_t uid = q ? q->uid() : uidOfConnLocked(conn);
                // Leaves out a connection that has not named a user, which would otherwise create
                // an entry for uid 0.
                if (uid > 0) {
                    m_connUid[conn] = uid;
                    User& u = userLocked(uid);
                    u.conn = conn;
                    u.hasConn = true;
                }
                own = false;
                break;
            }
            default:
                own = false;  // host route and the rest: the built-in answers
                break;
        }
    }
    // Runs on the calling thread before the answer is returned, so the room's host has been asked
    // to start before the client can learn of the room. The lock is free by now, so other requests
    // are not held up.
    if (minted && starter) starter(*minted);
    // Before the answer goes out: the host has the request before the client
    // learns the stream is ready and joins it.
    if (forward && forwarder) forwarder(forward->first, forward->second);
    if (!deferred.empty()) {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Offsets count from here, not from the request's arrival, so a slow starter shifts all
        // the events and keeps their spacing.
        const auto base = Clock::now();
        for (Deferred& d : deferred) scheduleLocked(base + d.offset, conn, std::move(d.push), d.move);
    }
    if (!own) {
        // The peer would send its own answer without the delay, so for a delayed request the
        // built-in frames are fetched here and returned with it.
        if (fault.fault != Fault::Delay) return std::nullopt;
        return SignalPeer::Reply{true, SignalPeer::builtInReplies(id, request), fault.delay, false};
    }
    return SignalPeer::Reply{true, std::move(frames), fault.fault == Fault::Delay ? fault.delay : Ms{0}, false};
}

bool GameService::userLink(int64_t uid, SignalPeer** peer, size_t* conn) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_users.find(uid);
    // On false the output arguments are left untouched. True means the user has named a connection
    // at some time, not that it is still open.
    if (it == m_users.end() || !it->second.hasConn) return false;
    std::tie(*peer, *conn) = routeLocked(it->second.conn);
    return true;
}

// Acts as if another client had taken the room: the state becomes Occupied and the token changes,
// while room id and channel uid stay. The change remains even if the push fails; the result is
// that of the push.
bool GameService::pushRoomOccupied(int64_t uid) {
    SignalPeer* peer = nullptr;
    size_t conn = 0;
    pb::GameRoomEvent event;
    Room room;
    std::function<void(const Room&)> starter;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_users.find(uid);
        if (it == m_users.end() || !it->second.hasRoom || !it->second.hasConn) return false;
        User& u = it->second;
        u.state = State::Occupied;
        // The other client joined with the old credential: a reclaim gets a fresh one.
        u.room.token = "T-re-" + std::to_string(m_nextRoom++) + "-" + std::to_string(uid);
        room = u.room;
        starter = m_roomStarter;
        std::tie(peer, conn) = routeLocked(u.conn);
        event.set_cmdid(pb::PROTOCOL_GAME_ROOM_EVENT);
        event.set_room_id(u.room.roomId);
        event.set_event_type(1);
        event.set_event_body("{\"reason\":\"occupied\"}");
    }
    // The room's media host takes the fresh credential (the reclaim joins
    // with it); outside the lock, as every start of a host is.
    if (starter) starter(room);
    return peer->pushFrames(conn, {SignalPeer::push(pb::PROTOCOL_GAME_ROOM_EVENT, event)});
}

// Ends the user's game with an error event. A second call returns false, since the room is gone
// after the first. Hold marks stay, unlike with a stop request.
bool GameService::pushException(int64_t uid, int32_t errorType) {
    SignalPeer* peer = nullptr;
    size_t conn = 0;
    pb::CloudGameException event;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_users.find(uid);
        if (it == m_users.end() || !it->second.hasRoom || !it->second.hasConn) return false;
        User& u = it->second;
        std::tie(peer, conn) = routeLocked(u.conn);
        event.set_cmdid(pb::CMD_Cloud_Game_Exception);
        // The event is filled in under the lock, from the user's room as it stands, and before the
        // room is given up below.
        event.set_roomid(u.room.roomId);
        event.set_uid(uid);
        event.set_gameid(std::to_string(u.room.gameId));
        event.set_gameintid(u.room.gameId);
        event.set_errortype(errorType);
        u.state = State::Idle;
        u.hasRoom = false;
    }
    return peer->pushFrames(conn, {SignalPeer::push(pb::CMD_Cloud_Game_Exception, event)});
}

// Sends the message that answers a stop request, but unasked, as when the service ends the game
// itself. It leaves the user idle without a room and keeps the hold marks.
bool GameService::pushStopped(int64_t uid) {
    SignalPeer* peer = nullptr;
    size_t conn = 0;
    pb::StopGameRes event;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_users.find(uid);
        if (it == m_users.end() || !it->second.hasRoom || !it->second.hasConn) return false;
        User& u = it->second;
        std::tie(peer, conn) = routeLocked(u.conn);
        event.set_cmdid(pb::PROTOCOL_STOP_GAME_RES);
        event.set_uid(uid);
        event.set_game_id(u.room.gameId);
        event.set_errcode(0);
        event.set_room_id_str(u.room.roomId);
        u.state = State::Idle;
        u.hasRoom = false;
    }
    // Sent after the lock is released; a failed push does not bring the room back.
    return peer->pushFrames(conn, {SignalPeer::push(pb::PROTOCOL_STOP_GAME_RES, event)});
}

}  // namespace standin

// The signalling proxy as the client meets it: a TCP server on 127.0.0.1
// that reads the client's frames with a reader of its own, records every one,
// answers logins and heartbeats, and misbehaves on request (stops reading,
// half-closes, resets, writes raw bytes that are not frames).
//
// Behind the proxy it also plays the business server and the remote game
// machine once setServeRequests(true) is called: it unwraps each routed
// request (8199, 8198) and writes back the frames those peers send for it
// (a queue request brings the queue answer and a queue-position push, the
// client information brings the server status, the stream parameters bring
// their answer and the AV-ready notice, ...). Each inner id can be scripted:
// other frames, a delay, or silence.
//
// Each accepted connection gets a reader thread; answers that wait for a delay
// go through one timer thread. Connections are numbered from 0 in accept order.
//
// Threads: every member may be called from any thread. m_mutex guards the
// connection list, the records and the settings; m_cv signals every change a
// wait looks for. A connection's writes (the test's and the answers) are
// serialised by its own write lock, never taken with m_mutex held.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <google/protobuf/message.h>

namespace com::velarodn::proto {
class ProxyRouteData;
class CloudCursorDataRes;
}

namespace standin {

class SignalPeer {
public:
    using Clock = std::chrono::steady_clock;
    using Ms = std::chrono::milliseconds;

    struct Frame {
        Clock::time_point at;     // when its last byte was read
        std::string bytes;        // the whole frame, header included, as it arrived
        uint32_t cmdId = 0;       // the frame's own id (8198/8199 for routed frames)
        bool routed = false;      // a route envelope whose body held one whole frame
        uint32_t innerCmdId = 0;  // the routed frame's inner id, else cmdId
        std::shared_ptr<const com::velarodn::proto::ProxyRouteData> envelope;  // routed frames only
        // The message (the inner one of a routed frame), parsed as the client
        // sends it; null when the id is unknown or the body does not parse.
        std::shared_ptr<const google::protobuf::Message> message;
    };

    struct LoginAnswer {
        bool answer = true;
        std::optional<int64_t> uid;  // default: the request's uid
        int32_t errcode = 0;
        std::string errmsg;
        Ms delay{0};
    };

    struct PingEcho {
        // The first three as positional values, as older callers write them.
        PingEcho(bool echo_ = true, Ms delay_ = Ms{0}, std::optional<int64_t> reqTimestamp_ = std::nullopt)
            : echo(echo_), delay(delay_), reqTimestamp(reqTimestamp_) {}

        bool echo = true;
        Ms delay{0};
        std::optional<int64_t> reqTimestamp;  // default: the request's
        // Raw bytes written ahead of the answer to every Ping (with the same
        // delay, also when no echo goes): bad lengths, frames to ignore.
        std::string before;
        // After this many Pings read on a connection the peer half-closes it
        // (FIN), behind that Ping's answer.
        std::optional<size_t> closeAfterPings;
    };

    // One frame the peer writes: a command id and its serialized body.
    struct Push {
        uint32_t cmdId = 0;
        std::string body;
    };
    static Push push(uint32_t cmdId, const google::protobuf::MessageLite& msg);

    // What the peer does with a routed request of one inner id.
    struct Reply {
        bool answer = true;       // false: says nothing
        std::vector<Push> frames;  // written in order; empty with `answer`: the built-in answers
        Ms delay{0};
        bool dropLink = false;     // abort the connection (RST) instead of answering
    };

    // Asked first, on the reader thread, for every routed request while the
    // peer serves requests: a Reply answers it (its frames as they are, also
    // when empty), nothing leaves it to the scripted and built-in answers.
    // The game service stands in here for the business server and the host.
    using Responder = std::function<std::optional<Reply>(size_t conn, uint32_t innerCmdId,
                                                         const google::protobuf::Message* request)>;

    // Values the built-in answers carry where the request does not give them.
    static constexpr const char* kRoomId = "standin-room-1";
    static constexpr const char* kChannelToken = "standin-channel-token-7f3a";
    static constexpr int32_t kChannelUid = 4242;
    static constexpr int32_t kChannelAppId = 77;
    static constexpr int32_t kQueueIndex = 3;
    static constexpr int32_t kScreenWidth = 1920;
    static constexpr int32_t kScreenHeight = 1080;

    SignalPeer();
    ~SignalPeer();
    SignalPeer(const SignalPeer&) = delete;
    SignalPeer& operator=(const SignalPeer&) = delete;

    bool start();
    void stop();
    uint16_t port() const { return m_port; }

    void setLoginAnswer(LoginAnswer answer);
    // Applies to every connection; a proxy list under probe gets one peer per
    // proxy, so each proxy has its own.
    void setPingEcho(PingEcho echo);
    // A small receive buffer for connections accepted from now on, so a reader
    // that pauses fills its window after a few kilobytes.
    void setSmallReceiveBuffer(bool small);

    // Answer routed requests as the business server and remote host do.
    // Off by default, so the proxy-level tests see only their own frames.
    void setServeRequests(bool serve);
    // Scripts the answer to one inner command id (replaces the built-in one).
    void setReply(uint32_t innerCmdId, Reply reply);
    void setResponder(Responder responder);
    // Told of every frame the peer reads (on the reader thread, without the
    // lock, before it is answered): the stand-in service reports them.
    using FrameObserver = std::function<void(size_t conn, const Frame& frame)>;
    void setFrameObserver(FrameObserver observer);
    void clearReplies();
    // The built-in answers to `request` (the inner message of a routed frame,
    // or null when it did not parse) sent under `innerCmdId`; empty for a
    // request the peers do not answer.
    static std::vector<Push> builtInReplies(uint32_t innerCmdId, const google::protobuf::Message* request);

    size_t connectionCount() const;
    bool waitForConnections(size_t count, Ms deadline) const;
    // The client's local port of a connection (to find its socket).
    uint16_t clientPort(size_t conn) const;

    std::vector<Frame> frames(size_t conn) const;
    bool waitForFrames(size_t conn, size_t count, Ms deadline) const;
    // The inner command ids of a connection's frames in arrival order (the
    // frame's own id for frames that are not routed).
    std::vector<uint32_t> innerIds(size_t conn) const;
    // Writes several frames in one write, in order.
    bool pushFrames(size_t conn, const std::vector<Push>& frames);
    // When frame `i` of a connection was read (without copying the records).
    Clock::time_point frameTime(size_t conn, size_t i) const;
    uint64_t bytesRead(size_t conn) const;
    // True once the client ended the connection (end of stream or error).
    bool waitForClientClose(size_t conn, Ms deadline) const;
    // Set when the client sent a frame length outside 8..4,194,304; the
    // connection's bytes are counted but no longer read as frames after it.
    std::string badFrame(size_t conn) const;

    // Stops (or resumes) reading a connection: the client's writes pile up.
    void pauseReading(size_t conn, bool paused);

    // Writes on the calling thread, in order with the peer's own answers.
    bool sendRaw(size_t conn, std::string_view bytes);
    bool sendByteByByte(size_t conn, std::string_view bytes, std::chrono::microseconds gap);
    // Each piece in its own write, `gap` apart, as a slow link delivers them.
    bool sendChunks(size_t conn, const std::vector<std::string>& chunks, std::chrono::microseconds gap);
    bool pushFrame(size_t conn, uint32_t cmdId, const google::protobuf::MessageLite& msg);
    // Half-close (FIN): the client reads end of stream.
    bool sendFin(size_t conn);
    // Abort (RST): the client's next read or write fails.
    bool sendReset(size_t conn);

    // Faults of a proxy that goes away or hangs.
    enum class KillMode { None, Fin, Rst };
    // The proxy dies: it answers nothing from now on, reads what the client
    // had already sent (for `grace`, then what is still queued), records it,
    // and ends the connection with FIN or RST. Given `delivered`, it reads
    // until that holds (what the client had handed over has arrived) or for
    // `grace` at most. False when the connection is gone or already faulted.
    bool kill(size_t conn, KillMode mode, Ms grace = Ms{20}, const std::function<bool()>& delivered = {});
    // The proxy hangs: it stops reading; once the client closes the
    // connection it reads everything to the end, so the records show what
    // the client had sent into the stall.
    bool stall(size_t conn);
    // Not closed by either side and not faulted (kill, stall, reset).
    bool connectionOpen(size_t conn) const;
    // The first frame's id, or 0 before it arrives.
    uint32_t firstCmdId(size_t conn) const;

    // --- The remote host's input side ---
    // The frames of a connection that carry host input (keys, mouse, pads,
    // cursor and input-status requests), decoded, in arrival order.
    std::vector<Frame> inputFrames(size_t conn) const;
    static bool isInputCommand(uint32_t innerCmdId);
    // The answer to a pad plug-in request with a chosen code and id.
    static Push padPlugInAnswer(int32_t code, int32_t sn, int32_t id);
    // The host's own pushes: it unplugs a pad, rumbles one (589841), or
    // sends its cursor (visible, system id, RGBA or PNG image, hidden).
    bool pushPadUnplug(size_t conn, int32_t id, int32_t code = 0);
    bool pushRumble(size_t conn, int32_t id, int32_t leftMotor, int32_t rightMotor);
    bool pushCursor(size_t conn, const com::velarodn::proto::CloudCursorDataRes& cursor);

    // A frame with this id and body as the peer writes it.
    static std::string frameBytes(uint32_t cmdId, std::string_view body);
    // A header with any length field, for bad-length cases.
    static std::string rawHeader(uint32_t cmdId, uint32_t length);

private:
    struct Connection;
    struct Answer {
        size_t conn;
        std::string bytes;
        bool finAfter = false;  // half-close once the bytes are out
    };

    void acceptLoop();
    void readLoop(Connection* c);
    // Holds the reader while the connection is stalled and the client still
    // has it open.
    void waitWhileStalled(Connection* c);
    void finishKill(Connection* c);
    void answerLoop();
    void handleFrame(size_t index, Connection* c, std::string_view frame, Clock::time_point at);
    void answer(size_t index, Connection* c, std::string bytes, Ms delay, bool finAfter = false);
    bool halfClose(Connection* c);
    bool writeAll(Connection* c, std::string_view bytes);
    Connection* connection(size_t conn) const;

    int m_listenFd = -1;
    int m_wakeFds[2] = {-1, -1};
    uint16_t m_port = 0;
    std::thread m_acceptThread;
    std::thread m_answerThread;

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_cv;
    bool m_stopping = false;
    bool m_smallReceiveBuffer = false;
    LoginAnswer m_login;
    PingEcho m_ping;
    bool m_serveRequests = false;
    std::map<uint32_t, Reply> m_replies;  // scripted answers by inner id
    Responder m_responder;                // called without m_mutex held
    FrameObserver m_frameObserver;        // called without m_mutex held
    std::vector<std::unique_ptr<Connection>> m_connections;
    std::multimap<Clock::time_point, Answer> m_answers;  // delayed answers by due time
};

// A plain blocking TCP socket to 127.0.0.1:port with TCP_NODELAY, the
// baseline sender benchmarks compare the client against; -1 when the connect
// fails. The caller closes it.
int connectPlainLoopback(uint16_t port);

}  // namespace standin

// The business layer of the signalling link.
//
// TcpBiz holds the play session's identifiers and the connection in use, and
// every request of the client to the business server (business route, 8199)
// or to the remote game machine (host route, 8198) goes through one of its
// three send primitives. Its constructor registers the receive handlers of
// the messages those peers send back; each handler runs on the UI thread and
// publishes its event on the event bus.
//
// One instance per process (instance()), created by the signalling service
// and never destroyed. Tests build their own instances; a test instance's
// destructor takes its registrations back out of the command registry.
//
// Threads: the send primitives and the session accessors may be called from
// any thread (the game session manager's host keep-alive thread reads the
// session while the UI thread writes it). m_bizMutex (the business lock)
// guards the current client and every session value; accessors copy out
// under it and nothing is called while it is held, so it is never held with
// a TcpClient lock, the registry lock or the requested-stream lock. The
// sampled-send counter and the pad-plugged flag are atomics. Requests and
// receive handlers run on the UI thread.
//
// The host input senders (mouse, keys, gamepads, text, focus) run on the UI
// thread only, as the play window's and the gamepad poller's handlers do:
// the held-key table, the mouse coalescing state and the reused gamepad
// messages are that thread's and are not locked.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/cursor_position.h"
#include "platform/input_records.h"
#include "service/event_converters.h"
#include "signal/input_builders.h"

namespace google::protobuf {
class MessageLite;
}

namespace com::velarodn::proto {
class QueryUserGameStatusRes;
class QueueGameRes;
class QueueGameEvent;
class DequeueRes;
class StartGameRes;
class StopGameRes;
class GameRoomEvent;
class CGServerStatus;
class ChangeAvCodeRes;
class CloudGameException;
class CloudGameProxyChangeRes;
class CloudCursorDataRes;
class CloudExitInfo;
class CloudGameKeepAliveRes;
class GamePadPlugInRes;
class GamePadUnPlugRes;
class GamePadVibrationRes;
class KeyBoardInputStatus;
}  // namespace com::velarodn::proto

class TcpClient;

// What the business layer reads from the settings object and the sign-in
// helpers. defaultTcpBizServices() wires them to AppConfig and utils; tests
// hand in their own.
struct TcpBizServices {
    std::function<std::string()> natInfo;        // config key "nat_info"
    std::function<std::string()> platform;       // "pc"
    std::function<std::string()> fullVersion;    // "1.3.0.242"
    std::function<std::string()> steamAccount;   // config key "steam_account"; empty: not configured
    std::function<std::string()> steamPassword;  // config key "steam_psd"; empty: not configured
    std::function<bool()> yuv444Setting;         // the user's true-colour wish
    // Encrypts one game-store credential for the start request; empty on failure.
    std::function<std::string(const std::string& plain, int64_t uid)> encryptSteamCredential;
};

TcpBizServices defaultTcpBizServices();

// What the host input senders read of the machine. defaultTcpBizInputServices()
// wires them to the platform layer; tests hand in their own.
struct TcpBizInputServices {
    // The system tick count in milliseconds (monotonic; may wrap), which
    // paces the coalescing of mouse motion.
    std::function<uint32_t()> tickMs;
    // The cursor in client coordinates of a window given by its native id;
    // nothing when that window cannot be found.
    std::function<std::optional<vlplatform::CursorPoint>(uintptr_t window)> cursorInWindow;
    // The lock keys' toggle state as the keyboard shows it once the key
    // `virtualKey` (0: none) went down or up; called for every key message.
    std::function<vlplatform::LockToggles(int32_t virtualKey)> lockToggles;
    // Extended scan code -> left/right-specific virtual key; 0 when unknown.
    vlsignal::ScanCodeToVirtualKey scanCodeToVirtualKey;
};

TcpBizInputServices defaultTcpBizInputServices();

class TcpBiz {
public:
    // Initial game id until the session manager or a start answer sets one.
    static constexpr int32_t kInitialGameId = 6;

    // The process-wide instance; created on first use, never destroyed.
    static TcpBiz& instance();

    explicit TcpBiz(TcpBizServices services = defaultTcpBizServices(),
                    TcpBizInputServices input = defaultTcpBizInputServices());
    ~TcpBiz();
    TcpBiz(const TcpBiz&) = delete;
    TcpBiz& operator=(const TcpBiz&) = delete;

    // --- connection in use (set and cleared by the signalling service) ---
    void setTcpClient(std::shared_ptr<TcpClient> client);
    void resetTcpClient();
    std::shared_ptr<TcpClient> tcpClient() const;

    // --- session values (copied in and out under the business lock) ---
    int64_t uid() const;
    void setUid(int64_t uid);
    int32_t gameId() const;
    void setGameId(int32_t gameId);
    std::string roomId() const;
    void setRoomId(const std::string& roomId);
    std::string channelToken() const;
    int32_t channelUid() const;
    int32_t channelAppId() const;
    event_converters::CurrentSessionValues sessionValues() const;
    int32_t streamWidth() const;
    int32_t streamHeight() const;
    int32_t pluggedPadId() const;
    bool padPlugged() const { return m_padPlugged.load(std::memory_order_acquire); }

    // --- send primitives (any thread) ---
    // A null message sends the command with an empty body. Failures are
    // logged only; the link's teardown reaches the signalling service through
    // the TcpClient's listener.
    void _sendBizMsg(uint32_t cmdId, const google::protobuf::MessageLite* msg);
    void _sendHostMsg(uint32_t cmdId, const google::protobuf::MessageLite* msg);
    // Raw frame without an envelope (the heartbeat): TcpClient::sendMsg's
    // result, or -1 without a client.
    int _sendMsg(uint32_t cmdId, const google::protobuf::MessageLite* msg);
    // The heartbeat: a Ping stamped with the Windows file time (each stamp
    // read on its own), sent plain. Negative when it could not be queued.
    int doPing();

    // The high-rate host commands whose success lines are sampled: gamepad,
    // mouse, keyboard and host keep-alive.
    static bool isSampledCommand(uint32_t cmdId);
    // Counts one successful high-rate send; true when its line is written
    // (the first five, then every 500th, over the four commands together).
    bool countSampledSend(uint64_t* number);

    // --- business requests (business route; UI thread) ---
    void doQueryUserGameStatusReq();
    void doQueueGameReq(int32_t gameId);
    void doDequeueReq(int32_t gameId);
    // Keeps a positive game id and a non-empty room id as the session's.
    void doStartGameReq(int32_t gameId, const std::string& roomId, bool trial);
    void doStopGameReq(int32_t gameId, const std::string& roomId);
    // Tells the game machine which proxy now carries the client.
    void doProxyChangeReq();

    // --- host requests (host route; UI thread) ---
    void sendCloudGameClientInfo();
    // The proxy change, then the client information.
    void doCloudGameClientInfo();
    // Stream parameters; encodeType 5 asks for YUV 4:4:4, 0 for 4:2:0. The
    // codec and the limits come from the session's decode capabilities.
    void doCloudGameAVCodec(int32_t width, int32_t height, int32_t fps, int32_t bitrateBps, int32_t encodeType);
    void doCloudCursorDataReq();
    void doCloudInputStatusReq();
    void doForceIFrame();
    // The second argument is the caller's and is not sent.
    void doUseArchiveReq(int64_t archiveId, int32_t unused = 0);
    void doManualSaveArchiveReq();
    void doReStartCloudGame();

    // --- host input (host route; UI thread only) ---
    // One raw mouse record. Pure motion is held back while less than 8 ms
    // have passed since the last sent motion and added into the next record
    // that goes out. Relative mode sends the motion; absolute mode sends the
    // cursor (read from `window`) mapped through the video area's origin and
    // the ratios, clamped to the remote screen. The video area's size does
    // not influence the message.
    void doMouseEvent(const vlplatform::RawMouseInput& record, bool relative, int32_t videoX, int32_t videoY,
                      int32_t videoWidth, int32_t videoHeight, int32_t cloudWidth, int32_t cloudHeight, float ratioX,
                      float ratioY, uintptr_t window);
    // The same with the cursor already read by the caller, in the window's
    // client coordinates (nothing: not available). Each read is a round trip
    // to the X server; a caller that read it for its own filtering hands it
    // on instead of having it read again.
    void doMouseEventAt(const vlplatform::RawMouseInput& record, bool relative, int32_t videoX, int32_t videoY,
                        int32_t videoWidth, int32_t videoHeight, int32_t cloudWidth, int32_t cloudHeight,
                        float ratioX, float ratioY, std::optional<vlplatform::CursorPoint> cursor,
                        uintptr_t window);
    // One raw key transition; the key is then held (or no longer held).
    void dealWithKeyBDRawInput(const vlplatform::RawKeyInput& record);
    // Releases every held key on the remote machine (when the play window
    // loses the keyboard) and forgets them.
    void releaseAllKeys();
    // Whether the last transition sent for `virtualKey` was a press.
    bool isKeyPressed(int32_t virtualKey) const;
    // The whole pad state; the message of each pad is kept and refilled.
    void doGamePadEvent(const vlplatform::GamepadState& state, int32_t padId);
    void doGamePadPlugInReq(int32_t padIndex);
    void doGamePadUnPlugReq(int32_t padIndex);
    // Pasted text, whole; text too large for one frame is refused by the
    // connection with a warning.
    void doTextEvent(const std::string& text);
    void doClientOnFocus();
    void doClientKillFocus();

    // --- receive handlers (UI thread; registered by the constructor) ---
    bool on_QueryUserGameStatusRes(com::velarodn::proto::QueryUserGameStatusRes* msg);
    bool on_QueueGameRes(com::velarodn::proto::QueueGameRes* msg);
    bool on_QueueGameEvent(com::velarodn::proto::QueueGameEvent* msg);
    bool on_DequeueRes(com::velarodn::proto::DequeueRes* msg);
    bool on_StartGameRes(com::velarodn::proto::StartGameRes* msg);
    bool on_StopGameRes(com::velarodn::proto::StopGameRes* msg);
    bool on_GameRoomEvent(com::velarodn::proto::GameRoomEvent* msg);
    bool on_CGServerStatus(com::velarodn::proto::CGServerStatus* msg);
    bool on_ChangeAvCodeRes(com::velarodn::proto::ChangeAvCodeRes* msg);
    bool on_CloudGameException(com::velarodn::proto::CloudGameException* msg);
    bool on_CloudGameProxyChangeRes(com::velarodn::proto::CloudGameProxyChangeRes* msg);
    bool on_NotifyAVReady(com::velarodn::proto::CloudCursorDataRes* msg);
    bool on_CloudCursorDataRes(com::velarodn::proto::CloudCursorDataRes* msg);
    bool on_CloudExitInfo(com::velarodn::proto::CloudExitInfo* msg);
    bool on_CloudGameKeepAliveRes(com::velarodn::proto::CloudGameKeepAliveRes* msg);
    bool on_GamePadPlugInRes(com::velarodn::proto::GamePadPlugInRes* msg);
    bool on_GamePadUnPlugRes(com::velarodn::proto::GamePadUnPlugRes* msg);
    bool on_GamePadVibrationRes(com::velarodn::proto::GamePadVibrationRes* msg);
    bool on_KeyBoardInputStatus(com::velarodn::proto::KeyBoardInputStatus* msg);

    // The command ids the constructor registers, in registration order.
    static const std::vector<int32_t>& receivedCommandIds();

private:
    void registerHandlers();
    // Builds and sends one admitted mouse record (the two entry points above).
    void sendMouseEvent(const vlplatform::RawMouseInput& admitted, bool relative, int32_t videoX, int32_t videoY,
                        int32_t cloudWidth, int32_t cloudHeight, float ratioX, float ratioY,
                        std::optional<vlplatform::CursorPoint> cursor, uintptr_t window);

    const TcpBizServices m_services;
    const TcpBizInputServices m_input;

    // UI thread only (the host input senders).
    std::array<uint8_t, 256> m_pressedKeys{};
    vlsignal::MouseMotionCoalescer m_mouseCoalescer;
    std::unordered_map<int32_t, std::unique_ptr<com::velarodn::proto::GamePadEvent>> m_padMessages;

    mutable std::mutex m_bizMutex;  // the business lock
    std::shared_ptr<TcpClient> m_client;              // guarded by m_bizMutex
    event_converters::CurrentSessionValues m_session;  // guarded by m_bizMutex
    int32_t m_streamWidth = 0;                        // guarded by m_bizMutex
    int32_t m_streamHeight = 0;                       // guarded by m_bizMutex
    int32_t m_pluggedPadId = 0;                       // guarded by m_bizMutex

    std::atomic<bool> m_padPlugged{false};
    std::atomic<uint64_t> m_sampledSends{0};
};

/*
 * Turns the client's requests into protocol messages for the signalling connection, and received
 * messages into events published through EventService. A do... method builds its message with a
 * vlsignal builder and gives it to one of three send primitives, which fetch the current
 * TcpClient. The constructor enrols the on_... handlers with the MessageDispatcher by command id.
 * Some answers lead to the next step: a successful start sends the proxy change and client info,
 * and a successful proxy change announces the client to the host again. m_bizMutex guards the
 * client, session, stream size and pad id, and is released before sending or publishing.
 */
#include "signal/tcpbiz.h"

#include <glog/logging.h>

#include <chrono>
#include <optional>
#include <sstream>
#include <thread>

#include "cmd.pb.h"
#include "common/app_config.h"
#include "common/instance_context.h"
#include "common/utils.h"
#include "common/utils-win.h"
#include "common/video_decode_caps.h"
#include "platform/keyboard_locks.h"
#include "platform/raw_input.h"
#include "service/event_service.h"
#include "signal/cmd_names.h"
#include "signal/input_builders.h"
#include "signal/message_builders.h"
#include "signal/message_dispatcher.h"
#include "signal/tcpclient.h"

namespace pb = com::velarodn::proto;

namespace {

// Sent for a command without a body: any message with nothing set encodes
// to zero bytes.
const google::protobuf::MessageLite& bodyOf(const google::protobuf::MessageLite* msg) {
    return msg ? *msg : pb::Ping::default_instance();
}

// Used for log lines. A null message counts as 0 bytes, which is the size of the empty message
// bodyOf() supplies for it.
size_t encodedSize(const google::protobuf::MessageLite* msg) {
    return msg ? msg->ByteSizeLong() : 0;
}

// The first five high-rate sends are logged to show the stream started, then
// one in 500 so a long session still shows it is alive without flooding.
constexpr uint64_t kSampledHead = 5;
// Sends 1 to 5 are logged, then 500, 1000, 1500 and so on.
constexpr uint64_t kSampledEvery = 500;

}  // namespace

// Each service reads AppConfig when it is called, not when it is set up here, so a setting changed
// later is seen by the next request.
TcpBizServices defaultTcpBizServices() {
    TcpBizServices s;
    s.natInfo = [] { return AppConfig::instance().getNatInfo(); };
    s.platform = [] { return AppConfig::instance().clientPlatform; };
    s.fullVersion = [] { return AppConfig::instance().getFullVersion(); };
    s.steamAccount = [] { return AppConfig::instance().getSteamAccount(); };
    s.steamPassword = [] { return AppConfig::instance().getSteamPassword(); };
    s.yuv444Setting = [] { return AppConfig::instance().getVideoSettings().yuv444; };
    s.encryptSteamCredential = [](const std::string& plain, int64_t uid) {
        return utils::encryptSteamPassword(plain, uid);
    };
    return s;
}

namespace {

// The value starts again at 0 after 4294967296 ms, about 49.7 days. Time spans must therefore be
// taken by unsigned 32-bit subtraction: from 4294967290 to 4 it gives 10 ms.
uint32_t systemTickMs() {
    // GetTickCount's form: monotonic milliseconds in 32 bits, wrapping.
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

// A service left empty by the caller takes the platform's.
TcpBizInputServices withInputDefaults(TcpBizInputServices in) {
    // Each entry is filled on its own, so a caller may set one and keep the platform's for the
    // rest. Afterwards none of the four is empty, and the input methods call them without
    // checking.
    if (!in.tickMs) in.tickMs = systemTickMs;
    if (!in.cursorInWindow) in.cursorInWindow = vlplatform::cursorInWindow;
    if (!in.lockToggles) in.lockToggles = vlplatform::lockTogglesWithKey;
    if (!in.scanCodeToVirtualKey) in.scanCodeToVirtualKey = vlplatform::scanCodeToVirtualKey;
    return in;
}

}  // namespace

TcpBizInputServices defaultTcpBizInputServices() {
    return withInputDefaults({});
}

TcpBiz& TcpBiz::instance() {
    // Never destroyed: receive handlers posted to the UI thread hold a plain
    // pointer to it until the very end of the process.
    static TcpBiz* biz = new TcpBiz();
    return *biz;
}

// Empty `input` entries are filled in, but `services` is taken as given, so the caller must set
// the entries that will be used. The handlers registered here keep a plain pointer to this object,
// so it must stay at its address for as long as they can run.
TcpBiz::TcpBiz(TcpBizServices services, TcpBizInputServices input)
    : m_services(std::move(services)), m_input(withInputDefaults(std::move(input))) {
    m_session.gameId = kInitialGameId;
    registerHandlers();
}

TcpBiz::~TcpBiz() {
    // Only test instances end; the registry must not keep pointers to them.
    // Handlers already posted to the UI thread must have run before this.
    auto& registry = vlsignal::MessageDispatcher::instance();
    // A null handler clears the entry of the id. The loop relies on receivedCommandIds() naming
    // the same ids as registerHandlers().
    for (int32_t id : receivedCommandIds()) registry.registerPosted(id, nullptr);
}

// Later sends use the new client; a send already running finishes on the one it copied out.
void TcpBiz::setTcpClient(std::shared_ptr<TcpClient> client) {
    std::lock_guard<std::mutex> lock(m_bizMutex);
    m_client = std::move(client);
}

// The swap leaves m_client null, so later sends are logged as failures and dropped until
// setTcpClient() supplies a new client.
void TcpBiz::resetTcpClient() {
    std::shared_ptr<TcpClient> old;
    {
        std::lock_guard<std::mutex> lock(m_bizMutex);
        old.swap(m_client);
    }
    // `old` may be the last reference: the client is destroyed here, outside
    // the business lock.
}

// The copy keeps the client alive for its holder even if it is replaced or reset meanwhile. It is
// null when no client is set, so callers must check.
std::shared_ptr<TcpClient> TcpBiz::tcpClient() const {
    std::lock_guard<std::mutex> lock(m_bizMutex);
    return m_client;
}

int64_t TcpBiz::uid() const {
    std::lock_guard<std::mutex> lock(m_bizMutex);
    return m_session.uid;
}

void TcpBiz::setUid(int64_t uid) {
    std::lock_guard<std::mutex> lock(m_bizMutex);
    m_session.uid = uid;
}

int32_t TcpBiz::gameId() const {
    std::lock_guard<std::mutex> lock(m_bizMutex);
    return m_session.gameId;
}

void TcpBiz::setGameId(int32_t gameId) {
    std::lock_guard<std::mutex> lock(m_bizMutex);
    m_session.gameId = gameId;
}

// Returned by value: a reference would be read after the lock is gone, when another thread may be
// changing the string.
std::string TcpBiz::roomId() const {
    std::lock_guard<std::mutex> lock(m_bizMutex);
    return m_session.roomId;
}

void TcpBiz::setRoomId(const std::string& roomId) {
    std::lock_guard<std::mutex> lock(m_bizMutex);
    m_session.roomId = roomId;
}

std::string TcpBiz::channelToken() const {
    std::lock_guard<std::mutex> lock(m_bizMutex);
    return m_session.channelToken;
}

int32_t TcpBiz::channelUid() const {
    std::lock_guard<std::mutex> lock(m_bizMutex);
    return m_session.channelUid;
}

int32_t TcpBiz::channelAppId() const {
    std::lock_guard<std::mutex> lock(m_bizMutex);
    return m_session.channelAppId;
}

// One copy under one lock, so its fields belong together. Calling uid(), gameId() and roomId() in
// turn could mix values from before and after an update.
event_converters::CurrentSessionValues TcpBiz::sessionValues() const {
    std::lock_guard<std::mutex> lock(m_bizMutex);
    return m_session;
}

// Comes from the size requested in doCloudGameAVCodec(), not from an answer of the host.
int32_t TcpBiz::streamWidth() const {
    std::lock_guard<std::mutex> lock(m_bizMutex);
    return m_streamWidth;
}

int32_t TcpBiz::streamHeight() const {
    std::lock_guard<std::mutex> lock(m_bizMutex);
    return m_streamHeight;
}

// The id from the latest plug-in answer, stored by on_GamePadPlugInRes().
int32_t TcpBiz::pluggedPadId() const {
    std::lock_guard<std::mutex> lock(m_bizMutex);
    return m_pluggedPadId;
}

// ---- send primitives ----

bool TcpBiz::isSampledCommand(uint32_t cmdId) {
    // These commands repeat at a high rate, so only a sample of their successful sends is logged.
    // The choice affects the log alone; the messages are sent in the same way as others.
    switch (cmdId) {
        case pb::PROTOCOL_GAMEPAD_EVENT:
        case pb::PROTOCOL_MOUSE_EVENT:
        case pb::PROTOCOL_KEYBOARD_EVENT:
        case pb::PROTOCOL_HOST_KEEP_ALIVE:
            return true;
        default:
            return false;
    }
}

// Counts one successful send and tells whether to log it. fetch_add() returns the old value, so
// adding 1 numbers the sends from 1: send 5 gives true, 6 gives false, 500 gives true. The sampled
// commands share this counter, and `number` is filled even when the result is false. Relaxed order
// is enough because no other data is handed over through the counter.
bool TcpBiz::countSampledSend(uint64_t* number) {
    const uint64_t n = m_sampledSends.fetch_add(1, std::memory_order_relaxed) + 1;
    if (number) *number = n;
    return n <= kSampledHead || n % kSampledEvery == 0;
}

// Sends through the client's biz route. Callers get no result: without a client, or when the send
// fails, the message is logged and lost, and nothing here tries again.
void TcpBiz::_sendBizMsg(uint32_t cmdId, const google::protobuf::MessageLite* msg) {
    // Copied out so a concurrent setTcpClient cannot free the client mid-send.
    std::shared_ptr<TcpClient> client = tcpClient();
    if (!client) {
        LOG(ERROR) << "TcpBiz::_sendBizMsg failed: tcp client is null, cmdId=" << cmdId;
        return;
    }
    const size_t bytes = encodedSize(msg);
    if (client->sendBizMsg(cmdId, bodyOf(msg)) != 0) {
        LOG(WARNING) << "[STARTUP_TRACE][TCP_SEND] biz send failed, cmd=" << vlsignal::cmdIdName(cmdId) << "("
                     << cmdId << "), bytes=" << bytes;
        return;
    }
    LOG(INFO) << "[STARTUP_TRACE][TCP_SEND] biz send ok, cmd=" << vlsignal::cmdIdName(cmdId) << "(" << cmdId
              << "), bytes=" << bytes;
}

// Works like _sendBizMsg() for the host route, except that successful high-rate sends are only
// sampled in the log. A failure is logged for sampled commands too, because the result is checked
// before the sampling.
void TcpBiz::_sendHostMsg(uint32_t cmdId, const google::protobuf::MessageLite* msg) {
    std::shared_ptr<TcpClient> client = tcpClient();
    if (!client) {
        LOG(ERROR) << "TcpBiz::_sendHostMsg failed: tcp client is null, cmdId=" << cmdId;
        return;
    }
    const size_t bytes = encodedSize(msg);
    if (client->sendHostMsg(cmdId, bodyOf(msg)) != 0) {
        LOG(WARNING) << "[STARTUP_TRACE][TCP_SEND] host send failed, cmd=" << vlsignal::cmdIdName(cmdId) << "("
                     << cmdId << "), bytes=" << bytes;
        return;
    }
    if (isSampledCommand(cmdId)) {
        uint64_t number = 0;
        if (countSampledSend(&number)) {
            LOG(INFO) << "[STARTUP_TRACE][TCP_SEND] host send ok (sampled #" << number
                      << "), cmd=" << vlsignal::cmdIdName(cmdId) << "(" << cmdId << "), bytes=" << bytes;
        }
        return;
    }
    LOG(INFO) << "[STARTUP_TRACE][TCP_SEND] host send ok, cmd=" << vlsignal::cmdIdName(cmdId) << "(" << cmdId
              << "), bytes=" << bytes;
}

// Unlike the two primitives above it hands the result back: 0 for success, -1 without a client,
// otherwise the client's own code. A successful send leaves no log line here.
int TcpBiz::_sendMsg(uint32_t cmdId, const google::protobuf::MessageLite* msg) {
    std::shared_ptr<TcpClient> client = tcpClient();
    if (!client) {
        LOG(ERROR) << "TcpBiz::_sendMsg failed: tcp client is null, cmdId=" << cmdId;
        return -1;
    }
    const int rc = client->sendMsg(cmdId, bodyOf(msg));
    if (rc != 0) {
        LOG(WARNING) << "[STARTUP_TRACE][TCP_SEND] raw send failed, cmd=" << vlsignal::cmdIdName(cmdId) << "("
                     << cmdId << "), bytes=" << encodedSize(msg);
    }
    return rc;
}

// A nonzero result means the heartbeat did not go out, and the caller has to act on it. _sendMsg()
// has already logged the failure; the line added here covers negative codes only.
int TcpBiz::doPing() {
    // Two reads of the clock, as the proxy expects two stamps of the send.
    const int64_t reqFileTime = instance_context::nowFileTime();
    const int64_t resFileTime = instance_context::nowFileTime();
    const auto ping = vlsignal::makeHeartbeatPing(reqFileTime, resFileTime);
    const int rc = _sendMsg(com::velarodn::proto::PING, &ping);
    if (rc < 0) LOG(WARNING) << "doPing failed: unable to send heartbeat, tcp may be disconnected";
    return rc;
}

// ---- business requests ----

namespace {

// std::thread::id has no to_string(), so its text is taken through stream output.
std::string threadIdText() {
    std::ostringstream out;
    out << std::this_thread::get_id();
    return out.str();
}

}  // namespace

// The uid is read once, so the log line and the message agree even if setUid() runs in between.
void TcpBiz::doQueryUserGameStatusReq() {
    const int64_t user = uid();
    LOG(INFO) << "[STARTUP_TRACE] doQueryUserGameStatusReq uid=" << user;
    const auto msg = vlsignal::makeQueryUserGameStatusReq(user);
    _sendBizMsg(pb::PROTOCOL_QUERY_GAME_STATUS_REQ, &msg);
}

// The game id goes into the message but not into the session; doStartGameReq() is what stores it
// there. Of the NAT text only the size is logged.
void TcpBiz::doQueueGameReq(int32_t gameId) {
    const std::string nat = m_services.natInfo();
    LOG(INFO) << "[STARTUP_TRACE] doQueueGameReq game_id=" << gameId << ", nat_info_size=" << nat.size();
    const auto msg = vlsignal::makeQueueGameReq(uid(), gameId, nat);
    _sendBizMsg(pb::PROTOCOL_QUEUE_GAME_REQ, &msg);
}

void TcpBiz::doDequeueReq(int32_t gameId) {
    LOG(INFO) << "doDequeueReq game_id = " << gameId;
    const auto msg = vlsignal::makeDequeueReq(uid(), gameId);
    _sendBizMsg(pb::PROTOCOL_DEQUEUE_GAME_REQ, &msg);
}

// Stores the game and room in the session before sending, so they are in place when the answer is
// handled. A gameId of 0 or less, or an empty roomId, leaves the stored value as it is, while the
// message still carries the arguments as given.
void TcpBiz::doStartGameReq(int32_t gameId, const std::string& roomId, bool trial) {
    int64_t user;
    {
        std::lock_guard<std::mutex> lock(m_bizMutex);
        if (gameId > 0) m_session.gameId = gameId;
        if (!roomId.empty()) m_session.roomId = roomId;
        user = m_session.uid;
    }
    const std::string platform = m_services.platform();
    LOG(INFO) << "[STARTUP_TRACE] doStartGameReq gameid=" << gameId << ", room_id=" << roomId
              << ", game_trail=" << trial << ", uid=" << user << ", clientType=" << platform;

    // Stays empty unless both account and password are configured and both could be encrypted; the
    // start request then goes out without a login. The same uid is used for the encryption and for
    // the message.
    std::optional<vlsignal::SteamLogin> steam;
    const std::string account = m_services.steamAccount();
    const std::string password = m_services.steamPassword();
    if (!account.empty() && !password.empty()) {
        vlsignal::SteamLogin login{m_services.encryptSteamCredential(account, user),
                                   m_services.encryptSteamCredential(password, user)};
        // The link to the proxy is not encrypted: a credential goes only in
        // its encrypted form, and never one without the other.
        if (login.account.empty() || login.password.empty()) {
            LOG(ERROR) << "Failed to encrypt Steam "
                       << (login.account.empty() ? (login.password.empty() ? "account and password" : "account")
                                                 : "password")
                       << ", sending neither account nor password";
        } else {
            steam = std::move(login);
        }
    }
    const auto msg = vlsignal::makeStartGameReq(user, gameId, roomId, platform, trial, steam);
    _sendBizMsg(pb::PROTOCOL_START_GAME_REQ, &msg);
}

// Sends the request only; the game and room stored in the session stay as they were.
void TcpBiz::doStopGameReq(int32_t gameId, const std::string& roomId) {
    LOG(INFO) << "doStopGameReq game_id = " << gameId << " room_id = " << roomId;
    const auto msg = vlsignal::makeStopGameReq(uid(), gameId, roomId);
    _sendBizMsg(pb::PROTOCOL_STOP_GAME_REQ, &msg);
}

// Reports the address of the proxy this client is connected to, together with the session. Client
// and session are copied under one lock so they belong to the same moment, and the client is asked
// for its address after the lock is released.
void TcpBiz::doProxyChangeReq() {
    std::shared_ptr<TcpClient> client;
    event_converters::CurrentSessionValues session;
    {
        std::lock_guard<std::mutex> lock(m_bizMutex);
        client = m_client;
        session = m_session;
    }
    if (!client) {
        LOG(WARNING) << "doProxyChangeReq skipped, tcpclient_ is null";
        return;
    }
    const std::string ip = client->ip();
    const uint16_t port = client->port();
    LOG(INFO) << "[STARTUP_TRACE] doProxyChangeReq room_id=" << session.roomId << ", uid=" << session.uid
              << ", game_id=" << session.gameId << ", proxyip=" << ip << ", proxyport=" << port;
    const auto msg =
        vlsignal::makeProxyChange(session.roomId, ip, port, session.uid, session.gameId, m_services.platform());
    _sendBizMsg(pb::CMD_Cloud_Game_Proxy_Change, &msg);
}

// ---- host requests ----

void TcpBiz::sendCloudGameClientInfo() {
    // Sent at two points: after a successful start, through doCloudGameClientInfo(), and again
    // from on_CloudGameProxyChangeRes() once the change is confirmed.
    const auto msg = vlsignal::makeClientInfo(m_services.platform(), m_services.fullVersion());
    _sendHostMsg(pb::PROTOCOL_COMMAND_REQUEST, &msg);
}

// Called by on_StartGameRes() once a room is known; the proxy change is sent first, then the
// client info. The steps lock m_bizMutex themselves, so a caller must not hold it.
void TcpBiz::doCloudGameClientInfo() {
    const auto session = sessionValues();
    LOG(INFO) << "[STARTUP_TRACE] doCloudGameClientInfo room_id=" << session.roomId << ", uid=" << session.uid;
    doProxyChangeReq();
    sendCloudGameClientInfo();
}

// Collects what this machine can decode, lets planStream() settle codec, encode type and frame
// rate, and sends the outcome to the host. `request` keeps the values as asked for and `plan`
// holds what was decided; makeAVCodec() needs both.
void TcpBiz::doCloudGameAVCodec(int32_t width, int32_t height, int32_t fps, int32_t bitrateBps, int32_t encodeType) {
    namespace caps = video_decode_caps;
    vlsignal::StreamDecodeCaps decode;
    decode.yuv444Setting = m_services.yuv444Setting();
    decode.softDecodeOnly = caps::isSessionSoftDecodeOnly();
    decode.hevcHwDisabled = caps::isSessionCapabilityDisabled(caps::SessionCapability::HevcHw);
    decode.yuv444Disabled = caps::isSessionCapabilityDisabled(caps::SessionCapability::Yuv444);
    decode.nvdecYuv444Disabled = caps::isSessionCapabilityDisabled(caps::SessionCapability::NvdecYuv444);
    decode.nvdecHevc444 = caps::isNvdecHevc444Supported();
    // Read as a bit mask: any bit in the low byte sets gpuHevcMain, while gpuHevc444 needs the
    // kHevc444Cap bit. A value of 0x0001 therefore sets gpuHevcMain, and 0x0100 alone does not.
    const uint16_t gpu = caps::getD3d11HevcDecodeCaps(nullptr);
    decode.gpuHevcMain = (gpu & 0x00FF) != 0;
    decode.gpuHevc444 = (gpu & caps::kHevc444Cap) != 0;

    const vlsignal::StreamRequest request{width, height, fps, bitrateBps, encodeType};
    const vlsignal::StreamPlan plan = vlsignal::planStream(request, decode);
    const int32_t codec = static_cast<int32_t>(plan.codec);
    // Recorded before the send, so the choice is already in place when the host answers.
    caps::setRequestedStreamCodec(codec, plan.encodeType);
    // A width or height of 0 or less keeps the stored size, but the request is still sent with the
    // values given.
    if (width > 0 && height > 0) {
        std::lock_guard<std::mutex> lock(m_bizMutex);
        m_streamWidth = width;
        m_streamHeight = height;
    }
    LOG(INFO) << "doCloudGameAVCodec video_width = " << width << " video_height = " << height
              << " fps = " << plan.fps << " bitrate = " << bitrateBps << " video_encode_type = " << plan.encodeType
              << " (" << (plan.encodeType == vlsignal::kEncodeTypeYuv444 ? "YUV444" : "YUV420") << ")"
              << " video_codec(local_enum H264=0/H265=1)=" << codec << " yuv444_ui=" << (decode.yuv444Setting ? 1 : 0);
    // The local enum and the number from wireVideoCodec() are separate numberings, so both are
    // logged to let a reader match them.
    LOG(INFO) << "doCloudGameAVCodec mapped codec: local=" << codec
              << " -> ffmpeg_codec_id=" << vlsignal::wireVideoCodec(plan.codec);
    const auto msg = vlsignal::makeAVCodec(request, plan);
    _sendHostMsg(pb::PROTOCOL_ENCODE_PARAMS, &msg);
}

// The answer comes back to on_CloudCursorDataRes(), which publishes it; this call does not wait
// for it.
void TcpBiz::doCloudCursorDataReq() {
    LOG(INFO) << "doCloudCursorDataReq thread_id = " << threadIdText();
    const auto msg = vlsignal::makeCursorDataReq();
    _sendHostMsg(pb::PROTOCOL_CLOUD_CURSOR_REQ, &msg);
}

void TcpBiz::doCloudInputStatusReq() {
    LOG(INFO) << "doCloudInputStatusReq - requesting input status from server";
    const auto msg = vlsignal::makeInputStatusQuery();
    _sendHostMsg(pb::PROTOCOL_QUERY_INPUT_STATUS, &msg);
}

// The command id is given twice, once inside the body and once to the send, and the two must stay
// the same. The manual save and the restart below follow the same pattern.
void TcpBiz::doForceIFrame() {
    LOG(INFO) << "doForceIFrame thread_id = " << threadIdText();
    const auto msg = vlsignal::makeCommandOnly(pb::PROTOCOL_FORCE_I_FRAME);
    _sendHostMsg(pb::PROTOCOL_FORCE_I_FRAME, &msg);
}

// The second parameter is accepted but not used; only the archive id reaches the host.
void TcpBiz::doUseArchiveReq(int64_t archiveId, int32_t) {
    LOG(INFO) << "doUseArchiveReq archive_id = " << archiveId;
    const auto msg = vlsignal::makeChooseArchive(archiveId);
    // Logs the id as read back from the built message, which shows the value that is really sent.
    LOG(INFO) << "doUseArchiveReq: 设置 archive_id = " << msg.archiveid();
    _sendHostMsg(pb::PROTOCOL_CHOOSE_ARCHIVE, &msg);
}

void TcpBiz::doManualSaveArchiveReq() {
    LOG(INFO) << "doManualSaveArchiveReq";
    const auto msg = vlsignal::makeCommandOnly(pb::PROTOCOL_MANUAL_SAVE_ARCHIVE);
    _sendHostMsg(pb::PROTOCOL_MANUAL_SAVE_ARCHIVE, &msg);
}

void TcpBiz::doReStartCloudGame() {
    LOG(INFO) << "doReStartCloudGame thread_id = " << threadIdText();
    const auto msg = vlsignal::makeCommandOnly(pb::PROTOCOL_GAME_RESTART);
    _sendHostMsg(pb::PROTOCOL_GAME_RESTART, &msg);
}

// ---- host input ----

void TcpBiz::doMouseEvent(const vlplatform::RawMouseInput& record, bool relative, int32_t videoX, int32_t videoY,
                          int32_t /*videoWidth*/, int32_t /*videoHeight*/, int32_t cloudWidth, int32_t cloudHeight,
                          float ratioX, float ratioY, uintptr_t window) {
    // The coalescer works on a copy because `record` is const, and the copy is what gets sent.
    // When it does not admit the record, the call ends without sending anything.
    vlplatform::RawMouseInput admitted = record;
    if (!m_mouseCoalescer.admit(admitted, m_input.tickMs())) return;
    std::optional<vlplatform::CursorPoint> cursor;
    // Read only after admission and only in absolute mode, so a dropped or relative record costs
    // no cursor query. A position that cannot be read stays empty and is dealt with in
    // sendMouseEvent().
    if (!relative) cursor = m_input.cursorInWindow(window);
    sendMouseEvent(admitted, relative, videoX, videoY, cloudWidth, cloudHeight, ratioX, ratioY, cursor, window);
}

// Same path as doMouseEvent(), but the cursor position comes from the caller instead of being read
// here. Both go through one coalescer, so their records are judged as a single stream.
void TcpBiz::doMouseEventAt(const vlplatform::RawMouseInput& record, bool relative, int32_t videoX, int32_t videoY,
                            int32_t /*videoWidth*/, int32_t /*videoHeight*/, int32_t cloudWidth, int32_t cloudHeight,
                            float ratioX, float ratioY, std::optional<vlplatform::CursorPoint> cursor,
                            uintptr_t window) {
    vlplatform::RawMouseInput admitted = record;
    if (!m_mouseCoalescer.admit(admitted, m_input.tickMs())) return;
    sendMouseEvent(admitted, relative, videoX, videoY, cloudWidth, cloudHeight, ratioX, ratioY, cursor, window);
}

// Common end of both mouse paths: it fills the target, builds the message and sends it. It expects
// a record the coalescer has already admitted and does not ask it again.
void TcpBiz::sendMouseEvent(const vlplatform::RawMouseInput& admitted, bool relative, int32_t videoX,
                            int32_t videoY, int32_t cloudWidth, int32_t cloudHeight, float ratioX, float ratioY,
                            std::optional<vlplatform::CursorPoint> cursor, uintptr_t window) {
    vlsignal::MouseTarget target;
    target.relative = relative;
    target.videoX = videoX;
    target.videoY = videoY;
    target.cloudWidth = cloudWidth;
    target.cloudHeight = cloudHeight;
    target.ratioX = ratioX;
    target.ratioY = ratioY;
    // Without a known cursor the target keeps its initial position; the check further down stops
    // such an absolute event before it can be sent.
    if (!relative && cursor) {
        target.cursorX = cursor->x;
        target.cursorY = cursor->y;
    }
    // Built before the cursor check, so a record that yields no message ends quietly and the
    // warning below appears only when an event is really lost.
    const auto msg = vlsignal::makeMouseEvent(admitted, target);
    if (!msg) return;
    if (!relative && !cursor) {
        // Sending a made-up position would click wherever it lands on the
        // remote screen; losing one event is the smaller harm.
        LOG(WARNING) << "[MOUSE_DEBUG] cursor position unavailable for window " << window << ", skip mouse send";
        return;
    }
    _sendHostMsg(pb::PROTOCOL_MOUSE_EVENT, &*msg);
}

// Works out the virtual key of one raw record, sends the press or release with the state of the
// lock keys, and marks the key in m_pressedKeys for releaseAllKeys(). A record that resolves to no
// key is dropped without a message.
void TcpBiz::dealWithKeyBDRawInput(const vlplatform::RawKeyInput& record) {
    const std::optional<int32_t> key = vlsignal::resolveVirtualKey(record, m_input.scanCodeToVirtualKey);
    if (!key) return;
    // The break flag marks a release. A record without it is a press, including the repeats of a
    // key that is held down.
    const bool pressed = (record.flags & vlplatform::kKeyBreak) == 0;
    const auto msg = vlsignal::makeKeyEvent(*key, pressed, m_input.lockToggles(*key));
    _sendHostMsg(pb::PROTOCOL_KEYBOARD_EVENT, &msg);
    // Kept whether or not the send went out: a release that follows, or the
    // release of all keys, must still reach a key the host may have seen.
    m_pressedKeys[static_cast<size_t>(*key)] = pressed ? 1 : 0;
}

// Sends a release for each key still marked as held, in ascending key order, and clears its mark.
// With keys 16 and 65 held it sends two messages; calling it again at once sends none.
void TcpBiz::releaseAllKeys() {
    std::optional<vlplatform::LockToggles> toggles;  // read once, at the first held key
    for (size_t vk = 0; vk < m_pressedKeys.size(); ++vk) {
        if (!m_pressedKeys[vk]) continue;
        if (!toggles) toggles = m_input.lockToggles(0);  // no key changed anything
        const auto msg = vlsignal::makeKeyReleaseEvent(static_cast<int32_t>(vk), *toggles);
        _sendHostMsg(pb::PROTOCOL_KEYBOARD_EVENT, &msg);
        m_pressedKeys[vk] = 0;
    }
}

// The range is tested first, so a negative or too large code gives false instead of reading
// outside the table.
bool TcpBiz::isKeyPressed(int32_t virtualKey) const {
    return virtualKey >= 0 && virtualKey < static_cast<int32_t>(m_pressedKeys.size()) &&
           m_pressedKeys[static_cast<size_t>(virtualKey)] != 0;
}

void TcpBiz::doGamePadEvent(const vlplatform::GamepadState& state, int32_t padId) {
    // A pad is polled many times a second: its message and 13 inputs are
    // allocated once and refilled.
    std::unique_ptr<pb::GamePadEvent>& msg = m_padMessages[padId];
    // `msg` refers to the slot in m_padMessages, so a new message stays there for the next call
    // with this pad id. Calls for the same pad must not overlap, since they refill the same
    // object.
    if (!msg) msg = std::make_unique<pb::GamePadEvent>();
    vlsignal::fillGamePadEvent(state, padId, msg.get());
    _sendHostMsg(pb::PROTOCOL_GAMEPAD_EVENT, msg.get());
}

// The answer arrives in on_GamePadPlugInRes(), which stores the id it carries; until then
// pluggedPadId() still gives the earlier value.
void TcpBiz::doGamePadPlugInReq(int32_t padIndex) {
    LOG(INFO) << "doGamePadPlugInReq treadid=" << threadIdText();
    const auto msg = vlsignal::makeGamePadPlugInReq(padIndex);
    _sendHostMsg(pb::PROTOCOL_GAMEPAD_PLUGIN, &msg);
}

void TcpBiz::doGamePadUnPlugReq(int32_t padIndex) {
    const auto msg = vlsignal::makeGamePadUnPlugReq(padIndex);
    _sendHostMsg(pb::PROTOCOL_GAMEPAD_UNPLUG_ONE, &msg);
}

// size() counts bytes, not characters: three common Chinese characters in UTF-8 are logged as 9.
void TcpBiz::doTextEvent(const std::string& text) {
    // Pasted text may be a password: only its size reaches the log.
    LOG(INFO) << "doTextEvent " << "bytes=" << text.size();
    const auto msg = vlsignal::makeTextEvent(text);
    _sendHostMsg(pb::PROTOCOL_TEXT_EVENT, &msg);
}

// The flag in the body and the command id must agree: true goes with this id, false with the one
// in doClientKillFocus(). It is also sent after a confirmed proxy change, without a new focus
// event in the window.
void TcpBiz::doClientOnFocus() {
    LOG(INFO) << "on focus";
    const auto msg = vlsignal::makeFocusNotice(true);
    _sendHostMsg(pb::PROTOCOL_CLIENT_ON_FOCUS, &msg);
}

void TcpBiz::doClientKillFocus() {
    LOG(INFO) << "on kill focus";
    const auto msg = vlsignal::makeFocusNotice(false);
    _sendHostMsg(pb::PROTOCOL_CLIENT_KILL_FOCUS, &msg);
}

// ---- receive handlers ----

namespace {

// Publishes a broadcast event to every subscriber of its id; the reference
// taken at creation is released when `event` goes out of scope.
template <class Event>
void publish(const RefPtr<Event>& event) {
    EventService::instance()->publish(event.get());
}

// Msg is deduced from the handler's parameter, so the handler's signature alone fixes the type its
// wrapper works with. It has to be the type that is parsed under that command id.
template <class Msg>
void enrol(TcpBiz* biz, int32_t cmdId, bool (TcpBiz::*handler)(Msg*)) {
    vlsignal::MessageDispatcher::instance().registerPosted(
        cmdId, std::make_unique<vlsignal::MessageUnpackMethodWraper<TcpBiz, Msg>>(biz, handler));
}

}  // namespace

// Must name the same ids as registerHandlers(), 19 in both. The destructor walks this list, so an
// id enrolled there but absent here would leave the registry with a pointer to a destroyed object.
const std::vector<int32_t>& TcpBiz::receivedCommandIds() {
    static const std::vector<int32_t> ids = {
        pb::PROTOCOL_QUERY_GAME_STATUS_RES, pb::PROTOCOL_QUEUE_GAME_RES,       pb::PROTOCOL_QUEUE_GAME_EVENT,
        pb::PROTOCOL_DEQUEUE_GAME_RES,      pb::PROTOCOL_START_GAME_RES,       pb::PROTOCOL_STOP_GAME_RES,
        pb::PROTOCOL_GAME_ROOM_EVENT,       pb::PROTOCOL_COMMAND_REQUEST_RES,  pb::PROTOCOL_ENCODE_PARAMS_RES,
        pb::CMD_Cloud_Game_Exception,       pb::CMD_Cloud_Game_Proxy_Change_Res, pb::PROTOCOL_NOTIFY_AVREADY,
        pb::PROTOCOL_CLOUD_CURSOR_RES,      pb::PROTOCOL_CLOUD_EXIT_NOTIFY,    pb::PROTOCOL_HOST_KEEP_ALIVE_RES,
        pb::PROTOCOL_GAMEPAD_PLUGIN_RES,    pb::PROTOCOL_GAMEPAD_UNPLUG_ONE_RES, pb::PROTOCOL_GAMEPAD_VIBRATION_RES,
        pb::PROTOCOL_QUERY_INPUT_STATUS_RES,
    };
    return ids;
}

// A new handler needs a line here and its id in receivedCommandIds().
void TcpBiz::registerHandlers() {
    enrol(this, pb::PROTOCOL_QUERY_GAME_STATUS_RES, &TcpBiz::on_QueryUserGameStatusRes);
    enrol(this, pb::PROTOCOL_QUEUE_GAME_RES, &TcpBiz::on_QueueGameRes);
    enrol(this, pb::PROTOCOL_QUEUE_GAME_EVENT, &TcpBiz::on_QueueGameEvent);
    enrol(this, pb::PROTOCOL_DEQUEUE_GAME_RES, &TcpBiz::on_DequeueRes);
    enrol(this, pb::PROTOCOL_START_GAME_RES, &TcpBiz::on_StartGameRes);
    enrol(this, pb::PROTOCOL_STOP_GAME_RES, &TcpBiz::on_StopGameRes);
    enrol(this, pb::PROTOCOL_GAME_ROOM_EVENT, &TcpBiz::on_GameRoomEvent);
    enrol(this, pb::PROTOCOL_COMMAND_REQUEST_RES, &TcpBiz::on_CGServerStatus);
    enrol(this, pb::PROTOCOL_ENCODE_PARAMS_RES, &TcpBiz::on_ChangeAvCodeRes);
    enrol(this, pb::CMD_Cloud_Game_Exception, &TcpBiz::on_CloudGameException);
    enrol(this, pb::CMD_Cloud_Game_Proxy_Change_Res, &TcpBiz::on_CloudGameProxyChangeRes);
    // The AV-ready notice reuses the cursor answer's schema under its own id.
    enrol(this, pb::PROTOCOL_NOTIFY_AVREADY, &TcpBiz::on_NotifyAVReady);
    enrol(this, pb::PROTOCOL_CLOUD_CURSOR_RES, &TcpBiz::on_CloudCursorDataRes);
    enrol(this, pb::PROTOCOL_CLOUD_EXIT_NOTIFY, &TcpBiz::on_CloudExitInfo);
    enrol(this, pb::PROTOCOL_HOST_KEEP_ALIVE_RES, &TcpBiz::on_CloudGameKeepAliveRes);
    enrol(this, pb::PROTOCOL_GAMEPAD_PLUGIN_RES, &TcpBiz::on_GamePadPlugInRes);
    enrol(this, pb::PROTOCOL_GAMEPAD_UNPLUG_ONE_RES, &TcpBiz::on_GamePadUnPlugRes);
    enrol(this, pb::PROTOCOL_GAMEPAD_VIBRATION_RES, &TcpBiz::on_GamePadVibrationRes);
    enrol(this, pb::PROTOCOL_QUERY_INPUT_STATUS_RES, &TcpBiz::on_KeyBoardInputStatus);
}

// Publishes the status and leaves m_session alone: the room, game and channel values of this
// answer are not stored here.
bool TcpBiz::on_QueryUserGameStatusRes(pb::QueryUserGameStatusRes* msg) {
    // The media channel token is a credential: only its length is logged.
    LOG(INFO) << "recv on_QueryUserGameStatusRes errcode: " << msg->errcode() << " EUserGameStatus: " << msg->status()
              << " queuing_index: " << msg->queuing_index() << " game_id: " << msg->game_id()
              << " room_id: " << msg->room_id() << " channel_token: len=" << msg->channel_token().size()
              << " channel_uid: " << msg->channel_uid() << " channel_appid: " << msg->channel_appid();
    // The flag only adds a log line; the event is published either way.
    if (event_converters::hasHoldGameFlag(*msg)) {
        LOG(INFO) << "recv on_QueryUserGameStatusRes - detected hold_game status";
    }
    publish(event_converters::toQueryGameStatusEvent(*msg));
    return true;
}

// Published whatever errcode says, so subscribers have to deal with refusals as well as successes.
// The other queue handlers below do the same.
bool TcpBiz::on_QueueGameRes(pb::QueueGameRes* msg) {
    LOG(INFO) << "recv on_QueueGameRes errcode: " << msg->errcode() << " errmsg: " << msg->errmsg()
              << " remainTime: " << msg->remaintime() << " queuing_index: " << msg->queuing_index()
              << " game_id: " << msg->game_id();
    publish(event_converters::toQueueResEvent(*msg));
    return true;
}

bool TcpBiz::on_QueueGameEvent(pb::QueueGameEvent* msg) {
    LOG(INFO) << "recv on_QueueGameEvent errcode:" << msg->errcode() << " errmsg:" << msg->errmsg()
              << " EQueueType:" << msg->queue_type() << " EUserGameStatus:" << msg->status()
              << " queuing_index:" << msg->queuing_index() << " room_id:" << msg->room_id()
              << " enter_game_ts: " << msg->enter_game_ts() << " uid: " << msg->uid();
    publish(event_converters::toQueueIndexEvent(*msg));
    return true;
}

bool TcpBiz::on_DequeueRes(pb::DequeueRes* msg) {
    LOG(INFO) << "recv on_DequeueRes errcode: " << msg->errcode() << " errmsg: " << msg->errmsg()
              << " game_id: " << msg->game_id();
    publish(event_converters::toDeQueueEvent(*msg));
    return true;
}

// Completes a start: it updates the session, publishes the event and, on success with a known
// room, goes on with doCloudGameClientInfo(). The room tested is the one in the session after the
// update, not the field of the message.
bool TcpBiz::on_StartGameRes(pb::StartGameRes* msg) {
    LOG(INFO) << "[STARTUP_TRACE] recv on_StartGameRes errcode: " << msg->errcode() << " errmsg: " << msg->errmsg()
              << " game_id: " << msg->game_id() << " room_id: " << msg->room_id()
              << " channel_appid: " << msg->channel_appid() << " channel_uid: " << msg->channel_uid()
              << " channel_token: len=" << msg->channel_token().size() << " uid: " << msg->uid();
    event_converters::CurrentSessionValues session;
    RefPtr<GameStartEvent> event;
    {
        // Read, update and write back in one step so the keep-alive thread
        // never sees half an update.
        std::lock_guard<std::mutex> lock(m_bizMutex);
        event = event_converters::toGameStartEvent(*msg, m_session);
        session = m_session;
    }
    // Published after the lock is released. A subscriber called from here that asks for roomId(),
    // for example, would otherwise lock m_bizMutex a second time on the same thread and hang.
    publish(event);
    if (msg->errcode() == 0 && !session.roomId.empty()) doCloudGameClientInfo();
    return true;
}

bool TcpBiz::on_StopGameRes(pb::StopGameRes* msg) {
    LOG(INFO) << "on_StopGameRes errcode: " << msg->errcode() << " errmsg: " << msg->errmsg()
              << " game_id: " << msg->game_id() << " room_id: " << msg->room_id_str();
    publish(event_converters::toGameStopedEvent(*msg));
    return true;
}

bool TcpBiz::on_GameRoomEvent(pb::GameRoomEvent* msg) {
    LOG(INFO) << "recv on_GameRoomEvent event_type: " << msg->event_type() << " room_id: " << msg->room_id()
              << " event_body: " << msg->event_body();
    publish(event_converters::toGameRoomOccupiedEvent(*msg));
    return true;
}

// current_pixel() gives the default message when the field is absent, so the log line works
// without a check for it.
bool TcpBiz::on_CGServerStatus(pb::CGServerStatus* msg) {
    LOG(INFO) << "[STARTUP_TRACE] on_CGServerStatus video_width: " << msg->current_pixel().width()
              << " video_height: " << msg->current_pixel().height();
    publish(event_converters::toConnectedToCloudGameHostEvent(*msg));
    return true;
}

// The converter needs the session as well as the answer. It gets a copy, so it runs without
// holding m_bizMutex.
bool TcpBiz::on_ChangeAvCodeRes(pb::ChangeAvCodeRes* msg) {
    LOG(INFO) << "on_ChangeAvCodeRes rs: " << msg->rs() << " id: " << msg->id();
    publish(event_converters::toChangeAvCodeEvent(*msg, sessionValues()));
    return true;
}

// Only logs and publishes; no session value is reset and no request is sent in reply, so any
// reaction is up to the subscribers.
bool TcpBiz::on_CloudGameException(pb::CloudGameException* msg) {
    LOG(INFO) << "recv on_CloudGameException errortype: " << msg->errortype() << " errmsg: " << msg->roomid()
              << " game_id: " << msg->gameintid();
    publish(event_converters::toCloudGameExceptionEvent(*msg));
    return true;
}

// Second half of the exchange begun by doProxyChangeReq(). It publishes no event, and after an
// error or without a room it ends with the log line.
bool TcpBiz::on_CloudGameProxyChangeRes(pb::CloudGameProxyChangeRes* msg) {
    LOG(INFO) << "recv on_CloudGameProxyChangeRes errcode: " << msg->errcode() << " errmsg: " << msg->errmsg()
              << " proxyip: " << msg->proxyip() << " proxyport: " << msg->proxyport()
              << " room_id: " << msg->roomid() << " game_id: " << msg->gameintid() << " uid: " << msg->uid();
    // The game machine behind the new proxy learns again who the client is,
    // where its focus is, and that it wants the cursor and input state.
    if (msg->errcode() == 0 && !roomId().empty()) {
        sendCloudGameClientInfo();
        doClientOnFocus();
        doCloudCursorDataReq();
        doCloudInputStatusReq();
    }
    return true;
}

// The arrival itself is the news: no field of the body goes into the event, and `sn` is only
// logged.
bool TcpBiz::on_NotifyAVReady(pb::CloudCursorDataRes* msg) {
    LOG(INFO) << "on_NotifyAVReady  " << msg->sn();
    publish(event_converters::toCloudGameAVCodecEvent());
    return true;
}

// Of the image only the size is logged, since its bytes are binary and would flood the log.
bool TcpBiz::on_CloudCursorDataRes(pb::CloudCursorDataRes* msg) {
    LOG(INFO) << "on_CloudCursorDataRes visible=" << msg->visible() << " x=" << msg->x() << " y=" << msg->y()
              << " width=" << msg->width() << " height=" << msg->height()
              << " cursor_image_data size=" << msg->cursor_image_data().size() << " cloud_sn=" << msg->cloud_sn()
              << " data_md5=" << msg->data_md5() << " cursor_image_type=" << msg->cursor_image_type()
              << " sn=" << msg->sn() << " spot_x=" << msg->spot_x() << " spot_y=" << msg->spot_y()
              << " system_int_resource=" << msg->system_int_resource();
    publish(event_converters::toGameCursorEvent(*msg));
    return true;
}

// The exit code and message are only logged; nothing is published and the session stays as it is.
bool TcpBiz::on_CloudExitInfo(pb::CloudExitInfo* msg) {
    LOG(INFO) << "on_CloudExitInfo code=" << msg->code() << " message=" << msg->message();
    return true;
}

// The content is not read and nothing is logged, as these answers keep coming for as long as the
// session lives.
bool TcpBiz::on_CloudGameKeepAliveRes(pb::CloudGameKeepAliveRes*) {
    return true;
}

bool TcpBiz::on_GamePadPlugInRes(pb::GamePadPlugInRes* msg) {
    {
        std::lock_guard<std::mutex> lock(m_bizMutex);
        m_pluggedPadId = msg->id();
    }
    LOG(INFO) << "on_GamePadPlugInRes id=" << msg->id() << " GamePadCodeFlags=" << msg->code() << " sn=" << msg->sn();
    // Set after the id is stored, so a thread that sees this store and then calls pluggedPadId()
    // gets this id or a later one. The release order takes effect only with an acquire load on the
    // reading side.
    m_padPlugged.store(true, std::memory_order_release);
    publish(event_converters::toGamePadPluginEvent(*msg));
    return true;
}

bool TcpBiz::on_GamePadUnPlugRes(pb::GamePadUnPlugRes* msg) {
    LOG(INFO) << "on_GamePadUnPlugRes id=" << msg->id() << " GamePadCodeFlags=" << msg->code();
    publish(event_converters::toGamePadUnpluginEvent(*msg));
    return true;
}

// No motor is driven here; a subscriber of the event has to pass the two strengths on to the pad.
bool TcpBiz::on_GamePadVibrationRes(pb::GamePadVibrationRes* msg) {
    LOG(INFO) << "on_GamePadVibrationRes id=" << msg->id() << " leftmotor=" << msg->leftmotor()
              << " rightmotor=" << msg->rightmotor();
    publish(event_converters::toGamePadVibrationEvent(*msg));
    return true;
}

// Receives the answer to doCloudInputStatusReq(), which is also sent after a confirmed proxy
// change, so an event can arrive without the user having done anything.
bool TcpBiz::on_KeyBoardInputStatus(pb::KeyBoardInputStatus* msg) {
    LOG(INFO) << "on_KeyBoardInputStatus caret_x=" << msg->caret_x() << " caret_y=" << msg->caret_y()
              << " context=" << msg->context() << " KeyBoardStatusFlags=" << msg->status();
    publish(event_converters::toGameKeyBoardInputStatusEvent(*msg));
    return true;
}

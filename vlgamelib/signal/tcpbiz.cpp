#include "signal/tcpbiz.h"

#include <glog/logging.h>

#include "cloudgame_client.pb.h"
#include "cmd.pb.h"
#include "common/app_config.h"
#include "common/utils.h"
#include "signal/cmd_names.h"
#include "signal/tcpclient.h"

namespace pb = com::velarodn::proto;

namespace {

// Sent for a command without a body: any message with nothing set encodes
// to zero bytes.
const google::protobuf::MessageLite& bodyOf(const google::protobuf::MessageLite* msg) {
    return msg ? *msg : pb::Ping::default_instance();
}

size_t encodedSize(const google::protobuf::MessageLite* msg) {
    return msg ? msg->ByteSizeLong() : 0;
}

// The first five high-rate sends are logged to show the stream started, then
// one in 500 so a long session still shows it is alive without flooding.
constexpr uint64_t kSampledHead = 5;
constexpr uint64_t kSampledEvery = 500;

}  // namespace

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

TcpBiz& TcpBiz::instance() {
    // Never destroyed: receive handlers posted to the UI thread hold a plain
    // pointer to it until the very end of the process.
    static TcpBiz* biz = new TcpBiz();
    return *biz;
}

TcpBiz::TcpBiz(TcpBizServices services) : m_services(std::move(services)) {
    m_session.gameId = kInitialGameId;
}

TcpBiz::~TcpBiz() = default;

void TcpBiz::setTcpClient(std::shared_ptr<TcpClient> client) {
    std::lock_guard<std::mutex> lock(m_bizMutex);
    m_client = std::move(client);
}

void TcpBiz::resetTcpClient() {
    std::shared_ptr<TcpClient> old;
    {
        std::lock_guard<std::mutex> lock(m_bizMutex);
        old.swap(m_client);
    }
    // `old` may be the last reference: the client is destroyed here, outside
    // the business lock.
}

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

event_converters::CurrentSessionValues TcpBiz::sessionValues() const {
    std::lock_guard<std::mutex> lock(m_bizMutex);
    return m_session;
}

int32_t TcpBiz::streamWidth() const {
    std::lock_guard<std::mutex> lock(m_bizMutex);
    return m_streamWidth;
}

int32_t TcpBiz::streamHeight() const {
    std::lock_guard<std::mutex> lock(m_bizMutex);
    return m_streamHeight;
}

int32_t TcpBiz::pluggedPadId() const {
    std::lock_guard<std::mutex> lock(m_bizMutex);
    return m_pluggedPadId;
}

// ---- send primitives ----

bool TcpBiz::isSampledCommand(uint32_t cmdId) {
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

bool TcpBiz::countSampledSend(uint64_t* number) {
    const uint64_t n = m_sampledSends.fetch_add(1, std::memory_order_relaxed) + 1;
    if (number) *number = n;
    return n <= kSampledHead || n % kSampledEvery == 0;
}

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

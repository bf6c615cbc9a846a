// A signalling client written by hand, for tests that play a client other
// than the one under test against the stand-in service's proxies (a client
// that ran before, another device): a plain loopback link, a login, routed
// requests, and the frames the proxy writes back.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "cloudgame_client.pb.h"
#include "cmd.pb.h"
#include "signal/frame_codec.h"
#include "standin/signal_peer.h"

namespace vltest {

// The client side of a signalling link, as a test writes it by hand: a login,
// routed requests, and the frames the proxy writes back.
class ScriptedClient {
public:
    explicit ScriptedClient(uint16_t port) : m_fd(standin::connectPlainLoopback(port)) {}
    ~ScriptedClient() {
        if (m_fd >= 0) ::close(m_fd);
    }
    bool connected() const { return m_fd >= 0; }

    bool login(int64_t uid, const std::string& token) {
        com::velarodn::proto::LoginReq req;
        req.set_cmdid(com::velarodn::proto::LOGIN_REQ);
        req.set_uid(uid);
        req.set_token(token);
        std::string frame;
        return vlsignal::appendMessageFrame(frame, com::velarodn::proto::LOGIN_REQ, req) && write(frame);
    }
    bool routed(uint32_t innerId, const google::protobuf::MessageLite& msg) {
        std::string frame;
        return vlsignal::encodeRouteFrame(&frame, vlsignal::Route::Host, innerId, msg, "linux") && write(frame);
    }
    // The next frame with `cmdId` (others are skipped); false at the end of
    // the stream or the deadline.
    bool waitFrame(uint32_t cmdId, std::string* body, std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            vlsignal::FrameView frame;
            size_t used = 0;
            if (vlsignal::decodeFrame(m_in, &frame, &used) == vlsignal::FrameStatus::Ok) {
                const bool hit = frame.cmdId == cmdId;
                if (hit && body) body->assign(frame.body);
                m_in.erase(0, used);
                if (hit) return true;
                continue;
            }
            if (!readSome(deadline)) return false;
        }
    }
    // The ids of the next `count` frames whose id is one of `ids`, in order.
    bool waitFrames(const std::vector<uint32_t>& ids, size_t count, std::vector<uint32_t>* order,
                    std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (order->size() < count) {
            vlsignal::FrameView frame;
            size_t used = 0;
            if (vlsignal::decodeFrame(m_in, &frame, &used) == vlsignal::FrameStatus::Ok) {
                if (std::find(ids.begin(), ids.end(), frame.cmdId) != ids.end()) order->push_back(frame.cmdId);
                m_in.erase(0, used);
                continue;
            }
            if (!readSome(deadline)) return false;
        }
        return true;
    }
    // The next frame whose id is one of `ids` (others are skipped), its id
    // and body; false at the end of the stream or the deadline.
    bool nextFrame(const std::vector<uint32_t>& ids, uint32_t* cmdId, std::string* body,
                   std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            vlsignal::FrameView frame;
            size_t used = 0;
            if (vlsignal::decodeFrame(m_in, &frame, &used) == vlsignal::FrameStatus::Ok) {
                const bool hit = std::find(ids.begin(), ids.end(), frame.cmdId) != ids.end();
                if (hit) {
                    *cmdId = frame.cmdId;
                    body->assign(frame.body);
                }
                m_in.erase(0, used);
                if (hit) return true;
                continue;
            }
            if (!readSome(deadline)) return false;
        }
    }
    // True once the proxy ended the link (end of stream or reset).
    bool waitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (readSome(deadline)) m_in.clear();
        return m_closed;
    }

private:
    bool write(const std::string& bytes) {
        return m_fd >= 0 && ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    bool readSome(std::chrono::steady_clock::time_point deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (m_fd < 0 || m_closed || left.count() <= 0) return false;
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        char buf[4096];
        const ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
        if (n <= 0) {
            m_closed = true;
            return false;
        }
        m_in.append(buf, static_cast<size_t>(n));
        return true;
    }
    int m_fd;
    std::string m_in;
    bool m_closed = false;
};

// The proxies' ports from the line the service prints about them.
inline std::pair<uint16_t, uint16_t> proxyPorts(const std::string& output) {
    const std::string marker = "signalling proxies at 127.0.0.1:";
    const size_t at = output.find(marker);
    if (at == std::string::npos) return {0, 0};
    const uint16_t first = static_cast<uint16_t>(std::atoi(output.c_str() + at + marker.size()));
    const size_t second = output.find("127.0.0.1:", at + marker.size());
    return {first, static_cast<uint16_t>(second == std::string::npos ? 0 : std::atoi(output.c_str() + second + 10))};
}

}  // namespace vltest

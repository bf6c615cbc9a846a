// A reliable-UDP seam that passes every call to the real link, for the test
// peers and benchmarks that watch one call (link creation, received data)
// and leave the rest alone: they override what they watch.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "avconduit/transport/rudp_seam.h"

namespace vltest {

class ForwardingRudpSeam : public RVMediaLibrary::RudpSeam {
public:
    RudpProxy* createRudp(bool client, uint32_t option, rudp_recv_cb callback, int mode, void* user,
                          const RudpGroupInfo& group) override {
        return RVMediaLibrary::realRudp().createRudp(client, option, callback, mode, user, group);
    }
    int joinChannel(int64_t appId, const std::string& uid, const std::string& channel, int mode,
                    const std::string& token, uint32_t option) override {
        return RVMediaLibrary::realRudp().joinChannel(appId, uid, channel, mode, token, option);
    }
    void destroyRudp(RudpProxy* link) override { RVMediaLibrary::realRudp().destroyRudp(link); }
    int leaveChannel(const RudpGroupInfo& group, int mode) override {
        return RVMediaLibrary::realRudp().leaveChannel(group, mode);
    }
    int processSDKMessage(const std::string& cmd, const std::string& msg) override {
        return RVMediaLibrary::realRudp().processSDKMessage(cmd, msg);
    }
    int send(RudpProxy* link, const char* data, int length) override {
        return RVMediaLibrary::realRudp().send(link, data, length);
    }
    void setLinkCallback(RudpProxy* link, rudp_link_cb callback, void* user) override {
        RVMediaLibrary::realRudp().setLinkCallback(link, callback, user);
    }
    void setMinBw(RudpProxy* link, int bytesPerSecond) override {
        RVMediaLibrary::realRudp().setMinBw(link, bytesPerSecond);
    }
    void updateRelay(RudpProxy* link, const std::vector<RelayInfo>& relays) override {
        RVMediaLibrary::realRudp().updateRelay(link, relays);
    }
    int mode(RudpProxy* link) override { return RVMediaLibrary::realRudp().mode(link); }
};

// A forwarding seam that sees every callback of the link it creates before
// the media library does, on the link's service thread: watch returns false
// to keep one from the library. One link at a time.
class WatchingRudpSeam : public ForwardingRudpSeam {
public:
    RudpProxy* createRudp(bool client, uint32_t option, rudp_recv_cb callback, int mode, void* user,
                          const RudpGroupInfo& group) override {
        m_callback = callback;
        m_user = user;
        return RVMediaLibrary::realRudp().createRudp(client, option, &WatchingRudpSeam::relay, mode, this, group);
    }

protected:
    virtual bool watch(rudp_cb_type type, const char* data, int length) = 0;

private:
    static int relay(rudp_cb_type type, const char* data, int length, void* user) {
        auto* self = static_cast<WatchingRudpSeam*>(user);
        if (!self->watch(type, data, length)) return 0;
        return self->m_callback(type, data, length, self->m_user);
    }
    rudp_recv_cb m_callback = nullptr;
    void* m_user = nullptr;
};

}  // namespace vltest

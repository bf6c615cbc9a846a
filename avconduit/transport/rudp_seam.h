// Every call the transport engine makes on the reliable-UDP layer, behind one
// interface: production goes to RudpManager and the proxy; tests put a
// recorder here and drive the engine's callbacks themselves.
//
// A link is an opaque handle to the engine: it only hands it back.
// Implementations accept calls from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "rudp/rudp.h"

namespace RVMediaLibrary {

class RudpSeam {
public:
    virtual ~RudpSeam() = default;
    virtual RudpProxy* createRudp(bool client, uint32_t option, rudp_recv_cb callback, int mode,
                                  void* user, const RudpGroupInfo& group) = 0;
    virtual int joinChannel(int64_t appId, const std::string& uid, const std::string& channel,
                            int mode, const std::string& token, uint32_t option) = 0;
    virtual void destroyRudp(RudpProxy* link) = 0;
    virtual int leaveChannel(const RudpGroupInfo& group, int mode) = 0;
    virtual int processSDKMessage(const std::string& cmd, const std::string& msg) = 0;
    virtual int send(RudpProxy* link, const char* data, int length) = 0;
    virtual void setLinkCallback(RudpProxy* link, rudp_link_cb callback, void* user) = 0;
    virtual void setMinBw(RudpProxy* link, int bytesPerSecond) = 0;
    virtual void updateRelay(RudpProxy* link, const std::vector<RelayInfo>& relays) = 0;
    virtual int mode(RudpProxy* link) = 0;
};

// The production seam over RudpManager::instance(); lives for the process.
RudpSeam& realRudp();

}  // namespace RVMediaLibrary

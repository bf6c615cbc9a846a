/*
 * Forwards the engine's link operations to the reliable-UDP layer. Creating, joining, leaving,
 * destroying and SDK messages go to the RudpManager singleton, while operations on an existing
 * link go straight to its RudpProxy. MTransEngine uses this object when its constructor is given
 * no other seam.
 */
#include "avconduit/transport/rudp_seam.h"

namespace RVMediaLibrary {

namespace {

class RealRudp : public RudpSeam {
public:
    RudpProxy* createRudp(bool client, uint32_t option, rudp_recv_cb callback, int mode, void* user,
                          const RudpGroupInfo& group) override {
        return RudpManager::instance().createRudp(client, option, callback, mode, user, group);
    }
    int joinChannel(int64_t appId, const std::string& uid, const std::string& channel, int mode,
                    const std::string& token, uint32_t option) override {
        return RudpManager::instance().joinChannel(appId, uid, channel, mode, token, option);
    }
    void destroyRudp(RudpProxy* link) override { RudpManager::instance().destroyRudp(link); }
    // Takes the group instead of the link, so MTransEngine::stop can call it after destroyRudp.
    int leaveChannel(const RudpGroupInfo& group, int mode) override {
        return RudpManager::instance().leaveChannel(group, mode);
    }
    int processSDKMessage(const std::string& cmd, const std::string& msg) override {
        return RudpManager::instance().processSDKMessage(cmd, msg);
    }
    // The link is not checked for null, here or in the calls below; MTransEngine tests its pointer
    // first.
    int send(RudpProxy* link, const char* data, int length) override { return link->send(data, length); }
    void setLinkCallback(RudpProxy* link, rudp_link_cb callback, void* user) override {
        link->setLinkCallback(callback, user);
    }
    void setMinBw(RudpProxy* link, int bytesPerSecond) override { link->setMinBw(bytesPerSecond); }
    void updateRelay(RudpProxy* link, const std::vector<RelayInfo>& relays) override {
        link->updateRelay(relays);
    }
    int mode(RudpProxy* link) override { return link->mode(); }
};

}  // namespace

// Each call returns the same object, made on the first one; the language makes that initialisation
// happen once even when threads race.
RudpSeam& realRudp() {
    static RealRudp* const seam = new RealRudp();  // never destroyed: links may outlive statics
    return *seam;
}

}  // namespace RVMediaLibrary

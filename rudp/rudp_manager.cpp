/*
 * Keeps the process-wide list of reliable-UDP links and hands callers a thin handle whose calls go
 * straight to the core behind it. Creating a link starts its core and then lists it; joins and
 * leaves walk the list and reach each link whose group matches. Destroying takes the link off the
 * list first and stops it afterwards, by one of two ways depending on the calling thread. One
 * mutex guards both the list and the configuration, and it is not recursive, which decides where
 * config() may be called.
 */
#include <enet/enet.h>

#include <algorithm>

#include "keelbase/log.h"
#include "rudp/proxy_core.h"
#include "rudp/rudp.h"

namespace {
constexpr const char* kTag = "RUDP";
}

// ---- RudpProxy: the handle the transport engine holds ----------------------

RudpProxy::RudpProxy(std::unique_ptr<rudp::ProxyCore> core) : m_core(std::move(core)) {}
// Defined here, where ProxyCore is a complete type, as unique_ptr needs to delete it.
RudpProxy::~RudpProxy() = default;

int RudpProxy::send(const char* data, int length) { return m_core->send(data, length); }
void RudpProxy::setLinkCallback(rudp_link_cb callback, void* user) { m_core->setLinkCallback(callback, user); }
void RudpProxy::setMinBw(int bytesPerSecond) { m_core->setMinBw(bytesPerSecond); }
void RudpProxy::updateRelay(const std::vector<RelayInfo>& relays) { m_core->updateRelay(relays); }
int RudpProxy::mode() const { return m_core->mode(); }
uint16_t RudpProxy::boundPort() const { return m_core->boundPort(); }
size_t RudpProxy::queuedBytes() const { return m_core->queuedBytes(); }
bool RudpProxy::isClient() const { return m_core->isClient(); }

// ---- RudpManager ------------------------------------------------------------

RudpManager& RudpManager::instance() {
    static RudpManager manager;
    return manager;
}

RudpManager::RudpManager() {
    if (enet_initialize() != 0) RV::Log::log(kTag, 0, "rudp: ENet initialisation failed");
}

RudpProxy* RudpManager::createRudp(bool client, uint32_t option, rudp_recv_cb callback, int mode, void* user,
                                   RudpGroupInfo group) {
    if (callback == nullptr) {
        RV::Log::log(kTag, 0, "rudp: createRudp without a receive callback");
        return nullptr;
    }
    // config() locks m_mutex, so it has to run before the lock below is taken. The core receives a
    // copy: a later setConfig does not alter the values passed here.
    auto core = std::make_unique<rudp::ProxyCore>(client, option, callback, mode, user, std::move(group), config());
    // On failure the unique_ptr frees the core, and no list entry has to be undone.
    if (!core->start()) return nullptr;
    RudpProxy* proxy = new RudpProxy(std::move(core));
    std::lock_guard<std::mutex> lock(m_mutex);
    // The list holds the same raw pointer the caller gets and does not own it; the link lives
    // until it is handed to destroyRudp.
    m_proxies.push_back(proxy);
    return proxy;
}

int RudpManager::joinChannel(int64_t appId, const std::string& uid, const std::string& channel, int mode,
                             const std::string& token, uint32_t option) {
    (void)mode;
    int joined = 0;
    std::lock_guard<std::mutex> lock(m_mutex);
    for (RudpProxy* proxy : m_proxies) {
        if (!proxy->m_core->inGroup(appId, uid, channel)) continue;
        // Built anew for each link because join is given the parameters by move. With three links
        // of which two match, both are joined and the result is 0; with no match it is -1.
        rudp::JoinParams params;
        params.appId = appId;
        params.uid = uid;
        params.channel = channel;
        params.token = token;
        params.option = option;
        proxy->m_core->join(std::move(params));
        ++joined;
    }
    if (joined == 0) {
        RV::Log::log(kTag, 1, "rudp: joinChannel: no link of appId %lld channel %s", static_cast<long long>(appId),
                     channel.c_str());
        return -1;
    }
    return 0;
}

void RudpManager::destroyRudp(RudpProxy* proxy) {
    if (proxy == nullptr) return;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The pointer is only compared until it is found, so a link already destroyed is not
        // touched. When two threads destroy the same link, just the one that erases the entry goes
        // on to stop and delete it.
        auto it = std::find(m_proxies.begin(), m_proxies.end(), proxy);
        if (it == m_proxies.end()) {
            RV::Log::log(kTag, 0, "rudp: destroyRudp of an unknown link %p ignored", static_cast<void*>(proxy));
            return;
        }
        m_proxies.erase(it);
    }
    if (proxy->m_core->onServiceThread()) {
        // Called from one of this link's callbacks: joining our own thread
        // would never return. Callbacks stop now; the thread frees the link.
        proxy->m_core->stopFromServiceThread(proxy);
        return;
    }
    // Runs with m_mutex released: the wait is for the link's thread, and a callback there that
    // called into the manager would need that mutex, so holding it could block both for good.
    proxy->m_core->stopAndJoin();
    delete proxy;
}

// Does not look at the list: a link passed here must already be off m_proxies, or a dangling
// pointer would stay behind for the next join or leave.
void RudpManager::deleteDetached(RudpProxy* proxy) { delete proxy; }

int RudpManager::leaveChannel(const RudpGroupInfo& group, int mode) {
    (void)mode;
    std::lock_guard<std::mutex> lock(m_mutex);
    // Links stay listed after a leave, so a later joinChannel can find them again. Unlike
    // joinChannel, a group that matches no link still gives 0.
    for (RudpProxy* proxy : m_proxies)
        if (proxy->m_core->inGroup(group.groupId, group.uidText, group.groupChannel)) proxy->m_core->leave();
    return 0;
}

int RudpManager::processSDKMessage(const std::string& cmd, const std::string& msg) {
    // The body may carry credentials of the service: its length only.
    RV::Log::log(kTag, 2, "rudp: SDK message %s (%zu bytes) accepted", cmd.c_str(), msg.size());
    return 0;
}

void RudpManager::setConfig(const rudp::RudpConfig& config) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_config = config;
}

rudp::RudpConfig RudpManager::config() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Returned by value, so a caller keeps a consistent set of times and sizes even if setConfig
    // runs meanwhile.
    return m_config;
}

// ---- XmtpManager -------------------------------------------------------------

XmtpManager& XmtpManager::instance() {
    static XmtpManager manager;
    return manager;
}

void XmtpManager::set_debug_env(bool on) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_debug = on;
}

bool XmtpManager::debugEnv() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_debug;
}

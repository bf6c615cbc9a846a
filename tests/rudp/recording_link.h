// A link in the test process that records every callback it gets, for the
// rudp tests. Callbacks arrive on the link's service thread; m_mutex guards
// the records and the data hook, and waits use a condition variable.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "message_pattern.h"
#include "rudp/rudp.h"

namespace rudptest {

struct NetworkReport {
    int32_t rtt = 0;
    int32_t loss = 0;
    int32_t congestion = 0;
};

class RecordingLink {
public:
    RecordingLink(bool client, const std::string& server, int64_t appId = 1001, std::string channel = "room",
                  std::string uid = "7") {
        m_group.groupId = appId;
        m_group.uidText = std::move(uid);
        m_group.groupChannel = std::move(channel);
        m_group.serverText = server;
        m_proxy = RudpManager::instance().createRudp(client, 0, &RecordingLink::onData, RUDP_MODE_RELIABLE, this, m_group);
        if (m_proxy != nullptr) m_proxy->setLinkCallback(&RecordingLink::onLinks, this);
    }
    ~RecordingLink() { destroy(); }

    int join(const std::string& token = "secret-token") {
        return RudpManager::instance().joinChannel(m_group.groupId, m_group.uidText, m_group.groupChannel,
                                                   RUDP_MODE_RELIABLE, token, 0);
    }
    RudpProxy* proxy() const { return m_proxy; }
    // The link was destroyed elsewhere (from its own callback).
    void forget() {
        m_proxy = nullptr;
        m_destroyed.store(true);
    }
    void destroy() {
        if (m_proxy == nullptr) return;
        RudpManager::instance().destroyRudp(m_proxy);
        m_proxy = nullptr;
        m_destroyed.store(true);
    }
    uint16_t waitForPort(std::chrono::milliseconds timeout = std::chrono::milliseconds(3000)) {
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (m_proxy->boundPort() == 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return m_proxy->boundPort();
    }

    // Runs on the service thread for every data message, before it is counted.
    // Handed over under m_mutex, so what the test did before setting it (the
    // link's port read, the handle the hook uses) is ordered before the hook
    // runs: the service thread is already running, and the peer's packets
    // that wake it are no ordering the threads share.
    void setDataHook(std::function<void(const char*, int)> hook) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_dataHook = std::move(hook);
    }
    void setVerifier(Verifier* verifier) { m_verifier = verifier; }

    int count(rudp_cb_type type) const {
        std::lock_guard<std::mutex> lock(m_mutex);
        int n = 0;
        for (int t : m_events) n += t == type;
        return n;
    }
    std::vector<int> linkEvents() const {  // 3, 4, 5, 8 in order
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<int> out;
        for (int t : m_events)
            if (t == 3 || t == 4 || t == 5 || t == 8) out.push_back(t);
        return out;
    }
    bool waitFor(rudp_cb_type type, int atLeast, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [&] {
            int n = 0;
            for (int t : m_events) n += t == type;
            return n >= atLeast;
        });
    }
    template <typename Pred>
    bool waitUntil(Pred pred, std::chrono::milliseconds timeout) {
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (!pred()) {
            if (std::chrono::steady_clock::now() >= until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }
    NetworkReport lastNetwork() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lastNetwork;
    }
    std::vector<uint32_t> bandwidths() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_bandwidths;
    }
    std::vector<uint32_t> dropReports() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_drops;
    }
    std::vector<udp_link_info> lastLinks() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_links;
    }
    int callbacksAfterDestroy() const { return m_afterDestroy.load(); }
    int badReports() const { return m_badReports.load(); }

private:
    static int onData(rudp_cb_type type, const char* data, int length, void* user) {
        auto* self = static_cast<RecordingLink*>(user);
        if (self->m_destroyed.load()) ++self->m_afterDestroy;
        if (type == RUDP_CB_DATA) {
            std::function<void(const char*, int)> hook;
            {
                // A copy, run unlocked: a hook may destroy the link or read
                // the records.
                std::lock_guard<std::mutex> lock(self->m_mutex);
                hook = self->m_dataHook;
            }
            if (hook) hook(data, length);
            if (self->m_verifier != nullptr) self->m_verifier->onMessage(data, length);
        }
        std::lock_guard<std::mutex> lock(self->m_mutex);
        self->m_events.push_back(type);
        if (type == RUDP_CB_BANDWIDTH || type == RUDP_CB_PACKET_DROPPED) {
            uint32_t value = 0;
            if (length != 4 || data == nullptr) {
                ++self->m_badReports;
            } else {
                std::memcpy(&value, data, 4);
                (type == RUDP_CB_BANDWIDTH ? self->m_bandwidths : self->m_drops).push_back(value);
            }
        } else if (type == RUDP_CB_NETWORK_REPORT) {
            if (length != 12 || data == nullptr) {
                ++self->m_badReports;
            } else {
                int32_t v[3];
                std::memcpy(v, data, sizeof v);
                self->m_lastNetwork = {v[0], v[1], v[2]};
            }
        }
        self->m_changed.notify_all();
        return 0;
    }
    static void onLinks(const udp_link_info* links, int count, void* user) {
        auto* self = static_cast<RecordingLink*>(user);
        if (self->m_destroyed.load()) ++self->m_afterDestroy;
        std::lock_guard<std::mutex> lock(self->m_mutex);
        self->m_links.assign(links, links + count);
    }

    RudpGroupInfo m_group;
    RudpProxy* m_proxy = nullptr;
    std::atomic<bool> m_destroyed{false};
    std::atomic<int> m_afterDestroy{0};
    std::atomic<int> m_badReports{0};
    std::function<void(const char*, int)> m_dataHook;
    Verifier* m_verifier = nullptr;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<int> m_events;
    std::vector<uint32_t> m_bandwidths;
    std::vector<uint32_t> m_drops;
    std::vector<udp_link_info> m_links;
    NetworkReport m_lastNetwork;
};

}  // namespace rudptest

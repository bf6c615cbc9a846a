#include "avconduit/common/app_proxy.h"

#include <algorithm>

#include "avconduit/common/media_clock.h"
#include "keelbase/log.h"

namespace RVMediaLibrary {

AppProxy& AppProxy::instance() { return s_theObj; }

AppProxy::AppProxy() = default;

AppProxy::~AppProxy() = default;

uint64_t AppProxy::getMediaBaseTime() {
    uint64_t base = m_baseTimeMs.load();
    if (base != 0) return base;
    // Set only from 0: two threads asking at once would otherwise each keep
    // their own reading, and their encoders would count from different
    // origins. The loser returns the winner's value.
    const uint64_t now = MediaClock::wallMs();
    if (m_baseTimeMs.compare_exchange_strong(base, now)) return now;
    return base;
}

int AppProxy::reset() {
    const int old = m_connectedCount.exchange(0);
    m_baseTimeMs.store(0);
    return old;
}

void AppProxy::OnTransStatusChange(bool up) {
    const int32_t count = up ? m_connectedCount.fetch_add(1) + 1 : m_connectedCount.fetch_sub(1) - 1;
    if (count == 0) m_baseTimeMs.store(0);
    std::lock_guard<std::mutex> lock(m_lock);
    RV::Log::log("RV_MEDIA", RV::LOG_LEVEL_INFO,
                 "AppProxy: OnTransStatusChange status  %d, connnected count  %d listSize %lu",
                 up ? 1 : 0, count, static_cast<unsigned long>(m_monitors.size()));
    // The count is read again for each listener: a change on another thread
    // meanwhile reaches the later listeners with its effect.
    for (ITransStatusMonitor* listener : m_monitors) {
        listener->notifyTransStatus(up, m_connectedCount.load());
    }
}

void AppProxy::AddTransStatusMonitor(ITransStatusMonitor* listener) {
    std::lock_guard<std::mutex> lock(m_lock);
    RV::Log::log("RV_MEDIA", RV::LOG_LEVEL_INFO, "AppProxy: AddTransStatusMonitor notify  %p, listSize %lu",
                 static_cast<void*>(listener), static_cast<unsigned long>(m_monitors.size()));
    m_monitors.push_back(listener);
}

void AppProxy::RemoveTransStatusMonitor(ITransStatusMonitor* listener) {
    std::lock_guard<std::mutex> lock(m_lock);
    RV::Log::log("RV_MEDIA", RV::LOG_LEVEL_INFO,
                 "AppProxy: RemoveTransStatusMonitor notify  %p, listSize %lu",
                 static_cast<void*>(listener), static_cast<unsigned long>(m_monitors.size()));
    m_monitors.erase(std::remove(m_monitors.begin(), m_monitors.end(), listener), m_monitors.end());
}

bool AppProxy::isConnected() const { return m_connectedCount.load() > 0; }

int AppProxy::connectedCount() const { return m_connectedCount.load(); }

}  // namespace RVMediaLibrary

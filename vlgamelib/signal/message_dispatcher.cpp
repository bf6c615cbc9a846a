/*
 * Routes each received body to the entry registered for its command id, trying the direct table
 * before the posted one. Separately, it keeps a per-thread frame source that DispatchSourceScope
 * sets and puts back on destruction, so nested scopes restore the outer value.
 */
#include "signal/message_dispatcher.h"

namespace vlsignal {

namespace {
thread_local uint64_t t_dispatchSource = 0;
}  // namespace

uint64_t dispatchSource() { return t_dispatchSource; }

DispatchSourceScope::DispatchSourceScope(uint64_t source) : m_previous(t_dispatchSource) {
    t_dispatchSource = source;
}

DispatchSourceScope::~DispatchSourceScope() { t_dispatchSource = m_previous; }

MessageDispatcher& MessageDispatcher::instance() {
    static MessageDispatcher dispatcher;
    return dispatcher;
}

void MessageDispatcher::registerDirect(int32_t cmdId, std::unique_ptr<IDispatcherObj> obj) {
    if (obj) {
        m_direct[cmdId] = std::move(obj);
    } else {
        m_direct.erase(cmdId);
    }
}

// Calls already posted by a MessageUnpackMethodWraper hold their own copy of the handler, so
// replacing or removing the entry does not cancel them.
void MessageDispatcher::registerPosted(int32_t cmdId, std::unique_ptr<IDispatcherObj> obj) {
    std::unique_ptr<IDispatcherObj> replaced;  // destroyed after the lock is released
    std::lock_guard<std::mutex> lock(m_mutex);
    if (auto it = m_posted.find(cmdId); it != m_posted.end()) {
        replaced = std::move(it->second);
        if (!obj) m_posted.erase(it);
    }
    if (obj) m_posted[cmdId] = std::move(obj);
}

void MessageDispatcher::dispatch(uint32_t cmdId, std::string_view body) {
    // Command ids travel unsigned; the tables key them as the protocol's int32.
    const auto id = static_cast<int32_t>(cmdId);
    // An id in both tables goes to the direct entry alone, whose handler runs without m_mutex
    // held.
    if (auto it = m_direct.find(id); it != m_direct.end()) {
        it->second->unpackAndCall(id, body.data(), body.size());
        return;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    if (auto it = m_posted.find(id); it != m_posted.end()) it->second->unpackAndPost(id, body.data(), body.size());
}

}  // namespace vlsignal

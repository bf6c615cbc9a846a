/*
 * Keeps the handlers in a sorted vector that is copied, edited and swapped under the mutex, while
 * publish walks whichever version it picked up. Versions share their slots, so clearing a slot's
 * live flag reaches walks that still use an older one. Handler objects are destroyed outside the
 * lock, because their destructors may call back into the bus and the mutex is not recursive.
 */
#include "service/event_service.h"

#include <glog/logging.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <functional>

// One handler in the table. `live` drops to false when the entry leaves the
// table, so a walk over an older snapshot skips it; the handler object itself
// goes when the last snapshot holding the slot is released.
struct EventService::Slot {
    explicit Slot(std::unique_ptr<IEventHandler> h) : handler(std::move(h)) {}
    std::unique_ptr<IEventHandler> handler;
    // Atomic because edits write it under m_mutex while publish reads it without the lock.
    std::atomic<bool> live{true};
};

// The id has to be compared first: publish relies on the handlers of one id lying next to each
// other.
bool EventService::HandlerKey::operator<(const HandlerKey& other) const {
    if (id != other.id) return id < other.id;
    // std::less gives a total order even for pointers to unrelated objects, which a plain < does
    // not promise.
    if (owner != other.owner) return std::less<const void*>()(owner, other.owner);
    return label < other.label;  // bytewise; a prefix sorts first
}

EventService* EventService::instance() {
    // Keeps its first reference for the process's lifetime.
    static EventService bus;
    return &bus;
}

// Starts with an empty table, not a null one, since editTable takes null to mean destruction.
EventService::EventService() : m_table(std::make_shared<const Table>()) {}

EventService::~EventService() {
    std::shared_ptr<const Table> table;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        table = std::move(m_table);
    }
    if (table) {
        for (const Entry& entry : *table) entry.second->live.store(false, std::memory_order_release);
    }
    // The handlers are deleted with the last reference to their slots.
}

template <class Edit>
void EventService::editTable(Edit&& edit) {
    std::shared_ptr<const Table> old;  // released after the lock, which may delete handlers
    std::lock_guard<std::mutex> guard(m_mutex);
    if (!m_table) return;  // the bus is being destroyed
    auto next = std::make_shared<Table>(*m_table);
    // Runs with m_mutex held, so an edit must not call back into the bus.
    edit(*next);
    old = std::move(m_table);
    m_table = std::move(next);
}

void EventService::insertHandler(HandlerKey key, std::unique_ptr<IEventHandler> handler) {
    auto slot = std::make_shared<Slot>(std::move(handler));
    editTable([&](Table& table) {
        auto it = std::lower_bound(table.begin(), table.end(), key,
                                   [](const Entry& entry, const HandlerKey& k) { return entry.first < k; });
        if (it != table.end() && it->first == key) {
            // A walk that has not yet reached this entry skips the old handler and does not see
            // the new one, so neither runs for that event. The previous table still holds the old
            // slot, which keeps its deletion out of the lock.
            it->second->live.store(false, std::memory_order_release);
            it->second = std::move(slot);
        } else {
            table.insert(it, Entry(std::move(key), std::move(slot)));
        }
    });
}

void EventService::removeHandler(const HandlerKey& key) {
    editTable([&](Table& table) {
        auto it = std::lower_bound(table.begin(), table.end(), key,
                                   [](const Entry& entry, const HandlerKey& k) { return entry.first < k; });
        if (it != table.end() && it->first == key) {
            it->second->live.store(false, std::memory_order_release);
            table.erase(it);
        }
    });
}

void EventService::unsubscribeAll(const void* owner) {
    editTable([&](Table& table) {
        // An owner's entries are scattered over the ids, so the whole table is scanned. remove_if
        // keeps the order of the rest, and the table stays sorted.
        auto end = std::remove_if(table.begin(), table.end(), [owner](const Entry& entry) {
            if (entry.first.owner != owner) return false;
            entry.second->live.store(false, std::memory_order_release);
            return true;
        });
        table.erase(end, table.end());
    });
}

bool EventService::publish(VLEvent* event) {
    if (!event) return false;
    // Keeps the bus alive should a handler drop the last outside reference to it.
    addRef();
    std::shared_ptr<const Table> table;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        table = m_table;
    }
    bool result = false;
    if (table) {
        const int32_t id = event->eventId();
        auto it = std::lower_bound(table->begin(), table->end(), id,
                                   [](const Entry& entry, int32_t key) { return entry.first.id < key; });
        for (; it != table->end() && it->first.id == id; ++it) {
            Slot& slot = *it->second;
            // Checked right before each call, as an earlier handler in this walk may have removed
            // this one.
            if (!slot.live.load(std::memory_order_acquire)) continue;
            // A handler that throws counts as not having handled the event, so the walk goes on
            // even for a non-broadcast.
            bool handled = false;
            try {
                handled = slot.handler->handle(event);
            } catch (const std::exception& e) {
                LOG(ERROR) << "event handler " << it->first.label << " threw on event " << id << ": " << e.what();
            } catch (...) {
                LOG(ERROR) << "event handler " << it->first.label << " threw on event " << id;
            }
            if (handled) {
                result = true;
                if (!event->isBroadcast()) break;
            }
        }
    }
    // Dropping the snapshot may delete handlers, so it comes while the bus is still held. After
    // release() the bus may be gone, and only the local result is used.
    table.reset();
    release();
    return result;
}

// publish does not take over the creator's reference, so the release afterwards is what frees the
// event, unless a handler took a reference of its own.
void EventService::publishLoginEvent(int32_t code, const std::string& message, int64_t uid) {
    auto* event = new LoginEvent();
    event->m_code = code;
    event->m_message = message;
    event->m_uid = uid;
    publish(event);
    event->release();
}

void EventService::publishLoginOutEvent(int32_t code) {
    auto* event = new LoginOutEvent();
    event->m_code = code;
    publish(event);
    event->release();
}

void EventService::publishSignelCloseEvent(int32_t code, const std::string& message) {
    auto* event = new SignelCloseEvent();
    event->m_code = code;
    event->m_message = message;
    publish(event);
    event->release();
}

size_t EventService::handlerCount() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_table ? m_table->size() : 0;
}

// Copies the keys outside the lock from one snapshot; the list may be out of date once returned.
std::vector<EventService::HandlerKey> EventService::keys() const {
    std::shared_ptr<const Table> table;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        table = m_table;
    }
    std::vector<HandlerKey> result;
    if (table) {
        for (const Entry& entry : *table) result.push_back(entry.first);
    }
    return result;
}

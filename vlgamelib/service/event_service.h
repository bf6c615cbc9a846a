// The in-process event bus.
//
// A publisher creates an event (a VLEvent subclass), hands it to publish, and
// the bus calls, on the publisher's thread and before publish returns, every
// handler registered for the event's id. Handlers are registered per owner
// object and bound to one of the owner's methods.
//
// Order: handlers sit in a table ordered by (event id, owner address, label);
// the label is the owner class's RTTI name + "::" + the name the subscriber
// gives ("unknown" by default). Handlers of one id therefore run in ascending
// owner address, and for one owner in bytewise label order; the order of
// subscription plays no part.
//
// Threads: publishers and subscribers normally all run on the UI thread. The
// table itself is guarded by m_mutex and published as an immutable snapshot, so
// publish holds no lock while handlers run: a handler may subscribe,
// unsubscribe or publish. Entries added during a walk are not called by that
// walk; entries removed during it are not called after their removal, and
// their handler objects are deleted once the walk ends. An owner that
// unsubscribes on one thread while another thread publishes to it must itself
// make sure it outlives that call.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "service/events.h"
#include "service/ref_count.h"

class IEventHandler {
public:
    virtual ~IEventHandler() = default;
    // True when the handler acted on the event.
    virtual bool handle(VLEvent* event) = 0;
};

// Calls owner->method(event) for events of class Event; false for a null
// event and for events of any other class (the method is not called then).
template <class Owner, class Event>
class EventHandler : public IEventHandler {
    static_assert(std::is_base_of_v<VLEvent, Event>, "events derive from VLEvent");

public:
    using Method = bool (Owner::*)(Event*);

    EventHandler(Owner* owner, Method method) : m_owner(owner), m_method(method) {}

    bool handle(VLEvent* event) override {
        if (!event) return false;
        Event* typed = nullptr;
        if (typeid(*event) == typeid(Event))
            typed = static_cast<Event*>(event);  // the common case, without a full dynamic_cast
        else
            typed = dynamic_cast<Event*>(event);
        if (!typed) return false;
        return (m_owner->*m_method)(typed);
    }

private:
    Owner* m_owner;
    Method m_method;
};

class EventService : public RefCountImpl {
public:
    // Identifies one table entry.
    struct HandlerKey {
        int32_t id = 0;
        const void* owner = nullptr;
        std::string label;

        bool operator<(const HandlerKey& other) const;
        bool operator==(const HandlerKey& other) const {
            return id == other.id && owner == other.owner && label == other.label;
        }
    };

    // The process-wide bus; lives until static objects are destroyed.
    static EventService* instance();

    EventService();
    ~EventService() override;

    // Registers owner->method for `id` under (id, owner, label of Owner and
    // name). An existing entry with that key is replaced and its handler
    // deleted. MethodOwner may be a base of Owner.
    template <class Owner, class MethodOwner, class Event>
    void subscribe(int32_t id, Owner* owner, bool (MethodOwner::*method)(Event*), const std::string& name = "unknown") {
        static_assert(std::is_base_of_v<MethodOwner, Owner>, "the method must belong to the owner");
        using Method = typename EventHandler<Owner, Event>::Method;
        insertHandler(HandlerKey{id, owner, makeLabel<Owner>(name)},
                      std::make_unique<EventHandler<Owner, Event>>(owner, static_cast<Method>(method)));
    }

    // Removes the entry with exactly this key, if there is one. Owner must be
    // the same static type used when subscribing.
    template <class Owner>
    void unsubscribe(int32_t id, Owner* owner, const std::string& name = "unknown") {
        removeHandler(HandlerKey{id, owner, makeLabel<Owner>(name)});
    }

    // Removes every entry of `owner`, whatever its id and label.
    void unsubscribeAll(const void* owner);

    // Calls the handlers of event->eventId() in key order. A broadcast runs all
    // of them; otherwise the walk stops at the first handler that returns true.
    // True when at least one handler returned true. The caller keeps its
    // reference to the event.
    bool publish(VLEvent* event);

    // Create, fill, publish and release a broadcast event.
    void publishLoginEvent(int32_t code, const std::string& message, int64_t uid);
    void publishLoginOutEvent(int32_t code);
    void publishSignelCloseEvent(int32_t code, const std::string& message);

    // Number of registered handlers (all ids).
    size_t handlerCount() const;
    // Keys in table order (for diagnostics).
    std::vector<HandlerKey> keys() const;

    template <class Owner>
    static std::string makeLabel(const std::string& name) {
        return std::string(typeid(Owner).name()) + "::" + name;
    }

private:
    struct Slot;
    using Entry = std::pair<HandlerKey, std::shared_ptr<Slot>>;
    using Table = std::vector<Entry>;  // sorted by key, keys unique

    void insertHandler(HandlerKey key, std::unique_ptr<IEventHandler> handler);
    void removeHandler(const HandlerKey& key);
    template <class Edit>
    void editTable(Edit&& edit);

    mutable std::mutex m_mutex;
    std::shared_ptr<const Table> m_table;  // replaced, never changed in place; guarded by m_mutex
};

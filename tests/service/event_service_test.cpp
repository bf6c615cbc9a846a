// The event bus: handler order, replacement and removal, broadcast and
// consumed events, handlers that change the table while it is walked.
#include "service/event_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// Null means that calls are not logged; Recorder still returns its result then. The fixture points
// this at its own vector and clears it again at the end.
std::vector<std::string>* g_calls = nullptr;  // where Recorder writes; set per test

// An owner whose handlers write "<name>:<method>" into the call log and return
// a configurable result.
struct Recorder {
    std::string name;
    bool result = true;

    bool record(const char* method) {
        if (g_calls) g_calls->push_back(name + ":" + method);
        return result;
    }
    bool onLogin(LoginEvent*) { return record("login"); }
    // The same signature as onLogin but another entry in the log, so a test can tell which of two
    // handlers for the same event ran.
    bool onLoginAgain(LoginEvent*) { return record("again"); }
    bool onLogout(LoginOutEvent*) { return record("logout"); }
    bool onAny(VLEvent*) { return record("any"); }
};

// An owner whose handler objects are counted: the bus owns and deletes them.
struct Counted {
    bool onLogin(LoginEvent*) { return true; }
};
// The specialization below has to stand in the namespace of EventHandler itself, so the unnamed
// namespace is closed around it. It must also come before the first subscribe with Counted, since
// that call would otherwise instantiate the general template.
std::atomic<int> g_countedHandlersAlive{0};

}  // namespace

// Handlers for Counted keep a live count so tests can see the bus delete them.
template <>
class EventHandler<Counted, LoginEvent> : public IEventHandler {
public:
    using Method = bool (Counted::*)(LoginEvent*);
    EventHandler(Counted* owner, Method method) : m_owner(owner), m_method(method) { ++g_countedHandlersAlive; }
    ~EventHandler() override { --g_countedHandlersAlive; }
    bool handle(VLEvent* event) override {
        // The cast gives null for an event of another class. The handler then returns false
        // without calling the owner, just as if it had not wanted the event.
        auto* typed = dynamic_cast<LoginEvent*>(event);
        return typed && (m_owner->*m_method)(typed);
    }

private:
    Counted* m_owner;
    Method m_method;
};

namespace {

class EventServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_calls = &m_calls;
        g_countedHandlersAlive = 0;
    }
    // The log is a member of the fixture, so the global pointer must not outlive it.
    void TearDown() override { g_calls = nullptr; }

    // The event lives on the stack and not behind a RefPtr, so no handler reached through this
    // helper may keep it after the call.
    bool publishLogin(bool broadcast = true) {
        LoginEvent event(broadcast);
        return m_bus.publish(&event);
    }

    std::vector<std::string> m_calls;
    // The bus outlives the owners, which are local to the test bodies. Its destructor deletes the
    // handlers without calling into the owners, but nothing may publish on it once a test body has
    // ended.
    EventService m_bus;
};

TEST_F(EventServiceTest, EventWithoutHandlerCallsNothing) {
    Recorder other{"other"};
    // A handler under another id keeps the table from being empty, so the false below comes from
    // the lookup by id.
    m_bus.subscribe(kLoginOutEventId, &other, &Recorder::onLogout);
    EXPECT_FALSE(publishLogin());
    EXPECT_FALSE(m_bus.publish(nullptr));
    EXPECT_TRUE(m_calls.empty());
}

TEST_F(EventServiceTest, HandlersRunByOwnerAddressThenLabelWhateverTheSubscriptionOrder) {
    Recorder owners[3] = {{"first"}, {"second"}, {"third"}};  // ascending addresses
    m_bus.subscribe(kLoginEventId, &owners[2], &Recorder::onLogin);
    m_bus.subscribe(kLoginEventId, &owners[0], &Recorder::onLogin, "b");
    m_bus.subscribe(kLoginEventId, &owners[1], &Recorder::onLogin);
    // The labels are subscribed in the order b, ab, a but run as a, ab, b. That is why the log
    // starts with two "again" entries from the first owner before its "login", and only then moves
    // on to the second and third.
    m_bus.subscribe(kLoginEventId, &owners[0], &Recorder::onLoginAgain, "ab");
    m_bus.subscribe(kLoginEventId, &owners[0], &Recorder::onLoginAgain, "a");
    m_bus.subscribe(kLoginOutEventId, &owners[0], &Recorder::onLogout);

    EXPECT_TRUE(publishLogin());
    EXPECT_EQ(m_calls, (std::vector<std::string>{"first:again", "first:again", "first:login", "second:login",
                                                 "third:login"}));
    // Labels "a" < "ab" < "b": a label that is a prefix of another sorts first.
    std::vector<EventService::HandlerKey> keys = m_bus.keys();
    ASSERT_EQ(keys.size(), 6u);
    // A label begins with a part that depends on the owner's type, followed by the name given.
    // Without a name it ends in "unknown", which also explains the labels of the second and third
    // owner.
    const std::string prefix = EventService::makeLabel<Recorder>("");
    EXPECT_EQ(keys[0].label, prefix + "a");
    EXPECT_EQ(keys[1].label, prefix + "ab");
    EXPECT_EQ(keys[2].label, prefix + "b");
    EXPECT_EQ(keys[3].label, prefix + "unknown");
    // The id is compared before the owner: this entry belongs to the owner with the lowest address
    // and still sorts last, because 11001 is above 11000.
    EXPECT_EQ(keys[5].id, kLoginOutEventId);
}

TEST_F(EventServiceTest, HandlerOfAnotherEventClassIsNotCalled) {
    Recorder owner{"owner"};
    m_bus.subscribe(kLoginEventId, &owner, &Recorder::onLogout);  // wrong class for 11000
    // The bus accepts such a pairing, since the id is just a number to it. The mismatch shows only
    // on publishing: the handler is skipped, and with no handler returning true the result is
    // false, even for a broadcast.
    EXPECT_FALSE(publishLogin());
    EXPECT_TRUE(m_calls.empty());

    // A handler for the base class sees every event of its id.
    m_bus.subscribe(kLoginEventId, &owner, &Recorder::onAny, "any");
    EXPECT_TRUE(publishLogin());
    EXPECT_EQ(m_calls, (std::vector<std::string>{"owner:any"}));
}

TEST_F(EventServiceTest, SubscribingTheSameKeyReplacesAndDeletesTheOldHandler) {
    Counted owner;
    m_bus.subscribe(kLoginEventId, &owner, &Counted::onLogin);
    EXPECT_EQ(g_countedHandlersAlive, 1);
    // Id, owner and label are the same as before, so this takes the old entry's place. The live
    // count stays at 1 because the bus deletes the handler it replaces.
    m_bus.subscribe(kLoginEventId, &owner, &Counted::onLogin);
    EXPECT_EQ(g_countedHandlersAlive, 1);
    EXPECT_EQ(m_bus.handlerCount(), 1u);
    m_bus.subscribe(kLoginEventId, &owner, &Counted::onLogin, "other");
    EXPECT_EQ(g_countedHandlersAlive, 2);
    EXPECT_EQ(m_bus.handlerCount(), 2u);

    // The replacing handler is the one that runs.
    Recorder recorder{"rec"};
    m_bus.subscribe(kLoginEventId, &recorder, &Recorder::onLogin);
    // The method is not part of the key, so a different method under the same label replaces the
    // first one. An owner that wants two handlers for one id has to give them different names.
    m_bus.subscribe(kLoginEventId, &recorder, &Recorder::onLoginAgain);
    publishLogin();
    EXPECT_EQ(m_calls, (std::vector<std::string>{"rec:again"}));
}

TEST_F(EventServiceTest, UnsubscribeNeedsTheExactKey) {
    Counted owner;
    Counted other;
    m_bus.subscribe(kLoginEventId, &owner, &Counted::onLogin, "onLogin");
    m_bus.subscribe(kLoginEventId, &other, &Counted::onLogin, "onLogin");

    // Each of these three calls differs from the stored key in one part, and a call that finds
    // nothing changes nothing.
    m_bus.unsubscribe(kLoginEventId, &owner);               // default name "unknown"
    m_bus.unsubscribe(kLoginEventId, &owner, "onLogout");   // another name
    m_bus.unsubscribe(kLoginOutEventId, &owner, "onLogin");  // another id
    EXPECT_EQ(g_countedHandlersAlive, 2);

    m_bus.unsubscribe(kLoginEventId, &owner, "onLogin");
    EXPECT_EQ(g_countedHandlersAlive, 1);
    EXPECT_EQ(m_bus.handlerCount(), 1u);
    // The entry left has the same id and label and differs only in its owner.
    EXPECT_EQ(m_bus.keys()[0].owner, &other);
}

TEST_F(EventServiceTest, UnsubscribeAllRemovesOnlyThatOwnersEntries) {
    Recorder owner{"owner"};
    Recorder other{"other"};
    m_bus.subscribe(kLoginEventId, &owner, &Recorder::onLogin);
    m_bus.subscribe(kLoginEventId, &owner, &Recorder::onLoginAgain, "again");
    m_bus.subscribe(kLoginOutEventId, &owner, &Recorder::onLogout);
    m_bus.subscribe(kLoginEventId, &other, &Recorder::onLogin);
    m_bus.subscribe(kLoginOutEventId, &other, &Recorder::onLogout);

    // Removes the entries of this owner under every id and label, which is what an owner needs
    // before it is destroyed.
    m_bus.unsubscribeAll(&owner);
    EXPECT_EQ(m_bus.handlerCount(), 2u);
    publishLogin();
    m_bus.publishLoginOutEvent(0);
    EXPECT_EQ(m_calls, (std::vector<std::string>{"other:login", "other:logout"}));

    Counted counted;
    m_bus.subscribe(kLoginEventId, &counted, &Counted::onLogin);
    m_bus.subscribe(kLoginEventId, &counted, &Counted::onLogin, "x");
    m_bus.unsubscribeAll(&counted);
    EXPECT_EQ(g_countedHandlersAlive, 0);
}

TEST_F(EventServiceTest, BroadcastReachesAllWhileAConsumedEventStopsAtTheFirstTrue) {
    // Elements of an array have ascending addresses, so the handlers run as a, b, c. Owner a
    // returns false and passes the event on; b returns true, which ends the walk for a consumed
    // event, so c is not reached. For a broadcast the return values do not stop anything, and a's
    // false does not spoil the result.
    Recorder owners[3] = {{"a", false}, {"b", true}, {"c", true}};
    for (Recorder& owner : owners) m_bus.subscribe(kLoginEventId, &owner, &Recorder::onLogin);

    struct Case {
        const char* name;
        bool broadcast;
        bool result;
        std::vector<std::string> calls;
    } cases[] = {
        {"broadcast", true, true, {"a:login", "b:login", "c:login"}},
        {"consumed", false, true, {"a:login", "b:login"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_calls.clear();
        EXPECT_EQ(publishLogin(c.broadcast), c.result);
        EXPECT_EQ(m_calls, c.calls);
    }

    // Nobody consumes: every handler runs and the result is false.
    owners[1].result = owners[2].result = false;
    m_calls.clear();
    EXPECT_FALSE(publishLogin(false));
    EXPECT_EQ(m_calls.size(), 3u);
}

// Receives the events of the publish helpers and keeps a reference to them.
struct Keeper {
    RefPtr<VLEvent> kept;
    int32_t refsDuringCall = 0;
    bool keep = false;
    bool onEvent(VLEvent* event) {
        // Read before the handler takes its own reference, so it shows what the publisher alone
        // holds.
        refsDuringCall = event->refCount();
        if (keep) {
            // adopt takes over a reference that already exists and does not add one, so addRef has
            // to come first. Without it the event would be deleted when the publisher releases it,
            // and kept would point at freed memory.
            event->addRef();
            kept = RefPtr<VLEvent>::adopt(event);
        }
        return true;
    }
};

TEST_F(EventServiceTest, PublishHelpersFillBroadcastEventsAndReleaseThem) {
    Keeper keeper;
    m_bus.subscribe(kLoginEventId, &keeper, &Keeper::onEvent);
    m_bus.subscribe(kLoginOutEventId, &keeper, &Keeper::onEvent);
    m_bus.subscribe(kSignelCloseEventId, &keeper, &Keeper::onEvent);

    // Without a handler reference the publisher's is the only one: the event
    // goes when the helper releases it.
    m_bus.publishLoginOutEvent(0);
    EXPECT_EQ(keeper.refsDuringCall, 1);
    EXPECT_FALSE(keeper.kept);

    keeper.keep = true;
    // The uid is larger than 32 bits can hold, so a cut on the way to m_uid would show.
    m_bus.publishLoginEvent(3, "bad code", 1234567890123LL);
    ASSERT_TRUE(keeper.kept);
    EXPECT_EQ(keeper.kept->refCount(), 1);  // only ours is left
    // A borrowed pointer: the next publish puts another event into kept and releases this one, so
    // login must not be used after that.
    auto* login = dynamic_cast<LoginEvent*>(keeper.kept.get());
    ASSERT_NE(login, nullptr);
    EXPECT_TRUE(login->isBroadcast());
    EXPECT_EQ(login->eventId(), 11000);
    EXPECT_EQ(login->m_code, 3);
    EXPECT_EQ(login->m_message, "bad code");
    EXPECT_EQ(login->m_uid, 1234567890123LL);

    m_bus.publishLoginOutEvent(401);
    auto* logout = dynamic_cast<LoginOutEvent*>(keeper.kept.get());
    ASSERT_NE(logout, nullptr);
    EXPECT_EQ(logout->m_code, 401);
    EXPECT_EQ(logout->eventId(), 11001);

    m_bus.publishSignelCloseEvent(-104, "socket error");
    auto* close = dynamic_cast<SignelCloseEvent*>(keeper.kept.get());
    ASSERT_NE(close, nullptr);
    EXPECT_EQ(close->m_code, -104);
    EXPECT_EQ(close->m_message, "socket error");
    EXPECT_EQ(close->eventId(), 11017);
}

// An owner whose handler changes the table during the walk.
struct Meddler {
    // A null victim or newcomer switches that step off, so one handler serves both rounds of the
    // test.
    EventService* bus = nullptr;
    Recorder* victim = nullptr;
    Recorder* newcomer = nullptr;
    bool onLogin(LoginEvent*) {
        if (victim) bus->unsubscribeAll(victim);
        if (newcomer) bus->subscribe(kLoginEventId, newcomer, &Recorder::onLogin);
        return true;
    }
};

TEST_F(EventServiceTest, HandlersMayChangeTheTableWhileItIsWalked) {
    // Place the meddler first in key order, the others after it.
    struct Layout {
        // Members of one struct are laid out at ascending addresses in the order of declaration,
        // which separate local variables do not promise. The key order, and with it the test,
        // depends on that.
        Meddler meddler;
        Recorder victim{"victim"};
        Recorder newcomer{"newcomer"};
    } layout;
    layout.meddler = {&m_bus, &layout.victim, &layout.newcomer};
    m_bus.subscribe(kLoginEventId, &layout.meddler, &Meddler::onLogin);
    m_bus.subscribe(kLoginEventId, &layout.victim, &Recorder::onLogin);

    // The newcomer sorts after the meddler and is still not called in this round. A publish covers
    // the entries that were in the table when it began, less those removed before their turn.
    publishLogin();
    EXPECT_TRUE(m_calls.empty());  // the victim was removed before its turn; the newcomer waits
    // Stops the meddler from subscribing the newcomer again. It still removes the victim, which
    // has no entries left, and that does no harm.
    layout.meddler.newcomer = nullptr;
    publishLogin();
    EXPECT_EQ(m_calls, (std::vector<std::string>{"newcomer:login"}));
}

struct Thrower {
    bool onLogin(LoginEvent*) { throw std::runtime_error("boom"); }
};

TEST_F(EventServiceTest, AThrowingHandlerDoesNotStopTheOthers) {
    // The struct puts the thrower before the recorder, so the recorder's call can only come after
    // the exception. publish catches it and goes on, and the true result comes from the recorder.
    struct Layout {
        Thrower thrower;
        Recorder recorder{"after"};
    } layout;
    m_bus.subscribe(kLoginEventId, &layout.thrower, &Thrower::onLogin);
    m_bus.subscribe(kLoginEventId, &layout.recorder, &Recorder::onLogin);
    EXPECT_TRUE(publishLogin());
    EXPECT_EQ(m_calls, (std::vector<std::string>{"after:login"}));
}

TEST_F(EventServiceTest, DestroyingTheBusDeletesItsHandlers) {
    Counted owner;
    {
        EventService bus;
        bus.subscribe(kLoginEventId, &owner, &Counted::onLogin);
        bus.subscribe(kLoginEventId, &owner, &Counted::onLogin, "again");
        EXPECT_EQ(g_countedHandlersAlive, 2);
    }
    // Leaving the block destroyed the bus and both handlers, while the owner is still alive: the
    // bus owns the handlers but never the owners.
    EXPECT_EQ(g_countedHandlersAlive, 0);
}

TEST_F(EventServiceTest, InstanceIsOneProcessWideBus) {
    EXPECT_EQ(EventService::instance(), EventService::instance());
    Recorder owner{"global"};
    EventService::instance()->subscribe(kLoginOutEventId, &owner, &Recorder::onLogout);
    EventService::instance()->publishLoginOutEvent(0);
    // The shared bus outlives this test, so the owner has to be taken out before it goes out of
    // scope. The second publish proves that it is gone, as the log still has one entry.
    EventService::instance()->unsubscribeAll(&owner);
    EventService::instance()->publishLoginOutEvent(0);
    EXPECT_EQ(m_calls, (std::vector<std::string>{"global:logout"}));
    // instance() hands out the pointer without adding a reference, so callers must not release it.
    EXPECT_EQ(EventService::instance()->refCount(), 1);
}

// Publishing on several threads while another changes the table: nothing
// breaks, and the table ends as the last change left it.
TEST_F(EventServiceTest, ConcurrentPublishAndSubscribe) {
    // The log is a plain vector without a lock, so it is switched off before any thread starts.
    g_calls = nullptr;
    struct Counter {
        // Atomic because the three publishers can be inside the same owner's handler at once.
        std::atomic<int> calls{0};
        bool onLogin(LoginEvent*) {
            ++calls;
            return true;
        }
    };
    Counter stable;
    // These owners are declared ahead of the threads and live until after the join, so a handler
    // that is still running while its entry is removed has a valid owner.
    Counter churn[8];
    m_bus.subscribe(kLoginEventId, &stable, &Counter::onLogin);
    std::atomic<bool> stop{false};
    std::vector<std::thread> publishers;
    for (int t = 0; t < 3; ++t) {
        publishers.emplace_back([&] {
            while (!stop) publishLogin();
        });
    }
    // Churn until the publishers have been busy alongside for a while.
    for (int round = 0; round < 2000 || stable.calls.load() < 2000; ++round) {
        // Eight owners are used in turn, and each is removed again in the same round, so no more
        // than one of them is in the table beside the stable one.
        Counter& c = churn[round % 8];
        m_bus.subscribe(kLoginEventId, &c, &Counter::onLogin);
        m_bus.unsubscribeAll(&c);
    }
    // Has to be set before the joins: the publishers loop until they see it.
    stop = true;
    for (std::thread& t : publishers) t.join();
    EXPECT_GT(stable.calls.load(), 0);
    // Each churn owner was unsubscribed in its own round, so only the stable entry is left.
    EXPECT_EQ(m_bus.handlerCount(), 1u);
}

}  // namespace

// The process-wide registry from a received command id to the object that
// parses the message and runs its handler.
//
// Direct entries run their handler on the connection's loop thread (only the
// heartbeat answer); posted entries parse there and run their handler on the
// UI thread. Ids without an entry (the route ids 8198 and 8199 among them) are
// consumed without a word.
//
// Threads: registerDirect runs before any connection exists, so the direct
// table is read without a lock; m_mutex guards the posted table, and a posted
// entry parses under it, so parsing of posted messages is serialised across
// connections. Handlers posted to the UI thread run there in posting order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include <glog/logging.h>

#include "common/utils-win.h"
#include "signal/cmd_names.h"
#include "signal/message_parser.h"

namespace vlsignal {

// The link the frame being dispatched on this thread came from: the serial of
// its TcpClient (never 0); 0 outside a dispatch. Posted entries carry it to
// the UI thread and set it again around their handler, so a handler can tell
// an answer of a link that has since been replaced from one of the current.
uint64_t dispatchSource();

// Sets dispatchSource() on the calling thread for its lifetime.
class DispatchSourceScope {
public:
    explicit DispatchSourceScope(uint64_t source);
    ~DispatchSourceScope();
    DispatchSourceScope(const DispatchSourceScope&) = delete;
    DispatchSourceScope& operator=(const DispatchSourceScope&) = delete;

private:
    uint64_t m_previous;
};

class IDispatcherObj {
public:
    virtual ~IDispatcherObj() = default;
    // Parses the body and runs the handler on the calling thread.
    virtual bool unpackAndCall(int32_t cmdId, const char* data, size_t length) = 0;
    // Parses the body here and hands the handler to the UI thread.
    virtual bool unpackAndPost(int32_t cmdId, const char* data, size_t length) = 0;
};

// Parses a Msg and calls handler(owner, msg). The owner is not owned; it must
// outlive the registration (the signalling singletons live until exit).
template <typename Owner, typename Msg>
class MessageUnpackMethodWraper : public IDispatcherObj {
public:
    // A member function of Owner taking Msg*, or any callable of (Owner*, Msg*).
    using Handler = std::function<bool(Owner*, Msg*)>;

    MessageUnpackMethodWraper(Owner* owner, Handler handler) : m_owner(owner), m_handler(std::move(handler)) {}

    bool unpackAndCall(int32_t cmdId, const char* data, size_t length) override {
        Msg msg;
        if (!parse(cmdId, data, length, &msg)) return false;
        return m_handler(m_owner, &msg);
    }

    bool unpackAndPost(int32_t cmdId, const char* data, size_t length) override {
        auto msg = std::make_shared<Msg>();
        if (!parse(cmdId, data, length, msg.get())) return false;
        // The posted call owns the message; a refused post frees it with the call.
        utils::runOnUiThread([owner = m_owner, handler = m_handler, msg, source = dispatchSource()] {
            DispatchSourceScope scope(source);
            handler(owner, msg.get());
        });
        return true;
    }

private:
    // A body that does not parse is dropped: a handler never sees half a message.
    static bool parse(int32_t cmdId, const char* data, size_t length, Msg* msg) {
        if (parseBody(std::string_view(data, length), msg)) return true;
        LOG(WARNING) << "dropping malformed message cmd=" << cmdId << " (" << cmdIdName(cmdId)
                     << "), " << length << " bytes";
        return false;
    }

    Owner* m_owner;
    Handler m_handler;
};

class MessageDispatcher {
public:
    static MessageDispatcher& instance();

    // Replaces (and destroys) an entry of the same id; a null object removes
    // it. registerDirect takes no lock: it is only called before any
    // connection reads.
    void registerDirect(int32_t cmdId, std::unique_ptr<IDispatcherObj> obj);
    void registerPosted(int32_t cmdId, std::unique_ptr<IDispatcherObj> obj);

    // Hands one complete frame's body to its entry; unknown ids are dropped.
    void dispatch(uint32_t cmdId, std::string_view body);

private:
    MessageDispatcher() = default;

    using Table = std::unordered_map<int32_t, std::unique_ptr<IDispatcherObj>>;
    Table m_direct;
    std::mutex m_mutex;
    Table m_posted;
};

}  // namespace vlsignal

// The transport of one extra channel: one RUDPEngineEx, joined at start,
// carrying what the channel's holder sends once the link is up and handing
// every transport and extension event to the holder's ITransCallback side.
//
// Threads: start, stop and the destructor run on the holder's callers'
// thread; send on any thread that hands the channel a packet (encoders, the
// application, the transport's own thread for control packets); the two
// callbacks on the transport's service thread. m_engineMutex guards the
// engine pointer: send uses the engine under it, stop swaps it out under it
// and leaves the channel after releasing it (leaving joins the service
// thread, whose callbacks may send). Flags are atomics.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "avconduit/multichannel/multichannel_records.h"
#include "avconduit/transport/trans_engine_interface.h"
#include "rudp/rudp_engine_ex.h"

namespace RVMediaLibrary {

// What a channel's transport reports to its holder. Slot order matters.
class ITransCallback {
public:
    virtual void onExtEvent(int type, const char* data, unsigned length, int value) = 0;
    virtual void onRudpEvent(rudp_cb_type type, int64_t remoteUid, std::string& channel, const char* data,
                             int length) = 0;

protected:
    ~ITransCallback() = default;
};

class MultiTransEngine : public IMTransEngine {
public:
    MultiTransEngine(ITransCallback* callback, const JoinChannelExConfig& config);
    ~MultiTransEngine() override;
    MultiTransEngine(const MultiTransEngine&) = delete;
    MultiTransEngine& operator=(const MultiTransEngine&) = delete;

    // The engine's result, or 0 before the first link-up and after stop.
    int send(uint32_t type, const void* data, int length) override;
    bool stop() override;
    // Joins the channel (the interface's start with a transfer
    // configuration belongs to the main link and stays as it is).
    using IMTransEngine::start;
    void start();

    bool linkOk() const { return m_linkOk.load(); }
    bool started() const { return m_started.load(); }

    // The callbacks given to the engine; public for the tests of their
    // user-data rule.
    static int transportCallback(rudp_cb_type type, int64_t uid, std::string& channel, const char* data,
                                 int length, void* user);
    static void extEventCallback(int type, const char* data, unsigned length, int value, void* user);

private:
    // Leaves the channel and destroys the engine taken out of m_engine.
    static void release(std::unique_ptr<RUDPEngineEx> engine);

    ITransCallback* const m_callback;
    const JoinChannelExConfig m_config;
    std::mutex m_engineMutex;
    std::unique_ptr<RUDPEngineEx> m_engine;  // m_engineMutex
    std::atomic<bool> m_started{false};
    std::atomic<bool> m_linkOk{false};
};

}  // namespace RVMediaLibrary

/*
 * Takes one RUDP engine through its life: built from the join configuration, given its callbacks,
 * joined, used for sending, then left and destroyed. The static callbacks recover the object from
 * the user pointer and forward events to the holder; the link-up event also opens send. Both stop
 * and the destructor swap the engine out, so whichever runs second gets null and release does
 * nothing.
 */
#include "avconduit/multichannel/multi_trans_engine.h"

#include "keelbase/log.h"

namespace RVMediaLibrary {

namespace {
constexpr char kTag[] = "MultiChannel";
}

MultiTransEngine::MultiTransEngine(ITransCallback* callback, const JoinChannelExConfig& config)
    : m_callback(callback), m_config(config) {
    RV::Log::log(kTag, RV::LOG_LEVEL_INFO, "MultiTransEngine initialized");
}

MultiTransEngine::~MultiTransEngine() {
    RV::Log::log(kTag, RV::LOG_LEVEL_INFO, "~MultiTransEngine");
    std::unique_ptr<RUDPEngineEx> engine;
    {
        std::lock_guard<std::mutex> lock(m_engineMutex);
        engine.swap(m_engine);
    }
    release(std::move(engine));
}

void MultiTransEngine::release(std::unique_ptr<RUDPEngineEx> engine) {
    if (!engine) return;
    engine->leaveChannel();
    engine.reset();
}

void MultiTransEngine::start() {
    // The exchange tests and sets in one step, so of two simultaneous starts only one builds an
    // engine. After stop clears the flag, start may run again.
    if (m_started.exchange(true)) {
        RV::Log::log(kTag, RV::LOG_LEVEL_INFO, "MultiTransEngine m_started");
        return;
    }
    RV::Log::log(kTag, RV::LOG_LEVEL_INFO, "MultiTransEngine start");
    RUDPConfig config{};
    // Borrowed pointer: the string belongs to the const m_config, which lives as long as this
    // object.
    config.serverText = m_config.transportText.c_str();
    config.transportId = m_config.transportId;
    config.version = 1;
    // Only mode 1 turns this on; mode 0 or 2, for example, gives 0.
    config.reliableMode = m_config.options.transportMode == 1 ? 1 : 0;
    config.flag = m_config.transportFlag;
    config.parameter = static_cast<uint32_t>(m_config.options.transportParameter);
    config.reserved = 0;
    auto engine = std::make_unique<RUDPEngineEx>(&config);
    // Both callbacks are registered before the join, so an early event has somewhere to go.
    engine->registerRudpCallback(&MultiTransEngine::transportCallback, this);
    engine->registerExtEventCallback(&MultiTransEngine::extEventCallback, this);
    // Filed before the join: the link-up may come before joinChannelEx returns.
    RUDPEngineEx* raw = engine.get();
    {
        std::lock_guard<std::mutex> lock(m_engineMutex);
        m_engine = std::move(engine);
    }
    // Called without the mutex, so a callback that sends while the join is still running can take
    // it.
    raw->joinChannelEx(m_config.uid, m_config.channelId.c_str());
}

bool MultiTransEngine::stop() {
    if (!m_started.load()) {
        RV::Log::log(kTag, RV::LOG_LEVEL_INFO, "MultiTransEngine !m_started");
        return false;
    }
    RV::Log::log(kTag, RV::LOG_LEVEL_INFO, "MultiTransEngine stop");
    m_started = false;
    std::unique_ptr<RUDPEngineEx> engine;
    {
        std::lock_guard<std::mutex> lock(m_engineMutex);
        engine.swap(m_engine);
    }
    release(std::move(engine));
    return true;
}

int MultiTransEngine::send(uint32_t, const void* data, int length) {
    if (!m_linkOk.load()) return 0;
    std::lock_guard<std::mutex> lock(m_engineMutex);
    // The link flag stays set after stop, so from then on it is this null check that makes send
    // return 0.
    if (!m_engine) return 0;
    return m_engine->send(static_cast<const char*>(data), length);
}

int MultiTransEngine::transportCallback(rudp_cb_type type, int64_t uid, std::string& channel, const char* data,
                                        int length, void* user) {
    auto* self = static_cast<MultiTransEngine*>(user);
    if (self == nullptr) return 0;
    // Set before forwarding, so the holder can already send while handling the link-up.
    if (type == RUDP_CB_LINK_OK) self->m_linkOk = true;
    if (self->m_callback) self->m_callback->onRudpEvent(type, uid, channel, data, length);
    return 0;
}

void MultiTransEngine::extEventCallback(int type, const char* data, unsigned length, int value, void* user) {
    auto* self = static_cast<MultiTransEngine*>(user);
    if (self == nullptr || self->m_callback == nullptr) return;
    self->m_callback->onExtEvent(type, data, length, value);
}

}  // namespace RVMediaLibrary

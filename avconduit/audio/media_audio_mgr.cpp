/*
 * Carries out numbered media events, device queries and link changes on an audio wrapper, and
 * hands the wrapper's captured and encoded audio to the audio processor and the transfer
 * processor. Starting and stopping are gated by stored switches (audio enabled, capture, send
 * mute, system mix), which startAll reads again whenever a link comes up. The configuration is an
 * immutable object that is replaced whole, so a reader keeps a consistent snapshot. m_lock orders
 * the start and stop steps; the wrapper's callbacks use only the small config, encode and dump
 * locks, so they never wait for such a step.
 */
#include "avconduit/audio/media_audio_mgr.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "avconduit/common/media_clock.h"
#include "avconduit/interfaces/processor_interfaces.h"
#include "avconduit/interfaces/trans_mgr_interfaces.h"
#include "avconduit/records/receive_records.h"
#include "keelbase/log.h"

namespace RVMediaLibrary {

namespace {

const char kTag[] = "RV_MEDIA";
const char kEventFunc[] = "RVMediaLibrary::MediaAudioMgr::HandleMediaEvent";
const char kQueryFunc[] = "RVMediaLibrary::MediaAudioMgr::HandleAudioMediaGetEvent";

// The stated length is cut to what the payload holds, and a negative one counts as zero: 40 stated
// for a 12-byte payload decodes 12 bytes. A false result means the record must not be used.
template <class Record>
bool decode(Record& record, const std::string& payload, int length, const char* func, int type) {
    size_t n = length > 0 ? static_cast<size_t>(length) : 0;
    if (n > payload.size()) n = payload.size();
    return unmarshalPayload(record, payload.data(), n, func, static_cast<uint32_t>(type));
}

// The dumps keep their fixed names in the working folder, but a link planted
// there never redirects them, and only the user can read the sound.
int openDump(const char* name) {
    // The mode given to open applies only when the file is created, so the fchmod below is what
    // narrows a file left from an earlier run. O_TRUNC discards that run's sound.
    const int fd = ::open(name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        RV::Log::log(kTag, RV::LOG_LEVEL_ERROR, "MediaAudioMgr saveCallbackFile open %s failed: %d", name,
                     errno);
        return -1;
    }
    ::fchmod(fd, 0600);
    return fd;
}

}  // namespace

// These definitions are needed before C++17, because passing the arrays to openDump takes their
// address.
constexpr char MediaAudioMgr::kDumpBefore[];
constexpr char MediaAudioMgr::kDumpAfter[];

// Starts from the AudioConfig defaults, which an unlisted profile keeps unchanged. A preset is a
// complete configuration, so applying one also puts captureParam back to its default, unlike event
// 1008.
AudioConfig MediaAudioMgr::presetFor(uint32_t profile) {
    AudioConfig c;
    switch (profile) {
        case 0: c.bitrate = 80000; break;
        case 3:
            c.channels = 2;
            c.bitrate = 80000;
            break;
        case 6:
            c.callbackDecodeData = true;
            c.renderAudioData = false;
            c.directDecode = true;
            c.channels = 2;
            c.bitrate = 80000;
            break;
        case 7:
            c.callbackDecodeData = false;
            c.renderAudioData = false;
            c.directDecode = false;
            c.channels = 2;
            c.bitrate = 80000;
            break;
        default: break;
    }
    return c;
}

// Both processors are borrowed: either may be null, and the destructor does not free them. The
// wrapper is created before the monitor is registered, so a link change that arrives at once finds
// it in place.
MediaAudioMgr::MediaAudioMgr(ITransProcessor* transfer, IAudioProcessor* audio, WrapperFactory factory)
    : m_TransProcessor(transfer), m_audioProcessor(audio) {
    RV::Log::log(kTag, RV::LOG_LEVEL_INFO, "create MediaAudioMgr %p", static_cast<void*>(this));
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (factory) {
            m_wrapper = factory();
        } else {
            m_wrapper.reset(new RVAudioEngine::RVAudioWrapper());
        }
    }
    // Outside m_lock: AppProxy calls its listeners with its own lock held.
    AppProxy::instance().AddTransStatusMonitor(this);
}

MediaAudioMgr::~MediaAudioMgr() {
    // First, and outside m_lock: once this returns no link change reaches us,
    // and a link change running now (which holds AppProxy's lock and may wait
    // for m_lock) has finished.
    AppProxy::instance().RemoveTransStatusMonitor(this);
    std::unique_ptr<RVAudioEngine::IAudioWrapper> wrapper;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        RV::Log::log(kTag, RV::LOG_LEVEL_INFO, "~MediaAudioMgr");
        // Taken out under the lock but destroyed after it is released, since its destructor waits
        // for callbacks and should not keep m_lock busy meanwhile.
        wrapper = std::move(m_wrapper);
    }
    // The wrapper's destructor waits for its capture callbacks, which use the
    // leaf locks below; it runs before they go.
    wrapper.reset();
    {
        std::lock_guard<std::mutex> lock(m_encodedLock);
        m_encoded.reset();
    }
    {
        std::lock_guard<std::mutex> lock(m_configLock);
        m_config.reset();
    }
    RV::Log::log(kTag, RV::LOG_LEVEL_INFO, "MediaAudioMgr saveCallbackFile %d", 0);
    {
        std::lock_guard<std::mutex> lock(m_dumpLock);
        m_dumpOn = false;
        if (m_BeforeCallback >= 0) ::close(m_BeforeCallback);
        if (m_AfterCallback >= 0) ::close(m_AfterCallback);
        m_BeforeCallback = m_AfterCallback = -1;
    }
    RV::Log::log(kTag, RV::LOG_LEVEL_INFO, "~MediaAudioMgr end");
}

// The caller shares ownership, so the snapshot outlives a replaceConfig on another thread. It can
// be null, which callers have to check.
std::shared_ptr<const AudioConfig> MediaAudioMgr::config() const {
    std::lock_guard<std::mutex> lock(m_configLock);
    return m_config;
}

// Callers hold m_lock, which makes a read followed by a replace one step, as in event 1008. The
// order is m_lock first, then m_configLock.
void MediaAudioMgr::replaceConfig(const AudioConfig& config) {
    auto fresh = std::make_shared<const AudioConfig>(config);
    std::lock_guard<std::mutex> lock(m_configLock);
    m_config = std::move(fresh);
}

// ---- internal steps ----

bool MediaAudioMgr::startCapture() {
    // True here means only that the request was accepted: audio switched off, capture disabled, or
    // a lacking wrapper or configuration also give true with no device started.
    if (!m_enableAudio.load()) {
        RV::Log::log(kTag, RV::LOG_LEVEL_INFO, "startCapture m_enableAudio false");
        return true;
    }
    std::lock_guard<std::mutex> lock(m_lock);
    if (!m_captureEnabled || !m_wrapper) return true;
    auto cfg = config();
    if (!cfg) return true;
    RVAudioEngine::AudioDevicePtr current = m_wrapper->getCurrentDevices(RVAudioEngine::kCaptureDevice);
    // With no current capture device, index 0 is used.
    const int index = current ? current->index : 0;
    m_wrapper->initCapture(this, static_cast<int>(cfg->sampleRate), static_cast<int>(cfg->frameSize),
                           index, static_cast<int>(cfg->channels), static_cast<int>(cfg->captureParam));
    m_wrapper->startCapture();
    return true;
}

bool MediaAudioMgr::stopCaptureStep() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_wrapper ? m_wrapper->stopCapture() : false;
}

bool MediaAudioMgr::startEncoder() {
    if (!m_enableAudio.load()) {
        RV::Log::log(kTag, RV::LOG_LEVEL_INFO, "startEncoder m_enableAudio false");
        return true;
    }
    std::lock_guard<std::mutex> lock(m_lock);
    // The mute switch is read under m_lock. Event 1112 stores it before stopEncodeStep takes the
    // lock, so a start that crosses a mute either sees the mute or is stopped right after it.
    if (m_sendMuted.load() || !m_wrapper) return false;
    auto cfg = config();
    if (!cfg) return false;
    return m_wrapper->startEncode(this, static_cast<int>(cfg->sampleRate), static_cast<int>(cfg->channels),
                                  static_cast<int>(cfg->bitrate), static_cast<int>(cfg->codecType));
}

bool MediaAudioMgr::stopEncodeStep() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_wrapper ? m_wrapper->stopEncode() : false;
}

bool MediaAudioMgr::stopRenderStep() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_wrapper ? m_wrapper->stopRender() : false;
}

bool MediaAudioMgr::enableSubMix(bool on) {
    if (!m_enableAudio.load()) {
        RV::Log::log(kTag, RV::LOG_LEVEL_INFO, "enableSubMix enable %d, isConnected %d", on ? 1 : 0,
                     AppProxy::instance().isConnected() ? 1 : 0);
        RV::Log::log(kTag, RV::LOG_LEVEL_INFO, "enableSubMix m_enableAudio false");
        return true;
    }
    // Stored before it is applied, so a choice made while no link is up is not lost: applySubMix
    // returns false then, and startAll applies it when a link appears.
    m_submixEnabled.store(on);
    return applySubMix();
}

// The choice is read under m_lock, where it is applied: a link-up replaying
// it on the link's thread and the user's switch on the caller's thread may
// cross, and the device must end in the choice stored last. Replaying a value
// read before the lock let a link-up turn the system mix off again right
// after the user had turned it on.
bool MediaAudioMgr::applySubMix() {
    // Asked before m_lock is taken. A link change holds AppProxy's lock and may wait for m_lock,
    // so a call into AppProxy from under m_lock would risk the opposite order.
    const bool connected = AppProxy::instance().isConnected();
    std::lock_guard<std::mutex> lock(m_lock);
    const bool on = m_submixEnabled.load();
    RV::Log::log(kTag, RV::LOG_LEVEL_INFO, "enableSubMix enable %d, isConnected %d", on ? 1 : 0,
                 connected ? 1 : 0);
    if (!m_wrapper) return false;
    // Only switching on needs a link; switching off goes through to the wrapper at any time.
    if (on && !connected) return false;
    return m_wrapper->enableSubmix(on);
}

void MediaAudioMgr::enableAudioVolumeIndication() {
    if (!m_enableAudio.load()) {
        RV::Log::log(kTag, RV::LOG_LEVEL_INFO, "enableAudioVolumeIndication m_enableAudio false");
        return;
    }
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_wrapper) {
        m_wrapper->enableAudioVolumeIndication(static_cast<int>(m_indication.interval),
                                               static_cast<int>(m_indication.smoothing),
                                               m_indication.flag);
    }
}

// Brings the wrapper in line with the stored switches, stopping what is switched off as well as
// starting what is on. It may run repeatedly, once for each link change. Rendering is not started
// here; event 1002 and the start of a mix do that.
void MediaAudioMgr::startAll() {
    if (AppProxy::instance().connectedCount() <= 0 || !m_enableAudio.load()) return;
    bool captureEnabled;
    {
        // The flag is copied and the lock released because startCapture and stopCaptureStep take
        // m_lock themselves, and a std::mutex cannot be locked twice by one thread.
        std::lock_guard<std::mutex> lock(m_lock);
        captureEnabled = m_captureEnabled;
    }
    if (captureEnabled) {
        startCapture();
    } else {
        stopCaptureStep();
    }
    if (m_sendMuted.load()) {
        stopEncodeStep();
    } else {
        startEncoder();
    }
    applySubMix();
    enableAudioVolumeIndication();
    // Zero means not yet known, so the next encoded frame fetches a fresh base time.
    m_baseTime.store(0);
}

// The capture, encode and render steps run without checking m_enableAudio, because event 1012
// clears that switch before calling this and the devices must still stop.
void MediaAudioMgr::stopAll() {
    stopCaptureStep();
    RV::Log::log(kTag, RV::LOG_LEVEL_INFO, "enableSubMix enable %d, isConnected %d", 0,
                 AppProxy::instance().isConnected() ? 1 : 0);
    if (m_enableAudio.load()) {
        // The stored choice is cleared too, otherwise the next startAll would turn the system mix
        // on again.
        m_submixEnabled.store(false);
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_wrapper) m_wrapper->enableSubmix(false);
    } else {
        RV::Log::log(kTag, RV::LOG_LEVEL_INFO, "enableSubMix m_enableAudio false");
    }
    stopEncodeStep();
    stopRenderStep();
}

// Called with m_lock released, since it calls out to the transfer processor. Both calls use one
// snapshot, so the player flags and the configuration match even if another profile arrives
// meanwhile.
void MediaAudioMgr::sendAudioPlayEvent() {
    auto cfg = config();
    RV::Log::log(kTag, RV::LOG_LEVEL_INFO, "sendAudioPlayEvent m_TransProcessor %p, m_config %p",
                 static_cast<void*>(m_TransProcessor), static_cast<const void*>(cfg.get()));
    if (!m_TransProcessor || !cfg) return;
    AudioPlayerEvent event;
    event.callbackDecodeData = cfg->callbackDecodeData;
    event.renderAudioData = cfg->renderAudioData;
    event.directDecode = cfg->directDecode;
    m_TransProcessor->handleAudioPlayerEvent(event);
    m_TransProcessor->updateAudioConfig(*cfg);
}

// Switching on while a dump is open keeps writing to it without truncating. Switching off and on
// again starts both files from empty. Each file is optional: if one fails to open, its descriptor
// stays -1 and the other is still written.
void MediaAudioMgr::saveCallbackFile(bool on) {
    RV::Log::log(kTag, RV::LOG_LEVEL_INFO, "MediaAudioMgr saveCallbackFile %d", on ? 1 : 0);
    std::lock_guard<std::mutex> lock(m_dumpLock);
    m_dumpOn = on;
    if (on) {
        if (m_BeforeCallback >= 0 || m_AfterCallback >= 0) {
            RV::Log::log(kTag, RV::LOG_LEVEL_INFO,
                         "MediaAudioMgr saveCallbackFile m_BeforeCallback != nullptr || m_AfterCallback != nullptr");
            return;
        }
        m_BeforeCallback = openDump(kDumpBefore);
        m_AfterCallback = openDump(kDumpAfter);
        return;
    }
    if (m_BeforeCallback >= 0) ::close(m_BeforeCallback);
    if (m_AfterCallback >= 0) ::close(m_AfterCallback);
    m_BeforeCallback = m_AfterCallback = -1;
}

// Continues after short writes and interrupted calls, and gives up on any other error, dropping
// the rest of the block. Callers hold m_dumpLock, so the descriptor cannot be closed during the
// loop.
void MediaAudioMgr::appendDump(int fd, const void* pcm, size_t bytes) {
    const char* p = static_cast<const char*>(pcm);
    while (bytes > 0) {
        const ssize_t n = ::write(fd, p, bytes);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        p += n;
        bytes -= static_cast<size_t>(n);
    }
}

// ---- controller ----

void MediaAudioMgr::updateTransStatus(bool isConnected) {
    RV::Log::log("AudioEngine", RV::LOG_LEVEL_INFO, "MediaAudioMgr: updateTransStatus isConnected %d",
                 isConnected ? 1 : 0);
    // Cleared here as well as in startAll, which returns before its own clearing when audio is off
    // or nothing is connected.
    m_baseTime.store(0);
    if (isConnected) {
        startAll();
    } else {
        stopAll();
    }
}

// Rebuilds the configuration from the stored profile, so values set through event 1008 are
// replaced by the preset.
void MediaAudioMgr::applyAudioProfile() {
    uint32_t profile;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        profile = m_profile;
        replaceConfig(presetFor(profile));
    }
    sendAudioPlayEvent();
}

void MediaAudioMgr::stopAudio() { stopAll(); }

void MediaAudioMgr::adjustEncodeBitrate(int bitsPerSecond) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_wrapper) m_wrapper->adjustEncodeBitrate(bitsPerSecond);
}

void MediaAudioMgr::initAudioJNIEnv(void* context, bool flag) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_wrapper) m_wrapper->initAudioJNIEnv(context, flag);
}

void MediaAudioMgr::notifyTransStatus(bool, int connectedCount) {
    // The count decides, not the flag: when one of two links drops, the count is still 1 and audio
    // keeps running.
    if (connectedCount > 0) {
        startAll();
    } else {
        stopAll();
    }
}

int MediaAudioMgr::handleMixingAction(const AudioMixingEvent& event) {
    RV::Log::log(kTag, RV::LOG_LEVEL_INFO, "handleMixingAction %d, %s", static_cast<int>(event.action),
                 event.filePath.c_str());
    if (!m_wrapper) return 0;
    switch (event.action) {
        case 0:
            if (m_enableAudio.load()) {
                // Starting a mix also starts rendering, even if event 1002 never asked for it.
                // Action 1 ends the mix without a matching stopRender call here.
                m_wrapper->startRender();
                m_wrapper->startAudioMixing(event.filePath, event.loop, static_cast<int>(event.startParam),
                                            event.position);
            } else {
                RV::Log::log(kTag, RV::LOG_LEVEL_INFO, "startAudioMixing m_enableAudio false");
            }
            break;
        case 1: m_wrapper->stopAudioMixing(); break;
        case 2:
        case 3: m_wrapper->pauseAudioMixing(); break;
        case 4: m_wrapper->setAudioMixingPosition(static_cast<int>(event.position)); break;
        default: break;
    }
    return 0;
}

// A payload that does not decode gives 0, and so does an unknown type. Several events also return
// 0 after doing their work, so 0 alone does not tell failure from success. Events 1001 to 1003
// answer 1 or 0 for the step they ran.
int MediaAudioMgr::HandleMediaEvent(int type, std::string& payload, int length) {
    switch (type) {
        case 1001: {
            // Checked before decoding, so without a configuration even a request to stop capture
            // gets -1.
            if (!config()) return -1;
            AudioEnableEvent e;
            if (!decode(e, payload, length, kEventFunc, type)) return 0;
            if (e.enable) return startCapture() ? 1 : 0;
            return stopCaptureStep() ? 1 : 0;
        }
        case 1002: {
            AudioEnableEvent e;
            if (!decode(e, payload, length, kEventFunc, type)) return 0;
            // Stopping is allowed while audio is switched off; only the start below is gated, and
            // it then reports 1 without rendering.
            if (!e.enable) return stopRenderStep() ? 1 : 0;
            if (!m_enableAudio.load()) {
                RV::Log::log(kTag, RV::LOG_LEVEL_INFO, "startRender m_enableAudio false");
                return 1;
            }
            std::lock_guard<std::mutex> lock(m_lock);
            return m_wrapper && m_wrapper->startRender() ? 1 : 0;
        }
        case 1003: {
            AudioEnableEvent e;
            if (!decode(e, payload, length, kEventFunc, type)) return 0;
            return (e.enable ? startEncoder() : stopEncodeStep()) ? 1 : 0;
        }
        case 1004: {
            AudioVolumeIndicationEvent e;
            if (!decode(e, payload, length, kEventFunc, type)) return 0;
            {
                // The inner block ends before enableAudioVolumeIndication, which locks m_lock
                // itself. The settings stay stored, so startAll can apply them later if audio is
                // off now.
                std::lock_guard<std::mutex> lock(m_lock);
                m_indication = e;
            }
            enableAudioVolumeIndication();
            return 0;
        }
        case 1005: {
            AudioEnableEvent e;
            if (!decode(e, payload, length, kEventFunc, type)) return 0;
            enableSubMix(e.enable);
            return 0;
        }
        case 1006:
        case 1013: {
            AudioAdjustEvent e;
            if (!decode(e, payload, length, kEventFunc, type)) return 0;
            std::lock_guard<std::mutex> lock(m_lock);
            if (m_wrapper) {
                // The value is a percentage: 150 becomes a factor of 1.5.
                const float scale = static_cast<float>(e.value) / 100.0f;
                if (type == 1006) {
                    m_wrapper->adjustMicVolume(scale);
                } else {
                    m_wrapper->adjustSubMixVolume(scale);
                }
            }
            return 0;
        }
        case 1007: {
            AudioAdjustEvent e;
            if (!decode(e, payload, length, kEventFunc, type)) return 0;
            // Goes to the wrapper only. The stored configuration keeps its bitrate, and the next
            // startEncoder uses that one.
            adjustEncodeBitrate(static_cast<int>(e.value));
            return 0;
        }
        case 1008: {
            AudioConfig decoded;
            if (!decode(decoded, payload, length, kEventFunc, type)) return 0;
            // Held from reading the old configuration to storing the new one, so a profile change
            // cannot slip in between. captureParam is carried over from the old one, not taken
            // from the payload. The new values reach the devices at the next startCapture or
            // startEncoder.
            std::lock_guard<std::mutex> lock(m_lock);
            auto old = config();
            if (old) decoded.captureParam = old->captureParam;
            replaceConfig(decoded);
            return 0;
        }
        case 1011: {
            AudioProfileEvent e;
            if (!decode(e, payload, length, kEventFunc, type)) return 0;
            {
                // Profile and configuration change together under the lock, which is released
                // before sendAudioPlayEvent calls out.
                std::lock_guard<std::mutex> lock(m_lock);
                m_profile = e.profile;
                m_scenario = e.scenario;
                replaceConfig(presetFor(e.profile));
            }
            sendAudioPlayEvent();
            return 0;
        }
        case 1012: {
            AudioEnableEvent e;
            if (!decode(e, payload, length, kEventFunc, type)) return 0;
            // Stored first: startAll and the steps under it return early while it is false, and
            // when switching off, new starts are refused while stopAll is running.
            m_enableAudio.store(e.enable);
            if (e.enable) {
                startAll();
            } else {
                stopAll();
            }
            return 1;
        }
        case 1014: {
            AudioEnableEvent e;
            if (!decode(e, payload, length, kEventFunc, type)) return 0;
            std::lock_guard<std::mutex> lock(m_lock);
            if (m_wrapper) m_wrapper->setVoipAudio(e.enable);
            return 0;
        }
        case 1106: {
            SetDeviceInfoEvent e;
            if (!decode(e, payload, length, kEventFunc, type)) return 0;
            if (!m_wrapper) return -1;
            return m_wrapper->setCurrentDevices(static_cast<int>(e.kind), e.device.device,
                                                static_cast<int>(e.device.index));
        }
        case 1107: {
            MuteDeviceEvent e;
            if (!decode(e, payload, length, kEventFunc, type)) return 0;
            if (!m_wrapper) return -1;
            return m_wrapper->muteDevice(static_cast<int>(e.kind), e.mute);
        }
        case 1110: {
            AudioAdjustEvent e;
            if (!decode(e, payload, length, kEventFunc, type)) return 0;
            if (!m_wrapper) return 0;
            // Passed on unscaled, unlike events 1006 and 1013: 80 arrives as 80.0, not 0.8.
            return m_wrapper->setDeviceVolume(static_cast<int>(e.kind), static_cast<float>(e.value));
        }
        case 1112: {
            AudioEnableEvent e;
            if (!decode(e, payload, length, kEventFunc, type)) return 0;
            // Has to be stored before either call, because startEncoder refuses to start while it
            // is set.
            m_sendMuted.store(e.enable);
            if (e.enable) {
                stopEncodeStep();
            } else {
                startEncoder();
            }
            return 0;
        }
        case 1200: {
            AudioMixingEvent e;
            if (!decode(e, payload, length, kEventFunc, type)) return 0;
            return handleMixingAction(e);
        }
        case 1950: {
            AudioEnableEvent e;
            if (!decode(e, payload, length, kEventFunc, type)) return 0;
            saveCallbackFile(e.enable);
            return 0;
        }
        default:
            RV::Log::log(kTag, RV::LOG_LEVEL_INFO,
                         "MediaAudioMgr HandleMediaEvent no method to handler type = %d", type);
            return 0;
    }
}

// Builds the reply in m_reply and returns a pointer into it. The next query resizes the same
// buffer, and m_replyLock covers only the building, so the caller must copy the bytes before
// another query is made.
char* MediaAudioMgr::HandleAudioMediaGetEvent(int type, char* data, int length, int* outLength) {
    std::lock_guard<std::mutex> lock(m_replyLock);
    m_reply.resize(0);
    if (outLength) *outLength = 0;
    std::string payload;
    if (data && length > 0) payload.assign(data, static_cast<size_t>(length));
    Pack pack(m_reply);
    // Packs one device as the reply. A null entry writes nothing and returns false, which ends in
    // a null answer below.
    auto device = [&](RVAudioEngine::AudioDevicePtr entry) -> bool {
        if (!entry) return false;
        AudioDevice reply;
        reply.device = entry->name;
        reply.index = static_cast<uint32_t>(entry->index);
        reply.marshal(pack);
        return true;
    };
    bool ok = false;
    switch (type) {
        case 1101: {
            EnumerateAudioDevicesEvent query;
            if (!decode(query, payload, length, kQueryFunc, type) || !m_wrapper) return nullptr;
            auto devices = m_wrapper->getDevices(static_cast<int>(query.kind));
            RV::Log::log(kTag, RV::LOG_LEVEL_INFO, "deivcesInfos %d", static_cast<int>(devices.size()));
            AudioDevicesEvent reply;
            for (const auto& d : devices) {
                // Empty entries are skipped, so the reply can hold fewer devices than the count
                // logged above. An empty list is still a valid reply, not a null one.
                if (!d) continue;
                RV::Log::log(kTag, RV::LOG_LEVEL_INFO, "deivcesInfos audioDevice %d, %s", d->index,
                             d->name.c_str());
                AudioDevice entry;
                entry.device = d->name;
                entry.index = static_cast<uint32_t>(d->index);
                reply.devices.push_back(entry);
            }
            for (const auto& entry : reply.devices) {
                RV::Log::log(kTag, RV::LOG_LEVEL_INFO, "deivcesInfos audioDevice1 %d, %s",
                             static_cast<int>(entry.index), entry.device.c_str());
            }
            reply.marshal(pack);
            ok = true;
            break;
        }
        // From here to 1109 the query type alone selects the device, and any payload is ignored.
        // The check on m_wrapper comes first so that a lacking wrapper gives null.
        case 1102: ok = m_wrapper && device(m_wrapper->getCurrentDevices(2)); break;
        case 1103: ok = m_wrapper && device(m_wrapper->getDefaultDevice(1)); break;
        case 1104: ok = m_wrapper && device(m_wrapper->getCurrentDevices(1)); break;
        case 1105: ok = m_wrapper && device(m_wrapper->getCurrentDevices(0)); break;
        case 1109: ok = m_wrapper && device(m_wrapper->getDefaultDevice(0)); break;
        case 1108: {
            MuteDeviceEvent query;
            if (!decode(query, payload, length, kQueryFunc, type) || !m_wrapper) return nullptr;
            MuteDeviceEvent reply;
            reply.kind = 0;
            reply.mute = m_wrapper->isDeviceMute(static_cast<int>(query.kind));
            reply.marshal(pack);
            ok = true;
            break;
        }
        case 1111: {
            AudioAdjustEvent query;
            if (!decode(query, payload, length, kQueryFunc, type) || !m_wrapper) return nullptr;
            // Starts at zero so the reply is defined even if the call does not set it.
            int volume = 0;
            m_wrapper->getDeviceVolume(static_cast<int>(query.kind), volume);
            AudioAdjustEvent reply;
            reply.kind = query.kind;
            reply.value = static_cast<uint32_t>(volume);
            reply.marshal(pack);
            ok = true;
            break;
        }
        default: return nullptr;
    }
    // A reply that failed to pack is dropped whole; outLength is still zero from the start.
    if (!ok || pack.error()) return nullptr;
    if (outLength) *outLength = static_cast<int>(m_reply.size());
    return m_reply.data();
}

// ---- callbacks from the audio library ----

bool MediaAudioMgr::onCaptureData(void* pcm, int a, int b, int c, int d) {
    return m_audioProcessor && m_audioProcessor->onCaptureData(pcm, a, b, c, d) != 0;
}

bool MediaAudioMgr::onCaptureMicData(void* pcm, int a, int b, int c, int d) {
    if (!m_audioProcessor) return false;
    // Widened to size_t before multiplying so that large values do not overflow int; a = 480 and b
    // = 2 give 1920 bytes. Zero or negative values give an empty dump block, while the processor
    // is still called.
    const size_t bytes = a > 0 && b > 0 ? 2 * static_cast<size_t>(a) * static_cast<size_t>(b) : 0;
    {
        std::lock_guard<std::mutex> lock(m_dumpLock);
        if (m_dumpOn && m_BeforeCallback >= 0 && pcm) appendDump(m_BeforeCallback, pcm, bytes);
    }
    // Runs with m_dumpLock released, so a slow processor does not hold up saveCallbackFile. The
    // dump may be switched off meanwhile, which is why flag and descriptor are checked again. The
    // second file gets the same buffer as the processor left it.
    const int answer = m_audioProcessor->onCaptureMicData(pcm, a, b, c, d);
    {
        std::lock_guard<std::mutex> lock(m_dumpLock);
        if (m_dumpOn && m_AfterCallback >= 0 && pcm) appendDump(m_AfterCallback, pcm, bytes);
    }
    return answer != 0;
}

bool MediaAudioMgr::onCaptureSubMixData(void* pcm, int a, int b, int c, int d) {
    return m_audioProcessor && m_audioProcessor->onCaptureSubMixData(pcm, a, b, c, d) != 0;
}

void MediaAudioMgr::onCaptureError(int error) {
    if (m_audioProcessor) m_audioProcessor->onCaptureError(error);
}

void MediaAudioMgr::onCaptureVolume(int volume) {
    if (m_audioProcessor) m_audioProcessor->onCaptureVolume(volume);
}

void MediaAudioMgr::onEncodeError(int error) {
    if (m_audioProcessor) m_audioProcessor->onEncodeError(error);
}

void MediaAudioMgr::onEncodedFrame(const uint8_t* data, int length, uint64_t timestamp,
                                   uint8_t isHeader) {
    // A snapshot: a configuration replaced meanwhile stays alive for this call.
    auto cfg = config();
    if (!cfg) return;
    if (m_audioProcessor) {
        // Gets the timestamp as it came, not relative to the base time. It runs before the payload
        // is copied below, so a change it makes in the buffer also reaches the transfer processor.
        m_audioProcessor->onEncodedData(const_cast<uint8_t*>(data), length, timestamp,
                                        static_cast<int>(cfg->sampleRate), static_cast<int>(cfg->channels),
                                        isHeader != 0, static_cast<int>(cfg->codecType));
    }
    if (!m_TransProcessor) return;
    MIEPushEncodedAudioData copy;
    {
        std::lock_guard<std::mutex> lock(m_encodedLock);
        if (!m_encoded) m_encoded.reset(new MIEPushEncodedAudioData());
        // Fetched at the first frame after a reset to zero and kept until the next one. If the
        // answer is itself zero, the next frame asks again.
        if (m_baseTime.load() == 0) m_baseTime.store(AppProxy::instance().getMediaBaseTime());
        const uint64_t base = m_baseTime.load();
        const uint64_t ts = timestamp ? timestamp : MediaClock::wallMs();
        // A timestamp of 5000 with base 4200 becomes 800. One before the base becomes 0, where the
        // unsigned subtraction would wrap to a huge value. A frame without a timestamp uses the
        // wall clock.
        m_encoded->timestamp = ts > base ? ts - base : 0;
        m_encoded->isHeader = isHeader;
        m_encoded->codecType = cfg->codecType;
        m_encoded->payload.assign(reinterpret_cast<const char*>(data), length > 0 ? length : 0);
        // Copied so that the push below runs with m_encodedLock released; the reused record may
        // already be refilled by another frame by then.
        copy = *m_encoded;
    }
    m_TransProcessor->pushEncodedAudioData(copy);
}

}  // namespace RVMediaLibrary

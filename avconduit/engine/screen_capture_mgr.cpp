/*
 * Keeps one optional capture backend and sits between it and the engine. Control flows down:
 * decoded events set the backend's atomic flag and gains, and without a backend they have no
 * effect. Media flows up: the capture callbacks pass their arguments unchanged to the audio or
 * video processor, which this class uses but does not delete. Starting only stores parameters, so
 * a backend has to come through attachBackend, and stopping discards it.
 */
#include "avconduit/engine/screen_capture_mgr.h"

#include <algorithm>

#include "avconduit/interfaces/processor_interfaces.h"
#include "avconduit/records/media_config_records.h"
#include "keelbase/log.h"

namespace RVMediaLibrary {

namespace {

constexpr const char* kTag = "SREEN_CP";
constexpr const char* kHandleFunc = "RVMediaLibrary::ScreenCaptureMgr::HandleMediaEvent";

enum : int {
    kEventSubMixEnable = 1005,
    kEventMicVolume = 1006,
    kEventSubMixVolume = 1013,
};

// Volume is a percentage: 100 gives 1.0, 150 gives 1.5, and 400 or more stays at kMaxGain.
float gainOf(uint32_t volume) { return std::min(static_cast<float>(volume) / 100.0f, ScreenCaptureMgr::kMaxGain); }

// The sign is checked before the cast, since a length of -1 would become a huge size_t and pass
// for a valid size.
bool readPayload(Marshallable& record, const char* data, int length, int type) {
    if (length < 0) {
        logUnmarshalError(kHandleFunc, static_cast<uint32_t>(type));
        return false;
    }
    return unmarshalPayload(record, data, static_cast<size_t>(length), kHandleFunc, static_cast<uint32_t>(type));
}

}  // namespace

ScreenCaptureMgr::ScreenCaptureMgr(IAudioProcessor* audioProcessor, IVideoProcessor* videoProcessor)
    : m_audioProcessor(audioProcessor), m_videoProcessor(videoProcessor) {
    RV::Log::log(kTag, RV::LOG_LEVEL_INFO, "ScreenCaptureMgr initialized");
}

ScreenCaptureMgr::~ScreenCaptureMgr() {
    // The backend goes first, while the processor pointers that its callbacks forward through are
    // still set.
    if (m_backend) {
        m_backend->stop();
        m_backend.reset();
    }
    m_audioProcessor = nullptr;
    m_videoProcessor = nullptr;
    RV::Log::log(kTag, RV::LOG_LEVEL_INFO, "~ScreenCaptureMgr destroyed");
}

void ScreenCaptureMgr::startScreenCapture(int p1, int p2, int p3, int p4, int p5, int p6) {
    const int params[6] = {p1, p2, p3, p4, p5, p6};
    std::copy(params, params + 6, m_params);
    RV::Log::log(kTag, RV::LOG_LEVEL_INFO, "startScreenCapture %d %d %d %d %d", p1, p2, p3, p4, p5);
}

void ScreenCaptureMgr::stopScreenCapture() {
    RV::Log::log(kTag, RV::LOG_LEVEL_INFO, "stopScreenCapture");
    // A second stop finds no backend and does nothing. The stored parameters survive, but
    // capturing again needs a newly attached backend.
    if (m_backend) {
        m_backend->stop();
        m_backend.reset();
    }
}

// Payloads are decoded even without a backend, but their values are not kept: one attached later
// starts from its own flag and gains.
int ScreenCaptureMgr::HandleMediaEvent(int type, const char* data, int length) {
    RV::Log::log(kTag, RV::LOG_LEVEL_INFO, "ScreenCaptureMgr HandleMediaEvent event_type: %d", type);
    switch (type) {
        case kEventSubMixEnable: {
            AudioEnableEvent event;
            if (!readPayload(event, data, length, type)) return 0;
            if (m_backend) m_backend->captureSubMix.store(event.enable);
            break;
        }
        case kEventMicVolume:
        case kEventSubMixVolume: {
            AudioAdjustEvent event;
            if (!readPayload(event, data, length, type)) return 0;
            if (m_backend) {
                // Bound by reference because an atomic cannot be copied; the store must reach the
                // backend's own member.
                auto& gain = type == kEventMicVolume ? m_backend->micGain : m_backend->subMixGain;
                gain.store(gainOf(event.value));
            }
            break;
        }
        default:
            break;
    }
    return 0;
}

bool ScreenCaptureMgr::onCaptureData(void* pcm, int a, int b, int c, int d) {
    // A missing processor yields false, as does a processor result of 0.
    return m_audioProcessor && m_audioProcessor->onCaptureData(pcm, a, b, c, d) != 0;
}

bool ScreenCaptureMgr::onCaptureMicData(void* pcm, int a, int b, int c, int d) {
    return m_audioProcessor && m_audioProcessor->onCaptureMicData(pcm, a, b, c, d) != 0;
}

bool ScreenCaptureMgr::onCaptureSubMixData(void* pcm, int a, int b, int c, int d) {
    return m_audioProcessor && m_audioProcessor->onCaptureSubMixData(pcm, a, b, c, d) != 0;
}

void ScreenCaptureMgr::onScreenCaptureVideo(unsigned char* data, int a, int b, int c, int d) {
    if (m_videoProcessor) m_videoProcessor->onScreenCaptureVideo(data, a, b, c, d);
}

void ScreenCaptureMgr::attachBackend(std::unique_ptr<IScreenCaptureBackend> backend) {
    // Assigning the pointer deletes the old backend, so it is stopped beforehand. Passing null
    // just detaches.
    if (m_backend) m_backend->stop();
    m_backend = std::move(backend);
}

}  // namespace RVMediaLibrary

// The media paths of the transfer manager: encoded frames pushed by the
// application (or by the encoders) go to the pull stream's send path.
#include <utility>

#include "avconduit/interfaces/processor_interfaces.h"
#include "avconduit/manager/av_trans_mgr.h"
#include "avconduit/records/encoded_frame_records.h"
#include "avconduit/records/media_config_records.h"
#include "avconduit/transport/media_pull_stream.h"
#include "keelbase/log.h"

namespace RVMediaLibrary {

int AVTransMgr::pushEncodedVideoData(MIEPushEncodedVideoData frame) {
    if (!m_pullStream || !m_linkReady.load()) return 0;
    return m_pullStream->pushEncodedVideoData(std::move(frame));
}

int AVTransMgr::pushEncodedH264Data(const uint8_t* data, int length) {
    if (!m_pullStream || !m_linkReady.load()) return 0;
    return m_pullStream->pushEncodedH264Data(data, length);
}

int AVTransMgr::pushEncodedData(int width, int height, int frameType, int timestamp, int encodeType,
                                const uint8_t* data, int length, const std::map<uint64_t, uint64_t>& extras) {
    // The caller's pointer and length come straight through the C interface.
    if (length < 0 || (!data && length > 0)) {
        RV::Log::log("RV_MEDIA", RV::LOG_LEVEL_WARN, "pushEncodedData: %d bytes at %p refused", length,
                     static_cast<const void*>(data));
        return 0;
    }
    MIEPushEncodedVideoData frame;
    frame.frameType = static_cast<uint32_t>(frameType);
    frame.encodeType = static_cast<uint32_t>(encodeType);
    frame.pts = static_cast<uint32_t>(timestamp);
    frame.dts = frame.pts;
    frame.extra64 = 0;
    frame.width = static_cast<uint32_t>(width);
    frame.height = static_cast<uint32_t>(height);
    frame.stamps = extras;
    if (length > 0) frame.payload.assign(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
    // Not gated on the link: the sender that pushes encoded frames itself
    // streams from the start, and the pull stream drops what it cannot send.
    int result = 0;
    if (m_pullStream) result = m_pullStream->pushEncodedVideoData(frame);
    // The multi-channel manager gets the record for its extra channels once it exists.
    return result;
}

int AVTransMgr::pushEncodedAudioData(MIEPushEncodedAudioData frame) {
    // The multi-channel manager gets the frame for its extra channels once it exists.
    if (!m_pullStream || !m_linkReady.load()) return 0;
    {
        std::lock_guard<std::mutex> lock(m_configMutex);
        if (!m_uploadConfig || m_uploadConfig->enableAudio == 0) return 0;
    }
    return m_pullStream->pushEncodedAudioData(frame);
}

void AVTransMgr::onNewFrame(unsigned char* data, int size, int width, int height, int, uint64_t, int format) {
    if (m_videoProcessor) m_videoProcessor->onCaptureVideoData(data, size, width, height, format);
}

}  // namespace RVMediaLibrary

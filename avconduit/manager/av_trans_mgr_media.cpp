// The media paths of the transfer manager: raw pictures and PCM go through
// the library's encoders; encoded frames pushed by the application (or made
// by the encoders) go to the pull stream's send path and to the extra
// channels.
#include <utility>

#include "avconduit/capture/camera_capture.h"
#include "avconduit/capture/camera_capture_engine.h"
#include "avconduit/common/encoder_locks.h"
#include "avconduit/encode/audio_encode_engine.h"
#include "avconduit/encode/video_encode_engine.h"
#include "avconduit/interfaces/processor_interfaces.h"
#include "avconduit/manager/av_trans_mgr.h"
#include "avconduit/mp4/mp4_mux.h"
#include "avconduit/multichannel/multi_channel_mgr.h"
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
    // The extra channels take the same frame behind their own link and
    // publish gates.
    int result = 0;
    if (m_pullStream) result = m_pullStream->pushEncodedVideoData(frame);
    if (m_multiChannel) m_multiChannel->pushEncodedVideoData(frame);
    return result;
}

int AVTransMgr::pushEncodedAudioData(MIEPushEncodedAudioData frame) {
    if (m_multiChannel) m_multiChannel->pushEncodedAudioData(frame);
    if (!m_pullStream || !m_linkReady.load()) return 0;
    {
        std::lock_guard<std::mutex> lock(m_configMutex);
        if (!m_uploadConfig || m_uploadConfig->enableAudio == 0) return 0;
    }
    return m_pullStream->pushEncodedAudioData(frame);
}

bool AVTransMgr::hasVideoEncoder() {
    RV::ScopedLock lock(g_videoEncoderLock);
    return m_videoEncoder != nullptr;
}

bool AVTransMgr::hasAudioEncoder() {
    RV::ScopedLock lock(g_audioEncoderLock);
    return m_audioEncoder != nullptr;
}

void AVTransMgr::startVideoEncoderIfNeed() {
    // Before Start there is no session to send to, so nothing is encoded.
    if (!m_started.load() || m_videoEncoder) return;
    bool haveConfig = false;
    MIEVideoUploadConfig video;
    {
        std::lock_guard<std::mutex> lock(m_configMutex);
        if (m_uploadConfig) {
            video = m_uploadConfig->video;
            haveConfig = true;
        }
    }
    m_videoEncoder.reset(new VideoEncodeEngine(&AVTransMgr::onEncodedVideoFrame, this, haveConfig ? &video : nullptr));
    m_videoEncoder->Start();
}

int AVTransMgr::pushYUVData(const char* data, int size, const char* frameInfo, int frameInfoSize, int) {
    {
        RV::ScopedLock lock(g_videoEncoderLock);
        startVideoEncoderIfNeed();
        if (m_pullStream && m_videoEncoder && m_linkReady.load()) {
            m_videoEncoder->pushEncodeData(data, size, frameInfo, frameInfoSize);
        }
    }
    // Outside the encoder lock: the extra channels have encoders of their own.
    if (m_multiChannel) m_multiChannel->pushYUVData(data, size, frameInfo, frameInfoSize);
    return 0;
}

int AVTransMgr::pushEVD2MultiChannel(MIEPushEncodedVideoData& frame) {
    return m_multiChannel ? m_multiChannel->pushEncodedVideoData(frame) : 0;
}

int AVTransMgr::pushAudioFrameEx(const int8_t* pcm, int samples, int sampleRate, int channels, int bytesPerSample,
                                 const char* key) {
    if (m_multiChannel) m_multiChannel->pushAudioFrameEx(pcm, samples, sampleRate, channels, bytesPerSample, key);
    return 0;
}

int AVTransMgr::pushVideoFrameEx(const char* pixels, int size, const char* frameRecord, int recordLength, int extra,
                                 const char* key) {
    if (m_multiChannel) m_multiChannel->pushVideoFrameEx(pixels, size, frameRecord, recordLength, extra, key);
    return 0;
}

int AVTransMgr::pushYUVData(const char* data, int size, int width, int height, int rotation, uint64_t timestampMs,
                            int format) {
    RV::ScopedLock lock(g_videoEncoderLock);
    startVideoEncoderIfNeed();
    // The encoder paces raw frames itself; link-up is not waited for here.
    if (m_pullStream && m_videoEncoder) {
        m_videoEncoder->pushRawFrame(data, size, width, height, rotation, timestampMs, format);
    }
    return 0;
}

void AVTransMgr::sendVideoTexture(int texture, int width, int height, int rotation, int format) {
    RV::ScopedLock lock(g_videoEncoderLock);
    startVideoEncoderIfNeed();
    if (m_pullStream && m_videoEncoder) {
        m_videoEncoder->pushTextureFrame(reinterpret_cast<void*>(static_cast<intptr_t>(texture)), width, height,
                                         rotation, format);
    }
}

int AVTransMgr::pushPCMData(const signed char* pcm, int samplesPerChannel, int sampleRate, int channels,
                            int bytesPerSample, uint64_t timestampMs) {
    RV::ScopedLock lock(g_audioEncoderLock);
    if (!m_audioEncoder && m_started.load()) {
        m_audioEncoder.reset(new AudioEncodeEngine(&AVTransMgr::onEncodedAudioFrame, this, AudioEncodeEngine::kOpusCodec));
        m_audioEncoder->Start();
    }
    if (m_pullStream && m_audioEncoder && m_linkReady.load()) {
        m_audioEncoder->OnPCMData(pcm, samplesPerChannel, sampleRate, channels, bytesPerSample, timestampMs);
    }
    return 0;
}

void AVTransMgr::onEncodedVideoFrame(MIEPushEncodedVideoData& frame, void* user) {
    auto* self = static_cast<AVTransMgr*>(user);
    if (self->m_videoProcessor) self->m_videoProcessor->onEncodedVideoData(frame);
    self->recordFrame(frame);
    self->pushEncodedVideoData(frame);
}

void AVTransMgr::onEncodedAudioFrame(MIEPushEncodedAudioData& frame, void* user) {
    auto* self = static_cast<AVTransMgr*>(user);
    MIEPushEncodedAudioData copy;
    copy.timestamp = frame.timestamp;
    copy.isHeader = frame.isHeader;
    copy.codecType = frame.codecType;
    copy.payload = frame.payload;
    self->pushEncodedAudioData(std::move(copy));
}

void AVTransMgr::onNewFrame(unsigned char* data, int size, int width, int height, int rotation,
                            uint64_t timestampMs, int format) {
    if (m_videoProcessor) m_videoProcessor->onCaptureVideoData(data, size, width, height, format);
    pushYUVData(reinterpret_cast<const char*>(data), size, width, height, rotation, timestampMs, format);
    if (m_multiChannel) m_multiChannel->onNewFrame(data, size, width, height, rotation, timestampMs, format);
}

namespace {
constexpr char kLogTag[] = "RV_MEDIA";
const char* printable(const char* text) { return text ? text : "(null)"; }
}  // namespace

void AVTransMgr::dropCameraCapture() {
    std::lock_guard<std::mutex> lock(m_captureMutex);
    // stop joins "video_capture", so no onNewFrame is under way once the
    // capture is deleted.
    if (m_camera) m_camera->stop();
    m_camera.reset();
}

void AVTransMgr::startVideoCapture(const char* device, int width, int height, int fps) {
    RV::Log::log(kLogTag, RV::LOG_LEVEL_INFO, "startVideoCapture %s", printable(device));
    std::lock_guard<std::mutex> lock(m_captureMutex);
    if (m_camera) m_camera->stop();
    m_camera.reset(new WindowsCameraCapture);
    // The capture logs an unknown name or a bad rate itself and delivers nothing.
    m_camera->setupDevice(this, device, 2, width, height, fps);
}

void AVTransMgr::startVideoCaptureWithConfig(const char* device, const char* config, int configLength) {
    RV::Log::log(kLogTag, RV::LOG_LEVEL_INFO, "startVideoCaptureWithConfig %s", printable(device));
    std::lock_guard<std::mutex> lock(m_captureMutex);
    if (m_camera) m_camera->stop();
    m_camera.reset(new CameraCaptureEngine);
    // A null or short configuration is refused by the engine (-1), which then opens nothing.
    m_camera->setupDevice(this, device, config, configLength);
}

void AVTransMgr::stopVideoCapture() { dropCameraCapture(); }

bool AVTransMgr::hasCameraCapture() {
    std::lock_guard<std::mutex> lock(m_captureMutex);
    return m_camera != nullptr;
}

void AVTransMgr::enableSaveEncodeH264(bool on) {
    RV::Log::log(kLogTag, RV::LOG_LEVEL_INFO, "Mp4Muxer:enableSaveEncodeH264 saveH264: %d ", on ? 1 : 0);
    std::lock_guard<std::mutex> lock(m_recorderMutex);
    if (!on) {
        // Deleting the recorder writes 'moov' and closes the file.
        m_recorder.reset();
        return;
    }
    if (m_recorder) return;
    m_recorder.reset(new Mp4Muxer);
    // The output file opens its path without following a link, since the
    // current directory may be shared with other users.
    m_recorder->SaveMP4(1, kRecordingFile);
    m_recorder->EnableVideo();
}

bool AVTransMgr::recording() {
    std::lock_guard<std::mutex> lock(m_recorderMutex);
    return m_recorder != nullptr;
}

void AVTransMgr::recordFrame(const MIEPushEncodedVideoData& frame) {
    std::lock_guard<std::mutex> lock(m_recorderMutex);
    if (!m_recorder) return;
    m_recorder->WriteVideo(reinterpret_cast<const uint8_t*>(frame.payload.data()), static_cast<int32_t>(frame.frameType),
                           static_cast<int32_t>(frame.width), static_cast<int32_t>(frame.height),
                           static_cast<int32_t>(frame.payload.size()), static_cast<int64_t>(frame.pts));
}

void AVTransMgr::saveH264File(MIEPushEncodedVideoData* frame) {
    if (!frame) return;
    if (m_videoProcessor) m_videoProcessor->onEncodedVideoData(*frame);
    recordFrame(*frame);
}

}  // namespace RVMediaLibrary

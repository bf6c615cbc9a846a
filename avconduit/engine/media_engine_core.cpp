// The handle-taking exports of the C interface: engine lifecycle, events and
// queries, subscriptions, pushed media and key-frame control.
#include <cstring>
#include <map>
#include <string>

#include "avconduit/capture/camera_busy.h"
#include "avconduit/common/app_proxy.h"
#include "avconduit/engine/engine_handle.h"
#include "avconduit/engine/media_processor.h"
#include "avconduit/engine/screen_capture_mgr.h"
#include "avconduit/include/media_engine.h"
#include "avconduit/manager/av_trans_mgr.h"
#include "avconduit/mediasox/pack.h"
#include "avconduit/records/engine_records.h"
#include "avconduit/records/media_config_records.h"
#include "avconduit/records/receive_records.h"
#include "avconduit/records/record_decode.h"
#include "keelbase/date_time.h"
#include "keelbase/log.h"

using namespace RVMediaLibrary;

namespace {

constexpr char kEngineTag[] = "RV_ENGINE";
constexpr char kRtcTag[] = "RV_RTC";
constexpr char kSendEvent[] = "media_engine_send_event";
constexpr char kGetEvent[] = "media_engine_get_event";

// Event 100's payload {u32 100, u32 0}: starts the library's own decoder,
// which the decoded-video subscriptions need.
const std::string kStartSoftDecode("\x64\x00\x00\x00\x00\x00\x00\x00", 8);

// Reads `record` from the event copy; logs and refuses a broken one.
bool readEvent(Marshallable& record, const std::string& payload, uint32_t type) {
    // kSendEvent and the type are passed along so that a logged error names the export and the
    // event it came from.
    return unmarshalPayload(record, payload.data(), payload.size(), kSendEvent, type);
}

// Events 105 and 106 carry a u32 and a bool that nobody reads; only their
// presence is checked.
bool hasFiveBytes(const std::string& payload, uint32_t type) {
    // Four bytes for the u32 and one for the bool; extra bytes are accepted.
    if (payload.size() >= 5) return true;
    logUnmarshalError(kSendEvent, type);
    return false;
}

// Picks the receiver by type: the two number ranges first, then the single events. For the single
// events 0 means a payload that could not be read and 1 means it was accepted; the ranges return
// what the manager answers. The handle and its manager must not be null.
int dispatchEvent(MediaEngineHandle handle, uint32_t type, std::string& payload) {
    AVTransMgr* manager = handle->manager;
    const int length = static_cast<int>(payload.size());
    if (type >= 1000 && type <= 1999) {
        // Screen capture and the manager both see this range. Screen capture is served first, if
        // it has been started, and its outcome does not affect the result.
        if (handle->screenCapture) handle->screenCapture->HandleMediaEvent(static_cast<int>(type), payload.data(), length);
        return manager->HandleAudioMediaEvent(static_cast<int>(type), payload, length);
    }
    if (type >= 200 && type <= 299) {
        return manager->HandleMultiChannelEvent(static_cast<int>(type), payload, length);
    }
    switch (type) {
    case 10: {
        WebSocketMessage message;
        // Returning before the manager is called means a broken record changes nothing in the
        // engine.
        if (!readEvent(message, payload, type)) return 0;
        manager->handleWebMessage(message);
        return 1;
    }
    case 11: {
        AudioPlayerEvent event;
        if (!readEvent(event, payload, type)) return 0;
        static_cast<ITransProcessor*>(manager)->handleAudioPlayerEvent(event);
        return 1;
    }
    case 80: {
        MIEMuteMediaEvent event;
        if (!readEvent(event, payload, type)) return 0;
        manager->muteMediaEvent(event);
        return 1;
    }
    case 90: {
        MIEUploadConfig config;
        if (!readEvent(config, payload, type)) return 0;
        manager->setUploadConfig(config);
        return 1;
    }
    case 100:
    case 101:
        // The payload goes on undecoded, and the call counts as accepted whatever the decoder does
        // with it.
        manager->handlerSofDecodeEvent(static_cast<int>(type), payload, nullptr);
        return 1;
    case 103: {
        MIEUploadConfig config;
        if (!readEvent(config, payload, type)) return 0;
        RV::Log::log(kRtcTag, RV::LOG_LEVEL_INFO, "JOIN_CHANNEL %d",
                     static_cast<int>(config.transfer.clientMode));
        // The whole configuration is applied before Start, which is given only its transfer part.
        // Event 90 does the first half alone and starts nothing.
        manager->setUploadConfig(config);
        // A session that cannot start reports itself through the listener;
        // the host's call still succeeded.
        manager->Start(config.transfer);
        return 1;
    }
    case 104:
        manager->Stop();
        return 1;
    case 105:
        // The size check comes first, so a short payload creates no audio manager.
        if (!hasFiveBytes(payload, type)) return 0;
        manager->createAudioManager();
        return 1;
    case 106:
        if (!hasFiveBytes(payload, type)) return 0;
        manager->destroyAudioManager();
        return 1;
    case 10001:
        // The flag is the first byte, so an empty payload has to be refused before it is read. Any
        // value other than 0 switches saving on.
        if (payload.empty()) {
            logUnmarshalError(kSendEvent, type);
            return 0;
        }
        manager->enableSaveEncodeH264(payload[0] != 0);
        return 1;
    default:
        // A type without a handler also returns 1, so this result does not tell the host that
        // something was done.
        return 1;
    }
}

}  // namespace

extern "C" {

// Builds the handle in dependency order: process-wide state, log file choice, processor, then
// manager. The caller owns the handle and gives it back through media_engine_destroy.
MediaEngineHandle media_engine_create(const uint8_t* config, int length) {
    // AppProxy is one instance for the whole process, so creating or destroying any engine resets
    // what other handles see of it.
    AppProxy::instance().reset();
    // The choice is made before the first log lines below, so it covers them too. Without
    // configuration bytes the log file setting is left as it is.
    if (config && length > 0) RV::Log::enableLogFile(config[0] != 0);
    RV::Log::log(kEngineTag, RV::LOG_LEVEL_INFO, "=====================RTC_VERSION %s-%s================",
                 "0.0.10", "cloudgame");
    RV::Log::log(kEngineTag, RV::LOG_LEVEL_INFO, "=====================RTC_BUILD TIME %s================",
                 "2025-8-19");
    MediaEngineHandle handle = new MediaEngineObject();
    // The processor must exist first because the manager is constructed with a pointer to it,
    // passed for both of its arguments. That pointer is borrowed; the handle keeps ownership.
    handle->processor.reset(new MediaProcessor());
    MediaProcessor* processor = handle->processor.get();
    handle->manager = new AVTransMgr(processor, processor);
    return handle;
}

// Accepts null. Otherwise the handle is finished after this call, and a host must not use it
// again.
void media_engine_destroy(MediaEngineHandle handle) {
    if (!handle) return;
    // The manager takes the threads that call back with it, so the processor
    // (the callbacks' target) goes only after it.
    if (handle->manager) {
        // The session is stopped while the manager and the processor both still exist, so
        // callbacks raised during the stop have a target.
        handle->manager->Stop();
        delete handle->manager;
        handle->manager = nullptr;
    }
    // Screen capture goes before the processor as well, so the processor is the last of the
    // engine's parts to be released.
    handle->screenCapture.reset();
    handle->processor.reset();
    // The stored reply goes with the handle, so a pointer returned earlier for event 2101 ends
    // here.
    delete handle;
    AppProxy::instance().reset();
}

// Copies the bytes, logs their size and leaves the choice of handler to dispatchEvent, whose
// result is returned unchanged. The copy lives until this call returns, so a handler that needs
// the bytes for longer has to keep its own.
int media_engine_send_event(MediaEngineHandle handle, uint32_t type, const uint8_t* data, int length) {
    // Every handler reads this copy; a null pointer or negative length gives
    // an empty one, which a record with fields refuses.
    std::string payload;
    // Assigning with an explicit length keeps zero bytes inside the payload, which binary records
    // contain.
    if (data && length > 0) payload.assign(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
    // Type and sizes only: 103 carries the channel token, 10 signalling text.
    RV::Log::log(kRtcTag, RV::LOG_LEVEL_INFO, " strData %d, size %lu, event_type %d", length,
                 static_cast<unsigned long>(payload.size()), static_cast<int>(type));
    return dispatchEvent(handle, type, payload);
}

// Answers two kinds of query: 1000 to 1999 go to the manager and 2101 asks whether a camera is in
// use. Any other type gives null. outLength may be null and is not written when the result is
// null, so a host must test the pointer before it reads the length.
const uint8_t* media_engine_get_event(MediaEngineHandle handle, int type, const uint8_t* query, int length,
                                      int* outLength) {
    if (type >= 1000 && type <= 1999) {
        int replyLength = 0;
        char* reply = handle->manager->HandleAudioMediaGetEvent(
            type, reinterpret_cast<char*>(const_cast<uint8_t*>(query)), length, &replyLength);
        if (!reply) return nullptr;
        // A separate local takes the length, so the manager has somewhere to write it even when
        // the host passed no outLength.
        if (outLength) *outLength = replyLength;
        return reinterpret_cast<const uint8_t*>(reply);
    }
    if (type != 2101) return nullptr;
    GetCameraDeviceBusyInfo info;
    // A negative length is treated as 0; cast directly it would become a huge size.
    if (!unmarshalPayload(info, query, length > 0 ? static_cast<size_t>(length) : 0, kGetEvent,
                          static_cast<uint32_t>(type))) {
        return nullptr;
    }
    GetCameraDeviceBusyInfoResult result;
    result.busy = isCameraBusy(info.device.c_str());
    // The process name is looked up only for a busy camera; otherwise the field keeps its initial
    // value.
    if (result.busy) result.process = GetDeviceOccupyProcessName();
    BlockBuffer buffer;
    Pack pack(buffer);
    result.marshal(pack);
    // The buffer is local and ends with this call, so the packed bytes are copied into the handle,
    // which is what makes the returned pointer outlive the function.
    handle->reply.assign(pack.data(), pack.size());
    if (outLength) *outLength = static_cast<int>(handle->reply.size());
    return reinterpret_cast<const uint8_t*>(handle->reply.data());
}

// Listeners and subscriptions are kept by the processor and not by the manager, because the
// processor is where the engine's callbacks arrive. The handle must be valid.
void media_engine_register_event_listener(MediaEngineHandle handle, MediaEngineEventListener listener,
                                          void* user) {
    handle->processor->listener.subscribe(listener, user);
}

void media_engine_register_event_ex_listener(MediaEngineHandle handle, MediaEngineEventExListener listener,
                                             void* user) {
    // This is a separate slot from the plain listener, so registering one does not replace the
    // other.
    handle->processor->exListener.subscribe(listener, user);
}

void media_engine_subscribe_mic_audio(MediaEngineHandle handle, MediaEngineAudioCallback callback, void* user) {
    RV::Log::log(kRtcTag, RV::LOG_LEVEL_INFO, "media_engine_subscribe_mic_audio %p",
                 reinterpret_cast<void*>(callback));
    // Each audio source has its own channel in the processor, so subscribing to the microphone
    // leaves the submix, capture and received audio subscriptions untouched.
    handle->processor->micAudio.subscribe(callback, user);
}

void media_engine_subscribe_submix_audio(MediaEngineHandle handle, MediaEngineAudioCallback callback,
                                         void* user) {
    handle->processor->subMixAudio.subscribe(callback, user);
}

void media_engine_subscribe_capture_audio(MediaEngineHandle handle, MediaEngineAudioCallback callback,
                                          void* user) {
    handle->processor->captureAudio.subscribe(callback, user);
}

void media_engine_subscribe_audio(MediaEngineHandle handle, MediaEngineAudioCallback callback, void* user) {
    handle->processor->audio.subscribe(callback, user);
}

void media_engine_subscribe_audio_ex(MediaEngineHandle handle, MediaEngineAudioExCallback callback, void* user) {
    handle->processor->audioEx.subscribe(callback, user);
}

void media_engine_subscribe_encoded_video(MediaEngineHandle handle, MediaEngineEncodedVideoCallback callback,
                                          void* user) {
    handle->processor->encodedVideo.subscribe(callback, user);
}

void media_engine_subscribe_video(MediaEngineHandle handle, MediaEngineVideoCallback callback, void* user) {
    // The same call that event 100 leads to, so the host need not send that event itself. It runs
    // on every subscription, before the callback is stored.
    handle->manager->handlerSofDecodeEvent(100, kStartSoftDecode, nullptr);
    handle->processor->video.subscribe(callback, user);
}

void media_engine_subscribe_capture_video(MediaEngineHandle handle, MediaEngineVideoCallback callback,
                                          void* user) {
    handle->processor->captureVideo.subscribe(callback, user);
}

void media_engine_subscribe_screen_capture_video(MediaEngineHandle handle,
                                                 MediaEngineScreenVideoCallback callback, void* user) {
    // A null handle is ignored here, so the call then has no effect.
    if (!handle || !handle->processor) return;
    handle->processor->screenVideo.subscribe(callback, user);
}

void media_engine_subscribe_video_ex(MediaEngineHandle handle, MediaEngineVideoExCallback callback, void* user) {
    RV::Log::log(kRtcTag, RV::LOG_LEVEL_INFO, "media_engine_subscribe_video_ex");
    // No decoder start is sent from here, unlike in media_engine_subscribe_video.
    handle->processor->videoEx.subscribe(callback, user);
}

void media_engine_subscribe_undecode_video(MediaEngineHandle handle, MediaEngineUndecodedVideoCallback callback,
                                           void* user) {
    // A null callback switches the channel off.
    handle->processor->undecodedVideo.subscribe(callback, user, callback != nullptr);
}

void media_engine_subscribe_video_delay_info(MediaEngineHandle handle, MediaEngineDelayInfoCallback callback,
                                             void* user) {
    handle->processor->subscribeDelayInfo(callback, user);
}

void media_engine_subscribe_video_with_pts(MediaEngineHandle handle, MediaEngineVideoPtsCallback callback,
                                           void* user) {
    // The decoder is started first, as in media_engine_subscribe_video; the callback goes into a
    // channel of its own, so both forms can be subscribed side by side.
    handle->manager->handlerSofDecodeEvent(100, kStartSoftDecode, nullptr);
    handle->processor->videoWithPts.subscribe(callback, user);
}

void media_engine_subscribe_video_with_delay(MediaEngineHandle handle, MediaEngineVideoTimingCallback callback,
                                             void* user) {
    handle->manager->handlerSofDecodeEvent(100, kStartSoftDecode, nullptr);
    // Also a channel of its own, separate from the plain and the pts forms.
    handle->processor->videoWithTiming.subscribe(callback, user);
}

void media_engine_subscribe_H264_video(MediaEngineHandle handle, MediaEngineH264VideoCallback callback,
                                       void* user) {
    handle->processor->h264Video.subscribe(callback, user);
}

int media_engine_unsubscribe_callback(MediaEngineHandle handle, int channel) {
    // The processor decides which channel numbers it knows, and its result is returned as it is.
    return handle->processor->unsubscribeChannel(channel);
}

int media_engine_push_audio(MediaEngineHandle handle, const int8_t* pcm, int samplesPerChannel, int sampleRate,
                            int channels, int bytesPerSample) {
    // The samples are stamped with the time of this call. A host that captured them earlier can
    // give the capture time through media_engine_push_audio_with_timestamp.
    handle->manager->pushPCMData(reinterpret_cast<const signed char*>(pcm), samplesPerChannel, sampleRate,
                                 channels, bytesPerSample, RV::DateTime::currentTimeMillis());
    return 0;
}

int media_engine_push_audio_with_timestamp(MediaEngineHandle handle, const int8_t* pcm, int samplesPerChannel,
                                           int sampleRate, int channels, int bytesPerSample,
                                           uint64_t timestamp) {
    // The timestamp is passed on as given. A 0 stays 0 here, whereas media_engine_push_raw_video
    // replaces it with the current time.
    handle->manager->pushPCMData(reinterpret_cast<const signed char*>(pcm), samplesPerChannel, sampleRate,
                                 channels, bytesPerSample, timestamp);
    // The result is 0 whatever became of the samples, so it cannot serve as a delivery check.
    return 0;
}

int media_engine_push_audio_ex(MediaEngineHandle handle, const int8_t* pcm, int samplesPerChannel, int sampleRate,
                               int channels, int bytesPerSample, const char* key) {
    // `key` names the extra channel: its name followed by the decimal local uid.
    return handle->manager->pushAudioFrameEx(pcm, samplesPerChannel, sampleRate, channels, bytesPerSample, key);
}

int media_engine_push_raw_video(MediaEngineHandle handle, const uint8_t* frame, int size, int width, int height,
                                int format, uint64_t timestamp, int extra) {
    // 0 stands for no timestamp, so a host cannot mark a picture with a real time of 0.
    if (timestamp == 0) timestamp = RV::DateTime::currentTimeMillis();
    // The host's format stays the format; its trailing int is the rotation
    // the encoder's raw input takes before the timestamp.
    handle->manager->pushYUVData(reinterpret_cast<const char*>(frame), size, width, height, extra, timestamp,
                                 format);
    return 0;
}

int media_engine_push_video(MediaEngineHandle handle, const uint8_t* frame, int frameLength, const uint8_t* record,
                            int recordLength) {
    // The description of the frame travels as a serialized record, passed on undecoded with its
    // own length. The result below is always 0.
    handle->manager->pushYUVData(reinterpret_cast<const char*>(frame), frameLength,
                                 reinterpret_cast<const char*>(record), recordLength, 0);
    return 0;
}

int media_engine_push_video_ex(MediaEngineHandle handle, const uint8_t* frame, int frameLength, const uint8_t* record,
                               int recordLength, int extra, const char* key) {
    // Unlike media_engine_push_video this returns the manager's own result, and the host supplies
    // the extra value and the channel key.
    return handle->manager->pushVideoFrameEx(reinterpret_cast<const char*>(frame), frameLength,
                                             reinterpret_cast<const char*>(record), recordLength, extra, key);
}

int media_engine_push_H264_video(MediaEngineHandle handle, const uint8_t* data, int length) {
    return handle->manager->pushEncodedH264Data(data, length);
}

void media_engine_push_encode_video(MediaEngineHandle handle, int width, int height, int frameType, int timestamp,
                                    int codec, const uint8_t* data, int length, const KeyValueArray* pairs) {
    // Stays empty when the host gives no pairs, and the push still goes ahead. With the pairs 1:10
    // and 1:20 the map holds 10 under key 1.
    std::map<uint64_t, uint64_t> extras;
    if (pairs && pairs->pairs) {
        // insert keeps an existing key: the first pair of a key wins.
        for (uint32_t i = 0; i < pairs->count; ++i) extras.insert({pairs->pairs[i].key, pairs->pairs[i].value});
    }
    handle->manager->pushEncodedData(width, height, frameType, timestamp, codec, data, length, extras);
}

// The device is a camera name: the capture looks it up among the enumerated
// devices and never opens it as a path.
void media_engine_start_camera_capture(MediaEngineHandle handle, const char* device, int width, int height,
                                       int fps) {
    // The camera exports accept a null handle and then do nothing; having no return value, they do
    // not report it.
    if (!handle || !handle->manager) return;
    handle->manager->startVideoCapture(device, width, height, fps);
}

void media_engine_start_camera_capture_with_config(MediaEngineHandle handle, const char* device,
                                                   const uint8_t* config, int length) {
    if (!handle || !handle->manager) return;
    // The configuration bytes are not decoded or checked here; pointer and length go to the
    // manager as the host gave them.
    handle->manager->startVideoCaptureWithConfig(device, reinterpret_cast<const char*>(config), length);
}

void media_engine_stop_camera_capture(MediaEngineHandle handle) {
    if (!handle || !handle->manager) return;
    handle->manager->stopVideoCapture();
}

void request_local_I_Frame(MediaEngineHandle handle) {
    // This asks our own encoder side for a key frame, while media_engine_request_remote_I_frame
    // below asks the other end.
    if (handle && handle->manager) handle->manager->requestKeyFrame(-1);
}

void media_engine_request_remote_I_frame(MediaEngineHandle handle) {
    if (handle && handle->manager) handle->manager->requestRemoteKeyFrame();
}

void media_engine_send_remote_bm(MediaEngineHandle handle, int value) {
    if (handle && handle->manager) handle->manager->sendRemoteBm(value);
}

}  // extern "C"

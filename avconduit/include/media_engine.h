/* The media library's C interface: the one header a host program includes.
 *
 * A host creates an engine, hands it configuration and commands as numbered
 * events whose payloads are mediaSox records (little-endian, declaration
 * order, no padding: bool 1 byte, u16 2, u32/i32 4, u64 8, text = u16 length
 * and the bytes), subscribes callbacks through which media and events come
 * back, pushes local media in, and destroys the engine.
 *
 * Plain C11 on purpose (fixed-width types, no C++), so any host can use it.
 *
 * Threads: the exports hold no lock of their own and may be called from any
 * host thread, except that media_engine_destroy must not overlap another call
 * on the same handle. Callbacks run on the library's own threads; every
 * callback receives the user pointer of its own subscription last. Pointers
 * handed to a callback are valid during that call only.
 */
#ifndef AVCONDUIT_MEDIA_ENGINE_H
#define AVCONDUIT_MEDIA_ENGINE_H

#include <stdbool.h>
#include <stdint.h>

/* The same marker as the library's C++ interface: exported from
   libavconduit.so, a plain declaration for its hosts. */
#ifndef AVCONDUIT_API
#define AVCONDUIT_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The engine handle: opaque to the host. */
typedef struct MediaEngineObject* MediaEngineHandle;

/* One 64-bit key/value pair, and an array of them. */
typedef struct KeyValuePair {
    uint64_t key;
    uint64_t value;
} KeyValuePair;

typedef struct KeyValueArray {
    KeyValuePair* pairs;
    uint32_t count;
} KeyValueArray;

/* Codec numbers of the library's own records. */
enum {
    MEDIA_ENGINE_CODEC_H264 = 7,
    MEDIA_ENGINE_CODEC_H265 = 8
};

/* A received encoded frame before decoding (channel 55). The library owns it
   and everything it points to. */
typedef struct UndecodedVideoFrame {
    const uint8_t* data;  /* the encoded frame as received */
    uint32_t size;        /* bytes at data */
    uint32_t width;
    uint32_t height;
    int32_t frameType;    /* as the receive path reports it */
    uint64_t pts;         /* the frame's 32-bit timestamp, zero-extended */
    uint32_t codec;       /* MEDIA_ENGINE_CODEC_H264 or _H265 */
    /* The frame head's key/value stamps in ascending key order; null when
       the head carries none. */
    const KeyValueArray* pairs;
} UndecodedVideoFrame;

/* Events a host sends (media_engine_send_event). */
enum {
    MEDIA_ENGINE_EVENT_WEB_MESSAGE = 10,          /* WebSocketMessage */
    MEDIA_ENGINE_EVENT_AUDIO_PLAYER = 11,         /* AudioPlayerEvent: 3 bools */
    MEDIA_ENGINE_EVENT_MUTE_MEDIA = 80,           /* MIEMuteMediaEvent */
    MEDIA_ENGINE_EVENT_UPLOAD_CONFIG = 90,        /* MIEUploadConfig */
    MEDIA_ENGINE_EVENT_SOFT_DECODE = 100,         /* MIESoftDecodeEvent */
    MEDIA_ENGINE_EVENT_SURFACE_CHANGE = 101,      /* MIESurfaceChange */
    MEDIA_ENGINE_EVENT_JOIN_CHANNEL = 103,        /* MIEUploadConfig */
    MEDIA_ENGINE_EVENT_STOP = 104,                /* no payload */
    MEDIA_ENGINE_EVENT_CREATE_AUDIO_MANAGER = 105,
    MEDIA_ENGINE_EVENT_DESTROY_AUDIO_MANAGER = 106,
    MEDIA_ENGINE_EVENT_MULTI_CHANNEL_FIRST = 200,
    MEDIA_ENGINE_EVENT_MULTI_CHANNEL_LAST = 299,
    MEDIA_ENGINE_EVENT_AUDIO_FIRST = 1000,
    MEDIA_ENGINE_EVENT_AUDIO_LAST = 1999,
    MEDIA_ENGINE_EVENT_SAVE_ENCODED_H264 = 10001  /* bool enable */
};

/* Queries (media_engine_get_event); audio queries use 1000-1999. */
enum {
    MEDIA_ENGINE_QUERY_CAMERA_BUSY = 2101  /* GetCameraDeviceBusyInfo */
};

/* Events raised to the listeners. */
enum {
    MEDIA_ENGINE_NOTIFY_AVAILABLE_BANDS = 2,
    MEDIA_ENGINE_NOTIFY_KEY_FRAME_REQUEST = 3,
    MEDIA_ENGINE_NOTIFY_LINK_OK = 4,
    MEDIA_ENGINE_NOTIFY_WEB_MESSAGE = 6,
    MEDIA_ENGINE_NOTIFY_NETWORK_QUALITY = 7,
    MEDIA_ENGINE_NOTIFY_FRAME_RATE = 8,
    MEDIA_ENGINE_NOTIFY_AUDIO_VOLUME = 9,
    MEDIA_ENGINE_NOTIFY_CHANNEL_JOINED = 10,     /* extra channels only */
    MEDIA_ENGINE_NOTIFY_CHANNEL_LEFT = 11,       /* extra channels only */
    MEDIA_ENGINE_NOTIFY_LINK_STATUS = 12,
    MEDIA_ENGINE_NOTIFY_CHANNEL_STOPPED = 13,
    MEDIA_ENGINE_NOTIFY_DECODE_LAG = 14,
    MEDIA_ENGINE_NOTIFY_REMOTE_JOINED = 1000,    /* extra channels only */
    MEDIA_ENGINE_NOTIFY_REMOTE_LEFT = 1001       /* extra channels only */
};

/* Callback channels: the argument of media_engine_unsubscribe_callback. */
enum {
    MEDIA_ENGINE_CHANNEL_MIC_AUDIO = 1,
    MEDIA_ENGINE_CHANNEL_SUBMIX_AUDIO = 2,
    MEDIA_ENGINE_CHANNEL_CAPTURE_AUDIO = 3,
    MEDIA_ENGINE_CHANNEL_AUDIO = 4,
    MEDIA_ENGINE_CHANNEL_AUDIO_EX = 5,
    MEDIA_ENGINE_CHANNEL_ENCODED_VIDEO = 50,
    MEDIA_ENGINE_CHANNEL_VIDEO = 51,
    MEDIA_ENGINE_CHANNEL_CAPTURE_VIDEO = 52,
    MEDIA_ENGINE_CHANNEL_SCREEN_CAPTURE_VIDEO = 53,
    MEDIA_ENGINE_CHANNEL_VIDEO_EX = 54,
    MEDIA_ENGINE_CHANNEL_UNDECODED_VIDEO = 55,
    MEDIA_ENGINE_CHANNEL_VIDEO_DELAY_INFO = 56
};

/* Pixel formats named in the video callbacks. */
enum {
    MEDIA_ENGINE_FORMAT_ABGR = 1,
    MEDIA_ENGINE_FORMAT_I420 = 2
};

/* Channels 1-4: PCM, its length in bytes, timestamp (0 for captured audio),
   sample rate, channels. */
typedef bool (*MediaEngineAudioCallback)(const uint8_t* pcm, int length, uint64_t timestamp,
                                         int sampleRate, int channels, void* user);
/* Channel 5: decoded audio of an extra channel. */
typedef void (*MediaEngineAudioExCallback)(const uint8_t* pcm, int length, uint64_t timestamp,
                                           int sampleRate, int channels, const char* channel,
                                           int channelLength, uint64_t uid, void* user);
/* Channel 50: frames of the local encoder. */
typedef int (*MediaEngineEncodedVideoCallback)(const uint8_t* data, int length, int width,
                                               int height, int frameType, void* user);
/* Channel 51 (I420, format 2) and channel 52 (ABGR, format 1). */
typedef int (*MediaEngineVideoCallback)(const uint8_t* frame, int size, int width, int height,
                                        int format, void* user);
/* Channel 53: the screen-capture backend's values, unchanged. */
typedef int (*MediaEngineScreenVideoCallback)(uint8_t* data, int a, int b, int c, int d,
                                              void* user);
/* Channel 54: decoded video of a remote user of an extra channel. */
typedef void (*MediaEngineVideoExCallback)(const uint8_t* frame, int size, int width, int height,
                                           int format, const char* channel, int channelLength,
                                           uint64_t remoteUid, uint64_t localUid, void* user);
/* Channel 55. */
typedef bool (*MediaEngineUndecodedVideoCallback)(const UndecodedVideoFrame* frame, void* user);
/* Channel 56: the seven decode-delay figures. */
typedef int (*MediaEngineDelayInfoCallback)(int totalDelay, int decodeDelay, int queueDelay,
                                            int displayDelay, int transferDelay, int lastStage17,
                                            int fps, void* user);
/* Decoded main video with the frame's 32-bit timestamp. */
typedef int (*MediaEngineVideoPtsCallback)(const uint8_t* frame, int size, int width, int height,
                                           int format, int pts, void* user);
/* Decoded main video with its timing stamps: `timing` points to the
   library's ordered map of stage -> milliseconds (a C++
   std::map<uint64_t, uint64_t>), valid during the call. */
typedef int (*MediaEngineVideoTimingCallback)(const uint8_t* frame, int size, int width,
                                              int height, int format, const void* timing,
                                              void* user);
/* Received H.264 frames of the main session (codec 7). */
typedef int (*MediaEngineH264VideoCallback)(const uint8_t* data, int length, int width,
                                            int height, int codec, void* user);
/* Events without a channel. */
typedef void (*MediaEngineEventListener)(int type, const uint8_t* data, int length, void* user);
/* Events of extra channels. */
typedef void (*MediaEngineEventExListener)(int type, const uint8_t* data, int length,
                                           const char* channel, int channelLength, uint64_t uid,
                                           void* user);

/* Lifecycle and configuration. */
AVCONDUIT_API MediaEngineHandle media_engine_create(const uint8_t* config, int length);
AVCONDUIT_API void media_engine_destroy(MediaEngineHandle handle);
AVCONDUIT_API void media_engine_set_debug_env(bool on);
AVCONDUIT_API void media_engine_set_decode_config(MediaEngineHandle handle, int value, bool flag);
AVCONDUIT_API uint64_t media_engine_get_media_base_time(void);
AVCONDUIT_API int media_engine_send_event(MediaEngineHandle handle, uint32_t type,
                                          const uint8_t* data, int length);
/* The reply stays valid until the next media_engine_get_event on the same
   handle; null (outLength untouched) for an unknown type or a broken query. */
AVCONDUIT_API const uint8_t* media_engine_get_event(MediaEngineHandle handle, int type,
                                                    const uint8_t* query, int length,
                                                    int* outLength);

/* Callbacks. */
AVCONDUIT_API void media_engine_register_event_listener(MediaEngineHandle handle,
                                                        MediaEngineEventListener listener,
                                                        void* user);
AVCONDUIT_API void media_engine_register_event_ex_listener(MediaEngineHandle handle,
                                                           MediaEngineEventExListener listener,
                                                           void* user);
AVCONDUIT_API void media_engine_subscribe_mic_audio(MediaEngineHandle handle,
                                                    MediaEngineAudioCallback callback, void* user);
AVCONDUIT_API void media_engine_subscribe_submix_audio(MediaEngineHandle handle,
                                                       MediaEngineAudioCallback callback,
                                                       void* user);
AVCONDUIT_API void media_engine_subscribe_capture_audio(MediaEngineHandle handle,
                                                        MediaEngineAudioCallback callback,
                                                        void* user);
AVCONDUIT_API void media_engine_subscribe_audio(MediaEngineHandle handle,
                                                MediaEngineAudioCallback callback, void* user);
AVCONDUIT_API void media_engine_subscribe_audio_ex(MediaEngineHandle handle,
                                                   MediaEngineAudioExCallback callback, void* user);
AVCONDUIT_API void media_engine_subscribe_encoded_video(MediaEngineHandle handle,
                                                        MediaEngineEncodedVideoCallback callback,
                                                        void* user);
AVCONDUIT_API void media_engine_subscribe_video(MediaEngineHandle handle,
                                                MediaEngineVideoCallback callback, void* user);
AVCONDUIT_API void media_engine_subscribe_capture_video(MediaEngineHandle handle,
                                                        MediaEngineVideoCallback callback,
                                                        void* user);
AVCONDUIT_API void media_engine_subscribe_screen_capture_video(
    MediaEngineHandle handle, MediaEngineScreenVideoCallback callback, void* user);
AVCONDUIT_API void media_engine_subscribe_video_ex(MediaEngineHandle handle,
                                                   MediaEngineVideoExCallback callback, void* user);
/* A null callback switches channel 55 off. */
AVCONDUIT_API void media_engine_subscribe_undecode_video(
    MediaEngineHandle handle, MediaEngineUndecodedVideoCallback callback, void* user);
AVCONDUIT_API void media_engine_subscribe_video_delay_info(MediaEngineHandle handle,
                                                           MediaEngineDelayInfoCallback callback,
                                                           void* user);
AVCONDUIT_API void media_engine_subscribe_video_with_pts(MediaEngineHandle handle,
                                                         MediaEngineVideoPtsCallback callback,
                                                         void* user);
AVCONDUIT_API void media_engine_subscribe_video_with_delay(MediaEngineHandle handle,
                                                           MediaEngineVideoTimingCallback callback,
                                                           void* user);
AVCONDUIT_API void media_engine_subscribe_H264_video(MediaEngineHandle handle,
                                                     MediaEngineH264VideoCallback callback,
                                                     void* user);
/* The channel's previous enable flag (0 or 1); a channel outside the table
   changes nothing and gives 0. */
AVCONDUIT_API int media_engine_unsubscribe_callback(MediaEngineHandle handle, int channel);

/* Pushing local media. */
AVCONDUIT_API int media_engine_push_audio(MediaEngineHandle handle, const int8_t* pcm,
                                          int samplesPerChannel, int sampleRate, int channels,
                                          int bytesPerSample);
AVCONDUIT_API int media_engine_push_audio_with_timestamp(MediaEngineHandle handle, const int8_t* pcm,
                                                         int samplesPerChannel, int sampleRate,
                                                         int channels, int bytesPerSample,
                                                         uint64_t timestamp);
AVCONDUIT_API int media_engine_push_audio_ex(MediaEngineHandle handle, const int8_t* pcm,
                                             int samplesPerChannel, int sampleRate, int channels,
                                             int bytesPerSample, const char* channelKey);
AVCONDUIT_API int media_engine_push_raw_video(MediaEngineHandle handle, const uint8_t* frame,
                                              int size, int width, int height, int format,
                                              uint64_t timestamp, int extra);
AVCONDUIT_API int media_engine_push_video(MediaEngineHandle handle, const uint8_t* frame,
                                          int frameLength, const uint8_t* record,
                                          int recordLength);
AVCONDUIT_API int media_engine_push_video_ex(MediaEngineHandle handle, const uint8_t* frame,
                                             int frameLength, const uint8_t* record,
                                             int recordLength, int value, const char* channelKey);
AVCONDUIT_API int media_engine_push_H264_video(MediaEngineHandle handle, const uint8_t* data,
                                               int length);
/* codec: 0 H.264, 1 H.265. For a key given twice the first pair wins. */
AVCONDUIT_API void media_engine_push_encode_video(MediaEngineHandle handle, int width, int height,
                                                  int frameType, int timestamp, int codec,
                                                  const uint8_t* data, int length,
                                                  const KeyValueArray* pairs);

/* Capture and devices. */
AVCONDUIT_API void media_engine_start_camera_capture(MediaEngineHandle handle, const char* device,
                                                     int width, int height, int fps);
AVCONDUIT_API void media_engine_start_camera_capture_with_config(MediaEngineHandle handle,
                                                                 const char* device,
                                                                 const uint8_t* config, int length);
AVCONDUIT_API void media_engine_stop_camera_capture(MediaEngineHandle handle);
AVCONDUIT_API void media_engine_start_screen_capture(MediaEngineHandle handle, int p1, int p2,
                                                     int p3, int p4, int p5, int p6);
AVCONDUIT_API void media_engine_stop_screen_capture(MediaEngineHandle handle);
/* The camera names joined by ';' and terminated: 1. No camera: "" and 1.
   A buffer too small: (char)255, and the buffer is not a list. */
AVCONDUIT_API char media_engine_camera_list(char* buffer, int size);

/* Key frames and control. */
AVCONDUIT_API void request_local_I_Frame(MediaEngineHandle handle);
AVCONDUIT_API void media_engine_request_remote_I_frame(MediaEngineHandle handle);
AVCONDUIT_API void media_engine_send_remote_bm(MediaEngineHandle handle, int value);

#ifdef __cplusplus
}
#endif

#endif /* AVCONDUIT_MEDIA_ENGINE_H */

/* The RTMP push interface of the media library: one live stream per process,
 * no handle. Open it with a URL and a picture size, feed it raw media (which
 * the library encodes to H.264 and AAC) or media encoded by the host, close
 * it. The public C header of the library includes this one.
 *
 * Threads: open and close come from one host thread, and no write runs while
 * an open or a close is in progress; writes may come from any thread.
 * Results: 0 done, -1 no open stream or a refused argument (with an error
 * line), -14 the connection is not usable (nothing queued, no line).
 *
 * C11-clean. */
#ifndef AVCONDUIT_RTMP_ENGINE_H
#define AVCONDUIT_RTMP_ENGINE_H

#include <stdint.h>

#include "avconduit/avconduit_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Opens the stream. `bitrate` in bits per second; 0 or less chooses by the
 * smaller side of the picture. Negative on failure (-1 when a stream is
 * already open, which stays as it is). */
AVCONDUIT_API int rtmp_engine_open(const char* url, int width, int height, int fps, int bitrate);
/* Closes the stream; frames still queued are dropped. Nothing without one. */
AVCONDUIT_API void rtmp_engine_close(void);
/* 1 while the connection is usable, 0 while not, -1 without an open stream. */
AVCONDUIT_API int rtmp_engine_is_connected(void);
/* Queues one encoded frame: an H.264 access unit in Annex-B form, or an AAC
 * frame (the first one the AudioSpecificConfig). The bytes are copied; the
 * timestamp is kept with the frame but the stream carries the time of
 * sending. */
AVCONDUIT_API int rtmp_engine_write_h264(const char* data, int length, uint64_t timestamp);
AVCONDUIT_API int rtmp_engine_write_aac(const char* data, int length, uint64_t timestamp);
/* Hands a raw picture and its packed frame record to the video encoder. */
AVCONDUIT_API int rtmp_engine_write_raw_video(const char* data, int length, const char* frameRecord,
                                              int recordLength, int reserved);
/* Hands interleaved PCM to the audio encoder, stamped with the current time. */
AVCONDUIT_API int rtmp_engine_write_raw_audio(const int8_t* pcm, int samplesPerChannel, int sampleRate,
                                              int channels, int bytesPerSample);

#ifdef __cplusplus
}
#endif

#endif /* AVCONDUIT_RTMP_ENGINE_H */

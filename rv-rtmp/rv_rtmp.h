/* Publishing one live stream to an RTMP server, over librtmp.
 *
 * One connection per process: the functions act on a process-wide publisher.
 * rtmp_open_for_write, the two writes and rtmp_close are serialised by the
 * publisher's lock (a write waits for an open or close in progress);
 * rtmp_is_connected reads an atomic and never waits. Logging goes through
 * librtmp's log hook (RTMP_LogSetCallback, declared by <librtmp/log.h>);
 * no line ever carries the URL, which holds the stream key.
 *
 * C11-clean: C hosts include it as it is. */
#ifndef RV_RTMP_RV_RTMP_H
#define RV_RTMP_RV_RTMP_H

#include <stdint.h>

#include <librtmp/log.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Results of the calls below (0 or more is success). */
#define RV_RTMP_OK 0
#define RV_RTMP_ERR_ARGS (-1)        /* null or empty data, a bad URL or size */
#define RV_RTMP_ERR_NOT_OPEN (-2)    /* no usable connection */
#define RV_RTMP_ERR_CONNECT (-3)     /* TCP connect failed or timed out */
#define RV_RTMP_ERR_HANDSHAKE (-4)   /* RTMP handshake or connect command failed */
#define RV_RTMP_ERR_PUBLISH (-5)     /* the server did not start the publish */
#define RV_RTMP_ERR_NO_CONFIG (-6)   /* media before its decoder configuration: dropped */
#define RV_RTMP_ERR_FORMAT (-7)      /* no H.264 unit in the bytes */
#define RV_RTMP_ERR_SEND (-8)        /* the send failed; the connection is closed */

/* Connects to `url` (rtmp://host[:port]/app/stream) and publishes. `width`
 * and `height` go to the stream's metadata. A connection still open is closed
 * first. Negative on failure, 0 when publishing. */
int rtmp_open_for_write(const char* url, int width, int height);

/* 1 while the connection is usable, 0 otherwise. */
int rtmp_is_connected(void);

/* One H.264 access unit in Annex-B form. An AVC sequence header goes out
 * when SPS and PPS first appear or change; then the access unit as one FLV
 * AVC NALU packet. `compositionMs` is the picture's presentation offset (0
 * without B-frames); `reserved` must be 0. */
int rtmp_sender_write_video_frame(const uint8_t* data, int length, uint64_t timestampMs,
                                  int compositionMs, int reserved);

/* One AAC frame. The first frame after an open is the AudioSpecificConfig and
 * goes out as the AAC sequence header; later frames are raw AAC. Frames before
 * a configuration are dropped (one log line per connection). `reserved` must
 * be 0. */
int rtmp_sender_write_audio_frame(const uint8_t* data, int length, uint64_t timestampMs,
                                  int reserved);

/* Ends the publish and closes the connection; nothing without one. */
void rtmp_close(void);

/* Time limits of the next open: the TCP connect, and every later wait on the
 * socket (handshake replies, a send the server does not take). 0 or less
 * restores the default (5000 ms each). */
void rtmp_set_timeouts(int connectTimeoutMs, int ioTimeoutMs);

#ifdef __cplusplus
}
#endif

#endif /* RV_RTMP_RV_RTMP_H */

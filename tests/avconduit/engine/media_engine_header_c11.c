/* The public header in a plain C11 translation unit, nothing else included
   before it. */
#include "media_engine.h"

#include <stddef.h>

/* The layouts a host shares with the library by pointer. */
_Static_assert(sizeof(KeyValuePair) == 16, "KeyValuePair: two u64");
_Static_assert(offsetof(KeyValueArray, count) == sizeof(void*), "KeyValueArray: pointer, then count");
_Static_assert(offsetof(UndecodedVideoFrame, size) == sizeof(void*), "data, then size");
_Static_assert(offsetof(UndecodedVideoFrame, pts) % 8 == 0, "pts is a naturally aligned u64");
_Static_assert(MEDIA_ENGINE_CODEC_H264 == 7 && MEDIA_ENGINE_CODEC_H265 == 8, "codec numbers");
_Static_assert(MEDIA_ENGINE_CHANNEL_UNDECODED_VIDEO == 55, "channel 55");
_Static_assert(MEDIA_ENGINE_QUERY_CAMERA_BUSY == 2101, "query 2101");

static bool onAudio(const uint8_t* pcm, int length, uint64_t timestamp, int sampleRate, int channels,
                    void* user) {
    (void)pcm; (void)length; (void)timestamp; (void)sampleRate; (void)channels; (void)user;
    return true;
}

static bool onUndecoded(const UndecodedVideoFrame* frame, void* user) {
    (void)user;
    return frame->codec == MEDIA_ENGINE_CODEC_H264;
}

int main(void) {
    /* The callback types accept plain C functions. */
    MediaEngineAudioCallback audio = onAudio;
    MediaEngineUndecodedVideoCallback undecoded = onUndecoded;
    KeyValuePair pair = {1, 2};
    KeyValueArray pairs = {&pair, 1};
    UndecodedVideoFrame frame = {0};
    frame.codec = MEDIA_ENGINE_CODEC_H264;
    frame.pairs = &pairs;
    return audio(NULL, 0, 0, 48000, 2, NULL) && undecoded(&frame, NULL) ? 0 : 1;
}

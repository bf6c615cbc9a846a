/* A plain C host of the media engine, public header only: joins a media host
   the way the client does and records what reaches its callbacks.

     c_media_client <join record as hex> <frames wanted> <output file> [library for dlopen]

   It creates an engine with {1}, subscribes undecoded video and audio,
   registers the listener, sends 11 {1,0,1} and 103 (the join record), waits
   for the frames, destroys the engine and then watches for a while that no
   callback comes any more. The output file holds one record per callback:
     'V' u32 codec, u64 pts, u32 size, bytes
     'A' u32 length, u32 rate, u32 channels
     'L' u32 type, u32 length, bytes
   Built twice: linked to libavconduit.so, and (MEDIA_CLIENT_DLOPEN) loading
   it with dlopen(RTLD_LOCAL) and unloading it, then reporting the threads and
   mappings left. */
#include <dirent.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#ifdef MEDIA_CLIENT_DLOPEN
#include <dlfcn.h>
#endif

#include "media_engine.h"

typedef MediaEngineHandle (*CreateFn)(const uint8_t*, int);
typedef void (*DestroyFn)(MediaEngineHandle);
typedef int (*SendEventFn)(MediaEngineHandle, uint32_t, const uint8_t*, int);
typedef void (*SubscribeUndecodedFn)(MediaEngineHandle, MediaEngineUndecodedVideoCallback, void*);
typedef void (*SubscribeAudioFn)(MediaEngineHandle, MediaEngineAudioCallback, void*);
typedef void (*ListenerFn)(MediaEngineHandle, MediaEngineEventListener, void*);
typedef void (*RemoteKeyFn)(MediaEngineHandle);

static struct {
    CreateFn create;
    DestroyFn destroy;
    SendEventFn sendEvent;
    SubscribeUndecodedFn subscribeUndecoded;
    SubscribeAudioFn subscribeAudio;
    ListenerFn registerListener;
    RemoteKeyFn requestRemoteKey;
} api;

static pthread_mutex_t outLock = PTHREAD_MUTEX_INITIALIZER;
static FILE* out;
static atomic_int frames;
static atomic_int linkUps;
static atomic_int destroyed;
static atomic_int afterDestroy;
static int userTag;

static void put32(uint32_t v) { fwrite(&v, 4, 1, out); }

static int wrongUser(void* user) { return user != &userTag; }

/* A callback after destroy is counted, never handled: the file is closed. */
static int late(void) {
    if (!atomic_load(&destroyed)) return 0;
    atomic_fetch_add(&afterDestroy, 1);
    return 1;
}

static bool onUndecoded(const UndecodedVideoFrame* frame, void* user) {
    if (late() || wrongUser(user)) return false;
    pthread_mutex_lock(&outLock);
    fputc('V', out);
    put32(frame->codec);
    fwrite(&frame->pts, 8, 1, out);
    put32(frame->size);
    fwrite(frame->data, 1, frame->size, out);
    pthread_mutex_unlock(&outLock);
    atomic_fetch_add(&frames, 1);
    return true;
}

static bool onAudio(const uint8_t* pcm, int length, uint64_t timestamp, int rate, int channels, void* user) {
    (void)pcm;
    (void)timestamp;
    if (late() || wrongUser(user)) return false;
    pthread_mutex_lock(&outLock);
    fputc('A', out);
    put32((uint32_t)length);
    put32((uint32_t)rate);
    put32((uint32_t)channels);
    pthread_mutex_unlock(&outLock);
    return true;
}

static void onEvent(int type, const uint8_t* data, int length, void* user) {
    if (late() || wrongUser(user)) return;
    pthread_mutex_lock(&outLock);
    fputc('L', out);
    put32((uint32_t)type);
    put32((uint32_t)length);
    if (length > 0) fwrite(data, 1, (size_t)length, out);
    pthread_mutex_unlock(&outLock);
    if (type == MEDIA_ENGINE_NOTIFY_LINK_OK) atomic_fetch_add(&linkUps, 1);
}

static void sleepMs(long ms) {
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, NULL);
}

static int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

#ifdef MEDIA_CLIENT_DLOPEN
static int threadCount(void) {
    DIR* dir = opendir("/proc/self/task");
    if (!dir) return -1;
    int n = 0;
    struct dirent* entry;
    while ((entry = readdir(dir)) != NULL) {
        if (entry->d_name[0] != '.') ++n;
    }
    closedir(dir);
    return n;
}

static int mapped(const char* base) {
    FILE* maps = fopen("/proc/self/maps", "r");
    if (!maps) return -1;
    char line[4096];
    int found = 0;
    while (fgets(line, sizeof(line), maps)) {
        if (strstr(line, base)) found = 1;
    }
    fclose(maps);
    return found;
}
#endif

int main(int argc, char** argv) {
#ifdef MEDIA_CLIENT_DLOPEN
    if (argc < 5) return 2;
    void* lib = dlopen(argv[4], RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        fprintf(stderr, "dlopen failed: %s\n", dlerror());
        return 3;
    }
    *(void**)&api.create = dlsym(lib, "media_engine_create");
    *(void**)&api.destroy = dlsym(lib, "media_engine_destroy");
    *(void**)&api.sendEvent = dlsym(lib, "media_engine_send_event");
    *(void**)&api.subscribeUndecoded = dlsym(lib, "media_engine_subscribe_undecode_video");
    *(void**)&api.subscribeAudio = dlsym(lib, "media_engine_subscribe_audio");
    *(void**)&api.registerListener = dlsym(lib, "media_engine_register_event_listener");
    *(void**)&api.requestRemoteKey = dlsym(lib, "media_engine_request_remote_I_frame");
    if (!api.create || !api.destroy || !api.sendEvent || !api.subscribeUndecoded || !api.subscribeAudio ||
        !api.registerListener || !api.requestRemoteKey) {
        fprintf(stderr, "dlsym failed\n");
        return 3;
    }
#else
    if (argc < 4) return 2;
    api.create = media_engine_create;
    api.destroy = media_engine_destroy;
    api.sendEvent = media_engine_send_event;
    api.subscribeUndecoded = media_engine_subscribe_undecode_video;
    api.subscribeAudio = media_engine_subscribe_audio;
    api.registerListener = media_engine_register_event_listener;
    api.requestRemoteKey = media_engine_request_remote_I_frame;
#endif
    const char* hex = argv[1];
    const size_t hexLength = strlen(hex);
    if (hexLength % 2 != 0) return 2;
    uint8_t* join = malloc(hexLength / 2 + 1);
    for (size_t i = 0; i < hexLength / 2; ++i) {
        const int hi = hexValue(hex[2 * i]), lo = hexValue(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return 2;
        join[i] = (uint8_t)(hi * 16 + lo);
    }
    const int wanted = atoi(argv[2]);
    out = fopen(argv[3], "wb");
    if (!out) return 2;

    const uint8_t config[1] = {1};
    MediaEngineHandle engine = api.create(config, 1);
    api.subscribeUndecoded(engine, onUndecoded, &userTag);
    api.subscribeAudio(engine, onAudio, &userTag);
    api.registerListener(engine, onEvent, &userTag);
    const uint8_t player[3] = {1, 0, 1};
    const int playerResult = api.sendEvent(engine, MEDIA_ENGINE_EVENT_AUDIO_PLAYER, player, 3);
    const int joinResult = api.sendEvent(engine, MEDIA_ENGINE_EVENT_JOIN_CHANNEL, join, (int)(hexLength / 2));
    printf("send 11: %d, send 103: %d\n", playerResult, joinResult);

    int asked = 0;
    for (int i = 0; i < 6000 && atomic_load(&frames) < wanted; ++i) {
        if (!asked && atomic_load(&linkUps) > 0) {
            /* As the client does once the link is up: the stream starts at a key frame. */
            api.requestRemoteKey(engine);
            asked = 1;
        }
        sleepMs(10);
    }
    /* A little more, so audio has time to come too. */
    sleepMs(300);
    api.destroy(engine);
    atomic_store(&destroyed, 1);
    sleepMs(300);
    pthread_mutex_lock(&outLock);
    fclose(out);
    out = NULL;
    pthread_mutex_unlock(&outLock);
    printf("frames: %d\n", atomic_load(&frames));
    printf("after destroy: %d\n", atomic_load(&afterDestroy));
    free(join);
#ifdef MEDIA_CLIENT_DLOPEN
    if (dlclose(lib) != 0) {
        fprintf(stderr, "dlclose failed: %s\n", dlerror());
        return 4;
    }
    /* An ended thread leaves /proc a moment after its join returns. */
    int threads = threadCount();
    for (int i = 0; i < 2000 && threads != 1; ++i) {
        sleepMs(1);
        threads = threadCount();
    }
    printf("unloaded: threads=%d avconduit=%d keelbase=%d\n", threads, mapped("/libavconduit.so"),
           mapped("/libkeelbase.so"));
#endif
    return 0;
}

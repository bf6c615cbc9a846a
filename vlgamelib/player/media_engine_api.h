// The media library's C exports that the media session calls, gathered in one
// table of function pointers. The client reaches the library only through its
// public C header. The library is not linked: the session loads
// libavconduit.so from beside the program when it first starts, so a client
// that never plays does not map it (and Debian's FFmpeg with every codec
// library it pulls in) at start. Tests hand the session a table of their own
// (a create that fails, a recorder that forwards to the real exports).
#pragma once

#include <optional>
#include <string>

#include "media_engine.h"

namespace vlplayer {

struct MediaEngineApi {
    MediaEngineHandle (*create)(const uint8_t* config, int length);
    void (*destroy)(MediaEngineHandle handle);
    void (*setDebugEnv)(bool on);
    int (*sendEvent)(MediaEngineHandle handle, uint32_t type, const uint8_t* data, int length);
    void (*subscribeUndecodedVideo)(MediaEngineHandle handle, MediaEngineUndecodedVideoCallback callback,
                                    void* user);
    void (*subscribeAudio)(MediaEngineHandle handle, MediaEngineAudioCallback callback, void* user);
    void (*registerEventListener)(MediaEngineHandle handle, MediaEngineEventListener listener, void* user);
    // The level of the library's log (RV::Log::setLogLevel of libkeelbase.so,
    // which the library links; process-wide, see mediaLibraryLogLevel). Null
    // when the library's base does not export it: the library then logs at
    // its own level.
    void (*setLogLevel)(int level);
};

// The library's log levels, as its base library numbers them.
enum MediaLibraryLogLevel : int { kMediaLogError = 0, kMediaLogWarn = 1, kMediaLogInfo = 2, kMediaLogDebug = 3 };

// The level the client holds the library's log to. The client installs no
// log sink of its own in the library, so the library's default sink writes
// each line to standard error, or to its own file with the stream log on.
// Standard error is the terminal that started the client, which shows
// warnings and errors only unless "debug" is on: the library's lines keep to
// the same rule. Its file gets every line.
int mediaLibraryLogLevel(bool debug, bool streamLog);

// The library the client loads: libavconduit.so in the running program's own
// folder (never a folder from the environment or the working folder). Empty
// when the program's path cannot be read.
std::string mediaLibraryPath();

// Opens the library at the absolute `path` and binds every export of the
// table. Nothing, with the reason in *error, when the library or an export is
// missing. An opened library stays loaded for the life of the process: its
// threads may deliver until the last engine is destroyed, and nothing unloads
// it after that.
std::optional<MediaEngineApi> openMediaEngineApi(const std::string& path, std::string* error);

// The process-wide table from mediaLibraryPath(), loaded on the first call
// (thread-safe); null when loading failed (logged once and not retried).
const MediaEngineApi* loadedMediaEngineApi();

}  // namespace vlplayer

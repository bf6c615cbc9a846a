/*
 * Loads the media library at run time and hands out its functions as one table of pointers.
 * loadedMediaEngineApi() asks mediaLibraryPath() where the library is, lets openMediaEngineApi()
 * load and bind it, and keeps the outcome for the whole process. The C exports are required
 * together, so a caller gets a complete set or nothing; only the log-level function may be null.
 */
#include "player/media_engine_api.h"

#include <dlfcn.h>
#include <glog/logging.h>

#include <type_traits>

#include "platform/known_folders.h"

namespace vlplayer {

namespace {

// The table's types are written out in the header; the library's own
// declarations decide them.
static_assert(std::is_same_v<decltype(MediaEngineApi::create), decltype(&::media_engine_create)>);
// bind() casts an untyped address, so these checks are what catches a signature that differs from
// the library's header. setLogLevel has no such check.
static_assert(std::is_same_v<decltype(MediaEngineApi::destroy), decltype(&::media_engine_destroy)>);
static_assert(std::is_same_v<decltype(MediaEngineApi::setDebugEnv), decltype(&::media_engine_set_debug_env)>);
static_assert(std::is_same_v<decltype(MediaEngineApi::sendEvent), decltype(&::media_engine_send_event)>);
static_assert(std::is_same_v<decltype(MediaEngineApi::subscribeUndecodedVideo),
                             decltype(&::media_engine_subscribe_undecode_video)>);
static_assert(std::is_same_v<decltype(MediaEngineApi::subscribeAudio), decltype(&::media_engine_subscribe_audio)>);
static_assert(std::is_same_v<decltype(MediaEngineApi::registerEventListener),
                             decltype(&::media_engine_register_event_listener)>);

// Reading dlerror() also clears it, so call this once for each failure.
std::string dlerrorText() {
    const char* text = ::dlerror();
    return text ? text : "unknown error";
}

// The first dlerror() discards an older message, so that the text after a failure belongs to this
// symbol. The slot is null on failure; *error is written only then and must not be null.
template <typename Fn>
bool bind(void* library, const char* symbol, Fn& slot, std::string* error) {
    ::dlerror();
    slot = reinterpret_cast<Fn>(::dlsym(library, symbol));
    if (slot) return true;
    *error = std::string("the media library has no ") + symbol + ": " + dlerrorText();
    return false;
}

// RV::Log::setLogLevel(int) of the base library the media library links: a
// static member, called as a plain function. dlsym on the library's handle
// searches the libraries it links too.
constexpr char kSetLogLevelSymbol[] = "_ZN2RV3Log11setLogLevelEi";

}  // namespace

// The empty result needs no special handling by the caller: openMediaEngineApi() refuses it as not
// absolute.
std::string mediaLibraryPath() {
    const std::string folder = vlplatform::executableDir();
    return folder.empty() ? std::string() : folder + "/libavconduit.so";
}

std::optional<MediaEngineApi> openMediaEngineApi(const std::string& path, std::string* error) {
    std::string ignored;
    // Gives the code below a string to write to even when the caller passed null.
    if (!error) error = &ignored;
    // A bare name would make dlopen search the library path; only an
    // absolute path names exactly the file beside the program.
    if (path.empty() || path.front() != '/') {
        *error = "the media library's path is not absolute: \"" + path + "\"";
        return std::nullopt;
    }
    // RTLD_NOW makes an unresolved function fail here instead of at its first call during a
    // session. RTLD_LOCAL keeps the library's symbols out of the lookup for libraries loaded
    // later.
    void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        *error = "cannot load " + path + ": " + dlerrorText();
        return std::nullopt;
    }
    MediaEngineApi api{};
    // The chain stops at the first missing export, so *error names that one.
    const bool bound = bind(library, "media_engine_create", api.create, error) &&
                       bind(library, "media_engine_destroy", api.destroy, error) &&
                       bind(library, "media_engine_set_debug_env", api.setDebugEnv, error) &&
                       bind(library, "media_engine_send_event", api.sendEvent, error) &&
                       bind(library, "media_engine_subscribe_undecode_video", api.subscribeUndecodedVideo, error) &&
                       bind(library, "media_engine_subscribe_audio", api.subscribeAudio, error) &&
                       bind(library, "media_engine_register_event_listener", api.registerEventListener, error);
    if (!bound) {
        // Nothing of it was used: no engine, no thread.
        ::dlclose(library);
        return std::nullopt;
    }
    // A separate string, because a missing log function is no failure and must leave *error alone.
    // The slot then stays null, so test it before calling.
    std::string missing;
    if (!bind(library, kSetLogLevelSymbol, api.setLogLevel, &missing))
        LOG(WARNING) << "The media library logs at its own level: " << missing;
    // The handle is let go without dlclose, which keeps the addresses in the table valid.
    return api;
}

// Either switch is enough: (false, true) gives kMediaLogDebug, (false, false) gives kMediaLogWarn.
int mediaLibraryLogLevel(bool debug, bool streamLog) {
    return debug || streamLog ? kMediaLogDebug : kMediaLogWarn;
}

const MediaEngineApi* loadedMediaEngineApi() {
    // An empty result is stored like a good one, so later calls return null without touching the
    // disk again.
    static const std::optional<MediaEngineApi> api = [] {
        const std::string path = mediaLibraryPath();
        std::string error;
        std::optional<MediaEngineApi> opened = openMediaEngineApi(path, &error);
        if (opened)
            LOG(INFO) << "Media library loaded: " << path;
        else
            LOG(ERROR) << "Media library unavailable, no session can start: " << error;
        return opened;
    }();
    return api ? &*api : nullptr;
}

}  // namespace vlplayer

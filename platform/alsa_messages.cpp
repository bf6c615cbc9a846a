#include "platform/alsa_messages.h"

#include <dlfcn.h>
#include <glog/logging.h>

#include <cstdarg>  // before alsa/error.h, which uses va_list without it
#include <cstdio>
#include <string>

#include <alsa/error.h>

namespace vlplatform {

namespace {

// As alsa-lib's default handler words a line, into the log.
__attribute__((format(printf, 5, 6))) void logAlsaMessage(const char* file, int line, const char* function,
                                                           int err, const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format ? format : "", args);
    va_end(args);
    LOG(INFO) << "ALSA lib " << (file ? file : "") << ":" << line << ":(" << (function ? function : "") << ") "
              << text << (err != 0 ? " (error " + std::to_string(err) + ")" : std::string());
}

}  // namespace

bool routeAlsaMessagesToLog() {
    // The copy SDL brought in, never a second one: the handler is per library.
    void* library = ::dlopen("libasound.so.2", RTLD_NOW | RTLD_NOLOAD);
    if (!library) return false;
    using SetHandler = decltype(&snd_lib_error_set_handler);
    const auto setHandler = reinterpret_cast<SetHandler>(::dlsym(library, "snd_lib_error_set_handler"));
    const bool set = setHandler && setHandler(&logAlsaMessage) == 0;
    // Only the reference RTLD_NOLOAD took: SDL keeps the library loaded.
    ::dlclose(library);
    return set;
}

}  // namespace vlplatform

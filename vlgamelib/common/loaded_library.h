// A shared library opened by name for a table of its functions, as the
// libraries the client loads when it first needs them are
// (player/ffmpeg_api.h, network/curl_api.h).
//
// The library is opened with RTLD_NOW | RTLD_LOCAL: every symbol is resolved at
// once, so a missing one shows when the table is made and not at a later
// call, and nothing it brings is added to the process's global symbols. A
// bare name makes dlopen search the system's library path only; callers pass
// sonames, never a folder from outside.
//
// Threads: one object per thread; dlopen and dlsym are thread-safe, dlerror's
// text is per thread.
#pragma once

#include <dlfcn.h>

#include <string>

namespace utils {

// dlopen's handle, closed again unless release() was called.
class LoadedLibrary {
public:
    // On failure the object is empty and *error says why.
    LoadedLibrary(const std::string& name, std::string* error)
        : m_handle(::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL)) {
        if (!m_handle) *error = "cannot load " + name + ": " + dlerrorText();
    }
    ~LoadedLibrary() {
        if (m_handle) ::dlclose(m_handle);
    }
    LoadedLibrary(const LoadedLibrary&) = delete;
    LoadedLibrary& operator=(const LoadedLibrary&) = delete;

    explicit operator bool() const { return m_handle != nullptr; }
    // Keeps the library loaded for the life of the process.
    void release() { m_handle = nullptr; }

    // Points `slot` at `symbol`; false, with "<name> has no <symbol>: ..." in
    // *error, when the library lacks it.
    template <typename Fn>
    bool bind(const char* symbol, Fn& slot, const std::string& name, std::string* error) {
        ::dlerror();
        slot = reinterpret_cast<Fn>(::dlsym(m_handle, symbol));
        if (slot) return true;
        *error = name + " has no " + symbol + ": " + dlerrorText();
        return false;
    }

private:
    static std::string dlerrorText() {
        const char* text = ::dlerror();
        return text ? text : "unknown error";
    }

    void* m_handle;
};

}  // namespace utils

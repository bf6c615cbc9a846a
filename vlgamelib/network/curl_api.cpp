/*
 * Loads libcurl at run time and publishes one process-wide table of its functions. The first
 * curlApi() call runs loadProcessTable, which opens the library, runs the global set-up, arranges
 * the exit cleanup and only then stores the pointer that curlApiIfSetUp() reads. A failure at
 * either of the first two steps leaves an empty table with its reason, which later curlApi() calls
 * hand out again.
 */
#include "network/curl_api.h"

#include <glog/logging.h>

#include <atomic>

#include "common/loaded_library.h"
#include "network/curl_global.h"

#ifndef VL_CURL_SONAME
#error "VL_CURL_SONAME (the soname of the libcurl the build compiles against) comes from cmake/Dependencies.cmake"
#endif

namespace {

std::atomic<CurlApiLoader> g_loader{nullptr};
// The process-wide table once loaded and set up.
std::atomic<const CurlApi*> g_setUp{nullptr};

struct ProcessTable {
    std::optional<CurlApi> api;
    std::string error;  // why api is empty
};

std::optional<CurlApi> openBuiltCurlApi(std::string* error) { return openCurlApi(builtCurlLibraryName(), error); }

const ProcessTable* loadProcessTable() {
    auto* table = new ProcessTable;
    const CurlApiLoader loader = g_loader.load();
    // The loader is read once, here, so a later setCurlApiLoader() changes nothing.
    table->api = (loader ? loader : &openBuiltCurlApi)(&table->error);
    if (!table->api) {
        LOG(ERROR) << "libcurl unavailable, no HTTP transfer can run: " << table->error;
        return table;
    }
    if (!runCurlGlobalInit(*table->api, &table->error)) {
        // Emptying the table makes curlApi() return null, so no caller can use a libcurl whose
        // set-up failed.
        table->api.reset();
        LOG(ERROR) << "libcurl unavailable, no HTTP transfer can run: " << table->error;
        return table;
    }
    keepCurlUntilExit();
    // Points into the heap table, which is never deleted, so the exit cleanup can still read it.
    // After a failure it stays null and curl_global_cleanup is skipped.
    g_setUp.store(&*table->api);
    const curl_version_info_data* info = table->api->curl_version_info(CURLVERSION_NOW);
    LOG(INFO) << "libcurl " << (info && info->version ? info->version : "") << " loaded and set up";
    return table;
}

}  // namespace

std::string builtCurlLibraryName() { return VL_CURL_SONAME; }

std::optional<CurlApi> openCurlApi(const std::string& name, std::string* error) {
    std::string ignored;
    if (!error) error = &ignored;
    utils::LoadedLibrary curl(name, error);
    if (!curl) return std::nullopt;

    CurlApi api{};
    const std::string& n = name;
    // The chain stops at the first function that fails to bind, so no later bind can overwrite its
    // reason in *error.
    const bool bound = curl.bind("curl_global_init", api.curl_global_init, n, error) &&
                       curl.bind("curl_global_cleanup", api.curl_global_cleanup, n, error) &&
                       curl.bind("curl_version_info", api.curl_version_info, n, error) &&
                       curl.bind("curl_easy_init", api.curl_easy_init, n, error) &&
                       curl.bind("curl_easy_cleanup", api.curl_easy_cleanup, n, error) &&
                       curl.bind("curl_easy_setopt", api.curl_easy_setopt, n, error) &&
                       curl.bind("curl_easy_getinfo", api.curl_easy_getinfo, n, error) &&
                       curl.bind("curl_easy_perform", api.curl_easy_perform, n, error) &&
                       curl.bind("curl_easy_strerror", api.curl_easy_strerror, n, error) &&
                       curl.bind("curl_slist_append", api.curl_slist_append, n, error) &&
                       curl.bind("curl_slist_free_all", api.curl_slist_free_all, n, error) &&
                       curl.bind("curl_url", api.curl_url, n, error) &&
                       curl.bind("curl_url_set", api.curl_url_set, n, error) &&
                       curl.bind("curl_url_get", api.curl_url_get, n, error) &&
                       curl.bind("curl_url_cleanup", api.curl_url_cleanup, n, error) &&
                       curl.bind("curl_free", api.curl_free, n, error);
    if (!bound) return std::nullopt;
    // Gives up ownership so that the end of this scope doesn't unload the library and leave the
    // pointers in api dangling.
    curl.release();
    return api;
}

// Concurrent first callers wait on the static's initialisation until loadProcessTable returns. A
// loader must not call curlApi() itself: re-entering that initialisation is undefined behaviour.
const CurlApi* curlApi(std::string* whyNot) {
    // Never destroyed: transfers that run while the process exits (the tasks
    // a stopping manager still runs) read it after static destructors began.
    static const ProcessTable* const table = loadProcessTable();
    if (table->api) return &*table->api;
    if (whyNot) *whyNot = table->error;
    return nullptr;
}

const CurlApi* curlApiIfSetUp() { return g_setUp.load(); }

void setCurlApiLoader(CurlApiLoader loader) { g_loader.store(loader); }

#include "network/curl_global.h"

#include <glog/logging.h>

#include "network/curl_api.h"

namespace {

class CurlCleanupAtExit {
public:
    CurlCleanupAtExit() = default;
    // Nothing is logged here: glog may already be shutting down.
    ~CurlCleanupAtExit() {
        if (const CurlApi* api = curlApiIfSetUp()) {
            api->curl_global_cleanup();
        }
    }
    CurlCleanupAtExit(const CurlCleanupAtExit&) = delete;
    CurlCleanupAtExit& operator=(const CurlCleanupAtExit&) = delete;
};

}  // namespace

bool runCurlGlobalInit(const CurlApi& api, std::string* error) {
    // Since 7.84 libcurl says whether its global set-up is thread-safe. Ours
    // runs under the table's load guard either way, before any other call
    // into libcurl, so an older library is only worth a line in the log.
    const curl_version_info_data* info = api.curl_version_info(CURLVERSION_NOW);
    if (!info || !(info->features & CURL_VERSION_THREADSAFE)) {
        LOG(WARNING) << "libcurl " << (info && info->version ? info->version : "?")
                     << " has no thread-safe global set-up; it runs once, before any other use of libcurl";
    }
    const CURLcode code = api.curl_global_init(CURL_GLOBAL_DEFAULT);
    if (code != CURLE_OK) {
        *error = std::string("curl_global_init failed: ") + api.curl_easy_strerror(code);
        LOG(ERROR) << *error;
        return false;
    }
    return true;
}

void keepCurlUntilExit() {
    static CurlCleanupAtExit cleanup;
    (void)cleanup;
}

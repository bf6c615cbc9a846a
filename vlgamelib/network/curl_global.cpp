#include "network/curl_global.h"

#include <glog/logging.h>
#include <openssl/crypto.h>

#include "network/curl_api.h"

namespace {

class CurlCleanupAtExit {
public:
    // libcurl's TLS library, OpenSSL, registers its own process cleanup with
    // atexit when it is first initialised, which libcurl's set-up does on the
    // worker of the first transfer: after the request manager was made, so
    // OpenSSL would be torn down at exit before the manager's pools were
    // joined, under tasks that still run and before their threads freed their
    // OpenSSL state. Initialised here first, before this object's own
    // registration, OpenSSL is cleaned up after this object and after the
    // manager. The lightest initialisation is asked for: fork handlers, which
    // do nothing in OpenSSL 3; no configuration is read here.
    CurlCleanupAtExit() {
        if (OPENSSL_init_crypto(OPENSSL_INIT_ATFORK, nullptr) != 1) {
            LOG(WARNING) << "OpenSSL could not be initialised before the HTTP pools";
        }
    }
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
        return false;
    }
    return true;
}

void keepCurlUntilExit() {
    static CurlCleanupAtExit cleanup;
    (void)cleanup;
}

#include "network/curl_global.h"

#include <curl/curl.h>
#include <glog/logging.h>

namespace {

class CurlGlobal {
public:
    CurlGlobal() : m_code(curl_global_init(CURL_GLOBAL_DEFAULT)) {
        if (m_code != CURLE_OK) {
            // Every transfer then fails at curl_easy_init and says so.
            LOG(ERROR) << "curl_global_init failed: " << curl_easy_strerror(m_code);
        }
    }
    // Nothing is logged here: glog may already be shutting down.
    ~CurlGlobal() {
        if (m_code == CURLE_OK) {
            curl_global_cleanup();
        }
    }
    CurlGlobal(const CurlGlobal&) = delete;
    CurlGlobal& operator=(const CurlGlobal&) = delete;

private:
    CURLcode m_code;
};

}  // namespace

void ensureCurlGlobalInit() {
    static CurlGlobal global;
    (void)global;
}

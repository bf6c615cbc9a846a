#include "network/HttpClient.h"

#include <glog/logging.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <limits>
#include <mutex>

#include "network/curl_api.h"
#include "network/loggable_url.h"

namespace {

constexpr long kBufferSize = 5242880;  // 5 MiB receive and upload buffers
constexpr int kMaxRedirects = 5;
// An upload's answer reaches the log as its length and this many first bytes,
// as the updater logs its answers: the whole may be up to the answer limit.
constexpr size_t kLoggedAnswerBytes = 100;

std::mutex g_defaultsMutex;
HttpTransferOptions& defaultsLocked() {
    static HttpTransferOptions options;
    return options;
}

struct SlistDeleter {
    const CurlApi* curl = nullptr;
    void operator()(curl_slist* list) const { curl->curl_slist_free_all(list); }
};
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

SlistPtr toSlist(const CurlApi& curl, const std::vector<std::string>& lines) {
    curl_slist* list = nullptr;
    for (const auto& line : lines) {
        curl_slist* grown = curl.curl_slist_append(list, line.c_str());
        if (!grown) {
            curl.curl_slist_free_all(list);
            return SlistPtr(nullptr, SlistDeleter{&curl});
        }
        list = grown;
    }
    return SlistPtr(list, SlistDeleter{&curl});
}

struct UrlParts {
    bool ok = false;
    std::string scheme;
    std::string host;
    std::string port;
};

UrlParts parseUrl(const CurlApi& curl, const std::string& url) {
    UrlParts parts;
    CURLU* handle = curl.curl_url();
    if (!handle) {
        return parts;
    }
    if (curl.curl_url_set(handle, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
        char* scheme = nullptr;
        char* host = nullptr;
        char* port = nullptr;
        if (curl.curl_url_get(handle, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
            curl.curl_url_get(handle, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
            curl.curl_url_get(handle, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
            parts.ok = true;
            parts.scheme = scheme;
            parts.host = host;
            parts.port = port;
        }
        curl.curl_free(scheme);
        curl.curl_free(host);
        curl.curl_free(port);
    }
    curl.curl_url_cleanup(handle);
    return parts;
}

bool sameOrigin(const UrlParts& a, const UrlParts& b) {
    return a.ok && b.ok && strcasecmp(a.host.c_str(), b.host.c_str()) == 0 && a.port == b.port &&
           strcasecmp(a.scheme.c_str(), b.scheme.c_str()) == 0;
}

bool isTokenHeader(const std::string& line) {
    static const char kName[] = "x-auth-token";
    size_t colon = line.find(':');
    if (colon == std::string::npos) {
        return false;
    }
    std::string name = line.substr(0, colon);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) {
        name.pop_back();
    }
    return strcasecmp(name.c_str(), kName) == 0;
}

bool isRedirectStatus(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The length an answer may announce (Content-Length, on the wire) when its
// decoded bytes may number `maxBytes`. A compressed answer can be a little
// longer than what it holds: stored deflate blocks add 5 bytes per 64 KiB, the
// gzip wrapper 18 bytes. Past this, libcurl refuses the answer before its body.
curl_off_t announcedLimit(int64_t maxBytes) {
    if (maxBytes <= 0 || maxBytes > std::numeric_limits<curl_off_t>::max() / 2) {
        return 0;  // libcurl's "no limit"; the write callbacks still count
    }
    return maxBytes + maxBytes / 4096 + 1024;
}

}  // namespace

void setHttpTransferDefaults(const HttpTransferOptions& options) {
    std::lock_guard<std::mutex> lock(g_defaultsMutex);
    defaultsLocked() = options;
}

HttpTransferOptions httpTransferDefaults() {
    std::lock_guard<std::mutex> lock(g_defaultsMutex);
    return defaultsLocked();
}

CWinHttp::CWinHttp() : CWinHttp(httpTransferDefaults()) {}

CWinHttp::CWinHttp(const HttpTransferOptions& options) : m_options(options) {
    if (m_options.ladder.attempts < 1) {
        m_options.ladder.attempts = 1;
    }
}

CWinHttp::~CWinHttp() { freeHandle(); }

int CWinHttp::addRef() { return ++m_refCount; }

int CWinHttp::release() {
    int count = --m_refCount;
    if (count == 0) {
        close();
        delete this;
    }
    return count;
}

void CWinHttp::close() { freeHandle(); }

void CWinHttp::addHeader(const char* name, const char* value) {
    if (!name || !value) {
        return;
    }
    m_header.addHeader(name, value);
}

void CWinHttp::setCallback(IHttpCallback* callback) { m_callback = callback; }

int CWinHttp::getErrorCode() { return m_errorCode; }

void CWinHttp::setTimeouts(int connectMs, int transferMs, int lowSpeedMs) {
    m_connectTimeoutMs = connectMs;
    m_transferTimeoutMs = transferMs;
    m_lowSpeedTimeMs = lowSpeedMs;
}

int CWinHttp::getStatusCode() { return m_httpStatus; }

bool CWinHttp::isRetryable(CURLcode code) {
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT:     // 28
        case CURLE_SSL_CONNECT_ERROR:      // 35
        case CURLE_RECV_ERROR:             // 56
        case CURLE_SSL_CIPHER:             // 59
        case CURLE_PEER_FAILED_VERIFICATION:  // 60
        case CURLE_SSL_CACERT_BADFILE:     // 77
        case CURLE_SSL_CRL_BADFILE:        // 82
        case CURLE_SSL_ISSUER_ERROR:       // 83
            return true;
        default:
            return false;
    }
}

void CWinHttp::CurlDeleter::operator()(CURL* handle) const { curl->curl_easy_cleanup(handle); }

void CWinHttp::freeHandle() { m_handle.reset(); }

bool CWinHttp::createHandle() {
    freeHandle();
    std::string whyNot;
    m_curl = curlApi(&whyNot);
    if (!m_curl) {
        LOG(ERROR) << "No HTTP transfer without libcurl: " << whyNot;
        return false;
    }
    m_handle = CurlHandle(m_curl->curl_easy_init(), CurlDeleter{m_curl});
    if (!m_handle) {
        LOG(ERROR) << "curl_easy_init failed";
        return false;
    }
    if (const curl_version_info_data* info = m_curl->curl_version_info(CURLVERSION_NOW)) {
        LOG(INFO) << (info->ssl_version ? info->ssl_version : "");
        LOG(INFO) << (info->version ? info->version : "");
    }
    CURL* h = m_handle.get();
    m_curl->curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kBufferSize);
    m_curl->curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, kBufferSize);
    m_curl->curl_easy_setopt(h, CURLOPT_MAXCONNECTS, 15L);
    m_curl->curl_easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(kMaxRedirects));
    m_curl->curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 0L);
    m_curl->curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 0L);
    m_curl->curl_easy_setopt(h, CURLOPT_TCP_NODELAY, 1L);
    m_curl->curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    m_curl->curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, 120L);
    m_curl->curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, 60L);
    m_curl->curl_easy_setopt(h, CURLOPT_DNS_CACHE_TIMEOUT, 300L);
    // libcurl has ignored its global DNS cache option for years; each handle
    // keeps its own cache, which is what a fresh handle per operation needs.
    m_curl->curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip,deflate");
    // Redirects are followed by performFollowingRedirects so that each hop can
    // be checked (https only, no token to another host).
    m_curl->curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    // URLs may come from a server (pre-signed upload URLs, update packages):
    // only http and https, so a "file://" URL can neither read a local file
    // into a request nor overwrite one with a download or an upload answer.
    // Redirects are limited to https here as well as in
    // performFollowingRedirects.
    m_curl->curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    m_curl->curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    m_curl->curl_easy_setopt(h, CURLOPT_AUTOREFERER, 1L);
    m_curl->curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    m_curl->curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1000L);
    m_curl->curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, 30L);
    m_curl->curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);  // worker threads: no SIGALRM for DNS time-outs
    applyCommonTransferOptions();
    return true;
}

void CWinHttp::applyCommonTransferOptions() {
    CURL* h = m_handle.get();
    // Peer and host verification stay at libcurl's defaults (on); only the
    // trust store may be ours.
    if (!m_options.caBundlePath.empty()) {
        m_curl->curl_easy_setopt(h, CURLOPT_CAINFO, m_options.caBundlePath.c_str());
    }
    // libcurl's verbose output prints every header, the login token among
    // them, so it stays off.
    m_curl->curl_easy_setopt(h, CURLOPT_VERBOSE, 0L);
}

std::vector<std::string> CWinHttp::buildHeaderList(const char* headerText) {
    std::vector<std::string> lines;
    if (!headerText) {
        return lines;
    }
    std::string text(headerText);
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (!line.empty()) {
            lines.push_back(line);
        }
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    return lines;
}

bool CWinHttp::AnswerSink::admit(size_t bytes) {
    if (bytes > static_cast<uint64_t>(maxBytes - received)) {
        refused = true;
        return false;
    }
    received += static_cast<int64_t>(bytes);
    return true;
}

void CWinHttp::AnswerSink::restart() {
    received = 0;
    if (text) {
        text->clear();
    }
    if (file) {
        std::fflush(file);
        if (ftruncate(fileno(file), 0) != 0) {
            LOG(ERROR) << "Could not truncate download file before following a redirect";
        }
        std::rewind(file);
    }
}

void CWinHttp::installSink(AnswerSink& sink, curl_write_callback write) {
    CURL* h = m_handle.get();
    m_curl->curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write);
    m_curl->curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    // Refuses an answer whose announced length is already too long; the write
    // callbacks hold the limit for answers that announce none or are
    // compressed (libcurl compares only the announced length).
    m_curl->curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, announcedLimit(sink.maxBytes));
}

void CWinHttp::logRefusal(const AnswerSink& sink, CURLcode rc, const std::string& logUrl) {
    if (sink.refused) {
        LOG(ERROR) << "Answer refused - URL: " << logUrl << ", larger than the limit of " << sink.maxBytes
                   << " bytes";
    } else if (rc == CURLE_FILESIZE_EXCEEDED) {
        LOG(ERROR) << "Answer refused - URL: " << logUrl << ", announced length larger than the limit of "
                   << sink.maxBytes << " bytes";
    }
}

// Both writers take what libcurl hands over after decoding, so the limit holds
// for the inflated bytes. A short count makes libcurl end the transfer at
// once with CURLE_WRITE_ERROR, which is never retried.
size_t CWinHttp::onWriteString(char* data, size_t size, size_t count, void* userData) {
    auto* sink = static_cast<AnswerSink*>(userData);
    const size_t bytes = size * count;
    if (!sink->admit(bytes)) {
        return 0;
    }
    sink->text->append(data, bytes);
    return bytes;
}

size_t CWinHttp::onWriteFile(char* data, size_t size, size_t count, void* userData) {
    auto* sink = static_cast<AnswerSink*>(userData);
    if (!sink->admit(size * count)) {
        return 0;
    }
    return std::fwrite(data, size, count, sink->file) * size;
}

int CWinHttp::onTransferInfo(void* userData, curl_off_t dlTotal, curl_off_t dlNow, curl_off_t, curl_off_t) {
    auto* self = static_cast<CWinHttp*>(userData);
    if (dlTotal == 0 || !self->m_callback) {
        return 0;
    }
    if (!self->m_progressStarted) {
        if (!self->m_callback->onProgress(IHttpCallback::kProgressStart, dlTotal, dlNow, self->m_httpStatus)) {
            return 1;
        }
        self->m_progressStarted = true;
    }
    return self->m_callback->onProgress(IHttpCallback::kProgress, dlTotal, dlNow, self->m_httpStatus) ? 0 : 1;
}

void CWinHttp::installProgress() {
    CURL* h = m_handle.get();
    m_curl->curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &CWinHttp::onTransferInfo);
    m_curl->curl_easy_setopt(h, CURLOPT_XFERINFODATA, this);
    m_curl->curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    m_progressStarted = false;
}

CURLcode CWinHttp::performFollowingRedirects(Exchange& exchange) {
    CURL* h = m_handle.get();
    const UrlParts origin = parseUrl(*m_curl, exchange.url);
    bool tokenDropped = false;
    for (int hop = 0;; ++hop) {
        m_curl->curl_easy_setopt(h, CURLOPT_URL, exchange.url.c_str());
        SlistPtr headers = toSlist(*m_curl, exchange.headerLines);
        m_curl->curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
        CURLcode rc = m_curl->curl_easy_perform(h);
        m_curl->curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
        long status = 0;
        m_curl->curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        m_httpStatus = static_cast<int>(status);
        if (rc != CURLE_OK || !isRedirectStatus(status)) {
            return rc;
        }
        char* location = nullptr;
        if (m_curl->curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location) != CURLE_OK || !location) {
            return rc;  // a 3xx without a usable Location is the final answer
        }
        if (hop >= kMaxRedirects) {
            LOG(ERROR) << "Too many redirects - URL: " << loggableUrl(exchange.url);
            return CURLE_TOO_MANY_REDIRECTS;
        }
        std::string next(location);
        UrlParts target = parseUrl(*m_curl, next);
        if (!target.ok || strcasecmp(target.scheme.c_str(), "https") != 0) {
            LOG(ERROR) << "Refusing redirect to a non-https URL - from: " << loggableUrl(exchange.url);
            return CURLE_UNSUPPORTED_PROTOCOL;
        }
        if (!tokenDropped && !sameOrigin(origin, target)) {
            // The login token belongs to the API host; another host never gets it.
            auto& lines = exchange.headerLines;
            lines.erase(std::remove_if(lines.begin(), lines.end(), isTokenHeader), lines.end());
            tokenDropped = true;
        }
        // As browsers and libcurl do: 303 turns any method into GET, 301/302
        // turn a POST into GET; 307/308 repeat the request as it was.
        if (status == 303 || (exchange.isPost && (status == 301 || status == 302))) {
            m_curl->curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
            exchange.isPost = false;
        }
        exchange.sink->restart();
        if (exchange.uploadSource) {
            std::rewind(exchange.uploadSource);
        }
        exchange.url = next;
    }
}

bool CWinHttp::request(std::string& response, const char* url, int requestType, const char* body,
                       const char* headerText) {
    unsigned length = body ? static_cast<unsigned>(std::char_traits<char>::length(body)) : 0;
    return request(response, url, requestType, body, length, headerText);
}

bool CWinHttp::request(std::string& response, const char* url, int requestType, const void* body,
                       unsigned bodyLength, const char* headerText) {
    const std::string urlText = url ? url : "";
    const std::string logUrl = loggableUrl(urlText);  // the only form of the URL that is logged
    const HttpRetryLadder& ladder = m_options.ladder;
    const int attempts = ladder.attempts;
    const bool isPost = requestType == 0;
    int nominalMs = ladder.firstAttemptMs;

    for (int attempt = 1; attempt <= attempts; ++attempt) {
        if (!createHandle()) {
            LOG(ERROR) << "Failed to initialize CURL for URL: " << logUrl;
            return false;
        }
        CURL* h = m_handle.get();
        std::string buffer;
        AnswerSink sink;
        sink.text = &buffer;
        sink.maxBytes = m_options.limits.maxAnswerBytes;

        if (attempt == 1) {
            m_curl->curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(nominalMs));
            m_curl->curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(nominalMs));
        } else {
            m_curl->curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(ladder.retryTotalMs));
            m_curl->curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(ladder.retryConnectMs));
            m_curl->curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kBufferSize);
            m_curl->curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, kBufferSize);
        }
        m_curl->curl_easy_setopt(h, CURLOPT_USERAGENT, "VLGame/1.0");

        if (isPost) {
            m_curl->curl_easy_setopt(h, CURLOPT_POST, 1L);
            if (body && bodyLength > 0) {
                m_curl->curl_easy_setopt(h, CURLOPT_POSTFIELDS, body);
                m_curl->curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(bodyLength));
                LOG(INFO) << "POST data length: " << bodyLength;
            } else {
                m_curl->curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
                m_curl->curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, 0L);
            }
        }

        Exchange exchange;
        exchange.url = urlText;
        exchange.headerLines = buildHeaderList(headerText);
        exchange.isPost = isPost;
        exchange.sink = &sink;
        if (!exchange.headerLines.empty()) {
            LOG(INFO) << "Added custom headers";
        }

        installSink(sink, &CWinHttp::onWriteString);
        installProgress();

        LOG(INFO) << "Starting CURL request for URL: " << logUrl << " (Attempt " << attempt << "/" << attempts
                  << ", Timeout: " << nominalMs << "ms)";

        CURLcode rc = performFollowingRedirects(exchange);
        m_lastResult = rc;
        logRefusal(sink, rc, logUrl);
        curl_off_t sentBytes = 0;
        long requestSize = 0;
        m_curl->curl_easy_getinfo(h, CURLINFO_REQUEST_SIZE, &requestSize);
        m_curl->curl_easy_getinfo(h, CURLINFO_SIZE_UPLOAD_T, &sentBytes);

        if (rc != CURLE_OK) {
            LOG(ERROR) << "CURL request failed - URL: " << logUrl << ", Error: " << m_curl->curl_easy_strerror(rc)
                       << ", HTTP code: " << m_httpStatus << ", Attempt: " << attempt << "/" << attempts;
            // A POST is not idempotent: it is sent again only when the failed
            // attempt never got its request out (connect or TLS set-up).
            bool nothingSent = requestSize == 0 && sentBytes == 0;
            if (isRetryable(rc) && attempt < attempts && (!isPost || nothingSent)) {
                nominalMs = std::min(nominalMs * 2, ladder.maxNominalMs);
                LOG(INFO) << "SSL/Timeout error occurred, retrying with increased timeout: " << nominalMs << "ms";
                continue;
            }
        } else {
            LOG(INFO) << "CURL request completed - URL: " << logUrl << ", HTTP code: " << m_httpStatus
                      << ", Response size: " << buffer.size();
        }

        bool success = rc == CURLE_OK && m_httpStatus == 200;
        if (m_callback) {
            m_callback->onProgress(success ? IHttpCallback::kSucceeded : IHttpCallback::kFailed, 0, 0, m_httpStatus);
        }
        if (success) {
            response = std::move(buffer);
            LOG(INFO) << "Request successful - URL: " << logUrl << ", Final response size: " << response.size();
            freeHandle();
            return true;
        }
        // A 401 is the service's answer for a request without a valid
        // sign-in, which the caller handles (it signs out): not an error here.
        const google::LogSeverity severity =
            rc == CURLE_OK && m_httpStatus == 401 ? google::GLOG_WARNING : google::GLOG_ERROR;
        google::LogMessage(__FILE__, __LINE__, severity).stream()
            << "Request failed - URL: " << logUrl << ", CURL result: " << m_curl->curl_easy_strerror(rc)
            << ", HTTP code: " << m_httpStatus << ", Attempt: " << attempt << "/" << attempts;
        freeHandle();
        return false;
    }
    return false;  // not reached: the last attempt always returns above
}

bool CWinHttp::downloadFile(const char* url, const char* localPath) {
    if (!createHandle()) {
        return false;
    }
    const std::string urlText = url ? url : "";
    const std::string path = localPath ? localPath : "";
    std::unique_ptr<FILE, int (*)(FILE*)> file(path.empty() ? nullptr : std::fopen(path.c_str(), "wb"), &std::fclose);
    if (!file) {
        m_errorCode = kErrorLocalFile;
        freeHandle();
        return false;
    }
    CURL* h = m_handle.get();
    m_curl->curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(m_connectTimeoutMs));
    m_curl->curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 10L);
    long lowSpeedSeconds = m_lowSpeedTimeMs > 0 ? std::max(1L, static_cast<long>(m_lowSpeedTimeMs / 1000)) : 0L;
    m_curl->curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, lowSpeedSeconds);

    std::string headerText;
    m_header.toString(headerText);
    AnswerSink sink;
    sink.file = file.get();
    sink.maxBytes = m_expectedDownloadBytes > 0 ? m_expectedDownloadBytes : m_options.limits.maxFileBytes;
    Exchange exchange;
    exchange.url = urlText;
    exchange.headerLines = buildHeaderList(headerText.c_str());
    exchange.sink = &sink;

    installSink(sink, &CWinHttp::onWriteFile);
    installProgress();

    CURLcode rc = performFollowingRedirects(exchange);
    m_lastResult = rc;
    logRefusal(sink, rc, loggableUrl(urlText));
    bool closedCleanly = std::fclose(file.release()) == 0;

    bool success = rc == CURLE_OK && m_httpStatus == 200 && closedCleanly;
    if (!success) {
        std::remove(path.c_str());  // never leave a partial file behind
    }
    if (m_callback) {
        m_callback->onProgress(success ? IHttpCallback::kSucceeded : IHttpCallback::kFailed, 0, 0, m_httpStatus);
    }
    freeHandle();
    return success;
}

bool CWinHttp::uploadFile(const char* url, const char* localPath) {
    if (!createHandle()) {
        return false;
    }
    const std::string urlText = url ? url : "";
    const std::string path = localPath ? localPath : "";
    std::unique_ptr<FILE, int (*)(FILE*)> file(path.empty() ? nullptr : std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!file) {
        m_errorCode = kErrorLocalFile;
        freeHandle();
        return false;
    }
    long size = -1;
    if (std::fseek(file.get(), 0, SEEK_END) == 0) {
        size = std::ftell(file.get());
    }
    std::rewind(file.get());
    if (size <= 0 || size > INT32_MAX) {
        m_errorCode = kErrorLocalFile;
        freeHandle();
        return false;
    }

    CURL* h = m_handle.get();
    std::string buffer;
    m_curl->curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);  // PUT over HTTP
    m_curl->curl_easy_setopt(h, CURLOPT_READDATA, file.get());
    m_curl->curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(size));
    m_curl->curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(m_connectTimeoutMs));
    m_curl->curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(m_transferTimeoutMs));
    // Storage uploads keep peer and host verification like every transfer.
    m_curl->curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    AnswerSink sink;
    sink.text = &buffer;
    sink.maxBytes = m_options.limits.maxAnswerBytes;
    installSink(sink, &CWinHttp::onWriteString);

    Exchange exchange;
    exchange.url = urlText;
    // A repeated PUT sends the file again from its start; the storage answer
    // of the redirect itself is dropped.
    exchange.sink = &sink;
    exchange.uploadSource = file.get();

    CURLcode rc = performFollowingRedirects(exchange);
    m_lastResult = rc;
    logRefusal(sink, rc, loggableUrl(urlText));
    file.reset();

    // What arrived of a refused answer is not logged: it may be megabytes.
    if (!buffer.empty() && !sink.refused) {
        LOG(INFO) << "OSS Response: " << buffer.size() << " bytes, first " << kLoggedAnswerBytes << ": "
                  << buffer.substr(0, kLoggedAnswerBytes);
    }
    bool success = rc == CURLE_OK && m_httpStatus == 200;
    if (success) {
        LOG(INFO) << "OSS Upload Success";
    } else {
        LOG(ERROR) << "OSS Upload Failed" << m_curl->curl_easy_strerror(rc) << m_httpStatus;
    }
    if (m_callback) {
        m_callback->onProgress(success ? IHttpCallback::kSucceeded : IHttpCallback::kFailed, 0, 0, m_httpStatus);
    }
    freeHandle();
    return success;
}

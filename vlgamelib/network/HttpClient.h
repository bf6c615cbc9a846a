// One HTTP exchange at a time over one libcurl easy handle: a text request with
// retries, a download into a file and a PUT upload of a file.
//
// Every operation starts on a fresh handle and frees it before returning, so no
// option, connection or DNS entry outlives it. TLS peer and host verification
// stay on for every transfer. Redirects are followed here rather than by
// libcurl: only to https, at most five hops, and the login token header is not
// carried to another host. URLs reach the log only as loggableUrl gives them
// (no query, the SMS-code phone number masked).
//
// libcurl is not linked: the first transfer of the process loads it
// (network/curl_api.h), so constructing a CWinHttp loads nothing. When it
// cannot be loaded every operation fails at once and logs why.
//
// Threads: a CWinHttp is used by one thread at a time and takes no lock;
// objects on different threads are independent. Listener notifications run on
// the thread that performs the transfer. The process-wide transfer defaults
// (setHttpTransferDefaults) are guarded by their own mutex.
//
// Answers are bounded (HttpAnswerLimits): the transfer asks for gzip and
// deflate, so a few hundred kilobytes from a server can inflate to half a
// gigabyte. The bytes are counted as the write callback receives them, after
// decoding, and an answer past its limit ends the transfer as a failure.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "network/HttpHeader.h"

struct CurlApi;

// Listener of one transfer's progress and outcome.
class IHttpCallback {
public:
    enum ProgressType { kProgressStart = 0, kProgress = 1, kSucceeded = 2, kFailed = 3 };

    virtual ~IHttpCallback() = default;
    virtual int addRef() = 0;
    virtual int release() = 0;
    // Lets a listener serve several transfers and tell them apart; the
    // transfer itself never asks.
    virtual int listenerId() { return 0; }
    // `type` is one of ProgressType. Return false to abort the transfer.
    virtual bool onProgress(int type, int64_t total, int64_t now, int httpCode) = 0;
};

// Time-outs of the request retry ladder. The first attempt runs with
// `firstAttemptMs` for connect and whole transfer; each retry doubles the
// nominal time-out (up to `maxNominalMs`, shown in the logs) and runs with
// `retryConnectMs` and `retryTotalMs`.
struct HttpRetryLadder {
    int firstAttemptMs = 10000;
    int maxNominalMs = 30000;
    int retryConnectMs = 30000;
    int retryTotalMs = 60000;
    int attempts = 3;
};

// The largest answer each kind of transfer accepts, in decoded bytes. One
// byte more ends the transfer: the operation fails as any failed transfer
// does, with one ERROR line naming the limit (never the answer).
struct HttpAnswerLimits {
    // An answer of request() or of an upload, held whole in memory; the
    // service's JSON answers are far smaller.
    int64_t maxAnswerBytes = 16 * 1024 * 1024;
    // A download of the request manager (the catalogue's pictures), held
    // whole in memory and written to the cache.
    int64_t maxPictureBytes = 16 * 1024 * 1024;
    // downloadFile when the caller announced no size. Sizes are announced as
    // 32-bit values (the version answer's file_size), so none is larger.
    int64_t maxFileBytes = std::numeric_limits<int32_t>::max();
};

struct HttpTransferOptions {
    std::string caBundlePath;  // empty: libcurl's built-in CA store
    HttpRetryLadder ladder;
    HttpAnswerLimits limits;
};

// Defaults every CWinHttp takes at construction (the business layer installs
// the configured CA bundle here; tests install their own CA and a short ladder).
void setHttpTransferDefaults(const HttpTransferOptions& options);
HttpTransferOptions httpTransferDefaults();

class IHttpClient {
public:
    virtual ~IHttpClient() = default;
    virtual int addRef() = 0;
    virtual int release() = 0;
    virtual void close() = 0;
    virtual void addHeader(const char* name, const char* value) = 0;
    virtual void setCallback(IHttpCallback* callback) = 0;
    virtual bool downloadFile(const char* url, const char* localPath) = 0;
    virtual int getErrorCode() = 0;
    // requestType 0 is POST, anything else GET. headerText holds header lines
    // as CHttpHeader::toString writes them, or null.
    virtual bool request(std::string& response, const char* url, int requestType, const char* body,
                         const char* headerText) = 0;
    virtual bool request(std::string& response, const char* url, int requestType, const void* body,
                         unsigned bodyLength, const char* headerText) = 0;
    virtual void setTimeouts(int connectMs, int transferMs, int lowSpeedMs) = 0;
    virtual int getStatusCode() = 0;
};

class CWinHttp : public IHttpClient {
public:
    // Error code when a local file cannot be used.
    static constexpr int kErrorLocalFile = 7;

    CWinHttp();
    explicit CWinHttp(const HttpTransferOptions& options);
    ~CWinHttp() override;
    CWinHttp(const CWinHttp&) = delete;
    CWinHttp& operator=(const CWinHttp&) = delete;

    int addRef() override;
    int release() override;
    void close() override;
    void addHeader(const char* name, const char* value) override;
    void setCallback(IHttpCallback* callback) override;
    bool downloadFile(const char* url, const char* localPath) override;
    int getErrorCode() override;
    bool request(std::string& response, const char* url, int requestType, const char* body,
                 const char* headerText) override;
    bool request(std::string& response, const char* url, int requestType, const void* body, unsigned bodyLength,
                 const char* headerText) override;
    void setTimeouts(int connectMs, int transferMs, int lowSpeedMs) override;
    int getStatusCode() override;

    // PUT of a local file (UTF-8 path) to a pre-signed storage URL.
    bool uploadFile(const char* url, const char* localPath);

    // The size the following downloadFile calls announce for their file (an
    // update package's file_size): a download that passes it is stopped and
    // fails. 0 or less: unknown, HttpAnswerLimits::maxFileBytes applies.
    void setExpectedDownloadBytes(int64_t bytes) { m_expectedDownloadBytes = bytes; }

    // libcurl result of the last transfer.
    CURLcode lastResult() const { return m_lastResult; }

    // Result codes the request retries (time-out, TLS and receive errors).
    static bool isRetryable(CURLcode code);

private:
    // No member initialiser: std::unique_ptr's default constructor needs a
    // default-constructible deleter, which a nested class with one is not
    // while the enclosing class is incomplete. The pointer is value-initialised.
    struct CurlDeleter {
        const CurlApi* curl;
        void operator()(CURL* handle) const;
    };
    using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;

    // Where one transfer's answer goes, and how much of it may come.
    struct AnswerSink {
        std::string* text = nullptr;  // request and upload answers
        FILE* file = nullptr;         // downloads
        int64_t maxBytes = 0;         // decoded bytes
        int64_t received = 0;
        bool refused = false;  // the answer passed maxBytes and was cut off

        // Counts `bytes` in; false (and refused) when they would pass the limit.
        bool admit(size_t bytes);
        // Drops what a redirect answer wrote so the next hop starts clean.
        void restart();
    };

    // What one transfer needs to follow redirects itself.
    struct Exchange {
        std::string url;
        std::vector<std::string> headerLines;
        bool isPost = false;
        AnswerSink* sink = nullptr;
        FILE* uploadSource = nullptr;  // rewound for a repeated PUT
    };

    // Loads libcurl with the first transfer of the process; false, logged,
    // when it cannot be loaded or gives no handle.
    bool createHandle();
    void freeHandle();
    void applyCommonTransferOptions();
    CURLcode performFollowingRedirects(Exchange& exchange);
    static std::vector<std::string> buildHeaderList(const char* headerText);

    void installSink(AnswerSink& sink, curl_write_callback write);
    static void logRefusal(const AnswerSink& sink, CURLcode rc, const std::string& logUrl);
    static size_t onWriteString(char* data, size_t size, size_t count, void* userData);
    static size_t onWriteFile(char* data, size_t size, size_t count, void* userData);
    static int onTransferInfo(void* userData, curl_off_t dlTotal, curl_off_t dlNow, curl_off_t ulTotal,
                              curl_off_t ulNow);
    void installProgress();

    std::atomic<int> m_refCount{1};
    int m_errorCode = 0;
    IHttpCallback* m_callback = nullptr;  // not owned
    int m_connectTimeoutMs = 10000;
    int m_transferTimeoutMs = 10000;
    int m_lowSpeedTimeMs = 10000;
    int m_httpStatus = -1;
    CHttpHeader m_header;
    bool m_progressStarted = false;
    const CurlApi* m_curl = nullptr;  // the process-wide table, set by createHandle
    CurlHandle m_handle;
    CURLcode m_lastResult = CURLE_OK;
    HttpTransferOptions m_options;
    int64_t m_expectedDownloadBytes = 0;
};

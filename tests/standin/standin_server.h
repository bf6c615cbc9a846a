// Stand-in for the service's HTTP API, for tests and benchmarks.
//
// A cpp-httplib server on 127.0.0.1 (any free port), plain HTTP or HTTPS with
// the test authority's certificate. Answers are scripted per method and path;
// every request is recorded (request line, headers, body) and counted; a reply
// may stall before answering or close the connection in the middle of its body.
//
// Scripting, for tests that add endpoints:
//   StandinServer api;                       // or StandinServer(StandinServer::Options::https())
//   api.start();
//   api.reply("GET", "/v1/configs", Reply::json(R"({"errcode":0,"errmsg":""})"));
//   api.replySequence("POST", "/v1/auth/login", {Reply::stall(2s), Reply::json("{}")});
//   api.on("GET", "/v1/user_info/*", [](const RecordedRequest& r) { return Reply::json(...); });
//   ... client calls api.url("/v1/configs") ...
//   EXPECT_EQ(api.hits("GET", "/v1/configs"), 1u);
//   EXPECT_EQ(api.lastRequest("POST", "/v1/auth/login")->header("X-Auth-Token"), "tok");
//
// A path ending in '*' matches every path with that prefix; an exact path wins
// over a prefix, a longer prefix over a shorter one, and method "*" matches any
// method (an exact method wins). Unscripted requests get the fallback (by
// default 404 with {"errcode":404,"errmsg":"not found"}).
//
// Threads: scripting, records and counters may be used from any thread while
// the server runs; m_mutex guards them. Handlers run on the server's threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace standin {

struct RecordedRequest {
    std::string method;
    std::string target;   // path and query exactly as sent
    std::string path;     // without the query
    std::string version;  // "HTTP/1.1"
    // Header lines as received; the server keeps them ordered by name
    // (case-insensitive), not in arrival order. RawHttpPeer records raw bytes.
    std::vector<std::pair<std::string, std::string>> headers;
    std::multimap<std::string, std::string> params;  // decoded query parameters
    std::string body;
    bool tls = false;

    std::string requestLine() const { return method + " " + target + " " + version; }
    bool hasHeader(const std::string& name) const;
    // First value of a header (case-insensitive name), empty when absent.
    std::string header(const std::string& name) const;
    size_t headerCount(const std::string& name) const;
    std::string param(const std::string& name) const;
};

struct Reply {
    int status = 200;
    std::string body;
    std::string contentType = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;
    std::chrono::milliseconds delay{0};  // stall this long before answering (ended early by stop/releaseStalls)
    bool closeMidBody = false;           // send the head and half the body, then drop the connection
    std::string contentEncoding;         // non-empty: the body is sent as given, under this Content-Encoding

    static Reply json(const std::string& body, int status = 200);
    static Reply text(const std::string& body, int status = 200, const std::string& contentType = "text/plain");
    static Reply bytes(const std::string& body, const std::string& contentType = "application/octet-stream");
    static Reply withStatus(int status, const std::string& body = std::string());
    static Reply redirect(int status, const std::string& location);
    static Reply stall(std::chrono::milliseconds delay, Reply then = Reply::json("{}"));
    static Reply closeInBody(const std::string& body);
    // A body already in `encoding` (see encoded_body.h), sent with that
    // Content-Encoding and its encoded length, never compressed again.
    static Reply encoded(const std::string& encodedBody, const std::string& encoding,
                         const std::string& contentType = "application/json");
};

using Handler = std::function<Reply(const RecordedRequest&)>;

class StandinServer {
public:
    struct Options {
        bool https = false;
        std::string certPath;  // empty: the shared test authority's server certificate
        std::string keyPath;
        size_t threads = 32;  // handler threads; stalled replies hold one each
        int port = 0;         // 0: any free port
        static Options http() { return Options(); }
        static Options httpsWith(const std::string& cert = {}, const std::string& key = {}) {
            Options o;
            o.https = true;
            o.certPath = cert;
            o.keyPath = key;
            return o;
        }
    };

    StandinServer();
    explicit StandinServer(Options options);
    ~StandinServer();
    StandinServer(const StandinServer&) = delete;
    StandinServer& operator=(const StandinServer&) = delete;

    // Binds 127.0.0.1 on a free port and serves from a thread of its own.
    // Returns false (see lastError) when the server cannot start.
    bool start();
    void stop();
    // stop() (unless stopped already), then start() again on the port it had, so a client's fixed URL
    // sees the service go away and come back. Routes and records stay.
    bool restartOnSamePort();
    bool isRunning() const;
    const std::string& lastError() const { return m_error; }
    // The kernel's accept-queue limit of the listening socket (kListenBacklog
    // while running), -1 when stopped.
    int listenBacklog() const;

    int port() const { return m_port; }
    std::string baseUrl() const;                              // "http://127.0.0.1:PORT"
    std::string url(const std::string& pathAndQuery) const;  // baseUrl() + pathAndQuery
    // Same port under the name "localhost": another host as far as a client is concerned.
    std::string urlOnLocalhost(const std::string& pathAndQuery) const;

    // ---- scripting
    void on(const std::string& method, const std::string& path, Handler handler);
    void reply(const std::string& method, const std::string& path, Reply reply);
    // Answers in turn; the last one repeats.
    void replySequence(const std::string& method, const std::string& path, std::vector<Reply> replies);
    void setFallback(Handler handler);
    void clearRoutes();

    // ---- records and counters
    std::vector<RecordedRequest> requests() const;
    std::vector<RecordedRequest> requests(const std::string& method, const std::string& path) const;
    std::optional<RecordedRequest> lastRequest(const std::string& method, const std::string& path) const;
    size_t hits(const std::string& method, const std::string& path) const;
    size_t hits(const std::string& path) const;  // any method
    size_t totalHits() const;
    void clearRecords();
    bool waitForHits(const std::string& method, const std::string& path, size_t count,
                     std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) const;

    // Told of every request once it is recorded (on a handler thread,
    // without the lock): the stand-in service reports them.
    void setRequestObserver(std::function<void(const RecordedRequest&)> observer);

    // Ends every stall under way at once (their replies go out).
    void releaseStalls();

private:
    void handle(const httplib::Request& request, httplib::Response& response);
    Handler findHandler(const std::string& method, const std::string& path) const;

    Options m_options;
    std::unique_ptr<httplib::Server> m_server;
    std::thread m_thread;
    int m_listenFd = -1;  // the server's listening socket, while it runs
    int m_port = 0;
    std::string m_error;

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;  // a request was recorded, or stalls were released
    std::map<std::pair<std::string, std::string>, Handler> m_routes;  // (method, path)
    Handler m_fallback;
    std::function<void(const RecordedRequest&)> m_requestObserver;  // called without m_mutex
    std::vector<RecordedRequest> m_records;
    uint64_t m_stallGeneration = 0;
    bool m_stopping = false;
};

}  // namespace standin

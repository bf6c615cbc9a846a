/*
 * Runs an HTTP or HTTPS server on the loopback interface that records the requests reaching its
 * handler and answers them from routes set at run time. The HTTP library's pool threads bring
 * requests into one handler, which stores a record, picks a route, runs it and turns the resulting
 * Reply into a response, including delays, cut-off bodies and pre-encoded bodies. Routes, records,
 * the observer and the stall state share one mutex, and one condition variable wakes both stalled
 * replies and tests waiting for hits. Routes may be changed before start or while the server runs;
 * stopping keeps them and the records, so a restart carries on with both.
 */
#include "standin/standin_server.h"

#include <httplib.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>

#include "standin/listen_backlog.h"
#include "standin/test_pki.h"

namespace standin {

// ------------------------------------------------------------ RecordedRequest

bool RecordedRequest::hasHeader(const std::string& name) const { return headerCount(name) > 0; }

// Names compare without regard to case, and the first match in stored order wins. A missing header
// and an empty one both give an empty string; hasHeader tells them apart.
std::string RecordedRequest::header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
        if (strcasecmp(key.c_str(), name.c_str()) == 0) {
            return value;
        }
    }
    return std::string();
}

// Counts repeated fields separately, so a header sent twice gives 2 even when both values are
// equal.
size_t RecordedRequest::headerCount(const std::string& name) const {
    size_t count = 0;
    for (const auto& entry : headers) {
        if (strcasecmp(entry.first.c_str(), name.c_str()) == 0) {
            ++count;
        }
    }
    return count;
}

std::string RecordedRequest::param(const std::string& name) const {
    auto it = params.find(name);
    return it == params.end() ? std::string() : it->second;
}

// ---------------------------------------------------------------------- Reply

Reply Reply::json(const std::string& body, int status) {
    Reply r;
    r.status = status;
    r.body = body;
    return r;
}

// The content type goes out as given; the other factories for plain bodies, bare statuses,
// redirects and encoded bodies build on this one.
Reply Reply::text(const std::string& body, int status, const std::string& contentType) {
    Reply r;
    r.status = status;
    r.body = body;
    r.contentType = contentType;
    return r;
}

Reply Reply::bytes(const std::string& body, const std::string& contentType) {
    return text(body, 200, contentType);
}

Reply Reply::withStatus(int status, const std::string& body) { return text(body, status, "text/plain"); }

Reply Reply::redirect(int status, const std::string& location) {
    Reply r = text("", status, "text/plain");
    r.headers.emplace_back("Location", location);
    return r;
}

// Only the delay of the given reply is replaced, so a stall can wrap a redirect, a cut-off body or
// any other reply. The wait happens before the status line and headers go out.
Reply Reply::stall(std::chrono::milliseconds delay, Reply then) {
    then.delay = delay;
    return then;
}

// The headers still announce the full body length, so the client can tell that the body was cut
// short.
Reply Reply::closeInBody(const std::string& body) {
    Reply r = bytes(body);
    r.closeMidBody = true;
    return r;
}

// The body must already be encoded to match the encoding name; nothing here compresses it.
Reply Reply::encoded(const std::string& encodedBody, const std::string& encoding, const std::string& contentType) {
    Reply r = text(encodedBody, 200, contentType);
    r.contentEncoding = encoding;
    return r;
}

// -------------------------------------------------------------- StandinServer

namespace {

// cpp-httplib keeps its listening socket to itself (a protected member) and
// offers no backlog setting; a derived class may name the member.
struct ListeningSocket : httplib::Server {
    // The member pointer is named through the derived class, which makes the protected access
    // legal, yet its type belongs to httplib::Server. It can therefore be applied to a plain
    // server object without a cast.
    static int of(httplib::Server& server) { return static_cast<int>((server.*(&ListeningSocket::svr_sock_)).load()); }
};

}  // namespace

StandinServer::StandinServer() : StandinServer(Options()) {}

StandinServer::StandinServer(Options options) : m_options(std::move(options)) {
    // Answers requests that no route matches, until setFallback replaces it.
    m_fallback = [](const RecordedRequest&) { return Reply::json(R"({"errcode":404,"errmsg":"not found"})", 404); };
}

StandinServer::~StandinServer() { stop(); }

// Returns only once the server is accepting or has failed, with the reason for a failure in
// m_error. Failed attempts drop the server object, so start can be called again; a call while one
// exists just reports whether it runs.
bool StandinServer::start() {
    if (m_server) {
        return isRunning();
    }
    if (m_options.https) {
        std::string cert = m_options.certPath;
        std::string key = m_options.keyPath;
        // An empty certificate path switches both files to the shared test authority, so a key
        // path given without a certificate is ignored.
        if (cert.empty()) {
            const TestPki& pki = TestPki::shared();
            if (!pki.ok) {
                m_error = "test authority not made: " + pki.error;
                return false;
            }
            cert = pki.serverCertPath;
            key = pki.serverKeyPath;
        }
        m_server = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
    } else {
        m_server = std::make_unique<httplib::Server>();
    }
    if (!m_server->is_valid()) {
        m_error = "server not valid (certificate or key unusable)";
        m_server.reset();
        return false;
    }
    size_t threads = m_options.threads;
    // A reply's delay is waited out on one of these pool threads, so the pool must be larger than
    // the number of requests meant to stall together.
    m_server->new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    // The server waits this long for each request on a connection, the first
    // one too: a client on a loaded machine can take over a second between
    // its connect (or TLS handshake) and its request, and a shorter wait
    // closed such a connection unanswered ("Server returned nothing").
    m_server->set_keep_alive_timeout(5);

    auto handler = [this](const httplib::Request& request, httplib::Response& response) { handle(request, response); };
    // One catch-all pattern per method sends requests to handle, which does the real routing, so
    // routes can change without touching the library's own tables. The library also passes HEAD to
    // the Get handler with its method unchanged, so such a request matches routes for HEAD or "*",
    // not for GET.
    m_server->Get(".*", handler);
    m_server->Post(".*", handler);
    m_server->Put(".*", handler);
    m_server->Delete(".*", handler);
    m_server->Patch(".*", handler);
    m_server->Options(".*", handler);

    if (m_options.port > 0) {
        m_port = m_server->bind_to_port("127.0.0.1", m_options.port) ? m_options.port : -1;
    } else {
        m_port = m_server->bind_to_any_port("127.0.0.1");
    }
    if (m_port <= 0) {
        m_error = "could not bind 127.0.0.1";
        m_server.reset();
        return false;
    }
    m_listenFd = ListeningSocket::of(*m_server);
    if (!widenListenBacklog(m_listenFd)) {
        m_error = "could not widen the listen backlog";
        ::close(m_listenFd);  // the server object does not close a socket it never listened on
        m_listenFd = -1;
        m_server.reset();
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Cleared before the listening thread exists; left over from an earlier stop, it would end
        // every delay at once.
        m_stopping = false;
    }
    m_thread = std::thread([this] { m_server->listen_after_bind(); });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!m_server->is_running() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!m_server->is_running()) {
        m_error = "server did not start listening";
        stop();
        return false;
    }
    return true;
}

// Stalled replies are woken first, because the listening thread ends only after its pool threads
// do, and the join would otherwise last as long as the longest delay. For the same reason a route
// handler must not call this: it would wait for itself. Without a running server the steps have
// nothing to do, which lets the destructor call it at any time.
void StandinServer::stop() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    m_changed.notify_all();
    if (m_server) {
        m_server->stop();
    }
    if (m_thread.joinable()) {
        m_thread.join();
    }
    m_server.reset();
    m_listenFd = -1;
}

bool StandinServer::restartOnSamePort() {
    // The port is written into the options, so a port first picked by the system stays fixed for
    // this and later starts. Clients can then keep using the URL they already hold.
    const int port = m_port;
    stop();
    if (port > 0) {
        m_options.port = port;
    }
    return start();
}

bool StandinServer::isRunning() const { return m_server && m_server->is_running(); }

// The descriptor is only meaningful while the server runs, hence -1 otherwise.
int StandinServer::listenBacklog() const { return isRunning() ? listenBacklogOf(m_listenFd) : -1; }

std::string StandinServer::baseUrl() const {
    return std::string(m_options.https ? "https" : "http") + "://127.0.0.1:" + std::to_string(m_port);
}

std::string StandinServer::url(const std::string& pathAndQuery) const { return baseUrl() + pathAndQuery; }

// The listener is bound to IPv4 loopback only, so a client that resolves the name to IPv6 first
// has to fall back.
std::string StandinServer::urlOnLocalhost(const std::string& pathAndQuery) const {
    return std::string(m_options.https ? "https" : "http") + "://localhost:" + std::to_string(m_port) + pathAndQuery;
}

void StandinServer::on(const std::string& method, const std::string& path, Handler handler) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Setting the same method and path again replaces the earlier handler. A path ending in "*"
    // acts as a prefix, and the method "*" stands for any method.
    m_routes[{method, path}] = std::move(handler);
}

void StandinServer::reply(const std::string& method, const std::string& path, Reply reply) {
    on(method, path, [reply](const RecordedRequest&) { return reply; });
}

// Hands out the replies in order and then repeats the last one: with three replies, five requests
// get indexes 0, 1, 2, 2, 2.
void StandinServer::replySequence(const std::string& method, const std::string& path, std::vector<Reply> replies) {
    if (replies.empty()) {
        // Keeps the list non-empty, since size() - 1 below would wrap around on an empty one.
        replies.push_back(Reply::withStatus(500, "empty sequence"));
    }
    // Shared by all copies of the handler, because findHandler returns a copy for each request. It
    // needs its own mutex, as handlers run on several pool threads without m_mutex.
    struct State {
        std::mutex mutex;
        size_t next = 0;
        std::vector<Reply> replies;
    };
    auto state = std::make_shared<State>();
    state->replies = std::move(replies);
    on(method, path, [state](const RecordedRequest&) {
        std::lock_guard<std::mutex> lock(state->mutex);
        size_t index = std::min(state->next, state->replies.size() - 1);
        ++state->next;
        return state->replies[index];
    });
}

void StandinServer::setFallback(Handler handler) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_fallback = std::move(handler);
}

void StandinServer::clearRoutes() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_routes.clear();
}

// The caller must hold m_mutex. An exact path wins over any prefix, first with the request's
// method, then with "*". The handler is returned by value so it stays usable after the lock is
// released, even if clearRoutes runs meanwhile.
Handler StandinServer::findHandler(const std::string& method, const std::string& path) const {
    for (const std::string& m : {method, std::string("*")}) {
        auto it = m_routes.find({m, path});
        if (it != m_routes.end()) {
            return it->second;
        }
    }
    const Handler* best = nullptr;
    size_t bestLength = 0;
    bool bestExactMethod = false;
    for (const auto& [key, handler] : m_routes) {
        const std::string& pattern = key.second;
        if (pattern.empty() || pattern.back() != '*') {
            continue;
        }
        bool exactMethod = key.first == method;
        if (!exactMethod && key.first != "*") {
            continue;
        }
        std::string prefix = pattern.substr(0, pattern.size() - 1);
        if (path.compare(0, prefix.size(), prefix) != 0) {
            continue;
        }
        if (!best || prefix.size() > bestLength || (prefix.size() == bestLength && exactMethod && !bestExactMethod)) {
            best = &handler;
            bestLength = prefix.size();
            bestExactMethod = exactMethod;
        }
    }
    return best ? *best : m_fallback;
}

void StandinServer::handle(const httplib::Request& request, httplib::Response& response) {
    RecordedRequest record;
    record.method = request.method;
    record.target = request.target;
    // Routes and record lookups compare this path, which carries no query string; the target keeps
    // the query as sent.
    record.path = request.path;
    record.version = request.version;
    record.headers.assign(request.headers.begin(), request.headers.end());
    record.params.insert(request.params.begin(), request.params.end());
    record.body = request.body;
    record.tls = m_options.https;

    Handler handler;
    uint64_t generation = 0;
    std::function<void(const RecordedRequest&)> observer;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The record, the handler and the stall generation are taken under one lock. Once a test
        // sees the hit through waitForHits, a releaseStalls call is therefore sure to reach this
        // request, even if its handler is still running.
        m_records.push_back(record);
        handler = findHandler(record.method, record.path);
        generation = m_stallGeneration;
        observer = m_requestObserver;
    }
    m_changed.notify_all();
    // The observer and the handler run without the lock, so they may add routes or read records on
    // this server without deadlocking.
    if (observer) observer(record);

    Reply reply;
    try {
        // An empty handler, possible through on or setFallback, becomes a 500 instead of a failed
        // call, and a standard exception from a handler likewise reaches the client as a 500 with
        // its message.
        reply = handler ? handler(record) : Reply::withStatus(500, "no handler");
    } catch (const std::exception& e) {
        reply = Reply::withStatus(500, std::string("stand-in handler threw: ") + e.what());
    }

    if (reply.delay.count() > 0) {
        std::unique_lock<std::mutex> lock(m_mutex);
        // New requests also notify this condition variable, so the predicate keeps the wait going
        // until a stop, a release or the full delay. It is checked before sleeping, so a release
        // that came during the handler ends the delay at once.
        m_changed.wait_for(lock, reply.delay,
                           [&] { return m_stopping || m_stallGeneration != generation; });
    }

    response.status = reply.status;
    for (const auto& [name, value] : reply.headers) {
        response.set_header(name.c_str(), value.c_str());
    }
    if (reply.closeMidBody) {
        // The library calls the provider after this function has returned, so the body must
        // outlive the local reply.
        auto body = std::make_shared<std::string>(reply.body);
        response.set_content_provider(body->size(), reply.contentType.c_str(),
                                      [body](size_t offset, size_t, httplib::DataSink& sink) {
                                          // For a body of 10 bytes, the first call writes 5 and
                                          // the next, at offset 5, returns false. A one-byte body
                                          // is dropped before any of it is written.
                                          if (offset == 0 && body->size() > 1) {
                                              sink.write(body->data(), body->size() / 2);
                                              return true;
                                          }
                                          return false;  // drops the connection mid-body
                                      });
        return;
    }
    if (!reply.contentEncoding.empty()) {
        // cpp-httplib compresses a text or JSON body for a client that accepts
        // gzip; a body served through a content provider it sends as it is.
        response.set_header("Content-Encoding", reply.contentEncoding.c_str());
        auto body = std::make_shared<std::string>(reply.body);
        response.set_content_provider(body->size(), reply.contentType.c_str(),
                                      [body](size_t offset, size_t length, httplib::DataSink& sink) {
                                          return sink.write(body->data() + offset,
                                                            std::min(length, body->size() - offset));
                                      });
        return;
    }
    response.set_content(reply.body, reply.contentType.c_str());
}

std::vector<RecordedRequest> StandinServer::requests() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_records;
}

// The method may be "*" for any, but the path must match exactly; route wildcards have no effect
// here.
std::vector<RecordedRequest> StandinServer::requests(const std::string& method, const std::string& path) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<RecordedRequest> out;
    for (const auto& record : m_records) {
        if ((method == "*" || record.method == method) && record.path == path) {
            out.push_back(record);
        }
    }
    return out;
}

std::optional<RecordedRequest> StandinServer::lastRequest(const std::string& method, const std::string& path) const {
    auto matching = requests(method, path);
    if (matching.empty()) {
        return std::nullopt;
    }
    return matching.back();
}

size_t StandinServer::hits(const std::string& method, const std::string& path) const {
    return requests(method, path).size();
}

size_t StandinServer::hits(const std::string& path) const { return hits("*", path); }

size_t StandinServer::totalHits() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_records.size();
}

void StandinServer::clearRecords() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_records.clear();
}

// Hits already recorded since the last clearRecords count, so the call returns at once if there
// are enough. The count is made in place because hits would lock m_mutex a second time. A hit is
// recorded before its reply is sent, so the client may still be waiting when this returns true.
bool StandinServer::waitForHits(const std::string& method, const std::string& path, size_t count,
                                std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] {
        size_t n = 0;
        for (const auto& record : m_records) {
            if ((method == "*" || record.method == method) && record.path == path) {
                ++n;
            }
        }
        return n >= count;
    });
}

void StandinServer::setRequestObserver(std::function<void(const RecordedRequest&)> observer) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_requestObserver = std::move(observer);
}

void StandinServer::releaseStalls() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Ends the delays of requests recorded so far. A counter needs no resetting, unlike a
        // flag: later requests pick up the new value and stall for their full delay.
        ++m_stallGeneration;
    }
    m_changed.notify_all();
}

}  // namespace standin

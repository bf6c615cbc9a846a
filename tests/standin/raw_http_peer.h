// A raw TCP peer on 127.0.0.1 for what a real HTTP server will not do: it
// records the exact bytes of each request (header lines in the order they were
// sent) and answers with a fixed 200 "ok", closes at once without a word, or
// holds the connection open until stopped.
//
// Connections are served one at a time on the peer's own thread; each is
// closed after its one answer. Threads: configuration and records may be used
// from any thread; m_mutex guards them.
#pragma once

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace standin {

class RawHttpPeer {
public:
    enum class Action {
        Reply,       // send a 200 with the body "ok", then close
        CloseAtOnce, // read the request, then close without answering
        Stall,       // read the request, then hold the connection until stop()
    };

    RawHttpPeer();
    ~RawHttpPeer();
    RawHttpPeer(const RawHttpPeer&) = delete;
    RawHttpPeer& operator=(const RawHttpPeer&) = delete;

    bool start();
    void stop();
    int port() const { return m_port; }
    // The kernel's accept-queue limit of the listening socket (kListenBacklog).
    int listenBacklog() const;
    std::string url(const std::string& pathAndQuery) const;

    void setAction(Action action);

    // Each request's bytes: head up to and with the empty line, then the body
    // as long as its Content-Length says.
    std::vector<std::string> rawRequests() const;

private:
    void serve();
    void serveConnection(int fd);

    int m_listenFd = -1;
    int m_wakeFds[2] = {-1, -1};
    int m_port = 0;
    std::thread m_thread;

    mutable std::mutex m_mutex;
    Action m_action = Action::Reply;
    std::vector<std::string> m_requests;
};

}  // namespace standin

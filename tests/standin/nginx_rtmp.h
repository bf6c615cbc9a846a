// The RTMP server stand-in: a real nginx with its RTMP module, started from a
// temporary prefix on a free loopback port (no daemon, no master process, one
// worker) that records every published stream into <prefix>/rec/<name>.flv.
// The system's own nginx (its configuration, logs and port) is never touched.
//
// Owned by one test thread.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "support/subprocess.h"
#include "support/temp_data_dir.h"

namespace vlstandin {

class NginxRtmp {
public:
    NginxRtmp();
    ~NginxRtmp();  // stops the server when it still runs
    NginxRtmp(const NginxRtmp&) = delete;
    NginxRtmp& operator=(const NginxRtmp&) = delete;

    // False when nginx or its RTMP module is missing or did not come up; why
    // is in error().
    bool running() const { return m_child != nullptr; }
    const std::string& error() const { return m_error; }
    int port() const { return m_port; }
    // rtmp://127.0.0.1:<port>/live/<stream>
    std::string url(const std::string& stream) const;
    // Where the stream `name` is recorded.
    std::string recording(const std::string& stream) const;
    // Graceful stop (-s quit) and wait; recordings are complete afterwards.
    bool stop();
    // The server's error log so far.
    std::string log() const;

private:
    bool start();

    vltest::TempDir m_prefix{"vlnginx"};
    std::unique_ptr<vltest::ChildProcess> m_child;
    int m_port = 0;
    std::string m_error;
};

// A loopback TCP relay in front of another port, one connection at a time,
// that can be told to cut the connection: plainly (close) or with a reset;
// either at once or when the client's bytes contain a pattern (the pattern
// and what follows are never forwarded). It can also stall: stop reading. Owned by one test thread; the relay
// runs its own thread.
class CutRelay {
public:
    enum class Cut { Close, Reset };

    explicit CutRelay(int upstreamPort);
    ~CutRelay();
    CutRelay(const CutRelay&) = delete;
    CutRelay& operator=(const CutRelay&) = delete;

    int port() const { return m_port; }
    void cutOnPattern(const std::string& pattern, Cut how);
    void cutNow(Cut how);
    // From now on reads nothing more from either side and closes nothing: a
    // server that stopped taking data.
    void stall();
    // Bytes forwarded from the client so far.
    size_t clientBytes() const;

private:
    struct State;
    std::shared_ptr<State> m_state;
    int m_port = 0;
};

// A socket that listens on a loopback port and never accepts: connects
// succeed (the kernel completes them) and then nothing ever answers.
class SilentListener {
public:
    SilentListener();
    ~SilentListener();
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;
    int port() const { return m_port; }

private:
    int m_fd = -1;
    int m_port = 0;
};

// A hostile RTMP server: it completes the handshake, reads the client's
// connect command, then sends one command message whose header claims
// 16 MiB (librtmp allocates the whole body at once) and either closes after
// part of its first chunk or sends the first chunk whole and then nothing.
// One connection after another until destroyed; its own thread.
class HostileRtmpServer {
public:
    enum class Mode { CloseMidBody, StallAfterFirstChunk };

    explicit HostileRtmpServer(Mode mode);
    ~HostileRtmpServer();
    HostileRtmpServer(const HostileRtmpServer&) = delete;
    HostileRtmpServer& operator=(const HostileRtmpServer&) = delete;

    std::string url() const;
    // Connections that got as far as the oversized message.
    int served() const { return m_served.load(); }

private:
    void run();
    void serve(int fd);

    Mode m_mode;
    int m_fd = -1;
    int m_port = 0;
    int m_wake[2] = {-1, -1};
    std::atomic<int> m_served{0};
    std::thread m_thread;
};

// A loopback port nothing listens on (connects are refused).
int refusedPort();

}  // namespace vlstandin

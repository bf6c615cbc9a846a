// The stand-in media host (tests/standin/media_host.cpp) as a child process:
// it prints "HOST PORT <n>" on standard error once it listens, then reports
// what it receives there. The including test target defines MEDIA_HOST_PATH.
#pragma once

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/subprocess.h"

namespace vltest {

class MediaHost {
public:
    explicit MediaHost(std::vector<std::string> args) {
        using namespace std::chrono_literals;
        ProcessOptions options = withArgs(std::move(args));
        options.timeout = 180000ms;
        m_child = std::make_unique<ChildProcess>(MEDIA_HOST_PATH, options);
        if (!m_child->waitForStderr("HOST PORT ", 20s)) return;
        m_child->waitForStderr("\n", 2s);
        const std::string& err = m_child->stderrSoFar();
        m_port = uint16_t(std::stoul(err.substr(err.find("HOST PORT ") + 10)));
    }
    ~MediaHost() {
        m_child->sendSignal(SIGTERM);
        m_child->wait(std::chrono::milliseconds(30000));
    }
    MediaHost(const MediaHost&) = delete;
    MediaHost& operator=(const MediaHost&) = delete;

    // 0 when the host never said where it listens.
    uint16_t port() const { return m_port; }
    bool waitFor(const std::string& needle, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        return m_child->waitForStderr(needle, limit);
    }
    const std::string& output() const { return m_child->stderrSoFar(); }

private:
    std::unique_ptr<ChildProcess> m_child;
    uint16_t m_port = 0;
};

}  // namespace vltest

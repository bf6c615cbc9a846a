// The stand-in media host (tests/standin/media_host.cpp) as a child process:
// it prints "HOST PORT <n>" on standard error once it listens, then reports
// what it receives there. The including test target defines MEDIA_HOST_PATH.
// With `commands` the host reads commands on its standard input
// (--commands=1), which command() writes, as the stand-in service forwards
// the client's requests to it.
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
    explicit MediaHost(std::vector<std::string> args, bool commands = false) : m_commands(commands) {
        using namespace std::chrono_literals;
        if (commands) args.push_back("--commands=1");
        ProcessOptions options = withArgs(std::move(args));
        options.timeout = 180000ms;
        options.stdinPipe = commands;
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
    // One command line ("keyframe", "codec h264"); false without a command
    // channel or once the host has gone. Safe beside a reader of the output:
    // it touches the standard input alone.
    bool command(const std::string& line) { return m_commands && m_child->writeStdin(line + "\n"); }

private:
    std::unique_ptr<ChildProcess> m_child;
    bool m_commands = false;
    uint16_t m_port = 0;
};

}  // namespace vltest

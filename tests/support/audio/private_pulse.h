// A PulseAudio server of the test's own, reached through its own socket in a
// temporary folder, for code that talks to a sound server as a desktop's
// client does (SDL's pulseaudio driver, the system mix). It has two null
// sinks, "Headset" (loaded first) and "Speakers" (the default output), and a
// null source "Mic" (the default input): the only monitors are the sinks'.
// While the object lives, PULSE_SERVER names its socket, so clients in this
// process and its children reach it and no other server; it can be stopped
// and started again on that socket, as a desktop's sound server restarts.
#pragma once

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "support/subprocess.h"
#include "support/temp_data_dir.h"
#include "support/unix_socket.h"

namespace audiotest {

class PrivatePulse {
public:
    static constexpr const char* kProgram = "/usr/bin/pulseaudio";

    PrivatePulse() : m_dir("vlpulse") {
        if (access(kProgram, X_OK) != 0) {
            m_error = "pulseaudio is missing: run scripts/setup";
            return;
        }
        {
            std::ofstream f(script());
            // .fail: a line that fails stops the server, so a broken set-up
            // shows as a server that never listens.
            f << ".fail\n"
                 "load-module module-null-sink sink_name=Headset"
                 " sink_properties=device.description=Headset\n"
                 "load-module module-null-sink sink_name=Speakers"
                 " sink_properties=device.description=Speakers\n"
                 "load-module module-null-source source_name=Mic description=Mic\n"
                 "set-default-sink Speakers\n"
                 "set-default-source Mic\n"
                 // Last: a client that gets in finds every device in place.
                 "load-module module-native-protocol-unix auth-anonymous=1 socket="
              << socket() << "\n";
        }
        if (start()) m_env = std::make_unique<vltest::ScopedEnv>("PULSE_SERVER", "unix:" + socket());
    }
    ~PrivatePulse() {
        m_env.reset();
        m_server.reset();  // SIGKILL and reap
    }
    PrivatePulse(const PrivatePulse&) = delete;
    PrivatePulse& operator=(const PrivatePulse&) = delete;

    bool ok() const { return m_env != nullptr; }
    // Why it is not running.
    const std::string& error() const { return m_error; }

    // Ends the server at once, as a crash would: its clients' connections
    // end. PULSE_SERVER keeps naming its socket.
    void stop() { m_server.reset(); }
    // Starts the server (again, after stop) on the same socket with the same
    // devices; false, with error(), when it does not listen.
    bool start() {
        vltest::ProcessOptions options;
        options.env["HOME"] = m_dir.path();
        options.env["XDG_RUNTIME_DIR"] = m_dir.path();
        options.env["PULSE_RUNTIME_PATH"] = m_dir.file("runtime");
        options.args = {"-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit", "--use-pid-file=no",
                        "--log-target=stderr", "--log-level=error", "-F", script()};
        options.timeout = std::chrono::milliseconds(120000);
        m_server = std::make_unique<vltest::ChildProcess>(kProgram, options);
        // A socket left by a killed server refuses until the new one takes its place.
        for (int i = 0; i < 200 && !vltest::unixSocketAccepts(socket()); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (!vltest::unixSocketAccepts(socket())) {
            m_error = "the server did not start: " + m_server->stderrSoFar();
            return false;
        }
        return true;
    }

private:
    std::string socket() const { return m_dir.file("native"); }
    std::string script() const { return m_dir.file("server.pa"); }

    vltest::TempDir m_dir;
    std::unique_ptr<vltest::ChildProcess> m_server;
    std::unique_ptr<vltest::ScopedEnv> m_env;
    std::string m_error;
};

}  // namespace audiotest

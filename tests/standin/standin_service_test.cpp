// The stand-in service as the program scripts/run and the end-to-end tests
// start: the settings it prints, its API over HTTPS trusted only through the
// printed authority, and a clean end on SIGTERM.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>

#include "network/HttpClient.h"
#include "support/subprocess.h"
#include "support/temp_data_dir.h"

using namespace std::chrono_literals;

namespace {

// A UDP-side port number for the printed media setting (the kernel's pick,
// released again; nothing binds it in this test).
int freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    ::close(fd);
    return port;
}

// "key=value" lines of the program's standard output.
std::map<std::string, std::string> settingsOf(const std::string& out) {
    std::map<std::string, std::string> settings;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        const size_t eq = line.find('=');
        if (eq != std::string::npos && line.find(' ') == std::string::npos)
            settings[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return settings;
}

TEST(StandinServiceProgram, PrintsItsSettingsServesHttpsAndEndsOnSigterm) {
    // The media port is only printed here (no room starts a host).
    const int mediaPort = freePort();
    vltest::ChildProcess child(vltest::binDir() + "/standin_service",
                               vltest::withArgs({"--port=0", "--media-port=" + std::to_string(mediaPort)}));
    ASSERT_TRUE(child.waitForStdout("standin_service: ready", 30s)) << child.stdoutSoFar() << child.stderrSoFar();
    auto settings = settingsOf(child.stdoutSoFar());
    const std::string api = settings["api_base_url"];
    ASSERT_GT(api.size(), 23u) << api;
    EXPECT_EQ(api.rfind("https://127.0.0.1:", 0), 0u) << api;
    EXPECT_GT(std::atoi(api.c_str() + 18), 0) << api;
    EXPECT_EQ(api.substr(api.size() - 5), "/api/") << api;
    EXPECT_EQ(settings["media_server"], "127.0.0.1:" + std::to_string(mediaPort));
    ASSERT_TRUE(vltest::fileExists(settings["ca_bundle_path"])) << settings["ca_bundle_path"];

    const std::string url = settings["api_base_url"] + "configs/proxy_list";
    {
        // The client's own transfer, trusting the printed authority.
        HttpTransferOptions options;
        options.caBundlePath = settings["ca_bundle_path"];
        CWinHttp http(options);
        std::string body;
        EXPECT_TRUE(http.request(body, url.c_str(), 1, nullptr, nullptr));
        EXPECT_EQ(http.getStatusCode(), 200);
        EXPECT_NE(body.find("127.0.0.1"), std::string::npos) << body;
    }
    {
        // Without it the certificate is refused: the API is really TLS-checked.
        HttpTransferOptions options;
        options.caBundlePath = "/nonexistent-ca.pem";
        options.ladder.attempts = 1;
        CWinHttp http(options);
        std::string body;
        EXPECT_FALSE(http.request(body, url.c_str(), 1, nullptr, nullptr));
    }

    const std::string caPath = settings["ca_bundle_path"];
    child.sendSignal(SIGTERM);
    const auto r = child.wait(30s);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.termSignal, 0);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_FALSE(vltest::fileExists(caPath)) << "the test authority's folder is removed at the end";
}

}  // namespace

/*
 * Builds transfer options for loopback tests and swaps them in as the HTTP defaults. fastOptions
 * makes the base set, and shortLadderOptions starts from it and changes only the ladder times, so
 * both use the same test authority. Either result goes to a ScopedTransferDefaults, which holds it
 * in force for one scope. The port and byte-comparison helpers keep no state.
 */
#include "network_test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "standin/test_pki.h"

namespace nettest {

// The old defaults are saved in the initializer list, before the body overwrites them. Nested
// scopes must end in reverse order, or an outer value returns too early.
ScopedTransferDefaults::ScopedTransferDefaults(const HttpTransferOptions& options) : m_old(httpTransferDefaults()) {
    setHttpTransferDefaults(options);
}

ScopedTransferDefaults::~ScopedTransferDefaults() { setHttpTransferDefaults(m_old); }

HttpTransferOptions fastOptions() {
    HttpTransferOptions options;
    options.caBundlePath = standin::TestPki::shared().caCertPath;
    options.ladder.firstAttemptMs = 3000;
    options.ladder.maxNominalMs = 9000;
    options.ladder.retryConnectMs = 3000;
    options.ladder.retryTotalMs = 6000;
    return options;
}

HttpTransferOptions shortLadderOptions() {
    HttpTransferOptions options = fastOptions();
    // Long enough for a TLS handshake in a sanitizer build on a loaded
    // machine, short enough that a stalled answer costs seconds, not minutes.
    options.ladder.firstAttemptMs = 1000;
    options.ladder.maxNominalMs = 3000;
    options.ladder.retryConnectMs = 1500;
    options.ladder.retryTotalMs = 2000;
    return options;
}

int closedPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroing leaves sin_port at 0, which lets the kernel pick a free port; getsockname then reads
    // back which one.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);  // bound but never listening, then closed: connects are refused
    return ntohs(addr.sin_port);
}

::testing::AssertionResult sameBytes(const std::string& got, const std::string& want) {
    if (got == want) {
        return ::testing::AssertionSuccess();
    }
    // Up to 64 received bytes are quoted too; from 65 on only the sizes appear.
    return ::testing::AssertionFailure() << "got " << got.size() << " bytes, want " << want.size() << " bytes"
                                         << (got.size() <= 64 ? " (\"" + got + "\")" : std::string());
}

}  // namespace nettest

// Shared pieces of the network tests: transfer defaults that trust the test
// authority and use a short retry ladder.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "network/HttpClient.h"

namespace nettest {

// Installs transfer defaults for the test's lifetime and restores the old ones.
class ScopedTransferDefaults {
public:
    explicit ScopedTransferDefaults(const HttpTransferOptions& options);
    ~ScopedTransferDefaults();

private:
    HttpTransferOptions m_old;
};

// Trusts the shared test authority; a ladder of a few seconds, ample for loopback.
HttpTransferOptions fastOptions();
// The same with a ladder in tenths of a second, for tests that time out on purpose.
HttpTransferOptions shortLadderOptions();

// A port on 127.0.0.1 where nothing listens.
int closedPort();

// Equal bytes; a mismatch reports sizes only, so a compression bomb that got
// through does not print hundreds of megabytes.
::testing::AssertionResult sameBytes(const std::string& got, const std::string& want);

}  // namespace nettest

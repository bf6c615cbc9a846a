// Proxy addresses as the probe measures them.
//
// Plain value types; copy freely between threads.
#pragma once

#include <cstdint>
#include <string>

class PingChecker {
public:
    // One proxy address with its measured average round trip. The port comes
    // from the proxy list as a number; a value outside 0..65535 is refused by
    // the connection that is handed it.
    struct Address {
        std::string ip;
        int32_t port = 0;
        int64_t avg = 0;  // average round trip in ms, only a hint for logs
    };
};

// What TcpBiz reads of the machine and the settings, fixed for tests and
// benchmarks: no game-store account, no true colour, version "1.3.0.242".
#pragma once

#include <cstdint>
#include <string>

#include "signal/tcpbiz.h"

namespace vltest {

inline TcpBizServices fixedBizServices() {
    TcpBizServices s;
    s.natInfo = [] { return std::string("nat"); };
    s.platform = [] { return std::string("pc"); };
    s.fullVersion = [] { return std::string("1.3.0.242"); };
    s.steamAccount = [] { return std::string(); };
    s.steamPassword = [] { return std::string(); };
    s.yuv444Setting = [] { return false; };
    s.encryptSteamCredential = [](const std::string&, int64_t) { return std::string(); };
    return s;
}

}  // namespace vltest

// Short times for the rudp tests and their peer program, so that link loss,
// reconnection and reports show within a second or two.
#pragma once

#include "rudp/rudp_config.h"

namespace rudptest {

inline rudp::RudpConfig fastConfig() {
    rudp::RudpConfig c;
    c.reportInterval = std::chrono::milliseconds(200);
    c.joinTimeout = std::chrono::milliseconds(1000);
    c.linkTimeoutMin = std::chrono::milliseconds(800);
    c.linkTimeoutMax = std::chrono::milliseconds(1500);
    c.backoffInitial = std::chrono::milliseconds(100);
    c.backoffMax = std::chrono::milliseconds(400);
    c.pingInterval = std::chrono::milliseconds(100);
    c.leaveGrace = std::chrono::milliseconds(300);
    return c;
}

}  // namespace rudptest

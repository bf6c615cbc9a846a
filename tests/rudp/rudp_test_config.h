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

// The short times with production's link time-outs, so that only the rule a
// test looks at ends a link, even when a sanitizer build on a busy machine
// stalls a side while a path loses its retransmissions.
inline rudp::RudpConfig fastConfigWithRealLinkTimeouts() {
    rudp::RudpConfig c = fastConfig();
    const rudp::RudpConfig production;
    c.linkTimeoutMin = production.linkTimeoutMin;
    c.linkTimeoutMax = production.linkTimeoutMax;
    return c;
}

}  // namespace rudptest

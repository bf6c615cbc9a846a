// Times and sizes of the reliable-UDP layer. Production uses the defaults;
// tests hand shorter times to RudpManager::setConfig so nothing sleeps long.
#pragma once

#include <chrono>
#include <cstddef>

namespace rudp {

struct RudpConfig {
    // Bandwidth (2), network (7) and link reports.
    std::chrono::milliseconds reportInterval{1000};
    // A client drops a link whose connect or join got no answer in this time;
    // a listening link drops a connected peer that has not proved itself in
    // this time. A client joining again after a reset of its own waits on
    // instead, for a connect up to ENet's own time-out (ENet sends it again)
    // and for a join the remote has received up to linkTimeoutMax from the
    // join; it sends one second connect alongside one with no answer for a
    // third of this time, and starts over at once on a join the remote has
    // not acknowledged in a third of this time (or three of ENet's present
    // resend intervals where that is longer, up to this time), twice at
    // most: the next such join is a failure.
    std::chrono::milliseconds joinTimeout{3000};
    // ENet declares a peer gone after unanswered sends for at least the minimum
    // and at most the maximum, both counted from the first try that went
    // unanswered since the last acknowledgement: any acknowledgement, of any
    // command, starts the count over. Since the link holds ENet's resend
    // intervals (resendIntervalMax below), its tries reach ENet's limit of
    // tries within a few seconds on any path, so a remote that answers
    // nothing is given up about linkTimeoutMin after the first unanswered
    // try, and a blackout longer than that ends the link, which joins again
    // once the path is back (the picture returns a moment later with the next
    // key frame); the maximum ends a link that gets no acknowledgement at all
    // for that long, whatever its tries. A link that gets some acknowledgement
    // more often than linkTimeoutMin is never given up by ENet, however many
    // of its tries go unanswered in between: the stall rules below see to a
    // channel that does not move. Data from the remote after an unanswered
    // try counts as an answer to it: an end that mostly receives keeps a link
    // whose stream still arrives though the path loses its pings, up to the
    // maximum. The maximum also bounds every wait the stall rules below take
    // from the path's round trips, whatever round trips the path reported
    // before.
    std::chrono::milliseconds linkTimeoutMin{5000};
    std::chrono::milliseconds linkTimeoutMax{15000};
    // The client's reconnect delay doubles from the initial value to the cap
    // with each failure (no answer, a refusal, ENet giving the link up). A
    // reset of its own, or a join lost on the way after one, reconnects at
    // once and leaves the delay as it was.
    std::chrono::milliseconds backoffInitial{250};
    std::chrono::milliseconds backoffMax{8000};
    // ENet sends an unacknowledged reliable piece again after the round trip
    // plus four times its variation, as it measured them when it sent the
    // piece, and doubles that interval with each try. The doubling stops at
    // this interval (or at the path's present one, where that is longer), so
    // a piece lost several times in a row is still tried well inside the far
    // end's stall period: a busy sender's round trip swells with its own late
    // thread, and three doublings of that outlast five seconds. The link is
    // given up after as many tries as ENet's doubling takes to reach its
    // limit, so a dead remote is still found between the link time-outs.
    std::chrono::milliseconds resendIntervalMax{1000};
    // Keep-alive pings also keep the round-trip estimate fresh.
    std::chrono::milliseconds pingInterval{200};
    // How long destroyRudp waits for the peer to acknowledge the leave.
    std::chrono::milliseconds leaveGrace{300};
    // A joined client whose data channel holds messages ENet cannot deliver
    // (a gap or an unfinished message ahead of them) and has not moved for
    // this long (or, on a path whose round trip has grown to seconds, three
    // of ENet's resend intervals, the round trip plus four times its variation,
    // as ENet estimates them now, up to linkTimeoutMax) resets the link and
    // joins again; 0 turns the rule off.
    // Only a channel that is stuck counts: a quiet one holds nothing, and a
    // large message arriving slowly moves with each piece (one held behind a
    // gap does not: the gap is what the channel waits for). A piece that
    // ENet is still sending again after this long is not waited for: in a
    // live stream such data is stale, and where the remote's ENet doubles its
    // resend interval unheld, its next try is at least as far away as the
    // wait so far. ENet's own time-out cannot see a stuck channel, since the
    // peer keeps answering its pings.
    std::chrono::milliseconds receiveStallTimeout{5000};
    // A joined client whose data channel has delivered on this link (data
    // that came ahead of the join answer included) and then takes nothing at
    // all, neither a delivery nor a piece, for this long (at least three of
    // ENet's resend intervals, as above) while the remote still answers
    // pings resets the link and joins again; 0 turns the rule off. The
    // client end of a link carries a live stream that does not pause this
    // long, while a remote whose one piece in flight keeps getting lost sends
    // nothing after it and still answers pings. A link that has carried
    // nothing since it came up is only quiet. A link carries a stream once
    // its deliveries have gone on for a quarter of this with no pause as long;
    // each reset in a row of a link that carried less (a remote that answers
    // each new link with a message or two, or sends one now and then)
    // makes the next link's period four times as long, up to
    // receiveSilenceTimeoutMax, and a stream brings it back to this. A
    // remote that answers nothing is left to ENet's time-out.
    std::chrono::milliseconds receiveSilenceTimeout{5000};
    // The longest silence period of a link after such resets: with the
    // defaults a remote that sends little is reset after 5, 20 and 60 s,
    // three times in two minutes, and then once a minute at most.
    std::chrono::milliseconds receiveSilenceTimeoutMax{60000};
    // ENet's CRC32 over every datagram, so one altered on the way is dropped
    // and sent again instead of being parsed and acknowledged. Both ends of a
    // link must agree; only tests that need altered datagrams to get through
    // turn it off.
    bool checksum = true;
    // Bytes queued plus bytes handed to ENet and not yet acknowledged; sends
    // beyond it are discarded (one RUDP_CB_PACKET_DROPPED per episode).
    size_t queueLimitBytes = 16u << 20;
    // One message, whole; at least 2 MiB must pass.
    size_t maxMessageBytes = 4u << 20;
    // Bytes handed to ENet ahead of acknowledgements. The rest waits in our
    // queue, so the byte limit above covers everything not yet delivered.
    size_t enetAheadBytes = 1u << 20;
    // Reliable bytes in flight before acknowledgements: the link carries at
    // most this much per round trip (30 Mbit/s at 50 ms). More costs ENet a
    // linear search per acknowledgement and outgrows the receive buffer.
    size_t sendWindowBytes = 192u << 10;
};

}  // namespace rudp

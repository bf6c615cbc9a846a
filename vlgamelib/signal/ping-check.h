// Proxy addresses as the probe measures them, and the probe itself: which
// proxy of a list answers Pings fastest.
//
// findBestAddress runs entirely on its caller's thread (the signalling
// service's probe thread) with non-blocking sockets and poll(); it keeps no
// state between calls, so probes running on different threads share nothing.
// Address is a plain value type; copy freely between threads.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http_biz/parsedata.h"
#include "signal/frame_reassembler.h"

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

    // Pings sent on one channel at most.
    static constexpr int32_t kMaxPings = 15;
    // Channels of one probe at most: a long list must not exhaust descriptors.
    static constexpr size_t kMaxChannels = 64;
    static constexpr size_t kRecvChunkBytes = 4096;
    // Frame lengths the probe accepts (header included); the proxy's answers are tiny.
    static constexpr size_t kMaxFrameBytes = 1048576;
    // Round trips outside 0..kMaxRttMs are not samples (clock steps, forged stamps).
    static constexpr int64_t kMaxRttMs = 59999;

    // The probe's periods. The defaults are the service's; tests shorten them.
    struct Timings {
        std::chrono::milliseconds window{1000};      // measured on the monotonic clock
        std::chrono::milliseconds pollTimeout{20};   // bounds how late a due Ping goes out
        std::chrono::milliseconds pingGap{100};      // from an answer to the next Ping
        // Asked once per pass (at most pollTimeout apart): true ends the window
        // early, so an owner shutting down need not wait out the window.
        std::function<bool()> cancelled;
    };

    // send() as the probe calls it (fd, bytes, size); replaceable so a test can
    // cut a Ping short. The default is ::send with MSG_NOSIGNAL.
    using SendFn = std::function<ssize_t(int, const void*, size_t)>;

    // One list entry under probe. A new channel has no socket, every flag
    // false and every number 0. Owned by the probing thread.
    struct Channel {
        std::string ip;
        int32_t port = 0;
        int sock = -1;
        bool connecting = false;
        bool connected = false;
        bool failed = false;
        int64_t connect_start_ms = 0;  // wall clock
        int64_t connect_done_ms = 0;
        int64_t rtt_sum_ms = 0;        // sum of accepted round trips
        int32_t ping_count = 0;        // accepted answers
        int64_t next_ping_ms = 0;      // when the next Ping may go; 0 = not scheduled
        bool awaiting_reply = false;   // a Ping is out (or on its way out) and unanswered
        vlsignal::FrameReassembler recv_buffer{kMaxFrameBytes};
        // The unsent rest of a Ping the socket took only in part. The Ping
        // counts as sent once this is empty; no other Ping is built meanwhile,
        // so frames never interleave.
        std::string send_tail;

        // "IP:PORT" as the log lines show it.
        std::string endpoint() const;
        // The TCP connect time, counted as one more sample: 0 when not positive.
        int64_t connectCostMs() const;
        // (connect cost + sum of round trips) / (answers + 1); none without an answer.
        std::optional<int64_t> averageMs() const;
    };

    // Handles one received chunk of a channel: frames are cut through its
    // reader, Ping answers become round-trip samples taken against nowMs, and
    // the next Ping is scheduled `pingGap` after an answer. Returns false after
    // a frame length outside 8..kMaxFrameBytes (logged): the channel must be
    // closed and nothing more read from it.
    static bool onReceived(Channel& channel, std::string_view chunk, int64_t nowMs,
                           std::chrono::milliseconds pingGap);

    // The index of the best average: the smallest, the earliest among equals;
    // entries without an average never qualify.
    static std::optional<size_t> chooseBest(const std::vector<std::optional<int64_t>>& averages);

    // The IPv4 address of `ip` in network order: dotted decimal first, then the
    // older parser's forms ("127.1"). Nothing for any other text.
    static std::optional<uint32_t> parseIpv4(const std::string& ip);

    // The entries worth a socket, in list order: port 0 and addresses that are
    // not IPv4 are skipped with a warning naming their index, and only the
    // first kMaxChannels are kept (logged).
    static std::vector<RESULT_PROXY_ITEM> probeableEntries(const RESULT_CONFIGS_PROXY_LIST& list);

    // Probes every usable entry of `list` at once for one window and returns
    // true when at least one proxy answered; `out` then holds the best proxy's
    // ip, port and average. False otherwise, with `out` untouched. Blocks the
    // caller for about one window.
    static bool findBestAddress(std::shared_ptr<const RESULT_CONFIGS_PROXY_LIST> list,
                                std::shared_ptr<Address> out);
    static bool findBestAddress(std::shared_ptr<const RESULT_CONFIGS_PROXY_LIST> list,
                                std::shared_ptr<Address> out, const Timings& timings, SendFn send = {});
};

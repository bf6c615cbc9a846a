// A proxy-list answer as the HTTP API sends it: the first byte picks the
// default or the best list, the rest is the body. Both parsers read it, and
// the entries go through the probe's filter. What the filter keeps must be a
// prefix-ordered subset of the list, at most the probe's channel limit, each
// with a port and an IPv4 address.
#include <cstdint>
#include <cstdlib>
#include <string>

#include <glog/logging.h>

#include "http_biz/parsedata.h"
#include "signal/ping-check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Skipped entries log a warning each; only errors are written out while fuzzing.
    static const bool quiet = [] {
        FLAGS_minloglevel = google::GLOG_ERROR;
        return true;
    }();
    (void)quiet;
    if (size == 0) return 0;
    const bool best = data[0] & 1;
    const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);

    RESULT_CONFIGS_PROXY_LIST list;
    if (best) {
        RESULT_CONFIGS_BEST_PROXY_LIST answer;
        if (!parseConfigsBestProxyList(body, answer)) return 0;
        // The probe always gets a default-list record: the entries, in order.
        list.data = answer.data;
    } else {
        if (!parseConfigsProxyList(body, list)) return 0;
    }

    const auto kept = PingChecker::probeableEntries(list);
    if (kept.size() > PingChecker::kMaxChannels || kept.size() > list.data.size()) std::abort();
    size_t from = 0;
    for (const auto& entry : kept) {
        if (entry.port == 0 || !PingChecker::parseIpv4(entry.ip)) std::abort();
        // Each kept entry appears in the list after the previous one.
        while (from < list.data.size() &&
               (list.data[from].ip != entry.ip || list.data[from].port != entry.port)) {
            ++from;
        }
        if (from == list.data.size()) std::abort();
        ++from;
    }
    return 0;
}

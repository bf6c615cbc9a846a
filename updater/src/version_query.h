// The update program's own request layer for its one request, the version
// query: GET <base>configs/query_pc_last_version/<build> with the client's
// common headers, but carrying the update program's identity (version 1.0.1,
// build 142), through one request pool.
//
// The base URL and the CA bundle come from the data folder's root
// "config.json", read once when the query is made: "debug": true selects the
// development base. The keys are the client's own ("api_base_url",
// "dev_api_base_url", "ca_bundle_path"), with the client's defaults.
//
// Threads: send() is called on the UI thread; the answer reaches the callback
// on the UI thread (HttpMgr posts it), or with status -1 on the pool thread
// when the request could not be run.
#pragma once

#include <string>

#include "network/HttpMgr.h"

namespace updater_identity {
inline constexpr const char* kVersion = "1.0.1";
inline constexpr int kBuildNumber = 142;
}  // namespace updater_identity

struct VersionQuerySettings {
    std::string baseUrl;       // ends in "/"
    std::string caBundlePath;  // empty: the system's store
};

// The settings the root config file at `path` gives; the defaults when it is
// missing or not an object.
VersionQuerySettings readVersionQuerySettings(const std::string& rootConfigPath);

// The header text of the query (the client's common set, the updater's identity).
std::string versionQueryHeaders();

// Sends the query and returns at once.
void sendVersionQuery(HttpMgr& http, const VersionQuerySettings& settings, int buildNumber, HttpCallback callback);

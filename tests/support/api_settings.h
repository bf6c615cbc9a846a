// Settings that point the request layer at a stand-in server. Header-only:
// every program that uses it links vlgamelib, which the support library does
// not.
#pragma once

#include <json/json.h>

#include <optional>
#include <string>

#include "common/app_config.h"
#include "support/temp_data_dir.h"

namespace vltest {

struct ApiSettings {
    std::string apiBaseUrl;     // ends in "/"
    std::string devApiBaseUrl;  // ends in "/"
    std::optional<bool> debug;  // the key is left out when unset
    std::string smsSignKey;     // left out when empty
    std::string smsSignSuffix;  // left out when empty
};

// Replaces the current profile's "config.json" with `settings` and nothing else.
inline void writeApiSettings(const ApiSettings& settings) {
    Json::Value root(Json::objectValue);
    root[config_keys::kApiBaseUrl] = settings.apiBaseUrl;
    root[config_keys::kDevApiBaseUrl] = settings.devApiBaseUrl;
    if (!settings.smsSignKey.empty()) {
        root[config_keys::kSmsSignKey] = settings.smsSignKey;
    }
    if (!settings.smsSignSuffix.empty()) {
        root[config_keys::kSmsSignSuffix] = settings.smsSignSuffix;
    }
    if (settings.debug) {
        root[config_keys::kDebug] = *settings.debug;
    }
    writeFile(getConfigPath(), Json::FastWriter().write(root));
}

}  // namespace vltest

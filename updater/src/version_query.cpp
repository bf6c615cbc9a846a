/*
 * Turns the root config file into a base URL and a CA bundle path, then sends a single GET through
 * the caller's HttpMgr. Reading the settings and sending are separate steps: what
 * readVersionQuerySettings returns is passed to sendVersionQuery. The bundle path reaches the
 * request through the shared transfer defaults, so it is set before the request is queued.
 */
#include "version_query.h"

#include <glog/logging.h>
#include <json/json.h>

#include <utility>

#include "common/app_config.h"
#include "common/json_file.h"
#include "network/HttpHeader.h"

namespace {

const char* const kLastVersionPath = "configs/query_pc_last_version/";
constexpr size_t kLoggedAnswerChars = 100;

// The root "config.json", through the guarded reader (a file nested past
// jsoncpp's stack limit reads as broken, not as a thrown exception); null
// unless it holds an object.
Json::Value readRoot(const std::string& path) {
    utils::JsonFile file = utils::readJsonFile(path);
    if (file.state != utils::JsonFileState::Ok || !file.root.isObject()) return Json::Value();
    return file.root;
}

// A missing key, a value that is not a string and an empty string all give the fallback, so a
// broken entry cannot blank a setting.
std::string textOr(const Json::Value& root, const char* key, const char* fallback) {
    const Json::Value& value = root.isObject() ? root[key] : Json::Value();
    if (value.isString() && !value.asString().empty()) return value.asString();
    return fallback;
}

}  // namespace

VersionQuerySettings readVersionQuerySettings(const std::string& rootConfigPath) {
    const Json::Value root = readRoot(rootConfigPath);
    // Only the JSON boolean true counts: "true" as a string or the number 1 keeps the normal base.
    const bool debug = root.isObject() && root["debug"].isBool() && root["debug"].asBool();
    VersionQuerySettings settings;
    settings.baseUrl = debug ? textOr(root, config_keys::kDevApiBaseUrl, config_defaults::kDevApiBaseUrl)
                             : textOr(root, config_keys::kApiBaseUrl, config_defaults::kApiBaseUrl);
    // The path is appended without a separator: a base ending in "api" becomes "api/", then
    // "api/configs/query_pc_last_version/142".
    if (settings.baseUrl.back() != '/') settings.baseUrl.push_back('/');
    settings.caBundlePath = textOr(root, config_keys::kCaBundlePath, config_defaults::kCaBundlePath);
    return settings;
}

std::string versionQueryHeaders() {
    const AppConfig& config = AppConfig::instance();
    CHttpHeader header;
    header.addHeader("Content-Type", "application/json;charset=utf-8");
    header.addHeader("Accept", "application/json");
    header.addHeader("platform", "windows");
    header.addHeader("channel_name", "velaroyun");
    header.addHeader("device", config.loginDevice);
    header.addHeader("hardware", config.hardware);
    header.addHeader("model", config.model);
    header.addHeader("appversion",
                     std::string(updater_identity::kVersion) + "." + std::to_string(updater_identity::kBuildNumber));
    header.addHeader("version-code", std::to_string(updater_identity::kBuildNumber));
    std::string text;
    header.toString(text);
    return text;
}

void sendVersionQuery(HttpMgr& http, const VersionQuerySettings& settings, int buildNumber, HttpCallback callback) {
    if (!settings.caBundlePath.empty()) {
        // Starts from the current defaults so that the other options keep their values.
        HttpTransferOptions options = httpTransferDefaults();
        options.caBundlePath = settings.caBundlePath;
        setHttpTransferDefaults(options);
    }
    const std::string url = settings.baseUrl + kLastVersionPath + std::to_string(buildNumber);
    http.request2(url, HttpMgr::GET, versionQueryHeaders(), std::string(),
                  [callback = std::move(callback)](int status, const std::string& body) {
                      if (!body.empty()) {
                          LOG(INFO) << "First 100 chars of response: " << body.substr(0, kLoggedAnswerChars);
                      }
                      // Runs for an empty body too, with the status unchanged, so the caller also
                      // learns of failures.
                      callback(status, body);
                  });
}

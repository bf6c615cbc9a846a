/*
 * Builds and sends the requests of the service's HTTP API and keeps the context they share: the
 * login token, the identification header values and the two base URLs. An endpoint operation fills
 * a request record with its mode, path and values and passes it to a builder. The builder checks
 * the mode, joins the URL, writes the JSON body for a POST where one is needed, and calls httpGet
 * or httpPost, which add the common headers and hand over to HttpMgr. The callback is moved down
 * this chain, so after the hand-over the caller's only news of the outcome comes through it. The
 * context is filled once by instance(); afterwards only the token changes, under its mutex.
 */
#include "http_biz/HttpBiz.h"

#include <glog/logging.h>
#include <json/json.h>

#include <chrono>
#include <utility>

#include "common/app_config.h"
#include "common/utils.h"

namespace {

// These values are only compared with the mode of a record. The HTTP method itself is picked by
// httpGet or httpPost with HttpMgr's own constants.
constexpr int kModeGet = 0;
constexpr int kModePost = 1;

// jsoncpp's compact writer: no white space, members in ascending key order,
// one line feed at the end. The service reads bodies in exactly this form.
std::string compactJson(const Json::Value& value) { return Json::FastWriter().write(value); }

// Refuses a record whose mode is not the one the builder sends; the caller
// then drops its callback without calling it.
bool modeIs(const char* builder, int mode, int required) {
    // Records start with mode 0, so a POST record whose mode was never set is refused here instead
    // of being sent.
    if (mode == required) {
        return true;
    }
    LOG(WARNING) << "[HTTP_BIZ] " << builder << ": request mode " << mode << " refused, needs " << required;
    return false;
}

// The common header set as the text HttpMgr hands to the transfer.
std::string commonHeaderText(const HttpBiz& biz) {
    // Built anew for every request, so each one carries the token that is set at that moment; a
    // later setToken does not touch requests already handed on.
    CHttpHeader header;
    biz.buildHeaders(header);
    std::string text;
    header.toString(text);
    return text;
}

// The sign-in body members every login shares.
void addDeviceMembers(const REQ_DEVICE_PARAM& device, Json::Value& body) {
    body["appversion"] = device.appversion;
    body["brand"] = device.brand;
    body["login_device"] = device.login_device;
    body["login_net"] = device.login_net;
    body["osversion"] = device.osversion;
    body["platform"] = device.platform;
    // Taken from the settings, not from the record, so the id must exist before the body is built;
    // the login operations call ensureDeviceId first for this reason.
    body["login_imei"] = AppConfig::instance().getDeviceId();
}

}  // namespace

namespace sms_signing {

std::string currentTimestamp() {
    // FILETIME counts 100 ns steps from 1601-01-01; the Unix epoch is this many
    // steps later. The clock is read in milliseconds, as the service expects.
    constexpr uint64_t kEpochOffset = 116444736000000000ull;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    // One millisecond is 10000 steps of 100 ns. A reading of 1700000000000 ms gives
    // 17000000000000000 + 116444736000000000 = 133444736000000000, which fits easily in 64 bits.
    return std::to_string(static_cast<uint64_t>(ms) * 10000ull + kEpochOffset);
}

std::string signature(const std::string& phone, const std::string& ts, const std::string& key,
                      const std::string& suffix) {
    // The digest is not printed or logged: with the phone number and ts (both
    // sent in the clear) it would give the short suffix away.
    const std::string digest = utils::md5Hex(phone + ts + suffix);
    // The message is the hex text of the digest, not its raw bytes. The three parts are joined
    // without separators, so their order and exact spelling are part of the signing rule.
    return utils::hmacSha256(key, digest);
}

bool isValidPhoneNumber(const std::string& phone) {
    size_t i = (!phone.empty() && phone[0] == '+') ? 1 : 0;
    // Catches both the empty string (0 == 0) and a lone "+" (1 == 1), which the loop below would
    // otherwise accept without looking at a character.
    if (i == phone.size()) {
        return false;
    }
    for (; i < phone.size(); ++i) {
        // A plain ASCII range check, independent of the locale. A '+' after the first position
        // fails here, so "12+3" is refused.
        if (phone[i] < '0' || phone[i] > '9') {
            return false;
        }
    }
    return true;
}

}  // namespace sms_signing

HttpBiz& HttpBiz::instance() {
    static HttpBiz biz;
    // Initialisation of a local static runs once, and other threads wait for it, so no caller sees
    // a half-filled context. init() must not call instance(), directly or through a helper,
    // because re-entering this initialisation is undefined behaviour.
    static const bool initialised = (biz.init(), true);
    (void)initialised;
    return biz;
}

void HttpBiz::init() {
    AppConfig& config = AppConfig::instance();
    {
        // Only the token needs the lock. The members below are written without one, so init() must
        // not run again while other threads build requests.
        std::lock_guard<std::mutex> lock(m_tokenMutex);
        m_token.clear();
    }
    m_contentType = "application/json";
    m_device = config.loginDevice;
    m_model = config.model;
    // A fixed header value; the platform in the sign-in body comes from the settings through
    // makeDeviceParam, so the two are independent.
    m_platform = "windows";
    m_hardware = config.hardware;
    m_versionCode = std::to_string(config.buildNumber);
    m_appVersion = config.getFullVersion();
    m_channelName = "velaroyun";
    // Both URLs are stored here; baseUrl() picks between them at the first request.
    m_devBaseUrl = config.getApiBaseUrl(true);
    m_apiBaseUrl = config.getApiBaseUrl(false);

    // A configured CA bundle replaces libcurl's built-in store for every
    // transfer; without one the transfer defaults stay as they are.
    const std::string caBundle = config.getCaBundlePath();
    if (!caBundle.empty()) {
        // Copies the current defaults, changes one field and writes the whole set back, so the
        // other options keep their values.
        HttpTransferOptions options = httpTransferDefaults();
        options.caBundlePath = caBundle;
        setHttpTransferDefaults(options);
    }
}

void HttpBiz::setToken(const std::string& token) {
    std::lock_guard<std::mutex> lock(m_tokenMutex);
    m_token = token;
}

void HttpBiz::clearToken() {
    std::lock_guard<std::mutex> lock(m_tokenMutex);
    m_token.clear();
}

std::string HttpBiz::token() const {
    std::lock_guard<std::mutex> lock(m_tokenMutex);
    // Returned by value: the copy is made while the lock is held, whereas a reference would be
    // read after its release.
    return m_token;
}

const std::string& HttpBiz::baseUrl() const {
    // Read once: a change of the setting takes effect at the next start.
    static const bool debug = AppConfig::instance().isDebug();
    // The reference can be handed out without a lock because both strings are written only by
    // init() and the singleton lives until the process ends.
    return debug ? m_devBaseUrl : m_apiBaseUrl;
}

void HttpBiz::buildHeaders(CHttpHeader& header) const {
    // CHttpHeader keeps the first value of a name and skips empty values, so
    // the second "Content-Type" and an empty token add nothing.
    header.addHeader("Content-Type", "application/json;charset=utf-8");
    header.addHeader("Accept", "application/json");
    // token() takes m_tokenMutex itself, so this method must not be called with that mutex held:
    // it is not recursive and the thread would deadlock.
    header.addHeader("X-Auth-Token", token());
    header.addHeader("Content-Type", m_contentType);
    header.addHeader("platform", m_platform);
    header.addHeader("channel_name", m_channelName);
    header.addHeader("device", m_device);
    header.addHeader("hardware", m_hardware);
    header.addHeader("model", m_model);
    header.addHeader("appversion", m_appVersion);
    header.addHeader("version-code", m_versionCode);
}

void HttpBiz::makeDeviceParam(REQ_DEVICE_PARAM& param) const {
    AppConfig& config = AppConfig::instance();
    // Fills only the device part of a sign-in record; the mode and path belong to its other base
    // and are left to the caller.
    param.platform = config.clientPlatform;
    param.isTest = "1";
    param.brand = config.getBrand();
    param.login_device = config.loginDevice;
    param.appversion = config.getFullVersion();
    param.osversion = config.osVersion;
    param.login_net = config.loginNet;
}

int HttpBiz::httpGet(const std::string& url, HttpCallback callback) {
    // The URL goes on unchanged, so builders must have joined and escaped everything before this
    // point.
    HttpMgr::instance().request2(url, HttpMgr::GET, commonHeaderText(*this), std::string(), std::move(callback));
    return 0;
}

int HttpBiz::httpPost(const std::string& url, const std::string& body, HttpCallback callback) {
    HttpMgr::instance().request2(url, HttpMgr::POST, commonHeaderText(*this), body, std::move(callback));
    return 0;
}

int HttpBiz::get(const REQ_BASE_PARAM& param, HttpCallback callback) {
    if (!modeIs("get", param.mode, kModeGet)) {
        return -1;
    }
    // The base URL ends with "/", so a path has none in front, as in "configs/proxy_list".
    return httpGet(baseUrl() + param.path, std::move(callback));
}

int HttpBiz::getMyGameIds(const REQ_BASE_PARAM& param, HttpCallback callback) {
    if (!modeIs("getMyGameIds", param.mode, kModeGet)) {
        return -1;
    }
    // Sends the same request as get; only the name in the refusal warning differs.
    return httpGet(baseUrl() + param.path, std::move(callback));
}

int HttpBiz::getSigned(const REQ_SIGNED_PARAM& param, HttpCallback callback) {
    if (!modeIs("getSigned", param.mode, kModeGet)) {
        return -1;
    }
    // argument is placed in the path without escaping, so the caller must have checked it, as
    // authSmsCode does. ts and signature are decimal and hex text when they come from sms_signing
    // and need no escaping.
    const std::string url =
        baseUrl() + param.path + param.argument + "?ts=" + param.ts + "&signature=" + param.signature;
    return httpGet(url, std::move(callback));
}

int HttpBiz::getPaged(const REQ_PAGE_PARAM& param, HttpCallback callback) {
    if (!modeIs("getPaged", param.mode, kModeGet)) {
        return -1;
    }
    // The "?" is added here, so param.path must not carry a query of its own. Page 2 with 20
    // entries gives "?page_id=2&page_count=20"; the numbers are not range-checked.
    const std::string url = baseUrl() + param.path + "?page_id=" + std::to_string(param.page_id) +
                            "&page_count=" + std::to_string(param.page_count);
    return httpGet(url, std::move(callback));
}

int HttpBiz::getCategoryPaged(const REQ_CATEGORY_PAGE_PARAM& param, HttpCallback callback) {
    if (!modeIs("getCategoryPaged", param.mode, kModeGet)) {
        return -1;
    }
    // As in getPaged, the path must have no query yet. Category 3, page 1 and count 20 give
    // "?category_id=3&page_id=1&page_count=20".
    const std::string url = baseUrl() + param.path + "?category_id=" + std::to_string(param.category_id) +
                            "&page_id=" + std::to_string(param.page_id) +
                            "&page_count=" + std::to_string(param.page_count);
    return httpGet(url, std::move(callback));
}

int HttpBiz::getGameDetail(const REQ_INT_PARAM& param, HttpCallback callback) {
    if (!modeIs("getGameDetail", param.mode, kModeGet)) {
        return -1;
    }
    // Sends the value as a query member, unlike getWithGameId, which makes it part of the path.
    return httpGet(baseUrl() + param.path + "?game_id=" + std::to_string(param.value), std::move(callback));
}

int HttpBiz::getWithUid(const REQ_UID_PARAM& param, HttpCallback callback) {
    if (!modeIs("getWithUid", param.mode, kModeGet)) {
        return -1;
    }
    // The number follows the path directly, so the path must end with "/": "user_info/is_vip/" and
    // 42 give "user_info/is_vip/42".
    return httpGet(baseUrl() + param.path + std::to_string(param.uid), std::move(callback));
}

int HttpBiz::getWithArg(const REQ_INT_PARAM& param, HttpCallback callback) {
    if (!modeIs("getWithArg", param.mode, kModeGet)) {
        return -1;
    }
    // No separator is added, so the path must bring its own trailing "/".
    return httpGet(baseUrl() + param.path + std::to_string(param.value), std::move(callback));
}

int HttpBiz::getWithGameId(const REQ_INT_PARAM& param, HttpCallback callback) {
    if (!modeIs("getWithGameId", param.mode, kModeGet)) {
        return -1;
    }
    // Builds the same URL as getWithArg; the two differ only in the name that a refusal logs.
    return httpGet(baseUrl() + param.path + std::to_string(param.value), std::move(callback));
}

int HttpBiz::getLastVersion(const REQ_INT_PARAM& param, HttpCallback callback) {
    if (!modeIs("getLastVersion", param.mode, kModeGet)) {
        return -1;
    }
    // Here the "/" is added, so the path must come without one at its end, the reverse of
    // getWithArg.
    return httpGet(baseUrl() + param.path + "/" + std::to_string(param.value), std::move(callback));
}

// Takes no record, so there is no mode to refuse and the result is always 0. The code is encoded
// because a "/" or "?" in it would otherwise change the URL.
int HttpBiz::getInviteCode(const std::string& code, HttpCallback callback) {
    // The base URL ends with "/", so the service sees two slashes here.
    return httpGet(baseUrl() + "/invite/be_invited/" + urlEncodePathSegment(code), std::move(callback));
}

int HttpBiz::postEmpty(const REQ_BASE_PARAM& param, HttpCallback callback) {
    if (!modeIs("postEmpty", param.mode, kModePost)) {
        return -1;
    }
    // The body is empty, but the request still carries the common headers, including the JSON
    // content type.
    return httpPost(baseUrl() + param.path, std::string(), std::move(callback));
}

int HttpBiz::postSmsLogin(const REQ_AUTH_LOGIN& param, HttpCallback callback) {
    if (!modeIs("postSmsLogin", param.mode, kModePost)) {
        return -1;
    }
    Json::Value body(Json::objectValue);
    addDeviceMembers(param, body);
    // Only this login sends isTest; addDeviceMembers leaves it out, so the password login has no
    // such member.
    body["isTest"] = param.isTest;
    body["mobile_phone"] = param.mobile_phone;
    body["sms_code"] = param.sms_code;
    return httpPost(baseUrl() + param.path, compactJson(body), std::move(callback));
}

int HttpBiz::postPasswordLogin(const REQ_AUTH_LOGIN_PASSWORD& param, HttpCallback callback) {
    if (!modeIs("postPasswordLogin", param.mode, kModePost)) {
        return -1;
    }
    Json::Value body(Json::objectValue);
    // The record derives from both the device part and REQ_BASE_PARAM; this call uses the first,
    // while the mode and path come from the second.
    addDeviceMembers(param, body);
    body["mobile_phone"] = param.mobile_phone;
    body["password"] = param.password;
    return httpPost(baseUrl() + param.path, compactJson(body), std::move(callback));
}

int HttpBiz::postSetPassword(const REQ_AUTH_SET_PASSWORD& param, HttpCallback callback) {
    if (!modeIs("postSetPassword", param.mode, kModePost)) {
        return -1;
    }
    // Carries no device members, which is why authSetPassword needs neither makeDeviceParam nor
    // ensureDeviceId.
    Json::Value body(Json::objectValue);
    body["mobile_phone"] = param.mobile_phone;
    body["sms_code"] = param.sms_code;
    body["password"] = param.password;
    return httpPost(baseUrl() + param.path, compactJson(body), std::move(callback));
}

int HttpBiz::postSearch(const REQ_KEYWORD_PARAM& param, HttpCallback callback) {
    if (!modeIs("postSearch", param.mode, kModePost)) {
        return -1;
    }
    Json::Value body(Json::objectValue);
    // The keyword travels in the body, where the JSON writer escapes it, so it needs no URL
    // encoding.
    body["keyword"] = param.keyword;
    return httpPost(baseUrl() + param.path, compactJson(body), std::move(callback));
}

int HttpBiz::postRealname(const REQ_REALNAME_PARAM& param, HttpCallback callback) {
    if (!modeIs("postRealname", param.mode, kModePost)) {
        return -1;
    }
    Json::Value body(Json::objectValue);
    body["identity"] = param.identity;
    body["name"] = param.name;
    // The uid goes into the path and only the identity and name into the body, so the path must
    // end with "/".
    return httpPost(baseUrl() + param.path + std::to_string(param.uid), compactJson(body), std::move(callback));
}

int HttpBiz::postFeedbackReport(const REQ_FEEDBACK_REPORT& param, HttpCallback callback) {
    if (!modeIs("postFeedbackReport", param.mode, kModePost)) {
        return -1;
    }
    // The service takes the file list as a JSON text inside a string member;
    // with no files that text is "null" and its line feed.
    Json::Value files;
    for (const REQ_FEEDBACK_FILE& f : param.files) {
        Json::Value entry(Json::objectValue);
        entry["key"] = f.key;
        entry["type"] = f.type;
        // files starts as a JSON null and becomes an array at the first append, so each loop pass
        // adds one object.
        files.append(entry);
    }
    Json::Value body(Json::objectValue);
    body["content"] = param.content;
    body["contact"] = param.contact;
    body["type"] = param.type;
    // Serialised twice: this call makes the list a text, and the call below escapes that text as a
    // string member. One file therefore arrives as a string holding [{"key":"k","type":"t"}] and a
    // line feed, not as a nested array.
    body["files"] = compactJson(files);
    return httpPost(baseUrl() + param.path, compactJson(body), std::move(callback));
}

int HttpBiz::postGenUploadUrls(const REQ_BODY_PARAM& param, HttpCallback callback) {
    if (!modeIs("postGenUploadUrls", param.mode, kModePost)) {
        return -1;
    }
    // The body is neither parsed nor checked and does not pass through compactJson, so the caller
    // must supply valid JSON in the form the service reads.
    return httpPost(baseUrl() + param.path, param.body, std::move(callback));
}

int HttpBiz::postHoldGame(const REQ_HOLD_GAME& param, HttpCallback callback) {
    if (!modeIs("postHoldGame", param.mode, kModePost)) {
        return -1;
    }
    Json::Value body(Json::objectValue);
    body["game_id"] = param.game_id;
    body["room_id"] = param.room_id;
    // An int member, so it is written as a JSON number and not as true or false.
    body["enable"] = param.enable;
    body["hold_second"] = param.hold_second;
    return httpPost(baseUrl() + param.path, compactJson(body), std::move(callback));
}

// The code comes before the phone number here, while authSetPassword takes the phone first. Both
// are strings, so the compiler does not notice swapped arguments.
void HttpBiz::authLogin(const std::string& smsCode, const std::string& phone, HttpCallback callback) {
    // Must come before postSmsLogin, which reads the device id from the settings while it writes
    // the body.
    AppConfig::instance().ensureDeviceId();
    REQ_AUTH_LOGIN param;
    makeDeviceParam(param);
    param.mode = kModePost;
    param.path = "auth/login";
    param.mobile_phone = phone;
    param.sms_code = smsCode;
    // The result can be ignored: the mode set above is the one the builder requires, so it does
    // not refuse the record and drop the callback.
    postSmsLogin(param, std::move(callback));
}

void HttpBiz::authLoginPassword(const std::string& phone, const std::string& password, HttpCallback callback) {
    // Needed for the same reason as in authLogin: addDeviceMembers puts the id into the body.
    AppConfig::instance().ensureDeviceId();
    REQ_AUTH_LOGIN_PASSWORD param;
    makeDeviceParam(param);
    param.mode = kModePost;
    param.path = "auth/login_password";
    param.mobile_phone = phone;
    param.password = password;
    postPasswordLogin(param, std::move(callback));
}

void HttpBiz::authSetPassword(const std::string& phone, const std::string& smsCode, const std::string& newPassword,
                              HttpCallback callback) {
    REQ_AUTH_SET_PASSWORD param;
    param.mode = kModePost;
    param.path = "auth/set_password";
    param.mobile_phone = phone;
    param.sms_code = smsCode;
    param.password = newPassword;
    postSetPassword(param, std::move(callback));
}

void HttpBiz::authSmsCode(const std::string& phone, HttpCallback callback) {
    // The number goes into the URL path as typed and is signed as typed, so
    // only digits (and a leading '+') may pass: anything else could change
    // the path or the query the service sees.
    if (!sms_signing::isValidPhoneNumber(phone)) {
        LOG(WARNING) << "[HTTP_BIZ] authSmsCode: phone number refused (length " << phone.size() << ")";
        // The callback may be empty. It runs on the calling thread before this method returns, so
        // a caller must not hold a lock that the callback takes.
        if (callback) {
            callback(-1, "invalid phone number");
        }
        return;
    }
    AppConfig& config = AppConfig::instance();
    REQ_SIGNED_PARAM param;
    param.mode = kModeGet;
    // The trailing "/" is needed because getSigned appends the phone number directly.
    param.path = "auth/smscode2/";
    param.argument = phone;
    param.ts = sms_signing::currentTimestamp();
    // Signs the stored param.ts, the same text getSigned puts into the URL. A second clock reading
    // could differ, and the signature would then not match the ts sent with it.
    param.signature =
        sms_signing::signature(phone, param.ts, config.getSmsSignKey(), config.getSmsSignSuffix());
    getSigned(param, std::move(callback));
}

void HttpBiz::userInfoIsVip(int64_t uid, HttpCallback callback) {
    REQ_UID_PARAM param;
    param.mode = kModeGet;
    param.path = "user_info/is_vip/";
    param.uid = uid;
    // The builder's result is dropped; the mode set above matches, so the request is handed on.
    getWithUid(param, std::move(callback));
}

void HttpBiz::authRealname(int64_t uid, const std::string& identity, const std::string& name,
                           HttpCallback callback) {
    REQ_REALNAME_PARAM param;
    param.mode = kModePost;
    param.path = "auth/realname/";
    param.uid = uid;
    param.identity = identity;
    param.name = name;
    postRealname(param, std::move(callback));
}

int HttpBiz::configsProxyList(HttpCallback callback) {
    REQ_BASE_PARAM param;
    param.mode = kModeGet;
    param.path = "configs/proxy_list";
    // Passes on the builder's result, which is 0 here because the mode matches; success or failure
    // of the transfer shows only in the callback.
    return get(param, std::move(callback));
}

void HttpBiz::configsBestProxyList(HttpCallback callback) {
    REQ_BASE_PARAM param;
    param.mode = kModeGet;
    param.path = "configs/best_proxy_list";
    get(param, std::move(callback));
}

void HttpBiz::feedbackReport(const std::string& content, const std::string& contact, int type,
                             const std::vector<std::pair<std::string, std::string>>& files,
                             HttpCallback callback) {
    REQ_FEEDBACK_REPORT param;
    param.mode = kModePost;
    param.path = "feedback/report";
    param.content = content;
    param.contact = contact;
    param.type = type;
    for (const auto& [fileType, key] : files) {
        // The pair is (type, key) but the record declares key first, so the order is turned round
        // here. Both are strings, and a mix-up would compile.
        param.files.push_back(REQ_FEEDBACK_FILE{key, fileType});
    }
    postFeedbackReport(param, std::move(callback));
}

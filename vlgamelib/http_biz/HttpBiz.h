// The business request layer: the process-wide request context (login token,
// identification headers, base URLs), the request records and their builders,
// and the endpoint operations of the service's HTTP API.
//
// A builder turns a record into a URL and, for POST, a compact JSON body, adds
// the common header set and hands the request to HttpMgr. It does not parse
// answers: the callback gets the HTTP status and the raw body (see parsedata.h).
//
// Threads: any thread may build requests (UI thread, signalling threads, the
// update check). The context is filled once, at first use, and never refilled;
// the base-URL choice is fixed at the first request. m_token is the only member
// that changes afterwards; m_tokenMutex guards it.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "network/HttpHeader.h"
#include "network/HttpMgr.h"

// mode: 0 GET, 1 POST; path: relative to the base URL, which ends with "/".
struct REQ_BASE_PARAM {
    int mode = 0;
    std::string path;
};

struct REQ_SIGNED_PARAM : REQ_BASE_PARAM {
    std::string argument;
    std::string ts;
    std::string signature;
};

struct REQ_PAGE_PARAM : REQ_BASE_PARAM {
    int page_id = 0;
    int page_count = 0;
};

struct REQ_CATEGORY_PAGE_PARAM : REQ_BASE_PARAM {
    int category_id = 0;
    int page_id = 0;
    int page_count = 0;
};

struct REQ_KEYWORD_PARAM : REQ_BASE_PARAM {
    std::string keyword;
};

struct REQ_UID_PARAM : REQ_BASE_PARAM {
    int64_t uid = 0;
};

struct REQ_INT_PARAM : REQ_BASE_PARAM {
    int value = 0;
};

struct REQ_REALNAME_PARAM : REQ_BASE_PARAM {
    int64_t uid = 0;
    std::string identity;
    std::string name;
};

struct REQ_AUTH_SET_PASSWORD : REQ_BASE_PARAM {
    std::string mobile_phone;
    std::string sms_code;
    std::string password;
};

struct REQ_FEEDBACK_FILE {
    std::string key;
    std::string type;
};

struct REQ_FEEDBACK_REPORT : REQ_BASE_PARAM {
    std::string content;
    std::string contact;
    int type = 0;
    std::vector<REQ_FEEDBACK_FILE> files;
};

// `body` is a ready JSON document, sent unchanged.
struct REQ_BODY_PARAM : REQ_BASE_PARAM {
    std::string body;
};

struct REQ_HOLD_GAME : REQ_BASE_PARAM {
    int game_id = 0;
    std::string room_id;
    int enable = 0;
    int hold_second = 0;
};

// The device description a sign-in carries; filled by HttpBiz::makeDeviceParam.
struct REQ_DEVICE_PARAM {
    std::string platform;
    std::string isTest;
    std::string brand;
    std::string login_device;
    std::string appversion;
    std::string osversion;
    std::string login_net;
};

struct REQ_AUTH_LOGIN : REQ_DEVICE_PARAM, REQ_BASE_PARAM {
    std::string mobile_phone;
    std::string sms_code;
};

struct REQ_AUTH_LOGIN_PASSWORD : REQ_DEVICE_PARAM, REQ_BASE_PARAM {
    std::string mobile_phone;
    std::string password;
};

class HttpBiz {
public:
    // The context, filled by init() at the first call.
    static HttpBiz& instance();

    HttpBiz(const HttpBiz&) = delete;
    HttpBiz& operator=(const HttpBiz&) = delete;

    // Copies the identification values and base URLs from the settings object.
    void init();

    // The login token sent as "X-Auth-Token"; empty when no one is signed in.
    void setToken(const std::string& token);
    void clearToken();
    std::string token() const;

    // The base URL every request starts with: the development one when the
    // "debug" setting was on at the first request, else the production one.
    const std::string& baseUrl() const;

    void buildHeaders(CHttpHeader& header) const;
    void makeDeviceParam(REQ_DEVICE_PARAM& param) const;

    // Hand a finished request to HttpMgr; always 0, the outcome comes through
    // the callback.
    int httpGet(const std::string& url, HttpCallback callback);
    int httpPost(const std::string& url, const std::string& body, HttpCallback callback);

    // Builders: 0 when the request was handed on; -1, nothing sent and the
    // callback dropped uncalled when the record's mode is not the one required.
    int get(const REQ_BASE_PARAM& param, HttpCallback callback);
    int getMyGameIds(const REQ_BASE_PARAM& param, HttpCallback callback);
    int getSigned(const REQ_SIGNED_PARAM& param, HttpCallback callback);
    int getPaged(const REQ_PAGE_PARAM& param, HttpCallback callback);
    int getCategoryPaged(const REQ_CATEGORY_PAGE_PARAM& param, HttpCallback callback);
    int getGameDetail(const REQ_INT_PARAM& param, HttpCallback callback);
    int getWithUid(const REQ_UID_PARAM& param, HttpCallback callback);
    int getWithArg(const REQ_INT_PARAM& param, HttpCallback callback);
    int getWithGameId(const REQ_INT_PARAM& param, HttpCallback callback);
    int getLastVersion(const REQ_INT_PARAM& param, HttpCallback callback);
    int getInviteCode(const std::string& code, HttpCallback callback);
    int postEmpty(const REQ_BASE_PARAM& param, HttpCallback callback);
    int postSmsLogin(const REQ_AUTH_LOGIN& param, HttpCallback callback);
    int postPasswordLogin(const REQ_AUTH_LOGIN_PASSWORD& param, HttpCallback callback);
    int postSetPassword(const REQ_AUTH_SET_PASSWORD& param, HttpCallback callback);
    int postSearch(const REQ_KEYWORD_PARAM& param, HttpCallback callback);
    int postRealname(const REQ_REALNAME_PARAM& param, HttpCallback callback);
    int postFeedbackReport(const REQ_FEEDBACK_REPORT& param, HttpCallback callback);
    int postGenUploadUrls(const REQ_BODY_PARAM& param, HttpCallback callback);
    int postHoldGame(const REQ_HOLD_GAME& param, HttpCallback callback);

    // Endpoint operations.
    void authLogin(const std::string& smsCode, const std::string& phone, HttpCallback callback);
    void authLoginPassword(const std::string& phone, const std::string& password, HttpCallback callback);
    void authSetPassword(const std::string& phone, const std::string& smsCode, const std::string& newPassword,
                         HttpCallback callback);
    // The signed SMS-code request. A phone number that is not digits with an
    // optional leading '+' is not sent: the callback gets -1 at once.
    void authSmsCode(const std::string& phone, HttpCallback callback);
    void userInfoIsVip(int64_t uid, HttpCallback callback);
    void authRealname(int64_t uid, const std::string& identity, const std::string& name, HttpCallback callback);
    // What `get` returned for it: 0 once handed on.
    int configsProxyList(HttpCallback callback);
    void configsBestProxyList(HttpCallback callback);
    // Each pair is (type, key).
    void feedbackReport(const std::string& content, const std::string& contact, int type,
                        const std::vector<std::pair<std::string, std::string>>& files, HttpCallback callback);

private:
    HttpBiz() = default;

    std::string m_token;
    std::string m_contentType;
    std::string m_device;
    std::string m_model;
    std::string m_platform;
    std::string m_hardware;
    std::string m_versionCode;
    std::string m_appVersion;
    std::string m_channelName;
    std::string m_devBaseUrl;
    std::string m_apiBaseUrl;

    mutable std::mutex m_tokenMutex;  // guards m_token
};

// Texts the SMS-code request is made of, kept apart so the signing rule has
// one home. `ts` is the FILETIME value (100 ns since 1601-01-01 UTC) of a
// millisecond-resolution clock reading, in decimal.
namespace sms_signing {
std::string currentTimestamp();
// HMAC-SHA256 (hex) keyed with `key` over md5Hex(phone + ts + suffix).
std::string signature(const std::string& phone, const std::string& ts, const std::string& key,
                      const std::string& suffix);
// Digits with an optional leading '+'; never empty.
bool isValidPhoneNumber(const std::string& phone);
}  // namespace sms_signing

// Result records of the service's HTTP API and the parsers that fill them.
//
// Every answer is a JSON object with "errcode" and "errmsg" next to its
// payload. A parser reads the body text, applies the common check on those two
// members and copies the payload key by key into the record of its endpoint.
// Record members carry the names of their JSON keys.
//
// Threads: the parsers keep no state and touch only the record they are given,
// so they may run on any thread. Records are plain values.
//
// Hostile answers: a value that jsoncpp cannot convert to a field's kind (a
// text where a number belongs, a number out of range, an array or object read
// as a scalar), a root that is not an object or a list entry that is not an
// object never escapes as an exception. The parser logs one line, leaves the
// record's payload as it was, sets `errcode` to kAnswerFormatError (keeping a
// non-zero code the answer already carried) and returns false, so every caller
// that tests `errcode` sees a failure.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Json {
class Value;
}

// Code stored in `errcode` when an answer could not be read into its record.
constexpr int kAnswerFormatError = -1;
// Message stored in `errmsg` in that case when the answer carried none.
extern const char* const kAnswerFormatErrorMsg;

struct RESULT_BASE_PARAM {
    int errcode = 0;
    std::string errmsg;
};

struct RESULT_GAME_PREVIEW_INFO {
    std::string pic_url;
    std::string video_url;
};

// One game of any list or of the detail page.
struct RESULT_GAME_LIST_ITEM {
    std::string corner_mark;
    std::string eng_name;
    std::string evaluation;
    std::vector<std::string> game_labels;
    std::string game_platform;
    std::string game_str_id;
    std::string gn_score;
    int id = 0;
    int is_vertical = 0;
    int login_type = 0;
    std::string main_image_url;
    std::string mobile_image_url;
    int mouse_type = 0;
    int multiplayer_num = 0;
    std::string name;
    int64_t online_time = 0;
    int operation_type = 0;
    int64_t publish_time = 0;
    std::string publisher;
    int status = 0;
    int support_low = 0;
    double time_multiple = 0.0;
    std::string trial_guide;
    int type = 0;
    std::string web_image_url;
    // Paged lists, search and detail only.
    std::string desc;
    std::string developer;
    // Detail only.
    std::string summary;
    std::vector<RESULT_GAME_PREVIEW_INFO> game_preview_info;
};

// Payload of "configs/android_features".
struct CONFIGS_INFO {
    std::string cloud_cpu;
    std::string cloud_gpu;
    std::string cloud_memory;
    std::string cloud_operation;
    std::string free_time_desc;
    std::string game_source;
    int hardward_decode = 0;
    std::string ios_app_version;
    int ios_force_soft = 0;
    int ios_open_sdk_log = 0;
    int ios_show_view = 0;
    std::string key;
    std::string qq;
    std::string wegame_tip;
};

struct RESULT_CONFIGS : RESULT_BASE_PARAM, CONFIGS_INFO {};

struct RESULT_AUTH_LOGIN : RESULT_BASE_PARAM {
    int64_t uid = 0;
    std::string token;
    // Not in the answer: the sign-in handling fills it.
    std::string mobile_phone;
};

struct RESULT_HOME_LIST_ACTIVITY {
    std::string desc;
    std::string img_url;
    std::string open_url;
};

struct RESULT_HOME_LIST_BANNER {
    std::string action;
    int banner_type = 0;
    int banner_types = 0;
    std::string desc;
    int game_id = 0;
    std::string game_name;
    std::string img_url;
};

struct RESULT_HOME_LIST_CONTENT {
    int layout_type = 0;
    std::vector<RESULT_GAME_LIST_ITEM> list;
    std::string title;
};

struct RESULT_HOME_LIST : RESULT_BASE_PARAM {
    RESULT_HOME_LIST_ACTIVITY activity;
    std::vector<RESULT_HOME_LIST_BANNER> banner;
    std::vector<RESULT_HOME_LIST_CONTENT> content;
};

struct RESULT_GAME_LIST : RESULT_BASE_PARAM {
    std::vector<RESULT_GAME_LIST_ITEM> game_list;
    int has_more = 0;
    int category_id = 0;
};

struct RESULT_GAMES_DETAIL : RESULT_BASE_PARAM {
    // The game item read from "data".
    RESULT_GAME_LIST_ITEM data;
};

struct RESULT_GAMES_CATEGORY_ITEM {
    int id = 0;
    std::string name;
};

struct RESULT_GAMES_CATEGORY : RESULT_BASE_PARAM {
    std::vector<RESULT_GAMES_CATEGORY_ITEM> categorys;
};

struct RESULT_GAMES_HOT_SEARCH_ITEM {
    int game_id = 0;
    std::string name;
};

struct RESULT_GAMES_HOT_SEARCH_LIST : RESULT_BASE_PARAM {
    std::vector<RESULT_GAMES_HOT_SEARCH_ITEM> data;
};

struct RESULT_USER_INFO_IS_VIP : RESULT_BASE_PARAM {
    int is_vip = 0;
    int64_t vip_expire_time = 0;
};

struct RESULT_USER_INFO_SIMPLE : RESULT_BASE_PARAM {
    std::string phone_number;
    std::string real_phone_number;
    std::string name;
    std::string wx_openid;
};

struct RESULT_PLAYGAME_ARCHIVE_ITEM {
    std::string archive_key;
    int64_t id = 0;
    int64_t archive_time = 0;
};

struct RESULT_PLAYGAME_ARCHIVE_LIST : RESULT_BASE_PARAM {
    std::vector<RESULT_PLAYGAME_ARCHIVE_ITEM> archive_list;
};

struct RESULT_PROXY_ITEM {
    std::string ip;
    // The low 16 bits of the answer's "port", unsigned: ports above 32767 are
    // ordinary and must not read back negative.
    uint16_t port = 0;
};

struct RESULT_CONFIGS_PROXY_LIST : RESULT_BASE_PARAM {
    std::vector<RESULT_PROXY_ITEM> data;
};

struct RESULT_CONFIGS_BEST_PROXY_LIST : RESULT_BASE_PARAM {
    std::vector<RESULT_PROXY_ITEM> data;
    bool is_optimal = false;
};

struct RESULT_CONFIGS_QUERY_PC_LAST_VERSION : RESULT_BASE_PARAM {
    std::string md5;
    std::string download_url;
    bool last_version = false;
    int int_version = 0;
    int file_size = 0;
    std::string str_version;
};

struct RESULT_FEEDBACK_TYPE_ITEM {
    std::string fb_type;
    int id = 0;
};

struct RESULT_FEEDBACK_QUERY_TYPE : RESULT_BASE_PARAM {
    std::vector<RESULT_FEEDBACK_TYPE_ITEM> data;
};

struct RESULT_UPLOAD_URL_ITEM {
    std::string file_key;
    std::string origin_file;
    std::string put_url;
};

struct RESULT_GEN_UPLOAD_URLS : RESULT_BASE_PARAM {
    std::vector<RESULT_UPLOAD_URL_ITEM> data;
};

struct RESULT_PLAYGAME_HOLD_GAME_INFO : RESULT_BASE_PARAM {
    int is_hold = 0;
    int hold_second = 0;
    int remaining = 0;
    int64_t start_ts = 0;
    int64_t end_ts = 0;
    int64_t current_ts = 0;
    // Which query this answers: RequestData numbers them in the order they
    // are asked, since two answers can come back in either order.
    uint64_t request = 0;
};

// The common check on a parsed root: stores "errcode", and fails exactly when
// "errmsg" is not empty (an "errmsg" with "errcode" 0 turns the code into -1).
bool parseBaseParam(const Json::Value& root, RESULT_BASE_PARAM& result);

// Returns true even when the common check fails; its callers look at `errcode`.
bool parseConfigs(const std::string& body, RESULT_CONFIGS& result);
bool parseAuthLogin(const std::string& body, RESULT_AUTH_LOGIN& result);
// A body that is not JSON returns true with the record untouched.
bool parseHomeList(const std::string& body, RESULT_HOME_LIST& result);
// A body that is not JSON returns true with the record untouched.
bool parseGameList(const std::string& body, RESULT_GAME_LIST& result);
// Fills only `game_list`.
bool parseGamesSearch(const std::string& body, RESULT_GAME_LIST& result);
bool parseGamesDetail(const std::string& body, RESULT_GAMES_DETAIL& result);
bool parseGamesCategory(const std::string& body, RESULT_GAMES_CATEGORY& result);
bool parseHotSearchList(const std::string& body, RESULT_GAMES_HOT_SEARCH_LIST& result);
bool parseUserInfoIsVip(const std::string& body, RESULT_USER_INFO_IS_VIP& result);
bool parseUserInfoSimple(const std::string& body, RESULT_USER_INFO_SIMPLE& result);
bool parseArchiveList(const std::string& body, RESULT_PLAYGAME_ARCHIVE_LIST& result);
bool parseConfigsProxyList(const std::string& body, RESULT_CONFIGS_PROXY_LIST& result);
bool parseConfigsBestProxyList(const std::string& body, RESULT_CONFIGS_BEST_PROXY_LIST& result);
bool parseLastVersion(const std::string& body, RESULT_CONFIGS_QUERY_PC_LAST_VERSION& result);
bool parseFeedbackQueryType(const std::string& body, RESULT_FEEDBACK_QUERY_TYPE& result);
bool parseGenUploadUrls(const std::string& body, RESULT_GEN_UPLOAD_URLS& result);
bool parseHoldGameInfo(const std::string& body, RESULT_PLAYGAME_HOLD_GAME_INFO& result);

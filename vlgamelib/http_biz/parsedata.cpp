/*
 * Turns the JSON body of an HTTP answer into its result record. The parsers run through guarded,
 * which fills a copy of the record and writes it back only if no read threw. Inside it, begin
 * parses the text and runs the common errcode and errmsg check, and only then is the payload read.
 * The small readers at the top define how missing and mistyped values behave for nearly every
 * field. The return value and the record's errcode are separate results: some parsers return true
 * for answers that others reject, and a true return does not prove that errcode is 0.
 */
#include "http_biz/parsedata.h"

#include <glog/logging.h>
#include <json/json.h>

#include <climits>
#include <exception>
#include <stdexcept>
#include <utility>

// Becomes errmsg when an unreadable answer brought no message of its own; see markFormatError.
const char* const kAnswerFormatErrorMsg = "Parse error";

namespace {

// Which keys of a game item an answer carries.
enum class ItemKind {
    Home,    // home-list rows
    List,    // paged lists and search
    Detail,  // the detail page
};

// What a parser found before reading its payload.
enum class Parsed {
    // The record has not been touched, so errcode and errmsg are still what the caller passed in.
    NotJson,
    // errcode and errmsg are already in the record, and errcode is not 0.
    CheckFailed,
    // errmsg was empty. errcode may still be non-zero, because the check decides on the message
    // alone.
    Ok,
};

// A missing key or a JSON null reads as "", and numbers and booleans become their text. An array
// or object value throws, as does looking up a key in anything but an object or null.
std::string text(const Json::Value& v, const char* key) { return v[key].asString(); }
// A missing key reads as 0 and true as 1. A string throws even if it holds digits, so "5" is
// refused, and so does a number outside the 32-bit range.
int int32(const Json::Value& v, const char* key) { return v[key].asInt(); }
// Same rules as int32, but with 64-bit range. Needed for ids and times that may pass 2147483647,
// which int32 would refuse by throwing.
int64_t int64(const Json::Value& v, const char* key) { return v[key].asInt64(); }

// The common check; jsoncpp's conversion errors pass through to the caller.
bool commonCheck(const Json::Value& root, RESULT_BASE_PARAM& result) {
    // The reader accepts any JSON value as root, so a body such as 5 or [] gets this far and must
    // be stopped here. A body of null is let through: each key then reads as missing, which gives
    // errcode 0 and a passed check.
    if (!root.isObject() && !root.isNull()) {
        throw std::runtime_error("answer root is not an object");
    }
    // Stored before errmsg is read, so that the code survives if errmsg throws. For
    // {"errcode":7,"errmsg":{}} the record ends with 7 and the format error message.
    result.errcode = int32(root, "errcode");
    std::string msg = text(root, "errmsg");
    // An empty message passes the check whatever the code is: {"errcode":7} returns true with
    // errcode 7 left in the record, so callers must test errcode as well.
    if (msg.empty()) {
        return true;
    }
    result.errmsg = std::move(msg);
    if (result.errcode != 0) {
        return false;
    }
    // A message came without a code. The code becomes -1 so that a receiver testing errcode
    // against 0 sees a failure: {"errmsg":"busy"} ends as -1 and "busy".
    LOG(ERROR) << "error code is not set a value " << result.errcode;
    result.errcode = -1;
    return false;
}

// Parses the body and runs the common check on it.
Parsed begin(const std::string& body, Json::Value& root, RESULT_BASE_PARAM& result) {
    Json::Reader reader;
    // A body that does not parse is reported through the return value only; no error code is set
    // for it here. Each parser decides whether that counts as failure.
    if (!reader.parse(body, root, true)) {
        return Parsed::NotJson;
    }
    return commonCheck(root, result) ? Parsed::Ok : Parsed::CheckFailed;
}

// Marks a record whose answer could not be read: keeps a non-zero code the
// answer carried, else turns it into kAnswerFormatError. The reason comes from
// jsoncpp and names a conversion, never a value of the answer.
void markFormatError(const char* parser, const char* reason, const RESULT_BASE_PARAM& seen,
                     RESULT_BASE_PARAM& result) {
    // The key and value are left out of the log line, so finding the offending field means
    // comparing the body with the reads of the named parser.
    LOG(ERROR) << "[HTTP_BIZ] " << parser << ": answer dropped, unreadable value: " << reason;
    // seen is the working copy, which holds what was read before the throw; result is the caller's
    // record. With code 5 and no message read, the caller gets 5 and "Parse error"; with nothing
    // read into a fresh record, kAnswerFormatError and "Parse error".
    result.errcode = seen.errcode != 0 ? seen.errcode : kAnswerFormatError;
    result.errmsg = seen.errmsg.empty() ? kAnswerFormatErrorMsg : seen.errmsg;
}

// Runs `fill` on a working copy of the record and keeps the copy only when the
// answer was read to its end, so a hostile answer never leaves half a payload.
template <typename Record, typename Fill>
bool guarded(const char* parser, Record& result, Fill fill) {
    // The copy starts from the caller's values, so fields the answer does not set keep them, and
    // list readers append to rows already present. Pass a fresh record to get only this answer's
    // data.
    Record work = result;
    try {
        const bool ok = fill(work);
        // Done for a false return too, because a failed check has to deliver its errcode and
        // errmsg to the caller.
        result = std::move(work);
        return ok;
    } catch (const std::exception& e) {
        // Takes the code and message from work, since result has not seen them yet. Only these two
        // fields of result change; its payload stays as it was before the call.
        markFormatError(parser, e.what(), work, result);
        return false;
    }
}

// v must be an object or null, otherwise the first lookup throws. Fields are read in three layers,
// each kind adding to the one before, and a field outside the kind keeps the item's own value.
void readGameItem(const Json::Value& v, ItemKind kind, RESULT_GAME_LIST_ITEM& item) {
    item.corner_mark = text(v, "corner_mark");
    item.eng_name = text(v, "eng_name");
    item.evaluation = text(v, "evaluation");
    const Json::Value& labels = v["game_labels"];
    if (labels.isArray()) {
        for (const Json::Value& label : labels) {
            // A null label is kept as an empty string, so the number of labels matches the array;
            // a nested array or object throws.
            item.game_labels.push_back(label.asString());
        }
    }
    item.game_platform = text(v, "game_platform");
    item.game_str_id = text(v, "game_str_id");
    item.gn_score = text(v, "gn_score");
    item.id = int32(v, "id");
    item.is_vertical = int32(v, "is_vertical");
    item.login_type = int32(v, "login_type");
    item.main_image_url = text(v, "main_image_url");
    item.mobile_image_url = text(v, "mobile_image_url");
    item.mouse_type = int32(v, "mouse_type");
    item.multiplayer_num = int32(v, "multiplayer_num");
    item.name = text(v, "name");
    item.online_time = int64(v, "online_time");
    item.operation_type = int32(v, "operation_type");
    item.publish_time = int64(v, "publish_time");
    item.publisher = text(v, "publisher");
    item.status = int32(v, "status");
    item.support_low = int32(v, "support_low");
    item.time_multiple = v["time_multiple"].asDouble();
    item.trial_guide = text(v, "trial_guide");
    item.type = int32(v, "type");
    item.web_image_url = text(v, "web_image_url");
    // Leaving here also means that a mistyped desc or developer in a home row cannot cause the
    // whole home list to be dropped.
    if (kind == ItemKind::Home) {
        return;
    }
    item.desc = text(v, "desc");
    item.developer = text(v, "developer");
    if (kind == ItemKind::List) {
        return;
    }
    item.summary = text(v, "summary");
    // Previews that are missing or not an array are ignored, leaving the list as it is; an entry
    // that is neither an object nor null throws.
    const Json::Value& previews = v["game_preview_info"];
    if (previews.isArray()) {
        for (const Json::Value& p : previews) {
            RESULT_GAME_PREVIEW_INFO info;
            info.pic_url = text(p, "pic_url");
            info.video_url = text(p, "video_url");
            item.game_preview_info.push_back(std::move(info));
        }
    }
}

void readGameItems(const Json::Value& list, ItemKind kind, std::vector<RESULT_GAME_LIST_ITEM>& out) {
    // A missing list is not an error and adds nothing.
    if (!list.isArray()) {
        return;
    }
    out.reserve(out.size() + list.size());
    for (const Json::Value& entry : list) {
        RESULT_GAME_LIST_ITEM item;
        // A throw here is not caught per row: one unreadable entry, such as the 5 in [{},5], drops
        // the whole answer through guarded. A null entry does not throw and adds an item with
        // empty texts and zero numbers.
        readGameItem(entry, kind, item);
        out.push_back(std::move(item));
    }
}

// Appends one element per entry of an array; anything else leaves `out` empty.
template <typename Item, typename Read>
void readArray(const Json::Value& list, std::vector<Item>& out, Read read) {
    if (!list.isArray()) {
        return;
    }
    for (const Json::Value& entry : list) {
        Item item;
        // As in readGameItems, an entry that throws ends the whole parse instead of being skipped.
        read(entry, item);
        out.push_back(std::move(item));
    }
}

// Shared by both proxy lists. A port of 70000 is stored as 4464 (70000 - 65536); a port beyond 32
// bits throws in int32 before the mask applies.
void readProxy(const Json::Value& v, RESULT_PROXY_ITEM& item) {
    item.ip = text(v, "ip");
    // The field holds 16 bits; larger values keep their low bits.
    item.port = static_cast<uint16_t>(int32(v, "port") & 0xFFFF);
}

// Shape of a parser that has no special rule for bodies that are not JSON.
template <typename Record, typename Payload>
bool parseStrict(const char* parser, const std::string& body, Record& result, Payload payload) {
    return guarded(parser, result, [&](Record& r) {
        Json::Value root;
        // Both a body that is not JSON and a failed check return false here. Only the failed check
        // leaves a code in the record, so a false return can come with errcode unchanged.
        if (begin(body, root, r) != Parsed::Ok) {
            return false;
        }
        // Runs only after a passed check. It has no way to report failure except by throwing, so
        // absent payload objects count as success.
        payload(root, r);
        return true;
    });
}

}  // namespace

// For callers that already hold a parsed value; it applies the same check and the same exception
// handling as the parsers that take a body.
bool parseBaseParam(const Json::Value& root, RESULT_BASE_PARAM& result) {
    return guarded("parseBaseParam", result,
                   [&](RESULT_BASE_PARAM& r) { return commonCheck(root, r); });
}

bool parseConfigs(const std::string& body, RESULT_CONFIGS& result) {
    return guarded("parseConfigs", result, [&](RESULT_CONFIGS& r) {
        Json::Value root;
        if (begin(body, root, r) != Parsed::Ok) {
            // Text that is not JSON and a failed check both return true here, so the caller can
            // see a refused answer only in errcode and errmsg. False is left for values that
            // cannot be read.
            return true;
        }
        const Json::Value& c = root["configs"];
        if (!c.isObject()) {
            return true;
        }
        r.cloud_cpu = text(c, "cloud_cpu");
        r.cloud_gpu = text(c, "cloud_gpu");
        r.cloud_memory = text(c, "cloud_memory");
        r.cloud_operation = text(c, "cloud_operation");
        r.free_time_desc = text(c, "free_time_desc");
        r.game_source = text(c, "game_source");
        // The key's spelling is part of the format read here. Changing it would read a missing key
        // and give 0 without any error.
        r.hardward_decode = int32(c, "hardward_decode");
        r.ios_app_version = text(c, "ios_app_version");
        r.ios_force_soft = int32(c, "ios_force_soft");
        r.ios_open_sdk_log = int32(c, "ios_open_sdk_log");
        r.ios_show_view = int32(c, "ios_show_view");
        r.key = text(c, "key");
        r.qq = text(c, "qq");
        r.wegame_tip = text(c, "wegame_tip");
        return true;
    });
}

bool parseAuthLogin(const std::string& body, RESULT_AUTH_LOGIN& result) {
    return parseStrict("parseAuthLogin", body, result,
                       [](const Json::Value& root, RESULT_AUTH_LOGIN& r) {
                           // uid must be a JSON number; one sent as a string drops the whole
                           // answer. A missing uid or token still returns true, with 0 or an empty
                           // token in the record.
                           r.uid = int64(root, "uid");
                           r.token = text(root, "token");
                       });
}

bool parseHomeList(const std::string& body, RESULT_HOME_LIST& result) {
    return guarded("parseHomeList", result, [&](RESULT_HOME_LIST& r) {
        Json::Value root;
        switch (begin(body, root, r)) {
        case Parsed::NotJson:
            // A body that is not JSON counts as success with the record unchanged, just like an
            // answer without data. A failed check, in contrast, returns false.
            return true;
        case Parsed::CheckFailed:
            return false;
        case Parsed::Ok:
            break;
        }
        const Json::Value& data = root["data"];
        if (!data.isObject()) {
            return true;
        }
        // activity, banner and content are independent: one that is missing or has the wrong
        // container type is passed over and the others are still read.
        const Json::Value& activity = data["activity"];
        if (activity.isObject()) {
            r.activity.desc = text(activity, "desc");
            r.activity.img_url = text(activity, "img_url");
            r.activity.open_url = text(activity, "open_url");
        }
        readArray(data["banner"], r.banner, [](const Json::Value& v, RESULT_HOME_LIST_BANNER& b) {
            b.action = text(v, "action");
            b.banner_type = int32(v, "banner_type");
            b.banner_types = int32(v, "banner_types");
            b.desc = text(v, "desc");
            b.game_id = int32(v, "game_id");
            b.game_name = text(v, "game_name");
            b.img_url = text(v, "img_url");
        });
        readArray(data["content"], r.content, [](const Json::Value& v, RESULT_HOME_LIST_CONTENT& c) {
            c.layout_type = int32(v, "layout_type");
            // Each content block carries its own game list, so a block without one is still added,
            // with its title and no games.
            readGameItems(v["list"], ItemKind::Home, c.list);
            c.title = text(v, "title");
        });
        return true;
    });
}

bool parseGameList(const std::string& body, RESULT_GAME_LIST& result) {
    return guarded("parseGameList", result, [&](RESULT_GAME_LIST& r) {
        Json::Value root;
        switch (begin(body, root, r)) {
        case Parsed::NotJson:
            // Unlike parseGamesSearch, which reads the same game_list, this reports a body that is
            // not JSON as success and leaves the record as passed in.
            return true;
        case Parsed::CheckFailed:
            return false;
        case Parsed::Ok:
            break;
        }
        // The paging fields come first so they are set even without a list.
        r.has_more = int32(root, "has_more");
        r.category_id = int32(root, "category_id");
        readGameItems(root["game_list"], ItemKind::List, r.game_list);
        return true;
    });
}

// Reads no paging fields: has_more and category_id keep the values the record came with.
bool parseGamesSearch(const std::string& body, RESULT_GAME_LIST& result) {
    return parseStrict("parseGamesSearch", body, result,
                       [](const Json::Value& root, RESULT_GAME_LIST& r) {
                           readGameItems(root["game_list"], ItemKind::List, r.game_list);
                       });
}

bool parseGamesDetail(const std::string& body, RESULT_GAMES_DETAIL& result) {
    return parseStrict("parseGamesDetail", body, result,
                       [](const Json::Value& root, RESULT_GAMES_DETAIL& r) {
                           const Json::Value& data = root["data"];
                           // Without a data object the call still returns true and r.data is
                           // unchanged, so a receiver cannot tell a missing game from the return
                           // value.
                           if (data.isObject()) {
                               readGameItem(data, ItemKind::Detail, r.data);
                           }
                       });
}

bool parseGamesCategory(const std::string& body, RESULT_GAMES_CATEGORY& result) {
    return parseStrict("parseGamesCategory", body, result,
                       [](const Json::Value& root, RESULT_GAMES_CATEGORY& r) {
                           // "categorys" is the key looked up in the answer. With any other
                           // spelling the list would come out empty and still count as success.
                           readArray(root["categorys"], r.categorys,
                                     [](const Json::Value& v, RESULT_GAMES_CATEGORY_ITEM& c) {
                                         c.id = int32(v, "id");
                                         c.name = text(v, "name");
                                     });
                       });
}

bool parseHotSearchList(const std::string& body, RESULT_GAMES_HOT_SEARCH_LIST& result) {
    return parseStrict("parseHotSearchList", body, result,
                       [](const Json::Value& root, RESULT_GAMES_HOT_SEARCH_LIST& r) {
                           readArray(root["data"], r.data,
                                     [](const Json::Value& v, RESULT_GAMES_HOT_SEARCH_ITEM& h) {
                                         h.game_id = int32(v, "game_id");
                                         h.name = text(v, "name");
                                     });
                       });
}

bool parseUserInfoIsVip(const std::string& body, RESULT_USER_INFO_IS_VIP& result) {
    return parseStrict("parseUserInfoIsVip", body, result,
                       [](const Json::Value& root, RESULT_USER_INFO_IS_VIP& r) {
                           // Goes through int32, so a JSON true is accepted and stored as 1.
                           r.is_vip = int32(root, "is_vip");
                           r.vip_expire_time = int64(root, "vip_expire_time");
                       });
}

bool parseUserInfoSimple(const std::string& body, RESULT_USER_INFO_SIMPLE& result) {
    return parseStrict("parseUserInfoSimple", body, result,
                       [](const Json::Value& root, RESULT_USER_INFO_SIMPLE& r) {
                           const Json::Value& data = root["data"];
                           if (!data.isObject()) {
                               return;
                           }
                           // Only JSON strings are taken; any other value leaves the field empty.
                           auto copyText = [&data](const char* key, std::string& field) {
                               const Json::Value& v = data[key];
                               // text() would turn a number into digits and throw on an object,
                               // losing the other fields too. Here a phone_number of 12345 is
                               // simply skipped and the remaining fields are still taken.
                               if (v.isString()) {
                                   field = v.asString();
                               }
                           };
                           copyText("phone_number", r.phone_number);
                           copyText("real_phone_number", r.real_phone_number);
                           copyText("name", r.name);
                           copyText("wx_openid", r.wx_openid);
                       });
}

bool parseArchiveList(const std::string& body, RESULT_PLAYGAME_ARCHIVE_LIST& result) {
    return parseStrict("parseArchiveList", body, result,
                       [](const Json::Value& root, RESULT_PLAYGAME_ARCHIVE_LIST& r) {
                           readArray(root["archive_list"], r.archive_list,
                                     [](const Json::Value& v, RESULT_PLAYGAME_ARCHIVE_ITEM& a) {
                                         a.archive_key = text(v, "archive_key");
                                         // Read as 64 bits, unlike the game ids, so an archive id
                                         // above 2147483647 does not drop the list.
                                         a.id = int64(v, "id");
                                         a.archive_time = int64(v, "archive_time");
                                     });
                       });
}

bool parseConfigsProxyList(const std::string& body, RESULT_CONFIGS_PROXY_LIST& result) {
    return parseStrict("parseConfigsProxyList", body, result,
                       [](const Json::Value& root, RESULT_CONFIGS_PROXY_LIST& r) {
                           readArray(root["data"], r.data, readProxy);
                       });
}

bool parseConfigsBestProxyList(const std::string& body, RESULT_CONFIGS_BEST_PROXY_LIST& result) {
    return parseStrict("parseConfigsBestProxyList", body, result,
                       [](const Json::Value& root, RESULT_CONFIGS_BEST_PROXY_LIST& r) {
                           // Missing or null gives false and a non-zero number gives true; a
                           // string such as "true" throws and drops the answer, proxies included.
                           r.is_optimal = root["is_optimal"].asBool();
                           readArray(root["data"], r.data, readProxy);
                       });
}

bool parseLastVersion(const std::string& body, RESULT_CONFIGS_QUERY_PC_LAST_VERSION& result) {
    return parseStrict("parseLastVersion", body, result,
                       [](const Json::Value& root, RESULT_CONFIGS_QUERY_PC_LAST_VERSION& r) {
                           const Json::Value& v = root["version_info"];
                           // No version_info still returns true, with the version fields
                           // unchanged, so callers need to look at the fields and not only at the
                           // return value.
                           if (!v.isObject()) {
                               return;
                           }
                           r.md5 = text(v, "md5");
                           r.download_url = text(v, "download_url");
                           r.last_version = v["last_version"].asBool();
                           r.int_version = int32(v, "int_version");
                           // Limited to 2147483647; a larger size throws and the whole version
                           // answer is dropped.
                           r.file_size = int32(v, "file_size");
                           r.str_version = text(v, "str_version");
                       });
}

bool parseFeedbackQueryType(const std::string& body, RESULT_FEEDBACK_QUERY_TYPE& result) {
    return parseStrict("parseFeedbackQueryType", body, result,
                       [](const Json::Value& root, RESULT_FEEDBACK_QUERY_TYPE& r) {
                           readArray(root["data"], r.data,
                                     [](const Json::Value& v, RESULT_FEEDBACK_TYPE_ITEM& f) {
                                         f.fb_type = text(v, "fb_type");
                                         f.id = int32(v, "id");
                                     });
                       });
}

bool parseGenUploadUrls(const std::string& body, RESULT_GEN_UPLOAD_URLS& result) {
    return parseStrict("parseGenUploadUrls", body, result,
                       [](const Json::Value& root, RESULT_GEN_UPLOAD_URLS& r) {
                           readArray(root["data"], r.data,
                                     [](const Json::Value& v, RESULT_UPLOAD_URL_ITEM& u) {
                                         // Missing keys become empty strings and the entry is
                                         // still added, so an element may have an empty file_key
                                         // or put_url.
                                         u.file_key = text(v, "file_key");
                                         u.origin_file = text(v, "origin_file");
                                         u.put_url = text(v, "put_url");
                                     });
                       });
}

bool parseHoldGameInfo(const std::string& body, RESULT_PLAYGAME_HOLD_GAME_INFO& result) {
    return parseStrict("parseHoldGameInfo", body, result,
                       [](const Json::Value& root, RESULT_PLAYGAME_HOLD_GAME_INFO& r) {
                           const Json::Value& data = root["data"];
                           // isMember throws on values that are neither object nor null. Testing
                           // this flag first lets an answer whose data is a string or array still
                           // be read from its root keys.
                           const bool dataIsObject = data.isObject();

                           // Older servers say "is_holding" or only "data.enable".
                           if (root.isMember("is_hold")) {
                               // The first key present wins, even when its value is null:
                               // {"is_hold":null,"is_holding":1} gives 0. Booleans become 1 or 0,
                               // while other numbers are kept as sent, so 2 stays 2.
                               const Json::Value& v = root["is_hold"];
                               r.is_hold = v.isBool() ? (v.asBool() ? 1 : 0) : v.asInt();
                           } else if (root.isMember("is_holding")) {
                               r.is_hold = int32(root, "is_holding");
                           } else if (dataIsObject && data.isMember("enable")) {
                               r.is_hold = int32(data, "enable");
                           } else {
                               r.is_hold = 0;
                           }

                           // Here the value inside data goes before the root one, the reverse of
                           // is_hold: hold_time_long 300 with hold_second 60 gives 300.
                           if (dataIsObject && data.isMember("hold_time_long")) {
                               r.hold_second = int32(data, "hold_time_long");
                           } else if (root.isMember("hold_second")) {
                               r.hold_second = int32(root, "hold_second");
                           } else {
                               r.hold_second = 0;
                           }

                           if (dataIsObject) {
                               // The three times are set only when present; an absent one keeps
                               // the record's value, whereas is_hold and hold_second are reset to
                               // 0.
                               if (data.isMember("start_ts")) {
                                   r.start_ts = int64(data, "start_ts");
                               }
                               if (data.isMember("end_ts")) {
                                   r.end_ts = int64(data, "end_ts");
                               }
                               if (data.isMember("current_ts")) {
                                   r.current_ts = int64(data, "current_ts");
                               }
                           }

                           // Stays 0 when a time is missing or the end has been reached: end_ts
                           // 900 with current_ts 940 gives 0.
                           r.remaining = 0;
                           // Both times come from the record and not from the local clock, so a
                           // wrong clock on the user's machine does not change the result. With
                           // end_ts 1000 and current_ts 940, remaining is 60.
                           if (r.end_ts > 0 && r.current_ts > 0 && r.end_ts > r.current_ts) {
                               // Both are positive, so the difference cannot overflow; a span
                               // beyond the 32-bit field is held at its largest value rather
                               // than wrapped into a wrong (possibly negative) count.
                               const int64_t left = r.end_ts - r.current_ts;
                               // The comparison is made in 64 bits before the cast: a span of
                               // 3000000000 becomes 2147483647.
                               r.remaining = left > INT_MAX ? INT_MAX : static_cast<int>(left);
                           }
                       });
}

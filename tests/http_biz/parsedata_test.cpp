// Answer parsers: the common "errcode"/"errmsg" check, the payload of every
// record, the fall-backs for missing or odd containers, and a hostile sweep
// that replaces every value of a real answer with the wrong kind of value.
#include "http_biz/parsedata.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <climits>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace {

// ---------------------------------------------------------------------------
// Common check

struct BaseCase {
    // Becomes the suffix of the generated test name, so it must be unique in the table and use
    // only letters, digits and underscores, or GoogleTest refuses the suite.
    const char* name;
    const char* body;
    // Expected return value of the check. It is not the same as a zero code: CodeWithoutMessage
    // expects true together with errcode 7, because a non-empty message is what makes an answer
    // fail.
    bool ok;
    // Expected code after the check. A failure that arrives with code 0 or with no code is stored
    // as -1, while a readable non-zero code is kept, as with 7 in CodeAndMessage.
    int errcode;
    const char* errmsg;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of BaseCase. Without it a failing case would be printed as the raw bytes of the struct.
void PrintTo(const BaseCase& c, std::ostream* os) { *os << c.name; }

class CommonCheckTest : public ::testing::TestWithParam<BaseCase> {};

// Calls the check directly on a parsed tree, so roots that are not objects reach it as well. The
// record is examined after a failure too, since callers read the code and message from it.
TEST_P(CommonCheckTest, ParseBaseParamOnRoot) {
    const BaseCase& c = GetParam();
    Json::Value root;
    // The default Reader features accept a bare scalar as the root, which the RootText and
    // RootNumber rows depend on. A strict reader would stop those rows here, before the check is
    // reached.
    ASSERT_TRUE(Json::Reader().parse(c.body, root)) << c.body;
    RESULT_BASE_PARAM r;
    EXPECT_EQ(parseBaseParam(root, r), c.ok);
    EXPECT_EQ(r.errcode, c.errcode);
    EXPECT_EQ(r.errmsg, c.errmsg);
}

// The same rule through a text parser: a failed check leaves the payload unread.
TEST_P(CommonCheckTest, TextParserAppliesTheSameRule) {
    const BaseCase& c = GetParam();
    Json::Value root;
    ASSERT_TRUE(Json::Reader().parse(c.body, root));
    // JsonCpp allows access by key only on an object or null value, so the array, text and number
    // roots are left as they are. Their expected is_vip is 0 anyway, because the check fails for
    // them.
    if (root.isObject()) {
        root["is_vip"] = 1;
    }
    const std::string body = Json::FastWriter().write(root);
    RESULT_USER_INFO_IS_VIP r;
    EXPECT_EQ(parseUserInfoIsVip(body, r), c.ok);
    EXPECT_EQ(r.errcode, c.errcode);
    EXPECT_EQ(r.errmsg, c.errmsg);
    // The 1 was put into the body above, so reading it back shows that the payload was reached.
    // For {"errcode":7} it is still expected to be 1: a code without a message does not stop the
    // payload from being read.
    EXPECT_EQ(r.is_vip, c.ok ? 1 : 0);
}

// The code is read before the message, which explains the two MessageObject rows: with errcode 0
// an unreadable message gives -1, with errcode 5 the 5 stays. A number is accepted as a message
// and turned into text (12 becomes "12"), but text is not accepted as a code ("7" gives -1).
// 99999999999 and 1e300 fail because they do not fit the integer code.
const BaseCase kBaseCases[] = {
    {"NoMessage", R"({"errcode":0})", true, 0, ""},
    {"EmptyMessage", R"({"errcode":0,"errmsg":""})", true, 0, ""},
    {"Absent", R"({})", true, 0, ""},
    {"MessageWithZeroCode", R"({"errcode":0,"errmsg":"ok"})", false, -1, "ok"},
    {"MessageWithoutCode", R"({"errmsg":"down"})", false, -1, "down"},
    {"CodeAndMessage", R"({"errcode":7,"errmsg":"bad"})", false, 7, "bad"},
    {"CodeWithoutMessage", R"({"errcode":7})", true, 7, ""},
    {"NumericMessage", R"({"errcode":3,"errmsg":12})", false, 3, "12"},
    {"CodeAsText", R"({"errcode":"7"})", false, -1, "Parse error"},
    {"CodeTooBig", R"({"errcode":99999999999})", false, -1, "Parse error"},
    {"CodeHuge", R"({"errcode":1e300})", false, -1, "Parse error"},
    {"CodeArray", R"({"errcode":[1]})", false, -1, "Parse error"},
    {"MessageObject", R"({"errcode":0,"errmsg":{"a":1}})", false, -1, "Parse error"},
    {"MessageObjectKeepsCode", R"({"errcode":5,"errmsg":["x"]})", false, 5, "Parse error"},
    {"RootArray", R"([1,2])", false, -1, "Parse error"},
    {"RootText", R"("hello")", false, -1, "Parse error"},
    {"RootNumber", R"(42)", false, -1, "Parse error"},
};

// The lambda replaces the default numeric suffixes with the row names, so a failure or a test
// filter names the case, for example CodeTooBig.
INSTANTIATE_TEST_SUITE_P(Answers, CommonCheckTest, ::testing::ValuesIn(kBaseCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Every parser, with a full sample answer. `run` reports the flag, the head and
// whether the payload is still as in a fresh record.

struct Outcome {
    // Return value of the parser itself. parseConfigs returns true even for a failed check, so
    // tests that cover all parsers also have to look at errcode and errmsg.
    bool ok = false;
    int errcode = 0;
    std::string errmsg;
    // Result of the entry's own emptiness predicate, taken after the parser has returned, whether
    // it succeeded or not.
    bool payloadEmpty = true;
};

struct ParserEntry {
    // More than a label: FailedCheckLeavesPayloadUnread compares it with "parseConfigs" to choose
    // the expected return value, so renaming that entry changes what the test demands.
    const char* name;
    // Bodies that are not JSON: true for the three that treat them as an empty success.
    bool nonJsonOk;
    // Must be a JSON object with errcode 0, no message text and enough payload for the emptiness
    // predicate to turn false. The tests edit its head, cut it short and mutate its values, so
    // these properties matter beyond the success test.
    const char* sample;
    // Hides the record type behind one signature, which lets parsers that fill unrelated structs
    // share a single parameterized suite.
    std::function<Outcome(const std::string&)> run;
};

// Record is named by the caller because it cannot be deduced, while Parse and Empty are deduced
// from the arguments. The parser and the predicate are captured by value, so the returned function
// stays usable after this call ends.
template <typename Record, typename Parse, typename Empty>
std::function<Outcome(const std::string&)> runner(Parse parse, Empty empty) {
    return [parse, empty](const std::string& body) {
        // A new record for each body keeps a sweep honest: nothing filled by one mutation can be
        // mistaken for the result of the next.
        Record r;
        Outcome o;
        o.ok = parse(body, r);
        o.errcode = r.errcode;
        o.errmsg = r.errmsg;
        o.payloadEmpty = empty(r);
        return o;
    };
}

// Probes text, number, floating-point and list fields of an item. A field that is not probed here,
// such as desc or publish_time, does not affect whether the detail payload counts as empty.
bool itemEmpty(const RESULT_GAME_LIST_ITEM& i) {
    return i.name.empty() && i.id == 0 && i.game_labels.empty() && i.game_preview_info.empty() &&
           i.online_time == 0 && i.time_multiple == 0.0 && i.summary.empty();
}

// Includes values that are checked one by one later: a numeric label, an integer time_multiple,
// timestamps beyond 32 bits, and desc and developer keys inside a row that home parsing is
// expected to ignore.
const char* const kHomeSample = R"({"errcode":0,"errmsg":"",
 "data":{"activity":{"desc":"spring","img_url":"http://127.0.0.1/a.png","open_url":"http://127.0.0.1/o"},
  "banner":[{"action":"open","banner_type":2,"banner_types":3,"desc":"d","game_id":17,"game_name":"G","img_url":"i"}],
  "content":[{"layout_type":4,"title":"Hot","list":[
    {"corner_mark":"new","eng_name":"Eng","evaluation":"good","game_labels":["rpg",5],"game_platform":"steam",
     "game_str_id":"s17","gn_score":"9.1","id":17,"is_vertical":1,"login_type":2,"main_image_url":"m",
     "mobile_image_url":"mm","mouse_type":1,"multiplayer_num":4,"name":"Game","online_time":1700000000000,
     "operation_type":3,"publish_time":1600000000000,"publisher":"P","status":1,"support_low":1,
     "time_multiple":2,"trial_guide":"t","type":6,"web_image_url":"w","desc":"not read","developer":"not read"}]}]}})";

// Shared by parseGameList and parseGamesSearch, which differ in whether they take the paging keys.
// The summary is a decoy that list parsing must skip, and the second entry has only two keys, so a
// row with missing keys is covered too.
const char* const kListSample = R"({"errcode":0,"has_more":1,"category_id":9,"game_list":[
  {"id":3,"name":"A","desc":"about A","developer":"Dev","game_labels":["x"],"time_multiple":1.5,"summary":"not read"},
  {"id":4,"name":"B"}]})";

// Uses the keys that only the detail answer supplies, summary and previews. The negative
// publish_time shows that the sign is kept, and the second preview shows that an entry with an
// empty URL is not dropped.
const char* const kDetailSample = R"({"errcode":0,"data":{"id":8,"name":"D","desc":"dd","developer":"dv",
  "summary":"sum","game_labels":["a","b"],"publish_time":-5,
  "game_preview_info":[{"pic_url":"p1","video_url":"v1"},{"pic_url":"p2","video_url":""}]}})";

// A parser gets all the EveryParserTest cases by being listed here. The parseConfigs entry has to
// stay first, because ParseSmallRecords takes its body from allParsers()[0].
std::vector<ParserEntry> allParsers() {
    return {
        {"parseConfigs", true,
         R"({"errcode":0,"configs":{"cloud_cpu":"i9","cloud_gpu":"4090","cloud_memory":"32G","cloud_operation":"op",
            "free_time_desc":"f","game_source":"gs","hardward_decode":1,"ios_app_version":"2.0","ios_force_soft":1,
            "ios_open_sdk_log":1,"ios_show_view":1,"key":"k","qq":"123","wegame_tip":"w"}})",
         runner<RESULT_CONFIGS>(parseConfigs, [](const RESULT_CONFIGS& r) {
             // The predicate samples three fields instead of the full record. To have another
             // field watched by the tests that expect an untouched payload, add it to this
             // expression; the same holds for the other entries that list fields.
             return r.cloud_cpu.empty() && r.hardward_decode == 0 && r.wegame_tip.empty();
         })},
        {"parseAuthLogin", false, R"({"errcode":0,"uid":9007199254740993,"token":"tok"})",
         runner<RESULT_AUTH_LOGIN>(parseAuthLogin,
                                   [](const RESULT_AUTH_LOGIN& r) { return r.uid == 0 && r.token.empty(); })},
        {"parseHomeList", true, kHomeSample,
         runner<RESULT_HOME_LIST>(parseHomeList, [](const RESULT_HOME_LIST& r) {
             return r.activity.desc.empty() && r.banner.empty() && r.content.empty();
         })},
        {"parseGameList", true, kListSample,
         runner<RESULT_GAME_LIST>(parseGameList, [](const RESULT_GAME_LIST& r) {
             return r.game_list.empty() && r.has_more == 0 && r.category_id == 0;
         })},
        {"parseGamesSearch", false, kListSample,
         runner<RESULT_GAME_LIST>(parseGamesSearch, [](const RESULT_GAME_LIST& r) {
             return r.game_list.empty() && r.has_more == 0 && r.category_id == 0;
         })},
        {"parseGamesDetail", false, kDetailSample,
         runner<RESULT_GAMES_DETAIL>(parseGamesDetail,
                                     [](const RESULT_GAMES_DETAIL& r) { return itemEmpty(r.data); })},
        {"parseGamesCategory", false, R"({"errcode":0,"categorys":[{"id":1,"name":"RPG"},{"id":2,"name":"FPS"}]})",
         runner<RESULT_GAMES_CATEGORY>(parseGamesCategory,
                                       [](const RESULT_GAMES_CATEGORY& r) { return r.categorys.empty(); })},
        {"parseHotSearchList", false, R"({"errcode":0,"data":[{"game_id":5,"name":"H"}]})",
         runner<RESULT_GAMES_HOT_SEARCH_LIST>(parseHotSearchList,
                                              [](const RESULT_GAMES_HOT_SEARCH_LIST& r) { return r.data.empty(); })},
        {"parseUserInfoIsVip", false, R"({"errcode":0,"is_vip":1,"vip_expire_time":1800000000000})",
         runner<RESULT_USER_INFO_IS_VIP>(parseUserInfoIsVip, [](const RESULT_USER_INFO_IS_VIP& r) {
             return r.is_vip == 0 && r.vip_expire_time == 0;
         })},
        {"parseUserInfoSimple", false,
         R"({"errcode":0,"data":{"phone_number":"138****0000","real_phone_number":"13800000000","name":"N","wx_openid":"wx"}})",
         runner<RESULT_USER_INFO_SIMPLE>(parseUserInfoSimple, [](const RESULT_USER_INFO_SIMPLE& r) {
             return r.phone_number.empty() && r.real_phone_number.empty() && r.name.empty() && r.wx_openid.empty();
         })},
        {"parseArchiveList", false,
         R"({"errcode":0,"archive_list":[{"archive_key":"k1","id":5000000000,"archive_time":1700000000}]})",
         runner<RESULT_PLAYGAME_ARCHIVE_LIST>(parseArchiveList,
                                              [](const RESULT_PLAYGAME_ARCHIVE_LIST& r) { return r.archive_list.empty(); })},
        {"parseConfigsProxyList", false, R"({"errcode":0,"data":[{"ip":"127.0.0.1","port":7000}]})",
         runner<RESULT_CONFIGS_PROXY_LIST>(parseConfigsProxyList,
                                           [](const RESULT_CONFIGS_PROXY_LIST& r) { return r.data.empty(); })},
        {"parseConfigsBestProxyList", false,
         R"({"errcode":0,"is_optimal":true,"data":[{"ip":"127.0.0.1","port":7001}]})",
         runner<RESULT_CONFIGS_BEST_PROXY_LIST>(parseConfigsBestProxyList, [](const RESULT_CONFIGS_BEST_PROXY_LIST& r) {
             return r.data.empty() && !r.is_optimal;
         })},
        {"parseLastVersion", false,
         R"({"errcode":0,"version_info":{"md5":"abc","download_url":"http://127.0.0.1/u.zip","last_version":true,
            "int_version":250,"file_size":1048576,"str_version":"1.3.1"}})",
         runner<RESULT_CONFIGS_QUERY_PC_LAST_VERSION>(parseLastVersion, [](const RESULT_CONFIGS_QUERY_PC_LAST_VERSION& r) {
             return r.md5.empty() && r.int_version == 0 && !r.last_version;
         })},
        {"parseFeedbackQueryType", false, R"({"errcode":0,"data":[{"fb_type":"lag","id":2}]})",
         runner<RESULT_FEEDBACK_QUERY_TYPE>(parseFeedbackQueryType,
                                            [](const RESULT_FEEDBACK_QUERY_TYPE& r) { return r.data.empty(); })},
        {"parseGenUploadUrls", false,
         R"({"errcode":0,"data":[{"file_key":"fk","origin_file":"a.log","put_url":"http://127.0.0.1/put"}]})",
         runner<RESULT_GEN_UPLOAD_URLS>(parseGenUploadUrls,
                                        [](const RESULT_GEN_UPLOAD_URLS& r) { return r.data.empty(); })},
        {"parseHoldGameInfo", false,
         R"({"errcode":0,"is_hold":true,"data":{"hold_time_long":600,"start_ts":100,"end_ts":700,"current_ts":400}})",
         runner<RESULT_PLAYGAME_HOLD_GAME_INFO>(parseHoldGameInfo, [](const RESULT_PLAYGAME_HOLD_GAME_INFO& r) {
             // The sample's times are 100, 700 and 400, so a successful read also yields a derived
             // remaining of 700 - 400 = 300, which this predicate expects to be 0 in an unread
             // record.
             return r.is_hold == 0 && r.hold_second == 0 && r.end_ts == 0 && r.remaining == 0;
         })},
    };
}

void PrintTo(const ParserEntry& e, std::ostream* os) { *os << e.name; }

// Holds no state of its own. Each test body below runs once per entry of allParsers, so its
// expectations must be true of every parser or depend on a field of the entry.
class EveryParserTest : public ::testing::TestWithParam<ParserEntry> {};

TEST_P(EveryParserTest, SampleIsReadAsSuccess) {
    const Outcome o = GetParam().run(GetParam().sample);
    EXPECT_TRUE(o.ok);
    EXPECT_EQ(o.errcode, 0);
    EXPECT_EQ(o.errmsg, "");
    // Proves that the entry's predicate can become false. Without this, the expectations of an
    // empty payload in the following tests could pass for a predicate that is true for any record.
    EXPECT_FALSE(o.payloadEmpty);
}

// Starts from the full sample and changes only the head, so the payload is still present and
// readable. An empty record therefore means that the parser stopped at the check, not that there
// was nothing to read.
TEST_P(EveryParserTest, FailedCheckLeavesPayloadUnread) {
    Json::Value root;
    ASSERT_TRUE(Json::Reader().parse(GetParam().sample, root));
    // Non-zero on purpose: the check keeps such a code, whereas a message with code 0 would be
    // reported as -1 and the comparison with 1001 would say nothing.
    root["errcode"] = 1001;
    root["errmsg"] = "x";
    const std::string body = Json::FastWriter().write(root);
    const Outcome o = GetParam().run(body);
    // parseConfigs reports true; its callers look only at the code.
    EXPECT_EQ(o.ok, std::string(GetParam().name) == "parseConfigs");
    EXPECT_EQ(o.errcode, 1001);
    EXPECT_EQ(o.errmsg, "x");
    EXPECT_TRUE(o.payloadEmpty);
}

TEST_P(EveryParserTest, BodiesThatAreNotJson) {
    // The bodies stand for different failures: no body at all, a gateway's HTML page, an object
    // cut off after a key, an incomplete literal, and bytes that are not valid UTF-8.
    for (const char* body : {"", "<html><body>502 Bad Gateway</body></html>", "{\"errcode\":", "nul", "\xff\xfe"}) {
        const Outcome o = GetParam().run(body);
        EXPECT_EQ(o.ok, GetParam().nonJsonOk) << body;
        // The code stays 0 even for the parsers that return false here. For a body that is not
        // JSON the return value is thus the only sign of failure, unlike a value of the wrong
        // kind, which sets a non-zero code.
        EXPECT_EQ(o.errcode, 0) << body;
        EXPECT_TRUE(o.payloadEmpty) << body;
    }
}

// Every proper prefix of a real answer is not JSON; none may crash or fill half a record.
TEST_P(EveryParserTest, EveryTruncation) {
    const std::string sample = GetParam().sample;
    // Stops one short of the full length. As each sample is an object, its last brace is what
    // completes it, so all lengths from 0 (an empty body) to size - 1 leave it unfinished.
    for (size_t n = 0; n < sample.size(); ++n) {
        const Outcome o = GetParam().run(sample.substr(0, n));
        // ASSERT ends the test at the first bad length. With EXPECT a single defect could repeat
        // the message for hundreds of prefixes.
        ASSERT_EQ(o.ok, GetParam().nonJsonOk) << n;
        ASSERT_TRUE(o.payloadEmpty) << n;
    }
}

// Replaces each value of the sample, one at a time, with values of every other
// kind. Whatever the parser makes of it, it must not throw; a failure always
// leaves a non-zero code, and an answer with a message never carries a payload.
TEST_P(EveryParserTest, HostileValueSweep) {
    Json::Value sample;
    ASSERT_TRUE(Json::Reader().parse(GetParam().sample, sample));

    // Nine replacements, so the number of parser runs is nine times the number of nodes below the
    // root. The parseAuthLogin sample has three (errcode, uid, token) and gives 27 runs.
    std::vector<Json::Value> hostile;
    hostile.emplace_back("text");
    // Json::arrayValue is a type tag, so this builds an empty array and not a number. The object
    // and null entries below rely on the same constructor.
    hostile.emplace_back(Json::arrayValue);
    Json::Value obj(Json::objectValue);
    obj["k"] = 1;
    hostile.push_back(obj);
    hostile.emplace_back(1e300);
    // Larger than a signed 64-bit integer can hold. The explicit Json types here and on the next
    // entry select one Value constructor, where a plain integer literal could be ambiguous on some
    // platforms.
    hostile.emplace_back(Json::UInt64(18446744073709551615ull));
    hostile.emplace_back(Json::Int64(INT64_MIN));
    hostile.emplace_back(-3.5);
    hostile.emplace_back(true);
    hostile.emplace_back(Json::nullValue);

    int formatErrors = 0;
    int mutations = 0;
    // Walks every node below the root and mutates it in place, then restores it.
    std::function<void(Json::Value&)> walk = [&](Json::Value& node) {
        auto mutate = [&](Json::Value& slot) {
            // A deep copy, needed because assigning a replacement to the slot destroys the whole
            // subtree beneath it.
            const Json::Value saved = slot;
            for (const Json::Value& h : hostile) {
                slot = h;
                // Writes out the whole answer and not just the slot, so the parser sees a complete
                // body in which exactly one value differs from the sample.
                const std::string body = Json::FastWriter().write(sample);
                const Outcome o = GetParam().run(body);
                ++mutations;
                // The body is always valid JSON at this point, so a failure has to come from the
                // check or from an unreadable value, and both set a code. This is stricter than
                // for bodies that are not JSON, where the code stays 0.
                if (!o.ok) {
                    EXPECT_NE(o.errcode, 0) << body;
                }
                // Tested apart from the return value so that it also covers parseConfigs, which
                // returns true when the answer carries a message.
                if (!o.errmsg.empty()) {
                    EXPECT_TRUE(o.payloadEmpty) << body;
                }
                if (o.errmsg == kAnswerFormatErrorMsg) {
                    ++formatErrors;
                }
            }
            // Restoring has to come before the descent. Otherwise the children would be walked in
            // the last replacement, a null, which has none, and later bodies would contain more
            // than one changed value.
            slot = saved;
            walk(slot);
        };
        if (node.isObject()) {
            // getMemberNames returns its own list of keys, so changing the values during the loop
            // does not disturb it. The keys exist already, so node[key] adds nothing to the
            // object.
            for (const std::string& key : node.getMemberNames()) {
                mutate(node[key]);
            }
        } else if (node.isArray()) {
            for (Json::ArrayIndex i = 0; i < node.size(); ++i) {
                mutate(node[i]);
            }
        }
    };
    walk(sample);
    EXPECT_GT(mutations, 0);
    // The sweep is pointless unless some values really are unreadable.
    EXPECT_GT(formatErrors, 0);
}

TEST_P(EveryParserTest, HostileShapes) {
    // Parentheses select the count-and-character constructor; braces would make a two-character
    // string. JsonCpp's reader throws when nesting passes its stack limit instead of returning
    // false, so the parser has to turn that exception into an ordinary result.
    std::string deep(100000, '[');
    const struct {
        const char* name;
        std::string body;
    } cases[] = {
        {"RootArray", R"([{"errcode":0}])"},
        {"RootNumber", "12"},
        {"NestingBeyondTheReaderLimit", R"({"errcode":0,"data":)" + deep},
    };
    for (const auto& c : cases) {
        const Outcome o = GetParam().run(c.body);
        // Conditional because some parsers report success for such bodies. Whichever way the
        // return value goes, the payload must stay empty.
        if (!o.ok) {
            EXPECT_NE(o.errcode, 0) << c.name;
        }
        EXPECT_TRUE(o.payloadEmpty) << c.name;
    }
}

// ValuesIn copies the entries, so the temporary vector may go away. The name and sample pointers
// remain valid because they refer to string literals.
INSTANTIATE_TEST_SUITE_P(Parsers, EveryParserTest, ::testing::ValuesIn(allParsers()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Payloads, field by field

TEST(ParseHomeList, ReadsActivityBannersAndRowsWithHomeKeysOnly) {
    RESULT_HOME_LIST r;
    ASSERT_TRUE(parseHomeList(kHomeSample, r));
    EXPECT_EQ(r.activity.desc, "spring");
    EXPECT_EQ(r.activity.img_url, "http://127.0.0.1/a.png");
    EXPECT_EQ(r.activity.open_url, "http://127.0.0.1/o");
    ASSERT_EQ(r.banner.size(), 1u);
    EXPECT_EQ(r.banner[0].action, "open");
    EXPECT_EQ(r.banner[0].banner_type, 2);
    EXPECT_EQ(r.banner[0].banner_types, 3);
    EXPECT_EQ(r.banner[0].desc, "d");
    EXPECT_EQ(r.banner[0].game_id, 17);
    EXPECT_EQ(r.banner[0].game_name, "G");
    EXPECT_EQ(r.banner[0].img_url, "i");
    ASSERT_EQ(r.content.size(), 1u);
    EXPECT_EQ(r.content[0].layout_type, 4);
    EXPECT_EQ(r.content[0].title, "Hot");
    ASSERT_EQ(r.content[0].list.size(), 1u);
    const RESULT_GAME_LIST_ITEM& g = r.content[0].list[0];
    EXPECT_EQ(g.corner_mark, "new");
    EXPECT_EQ(g.eng_name, "Eng");
    EXPECT_EQ(g.evaluation, "good");
    // A numeric label becomes its decimal text.
    EXPECT_EQ(g.game_labels, (std::vector<std::string>{"rpg", "5"}));
    EXPECT_EQ(g.game_platform, "steam");
    EXPECT_EQ(g.game_str_id, "s17");
    EXPECT_EQ(g.gn_score, "9.1");
    EXPECT_EQ(g.id, 17);
    EXPECT_EQ(g.is_vertical, 1);
    EXPECT_EQ(g.login_type, 2);
    EXPECT_EQ(g.main_image_url, "m");
    EXPECT_EQ(g.mobile_image_url, "mm");
    EXPECT_EQ(g.mouse_type, 1);
    EXPECT_EQ(g.multiplayer_num, 4);
    EXPECT_EQ(g.name, "Game");
    // 1700000000000 does not fit in 32 bits, so this comparison also fails if the value is
    // narrowed anywhere on its way into the record.
    EXPECT_EQ(g.online_time, 1700000000000);
    EXPECT_EQ(g.operation_type, 3);
    EXPECT_EQ(g.publish_time, 1600000000000);
    EXPECT_EQ(g.publisher, "P");
    EXPECT_EQ(g.status, 1);
    EXPECT_EQ(g.support_low, 1);
    // An integer "time_multiple" is read as a double.
    EXPECT_DOUBLE_EQ(g.time_multiple, 2.0);
    EXPECT_EQ(g.trial_guide, "t");
    EXPECT_EQ(g.type, 6);
    EXPECT_EQ(g.web_image_url, "w");
    // Home rows do not carry the list-only keys.
    EXPECT_EQ(g.desc, "");
    EXPECT_EQ(g.developer, "");
}

// A container of the wrong kind counts as missing and the answer still succeeds. That differs from
// an unreadable scalar, which fails the answer as a whole, see HostileAnswers.
TEST(ParseHomeList, ContainersOfTheWrongKindAreLeftEmpty) {
    const struct {
        const char* name;
        const char* body;
        size_t banners;
        // Counts rows, not games. In RowListIsObject the row with title "t" is kept, giving 1,
        // although its list is an object and so stays empty.
        size_t rows;
        const char* activityDesc;
    } cases[] = {
        {"DataIsArray", R"({"errcode":0,"data":[1,2]})", 0, 0, ""},
        {"DataIsText", R"({"errcode":0,"data":"x"})", 0, 0, ""},
        {"NoData", R"({"errcode":0})", 0, 0, ""},
        {"BannerIsObject", R"({"data":{"banner":{"a":1},"content":[{"title":"t"}],"activity":{"desc":"a"}}})", 0, 1, "a"},
        {"ActivityIsArray", R"({"data":{"activity":["x"],"banner":[{"game_id":1}]}})", 1, 0, ""},
        {"RowListIsObject", R"({"data":{"content":[{"title":"t","list":{"id":1}}]}})", 0, 1, ""},
    };
    for (const auto& c : cases) {
        RESULT_HOME_LIST r;
        EXPECT_TRUE(parseHomeList(c.body, r)) << c.name;
        EXPECT_EQ(r.errcode, 0) << c.name;
        // In BannerIsObject the banner is skipped, yet the content row and the activity beside it
        // are still read, so one odd container does not hide its siblings.
        EXPECT_EQ(r.banner.size(), c.banners) << c.name;
        EXPECT_EQ(r.content.size(), c.rows) << c.name;
        EXPECT_EQ(r.activity.desc, c.activityDesc) << c.name;
        for (const auto& row : r.content) {
            EXPECT_TRUE(row.list.empty()) << c.name;
        }
    }
}

TEST(ParseGameList, ListKeysAndPaging) {
    RESULT_GAME_LIST r;
    ASSERT_TRUE(parseGameList(kListSample, r));
    EXPECT_EQ(r.has_more, 1);
    EXPECT_EQ(r.category_id, 9);
    ASSERT_EQ(r.game_list.size(), 2u);
    EXPECT_EQ(r.game_list[0].id, 3);
    EXPECT_EQ(r.game_list[0].desc, "about A");
    EXPECT_EQ(r.game_list[0].developer, "Dev");
    EXPECT_DOUBLE_EQ(r.game_list[0].time_multiple, 1.5);
    EXPECT_EQ(r.game_list[0].summary, "");  // detail-only key
    EXPECT_EQ(r.game_list[1].name, "B");
}

// Paging does not depend on the list: an answer with no game_list at all still succeeds and
// delivers both numbers.
TEST(ParseGameList, PagingIsReadWithoutAList) {
    RESULT_GAME_LIST r;
    EXPECT_TRUE(parseGameList(R"({"errcode":0,"has_more":1,"category_id":12})", r));
    EXPECT_TRUE(r.game_list.empty());
    EXPECT_EQ(r.has_more, 1);
    EXPECT_EQ(r.category_id, 12);
}

TEST(ParseGamesSearch, FillsOnlyTheList) {
    RESULT_GAME_LIST r;
    // Preset to values that differ from the sample's 1 and 9. If the search parser read the paging
    // keys or reset the record, the 5 and 6 would not survive.
    r.has_more = 5;
    r.category_id = 6;
    ASSERT_TRUE(parseGamesSearch(kListSample, r));
    EXPECT_EQ(r.game_list.size(), 2u);
    EXPECT_EQ(r.has_more, 5);
    EXPECT_EQ(r.category_id, 6);
}

TEST(ParseGamesDetail, ReadsDetailKeysAndPreviews) {
    RESULT_GAMES_DETAIL r;
    ASSERT_TRUE(parseGamesDetail(kDetailSample, r));
    EXPECT_EQ(r.data.id, 8);
    EXPECT_EQ(r.data.desc, "dd");
    EXPECT_EQ(r.data.developer, "dv");
    EXPECT_EQ(r.data.summary, "sum");
    EXPECT_EQ(r.data.publish_time, -5);
    EXPECT_EQ(r.data.game_labels, (std::vector<std::string>{"a", "b"}));
    ASSERT_EQ(r.data.game_preview_info.size(), 2u);
    EXPECT_EQ(r.data.game_preview_info[0].pic_url, "p1");
    EXPECT_EQ(r.data.game_preview_info[0].video_url, "v1");
    EXPECT_EQ(r.data.game_preview_info[1].pic_url, "p2");
}

TEST(ParseSmallRecords, Fields) {
    {
        RESULT_CONFIGS r;
        // Index 0 is the parseConfigs entry, so the order of allParsers matters here.
        ASSERT_TRUE(parseConfigs(allParsers()[0].sample, r));
        EXPECT_EQ(r.cloud_cpu, "i9");
        EXPECT_EQ(r.cloud_gpu, "4090");
        EXPECT_EQ(r.cloud_memory, "32G");
        EXPECT_EQ(r.cloud_operation, "op");
        EXPECT_EQ(r.free_time_desc, "f");
        EXPECT_EQ(r.game_source, "gs");
        EXPECT_EQ(r.hardward_decode, 1);
        EXPECT_EQ(r.ios_app_version, "2.0");
        EXPECT_EQ(r.ios_force_soft, 1);
        EXPECT_EQ(r.ios_open_sdk_log, 1);
        EXPECT_EQ(r.ios_show_view, 1);
        EXPECT_EQ(r.key, "k");
        EXPECT_EQ(r.qq, "123");
        EXPECT_EQ(r.wegame_tip, "w");
    }
    {
        RESULT_AUTH_LOGIN r;
        ASSERT_TRUE(parseAuthLogin(R"({"errcode":0,"uid":9007199254740993,"token":"tok"})", r));
        // The number is 2^53 + 1. Passing through a double would round it to 9007199254740992, so
        // equality proves that the value stays an integer all the way.
        EXPECT_EQ(r.uid, 9007199254740993);  // beyond a double's exact range
        EXPECT_EQ(r.token, "tok");
        // The body has no such key, and a missing text field is left empty without failing the
        // answer.
        EXPECT_EQ(r.mobile_phone, "");
    }
    {
        RESULT_GAMES_CATEGORY r;
        // This body and several that follow omit errcode, which counts as success just like an
        // explicit 0.
        ASSERT_TRUE(parseGamesCategory(R"({"categorys":[{"id":1,"name":"RPG"},{"id":2,"name":"FPS"}]})", r));
        ASSERT_EQ(r.categorys.size(), 2u);
        EXPECT_EQ(r.categorys[1].id, 2);
        EXPECT_EQ(r.categorys[1].name, "FPS");
    }
    {
        RESULT_GAMES_HOT_SEARCH_LIST r;
        ASSERT_TRUE(parseHotSearchList(R"({"data":[{"game_id":5,"name":"H"}]})", r));
        ASSERT_EQ(r.data.size(), 1u);
        EXPECT_EQ(r.data[0].game_id, 5);
        EXPECT_EQ(r.data[0].name, "H");
    }
    {
        RESULT_USER_INFO_IS_VIP r;
        ASSERT_TRUE(parseUserInfoIsVip(R"({"is_vip":1,"vip_expire_time":1800000000000})", r));
        EXPECT_EQ(r.is_vip, 1);
        EXPECT_EQ(r.vip_expire_time, 1800000000000);
    }
    {
        RESULT_PLAYGAME_ARCHIVE_LIST r;
        ASSERT_TRUE(parseArchiveList(R"({"archive_list":[{"archive_key":"k1","id":5000000000,"archive_time":17}]})", r));
        ASSERT_EQ(r.archive_list.size(), 1u);
        EXPECT_EQ(r.archive_list[0].archive_key, "k1");
        EXPECT_EQ(r.archive_list[0].id, 5000000000);
        EXPECT_EQ(r.archive_list[0].archive_time, 17);
    }
    {
        RESULT_CONFIGS_QUERY_PC_LAST_VERSION r;
        ASSERT_TRUE(parseLastVersion(
            R"({"version_info":{"md5":"abc","download_url":"u","last_version":true,"int_version":250,"file_size":1048576,"str_version":"1.3.1"}})",
            r));
        EXPECT_EQ(r.md5, "abc");
        EXPECT_EQ(r.download_url, "u");
        EXPECT_TRUE(r.last_version);
        EXPECT_EQ(r.int_version, 250);
        EXPECT_EQ(r.file_size, 1048576);
        EXPECT_EQ(r.str_version, "1.3.1");
    }
    {
        RESULT_FEEDBACK_QUERY_TYPE r;
        ASSERT_TRUE(parseFeedbackQueryType(R"({"data":[{"fb_type":"lag","id":2}]})", r));
        ASSERT_EQ(r.data.size(), 1u);
        EXPECT_EQ(r.data[0].fb_type, "lag");
        EXPECT_EQ(r.data[0].id, 2);
    }
    {
        RESULT_GEN_UPLOAD_URLS r;
        ASSERT_TRUE(parseGenUploadUrls(R"({"data":[{"file_key":"fk","origin_file":"a.log","put_url":"p"}]})", r));
        ASSERT_EQ(r.data.size(), 1u);
        EXPECT_EQ(r.data[0].file_key, "fk");
        EXPECT_EQ(r.data[0].origin_file, "a.log");
        EXPECT_EQ(r.data[0].put_url, "p");
    }
}

// These fields are stricter than labels and messages, which turn a number into text. Here a
// number, an array or null leaves the field empty, and the answer still succeeds with the fields
// that are strings.
TEST(ParseUserInfoSimple, OnlyStringsAreTaken) {
    RESULT_USER_INFO_SIMPLE r;
    ASSERT_TRUE(parseUserInfoSimple(
        R"({"data":{"phone_number":13800000000,"real_phone_number":"13800000000","name":["n"],"wx_openid":null}})", r));
    EXPECT_EQ(r.phone_number, "");
    EXPECT_EQ(r.real_phone_number, "13800000000");
    EXPECT_EQ(r.name, "");
    EXPECT_EQ(r.wx_openid, "");
}

// A port outside the range is reduced modulo 65536 and does not fail the answer: 70000 - 65536 =
// 4464, and -1 becomes 65535. The value 40000 is above the signed 16-bit maximum, so it shows that
// the port is stored unsigned.
TEST(ParseProxyLists, PortKeepsItsLow16Bits) {
    const struct {
        int port;
        uint16_t stored;
    } cases[] = {{7000, 7000}, {70000, 4464}, {40000, 40000}, {65535, 65535}, {-1, 65535}, {0, 0}};
    for (const auto& c : cases) {
        const std::string list = R"([{"ip":"127.0.0.1","port":)" + std::to_string(c.port) + "}]";
        RESULT_CONFIGS_PROXY_LIST plain;
        ASSERT_TRUE(parseConfigsProxyList(R"({"data":)" + list + "}", plain));
        ASSERT_EQ(plain.data.size(), 1u);
        EXPECT_EQ(plain.data[0].port, c.stored) << c.port;
        EXPECT_EQ(plain.data[0].ip, "127.0.0.1");

        RESULT_CONFIGS_BEST_PROXY_LIST best;
        ASSERT_TRUE(parseConfigsBestProxyList(R"({"is_optimal":true,"data":)" + list + "}", best));
        ASSERT_EQ(best.data.size(), 1u);
        EXPECT_EQ(best.data[0].port, c.stored) << c.port;
        EXPECT_TRUE(best.is_optimal);
    }
}

TEST(ParseProxyLists, BestListReadsIsOptimalWithoutAList) {
    RESULT_CONFIGS_BEST_PROXY_LIST r;
    // The flag is given as the number 1 and still reads as true, while the object in place of the
    // list yields no entries. The flag must therefore not depend on the list being usable.
    ASSERT_TRUE(parseConfigsBestProxyList(R"({"is_optimal":1,"data":{"ip":"127.0.0.1"}})", r));
    EXPECT_TRUE(r.is_optimal);
    EXPECT_TRUE(r.data.empty());
}

struct HoldCase {
    const char* name;
    const char* body;
    // An integer and not a bool, because a numeric is_hold is passed through unchanged: 2 stays 2,
    // while true becomes 1.
    int is_hold;
    int hold_second;
    // Never sent by the server in these bodies; it is derived as end_ts - current_ts, for example
    // 700 - 400 = 300. It is 0 when either time is missing or zero, or when the end has passed.
    int remaining;
    int64_t start_ts;
    int64_t end_ts;
    int64_t current_ts;
};

void PrintTo(const HoldCase& c, std::ostream* os) { *os << c.name; }

class ParseHoldGameInfoTest : public ::testing::TestWithParam<HoldCase> {};

TEST_P(ParseHoldGameInfoTest, Fields) {
    const HoldCase& c = GetParam();
    // A new record, so the zeros expected for absent keys come from the defaults together with the
    // parser leaving them alone.
    RESULT_PLAYGAME_HOLD_GAME_INFO r;
    ASSERT_TRUE(parseHoldGameInfo(c.body, r));
    EXPECT_EQ(r.errcode, 0);
    EXPECT_EQ(r.is_hold, c.is_hold);
    EXPECT_EQ(r.hold_second, c.hold_second);
    EXPECT_EQ(r.remaining, c.remaining);
    EXPECT_EQ(r.start_ts, c.start_ts);
    EXPECT_EQ(r.end_ts, c.end_ts);
    EXPECT_EQ(r.current_ts, c.current_ts);
}

// The rows fix which source wins. An is_hold of false beats is_holding 1, and data.hold_time_long
// 600 beats a top-level hold_second of 30. CurrentZero expects 0 and not 700, since without a
// current time no span can be computed. In DataNotObject the array is ignored, but the top-level
// is_holding still counts.
const HoldCase kHoldCases[] = {
    {"IsHoldTrue", R"({"is_hold":true})", 1, 0, 0, 0, 0, 0},
    {"IsHoldFalse", R"({"is_hold":false,"is_holding":1})", 0, 0, 0, 0, 0, 0},
    {"IsHoldNumber", R"({"is_hold":2})", 2, 0, 0, 0, 0, 0},
    {"IsHoldingOnly", R"({"is_holding":1})", 1, 0, 0, 0, 0, 0},
    {"DataEnableAndHoldTimeLong", R"({"data":{"enable":1,"hold_time_long":600}})", 1, 600, 0, 0, 0, 0},
    {"HoldTimeLongBeatsTopLevel", R"({"hold_second":30,"data":{"hold_time_long":600}})", 0, 600, 0, 0, 0, 0},
    {"TopLevelHoldSecond", R"({"hold_second":30})", 0, 30, 0, 0, 0, 0},
    {"Nothing", R"({"errcode":0})", 0, 0, 0, 0, 0, 0},
    {"Remaining", R"({"data":{"start_ts":100,"end_ts":700,"current_ts":400}})", 0, 0, 300, 100, 700, 400},
    {"EndZero", R"({"data":{"end_ts":0,"current_ts":400}})", 0, 0, 0, 0, 0, 400},
    {"CurrentZero", R"({"data":{"end_ts":700}})", 0, 0, 0, 0, 700, 0},
    {"Expired", R"({"data":{"end_ts":300,"current_ts":400}})", 0, 0, 0, 0, 300, 400},
    // A span beyond 32 bits is held at the field's largest value, never wrapped.
    {"SpanBeyond32Bits", R"({"data":{"end_ts":9000000000000,"current_ts":1}})", 0, 0, INT_MAX, 0,
     9000000000000, 1},
    {"DataNotObject", R"({"is_holding":1,"data":[{"enable":1,"hold_time_long":5}]})", 1, 0, 0, 0, 0, 0},
};

INSTANTIATE_TEST_SUITE_P(Answers, ParseHoldGameInfoTest, ::testing::ValuesIn(kHoldCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A value of the wrong kind anywhere in a long list drops the whole answer, so
// the caller never shows a list that stops half way.
TEST(HostileAnswers, OneBadEntryDropsTheWholeList) {
    RESULT_GAME_LIST r;
    // The first two entries are readable and only the third has text for its id, so the failure
    // comes after part of the list has already been processed.
    EXPECT_FALSE(parseGameList(R"({"errcode":0,"has_more":1,"game_list":[{"id":1},{"id":2},{"id":"three"}]})", r));
    EXPECT_EQ(r.errcode, kAnswerFormatError);
    EXPECT_EQ(r.errmsg, kAnswerFormatErrorMsg);
    EXPECT_TRUE(r.game_list.empty());
    // The body says has_more 1, so the 0 shows that the paging fields are withheld along with the
    // list; a caller cannot go on paging from a failed answer.
    EXPECT_EQ(r.has_more, 0);

    RESULT_GAMES_CATEGORY c;
    // The entry 7 is a number where an object is expected. Inside a list this fails the whole
    // answer, although a list that is itself of the wrong kind is merely treated as absent.
    EXPECT_FALSE(parseGamesCategory(R"({"categorys":[{"id":1},7]})", c));
    EXPECT_EQ(c.errcode, kAnswerFormatError);
    EXPECT_TRUE(c.categorys.empty());
}

}  // namespace

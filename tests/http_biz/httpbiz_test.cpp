// The request layer against the stand-in API server: every builder's exact
// request (method, target, headers, JSON body), mode refusals, the token
// header, the signed SMS-code request and the base-URL choice.
//
// The request context is filled once per process from the settings, so one
// environment points the profile's "config.json" at a stand-in server before
// any test runs and keeps both for the whole program.
#include "http_biz/HttpBiz.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <QCoreApplication>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "common/app_config.h"
#include "common/utils-win.h"
#include "standin/standin_server.h"
#include "support/api_settings.h"
#include "support/qt_pump.h"
#include "support/temp_data_dir.h"

namespace {

using standin::RecordedRequest;
using standin::Reply;
using standin::StandinServer;

// writeConfig puts this pair into the profile and serviceSignature uses it again, so the client's
// signature and the test's own come from the same values: the key feeds the HMAC, the suffix ends
// the text that is digested first.
const char* const kSignKey = "TestSignKey0123456789abc";
const char* const kSignSuffix = "qrs";

// The server and settings every test of this file shares.
class BizEnvironment : public ::testing::Environment {
public:
    // Defined below the class, because it returns g_environment, which can only be declared once
    // the class is complete.
    static BizEnvironment* get();

    void SetUp() override {
        // Callbacks are expected on the UI thread, which every sendOne checks, so the message
        // window is set up before any request. A failed ASSERT leaves SetUp at once and the later
        // steps do not run.
        ASSERT_TRUE(utils::initUiMessageWindow());
        m_appData = std::make_unique<vltest::TempDir>("vlbiz");
        // APPDATA has to point at the temporary folder before writeConfig runs, or the settings
        // would be looked for in the real profile.
        m_env = std::make_unique<vltest::ScopedEnv>("APPDATA", m_appData->path());
        m_server = std::make_unique<StandinServer>();
        ASSERT_TRUE(m_server->start()) << m_server->lastError();
        // A request with no route of its own gets this success answer. The builder tests register
        // no routes and rely on it for the status 200 that sendOne expects.
        m_server->setFallback([](const RecordedRequest&) { return Reply::json(R"({"errcode":0,"errmsg":""})"); });
        // Comes after the server's start, since the settings hold URLs asked from that server.
        writeConfig(false);
    }

    void TearDown() override {
        m_server->stop();
        m_server.reset();
    }

    // Rewrites the profile's settings with the stand-in's URLs and test keys.
    void writeConfig(bool debug) {
        // The two base URLs share the host and differ in their path, so a recorded target shows
        // which one was chosen: "/api/..." for the normal base, "/dev/..." for the debug one.
        vltest::writeApiSettings({m_server->url("/api/"), m_server->url("/dev/"), debug, kSignKey, kSignSuffix});
    }

    // Valid only between SetUp and TearDown; the pointer behind it is empty outside that span.
    StandinServer& server() { return *m_server; }

private:
    // Members are destroyed in reverse order, so the APPDATA override ends before the folder it
    // names is removed.
    std::unique_ptr<vltest::TempDir> m_appData;
    std::unique_ptr<vltest::ScopedEnv> m_env;
    std::unique_ptr<StandinServer> m_server;
};

// gtest owns the environment and sets it up before the first test.
BizEnvironment* const g_environment =
    static_cast<BizEnvironment*>(::testing::AddGlobalTestEnvironment(new BizEnvironment()));

BizEnvironment* BizEnvironment::get() { return g_environment; }

using vltest::pumpUntil;

// What one callback received.
struct Completion {
    // The only atomic field. The plain ones below are written before it is raised, so a reader
    // that has seen a nonzero count also sees their final values.
    std::atomic<int> calls{0};
    int status = 0;
    std::string body;
    bool onUiThread = false;

    // The callback holds a bare pointer to this object, so the Completion has to outlive the
    // request it is handed to.
    HttpCallback callback() {
        return [this](int s, const std::string& b) {
            status = s;
            body = b;
            onUiThread = utils::isOnUiThread();
            // Raised last on purpose: wait() returns as soon as this is nonzero, and the test then
            // reads the status, body and thread flag.
            ++calls;
        };
    }
    bool wait() {
        // Pumps events instead of blocking, because the callback is delivered on the UI thread,
        // the one that waits here; a blocking wait would hold up its own completion. The result
        // tells whether the callback came.
        return pumpUntil([this] { return calls.load() > 0; });
    }
};

// HttpBiz and the server live for the whole process, so state would leak from test to test. Each
// test therefore starts with no recorded requests and no token.
class HttpBizTest : public ::testing::Test {
protected:
    void SetUp() override {
        server().clearRecords();
        HttpBiz::instance().clearToken();
    }
    // Also clears after the test, so a token set by a test that stopped early does not show up in
    // the next one.
    void TearDown() override { HttpBiz::instance().clearToken(); }

    StandinServer& server() { return BizEnvironment::get()->server(); }

    // Sends through `send`, waits for its completion and returns the one
    // request the server saw.
    RecordedRequest sendOne(const std::function<int(HttpBiz&, HttpCallback)>& send) {
        // Lives on this frame while the callback points at it, which is why the wait below comes
        // before anything else is done.
        Completion done;
        // Zero means the request was accepted, not that it succeeded; the outcome arrives through
        // the callback. Operations that return nothing are wrapped in lambdas that return 0 to
        // fit.
        EXPECT_EQ(send(HttpBiz::instance(), done.callback()), 0);
        EXPECT_TRUE(done.wait());
        EXPECT_EQ(done.status, 200);
        EXPECT_TRUE(done.onUiThread);
        const auto all = server().requests();
        // Counts everything since the last clearRecords, so a test that calls this twice has to
        // clear the records in between.
        EXPECT_EQ(all.size(), 1u);
        // With nothing recorded, front() would be undefined; an empty record makes the caller's
        // comparisons fail instead.
        return all.empty() ? RecordedRequest() : all.front();
    }
};

// The identification headers every request carries.
void expectCommonHeaders(const RecordedRequest& r) {
    // The version appears twice and both have to move together: 242 is the last part of
    // "appversion" and the whole of "version-code".
    const std::pair<const char*, const char*> expected[] = {
        {"Accept", "application/json"},
        // The first of the two "Content-Type" values wins.
        {"Content-Type", "application/json;charset=utf-8"},
        {"platform", "windows"},
        {"channel_name", "velaroyun"},
        {"device", "win_pc"},
        {"hardware", "x64"},
        {"model", "win"},
        {"appversion", "1.3.0.242"},
        {"version-code", "242"},
    };
    for (const auto& [name, value] : expected) {
        // The count is checked as well as the value, so a header that is sent twice fails even if
        // its first value is right.
        EXPECT_EQ(r.headerCount(name), 1u) << name;
        EXPECT_EQ(r.header(name), value) << name;
    }
}

// One row of the table behind BuilderTest: a call and the exact bytes it has to put on the wire.
// The bodies are compared as text, so key order, escaping and the closing line feed all count; in
// the generated JSON the keys stand in alphabetical order, whatever order the record was filled
// in.
struct BuilderCase {
    // Becomes part of the test's name, so it has to be unique in the table and hold only letters,
    // digits and underscores.
    const char* name;
    std::function<int(HttpBiz&, HttpCallback)> send;
    const char* method;
    std::string target;  // path and query after the stand-in's host
    std::string body;
};

// Mode 0 goes with the get builders and mode 1 with the post ones; any other pairing is refused,
// as WrongModeIsRefused shows.
REQ_BASE_PARAM base(int mode, const char* path) {
    REQ_BASE_PARAM p;
    p.mode = mode;
    p.path = path;
    return p;
}

// Works for any record with a mode and a path. The remaining fields keep their defaults until the
// case sets them, which postFeedbackReportWithoutFiles depends on.
template <typename Req>
Req req(int mode, const char* path) {
    Req p;
    p.mode = mode;
    p.path = path;
    return p;
}

// gtest builds this list while registering tests, before BizEnvironment::SetUp has run. The rows
// may therefore only describe calls inside lambdas; touching the server or the settings here would
// come too early.
std::vector<BuilderCase> builderCases() {
    std::vector<BuilderCase> cases;
    cases.push_back({"get", [](HttpBiz& b, HttpCallback cb) { return b.get(base(0, "home/list/1"), cb); }, "GET",
                     "/api/home/list/1", ""});
    cases.push_back({"getMyGameIds",
                     [](HttpBiz& b, HttpCallback cb) { return b.getMyGameIds(base(0, "games/my_game_ids"), cb); },
                     "GET", "/api/games/my_game_ids", ""});
    cases.push_back({"getSigned",
                     [](HttpBiz& b, HttpCallback cb) {
                         // The argument is appended to the path, which brings its own closing
                         // slash; the timestamp and signature follow as query values in that fixed
                         // order. Nothing is computed here: the signature is sent as given.
                         auto p = req<REQ_SIGNED_PARAM>(0, "auth/smscode2/");
                         p.argument = "13800000000";
                         p.ts = "133500000000000000";
                         p.signature = "abcdef";
                         return b.getSigned(p, cb);
                     },
                     "GET", "/api/auth/smscode2/13800000000?ts=133500000000000000&signature=abcdef", ""});
    cases.push_back({"getPaged",
                     [](HttpBiz& b, HttpCallback cb) {
                         auto p = req<REQ_PAGE_PARAM>(0, "games/my_games");
                         p.page_id = 2;
                         p.page_count = 20;
                         return b.getPaged(p, cb);
                     },
                     "GET", "/api/games/my_games?page_id=2&page_count=20", ""});
    cases.push_back({"getCategoryPaged",
                     [](HttpBiz& b, HttpCallback cb) {
                         auto p = req<REQ_CATEGORY_PAGE_PARAM>(0, "games/category/list_v2");
                         p.category_id = 7;
                         p.page_id = 1;
                         // A large count has to arrive as plain digits, neither shortened to an
                         // exponent nor capped.
                         p.page_count = 1000000;
                         return b.getCategoryPaged(p, cb);
                     },
                     "GET", "/api/games/category/list_v2?category_id=7&page_id=1&page_count=1000000", ""});
    cases.push_back({"getGameDetail",
                     [](HttpBiz& b, HttpCallback cb) {
                         auto p = req<REQ_INT_PARAM>(0, "games/detail");
                         // This builder sends the value as the "game_id" query, while
                         // getWithGameId below appends its value to the path.
                         p.value = 42;
                         return b.getGameDetail(p, cb);
                     },
                     "GET", "/api/games/detail?game_id=42", ""});
    cases.push_back({"getWithUid",
                     [](HttpBiz& b, HttpCallback cb) {
                         auto p = req<REQ_UID_PARAM>(0, "user_info/query_simple_info/");
                         // This is 2^53 + 1, the first whole number a double cannot hold. A uid
                         // that passed through floating point would come out ending in 992 instead
                         // of 993.
                         p.uid = 9007199254740993;
                         return b.getWithUid(p, cb);
                     },
                     "GET", "/api/user_info/query_simple_info/9007199254740993", ""});
    cases.push_back({"getWithUidNegative",
                     [](HttpBiz& b, HttpCallback cb) {
                         auto p = req<REQ_UID_PARAM>(0, "user_info/game_time_v2/");
                         // The sign is kept, so the uid is handled as a signed number; an unsigned
                         // conversion would print a huge value.
                         p.uid = -5;
                         return b.getWithUid(p, cb);
                     },
                     "GET", "/api/user_info/game_time_v2/-5", ""});
    cases.push_back({"getWithArg",
                     [](HttpBiz& b, HttpCallback cb) {
                         auto p = req<REQ_INT_PARAM>(0, "playgame/get_archive_list/");
                         p.value = 31;
                         return b.getWithArg(p, cb);
                     },
                     "GET", "/api/playgame/get_archive_list/31", ""});
    cases.push_back({"getWithGameId",
                     [](HttpBiz& b, HttpCallback cb) {
                         auto p = req<REQ_INT_PARAM>(0, "games/install_game/");
                         // Ends up as the last path segment, not as a "game_id" query:
                         // "games/install_game/" and 8 give "games/install_game/8".
                         p.value = 8;
                         return b.getWithGameId(p, cb);
                     },
                     "GET", "/api/games/install_game/8", ""});
    cases.push_back({"getLastVersion",
                     [](HttpBiz& b, HttpCallback cb) {
                         // This path has no closing slash, yet the target has one before 242: the
                         // builder adds it. getWithArg and getWithUid are given paths that already
                         // end in a slash.
                         auto p = req<REQ_INT_PARAM>(0, "configs/query_pc_last_version");
                         p.value = 242;
                         return b.getLastVersion(p, cb);
                     },
                     "GET", "/api/configs/query_pc_last_version/242", ""});
    // The base URL ends in "/" and the invite path starts with one. The code
    // is one path segment: '/', '?', '#', '+' and the space are all encoded.
    cases.push_back({"getInviteCode",
                     [](HttpBiz& b, HttpCallback cb) { return b.getInviteCode("a&b/c d+e?f#g~h", cb); }, "GET",
                     "/api//invite/be_invited/a%26b%2Fc%20d%2Be%3Ff%23g~h", ""});
    cases.push_back({"postEmpty", [](HttpBiz& b, HttpCallback cb) { return b.postEmpty(base(1, "auth/logout"), cb); },
                     "POST", "/api/auth/logout", ""});
    cases.push_back({"postSetPassword",
                     [](HttpBiz& b, HttpCallback cb) {
                         auto p = req<REQ_AUTH_SET_PASSWORD>(1, "auth/set_password");
                         p.mobile_phone = "13800000000";
                         p.sms_code = "1234";
                         // The quote inside the password checks JSON escaping: p"w has to be sent
                         // as p\"w, or the body would break off in the middle of the value.
                         p.password = "p\"w";
                         return b.postSetPassword(p, cb);
                     },
                     "POST", "/api/auth/set_password",
                     "{\"mobile_phone\":\"13800000000\",\"password\":\"p\\\"w\",\"sms_code\":\"1234\"}\n"});
    cases.push_back({"postSearch",
                     [](HttpBiz& b, HttpCallback cb) {
                         auto p = req<REQ_KEYWORD_PARAM>(1, "games/search");
                         p.keyword = "zelda";
                         return b.postSearch(p, cb);
                     },
                     "POST", "/api/games/search", "{\"keyword\":\"zelda\"}\n"});
    cases.push_back({"postRealname",
                     [](HttpBiz& b, HttpCallback cb) {
                         auto p = req<REQ_REALNAME_PARAM>(1, "auth/realname/");
                         // The uid goes into the path only; the body carries just the identity and
                         // the name.
                         p.uid = 77;
                         p.identity = "11010119900101001X";
                         p.name = "Li";
                         return b.postRealname(p, cb);
                     },
                     "POST", "/api/auth/realname/77", "{\"identity\":\"11010119900101001X\",\"name\":\"Li\"}\n"});
    cases.push_back({"postFeedbackReportWithFiles",
                     [](HttpBiz& b, HttpCallback cb) {
                         auto p = req<REQ_FEEDBACK_REPORT>(1, "feedback/report");
                         p.content = "lag";
                         p.contact = "qq";
                         p.type = 3;
                         // Each entry here is key first, then type, the reverse of the pairs
                         // feedbackReport takes. The list is serialised to text of its own and
                         // then stored as a string, hence the doubly escaped quotes below.
                         p.files = {{"k1", "log"}, {"k2", "img"}};
                         return b.postFeedbackReport(p, cb);
                     },
                     "POST", "/api/feedback/report",
                     // "files" is a string holding the array's compact text and its line feed.
                     "{\"contact\":\"qq\",\"content\":\"lag\",\"files\":\"[{\\\"key\\\":\\\"k1\\\",\\\"type\\\":\\\"log\\\"},"
                     "{\\\"key\\\":\\\"k2\\\",\\\"type\\\":\\\"img\\\"}]\\n\",\"type\":3}\n"});
    cases.push_back({"postFeedbackReportWithoutFiles",
                     [](HttpBiz& b, HttpCallback cb) {
                         auto p = req<REQ_FEEDBACK_REPORT>(1, "feedback/report");
                         // Everything else stays at its default: the contact is sent as an empty
                         // string and the type as 0, and an empty file list becomes the text
                         // "null" with a line feed, not "[]".
                         p.content = "c";
                         return b.postFeedbackReport(p, cb);
                     },
                     "POST", "/api/feedback/report",
                     "{\"contact\":\"\",\"content\":\"c\",\"files\":\"null\\n\",\"type\":0}\n"});
    cases.push_back({"postGenUploadUrls",
                     [](HttpBiz& b, HttpCallback cb) {
                         auto p = req<REQ_BODY_PARAM>(1, "feedback/gen_upload_urls");
                         // Ready-made text passes through untouched: the odd spacing survives and
                         // no line feed is added, which would differ had it been parsed and
                         // written again.
                         p.body = "{ \"files\" : [\"a.log\"] }";
                         return b.postGenUploadUrls(p, cb);
                     },
                     "POST", "/api/feedback/gen_upload_urls", "{ \"files\" : [\"a.log\"] }"});
    cases.push_back({"postHoldGame",
                     [](HttpBiz& b, HttpCallback cb) {
                         auto p = req<REQ_HOLD_GAME>(1, "playgame/hold_game");
                         p.game_id = 12;
                         p.room_id = "r-9";
                         p.enable = 1;
                         p.hold_second = 600;
                         return b.postHoldGame(p, cb);
                     },
                     "POST", "/api/playgame/hold_game",
                     "{\"enable\":1,\"game_id\":12,\"hold_second\":600,\"room_id\":\"r-9\"}\n"});
    // Endpoint operations that fill their own records.
    cases.push_back({"authSetPassword",
                     [](HttpBiz& b, HttpCallback cb) {
                         // Takes the phone, then the code, then the new password; authLogin takes
                         // the code before the phone. All are strings, so swapped arguments would
                         // compile and only the body check would show it.
                         b.authSetPassword("13900000000", "5678", "new", cb);
                         return 0;
                     },
                     "POST", "/api/auth/set_password",
                     "{\"mobile_phone\":\"13900000000\",\"password\":\"new\",\"sms_code\":\"5678\"}\n"});
    cases.push_back({"userInfoIsVip",
                     [](HttpBiz& b, HttpCallback cb) {
                         // Larger than 32 bits can hold (4294967295), so a narrowed uid would
                         // change the target.
                         b.userInfoIsVip(123456789012, cb);
                         return 0;
                     },
                     "GET", "/api/user_info/is_vip/123456789012", ""});
    cases.push_back({"authRealname",
                     [](HttpBiz& b, HttpCallback cb) {
                         b.authRealname(5, "id", "n", cb);
                         return 0;
                     },
                     "POST", "/api/auth/realname/5", "{\"identity\":\"id\",\"name\":\"n\"}\n"});
    cases.push_back({"configsProxyList",
                     [](HttpBiz& b, HttpCallback cb) {
                         b.configsProxyList(cb);
                         return 0;
                     },
                     "GET", "/api/configs/proxy_list", ""});
    // Pairs are (type, key).
    cases.push_back({"feedbackReport",
                     [](HttpBiz& b, HttpCallback cb) {
                         // The pair {"log", "key-1"} has to come out as key "key-1" and type
                         // "log"; a swap inside the operation would show in the expected body.
                         b.feedbackReport("x", "y", 2, {{"log", "key-1"}}, cb);
                         return 0;
                     },
                     "POST", "/api/feedback/report",
                     "{\"contact\":\"y\",\"content\":\"x\",\"files\":\"[{\\\"key\\\":\\\"key-1\\\",\\\"type\\\":"
                     "\\\"log\\\"}]\\n\",\"type\":2}\n"});
    return cases;
}

// gtest finds this by the argument's namespace and prints the case name on a failure instead of
// the object's raw bytes.
void PrintTo(const BuilderCase& c, std::ostream* os) { *os << c.name; }

class BuilderTest : public HttpBizTest, public ::testing::WithParamInterface<BuilderCase> {};

TEST_P(BuilderTest, ExactRequest) {
    const BuilderCase& c = GetParam();
    const RecordedRequest r = sendOne(c.send);
    EXPECT_EQ(r.method, c.method);
    // The raw target is compared, so percent-encoding and the order of query values are part of
    // the check.
    EXPECT_EQ(r.target, c.target);
    EXPECT_EQ(r.body, c.body);
    expectCommonHeaders(r);
    // The fixture cleared the token, and without one the header has to be left out rather than
    // sent empty.
    EXPECT_FALSE(r.hasHeader("X-Auth-Token"));
}

INSTANTIATE_TEST_SUITE_P(Builders, BuilderTest, ::testing::ValuesIn(builderCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// The sign-in bodies carry the device record and the settings' device id.
TEST_F(HttpBizTest, SignInBodies) {
    AppConfig& config = AppConfig::instance();
    // Comes before getDeviceId so that an id exists and the expected text and the request carry
    // the same one.
    config.ensureDeviceId();
    // The brand and the device id depend on the machine and the profile, so the expected bodies
    // are put together from the settings rather than written out.
    const std::string brand = config.getBrand();
    const std::string imei = config.getDeviceId();

    RecordedRequest sms = sendOne([](HttpBiz& b, HttpCallback cb) {
        // The code comes first and the phone second, as the expected body confirms.
        b.authLogin("4321", "13800000000", cb);
        return 0;
    });
    EXPECT_EQ(sms.method, "POST");
    EXPECT_EQ(sms.target, "/api/auth/login");
    EXPECT_EQ(sms.body, "{\"appversion\":\"1.3.0.242\",\"brand\":\"" + brand +
                            "\",\"isTest\":\"1\",\"login_device\":\"win_pc\",\"login_imei\":\"" + imei +
                            "\",\"login_net\":\"1\",\"mobile_phone\":\"13800000000\",\"osversion\":\"10\","
                            "\"platform\":\"pc\",\"sms_code\":\"4321\"}\n");
    expectCommonHeaders(sms);

    // sendOne expects a single record, so the first sign-in has to be forgotten before the second
    // is sent.
    server().clearRecords();
    RecordedRequest pwd = sendOne([](HttpBiz& b, HttpCallback cb) {
        // The quote at the end checks escaping on this path too.
        b.authLoginPassword("13800000000", "s3cret\"", cb);
        return 0;
    });
    EXPECT_EQ(pwd.target, "/api/auth/login_password");
    // No "isTest"; the password is sent unchanged.
    EXPECT_EQ(pwd.body, "{\"appversion\":\"1.3.0.242\",\"brand\":\"" + brand +
                            "\",\"login_device\":\"win_pc\",\"login_imei\":\"" + imei +
                            "\",\"login_net\":\"1\",\"mobile_phone\":\"13800000000\",\"osversion\":\"10\","
                            "\"password\":\"s3cret\\\"\",\"platform\":\"pc\"}\n");
}

TEST_F(HttpBizTest, MakeDeviceParam) {
    // These values reach the sign-in bodies checked in SignInBodies. "isTest" is filled in here,
    // while the body of the password sign-in has no such key.
    REQ_DEVICE_PARAM d;
    HttpBiz::instance().makeDeviceParam(d);
    EXPECT_EQ(d.platform, "pc");
    EXPECT_EQ(d.isTest, "1");
    EXPECT_EQ(d.brand, AppConfig::instance().getBrand());
    EXPECT_EQ(d.login_device, "win_pc");
    EXPECT_EQ(d.appversion, "1.3.0.242");
    EXPECT_EQ(d.osversion, "10");
    EXPECT_EQ(d.login_net, "1");
}

// A record with the wrong mode sends nothing and its callback never runs.
TEST_F(HttpBizTest, WrongModeIsRefused) {
    // Every refused call shares this one counter, so a single late callback from any of them fails
    // the test.
    std::atomic<int> refusedCalls{0};
    HttpCallback refused = [&refusedCalls](int, const std::string&) { ++refusedCalls; };
    HttpBiz& b = HttpBiz::instance();
    // The calls are wrapped so that they run in the loop, each with its name at hand. Besides
    // swapped 0 and 1, the modes 2 and -1 appear: a get builder that only turned away 1, or a post
    // builder that only turned away 0, would let a 2 through.
    const std::vector<std::pair<const char*, std::function<int()>>> cases = {
        {"get", [&] { return b.get(base(1, "home/list/1"), refused); }},
        {"getMyGameIds", [&] { return b.getMyGameIds(base(1, "games/my_game_ids"), refused); }},
        {"getSigned", [&] { return b.getSigned(req<REQ_SIGNED_PARAM>(1, "auth/smscode2/"), refused); }},
        {"getPaged", [&] { return b.getPaged(req<REQ_PAGE_PARAM>(1, "games/my_games"), refused); }},
        {"getCategoryPaged", [&] { return b.getCategoryPaged(req<REQ_CATEGORY_PAGE_PARAM>(2, "x"), refused); }},
        {"getGameDetail", [&] { return b.getGameDetail(req<REQ_INT_PARAM>(1, "games/detail"), refused); }},
        {"getWithUid", [&] { return b.getWithUid(req<REQ_UID_PARAM>(1, "user_info/is_vip/"), refused); }},
        {"getWithArg", [&] { return b.getWithArg(req<REQ_INT_PARAM>(-1, "x"), refused); }},
        {"getWithGameId", [&] { return b.getWithGameId(req<REQ_INT_PARAM>(1, "x"), refused); }},
        {"getLastVersion", [&] { return b.getLastVersion(req<REQ_INT_PARAM>(1, "x"), refused); }},
        {"postEmpty", [&] { return b.postEmpty(base(0, "auth/logout"), refused); }},
        {"postSmsLogin", [&] { return b.postSmsLogin(req<REQ_AUTH_LOGIN>(0, "auth/login"), refused); }},
        {"postPasswordLogin", [&] { return b.postPasswordLogin(req<REQ_AUTH_LOGIN_PASSWORD>(0, "x"), refused); }},
        {"postSetPassword", [&] { return b.postSetPassword(req<REQ_AUTH_SET_PASSWORD>(0, "x"), refused); }},
        {"postSearch", [&] { return b.postSearch(req<REQ_KEYWORD_PARAM>(0, "games/search"), refused); }},
        {"postRealname", [&] { return b.postRealname(req<REQ_REALNAME_PARAM>(0, "x"), refused); }},
        {"postFeedbackReport", [&] { return b.postFeedbackReport(req<REQ_FEEDBACK_REPORT>(0, "x"), refused); }},
        {"postGenUploadUrls", [&] { return b.postGenUploadUrls(req<REQ_BODY_PARAM>(0, "x"), refused); }},
        {"postHoldGame", [&] { return b.postHoldGame(req<REQ_HOLD_GAME>(2, "x"), refused); }},
    };
    for (const auto& [name, call] : cases) {
        // The refusal is told by the return value alone, at once.
        EXPECT_EQ(call(), -1) << name;
    }
    // A request sent afterwards is the only one the server sees.
    const RecordedRequest r = sendOne([](HttpBiz& biz, HttpCallback cb) { return biz.get(base(0, "games/category"), cb); });
    EXPECT_EQ(r.target, "/api/games/category");
    // Gives a callback that was wrongly queued the chance to run before the counter is read.
    QCoreApplication::processEvents();
    EXPECT_EQ(refusedCalls.load(), 0);
    // The 19 refused calls leave no trace; the one hit is the request sent after them.
    EXPECT_EQ(server().totalHits(), 1u);
}

TEST_F(HttpBizTest, TokenHeaderFollowsSignInAndLogout) {
    // The same request is sent before sign-in, during it and after logout, so the token is the
    // only thing that can change its headers.
    auto send = [](HttpBiz& b, HttpCallback cb) { return b.get(base(0, "configs/android_features"), cb); };
    EXPECT_FALSE(sendOne(send).hasHeader("X-Auth-Token"));

    HttpBiz::instance().setToken("tok-123");
    server().clearRecords();
    const RecordedRequest signedIn = sendOne(send);
    // The count catches a token header that is added beside an earlier one instead of replacing
    // it.
    EXPECT_EQ(signedIn.headerCount("X-Auth-Token"), 1u);
    EXPECT_EQ(signedIn.header("X-Auth-Token"), "tok-123");

    HttpBiz::instance().clearToken();
    server().clearRecords();
    EXPECT_FALSE(sendOne(send).hasHeader("X-Auth-Token"));
}

// Threads build headers while another swaps the token: every header set holds
// one whole token value or none.
TEST_F(HttpBizTest, TokenSwapWhileBuildingHeaders) {
    // The two values differ in both letter and length, so a mix of one's bytes with the other's
    // length equals neither. Both are too long to be stored inside the string object, so each swap
    // also replaces heap memory that a reader may be copying.
    const std::string a(200, 'a');
    const std::string b(300, 'b');
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        // Cycles through three states by i % 3: 0 sets a, 1 sets b, 2 clears. Readers thus meet
        // both changes of value and a missing token.
        for (int i = 0; !stop.load(); ++i) {
            if (i % 3 == 2) {
                HttpBiz::instance().clearToken();
            } else {
                HttpBiz::instance().setToken(i % 3 == 0 ? a : b);
            }
        }
    });
    // The readers only count; the verdict is given once, after all threads have ended.
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                CHttpHeader header;
                // Builds the headers without sending, so the 8000 rounds (4 threads of 2000)
                // exercise only the token access and need no server.
                HttpBiz::instance().buildHeaders(header);
                const auto it = header.entries().find("X-Auth-Token");
                // A missing header is a valid outcome, since the writer also clears the token.
                if (it != header.entries().end() && it->second != a && it->second != b) {
                    ++bad;
                }
            }
        });
    }
    for (auto& r : readers) {
        r.join();
    }
    // Set only after the readers have been joined, so the swapping lasts as long as any of them is
    // building headers.
    stop = true;
    writer.join();
    EXPECT_EQ(bad.load(), 0);
}

// Lowercase, two digits a byte, with leading zeros kept: the byte 10 gives "0a". Both matter,
// because one result is itself the input of the HMAC.
std::string hex(const unsigned char* bytes, size_t n) {
    std::string out;
    // Two digits and the terminating zero.
    char buf[3];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(buf, sizeof buf, "%02x", bytes[i]);
        out += buf;
    }
    return out;
}

// The service's check, written from its description with OpenSSL directly.
std::string serviceSignature(const std::string& phone, const std::string& ts) {
    // Joined with no separators, in the order phone, timestamp, suffix.
    const std::string text = phone + ts + kSignSuffix;
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int mdLen = 0;
    EVP_Digest(text.data(), text.size(), md, &mdLen, EVP_md5(), nullptr);
    // The HMAC below runs over this 32-character hex text, not over the 16 raw digest bytes;
    // feeding it the raw bytes would give a different signature.
    const std::string digest = hex(md, mdLen);
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int macLen = 0;
    HMAC(EVP_sha256(), kSignKey, static_cast<int>(std::string(kSignKey).size()),
         reinterpret_cast<const unsigned char*>(digest.data()), digest.size(), mac, &macLen);
    return hex(mac, macLen);
}

TEST_F(HttpBizTest, SmsCodeRequestIsSignedWithTheConfiguredKey) {
    using namespace std::chrono;
    // Windows file time counts 100 ns units from 1601. Milliseconds since 1970 are multiplied by
    // 10000 and shifted by the distance between the two epochs: 1000 ms gives 10000000 +
    // 116444736000000000 = 116444736010000000.
    const auto nowFiletime = [] {
        return static_cast<uint64_t>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count()) *
                   10000ull +
               116444736000000000ull;
    };
    // The second number checks that a leading plus is accepted and stays a literal plus in the
    // path, whereas getInviteCode encodes one.
    for (const std::string phone : {"13800000000", "+8613800000000"}) {
        server().clearRecords();
        // Taken just before and just after the exchange. Both clocks drop the part below a
        // millisecond, so a request within the same millisecond gives equal values, which the
        // inclusive comparisons allow.
        const uint64_t before = nowFiletime();
        const RecordedRequest r = sendOne([&phone](HttpBiz& b, HttpCallback cb) {
            b.authSmsCode(phone, cb);
            return 0;
        });
        const uint64_t after = nowFiletime();
        EXPECT_EQ(r.method, "GET");
        EXPECT_EQ(r.path, "/api/auth/smscode2/" + phone);
        const std::string ts = r.param("ts");
        // Has to stop the test here: on an empty string the substr below would start past the end
        // and throw, and so would stoull.
        ASSERT_FALSE(ts.empty());
        // A millisecond clock written in 100 ns units.
        EXPECT_EQ(ts.substr(ts.size() - 4), "0000");
        // Both the scaled milliseconds and the epoch offset are multiples of 10000, which is why
        // the last four digits are zero.
        const uint64_t tsValue = std::stoull(ts);
        EXPECT_GE(tsValue, before);
        EXPECT_LE(tsValue, after);
        // Checks against the independent calculation and also fixes the whole target, so an extra
        // or reordered query value fails.
        EXPECT_EQ(r.target, "/api/auth/smscode2/" + phone + "?ts=" + ts + "&signature=" + serviceSignature(phone, ts));
        // Ties the client's own signing helper to what was really sent, which the line above has
        // compared with the separate calculation.
        EXPECT_EQ(r.param("signature"), sms_signing::signature(phone, ts, kSignKey, kSignSuffix));
        expectCommonHeaders(r);
    }
}

TEST_F(HttpBizTest, SmsCodeRefusesPhoneNumbersThatAreNotDigits) {
    // The number becomes part of the path, so each entry is something that would bend the request:
    // nothing at all, a lone plus, spaces, path steps, a query, a fragment, a plus in the middle,
    // characters outside ASCII and a line break.
    for (const std::string phone : {"", "+", "138 0000 0000", "138/../../configs/proxy_list", "138?ts=1",
                                    "138#x", "1+38", "\xef\xbc\x91\xef\xbc\x93\xef\xbc\x98", "138\r\nX: y"}) {
        Completion done;
        // There is no wait after this call; the checks read the result directly, so the callback
        // has to have run before the call returns.
        HttpBiz::instance().authSmsCode(phone, done.callback());
        // Refused at once, on the caller's thread, with the manager's failure code.
        EXPECT_EQ(done.calls.load(), 1) << phone;
        EXPECT_EQ(done.status, -1) << phone;
    }
    EXPECT_TRUE(sms_signing::isValidPhoneNumber("+8613800000000"));
    // One digit is enough: the check looks at the characters, not at a minimum length.
    EXPECT_TRUE(sms_signing::isValidPhoneNumber("0"));
    // Lets anything wrongly queued go out before the server's count is read.
    QCoreApplication::processEvents();
    EXPECT_EQ(server().totalHits(), 0u);
}

// The debug setting is read once, at the first request of the process.
TEST_F(HttpBizTest, BaseUrlIsFixedAtTheFirstRequest) {
    auto send = [](HttpBiz& b, HttpCallback cb) { return b.get(base(0, "games/hot_search_list"), cb); };
    // Makes sure a first request has been sent even when this test runs alone, so the base URL is
    // already chosen before the setting changes.
    EXPECT_EQ(sendOne(send).target, "/api/games/hot_search_list");

    BizEnvironment::get()->writeConfig(true);
    // Proves that the settings object sees the new value. Without this, an unchanged target could
    // simply mean that the rewritten file was not read.
    ASSERT_TRUE(AppConfig::instance().isDebug());
    server().clearRecords();
    const RecordedRequest r = sendOne(send);
    // Put back before the target is checked, as the settings are shared by the whole program. If
    // the base were chosen anew for each request, the target would start with "/dev/".
    BizEnvironment::get()->writeConfig(false);
    EXPECT_EQ(r.target, "/api/games/hot_search_list");
}

TEST_F(HttpBizTest, FailuresReachTheCallback) {
    // This route takes precedence over the fallback, so the failure affects this one path only.
    server().reply("GET", "/api/games/category", Reply::json(R"({"errcode":1001,"errmsg":"x"})", 500));
    // sendOne cannot be used here, since it expects status 200.
    Completion done;
    // An HTTP error is not a refusal: the call still returns 0 and the 500 arrives through the
    // callback.
    EXPECT_EQ(HttpBiz::instance().get(base(0, "games/category"), done.callback()), 0);
    ASSERT_TRUE(done.wait());
    EXPECT_EQ(done.status, 500);
    // A failed exchange hands on the status alone: the server's error page or
    // JSON never reaches the callback as if it were an answer.
    EXPECT_TRUE(done.body.empty()) << done.body;
    EXPECT_TRUE(done.onUiThread);
    // The server is shared, so a route left behind would also answer 500 to other tests that
    // request this path, such as WrongModeIsRefused. The fallback is then set again so that later
    // requests keep getting the success answer.
    server().clearRoutes();
    server().setFallback([](const RecordedRequest&) { return Reply::json(R"({"errcode":0,"errmsg":""})"); });
}

}  // namespace

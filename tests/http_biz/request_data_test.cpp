// The request object against the stand-in business API: every request
// method's request on the wire and its signal, the gate of the user-info
// calls, the common status rules (401, other statuses, errcode failures) and
// the special readings.
#include "http_biz/RequestData.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <QtGlobal>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/instance_context.h"
#include "http_biz/HttpBiz.h"
#include "request_data_fixture.h"
#include "service/data-service.h"
#include "service/user-service.h"

namespace {

using standin::RecordedRequest;
using standin::Reply;
using vltest::pumpFor;
using vltest::pumpUntil;

// Every member of `expected` must be in `actual` with the same value.
void expectJsonSubset(const std::string& expectedText, const std::string& actualText, const char* name) {
    // The ASSERTs end only this helper, not the calling test, which goes on to its remaining
    // checks.
    Json::Value expected;
    Json::Value actual;
    Json::Reader reader;
    ASSERT_TRUE(reader.parse(expectedText, expected)) << name;
    ASSERT_TRUE(reader.parse(actualText, actual)) << name << ": " << actualText;
    for (const std::string& key : expected.getMemberNames()) {
        // Indexing a missing member gives a null value, so an absent key fails as a mismatch. An
        // expected value must therefore not be null itself, or absence would pass. Both texts have
        // to be JSON objects, since access by member name is not valid on an array or a plain
        // value.
        EXPECT_EQ(actual[key], expected[key]) << name << ": member " << key;
    }
}

// One row ties a call to the single request and the single signal it must produce. The name also
// steers the test: "doGetSms" selects the looser check of the query. The signal is the text under
// which the fixture's timeline counts it.
struct MethodCase {
    const char* name;
    std::function<void(RequestData*)> call;
    const char* method;
    std::string target;   // path and query as sent; a query that changes per request is left out
    std::string body;     // JSON members the body must carry; empty: no body
    const char* signal;
    bool signedIn;        // the call needs a signed-in user
};

// Paths, queries and bodies are written out as literals, so a change in parameter order or a
// member name fails its row. Some rows pin less obvious mappings: doGetHomeList(1) asks for
// list/1, while 0 and 2 both ask for list/2, and doSaveGameInstall reports through the same signal
// as doQueryGameSaveInfo. A new gated method needs signedIn set to true, or it sends nothing and
// its row times out.
std::vector<MethodCase> methodCases() {
    // This has to stay a compile-time constant: the lambdas below use it without capturing it,
    // which a plain variable would not allow.
    constexpr int64_t uid = vltest::kUserUid;
    return {
        {"doPostAuthLogin", [](RequestData* r) { r->doPostAuthLogin(vltest::kUserSmsCode, vltest::kUserPhone); },
         "POST", "/api/auth/login",
         R"({"mobile_phone":"13800001234","sms_code":"246810","isTest":"1","platform":"pc","login_device":"win_pc"})",
         "sigPostAuthLoginFinished", false},
        {"doPostAuthLoginPassword",
         [](RequestData* r) { r->doPostAuthLoginPassword(vltest::kUserPhone, vltest::kUserPassword); }, "POST",
         "/api/auth/login_password", R"({"mobile_phone":"13800001234","password":"Secret#2024"})",
         "sigPostAuthLoginFinished", false},
        {"doPostSetPassword", [](RequestData* r) { r->doPostSetPassword(vltest::kUserPhone, "135790", "NewPass#1"); },
         "POST", "/api/auth/set_password",
         R"({"mobile_phone":"13800001234","sms_code":"135790","password":"NewPass#1"})",
         "sigPostSetPasswordFinished", false},
        {"doGetSms", [](RequestData* r) { r->doGetSms(vltest::kUserPhone); }, "GET", "/api/auth/smscode2/13800001234",
         "", "sigGetSmsFinished", false},
        {"doGetConfigs", [](RequestData* r) { r->doGetConfigs(); }, "GET", "/api/configs/android_features", "",
         "sigGetConfigFinished", false},
        {"doGetHomeList(1)", [](RequestData* r) { r->doGetHomeList(1); }, "GET", "/api/home/list/1", "",
         "sigGetHomeListFinished", false},
        {"doGetHomeList(0)", [](RequestData* r) { r->doGetHomeList(0); }, "GET", "/api/home/list/2", "",
         "sigGetHomeListFinished", false},
        {"doGetHomeList(2)", [](RequestData* r) { r->doGetHomeList(2); }, "GET", "/api/home/list/2", "",
         "sigGetHomeListFinished", false},
        {"doGetGamesMyGames", [](RequestData* r) { r->doGetGamesMyGames(2, 20); }, "GET",
         "/api/games/my_games?page_id=2&page_count=20", "", "sigGetGamesMyGamesFinished", true},
        {"doGetGamesCategory", [](RequestData* r) { r->doGetGamesCategory(); }, "GET", "/api/games/category", "",
         "sigGetGamesCategoryFinished", false},
        {"doGetGamesCategoryList", [](RequestData* r) { r->doGetGamesCategoryList(3, 1, 30); }, "GET",
         "/api/games/category/list_v2?category_id=3&page_id=1&page_count=30", "", "sigGetGamesCategoryListFinished",
         false},
        {"doGamesSearch", [](RequestData* r) { r->doGamesSearch(QString::fromUtf8("星际")); }, "POST",
         "/api/games/search", R"({"keyword":"星际"})", "sigGamesSearchFinished", false},
        {"doGetUserInfoIsVip", [](RequestData* r) { r->doGetUserInfoIsVip(uid); }, "GET",
         "/api/user_info/is_vip/123", "", "sigGetUserInfoIsVipFinished", true},
        {"doGetUserInfoQuerySimple", [](RequestData* r) { r->doGetUserInfoQuerySimple(uid); }, "GET",
         "/api/user_info/query_simple_info/123", "", "sigGetUserInfoQuerySimpleFinished", true},
        {"doGetUserInfoGameTime", [](RequestData* r) { r->doGetUserInfoGameTime(uid); }, "GET",
         "/api/user_info/game_time_v2/123", "", "sigGetUserInfoGameTimeFinished", true},
        {"doGetGamesDetail", [](RequestData* r) { r->doGetGamesDetail(101); }, "GET", "/api/games/detail?game_id=101",
         "", "sigGetGamesDetailFinished", false},
        {"doGetAuthRealnameInfo", [](RequestData* r) { r->doGetAuthRealnameInfo(uid); }, "GET",
         "/api/auth/realname_info/123", "", "sigGetAuthRealnameInfoFinished", true},
        {"doPostAuthRealname",
         [](RequestData* r) { r->doPostAuthRealname(uid, "110101199001011234", QString::fromUtf8("张三")); },
         "POST", "/api/auth/realname/123", R"({"identity":"110101199001011234","name":"张三"})",
         "sigPostAuthRealnameFinished", true},
        {"doGetPlaygameGetArchiveList", [](RequestData* r) { r->doGetPlaygameGetArchiveList(101); }, "GET",
         "/api/playgame/get_archive_list/101", "", "sigGetPlaygameGetArchiveListFinished", true},
        {"doGetHotSearchList", [](RequestData* r) { r->doGetHotSearchList(); }, "GET", "/api/games/hot_search_list",
         "", "sigGetHotGameSearchListFinished", false},
        {"doGetGameInstallList", [](RequestData* r) { r->doGetGameInstallList(); }, "GET", "/api/games/my_game_ids",
         "", "sigGetGameInstallListFinished", true},
        {"doQueryGameSaveInfo", [](RequestData* r) { r->doQueryGameSaveInfo(101); }, "GET",
         "/api/playgame/query_game_save/101", "", "sigQueryGameSaveInfoFinished", true},
        {"doSaveGameInstall", [](RequestData* r) { r->doSaveGameInstall(101); }, "GET",
         "/api/games/install_game/101", "", "sigQueryGameSaveInfoFinished", true},
        {"doGetFeedbackQueryType", [](RequestData* r) { r->doGetFeedbackQueryType(); }, "GET",
         "/api/feedback/query_type", "", "sigGetFeedbackQueryTypeFinished", false},
        {"doPostFeedbackReport",
         [](RequestData* r) {
             // Each pair is type first, then key, so this one becomes the entry with key
             // feedback/a.png and type image. In the expected body, files is JSON text inside a
             // string, so it is compared character by character, including its member order and
             // the newline at its end.
             r->doPostFeedbackReport(QString::fromUtf8("卡顿"), "qq:10001", 1, {{"image", "feedback/a.png"}});
         },
         "POST", "/api/feedback/report",
         R"({"content":"卡顿","contact":"qq:10001","type":1,"files":"[{\"key\":\"feedback/a.png\",\"type\":\"image\"}]\n"})",
         "sigPostFeedbackReportFinished", false},
        {"doGenUploadUrls", [](RequestData* r) { r->doGenUploadUrls({"a.png", "log.zip"}); }, "POST",
         "/api/feedback/gen_upload_urls", R"({"files":["a.png","log.zip"]})", "sigGenUploadUrlsFinished", false},
        {"doGetInviteCode", [](RequestData* r) { r->doGetInviteCode("VL2024"); }, "GET",
         "/api//invite/be_invited/VL2024", "", "sigGetInviteCodeFinished", false},
        {"doPostPlaygameHoldGame", [](RequestData* r) { r->doPostPlaygameHoldGame(101, "room-7", 1, 3600); }, "POST",
         "/api/playgame/hold_game", R"({"game_id":101,"room_id":"room-7","enable":1,"hold_second":3600})",
         "sigPostPlaygameHoldGameFinished", true},
        {"doGetPlaygameQueryHoldGameInfo", [](RequestData* r) { r->doGetPlaygameQueryHoldGameInfo(101); }, "GET",
         "/api/playgame/query/hold_game_info/101", "", "sigGetPlaygameQueryHoldGameInfoFinished", true},
    };
}

class RequestDataMethods : public vltest::RequestDataTest, public ::testing::WithParamInterface<MethodCase> {};

TEST_P(RequestDataMethods, SendsItsRequestAndEmitsItsSignal) {
    const MethodCase& c = GetParam();
    // The sign-in comes before clearRecords(), so nothing it may send is counted as the method's
    // own request.
    if (c.signedIn) {
        signInLocally();
    }
    server().clearRecords();
    c.call(rd());
    // A failure ends the wait as well as the expected signal. A failed call is then reported below
    // with its message instead of as a timeout.
    ASSERT_TRUE(pumpUntil([&] { return timeline().count(c.signal) + timeline().failures.size() > 0; }))
        << c.name << ": no signal";
    // A second request or a repeated signal gets a moment to show up before the exact counts
    // below.
    pumpFor(30);

    const auto requests = server().requests();
    ASSERT_EQ(requests.size(), 1u) << c.name;
    const RecordedRequest& r = requests.front();
    EXPECT_EQ(r.method, c.method) << c.name;
    if (std::string(c.name) == "doGetSms") {
        // The signed query changes with the clock.
        EXPECT_EQ(r.path, c.target);
        // rfind() limited to position 0 is a prefix test: it gives 0 only when the target starts
        // with the path and "?ts=". Of the signature only the length is fixed, since its value
        // cannot be written into the table.
        EXPECT_EQ(r.target.rfind(c.target + "?ts=", 0), 0u) << r.target;
        EXPECT_EQ(r.param("signature").size(), 64u);
    } else {
        EXPECT_EQ(r.target, c.target) << c.name;
    }
    // An empty expected body is strict, so a request that starts to carry one fails. A given body
    // is only a lower bound: further members are tolerated.
    if (c.body.empty()) {
        EXPECT_TRUE(r.body.empty()) << c.name << ": " << r.body;
    } else {
        expectJsonSubset(c.body, r.body, c.name);
    }
    EXPECT_EQ(timeline().count(c.signal), 1u) << c.name;
    // gtest evaluates the streamed text only when the expectation fails, and then the list has an
    // element, so front() is valid.
    EXPECT_TRUE(timeline().failures.empty()) << c.name << ": " << timeline().failures.front().errMsg.toStdString();
}

INSTANTIATE_TEST_SUITE_P(EveryMethod, RequestDataMethods, ::testing::ValuesIn(methodCases()),
                         [](const ::testing::TestParamInfo<MethodCase>& info) {
                             // gtest accepts only letters, digits and underscores in a parameter
                             // name and needs each name to be unique. Dropping the brackets turns
                             // doGetHomeList(1) into doGetHomeList1, which still keeps the three
                             // home list rows apart.
                             std::string name;
                             for (const char* p = info.param.name; *p; ++p) {
                                 // The cast matters because isalnum() is undefined for negative
                                 // values, which a plain char can hold.
                                 if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
                             }
                             return name;
                         });

using RequestDataAnswers = vltest::RequestDataTest;

TEST_F(RequestDataAnswers, AnswersLandInTheDataStoreBeforeTheSignal) {
    signInLocally();
    const DataService& store = DataService::instance();
    bool sawGameTime = false;
    // The store is read inside the slot because only there can the order be shown; after the pump
    // both the store and the signal would be done either way. The lambda refers to locals, so the
    // signal must not fire again once the test body has returned.
    QObject::connect(rd(), &RequestData::sigGetUserInfoGameTimeFinished, &timeline(),
                     [&](const RESULT_USER_INFO_GAME_TIME& t) {
                         sawGameTime = true;
                         EXPECT_EQ(t.pay_sec, 3600);
                         EXPECT_EQ(store.paySec(), 3600);
                         EXPECT_EQ(t.time_package_expire_ts, 1893456000);
                         EXPECT_FALSE(t.is_all_day_only);
                     });
    rd()->doGetUserInfoGameTime(vltest::kUserUid);
    rd()->doGetGameInstallList();
    rd()->doQueryGameSaveInfo(101);
    rd()->doGetGamesDetail(102);
    // Four calls give four entries. A failure adds an entry too, so a failed call does not stall
    // the wait but shows up in the last check.
    ASSERT_TRUE(pumpUntil([&] { return timeline().entries.size() >= 4; }));
    // Without the flag, a signal that never came would skip the slot's expectations unnoticed.
    EXPECT_TRUE(sawGameTime);
    EXPECT_EQ(store.myGameIds.game_ids, (std::vector<int>{101, 103}));
    EXPECT_EQ(store.gameSaveInfo.errcode, 0);
    // The stand-in's upload runs.
    EXPECT_TRUE(store.gameSaveInfo.archive_enable);
    EXPECT_TRUE(store.gameSaveInfo.upload);
    EXPECT_EQ(timeline().count("sigQueryGameSaveInfoFinished"), 1u);
    EXPECT_EQ(store.gameDetail.data.id, 102);
    EXPECT_TRUE(timeline().failures.empty());
}

// The save state with the empty message of a success, and with the "ok" some
// of the service's answers carry next to code 0: the common check reads the
// latter as -1, which this query still counts as a good answer whose state
// holds.
TEST_F(RequestDataAnswers, SaveStateWithOrWithoutTheOkMessage) {
    signInLocally();
    // errcode is the value expected in the store, not the one sent: both rows send code 0, and
    // only the message next to it differs.
    const struct {
        const char* name;
        bool okMessage;
        int errcode;
    } rows[] = {{"empty message", false, 0}, {"\"ok\" next to code 0", true, -1}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        standin::BusinessApi::SaveState state;
        // The two flags get opposite values, so a mix-up between them would fail.
        state.upload = false;
        state.archiveEnable = true;
        state.okMessage = row.okMessage;
        vltest::businessApi().setSaveStates({state});
        // Both resets are needed in each round. The first row leaves a count of 1, which would end
        // the second row's wait at once, and its stored state could pass for the new answer.
        timeline().entries.clear();
        DataService::instance().gameSaveInfo = RESULT_GAME_SAVE_INFO();
        rd()->doQueryGameSaveInfo(101);
        ASSERT_TRUE(pumpUntil([&] { return timeline().count("sigQueryGameSaveInfoFinished") == 1; }));
        const RESULT_GAME_SAVE_INFO& info = DataService::instance().gameSaveInfo;
        EXPECT_EQ(info.errcode, row.errcode);
        EXPECT_TRUE(info.archive_enable);
        EXPECT_FALSE(info.upload);
        EXPECT_TRUE(timeline().failures.empty());
    }
    // The scripted state is emptied again so that it does not outlive this test.
    vltest::businessApi().setSaveStates({});
}

TEST_F(RequestDataAnswers, SearchKeepsThePagingFieldsOfTheStore) {
    // 7 is a marker. Finding it again after the answer shows that the search replaced the game
    // list without overwriting the whole record.
    DataService::instance().searchGames.has_more = 7;
    rd()->doGamesSearch(QString::fromUtf8("山海"));
    ASSERT_TRUE(pumpUntil([&] { return timeline().count("sigGamesSearchFinished") == 1; }));
    const RESULT_GAME_LIST& slot = DataService::instance().searchGames;
    ASSERT_EQ(slot.game_list.size(), 1u);
    EXPECT_EQ(slot.game_list[0].id, 102);
    EXPECT_EQ(slot.has_more, 7);
}

TEST_F(RequestDataAnswers, GatedCallsSendNothingWithoutUidOrToken) {
    // A Qt message handler is a plain function pointer, so the lambda cannot capture anything and
    // has to reach its data through statics. These outlive a single run of the test, hence the
    // clear().
    static std::mutex linesMutex;
    static std::vector<std::string> lines;
    lines.clear();
    // The handler receives Qt messages from any thread, which is why it locks. It records all of
    // them, so an unrelated message during the pump would also fail the exact comparison below.
    QtMessageHandler old = qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& msg) {
        std::lock_guard<std::mutex> lock(linesMutex);
        lines.push_back(msg.toStdString());
    });
    // The three calls show that the gate needs both halves: the first has neither uid nor token,
    // the second only a uid, the third only a token. The logged reason is the same each time, even
    // when just the uid is missing.
    rd()->doGetUserInfoGameTime(0);                // no uid
    rd()->doGetUserInfoIsVip(vltest::kUserUid);    // no token in the store
    DataService::instance().loginData.token = "tk";
    rd()->doGetUserInfoQuerySimple(0);             // token, but no uid
    pumpFor(200);
    // The old handler goes back before the checks, so nothing is added to the list while it is
    // compared.
    qInstallMessageHandler(old);
    EXPECT_EQ(server().totalHits(), 0u);
    EXPECT_TRUE(timeline().entries.empty());
    std::lock_guard<std::mutex> lock(linesMutex);
    EXPECT_EQ(lines, (std::vector<std::string>{"skip doGetUserInfoGameTime: no local token",
                                               "skip doGetUserInfoIsVip: no local token",
                                               "skip doGetUserInfoQuerySimple: no local token"}));
}

TEST_F(RequestDataAnswers, Status401SignsOutAndShowsTheLoginWindow) {
    signInLocally();
    const std::string tokenPath = dataDir() + "/profiles/123/token";
    ASSERT_TRUE(vltest::fileExists(tokenPath));
    // The HTTP status and the errcode in the body are both 401 here, so this test does not tell
    // which of them triggers the sign-out.
    server().reply("GET", "/api/games/detail", Reply::json(R"({"errcode":401,"errmsg":"expired"})", 401));
    rd()->doGetGamesDetail(101);
    ASSERT_TRUE(pumpUntil([&] { return ui().count("showLoginDlg") == 1; }));
    pumpFor(50);
    // The list is exact: a 401 is announced as a sign-out only, with no sigRequestFailed beside
    // it.
    EXPECT_EQ(timeline().entries, (std::vector<std::string>{"LoginOutEvent"}));
    // The event carries the status as its code, while a sign-out through UserService::logout()
    // carries 0.
    EXPECT_EQ(timeline().logoutCodes, (std::vector<int>{401}));
    EXPECT_FALSE(vltest::fileExists(tokenPath));
    // The sign-in is held in several places that have to be cleared together. A uid, lock or token
    // left behind in one of them would make the program half signed in.
    EXPECT_EQ(UserService::instance().current_uid(), 0);
    EXPECT_EQ(instance_context::currentUid(), 0);
    EXPECT_EQ(instance_context::lockedUid(), 0);
    EXPECT_TRUE(HttpBiz::instance().token().empty());
    EXPECT_EQ(DataService::instance().loginData.errcode, -1);
    EXPECT_EQ(DataService::instance().loginData.errmsg, "not logined");
    EXPECT_TRUE(DataService::instance().loginData.token.empty());
}

// One bad answer and the sigRequestFailed it must cause. errCode is the HTTP status and not the
// body's errcode: an answer of errcode 1001 with status 200 is reported as 200, and the body's
// errmsg travels in errMsg.
struct FailureCase {
    const char* name;
    std::function<void(RequestData*)> call;
    const char* method;
    const char* path;
    Reply reply;
    int errCode;
    std::string errMsg;
    const char* func;  // the method name func must carry
};

// Deeper than jsoncpp's stack limit of 1000, where its reader throws.
std::string nestedTooDeep() { return std::string(2000, '[') + std::string(2000, ']'); }

// The rows cover a failed status, errcode failures and bodies that cannot be read. Code 0 alone is
// not success: with the message "ok" the SMS call fails. An invite answer without errcode fails as
// well, with an empty message. The text for an unreadable body depends on the method: the invite
// call has its own, the other methods tested here give "Parse error".
std::vector<FailureCase> failureCases() {
    return {
        // errMsg and errHtml carry the body the request manager delivers for
        // a failed status.
        {"Status500", [](RequestData* r) { r->doGetGamesDetail(101); }, "GET", "/api/games/detail",
         Reply::text("upstream broke", 500), 500, "", "doGetGamesDetail"},
        {"ErrcodeInCategory", [](RequestData* r) { r->doGetGamesCategory(); }, "GET", "/api/games/category",
         Reply::json(R"({"errcode":1001,"errmsg":"x"})"), 200, "x", "doGetGamesCategory"},
        {"OkWithCodeZeroFailsSms", [](RequestData* r) { r->doGetSms(vltest::kUserPhone); }, "GET",
         "/api/auth/smscode2/13800001234", Reply::json(R"({"errcode":0,"errmsg":"ok"})"), 200, "ok", "doGetSms"},
        {"InviteNotJson", [](RequestData* r) { r->doGetInviteCode("VL2024"); }, "GET",
         "/api//invite/be_invited/VL2024", Reply::text("<html>busy</html>"), 200, "解析响应失败", "doGetInviteCode"},
        {"InviteWithoutErrcode", [](RequestData* r) { r->doGetInviteCode("VL2024"); }, "GET",
         "/api//invite/be_invited/VL2024", Reply::json(R"({"reward_seconds":5})"), 200, "", "doGetInviteCode"},
        {"InviteRefused", [](RequestData* r) { r->doGetInviteCode("NOPE"); }, "GET", "/api//invite/be_invited/NOPE",
         Reply::json(R"({"errcode":4001,"errmsg":"邀请码无效"})"), 200, "邀请码无效", "doGetInviteCode"},
        {"InviteNestedTooDeep", [](RequestData* r) { r->doGetInviteCode("VL2024"); }, "GET",
         "/api//invite/be_invited/VL2024", Reply::json(nestedTooDeep()), 200, "解析响应失败", "doGetInviteCode"},
        {"HoldNestedTooDeep", [](RequestData* r) { r->doPostPlaygameHoldGame(101, "room-7", 0, 0); }, "POST",
         "/api/playgame/hold_game", Reply::json(nestedTooDeep()), 200, "Parse error", "doPostPlaygameHoldGame"},
        {"HoldNotJson", [](RequestData* r) { r->doPostPlaygameHoldGame(101, "room-7", 0, 0); }, "POST",
         "/api/playgame/hold_game", Reply::text("gateway"), 200, "Parse error", "doPostPlaygameHoldGame"},
        {"HoldInfoNotJson", [](RequestData* r) { r->doGetPlaygameQueryHoldGameInfo(101); }, "GET",
         "/api/playgame/query/hold_game_info/101", Reply::text("gateway"), 200, "Parse error",
         "doGetPlaygameQueryHoldGameInfo"},
        // A value of the wrong kind is a failed answer, never a crash.
        {"GameTimeTextForNumber", [](RequestData* r) { r->doGetUserInfoGameTime(vltest::kUserUid); }, "GET",
         "/api/user_info/game_time_v2/123", Reply::json(R"({"errcode":0,"pay_sec":"lots"})"), 200, "Parse error",
         "doGetUserInfoGameTime"},
        {"SaveInfoRootIsArray", [](RequestData* r) { r->doQueryGameSaveInfo(101); }, "GET",
         "/api/playgame/query_game_save/101", Reply::json("[1,2]"), 200, "Parse error", "doQueryGameSaveInfo"},
        {"SaveInfoCodeAsText", [](RequestData* r) { r->doQueryGameSaveInfo(101); }, "GET",
         "/api/playgame/query_game_save/101", Reply::json(R"({"errcode":"x","upload":true})"), 200, "Parse error",
         "doQueryGameSaveInfo"},
        {"InstallListTextGid", [](RequestData* r) { r->doGetGameInstallList(); }, "GET", "/api/games/my_game_ids",
         Reply::json(R"({"errcode":0,"data":[{"gid":"x"}]})"), 200, "Parse error", "doGetGameInstallList"},
    };
}

class RequestDataFailures : public vltest::RequestDataTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(RequestDataFailures, EmitRequestFailedWithTheMethodName) {
    const FailureCase& c = GetParam();
    // Some rows use gated calls, which would send nothing without a sign-in. The rest do not need
    // it, so one set-up serves the whole table.
    signInLocally();
    // The reply is registered under the path without its query: /api/games/detail also answers the
    // request for /api/games/detail?game_id=101.
    server().reply(c.method, c.path, c.reply);
    c.call(rd());
    ASSERT_TRUE(pumpUntil([&] { return !timeline().entries.empty(); })) << c.name;
    pumpFor(30);
    // No success signal may accompany the failure. This is an ASSERT because front() below needs a
    // recorded failure.
    ASSERT_EQ(timeline().entries, (std::vector<std::string>{"sigRequestFailed"})) << c.name;
    const auto& f = timeline().failures.front();
    EXPECT_EQ(f.errCode, c.errCode) << c.name;
    EXPECT_EQ(f.errMsg.toStdString(), c.errMsg) << c.name;
    // Only the start is compared, so text after the method name's "::" is left open.
    EXPECT_TRUE(f.func.startsWith(QString("RequestData::") + c.func + "::")) << f.func.toStdString();
    // With status 200 errHtml is the raw body, even when it could not be parsed. With a failed
    // status errHtml and errMsg hold the same text; in the Status500 row that is empty, although
    // the server sent "upstream broke".
    if (c.errCode == 200) {
        EXPECT_EQ(f.errHtml.toStdString(), c.reply.body) << c.name;
    } else {
        EXPECT_EQ(f.errHtml.toStdString(), f.errMsg.toStdString()) << c.name;
    }
    // None of the rows is a 401, so none may send the user to the login window.
    EXPECT_EQ(ui().count("showLoginDlg"), 0u);
}

// The names are used unfiltered here, so a new row's name must consist of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Answers, RequestDataFailures, ::testing::ValuesIn(failureCases()),
                         [](const ::testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

TEST_F(RequestDataAnswers, UnreachableServiceGivesStatusZero) {
    server().stop();
    rd()->doGetHotSearchList();
    ASSERT_TRUE(pumpUntil([&] { return !timeline().entries.empty(); }));
    // The server comes back before the detailed checks, so a failed ASSERT among them does not
    // leave it stopped.
    ASSERT_TRUE(server().restartOnSamePort()) << server().lastError();
    ASSERT_EQ(timeline().entries, (std::vector<std::string>{"sigRequestFailed"}));
    const auto& f = timeline().failures.front();
    // 0 stands for no HTTP status at all, which keeps an unreachable service apart from a status
    // such as 500 and from the -1 of a request refused locally.
    EXPECT_EQ(f.errCode, 0);
    EXPECT_TRUE(f.errMsg.isEmpty());
    EXPECT_TRUE(f.errHtml.isEmpty());
    EXPECT_TRUE(f.func.contains("doGetHotSearchList"));
}

TEST_F(RequestDataAnswers, FailedCategoryAnswerIsStoredToo) {
    server().reply("GET", "/api/games/category", Reply::json(R"({"errcode":1001,"errmsg":"x"})"));
    rd()->doGetGamesCategory();
    ASSERT_TRUE(pumpUntil([&] { return timeline().failures.size() == 1; }));
    // The answer goes into the store even though the call fails, so whoever reads gamesCategory
    // has to look at errcode before using the list.
    EXPECT_EQ(DataService::instance().gamesCategory.errcode, 1001);
    EXPECT_EQ(DataService::instance().gamesCategory.errmsg, "x");
}

TEST_F(RequestDataAnswers, SetPasswordAnswerThatIsNotJsonCountsAsSuccess) {
    // This call treats an unreadable body differently from the hold calls, which report "Parse
    // error" for one.
    server().reply("POST", "/api/auth/set_password", Reply::text("done"));
    RESULT_BASE_PARAM seen;
    // 99 is a marker that only the slot can replace, so the check for 0 cannot pass unless the
    // signal delivered its value.
    seen.errcode = 99;
    QObject::connect(rd(), &RequestData::sigPostSetPasswordFinished, &timeline(),
                     [&](const RESULT_BASE_PARAM& r) { seen = r; });
    rd()->doPostSetPassword(vltest::kUserPhone, "135790", "NewPass#1");
    ASSERT_TRUE(pumpUntil([&] { return timeline().count("sigPostSetPasswordFinished") == 1; }));
    EXPECT_EQ(seen.errcode, 0);
    EXPECT_TRUE(timeline().failures.empty());
}

TEST_F(RequestDataAnswers, GenUploadUrlsWithoutNamesPostsAnEmptyList) {
    rd()->doGenUploadUrls({});
    ASSERT_TRUE(pumpUntil([&] { return !timeline().entries.empty(); }));
    const auto r = server().lastRequest("POST", "/api/feedback/gen_upload_urls");
    ASSERT_TRUE(r.has_value());
    // The text is compared exactly because the kind of value matters: a jsoncpp value that was
    // never made an array would be written as null instead of []. The newline at the end belongs
    // to the text sent.
    EXPECT_EQ(r->body, "{\"files\":[]}\n");
}

TEST_F(RequestDataAnswers, InviteRewardArrivesWithTheSignal) {
    // -1 means not yet arrived. The wait watches reward alone, which is enough because the slot
    // sets both values in one go.
    int reward = -1;
    int expire = -1;
    QObject::connect(rd(), &RequestData::sigGetInviteCodeFinished, &timeline(), [&](int r, int e) {
        reward = r;
        expire = e;
    });
    rd()->doGetInviteCode("VL2024");
    ASSERT_TRUE(pumpUntil([&] { return reward >= 0; }));
    EXPECT_EQ(reward, 3600);
    EXPECT_EQ(expire, 1893456000);
}

TEST_F(RequestDataAnswers, RefusedPhoneNumberFailsOnTheUiThreadWithoutARequest) {
    // The number holds spaces and other characters that are not digits. It is refused before
    // anything is sent, and the caller still learns of it through the usual failure signal, with
    // -1 in place of a status.
    rd()->doGetSms("138 0000; rm");
    ASSERT_TRUE(pumpUntil([&] { return timeline().failures.size() == 1; }));
    EXPECT_EQ(timeline().failures.front().errCode, -1);
    EXPECT_TRUE(timeline().failures.front().func.contains("doGetSms"));
    EXPECT_EQ(server().totalHits(), 0u);
}

// This needs no fixture: failureFuncName() is called without an object, and no request is made.
TEST(RequestDataFuncNames, NameOnlyTheirOwnMethod) {
    const char* const methods[] = {
        "doPostSetPassword", "doGetSms", "doGetConfigs", "doGetHomeList", "doGetGamesMyGames",
        "doGetGamesCategory", "doGetGamesCategoryList", "doGamesSearch", "doGetUserInfoIsVip",
        "doGetUserInfoQuerySimple", "doGetUserInfoGameTime", "doGetGamesDetail", "doGetAuthRealnameInfo",
        "doPostAuthRealname", "doGetPlaygameGetArchiveList", "doGetHotSearchList", "doGetGameInstallList",
        "doQueryGameSaveInfo", "doSaveGameInstall", "doGetFeedbackQueryType", "doPostFeedbackReport",
        "doGenUploadUrls", "doGetInviteCode", "doPostPlaygameHoldGame", "doGetPlaygameQueryHoldGameInfo"};
    for (const char* method : methods) {
        const QString func = RequestData::failureFuncName(method);
        EXPECT_TRUE(func.startsWith(QString("RequestData::") + method + "::")) << method;
        for (const char* other : methods) {
            // Names that begin alike are the hard case. "doGetGamesCategory" is contained in the
            // text for doGetGamesCategoryList, but "doGetGamesCategory::" is not, since "List"
            // follows there. The std::string makes this compare the text and not the pointers.
            if (std::string(other) != method) {
                // A receiver tests "contains"; the method's own "::" ends the name.
                EXPECT_FALSE(func.contains(QString(other) + "::")) << method << " names " << other;
            }
        }
    }
}

TEST_F(RequestDataAnswers, LogoutTellsTheServiceWithTheOldToken) {
    const std::string token = signInLocally();
    ASSERT_TRUE(UserService::instance().logout());
    // The event is already there when logout() returns, with no pumping in between: the local
    // sign-out does not wait for the service.
    EXPECT_EQ(timeline().entries, (std::vector<std::string>{"LoginOutEvent"}));
    ASSERT_TRUE(server().waitForHits("POST", "/api/auth/logout", 1));
    // The request has to go out with the token of the session being ended, or the service could
    // not tell which one to drop.
    EXPECT_EQ(server().lastRequest("POST", "/api/auth/logout")->header("X-Auth-Token"), token);
    // HttpBiz may hold the token for a while after logout() returns, so its removal is waited for.
    ASSERT_TRUE(pumpUntil([] { return HttpBiz::instance().token().empty(); }));
    EXPECT_FALSE(vltest::businessApi().isValidToken(token));
}

TEST_F(RequestDataAnswers, LogoutAnswerLeavesANewSignInsTokenAlone) {
    signInLocally();
    // Holding the answer back for 300 ms leaves time for a new session to begin while the old
    // one's logout is still open.
    server().reply("POST", "/api/auth/logout", Reply::stall(std::chrono::milliseconds(300)));
    ASSERT_TRUE(UserService::instance().logout());
    // From here HttpBiz holds another token than the one being logged out. The late answer must
    // not clear it, or the new session would lose its sign-in. The 500 ms pump below is longer
    // than the delay, so the answer falls within it.
    HttpBiz::instance().setToken("tk-new-session");
    ASSERT_TRUE(server().waitForHits("POST", "/api/auth/logout", 1));
    pumpFor(500);
    EXPECT_EQ(HttpBiz::instance().token(), "tk-new-session");
}

TEST_F(RequestDataAnswers, LogoutWithoutTokenSendsNothing) {
    // logout() succeeds without a sign-in and still announces itself with code 0; only the request
    // to the service is left out.
    ASSERT_TRUE(UserService::instance().logout());
    pumpFor(100);
    EXPECT_EQ(server().totalHits(), 0u);
    EXPECT_EQ(timeline().logoutCodes, (std::vector<int>{0}));
}

}  // namespace

/*
 * Sends the client's requests to the game service through HttpBiz and reports the outcomes as Qt
 * signals. A request method fills a parameter record and hands it over with a callback; the
 * callback moves the answer to the UI thread, where the HTTP status is judged before the method's
 * own handler sees the body. The handler parses the body into a result record, in many cases
 * copies it into DataService, and lets finish choose between the success signal and
 * sigRequestFailed. That copy has to come before the signal, because many success signals carry no
 * data and their slots have only DataService to read. The two sign-in requests leave this path and
 * give status and body to handleSignInAnswer.
 */
#include "http_biz/RequestData.h"

#include <glog/logging.h>
#include <json/json.h>

#include <QDebug>

#include <atomic>
#include <exception>
#include <memory>
#include <utility>
#include <vector>

#include "common/json_file.h"
#include "common/utils-win.h"
#include "http_biz/HttpBiz.h"
#include "http_biz/signin_answer.h"
#include "service/IUIService.h"
#include "service/data-service.h"
#include "service/user-service.h"

namespace {

// Written by makeParam into the mode field of a request record. Requests that pass plain arguments
// to HttpBiz, such as authSmsCode, build no record here and so name no mode.
constexpr int kModeGet = 0;
constexpr int kModePost = 1;

// Where an answer's body goes to Qt's debug stream. Secret: the answer names
// the user (user information, real name) and only its size is logged.
enum LogAt : int { kLogNone = 0, kLogBefore = 1, kLogAfter = 2, kLogSecret = 3 };

// Message of the failure signal when doGetInviteCode cannot read its answer; the hold requests use
// kAnswerFormatErrorMsg in the same place.
const char* const kInviteParseErrorText = "解析响应失败";

std::string utf8(const QString& text) { return text.toStdString(); }

// An empty prefix gets its own branch because QDebug puts a space between streamed items, so
// streaming "" first would indent the line. noquote keeps the JSON quotes unescaped. The body goes
// through c_str(), so a NUL byte inside it would end the logged text there.
void logBody(const char* prefix, const std::string& body) {
    if (prefix != nullptr && *prefix != '\0') {
        qDebug().noquote() << prefix << QString::fromUtf8(body.c_str());
    } else {
        qDebug().noquote() << QString::fromUtf8(body.c_str());
    }
}

// Stands in for logBody when the answer holds personal data: 512 bytes from doPostAuthRealname
// give "doPostAuthRealname answer: 512 bytes (not logged)". A new request that returns user data
// should pass kLogSecret to finish to get here.
void logBodySize(const char* method, const std::string& body) {
    qDebug().noquote() << method << "answer:" << body.size() << "bytes (not logged)";
}

bool parseJson(const std::string& body, Json::Value& root) { return utils::parseJsonText(body, root); }

// The head of an answer read with the common check; a body that is not JSON
// leaves the record fresh. Returns false when the check refused the answer or
// the body was not JSON.
bool readHead(const std::string& body, RESULT_BASE_PARAM& record) {
    Json::Value root;
    if (!parseJson(body, root)) {
        return false;
    }
    return parseBaseParam(root, record);
}

// An answer whose values could not be converted to their fields: the record
// says so and the answer fails, whatever code it carried.
void markUnreadable(const char* method, const std::exception& e, RESULT_BASE_PARAM& record) {
    // Only code and message are overwritten here. A caller that has already filled other fields
    // must reset them before this call, since a reset afterwards would wipe out the error again.
    LOG(ERROR) << "[HTTP_BIZ] RequestData::" << method << ": answer dropped, unreadable value: " << e.what();
    record.errcode = kAnswerFormatError;
    record.errmsg = kAnswerFormatErrorMsg;
}

// Fills only the two fields that the request records share; everything else keeps what Param's
// default construction gives it. The caller sets the remaining fields, such as uid or page_id,
// before passing the record to HttpBiz.
template <typename Param>
Param makeParam(int mode, const std::string& path) {
    Param p;
    p.mode = mode;
    p.path = path;
    return p;
}

}  // namespace

// The object is built on the first call, and C++ guarantees that this happens once even if threads
// race for it. As a QObject it belongs to the thread that made that first call, which matters for
// how queued events reach it.
RequestData* RequestData::instance() {
    static RequestData object;
    return &object;
}

// Qt can copy a signal argument into a queued connection only if its type is registered, so the
// records that the signals in this code carry are listed here. Results that travel only through
// DataService, such as RESULT_HOME_LIST, need no entry. When a signal gains a new record type as
// an argument, add it here, under the name used in the signal's signature.
RequestData::RequestData() : QObject(nullptr) {
    qRegisterMetaType<RESULT_BASE_PARAM>("RESULT_BASE_PARAM");
    qRegisterMetaType<RESULT_USER_INFO_SIMPLE>("RESULT_USER_INFO_SIMPLE");
    qRegisterMetaType<RESULT_USER_INFO_GAME_TIME>("RESULT_USER_INFO_GAME_TIME");
    qRegisterMetaType<RESULT_AUTH_REAL_NAME_INFO>("RESULT_AUTH_REAL_NAME_INFO");
    qRegisterMetaType<RESULT_AUTH_REAL_NAME>("RESULT_AUTH_REAL_NAME");
    qRegisterMetaType<RESULT_FEEDBACK_QUERY_TYPE>("RESULT_FEEDBACK_QUERY_TYPE");
    qRegisterMetaType<RESULT_FEEDBACK_REPORT>("RESULT_FEEDBACK_REPORT");
    qRegisterMetaType<RESULT_GEN_UPLOAD_URLS>("RESULT_GEN_UPLOAD_URLS");
    qRegisterMetaType<RESULT_PLAYGAME_HOLD_GAME_INFO>("RESULT_PLAYGAME_HOLD_GAME_INFO");
}

// Builds the tag by which a slot on the shared failure signal can tell requests apart: "doGetSms"
// becomes "RequestData::doGetSms::onAnswer". Renaming a kMethod string therefore changes what such
// slots receive, not just the log.
QString RequestData::failureFuncName(const char* method) {
    return QStringLiteral("RequestData::") + QString::fromLatin1(method) + QStringLiteral("::onAnswer");
}

// Wraps a handler so that it runs on the UI thread and only for status 200. The callback keeps the
// method pointer, not a copy of its text, so the caller must pass a string that outlives the
// request; the static kMethod constants do.
HttpCallback RequestData::answerCallback(const char* method, AnswerHandler onAnswer) {
    return [this, method, onAnswer = std::move(onAnswer)](int status, const std::string& body) {
        // Status, body and handler are captured by value because the posted work may run after
        // this callback has returned, when the body reference would no longer be valid.
        utils::runOnUiThreadNowOrPost([this, method, onAnswer, status, body] { handleStatus(method, status, body, onAnswer); });
    };
}

// Sorts an answer by HTTP status into three outcomes. 401 ends the session, another status than
// 200 becomes a failure signal, and 200 passes the body to the handler, which still has to check
// the errcode inside it.
void RequestData::handleStatus(const char* method, int status, const std::string& body,
                               const AnswerHandler& onAnswer) {
    // A 401 concerns the session and not the single request, so neither the handler nor
    // sigRequestFailed runs. Code that shows a busy state until a signal arrives gets none from
    // here in this case. The local logout comes first, so the login window opens with the user
    // already signed out.
    if (status == 401) {
        LOG(WARNING) << "RequestData::" << method << ": 401, signing out";
        UserService::instance().logoutLocally(401);
        if (auto ui = uiService()) {
            ui->showLoginDlg();
        } else {
            LOG(WARNING) << "RequestData::" << method << ": no UI service for the login window";
        }
        return;
    }
    // There is no parsed message at this point, so the raw body serves as both the error text and
    // the body. A 500 with the body "busy" is emitted as code 500, text "busy". Other success
    // codes such as 204 also count as failures.
    if (status != 200) {
        emitFailed(method, status, body, body);
        return;
    }
    onAnswer(body);
}

// errCode is the HTTP status, not the service's errcode: an answer refused by its content arrives
// with 200, and the reason is in the text. The text is cut at a first NUL byte by c_str(), while
// the QByteArray keeps the body whole.
void RequestData::emitFailed(const char* method, int errCode, const std::string& errMsg, const std::string& body) {
    emit sigRequestFailed(errCode, QString::fromUtf8(errMsg.c_str()), QByteArray::fromStdString(body),
                          failureFuncName(method));
}

// Common end of the handlers: logs the body as logAt asks and emits exactly one outcome, through
// emitSuccess or emitFailed. The caller decides succeeded, instead of errcode being tested here,
// because doQueryGameSaveInfo also accepts -1. Anything the slots read from DataService must be
// stored before this call, since directly connected slots run inside the emit.
template <typename Record, typename EmitSuccess>
void RequestData::finish(const char* method, int logAt, const char* prefix, const std::string& body,
                         const Record& record, bool succeeded, EmitSuccess emitSuccess) {
    if (logAt == kLogBefore) {
        logBody(prefix, body);
    } else if (logAt == kLogSecret) {
        logBodySize(method, body);
    }
    if (succeeded) {
        emitSuccess(record);
    } else {
        emitFailed(method, 200, record.errmsg, body);
    }
    // Slots connected directly have finished by now, so whatever they log themselves appears above
    // the body. With kLogBefore it appears below.
    if (logAt == kLogAfter) {
        logBody(prefix, body);
    }
}

// Stops user requests that have no signed-in user to ask for: uid must be above 0 and a token must
// be held in loginData. A refusal is only logged and no signal follows, so a caller must not wait
// for an answer after calling with uid 0.
bool RequestData::passesTokenGate(const char* method, int64_t uid) {
    if (uid > 0 && !DataService::instance().loginData.token.empty()) {
        return true;
    }
    qDebug().noquote() << QString::fromLatin1("skip %1: no local token").arg(QString::fromLatin1(method));
    return false;
}

// ---------------------------------------------------------------------------
// Sign-in and account

void RequestData::doPostAuthLogin(const QString& smsCode, const QString& phone) {
    // Bypasses answerCallback so that the sign-in code sees the status itself. With the common
    // path a 401 would log out and open the login window instead of being handled as the result of
    // this attempt. The phone number is captured by value because the answer comes after the
    // caller's reference may have ended.
    HttpBiz::instance().authLogin(utf8(smsCode), utf8(phone), [this, phone](int status, const std::string& body) {
        utils::runOnUiThreadNowOrPost([this, phone, status, body] { signin::handleSignInAnswer(this, phone, status, body); });
    });
}

// Differs from doPostAuthLogin only in the credential sent; the answer takes the same route into
// handleSignInAnswer, with its status unfiltered.
void RequestData::doPostAuthLoginPassword(const QString& phone, const QString& password) {
    HttpBiz::instance().authLoginPassword(
        utf8(phone), utf8(password), [this, phone](int status, const std::string& body) {
            utils::runOnUiThreadNowOrPost([this, phone, status, body] { signin::handleSignInAnswer(this, phone, status, body); });
        });
}

void RequestData::doPostSetPassword(const QString& phone, const QString& smsCode, const QString& newPassword) {
    // Static for two reasons: the lambda can name it without capturing it, and the pointer stays
    // valid for an answer that arrives after this method has returned. The other requests follow
    // the same pattern.
    static const char* const kMethod = "doPostSetPassword";
    HttpBiz::instance().authSetPassword(
        utf8(phone), utf8(smsCode), utf8(newPassword), answerCallback(kMethod, [this](const std::string& body) {
            RESULT_BASE_PARAM r;
            Json::Value root;
            // Reads the head directly instead of through readHead, so errcode alone decides: code
            // 0 with the message "ok" succeeds here, whereas the common check refuses that pair. A
            // value of the wrong type makes JsonCpp throw, and the catch turns it into a format
            // error.
            if (parseJson(body, root)) {
                try {
                    r.errcode = root["errcode"].asInt();
                    r.errmsg = root["errmsg"].asString();
                } catch (const std::exception& e) {
                    markUnreadable(kMethod, e, r);
                }
            }
            finish(kMethod, kLogAfter, "", body, r, r.errcode == 0,
                   [this](const RESULT_BASE_PARAM& rec) { emit sigPostSetPasswordFinished(rec); });
        }));
}

void RequestData::doGetSms(const QString& phone) {
    static const char* const kMethod = "doGetSms";
    HttpBiz::instance().authSmsCode(utf8(phone), answerCallback(kMethod, [this](const std::string& body) {
                                        RESULT_BASE_PARAM r;
                                        // The return value is not needed, because the outcome is
                                        // read from r.errcode below. The record is stored either
                                        // way, so after a failure smsCodeResult describes that
                                        // failure and not an earlier success.
                                        readHead(body, r);
                                        DataService::instance().smsCodeResult = r;
                                        finish(kMethod, kLogAfter, "", body, r, r.errcode == 0,
                                               [this](const RESULT_BASE_PARAM&) { emit sigGetSmsFinished(); });
                                    }));
}

void RequestData::doGetUserInfoIsVip(int64_t uid) {
    static const char* const kMethod = "doGetUserInfoIsVip";
    // Without a user id and token the method ends here: nothing is sent, vipInfo keeps its old
    // value and no signal is emitted.
    if (!passesTokenGate(kMethod, uid)) {
        return;
    }
    HttpBiz::instance().userInfoIsVip(uid, answerCallback(kMethod, [this](const std::string& body) {
                                          RESULT_USER_INFO_IS_VIP r;
                                          parseUserInfoIsVip(body, r);
                                          // Stored for failed answers too, so a reader of vipInfo
                                          // has to look at its errcode before relying on the other
                                          // fields.
                                          DataService::instance().vipInfo = r;
                                          finish(kMethod, kLogSecret, "", body, r, r.errcode == 0,
                                                 [this](const RESULT_USER_INFO_IS_VIP&) {
                                                     emit sigGetUserInfoIsVipFinished();
                                                 });
                                      }));
}

void RequestData::doGetUserInfoQuerySimple(int64_t uid) {
    static const char* const kMethod = "doGetUserInfoQuerySimple";
    if (!passesTokenGate(kMethod, uid)) {
        return;
    }
    // The simple user record is not kept in DataService; it reaches the rest of the program only
    // as the signal's argument, so a slot that needs it later must copy it.
    auto param = makeParam<REQ_UID_PARAM>(kModeGet, "user_info/query_simple_info/");
    param.uid = uid;
    HttpBiz::instance().getWithUid(param, answerCallback(kMethod, [this](const std::string& body) {
                                       RESULT_USER_INFO_SIMPLE r;
                                       parseUserInfoSimple(body, r);
                                       finish(kMethod, kLogSecret, "", body, r, r.errcode == 0,
                                              [this](const RESULT_USER_INFO_SIMPLE& rec) {
                                                  emit sigGetUserInfoQuerySimpleFinished(rec);
                                              });
                                   }));
}

void RequestData::doGetUserInfoGameTime(int64_t uid) {
    static const char* const kMethod = "doGetUserInfoGameTime";
    if (!passesTokenGate(kMethod, uid)) {
        return;
    }
    auto param = makeParam<REQ_UID_PARAM>(kModeGet, "user_info/game_time_v2/");
    param.uid = uid;
    HttpBiz::instance().getWithUid(param, answerCallback(kMethod, [this](const std::string& body) {
                                       RESULT_USER_INFO_GAME_TIME r;
                                       Json::Value root;
                                       // The fields are read only after the common check accepts
                                       // the head, so a refused answer keeps the record's default
                                       // times next to its error code. A field the answer lacks
                                       // reads as 0, because JsonCpp converts a null value to 0.
                                       if (parseJson(body, root) && parseBaseParam(root, r)) {
                                           try {
                                               r.free_sec = root["free_sec"].asInt64();
                                               r.all_day_sec = root["all_day_sec"].asInt64();
                                               r.total_time_sec = root["total_time_sec"].asInt64();
                                               r.pay_sec = root["pay_sec"].asInt64();
                                               r.time_package_expire_ts = root["time_package_expire_ts"].asInt64();
                                               // Going through asInt64 accepts both forms of a
                                               // flag: 1 and true each give true, 0 and false each
                                               // give false.
                                               r.is_all_day_only = root["is_all_day_only"].asInt64() != 0;
                                           } catch (const std::exception& e) {
                                               // A throw can come halfway: if pay_sec is an object,
                                               // the three times before it are already in r. The
                                               // whole record is replaced so that no mix of read
                                               // and unread values is stored, and only then marked,
                                               // as the reset would erase the error code.
                                               RESULT_USER_INFO_GAME_TIME fresh;
                                               r = fresh;
                                               markUnreadable(kMethod, e, r);
                                           }
                                       }
                                       DataService::instance().gameTime = r;
                                       finish(kMethod, kLogSecret, "", body, r, r.errcode == 0,
                                              [this](const RESULT_USER_INFO_GAME_TIME& rec) {
                                                  emit sigGetUserInfoGameTimeFinished(rec);
                                              });
                                   }));
}

void RequestData::doGetAuthRealnameInfo(int64_t uid) {
    static const char* const kMethod = "doGetAuthRealnameInfo";
    auto param = makeParam<REQ_UID_PARAM>(kModeGet, "auth/realname_info/");
    param.uid = uid;
    HttpBiz::instance().getWithUid(param, answerCallback(kMethod, [this](const std::string& body) {
                                       RESULT_AUTH_REAL_NAME_INFO r;
                                       Json::Value root;
                                       // id and name are taken only from an accepted answer. If
                                       // either cannot be converted, both are dropped, so
                                       // realNameInfo never pairs a new id with a missing name
                                       // because of a conversion error.
                                       if (parseJson(body, root) && parseBaseParam(root, r)) {
                                           try {
                                               r.id = root["id"].asString();
                                               r.name = root["name"].asString();
                                           } catch (const std::exception& e) {
                                               r = RESULT_AUTH_REAL_NAME_INFO();
                                               markUnreadable(kMethod, e, r);
                                           }
                                       }
                                       DataService::instance().realNameInfo = r;
                                       // The body holds a person's name and id, hence kLogSecret:
                                       // only its length reaches the debug stream. The same
                                       // applies to the other account answers that carry user
                                       // data.
                                       finish(kMethod, kLogSecret, "", body, r, r.errcode == 0,
                                              [this](const RESULT_AUTH_REAL_NAME_INFO& rec) {
                                                  emit sigGetAuthRealnameInfoFinished(rec);
                                              });
                                   }));
}

void RequestData::doPostAuthRealname(int64_t uid, const QString& identity, const QString& name) {
    static const char* const kMethod = "doPostAuthRealname";
    HttpBiz::instance().authRealname(uid, utf8(identity), utf8(name),
                                     answerCallback(kMethod, [this](const std::string& body) {
                                         RESULT_AUTH_REAL_NAME r;
                                         // Only the head of this answer is used; the submitted
                                         // identity and name are not written to the record here. A
                                         // caller that wants the stored details asks for them with
                                         // doGetAuthRealnameInfo.
                                         readHead(body, r);
                                         DataService::instance().realNameResult = r;
                                         finish(kMethod, kLogSecret, "", body, r, r.errcode == 0,
                                                [this](const RESULT_AUTH_REAL_NAME& rec) {
                                                    emit sigPostAuthRealnameFinished(rec);
                                                });
                                     }));
}

// ---------------------------------------------------------------------------
// Catalogue

void RequestData::doGetConfigs() {
    static const char* const kMethod = "doGetConfigs";
    HttpBiz::instance().get(makeParam<REQ_BASE_PARAM>(kModeGet, "configs/android_features"),
                            answerCallback(kMethod, [this](const std::string& body) {
                                RESULT_CONFIGS r;
                                parseConfigs(body, r);
                                // The signal has no argument, so the slots pick the settings up
                                // from here. On a failed answer this overwrites the settings of an
                                // earlier good one.
                                DataService::instance().configs = r;
                                finish(kMethod, kLogAfter, "", body, r, r.errcode == 0,
                                       [this](const RESULT_CONFIGS&) { emit sigGetConfigFinished(); });
                            }));
}

void RequestData::doGetHomeList(int listType) {
    static const char* const kMethod = "doGetHomeList";
    // Every value other than 1 asks for the second list, so 0 and 7 both give "home/list/2". Both
    // lists share the single homeList slot, where the answer that arrives last replaces the other.
    const std::string path = listType == 1 ? "home/list/1" : "home/list/2";
    HttpBiz::instance().get(makeParam<REQ_BASE_PARAM>(kModeGet, path),
                            answerCallback(kMethod, [this](const std::string& body) {
                                RESULT_HOME_LIST r;
                                parseHomeList(body, r);
                                DataService::instance().homeList = r;
                                finish(kMethod, kLogNone, "", body, r, r.errcode == 0,
                                       [this](const RESULT_HOME_LIST&) { emit sigGetHomeListFinished(); });
                            }));
}

void RequestData::doGetGamesMyGames(int pageId, int pageCount) {
    static const char* const kMethod = "doGetGamesMyGames";
    auto param = makeParam<REQ_PAGE_PARAM>(kModeGet, "games/my_games");
    param.page_id = pageId;
    param.page_count = pageCount;
    HttpBiz::instance().getPaged(param, answerCallback(kMethod, [this](const std::string& body) {
                                     RESULT_GAME_LIST r;
                                     parseGameList(body, r);
                                     // Each page replaces the one before it; nothing is appended
                                     // here. A view that shows several pages must take its entries
                                     // when the signal arrives, before the next page is answered.
                                     DataService::instance().myGames = r;
                                     finish(kMethod, kLogBefore, "", body, r, r.errcode == 0,
                                            [this](const RESULT_GAME_LIST&) { emit sigGetGamesMyGamesFinished(); });
                                 }));
}

void RequestData::doGetGamesCategory() {
    static const char* const kMethod = "doGetGamesCategory";
    HttpBiz::instance().get(makeParam<REQ_BASE_PARAM>(kModeGet, "games/category"),
                            answerCallback(kMethod, [this](const std::string& body) {
                                RESULT_GAMES_CATEGORY r;
                                parseGamesCategory(body, r);
                                // Filled before finish for the same reason as the other catalogue
                                // slots: sigGetGamesCategoryFinished carries nothing, so its slots
                                // read the categories from here.
                                DataService::instance().gamesCategory = r;
                                finish(kMethod, kLogBefore, "", body, r, r.errcode == 0,
                                       [this](const RESULT_GAMES_CATEGORY&) { emit sigGetGamesCategoryFinished(); });
                            }));
}

void RequestData::doGetGamesCategoryList(int categoryId, int pageId, int pageCount) {
    static const char* const kMethod = "doGetGamesCategoryList";
    auto param = makeParam<REQ_CATEGORY_PAGE_PARAM>(kModeGet, "games/category/list_v2");
    param.category_id = categoryId;
    param.page_id = pageId;
    param.page_count = pageCount;
    HttpBiz::instance().getCategoryPaged(param, answerCallback(kMethod, [this](const std::string& body) {
                                             RESULT_GAME_LIST r;
                                             parseGameList(body, r);
                                             // The finished signal does not say which category or
                                             // page it belongs to. When two requests overlap, the
                                             // later arrival stays in categoryGames, whichever was
                                             // sent first.
                                             DataService::instance().categoryGames = r;
                                             finish(kMethod, kLogAfter, "", body, r, r.errcode == 0,
                                                    [this](const RESULT_GAME_LIST&) {
                                                        emit sigGetGamesCategoryListFinished();
                                                    });
                                         }));
}

void RequestData::doGamesSearch(const QString& keyword) {
    static const char* const kMethod = "doGamesSearch";
    auto param = makeParam<REQ_KEYWORD_PARAM>(kModePost, "games/search");
    param.keyword = utf8(keyword);
    HttpBiz::instance().postSearch(param, answerCallback(kMethod, [this](const std::string& body) {
                                       RESULT_GAME_LIST r;
                                       parseGamesSearch(body, r);
                                       // The search answer has no paging: those fields stay.
                                       RESULT_GAME_LIST& slot = DataService::instance().searchGames;
                                       // Only code, message and games are copied. A failed search
                                       // therefore also replaces the previous hits with the list
                                       // parsed from the failed answer. finish still gets r, so
                                       // the outcome depends on this answer alone.
                                       slot.errcode = r.errcode;
                                       slot.errmsg = r.errmsg;
                                       slot.game_list = r.game_list;
                                       finish(kMethod, kLogAfter, "", body, r, r.errcode == 0,
                                              [this](const RESULT_GAME_LIST&) { emit sigGamesSearchFinished(); });
                                   }));
}

void RequestData::doGetGamesDetail(int gameId) {
    static const char* const kMethod = "doGetGamesDetail";
    auto param = makeParam<REQ_INT_PARAM>(kModeGet, "games/detail");
    param.value = gameId;
    HttpBiz::instance().getGameDetail(param, answerCallback(kMethod, [this](const std::string& body) {
                                          RESULT_GAMES_DETAIL r;
                                          parseGamesDetail(body, r);
                                          // One slot serves all games: asking for game 5 and then
                                          // for game 8 leaves the details of whichever answer came
                                          // last.
                                          DataService::instance().gameDetail = r;
                                          finish(kMethod, kLogAfter, "", body, r, r.errcode == 0,
                                                 [this](const RESULT_GAMES_DETAIL&) {
                                                     emit sigGetGamesDetailFinished();
                                                 });
                                      }));
}

void RequestData::doGetHotSearchList() {
    static const char* const kMethod = "doGetHotSearchList";
    HttpBiz::instance().get(makeParam<REQ_BASE_PARAM>(kModeGet, "games/hot_search_list"),
                            answerCallback(kMethod, [this](const std::string& body) {
                                RESULT_GAMES_HOT_SEARCH_LIST r;
                                parseHotSearchList(body, r);
                                DataService::instance().hotSearchList = r;
                                finish(kMethod, kLogBefore, "", body, r, r.errcode == 0,
                                       [this](const RESULT_GAMES_HOT_SEARCH_LIST&) {
                                           emit sigGetHotGameSearchListFinished();
                                       });
                            }));
}

void RequestData::doGetGameInstallList() {
    static const char* const kMethod = "doGetGameInstallList";
    HttpBiz::instance().getMyGameIds(
        makeParam<REQ_BASE_PARAM>(kModeGet, "games/my_game_ids"),
        answerCallback(kMethod, [this](const std::string& body) {
            RESULT_GAMES_MY_GAME_IDS r;
            Json::Value root;
            // The tests run from left to right, so data is looked at only in an accepted JSON
            // answer. An accepted answer whose data is missing or not an array is still a success,
            // with an empty id list.
            if (parseJson(body, root) && parseBaseParam(root, r) && root["data"].isArray()) {
                try {
                    // Keeps the gid of each entry in the order sent: [{"gid":7},{"gid":9}] gives
                    // 7, 9. One entry that cannot be converted discards the whole list, since a
                    // partial list would look like a complete one with fewer games.
                    for (const Json::Value& entry : root["data"]) {
                        r.game_ids.push_back(entry["gid"].asInt());
                    }
                } catch (const std::exception& e) {
                    r.game_ids.clear();
                    markUnreadable(kMethod, e, r);
                }
            }
            DataService::instance().myGameIds = r;
            finish(kMethod, kLogAfter, "", body, r, r.errcode == 0,
                   [this](const RESULT_GAMES_MY_GAME_IDS&) { emit sigGetGameInstallListFinished(); });
        }));
}

// Success raises the same signal as doQueryGameSaveInfo but leaves gameSaveInfo untouched. A slot
// on that signal thus cannot tell the two requests apart by it, and reads there what the last save
// query stored.
void RequestData::doSaveGameInstall(int gameId) {
    static const char* const kMethod = "doSaveGameInstall";
    auto param = makeParam<REQ_INT_PARAM>(kModeGet, "games/install_game/");
    param.value = gameId;
    HttpBiz::instance().getWithGameId(param, answerCallback(kMethod, [this](const std::string& body) {
                                          RESULT_BASE_PARAM r;
                                          readHead(body, r);
                                          // The detail page goes on with the start on this signal.
                                          finish(kMethod, kLogBefore, "", body, r, r.errcode == 0,
                                                 [this](const RESULT_BASE_PARAM&) {
                                                     emit sigQueryGameSaveInfoFinished();
                                                 });
                                      }));
}

// ---------------------------------------------------------------------------
// Saves and holds

void RequestData::doGetPlaygameGetArchiveList(int gameId) {
    static const char* const kMethod = "doGetPlaygameGetArchiveList";
    auto param = makeParam<REQ_INT_PARAM>(kModeGet, "playgame/get_archive_list/");
    param.value = gameId;
    HttpBiz::instance().getWithArg(param, answerCallback(kMethod, [this](const std::string& body) {
                                       RESULT_PLAYGAME_ARCHIVE_LIST r;
                                       parseArchiveList(body, r);
                                       // Replaced as a whole by each answer, so it holds the saves
                                       // of the game asked about in the last answer to arrive, not
                                       // of several games.
                                       DataService::instance().archiveList = r;
                                       finish(kMethod, kLogBefore, "", body, r, r.errcode == 0,
                                              [this](const RESULT_PLAYGAME_ARCHIVE_LIST&) {
                                                  emit sigGetPlaygameGetArchiveListFinished();
                                              });
                                   }));
}

void RequestData::doQueryGameSaveInfo(int gameId) {
    static const char* const kMethod = "doQueryGameSaveInfo";
    auto param = makeParam<REQ_INT_PARAM>(kModeGet, "playgame/query_game_save/");
    param.value = gameId;
    HttpBiz::instance().getWithGameId(
        param, answerCallback(kMethod, [this](const std::string& body) {
            RESULT_GAME_SAVE_INFO r;
            // Marks an answer that threw. The success test below accepts two codes, and this flag
            // keeps such an answer out whatever number kAnswerFormatError has.
            bool unreadable = false;
            Json::Value root;
            if (parseJson(body, root)) {
                try {
                    // A null root is let through because JsonCpp treats null like an empty object
                    // when a member is looked up. An array or a plain string would fail at the
                    // lookup, so it is rejected with a clear message first.
                    if (!root.isObject() && !root.isNull()) {
                        throw std::runtime_error("answer root is not an object");
                    }
                    // The common check reads an unconvertible head as -1, which
                    // this query would take for a good answer.
                    if (!root["errcode"].isConvertibleTo(Json::intValue) ||
                        !root["errmsg"].isConvertibleTo(Json::stringValue)) {
                        throw std::runtime_error("answer head is not a code and a message");
                    }
                    // The service's "ok" next to code 0 makes the common check
                    // refuse the head (-1); the state is still the answer's, and
                    // dropping it would read every upload as "no saves", so a
                    // start would never wait for one.
                    if (parseBaseParam(root, r) || r.errcode == -1) {
                        r.archive_enable = root.get("archive_enable", false).asBool();
                        r.upload = root.get("upload", false).asBool();
                    }
                } catch (const std::exception& e) {
                    r = RESULT_GAME_SAVE_INFO();
                    markUnreadable(kMethod, e, r);
                    unreadable = true;
                }
            }
            // Stored before finish because the signal is empty and its slots read the upload state
            // from here. After a conversion error it holds the reset record with the format error,
            // not the state of an earlier query.
            DataService::instance().gameSaveInfo = r;
            // The service answers this query with an "errmsg" next to code 0,
            // which the common check turns into -1: still a good answer. An
            // answer that could not be read is not.
            const bool succeeded = !unreadable && (r.errcode == 0 || r.errcode == -1);
            finish(kMethod, kLogBefore, "", body, r, succeeded,
                   [this](const RESULT_GAME_SAVE_INFO&) { emit sigQueryGameSaveInfoFinished(); });
        }));
}

void RequestData::doPostPlaygameHoldGame(int gameId, const QString& roomId, int enable, int holdSeconds) {
    static const char* const kMethod = "doPostPlaygameHoldGame";
    static const char* const kPrefix = "Hold game response:";
    auto param = makeParam<REQ_HOLD_GAME>(kModePost, "playgame/hold_game");
    param.game_id = gameId;
    param.room_id = utf8(roomId);
    param.enable = enable;
    param.hold_second = holdSeconds;
    HttpBiz::instance().postHoldGame(param, answerCallback(kMethod, [this](const std::string& body) {
                                         RESULT_BASE_PARAM r;
                                         Json::Value root;
                                         // The head is read directly, as in doPostSetPassword, so
                                         // code 0 succeeds whatever message comes with it.
                                         // readable ends up false both for a body that is not JSON
                                         // and for a head that throws.
                                         bool readable = parseJson(body, root);
                                         if (readable) {
                                             try {
                                                 r.errcode = root["errcode"].asInt();
                                                 r.errmsg = root["errmsg"].asString();
                                             } catch (const std::exception& e) {
                                                 markUnreadable(kMethod, e, r);
                                                 readable = false;
                                             }
                                         }
                                         // Leaves without finish, so this body is not written to
                                         // the debug stream here; it still reaches the slots as
                                         // the third argument of the failure signal.
                                         if (!readable) {
                                             emitFailed(kMethod, 200, kAnswerFormatErrorMsg, body);
                                             return;
                                         }
                                         finish(kMethod, kLogBefore, kPrefix, body, r, r.errcode == 0,
                                                [this](const RESULT_BASE_PARAM&) {
                                                    emit sigPostPlaygameHoldGameFinished();
                                                });
                                     }));
}

// Returns a number that the success signal also carries in its record, so that a caller can match
// answers to questions. If two calls return 1 and 2, a late record with request 1 belongs to the
// older query and can be ignored. The failure signal carries no such number.
uint64_t RequestData::doGetPlaygameQueryHoldGameInfo(int gameId) {
    static const char* const kMethod = "doGetPlaygameQueryHoldGameInfo";
    static const char* const kPrefix = "Query hold game info response:";
    // Shared by all calls and atomic, so calls from different threads get different numbers. The
    // increment comes before the read, so the first query is 1 and 0 can serve a caller as "no
    // query yet".
    static std::atomic<uint64_t> queries{0};
    const uint64_t request = ++queries;
    auto param = makeParam<REQ_INT_PARAM>(kModeGet, "playgame/query/hold_game_info/");
    param.value = gameId;
    HttpBiz::instance().getWithArg(param, answerCallback(kMethod, [this, request](const std::string& body) {
                                       RESULT_PLAYGAME_HOLD_GAME_INFO r;
                                       r.request = request;
                                       // False ends the answer with the fixed format error text.
                                       // An answer that parses but carries an error code goes on
                                       // to finish and fails there with the service's own message.
                                       if (!parseHoldGameInfo(body, r)) {
                                           emitFailed(kMethod, 200, kAnswerFormatErrorMsg, body);
                                           return;
                                       }
                                       finish(kMethod, kLogBefore, kPrefix, body, r, r.errcode == 0,
                                              [this](const RESULT_PLAYGAME_HOLD_GAME_INFO& rec) {
                                                  emit sigGetPlaygameQueryHoldGameInfoFinished(rec);
                                              });
                                   }));
    return request;
}

// ---------------------------------------------------------------------------
// Feedback and invitations

void RequestData::doGetFeedbackQueryType() {
    static const char* const kMethod = "doGetFeedbackQueryType";
    HttpBiz::instance().get(makeParam<REQ_BASE_PARAM>(kModeGet, "feedback/query_type"),
                            answerCallback(kMethod, [this](const std::string& body) {
                                RESULT_FEEDBACK_QUERY_TYPE r;
                                parseFeedbackQueryType(body, r);
                                // The types go out only in the signal's record; DataService gets
                                // no copy, so each receiver keeps what it needs.
                                finish(kMethod, kLogAfter, "Feedback query type response:", body, r, r.errcode == 0,
                                       [this](const RESULT_FEEDBACK_QUERY_TYPE& rec) {
                                           emit sigGetFeedbackQueryTypeFinished(rec);
                                       });
                            }));
}

void RequestData::doPostFeedbackReport(const QString& content, const QString& contact, int type,
                                       const QVector<QPair<QString, QString>>& files) {
    static const char* const kMethod = "doPostFeedbackReport";
    std::vector<std::pair<std::string, std::string>> pairs;
    // The cast is needed because Qt containers report a signed size while reserve takes size_t. An
    // empty file list is fine: nothing is reserved and the report goes out with an empty vector.
    pairs.reserve(static_cast<size_t>(files.size()));
    // Converts both halves of each pair to UTF-8, keeping the order and which half comes first, as
    // HttpBiz receives them in that form.
    for (const auto& file : files) {
        pairs.emplace_back(utf8(file.first), utf8(file.second));
    }
    HttpBiz::instance().feedbackReport(utf8(content), utf8(contact), type, pairs,
                                       answerCallback(kMethod, [this](const std::string& body) {
                                           RESULT_FEEDBACK_REPORT r;
                                           readHead(body, r);
                                           finish(kMethod, kLogBefore, "Feedback report response:", body, r,
                                                  r.errcode == 0, [this](const RESULT_FEEDBACK_REPORT& rec) {
                                                      emit sigPostFeedbackReportFinished(rec);
                                                  });
                                       }));
}

void RequestData::doGenUploadUrls(const QStringList& fileNames) {
    static const char* const kMethod = "doGenUploadUrls";
    // Created as an array on purpose: with no file names the request still says "files":[], where
    // a default Json::Value would be written as null.
    Json::Value names(Json::arrayValue);
    for (const QString& name : fileNames) {
        names.append(utf8(name));
    }
    Json::Value body(Json::objectValue);
    body["files"] = names;
    auto param = makeParam<REQ_BODY_PARAM>(kModePost, "feedback/gen_upload_urls");
    // The body is serialised here and travels as finished text in the record. For a.png and b.log
    // it is {"files":["a.png","b.log"]}, followed by the line break that FastWriter appends.
    param.body = Json::FastWriter().write(body);
    HttpBiz::instance().postGenUploadUrls(param, answerCallback(kMethod, [this](const std::string& answer) {
                                              RESULT_GEN_UPLOAD_URLS r;
                                              parseGenUploadUrls(answer, r);
                                              finish(kMethod, kLogAfter, "Gen upload urls response:", answer, r,
                                                     r.errcode == 0, [this](const RESULT_GEN_UPLOAD_URLS& rec) {
                                                         emit sigGenUploadUrlsFinished(rec);
                                                     });
                                          }));
}

// Does its own reporting instead of calling finish, because the success signal carries two numbers
// and not a record. Each answer ends in one of three ways: unreadable, refused by the service, or
// accepted with reward and expiry.
void RequestData::doGetInviteCode(const QString& code) {
    static const char* const kMethod = "doGetInviteCode";
    static const char* const kPrefix = "Invite code response:";
    HttpBiz::instance().getInviteCode(utf8(code), answerCallback(kMethod, [this](const std::string& body) {
                                          Json::Value root;
                                          bool readable = parseJson(body, root);
                                          // Starts at -1, and get falls back to -1 as well, so an
                                          // answer without an errcode is refused and not taken for
                                          // a success.
                                          int errcode = -1;
                                          std::string errmsg;
                                          int rewardSeconds = 0;
                                          int expireTime = 0;
                                          if (readable) {
                                              try {
                                                  if (!root.isObject() && !root.isNull()) {
                                                      throw std::runtime_error("answer root is not an object");
                                                  }
                                                  errcode = root.get("errcode", -1).asInt();
                                                  errmsg = root.get("errmsg", "").asString();
                                                  // The reward fields are converted only for an
                                                  // accepted code. In a refusal they may have any type
                                                  // without causing a throw, so the service's errmsg
                                                  // still reaches the user side instead of the parse
                                                  // error text.
                                                  if (errcode == 0) {
                                                      rewardSeconds = root.get("reward_seconds", 0).asInt();
                                                      expireTime = root.get("expire_time", 0).asInt();
                                                  }
                                              } catch (const std::exception& e) {
                                                  LOG(ERROR) << "[HTTP_BIZ] RequestData::" << kMethod
                                                             << ": answer dropped, unreadable value: " << e.what();
                                                  readable = false;
                                              }
                                          }
                                          // Unreadable is tested first, because after a throw
                                          // errcode may already hold 0: a good code followed by a
                                          // reward_seconds of the wrong type would otherwise be
                                          // announced as a success.
                                          if (!readable) {
                                              emitFailed(kMethod, 200, kInviteParseErrorText, body);
                                          } else if (errcode != 0) {
                                              emitFailed(kMethod, 200, errmsg, body);
                                          } else {
                                              emit sigGetInviteCodeFinished(rewardSeconds, expireTime);
                                          }
                                          // Runs after the signal in all three cases, so the raw
                                          // answer is logged for failures too, below anything that
                                          // directly connected slots have logged.
                                          logBody(kPrefix, body);
                                      }));
}

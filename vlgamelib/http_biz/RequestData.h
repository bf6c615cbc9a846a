// The request object: one request method per business call of the service's
// HTTP API ("do" + the call) and one Qt signal per answer ("sig" + the call +
// "Finished"), plus the common failure signal sigRequestFailed.
//
// A request method hands its request to HttpBiz and returns at once. The
// answer is read into its result record, stored in the data store where the
// call has a slot there, and announced by its signal; most signals carry no
// argument and the receiver reads the data store.
//
// Failures: status 401 (except for the two sign-in calls) signs the user out
// locally and shows the login window, without a signal; any other status but
// 200, and a 200 answer whose "errcode" is not 0, give
// sigRequestFailed(errCode, errMsg, errHtml, func). func begins
// "RequestData::" + the request method's name + "::", so a receiver can tell
// its own requests by testing whether func contains the method name.
//
// Threads: request methods are called on the UI thread. Every completion,
// failures included, is handled on the UI thread: the data store is written
// and every signal is emitted there, whatever thread the transfer ended on.
#pragma once

#include <QByteArray>
#include <QMetaType>
#include <QObject>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QVector>

#include <cstdint>
#include <functional>
#include <string>

#include "http_biz/parsedata.h"
#include "http_biz/result_records.h"
#include "network/HttpMgr.h"

class RequestData : public QObject {
    Q_OBJECT

public:
    static RequestData* instance();

    void doPostAuthLogin(const QString& smsCode, const QString& phone);
    void doPostAuthLoginPassword(const QString& phone, const QString& password);
    void doPostSetPassword(const QString& phone, const QString& smsCode, const QString& newPassword);
    void doGetSms(const QString& phone);
    void doGetConfigs();
    // listType 1: "home/list/1"; any other value: "home/list/2".
    void doGetHomeList(int listType);
    void doGetGamesMyGames(int pageId, int pageCount);
    void doGetGamesCategory();
    void doGetGamesCategoryList(int categoryId, int pageId, int pageCount);
    void doGamesSearch(const QString& keyword);
    // The three user-info calls send nothing unless uid > 0 and the data
    // store holds a login token.
    void doGetUserInfoIsVip(int64_t uid);
    void doGetUserInfoQuerySimple(int64_t uid);
    void doGetUserInfoGameTime(int64_t uid);
    void doGetGamesDetail(int gameId);
    void doGetAuthRealnameInfo(int64_t uid);
    void doPostAuthRealname(int64_t uid, const QString& identity, const QString& name);
    void doGetPlaygameGetArchiveList(int gameId);
    void doGetHotSearchList();
    void doGetGameInstallList();
    void doQueryGameSaveInfo(int gameId);
    void doSaveGameInstall(int gameId);
    void doGetFeedbackQueryType();
    // Each file is a (type, key) pair.
    void doPostFeedbackReport(const QString& content, const QString& contact, int type,
                              const QVector<QPair<QString, QString>>& files);
    void doGenUploadUrls(const QStringList& fileNames);
    void doGetInviteCode(const QString& code);
    // enable 1 with the hold time starts a hold; enable 0 and 0 s cancels it.
    void doPostPlaygameHoldGame(int gameId, const QString& roomId, int enable, int holdSeconds);
    // Returns the query's number, which its answer carries (`request`).
    uint64_t doGetPlaygameQueryHoldGameInfo(int gameId);

    // The func text of sigRequestFailed for a request method.
    static QString failureFuncName(const char* method);

signals:
    void sigPostAuthLoginFinished();
    void sigPostSetPasswordFinished(const RESULT_BASE_PARAM& result);
    void sigGetConfigFinished();
    void sigGetSmsFinished();
    void sigGetHomeListFinished();
    void sigGetGamesMyGamesFinished();
    void sigGetGamesMyRecordsFinished();
    void sigGetGamesCategoryFinished();
    void sigGetGamesCategoryListFinished();
    void sigGamesSearchFinished();
    void sigGetUserInfoIsVipFinished();
    void sigGetUserInfoQuerySimpleFinished(const RESULT_USER_INFO_SIMPLE& info);
    void sigGetUserInfoGameTimeFinished(const RESULT_USER_INFO_GAME_TIME& game_time);
    void sigGetGamesDetailFinished();
    void sigGetAuthRealnameInfoFinished(const RESULT_AUTH_REAL_NAME_INFO& info);
    void sigPostAuthRealnameFinished(const RESULT_AUTH_REAL_NAME& rs);
    void sigGetPlaygameGetArchiveListFinished();
    void sigGetConfigsProxyListFinished();
    void sigGetHotGameSearchListFinished();
    void sigGetUpdteFinished();
    void sigGetGameInstallListFinished();
    void sigQueryGameSaveInfoFinished();
    void sigQueryWXLoginQRCodeURLFinished();
    void sigGetFeedbackQueryTypeFinished(const RESULT_FEEDBACK_QUERY_TYPE& feedback_types);
    void sigPostFeedbackReportFinished(const RESULT_FEEDBACK_REPORT& report);
    void sigGenUploadUrlsFinished(const RESULT_GEN_UPLOAD_URLS& urls);
    void sigGetInviteCodeFinished(int reward_seconds, int expire_time);
    void sigPostPlaygameHoldGameFinished();
    void sigGetPlaygameQueryHoldGameInfoFinished(const RESULT_PLAYGAME_HOLD_GAME_INFO& holdInfo);
    void sigRequestFailed(int errCode, QString errMsg, QByteArray errHtml, QString func);

private:
    RequestData();

    using AnswerHandler = std::function<void(const std::string& body)>;

    // The completion of a request method: brings the answer to the UI thread,
    // applies the common status rules and hands a 200 body to `onAnswer`.
    HttpCallback answerCallback(const char* method, AnswerHandler onAnswer);
    // True when the user-info gate lets the request go.
    bool passesTokenGate(const char* method, int64_t uid);
    void handleStatus(const char* method, int status, const std::string& body, const AnswerHandler& onAnswer);
    void emitFailed(const char* method, int errCode, const std::string& errMsg, const std::string& body);
    // Steps after reading and storing an answer: the body log (logAt, see
    // RequestData.cpp), then the success signal or sigRequestFailed.
    template <typename Record, typename EmitSuccess>
    void finish(const char* method, int logAt, const char* prefix, const std::string& body, const Record& record,
                bool succeeded, EmitSuccess emitSuccess);
};

// Records carried by signals, known to Qt so queued connections and signal
// spies can hold them.
Q_DECLARE_METATYPE(RESULT_BASE_PARAM)
Q_DECLARE_METATYPE(RESULT_USER_INFO_SIMPLE)
Q_DECLARE_METATYPE(RESULT_USER_INFO_GAME_TIME)
Q_DECLARE_METATYPE(RESULT_AUTH_REAL_NAME_INFO)
Q_DECLARE_METATYPE(RESULT_AUTH_REAL_NAME)
Q_DECLARE_METATYPE(RESULT_FEEDBACK_QUERY_TYPE)
Q_DECLARE_METATYPE(RESULT_FEEDBACK_REPORT)
Q_DECLARE_METATYPE(RESULT_GEN_UPLOAD_URLS)
Q_DECLARE_METATYPE(RESULT_PLAYGAME_HOLD_GAME_INFO)

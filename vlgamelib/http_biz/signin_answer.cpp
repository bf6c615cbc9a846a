#include "http_biz/signin_answer.h"

#include <glog/logging.h>

#include <QDebug>

#include "common/app_config.h"
#include "common/instance_context.h"
#include "http_biz/HttpBiz.h"
#include "http_biz/RequestData.h"
#include "http_biz/parsedata.h"
#include "service/IUIService.h"
#include "service/data-service.h"
#include "service/event_service.h"
#include "service/user-service.h"

namespace signin {

namespace {

void showToast(const char* text) {
    if (auto ui = uiService()) {
        ui->showToast(text, kToastMs);
    } else {
        LOG(WARNING) << "sign-in: no UI service for the toast: " << text;
    }
}

// The answer carries the token: only its size goes to the debug stream.
void logAnswerSize(const std::string& body) {
    qDebug().noquote() << "sign-in answer:" << body.size() << "bytes (not logged)";
}

// A failure that the login page shows from the stored message.
void finishWithAnswer(RequestData* requestData, RESULT_AUTH_LOGIN& record) {
    if (record.errcode == 0) {
        record.errcode = -1;
        if (record.errmsg.empty()) {
            record.errmsg = kLoginFailedText;
        }
    }
    DataService::instance().setLoginData(record);
    emit requestData->sigPostAuthLoginFinished();
}

// A failure the user has already been told about by a toast. The refused
// token is dropped: a uid with a token reads as signed in to every reader of
// the login data.
void finishAfterToast(RequestData* requestData, RESULT_AUTH_LOGIN& record) {
    record.errcode = -1;
    record.errmsg.clear();
    record.token.clear();
    DataService::instance().setLoginData(record);
    emit requestData->sigPostAuthLoginFinished();
}

}  // namespace

void handleSignInAnswer(RequestData* requestData, const QString& phone, int status, const std::string& body) {
    RESULT_AUTH_LOGIN record;
    if (status != 200) {
        LOG(WARNING) << "sign-in failed, status=" << status;
        record.errcode = status;
        record.errmsg = body.c_str();
        finishWithAnswer(requestData, record);
        return;
    }
    const bool parsed = parseAuthLogin(body, record);
    record.mobile_phone = phone.toStdString();
    if (!parsed || record.errcode != 0) {
        LOG(WARNING) << "sign-in refused, errcode=" << record.errcode << " errmsg=" << record.errmsg;
        finishWithAnswer(requestData, record);
        logAnswerSize(body);
        return;
    }
    if (instance_context::isUidInUse(record.uid)) {
        LOG(WARNING) << "sign-in: uid " << record.uid << " is used by another client window";
        showToast(kAccountInUseToast);
        finishAfterToast(requestData, record);
        return;
    }
    if (!DataService::instance().saveLoginDataToLocal(record)) {
        LOG(WARNING) << "sign-in: token file of uid " << record.uid << " not written";
        showToast(kSaveFailedToast);
        finishAfterToast(requestData, record);
        return;
    }
    DataService::instance().setLoginData(record);
    AppConfig::instance().setLoginMobilePhone(record.uid, record.mobile_phone);
    UserService::instance().set_current_uid(record.uid);
    HttpBiz::instance().setToken(record.token);
    EventService::instance()->publishLoginEvent(record.errcode, record.errmsg, record.uid);
    emit requestData->sigPostAuthLoginFinished();
    LOG(INFO) << "sign-in success, uid=" << record.uid;
    logAnswerSize(body);
}

}  // namespace signin

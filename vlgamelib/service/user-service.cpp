/*
 * Signs the user out, on this machine first and then on the server. The local part removes the
 * token files and the account entry, resets the login data and announces the logout. The server
 * call follows with a copy of the token taken beforehand, and its outcome does not change the
 * result.
 */
#include "service/user-service.h"

#include <glog/logging.h>

#include <string>

#include "common/instance_context.h"
#include "common/utils-win.h"
#include "common/utils.h"
#include "http_biz/HttpBiz.h"
#include "service/data-service.h"
#include "service/event_service.h"

UserService& UserService::instance() {
    static UserService service;
    return service;
}

void UserService::set_current_uid(int64_t uid) {
    LOG(INFO) << "set_current_uid " << uid;
    m_currentUid.store(uid);
}

void UserService::logoutLocally(int32_t code) {
    // With no uid set, the file and account cleanup is skipped, but the resets and the event below
    // still happen.
    const int64_t uid = m_currentUid.load();
    if (uid > 0) {
        instance_context::setCurrentUid(uid);
        const std::string path = getTokenPath(uid);
        const std::string legacyPath = instance_context::getLegacyTokenPath();
        LOG(INFO) << "logoutLocally: delete token_path=" << path << " exists=" << (utils::fileExists(path) ? 1 : 0)
                  << " legacy_path=" << legacyPath << " legacy_exists=" << (utils::fileExists(legacyPath) ? 1 : 0);
        utils::deleteFile(path);
        utils::deleteFile(legacyPath);
        instance_context::removeAccount(uid);
        instance_context::releaseInstanceLock();
        instance_context::setCurrentUid(0);
    }
    DataService::instance().resetLoginData();
    HttpBiz::instance().clearToken();
    m_currentUid.store(0);
    // Published last, so handlers find the uid at 0 and the login data already reset.
    EventService::instance()->publishLoginOutEvent(code);
}

bool UserService::logout() {
    // Copied first because logoutLocally() resets the login data.
    const std::string token = DataService::instance().loginData.token;
    logoutLocally(0);
    if (token.empty()) {
        return true;
    }
    HttpBiz& biz = HttpBiz::instance();
    // logoutLocally() has just cleared this token; it goes back in for the logout request.
    biz.setToken(token);
    REQ_BASE_PARAM param;
    param.mode = 1;
    param.path = "auth/logout";
    biz.postEmpty(param, [token](int status, const std::string& body) {
        LOG(INFO) << "logout api response: code=" << status << " resp=" << body;
        utils::runOnUiThread([token] {
            // A sign-in that happened while the answer was on its way has put
            // its own token in place; only the signed-out one goes.
            HttpBiz& context = HttpBiz::instance();
            // If A signed out and B has since signed in, token() is B and stays.
            if (context.token() == token) {
                context.clearToken();
            }
        });
    });
    return true;
}

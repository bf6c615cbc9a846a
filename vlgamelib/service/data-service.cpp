/*
 * Stores the signed-in user's data for the UI thread and carries a sign-in from one start of the
 * program to the next. A sign-in is saved as an encrypted token file in the uid's profile folder;
 * at start loadLoginData reads it back, sends the token with a VIP query and leaves the verdict to
 * onTokenVerified, which either fills the store and publishes the login event or ends the session
 * through endStartupSession. The search history and the hold flags are plain in-memory state
 * beside that.
 */
#include "service/data-service.h"

#include <glog/logging.h>
#include <json/json.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <utility>

#include "common/app_config.h"
#include "common/instance_context.h"
#include "common/json_file.h"
#include "common/utils-win.h"
#include "common/utils.h"
#include "http_biz/HttpBiz.h"
#include "platform/atomic_file.h"
#include "service/event_service.h"
#include "service/user-service.h"

namespace {

// Applied by addSearchHistory only; loadSearchHistory takes over a list of whatever length the
// file holds.
constexpr size_t kSearchHistoryLimit = 10;
constexpr const char* kSearchHistoryFile = "game_search_history.json";

}  // namespace

std::string getTokenPath(int64_t uid) { return instance_context::getProfileDir(uid) + "/token"; }

bool readTokenFile(const std::string& path, RESULT_AUTH_LOGIN& out) {
    const utils::JsonFile file = utils::readJsonFile(path);
    const Json::Value& root = file.root;
    if (file.state != utils::JsonFileState::Ok || !root.isObject()) {
        return false;
    }
    // The isObject test above has to come first, because JsonCpp rejects a string index on an
    // array or a number. On a const object a missing member reads as null, so an absent uid or
    // token fails the type checks below.
    const Json::Value& uidValue = root["uid"];
    const Json::Value& tokenValue = root["token"];
    if (!uidValue.isIntegral() || !tokenValue.isString()) {
        return false;
    }
    int64_t uid = 0;
    try {
        // isIntegral also passes whole numbers beyond the signed range.
        uid = uidValue.asInt64();
    } catch (const std::exception&) {
        return false;
    }
    // The uid read from the file is an input of the decryption, and an empty result counts as
    // failure.
    const std::string token = utils::decryptToken(tokenValue.asString(), uid);
    if (token.empty()) {
        LOG(ERROR) << "Failed to decrypt token for UID: " << uid;
        return false;
    }
    // Written only after the checks have passed, so a false return leaves `out` as the caller
    // passed it. On success errcode and errmsg stay untouched, and so does mobile_phone when the
    // file has none.
    out.uid = uid;
    out.token = token;
    const Json::Value& phone = root["mobile_phone"];
    if (phone.isString()) {
        out.mobile_phone = phone.asString();
    }
    return true;
}

DataService& DataService::instance() {
    static DataService service;
    return service;
}

// A non-zero errcode keeps configs from reading as a successful answer before one has been stored.
DataService::DataService() { configs.errcode = -1; }

bool DataService::loadLoginDataFromLocal(RESULT_AUTH_LOGIN& out) const {
    const int64_t uid = instance_context::currentUid();
    if (uid <= 0) {
        LOG(INFO) << "loadLoginDataFromLocal: startup_uid<=0, skip";
        return false;
    }
    const std::string path = getTokenPath(uid);
    const std::string legacyPath = instance_context::getLegacyTokenPath();
    LOG(INFO) << "loadLoginDataFromLocal: uid=" << uid << " token_path=" << path
              << " exists=" << (utils::fileExists(path) ? 1 : 0) << " legacy_path=" << legacyPath
              << " legacy_exists=" << (utils::fileExists(legacyPath) ? 1 : 0);
    if (!readTokenFile(path, out)) {
        LOG(WARNING) << "loadLoginDataFromLocal: failed to load/parse token at " << path;
        return false;
    }
    // The file names its own uid. If the current uid is 7 and the file holds a valid record for 8,
    // readTokenFile succeeds but this gives false; `out` is already filled with 8 by then, so
    // callers must test the result before using it.
    const bool result = out.uid == uid && !out.token.empty();
    LOG(INFO) << "loadLoginDataFromLocal: result=" << (result ? 1 : 0) << " loaded_uid=" << out.uid;
    return result;
}

bool DataService::saveLoginDataToLocal(const RESULT_AUTH_LOGIN& data) {
    const int64_t uid = data.uid;
    if (uid <= 0) {
        return false;
    }
    if (instance_context::isUidInUse(uid)) {
        LOG(WARNING) << "UID already logged in by another instance: " << uid;
        return false;
    }
    if (!instance_context::acquireUidLock(uid)) {
        LOG(WARNING) << "Failed to acquire UID lock for login: " << uid;
        return false;
    }
    instance_context::setCurrentUid(uid);
    // The token file is written into this folder further down, so this call has to precede the
    // write.
    instance_context::createProfileDir(uid);

    const std::string path = getTokenPath(uid);
    // Encrypted before anything is written, so a failure leaves the old file
    // (and the sign-in it holds) as it was.
    const std::string encrypted = utils::encryptToken(data.token, uid);
    if (encrypted.empty()) {
        LOG(ERROR) << "Failed to encrypt token for UID: " << uid;
        return false;
    }
    Json::Value root(Json::objectValue);
    root["uid"] = Json::Int64(uid);
    root["token"] = encrypted;
    if (!data.mobile_phone.empty()) {
        root["mobile_phone"] = data.mobile_phone;
    }
    std::ostringstream text;
    Json::StyledStreamWriter("\t").write(text, root);
    std::string error;
    if (!vlplatform::writeFileAtomically(path, text.str(), vlplatform::AtomicWriteOptions(), &error)) {
        LOG(ERROR) << "Failed to open token file for write: " << path << " (" << error << ")";
        return false;
    }
    // Reached only once the file is in place, so a failed save does not move the account to the
    // front.
    instance_context::touchAccount(uid);
    return true;
}

void DataService::setLoginData(const RESULT_AUTH_LOGIN& data) {
    loginData.errcode = data.errcode;
    loginData.errmsg = data.errmsg;
    loginData.uid = data.uid;
    loginData.token = data.token;
    loginData.mobile_phone = data.mobile_phone;
    // Tested after the copy, so it is the new uid whose remembered phone is looked up.
    if (loginData.mobile_phone.empty() && loginData.uid > 0) {
        loginData.mobile_phone = AppConfig::instance().getLoginMobilePhone(loginData.uid);
    }
    // Only the uid is mirrored; the other login fields remain for the UI thread alone.
    m_loginUidMirror.store(loginData.uid, std::memory_order_release);
}

void DataService::resetLoginData() {
    loginData.errcode = -1;
    loginData.errmsg = "not logined";
    loginData.uid = 0;
    loginData.token.clear();
    m_loginUidMirror.store(0, std::memory_order_release);
}

void DataService::loadLoginData() {
    const int64_t uid = instance_context::currentUid();
    instance_context::createProfileDir(uid);
    if (uid <= 0) {
        return;
    }
    RESULT_AUTH_LOGIN stored;
    if (!loadLoginDataFromLocal(stored)) {
        LOG(WARNING) << "Failed to load token for selected uid, fallback to guest";
        return;
    }
    LOG(INFO) << "load login data from local" << stored.uid << " (token " << stored.token.size() << " bytes)";

    HttpBiz& biz = HttpBiz::instance();
    biz.setToken(stored.token);
    // The answer may arrive after this function has returned, so the lambdas hold copies of the
    // record and the body, not references.
    biz.userInfoIsVip(stored.uid, [stored](int status, const std::string& body) {
        // The store has no lock of its own: only the UI thread touches it.
        utils::runOnUiThreadNowOrPost(
            [stored, status, body] { DataService::instance().onTokenVerified(stored, status, body); });
    });
}

// Decides what becomes of the stored sign-in. HTTP 200 with errcode 0 signs the user in; no answer
// keeps the token file; a 401, any other status, or a 200 with a non-zero errcode deletes it.
void DataService::onTokenVerified(const RESULT_AUTH_LOGIN& stored, int status, const std::string& body) {
    if (UserService::instance().current_uid() > 0) {
        // Signed in by hand meanwhile: that sign-in stands.
        return;
    }
    int code = status;
    if (status == 200) {
        RESULT_USER_INFO_IS_VIP vip;
        parseUserInfoIsVip(body, vip);
        LOG(INFO) << "auto login token verify: " << vip.errcode << " " << vip.errmsg;
        if (vip.errcode == 0) {
            setLoginData(stored);
            instance_context::setCurrentUid(stored.uid);
            instance_context::touchAccount(stored.uid);
            UserService::instance().set_current_uid(stored.uid);
            HttpBiz::instance().setToken(stored.token);
            vipInfo.errcode = vip.errcode;
            vipInfo.errmsg = vip.errmsg;
            vipInfo.is_vip = vip.is_vip;
            vipInfo.vip_expire_time = vip.vip_expire_time;
            // Published after the store, the current uid and the request token are set, so a
            // handler of the event already finds the signed-in state.
            EventService::instance()->publishLoginEvent(0, stored.errmsg, stored.uid);
            LOG(INFO) << "auto login success after token verify";
            return;
        }
        // For example, status 200 with errcode 5 arrives here, matches neither the 401 nor the
        // no-answer branch, and ends at the last one, which clears the session.
        code = 200;
    }
    if (code == 401) {
        LOG(INFO) << "auto login token invalid(401), clear local session silently";
        endStartupSession(stored.uid, false);
        return;
    }
    if (code == 0 || code == -1) {
        // No answer arrived (network down, service unreachable): nothing says
        // the token is bad, so the stored sign-in stays for the next start.
        LOG(WARNING) << "auto login token verify failed, code=" << code << ", keep local session for next start";
        endStartupSession(stored.uid, true);
        return;
    }
    LOG(WARNING) << "auto login token verify failed, code=" << code << ", clear local session";
    endStartupSession(stored.uid, false);
}

void DataService::endStartupSession(int64_t uid, bool keepStored) {
    if (!keepStored) {
        // The path is built from the uid passed in, not from the current uid, which is reset
        // below. Deleting comes before the lock is released, so the removal is finished by the
        // time the lock is given up.
        utils::deleteFile(getTokenPath(uid));
        instance_context::removeAccount(uid);
    }
    instance_context::releaseInstanceLock();
    instance_context::setCurrentUid(0);
    HttpBiz::instance().clearToken();
    resetLoginData();
}

void DataService::addSearchHistory(const std::string& keyword) {
    auto found = std::find(searchHistory.begin(), searchHistory.end(), keyword);
    if (found != searchHistory.end()) {
        // Removing the old position first matters on a full list: repeating a known keyword goes
        // from 10 to 9 and back to 10, so no other entry is lost. A new keyword on a full list
        // drops the last, oldest one instead.
        searchHistory.erase(found);
    }
    if (searchHistory.size() >= kSearchHistoryLimit) {
        searchHistory.pop_back();
    }
    searchHistory.insert(searchHistory.begin(), keyword);
}

void DataService::loadSearchHistory() {
    const std::string path =
        instance_context::getProfileDir(instance_context::currentUid()) + "/" + kSearchHistoryFile;
    const utils::JsonFile file = utils::readJsonFile(path);
    // Nothing writes the file, so its absence is the usual case and no fault:
    // it goes to the log alone. A file that is there and cannot be read is a
    // warning, which also reaches the terminal.
    if (file.state == utils::JsonFileState::Missing) {
        LOG(INFO) << "No search history at " << path;
        return;
    }
    if (file.state == utils::JsonFileState::Unreadable) {
        LOG(WARNING) << "Could not open file: " << path;
        return;
    }
    if (file.state != utils::JsonFileState::Ok) {
        LOG(WARNING) << "JSON parse error: " << file.errors;
        return;
    }
    const Json::Value& root = file.root;
    std::vector<std::string> loaded;
    // A file that parses but holds no such array counts as an empty history: `loaded` stays empty
    // and replaces the present list.
    const Json::Value& list = root.isObject() ? root["game_history_list"] : Json::Value::nullSingleton();
    if (list.isArray()) {
        for (const Json::Value& entry : list) {
            // Entries of another shape are skipped one by one, so a single odd entry does not cost
            // the rest. The order of the file is kept, its first name counting as the newest.
            if (entry.isObject() && entry["game_name"].isString()) {
                loaded.push_back(entry["game_name"].asString());
            }
        }
    }
    searchHistory = std::move(loaded);
}

void DataService::setGameHoldFlag(int32_t gameId, bool held) {
    if (gameId > 0) {
        // Ending a hold stores false and keeps the entry, which isGameHolding answers the same way
        // as a missing one.
        gameHoldFlags[gameId] = held;
    }
}

bool DataService::isGameHolding(int32_t gameId) const {
    // Looked up with find because operator[] would insert an entry and cannot be used in a const
    // method.
    auto it = gameHoldFlags.find(gameId);
    return it != gameHoldFlags.end() && it->second;
}

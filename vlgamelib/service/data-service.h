// The client's shared data store: the signed-in user's login data, the last
// answer of each HTTP call that several pages share, the game search history,
// the game being played and the hold flags of games. It also owns the token
// file of a profile ("token" in the profile folder: written after a sign-in,
// read at start) and the start-up auto-login, which checks the stored token
// with the service before the user counts as signed in.
//
// Token file: a JSON object {"mobile_phone": phone (only when not empty),
// "token": the token encrypted for the uid (utils::encryptToken, Base64),
// "uid": the uid}, tab-indented with a line end at the end, replaced
// atomically with mode 0600. The token itself never reaches a log.
//
// Threads: the store belongs to the UI thread. The request object's answer
// handling, the start-up check and the sign-out all run there (completions
// that arrive elsewhere are re-posted to it), and the pages read the members
// there. loadLoginDataFromLocal and readTokenFile touch no member and may be
// called from any thread (the crash reporter reads the stored uid with them).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "http_biz/parsedata.h"
#include "http_biz/result_records.h"

// The token file of a profile: instance_context::getProfileDir(uid) + "/token".
std::string getTokenPath(int64_t uid);

// Reads and decrypts one token file. True when it parses as a JSON object
// whose "uid" is an integral number and whose "token" is a string that
// decrypts for that uid; `out` then holds uid, token and (when present as a
// string) mobile_phone.
bool readTokenFile(const std::string& path, RESULT_AUTH_LOGIN& out);

class DataService {
public:
    static DataService& instance();

    DataService(const DataService&) = delete;
    DataService& operator=(const DataService&) = delete;

    // The start-up auto-login: reads the token file of the current profile,
    // puts the token into the request context and asks "user_info/is_vip/"
    // whether it is still good. The user counts as signed in only when the
    // answer says so (LoginEvent with code 0).
    void loadLoginData();

    // Reads the token file of the current profile (instance_context::currentUid).
    // True only when it holds that uid and a token.
    bool loadLoginDataFromLocal(RESULT_AUTH_LOGIN& out) const;

    // Takes the uid's instance lock, makes the uid the current profile and
    // writes its token file; records the account as the most recently used.
    // False (with a log line) for uid <= 0, a uid another process uses, a lock
    // that cannot be taken, a token that cannot be encrypted or a file that
    // cannot be written; the old file then stays as it was.
    bool saveLoginDataToLocal(const RESULT_AUTH_LOGIN& data);

    // Stores the login data; an empty phone of a uid > 0 is taken from the
    // phone remembered in the settings.
    void setLoginData(const RESULT_AUTH_LOGIN& data);
    // The signed-out state: errcode -1, errmsg "not logined", uid 0, no token;
    // mobile_phone keeps its last value.
    void resetLoginData();
    // The uid of the login data, readable from any thread: a mirror that
    // setLoginData and resetLoginData keep, for the feedback upload thread,
    // which names its files while the UI thread may sign in or out.
    int64_t loginUid() const { return m_loginUidMirror.load(std::memory_order_acquire); }

    // Puts the keyword first (moving it when present); at most 10 entries
    // after a new keyword unless the list was loaded longer.
    void addSearchHistory(const std::string& keyword);
    // Replaces the history with "game_search_history.json" of the current
    // profile; a missing or broken file leaves it as it was.
    void loadSearchHistory();

    // Game ids <= 0 change nothing.
    void setGameHoldFlag(int32_t gameId, bool held);
    // A game without an entry is not held.
    bool isGameHolding(int32_t gameId) const;
    // Paid game time of the last game-time answer, in seconds.
    int64_t paySec() const { return gameTime.pay_sec; }

    RESULT_CONFIGS configs;
    RESULT_BASE_PARAM smsCodeResult;
    RESULT_AUTH_LOGIN loginData;
    RESULT_HOME_LIST homeList;
    RESULT_GAME_LIST myGames;
    RESULT_GAMES_CATEGORY gamesCategory;
    RESULT_GAME_LIST categoryGames;
    RESULT_GAME_LIST searchGames;
    RESULT_USER_INFO_IS_VIP vipInfo;
    RESULT_USER_INFO_GAME_TIME gameTime;
    RESULT_GAMES_DETAIL gameDetail;
    RESULT_AUTH_REAL_NAME_INFO realNameInfo;
    RESULT_AUTH_REAL_NAME realNameResult;
    RESULT_PLAYGAME_ARCHIVE_LIST archiveList;
    RESULT_GAMES_HOT_SEARCH_LIST hotSearchList;
    std::vector<std::string> searchHistory;  // newest first
    RESULT_GAMES_MY_GAME_IDS myGameIds;
    RESULT_GAME_SAVE_INFO gameSaveInfo;
    int32_t currentGameId = 0;             // 0 when no game is started or played
    std::map<int32_t, bool> gameHoldFlags;  // game id -> held

private:
    DataService();

    std::atomic<int64_t> m_loginUidMirror{0};

    // Completion of the start-up check, on the UI thread.
    void onTokenVerified(const RESULT_AUTH_LOGIN& stored, int status, const std::string& body);
    // Ends the stored sign-in of the start-up check. With keepStored the token
    // file and the account entry stay for the next start.
    void endStartupSession(int64_t uid, bool keepStored);
};

// A small stand-in for the service's business API on a StandinServer: users
// sign in with an SMS code or a password and get a token; calls that need a
// signed-in user check "X-Auth-Token" and answer 401 without a valid one; the
// catalogue, save, hold, feedback and invitation calls answer with realistic
// documents. Tests may still script single paths on the server afterwards
// (an exact path wins over the prefixes installed here).
//
// Issued tokens live as long as the object, or across runs when kept in a
// file (keepTokensIn): the file holds each token's SHA-256 and its uid, never
// the token itself. The games each user installed ("games/install_game/<id>")
// stay in that user's list ("games/my_game_ids") as long as the object, or
// across runs when kept in a file (keepInstallsIn).
//
// Threads: the handlers run on the server's threads; m_mutex guards the users,
// tokens and installs (and the files' writes), so tests may add users and
// tokens while the server runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "standin/standin_server.h"

namespace standin {

class BusinessApi {
public:
    struct User {
        int64_t uid = 0;
        std::string phone;
        std::string smsCode;
        std::string password;
        int isVip = 0;
        int64_t vipExpireTime = 0;
    };

    // `prefix` is the path of the client's base URL on the server ("/api/").
    BusinessApi(StandinServer& server, std::string prefix);
    BusinessApi(const BusinessApi&) = delete;
    BusinessApi& operator=(const BusinessApi&) = delete;

    // Registers every route under the prefix.
    void install();

    void addUser(const User& user);
    // A fresh token for the uid, as a sign-in would issue it: random, so a
    // token of an earlier run is never issued again.
    std::string issueToken(int64_t uid);
    // Reads the tokens an earlier run kept in `path` (none when the file does
    // not exist) and from now on keeps every issued or revoked token there.
    // A file that cannot be read, or a folder the file cannot be written
    // in, is left alone and gives false with the reason in `error`; tokens
    // then live only as long as the object.
    bool keepTokensIn(const std::string& path, std::string* error = nullptr);
    // As keepTokensIn, for the games each user installed.
    bool keepInstallsIn(const std::string& path, std::string* error = nullptr);
    // "games/my_game_ids" for the uid: 101 and 103, which every user has,
    // and the games the user installed, in ascending order.
    std::vector<int> installedGames(int64_t uid) const;
    // Makes every token of the uid invalid.
    void revokeTokens(int64_t uid);
    bool isValidToken(const std::string& token, int64_t* uid = nullptr) const;

    // "configs/proxy_list": the proxies it lists, in order, and how it fails.
    struct Proxy {
        std::string ip;
        int port = 0;
    };
    enum class ProxyListShape {
        Ok,          // {"errcode":0,"errmsg":"","data":[...]}
        HttpError,   // status 500
        NotJson,     // 200 with a body that is not JSON
        ErrMsg,      // 200, errcode 0 and an errmsg: the reader refuses it
        ErrCode,     // 200, errcode 5003 and no errmsg
        Empty,       // 200 and no entries
        NeverAnswers // the request stalls until the server stops
    };
    void setProxyList(std::vector<Proxy> proxies);
    void setProxyListShape(ProxyListShape shape);
    // The answer as the current settings make it (also for fuzz seeds).
    Reply proxyListReply() const;

    // "configs/best_proxy_list": the same shapes, its own proxies and is_optimal.
    void setBestProxyList(std::vector<Proxy> proxies, bool isOptimal = false);
    void setBestProxyListShape(ProxyListShape shape);
    Reply bestProxyListReply() const;

    // How the account routes answer: auth/smscode2, auth/login,
    // auth/login_password, auth/set_password, auth/realname,
    // auth/realname_info, user_info/query_simple_info and playgame/hold_game
    // (the play window's hold-exit request: delayed or failed), each named by
    // that text. Normal is the route's own answer.
    enum class AnswerShape {
        Normal,
        ErrcodeWithMessage,  // 200 {"errcode":4001,"errmsg":"服务繁忙"}
        ErrcodeNoMessage,    // 200 {"errcode":4002,"errmsg":""}
        Http500Html,         // 500 with an HTML page
        NotJson,             // 200 with a body that is not JSON
        Slow,                // the normal answer after kSlowAnswer
        NoAnswer,            // the request stalls until the server stops or releases it
        Unauthorised         // 401
    };
    static constexpr std::chrono::milliseconds kSlowAnswer{1500};
    void setAnswerShape(const std::string& route, AnswerShape shape);
    // The reply a shape gives in place of `normal` (also for fuzz seeds).
    static Reply shapedReply(AnswerShape shape, Reply normal);

    // "playgame/hold_game": told of every authorised hold change (the game
    // service keeps the holds it answers status queries from).
    using HoldListener = std::function<void(int64_t uid, int32_t gameId, const std::string& roomId, bool enable)>;
    void setHoldListener(HoldListener listener);
    // "playgame/query/hold_game_info/<game>": what it reports (a hold of
    // 3600 s with 1800 s left unless set); its shapes go by that route name.
    void setHoldInfo(bool held, int remainingSeconds);
    // "feedback/gen_upload_urls" answers one put_url per asked file on this
    // server's PUT target ("/oss/feedback/<name>?signature=..."), which stores
    // each body; "feedback/report" answers errcode 0 unless scripted. Both
    // also follow setAnswerShape (Http500Html, NoAnswer, ...) under their
    // route names.
    struct FeedbackScript {
        std::map<size_t, int> putStatus;               // by index in the asked list; else 200
        std::set<size_t> omitted;                      // asked files left out of the answer
        std::vector<std::string> added;                // names nobody asked for, answered too
        std::map<size_t, std::string> putUrlOverride;  // by index: the put_url given instead
        int reportErrcode = 0;
        std::string reportErrmsg;
    };
    void setFeedbackScript(FeedbackScript script);
    // The bodies the PUT target stored, by the file name in its path, and
    // the order the names arrived in.
    std::map<std::string, std::string> uploadedFiles() const;
    std::vector<std::string> uploadOrder() const;
    void clearUploads();

    // "playgame/query_game_save/": the save states it answers, one per query
    // in order, the last one repeating (a detail page refreshes while an
    // upload runs: upload true, then false). Default: one state, archive
    // enabled and uploading.
    struct SaveState {
        bool upload = true;
        bool archiveEnable = true;
        // "errmsg" "ok" next to errcode 0, as some of the service's answers
        // carry it, in place of the empty message of a success.
        bool okMessage = false;
    };
    void setSaveStates(std::vector<SaveState> states);
    // The answer a state gives (also for fuzz seeds).
    static std::string saveStateDocument(const SaveState& state);
    // "games/install_game/<id>": the ids of the authorised install requests,
    // in arrival order (clearInstallRequests forgets the requests, not the
    // installed games).
    std::vector<int64_t> installRequests() const;
    void clearInstallRequests();
    // "playgame/get_archive_list/<id>": its document (ids above 2^31 among
    // them, as the service hands out).
    static std::string archiveListDocument(int64_t gameId);

private:
    // Registers a route whose answers follow its shape (setAnswerShape).
    void shapedRoute(const char* method, const std::string& name, const std::string& pattern, Handler handler);
    static Reply listReply(std::vector<Proxy> proxies, ProxyListShape shape, std::optional<bool> isOptimal);
    Reply signIn(const RecordedRequest& request, bool withPassword);
    // 401 unless the request carries a valid token; `uid` receives its user.
    bool authorised(const RecordedRequest& request, int64_t* uid) const;
    void route(const char* method, const std::string& path, Handler handler);
    // Writes m_tokens to m_tokenFile (when set); the caller holds m_mutex.
    // False, with the failed step and its reason in `error`, when the file
    // could not be replaced whole (the previous one is then kept).
    bool saveTokensLocked(std::string* error = nullptr) const;
    // The same for m_installed and m_installFile.
    bool saveInstallsLocked(std::string* error = nullptr) const;

    StandinServer& m_server;
    std::string m_prefix;
    mutable std::mutex m_mutex;
    std::map<int64_t, User> m_users;          // by uid
    std::map<std::string, int64_t> m_tokens;  // the token's SHA-256 (hex) -> uid
    std::string m_tokenFile;                  // empty: tokens are not kept
    std::map<int64_t, std::set<int>> m_installed;  // uid -> the games the user installed
    std::string m_installFile;                     // empty: installs are not kept
    std::vector<Proxy> m_proxies;                         // guarded by m_mutex
    ProxyListShape m_proxyShape = ProxyListShape::Ok;     // guarded by m_mutex
    std::vector<Proxy> m_bestProxies;                     // guarded by m_mutex
    bool m_bestOptimal = false;                           // guarded by m_mutex
    ProxyListShape m_bestShape = ProxyListShape::Ok;      // guarded by m_mutex
    std::map<std::string, AnswerShape> m_shapes;           // by route name; guarded by m_mutex
    HoldListener m_holdListener;                           // guarded by m_mutex; called without it
    bool m_holdInfoHeld = true;                            // guarded by m_mutex
    int m_holdInfoRemaining = 1800;                        // guarded by m_mutex
    FeedbackScript m_feedback;                              // guarded by m_mutex
    std::map<std::string, int> m_putStatusByName;           // guarded by m_mutex
    std::map<std::string, std::string> m_uploads;           // guarded by m_mutex
    std::vector<std::string> m_uploadOrder;                 // guarded by m_mutex
    std::vector<SaveState> m_saveStates{SaveState{}};        // guarded by m_mutex
    size_t m_saveQueries = 0;                               // guarded by m_mutex
    std::vector<int64_t> m_installRequests;                 // guarded by m_mutex
};

}  // namespace standin

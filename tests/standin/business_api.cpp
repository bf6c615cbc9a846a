/*
 * Answers a client's business web API with scripted JSON: install() registers the routes on the
 * server, and their handlers build replies from the users, tokens, installs and scripts held in
 * this object. Setters change that state while the server runs, and handlers read it at each
 * request. The state is guarded by m_mutex, which is not recursive: public methods take it
 * themselves, while the methods ending in Locked expect the caller to hold it. Tokens and installs
 * can also be kept in files, which are rewritten whole when they change and merged back in by
 * keepTokensIn() and keepInstallsIn().
 */
#include "standin/business_api.h"

#include <fcntl.h>
#include <json/json.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <random>
#include <sstream>
#include <utility>

namespace standin {

namespace {

// FastWriter puts the document on one line and ends it with a newline, so both the replies and the
// kept files end that way.
std::string compact(const Json::Value& value) { return Json::FastWriter().write(value); }

// The start of a successful answer: errcode 0 and an empty errmsg. Handlers add their own members
// to it and pass the result to ok().
Json::Value okHead() {
    Json::Value root(Json::objectValue);
    root["errcode"] = 0;
    root["errmsg"] = "";
    return root;
}

Reply ok(const Json::Value& root) { return Reply::json(compact(root)); }

// A refusal told in the body alone: no status is passed, so the HTTP status is the one Reply::json
// uses by default. Compare unauthorised(), which sets 401 in both places.
Reply error(int code, const std::string& message) {
    Json::Value root(Json::objectValue);
    root["errcode"] = code;
    root["errmsg"] = message;
    return Reply::json(compact(root));
}

// Two lowercase digits for each byte, high half first: 0xaf gives 10 and 15, so "af".
// keepTokensIn() accepts only lowercase digits, so the case here must stay in step with its check.
std::string hex(const unsigned char* bytes, size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < size; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

// What the token file and the token table hold in place of a token.
std::string tokenDigest(const std::string& token) {
    // The buffer has room for the largest digest OpenSSL makes; SHA-256 fills 32 bytes of it,
    // which hex() turns into the 64 digits keepTokensIn() looks for.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(token.data(), token.size(), digest, &size, EVP_sha256(), nullptr) != 1) return {};
    return hex(digest, size);
}

// Takes the low eight bits of each draw, so the result is twice as long as the count asked for: 16
// bytes give 32 digits.
std::string randomHex(size_t bytes) {
    std::random_device random;
    std::string out;
    for (size_t i = 0; i < bytes; ++i) {
        const unsigned char b = static_cast<unsigned char>(random() & 0xff);
        out += hex(&b, 1);
    }
    return out;
}

Reply unauthorised() { return Reply::json(R"({"errcode":401,"errmsg":"token invalid"})", 401); }

// Reads the list `key` of the JSON object kept in `path` into `list` (none
// when the file does not exist): false with the reason in `error` when the
// file cannot be read or is not `what` (an object holding that list).
bool readKeptList(const std::string& path, const char* key, const char* what, Json::Value* list,
                  std::string* error) {
    *list = Json::Value(Json::arrayValue);
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        // Only a file that does not exist counts as an empty list. Any other reason, such as a
        // refused permission, is an error, because the caller's first save would otherwise replace
        // a file whose entries were not read.
        if (errno == ENOENT) return true;
        *error = path + ": " + std::strerror(errno);
        return false;
    }
    std::stringstream text;
    text << in.rdbuf();
    const std::string body = text.str();
    Json::Value root;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    // The order of the tests matters: indexing by key is meant for objects, so isObject() has to
    // pass before root[key] is looked at. A missing key gives a null value, which is not an array
    // and is refused as well.
    if (!reader->parse(body.data(), body.data() + body.size(), &root, &errors) || !root.isObject() ||
        !root[key].isArray()) {
        *error = path + " is not " + what;
        return false;
    }
    *list = root[key];
    return true;
}

// A whole file or the previous one: written beside it (mode 0600), then
// renamed over it. False with the failed step and its reason in `failed`.
bool replaceFileWhole(const std::string& path, const std::string& body, std::string* failed) {
    // The temporary file sits in the same folder because rename() replaces a file in one step only
    // within one file system. Its name is fixed, so two saves to one path must not overlap; the
    // callers here hold m_mutex while saving.
    const std::string temporary = path + ".new";
    failed->clear();
    // O_TRUNC lets a ".new" file left by an interrupted run be used again. The mode applies only
    // when the file is created.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) *failed = "cannot create " + temporary + ": " + std::strerror(errno);
    // write() may take fewer bytes than offered, so the loop goes on from where it stopped: with
    // 100 bytes and a first write of 60, the second offers the last 40. An interrupted call is
    // repeated, and an empty body skips the loop.
    for (size_t done = 0; failed->empty() && done < body.size();) {
        const ssize_t n = ::write(fd, body.data() + done, body.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A write of 0 bytes sets no errno, so EIO stands in for the reason; without this case the
        // loop would spin forever.
        if (n <= 0) *failed = "cannot write " + temporary + ": " + std::strerror(n < 0 ? errno : EIO);
        if (n > 0) done += static_cast<size_t>(n);
    }
    // A write error may show up only at close, so it is checked before the rename. close() stands
    // ahead of the failed->empty() test so that the descriptor is released after an earlier
    // failure too, whose message is then kept.
    if (fd >= 0 && ::close(fd) != 0 && failed->empty())
        *failed = "cannot write " + temporary + ": " + std::strerror(errno);
    if (failed->empty() && ::rename(temporary.c_str(), path.c_str()) != 0)
        *failed = "cannot replace " + path + ": " + std::strerror(errno);
    if (failed->empty()) return true;
    // After a failure the half-made file is removed and the one at `path` is left as it was. If
    // the open failed there is nothing of ours to remove.
    if (fd >= 0) ::unlink(temporary.c_str());
    return false;
}

// The text after the last '/' of a path ("user_info/is_vip/123" -> "123").
std::string lastSegment(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Reads a leading number and gives 0 for text without one or for a value beyond 64 bits: "103"
// gives 103, "abc" gives 0. Callers can't tell a real 0 from a failure, so 0 must not be used as
// an id.
int64_t toInt64(const std::string& text) {
    try {
        return std::stoll(text);
    } catch (const std::exception&) {
        return 0;
    }
}

// One catalogue entry with every field filled in. Only the ids, names and the texts and links made
// from them differ between games; the rest is the same for each, so a test can't tell games apart
// by score, label or time.
Json::Value gameItem(int id, const std::string& name) {
    Json::Value g(Json::objectValue);
    g["id"] = id;
    g["name"] = name;
    g["eng_name"] = "Game " + std::to_string(id);
    g["corner_mark"] = "";
    g["evaluation"] = "特别好评";
    // append() turns the still null member into an array, so no empty array has to be made first.
    g["game_labels"].append("动作");
    g["game_labels"].append("冒险");
    g["game_platform"] = "steam";
    g["game_str_id"] = "g" + std::to_string(id);
    g["gn_score"] = "9.1";
    g["is_vertical"] = 0;
    g["login_type"] = 1;
    g["main_image_url"] = "https://img.velaro.example/main/" + std::to_string(id) + ".jpg";
    g["mobile_image_url"] = "https://img.velaro.example/mobile/" + std::to_string(id) + ".jpg";
    g["mouse_type"] = 1;
    g["multiplayer_num"] = 1;
    g["online_time"] = Json::Int64(1700000000);
    g["operation_type"] = 0;
    g["publish_time"] = Json::Int64(1600000000);
    g["publisher"] = "Velaro Games";
    g["status"] = 1;
    g["support_low"] = 0;
    g["time_multiple"] = 1.0;
    g["trial_guide"] = "";
    g["type"] = 1;
    g["web_image_url"] = "https://img.velaro.example/web/" + std::to_string(id) + ".jpg";
    g["desc"] = name + "的简介";
    g["developer"] = "Velaro Studio";
    return g;
}

// The one source for the home page, game lists, search, details and hot searches. They keep this
// order, and the first entry is also the banner's game, so the table must not become empty.
const std::pair<int, const char*> kCatalogue[] = {
    {101, "星际远征"}, {102, "山海奇谭"}, {103, "极速狂飙"}, {104, "暗影传说"},
};

// Every user's list holds these two from the start.
const int kInstalledForEveryone[] = {101, 103};

}  // namespace

BusinessApi::BusinessApi(StandinServer& server, std::string prefix) : m_server(server), m_prefix(std::move(prefix)) {}

// A user with the same uid is replaced whole. Tokens and installs are held apart by uid, so they
// outlast the change.
void BusinessApi::addUser(const User& user) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_users[user.uid] = user;
}

// Only the digest is stored; the token itself, such as "tk-42-" and 32 hex digits, exists just in
// the returned string. Earlier tokens of the user stay valid, so several sign-ins can live side by
// side.
std::string BusinessApi::issueToken(int64_t uid) {
    const std::string token = "tk-" + std::to_string(uid) + "-" + randomHex(16);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_tokens[tokenDigest(token)] = uid;
    // The result is not looked at: when the file can't be written, the token still holds for this
    // run and the reason goes to stderr.
    saveTokensLocked();
    return token;
}

// Ends every sign-in of the user, not just the one whose token came with the request. It takes
// m_mutex itself, so it must be called without it.
void BusinessApi::revokeTokens(int64_t uid) {
    std::lock_guard<std::mutex> lock(m_mutex);
    bool changed = false;
    for (auto it = m_tokens.begin(); it != m_tokens.end();) {
        // Has to come before the erase, which makes `it` unusable. erase() returns the next entry,
        // so the loop has no step of its own.
        changed = changed || it->second == uid;
        it = it->second == uid ? m_tokens.erase(it) : std::next(it);
    }
    // The file is left alone when the user had no token.
    if (changed) saveTokensLocked();
}

// Reads the file first and touches the object only once it has been understood, so an unreadable
// file changes nothing. What it holds is added to the tokens already issued, and later changes are
// saved to the same path.
bool BusinessApi::keepTokensIn(const std::string& path, std::string* error) {
    auto fail = [&](const std::string& reason) {
        if (error) *error = reason;
        return false;
    };
    Json::Value entries;
    std::string unreadable;
    if (!readKeptList(path, "tokens", "a token file", &entries, &unreadable)) return fail(unreadable);
    std::map<std::string, int64_t> kept;
    for (const Json::Value& entry : entries) {
        // An entry of another shape is skipped; the others still hold.
        if (!entry.isObject() || !entry["sha256"].isString() || !entry["uid"].isInt64()) continue;
        const std::string digest = entry["sha256"].asString();
        // Only what tokenDigest() can produce is taken in: 64 lowercase hex digits. Other text
        // could never match a lookup but would be written back with each save.
        if (digest.size() != 64 || digest.find_first_not_of("0123456789abcdef") != std::string::npos) continue;
        kept[digest] = entry["uid"].asInt64();
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto& [digest, uid] : kept) m_tokens[digest] = uid;
    m_tokenFile = path;
    // Written at once: a folder that takes no file is found now, not at the
    // next start, which would find the sign-ins of this run gone.
    std::string unwritten;
    if (!saveTokensLocked(&unwritten)) {
        // With the path cleared, later saves do nothing and report success. The tokens merged
        // above stay valid in memory.
        m_tokenFile.clear();
        return fail(unwritten);
    }
    return true;
}

// The caller must hold m_mutex, since the whole table is walked and the path is read. Without a
// token file there is nothing to keep, which counts as success. `error` may be null; the reason
// also goes to stderr for the callers that pass none.
bool BusinessApi::saveTokensLocked(std::string* error) const {
    if (m_tokenFile.empty()) return true;
    Json::Value root(Json::objectValue);
    root["tokens"] = Json::Value(Json::arrayValue);
    for (const auto& [digest, uid] : m_tokens) {
        Json::Value entry(Json::objectValue);
        entry["sha256"] = digest;
        entry["uid"] = Json::Int64(uid);
        root["tokens"].append(entry);
    }
    std::string failed;
    if (replaceFileWhole(m_tokenFile, compact(root), &failed)) return true;
    std::fprintf(stderr, "standin: cannot keep the issued tokens: %s\n", failed.c_str());
    if (error) *error = failed;
    return false;
}

// Works as keepTokensIn() does: read, check, merge under the lock, then save at once. A user's
// kept games are added to those already installed rather than replacing them.
bool BusinessApi::keepInstallsIn(const std::string& path, std::string* error) {
    auto fail = [&](const std::string& reason) {
        if (error) *error = reason;
        return false;
    };
    Json::Value entries;
    std::string unreadable;
    if (!readKeptList(path, "installs", "an install file", &entries, &unreadable)) return fail(unreadable);
    std::map<int64_t, std::set<int>> kept;
    for (const Json::Value& entry : entries) {
        // An entry of another shape is skipped; the others still hold.
        if (!entry.isObject() || !entry["uid"].isInt64() || !entry["gids"].isArray()) continue;
        for (const Json::Value& gid : entry["gids"])
            if (gid.isInt() && gid.asInt() > 0) kept[entry["uid"].asInt64()].insert(gid.asInt());
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto& [uid, games] : kept) m_installed[uid].insert(games.begin(), games.end());
    m_installFile = path;
    // Written at once, as the tokens are: a folder that takes no file stops
    // the start instead of losing this run's installs.
    std::string unwritten;
    if (!saveInstallsLocked(&unwritten)) {
        m_installFile.clear();
        return fail(unwritten);
    }
    return true;
}

// The caller must hold m_mutex. Only games from install requests or the file are written; the two
// that everyone has are added in installedGames(), so changing them needs no change to kept files.
bool BusinessApi::saveInstallsLocked(std::string* error) const {
    if (m_installFile.empty()) return true;
    Json::Value root(Json::objectValue);
    root["installs"] = Json::Value(Json::arrayValue);
    for (const auto& [uid, games] : m_installed) {
        Json::Value entry(Json::objectValue);
        entry["uid"] = Json::Int64(uid);
        entry["gids"] = Json::Value(Json::arrayValue);
        for (int gid : games) entry["gids"].append(gid);
        root["installs"].append(entry);
    }
    std::string failed;
    if (replaceFileWhole(m_installFile, compact(root), &failed)) return true;
    std::fprintf(stderr, "standin: cannot keep the installed games: %s\n", failed.c_str());
    if (error) *error = failed;
    return false;
}

// The set joins both sources without repeats and in rising order: a user who installed 102 and 101
// gets 101, 102, 103. A user who is not known gets the common games alone. It takes m_mutex
// itself, so handlers call it without the lock.
std::vector<int> BusinessApi::installedGames(int64_t uid) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::set<int> games(std::begin(kInstalledForEveryone), std::end(kInstalledForEveryone));
    const auto it = m_installed.find(uid);
    if (it != m_installed.end()) games.insert(it->second.begin(), it->second.end());
    return std::vector<int>(games.begin(), games.end());
}

bool BusinessApi::isValidToken(const std::string& token, int64_t* uid) const {
    // The table is keyed by digest, so the token has to be hashed before the lookup. This needs no
    // shared state and is done ahead of the lock.
    const std::string digest = tokenDigest(token);
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_tokens.find(digest);
    if (it == m_tokens.end()) {
        return false;
    }
    // `uid` may be null when the caller only needs to know that the token holds. It is left
    // untouched when the token is not found, so callers start it at 0.
    if (uid != nullptr) {
        *uid = it->second;
    }
    return true;
}

// Takes m_mutex through isValidToken(), so a handler must call it before locking; doing it the
// other way round would block the handler on itself.
bool BusinessApi::authorised(const RecordedRequest& request, int64_t* uid) const {
    return isValidToken(request.header("X-Auth-Token"), uid);
}

void BusinessApi::setProxyList(std::vector<Proxy> proxies) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_proxies = std::move(proxies);
}

void BusinessApi::setProxyListShape(ProxyListShape shape) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_proxyShape = shape;
}

Reply BusinessApi::proxyListReply() const {
    std::vector<Proxy> proxies;
    ProxyListShape shape;
    {
        // List and shape are copied under one lock so that they belong together, and the reply is
        // built after it is released.
        std::lock_guard<std::mutex> lock(m_mutex);
        proxies = m_proxies;
        shape = m_proxyShape;
    }
    return listReply(proxies, shape, std::nullopt);
}

// The list and its flag are set together, so a reply can't pair a new list with an old flag. The
// shape is kept apart and stays as it was.
void BusinessApi::setBestProxyList(std::vector<Proxy> proxies, bool isOptimal) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bestProxies = std::move(proxies);
    m_bestOptimal = isOptimal;
}

void BusinessApi::setBestProxyListShape(ProxyListShape shape) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bestShape = shape;
}

Reply BusinessApi::bestProxyListReply() const {
    std::vector<Proxy> proxies;
    ProxyListShape shape;
    bool optimal = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        proxies = m_bestProxies;
        shape = m_bestShape;
        optimal = m_bestOptimal;
    }
    return listReply(proxies, shape, optimal);
}

// Builds the answer for both proxy lists. The failing shapes return at once; Empty and Ok go on to
// the normal document, Empty with its list cleared. The list arrives by value, so clearing it
// leaves the stored one whole for a later change of shape.
Reply BusinessApi::listReply(std::vector<Proxy> proxies, ProxyListShape shape, std::optional<bool> isOptimal) {
    switch (shape) {
        case ProxyListShape::HttpError: return Reply::json(R"({"errcode":500,"errmsg":"internal"})", 500);
        case ProxyListShape::NotJson: return Reply::text("<html>bad gateway</html>", 200, "text/html");
        // These two shapes fail in opposite ways: this one has errcode 0 but a message, the next
        // one an error code and no message. A client that looks at only one of the fields misses
        // one of them.
        case ProxyListShape::ErrMsg: return error(0, "proxy list unavailable");
        case ProxyListShape::ErrCode: return error(5003, "");
        case ProxyListShape::NeverAnswers: return Reply::stall(std::chrono::hours(1));
        case ProxyListShape::Empty: proxies.clear(); break;
        case ProxyListShape::Ok: break;
    }
    Json::Value root = okHead();
    Json::Value& data = root["data"];
    // Set as an array up front so that an empty list is sent as [] and not as null.
    data = Json::Value(Json::arrayValue);
    for (const auto& p : proxies) {
        Json::Value entry(Json::objectValue);
        entry["ip"] = p.ip;
        entry["port"] = p.port;
        data.append(entry);
    }
    // Only the best-proxy route passes a value, so the key is absent from the plain list rather
    // than false.
    if (isOptimal) root["is_optimal"] = *isOptimal;
    return ok(root);
}

void BusinessApi::setAnswerShape(const std::string& route, AnswerShape shape) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_shapes[route] = shape;
}

// Only Normal and Slow use `normal`; the other shapes ignore it, which lets shapedRoute() pass an
// empty reply for them.
Reply BusinessApi::shapedReply(AnswerShape shape, Reply normal) {
    switch (shape) {
        case AnswerShape::Normal: return normal;
        case AnswerShape::ErrcodeWithMessage: return error(4001, "服务繁忙");
        case AnswerShape::ErrcodeNoMessage: return error(4002, "");
        case AnswerShape::Http500Html:
            return Reply::text("<html><head><title>500</title></head><body>Internal Server Error</body></html>", 500,
                               "text/html");
        case AnswerShape::NotJson: return Reply::text("service unavailable", 200, "text/plain");
        // Slow still carries the real answer, behind a delay of kSlowAnswer, while NoAnswer is
        // given none to send.
        case AnswerShape::Slow: return Reply::stall(kSlowAnswer, std::move(normal));
        case AnswerShape::NoAnswer: return Reply::stall(std::chrono::hours(1));
        case AnswerShape::Unauthorised: return unauthorised();
    }
    return normal;
}

void BusinessApi::shapedRoute(const char* method, const std::string& name, const std::string& pattern,
                              Handler handler) {
    route(method, pattern, [this, name, handler = std::move(handler)](const RecordedRequest& r) {
        // The shape is looked up at each request, so a test can change it after the routes are
        // registered. The lock ends before the handler runs, because handlers take m_mutex
        // themselves.
        AnswerShape shape = AnswerShape::Normal;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            auto it = m_shapes.find(name);
            if (it != m_shapes.end()) shape = it->second;
        }
        // The normal answer is made only when it is sent: it may issue a token.
        if (shape != AnswerShape::Normal && shape != AnswerShape::Slow) return shapedReply(shape, Reply());
        return shapedReply(shape, handler(r));
    });
}

// Joins prefix and path as they are, so the prefix has to bring its own "/" at the end. Routes
// registered here directly, such as auth/logout, take no notice of setAnswerShape().
void BusinessApi::route(const char* method, const std::string& path, Handler handler) {
    m_server.on(method, m_prefix + path, std::move(handler));
}

// Serves both sign-in routes, which differ only in the body field, the user field it is compared
// with and the error code. A missing or non-string secret is read as empty and ends as a wrong
// one, not as a bad request.
Reply BusinessApi::signIn(const RecordedRequest& request, bool withPassword) {
    Json::Value body;
    Json::Reader reader;
    if (!reader.parse(request.body, body) || !body.isObject() || !body["mobile_phone"].isString()) {
        return error(1001, "参数错误");
    }
    const std::string phone = body["mobile_phone"].asString();
    const char* secretKey = withPassword ? "password" : "sms_code";
    const std::string secret = body[secretKey].isString() ? body[secretKey].asString() : std::string();
    int64_t uid = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const auto& [id, user] : m_users) {
            // The last test keeps a user without a password or code from being matched by a
            // request that leaves it out.
            if (user.phone == phone && (withPassword ? user.password : user.smsCode) == secret && !secret.empty()) {
                uid = id;
                break;
            }
        }
    }
    // 0 stands for "no match", so a user registered with uid 0 can't sign in.
    if (uid == 0) {
        return withPassword ? error(1003, "账号或密码错误") : error(1002, "验证码错误");
    }
    Json::Value root = okHead();
    root["uid"] = Json::Int64(uid);
    // issueToken() takes m_mutex, which is why the search above holds it in a block of its own.
    root["token"] = issueToken(uid);
    return ok(root);
}

// Registers the routes and resets the answer shapes, the feedback script and the uploads, so
// scripts for those must be set after this call. Users, tokens, installs, proxy lists and save
// states are kept. The handlers hold `this`, so the object has to live as long as the server may
// call them.
void BusinessApi::install() {
    {
        // A fresh install answers normally everywhere.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_shapes.clear();
        m_feedback = FeedbackScript();
        m_putStatusByName.clear();
        m_uploads.clear();
        m_uploadOrder.clear();
    }
    // Sign-in and account.
    shapedRoute("POST", "auth/login", "auth/login", [this](const RecordedRequest& r) { return signIn(r, false); });
    shapedRoute("POST", "auth/login_password", "auth/login_password", [this](const RecordedRequest& r) { return signIn(r, true); });
    shapedRoute("GET", "auth/smscode2", "auth/smscode2/*", [](const RecordedRequest& r) {
        // Looks only for a ts and for a signature of 64 characters; the signature is not computed
        // or compared.
        if (r.param("ts").empty() || r.param("signature").size() != 64) {
            return error(1004, "签名错误");
        }
        return ok(okHead());
    });
    shapedRoute("POST", "auth/set_password", "auth/set_password", [](const RecordedRequest&) { return ok(okHead()); });
    route("POST", "auth/logout", [this](const RecordedRequest& r) {
        int64_t uid = 0;
        if (!authorised(r, &uid)) {
            return unauthorised();
        }
        revokeTokens(uid);
        return ok(okHead());
    });
    route("GET", "user_info/is_vip/*", [this](const RecordedRequest& r) {
        int64_t uid = 0;
        // The uid in the path has to be the token's own. authorised() stands first because it
        // fills in the uid that is compared.
        if (!authorised(r, &uid) || uid != toInt64(lastSegment(r.path))) {
            return unauthorised();
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        // Indexing adds a blank user when the uid has a token but was not added, as can happen
        // with a token read from the file; the answer is then a default user's.
        const User& user = m_users[uid];
        Json::Value root = okHead();
        root["is_vip"] = user.isVip;
        root["vip_expire_time"] = Json::Int64(user.vipExpireTime);
        return ok(root);
    });
    shapedRoute("GET", "user_info/query_simple_info", "user_info/query_simple_info/*", [this](const RecordedRequest& r) {
        int64_t uid = 0;
        if (!authorised(r, &uid)) {
            return unauthorised();
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        const std::string phone = m_users[uid].phone;
        Json::Value root = okHead();
        // Keeps the first three digits and those from the eighth on: "13800138000" becomes
        // "138****8000". A number shorter than seven characters is sent as it is, since substr(7)
        // would throw on it.
        root["data"]["phone_number"] = phone.size() >= 7 ? phone.substr(0, 3) + "****" + phone.substr(7) : phone;
        root["data"]["real_phone_number"] = phone;
        root["data"]["name"] = "";
        root["data"]["wx_openid"] = "";
        return ok(root);
    });
    route("GET", "user_info/game_time_v2/*", [this](const RecordedRequest& r) {
        if (!authorised(r, nullptr)) {
            return unauthorised();
        }
        Json::Value root = okHead();
        root["is_all_day_only"] = 0;
        root["all_day_sec"] = Json::Int64(7200);
        root["total_time_sec"] = Json::Int64(10800);
        root["free_sec"] = Json::Int64(1800);
        root["pay_sec"] = Json::Int64(3600);
        root["time_package_expire_ts"] = Json::Int64(1893456000);
        return ok(root);
    });
    shapedRoute("GET", "auth/realname_info", "auth/realname_info/*", [this](const RecordedRequest& r) {
        if (!authorised(r, nullptr)) {
            return unauthorised();
        }
        Json::Value root = okHead();
        root["id"] = "1101**********1234";
        root["name"] = "张*";
        return ok(root);
    });
    shapedRoute("POST", "auth/realname", "auth/realname/*", [this](const RecordedRequest& r) {
        if (!authorised(r, nullptr)) {
            return unauthorised();
        }
        Json::Value body;
        Json::Reader reader;
        // A missing identity reads as an empty string and is refused by the same length test. The
        // length is counted in bytes.
        if (!reader.parse(r.body, body) || !body.isObject() || body["identity"].asString().size() != 18) {
            return error(2001, "身份证号格式错误");
        }
        return ok(okHead());
    });

    route("GET", "configs/proxy_list", [this](const RecordedRequest&) { return proxyListReply(); });
    route("GET", "configs/best_proxy_list", [this](const RecordedRequest&) { return bestProxyListReply(); });

    // Catalogue.
    route("GET", "configs/android_features", [](const RecordedRequest&) {
        Json::Value root = okHead();
        Json::Value& c = root["configs"];
        c["cloud_cpu"] = "Intel Xeon 8核";
        c["cloud_gpu"] = "RTX 3060";
        c["cloud_memory"] = "16GB";
        c["cloud_operation"] = "Windows 10";
        c["free_time_desc"] = "每日免费30分钟";
        c["game_source"] = "steam";
        c["hardward_decode"] = 1;
        c["ios_app_version"] = "1.0.0";
        c["ios_force_soft"] = 0;
        c["ios_open_sdk_log"] = 0;
        c["ios_show_view"] = 1;
        c["key"] = "cfg";
        c["qq"] = "123456";
        c["wegame_tip"] = "";
        return ok(root);
    });
    route("GET", "home/list/*", [](const RecordedRequest& r) {
        Json::Value root = okHead();
        Json::Value& data = root["data"];
        data["activity"]["desc"] = "新春活动";
        data["activity"]["img_url"] = "https://img.velaro.example/act.jpg";
        data["activity"]["open_url"] = "https://www.velaro.example/act";
        Json::Value banner(Json::objectValue);
        banner["action"] = "game";
        banner["banner_type"] = 1;
        banner["banner_types"] = 1;
        banner["desc"] = "推荐";
        banner["game_id"] = kCatalogue[0].first;
        banner["game_name"] = kCatalogue[0].second;
        banner["img_url"] = "https://img.velaro.example/banner/1.jpg";
        data["banner"].append(banner);
        Json::Value content(Json::objectValue);
        content["layout_type"] = 1;
        // The last part of the path picks only the title; the games and the banner are the same
        // for each list.
        content["title"] = lastSegment(r.path) == "1" ? "云电脑推荐" : "热门游戏";
        for (const auto& [id, name] : kCatalogue) {
            content["list"].append(gameItem(id, name));
        }
        data["content"].append(content);
        return ok(root);
    });
    // Shared by two routes: games/my_games puts a token check in front of it, while the category
    // list is open. The category is echoed, as 0 when it can't be read as a number, and does not
    // filter the games.
    auto gameList = [](const RecordedRequest& r) {
        Json::Value root = okHead();
        root["game_list"] = Json::Value(Json::arrayValue);
        for (const auto& [id, name] : kCatalogue) {
            root["game_list"].append(gameItem(id, name));
        }
        root["has_more"] = 0;
        root["category_id"] = static_cast<int>(toInt64(r.param("category_id")));
        return ok(root);
    };
    route("GET", "games/my_games", [this, gameList](const RecordedRequest& r) {
        return authorised(r, nullptr) ? gameList(r) : unauthorised();
    });
    route("GET", "games/category/list_v2", gameList);
    route("GET", "games/category", [](const RecordedRequest&) {
        Json::Value root = okHead();
        const std::pair<int, const char*> categories[] = {{1, "动作"}, {2, "角色扮演"}, {3, "竞速"}};
        for (const auto& [id, name] : categories) {
            Json::Value c(Json::objectValue);
            c["id"] = id;
            c["name"] = name;
            root["categorys"].append(c);
        }
        return ok(root);
    });
    route("POST", "games/search", [](const RecordedRequest& r) {
        Json::Value body;
        Json::Reader reader;
        reader.parse(r.body, body);
        // A body that is not an object gives an empty keyword, and an empty keyword finds nothing
        // rather than everything. The match is on a part of the name: "山海" finds game 102.
        const std::string keyword = body.isObject() ? body["keyword"].asString() : std::string();
        Json::Value root = okHead();
        root["game_list"] = Json::Value(Json::arrayValue);
        for (const auto& [id, name] : kCatalogue) {
            if (!keyword.empty() && std::string(name).find(keyword) != std::string::npos) {
                root["game_list"].append(gameItem(id, name));
            }
        }
        return ok(root);
    });
    route("GET", "games/detail", [](const RecordedRequest& r) {
        // An unreadable id becomes 0, which is not in the catalogue, so it ends in error 3001 like
        // an unknown game.
        const int id = static_cast<int>(toInt64(r.param("game_id")));
        for (const auto& [gameId, name] : kCatalogue) {
            if (gameId == id) {
                Json::Value root = okHead();
                Json::Value item = gameItem(gameId, name);
                item["summary"] = std::string(name) + "：一段冒险。";
                Json::Value preview(Json::objectValue);
                preview["pic_url"] = "https://img.velaro.example/preview/" + std::to_string(gameId) + ".jpg";
                preview["video_url"] = "";
                item["game_preview_info"].append(preview);
                root["data"] = item;
                return ok(root);
            }
        }
        return error(3001, "游戏不存在");
    });
    route("GET", "games/hot_search_list", [](const RecordedRequest&) {
        Json::Value root = okHead();
        for (const auto& [id, name] : kCatalogue) {
            Json::Value h(Json::objectValue);
            h["game_id"] = id;
            h["name"] = name;
            root["data"].append(h);
        }
        return ok(root);
    });
    route("GET", "games/my_game_ids", [this](const RecordedRequest& r) {
        int64_t uid = 0;
        if (!authorised(r, &uid)) {
            return unauthorised();
        }
        Json::Value root = okHead();
        for (int gid : installedGames(uid)) {
            Json::Value e(Json::objectValue);
            e["gid"] = gid;
            root["data"].append(e);
        }
        return ok(root);
    });
    // An install stays the user's: the list answers it from now on (and in
    // later runs, with a data folder), so a user signed in again does not
    // install the game again.
    route("GET", "games/install_game/*", [this](const RecordedRequest& r) {
        int64_t uid = 0;
        if (!authorised(r, &uid)) return unauthorised();
        const int64_t gid = toInt64(lastSegment(r.path));
        std::lock_guard<std::mutex> lock(m_mutex);
        // Each authorised request is recorded, repeats and unusable ids included, so
        // installRequests() shows what the client sent and not what was installed.
        m_installRequests.push_back(gid);
        // The range is checked before the cast to int: 3000000000 is above 2147483647, so it is
        // recorded but not installed. insert() tells whether the game is new for this user, and a
        // repeat does not rewrite the file. The answer is a success in each of these cases.
        if (gid > 0 && gid <= std::numeric_limits<int>::max() &&
            m_installed[uid].insert(static_cast<int>(gid)).second) {
            saveInstallsLocked();
        }
        return ok(okHead());
    });

    // Saves and holds.
    route("GET", "playgame/get_archive_list/*", [this](const RecordedRequest& r) {
        if (!authorised(r, nullptr)) {
            return unauthorised();
        }
        return Reply::json(archiveListDocument(toInt64(lastSegment(r.path))));
    });
    route("GET", "playgame/query_game_save/*", [this](const RecordedRequest& r) {
        if (!authorised(r, nullptr)) {
            return unauthorised();
        }
        SaveState state;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Walks through the scripted states and stays on the last: with two states, the third
            // query gets the second one again. size() - 1 would wrap round on an empty list, which
            // is why setSaveStates() puts one state in its place.
            state = m_saveStates[std::min(m_saveQueries, m_saveStates.size() - 1)];
            ++m_saveQueries;
        }
        return Reply::json(saveStateDocument(state));
    });
    shapedRoute("POST", "playgame/hold_game", "playgame/hold_game", [this](const RecordedRequest& r) {
        int64_t uid = 0;
        if (!authorised(r, &uid)) return unauthorised();
        Json::Value body;
        Json::Reader reader;
        // A body that can't be read is still answered with success; only the listener is not
        // called. Missing fields reach it as game 0, an empty room and a hold switched off.
        if (reader.parse(r.body, body) && body.isObject()) {
            HoldListener listener;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                // The listener is copied under the lock and called after it is released, so it may
                // call methods of this object without blocking on m_mutex.
                listener = m_holdListener;
            }
            if (listener)
                listener(uid, body.get("game_id", 0).asInt(), body.get("room_id", "").asString(),
                         body.get("enable", 0).asInt() != 0);
        }
        return ok(okHead());
    });
    shapedRoute("GET", "playgame/query/hold_game_info", "playgame/query/hold_game_info/*",
                [this](const RecordedRequest& r) {
        if (!authorised(r, nullptr)) {
            return unauthorised();
        }
        Json::Value root = okHead();
        std::lock_guard<std::mutex> lock(m_mutex);
        root["is_hold"] = m_holdInfoHeld ? 1 : 0;
        root["hold_second"] = 3600;
        // The service reports the times inside "data"; the time left is
        // end_ts - current_ts.
        Json::Value data(Json::objectValue);
        data["enable"] = m_holdInfoHeld ? 1 : 0;
        data["start_ts"] = Json::Int64(1700000000);
        data["current_ts"] = Json::Int64(1700001800);
        // The times are fixed and only the end moves: 600 seconds remaining give 1700002400, while
        // the hold began 1800 seconds before current_ts.
        data["end_ts"] = Json::Int64(1700001800 + m_holdInfoRemaining);
        root["data"] = data;
        return ok(root);
    });

    // Feedback and invitations.
    route("GET", "feedback/query_type", [](const RecordedRequest&) {
        Json::Value root = okHead();
        const std::pair<int, const char*> types[] = {{1, "游戏卡顿"}, {2, "无法启动"}, {3, "其他"}};
        for (const auto& [id, name] : types) {
            Json::Value t(Json::objectValue);
            t["id"] = id;
            t["fb_type"] = name;
            root["data"].append(t);
        }
        return ok(root);
    });
    shapedRoute("POST", "feedback/report", "feedback/report", [this](const RecordedRequest&) {
        std::lock_guard<std::mutex> lock(m_mutex);
        // A scripted errcode other than 0 turns the report into that error; 0 means success, and
        // the scripted message is then not sent.
        if (m_feedback.reportErrcode != 0) return error(m_feedback.reportErrcode, m_feedback.reportErrmsg);
        return ok(okHead());
    });
    shapedRoute("POST", "feedback/gen_upload_urls", "feedback/gen_upload_urls", [this](const RecordedRequest& r) {
        Json::Value body;
        Json::Reader reader;
        if (!reader.parse(r.body, body) || !body.isObject() || !body["files"].isArray()) {
            return error(1001, "参数错误");
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        Json::Value root = okHead();
        root["data"] = Json::Value(Json::arrayValue);
        // Adds one file's upload entry to the answer. The key and the default link are built from
        // the name, and the PUT route below finds the file again by that name.
        auto entry = [&](const std::string& name, const std::string& putUrl) {
            Json::Value u(Json::objectValue);
            u["origin_file"] = name;
            u["file_key"] = "feedback/" + name;
            u["put_url"] = putUrl;
            root["data"].append(u);
        };
        const Json::Value& files = body["files"];
        for (Json::ArrayIndex i = 0; i < files.size(); ++i) {
            const std::string name = files[i].isString() ? files[i].asString() : std::string();
            auto status = m_feedback.putStatus.find(i);
            // The script speaks of files by their place in the request, but a PUT carries only a
            // name, so the status is noted here by name. This comes before the omission test, so a
            // file left out of the answer has its status noted too. Of two files with the same
            // name, the later one's status counts.
            m_putStatusByName[name] = status == m_feedback.putStatus.end() ? 200 : status->second;
            if (m_feedback.omitted.count(i) != 0) continue;
            auto over = m_feedback.putUrlOverride.find(i);
            entry(name, over != m_feedback.putUrlOverride.end()
                            ? over->second
                            : m_server.url("/oss/feedback/" + name + "?Expires=1893456000&Signature=c2lnbmVk"));
        }
        // Entries for files the client did not ask about. No status is noted for them here, so a
        // PUT to such a name is answered 200 unless the name also has one from a request.
        for (const std::string& name : m_feedback.added) {
            entry(name, m_server.url("/oss/feedback/" + name + "?Signature=added"));
        }
        return ok(root);
    });
    // The storage's PUT target: keeps each body under the name in its path.
    m_server.on("PUT", "/oss/feedback/*", [this](const RecordedRequest& r) {
        const std::string name = lastSegment(r.path);
        std::lock_guard<std::mutex> lock(m_mutex);
        auto status = m_putStatusByName.find(name);
        const int code = status == m_putStatusByName.end() ? 200 : status->second;
        // A refused upload leaves no trace in either list, so uploadedFiles() and uploadOrder()
        // show only bodies that were accepted.
        if (code != 200) {
            return Reply::text("<Error><Code>AccessDenied</Code></Error>", code, "application/xml");
        }
        m_uploads[name] = r.body;
        // A second upload under the same name replaces the body but is listed again here, so the
        // order can be longer than the map.
        m_uploadOrder.push_back(name);
        return Reply::text("");
    });
    // The client's base URL ends in "/" and this path begins with one.
    route("GET", "/invite/be_invited/*", [](const RecordedRequest& r) {
        if (lastSegment(r.path) != "VL2024") {
            return error(4001, "邀请码无效");
        }
        Json::Value root = okHead();
        root["reward_seconds"] = 3600;
        root["expire_time"] = 1893456000;
        return ok(root);
    });
}

void BusinessApi::setHoldListener(HoldListener listener) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_holdListener = std::move(listener);
}

// Sets what the next hold query reports. It does not follow the hold_game requests, which go only
// to the listener.
void BusinessApi::setHoldInfo(bool held, int remainingSeconds) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_holdInfoHeld = held;
    m_holdInfoRemaining = remainingSeconds;
}

// Statuses already noted by name stay in force: the new script's putStatus takes effect with the
// next gen_upload_urls request.
void BusinessApi::setFeedbackScript(FeedbackScript script) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_feedback = std::move(script);
}

std::map<std::string, std::string> BusinessApi::uploadedFiles() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_uploads;
}

std::vector<std::string> BusinessApi::uploadOrder() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_uploadOrder;
}

// Also forgets the noted statuses, so a PUT to a link handed out earlier is answered 200 from now
// on.
void BusinessApi::clearUploads() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_uploads.clear();
    m_uploadOrder.clear();
    m_putStatusByName.clear();
}

void BusinessApi::setSaveStates(std::vector<SaveState> states) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // An empty list becomes one default state, because the query handler needs at least one to
    // pick from.
    m_saveStates = states.empty() ? std::vector<SaveState>{SaveState{}} : std::move(states);
    // Starts the walk at the first state, however many queries came before.
    m_saveQueries = 0;
}

std::string BusinessApi::saveStateDocument(const SaveState& state) {
    Json::Value root = okHead();
    // Gives a success whose errmsg is "ok" instead of empty, so a client that takes any message
    // for a failure would go wrong here.
    if (state.okMessage) root["errmsg"] = "ok";
    root["upload"] = state.upload;
    root["archive_enable"] = state.archiveEnable;
    return compact(root);
}

std::vector<int64_t> BusinessApi::installRequests() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_installRequests;
}

void BusinessApi::clearInstallRequests() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_installRequests.clear();
}

// Lists two saves, the newest first. For game 101 the keys are "game_save_101_2" and
// "game_save_101_1"; the ids and times are the same for every game, so only the key tells which
// game was asked for.
std::string BusinessApi::archiveListDocument(int64_t gameId) {
    Json::Value root = okHead();
    // The service's archive ids have passed 2^31: the newest one is above it.
    const struct {
        int64_t id;
        int64_t time;
        int serial;
    } entries[] = {{3000000000LL, 1700005678, 2}, {9001, 1700001234, 1}};
    for (const auto& e : entries) {
        Json::Value a(Json::objectValue);
        a["archive_key"] = "game_save_" + std::to_string(gameId) + "_" + std::to_string(e.serial);
        a["id"] = Json::Int64(e.id);
        a["archive_time"] = Json::Int64(e.time);
        root["archive_list"].append(a);
    }
    return compact(root);
}

}  // namespace standin

/*
 * Decides which account this process runs as and keeps each account's files in a profile folder of
 * its own. Start-up runs through initFromArgs: it moves old single-account data into profiles,
 * brings the account list in line with the token files on disk, then picks a uid and takes its
 * lock, so that two processes do not share an account. Uid 0 stands for the guest, who has no
 * lock. The current uid is an atomic; the held lock and the observer each have a mutex. The
 * account list lives only in its file and is read and rewritten for each change.
 */
#include "common/instance_context.h"

#include <glog/logging.h>
#include <json/json.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "common/json_file.h"
#include "common/utils.h"
#include "platform/atomic_file.h"
#include "platform/named_lock.h"

namespace fs = std::filesystem;

namespace instance_context {

namespace {

// Seconds between 1601-01-01 (FILETIME epoch) and 1970-01-01 (Unix epoch).
constexpr int64_t kFileTimeUnixOffsetSeconds = 11644473600LL;
constexpr int64_t kFileTimeTicksPerSecond = 10000000LL;  // 100 ns ticks

std::atomic<int64_t> g_currentUid{0};
// Told of each change of g_currentUid; guarded by g_observerMutex.
std::mutex g_observerMutex;
std::function<void(int64_t)> g_uidObserver;

// The held per-uid lock and its uid, guarded by g_lockMutex.
std::mutex g_lockMutex;
vlplatform::NamedLock g_lock;
int64_t g_lockedUid = 0;

std::string dataDir() { return utils::getAppDataDir(); }

const char* flag(bool value) { return value ? "1" : "0"; }

bool isDirectory(const std::string& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

// Creates one folder level with the given mode; an existing folder is fine.
bool makeDir(const std::string& path, mode_t mode) {
    // Trying first and looking afterwards copes with another process creating the same folder in
    // between. A plain file of that name is still a failure.
    if (::mkdir(path.c_str(), mode) == 0) return true;
    return errno == EEXIST && isDirectory(path);
}

// Profile data is private to the user: the folders below the data folder are
// created 0700, whatever the umask allows beyond that.
bool makePrivateDirs(const std::string& path) {
    if (isDirectory(path)) return true;
    std::string base = dataDir();
    utils::createDirectories(base);
    // The '/' test keeps a sibling with the same beginning out: with the base "/d/app", the path
    // "/d/application/x" passes the prefix comparison but has 'l' at index 6.
    if (path.compare(0, base.size(), base) != 0 || path.size() <= base.size() || path[base.size()] != '/') {
        // Not below the data folder: nothing of ours to make private.
        return utils::createDirectories(path);
    }
    std::string current = base;
    std::stringstream rest(path.substr(base.size() + 1));
    std::string part;
    // Builds the path level by level, since mkdir makes only one: "profiles/7" creates
    // "<base>/profiles", then "<base>/profiles/7". Folders that exist already keep their mode.
    while (std::getline(rest, part, '/')) {
        if (part.empty()) continue;
        current += "/" + part;
        if (!makeDir(current, 0700)) return false;
    }
    return true;
}

// Files holding tokens and settings are readable by their owner only. This is
// also what "hidden" amounts to for a token file on this system.
void makePrivateFile(const std::string& path) { ::chmod(path.c_str(), 0600); }

// Shifts the epoch first, then changes to 100 ns ticks. One second and 500 ns after the Unix epoch
// gives (1 + 11644473600) * 10000000 + 5 = 116444736010000005.
int64_t toFileTime(const struct timespec& ts) {
    return (static_cast<int64_t>(ts.tv_sec) + kFileTimeUnixOffsetSeconds) * kFileTimeTicksPerSecond +
           static_cast<int64_t>(ts.tv_nsec) / 100;
}

// Last-write time as FILETIME; now when it cannot be read; 0 when missing.
int64_t tokenFileTime(const std::string& path) {
    if (!utils::fileExists(path)) return 0;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return nowFileTime();
    return toFileTime(st.st_mtim);
}

// Copies source to destination unless the destination exists already.
bool copyUnlessPresent(const std::string& source, const std::string& destination) {
    if (!utils::fileExists(source)) return false;
    if (utils::fileExists(destination)) return true;
    if (!makePrivateDirs(fs::path(destination).parent_path().string())) return false;
    std::error_code ec;
    if (!fs::copy_file(source, destination, fs::copy_options::none, ec)) {
        LOG(WARNING) << "copy " << source << " -> " << destination << " failed: " << ec.message();
        return false;
    }
    makePrivateFile(destination);
    return true;
}

// uid named by the legacy token file; 0 when there is none.
int64_t legacyTokenUid() {
    std::ifstream in(getLegacyTokenPath(), std::ios::binary);
    if (!in) return 0;
    std::string text;
    std::string line;
    while (std::getline(in, line)) text += line;  // lines joined without separators
    Json::Value root;
    if (!utils::parseJsonText(text, root)) return 0;
    // The uid has to be a JSON integer; one written as a string counts as no uid.
    if (!root.isObject() || !root.isMember("uid") || !root["uid"].isInt64()) return 0;
    int64_t uid = root["uid"].asInt64();
    return uid > 0 ? uid : 0;
}

// Only moves last_modified forward, so a token file older than the list's entry changes nothing,
// and last_login of a known account is left alone. A new account gets `time` for both.
void mergeAccount(std::vector<AccountEntry>& accounts, int64_t uid, int64_t time) {
    for (AccountEntry& entry : accounts) {
        if (entry.uid == uid) {
            entry.last_modified = std::max(entry.last_modified, time);
            return;
        }
    }
    accounts.push_back({uid, time, time});
}

// A missing member reads as null, which is no integer, and so gives 0. `object` must be a JSON
// object, which loadAccounts checks before calling.
int64_t readInt64Member(const Json::Value& object, const char* name) {
    const Json::Value& value = object[name];
    return value.isInt64() ? value.asInt64() : 0;
}

}  // namespace

int64_t currentUid() { return g_currentUid.load(std::memory_order_acquire); }

void setCurrentUid(int64_t uid) {
    // The exchange hands back the previous value in the same step, so setting the same uid again
    // does not notify the observer.
    const int64_t before = g_currentUid.exchange(uid, std::memory_order_acq_rel);
    if (before == uid) return;
    std::function<void(int64_t)> observer;
    {
        std::lock_guard<std::mutex> lock(g_observerMutex);
        // Copied under the mutex but called after it is released, so an observer may itself call
        // setCurrentUid or setCurrentUidObserver without a deadlock.
        observer = g_uidObserver;
    }
    if (observer) observer(uid);
}

void setCurrentUidObserver(std::function<void(int64_t)> observer) {
    std::lock_guard<std::mutex> lock(g_observerMutex);
    g_uidObserver = std::move(observer);
}

// Zero and negative uids all share the "guest" folder. The path is only put together here;
// createProfileDir makes the folder.
std::string getProfileDir(int64_t uid) {
    return dataDir() + "/profiles/" + (uid > 0 ? std::to_string(uid) : std::string("guest"));
}

bool createProfileDir(int64_t uid) { return makePrivateDirs(getProfileDir(uid)); }

std::string getAccountsPath() { return dataDir() + "/accounts.json"; }

std::string getLegacyTokenPath() { return dataDir() + "/token"; }

std::string getLegacyConfigPath() { return dataDir() + "/config.json"; }

// Taking the lock and asking whether it is held must both use this path, or processes would not
// see each other's locks.
std::string getUidLockPath(int64_t uid) {
    return vlplatform::NamedLock::pathFor(dataDir(), "Global\\VLGame_Instance_Uid_" + std::to_string(uid));
}

// Reads leading digits and ignores what follows: "42abc" gives 42. Text without a number and
// values beyond 64 bits give 0. Negative values come through, so callers test for uid <= 0.
int64_t parseUid(const std::string& text) {
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    long long value = std::strtoll(begin, &end, 10);
    if (end == begin || errno == ERANGE) return 0;
    return static_cast<int64_t>(value);
}

int64_t nowFileTime() {
    auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
    int64_t ticks = std::chrono::duration_cast<std::chrono::nanoseconds>(sinceEpoch).count() / 100;
    return ticks + kFileTimeUnixOffsetSeconds * kFileTimeTicksPerSecond;
}

// False only when a file is there but could not be read or parsed; `accounts` is empty then. A
// missing file, or valid JSON of another shape, is an empty list and a success. Single entries
// without a positive integer uid are dropped, and would be gone from the file after the next save.
bool loadAccounts(std::vector<AccountEntry>& accounts) {
    accounts.clear();
    const std::string path = getAccountsPath();
    const utils::JsonFile file = utils::readJsonFile(path);
    switch (file.state) {
    case utils::JsonFileState::Missing:
        return true;
    case utils::JsonFileState::Unreadable:
        LOG(WARNING) << "loadAccounts: cannot open " << path;
        return false;
    case utils::JsonFileState::Broken:
        LOG(WARNING) << "loadAccounts: " << path << " is not valid JSON: " << file.errors;
        return false;
    case utils::JsonFileState::Ok:
        break;
    }
    const Json::Value& root = file.root;
    if (!root.isObject()) return true;
    const Json::Value& list = root["accounts"];
    if (!list.isArray()) return true;
    for (const Json::Value& item : list) {
        if (!item.isObject()) continue;
        const Json::Value& uid = item["uid"];
        if (!uid.isInt64() || uid.asInt64() <= 0) continue;
        accounts.push_back(
            {uid.asInt64(), readInt64Member(item, "last_modified"), readInt64Member(item, "last_login")});
    }
    return true;
}

bool saveAccounts(const std::vector<AccountEntry>& accounts) {
    Json::Value list(Json::arrayValue);
    for (const AccountEntry& entry : accounts) {
        Json::Value item(Json::objectValue);
        item["uid"] = Json::Int64(entry.uid);
        item["last_modified"] = Json::Int64(entry.last_modified);
        item["last_login"] = Json::Int64(entry.last_login);
        list.append(item);
    }
    Json::Value root(Json::objectValue);
    root["accounts"] = list;
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "\t";
    std::string text = Json::writeString(writer, root) + "\n";

    utils::createDirectories(dataDir());
    std::string error;
    // Written atomically so that another process reading the list meets the old or the new
    // content, not half of it.
    if (!vlplatform::writeFileAtomically(getAccountsPath(), text, {}, &error)) {
        LOG(WARNING) << "saveAccounts failed: " << error;
        return false;
    }
    return true;
}

// Sets both times to now, which puts the account first in the next automatic selection.
void touchAccount(int64_t uid) {
    if (uid <= 0) return;
    std::vector<AccountEntry> accounts;
    loadAccounts(accounts);  // an unreadable list counts as empty; the save replaces it
    const int64_t now = nowFileTime();
    auto it = std::find_if(accounts.begin(), accounts.end(), [uid](const AccountEntry& e) { return e.uid == uid; });
    if (it != accounts.end()) {
        it->last_modified = now;
        it->last_login = now;
    } else {
        accounts.push_back({uid, now, now});
    }
    saveAccounts(accounts);
}

void removeAccount(int64_t uid) {
    if (uid < 1) return;
    std::vector<AccountEntry> accounts;
    // Unlike touchAccount, gives up on an unreadable list: saving here would replace the file with
    // an empty list just to remove one entry.
    if (!loadAccounts(accounts)) return;
    accounts.erase(std::remove_if(accounts.begin(), accounts.end(), [uid](const AccountEntry& e) { return e.uid == uid; }),
                   accounts.end());
    saveAccounts(accounts);
}

// One process holds at most one uid lock. Asking again for the held uid succeeds at once; asking
// for another gives up the old lock first, so after a failure the process holds none and
// lockedUid() is 0.
bool acquireUidLock(int64_t uid) {
    if (uid <= 0) return true;  // guest needs no lock
    std::lock_guard<std::mutex> guard(g_lockMutex);
    if (g_lock.held()) {
        if (g_lockedUid == uid) return true;
        g_lock.release();  // the old lock is given up before the new one is tried
    }
    g_lockedUid = 0;
    utils::createDirectories(dataDir());
    int error = 0;
    if (!g_lock.tryAcquire(getUidLockPath(uid), &error)) {
        // EWOULDBLOCK means that another holder has the lock, which is an ordinary answer and not
        // worth a warning.
        if (error != EWOULDBLOCK)
            LOG(WARNING) << "acquireUidLock: cannot create lock for uid=" << uid << " errno=" << error;
        return false;
    }
    g_lockedUid = uid;
    return true;
}

bool isUidInUse(int64_t uid) {
    if (uid <= 0) return false;
    {
        std::lock_guard<std::mutex> guard(g_lockMutex);
        // The process's own lock is answered from memory, since probing the lock file would report
        // it as held and the account as used by someone else.
        if (g_lock.held() && g_lockedUid == uid) return false;
    }
    return vlplatform::NamedLock::isHeld(getUidLockPath(uid));
}

void releaseInstanceLock() {
    std::lock_guard<std::mutex> guard(g_lockMutex);
    g_lock.release();
    g_lockedUid = 0;
}

// 0 when no lock is held, which is also the guest's case.
int64_t lockedUid() {
    std::lock_guard<std::mutex> guard(g_lockMutex);
    return g_lockedUid;
}

// Tries the accounts from the latest last_modified down and returns the first with a token file
// and a free lock. With times 30, 20 and 10, where 30 has no token and 20 is in use elsewhere, the
// account with 10 is chosen. On success the lock is already held when this returns; 0 means guest.
int64_t selectAutoLoginUid() {
    std::vector<AccountEntry> accounts;
    if (!loadAccounts(accounts) || accounts.empty()) {
        LOG(INFO) << "selectAutoLoginUid: accounts empty, path=" << getAccountsPath();
        return 0;
    }
    std::stable_sort(accounts.begin(), accounts.end(),
                     [](const AccountEntry& a, const AccountEntry& b) { return a.last_modified > b.last_modified; });
    for (const AccountEntry& entry : accounts) {
        const std::string tokenPath = getProfileDir(entry.uid) + "/token";
        const bool exists = utils::fileExists(tokenPath);
        LOG(INFO) << "selectAutoLoginUid: check uid=" << entry.uid << " token_path=" << tokenPath
                  << " exists=" << flag(exists);
        if (!exists) continue;
        if (isUidInUse(entry.uid)) {
            LOG(INFO) << "selectAutoLoginUid: uid=" << entry.uid << " locked by other process";
            continue;
        }
        // Another process may take the lock after the check above; the attempt then fails and the
        // loop goes on to the next account.
        if (acquireUidLock(entry.uid)) {
            LOG(INFO) << "selectAutoLoginUid: selected uid=" << entry.uid << " token_path=" << tokenPath;
            return entry.uid;
        }
    }
    LOG(INFO) << "selectAutoLoginUid: no available uid";
    return 0;
}

// Moves the single old token file into the profile of the uid named inside it. The order matters:
// the old file is deleted only once the profile's token is seen to exist, so a failed copy loses
// nothing. A token already in the profile is kept as it is.
void migrateLegacyToken() {
    const std::string legacyPath = getLegacyTokenPath();
    const int64_t uid = legacyTokenUid();
    if (uid <= 0) {
        LOG(INFO) << "migrateLegacyToken: no legacy token at " << legacyPath;
        return;
    }
    const std::string destination = getProfileDir(uid) + "/token";
    LOG(INFO) << "migrateLegacyToken: legacy_path=" << legacyPath << " uid=" << uid << " dst=" << destination
              << " dst_exists_before=" << flag(utils::fileExists(destination));
    copyUnlessPresent(legacyPath, destination);
    if (!utils::fileExists(destination)) return;  // the legacy file stays for a later attempt
    makePrivateFile(destination);
    touchAccount(uid);
    utils::deleteFile(legacyPath);
    LOG(INFO) << "migrateLegacyToken: migrated and removed legacy token, dst_exists_after="
              << flag(utils::fileExists(destination));
}

void migrateLegacyConfig(int64_t uid) {
    if (uid <= 0) return;
    // The shared config.json is copied and stays in place, unlike the token: install_layout reads
    // the recorded build from that same file.
    copyUnlessPresent(getLegacyConfigPath(), getProfileDir(uid) + "/config.json");
}

// Rebuilds what the list should contain from the profiles on disk, so an account with a token is
// listed even if accounts.json was lost. Listed accounts without a token stay; selectAutoLoginUid
// skips them.
void syncAccountsFromProfiles() {
    std::vector<AccountEntry> accounts;
    loadAccounts(accounts);
    migrateLegacyToken();

    // The old file is still here when it names no usable uid, or when copying or deleting it
    // failed. The account counts only if the profile's token exists.
    if (utils::fileExists(getLegacyTokenPath())) {
        const int64_t uid = legacyTokenUid();
        const std::string tokenPath = getProfileDir(uid) + "/token";
        if (uid > 0 && utils::fileExists(tokenPath)) {
            makePrivateFile(tokenPath);
            mergeAccount(accounts, uid, tokenFileTime(tokenPath));
        }
    }

    const std::string profilesDir = dataDir() + "/profiles";
    std::error_code ec;
    if (fs::is_directory(profilesDir, ec)) {
        fs::directory_iterator it(profilesDir, ec);
        // The error-code forms end the scan quietly at an unreadable entry where the others would
        // throw; accounts found up to then are still saved.
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
            std::error_code typeError;
            if (!it->is_directory(typeError)) continue;
            const std::string name = it->path().filename().string();
            if (name == "guest") continue;
            const int64_t uid = parseUid(name);
            if (uid <= 0) continue;
            const std::string tokenPath = it->path().string() + "/token";
            if (!utils::fileExists(tokenPath)) continue;
            makePrivateFile(tokenPath);
            mergeAccount(accounts, uid, tokenFileTime(tokenPath));
        }
    }

    // With nothing found, no file is written.
    if (!accounts.empty()) saveAccounts(accounts);
}

// Has to run before currentUid() means anything, as it is 0 until then. The sync comes before the
// choice because the automatic selection reads the list it writes.
void initFromArgs(int argc, char* argv[]) {
    const std::string base = dataDir();
    utils::createDirectories(base);
    const std::string legacyToken = getLegacyTokenPath();
    LOG(INFO) << "InstanceContext base_path=" << base << " legacy_token=" << legacyToken
              << " legacy_token_exists=" << flag(utils::fileExists(legacyToken));

    syncAccountsFromProfiles();

    static const std::string kUidPrefix = "--uid=";
    int64_t requested = 0;
    for (int i = 1; i < argc && argv && argv[i]; ++i) {
        const std::string arg = argv[i];
        if (arg.compare(0, kUidPrefix.size(), kUidPrefix) == 0) {
            // The first "--uid=" decides, even if its value is unusable: "--uid=abc" parses to 0
            // and leads to the automatic selection.
            requested = parseUid(arg.substr(kUidPrefix.size()));
            break;
        }
    }

    int64_t uid = 0;
    if (requested <= 0) {
        uid = selectAutoLoginUid();
    } else {
        const std::string tokenPath = getProfileDir(requested) + "/token";
        const bool exists = utils::fileExists(tokenPath);
        LOG(INFO) << "initFromArgs: --uid=" << requested << " token_path=" << tokenPath << " exists=" << flag(exists);
        // A requested account without a token or in use elsewhere ends as guest, not as some other
        // account that the caller did not ask for.
        if (exists && !isUidInUse(requested) && acquireUidLock(requested)) uid = requested;
    }

    setCurrentUid(uid);
    createProfileDir(uid);
    const std::string tokenPath = getProfileDir(uid) + "/token";
    LOG(INFO) << "initFromArgs: selected_uid=" << uid << " profile_root=" << getProfileDir(uid)
              << " token_path=" << tokenPath << " token_exists=" << flag(utils::fileExists(tokenPath));
}

}  // namespace instance_context

namespace utils {

// The file name is the MD5 of the whole URL plus the extension of its last path segment. For
// "a/b.png?x=1" the segment is "b.png" and the extension ".png", while the query still counts in
// the hash, so "x=2" gets a file of its own. Without a dot in the segment there is no extension.
std::string getImageCachePath(const std::string& url) {
    const int64_t uid = instance_context::currentUid();
    const std::string folder = instance_context::getProfileDir(uid) + "/cache";
    // Every picture of a page asks for its path on the UI thread: one look
    // at the cache folder, and the folders made only when it is missing
    // (it may be removed while the program runs).
    if (!instance_context::isDirectory(folder)) {
        instance_context::createProfileDir(uid);
        ::mkdir(folder.c_str(), 0700);  // the profile's cache is private like the profile
    }

    std::string segment = url;
    const size_t separator = url.find_last_of("/\\");
    if (separator != std::string::npos) {
        const size_t query = url.find('?', separator);
        const size_t end = query == std::string::npos ? url.size() : query;
        segment = url.substr(separator + 1, end - separator - 1);
    }
    const size_t dot = segment.rfind('.');
    const std::string extension = dot == std::string::npos ? std::string() : segment.substr(dot);
    return folder + "/" + md5Hex(url) + extension;
}

}  // namespace utils

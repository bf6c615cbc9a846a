// Which user profile this process uses, the list of known accounts and the
// per-user instance lock.
//
// Several clients may run side by side, each signed in with another account;
// an account is used by at most one process at a time. The process that uses
// it holds the lock "Global\VLGame_Instance_Uid_<uid>" (a lock file in the data
// folder, see platform/named_lock.h). At start-up initFromArgs picks the
// profile: the one named by "--uid=", else the most recently used account
// whose token exists and whose lock is free, else the guest profile.
//
// Threads: the operations run on the UI thread (start-up, sign-in, logout);
// currentUid and the lock state are guarded (atomics and one mutex) because
// HTTP pool threads read the current uid and probe locks.
//
// Files: "accounts.json" is replaced atomically ("accounts.json.tmp", fsync,
// rename; up to 3 attempts 20 ms apart). Profile folders are created 0700,
// files we write 0600. Separate processes coordinate only through the locks; two
// processes updating "accounts.json" at the same moment may lose one update.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace instance_context {

// One entry of "accounts.json". Times are FILETIME values (100 ns since
// 1601-01-01 UTC).
struct AccountEntry {
    int64_t uid = 0;
    int64_t last_modified = 0;
    int64_t last_login = 0;

    bool operator==(const AccountEntry& other) const {
        return uid == other.uid && last_modified == other.last_modified && last_login == other.last_login;
    }
};

// uid of the selected profile; 0 for guest and before initFromArgs ran.
int64_t currentUid();
// Sets the current uid; when it differs from the one before, calls the
// observer (if any) with the new uid on this thread, after the change.
void setCurrentUid(int64_t uid);
// The one observer of profile changes (the log file follows the profile);
// an empty function removes it.
void setCurrentUidObserver(std::function<void(int64_t)> observer);

// Data folder + "/profiles/" + uid for uid > 0, else data folder +
// "/profiles/guest". Creates nothing.
std::string getProfileDir(int64_t uid);
// Creates the profile folder of uid (and the folders above it) with mode 0700.
bool createProfileDir(int64_t uid);
// Data folder + "/accounts.json".
std::string getAccountsPath();
// Data folder + "/token" (token file of the single-profile layout).
std::string getLegacyTokenPath();
// Data folder + "/config.json" (settings of the single-profile layout).
std::string getLegacyConfigPath();
// The lock file that stands for "Global\VLGame_Instance_Uid_<uid>".
std::string getUidLockPath(int64_t uid);

// Clears `accounts`, then: true and an empty list when the file does not exist;
// false when it exists but cannot be read or is not valid JSON; true otherwise,
// with the valid entries of its "accounts" array in file order (an entry counts
// when it is an object whose "uid" is a whole number > 0 fitting int64; other
// entries, and a document without such an array, are skipped).
bool loadAccounts(std::vector<AccountEntry>& accounts);
// Writes the whole list atomically; true on success.
bool saveAccounts(const std::vector<AccountEntry>& accounts);
// uid > 0: both times = now; the account is added when absent; saves the list.
void touchAccount(int64_t uid);
// uid >= 1: when the list loads, removes every entry with uid and saves it.
void removeAccount(int64_t uid);

// True when this process now holds the lock for uid (uid <= 0: true, guest
// needs no lock). Taking another uid gives up the lock held so far first.
bool acquireUidLock(int64_t uid);
// True when another process holds the lock for uid (false for uid <= 0 and for
// the uid this process holds itself).
bool isUidInUse(int64_t uid);
// Gives up the held lock, if any.
void releaseInstanceLock();
// uid whose lock this process holds; 0 when none.
int64_t lockedUid();

// Newest account (by last_modified) whose token exists and whose lock is free,
// with its lock taken; 0 when none.
int64_t selectAutoLoginUid();
// Moves the legacy token file into its account's profile.
void migrateLegacyToken();
// Copies the legacy settings file into the profile of uid when it has none.
void migrateLegacyConfig(int64_t uid);
// Merges the accounts found in the profile folders into "accounts.json".
void syncAccountsFromProfiles();
// Selects the profile (see the header comment), takes its lock, sets currentUid.
void initFromArgs(int argc, char* argv[]);

// Reads a uid the way std::stoll does (leading white space and a sign allowed,
// trailing characters ignored); 0 for text that is no number or out of range.
int64_t parseUid(const std::string& text);

// Current UTC time as a FILETIME value.
int64_t nowFileTime();

}  // namespace instance_context

namespace utils {

// Disk-cache file of a web image in the current profile's "cache" folder
// (created here): lowercase MD5 hex of the whole URL + the extension of the
// URL's last path segment (query string excluded).
std::string getImageCachePath(const std::string& url);

}  // namespace utils

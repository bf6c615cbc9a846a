// Profile selection, "accounts.json", legacy migration and the per-user
// instance lock, against a temporary data folder and a real child process that
// holds a lock.
#include "common/instance_context.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/utils.h"
#include "platform/known_folders.h"
#include "platform/named_lock.h"
#include "support/subprocess.h"
#include "support/temp_data_dir.h"

namespace fs = std::filesystem;
using instance_context::AccountEntry;

namespace {

// FILETIME of a Unix time in seconds.
int64_t fileTimeOf(int64_t unixSeconds) { return (unixSeconds + 11644473600LL) * 10000000LL; }

// A path that cannot be examined gives 0, which matches none of the expected modes, so a missing
// file fails the comparison. The mask leaves out the file type bits.
mode_t modeOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 0777;
}

class InstanceContextTest : public vltest::DataDirTest {
protected:
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }
    // The current uid and the held lock belong to the process, not to the fixture object, so
    // without this one test's account would carry over into the next. Tests also call it between
    // two runs of initFromArgs to imitate a new start.
    static void reset() {
        instance_context::releaseInstanceLock();
        instance_context::setCurrentUid(0);
    }

    // Built by hand instead of through getProfileDir, so that the tests check the layout
    // independently. Use it for positive uids: 0 would give profiles/0, not the guest folder.
    std::string profile(int64_t uid) const { return dataDir() + "/profiles/" + std::to_string(uid); }

    // A token file for uid whose last-write time is `unixSeconds`.
    void writeToken(int64_t uid, int64_t unixSeconds) const {
        const std::string path = profile(uid) + "/token";
        vltest::writeFile(path, "{\"uid\":" + std::to_string(uid) + "}");
        // The pair is access time, then modification time. Zero nanoseconds make the time match
        // fileTimeOf exactly. This has to follow the write, which sets the file's time to now.
        struct timespec times[2] = {{static_cast<time_t>(unixSeconds), 0}, {static_cast<time_t>(unixSeconds), 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }

    void writeAccounts(const std::vector<AccountEntry>& accounts) const {
        ASSERT_TRUE(instance_context::saveAccounts(accounts));
    }

    // Uses EXPECT because ASSERT needs a function that returns void. After a failed load the test
    // goes on with whatever the list holds.
    std::vector<AccountEntry> accounts() const {
        std::vector<AccountEntry> list;
        EXPECT_TRUE(instance_context::loadAccounts(list));
        return list;
    }

    // Plays the part of main: the program name goes in front and a null pointer ends argv without
    // being counted, so one argument gives a count of 2. The name is inserted before the pointers
    // are taken, because an insertion can move the strings they point into.
    int64_t runInit(std::vector<std::string> args) {
        args.insert(args.begin(), "vlgame");
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        instance_context::initFromArgs(static_cast<int>(args.size()), argv.data());
        return instance_context::currentUid();
    }

    // A child process that holds the lock of uid until the returned object ends.
    std::unique_ptr<vltest::ChildProcess> holdInChild(int64_t uid) {
        vltest::ProcessOptions options;
        options.args = {std::to_string(uid)};
        // The helper is built beside this test program.
        auto child = std::make_unique<vltest::ChildProcess>(vlplatform::executableDir() + "/instance_lock_holder",
                                                            options);
        // Waits until the child reports its lock. Otherwise the test could ask for the account
        // before the child has it and pass or fail by chance.
        EXPECT_TRUE(child->waitForStderr("locked " + std::to_string(uid), std::chrono::seconds(10)))
            << child->stderrSoFar();
        return child;
    }
};

// Every uid of 0 or below maps to the guest folder. Asking for a path has no effect on the disk.
TEST_F(InstanceContextTest, PathsFollowTheDataFolderLayout) {
    EXPECT_EQ(instance_context::getProfileDir(42), dataDir() + "/profiles/42");
    EXPECT_EQ(instance_context::getProfileDir(0), dataDir() + "/profiles/guest");
    EXPECT_EQ(instance_context::getProfileDir(-3), dataDir() + "/profiles/guest");
    EXPECT_EQ(instance_context::getAccountsPath(), dataDir() + "/accounts.json");
    EXPECT_EQ(instance_context::getLegacyTokenPath(), dataDir() + "/token");
    EXPECT_EQ(instance_context::getUidLockPath(42), dataDir() + "/Global_VLGame_Instance_Uid_42.lock");
    EXPECT_FALSE(vltest::fileExists(dataDir() + "/profiles"));  // nothing is created
}

// Leading blanks and a plus sign are accepted, and reading stops at the first character that is
// not a digit. No digits or a value beyond 64 bits gives 0. A negative number is returned as it
// is, so callers have to test for a positive uid, not just for non-zero.
TEST_F(InstanceContextTest, ParseUidReadsLikeStoll) {
    struct Case {
        const char* text;
        int64_t uid;
    } cases[] = {
        {"42", 42},   {"  42", 42}, {"+42", 42}, {"42abc", 42}, {"0123", 123}, {"-5", -5},
        {"abc", 0},   {"", 0},      {"0", 0},    {"99999999999999999999", 0},
        {"9223372036854775807", INT64_MAX},
    };
    for (const Case& c : cases) EXPECT_EQ(instance_context::parseUid(c.text), c.uid) << c.text;
}

// The guest has no lock, so nothing here keeps several guests from running at once. Both folder
// levels must be private to the user, and an empty account list is not written to disk.
TEST_F(InstanceContextTest, EmptyDataFolderRunsAsGuestWithoutLock) {
    EXPECT_EQ(runInit({}), 0);
    EXPECT_TRUE(fs::is_directory(dataDir() + "/profiles/guest"));
    EXPECT_EQ(modeOf(dataDir() + "/profiles/guest"), 0700u);
    EXPECT_EQ(modeOf(dataDir() + "/profiles"), 0700u);
    EXPECT_EQ(instance_context::lockedUid(), 0);
    EXPECT_FALSE(vltest::fileExists(instance_context::getAccountsPath()));
}

// Two accounts with tokens: 7 used most recently, 42 before it; 99 is known
// but has no token.
class UidArgumentTest : public InstanceContextTest {
protected:
    void SetUp() override {
        InstanceContextTest::SetUp();
        writeToken(42, 1700000000);
        writeToken(7, 1700001000);
        // Account 99 has the newest time and the list is not in time order. Auto-login must
        // therefore compare the times and look for tokens to arrive at 7.
        writeAccounts({{42, fileTimeOf(1700000000), 0}, {7, fileTimeOf(1700001000), 0}, {99, fileTimeOf(1800000000), 0}});
    }
};

// A positive uid is a firm request: without a token it ends in guest, not in another account. Text
// that reads as 0 or below counts as no request. So 42xyz reads as 42 and is selected, while -42
// goes to auto-login and gives 7.
TEST_F(UidArgumentTest, SelectsByArgumentOrAutoLogin) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int64_t expected;
    } cases[] = {
        {"requested with token", {"--uid=42"}, 42},
        {"trailing letters ignored", {"--uid=42xyz"}, 42},
        {"leading blank allowed", {"--uid= 42"}, 42},
        {"first --uid= wins", {"--other", "--uid=42", "--uid=7"}, 42},
        {"requested without token gives guest", {"--uid=5"}, 0},
        {"letters: auto-login", {"--uid=abc"}, 7},
        {"zero: auto-login", {"--uid=0"}, 7},
        {"negative: auto-login", {"--uid=-42"}, 7},
        {"out of range: auto-login", {"--uid=99999999999999999999"}, 7},
        {"no argument: auto-login newest with token", {}, 7},
        {"prefix must start the argument", {"x--uid=42"}, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Drops the account and lock of the previous row, so that each row starts like a new
        // process.
        reset();
        EXPECT_EQ(runInit(c.args), c.expected);
        EXPECT_EQ(instance_context::lockedUid(), c.expected);
        if (c.expected > 0) {
            // Unlike isUidInUse, isHeld also reports a lock held by this very process.
            EXPECT_TRUE(vlplatform::NamedLock::isHeld(instance_context::getUidLockPath(c.expected)));
        }
        EXPECT_TRUE(fs::is_directory(instance_context::getProfileDir(c.expected)));
    }
}

// Account 7 is free and has a token, yet it is not used: somebody who asked for 42 must not find
// themselves in a different account.
TEST_F(UidArgumentTest, RequestedAccountLockedElsewhereGivesGuestWithoutAutoLogin) {
    auto child = holdInChild(42);
    EXPECT_EQ(runInit({"--uid=42"}), 0);
    EXPECT_EQ(instance_context::lockedUid(), 0);
    EXPECT_TRUE(instance_context::isUidInUse(42));
}

TEST_F(UidArgumentTest, AutoLoginSkipsAccountLockedElsewhere) {
    auto child = holdInChild(7);
    // The newest account, 7, is busy, so the next one by time with a token is taken.
    EXPECT_EQ(runInit({}), 42);
    // Once the other process ends, its account is free again.
    child.reset();
    // The lock goes with the process that held it; this side has nothing to clean up.
    EXPECT_FALSE(instance_context::isUidInUse(7));
}

// Account 99 is not locked but has no token, so no candidate is left.
TEST_F(UidArgumentTest, AutoLoginGivesGuestWhenEveryAccountIsBusy) {
    auto first = holdInChild(7);
    auto second = holdInChild(42);
    EXPECT_EQ(runInit({}), 0);
}

TEST_F(InstanceContextTest, AccountWithoutTokenIsNeverAutoSelected) {
    writeToken(3, 1600000000);
    // Account 9 is far newer than 3, so choosing by time before checking for a token would give
    // the wrong answer.
    writeAccounts({{9, fileTimeOf(1900000000), 0}, {3, fileTimeOf(1600000000), 0}});
    EXPECT_EQ(instance_context::selectAutoLoginUid(), 3);
}

// The walk takes folders whose names read as a positive uid and that hold a token. The guest and
// abc folders, the plain file 55 and the tokenless 66 must leave no trace in the list.
TEST_F(InstanceContextTest, ProfilesWithTokensAreMergedIntoAccounts) {
    writeToken(42, 1700000000);
    writeToken(123, 1700000500);
    // Renaming the folder leaves the token's own time alone, so 1700000500 still reaches the
    // account list.
    fs::rename(profile(123), dataDir() + "/profiles/0123");  // leading zero reads as 123
    vltest::writeFile(dataDir() + "/profiles/guest/token", "x");
    vltest::writeFile(dataDir() + "/profiles/abc/token", "x");
    vltest::writeFile(dataDir() + "/profiles/55", "a file, not a profile");
    fs::create_directories(profile(66));  // no token

    // 123 is the newest, but its folder is not the one its uid names, so the
    // token of profile 123 is not found and 42 is selected.
    EXPECT_EQ(runInit({}), 42);

    std::vector<AccountEntry> list = accounts();
    ASSERT_EQ(list.size(), 2u);
    // The order in which a folder walk meets its entries is not fixed, so the list is sorted
    // before it is compared.
    std::sort(list.begin(), list.end(), [](auto& a, auto& b) { return a.uid < b.uid; });
    // A newly found account takes the token's last-write time for both of its times.
    EXPECT_EQ(list[0], (AccountEntry{42, fileTimeOf(1700000000), fileTimeOf(1700000000)}));
    EXPECT_EQ(list[1], (AccountEntry{123, fileTimeOf(1700000500), fileTimeOf(1700000500)}));
    EXPECT_EQ(modeOf(dataDir() + "/profiles/0123/token"), 0600u);
}

// A merge keeps the later of the token's time and the listed time. For 42 the list goes from
// 1600000000 up to 1700000000, while its last login stays 5. Account 8 has no profile and keeps
// its entry unchanged.
TEST_F(InstanceContextTest, MergeRaisesLastModifiedOnly) {
    writeToken(42, 1700000000);
    writeAccounts({{42, fileTimeOf(1600000000), 5}, {8, fileTimeOf(1800000000), 6}});
    instance_context::syncAccountsFromProfiles();
    EXPECT_EQ(accounts(), (std::vector<AccountEntry>{{42, fileTimeOf(1700000000), 5}, {8, fileTimeOf(1800000000), 6}}));

    // A newer list time is kept.
    writeAccounts({{42, fileTimeOf(1750000000), 5}});
    instance_context::syncAccountsFromProfiles();
    // The token from 1700000000 is older than the listed 1750000000, so nothing changes.
    EXPECT_EQ(accounts(), (std::vector<AccountEntry>{{42, fileTimeOf(1750000000), 5}}));
}

// An entry needs a uid that is a positive whole number within 64 signed bits: 7.0 counts, 7.5,
// 1e30 and 18446744073709551615 do not. A time that is missing or not a whole number becomes 0
// without costing the entry. Bad entries are skipped singly, and the rest keep their order.
TEST_F(InstanceContextTest, LoadAccountsSkipsEntriesThatAreNotAccounts) {
    vltest::writeFile(instance_context::getAccountsPath(), R"({
        "other": true,
        "accounts": [
            {"uid": 1, "last_modified": 10, "last_login": 11},
            "not an object",
            17,
            {"uid": "2"},
            {"uid": 0},
            {"uid": -4},
            {"uid": 7.0, "last_modified": 2.5, "last_login": "x"},
            {"uid": 7.5},
            {"uid": 1e30},
            {"uid": 9223372036854775807},
            {"uid": 18446744073709551615},
            {"last_modified": 3},
            {"uid": 5}
        ]})");
    EXPECT_EQ(accounts(), (std::vector<AccountEntry>{{1, 10, 11}, {7, 0, 0}, {INT64_MAX, 0, 0}, {5, 0, 0}}));
}

// False means the text could not be parsed, an empty file included. A missing file or JSON of
// another shape is a valid empty list. removeAccount and touchAccount treat the unreadable case
// differently, as a later test shows.
TEST_F(InstanceContextTest, LoadAccountsDocumentCases) {
    struct Case {
        const char* name;
        const char* content;  // nullptr: no file
        bool ok;
    } cases[] = {
        {"missing file", nullptr, true},
        {"invalid JSON", "{\"accounts\": [", false},
        {"empty file", "", false},
        {"top-level array", "[{\"uid\": 1}]", true},
        {"accounts not an array", "{\"accounts\": {\"uid\": 1}}", true},
        {"number", "42", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(instance_context::getAccountsPath());
        if (c.content) vltest::writeFile(instance_context::getAccountsPath(), c.content);
        // Starts with an entry, to show that loading clears the list even when it fails.
        std::vector<AccountEntry> list{{1, 2, 3}};
        EXPECT_EQ(instance_context::loadAccounts(list), c.ok);
        EXPECT_TRUE(list.empty());
    }
}

TEST_F(InstanceContextTest, CorruptAccountsFile) {
    vltest::writeFile(instance_context::getAccountsPath(), "{not json");
    // Auto-login treats an unreadable list as having no accounts.
    EXPECT_EQ(instance_context::selectAutoLoginUid(), 0);
    EXPECT_EQ(runInit({}), 0);  // no profile to rebuild it from: guest, file untouched
    EXPECT_EQ(vltest::readFile(instance_context::getAccountsPath()), "{not json");

    // With a profile holding a token the walk rebuilds the list.
    writeToken(42, 1700000000);
    // The first run left the guest as current uid; this run must start from a clean state.
    reset();
    EXPECT_EQ(runInit({}), 42);
    EXPECT_EQ(accounts().size(), 1u);
}

TEST_F(InstanceContextTest, SaveWritesPrivateIndentedFileAndIgnoresStaleTmp) {
    const std::string path = instance_context::getAccountsPath();
    // The saved file must hold nothing of this leftover, so the temporary file has to be replaced
    // rather than appended to.
    vltest::writeFile(path + ".tmp", "{\"accounts\":[{\"uid\":666}");  // left by an interrupted save
    writeAccounts({{5, 1, 2}});
    EXPECT_EQ(accounts(), (std::vector<AccountEntry>{{5, 1, 2}}));
    // The exact text is fixed, tabs, sorted keys and final line end included, so a change of
    // writer or of its settings shows up here.
    EXPECT_EQ(vltest::readFile(path),
              "{\n\t\"accounts\" : \n\t[\n\t\t{\n\t\t\t\"last_login\" : 2,\n\t\t\t\"last_modified\" : 1,\n"
              "\t\t\t\"uid\" : 5\n\t\t}\n\t]\n}\n");
    EXPECT_EQ(modeOf(path), 0600u);
    // A finished save leaves no temporary file behind, not even the stale one.
    EXPECT_FALSE(vltest::fileExists(path + ".tmp"));
}

// Readers go to accounts.json alone, because a temporary file may be half written.
TEST_F(InstanceContextTest, StaleTmpDoesNotAffectReading) {
    writeAccounts({{5, 1, 2}});
    vltest::writeFile(instance_context::getAccountsPath() + ".tmp", "garbage");
    EXPECT_EQ(accounts(), (std::vector<AccountEntry>{{5, 1, 2}}));
}

// Account 6 is updated in its place at index 1, 9 is new and goes to the end at index 3, and 0 is
// ignored, so three entries become four. The two entries of 5 show that saving and loading do not
// merge duplicates.
TEST_F(InstanceContextTest, TouchAndRemoveAccount) {
    writeAccounts({{5, 1, 2}, {6, 3, 4}, {5, 7, 8}});
    // Taken before the calls, so both touched accounts must carry this time or a later one.
    const int64_t before = instance_context::nowFileTime();
    instance_context::touchAccount(6);
    instance_context::touchAccount(9);
    instance_context::touchAccount(0);
    std::vector<AccountEntry> list = accounts();
    ASSERT_EQ(list.size(), 4u);
    EXPECT_GE(list[1].last_modified, before);
    // Both times come from one reading of the clock, since a second reading could differ.
    EXPECT_EQ(list[1].last_modified, list[1].last_login);
    EXPECT_EQ(list[3].uid, 9);
    EXPECT_GE(list[3].last_login, before);

    instance_context::removeAccount(5);  // every entry of that uid goes
    list = accounts();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].uid, 6);
    EXPECT_EQ(list[1].uid, 9);
}

TEST_F(InstanceContextTest, RemoveAccountLeavesAnUnreadableListAlone) {
    vltest::writeFile(instance_context::getAccountsPath(), "{broken");
    // An unreadable list must not be saved back as an empty one, which would wipe whatever could
    // still be recovered from the file.
    instance_context::removeAccount(5);
    EXPECT_EQ(vltest::readFile(instance_context::getAccountsPath()), "{broken");
    // touchAccount counts it as empty and replaces it.
    instance_context::touchAccount(5);
    EXPECT_EQ(accounts().size(), 1u);
}

// The process holds at most one lock. Moving to another uid gives up the old lock before the new
// one is tried, so a failed attempt ends with none, and a caller that wants its former account
// back has to acquire it again.
TEST_F(InstanceContextTest, AcquireUidLockKeepsOneLock) {
    EXPECT_TRUE(instance_context::acquireUidLock(0));  // guest: no lock
    EXPECT_EQ(instance_context::lockedUid(), 0);

    EXPECT_TRUE(instance_context::acquireUidLock(11));
    // Asking again for the held uid succeeds and keeps the lock as it is.
    EXPECT_TRUE(instance_context::acquireUidLock(11));  // same uid: kept
    EXPECT_EQ(instance_context::lockedUid(), 11);
    EXPECT_FALSE(instance_context::isUidInUse(11));  // our own lock is no other process

    EXPECT_TRUE(instance_context::acquireUidLock(12));
    EXPECT_FALSE(vlplatform::NamedLock::isHeld(instance_context::getUidLockPath(11)));
    EXPECT_TRUE(vlplatform::NamedLock::isHeld(instance_context::getUidLockPath(12)));

    // Another uid gives up the first lock even when the second cannot be taken.
    auto child = holdInChild(13);
    // The child holds 13, so the attempt fails, and by then the lock of 12 is already gone, as the
    // next two checks show.
    EXPECT_FALSE(instance_context::acquireUidLock(13));
    EXPECT_EQ(instance_context::lockedUid(), 0);
    EXPECT_FALSE(vlplatform::NamedLock::isHeld(instance_context::getUidLockPath(12)));

    EXPECT_TRUE(instance_context::acquireUidLock(12));
    instance_context::releaseInstanceLock();
    EXPECT_EQ(instance_context::lockedUid(), 0);
    EXPECT_FALSE(vlplatform::NamedLock::isHeld(instance_context::getUidLockPath(12)));
}

TEST_F(InstanceContextTest, IsUidInUseSeesOtherProcessesOnly) {
    EXPECT_FALSE(instance_context::isUidInUse(0));
    EXPECT_FALSE(instance_context::isUidInUse(21));  // no lock file at all
    auto child = holdInChild(21);
    EXPECT_TRUE(instance_context::isUidInUse(21));
    EXPECT_FALSE(instance_context::isUidInUse(22));
}

// The uid inside the file names the target profile. The move happens early enough in initFromArgs
// for auto-login to pick 42 in the same run. The content must arrive byte for byte, line break
// included, so it is not parsed and written out anew.
TEST_F(InstanceContextTest, LegacyTokenMovesIntoItsProfile) {
    const std::string legacy = instance_context::getLegacyTokenPath();
    vltest::writeFile(legacy, "{\"uid\": 42,\n \"token\": \"abc\"}\n");
    EXPECT_EQ(runInit({}), 42);
    EXPECT_FALSE(vltest::fileExists(legacy));
    EXPECT_EQ(vltest::readFile(profile(42) + "/token"), "{\"uid\": 42,\n \"token\": \"abc\"}\n");
    EXPECT_EQ(modeOf(profile(42) + "/token"), 0600u);
    ASSERT_EQ(accounts().size(), 1u);
    EXPECT_EQ(accounts()[0].uid, 42);
}

// The token already in the profile wins. The legacy file is removed all the same, so later starts
// do not meet it again.
TEST_F(InstanceContextTest, LegacyTokenKeepsAnExistingProfileToken) {
    const std::string legacy = instance_context::getLegacyTokenPath();
    vltest::writeFile(legacy, "{\"uid\": 42, \"token\": \"old\"}");
    vltest::writeFile(profile(42) + "/token", "newer");
    instance_context::migrateLegacyToken();
    EXPECT_FALSE(vltest::fileExists(legacy));
    EXPECT_EQ(vltest::readFile(profile(42) + "/token"), "newer");
}

// A token can be moved when its top level is an object whose uid is a positive whole number. Text
// such as "42" or a fraction such as 4.5 does not qualify. The file then stays as it was, and no
// profile folder is created for it.
TEST_F(InstanceContextTest, UnusableLegacyTokenStays) {
    const char* contents[] = {"not json", "{\"token\": \"x\"}", "{\"uid\": 0}", "{\"uid\": \"42\"}", "{\"uid\": 4.5}",
                              "[42]"};
    const std::string legacy = instance_context::getLegacyTokenPath();
    for (const char* content : contents) {
        SCOPED_TRACE(content);
        vltest::writeFile(legacy, content);
        instance_context::migrateLegacyToken();
        EXPECT_EQ(vltest::readFile(legacy), content);
        EXPECT_FALSE(vltest::fileExists(dataDir() + "/profiles"));
    }
}

TEST_F(InstanceContextTest, LegacyConfigIsCopiedOnce) {
    vltest::writeFile(dataDir() + "/config.json", "{\"fps\":60}");
    // The guest gets no copy, and not even the profiles folder is created.
    instance_context::migrateLegacyConfig(0);
    EXPECT_FALSE(vltest::fileExists(dataDir() + "/profiles"));
    instance_context::migrateLegacyConfig(42);
    EXPECT_EQ(vltest::readFile(profile(42) + "/config.json"), "{\"fps\":60}");
    EXPECT_EQ(modeOf(profile(42) + "/config.json"), 0600u);
    EXPECT_TRUE(vltest::fileExists(dataDir() + "/config.json"));  // the legacy file stays

    vltest::writeFile(dataDir() + "/config.json", "{\"fps\":30}");
    // The profile already has its own config, so a later change to the legacy file does not
    // overwrite it.
    instance_context::migrateLegacyConfig(42);
    EXPECT_EQ(vltest::readFile(profile(42) + "/config.json"), "{\"fps\":60}");
}

// The file name is the digest of the whole URL plus an extension. The extension comes from the
// text after the last '/' of the whole URL, cut at a '?', from its last dot on. So a.b.png?w=1
// gives .png, while x.png?p=a/b leaves just b and gives none. The dot in dir.d lies before the
// last '/' and does not count.
TEST_F(InstanceContextTest, ImageCachePathNamesFilesByUrlDigest) {
    instance_context::setCurrentUid(42);
    const std::string folder = profile(42) + "/cache";
    struct Case {
        const char* url;
        const char* extension;
    } cases[] = {
        {"https://img.example/a/b/a.b.png?w=1", ".png"},
        {"https://img.example/a/b/a.b.png?w=2", ".png"},
        {"https://img.example/a/cover", ""},
        {"https://img.example/a/pack.tar.gz", ".gz"},
        {"https://img.example/a/x.png?path=/y/z.jpg", ".jpg"},  // a '/' in the query moves the segment
        {"https://img.example/a/x.png?p=a/b", ""},
        {"https://img.example/dir.d/file", ""},
        {"noseparator.webp", ".webp"},
    };
    std::vector<std::string> names;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        const std::string path = utils::getImageCachePath(c.url);
        EXPECT_EQ(path, folder + "/" + utils::md5Hex(c.url) + c.extension);
        names.push_back(path);
    }
    EXPECT_NE(names[0], names[1]);  // the digest covers the query string
    // Asking for a path also creates the cache folder, so a caller can write the image straight
    // away.
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_EQ(modeOf(folder), 0700u);

    instance_context::setCurrentUid(0);
    // The folder follows the uid that is current at the time of the call. Searching backwards from
    // position 0 can match there alone, so this is a test for the prefix.
    EXPECT_EQ(utils::getImageCachePath("u/a.png").rfind(dataDir() + "/profiles/guest/cache/", 0), 0u);
}

}  // namespace

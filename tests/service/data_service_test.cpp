// The data store without a network: the token file (write, read, refusals),
// reading the stored uid from a thread of its own, the search history and the
// hold flags.
#include "service/data-service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/app_config.h"
#include "common/instance_context.h"
#include "common/utils.h"
#include "support/log_capture.h"
#include "support/temp_data_dir.h"

namespace {

// DataService and instance_context hold process-wide state, so each test starts and ends as a
// guest: no instance lock, current uid 0. The store's login, history and hold flags are emptied
// before each test as well, because one test's entries would otherwise show up in the next.
class DataServiceTest : public vltest::DataDirTest {
protected:
    void SetUp() override {
        instance_context::releaseInstanceLock();
        instance_context::setCurrentUid(0);
        DataService::instance().loginData = RESULT_AUTH_LOGIN();
        DataService::instance().searchHistory.clear();
        DataService::instance().gameHoldFlags.clear();
    }
    void TearDown() override {
        instance_context::releaseInstanceLock();
        instance_context::setCurrentUid(0);
    }

    // Sets just the three members that the tests compare; the others keep the defaults of
    // RESULT_AUTH_LOGIN.
    static RESULT_AUTH_LOGIN login(int64_t uid, const std::string& token, const std::string& phone = "") {
        RESULT_AUTH_LOGIN r;
        r.uid = uid;
        r.token = token;
        r.mobile_phone = phone;
        return r;
    }
    std::string tokenPath(int64_t uid) const { return dataDir() + "/profiles/" + std::to_string(uid) + "/token"; }
};

TEST_F(DataServiceTest, TokenFileRoundTrip) {
    // Saving does more than write the file: it makes 77 the current uid and takes the instance
    // lock for it. The load further down relies on this, since it is given no uid.
    ASSERT_TRUE(DataService::instance().saveLoginDataToLocal(login(77, "tok-secret-77", "13900000077")));
    EXPECT_EQ(instance_context::currentUid(), 77);
    EXPECT_EQ(instance_context::lockedUid(), 77);

    const std::string text = vltest::readFile(tokenPath(77));
    EXPECT_EQ(text.find("tok-secret-77"), std::string::npos);
    // rfind with position 0 can match only at the start, so this is a starts-with test. It pins
    // the layout of the file: one tab per member, a space on both sides of the colon, and the
    // members in alphabetical order.
    EXPECT_EQ(text.rfind("{\n\t\"mobile_phone\" : \"13900000077\",\n\t\"token\" : \"", 0), 0u) << text;
    EXPECT_NE(text.find("\t\"uid\" : 77\n}\n"), std::string::npos) << text;
    struct stat st {};
    ASSERT_EQ(::stat(tokenPath(77).c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions. 0600 lets the owner alone read
    // and write the file.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    RESULT_AUTH_LOGIN back;
    ASSERT_TRUE(DataService::instance().loadLoginDataFromLocal(back));
    EXPECT_EQ(back.uid, 77);
    EXPECT_EQ(back.token, "tok-secret-77");
    EXPECT_EQ(back.mobile_phone, "13900000077");

    // The save also enters the uid in the account list, once.
    std::vector<instance_context::AccountEntry> accounts;
    ASSERT_TRUE(instance_context::loadAccounts(accounts));
    ASSERT_EQ(accounts.size(), 1u);
    EXPECT_EQ(accounts[0].uid, 77);
}

TEST_F(DataServiceTest, TokenFileWithoutPhoneHasNoPhoneMember) {
    ASSERT_TRUE(DataService::instance().saveLoginDataToLocal(login(78, "t")));
    // An empty phone leaves the member out altogether instead of writing an empty text.
    EXPECT_EQ(vltest::readFile(tokenPath(78)).find("mobile_phone"), std::string::npos);
}

TEST_F(DataServiceTest, SaveRefusesUidZero) {
    EXPECT_FALSE(DataService::instance().saveLoginDataToLocal(login(0, "t")));
    EXPECT_FALSE(DataService::instance().saveLoginDataToLocal(login(-5, "t")));
    // The refusal comes before any change of state: the current uid is still the guest's 0 after
    // both calls.
    EXPECT_EQ(instance_context::currentUid(), 0);
}

TEST_F(DataServiceTest, StoredUidReadsWithoutUiThreadOrNetwork) {
    ASSERT_TRUE(DataService::instance().saveLoginDataToLocal(login(91, "tk91")));
    bool ok = false;
    RESULT_AUTH_LOGIN read;
    std::thread reader([&] { ok = DataService::instance().loadLoginDataFromLocal(read); });
    // The join comes before ok and read are looked at. The thread writes both through references,
    // so reading them earlier would be a data race.
    reader.join();
    EXPECT_TRUE(ok);
    EXPECT_EQ(read.uid, 91);
}

// A file passes two gates. readTokenFile judges the contents alone, and loadLoginDataFromLocal
// also wants the uid inside to be that of the current profile, so loads can be false where
// readable is true. The text is a function so that encryption runs inside the test and not while
// the cases are being registered.
struct TokenFileCase {
    const char* name;
    std::function<std::string()> text;  // file contents
    bool readable;                        // readTokenFile accepts it
    bool loads;                           // loadLoginDataFromLocal for profile 50 accepts it
};

// The uid goes in as raw text, so a case can make it a quoted text or a decimal number. The uid
// used for encryption is passed separately, which lets a case pair one user's uid with a token
// encrypted for another. A non-empty extra has to begin with its own comma.
std::string tokenJson(const std::string& uidText, int64_t cipherUid, const std::string& extra = "") {
    return "{\"uid\":" + uidText + ",\"token\":\"" + utils::encryptToken("tk", cipherUid) + "\"" + extra + "}";
}

class TokenFiles : public DataServiceTest, public ::testing::WithParamInterface<TokenFileCase> {};

TEST_P(TokenFiles, AreAcceptedOnlyWhenWhole) {
    const TokenFileCase& c = GetParam();
    ASSERT_TRUE(utils::createDirectories(dataDir() + "/profiles/50"));
    vltest::writeFile(tokenPath(50), c.text());
    RESULT_AUTH_LOGIN out;
    // This call takes a path and does not depend on the current uid, which is still 0 here.
    EXPECT_EQ(readTokenFile(tokenPath(50), out), c.readable) << c.name;
    // Without this the load would run as a guest and be refused for every case, including the good
    // ones.
    instance_context::setCurrentUid(50);
    RESULT_AUTH_LOGIN loaded;
    EXPECT_EQ(DataService::instance().loadLoginDataFromLocal(loaded), c.loads) << c.name;
    // A refused file stays where it is.
    EXPECT_TRUE(vltest::fileExists(tokenPath(50))) << c.name;
}

// AnotherUsersFile is consistent in itself, with uid 60 and a token for 60, so it reads but does
// not load for profile 50. TokenForAnotherUid fails already on reading, because the token is
// decrypted with the uid from the file. UidTooLarge is 2^64 - 1, beyond int64_t. Truncated keeps
// 20 characters, which ends one character into the token text. The case name becomes part of the
// test name, so it must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, TokenFiles,
    ::testing::Values(
        TokenFileCase{"Good", [] { return tokenJson("50", 50, ",\"mobile_phone\":\"1\""); }, true, true},
        TokenFileCase{"UidWithZeroFraction", [] { return tokenJson("50.0", 50); }, true, true},
        TokenFileCase{"CrLfAndComments",
                      [] { return "// kept\r\n{\r\n\"uid\" : 50,\r\n\"token\" : \"" + utils::encryptToken("tk", 50) +
                                  "\"\r\n}\r\n"; },
                      true, true},
        TokenFileCase{"AnotherUsersFile", [] { return tokenJson("60", 60); }, true, false},
        TokenFileCase{"UidAsText", [] { return tokenJson("\"50\"", 50); }, false, false},
        TokenFileCase{"UidTooLarge", [] { return tokenJson("18446744073709551615", 50); }, false, false},
        TokenFileCase{"TokenForAnotherUid", [] { return tokenJson("50", 51); }, false, false},
        TokenFileCase{"TokenNotText", [] { return std::string("{\"uid\":50,\"token\":7}"); }, false, false},
        TokenFileCase{"RootIsArray", [] { return std::string("[50]"); }, false, false},
        TokenFileCase{"Truncated", [] { return tokenJson("50", 50).substr(0, 20); }, false, false}),
    [](const ::testing::TestParamInfo<TokenFileCase>& info) { return info.param.name; });

TEST_F(DataServiceTest, MissingTokenFileOrGuestLoadsNothing) {
    RESULT_AUTH_LOGIN out;
    EXPECT_FALSE(readTokenFile(tokenPath(5), out));
    EXPECT_FALSE(DataService::instance().loadLoginDataFromLocal(out));  // guest
    instance_context::setCurrentUid(5);
    // Uid 5 is a real profile this time, but no file was written for it; the load above failed
    // because the current uid was 0.
    EXPECT_FALSE(DataService::instance().loadLoginDataFromLocal(out));
}

TEST_F(DataServiceTest, SetLoginDataTakesTheRememberedPhone) {
    instance_context::setCurrentUid(42);
    AppConfig::instance().setLoginMobilePhone(42, "13700000042");
    DataService::instance().setLoginData(login(42, "t"));
    // The login came without a phone, so setLoginData fills in the one that AppConfig remembers
    // for this uid. A phone in the login itself wins, as the next call shows.
    EXPECT_EQ(DataService::instance().loginData.mobile_phone, "13700000042");
    DataService::instance().setLoginData(login(42, "t", "13711111111"));
    EXPECT_EQ(DataService::instance().loginData.mobile_phone, "13711111111");
    DataService::instance().resetLoginData();
    // The reset does not clear everything: uid and token go, errcode and errmsg take fixed values,
    // and the phone number stays.
    const RESULT_AUTH_LOGIN& reset = DataService::instance().loginData;
    EXPECT_EQ(reset.errcode, -1);
    EXPECT_EQ(reset.errmsg, "not logined");
    EXPECT_EQ(reset.uid, 0);
    EXPECT_TRUE(reset.token.empty());
    EXPECT_EQ(reset.mobile_phone, "13711111111");
}

// Counts down and includes both ends, so numbered(11, 2) is k11 to k2, ten entries in the
// newest-first order of the history.
std::vector<std::string> numbered(int from, int to) {
    std::vector<std::string> v;
    for (int i = from; i >= to; --i) v.push_back("k" + std::to_string(i));
    return v;
}

TEST_F(DataServiceTest, SearchHistoryKeepsTenNewestFirst) {
    DataService& store = DataService::instance();
    for (int i = 1; i <= 10; ++i) store.addSearchHistory("k" + std::to_string(i));
    EXPECT_EQ(store.searchHistory, numbered(10, 1));
    store.addSearchHistory("k11");  // the oldest goes
    EXPECT_EQ(store.searchHistory, numbered(11, 2));
    store.addSearchHistory("k5");   // moves to the front, nothing dropped
    std::vector<std::string> expected = {"k5", "k11", "k10", "k9", "k8", "k7", "k6", "k4", "k3", "k2"};
    EXPECT_EQ(store.searchHistory, expected);
    store.addSearchHistory("K5");   // case matters
    // "K5" counts as a new text beside "k5", so the list was full again and its last entry, k2,
    // made room: the size stays at ten.
    EXPECT_EQ(store.searchHistory.front(), "K5");
    EXPECT_EQ(store.searchHistory.size(), 10u);
}

TEST_F(DataServiceTest, SearchHistoryFileLoadsWhole) {
    std::string text = "{\"game_history_list\":[";
    for (int i = 1; i <= 15; ++i) {
        text += std::string(i > 1 ? "," : "") + "{\"game_name\":\"g" + std::to_string(i) + "\"}";
    }
    // Two entries that cannot be used, one whose name is a number and one without a name. They are
    // skipped without spoiling the 15 good ones.
    text += ",{\"game_name\":3},{\"other\":\"x\"}]}";
    // The current uid is 0, so the history is read from the guest profile.
    ASSERT_TRUE(utils::createDirectories(dataDir() + "/profiles/guest"));
    vltest::writeFile(dataDir() + "/profiles/guest/game_search_history.json", text);
    DataService& store = DataService::instance();
    store.loadSearchHistory();
    ASSERT_EQ(store.searchHistory.size(), 15u);
    EXPECT_EQ(store.searchHistory.front(), "g1");
    store.addSearchHistory("new");
    // Loading does not cut the list to ten, and adding to a longer list drops one entry, not all
    // above ten: g15 goes, g14 becomes the last and the size stays at 15.
    EXPECT_EQ(store.searchHistory.size(), 15u);
    EXPECT_EQ(store.searchHistory.front(), "new");
    EXPECT_EQ(store.searchHistory.back(), "g14");
}

// Nothing writes the history file, so a missing one is the usual start and
// stays off the terminal (warnings and above); one that is there and cannot
// be read is a warning. Either way the list stays as it was.
TEST_F(DataServiceTest, MissingOrBrokenHistoryFileLeavesTheList) {
    const std::string path = dataDir() + "/profiles/guest/game_search_history.json";
    const struct {
        const char* name;
        const char* text;     // null: no file
        const char* warning;  // null: no line at warning level
    } rows[] = {
        {"no file", nullptr, nullptr},
        {"cut off", "{\"game_history_list\":[", "JSON parse error: "},
    };
    DataService& store = DataService::instance();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::filesystem::remove_all(path);
        ASSERT_TRUE(utils::createDirectories(dataDir() + "/profiles/guest"));
        if (row.text != nullptr) vltest::writeFile(path, row.text);
        // A list with an entry in it, so that "left as it was" can be told from "cleared".
        store.searchHistory = {"kept"};
        testing::internal::CaptureStderr();
        vltest::LogCapture log;
        store.loadSearchHistory();
        // Taking the text also ends the capture. It has to happen in each round before any
        // assertion can leave the test, because gtest allows only one stderr capture at a time.
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(store.searchHistory, std::vector<std::string>{"kept"});
        const auto warnings = log.linesAtOrAbove(google::GLOG_WARNING);
        if (row.warning == nullptr) {
            // The streamed part is evaluated only when the check fails, that is when there is a
            // warning, so front() is not called on an empty list.
            EXPECT_TRUE(warnings.empty()) << warnings.front();
        } else {
            ASSERT_EQ(warnings.size(), 1u);
            // Another starts-with test: the parser's own detail after the prefix is not compared.
            EXPECT_EQ(warnings[0].rfind(row.warning, 0), 0u) << warnings[0];
        }
        // Only the log's own lines reach the error stream, none written beside it.
        EXPECT_EQ(err.find("Could not open file"), std::string::npos) << err;
    }
    std::filesystem::remove_all(path);
}

TEST_F(DataServiceTest, HoldFlags) {
    DataService& store = DataService::instance();
    store.setGameHoldFlag(101, true);
    store.setGameHoldFlag(0, true);
    store.setGameHoldFlag(-3, true);
    EXPECT_TRUE(store.isGameHolding(101));
    EXPECT_FALSE(store.isGameHolding(102));
    // Ids of 0 and below were ignored, and asking about 102 did not add an entry for it, so 101 is
    // the only one.
    EXPECT_EQ(store.gameHoldFlags.size(), 1u);
    store.setGameHoldFlag(101, false);
    EXPECT_FALSE(store.isGameHolding(101));
    store.gameTime.pay_sec = 5400;
    EXPECT_EQ(store.paySec(), 5400);
}

}  // namespace

// AppConfig against real "config.json" files in a temporary data folder.
#include <gtest/gtest.h>
#include <json/json.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/app_config.h"
#include "common/instance_context.h"
#include "common/utils.h"
#include "app_config_test_peer.h"
#include "support/temp_data_dir.h"

namespace fs = std::filesystem;

namespace {

// Tells a file that was replaced from one that was left alone: renaming a new file over a path
// gives the path another inode, while an untouched file keeps its number. A failed stat gives 0,
// so two missing files would compare as equal; callers check first that the file exists.
ino_t inodeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A parse error is recorded with the text that caused it, but EXPECT does not stop the test, so
// the caller goes on with whatever root holds. The reader works on the range from the first to one
// past the last character and needs no terminator.
Json::Value parseJson(const std::string& text) {
    Json::Value root;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &root, &errors)) << errors << "\n" << text;
    return root;
}

// Gives each test its own data folder, its own AppConfig and a made-up machine. Tests put text
// straight into the config file and then ask the object, so a getter passes only if it looks at
// the file again or deliberately keeps an earlier value.
class AppConfigTest : public vltest::DataDirTest {
protected:
    // Both members are already built when this body runs, so it can fill the machine folder and
    // hand it to the config. Uid 0 selects the guest profile, the one that guestConfig() names.
    AppConfigTest() {
        instance_context::setCurrentUid(0);
        // The machine's own hardware is not part of these tests.
        vltest::writeFile(m_machine.file("sys/class/dmi/id/product_uuid"), "4c4c4544-0042-3510-8052-b4c04f4b4e32\n");
        // The line break is deliberate: tests expect the brand as "Dell Inc." without it, so the
        // reader has to trim what it finds. The same goes for the product id above.
        vltest::writeFile(m_machine.file("sys/class/dmi/id/sys_vendor"), "Dell Inc.\n");
        vlplatform::HardwareSources src;
        src.root = m_machine.path();
        // A fixed answer in place of the host's processor keeps the device id the same on every
        // machine. The load test expects a hash of the product id alone.
        src.processorId = [] { return std::string(); };
        m_config->setHardwareSources(src);
    }
    // The current uid and the cipher keys are global and outlive the fixture, and load() replaces
    // the keys. Without this reset, a salt set by one test would still be in force for the next
    // one in the same process.
    ~AppConfigTest() override {
        instance_context::setCurrentUid(0);
        utils::setCipherKeys(utils::defaultCipherKeys());
    }

    std::string guestConfig() const { return dataDir() + "/profiles/guest/config.json"; }
    // Meant for signed-in users. For uid 0 it would give "profiles/0", which is not the guest
    // folder, so use guestConfig() there.
    std::string profileConfig(int64_t uid) const {
        return dataDir() + "/profiles/" + std::to_string(uid) + "/config.json";
    }
    // Replaces the whole text without going through AppConfig, so the object gets no notice that
    // its file has changed.
    void writeGuest(const std::string& text) { vltest::writeFile(guestConfig(), text); }
    Json::Value readGuest() { return parseJson(vltest::readFile(guestConfig())); }

    AppConfig& config() { return *m_config; }

    // Declared before m_config and therefore destroyed after it, so the folder exists for as long
    // as the config may read from it.
    vltest::TempDir m_machine{"vlmachine"};
    // A new object for each test, so a video record or hotkey remembered by one test cannot show
    // up in another.
    std::unique_ptr<AppConfig> m_config = AppConfigTestPeer::make();
};

TEST_F(AppConfigTest, FixedApplicationValues) {
    EXPECT_EQ(config().getFullVersion(), "1.3.0.242");
    EXPECT_EQ(config().buildNumber, 242);
    EXPECT_EQ(config().clientPlatform, "pc");
    EXPECT_EQ(config().loginDevice, "win_pc");
    EXPECT_EQ(config().osVersion, "10");
    EXPECT_EQ(config().loginNet, "1");
    EXPECT_EQ(config().hardware, "x64");
    EXPECT_EQ(config().model, "win");
    // load() has not run, so brand and device id still hold their placeholders. The load tests
    // further down check the real values.
    EXPECT_EQ(config().getBrand(), "none");
    EXPECT_EQ(config().getDeviceId(), "none");
    // Compares addresses: both calls must return the same object.
    EXPECT_EQ(&AppConfig::instance(), &AppConfig::instance());
}

TEST_F(AppConfigTest, ConfigPathCreatesPrivateEmptyObject) {
    // Asking for the path has a side effect: if the file is missing, its folder and a file holding
    // "{}" are created.
    const std::string path = getConfigPath();
    EXPECT_EQ(path, guestConfig());
    EXPECT_EQ(vltest::readFile(path), "{}");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // Owner only, since the file can hold a Steam password and phone numbers. The mask drops the
    // file type bits that st_mode also carries.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(fs::path(path).parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    writeGuest("{\"fps\": 60}");
    EXPECT_EQ(getConfigPath(), path);
    EXPECT_EQ(vltest::readFile(path), "{\"fps\": 60}") << "an existing file is left alone";
}

// Nothing is written beforehand, so these are the values a new user gets. A changed default has to
// be changed here too.
TEST_F(AppConfigTest, DefaultsOnFreshProfile) {
    const VideoSettings vs = config().getVideoSettings();
    EXPECT_EQ(vs.width, 1920);
    EXPECT_EQ(vs.height, 1080);
    EXPECT_EQ(vs.fps, 144);
    EXPECT_EQ(vs.bitrate, 5000000);
    EXPECT_TRUE(vs.showLatency);
    EXPECT_TRUE(vs.showFps);
    EXPECT_FALSE(vs.muted);
    EXPECT_FALSE(vs.fullscreen);
    EXPECT_EQ(vs.mouseMode, 1);
    EXPECT_FALSE(vs.yuv444);
    EXPECT_EQ(vs.videoCodec, 1);
    EXPECT_EQ(config().getLatestVersion(), 0);
    EXPECT_FALSE(config().isDebug());
    EXPECT_EQ(config().getCloseExitProcess(), 0);
    EXPECT_EQ(config().getCloseExitGame(), 0);
    EXPECT_EQ(config().getHotkey(), std::make_pair(4, 27));
    EXPECT_EQ(config().getCrashPath(), "");
    EXPECT_EQ(config().getNatInfo(), "");
    EXPECT_EQ(config().getPcType(), 1);
    EXPECT_FALSE(config().isStreamLogEnabled());
    EXPECT_FALSE(config().getGameTrail());
    EXPECT_EQ(config().getSteamAccount(), "");
    EXPECT_EQ(config().getSteamPassword(), "");
    EXPECT_FALSE(config().getRememberGameplayTip());
    EXPECT_EQ(config().getAudioDevice(), "");
    EXPECT_EQ(config().getLoginMobilePhone(5), "");
    EXPECT_EQ(config().getApiBaseUrl(false), "https://api.velaro.example/");
    EXPECT_EQ(config().getApiBaseUrl(true), "https://api-dev.velaro.example/");
    EXPECT_EQ(config().getCrashUploadUrl(), "https://api.velaro.example/crashpad/upload");
    EXPECT_EQ(config().getCaBundlePath(), "");
    // Only the lengths of the signing values are checked here; the table of wrong types compares
    // the key itself with its constant.
    EXPECT_EQ(config().getSmsSignKey().size(), 24u);
    EXPECT_EQ(config().getSmsSignSuffix().size(), 3u);
    EXPECT_EQ(config().getCipherKeys().tokenSalt, "kqvtrn_pzm");
    EXPECT_EQ(config().getCipherKeys().steamSalt, "wqm-ubh");
    // Creating the empty object is the one write allowed here; a getter that stored its default
    // would leave more than "{}".
    EXPECT_EQ(vltest::readFile(guestConfig()), "{}") << "getters never write";
}

// Shows how stored values turn into results, including those that do not come back as stored: fps
// 143 reads as 144, codec 2 reads as 0, and a phone stored for uid 0 is not returned.
TEST_F(AppConfigTest, StoredValuesAndTheirMappings) {
    // The json text goes into the file as it stands, comments included. The check returns a plain
    // bool, so a failure shows the name and not the values; give each case a name that says
    // enough.
    struct Case {
        const char* name;
        std::string json;
        std::function<bool(AppConfig&)> check;
    } cases[] = {
        {"fps_143_reads_144", R"({"fps":143})", [](AppConfig& c) { return c.getVideoSettings().fps == 144; }},
        {"fps_60_stays", R"({"fps":60})", [](AppConfig& c) { return c.getVideoSettings().fps == 60; }},
        {"fps_integral_real", R"({"fps":120.0})", [](AppConfig& c) { return c.getVideoSettings().fps == 120; }},
        {"codec_2_reads_0", R"({"video_codec":2})", [](AppConfig& c) { return c.getVideoSettings().videoCodec == 0; }},
        {"codec_0", R"({"video_codec":0})", [](AppConfig& c) { return c.getVideoSettings().videoCodec == 0; }},
        {"codec_1", R"({"video_codec":1})", [](AppConfig& c) { return c.getVideoSettings().videoCodec == 1; }},
        {"mouse_mode_0", R"({"mouse_mode":0})", [](AppConfig& c) { return c.getVideoSettings().mouseMode == 0; }},
        {"whole_record",
         R"({"video_width":1280,"video_height":720,"video_bitrate":8000000,"show_latency":false,
             "show_fps":false,"muted":true,"fullscreen":true,"yuv444":true})",
         [](AppConfig& c) {
             // The text has no fps, yet 144 is expected although earlier cases read 60 and 120
             // with the same object. A video key missing from a readable file therefore falls back
             // to its default, not to the previous value.
             const VideoSettings v = c.getVideoSettings();
             return v.width == 1280 && v.height == 720 && v.bitrate == 8000000 && !v.showLatency && !v.showFps &&
                    v.muted && v.fullscreen && v.yuv444 && v.fps == 144;
         }},
        {"version", R"({"version":250})", [](AppConfig& c) { return c.getLatestVersion() == 250; }},
        {"debug", R"({"debug":true})", [](AppConfig& c) { return c.isDebug(); }},
        {"debug_as_number", R"({"debug":1})", [](AppConfig& c) { return c.isDebug(); }},
        {"close_exit", R"({"close_exit_process":2,"close_exit_game":1})",
         [](AppConfig& c) { return c.getCloseExitProcess() == 2 && c.getCloseExitGame() == 1; }},
        {"crash_path_string", R"({"crash_path":"/var/crash"})",
         [](AppConfig& c) { return c.getCrashPath() == "/var/crash"; }},
        {"nat_info", R"({"nat_info":"full-cone"})", [](AppConfig& c) { return c.getNatInfo() == "full-cone"; }},
        {"pc_type", R"({"pc_type":2})", [](AppConfig& c) { return c.getPcType() == 2; }},
        {"stream_log", R"({"enableStreamLog":true})", [](AppConfig& c) { return c.isStreamLogEnabled(); }},
        {"game_trail", R"({"game_trail":true})", [](AppConfig& c) { return c.getGameTrail(); }},
        {"steam", R"({"steam_account":"gamer","steam_psd":"p@ss"})",
         [](AppConfig& c) { return c.getSteamAccount() == "gamer" && c.getSteamPassword() == "p@ss"; }},
        {"tip", R"({"remember_gameplay_tip":true})", [](AppConfig& c) { return c.getRememberGameplayTip(); }},
        {"audio_device", R"j({"audio_device":"Speakers (USB)"})j",
         [](AppConfig& c) { return c.getAudioDevice() == "Speakers (USB)"; }},
        {"phone", R"({"login_mobile_phones":{"5":"13800000000"}})",
         [](AppConfig& c) { return c.getLoginMobilePhone(5) == "13800000000" && c.getLoginMobilePhone(6).empty(); }},
        {"phone_uid_0", R"({"login_mobile_phones":{"0":"13800000000"}})",
         [](AppConfig& c) { return c.getLoginMobilePhone(0).empty(); }},
        {"comments_allowed", "// written by hand\n{\"fps\": 90 /* test */}",
         [](AppConfig& c) { return c.getVideoSettings().fps == 90; }},
        {"service_overrides",
         R"({"api_base_url":"https://127.0.0.1:8443","dev_api_base_url":"http://127.0.0.1:8080/",
             "crash_upload_url":"https://127.0.0.1:8443/crashpad/upload","ca_bundle_path":"/tmp/ca.pem",
             "sms_sign_key":"K","sms_sign_suffix":"abc"})",
         [](AppConfig& c) {
             return c.getApiBaseUrl(false) == "https://127.0.0.1:8443/" &&
                    c.getApiBaseUrl(true) == "http://127.0.0.1:8080/" &&
                    c.getCrashUploadUrl() == "https://127.0.0.1:8443/crashpad/upload" &&
                    c.getCaBundlePath() == "/tmp/ca.pem" && c.getSmsSignKey() == "K" && c.getSmsSignSuffix() == "abc";
         }},
        {"cipher_salts", R"({"token_cipher_salt":"t-salt","steam_cipher_salt":"s-salt"})",
         [](AppConfig& c) { return c.getCipherKeys().tokenSalt == "t-salt" && c.getCipherKeys().steamSalt == "s-salt"; }},
    };
    // One config object serves all cases in turn, so a value remembered from an earlier case could
    // reach a later one. Keep that in mind when adding or reordering cases that use the video
    // record or the hotkey.
    for (const auto& c : cases) {
        writeGuest(c.json);
        EXPECT_TRUE(c.check(config())) << c.name;
    }
}

// A value of the wrong type counts as missing and is not converted. The number 59.94 is refused
// and not cut to 59, though 120.0 is accepted in the table above, and 3000000000 is refused
// because it exceeds the int limit of 2147483647. The rule is not symmetric: the number 1 works as
// a true flag, but true does not work as a number.
TEST_F(AppConfigTest, WrongTypesReadAsDefaults) {
    struct Case {
        const char* name;
        std::string json;
        std::function<bool(AppConfig&)> check;
    } cases[] = {
        {"fps_string", R"({"fps":"60"})", [](AppConfig& c) { return c.getVideoSettings().fps == 144; }},
        {"fps_null", R"({"fps":null})", [](AppConfig& c) { return c.getVideoSettings().fps == 144; }},
        {"fps_fraction", R"({"fps":59.94})", [](AppConfig& c) { return c.getVideoSettings().fps == 144; }},
        {"bitrate_too_big", R"({"video_bitrate":3000000000})",
         [](AppConfig& c) { return c.getVideoSettings().bitrate == 5000000; }},
        {"width_array", R"({"video_width":[1280]})", [](AppConfig& c) { return c.getVideoSettings().width == 1920; }},
        {"show_fps_string", R"({"show_fps":"false"})", [](AppConfig& c) { return c.getVideoSettings().showFps; }},
        {"codec_string", R"({"video_codec":"0"})", [](AppConfig& c) { return c.getVideoSettings().videoCodec == 1; }},
        {"version_string", R"({"version":"250"})", [](AppConfig& c) { return c.getLatestVersion() == 0; }},
        {"debug_string", R"({"debug":"yes"})", [](AppConfig& c) { return !c.isDebug(); }},
        {"close_exit_bool", R"({"close_exit_process":true})", [](AppConfig& c) { return c.getCloseExitProcess() == 0; }},
        {"close_game_object", R"({"close_exit_game":{}})", [](AppConfig& c) { return c.getCloseExitGame() == 0; }},
        {"crash_path_number", R"({"crash_path":5})", [](AppConfig& c) { return c.getCrashPath().empty(); }},
        {"nat_info_bool", R"({"nat_info":true})", [](AppConfig& c) { return c.getNatInfo().empty(); }},
        {"pc_type_string", R"({"pc_type":"2"})", [](AppConfig& c) { return c.getPcType() == 1; }},
        {"stream_log_string", R"({"enableStreamLog":"on"})", [](AppConfig& c) { return !c.isStreamLogEnabled(); }},
        {"game_trail_null", R"({"game_trail":null})", [](AppConfig& c) { return !c.getGameTrail(); }},
        {"audio_device_number", R"({"audio_device":5})", [](AppConfig& c) { return c.getAudioDevice().empty(); }},
        {"steam_account_number", R"({"steam_account":5,"steam_psd":[1]})",
         [](AppConfig& c) { return c.getSteamAccount().empty() && c.getSteamPassword().empty(); }},
        {"tip_string", R"({"remember_gameplay_tip":"true"})", [](AppConfig& c) { return !c.getRememberGameplayTip(); }},
        {"phones_string", R"({"login_mobile_phones":"13800000000"})",
         [](AppConfig& c) { return c.getLoginMobilePhone(5).empty(); }},
        {"phone_entry_number", R"({"login_mobile_phones":{"5":13800000000}})",
         [](AppConfig& c) { return c.getLoginMobilePhone(5).empty(); }},
        {"api_url_empty_or_number", R"({"api_base_url":"","dev_api_base_url":7,"sms_sign_key":""})",
         [](AppConfig& c) {
             // An empty string is treated like a missing key for URLs, signing key and salts, so a
             // blank entry cannot switch off the built-in value.
             return c.getApiBaseUrl(false) == config_defaults::kApiBaseUrl &&
                    c.getApiBaseUrl(true) == config_defaults::kDevApiBaseUrl &&
                    c.getSmsSignKey() == config_defaults::kSmsSignKey;
         }},
        {"salt_empty", R"({"token_cipher_salt":"","steam_cipher_salt":1})",
         [](AppConfig& c) { return c.getCipherKeys().tokenSalt == "kqvtrn_pzm" && c.getCipherKeys().steamSalt == "wqm-ubh"; }},
        {"root_array", R"([1,2,3])", [](AppConfig& c) { return c.getVideoSettings() == VideoSettings() && !c.isDebug(); }},
        {"root_number", R"(42)", [](AppConfig& c) { return c.getPcType() == 1 && c.getCrashPath().empty(); }},
    };
    // The last two cases hold valid JSON whose root is not an object. Looking up a key on such a
    // root is an error in JsonCpp, so the getters have to check the root before they use it.
    for (const auto& c : cases) {
        writeGuest(c.json);
        EXPECT_TRUE(c.check(config())) << c.name;
    }
}

// Separates two kinds of getter. Flags and the PC type fall back to defaults when the file cannot
// be parsed, while the video record and the hotkey are also held in memory and survive.
TEST_F(AppConfigTest, UnparsableFileGivesDefaultsAndLastKnownRecord) {
    writeGuest(R"({"video_width":1280,"hotkey_0":1,"hotkey_1":112})");
    // This read and the next are part of the setup: the good text is overwritten below, so 1280
    // and the pair (1, 112) can later come only from what was remembered here.
    EXPECT_EQ(config().getVideoSettings().width, 1280);
    EXPECT_EQ(config().getHotkey(), std::make_pair(1, 112));
    // The second text breaks off after complete fps and debug entries. A parser may have stored
    // those before it failed, so the checks make sure that such a half-filled result is not used.
    for (const char* broken : {"not json at all", R"({"fps":60,"debug":true,"video_width":12)"}) {
        writeGuest(broken);
        EXPECT_FALSE(config().isDebug()) << broken;
        EXPECT_EQ(config().getPcType(), 1) << broken;
        // The record and the hotkey keep what was last read successfully.
        EXPECT_EQ(config().getVideoSettings().width, 1280) << broken;
        // 144 is the default taken when the good file, which has no fps, was read. The 60 in the
        // broken text must not get through.
        EXPECT_EQ(config().getVideoSettings().fps, 144) << broken;
        EXPECT_EQ(config().getHotkey(), std::make_pair(1, 112)) << broken;
    }
}

// Writing one key means reading the file, changing it and writing it all back. If the read fails,
// writing back would wipe out settings that a user might still rescue by hand, so the setter must
// leave the file as it is.
TEST_F(AppConfigTest, SettersRefuseToRewriteAFileThatDoesNotParse) {
    // Every entry may write the config file, load() included. A new setter belongs in this list.
    const std::vector<std::pair<const char*, std::function<void(AppConfig&)>>> setters = {
        {"close_exit_process", [](AppConfig& c) { c.setCloseExitProcess(1); }},
        {"close_exit_game", [](AppConfig& c) { c.setCloseExitGame(2); }},
        {"tip", [](AppConfig& c) { c.setRememberGameplayTip(); }},
        {"audio", [](AppConfig& c) { c.setAudioDevice("Speakers"); }},
        {"phone", [](AppConfig& c) { c.setLoginMobilePhone(5, "13800000000"); }},
        {"hotkey", [](AppConfig& c) { c.setHotkey(2, 113); }},
        {"video", [](AppConfig& c) { c.saveVideoSettings(VideoSettings()); }},
        {"load", [](AppConfig& c) { c.load(); }},
    };
    // The second text stands for a file cut short: it still shows an account name, which a rewrite
    // from an empty object would lose.
    for (const std::string& broken :
         {std::string("not json at all"), std::string("{\"steam_account\":\"gamer\",\"fps\":60,\"video_wi")}) {
        for (const auto& [name, set] : setters) {
            // Restored before each setter, so one that damages the file fails under its own name
            // and does not affect those after it.
            writeGuest(broken);
            set(config());
            EXPECT_EQ(vltest::readFile(guestConfig()), broken) << name << " rewrote: " << broken;
            // The new text first goes to a neighbour with ".tmp" at the end. A refused write must
            // not leave one behind.
            EXPECT_FALSE(vltest::fileExists(guestConfig() + ".tmp")) << name;
        }
    }
    // The in-memory parts still take the new values.
    EXPECT_EQ(config().getHotkey(), std::make_pair(2, 113));
}

// A file of zero length is not valid JSON, but it holds nothing to lose. It is therefore treated
// as "{}" and a setter may write to it, unlike the broken texts above.
TEST_F(AppConfigTest, EmptyFileIsAnEmptyObject) {
    writeGuest("");
    EXPECT_EQ(config().getPcType(), 1);
    config().setCloseExitProcess(2);
    EXPECT_EQ(config().getCloseExitProcess(), 2);
}

TEST_F(AppConfigTest, SettersKeepOtherKeysAndWriteAtomically) {
    // Holds a key the program does not know, and values that the setters below do not own. All of
    // them must survive five separate rewrites.
    writeGuest(R"({"unknown_key":{"nested":[1,2]},"mouse_mode":0,"fps":60,"version":250})");
    config().setRememberGameplayTip();
    config().setCloseExitProcess(1);
    config().setCloseExitGame(2);
    config().setAudioDevice("Speakers (USB)");
    // Starts from the stored record, so the save below changes only the fields set here and
    // repeats the others.
    VideoSettings vs = config().getVideoSettings();
    EXPECT_EQ(vs.mouseMode, 0);
    vs.fps = 120;
    vs.muted = true;
    vs.mouseMode = 3;  // not a stored setting: must not be written
    vs.videoCodec = 0;
    config().saveVideoSettings(vs);

    const Json::Value root = readGuest();
    EXPECT_EQ(root["unknown_key"]["nested"][1].asInt(), 2);
    EXPECT_EQ(root["version"].asInt(), 250);
    // Still 0 from the original text, although the saved record said 3.
    EXPECT_EQ(root["mouse_mode"].asInt(), 0);
    EXPECT_TRUE(root["remember_gameplay_tip"].asBool());
    EXPECT_EQ(root["close_exit_process"].asInt(), 1);
    EXPECT_EQ(root["close_exit_game"].asInt(), 2);
    EXPECT_EQ(root["audio_device"].asString(), "Speakers (USB)");
    EXPECT_EQ(root["fps"].asInt(), 120);
    // The type is checked separately because asBool() would also accept a number, and a flag
    // stored as 1 would go unnoticed.
    EXPECT_TRUE(root["muted"].isBool());
    EXPECT_TRUE(root["muted"].asBool());
    EXPECT_TRUE(root["video_codec"].isInt());
    EXPECT_EQ(root["video_codec"].asInt(), 0);
    // None of these keys was in the file at the start. Saving writes the complete stored record,
    // defaults included, not just the fields that differ.
    for (const char* key : {"video_width", "video_height", "video_bitrate", "show_latency", "show_fps", "fullscreen",
                            "yuv444"})
        EXPECT_TRUE(root.isMember(key)) << key;

    // Read back through a fresh object: nothing came from memory.
    auto other = AppConfigTestPeer::make();
    const VideoSettings back = other->getVideoSettings();
    EXPECT_EQ(back.fps, 120);
    EXPECT_TRUE(back.muted);
    EXPECT_EQ(back.videoCodec, 0);
    EXPECT_EQ(back.mouseMode, 0);

    struct stat st {};
    ASSERT_EQ(::stat(guestConfig().c_str(), &st), 0);
    // Replacing the file must not loosen its mode: the new file needs the same private mode as the
    // first one.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(vltest::fileExists(guestConfig() + ".tmp"));
}

// The two halves of the hotkey are read independently. The pair starts as (4, 27); a file with
// only hotkey_0 = 1 makes it (1, 27).
TEST_F(AppConfigTest, HotkeyPair) {
    writeGuest(R"({"hotkey_0":1})");
    EXPECT_EQ(config().getHotkey(), std::make_pair(1, 27)) << "a missing key keeps the in-memory value";
    // Now hotkey_0 is missing and hotkey_1 has the wrong type, so neither half changes. The 1
    // comes from the previous read, not from this file or the defaults.
    writeGuest(R"({"hotkey_1":"x"})");
    EXPECT_EQ(config().getHotkey(), std::make_pair(1, 27));
    config().setHotkey(2, 112);
    const Json::Value root = readGuest();
    EXPECT_EQ(root["hotkey_0"].asInt(), 2);
    EXPECT_EQ(root["hotkey_1"].asInt(), 112);
    EXPECT_EQ(root["hotkey_1"].isInt(), true);
    // A new object starts at (4, 27), so (2, 112) can only have come from the file.
    EXPECT_EQ(AppConfigTestPeer::make()->getHotkey(), std::make_pair(2, 112));
}

TEST_F(AppConfigTest, LoginMobilePhone) {
    // The phone table is a string here, not an object. The three calls below have a uid of 0, a
    // negative uid and an empty number; each must return without writing, which the comparison of
    // the raw text proves.
    writeGuest(R"({"login_mobile_phones":"13800000000","keep":1})");
    config().setLoginMobilePhone(0, "13800000000");
    config().setLoginMobilePhone(-3, "13800000000");
    config().setLoginMobilePhone(5, "");
    EXPECT_EQ(vltest::readFile(guestConfig()), R"({"login_mobile_phones":"13800000000","keep":1})");

    // The first valid call replaces the unusable string with an object, while the neighbouring key
    // stays.
    config().setLoginMobilePhone(5, "13800000000");
    Json::Value root = readGuest();
    // Fatal on purpose: getMemberNames() may only be called on an object or null.
    ASSERT_TRUE(root["login_mobile_phones"].isObject());
    EXPECT_EQ(root["login_mobile_phones"].getMemberNames(), std::vector<std::string>{"5"});
    EXPECT_EQ(root["login_mobile_phones"]["5"].asString(), "13800000000");
    EXPECT_EQ(root["keep"].asInt(), 1);

    // This uid is 2^53 + 1, which a double cannot hold and would round to the value ending in 992.
    // It works because the uid is stored as text, as the member name.
    config().setLoginMobilePhone(9007199254740993LL, "+8613900000000");
    EXPECT_EQ(config().getLoginMobilePhone(5), "13800000000");
    EXPECT_EQ(config().getLoginMobilePhone(9007199254740993LL), "+8613900000000");
}

// Each setter call reads the whole file, adds one entry and writes it all back. Unless that
// sequence runs under one lock, two threads can start from the same text and the later write drops
// the other's entry.
TEST_F(AppConfigTest, ConcurrentSettersLoseNoKeys) {
    constexpr int kThreads = 8;
    constexpr int kPerThread = 10;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop goes on changing it while the thread runs.
        threads.emplace_back([this, t] {
            for (int i = 0; i < kPerThread; ++i) {
                // Gives each call its own uid, from 1 for t = 0, i = 0 to 1 + 7 * 10 + 9 = 80. No
                // two calls write the same entry, so a missing one is a lost update.
                const int64_t uid = 1 + t * kPerThread + i;
                config().setLoginMobilePhone(uid, "1380000" + std::to_string(uid));
                (void)config().getVideoSettings();
            }
        });
    }
    // All writers must be finished before the file is counted, and destroying a thread that was
    // not joined would end the process.
    for (auto& th : threads) th.join();
    // Has to be a copy: the parsed root is a temporary that is gone after this line, and a
    // reference into it would dangle.
    const Json::Value phones = readGuest()["login_mobile_phones"];
    EXPECT_EQ(phones.size(), static_cast<Json::ArrayIndex>(kThreads * kPerThread));
    for (int64_t uid = 1; uid <= kThreads * kPerThread; ++uid)
        EXPECT_EQ(config().getLoginMobilePhone(uid), "1380000" + std::to_string(uid)) << uid;
}

// The same object follows the current uid: the profile is looked up on each access and not fixed
// when the object is made, so no reload is needed after a switch.
TEST_F(AppConfigTest, ProfileSwitchMovesReadsAndWrites) {
    writeGuest(R"({"debug":false,"fps":60})");
    vltest::writeFile(profileConfig(5), R"({"debug":true,"fps":90})");
    EXPECT_FALSE(config().isDebug());
    EXPECT_EQ(config().getVideoSettings().fps, 60);

    instance_context::setCurrentUid(5);
    EXPECT_TRUE(config().isDebug());
    EXPECT_EQ(config().getVideoSettings().fps, 90);
    config().setAudioDevice("Headset");
    EXPECT_EQ(parseJson(vltest::readFile(profileConfig(5)))["audio_device"].asString(), "Headset");
    // The write went to profile 5 alone; the guest file did not receive the new key.
    EXPECT_FALSE(readGuest().isMember("audio_device"));

    instance_context::setCurrentUid(7);  // a profile never used: created fresh
    EXPECT_FALSE(config().isDebug());
    EXPECT_EQ(vltest::readFile(profileConfig(7)), "{}");
}

// load() joins the pieces: it takes brand and device id from the machine, stores them in the file
// next to the existing keys, and passes the salts on to the global cipher keys.
TEST_F(AppConfigTest, LoadWritesBrandAndDeviceIdAndSetsCipherKeys) {
    writeGuest(R"({"keep":"me","token_cipher_salt":"t-salt"})");
    config().load();
    EXPECT_EQ(config().getBrand(), "Dell Inc.");
    // The hash covers the product id without its line break; an untrimmed read would give another
    // id. The file keeps it under the key "imei".
    EXPECT_EQ(config().getDeviceId(), utils::md5Hex("4c4c4544-0042-3510-8052-b4c04f4b4e32"));
    const Json::Value root = readGuest();
    EXPECT_EQ(root["brand"].asString(), "Dell Inc.");
    EXPECT_EQ(root["imei"].asString(), config().getDeviceId());
    EXPECT_EQ(root["keep"].asString(), "me");
    // One salt comes from the file and the other from the defaults, so each falls back on its own.
    EXPECT_EQ(utils::cipherKeys().tokenSalt, "t-salt");
    EXPECT_EQ(utils::cipherKeys().steamSalt, "wqm-ubh");
}

// The second load of a start finds nothing to add: the file is left as it is
// (same inode, same bytes) instead of being replaced by an identical copy; a
// load that adds a key still writes.
TEST_F(AppConfigTest, LoadRewritesTheFileOnlyWhenItChanges) {
    writeGuest(R"({"keep":"me"})");
    config().load();
    const std::string path = guestConfig();
    const std::string written = vltest::readFile(path);
    // Makes sure that the first load really wrote something. Otherwise the comparison after the
    // second load would pass without proving anything.
    ASSERT_NE(written.find("imei"), std::string::npos);
    const ino_t inode = inodeOf(path);

    config().load();
    EXPECT_EQ(inodeOf(path), inode) << "rewritten although nothing changed";
    EXPECT_EQ(vltest::readFile(path), written);

    // Gives load() two things to change: the device id is missing, and a stored brand of "none"
    // counts as unknown and is replaced by the real maker.
    writeGuest(R"({"keep":"me","brand":"none"})");
    // Taken after the test's own write, so a difference later on can only come from load().
    const ino_t before = inodeOf(path);
    config().load();
    EXPECT_NE(inodeOf(path), before);
    EXPECT_EQ(readGuest()["brand"].asString(), "Dell Inc.");
}

// A brand already in the file wins over the maker the machine reports, which is "Dell Inc." in
// this fixture.
TEST_F(AppConfigTest, LoadKeepsAStoredBrand) {
    writeGuest(R"({"brand":"Lenovo"})");
    config().load();
    EXPECT_EQ(config().getBrand(), "Lenovo");
    EXPECT_EQ(readGuest()["brand"].asString(), "Lenovo");
}

TEST_F(AppConfigTest, LoadWithoutMakerLeavesBrandUnwritten) {
    // The fixture has already registered the machine folder, but the files in it are read during
    // load(), so removing one here still takes effect.
    fs::remove(m_machine.file("sys/class/dmi/id/sys_vendor"));
    config().load();
    EXPECT_EQ(config().getBrand(), "none");
    const Json::Value root = readGuest();
    // The placeholder must stay out of the file. The device id does not depend on the maker and is
    // stored all the same.
    EXPECT_FALSE(root.isMember("brand"));
    EXPECT_TRUE(root.isMember("imei"));
}

TEST_F(AppConfigTest, LoadOnAFreshProfileCopiesTheLegacySettings) {
    // An older layout kept one config.json directly in the data folder. Profile 5 has no file of
    // its own yet, so load() starts it from this text and then adds brand and device id.
    vltest::writeFile(dataDir() + "/config.json", R"({"fps":60,"version":250})");
    instance_context::setCurrentUid(5);
    config().load();
    const Json::Value root = parseJson(vltest::readFile(profileConfig(5)));
    EXPECT_EQ(root["fps"].asInt(), 60);
    EXPECT_EQ(root["brand"].asString(), "Dell Inc.");
    EXPECT_EQ(config().getLatestVersion(), 250);
    EXPECT_TRUE(vltest::fileExists(dataDir() + "/config.json")) << "the legacy file stays";
}

// The rule also holds for a URL with a path, so callers can append a relative path directly:
// ".../api" becomes ".../api/".
TEST_F(AppConfigTest, ApiBaseUrlAlwaysEndsInSlash) {
    writeGuest(R"({"api_base_url":"https://127.0.0.1:8443/api"})");
    EXPECT_EQ(config().getApiBaseUrl(false), "https://127.0.0.1:8443/api/");
}

}  // namespace

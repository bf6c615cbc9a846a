// The client's settings and application-information object.
//
// Fixed application values (version, build, platform and device labels) are
// constant members. The user's settings live in "config.json" of the current
// profile (currentUid): every getter opens and parses the file again and every
// setter rewrites it whole, atomically (".tmp", fsync, rename, mode 0600), so
// a profile switch needs no reload and other readers never see half a file.
//
// Threads: any thread may call any member. m_mutex guards brand, deviceId, the
// cached video record and the hotkey pair; m_writeMutex serialises the
// read-modify-write of setters so two writers in this process never lose each
// other's keys.
//
// Type rules on reading: integer keys take JSON numbers with an integral value
// that fits in 32 bits; boolean keys take true/false (an integral number counts
// as non-zero = true); string keys take JSON strings. Anything else, null
// included, reads as the key's default.
//
// A setter never rewrites a "config.json" it could not parse (that would drop
// the user's other settings): it logs the path and refuses. Secrets (Steam
// password, signing key, cipher salts) never reach the log.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>

#include "common/utils.h"
#include "platform/hardware_info.h"

// The stream settings record; copied whole by its users.
struct VideoSettings {
    int32_t width = 1920;          // "video_width"
    int32_t height = 1080;         // "video_height"
    int32_t fps = 144;             // "fps"
    int32_t bitrate = 5000000;     // "video_bitrate", bits per second
    bool showLatency = true;       // "show_latency"
    bool showFps = true;           // "show_fps"
    bool muted = false;            // "muted"
    bool fullscreen = false;       // "fullscreen"
    int32_t mouseMode = 1;         // "mouse_mode", read only
    bool yuv444 = false;           // "yuv444"
    int32_t videoCodec = 1;        // "video_codec", 0 or 1

    bool operator==(const VideoSettings& o) const;
    bool operator!=(const VideoSettings& o) const { return !(*this == o); }
};

// Settings keys of "config.json".
namespace config_keys {
inline constexpr const char* kVersion = "version";
inline constexpr const char* kVideoWidth = "video_width";
inline constexpr const char* kVideoHeight = "video_height";
inline constexpr const char* kFps = "fps";
inline constexpr const char* kVideoBitrate = "video_bitrate";
inline constexpr const char* kShowLatency = "show_latency";
inline constexpr const char* kShowFps = "show_fps";
inline constexpr const char* kMuted = "muted";
inline constexpr const char* kFullscreen = "fullscreen";
inline constexpr const char* kMouseMode = "mouse_mode";
inline constexpr const char* kYuv444 = "yuv444";
inline constexpr const char* kVideoCodec = "video_codec";
inline constexpr const char* kDebug = "debug";
inline constexpr const char* kCloseExitProcess = "close_exit_process";
inline constexpr const char* kCloseExitGame = "close_exit_game";
inline constexpr const char* kHotkey0 = "hotkey_0";
inline constexpr const char* kHotkey1 = "hotkey_1";
inline constexpr const char* kCrashPath = "crash_path";
inline constexpr const char* kNatInfo = "nat_info";
inline constexpr const char* kRememberGameplayTip = "remember_gameplay_tip";
inline constexpr const char* kPcType = "pc_type";
inline constexpr const char* kEnableStreamLog = "enableStreamLog";
inline constexpr const char* kAudioDevice = "audio_device";
inline constexpr const char* kGameTrail = "game_trail";
inline constexpr const char* kSteamAccount = "steam_account";
inline constexpr const char* kSteamPassword = "steam_psd";
inline constexpr const char* kLoginMobilePhones = "login_mobile_phones";
inline constexpr const char* kBrand = "brand";
inline constexpr const char* kImei = "imei";
// Service end points and keys: settings so that tests and deployments can
// point the client elsewhere; their defaults are the values built in.
inline constexpr const char* kApiBaseUrl = "api_base_url";
inline constexpr const char* kDevApiBaseUrl = "dev_api_base_url";
inline constexpr const char* kCrashUploadUrl = "crash_upload_url";
inline constexpr const char* kWebBaseUrl = "web_base_url";
inline constexpr const char* kCaBundlePath = "ca_bundle_path";
// The media host the join request names ("host:port").
inline constexpr const char* kMediaServer = "media_server";
inline constexpr const char* kSmsSignKey = "sms_sign_key";
inline constexpr const char* kSmsSignSuffix = "sms_sign_suffix";
inline constexpr const char* kTokenCipherSalt = utils::kConfigKeyTokenSalt;
inline constexpr const char* kSteamCipherSalt = utils::kConfigKeySteamSalt;
}  // namespace config_keys

// Defaults of the service settings above (the cipher salts' defaults are
// utils::defaultCipherKeys()). An empty or non-string value means the default,
// except for the CA bundle, where empty means the system's store.
namespace config_defaults {
inline constexpr const char* kApiBaseUrl = "https://api.velaro.example/";
inline constexpr const char* kDevApiBaseUrl = "https://api-dev.velaro.example/";
inline constexpr const char* kCrashUploadUrl = "https://api.velaro.example/crashpad/upload";
// The web site: the pay page and "访问官网" live under it.
inline constexpr const char* kWebBaseUrl = "https://www.velaro.example";
inline constexpr const char* kCaBundlePath = "";  // empty: the system's certificate store
// The server text the media library's join record carries when nobody sets it
// (the same built-in address as the library's own default record).
inline constexpr const char* kMediaServer = "203.0.113.100:30001";
inline constexpr const char* kSmsSignKey = "Vq7Lm2Xc9RtK4wPz8NbH3dYs";
inline constexpr const char* kSmsSignSuffix = "vlg";
}  // namespace config_defaults

// Path of the current profile's "config.json". Creates the profile folder and,
// when missing, the file with the text "{}". Returns the path in every case.
std::string getConfigPath();

class AppConfig {
public:
    static AppConfig& instance();

    AppConfig(const AppConfig&) = delete;
    AppConfig& operator=(const AppConfig&) = delete;

    // Start-up loading: legacy settings migration, device identifier, device
    // maker, cipher salts; writes "brand" and "imei" back when the file parsed.
    void load();
    // Refreshes the device identifier (hardware digest, else a GUID kept for
    // the process).
    void ensureDeviceId();

    // version + "." + buildNumber: "1.3.0.242".
    std::string getFullVersion() const;
    // The "version" key: newest installed build, 0 when missing.
    int32_t getLatestVersion();

    // Refreshes the record from the file and returns a copy. On a missing or
    // unparsable file the last known values stay.
    VideoSettings getVideoSettings();
    // Keeps the record and writes its keys (not "mouse_mode").
    void saveVideoSettings(const VideoSettings& settings);

    bool isDebug();
    int32_t getCloseExitProcess();
    void setCloseExitProcess(int32_t value);
    int32_t getCloseExitGame();
    void setCloseExitGame(int32_t value);

    // (modifiers, key): refreshed from "hotkey_0"/"hotkey_1"; a missing key
    // keeps the in-memory value (4, 27 at start).
    std::pair<int32_t, int32_t> getHotkey();
    void setHotkey(int32_t modifiers, int32_t key);

    std::string getCrashPath();
    std::string getNatInfo();
    int32_t getPcType();
    bool isStreamLogEnabled();
    bool getGameTrail();
    std::string getSteamAccount();
    std::string getSteamPassword();

    bool getRememberGameplayTip();
    void setRememberGameplayTip();  // always writes true

    std::string getAudioDevice();
    void setAudioDevice(const std::string& device);

    // Phone number last used by `uid`; empty for uid <= 0 or no text entry.
    std::string getLoginMobilePhone(int64_t uid);
    // Does nothing unless uid > 0 and phone is not empty.
    void setLoginMobilePhone(int64_t uid, const std::string& phone);

    // Service end points and keys (see config_keys). The base URLs end in "/".
    std::string getApiBaseUrl(bool debug);
    std::string getWebBaseUrl();      // web_base_url: scheme and host of the web site
    std::string getCrashUploadUrl();  // crashUploadUrl: the crash reporter's upload URL
    std::string getCaBundlePath();
    // "media_server": the server text of the media session's join request.
    std::string getMediaServer();
    std::string getSmsSignKey();
    std::string getSmsSignSuffix();
    // The cipher salts of "config.json", else utils::defaultCipherKeys();
    // load() hands them to utils::setCipherKeys.
    utils::CipherKeys getCipherKeys();
    // Hands the current profile's salts to utils::setCipherKeys. Start-up calls
    // it as soon as the profile is chosen: the crash reporter decrypts the
    // token file long before load() runs.
    void applyCipherKeys();

    // Device information filled by load() / ensureDeviceId(); "none" before.
    std::string getBrand() const;
    std::string getDeviceId() const;
    // Where the device identifier and maker are read from (the machine itself
    // unless a test hands in a fixture tree).
    void setHardwareSources(const vlplatform::HardwareSources& sources);

    // Fixed application information.
    const std::string clientPlatform = "pc";
    const std::string loginDevice = "win_pc";
    const std::string osVersion = "10";
    const std::string loginNet = "1";
    const std::string hardware = "x64";
    const std::string model = "win";
    const int32_t buildNumber = 242;
    const std::string version = "1.3.0";

    ~AppConfig() = default;

private:
    friend class AppConfigTestPeer;  // tests build fresh instances
    AppConfig();

    vlplatform::HardwareSources hardwareSources() const;
    // Parses the file, applies `edit` to the root object and writes it back;
    // refuses (logs) when the existing file does not parse.
    template <typename Edit>
    bool editConfig(const char* what, Edit&& edit);

    mutable std::mutex m_mutex;
    std::string m_brand = "none";
    std::string m_deviceId = "none";
    VideoSettings m_videoSettings;
    int32_t m_hotkeyModifiers = 4;  // bit 1 Alt, 2 Ctrl, 4 Shift
    int32_t m_hotkeyKey = 27;       // virtual-key code; 27 is Esc
    vlplatform::HardwareSources m_hardware;

    std::mutex m_writeMutex;
};

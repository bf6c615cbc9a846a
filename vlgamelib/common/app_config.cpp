/*
 * Turns the profile's "config.json" into typed values and back. A file-backed getter resolves the
 * path, parses the file afresh and picks a member through a helper that falls back when the member
 * is absent or has the wrong type; a setter goes through editConfig(), which changes the parsed
 * root and replaces the file. load() joins both directions: it fills the brand and device
 * identifier in memory, passes the cipher salts on and writes back what differs. Where both
 * mutexes are held, m_writeMutex is taken first, and m_mutex is not held during file access.
 */
#include "common/app_config.h"

#include <fcntl.h>
#include <glog/logging.h>
#include <json/json.h>
#include <unistd.h>

#include <cerrno>

#include "common/device_identity.h"
#include "common/instance_context.h"
#include "common/json_file.h"
#include "platform/atomic_file.h"

namespace {

namespace keys = config_keys;

using ConfigState = utils::JsonFileState;
using ConfigDoc = utils::JsonFile;

// An empty file holds no settings (it is what a creation in progress looks
// like), so it reads and edits as an empty object.
ConfigDoc readConfig(const std::string& path) { return utils::readJsonFile(path, /*blankIsEmptyObject=*/true); }

// The member `key` of a parsed object; nullptr when the document did not
// parse, is not an object or lacks the key.
const Json::Value* member(const ConfigDoc& doc, const char* key) {
    // JsonCpp's find() raises an error on an array or a plain value, so the type is tested first.
    // The returned pointer leads into doc.root and is valid only while `doc` lives.
    if (doc.state != ConfigState::Ok || !doc.root.isObject()) return nullptr;
    // find() takes begin and end pointers and, unlike operator[] on a mutable value, adds no null
    // member for an absent key.
    return doc.root.find(key, key + std::char_traits<char>::length(key));
}

// `out` is written only on success, so a caller can preload it with the value to keep; getHotkey()
// passes its members that way. 60.0 is accepted, 60.5 and 3000000000 are not.
bool toInt(const Json::Value* v, int32_t* out) {
    // isInt() accepts integers and integral reals that fit in 32 bits.
    if (!v || !v->isInt()) return false;
    *out = v->asInt();
    return true;
}

bool toBool(const Json::Value* v, bool* out) {
    if (!v) return false;
    if (v->isBool()) {
        *out = v->asBool();
        return true;
    }
    // 2 and -1 read as true, 0 as false. 0.5 is not integral and the text "true" is no number, so
    // both are refused and `out` stays untouched.
    if (v->isIntegral()) {
        *out = v->asLargestInt() != 0;
        return true;
    }
    return false;
}

bool toString(const Json::Value* v, std::string* out) {
    // The type test matters because asString() would also convert numbers and booleans: 5 would
    // come back as "5" instead of the default.
    if (!v || !v->isString()) return false;
    *out = v->asString();
    return true;
}

int32_t intOr(const ConfigDoc& doc, const char* key, int32_t def) {
    int32_t value = def;
    return toInt(member(doc, key), &value) ? value : def;
}

bool boolOr(const ConfigDoc& doc, const char* key, bool def) {
    bool value = def;
    return toBool(member(doc, key), &value) ? value : def;
}

// A member holding an empty text counts as found and is returned in place of `def`;
// nonEmptyStringOr() is the variant for settings where that is unwanted.
std::string stringOr(const ConfigDoc& doc, const char* key, const std::string& def) {
    std::string value;
    return toString(member(doc, key), &value) ? value : def;
}

// Service settings: an empty text would only break requests, so it means the
// built-in value.
std::string nonEmptyStringOr(const ConfigDoc& doc, const char* key, const std::string& def) {
    std::string value = stringOr(doc, key, def);
    return value.empty() ? def : value;
}

// The current uid is looked up on each call, so even a getter may create the profile folder and
// the file.
ConfigDoc readCurrentConfig() { return readConfig(getConfigPath()); }

// Each salt falls back on its own: a file that sets just one of them yields that one plus the
// built-in other.
utils::CipherKeys cipherKeysFrom(const ConfigDoc& doc) {
    const utils::CipherKeys def = utils::defaultCipherKeys();
    return {nonEmptyStringOr(doc, keys::kTokenCipherSalt, def.tokenSalt),
            nonEmptyStringOr(doc, keys::kSteamCipherSalt, def.steamSalt)};
}

// The output must stay deterministic, because load() compares it with the file's bytes. A
// hand-written one-line {"fps":60} differs from the indented form and so is reformatted once.
std::string serialize(const Json::Value& root) {
    Json::StreamWriterBuilder builder;  // tab indentation, members in key order
    return Json::writeString(builder, root);
}

bool writeConfigText(const std::string& path, const std::string& text) {
    std::string error;
    if (!vlplatform::writeFileAtomically(path, text, {}, &error)) {
        // The log gets the path and the error but not `text`, which holds the whole settings file,
        // secrets included.
        LOG(WARNING) << "Failed to write settings file " << path << ": " << error;
        return false;
    }
    return true;
}

bool writeConfig(const std::string& path, const Json::Value& root) { return writeConfigText(path, serialize(root)); }

// Creates `path` with "{}" unless something is there already; O_EXCL keeps a
// racing writer's file from being replaced by the empty document.
void createEmptyConfig(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // An existing file and a missing folder both end here without a message; the state that the
    // following readConfig() reports shows whether there is a file.
    if (fd < 0) return;
    const char text[] = "{}";
    ssize_t n;
    do {
        // The length 2 leaves out the array's terminating zero, which would not be valid JSON. A
        // failure other than EINTR leaves an empty file, which still reads as an empty object.
        n = ::write(fd, text, 2);
    } while (n < 0 && errno == EINTR);
    ::close(fd);
}

}  // namespace

// A field added to the struct must be added here too, or records differing in it compare as equal.
// mouseMode takes part although saveVideoSettings() does not write it.
bool VideoSettings::operator==(const VideoSettings& o) const {
    return width == o.width && height == o.height && fps == o.fps && bitrate == o.bitrate &&
           showLatency == o.showLatency && showFps == o.showFps && muted == o.muted && fullscreen == o.fullscreen &&
           mouseMode == o.mouseMode && yuv444 == o.yuv444 && videoCodec == o.videoCodec;
}

std::string getConfigPath() {
    // Read once, so that the folder and the path belong to the same profile even if the current
    // uid changes meanwhile.
    const int64_t uid = instance_context::currentUid();
    const std::string path = instance_context::getProfileDir(uid) + "/config.json";
    // Every getter comes through here: skip the folder work when the file is there.
    if (utils::fileExists(path)) return path;
    // The folder has to come first: open() with O_CREAT makes the file but no directories.
    instance_context::createProfileDir(uid);
    createEmptyConfig(path);
    return path;
}

AppConfig& AppConfig::instance() {
    // C++ runs the initialisation of a local static once, even when several threads arrive here
    // together.
    static AppConfig config;
    return config;
}

AppConfig::AppConfig() = default;

// The lock spans reading, editing and writing; otherwise two setters could start from the same old
// text and the later write would drop the earlier one's key. `edit` runs with m_writeMutex held,
// so it must not call a setter or load(): std::mutex is not recursive. `what` serves the log
// messages alone.
template <typename Edit>
bool AppConfig::editConfig(const char* what, Edit&& edit) {
    std::lock_guard<std::mutex> lock(m_writeMutex);
    const std::string path = getConfigPath();  // has made the profile folder and file when it could
    ConfigDoc doc = readConfig(path);
    switch (doc.state) {
    case ConfigState::Broken:
        LOG(WARNING) << "Settings file " << path << " does not parse; not rewriting it for \"" << what << "\"";
        return false;
    case ConfigState::Unreadable:
        LOG(WARNING) << "Settings file " << path << " cannot be read; not rewriting it for \"" << what << "\"";
        return false;
    // A missing file is no obstacle: the edit starts from an empty object and the write creates
    // the file.
    case ConfigState::Missing:
    case ConfigState::Ok:
        break;
    }
    // Setting members needs an object as root. A document such as [1] parses, gets this far and is
    // replaced whole.
    if (!doc.root.isObject()) doc.root = Json::Value(Json::objectValue);
    edit(doc.root);
    return writeConfig(path, doc.root);
}

void AppConfig::load() {
    const int64_t uid = instance_context::currentUid();
    // Runs before the getConfigPath() below, which would otherwise put a fresh "{}" into the
    // profile first.
    if (uid > 0) instance_context::migrateLegacyConfig(uid);

    // The write-back below stores the identifier as "imei", so it must be computed by then. The
    // call locks m_mutex itself and must be made without it.
    ensureDeviceId();

    // Held from reading to writing back, as in editConfig(). That function cannot be used from
    // here, since it would lock the same mutex again.
    std::lock_guard<std::mutex> writeLock(m_writeMutex);
    const std::string path = getConfigPath();  // has made the profile folder and file when it could
    ConfigDoc doc = readConfig(path);

    std::string brand;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // A stored text replaces the brand in memory; anything else leaves it as it was. The local
        // copy lets the hardware lookup below run without m_mutex.
        if (toString(member(doc, keys::kBrand), &brand)) m_brand = brand;
        brand = m_brand;
    }
    bool brandFound = false;
    // "none" and an empty text both mean unknown, even when they come from the file. A known brand
    // is not looked up again.
    if (brand == "none" || brand.empty()) {
        // hardwareSources() locks m_mutex, so the scope above must have ended, or this thread
        // would deadlock.
        const std::string maker = utils::lookupDeviceMaker(hardwareSources());
        if (!maker.empty()) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_brand = brand = maker;
            brandFound = true;
        }
    }

    // Comes before the early returns so that a broken or missing file still puts salts in place,
    // namely the defaults.
    utils::setCipherKeys(cipherKeysFrom(doc));

    if (doc.state == ConfigState::Broken || doc.state == ConfigState::Unreadable) {
        LOG(WARNING) << "Settings file " << path << " is unreadable or does not parse; device information not written";
        return;
    }
    if (doc.state != ConfigState::Ok) return;  // no file could be made
    if (!doc.root.isObject()) doc.root = Json::Value(Json::objectValue);
    if (brandFound) doc.root[keys::kBrand] = brand;
    const std::string deviceId = getDeviceId();
    // The placeholder is not stored, so an "imei" already in the file survives when no identifier
    // could be made.
    if (deviceId != "none" && !deviceId.empty()) doc.root[keys::kImei] = deviceId;
    // Written back only when that changes the file: start-up loads twice, and
    // a rewrite of the same bytes (flushed to the disk) bought nothing.
    const std::string text = serialize(doc.root);
    if (text != doc.text) writeConfigText(path, text);
}

// Nothing is recomputed here; the new sources take effect at the next ensureDeviceId() or load().
void AppConfig::setHardwareSources(const vlplatform::HardwareSources& sources) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_hardware = sources;
}

// Returns a copy so that the hardware can be read without holding m_mutex.
vlplatform::HardwareSources AppConfig::hardwareSources() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_hardware;
}

void AppConfig::ensureDeviceId() {
    // Done before locking: hardwareSources() takes m_mutex itself, and getBrand() or getDeviceId()
    // need not wait for the hardware.
    const std::string computed = utils::computeDeviceId(hardwareSources());
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!computed.empty()) {
        m_deviceId = computed;
        return;
    }
    // No hardware identifier: a GUID stands in, kept for the whole process.
    if (m_deviceId == "none" || m_deviceId.empty()) {
        const std::string guid = utils::createGuid();
        if (!guid.empty()) m_deviceId = guid;
    }
}

std::string AppConfig::getFullVersion() const { return version + "." + std::to_string(buildNumber); }

int32_t AppConfig::getLatestVersion() { return intOr(readCurrentConfig(), keys::kVersion, 0); }

VideoSettings AppConfig::getVideoSettings() {
    const ConfigDoc doc = readCurrentConfig();
    std::lock_guard<std::mutex> lock(m_mutex);
    // A file that could not be read or parsed yields the last known record, not the defaults.
    if (doc.state != ConfigState::Ok) return m_videoSettings;
    // Fallbacks come from a fresh record, not from m_videoSettings: a key deleted from the file
    // returns to its built-in value.
    const VideoSettings def;
    VideoSettings vs;
    vs.width = intOr(doc, keys::kVideoWidth, def.width);
    vs.height = intOr(doc, keys::kVideoHeight, def.height);
    vs.fps = intOr(doc, keys::kFps, def.fps);
    if (vs.fps == 143) vs.fps = 144;  // an old settings dialog stored 143 for its 144 item
    vs.bitrate = intOr(doc, keys::kVideoBitrate, def.bitrate);
    vs.showLatency = boolOr(doc, keys::kShowLatency, def.showLatency);
    vs.showFps = boolOr(doc, keys::kShowFps, def.showFps);
    vs.muted = boolOr(doc, keys::kMuted, def.muted);
    vs.fullscreen = boolOr(doc, keys::kFullscreen, def.fullscreen);
    vs.mouseMode = intOr(doc, keys::kMouseMode, def.mouseMode);
    vs.yuv444 = boolOr(doc, keys::kYuv444, def.yuv444);
    int32_t codec = 1;
    // Missing or non-integer reads as 1, while a stored integer other than 1 becomes 0: a stored 2
    // gives 0.
    vs.videoCodec = (toInt(member(doc, keys::kVideoCodec), &codec) ? codec : 1) == 1 ? 1 : 0;
    m_videoSettings = vs;
    return vs;
}

// Memory is updated first, so the new values remain for this process if the file does not parse
// and the write is refused. m_mutex is released before editConfig() takes m_writeMutex; load()
// nests them the other way round, so holding it here could deadlock.
void AppConfig::saveVideoSettings(const VideoSettings& settings) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_videoSettings = settings;
    }
    editConfig("video settings", [&](Json::Value& root) {
        root[keys::kVideoWidth] = settings.width;
        root[keys::kVideoHeight] = settings.height;
        // A 143 stored here comes back from getVideoSettings() as 144.
        root[keys::kFps] = settings.fps;
        root[keys::kVideoBitrate] = settings.bitrate;
        root[keys::kShowLatency] = settings.showLatency;
        root[keys::kShowFps] = settings.showFps;
        root[keys::kMuted] = settings.muted;
        root[keys::kFullscreen] = settings.fullscreen;
        root[keys::kYuv444] = settings.yuv444;
        root[keys::kVideoCodec] = settings.videoCodec;
    });
}

bool AppConfig::isDebug() { return boolOr(readCurrentConfig(), keys::kDebug, false); }

int32_t AppConfig::getCloseExitProcess() { return intOr(readCurrentConfig(), keys::kCloseExitProcess, 0); }

void AppConfig::setCloseExitProcess(int32_t value) {
    // Capturing by reference works because editConfig() runs the lambda before it returns.
    editConfig(keys::kCloseExitProcess, [&](Json::Value& root) { root[keys::kCloseExitProcess] = value; });
}

int32_t AppConfig::getCloseExitGame() { return intOr(readCurrentConfig(), keys::kCloseExitGame, 0); }

void AppConfig::setCloseExitGame(int32_t value) {
    editConfig(keys::kCloseExitGame, [&](Json::Value& root) { root[keys::kCloseExitGame] = value; });
}

std::pair<int32_t, int32_t> AppConfig::getHotkey() {
    const ConfigDoc doc = readCurrentConfig();
    std::lock_guard<std::mutex> lock(m_mutex);
    // The two halves are refreshed separately: at start, a file with just "hotkey_0": 2 gives {2,
    // 27}. The results are ignored because a failed read leaves the member as it was.
    toInt(member(doc, keys::kHotkey0), &m_hotkeyModifiers);
    toInt(member(doc, keys::kHotkey1), &m_hotkeyKey);
    return {m_hotkeyModifiers, m_hotkeyKey};
}

// As with the video settings, the pair in memory changes even if the file is not rewritten, and
// getHotkey() then keeps returning it.
void AppConfig::setHotkey(int32_t modifiers, int32_t key) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_hotkeyModifiers = modifiers;
        m_hotkeyKey = key;
    }
    editConfig("hotkey", [&](Json::Value& root) {
        root[keys::kHotkey0] = modifiers;
        root[keys::kHotkey1] = key;
    });
}

std::string AppConfig::getCrashPath() { return stringOr(readCurrentConfig(), keys::kCrashPath, ""); }

std::string AppConfig::getNatInfo() { return stringOr(readCurrentConfig(), keys::kNatInfo, ""); }

int32_t AppConfig::getPcType() { return intOr(readCurrentConfig(), keys::kPcType, 1); }

bool AppConfig::isStreamLogEnabled() { return boolOr(readCurrentConfig(), keys::kEnableStreamLog, false); }

bool AppConfig::getGameTrail() { return boolOr(readCurrentConfig(), keys::kGameTrail, false); }

std::string AppConfig::getSteamAccount() { return stringOr(readCurrentConfig(), keys::kSteamAccount, ""); }

std::string AppConfig::getSteamPassword() { return stringOr(readCurrentConfig(), keys::kSteamPassword, ""); }

bool AppConfig::getRememberGameplayTip() {
    return boolOr(readCurrentConfig(), keys::kRememberGameplayTip, false);
}

void AppConfig::setRememberGameplayTip() {
    // editConfig() does not compare texts as load() does, so a repeated call rewrites the file
    // with the same content.
    editConfig(keys::kRememberGameplayTip, [](Json::Value& root) { root[keys::kRememberGameplayTip] = true; });
}

std::string AppConfig::getAudioDevice() { return stringOr(readCurrentConfig(), keys::kAudioDevice, ""); }

void AppConfig::setAudioDevice(const std::string& device) {
    editConfig(keys::kAudioDevice, [&](Json::Value& root) { root[keys::kAudioDevice] = device; });
}

std::string AppConfig::getLoginMobilePhone(int64_t uid) {
    if (uid <= 0) return {};
    // `phones` and `entry` point into this document, so it needs a name and must outlive them. For
    // uid 42 the member "42" of the phone object is read.
    const ConfigDoc doc = readCurrentConfig();
    const Json::Value* phones = member(doc, keys::kLoginMobilePhones);
    if (!phones || !phones->isObject()) return {};
    const std::string key = std::to_string(uid);
    const Json::Value* entry = phones->find(key.data(), key.data() + key.size());
    std::string phone;
    return toString(entry, &phone) ? phone : std::string();
}

void AppConfig::setLoginMobilePhone(int64_t uid, const std::string& phone) {
    if (uid <= 0 || phone.empty()) return;
    editConfig(keys::kLoginMobilePhones, [&](Json::Value& root) {
        // operator[] inserts null for a missing key, and the next line turns that, or a value of
        // another type, into an object. Entries of other uids stay.
        Json::Value& phones = root[keys::kLoginMobilePhones];
        if (!phones.isObject()) phones = Json::Value(Json::objectValue);
        phones[std::to_string(uid)] = phone;
    });
}

std::string AppConfig::getApiBaseUrl(bool debug) {
    const char* key = debug ? keys::kDevApiBaseUrl : keys::kApiBaseUrl;
    const char* def = debug ? config_defaults::kDevApiBaseUrl : config_defaults::kApiBaseUrl;
    // The result is not empty, which back() requires. A base ending in "/v1" becomes "/v1/", and
    // one that already ends in a slash is unchanged.
    std::string url = nonEmptyStringOr(readCurrentConfig(), key, def);
    // Request paths are appended directly, so the base must end in "/".
    if (url.back() != '/') url.push_back('/');
    return url;
}

// No slash is added here, unlike in getApiBaseUrl(); the configured text is returned as it stands.
std::string AppConfig::getWebBaseUrl() {
    return nonEmptyStringOr(readCurrentConfig(), keys::kWebBaseUrl, config_defaults::kWebBaseUrl);
}

std::string AppConfig::getCrashUploadUrl() {
    return nonEmptyStringOr(readCurrentConfig(), keys::kCrashUploadUrl, config_defaults::kCrashUploadUrl);
}

std::string AppConfig::getMediaServer() {
    return nonEmptyStringOr(readCurrentConfig(), keys::kMediaServer, config_defaults::kMediaServer);
}

std::string AppConfig::getCaBundlePath() {
    return stringOr(readCurrentConfig(), keys::kCaBundlePath, config_defaults::kCaBundlePath);
}

std::string AppConfig::getSmsSignKey() {
    return nonEmptyStringOr(readCurrentConfig(), keys::kSmsSignKey, config_defaults::kSmsSignKey);
}

std::string AppConfig::getSmsSignSuffix() {
    return nonEmptyStringOr(readCurrentConfig(), keys::kSmsSignSuffix, config_defaults::kSmsSignSuffix);
}

utils::CipherKeys AppConfig::getCipherKeys() {
    return cipherKeysFrom(readCurrentConfig());
}

// Needs nothing from load(), as the file is read afresh. A later change of profile or salt is
// passed on only by another call to this or to load().
void AppConfig::applyCipherKeys() { utils::setCipherKeys(getCipherKeys()); }

std::string AppConfig::getBrand() const {
    // The string is copied under the lock, so a load() in another thread cannot change it halfway
    // through.
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_brand;
}

std::string AppConfig::getDeviceId() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_deviceId;
}

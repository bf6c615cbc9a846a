// Free helpers every part of the client uses: its folders and files, the zip
// packer, digests and the two local ciphers.
//
// All functions are stateless apart from the cipher salts (guarded by their own
// mutex) and may be called from any thread. None throws for ordinary failures:
// booleans report false, texts come back empty.
//
// Paths are UTF-8 std::string values without a trailing separator, joined with
// '/'. Code that splits a path accepts both '/' and '\' as separators.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace utils {

// ---------------------------------------------------------------------------
// Paths, files and zip

// The separator this build joins paths with.
inline constexpr char kPathSeparator = '/';

// Folder of the running executable; empty when it cannot be read.
std::string getAppDir();

// The client's data folder: the roaming application-data folder + "/vlgame";
// "/tmp/vlgame" when no such folder is known (neither tested nor created).
std::string getAppDataDir();

// True when the folder exists afterwards; missing parents are created.
bool createDirectories(const std::string& path);

// True when the path exists and is not a folder.
bool fileExists(const std::string& path);

// True when the file existed and was deleted. False when nothing is at the
// path, without a word; otherwise writes "Error deleting file: <path>
// (<errno>)" to stderr and returns false.
bool deleteFile(const std::string& path);

// UTF-16 to UTF-8, up to the first NUL; "" on empty input. An unpaired
// surrogate becomes U+FFFD, as the platform's converter does.
std::string toUtf8(const std::u16string& text);

// Packs the sources, in order, into one flat zip archive at `zipPath`
// (replacing any file there): deflate, fixed 1980-01-01 00:00:00 entry times,
// entry name = file-name component of the source. Missing and empty sources are
// skipped. True when the archive was written and verified. Log lines only when
// `verbose`.
bool zipFiles(const std::vector<std::string>& sources, const std::string& zipPath,
              bool verbose);

// ---------------------------------------------------------------------------
// Digests and ciphers. Results are byte strings; failures give "".

// MD5 of the bytes as 32 lowercase hex characters; "" on failure (silent).
std::string md5Hex(const std::string& data);

// HMAC-SHA256 as 64 lowercase hex characters. A key longer than 64 bytes is
// first replaced by its md5Hex text (the service's signing rule, not RFC 2104's).
// On failure writes "HMAC calculation error: ..." to stderr and returns "".
std::string hmacSha256(const std::string& key, const std::string& message);

// 32 raw bytes: SHA-256 of the decimal uid followed by the token salt.
std::string deriveTokenKey(int64_t uid);

// Base64 (64-column lines, each ended by CR LF) of a fresh 16-byte IV followed
// by the AES-256-CBC ciphertext of the token under the uid's key.
std::string encryptToken(const std::string& token, int64_t uid);

// Reverse of encryptToken; "" when the text is malformed or the uid is wrong.
std::string decryptToken(const std::string& base64Text, int64_t uid);

// Base64 of the AES-256-CBC ciphertext (zero IV, so deterministic) of the text
// under the key MD5(decimal uid + steam salt) written twice.
std::string encryptSteamPassword(const std::string& plain, int64_t uid);

// ---------------------------------------------------------------------------
// Cipher salts. They are settings (in "config.json") with built-in defaults so
// that a deployment can change them; they are secrets: never log them.

inline constexpr const char* kConfigKeyTokenSalt = "token_cipher_salt";
inline constexpr const char* kConfigKeySteamSalt = "steam_cipher_salt";

struct CipherKeys {
    std::string tokenSalt;
    std::string steamSalt;
};

// The built-in values ("kqvtrn_pzm" and "wqm-ubh"); the token file and the
// service's peer rely on them unless configured otherwise.
CipherKeys defaultCipherKeys();

// Replaces the salts in use (thread-safe). An empty member falls back to its
// default: an empty salt would only weaken the cipher.
void setCipherKeys(const CipherKeys& keys);

// The salts in use (thread-safe); the defaults until setCipherKeys is called.
CipherKeys cipherKeys();

}  // namespace utils

// Digests and the two local ciphers, over OpenSSL's EVP interface. The byte
// layouts (key derivation, IV placement, Base64 lines) are those the stored
// token files and the service's peer already use; change none of them.
//
// Failure texts name the steps the way the client always has, so support logs
// stay comparable. Salts, keys, tokens and passwords never reach a log line.
#include <glog/logging.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <iostream>
#include <memory>
#include <mutex>
#include <string>

#include "common/utils.h"
#include "common/utils_base64.h"

namespace utils {
namespace {

constexpr size_t kHmacBlockSize = 64;
constexpr size_t kIvSize = 16;
constexpr size_t kAesKeySize = 32;

struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct CipherFree {
    void operator()(EVP_CIPHER* c) const { EVP_CIPHER_free(c); }
};
struct MdFree {
    void operator()(EVP_MD* m) const { EVP_MD_free(m); }
};
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
using CipherPtr = std::unique_ptr<EVP_CIPHER, CipherFree>;
using MdPtr = std::unique_ptr<EVP_MD, MdFree>;

// A failed step: its text ends the computation.
struct StepError {
    const char* message;
};

const unsigned char* bytesOf(const std::string& s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

std::string toHex(const unsigned char* data, size_t size) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (size_t i = 0; i < size; ++i) {
        out += kDigits[data[i] >> 4];
        out += kDigits[data[i] & 0x0F];
    }
    return out;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Digest of `data` with a fresh context; the step texts are the caller's.
struct DigestSteps {
    const char* context;
    const char* create;
    const char* update;
    const char* result;
};

std::string digest(const char* name, const std::string& data, const DigestSteps& steps) {
    MdPtr md(EVP_MD_fetch(nullptr, name, nullptr));
    MdCtxPtr ctx(EVP_MD_CTX_new());
    if (!md || !ctx) throw StepError{steps.context};
    if (EVP_DigestInit_ex(ctx.get(), md.get(), nullptr) != 1) throw StepError{steps.create};
    if (EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1)
        throw StepError{steps.update};
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(ctx.get(), out, &size) != 1) throw StepError{steps.result};
    return std::string(reinterpret_cast<char*>(out), size);
}

constexpr DigestSteps kPlainSteps{"CryptAcquireContext failed", "CryptCreateHash failed",
                                  "CryptHashData failed", "CryptGetHashParam failed"};

std::string sha256Raw(const std::string& data) { return digest("SHA256", data, kPlainSteps); }

// One AES-256-CBC pass with PKCS#7 padding. The step texts name the failing
// stage the way each caller reports it.
struct CipherSteps {
    const char* context;  // context or algorithm unavailable
    const char* key;      // key not accepted
    const char* iv;       // IV not accepted
    const char* run;      // update/final failed (on decryption: bad padding too)
};

std::string aes256Cbc(bool encrypt, const std::string& key, const std::string& iv,
                      const unsigned char* in, size_t inSize, const CipherSteps& steps) {
    CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    CipherPtr cipher(EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr));
    if (!ctx || !cipher) throw StepError{steps.context};
    if (key.size() != kAesKeySize ||
        EVP_CipherInit_ex(ctx.get(), cipher.get(), nullptr, bytesOf(key), nullptr,
                          encrypt ? 1 : 0) != 1)
        throw StepError{steps.key};
    if (iv.size() != kIvSize ||
        EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, nullptr, bytesOf(iv), -1) != 1)
        throw StepError{steps.iv};

    std::string out(inSize + kIvSize, '\0');
    int written = 0;
    int finalWritten = 0;
    auto* dst = reinterpret_cast<unsigned char*>(&out[0]);
    if (EVP_CipherUpdate(ctx.get(), dst, &written, in, static_cast<int>(inSize)) != 1 ||
        EVP_CipherFinal_ex(ctx.get(), dst + written, &finalWritten) != 1) {
        OPENSSL_cleanse(&out[0], out.size());
        throw StepError{steps.run};
    }
    out.resize(static_cast<size_t>(written + finalWritten));
    return out;
}

// The AES key of the token cipher: SHA-256 of the key material (what the
// platform's derivation from a SHA-256 hash object to an AES-256 key yields).
std::string tokenAesKey(const std::string& material) {
    return digest("SHA256", material,
                  {"CryptAcquireContext failed", "CryptCreateHash failed",
                   "CryptHashData failed", "CryptDeriveKey failed"});
}

// Wipes key bytes before their memory is released.
struct Wipe {
    std::string& s;
    ~Wipe() {
        if (!s.empty()) OPENSSL_cleanse(&s[0], s.size());
    }
};

std::mutex g_keysMutex;

// Function-local so that a caller in another file's static initialisation
// still finds the defaults.
CipherKeys& keysInUse() {
    static CipherKeys keys = defaultCipherKeys();
    return keys;
}

// True when `text` is well-formed UTF-8 (no overlong forms, surrogates or
// code points past U+10FFFF) without NUL bytes.
bool isUtf8Text(const std::string& text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        const unsigned char c = *p++;
        if (c == 0) return false;
        if (c < 0x80) continue;
        int more;
        uint32_t cp;
        if (c >= 0xC2 && c <= 0xDF) { more = 1; cp = c & 0x1F; }
        else if (c >= 0xE0 && c <= 0xEF) { more = 2; cp = c & 0x0F; }
        else if (c >= 0xF0 && c <= 0xF4) { more = 3; cp = c & 0x07; }
        else return false;
        if (end - p < more) return false;
        for (int i = 0; i < more; ++i, ++p) {
            if ((*p & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (*p & 0x3F);
        }
        if ((more == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
            (more == 3 && (cp < 0x10000 || cp > 0x10FFFF)))
            return false;
    }
    return true;
}

}  // namespace

CipherKeys defaultCipherKeys() { return CipherKeys{"kqvtrn_pzm", "wqm-ubh"}; }

void setCipherKeys(const CipherKeys& keys) {
    CipherKeys defaults = defaultCipherKeys();
    std::lock_guard<std::mutex> lock(g_keysMutex);
    CipherKeys& current = keysInUse();
    current.tokenSalt = keys.tokenSalt.empty() ? defaults.tokenSalt : keys.tokenSalt;
    current.steamSalt = keys.steamSalt.empty() ? defaults.steamSalt : keys.steamSalt;
}

CipherKeys cipherKeys() {
    std::lock_guard<std::mutex> lock(g_keysMutex);
    return keysInUse();
}

std::string md5Hex(const std::string& data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(data.data(), data.size(), out, &size, EVP_md5(), nullptr) != 1) return {};
    return toHex(out, size);
}

std::string hmacSha256(const std::string& key, const std::string& message) {
    try {
        // The service signs with this rule: a long key is replaced by its MD5 hex text
        // (RFC 2104 would take its SHA-256 digest). The peer checks our signature, so
        // the rule stays.
        std::string k = key.size() > kHmacBlockSize ? md5Hex(key) : key;
        Wipe wipeKey{k};
        k.resize(kHmacBlockSize, '\0');
        std::string ipad(kHmacBlockSize, '\0');
        std::string opad(kHmacBlockSize, '\0');
        Wipe wipeI{ipad};
        Wipe wipeO{opad};
        for (size_t i = 0; i < kHmacBlockSize; ++i) {
            ipad[i] = static_cast<char>(k[i] ^ 0x36);
            opad[i] = static_cast<char>(k[i] ^ 0x5c);
        }

        MdPtr md(EVP_MD_fetch(nullptr, "SHA256", nullptr));
        MdCtxPtr ctx(EVP_MD_CTX_new());
        if (!md || !ctx) throw StepError{"CryptAcquireContext failed"};
        if (EVP_DigestInit_ex(ctx.get(), md.get(), nullptr) != 1)
            throw StepError{"CryptCreateHash failed"};
        if (EVP_DigestUpdate(ctx.get(), ipad.data(), ipad.size()) != 1)
            throw StepError{"CryptHashData failed for k_ipad"};
        if (EVP_DigestUpdate(ctx.get(), message.data(), message.size()) != 1)
            throw StepError{"CryptHashData failed for message"};
        unsigned char inner[EVP_MAX_MD_SIZE];
        unsigned int innerSize = 0;
        if (EVP_DigestFinal_ex(ctx.get(), inner, &innerSize) != 1)
            throw StepError{"CryptGetHashParam failed for inner hash"};

        if (EVP_DigestInit_ex(ctx.get(), md.get(), nullptr) != 1)
            throw StepError{"CryptCreateHash failed for second hash"};
        if (EVP_DigestUpdate(ctx.get(), opad.data(), opad.size()) != 1)
            throw StepError{"CryptHashData failed for k_opad"};
        if (EVP_DigestUpdate(ctx.get(), inner, innerSize) != 1)
            throw StepError{"CryptHashData failed for inner_hash"};
        unsigned char outer[EVP_MAX_MD_SIZE];
        unsigned int outerSize = 0;
        if (EVP_DigestFinal_ex(ctx.get(), outer, &outerSize) != 1)
            throw StepError{"CryptGetHashParam failed for final hash"};
        return toHex(outer, outerSize);
    } catch (const StepError& e) {
        std::cerr << "HMAC calculation error: " << e.message << std::endl;
    } catch (const std::exception& e) {
        std::cerr << "HMAC calculation error: " << e.what() << std::endl;
    }
    return {};
}

std::string deriveTokenKey(int64_t uid) {
    try {
        std::string text = std::to_string(uid) + cipherKeys().tokenSalt;
        Wipe wipe{text};
        return sha256Raw(text);
    } catch (const StepError& e) {
        LOG(ERROR) << "Failed to generate key from UID: " << e.message;
    } catch (const std::exception& e) {
        LOG(ERROR) << "Failed to generate key from UID: " << e.what();
    }
    return {};
}

std::string encryptToken(const std::string& token, int64_t uid) {
    if (token.empty() || uid <= 0) {
        LOG(ERROR) << "Invalid parameters for token encryption";
        return {};
    }
    std::string material = deriveTokenKey(uid);
    Wipe wipeMaterial{material};
    if (material.empty()) {
        LOG(ERROR) << "Failed to generate encryption key";
        return {};
    }
    try {
        std::string key = tokenAesKey(material);
        Wipe wipeKey{key};
        std::string iv(kIvSize, '\0');
        if (RAND_bytes(reinterpret_cast<unsigned char*>(&iv[0]), static_cast<int>(kIvSize)) != 1)
            throw StepError{"CryptGenRandom failed"};
        std::string cipherText =
            aes256Cbc(true, key, iv, bytesOf(token), token.size(),
                      {"CryptAcquireContext failed", "CryptDeriveKey failed",
                       "CryptSetKeyParam failed", "CryptEncrypt failed"});
        std::string text = base64Encode(iv + cipherText);
        if (text.empty()) throw StepError{"CryptBinaryToString failed"};
        return text;
    } catch (const StepError& e) {
        LOG(ERROR) << "Token encryption failed: " << e.message;
    } catch (const std::exception& e) {
        LOG(ERROR) << "Token encryption failed: " << e.what();
    }
    return {};
}

std::string decryptToken(const std::string& base64Text, int64_t uid) {
    if (base64Text.empty() || uid <= 0) {
        LOG(ERROR) << "Invalid parameters for token decryption";
        return {};
    }
    std::string material = deriveTokenKey(uid);
    Wipe wipeMaterial{material};
    if (material.empty()) {
        LOG(ERROR) << "Failed to generate decryption key";
        return {};
    }
    try {
        std::string data;
        if (!base64Decode(base64Text, &data)) throw StepError{"CryptStringToBinary failed"};
        if (data.size() < kIvSize) throw StepError{"Invalid encrypted data length"};
        std::string key = tokenAesKey(material);
        Wipe wipeKey{key};
        // An IV with no ciphertext behind it fails the padding check below.
        std::string token = aes256Cbc(false, key, data.substr(0, kIvSize), bytesOf(data) + kIvSize,
                                      data.size() - kIvSize,
                                      {"CryptAcquireContext failed", "CryptDeriveKey failed",
                                       "CryptSetKeyParam failed", "CryptDecrypt failed"});
        // The cipher carries no check of its own: under a wrong key about one
        // block in 256 still ends in valid padding. The token is text from a
        // JSON answer, so garbage that is not UTF-8 text is refused too.
        if (!isUtf8Text(token)) {
            Wipe wipeToken{token};
            throw StepError{"decrypted token is not text"};
        }
        return token;
    } catch (const StepError& e) {
        LOG(ERROR) << "Token decryption failed: " << e.message;
    } catch (const std::exception& e) {
        LOG(ERROR) << "Token decryption failed: " << e.what();
    }
    return {};
}

std::string encryptSteamPassword(const std::string& plain, int64_t uid) {
    if (plain.empty() || uid <= 0) {
        LOG(ERROR) << "Invalid parameters for Steam password encryption";
        return {};
    }
    std::string digestText = md5Hex(std::to_string(uid) + cipherKeys().steamSalt);
    Wipe wipeDigest{digestText};
    if (digestText.size() != 32) {
        LOG(ERROR) << "Failed to calculate MD5 hash for Steam password key";
        return {};
    }
    try {
        std::string half(16, '\0');
        Wipe wipeHalf{half};
        for (size_t i = 0; i < half.size(); ++i)
            half[i] = static_cast<char>(hexValue(digestText[2 * i]) * 16 +
                                        hexValue(digestText[2 * i + 1]));
        std::string key = half + half;
        Wipe wipeKey{key};
        // The peer decrypts with a zero IV, so equal texts give equal results.
        std::string cipherText =
            aes256Cbc(true, key, std::string(kIvSize, '\0'), bytesOf(plain), plain.size(),
                      {"CryptAcquireContext failed", "CryptImportKey failed",
                       "CryptSetKeyParam KP_IV failed", "CryptEncrypt failed"});
        std::string text = base64Encode(cipherText);
        if (text.empty()) throw StepError{"CryptBinaryToString failed"};
        return text;
    } catch (const StepError& e) {
        LOG(ERROR) << "Steam password encryption failed: " << e.message;
    } catch (const std::exception& e) {
        LOG(ERROR) << "Steam password encryption failed: " << e.what();
    }
    return {};
}

}  // namespace utils

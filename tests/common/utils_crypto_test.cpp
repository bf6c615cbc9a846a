// Digests, the token cipher and the Steam cipher, checked against published
// vectors and against vectors made once with the openssl command line.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "common/utils.h"
#include "common/utils_base64.h"

namespace {

std::string repeat(char c, size_t n) { return std::string(n, c); }

// Reads two hex digits per byte, so "e199" gives the bytes 0xe1 0x99. The bound i + 1 < size drops
// an odd last digit, and empty text gives an empty string. std::stoi throws when a pair does not
// start with a hex digit.
std::string bytesFromHex(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

// Restores the built-in salts after a test changed them.
class CipherKeysGuard {
public:
    // The salts are shared by the whole process, so a test that changes them must create this
    // guard before its first setCipherKeys call.
    CipherKeysGuard() : m_saved(utils::cipherKeys()) {}
    // Runs also when a failed ASSERT leaves the test early, so later tests with fixed vectors
    // still find the salts they were made with.
    ~CipherKeysGuard() { utils::setCipherKeys(m_saved); }

private:
    utils::CipherKeys m_saved;
};

// The input is a std::string because it may hold NUL bytes; the name only labels a failure.
struct DigestCase {
    const char* name;
    std::string input;
    const char* hex;
};

TEST(Md5Hex, KnownDigests) {
    // The binary row passes its length, 3, explicitly: built from the bare literal, the string
    // would end at its leading NUL and be empty.
    const std::vector<DigestCase> cases = {
        {"empty", "", "d41d8cd98f00b204e9800998ecf8427e"},
        {"abc", "abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"fox", "The quick brown fox jumps over the lazy dog",
         "9e107d9d372bb6826bd81d3542a419d6"},
        // printf '\x00\xff\x01' | openssl md5
        {"binary", std::string("\0\xff\x01", 3), "afb9b285695ee0ee62aa674ef510e70d"},
    };
    for (const auto& c : cases) EXPECT_EQ(utils::md5Hex(c.input), c.hex) << c.name;
}

struct HmacCase {
    const char* name;
    std::string key;
    std::string message;
    const char* hex;
};

TEST(HmacSha256, Rfc4231VectorsForKeysUpTo64Bytes) {
    // The key of case 4 is the bytes 0x01 to 0x19, that is 1 to 25.
    std::string key25;
    for (int i = 1; i <= 25; ++i) key25 += static_cast<char>(i);
    // Key lengths run from 0 to 64 bytes. 64 is the block size of SHA-256 and so the longest key
    // that goes in unhashed; the next test starts at 65.
    const std::vector<HmacCase> cases = {
        {"rfc4231 case 1", repeat('\x0b', 20), "Hi There",
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"rfc4231 case 2", "Jefe", "what do ya want for nothing?",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {"rfc4231 case 3", repeat('\xaa', 20), repeat('\xdd', 50),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {"rfc4231 case 4", key25, repeat('\xcd', 50),
         "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        // printf msg | openssl dgst -sha256 -hmac "$(printf 'k%.0s' $(seq 64))"
        {"64-byte key is used as it is", repeat('k', 64), "msg",
         "d62ad25bb128e96ab6ef43464aaf2bb91b5b85f013381e9ba6be747e8d0911b2"},
        // printf '' | openssl dgst -sha256 -hmac ''
        {"empty key and message", "", "",
         "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
    };
    for (const auto& c : cases) EXPECT_EQ(utils::hmacSha256(c.key, c.message), c.hex) << c.name;
}

TEST(HmacSha256, KeyLongerThan64BytesIsReplacedByItsMd5HexText) {
    const std::vector<HmacCase> cases = {
        // printf msg | openssl dgst -sha256
        //   -hmac "$(printf 'k%.0s' $(seq 65) | openssl md5 -r | cut -c1-32)"
        {"65-byte key", repeat('k', 65), "msg",
         "799fa019413aa5d60d2b3b3144ee0a6a7c838c388a318b01bb1d9ffefee4cd78"},
        // RFC 4231 case 6 input; RFC 2104 would give 60e43159...7f54 here.
        {"rfc4231 case 6 key", repeat('\xaa', 131),
         "Test Using Larger Than Block-Size Key - Hash Key First",
         "bd267a449e9ec92659e873f2e4eb5592d78e3470fe93c8a74c0e1f1010941053"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utils::hmacSha256(c.key, c.message), c.hex) << c.name;
        // The MD5 hex text is 32 characters, short enough to be used as it is. Equal results
        // therefore show that a long key is swapped for that text, not for the 16 raw digest
        // bytes.
        EXPECT_EQ(utils::hmacSha256(c.key, c.message),
                  utils::hmacSha256(utils::md5Hex(c.key), c.message))
            << c.name;
    }
    // Pins the departure from RFC 2104, which hashes a long key with SHA-256. Putting a standard
    // HMAC routine in place of this one would change the result for each key over 64 bytes.
    EXPECT_NE(utils::hmacSha256(repeat('\xaa', 131),
                                "Test Using Larger Than Block-Size Key - Hash Key First"),
              "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
}

TEST(DeriveTokenKey, IsSha256OfDecimalUidAndSalt) {
    // printf '%s' '123456kqvtrn_pzm' | openssl dgst -sha256
    EXPECT_EQ(utils::deriveTokenKey(123456),
              bytesFromHex("e199579cd6bff837612f12c37b4cd32230757db59a6157e36e130a10cb3781ca"));
    // The key is 32 raw bytes, not 64 hex characters, which is why the expected value goes through
    // bytesFromHex.
    EXPECT_EQ(utils::deriveTokenKey(123456).size(), 32u);
    // The minus sign is part of the decimal text that is hashed. The derivation itself takes a
    // negative uid; it is encryptToken and decryptToken that refuse one.
    EXPECT_NE(utils::deriveTokenKey(-123456), utils::deriveTokenKey(123456));
}

TEST(TokenCipher, RoundTripsWithAFreshIvEachTime) {
    const std::string token = "eyJhbGciOiJIUzI1NiJ9.payload.signature";
    std::string a = utils::encryptToken(token, 42);
    std::string b = utils::encryptToken(token, 42);
    // An empty string is how encryptToken reports failure, so there is nothing worth comparing
    // after it.
    ASSERT_FALSE(a.empty());
    ASSERT_FALSE(b.empty());
    // Same token and same uid, yet different text. Both still decrypt because the IV travels in
    // front of the ciphertext.
    EXPECT_NE(a, b);
    EXPECT_EQ(utils::decryptToken(a, 42), token);
    EXPECT_EQ(utils::decryptToken(b, 42), token);
}

TEST(TokenCipher, AnotherUidDoesNotGiveTheToken) {
    const std::string token = "secret-login-token-value";
    std::string text = utils::encryptToken(token, 1001);
    ASSERT_FALSE(text.empty());
    // 1000 and 1002 are neighbours of the real uid and 10010 begins with its digits. Only "not the
    // token" is asked here; the next test asks for an empty result.
    for (int64_t other : {1000, 1002, 10010, 2}) EXPECT_NE(utils::decryptToken(text, other), token);
}

// CBC padding alone lets about one wrong-key decryption in 256 through; such
// garbage must not come back as a token.
TEST(TokenCipher, WrongUidNeverGivesATokenEvenWhenThePaddingFits) {
    int accepted = 0;
    // At about one in 256, 3000 rounds should give some 11 or 12 decryptions whose padding fits by
    // chance. The encryption has to stay inside the loop: its fresh IV changes the ciphertext each
    // time, while a single text would give the same answer 3000 times.
    for (int i = 0; i < 3000; ++i) {
        if (!utils::decryptToken(utils::encryptToken("tk", 51), 50).empty()) ++accepted;
    }
    EXPECT_EQ(accepted, 0);
    // The check that turns garbage away must let multi-byte characters through, so it cannot
    // simply demand ASCII.
    EXPECT_EQ(utils::decryptToken(utils::encryptToken("令牌-tk", 50), 50), "令牌-tk") << "UTF-8 tokens still read";
}

TEST(TokenCipher, DecryptsATokenFileWrittenByTheExistingFormat) {
    // material = SHA-256("123456kqvtrn_pzm"); AES key = SHA-256(material); IV 00..0f.
    // K=$(printf '%s' 123456kqvtrn_pzm | openssl dgst -sha256 -binary | openssl dgst -sha256 -r)
    // (printf '\x00\x01...\x0f'; printf '%s' TOKEN |
    //   openssl enc -aes-256-cbc -K $K -iv 000102030405060708090a0b0c0d0e0f) | openssl base64
    // (openssl's LF line ends replaced by CR LF).
    const std::string text =
        "AAECAwQFBgcICQoLDA0OD8pXjK/coGweQd0x9xVroS7WjYyV5GwsPN1mX1noV77D\r\n"
        "YPO17+l6HE6u2inuIzY+bQ==\r\n";
    // A round trip would still pass if both directions changed together; this fixed text would
    // not, so it protects tokens already saved. The 43-byte token pads to 48 bytes, and with the
    // 16-byte IV that is 64 bytes or 88 base64 characters, in lines of 64 and 24.
    EXPECT_EQ(utils::decryptToken(text, 123456), "eyJhbGciOiJIUzI1NiJ9.login-token-0123456789");
}

TEST(TokenCipher, OutputLayoutForBlockBoundaries) {
    struct Case {
        size_t tokenSize;
        size_t base64Chars;  // before the final CR LF
    };
    // 15 bytes: IV + one block = 32 bytes; 16 bytes: IV + two blocks = 48 bytes.
    for (Case c : {Case{15, 44}, Case{16, 64}}) {
        std::string text = utils::encryptToken(std::string(c.tokenSize, 't'), 7);
        // Must be an ASSERT: on an empty text, size() - 2 would wrap and the substr below would
        // throw.
        ASSERT_EQ(text.size(), c.base64Chars + 2) << c.tokenSize;
        EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
        // The first CR stands at the very end, so 64 characters fill one line without a second,
        // empty one.
        EXPECT_EQ(text.find('\r'), c.base64Chars);
        std::string raw;
        ASSERT_TRUE(utils::base64Decode(text, &raw));
        EXPECT_EQ(raw.size(), c.tokenSize == 15 ? 32u : 48u);
    }
}

TEST(TokenCipher, RejectsBadInputWithEmptyResult) {
    const std::string good = utils::encryptToken("token", 5);
    ASSERT_FALSE(good.empty());
    struct Case {
        const char* name;
        std::string text;
        int64_t uid;
    };
    // The rows fail at different stages: the uid, the base64 alphabet and padding, the IV length,
    // the block length. In the last row "token" encrypts to 32 bytes, or 46 characters with CR LF.
    // Cutting 10 leaves 36, which decode to 27 bytes, and 11 bytes after the IV are no whole
    // block.
    const std::vector<Case> cases = {
        {"empty text", "", 5},
        {"uid zero", good, 0},
        {"negative uid", good, -5},
        {"fewer than 16 bytes", utils::base64Encode(std::string(15, 'x')), 5},
        {"exactly 16 bytes, no ciphertext", utils::base64Encode(std::string(16, 'x')), 5},
        {"not a whole block", utils::base64Encode(std::string(16 + 5, 'x')), 5},
        {"characters outside the alphabet", "!!!!****", 5},
        {"padding in the middle", "AA==AAAA", 5},
        {"truncated text", good.substr(0, good.size() - 10), 5},
    };
    for (const auto& c : cases) EXPECT_EQ(utils::decryptToken(c.text, c.uid), "") << c.name;

    // As an empty token is refused here, an empty result from decryptToken need not stand for a
    // real token.
    EXPECT_EQ(utils::encryptToken("", 5), "");
    EXPECT_EQ(utils::encryptToken("token", 0), "");
    EXPECT_EQ(utils::encryptToken("token", -1), "");
}

TEST(TokenCipher, EveryTruncationOfAValidTextFailsCleanly) {
    const std::string token = "a-token-of-some-length-to-span-blocks-0123456789";
    const std::string text = utils::encryptToken(token, 99);
    // The 48-byte token pads to 64, and with the IV makes 80 bytes: 108 base64 characters in two
    // lines, 112 with their CR LFs. Lengths 0 to 109 are checked, 110 and 111 skipped.
    for (size_t n = 0; n < text.size(); ++n) {
        std::string cut = text.substr(0, n);
        // Only the cuts inside the final CR LF still hold the whole ciphertext.
        if (n >= text.size() - 2) continue;
        EXPECT_NE(utils::decryptToken(cut, 99), token) << n;
    }
}

TEST(SteamCipher, MatchesOpensslVectorsAndIsDeterministic) {
    // H=$(printf '%s' 123456wqm-ubh | openssl md5 -r | cut -c1-32)
    // printf '%s' TEXT | openssl enc -aes-256-cbc -K $H$H
    //   -iv 00000000000000000000000000000000 | openssl base64 -A
    // (then cut into 64-column lines ended by CR LF).
    struct Case {
        const char* name;
        std::string plain;
        std::string expected;
    };
    // No IV is stored in this format: 7 bytes of text give one 16-byte block and so 24 characters,
    // where encryptToken would give 44.
    const std::vector<Case> cases = {
        {"short password", "hunter2", "S5B+K4/BASfLNmt9n7zvfI==\r\n"},
        {"several blocks", "my-steam-account-name-is-long-enough-for-several-blocks!",
         "5fEaxH9r0/FK3Z+37ulywTBhGXk8WAQyyX+yGd18RqAqrXNN+5oFTmhgWLxG4C0X\r\n"
         "EBKN1dZEQHOV6nQcHCSRTA==\r\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utils::encryptSteamPassword(c.plain, 123456), c.expected) << c.name;
        // The second call shows that nothing carries over between calls. Unlike encryptToken, this
        // cipher must return the same text each time.
        EXPECT_EQ(utils::encryptSteamPassword(c.plain, 123456), c.expected) << c.name;
    }
    // The uid goes into the key, so the next uid already gives another text.
    EXPECT_NE(utils::encryptSteamPassword("hunter2", 123457), "S5B+K4/BASfLNmt9n7zvfI==\r\n");
}

TEST(SteamCipher, RejectsEmptyTextAndNonPositiveUid) {
    EXPECT_EQ(utils::encryptSteamPassword("", 123456), "");
    EXPECT_EQ(utils::encryptSteamPassword("pw", 0), "");
    EXPECT_EQ(utils::encryptSteamPassword("pw", -123456), "");
}

TEST(CipherKeys, DefaultsAreTheBuiltInSaltsAndSettingsReplaceThem) {
    CipherKeysGuard guard;
    EXPECT_EQ(utils::defaultCipherKeys().tokenSalt, "kqvtrn_pzm");
    EXPECT_EQ(utils::defaultCipherKeys().steamSalt, "wqm-ubh");
    // EXPECT_STREQ compares the characters; EXPECT_EQ on two C strings would compare their
    // addresses.
    EXPECT_STREQ(utils::kConfigKeyTokenSalt, "token_cipher_salt");
    EXPECT_STREQ(utils::kConfigKeySteamSalt, "steam_cipher_salt");

    // These three are taken under the built-in salts and must come before setCipherKeys, as they
    // are the reference for everything below.
    const std::string steamDefault = utils::encryptSteamPassword("hunter2", 123456);
    const std::string tokenText = utils::encryptToken("tok", 123456);
    const std::string keyDefault = utils::deriveTokenKey(123456);

    utils::setCipherKeys({"other-token-salt", "other-steam-salt"});
    EXPECT_EQ(utils::cipherKeys().tokenSalt, "other-token-salt");
    EXPECT_NE(utils::encryptSteamPassword("hunter2", 123456), steamDefault);
    EXPECT_NE(utils::deriveTokenKey(123456), keyDefault);
    // A token saved under one salt cannot be read under another, so changing the setting makes
    // stored tokens unreadable.
    EXPECT_NE(utils::decryptToken(tokenText, 123456), "tok");

    // An empty setting falls back to the built-in salt instead of weakening the key.
    utils::setCipherKeys({"", ""});
    EXPECT_EQ(utils::encryptSteamPassword("hunter2", 123456), steamDefault);
    // The text from before the change reads again, so it depends on the salt in force when it is
    // decrypted.
    EXPECT_EQ(utils::decryptToken(tokenText, 123456), "tok");
}

TEST(Base64, CryptoApiLineLayout) {
    std::string bytes100;
    for (int i = 0; i < 100; ++i) bytes100 += static_cast<char>(i);
    struct Case {
        const char* name;
        std::string input;
        std::string expected;
    };
    // A line holds 64 characters, or 48 bytes, and the last line ends in CR LF too. 100 bytes
    // split into 48 + 48 + 4, and the last 4 give the 8 characters "YGFiYw==". 48 bytes must not
    // produce an empty second line.
    const std::vector<Case> cases = {
        {"15 bytes", std::string(bytes100, 0, 15), "AAECAwQFBgcICQoLDA0O\r\n"},
        {"16 bytes", std::string(bytes100, 0, 16), "AAECAwQFBgcICQoLDA0ODw==\r\n"},
        {"48 bytes: exactly one line",
         std::string(bytes100, 0, 48),
         "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4v\r\n"},
        // python3 -c "import base64;print(base64.b64encode(bytes(range(100))))"
        {"100 bytes", bytes100,
         "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4v\r\n"
         "MDEyMzQ1Njc4OTo7PD0+P0BBQkNERUZHSElKS0xNTk9QUVJTVFVWV1hZWltcXV5f\r\n"
         "YGFiYw==\r\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utils::base64Encode(c.input), c.expected) << c.name;
        std::string back;
        ASSERT_TRUE(utils::base64Decode(c.expected, &back)) << c.name;
        EXPECT_EQ(back, c.input) << c.name;
    }
}

TEST(Base64, DecoderRejectsMalformedText) {
    // Wrong lengths, a misplaced or surplus '=', missing padding ("QUI") and foreign characters.
    // The byte 0x80 is negative where char is signed, so a table lookup must go through unsigned
    // char.
    for (const char* bad :
         {"A", "AAAAA", "AA=A", "A===", "AA?A", "AAA\x80", "=AAA", "QUI", "QQ=", "QUJD="}) {
        std::string out;
        EXPECT_FALSE(utils::base64Decode(bad, &out)) << bad;
    }
    std::string out;
    // Breaks do not count towards the groups of four: without them this is "QUI=", two bytes.
    EXPECT_TRUE(utils::base64Decode("QU\r\nI=\r\n", &out));  // line breaks anywhere
    EXPECT_EQ(out, "AB");
}

}  // namespace

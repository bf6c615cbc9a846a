// The join and control messages of a link, the server text, and the real
// values of the layer's times.
#include <gtest/gtest.h>

#include "rudp/proxy_core.h"
#include "rudp/rudp.h"
#include "rudp/rudp_wire.h"

namespace {

using namespace rudp;

// The nonce is the fixed run 0 to 15, so the encoded bytes are the same on every run. The proof is
// computed last because it depends on the other four fields; a test that changes a field
// afterwards carries a proof that no longer fits it.
JoinRequest sampleJoin() {
    JoinRequest j;
    for (size_t i = 0; i < j.nonce.size(); ++i) j.nonce[i] = static_cast<uint8_t>(i);
    j.appId = 1001;
    j.channel = "room";
    j.uid = "42";
    j.proof = computeProof("secret-token", j.nonce, j.appId, j.channel, j.uid);
    return j;
}

// The proof is HMAC-SHA256 keyed by the token; the bytes were checked with
// `openssl dgst -sha256 -hmac`.
TEST(RudpWireTest, JoinGoldenBytes) {
    const std::vector<uint8_t> bytes = encodeJoin(sampleJoin());
    // The lengths add up to 2 + 16 + 8 + (1 + 4) + (1 + 2) + 32 = 66 bytes. Both texts carry a
    // one-byte length in front, which puts the channel length at offset 26; HostileInputSweep
    // patches the message at that offset, so a change of layout has to be made in both places.
    const std::vector<uint8_t> expected = {
        0x01, 0x01,                                                  // kind join, version 1
        0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15,        // nonce
        0, 0, 0, 0, 0, 0, 0x03, 0xE9,                                // appId 1001, big-endian
        4, 'r', 'o', 'o', 'm',                                       // channel
        2, '4', '2',                                                 // uid
        0xec, 0x2c, 0xa9, 0xeb, 0xc5, 0x5a, 0x8f, 0xd6, 0x66, 0x37, 0xd6, 0xda, 0x93, 0x1d, 0x4f, 0x13,
        0x30, 0x59, 0xc2, 0x15, 0x10, 0x4f, 0x6f, 0xf6, 0x2b, 0x2f, 0x4b, 0x23, 0xd2, 0xed, 0x62, 0x4f,  // proof
    };
    EXPECT_EQ(bytes, expected);
    // The token is nowhere in the message.
    const std::string text(bytes.begin(), bytes.end());
    EXPECT_EQ(text.find("secret-token"), std::string::npos);
}

TEST(RudpWireTest, JoinAndAckRoundTrip) {
    const JoinRequest join = sampleJoin();
    const std::vector<uint8_t> bytes = encodeJoin(join);
    ControlMessage m;
    ASSERT_EQ(parseControl(bytes.data(), bytes.size(), &m), ParseResult::Ok);
    EXPECT_EQ(m.kind, ControlKind::Join);
    EXPECT_EQ(m.join.nonce, join.nonce);
    EXPECT_EQ(m.join.appId, 1001);
    EXPECT_EQ(m.join.channel, "room");
    EXPECT_EQ(m.join.uid, "42");
    // This is the one place where proofMatches has to return true. Without it, the refusals in
    // ProofCoversEveryField would also pass with a function that returns false for everything.
    EXPECT_TRUE(proofMatches(join.proof, m.join.proof));

    const std::vector<uint8_t> ack = encodeJoinAck(join.nonce);
    // One kind byte and the 16 nonce bytes. An ack carries no proof and no texts, so the echoed
    // nonce is what ties it to its join.
    ASSERT_EQ(ack.size(), 17u);
    ASSERT_EQ(parseControl(ack.data(), ack.size(), &m), ParseResult::Ok);
    EXPECT_EQ(m.kind, ControlKind::JoinAck);
    EXPECT_EQ(m.ackNonce, join.nonce);
}

// Each input the proof covers changes it; so does the token.
TEST(RudpWireTest, ProofCoversEveryField) {
    const JoinRequest j = sampleJoin();
    Nonce otherNonce = j.nonce;
    otherNonce[0] ^= 1;
    const Proof base = computeProof("secret-token", j.nonce, j.appId, j.channel, j.uid);
    // Each row changes one input of the base proof. In the row with "room4" and "2", the two texts
    // joined give "room42", just as "room" and "42" do, so the hashed input must also mark where
    // the channel ends.
    const Proof variants[] = {
        computeProof("secret-tokeN", j.nonce, j.appId, j.channel, j.uid),
        computeProof("secret-token", otherNonce, j.appId, j.channel, j.uid),
        computeProof("secret-token", j.nonce, 1002, j.channel, j.uid),
        computeProof("secret-token", j.nonce, j.appId, "roo", j.uid),
        computeProof("secret-token", j.nonce, j.appId, j.channel, "43"),
        // Moving a byte between channel and uid is a different message.
        computeProof("secret-token", j.nonce, j.appId, "room4", "2"),
        computeProof("", j.nonce, j.appId, j.channel, j.uid),
    };
    for (const Proof& p : variants) EXPECT_FALSE(proofMatches(base, p));
}

TEST(RudpWireTest, OversizedFieldsAreNotEncoded) {
    JoinRequest j = sampleJoin();
    // With both texts at the limit the message must fill the control size exactly: 2 + 16 + 8 + 1
    // + 1 + 32 = 60 fixed bytes plus twice kMaxJoinField. Raising the field limit alone would
    // break this equality.
    j.channel.assign(kMaxJoinField, 'c');
    j.uid.assign(kMaxJoinField, 'u');
    const std::vector<uint8_t> longest = encodeJoin(j);
    ASSERT_FALSE(longest.empty());
    EXPECT_EQ(longest.size(), kMaxControlBytes);
    j.channel.push_back('c');
    // encodeJoin reports a field that is too long by returning an empty vector, not a cut-off
    // message, so a caller has to check for empty before sending.
    EXPECT_TRUE(encodeJoin(j).empty());
}

// Every truncation of a valid join or ack, extra bytes, unknown kinds and
// versions, and anything longer than the longest join are refused.
TEST(RudpWireTest, HostileInputSweep) {
    for (const std::vector<uint8_t>& valid : {encodeJoin(sampleJoin()), encodeJoinAck(sampleJoin().nonce)}) {
        // The lengths run from 0 to one byte short of the whole message. Which error comes back
        // depends on where the cut falls, so the loop asks only that it is not Ok.
        for (size_t n = 0; n < valid.size(); ++n) {
            ControlMessage m;
            EXPECT_NE(parseControl(valid.data(), n, &m), ParseResult::Ok) << n;
        }
        // One extra byte keeps the message below the size limit, 67 bytes for the join, so the
        // answer is TrailingBytes and not TooLong.
        std::vector<uint8_t> longer = valid;
        longer.push_back(0);
        ControlMessage m;
        EXPECT_EQ(parseControl(longer.data(), longer.size(), &m), ParseResult::TrailingBytes);
    }
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        ParseResult result;
    };
    std::vector<uint8_t> badVersion = encodeJoin(sampleJoin());
    badVersion[1] = 2;
    std::vector<uint8_t> lengthPastEnd = encodeJoin(sampleJoin());
    // The channel text starts at offset 27, so a length of 200 would need 227 bytes where the
    // message has 66.
    lengthPastEnd[26] = 200;  // channel length pointing past the message
    // The "too long" row is filled with 0x01, which would otherwise read as a join of version 1
    // with one-byte texts, complete after 62 bytes and followed by extra ones. Getting TooLong
    // instead of TrailingBytes shows that the size limit is checked before the fields are judged.
    const std::vector<Case> cases = {
        {"empty", {}, ParseResult::Empty},
        {"unknown kind", {0x09, 1, 2}, ParseResult::UnknownKind},
        {"bad version", badVersion, ParseResult::BadVersion},
        {"length past end", lengthPastEnd, ParseResult::Truncated},
        {"too long", std::vector<uint8_t>(kMaxControlBytes + 1, 0x01), ParseResult::TooLong},
    };
    for (const Case& c : cases) {
        ControlMessage m;
        EXPECT_EQ(parseControl(c.bytes.data(), c.bytes.size(), &m), c.result) << c.name;
    }
}

TEST(RudpWireTest, ServerText) {
    struct Case {
        const char* text;
        bool ok;
        const char* host;
        uint16_t port;
    };
    // The port is what follows the last colon: "[::1]:7" gives host "[::1]", brackets kept, and
    // port 7. An empty host and port 0 are accepted, while a missing port, a sign, trailing
    // letters and 65536, the first value past uint16_t, are refused. Host and port in the refused
    // rows are not compared.
    const Case cases[] = {
        {"127.0.0.1:4000", true, "127.0.0.1", 4000},
        {"relay.example:0", true, "relay.example", 0},
        {":5000", true, "", 5000},
        {"[::1]:7", true, "[::1]", 7},
        {"host", false, "", 0},
        {"host:", false, "", 0},
        {"host:65536", false, "", 0},
        {"host:12a", false, "", 0},
        {"host:-1", false, "", 0},
        {"", false, "", 0},
    };
    for (const Case& c : cases) {
        Endpoint e;
        ASSERT_EQ(parseServerText(c.text, &e), c.ok) << c.text;
        if (!c.ok) continue;
        EXPECT_EQ(e.host, c.host) << c.text;
        EXPECT_EQ(e.port, c.port) << c.text;
    }
}

// The real values, which the other tests shorten.
TEST(RudpConfigTest, ProductionValues) {
    const RudpConfig c;
    // count() gives the number of ticks in the field's own unit, so these lines also fail if a
    // field changes from milliseconds to another duration type.
    EXPECT_EQ(c.reportInterval.count(), 1000);
    EXPECT_EQ(c.joinTimeout.count(), 3000);
    EXPECT_EQ(c.linkTimeoutMin.count(), 5000);
    EXPECT_EQ(c.linkTimeoutMax.count(), 15000);
    EXPECT_EQ(c.backoffInitial.count(), 250);
    EXPECT_EQ(c.backoffMax.count(), 8000);
    EXPECT_EQ(c.receiveStallTimeout.count(), 5000);
    EXPECT_EQ(c.receiveSilenceTimeout.count(), 5000);
    EXPECT_EQ(c.receiveSilenceTimeoutMax.count(), 60000);
    EXPECT_TRUE(c.checksum);
    EXPECT_GE(c.maxMessageBytes, size_t{2} << 20);
    // The queue limit may not fall below the largest message, so that one message of full size
    // still fits within it.
    EXPECT_GE(c.queueLimitBytes, c.maxMessageBytes);
}

// The calls the media library makes outside a link are accepted.
TEST(RudpManagerTest, AcceptsCallsWithoutALink) {
    RudpManager& m = RudpManager::instance();
    EXPECT_EQ(m.processSDKMessage("UniRelayStatus", "{\"token\":\"x\"}"), 0);
    EXPECT_EQ(m.leaveChannel(RudpGroupInfo{}, RUDP_MODE_RELIABLE), 0);
    // Joining a group without a proxy fails with -1, while leaving one just above returns 0, so a
    // caller may leave without knowing whether it ever joined.
    EXPECT_EQ(m.joinChannel(5, "1", "nobody", RUDP_MODE_RELIABLE, "t", 0), -1);
    m.destroyRudp(nullptr);
    // The manager objects live as long as the process, so the flag is put back to false for the
    // tests that follow.
    XmtpManager::instance().set_debug_env(true);
    EXPECT_TRUE(XmtpManager::instance().debugEnv());
    XmtpManager::instance().set_debug_env(false);
    // Only the missing callback differs from the call in SendSizeBounds that succeeds, so the
    // callback is what createRudp insists on here.
    EXPECT_EQ(m.createRudp(true, 0, nullptr, RUDP_MODE_RELIABLE, nullptr, RudpGroupInfo{}), nullptr);
}

// A message out of the size range is refused at once; a 2 MiB one is queued.
TEST(RudpManagerTest, SendSizeBounds) {
    RudpManager& m = RudpManager::instance();
    RudpProxy* proxy = m.createRudp(true, 0, [](rudp_cb_type, const char*, int, void*) { return 0; },
                                    RUDP_MODE_RELIABLE, nullptr, RudpGroupInfo{});
    ASSERT_NE(proxy, nullptr);
    EXPECT_EQ(proxy->mode(), RUDP_MODE_RELIABLE);
    EXPECT_TRUE(proxy->isClient());
    // One byte over the limit. ProductionValues keeps the limit at 2 MiB or more, so the same
    // buffer also covers the 2 MiB send further down.
    std::vector<char> big(m.config().maxMessageBytes + 1, 'b');
    EXPECT_EQ(proxy->send(big.data(), 0), -1);
    EXPECT_EQ(proxy->send(nullptr, 5), -1);
    EXPECT_EQ(proxy->send(big.data(), static_cast<int>(big.size())), -1);
    EXPECT_EQ(proxy->send(big.data(), 2 << 20), 2 << 20);
    // The count is exactly the accepted 2097152 bytes, which shows that the three refused sends
    // left nothing in the queue.
    EXPECT_EQ(proxy->queuedBytes(), size_t{2} << 20);
    m.destroyRudp(proxy);
}

}  // namespace

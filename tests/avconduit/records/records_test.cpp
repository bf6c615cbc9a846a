// The media library's records: their bytes on the wire, their defaults, the
// merge of upload configurations, and how each survives hostile payloads.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "avconduit/records/media_config_records.h"
#include "avconduit/records/receive_records.h"
#include "record_test_util.h"
#include "support/media_records_catalog.h"

namespace {

using namespace RVMediaLibrary;
using mrtest::bytes;
using mrtest::hex;
using vltest::encodeRecord;

// Encodes a record that is expected to fit. A set flag is reported as a test failure, but the
// bytes are still returned, so a test about refused values has to call encodeRecord itself.
std::string enc(const Marshallable& r) {
    const auto e = encodeRecord(r);
    EXPECT_FALSE(e.error);
    return e.bytes;
}

// Decodes into a newly made record and returns it even when the input was too short, with the
// fields that could be read. Without the second argument a failed decode goes unnoticed, so tests
// on short input pass one. Since the record starts from its defaults, this helper cannot show what
// decoding does to values that were there before.
template <class R>
R decode(const std::string& in, bool* error = nullptr) {
    R r;
    Unpack up(in.data(), in.size());
    r.unmarshal(up);
    if (error) *error = up.error();
    return r;
}

// Brings a golden text with spaces into the form that hex() returns, so that both sides can be
// compared as plain strings.
std::string strip(const std::string& hexText) { return hex(bytes(hexText)); }

// ---- Golden bytes ----------------------------------------------------------

const char* const kDefaultTransfer =
    "1300 3230332e302e3131332e3130303a3330303031"  // server "203.0.113.100:30001"
    "01000000"                                      // clientMode 1
    "00000000"                                      // relays: none
    "0000000000000000"                              // appId
    "0000000000000000"                              // uid
    "0000"                                          // channel ""
    "0000";                                         // token ""

// Ten 32-bit fields, 40 bytes in all. The forged count test below relies on that size when it
// works out an offset.
const char* const kDefaultVideo =
    "00000000 00000000"           // encodeWidth, encodeHeight
    "00000000 00000000 00000000"  // min, max, real bitrate
    "00000000 00000000 00000000"  // codecType, fps, mirror
    "03000000"                    // keyFrameInterval 3
    "02000000";                   // mode 2

// Pins the layout and the default of each encoded field. Numbers are little-endian, so relayId
// 122222, which is 0x0001dd6e, appears as 6edd0100 followed by four zero bytes. Text has its
// 16-bit length in front, as in 0d00 for the 13 characters of the relay host. A changed default,
// width or field order makes the row of that record fail.
TEST(MediaRecordsTest, DefaultEncodings) {
    struct Case {
        const char* name;
        std::string golden;
    };
    const std::vector<Case> cases = {
        {"RTCEngineConfig", "00"},
        {"MIEAudioUploadConfig", "00000000 00000000 00000000 00000000 00000000"},
        {"MIEVideoUploadConfig", kDefaultVideo},
        {"UDPConfig",
         "6edd010000000000"               // relayId 122222
         "0d00 3230332e302e3131332e313030"  // relayHost "203.0.113.100"
         "31750000"                       // relayPort 30001
         "69270000"                       // relayValue 10089
         "02000000"},                     // relayType 2
        {"MIETransferConfig", kDefaultTransfer},
        {"MIEUploadConfig", std::string("01000000 01000000")  // enableAudio, enableVideo
                                + "00000000 00000000 00000000 00000000 00000000"  // audio
                                + kDefaultVideo + kDefaultTransfer},
        {"MIEMuteMediaEvent", "00000000 00"},
        {"VideoFrameRateControl", "00000000"},
        {"LinkStatusEvent", "00000000"},
        {"MultiChannelEvent", "0000 0000000000000000"},
        {"SubscriberStreamEvent", "0000000000000000 0000 0000000000000000"},
        {"AudioEnableEvent", "00000000 00"},
        {"AudioAdjustEvent", "00000000 00000000"},
        {"AudioProfileEvent", "00000000 00000000"},
        {"AudioVolumeIndicationEvent", "00000000 00000000 00"},
        {"EnumerateAudioDevicesEvent", "00000000"},
        {"AudioDevice", "0000 00000000"},
        {"AudioDevicesEvent", "00000000"},
        {"SetDeviceInfoEvent", "00000000 0000 00000000"},
        {"MuteDeviceEvent", "00000000 00"},
        {"AudioMixingEvent", "0000 00 00000000 00000000 00000000"},
        {"AudioConfig",
         "80bb0000 01000000 e0010000 00fa0000 01000000"  // 48000 Hz, 1 ch, 480, 64000 b/s, codec 1
         "64000000 01000000 02000000"                    // extraA 100, extraB 1, extraC 2
         "00 00 00 01 00"  // extra flags, callbackDecodeData, renderAudioData true, directDecode
         "03000000"},      // captureParam 3
        {"AudioPlayerEvent", "00 00 00"},
        {"WebSocketMessage", "0000 0000"},
        {"CommonStatistic", "00000000"},
        {"AvailableBands", "00000000"},
        {"NetworkQuality", "00 00"},
        {"MIESoftDecodeEvent", "00000000 00000000"},
        {"MIESurfaceChange", "00000000 00000000 00000000 00000000 00"},
    };
    // The table and the catalog have to grow together. This line catches a row without a record,
    // and the search below catches a record without a row.
    ASSERT_EQ(cases.size(), vltest::mediaRecordKinds().size());
    for (const auto& kind : vltest::mediaRecordKinds()) {
        const Case* found = nullptr;
        for (const Case& c : cases) {
            if (kind.name == c.name) found = &c;
        }
        // Has to be an ASSERT, because the next line reads through the pointer.
        ASSERT_NE(found, nullptr) << kind.name;
        EXPECT_EQ(hex(enc(*kind.make())), strip(found->golden)) << kind.name;
    }
}

TEST(MediaRecordsTest, BuiltInAddressesArePlaceholders) {
    EXPECT_EQ(std::string(kDefaultServerAddress), "203.0.113.100:30001");
    // The length is part of the wire format: 19 is the count 1300 at the start of the default
    // transfer. The relay offset in the forged count test uses it too, as 2 + 19 = 21.
    EXPECT_EQ(std::string(kDefaultServerAddress).size(), 19u);
    EXPECT_EQ(std::string(kDefaultRelayHost), "203.0.113.100");
}

TEST(MediaRecordsTest, ReceivePathGoldens) {
    AudioPlayerEvent player;
    player.callbackDecodeData = true;
    player.renderAudioData = false;
    player.directDecode = true;
    // Set to true so that an encoder which did write it would produce a fourth byte and fail the
    // comparison.
    player.directCallback = true;  // not encoded
    EXPECT_EQ(hex(enc(player)), "010001");

    AvailableBands bands;
    // The audio entry is stored first, yet the video entry comes first in the bytes, because the
    // map writes its keys in ascending order and video has key 1, audio key 2. 1951 is 0x079f and
    // appears as 9f070000, and 48 appears as 30000000.
    bands.bands[AvailableBands::kAudioBand] = 48;
    bands.bands[AvailableBands::kVideoBand] = 1951;
    EXPECT_EQ(hex(enc(bands)), strip("02000000 01000000 9f070000 02000000 30000000"));

    MuteDeviceEvent mute;
    mute.kind = 2;
    mute.mute = true;
    EXPECT_EQ(hex(enc(mute)), strip("02000000 01"));  // kind first, bool second

    // The channel text sits between the two 64-bit ids. With 7 for the remote id and 1 for the own
    // id, an encoder that swapped them would be caught.
    SubscriberStreamEvent sub;
    sub.remoteUid = 7;
    sub.channelId = "r";
    sub.uid = 1;
    EXPECT_EQ(hex(enc(sub)), strip("0700000000000000 0100 72 0100000000000000"));
}

// The text is one character longer than a 16-bit count can express. The command in front of it
// stays whole, with 0e00 for its 14 characters, and the message shrinks to the count 0000. Since
// such bytes decode without complaint, the flag on the sending side is the sign that content was
// lost.
TEST(MediaRecordsTest, OverLongMessageIsWrittenEmptyAndFlagged) {
    WebSocketMessage m;
    m.cmd = "UniRelayStatus";
    m.msg = std::string(65536, '{');
    // Calls encodeRecord directly because enc() would report the expected flag as a failure.
    const auto e = encodeRecord(m);
    EXPECT_TRUE(e.error);
    EXPECT_EQ(hex(e.bytes), strip("0e00") + hex("UniRelayStatus") + "0000");
}

// ---- Decoding ------------------------------------------------------------

TEST(MediaRecordsTest, ShortRecordsDecodeWithTheFlag) {
    bool error = false;
    // Two of three bytes are present. The fields before the cut keep what was read, so
    // renderAudioData is true although its default is false, and the missing directDecode reads as
    // false.
    auto player = decode<AudioPlayerEvent>(bytes("01 01"), &error);
    EXPECT_TRUE(error);
    EXPECT_TRUE(player.renderAudioData);
    EXPECT_FALSE(player.directDecode);

    // A 32-bit field and a bool: 5 bytes are whole, 4 leave the bool false.
    auto muteMedia = decode<MIEMuteMediaEvent>(bytes("02000000 01"), &error);
    EXPECT_FALSE(error);
    EXPECT_EQ(muteMedia.muteKind, 2u);
    EXPECT_TRUE(muteMedia.mute);
    muteMedia = decode<MIEMuteMediaEvent>(bytes("02000000"), &error);
    EXPECT_TRUE(error);
    EXPECT_FALSE(muteMedia.mute);
}

TEST(MediaRecordsTest, TrailingBytesAreIgnored) {
    // Starts as true, so the check below passes only if decode really stores a false.
    bool error = true;
    // The bytes e2ffffff are 0xffffffe2, which is -30 as a signed number, so the field must be
    // read as signed. The five bytes behind it stay unread and do not set the flag, which lets a
    // longer record still be decoded.
    auto rate = decode<VideoFrameRateControl>(bytes("e2ffffff 0102030405"), &error);
    EXPECT_FALSE(error);
    EXPECT_EQ(rate.frameRate, -30);
}

// linkOption is not part of the encoding, so the receiver cannot learn the 77. Decoding sets it to
// 0 rather than leaving the old 5, so a reused record does not carry an option over from an
// earlier transfer.
TEST(MediaRecordsTest, DecodedTransferHasNoLinkOption) {
    MIETransferConfig source;
    source.linkOption = 77;  // never encoded
    const std::string wire = enc(source);
    MIETransferConfig target;
    target.linkOption = 5;
    // Decodes by hand because decode() would start from a new record, and the 5 set above could
    // not be tested.
    Unpack up(wire.data(), wire.size());
    target.unmarshal(up);
    EXPECT_FALSE(up.error());
    EXPECT_EQ(target.linkOption, 0u);
}

// The key is not sent. Decoding builds it from the channel id and the uid, with nothing between
// them, so "room" and 42 give "room42". An empty channel leaves just the number. The largest uid
// checks that the number is printed as unsigned, since a signed conversion would give "r-1".
TEST(MediaRecordsTest, ChannelKeyIsIdThenDecimalUid) {
    struct Case {
        std::string channelId;
        uint64_t uid;
        std::string key;
    };
    for (const Case& c : std::vector<Case>{{"room", 42, "room42"},
                                           {"", 0, "0"},
                                           {"r", 18446744073709551615ull, "r18446744073709551615"}}) {
        MultiChannelEvent event;
        event.channelId = c.channelId;
        event.uid = c.uid;
        EXPECT_EQ(decode<MultiChannelEvent>(enc(event)).key, c.key);
        SubscriberStreamEvent sub;
        // Differs from the uids in the table, so a key built from the wrong id would not match.
        sub.remoteUid = 9;
        sub.channelId = c.channelId;
        sub.uid = c.uid;
        auto decoded = decode<SubscriberStreamEvent>(enc(sub));
        EXPECT_EQ(decoded.key, c.key);
        EXPECT_EQ(decoded.remoteUid, 9u);
    }
}

// The defaults of this record are not zero, for example relayPort 30001. If decoding skipped a
// field, the default would survive in the new record and show up when it is encoded again.
TEST(MediaRecordsTest, UdpConfigDecodingOverwritesEveryField) {
    UDPConfig zero;
    zero.relayId = 0;
    zero.relayHost.clear();
    zero.relayPort = 0;
    zero.relayValue = 0;
    zero.relayType = 0;
    const auto decoded = decode<UDPConfig>(enc(zero));
    EXPECT_EQ(hex(enc(decoded)), hex(enc(zero)));
}

// ---- Merge of upload configurations ----------------------------------------

TEST(MediaRecordsTest, CopyMergesByItsRules) {
    MIEUploadConfig incoming;
    vltest::detail::fillUpload(incoming);

    struct Case {
        const char* name;
        uint32_t sampleRate;    // of the incoming record
        uint32_t encodeHeight;  // of the incoming record
        bool audioTaken;
        bool videoTaken;
    };
    const std::vector<Case> cases = {
        {"both parts", 48000, 1080, true, true},
        {"no sample rate keeps stored audio", 0, 1080, false, true},
        {"width without height keeps stored video", 48000, 0, true, false},
        {"neither", 0, 0, false, false},
    };
    for (const Case& c : cases) {
        MIEUploadConfig stored;
        stored.audio.sampleRate = 16000;
        stored.audio.channels = 1;
        stored.video.encodeWidth = 640;
        stored.video.encodeHeight = 360;
        stored.transfer.server = "192.0.2.1:1";
        stored.transfer.appId = 5;
        stored.transfer.uid = 6;
        stored.transfer.channel = "mine";
        stored.transfer.token = "secret";
        stored.transfer.linkOption = 3;
        stored.transfer.relays = {vltest::detail::relay(8, "192.0.2.8")};

        // Works on a copy, so the changes made for one row do not reach the next.
        MIEUploadConfig source = incoming;
        source.audio.sampleRate = c.sampleRate;
        source.video.encodeHeight = c.encodeHeight;
        // The width is set in each row, including those with height 0. A merge that looked at the
        // width would take the video there and fail.
        source.video.encodeWidth = 1920;
        source.transfer.linkOption = 99;
        stored.copy(source);

        // A new record has both flags at 1, so 0 and 2 can only come from the incoming record.
        // This also shows that 0 is taken as a value here, not as "not given", unlike the sample
        // rate.
        EXPECT_EQ(stored.enableAudio, 0u) << c.name;
        EXPECT_EQ(stored.enableVideo, 2u) << c.name;
        if (c.audioTaken) {
            // Comparing the encodings covers every field that is sent, so a new field that is
            // encoded but not copied is noticed here if the two sides differ in it.
            EXPECT_EQ(hex(enc(stored.audio)), hex(enc(source.audio))) << c.name;
        } else {
            EXPECT_EQ(stored.audio.sampleRate, 16000u) << c.name;
            EXPECT_EQ(stored.audio.channels, 1u) << c.name;
        }
        if (c.videoTaken) {
            EXPECT_EQ(hex(enc(stored.video)), hex(enc(source.video))) << c.name;
        } else {
            EXPECT_EQ(stored.video.encodeWidth, 640u) << c.name;
            EXPECT_EQ(stored.video.encodeHeight, 360u) << c.name;
        }
        EXPECT_EQ(stored.transfer.clientMode, 0u) << c.name;
        // The stored record had one relay and the incoming one has two. A merge that appended
        // would end with three.
        ASSERT_EQ(stored.transfer.relays.size(), 2u) << c.name;
        EXPECT_EQ(stored.transfer.relays[1].relayHost, "198.51.100.2") << c.name;
        // What travels only with the start of a transfer stays.
        EXPECT_EQ(stored.transfer.server, "192.0.2.1:1") << c.name;
        EXPECT_EQ(stored.transfer.appId, 5u) << c.name;
        EXPECT_EQ(stored.transfer.uid, 6u) << c.name;
        EXPECT_EQ(stored.transfer.channel, "mine") << c.name;
        EXPECT_EQ(stored.transfer.token, "secret") << c.name;
        EXPECT_EQ(stored.transfer.linkOption, 3u) << c.name;
    }

    MIEUploadConfig self;
    self.transfer.relays = {vltest::detail::relay(1, "192.0.2.1")};
    // Source and target are the same object. A merge that emptied its own relay list before
    // reading the source would end with none.
    self.copy(self);
    EXPECT_EQ(self.transfer.relays.size(), 1u);
}

// ---- Every record against hostile payloads -----------------------------------

TEST(MediaRecordsTest, SamplesRoundTripByteForByte) {
    for (const auto& kind : vltest::mediaRecordKinds()) {
        const std::string wire = enc(*kind.sample());
        EXPECT_NE(wire, enc(*kind.make())) << kind.name;  // every sample differs from the default
        auto decoded = kind.make();
        Unpack up(wire.data(), wire.size());
        decoded->unmarshal(up);
        EXPECT_FALSE(up.error()) << kind.name;
        // Nothing may be left over, since unread bytes do not set the flag and would otherwise
        // hide a field that the decoder forgot.
        EXPECT_EQ(up.size(), 0u) << kind.name;
        EXPECT_EQ(hex(enc(*decoded)), hex(wire)) << kind.name;
    }
}

// Each strict prefix of each record's encoding is refused, never crashes,
// and never makes more list or map entries than there were bytes for.
TEST(MediaRecordsTest, EveryTruncationIsFlagged) {
    for (const auto& kind : vltest::mediaRecordKinds()) {
        const std::string wire = enc(*kind.sample());
        // Runs through each length from 0 to one byte less than the whole, so cuts inside counts,
        // numbers and texts are all covered.
        for (size_t cut = 0; cut < wire.size(); ++cut) {
            const std::string prefix = wire.substr(0, cut);
            auto decoded = kind.make();
            Unpack up(prefix.data(), prefix.size());
            decoded->unmarshal(up);
            EXPECT_TRUE(up.error()) << kind.name << " cut at " << cut;
            // A short input may leave one partly read entry behind, and the 64 extra bytes make
            // room for it. Entries made merely because a count asked for them would soon go past
            // this bound.
            EXPECT_LE(enc(*decoded).size(), wire.size() + 64) << kind.name << " cut at " << cut;
        }
    }
}

// The expected sizes are the whole entries plus the one that was being read when the bytes ran
// out. One whole device gives 2, and the pair 0100 0400 also gives 2. For the upload record, the
// 20 zero bytes of appId, uid, channel and token are read as a relay. A relay with an empty host
// needs 22, so its last field is cut and 1 relay remains.
TEST(MediaRecordsTest, ForgedCountsEndAtTheBytesPresent) {
    struct Case {
        const char* name;
        std::string input;
        size_t entries;  // list or map size after decoding
    };
    std::string uploadWithForgedRelays = enc(MIEUploadConfig{});
    // The relay count sits after the flags (8), audio (20), video (40), server (21), mode (4).
    const size_t relayCount = 8 + 20 + 40 + 21 + 4;
    // Four bytes replace four bytes, so what follows the count keeps its place.
    uploadWithForgedRelays.replace(relayCount, 4, bytes("ffffffff"));
    const std::vector<Case> cases = {
        {"AudioDevicesEvent", bytes("ffffffff 0100 61 01000000"), 2},
        {"CommonStatistic", bytes("ffffffff 0100 0400"), 2},
        {"AvailableBands", bytes("ffffffff"), 1},
        {"MIEUploadConfig", uploadWithForgedRelays, 1},
    };
    for (const Case& c : cases) {
        size_t entries = 0;
        bool error = false;
        // The list or map has a different name in each record type, so the type is chosen by name.
        // The last branch takes whatever is left, so a further row needs a branch of its own.
        if (std::string(c.name) == "AudioDevicesEvent") {
            entries = decode<AudioDevicesEvent>(c.input, &error).devices.size();
        } else if (std::string(c.name) == "CommonStatistic") {
            entries = decode<CommonStatistic>(c.input, &error).stats.size();
        } else if (std::string(c.name) == "AvailableBands") {
            entries = decode<AvailableBands>(c.input, &error).bands.size();
        } else {
            entries = decode<MIEUploadConfig>(c.input, &error).transfer.relays.size();
        }
        EXPECT_TRUE(error) << c.name;
        EXPECT_EQ(entries, c.entries) << c.name;
    }
}

// ---- The refusal rule ----------------------------------------------------

TEST(MediaRecordsTest, BrokenPayloadIsLoggedAndRefused) {
    // Has to exist before the first call below, because it receives log lines only while it is
    // alive.
    mrtest::RecordingLogger logger;
    const char* const func = "RVMediaLibrary::AVTransMgr::HandleMediaEvent";

    MIEMuteMediaEvent ok;
    const std::string whole = bytes("01000000 01");
    // A whole payload must leave the log empty. The function name and the type number are passed
    // in for the log text and are expected there further down.
    EXPECT_TRUE(unmarshalPayload(ok, whole.data(), whole.size(), func, 80));
    EXPECT_TRUE(ok.mute);
    EXPECT_TRUE(logger.lines().empty());

    MIEMuteMediaEvent broken;
    // The same bytes, but with a length of 4, so the number is whole and the bool is missing.
    EXPECT_FALSE(unmarshalPayload(broken, whole.data(), 4, func, 80));
    MIEMuteMediaEvent none;
    // The length claims 5 bytes but there is no pointer. This has to be refused like a short
    // payload, with one log line, and without reading.
    EXPECT_FALSE(unmarshalPayload(none, nullptr, 5, func, 80));

    const auto lines = logger.lines();
    ASSERT_EQ(lines.size(), 2u);
    for (const auto& line : lines) {
        EXPECT_EQ(line.tag, "RV_RTC");
        EXPECT_EQ(line.level, 0);
        // Looks for the text inside the line, so the logger may put more before or after it.
        EXPECT_NE(line.text.find("unmarshal ERROR in func RVMediaLibrary::AVTransMgr::HandleMediaEvent, "
                                 "type 80"),
                  std::string::npos)
            << line.text;
    }
}

}  // namespace

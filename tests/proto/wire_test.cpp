// Bytes on the wire: golden encodings, frames, the route envelope, parsing of
// good and hostile input, and the command-name lookup for logs.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <google/protobuf/util/message_differencer.h>

#include "cloudgame_client.pb.h"
#include "cmd.pb.h"
#include "input_control.pb.h"
#include "media.pb.h"
#include "proxy_route.pb.h"
#include "proxy_route_main.pb.h"
#include "signal/cmd_names.h"
#include "signal/frame_codec.h"
#include "signal/input_builders.h"
#include "signal/message_builders.h"
#include "signal/message_parser.h"

namespace {

namespace pb = com::velarodn::proto;
using google::protobuf::util::MessageDifferencer;
using namespace vlsignal;

// Takes ints so that a list can mix hex values up to 0xFF with characters such as 'a'; the cast
// then keeps the low eight bits of each. Building by push_back keeps zero bytes inside the string,
// where a string made from a C literal would end at the first one.
std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out.push_back(static_cast<char>(v));
    return out;
}

// Puts binary strings into readable form, so a failed comparison prints as "08 01" instead of raw
// bytes. There is no space before the first byte, and an empty string gives an empty result.
std::string hex(const std::string& s) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    // The loop variable must be unsigned: where plain char is signed, a byte such as 0xA0 would be
    // negative, and c >> 4 would index before the start of digits. As unsigned, 0xA0 splits into
    // 10 and 0 and prints as "A0".
    for (unsigned char c : s) {
        if (!out.empty()) out.push_back(' ');
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

// --- Command names -------------------------------------------------------------

TEST(CmdIdName, KnownOutOfBlockAndUnknownIds) {
    struct Row {
        // Wider than the 32-bit ids used in frames, so that the table can also hold -1 and a value
        // above 2^32. Cut to 32 bits, 2^32 + 1 would become 1, which is a known id.
        int64_t id;
        const char* name;
    };
    const Row rows[] = {
        {1, "LOGIN_REQ"},
        {0, "INVITED"},
        {8199, "CMD_PROYX_ROUTE_BUSSNIESS"},
        {65552, "CMD_Cloud_Game_Stop_Res"},          // out of its block
        {9961488, "PROTOCOL_COMMAND_REQUEST_RES"},   // out of its block
        {589840, "PROTOCOL_GAMEPAD_VIBRATION"},
        {8195, "UNKNOWN_CMD"},                       // gap in the proxy block
        {4106, "UNKNOWN_CMD"},                       // the Stop_Res id a peer might guess
        {622602, "UNKNOWN_CMD"},
        {-1, "UNKNOWN_CMD"},
        {(int64_t{1} << 32) + 1, "UNKNOWN_CMD"},     // must not wrap onto LOGIN_REQ
    };
    for (const Row& row : rows) EXPECT_EQ(cmdIdName(row.id), row.name) << row.id;
}

// --- Golden bytes --------------------------------------------------------------

TEST(WireGolden, CommandOnlyMessages) {
    struct Row {
        pb::CMDID id;
        std::string wire;
    };
    // Each row is the tag 08 (field 1, varint) followed by the id in groups of seven bits, lowest
    // group first. For the first row, 83 A0 24 gives 3 + (0x20 << 7) + (0x24 << 14) = 3 + 4096 +
    // 589824 = 593923.
    const Row rows[] = {
        {pb::PROTOCOL_FORCE_I_FRAME, bytes({0x08, 0x83, 0xA0, 0x24})},
        {pb::PROTOCOL_MANUAL_SAVE_ARCHIVE, bytes({0x08, 0x83, 0xC0, 0x24})},
        {pb::PROTOCOL_GAME_RESTART, bytes({0x08, 0x85, 0x80, 0x26})},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(hex(makeCommandOnly(row.id).SerializeAsString()), hex(row.wire)) << row.id;
        // Any message whose field 1 is cmdID gives the same bytes.
        pb::KeyEvent key;
        key.set_cmdid(row.id);
        EXPECT_EQ(key.SerializeAsString(), row.wire);
    }
    // A focus notice is a KeyEvent with only cmdID: 590848 = 0x90400.
    EXPECT_EQ(hex(makeFocusNotice(true).SerializeAsString()), hex(bytes({0x08, 0x80, 0x88, 0x24})));
}

// Pins field presence: a field that was assigned goes on the wire even when its value is the
// default, so a receiver can tell "sent as 0" from "not sent".
TEST(WireGolden, FieldSetToZeroIsWrittenUnsetIsNot) {
    pb::LoginReq unset;
    unset.set_cmdid(pb::LOGIN_REQ);
    EXPECT_EQ(hex(unset.SerializeAsString()), "08 01");

    // Starting from a copy keeps cmdid the same in both messages, so the two extra bytes can only
    // come from setting request_id.
    pb::LoginReq zero = unset;
    zero.set_request_id(0);
    EXPECT_EQ(hex(zero.SerializeAsString()), "08 01 28 00");  // field 5 varint 0

    // The builder always sends request_id, even though it is 0.
    const std::string login = makeLoginReq(7, "t", "win_pc", "pc", "1.3.0").SerializeAsString();
    // Looks for tag 28 with value 00 anywhere in the message instead of pinning the full encoding,
    // so the other login fields can change without breaking this check. The needle comes from
    // bytes() because it contains a zero byte.
    EXPECT_NE(login.find(bytes({0x28, 0x00})), std::string::npos);
}

// A negative number is widened to 64 bits before it is written as a varint. At seven bits a byte
// that takes ten bytes: nine FF bytes carry 63 bits and the final 01 carries the last one.
TEST(WireGolden, NegativeGopIsATenByteVarint) {
    pb::CloudGameAVCodec msg;
    msg.set_video_gop(-1);
    // Tag of field 20, varint: (20 << 3) = 160 = A0 01; then -1 sign-extended.
    EXPECT_EQ(hex(msg.SerializeAsString()), "A0 01 FF FF FF FF FF FF FF FF FF 01");
}

TEST(WireGolden, EnvelopeAroundAnEmptyInnerMessage) {
    std::string frame;
    // The inner id is passed separately, and the empty message adds no bytes, so the inner frame
    // is only its 8-byte header. The route id 8198 shows up in two encodings: little-endian 06 20
    // 00 00 in the outer header, and varint 86 40 in the envelope, which is 6 + (0x40 << 7).
    ASSERT_TRUE(encodeRouteFrame(&frame, Route::Host, pb::PROTOCOL_FORCE_I_FRAME, pb::CloudGameAVCodec(), "pc"));
    const std::string want =
        bytes({0x06, 0x20, 0x00, 0x00,                     // frame id 8198
               0x26, 0x00, 0x00, 0x00}) +                  // frame length 38 = 8 + 30
        bytes({0x08, 0x86, 0x40,                           // cmdID 8198
               0x10, 0x00,                                 // request_id 0, present
               0x32, 0x08,                                 // body, 8 bytes:
               0x03, 0x10, 0x09, 0x00,                     //   inner id 593923
               0x08, 0x00, 0x00, 0x00,                     //   inner length 8: header only
               0x38, 0x00,                                 // extra 0, present
               0x42, 0x00,                                 // extra_str "", present
               0x4A, 0x05, '1', '.', '0', '.', '0',        // version "1.0.0"
               0x52, 0x02, 'p', 'c'});                     // platform "pc"
    // Both sides go through hex so that a mismatch shows which byte moved. When a field's size
    // changes, the frame length in the outer header has to change with it.
    EXPECT_EQ(hex(frame), hex(want));
}

TEST(WireGolden, BusinessEnvelopeCarriesTheBusinessId) {
    pb::ProxyRouteData env;
    ASSERT_TRUE(makeRouteEnvelope(&env, Route::Business, pb::PROTOCOL_QUERY_GAME_STATUS_REQ,
                                  makeQueryUserGameStatusReq(42), "mac"));
    EXPECT_EQ(env.cmdid(), 8199);
    EXPECT_EQ(env.platform(), "mac");
    EXPECT_EQ(env.version(), "1.0.0");
    // extra_str is empty yet must be present, while the three timestamps below must be absent.
    // Reading the values alone would not show the difference, hence the has_ calls.
    EXPECT_TRUE(env.has_extra_str());
    EXPECT_FALSE(env.has_client_timestamp());
    EXPECT_FALSE(env.has_proxy_signal_timestamp());
    EXPECT_FALSE(env.has_cloud_service_timestamp());
    std::string frame;
    ASSERT_TRUE(encodeRouteFrame(&frame, Route::Business, 1, pb::Ping(), "pc"));
    // Only the frame id is compared: 8199 is 0x2007, so its little-endian bytes start 07 20. The
    // route decides this id; the inner id 1 plays no part in it.
    EXPECT_EQ(hex(frame.substr(0, 4)), "07 20 00 00");
}

TEST(WireGolden, DirectEnvelopeEncodingEqualsTheGeneratedOne) {
    // encodeRouteFrame writes the envelope by hand; it must stay byte-equal to
    // ProxyRouteData's own serialization, also where lengths take two or more
    // varint bytes.
    pb::TextEvent longText = makeTextEvent(std::string(300, 'x'));
    // Lengths above 16383 need three varint bytes, so 70000 covers that size, while the 300
    // characters above cover the two-byte one.
    pb::TextEvent bigText = makeTextEvent(std::string(70000, 'y'));
    struct Row {
        const char* name;
        Route route;
        uint32_t cmdId;
        // A plain pointer without ownership: the messages it points to are locals of this test,
        // declared before the table, and must outlive the loop.
        const google::protobuf::MessageLite* inner;
        std::string platform;
    };
    const pb::KeyEvent key = makeKeyEvent(0x41, true, {});
    const pb::CloudGameAVCodec empty;
    const Row rows[] = {
        {"key", Route::Host, pb::PROTOCOL_KEYBOARD_EVENT, &key, "pc"},
        {"empty inner, business", Route::Business, pb::PROTOCOL_FORCE_I_FRAME, &empty, "pc"},
        {"empty platform", Route::Host, pb::PROTOCOL_KEYBOARD_EVENT, &key, ""},
        {"long platform", Route::Host, pb::PROTOCOL_KEYBOARD_EVENT, &key, std::string(200, 'p')},
        {"inner over 127 bytes", Route::Host, pb::PROTOCOL_TEXT_EVENT, &longText, "pc"},
        {"inner over 16 KiB", Route::Business, pb::PROTOCOL_TEXT_EVENT, &bigText, "pc"},
        {"id above 2^21", Route::Host, pb::PROTOCOL_COMMAND_REQUEST_RES, &key, "pc"},
    };
    for (const Row& row : rows) {
        pb::ProxyRouteData env;
        ASSERT_TRUE(makeRouteEnvelope(&env, row.route, row.cmdId, *row.inner, row.platform));
        std::string generated;
        // appendMessageFrame adds to the end of its string, so generated has to start out empty
        // for the comparison to hold.
        ASSERT_TRUE(appendMessageFrame(generated, static_cast<uint32_t>(row.route), env));
        // encodeRouteFrame, unlike the append functions, overwrites its output. Starting with text
        // in the buffer makes the comparison fail if it ever appends instead.
        std::string direct = "old content is replaced";
        ASSERT_TRUE(encodeRouteFrame(&direct, row.route, row.cmdId, *row.inner, row.platform));
        EXPECT_EQ(direct, generated) << row.name;
    }
}

// --- Frames ----------------------------------------------------------------------

TEST(Frame, EncodeDecodeAndSplitStream) {
    // Two frames go into one string, as they would arrive back to back on a stream. The length
    // field counts the header too, so "abc" gives 8 + 3 = 11, or 0B.
    std::string stream;
    ASSERT_TRUE(appendFrame(stream, 3, "abc"));
    ASSERT_TRUE(appendMessageFrame(stream, 9961488, pb::CGServerStatus()));
    EXPECT_EQ(hex(stream.substr(0, 11)), "03 00 00 00 0B 00 00 00 61 62 63");

    FrameView f;
    size_t used = 0;
    ASSERT_EQ(decodeFrame(stream, &f, &used), FrameStatus::Ok);
    EXPECT_EQ(f.cmdId, 3u);
    EXPECT_EQ(f.body, "abc");
    EXPECT_EQ(used, 11u);
    // The used count from the first call is the offset of the second frame. The substr argument is
    // evaluated before decodeFrame runs, so passing &used in the same call does not disturb it.
    ASSERT_EQ(decodeFrame(std::string_view(stream).substr(used), &f, &used), FrameStatus::Ok);
    EXPECT_EQ(f.cmdId, 9961488u);
    // The second message has no field set and serializes to nothing, so a frame made of a header
    // alone must decode as Ok with an empty body.
    EXPECT_TRUE(f.body.empty());
}

TEST(Frame, BadAndPartialHeaders) {
    struct Row {
        const char* name;
        std::string bytes;
        FrameStatus want;
    };
    // The line between the two failures is the length 8, the bare header. A smaller length can
    // never become valid and is BadLength; a larger one with too few bytes is NeedMore. Length 10
    // with one body byte present still waits for one more.
    const Row rows[] = {
        {"empty", "", FrameStatus::NeedMore},
        {"half header", bytes({1, 0, 0, 0}), FrameStatus::NeedMore},
        {"length below header", bytes({1, 0, 0, 0, 7, 0, 0, 0}), FrameStatus::BadLength},
        {"length zero", bytes({1, 0, 0, 0, 0, 0, 0, 0}), FrameStatus::BadLength},
        {"body still coming", bytes({1, 0, 0, 0, 10, 0, 0, 0, 'a'}), FrameStatus::NeedMore},
        // A 4 GiB length from a peer is only a bound, never an allocation.
        {"huge length", bytes({1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 'a'}), FrameStatus::NeedMore},
    };
    for (const Row& row : rows) {
        FrameView f;
        // 99 is a marker no row could produce. Finding it unchanged shows that decodeFrame leaves
        // the count alone unless it returns Ok, so a caller does not skip bytes of an incomplete
        // frame.
        size_t used = 99;
        EXPECT_EQ(decodeFrame(row.bytes, &f, &used), row.want) << row.name;
        EXPECT_EQ(used, 99u) << row.name;
    }
}

TEST(Frame, UnwrapRefusesAnythingButExactlyOneFrame) {
    pb::ProxyRouteData env;
    std::string inner;
    // Header plus two body bytes, 10 in all. The rows below are made by adding to or cutting this
    // one frame.
    ASSERT_TRUE(appendFrame(inner, 5, "xy"));
    struct Row {
        const char* name;
        std::string body;
        bool ok;
    };
    const Row rows[] = {
        {"one frame", inner, true},
        {"trailing byte", inner + "z", false},
        {"two frames", inner + inner, false},
        {"truncated", inner.substr(0, inner.size() - 1), false},
        {"empty", "", false},
        {"bad length", bytes({5, 0, 0, 0, 3, 0, 0, 0}), false},
    };
    for (const Row& row : rows) {
        env.set_body(row.body);
        FrameView f;
        EXPECT_EQ(unwrapRouteEnvelope(env, &f), row.ok) << row.name;
        // The view is examined only after success; the rows that must be refused make no claim
        // about what it holds.
        if (row.ok) {
            EXPECT_EQ(f.cmdId, 5u);
            EXPECT_EQ(f.body, "xy");
        }
    }
}

// --- Round trips -----------------------------------------------------------------

struct RoundTrip {
    const char* name;
    Route route;
    uint32_t cmdId;
    // Held through the base class so that one table can carry different message types. It has to
    // be Message, not MessageLite, because the comparison at the end works through reflection.
    std::shared_ptr<google::protobuf::Message> msg;
};

// Moves a message into shared storage and returns it as the base type, which lets the rows below
// be written with the builders' results directly.
template <class T>
std::shared_ptr<google::protobuf::Message> share(T msg) {
    return std::make_shared<T>(std::move(msg));
}

TEST(RoundTrip, OuterFrameEnvelopeInnerMessage) {
    RawMouseInput click;
    click.buttonFlags = 0x0001;
    MouseTarget target;
    target.relative = true;
    target.cloudWidth = 1920;
    target.cloudHeight = 1080;
    const std::optional<pb::MouseEvent> mouse = makeMouseEvent(click, target);
    // The builder returns an optional, and the table dereferences it, so the test has to stop here
    // if no event was made.
    ASSERT_TRUE(mouse.has_value());
    GamepadState pad;
    pad.buttons = 0x1005;
    pad.leftTrigger = 200;
    // The lowest signed 16-bit value, so a negative number at the edge of the range makes the trip
    // as well.
    pad.thumbRY = -32768;
    StreamRequest stream{1920, 1080, 60, 20000000, 0};

    // The id in a row must be the one under which parseSent finds the type of that row's message.
    // A mismatched pair would be read with another schema and fail further down.
    const RoundTrip rows[] = {
        {"mouse", Route::Host, pb::PROTOCOL_MOUSE_EVENT, share(*mouse)},
        {"key", Route::Host, pb::PROTOCOL_KEYBOARD_EVENT, share(makeKeyEvent(0x57, true, {true, false, true}))},
        {"gamepad", Route::Host, pb::PROTOCOL_GAMEPAD_EVENT, share(makeGamePadEvent(pad, 3))},
        {"text", Route::Host, pb::PROTOCOL_TEXT_EVENT, share(makeTextEvent("héllo 你好"))},
        {"client info", Route::Host, pb::PROTOCOL_COMMAND_REQUEST, share(makeClientInfo("pc", "1.3.0.7"))},
        {"av codec", Route::Host, pb::PROTOCOL_ENCODE_PARAMS, share(makeAVCodec(stream, planStream(stream, {})))},
        {"keep alive", Route::Host, pb::PROTOCOL_HOST_KEEP_ALIVE, share(makeKeepAlive(57, "room-1", 9))},
        {"force I frame", Route::Host, pb::PROTOCOL_FORCE_I_FRAME, share(makeCommandOnly(pb::PROTOCOL_FORCE_I_FRAME))},
        {"start game", Route::Business, pb::PROTOCOL_START_GAME_REQ,
         share(makeStartGameReq(9, 57, "room-1", "pc", true, SteamLogin{"acc", "pwd"}))},
        {"proxy change", Route::Business, pb::CMD_Cloud_Game_Proxy_Change,
         share(makeProxyChange("room-1", "127.0.0.1", 9000, 9, 57, "pc"))},
    };
    // Undoes the encoding one layer at a time: outer frame, envelope, inner frame, message. The
    // layers are checked in that order because each one supplies the id and bytes for the next,
    // and the ASSERT lines stop the test before a failed result is used.
    for (const RoundTrip& row : rows) {
        SCOPED_TRACE(row.name);
        std::string wire;
        ASSERT_TRUE(encodeRouteFrame(&wire, row.route, row.cmdId, *row.msg, "pc"));

        FrameView outer;
        size_t used = 0;
        ASSERT_EQ(decodeFrame(wire, &outer, &used), FrameStatus::Ok);
        // The whole output must be a single frame, with nothing left behind it.
        EXPECT_EQ(used, wire.size());
        EXPECT_EQ(outer.cmdId, static_cast<uint32_t>(row.route));

        ParsedMessage env = parseSent(outer.cmdId, outer.body);
        ASSERT_EQ(env.status, ParseStatus::Ok);
        // The cast holds only because the outer id makes parseSent build a ProxyRouteData. The
        // status check above must come first, since message is dereferenced here.
        const auto& envelope = static_cast<const pb::ProxyRouteData&>(*env.message);
        EXPECT_EQ(envelope.cmdid(), static_cast<int>(row.route));

        FrameView inner;
        ASSERT_TRUE(unwrapRouteEnvelope(envelope, &inner));
        EXPECT_EQ(inner.cmdId, row.cmdId);
        ParsedMessage got = parseSent(inner.cmdId, inner.body);
        ASSERT_EQ(got.status, ParseStatus::Ok);
        // Equals also counts presence, so a field sent as 0 and one not sent are different. That
        // makes this stricter than comparing values through getters.
        EXPECT_TRUE(MessageDifferencer::Equals(*got.message, *row.msg));
    }
}

// --- Parsing ---------------------------------------------------------------------

TEST(Parse, EmptyBodyIsAMessageWithNoFieldPresent) {
    for (uint32_t id : {pb::PROTOCOL_QUERY_GAME_STATUS_RES, pb::PROTOCOL_NOTIFY_AVREADY, pb::LOGIN_RES}) {
        ParsedMessage got = parseReceived(id, "");
        ASSERT_EQ(got.status, ParseStatus::Ok) << id;
        std::vector<const google::protobuf::FieldDescriptor*> fields;
        // ListFields returns only the fields that are present. An empty list therefore also shows
        // that the id given to parseReceived is not copied into the message's own cmdID.
        got.message->GetReflection()->ListFields(*got.message, &fields);
        EXPECT_TRUE(fields.empty()) << id;
    }
    // The AV-ready notice is read with the cursor answer's schema.
    ParsedMessage avReady = parseReceived(pb::PROTOCOL_NOTIFY_AVREADY, "");
    // A generated type has one descriptor object, so comparing the pointers is enough to identify
    // the type. It also backs the cast on the next line, where sn reads as 0 because it is unset.
    EXPECT_EQ(avReady.message->GetDescriptor(), pb::CloudCursorDataRes::descriptor());
    EXPECT_EQ(static_cast<const pb::CloudCursorDataRes&>(*avReady.message).sn(), 0);
}

TEST(Parse, UnknownCommandFindsNoMessage) {
    // An empty body is valid for a known id, as the test above shows, so the refusal here can only
    // come from the id. The last value is the top of the 32-bit range.
    for (uint32_t id : {8195u, 4106u, 590593u, 0xFFFFFFFFu}) {
        ParsedMessage got = parseReceived(id, "");
        EXPECT_EQ(got.status, ParseStatus::UnknownCommand) << id;
        EXPECT_EQ(got.message, nullptr);
    }
}

TEST(Parse, InvalidUtf8FailsAndNothingHalfDecodedIsHandedOn) {
    // errcode 5 arrives before a room_id that is not UTF-8.
    pb::QueryUserGameStatusRes res;
    res.set_errcode(5);
    // Serialized fields simply follow one another, so bytes can be appended to add one. Tag 2A is
    // field 5 with a length, 02 is that length, and C3 opens a two-byte character that 28 cannot
    // continue.
    std::string wire = res.SerializeAsString() + bytes({0x2A, 0x02, 0xC3, 0x28});  // field 5, "\xC3("
    ParsedMessage got = parseReceived(pb::PROTOCOL_QUERY_GAME_STATUS_RES, wire);
    EXPECT_EQ(got.status, ParseStatus::Malformed);
    EXPECT_EQ(got.message, nullptr);

    // parseBody leaves nothing behind either.
    pb::QueryUserGameStatusRes into;
    EXPECT_FALSE(parseBody(wire, &into));
    // errcode was read correctly before the bad string was reached, so its absence shows that the
    // target is cleared on failure and not just left where decoding stopped.
    EXPECT_FALSE(into.has_errcode());

    // The same bytes in a bytes field are fine.
    pb::CloudCursorDataRes cursor;
    // These bytes are not valid UTF-8 either, but a bytes field carries no such rule.
    cursor.set_cursor_image_data(bytes({0xC3, 0x28, 0xFF}));
    EXPECT_EQ(parseReceived(pb::PROTOCOL_CLOUD_CURSOR_RES, cursor.SerializeAsString()).status, ParseStatus::Ok);
}

TEST(Parse, UnknownFieldsSurviveReserialization) {
    // HoldGameRes has no field 3; a peer's field 3 must pass through untouched.
    const std::string wire = bytes({0x08, 0x88, 0x84, 0x26,   // cmdID 623112
                                    0x10, 0x39,               // game_id 57
                                    0x18, 0x2A});             // field 3 = 42 (unknown)
    pb::HoldGameRes msg;
    ASSERT_TRUE(msg.ParseFromString(wire));
    EXPECT_EQ(msg.game_id(), 57);
    // One unknown field means that cmdID and game_id were matched to the schema and only field 3
    // was set aside.
    EXPECT_EQ(msg.GetReflection()->GetUnknownFields(msg).field_count(), 1);
    // Unknown fields are written after the known ones. The input has its unknown field last, which
    // is why the bytes can match exactly; placed earlier, it would move to the end.
    EXPECT_EQ(hex(msg.SerializeAsString()), hex(wire));
}

TEST(Parse, OpenEnumsKeepUnnamedNumbersAndLastOccurrenceWins) {
    const std::string wire = bytes({0x10, 0x07,     // status 7: no enumerator
                                    0x20, 0x01,     // game_id 1
                                    0x20, 0x02});   // game_id 2, later wins
    ParsedMessage got = parseReceived(pb::PROTOCOL_QUERY_GAME_STATUS_RES, wire);
    ASSERT_EQ(got.status, ParseStatus::Ok);
    const auto& res = static_cast<const pb::QueryUserGameStatusRes&>(*got.message);
    // Compared as a number because 7 has no name in the enum. Code that switches on such a field
    // needs a default branch, since parsing does not reject the value.
    EXPECT_EQ(static_cast<int>(res.status()), 7);
    EXPECT_EQ(res.game_id(), 2);
}

TEST(Parse, HostileInputNeverCrashes) {
    // A realistic cursor answer, truncated at every offset.
    pb::CloudCursorDataRes cursor;
    cursor.set_cmdid(pb::PROTOCOL_CLOUD_CURSOR_RES);
    cursor.set_visible(1);
    cursor.set_width(8);
    cursor.set_height(8);
    cursor.set_cursor_image_data(std::string(256, '\x7f'));
    cursor.set_data_md5("abcdef");
    cursor.set_cursor_image_type("0");
    std::string frame;
    ASSERT_TRUE(encodeRouteFrame(&frame, Route::Host, pb::PROTOCOL_CLOUD_CURSOR_RES, cursor, "pc"));
    const std::string body = cursor.SerializeAsString();
    // A cut that falls between two fields leaves a valid, shorter message, and a cut of 0 is the
    // empty one. The status therefore differs by offset, and the check is only that a message is
    // handed over exactly when the status is Ok.
    for (size_t cut = 0; cut < body.size(); ++cut) {
        ParsedMessage got = parseReceived(pb::PROTOCOL_CLOUD_CURSOR_RES, std::string_view(body).substr(0, cut));
        EXPECT_EQ(got.status == ParseStatus::Ok, got.message != nullptr);
    }
    for (size_t cut = 0; cut < frame.size(); ++cut) {
        FrameView f;
        size_t used = 0;
        // Below 8 bytes the header is incomplete, and from there on its length exceeds what is
        // present, so no prefix may be reported as bad or complete.
        EXPECT_EQ(decodeFrame(std::string_view(frame).substr(0, cut), &f, &used), FrameStatus::NeedMore) << cut;
    }

    // A varint longer than ten bytes, and one cut off in the middle.
    EXPECT_EQ(parseReceived(pb::LOGIN_RES, bytes({0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                                  0xFF, 0xFF, 0x01}))
                  .status,
              ParseStatus::Malformed);
    // Both FF bytes have the top bit set, which promises another byte, but the data ends there.
    EXPECT_EQ(parseReceived(pb::LOGIN_RES, bytes({0x10, 0xFF, 0xFF})).status, ParseStatus::Malformed);
    // A length prefix far beyond the data.
    EXPECT_EQ(parseReceived(pb::LOGIN_RES, bytes({0x2A, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 'a'})).status,
              ParseStatus::Malformed);

    // Random bytes against every received message type, the envelope and the frame reader.
    std::mt19937 rng(20240611);
    // Every id the client reads a message under, so a newly handled id is swept too.
    std::vector<uint32_t> ids;
    const google::protobuf::EnumDescriptor* cmdIds = pb::CMDID_descriptor();
    for (int i = 0; i < cmdIds->value_count(); ++i) {
        const uint32_t id = static_cast<uint32_t>(cmdIds->value(i)->number());
        // receivedPrototype serves as the filter: ids for which it gives nothing are left out of
        // the sweep.
        if (receivedPrototype(id)) ids.push_back(id);
    }
    // With an empty list the inner loop below would check no message type and the test would still
    // pass.
    ASSERT_FALSE(ids.empty());
    for (int round = 0; round < 3000; ++round) {
        // Lengths run from 0 to 63, so empty input and inputs shorter than a frame header occur
        // too.
        std::string junk(rng() % 64, '\0');
        for (char& c : junk) c = static_cast<char>(rng());
        for (uint32_t id : ids) {
            ParsedMessage got = parseReceived(id, junk);
            EXPECT_EQ(got.status == ParseStatus::Ok, got.message != nullptr);
        }
        pb::ProxyRouteData env;
        if (parseBody(junk, &env)) {
            FrameView f;
            // The result is ignored on purpose: random bytes in the body may or may not form a
            // frame, and what matters is that the call returns.
            unwrapRouteEnvelope(env, &f);
        }
        FrameView f;
        size_t used = 0;
        if (decodeFrame(junk, &f, &used) == FrameStatus::Ok) {
            // Callers step forward by used, as the stream test does with substr, which throws when
            // the offset lies past the end.
            EXPECT_LE(used, junk.size());
        }
    }
}

}  // namespace

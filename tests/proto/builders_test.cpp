// Which fields each sent message carries and with what values. Presence is
// part of the contract: a field set to 0 must be on the wire, a field the
// peer defaults itself must not.
#include <gtest/gtest.h>

#include <limits>
#include <set>
#include <string>

#include "signal/input_builders.h"
#include "signal/message_builders.h"

namespace {

namespace pb = com::velarodn::proto;
namespace gp = google::protobuf;
using namespace vlsignal;

// Field numbers present in `msg`.
std::set<int> present(const gp::Message& msg) {
    std::vector<const gp::FieldDescriptor*> fields;
    // ListFields reports a singular field with presence once it is set, even to 0, and a repeated
    // or map field only when it has entries. That is what lets the tests below tell a sent 0 from
    // a field left out. The descriptors belong to the message type and are not freed here.
    msg.GetReflection()->ListFields(msg, &fields);
    std::set<int> numbers;
    for (const auto* f : fields) numbers.insert(f->number());
    return numbers;
}

// Both ends are included, so range(1, 7) holds seven numbers; a from above to gives an empty set.
std::set<int> range(int from, int to) {
    std::set<int> out;
    for (int i = from; i <= to; ++i) out.insert(i);
    return out;
}

// --- Business and host requests ---------------------------------------------------

TEST(Builders, FieldSetsOfTheRequests) {
    struct Row {
        const char* name;
        std::shared_ptr<gp::Message> msg;
        int cmdId;
        std::set<int> fields;
    };
    // Takes a message of whatever type by value and copies it into a shared pointer to the common
    // base, so that one table can hold messages of different types.
    auto share = [](auto m) -> std::shared_ptr<gp::Message> { return std::make_shared<decltype(m)>(m); };
    // Many arguments are 0 or empty on purpose: a builder that skipped such values would lose
    // field numbers here. Optional parts must add fields only when given. A plain start carries
    // {1, 2, 3, 4, 7}, a trial adds 8, and a Steam login adds 5 and 6. The probe shares command 3
    // with the heartbeat but leaves field 3 out.
    const Row rows[] = {
        {"login", share(makeLoginReq(0, "", "win_pc", "pc", "1.3.0")), 1, range(1, 7)},
        {"heartbeat", share(makeHeartbeatPing(0, 0)), 3, {1, 2, 3}},
        {"probe", share(makeProbePing(1700000000000)), 3, {1, 2}},
        {"status query", share(makeQueryUserGameStatusReq(0)), 623115, {1, 2}},
        {"queue, empty nat", share(makeQueueGameReq(1, 2, "")), 623105, {1, 2, 3, 4}},
        {"dequeue", share(makeDequeueReq(1, 0)), 623120, {1, 2, 3}},
        {"start, nothing", share(makeStartGameReq(1, 0, "", "pc", false, std::nullopt)), 623107, {1, 2, 3, 4, 7}},
        {"start, trial", share(makeStartGameReq(1, 5, "r", "pc", true, std::nullopt)), 623107, {1, 2, 3, 4, 7, 8}},
        {"start, steam", share(makeStartGameReq(1, 5, "r", "pc", false, SteamLogin{"a", "p"})), 623107,
         {1, 2, 3, 4, 5, 6, 7}},
        {"stop", share(makeStopGameReq(1, 5, "")), 623109, {1, 2, 3, 4}},
        {"proxy change", share(makeProxyChange("", "", 0, 0, 0, "pc")), 65553, {1, 2, 4, 5, 6, 7, 9}},
        {"client info", share(makeClientInfo("pc", "")), 622601, {1, 2, 3, 5}},
        {"keep alive", share(makeKeepAlive(57, "", 0)), 622594, {1, 2, 3, 4, 5, 7}},
        {"choose archive", share(makeChooseArchive(0)), 598017, {1, 2}},
        {"cursor query", share(makeCursorDataReq()), 590081, {1, 2, 3}},
        {"input status query", share(makeInputStatusQuery()), 590339, range(1, 5)},
        {"manual save", share(makeCommandOnly(pb::PROTOCOL_MANUAL_SAVE_ARCHIVE)), 598019, {1}},
        {"plug in", share(makeGamePadPlugInReq(0)), 589825, {1, 2, 3}},
        {"unplug", share(makeGamePadUnPlugReq(0)), 589829, {1, 2}},
        {"text", share(makeTextEvent("")), 590592, {1, 2}},
        {"focus gained", share(makeFocusNotice(true)), 590848, {1}},
        {"focus lost", share(makeFocusNotice(false)), 590850, {1}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The sets are compared whole, so an extra field fails as surely as a missing one.
        EXPECT_EQ(present(*row.msg), row.fields);
        // Field 1 is the command id in every message of the table and has to be an enum.
        // Reflection reads it by number because the rows know only the base class.
        const gp::FieldDescriptor* cmd = row.msg->GetDescriptor()->FindFieldByNumber(1);
        EXPECT_EQ(row.msg->GetReflection()->GetEnumValue(*row.msg, cmd), row.cmdId);
    }
}

TEST(Builders, RequestValues) {
    const pb::LoginReq login = makeLoginReq(77, "tok", "win_pc", "pc", "1.3.0.9");
    EXPECT_EQ(login.uid(), 77);
    EXPECT_EQ(login.token(), "tok");
    EXPECT_EQ(login.device_type(), "win_pc");
    EXPECT_EQ(login.platform(), "pc");
    EXPECT_EQ(login.version(), "1.3.0.9");

    // The arguments differ from one another, so two swapped strings or numbers inside a builder
    // would show up in the checks.
    const pb::StartGameReq start = makeStartGameReq(9, 57, "room", "pc", true, SteamLogin{"ENC-A", "plain-p"});
    EXPECT_EQ(start.clienttype(), "pc");
    EXPECT_EQ(start.account(), "ENC-A");
    EXPECT_EQ(start.password(), "plain-p");
    // The trial flag goes in as a bool and travels as the number 1. The table above shows that the
    // field is absent, not 0, when the flag is false.
    EXPECT_EQ(start.game_trial(), 1);
    EXPECT_EQ(start.room_id(), "room");

    const pb::CloudGameProxyChange change = makeProxyChange("room", "127.0.0.1", 9000, 9, 57, "pc");
    EXPECT_EQ(change.roomid(), "room");
    EXPECT_EQ(change.proxyip(), "127.0.0.1");
    EXPECT_EQ(change.proxyport(), 9000);
    EXPECT_EQ(change.uid(), 9);
    EXPECT_EQ(change.gameintid(), 57);
    EXPECT_EQ(change.clienttype(), "pc");

    const pb::CloudGameClientInfo info = makeClientInfo("pc", "1.3.0.9");
    // Stops the test when the map is empty, because at() on a protobuf map aborts the whole
    // process if the key is missing.
    ASSERT_EQ(info.features_size(), 1);
    EXPECT_EQ(info.features().at("use_clipboard_for_input"), "yes");
    EXPECT_EQ(info.defaultswitch_size(), 0);

    const pb::CloudGameKeepAlive alive = makeKeepAlive(57, "room", 9);
    EXPECT_EQ(alive.gameintid(), 57);
    // The game id travels twice, as the number 57 and as the text "57"; both have to be kept in
    // step.
    EXPECT_EQ(alive.gameid(), "57");
    EXPECT_EQ(alive.enable(), 1);
    EXPECT_EQ(alive.roomid(), "room");
    EXPECT_EQ(alive.uid(), 9);

    EXPECT_EQ(makeChooseArchive(0).archiveid(), "0");
    EXPECT_EQ(makeChooseArchive(-5).archiveid(), "-5");
    // The id goes out as decimal text. This one needs more than 32 bits, so a narrower type
    // anywhere on the way would change the digits.
    EXPECT_EQ(makeChooseArchive(1234567890123).archiveid(), "1234567890123");
    EXPECT_EQ(makeInputStatusQuery().status(), pb::KEYBOARD_HIDE);
    EXPECT_EQ(makeQueueGameReq(1, 2, "nat").nat_info(), "nat");
}

// --- Stream parameters --------------------------------------------------------------

TEST(StreamParams, CodecAndTrueColourChoice) {
    struct Row {
        const char* name;
        StreamDecodeCaps caps;
        StreamCodec codec;
        bool trueColour;
    };
    // The capability sets are built by copying an earlier one and changing a flag or two, so a
    // change to one of the first sets reaches those derived from it. nvdec444, for example, still
    // has gpuHevcMain and the 4:4:4 setting on.
    StreamDecodeCaps hwMain;
    hwMain.gpuHevcMain = true;
    StreamDecodeCaps hwMainYuv444On = hwMain;
    hwMainYuv444On.yuv444Setting = true;
    StreamDecodeCaps nvdec444 = hwMainYuv444On;
    nvdec444.nvdecHevc444 = true;
    StreamDecodeCaps nvdec444Disabled = nvdec444;
    nvdec444Disabled.nvdecYuv444Disabled = true;
    StreamDecodeCaps gpu444 = hwMainYuv444On;
    gpu444.gpuHevc444 = true;
    // With Main taken away, the 4:4:4 decoder is the only reason left to choose H265.
    gpu444.gpuHevcMain = false;
    StreamDecodeCaps yuv444Disabled = gpu444;
    // Derived from gpu444, which has no Main decoder, so ruling out 4:4:4 leaves nothing that can
    // decode HEVC and the choice falls back to H264.
    yuv444Disabled.yuv444Disabled = true;
    StreamDecodeCaps hevcDisabled = hwMain;
    hevcDisabled.hevcHwDisabled = true;
    StreamDecodeCaps soft = nvdec444;
    // Every hardware ability inherited from nvdec444 stays on, which shows that the software-only
    // flag overrides them all.
    soft.softDecodeOnly = true;
    StreamDecodeCaps settingOff = nvdec444;
    settingOff.yuv444Setting = false;
    // Main is cleared as well, because with it H265 would still be chosen. What remains is a 4:4:4
    // decoder that the setting forbids using.
    settingOff.gpuHevcMain = false;

    const Row rows[] = {
        {"nothing", {}, StreamCodec::H264, false},
        {"gpu HEVC main", hwMain, StreamCodec::H265, false},
        {"HEVC main, 4:4:4 wanted but not decodable", hwMainYuv444On, StreamCodec::H265, false},
        {"NVDEC 4:4:4", nvdec444, StreamCodec::H265, true},
        {"NVDEC 4:4:4 disabled, gpu main", nvdec444Disabled, StreamCodec::H265, false},
        {"gpu 4:4:4 only", gpu444, StreamCodec::H265, true},
        {"Yuv444 disabled", yuv444Disabled, StreamCodec::H264, false},
        {"HevcHw disabled", hevcDisabled, StreamCodec::H264, false},
        {"software only", soft, StreamCodec::H264, false},
        {"setting off, only 4:4:4 decoder", settingOff, StreamCodec::H264, false},
    };
    // Both functions are asked about the same capabilities because their answers must agree: in
    // each row where true colour is usable, the codec is H265. The reverse does not hold, since
    // Main alone gives H265 without true colour.
    for (const Row& row : rows) {
        EXPECT_EQ(chooseStreamCodec(row.caps), row.codec) << row.name;
        EXPECT_EQ(trueColourUsable(row.caps), row.trueColour) << row.name;
    }
    // These are the numbers the video_codec field carries; the stream messages in the next two
    // tests are checked against the same two values.
    EXPECT_EQ(wireVideoCodec(StreamCodec::H264), 28);
    EXPECT_EQ(wireVideoCodec(StreamCodec::H265), 174);
}

TEST(StreamParams, HardwareSessionKeepsTheRequest) {
    StreamDecodeCaps caps;
    caps.gpuHevcMain = true;
    const StreamRequest req{1920, 1080, 144, 5000000, kEncodeTypeYuv420};
    // The message is built from two sources, the request and the plan made from it and the decoder
    // capabilities, so both calls must be given the same request.
    const pb::CloudGameAVCodec msg = makeAVCodec(req, planStream(req, caps));

    // The expected fields are 1 to 9, 11 to 14, 19, 20 and 22 to 26, twenty in all, one for each
    // value checked below. Numbers 10, 15 to 18 and 21 must stay off the wire.
    std::set<int> want = range(1, 9);
    for (int f : {11, 12, 13, 14, 19, 20}) want.insert(f);
    for (int f = 22; f <= 26; ++f) want.insert(f);
    EXPECT_EQ(present(msg), want);

    EXPECT_EQ(msg.cmdid(), pb::PROTOCOL_ENCODE_PARAMS);
    EXPECT_EQ(msg.video_width(), 1920);
    EXPECT_EQ(msg.video_height(), 1080);
    EXPECT_EQ(msg.video_fps(), 144);
    EXPECT_EQ(msg.video_bitrate(), 5000000);
    EXPECT_EQ(msg.audio_codec(), 86018);
    EXPECT_EQ(msg.audio_sampleformat(), 2);
    EXPECT_EQ(msg.audio_samplerate(), 44100);
    EXPECT_EQ(msg.audio_channels(), 2);
    EXPECT_EQ(msg.audio_channellayout(), 3);
    EXPECT_EQ(msg.audio_audio_bitrate(), 128000);
    // A getter also returns 0 for an unset field with no other default, so this line and the next
    // prove the value only together with the field set compared above.
    EXPECT_EQ(msg.audio_framesize(), 0);
    EXPECT_EQ(msg.audio_compresslevel(), 0);
    EXPECT_EQ(msg.cursor_type(), 2);
    EXPECT_EQ(msg.video_gop(), -1);
    EXPECT_EQ(msg.bitrate_level(), pb::CGBitrateLevel_BluRay);
    // The display size repeats the requested video size; the request has no separate values for
    // it.
    EXPECT_EQ(msg.display_width(), 1920);
    EXPECT_EQ(msg.display_height(), 1080);
    // The codec comes from the plan, not the request: the Main decoder set above leads to H265,
    // which is 174 on the wire.
    EXPECT_EQ(msg.video_codec(), 174);
    EXPECT_EQ(msg.video_encode_type(), 0);
}

TEST(StreamParams, SessionLimits) {
    struct Row {
        const char* name;
        StreamDecodeCaps caps;
        StreamRequest req;
        int fps;
        int codec;
        int encodeType;
    };
    // This set has the HEVC decoders and the 4:4:4 setting on, so the lower frame rate, H264 and
    // encode type 0 in its rows can come only from the software-only flag.
    StreamDecodeCaps soft;
    soft.softDecodeOnly = true;
    soft.gpuHevcMain = true;
    soft.yuv444Setting = true;
    soft.gpuHevc444 = true;
    StreamDecodeCaps mainOnly;  // HEVC Main but no 4:4:4 decoder, setting on
    mainOnly.gpuHevcMain = true;
    mainOnly.yuv444Setting = true;
    StreamDecodeCaps full = mainOnly;
    full.gpuHevc444 = true;

    // Each request lists width, height, fps, bitrate and encode type. Software decoding caps the
    // rate at 60, so 144 becomes 60 while 30 stays 30; hardware keeps 144. Encode type 5 survives
    // only with a usable 4:4:4 decoder and otherwise drops to 0, and a request for 0 is never
    // raised.
    const Row rows[] = {
        {"soft 144 fps", soft, {1920, 1080, 144, 20000000, 5}, 60, 28, 0},
        {"soft 60 fps kept", soft, {1280, 720, 60, 1, 0}, 60, 28, 0},
        {"soft 30 fps kept", soft, {1280, 720, 30, 1, 0}, 30, 28, 0},
        {"hw 4:4:4 unavailable", mainOnly, {1920, 1080, 144, 1, 5}, 144, 174, 0},
        {"hw 4:4:4 available", full, {1920, 1080, 144, 1, 5}, 144, 174, 5},
        {"hw 4:2:0 asked", full, {1920, 1080, 144, 1, 0}, 144, 174, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const StreamPlan plan = planStream(row.req, row.caps);
        const pb::CloudGameAVCodec msg = makeAVCodec(row.req, plan);
        EXPECT_EQ(msg.video_fps(), row.fps);
        EXPECT_EQ(msg.video_codec(), row.codec);
        EXPECT_EQ(msg.video_encode_type(), row.encodeType);
    }

    // Width 0 is sent as it is, present.
    const StreamRequest zero{0, 0, 30, 1, 0};
    const pb::CloudGameAVCodec msg = makeAVCodec(zero, planStream(zero, {}));
    // The has_ checks carry the weight here, since reading an unset width could give 0 just the
    // same.
    EXPECT_TRUE(msg.has_video_width());
    EXPECT_TRUE(msg.has_display_width());
    EXPECT_EQ(msg.display_width(), 0);
}

// --- Mouse ----------------------------------------------------------------------------

TEST(Mouse, ButtonFlags) {
    struct Row {
        uint16_t flags;
        pb::MouseButtonFlags button;
        bool down;
    };
    // Each button owns two neighbouring bits, the lower for down and the next for up. One record
    // yields one change: 0x0006 is left up (0x0002) with right down (0x0004) and reports left up,
    // while 0x0204 is forward up (0x0200) with right down and reports right down.
    const Row rows[] = {
        {0x0001, pb::BUTTON_LEFT, true},     {0x0002, pb::BUTTON_LEFT, false},
        {0x0004, pb::BUTTON_RIGHT, true},    {0x0008, pb::BUTTON_RIGHT, false},
        {0x0010, pb::BUTTON_MIDDLE, true},   {0x0020, pb::BUTTON_MIDDLE, false},
        {0x0040, pb::BUTTON_BACK, true},     {0x0080, pb::BUTTON_BACK, false},
        {0x0100, pb::BUTTON_FORWARD, true},  {0x0200, pb::BUTTON_FORWARD, false},
        {0x0000, pb::BUTTON_UNDEFINED, false},
        {0x0400, pb::BUTTON_UNDEFINED, false},  // wheel only
        {0x0006, pb::BUTTON_LEFT, false},       // lowest flag wins
        {0x0204, pb::BUTTON_RIGHT, true},
    };
    for (const Row& row : rows) {
        const MouseButtonChange got = mouseButtonFromFlags(row.flags);
        EXPECT_EQ(got.button, row.button) << row.flags;
        EXPECT_EQ(got.down, row.down) << row.flags;
    }
}

// One coalescer runs through the whole sequence, so the times and sums depend on the records
// before them. Pure motion is let out at most once every 8 ms, and what is held back is added to
// the next record that goes.
TEST(Mouse, CoalescingKeepsAllRelativeMotion) {
    MouseMotionCoalescer coalescer;
    RawMouseInput first{0, 0, 1, 0};
    ASSERT_TRUE(coalescer.admit(first, 100));  // sent, stamps 100

    // At most 7 ms after the record sent at 100, so all three are held. They add up to 3 * 5 = 15
    // across and 3 * -1 = -3 down.
    for (uint32_t t : {101u, 103u, 107u}) {
        RawMouseInput move{0, 0, 5, -1};
        EXPECT_FALSE(coalescer.admit(move, t)) << t;
    }
    EXPECT_EQ(coalescer.pendingX(), 15);

    RawMouseInput next{0, 0, 2, 0};
    // 108 - 100 = 8 reaches the interval. admit changes the record in place, 2 + 15 = 17 and 0 - 3
    // = -3, so a caller has to send the record as it is after the call.
    ASSERT_TRUE(coalescer.admit(next, 108));
    EXPECT_EQ(next.lastX, 17);
    EXPECT_EQ(next.lastY, -3);
    EXPECT_EQ(coalescer.pendingX(), 0);

    // A button record goes out at once and carries the pending motion.
    RawMouseInput held{0, 0, 4, 4};
    EXPECT_FALSE(coalescer.admit(held, 110));
    RawMouseInput click{0x0001, 0, 1, 1};
    // Only 3 ms after the motion sent at 108, yet a button does not wait. It takes the held 4, 4
    // along, giving 1 + 4 = 5 on both axes.
    ASSERT_TRUE(coalescer.admit(click, 111));
    EXPECT_EQ(click.lastX, 5);
    EXPECT_EQ(click.lastY, 5);
    // The motion it carried has just left, so the interval restarts at 111.
    for (uint32_t t : {115u, 118u}) {
        RawMouseInput stillHeld{0, 0, 1, 0};
        // 4 and 7 ms after the click at 111. Counted from 108 instead, the record at 118 would be
        // 10 ms late and would have gone out.
        EXPECT_FALSE(coalescer.admit(stillHeld, t)) << t;
    }
    RawMouseInput due{0, 0, 1, 0};
    EXPECT_TRUE(coalescer.admit(due, 119));
    EXPECT_EQ(due.lastX, 3) << "carries the motion held back at 115 and 118";
    // A button record with nothing held back leaves the interval alone: it
    // still runs from the motion sent at 119.
    RawMouseInput release{0x0002, 0, 0, 0};
    ASSERT_TRUE(coalescer.admit(release, 120));
    RawMouseInput early{0, 0, 1, 0};
    // 7 ms after 119, so held; at 127 the 8 ms are up. Had the button at 120 restarted the
    // interval, 127 would come only 7 ms later and would be held too.
    EXPECT_FALSE(coalescer.admit(early, 126));
    RawMouseInput onTime{0, 0, 1, 0};
    EXPECT_TRUE(coalescer.admit(onTime, 127));
    EXPECT_EQ(onTime.lastX, 2);

    // The tick counter wraps without freezing the motion.
    MouseMotionCoalescer wrap;
    RawMouseInput a{0, 0, 1, 0};
    ASSERT_TRUE(wrap.admit(a, 0xFFFFFFF0u));
    RawMouseInput b{0, 0, 1, 0};
    // Unsigned subtraction carries across the wrap: 0x00000004 - 0xFFFFFFF0 = 0x14, which is 20.
    // Comparing the two stamps directly would make the new one look older than the last.
    EXPECT_TRUE(wrap.admit(b, 0x00000004u));  // 20 ms later across the wrap
}

TEST(Mouse, RelativeMode) {
    MouseTarget rel;
    rel.relative = true;
    rel.cloudWidth = 1920;
    rel.cloudHeight = 1080;

    EXPECT_FALSE(makeMouseEvent({0, 0, 0, 0}, rel).has_value());  // no motion, no button

    auto move = makeMouseEvent({0, 0, 3, -4}, rel);
    ASSERT_TRUE(move);
    EXPECT_EQ(move->delta_x(), 3);
    EXPECT_EQ(move->delta_y(), -4);
    EXPECT_EQ(move->x(), 0);
    EXPECT_EQ(move->button(), pb::BUTTON_UNDEFINED);
    // Fields 2 to 11 always present; cmdID and the video size never.
    EXPECT_EQ(present(*move), range(2, 11));
    EXPECT_FALSE(move->has_cmdid());

    auto down = makeMouseEvent({0x0001, 0, 2, 0}, rel);
    ASSERT_TRUE(down);
    EXPECT_EQ(down->button(), pb::BUTTON_LEFT);
    EXPECT_TRUE(down->button_down());
    EXPECT_EQ(down->delta_x(), 2);

    auto wheelUp = makeMouseEvent({0x0400, 120, 0, 0}, rel);
    ASSERT_TRUE(wheelUp);
    EXPECT_EQ(wheelUp->wheel_delta_y(), 120.0f);
    EXPECT_EQ(wheelUp->button(), pb::BUTTON_UNDEFINED);
    EXPECT_FALSE(wheelUp->button_down());
    // The wheel amount sits in an unsigned 16-bit field, where -120 is stored as 65416. It has to
    // be read back as signed before it becomes a float, or a scroll down would turn into a huge
    // scroll up.
    auto wheelDown = makeMouseEvent({0x0400, static_cast<uint16_t>(-120), 0, 0}, rel);
    ASSERT_TRUE(wheelDown);
    EXPECT_EQ(wheelDown->wheel_delta_y(), -120.0f);

    // Horizontal wheel (0x0800) is not forwarded, but the record still counts as input.
    auto hwheel = makeMouseEvent({0x0800, 120, 0, 0}, rel);
    ASSERT_TRUE(hwheel);
    EXPECT_EQ(hwheel->wheel_delta_y(), 0.0f);

    MouseTarget noBounds = rel;
    noBounds.cloudHeight = 0;
    // A missing cloud size drops the event even in relative mode, where no position is worked out
    // from it.
    EXPECT_FALSE(makeMouseEvent({0, 0, 3, 0}, noBounds).has_value());
}

TEST(Mouse, AbsoluteModeMapping) {
    MouseTarget abs;
    abs.videoX = 100;
    abs.videoY = 50;
    abs.cloudWidth = 1920;
    abs.cloudHeight = 1080;
    abs.ratioX = 2.0f;
    abs.ratioY = 1.5f;

    struct Row {
        const char* name;
        int32_t cx, cy;
        float rx;
        bool sent;
        int32_t x, y;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // A position is the cursor minus the video's corner, times the ratio, truncated and then
    // clamped to 0 up to the cloud size itself. Inside: (110 - 100) * 2 = 20 and (60 - 50) * 1.5 =
    // 15. Beyond the edge: 4900 * 2 = 9800 becomes 1920. INT32_MIN - 50 does not fit 32 bits, so
    // the difference needs a wider type. NaN fails every comparison, so the ratio check must
    // accept what is in range, not reject what is outside.
    const Row rows[] = {
        {"inside", 110, 60, 2.0f, true, 20, 15},
        {"truncates", 110, 61, 2.0f, true, 20, 16},  // 11 * 1.5 = 16.5
        {"left of and above the video", 0, 0, 2.0f, true, 0, 0},
        {"beyond right and bottom edge", 5000, 5000, 2.0f, true, 1920, 1080},
        {"far outside", INT32_MAX, INT32_MIN, 2.0f, true, 1920, 0},
        {"no motion still sent", 100, 50, 2.0f, true, 0, 0},
        {"ratio 10 accepted", 101, 50, 10.0f, true, 10, 0},
        {"ratio above 10 dropped", 101, 50, 10.01f, false, 0, 0},
        {"ratio 0 dropped", 101, 50, 0.0f, false, 0, 0},
        {"negative ratio dropped", 101, 50, -1.0f, false, 0, 0},
        {"NaN ratio dropped", 101, 50, nan, false, 0, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        MouseTarget t = abs;
        t.cursorX = row.cx;
        t.cursorY = row.cy;
        t.ratioX = row.rx;
        // The record carries a motion of 7, 7 so that the zero deltas checked below show it being
        // ignored, not merely absent.
        auto got = makeMouseEvent({0, 0, 7, 7}, t);
        ASSERT_EQ(got.has_value(), row.sent);
        if (!got) continue;
        EXPECT_EQ(got->x(), row.x);
        EXPECT_EQ(got->y(), row.y);
        EXPECT_EQ(got->delta_x(), 0);  // relative motion is not sent in absolute mode
        EXPECT_EQ(got->delta_y(), 0);
        EXPECT_EQ(present(*got), range(2, 11));
    }
}

// --- Keyboard -------------------------------------------------------------------------

TEST(Keyboard, VirtualKeyResolution) {
    struct Row {
        const char* name;
        RawKeyInput rec;
        uint32_t mapped;  // what the platform mapping answers
        std::optional<int32_t> want;
    };
    // Virtual keys 16, 17 and 18 do not say which side was pressed. Shift is told apart by scan
    // code, 0x2A left and 0x36 right; Ctrl and Alt by the E0 flag. A specific answer from the
    // mapping is used as it is, while 0 or another generic key falls back to these rules. An
    // answer of 0x1A0 drops the key; cut to eight bits it would pass for left shift, 0xA0.
    const Row rows[] = {
        {"W", {0x11, 0, 0x57}, 0, 0x57},
        {"left shift, no mapping", {0x2A, 0, 16}, 0, 0xA0},
        {"right shift, no mapping", {0x36, 0, 16}, 0, 0xA1},
        {"left ctrl", {0x1D, 0, 17}, 0, 0xA2},
        {"right ctrl (E0)", {0x1D, kKeyE0, 17}, 0, 0xA3},
        {"left alt", {0x38, 0, 18}, 0, 0xA4},
        {"right alt (E0)", {0x38, kKeyE0, 18}, 0, 0xA5},
        {"right alt released", {0x38, kKeyE0 | kKeyBreak, 18}, 0, 0xA5},
        {"mapping answers specific key", {0x36, 0, 16}, 0xA1, 0xA1},
        {"mapping answers generic key", {0x1D, kKeyE0, 17}, 17, 0xA3},
        {"caps lock kept", {0x3A, 0, 20}, 0, 20},
        {"num lock kept", {0x45, 0, 144}, 0, 144},
        {"scroll lock kept", {0x46, 0, 145}, 0, 145},
        {"vkey 255 dropped", {0x10, 0, 255}, 0, std::nullopt},
        {"scan code 255 dropped", {0xFF, 0, 0x41}, 0, std::nullopt},
        {"vkey 0 dropped", {0x10, 0, 0}, 0, std::nullopt},
        {"vkey above 255 dropped", {0x10, 0, 300}, 0, std::nullopt},
        {"mapping out of range dropped", {0x2A, 0, 16}, 0x1A0, std::nullopt},
    };
    for (const Row& row : rows) {
        uint32_t seenScan = 0;
        ScanCodeToVirtualKey map = [&](uint32_t scan) {
            seenScan = scan;
            return row.mapped;
        };
        EXPECT_EQ(resolveVirtualKey(row.rec, map), row.want) << row.name;
        // The scan code is checked only for the three generic keys, for which the mapping must be
        // asked. It has to arrive with the prefix in its high byte, so right Ctrl is 0x1D + 0xE000
        // = 0xE01D.
        if (row.rec.vkey >= 16 && row.rec.vkey <= 18 && row.rec.makeCode != 0xFF) {
            const uint32_t prefix = (row.rec.flags & kKeyE0) ? 0xE000 : 0;
            EXPECT_EQ(seenScan, row.rec.makeCode + prefix) << row.name;
        }
    }
    // An empty mapping behaves like one that knows nothing.
    EXPECT_EQ(resolveVirtualKey({0x1D, kKeyE0, 17}, nullptr), 0xA3);
    // The E1 flag has a prefix of its own: 0x1D must be looked up as 0xE11D, the one code this
    // mapping answers.
    EXPECT_EQ(resolveVirtualKey({0x1D, kKeyE1, 17}, [](uint32_t s) { return s == 0xE11D ? 0xA2u : 0u; }), 0xA2);
}

TEST(Keyboard, KeyEventFields) {
    const LockToggles toggles{true, false, true};  // caps on, num off, scroll on
    const pb::KeyEvent down = makeKeyEvent(0xA5, true, toggles);
    EXPECT_EQ(present(down), range(1, 6));  // scan_code never
    EXPECT_EQ(down.cmdid(), pb::PROTOCOL_KEYBOARD_EVENT);
    EXPECT_TRUE(down.pressed());
    // Despite the field's name, the value is the virtual key as passed in, here 0xA5 for right
    // Alt.
    EXPECT_EQ(down.usb_keycode(), 0xA5);
    // Only Scroll Lock counts here: Caps Lock and Num Lock travel in fields of their own, checked
    // next.
    EXPECT_EQ(down.lock_states(), 1);
    EXPECT_TRUE(down.caps_lock_state());
    EXPECT_FALSE(down.num_lock_state());

    const pb::KeyEvent release = makeKeyReleaseEvent(0x57, toggles);
    EXPECT_EQ(present(release), range(1, 6));
    EXPECT_FALSE(release.pressed());
    EXPECT_EQ(release.lock_states(), 0);  // even while Scroll Lock is on
    EXPECT_TRUE(release.caps_lock_state());
}

// --- Gamepad --------------------------------------------------------------------------

TEST(Gamepad, StateAtRest) {
    const pb::GamePadEvent msg = makeGamePadEvent({}, 4);
    EXPECT_EQ(present(msg), (std::set<int>{1, 2, 3}));
    EXPECT_EQ(msg.pad_id(), 4);
    // All 13 controls are sent even when nothing is pressed, and in this order. The next two tests
    // pick inputs by index, for example 8 for the D-pad and 9 for the left trigger, so a new order
    // here must be carried over there.
    const pb::GamePadBtnFlags order[] = {
        pb::GamePadBtn_A,         pb::GamePadBtn_B,           pb::GamePadBtn_X,
        pb::GamePadBtn_Y,         pb::GamePadBtn_Start,       pb::GamePadBtn_Back,
        pb::GamePadBtn_LeftShoulder, pb::GamePadBtn_RightShoulder, pb::GamePadBtn_DPad,
        pb::GamePadBtn_LeftTrigger, pb::GamePadBtn_RightTrigger, pb::GamePadBtn_LeftStick,
        pb::GamePadBtn_RightStick};
    ASSERT_EQ(msg.inputs_size(), 13);
    for (int i = 0; i < 13; ++i) {
        const pb::GamePadInput& in = msg.inputs(i);
        EXPECT_EQ(in.btn(), order[i]) << i;
        EXPECT_EQ(present(in), range(1, 4)) << i;
        EXPECT_EQ(in.press(), 0) << i;
        EXPECT_EQ(in.v1(), 0) << i;
        EXPECT_EQ(in.v2(), 0) << i;
    }
}

TEST(Gamepad, PressedControls) {
    GamepadState s;
    s.buttons = 0x1000 | 0x8000 | 0x0010 | 0x0200 | 0x0001 | 0x0004 | 0x0040;  // A Y Start RB, up+left, LS click
    s.leftTrigger = 200;
    // The two ends of the signed 16-bit range must pass through unchanged; negating -32768, say,
    // would not fit back into 16 bits.
    s.thumbLX = -32768;
    s.thumbLY = 32767;
    s.thumbRX = 5;
    s.thumbRY = -6;
    const pb::GamePadEvent msg = makeGamePadEvent(s, 1);
    ASSERT_EQ(msg.inputs_size(), 13);
    // Follows the order of the previous test. The D-pad's entry is a bit mask, up 1 plus left 4 =
    // 5. For the sticks it tells the click and not the tilt, so the right stick has 0 here
    // although it is moved to 5, -6.
    const int press[] = {1, 0, 0, 1, 1, 0, 0, 1, 5, 1, 0, 1, 0};
    for (int i = 0; i < 13; ++i) EXPECT_EQ(msg.inputs(i).press(), press[i]) << i;

    const pb::GamePadInput& lt = msg.inputs(9);
    EXPECT_EQ(lt.v1(), 200);
    EXPECT_FALSE(lt.has_v2());  // a pressed trigger carries no v2
    const pb::GamePadInput& rt = msg.inputs(10);
    EXPECT_TRUE(rt.has_v2());

    EXPECT_EQ(msg.inputs(11).v1(), -32768);
    EXPECT_EQ(msg.inputs(11).v2(), 32767);
    EXPECT_EQ(msg.inputs(12).v1(), 5);
    EXPECT_EQ(msg.inputs(12).v2(), -6);
    for (const auto& in : msg.inputs()) EXPECT_NE(in.btn(), pb::GamePadBtn_Guide);
}

TEST(Gamepad, ReusedMessageMatchesAFreshOne) {
    GamepadState released;
    GamepadState pressed;
    pressed.leftTrigger = 90;
    pressed.buttons = 0x2000;
    pb::GamePadEvent kept;
    // Released, then pressed (v2 must vanish), then released again (v2 back).
    for (const GamepadState& s : {released, pressed, released, pressed}) {
        // Refills the same message each round. The serialized bytes must equal those of a new
        // message, so inputs appended to the old 13 or a v2 left over from the round before would
        // fail.
        fillGamePadEvent(s, 2, &kept);
        const pb::GamePadEvent fresh = makeGamePadEvent(s, 2);
        EXPECT_EQ(kept.SerializeAsString(), fresh.SerializeAsString());
        // A trigger carries v2 only at rest, so each change of state has to add or clear it in the
        // kept message.
        EXPECT_EQ(kept.inputs(9).has_v2(), s.leftTrigger == 0);
    }
}

TEST(Gamepad, PlugRequests) {
    const pb::GamePadPlugInReq plug = makeGamePadPlugInReq(2);
    EXPECT_EQ(plug.sn(), 2);
    EXPECT_EQ(plug.type(), 3);
    EXPECT_EQ(plug.detials_size(), 0);
    pb::GamePadPlugInReq peer;
    // Goes through the wire format as a receiver would; parsing also fails if a required field was
    // never set.
    ASSERT_TRUE(peer.ParseFromString(plug.SerializeAsString()));
    EXPECT_EQ(peer.detials_size(), 0);
    EXPECT_EQ(makeGamePadUnPlugReq(3).id(), 3);
}

// --- Cursor answer sizes ----------------------------------------------------------------

TEST(Cursor, RawImageSizeCheck) {
    struct Row {
        const char* name;
        int32_t w, h;
        size_t dataBytes;
        bool complete;
    };
    // An image needs 4 bytes a pixel, so 32 * 32 * 4 = 4096. INT32_MAX squared times 4 is just
    // under 2^64, more than a signed 64-bit number holds. In the last row the product 2^32 becomes
    // 0 in 32 bits, and the 0 bytes supplied would then look like enough.
    const Row rows[] = {
        {"32x32 exact", 32, 32, 4096, true},
        {"32x32 one short", 32, 32, 4095, false},
        {"more data than needed", 2, 2, 100, true},
        {"zero width", 0, 32, 4096, false},
        {"negative height", 32, -1, 4096, false},
        {"size that overflows 32 bits", INT32_MAX, INT32_MAX, 16, false},
        {"size that wraps to small", 65536, 16384, 0, false},  // 4*65536*16384 = 2^32
    };
    for (const Row& row : rows) {
        pb::CloudCursorDataRes res;
        res.set_width(row.w);
        res.set_height(row.h);
        res.set_cursor_image_data(std::string(row.dataBytes, '\0'));
        EXPECT_EQ(rawCursorImageComplete(res), row.complete) << row.name;
    }
}

}  // namespace

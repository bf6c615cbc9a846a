/*
 * Turns plain arguments into filled protobuf requests and settles which video parameters a
 * streaming session may ask for. Every make function starts from an empty message, stamps its
 * command id and returns it by value, so calls share nothing, and serialising and sending are left
 * to the caller. Stream setup takes two steps: planStream weighs the request against the decode
 * capabilities, then makeAVCodec joins the resulting plan with the request's size and bitrate.
 * Codec and encode type both depend on trueColourUsable, which keeps the two choices consistent.
 */
#include "signal/message_builders.h"

#include <glog/logging.h>

namespace vlsignal {

pb::LoginReq makeLoginReq(int64_t uid, const std::string& token, const std::string& deviceType,
                          const std::string& platform, const std::string& version) {
    pb::LoginReq msg;
    msg.set_cmdid(pb::LOGIN_REQ);
    msg.set_uid(uid);
    msg.set_token(token);
    msg.set_device_type(deviceType);
    msg.set_request_id(0);
    msg.set_platform(platform);
    msg.set_version(version);
    return msg;
}

pb::Ping makeHeartbeatPing(int64_t reqFileTime, int64_t resFileTime) {
    pb::Ping msg;
    msg.set_cmdid(pb::PING);
    msg.set_req_timestamp(reqFileTime);
    msg.set_res_timestamp(resFileTime);
    return msg;
}

// Shares the PING id with the heartbeat but counts in another unit and epoch, so time stamps of
// the two kinds must not be compared with each other.
pb::Ping makeProbePing(int64_t reqUnixMs) {
    pb::Ping msg;
    msg.set_cmdid(pb::PING);
    msg.set_req_timestamp(reqUnixMs);
    return msg;
}

pb::QueryUserGameStatusReq makeQueryUserGameStatusReq(int64_t uid) {
    pb::QueryUserGameStatusReq msg;
    msg.set_cmdid(pb::PROTOCOL_QUERY_GAME_STATUS_REQ);
    msg.set_uid(uid);
    return msg;
}

pb::QueueGameReq makeQueueGameReq(int64_t uid, int32_t gameId, const std::string& natInfo) {
    pb::QueueGameReq msg;
    msg.set_cmdid(pb::PROTOCOL_QUEUE_GAME_REQ);
    msg.set_uid(uid);
    msg.set_game_id(gameId);
    msg.set_nat_info(natInfo);
    return msg;
}

pb::DequeueReq makeDequeueReq(int64_t uid, int32_t gameId) {
    pb::DequeueReq msg;
    msg.set_cmdid(pb::PROTOCOL_DEQUEUE_GAME_REQ);
    msg.set_uid(uid);
    msg.set_game_id(gameId);
    return msg;
}

pb::StartGameReq makeStartGameReq(int64_t uid, int32_t gameId, const std::string& roomId,
                                  const std::string& platform, bool trial,
                                  const std::optional<SteamLogin>& steam) {
    pb::StartGameReq msg;
    msg.set_cmdid(pb::PROTOCOL_START_GAME_REQ);
    msg.set_uid(uid);
    msg.set_game_id(gameId);
    msg.set_room_id(roomId);
    msg.set_clienttype(platform);
    // The setter is skipped rather than called with 0, because setting a field marks it present
    // even when it holds 0.
    if (trial) msg.set_game_trial(1);
    // Account and password travel together or not at all; both texts are copied as given, with no
    // encryption at this point.
    if (steam) {
        msg.set_account(steam->account);
        msg.set_password(steam->password);
    }
    return msg;
}

pb::StopGameReq makeStopGameReq(int64_t uid, int32_t gameId, const std::string& roomId) {
    pb::StopGameReq msg;
    msg.set_cmdid(pb::PROTOCOL_STOP_GAME_REQ);
    msg.set_uid(uid);
    msg.set_game_id(gameId);
    msg.set_room_id(roomId);
    return msg;
}

pb::CloudGameProxyChange makeProxyChange(const std::string& roomId, const std::string& proxyIp,
                                         int32_t proxyPort, int64_t uid, int32_t gameIntId,
                                         const std::string& platform) {
    pb::CloudGameProxyChange msg;
    msg.set_cmdid(pb::CMD_Cloud_Game_Proxy_Change);
    msg.set_roomid(roomId);
    msg.set_proxyip(proxyIp);
    msg.set_proxyport(proxyPort);
    msg.set_uid(uid);
    msg.set_gameintid(gameIntId);
    msg.set_clienttype(platform);
    return msg;
}

pb::CloudGameClientInfo makeClientInfo(const std::string& platform, const std::string& version) {
    pb::CloudGameClientInfo msg;
    msg.set_cmdid(pb::PROTOCOL_COMMAND_REQUEST);
    msg.set_platform(platform);
    (*msg.mutable_features())["use_clipboard_for_input"] = "yes";
    msg.set_version(version);
    return msg;
}

pb::CloudGameKeepAlive makeKeepAlive(int32_t gameIntId, const std::string& roomId, int64_t uid) {
    pb::CloudGameKeepAlive msg;
    msg.set_cmdid(pb::PROTOCOL_HOST_KEEP_ALIVE);
    msg.set_gameintid(gameIntId);
    // The id goes out twice from one argument, so the two forms cannot disagree: 42 gives
    // gameintid 42 and gameid "42".
    msg.set_gameid(std::to_string(gameIntId));
    msg.set_enable(1);
    msg.set_roomid(roomId);
    msg.set_uid(uid);
    return msg;
}

pb::ChooseArchive makeChooseArchive(int64_t archiveId) {
    pb::ChooseArchive msg;
    msg.set_cmdid(pb::PROTOCOL_CHOOSE_ARCHIVE);
    msg.set_archiveid(std::to_string(archiveId));
    return msg;
}

pb::CloudCursorDataReq makeCursorDataReq() {
    pb::CloudCursorDataReq msg;
    msg.set_cmdid(pb::PROTOCOL_CLOUD_CURSOR_REQ);
    msg.set_local_version(0);
    msg.set_sn(0);
    return msg;
}

pb::KeyBoardInputStatus makeInputStatusQuery() {
    pb::KeyBoardInputStatus msg;
    msg.set_cmdid(pb::PROTOCOL_QUERY_INPUT_STATUS);
    // The answer is parsed as this same message type, so the command id is what tells a query from
    // a reply.
    msg.set_status(pb::KEYBOARD_HIDE);
    msg.set_context(0);
    msg.set_caret_x(0);
    msg.set_caret_y(0);
    return msg;
}

pb::CloudGameAVCodec makeCommandOnly(pb::CMDID cmdId) {
    pb::CloudGameAVCodec msg;
    msg.set_cmdid(cmdId);
    return msg;
}

int32_t wireVideoCodec(StreamCodec codec) {
    // Whatever is not H265 becomes 28, so a codec added to the enum would go out as H.264 until it
    // gets a case here.
    return codec == StreamCodec::H265 ? 174 : 28;
}

bool trueColourUsable(const StreamDecodeCaps& caps) {
    // The NvdecYuv444 switch rules out only the NVIDIA decoder. With nvdecHevc444 and
    // nvdecYuv444Disabled both set, the result still is true if gpuHevc444 is set, and false
    // otherwise.
    const bool decoder444 = (caps.nvdecHevc444 && !caps.nvdecYuv444Disabled) || caps.gpuHevc444;
    return caps.yuv444Setting && !caps.softDecodeOnly && !caps.yuv444Disabled && decoder444;
}

StreamCodec chooseStreamCodec(const StreamDecodeCaps& caps) {
    if (caps.softDecodeOnly) return StreamCodec::H264;
    // Tested before the HevcHw switch, so a session with usable true colour gets H.265 even when
    // hevcHwDisabled is set; that switch governs only the HEVC Main case below.
    if (trueColourUsable(caps)) return StreamCodec::H265;
    if (!caps.hevcHwDisabled && caps.gpuHevcMain) return StreamCodec::H265;
    return StreamCodec::H264;
}

StreamPlan planStream(const StreamRequest& request, const StreamDecodeCaps& caps) {
    StreamPlan plan;
    plan.codec = chooseStreamCodec(caps);
    plan.fps = request.fps;
    // The cap only lowers the rate: 144 becomes 60, while 30 stays 30. Sessions with a hardware
    // decoder keep the requested rate.
    if (caps.softDecodeOnly && plan.fps > kSoftDecodeMaxFps) {
        LOG(INFO) << "doCloudGameAVCodec soft-decode session clamp fps " << plan.fps << " -> " << kSoftDecodeMaxFps;
        plan.fps = kSoftDecodeMaxFps;
    }
    plan.encodeType = request.encodeType;
    // Only the 4:4:4 value is replaced; other encode types pass through. If it survives, true
    // colour is usable, and chooseStreamCodec has then already picked H.265. After a downgrade the
    // codec may still be H.265, through HEVC Main.
    if (plan.encodeType == kEncodeTypeYuv444 && !trueColourUsable(caps)) {
        LOG(INFO) << "doCloudGameAVCodec true-color unavailable in this session, encode_type 5 -> 0";
        plan.encodeType = kEncodeTypeYuv420;
    }
    return plan;
}

pb::CloudGameAVCodec makeAVCodec(const StreamRequest& request, const StreamPlan& plan) {
    pb::CloudGameAVCodec msg;
    msg.set_cmdid(pb::PROTOCOL_ENCODE_PARAMS);
    msg.set_video_width(request.width);
    msg.set_video_height(request.height);
    // Frame rate, codec and encode type must come from the plan; taking them from the request
    // would bypass the session's limits.
    msg.set_video_fps(plan.fps);
    msg.set_video_bitrate(request.bitrateBps);
    msg.set_audio_codec(86018);  // AAC in FFmpeg's codec numbering
    msg.set_audio_sampleformat(2);
    msg.set_audio_samplerate(44100);
    msg.set_audio_channels(2);
    msg.set_audio_channellayout(3);
    msg.set_audio_audio_bitrate(128000);
    msg.set_audio_framesize(0);
    msg.set_audio_compresslevel(0);
    msg.set_cursor_type(2);
    msg.set_video_gop(-1);
    msg.set_bitrate_level(pb::CGBitrateLevel_BluRay);
    msg.set_display_width(request.width);
    msg.set_display_height(request.height);
    msg.set_video_codec(wireVideoCodec(plan.codec));
    msg.set_video_encode_type(plan.encodeType);
    return msg;
}

}  // namespace vlsignal

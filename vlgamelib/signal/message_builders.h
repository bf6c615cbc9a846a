// Builders of the business-bound and host-bound requests.
//
// Each builder fills exactly the fields the peers expect for that command:
// field 1 `cmdID` repeats the frame's command id, a field named here is set
// (and so written) even when it holds 0 or the empty text, and every other
// field stays absent. Values that come from the session, the settings object
// or the decode capabilities are arguments; the builders keep no state.
//
// Stateless; callable from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "archive.pb.h"
#include "cloudgame_client.pb.h"
#include "cloudgame_host.pb.h"
#include "input_control.pb.h"
#include "media.pb.h"
#include "proxy_route_main.pb.h"

namespace vlsignal {

namespace pb = com::velarodn::proto;

// --- Direct frames -------------------------------------------------------

// LOGIN_REQ, sent after every connect. request_id is 0 and present.
pb::LoginReq makeLoginReq(int64_t uid, const std::string& token, const std::string& deviceType,
                          const std::string& platform, const std::string& version);

// Heartbeat PING: both time stamps (Windows file time, read just before sending).
pb::Ping makeHeartbeatPing(int64_t reqFileTime, int64_t resFileTime);

// Proxy-probe PING: only req_timestamp (milliseconds since 1970).
pb::Ping makeProbePing(int64_t reqUnixMs);

// --- Business route --------------------------------------------------------

pb::QueryUserGameStatusReq makeQueryUserGameStatusReq(int64_t uid);

// nat_info is present even when empty; game_trial stays absent.
pb::QueueGameReq makeQueueGameReq(int64_t uid, int32_t gameId, const std::string& natInfo);

pb::DequeueReq makeDequeueReq(int64_t uid, int32_t gameId);

// The Steam login as it goes on the wire: each text is the encrypted form, or
// the plain text when encryption gave nothing (the caller decides that and
// logs it). Passed only when both the account and the password are configured.
struct SteamLogin {
    std::string account;
    std::string password;
};

// room_id is present even when empty; game_trial is 1 when `trial`, else
// absent; Account and Password only with `steam`.
pb::StartGameReq makeStartGameReq(int64_t uid, int32_t gameId, const std::string& roomId,
                                  const std::string& platform, bool trial,
                                  const std::optional<SteamLogin>& steam);

pb::StopGameReq makeStopGameReq(int64_t uid, int32_t gameId, const std::string& roomId);

// CMD_Cloud_Game_Proxy_Change: the seven fields; GameId and MachineId absent.
pb::CloudGameProxyChange makeProxyChange(const std::string& roomId, const std::string& proxyIp,
                                         int32_t proxyPort, int64_t uid, int32_t gameIntId,
                                         const std::string& platform);

// --- Host route ------------------------------------------------------------

// PROTOCOL_COMMAND_REQUEST: one feature "use_clipboard_for_input" = "yes" and
// no defaultSwitch entry.
pb::CloudGameClientInfo makeClientInfo(const std::string& platform, const std::string& version);

// PROTOCOL_HOST_KEEP_ALIVE: GameId is the game id as decimal text; enable 1;
// MachineId absent.
pb::CloudGameKeepAlive makeKeepAlive(int32_t gameIntId, const std::string& roomId, int64_t uid);

// PROTOCOL_CHOOSE_ARCHIVE: the save id as decimal text ("-5" for -5).
pb::ChooseArchive makeChooseArchive(int64_t archiveId);

// PROTOCOL_CLOUD_CURSOR_REQ: local_version 0 and sn 0, both present.
pb::CloudCursorDataReq makeCursorDataReq();

// PROTOCOL_QUERY_INPUT_STATUS: KEYBOARD_HIDE and three zeros, all present.
pb::KeyBoardInputStatus makeInputStatusQuery();

// A command without a body (PROTOCOL_FORCE_I_FRAME, PROTOCOL_MANUAL_SAVE_ARCHIVE,
// PROTOCOL_GAME_RESTART): a message holding only cmdID, which encodes as the
// tag 08 and the id as a varint.
pb::CloudGameAVCodec makeCommandOnly(pb::CMDID cmdId);

// --- Stream parameters (PROTOCOL_ENCODE_PARAMS) -----------------------------

// The codec as the client decides it; the wire carries the older FFmpeg
// codec ids (see wireVideoCodec).
enum class StreamCodec : int32_t { H264 = 0, H265 = 1 };

// 28 for H.264, 174 for H.265: the ids the remote encoder understands, not the
// ones of the FFmpeg we decode with.
int32_t wireVideoCodec(StreamCodec codec);

// What this session can decode, from the decoder services.
struct StreamDecodeCaps {
    bool softDecodeOnly = false;       // no hardware decoder works in this session
    bool yuv444Setting = false;        // the user's true-colour setting
    bool hevcHwDisabled = false;       // session capability HevcHw turned off
    bool yuv444Disabled = false;       // session capability Yuv444 turned off
    bool nvdecYuv444Disabled = false;  // session capability NvdecYuv444 turned off
    bool nvdecHevc444 = false;         // the NVIDIA decoder takes HEVC 4:4:4
    bool gpuHevcMain = false;          // the GPU decoder takes HEVC Main
    bool gpuHevc444 = false;           // the GPU decoder takes HEVC 4:4:4
};

// True colour (YUV 4:4:4) is usable: the setting is on, the session is not
// software-only, Yuv444 is not disabled, and a 4:4:4 HEVC decoder is there.
bool trueColourUsable(const StreamDecodeCaps& caps);

// H.264 in a software-only session; H.265 when true colour is usable or the
// GPU decodes HEVC Main (HevcHw not disabled); H.264 otherwise.
StreamCodec chooseStreamCodec(const StreamDecodeCaps& caps);

// What the caller asks for. encodeType 5 is YUV 4:4:4, 0 is YUV 4:2:0.
struct StreamRequest {
    int32_t width = 0;
    int32_t height = 0;
    int32_t fps = 0;
    int32_t bitrateBps = 0;
    int32_t encodeType = 0;
};

constexpr int32_t kEncodeTypeYuv420 = 0;
constexpr int32_t kEncodeTypeYuv444 = 5;
constexpr int32_t kSoftDecodeMaxFps = 60;

// What is actually sent after the session's limits.
struct StreamPlan {
    int32_t fps = 0;
    StreamCodec codec = StreamCodec::H264;
    int32_t encodeType = kEncodeTypeYuv420;
};

// Applies the session's limits: a software-only session asks for at most 60
// frames per second, and asks for 4:2:0 when true colour is not usable. Each
// change logs one line.
StreamPlan planStream(const StreamRequest& request, const StreamDecodeCaps& caps);

// PROTOCOL_ENCODE_PARAMS with the fixed audio values, cursor type 2, GOP -1,
// bitrate level BluRay and the display size equal to the video size; the six
// fields the remote machine defaults itself stay absent.
pb::CloudGameAVCodec makeAVCodec(const StreamRequest& request, const StreamPlan& plan);

}  // namespace vlsignal

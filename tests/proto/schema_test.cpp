// Compares the generated descriptors of the eight schema files with the
// message contract the proxies, the business server and the remote machines
// speak. A wrong number, name, type or presence here silently breaks a peer.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include "archive.pb.h"
#include "cloudgame_client.pb.h"
#include "cloudgame_host.pb.h"
#include "cmd.pb.h"
#include "input_control.pb.h"
#include "media.pb.h"
#include "proxy_route.pb.h"
#include "proxy_route_main.pb.h"

namespace {

namespace gp = google::protobuf;
namespace pb = com::velarodn::proto;

// One line per item:
//   file <name> <java_outer_classname or ->
//   msg <Name> <field>=<number>:<type> ...
//   enum <Name> <VALUE>=<number> ...
// Types: int32 int64 string bytes bool float, an enum or message name, []T for
// repeated, map<K,V> for maps. Every singular field must have explicit
// presence. Messages and enums are listed in declaration order.
const char* const kContract = R"(
file cmd.proto VLCommandIDProto
enum CMDID INVITED=0 LOGIN_REQ=1 LOGIN_RES=2 PING=3 SERVER_REGISTER_REQ=4 SERVER_REGISTER_RES=5 USER_CONNECT_STATUS_EVENT=6 RECHARGE_EVENT=7 CMD_Cloud_Game_Login=4097 CMD_Cloud_Game_Login_Res=4098 CMD_Cloud_Game_Host_Active=4099 CMD_Cloud_Game_Host_Active_Res=4100 CMD_Cloud_Game_Support_Game=4101 CMD_Cloud_Game_Support_Game_Res=4102 CMD_Cloud_Game_Start=4103 CMD_Cloud_Game_Start_Res=4104 CMD_Cloud_Game_Stop=4105 CMD_Cloud_Game_Stop_Res=65552 CMD_Cloud_Game_Proxy_Change=65553 CMD_Cloud_Game_Proxy_Change_Res=65554 CMD_Cloud_Game_Exception=4115 CMD_Cloud_Game_Machine_Manager=4116 CMD_Cloud_Game_Machine_Manager_Res=4117 CMD_Cloud_Game_Start_In_Menu=4118 CMD_Cloud_Game_Start_In_Menu_Res=4119 CMD_Cloud_Game_IDLE=4120 CMD_Proxy_Login=8193 CMD_Proxy_Login_Success=8194 CMD_Proxy_Ping=8196 CMD_Proxy_Ping_Res=8197 CMD_Proxy_Route_Host=8198 CMD_PROYX_ROUTE_BUSSNIESS=8199 CMD_PROXY_VERIFYED_PACKAGE=8200 CMD_SYNC_HOST_RESOURCE=12289 CMD_ProxyRouteFlags_IO_Begin=589824 PROTOCOL_GAMEPAD_PLUGIN=589825 PROTOCOL_GAMEPAD_PLUGIN_RES=589826 PROTOCOL_GAMEPAD_UNPLUG_ALL=589827 PROTOCOL_GAMEPAD_UNPLUG_ALL_RES=589828 PROTOCOL_GAMEPAD_UNPLUG_ONE=589829 PROTOCOL_GAMEPAD_UNPLUG_ONE_RES=589830 PROTOCOL_GAMEPAD_EVENT=589831 PROTOCOL_GAMEPAD_LEDNUMBER=589832 PROTOCOL_GAMEPAD_LEDNUMBER_RES=589833 PROTOCOL_GAMEPAD_VIBRATION=589840 PROTOCOL_GAMEPAD_VIBRATION_RES=589841 PROTOCOL_MOUSE_EVENT=590080 PROTOCOL_CLOUD_CURSOR_REQ=590081 PROTOCOL_CLOUD_CURSOR_RES=590082 PROTOCOL_KEYBOARD_EVENT=590336 PROTOCOL_QUERY_INPUT_STATUS=590339 PROTOCOL_QUERY_INPUT_STATUS_RES=590340 PROTOCOL_IME_KEY_EVENT=590341 PROTOCOL_TEXT_EVENT=590592 PROTOCOL_TEXT_EVENT_RES=590593 PROTOCOL_CLIENT_ON_FOCUS=590848 PROTOCOL_CLIENT_ON_FOCUS_RES=590849 PROTOCOL_CLIENT_KILL_FOCUS=590850 PROTOCOL_CLIENT_KILL_FOCUS_RES=590851 CMD_ProxyRouteFlags_IO_End=592281 CMD_ProxyRouteFlags_Media_Begin=593920 PROTOCOL_ENCODE_PARAMS=593921 PROTOCOL_ENCODE_PARAMS_RES=593922 PROTOCOL_FORCE_I_FRAME=593923 PROTOCOL_FORCE_I_FRAME_RES=593924 PROTOCOL_VOICE_STATE_QUERY=593925 PROTOCOL_VOICE_STATE_QUERY_RES=593926 PROTOCOL_VOICE_STATE_CHANGED_NOTIFY=593927 PROTOCOL_VOICE_PUSH_STATE_NOTIFY=593928 CMD_ProxyRouteFlags_Media_End=596377 CMD_ProxyRouteFlags_ARCHIVE_Begin=598016 PROTOCOL_CHOOSE_ARCHIVE=598017 PROTOCOL_CHOOSE_ARCHIVE_RES=598018 PROTOCOL_MANUAL_SAVE_ARCHIVE=598019 PROTOCOL_MANUAL_SAVE_ARCHIVE_RES=598020 PROTOCOL_QUERY_ARCHIVE_STATUS=598021 PROTOCOL_QUERY_ARCHIVE_STATUS_RES=598022 PROTOCOL_ARCHIVE_STATUS_NOTIFY=598023 CMD_ProxyRouteFlags_ARCHIVE_End=600473 CMD_ProxyRouteFlags_Game_Menu_Begin=602112 PROTOCOL_LAUNCH_Game_Menu=602113 PROTOCOL_LAUNCH_Game_Menu_RES=602114 PROTOCOL_LAUNCH_Game_Menu_QUERY=602115 CMD_ProxyRouteFlags_Game_Menu_End=604569 CMD_ProxyRouteFlags_Main_Begin=622592 PROTOCOL_NOTIFY_AVREADY=622593 PROTOCOL_HOST_KEEP_ALIVE=622594 PROTOCOL_HOST_KEEP_ALIVE_RES=622595 PROTOCOL_AM_STILL_HRER=622596 PROTOCOL_GAME_RESTART=622597 PROTOCOL_GAME_RESTART_RES=622598 PROTOCOL_SERVER_INFO=622599 PROTOCOL_SERVER_INFO_RES=622600 PROTOCOL_COMMAND_REQUEST=622601 PROTOCOL_COMMAND_REQUEST_RES=9961488 PROTOCOL_AUTO_GAME_LOGIN=622609 PROTOCOL_AUTO_GAME_LOGIN_RES=622610 PROTOCOL_COMMAND_HEART=622611 PROTOCOL_COMMAND_HEART_RES=622612 PROTOCOL_CLOUD_EXIT_NOTIFY=622613 PROTOCOL_GAMING_EVENT=622614 PROTOCOL_CLOUDGAME_COMMON_EVENT=622615 PROTOCOL_QUEUE_GAME_REQ=623105 PROTOCOL_QUEUE_GAME_RES=623106 PROTOCOL_START_GAME_REQ=623107 PROTOCOL_START_GAME_RES=623108 PROTOCOL_STOP_GAME_REQ=623109 PROTOCOL_STOP_GAME_RES=623110 PROTOCOL_HOLD_GAME_REQ=623111 PROTOCOL_HOLD_GAME_RES=623112 PROTOCOL_GAME_OVER_EVENT=623113 PROTOCOL_QUEUE_GAME_EVENT=623114 PROTOCOL_QUERY_GAME_STATUS_REQ=623115 PROTOCOL_QUERY_GAME_STATUS_RES=623116 PROTOCOL_GAME_ROOM_EVENT=623117 PROTOCOL_LOCK_HOST_MACHINE_REQ=623118 PROTOCOL_LOCK_HOST_MACHINE_RES=623119 PROTOCOL_DEQUEUE_GAME_REQ=623120 PROTOCOL_DEQUEUE_GAME_RES=623121 PROTOCOL_GAME_STATUS_EVENT=623122 CMD_ProxyRouteFlags_Main_End=625049

file cloudgame_client.proto VLCloudgameClientProto
msg LoginReq cmdID=1:CMDID uid=2:int64 token=3:string device_type=4:string request_id=5:int32 platform=6:string version=7:string
msg LoginRes cmdID=1:CMDID uid=2:int64 request_id=3:int32 errcode=4:int32 errmsg=5:string
msg Ping cmdID=1:CMDID req_timestamp=2:int64 res_timestamp=3:int64
msg QueryUserGameStatusReq cmdID=1:CMDID uid=2:int64
msg QueryUserGameStatusRes cmdID=1:CMDID status=2:EUserGameStatus queuing_index=3:int32 game_id=4:int32 room_id=5:string enter_game_timestamp=6:int64 errcode=7:int32 errmsg=8:string channel_appid=9:int32 channel_uid=10:int32 channel_token=11:string game_settings=12:map<string,string>
msg QueueGameReq cmdID=1:CMDID uid=2:int64 game_id=3:int32 nat_info=4:string game_trial=5:int32
msg QueueGameRes cmdID=1:CMDID queuing_index=2:int32 queue_type=3:EQueueType status=4:EUserGameStatus game_id=5:int32 room_id=6:string remainTime=7:int32 errcode=8:int32 errmsg=9:string channel_appid=10:int32 channel_uid=11:int32 channel_token=12:string
msg DequeueReq cmdID=1:CMDID uid=2:int64 game_id=3:int32
msg DequeueRes cmdID=1:CMDID uid=2:int64 game_id=3:int32 errcode=4:int32 errmsg=5:string
msg QueueGameEvent cmdID=1:CMDID queuing_index=2:int32 queue_type=3:EQueueType status=4:EUserGameStatus game_id=5:int32 remain_time=6:int64 uid=7:int64 room_id=8:string enter_game_ts=9:int64 errcode=10:int32 errmsg=11:string
msg StartGameReq cmdID=1:CMDID uid=2:int64 game_id=3:int32 ClientType=4:string Account=5:string Password=6:string room_id=7:string game_trial=8:int32
msg StartGameRes cmdID=1:CMDID uid=2:int64 game_id=3:int32 room_id=4:string errcode=5:int32 errmsg=6:string channel_appid=7:int32 channel_uid=8:int32 channel_token=9:string
msg StopGameReq cmdID=1:CMDID uid=2:int64 game_id=3:int32 room_id=4:string
msg StopGameRes cmdID=1:CMDID uid=2:int64 game_id=3:int32 errcode=4:int32 errmsg=5:string room_id=6:int32 room_id_str=7:string
msg GameRoomEvent cmdID=1:CMDID room_id=2:string event_type=3:int32 event_body=4:string
msg GameOverEvent cmdID=1:CMDID game_id=2:int32 type=3:EGameOverType errcode=4:int32 errmsg=5:string
msg HoldGameReq cmdID=1:CMDID uid=2:int64 game_id=3:int32 room_id=4:string hold_second=5:int32 enable=6:int32
msg HoldGameRes cmdID=1:CMDID game_id=2:int32 room_id=4:string uid=5:int64 enable=6:int32 errcode=7:int32 errmsg=8:string
msg GameStatusEvent cmdID=1:CMDID game_id=2:int32 uid=3:int64 event_id=4:int32 event_val=5:string event_msg=6:string room_id=7:string
msg RechargeSuccess cmdID=1:CMDID errcode=2:int32 errmsg=3:string goods_id=4:string out_trade_no=5:string
enum EUserGameStatus NOPlayingGame=0 InGaming=1 InQueuing=2 HaveHoldGame=3 QueueErr=4
enum EQueueType Normal=0 NewUser=1 PayUser=2 VIP=3
enum EQueueResCode Succ=0 QueueInQueuing=1 QueueInGaming=2 QueueNoPrivilege=3 QueueUnKnownErr=4 QueueAreaNoSurport=5 QueueNoTrialTime=6 QueueNoAvaliableTime=7 QueueOldVersion=8 QueueNoGameIdentify=9 QueueNoGameCerified=10
enum EGameOverType LongTimeNotOperation=0 NoGameTime=1 GameEngineSystemError=2

file proxy_route_main.proto -
msg CloudGameReay cmdID=1:CMDID width=2:int32 height=3:int32 stream_ports=4:[]int32
msg CloudGameServer cmdID=1:CMDID serverIp=2:string env=3:int32 version=4:string region=5:string hardware=6:string machine_type=7:string
msg CloudGameClientInfo cmdID=1:CMDID platform=2:string features=3:map<string,string> defaultSwitch=4:map<int32,int32> version=5:string
msg ScreenPixel cmdID=1:CMDID width=2:int32 height=3:int32 frequency=4:int32
msg CGServerStatus cmdID=1:CMDID launchedTime=2:int32 noVideoTime=3:int32 features=4:map<string,string> screen_pixels=5:[]ScreenPixel current_pixel=6:ScreenPixel
msg MobileAutoGameLogin cmdID=1:CMDID game_account=2:string game_password=3:string encrypt_method=4:string
msg MobileAutoGameLoginRes cmdID=1:CMDID error_code=2:int32
msg CloudExitInfo cmdID=1:CMDID code=2:int32 message=3:string
msg CloudGamingEvent cmdID=1:CMDID ev=2:GamingEventFlags code=3:int32
msg CloudGameCommonEvent cmdID=1:CMDID ev=2:CommonEventTypeFlags content=3:string
enum GamingEventFlags EVENT_STEAM_GamePermission=0 EVENT_STEAM_LOGIN_ACTIVE=1 EVENT_STEAM_NORMALQUIT=2 EVENT_STEAM_LOGIN_SUCCESS=3 EVENT_ENTER_MAIN_WINDOW=4 EVENT_LEAVE_MAIN_WINDOW=5
enum CommonEventTypeFlags CommonEvent_OpenUrl=0 CommonEvent_BadVideo=1

file proxy_route.proto VLProxyRouteProto
msg GameLiveLoginProxySignal cmdID=1:CMDID roomId=2:string uid=3:int64
msg GameLiveLoginProxySignalSuccess cmdID=1:CMDID errcode=2:int32 errmsg=3:string
msg ProxyRouteData cmdID=1:CMDID request_id=2:int32 client_timestamp=3:int64 proxy_signal_timestamp=4:int64 cloud_service_timestamp=5:int64 body=6:bytes extra=7:int64 extra_str=8:string version=9:string platform=10:string
msg ProxyCommonRes cmdID=1:CMDID errcode=2:int32 errmsg=3:string

file media.proto -
msg CloudGameVoiceState cmdID=1:CMDID state=2:int32 streamId=3:string
msg CloudGameVoicePushState cmdID=1:CMDID state=2:int32
msg CloudGameAVCodec cmdID=1:CMDID video_width=2:int32 video_height=3:int32 video_fps=4:int32 video_bitrate=5:int32 audio_codec=6:int32 audio_sampleFormat=7:int32 audio_sampleRate=8:int32 audio_channels=9:int32 audio_sampleBits=10:int32 audio_channelLayout=11:int32 audio_audio_bitrate=12:int32 audio_framesize=13:int32 audio_compressLevel=14:int32 audio_vbr=15:int32 audio_timePerEncodedFrame=16:int32 audio_complexity=17:int32 audio_profile=18:int32 cursor_type=19:int32 video_gop=20:int32 bit_flag=21:int32 bitrate_level=22:CGBitrateLevelFlags display_width=23:int32 display_height=24:int32 video_codec=25:int32 video_encode_type=26:int32
msg ChangeAvCodeRes cmdID=1:CMDID id=2:int32 avcode_data=3:bytes rs=4:int32
enum CGBitrateLevelFlags CGBitrateLevel_SD=0 CGBitrateLevel_HD=1 CGBitrateLevel_FULL_HD=2 CGBitrateLevel_BluRay=3
enum CGAVCodecFlagFlags AVCodecFlag_RequireReadyNotify=0
enum CGVoiceStateFlags CGVoiceState_Closed=0 CGVoiceState_Opened=1
enum CGVoicePushStateFlags CGPushState_Refused=0 CGPushState_PushSucceed=1 CGPushState_PushFailed=2 CGPushState_PushEnded=3

file archive.proto -
msg ChooseArchive cmdID=1:CMDID archiveId=2:string
msg ChooseArchiveResponse cmdID=1:CMDID archiveResult=2:ChooseArchiveResultFlags
msg ArchiveStatus cmdID=1:CMDID state=2:int32 archiveId=3:string
enum ChooseArchiveResultFlags CHOOSE_ARCHIVE_SUCCESS=0 CHOOSE_ARCHIVE_NOT_EXIST=1 CHOOSE_ARCHIVE_TIMEOUT=2 CHOOSE_ARCHIVE_UNKNOWN_ERROR=3
enum ArchiveStateFlags ARCHIVE_STATE_NONE=0 ARCHIVE_STATE_NO_NEED=1 ARCHIVE_STATE_DOWNLOADING=2 ARCHIVE_STATE_DOWNLOADED=3 ARCHIVE_STATE_DOWNLOAD_ERROR=4 ARCHIVE_STATE_UPLOADING=5 ARCHIVE_STATE_UPLOADED=6 ARCHIVE_STATE_UPLOAD_ERROR=7

file input_control.proto -
msg GamePadInput btn=1:GamePadBtnFlags press=2:int32 v1=3:int32 v2=4:int32
msg GamePadEvent cmdID=1:CMDID pad_id=2:int32 inputs=3:[]GamePadInput
msg GamePadPlugInReq cmdID=1:CMDID sn=2:int32 type=3:int32 detials=4:map<string,string>
msg GamePadPlugInRes cmdID=1:CMDID code=2:GamePadCodeFlags sn=3:int32 id=4:int32
msg GamePadUnPlugReq cmdID=1:CMDID id=2:int32
msg GamePadUnPlugRes cmdID=1:CMDID id=2:int32 code=3:GamePadCodeFlags
msg GamePadLedNumberReq cmdID=1:CMDID id=2:int32
msg GamePadLedNumberRes cmdID=1:CMDID id=2:int32 lednumber=3:int32
msg GamePadVibrationReq cmdID=1:CMDID id=2:int32
msg GamePadVibrationRes cmdID=1:CMDID id=2:int32 leftmotor=3:int32 rightmotor=4:int32
msg MouseEvent cmdID=1:CMDID x=2:int32 y=3:int32 button=4:MouseButtonFlags button_down=5:bool wheel_delta_x=6:float wheel_delta_y=7:float wheel_ticks_x=8:float wheel_ticks_y=9:float delta_x=10:int32 delta_y=11:int32 video_width=12:int32 video_height=13:int32
msg CloudCursorDataReq cmdID=1:CMDID local_version=2:int64 sn=3:int32
msg CloudCursorDataRes cmdID=1:CMDID visible=2:int32 x=3:int32 y=4:int32 width=5:int32 height=6:int32 cursor_image_data=7:bytes cloud_sn=8:int64 data_md5=9:string cursor_image_type=10:string sn=11:int32 spot_x=12:int32 spot_y=13:int32 system_int_resource=14:int32
msg KeyEvent cmdID=1:CMDID pressed=2:bool usb_keycode=3:int32 lock_states=4:int32 caps_lock_state=5:bool num_lock_state=6:bool scan_code=7:int32
msg KeyBoardInputStatus cmdID=1:CMDID status=2:KeyBoardStatusFlags context=3:int32 caret_x=4:int32 caret_y=5:int32
msg TextEvent cmdID=1:CMDID text=2:string
enum GamePadBtnFlags GamePadBtn_A=0 GamePadBtn_B=1 GamePadBtn_X=2 GamePadBtn_Y=3 GamePadBtn_Start=4 GamePadBtn_Back=5 GamePadBtn_LeftShoulder=6 GamePadBtn_RightShoulder=7 GamePadBtn_Guide=8 GamePadBtn_LeftTrigger=9 GamePadBtn_RightTrigger=10 GamePadBtn_LeftStick=11 GamePadBtn_RightStick=12 GamePadBtn_DPad=13
enum GamePadCodeFlags GamePadCode_SUCCESS=0 GamePadCode_FAILURE=1 GamePadCode_NO_DRIVER=2 GamePadCode_GAME_NOT_SURPORT=3
enum MouseButtonFlags BUTTON_UNDEFINED=0 BUTTON_LEFT=1 BUTTON_MIDDLE=2 BUTTON_RIGHT=3 BUTTON_BACK=4 BUTTON_FORWARD=5 BUTTON_MAX=6
enum CloudCursorTypeFlags CloudCursorSystemType_Unknow=0 CloudCursorSystemType_Arrow=32512 CloudCursorSystemType_Ibeam=32513 CloudCursorSystemType_Wait=32514 CloudCursorSystemType_Cross=32515 CloudCursorSystemType_UpArrow=32516 CloudCursorSystemType_Size=32640 CloudCursorSystemType_Icon=32641 CloudCursorSystemType_SizeNWSE=32642 CloudCursorSystemType_SizeNESW=32643 CloudCursorSystemType_SizeWE=32644 CloudCursorSystemType_SizeNS=32645 CloudCursorSystemType_SizeALL=32646 CloudCursorSystemType_No=32648 CloudCursorSystemType_Hand=32649 CloudCursorSystemType_AppStarting=32650 CloudCursorSystemType_Help=32651 CloudCursorSystemType_Pin=32671 CloudCursorSystemType_Person=32672
enum LockStatesFlags LOCK_STATES_CAPSLOCK=0 LOCK_STATES_NUMLOCK=1
enum KeyBoardStatusFlags KEYBOARD_KEEP=0 KEYBOARD_HIDE=1 KEYBOARD_SHOW=2

file cloudgame_host.proto -
msg CloudGameHostLogin cmdID=1:CMDID nat_ip=2:string host_ip=3:string HostInfo=4:map<string,string> Version=5:int32 sys_account=6:string is_master_host=7:int32
msg CloudGameHostLoginRes cmdID=1:CMDID HostInfo=2:map<string,string> errcode=3:int32 errmsg=4:string
msg CloudGameHostActive cmdID=1:CMDID RoomId=2:string GameId=3:string Status=4:CloudGameHostStatusFlags Uid=5:int64 StreamSessionId=6:int64 StartupProgress=7:int32 ProxyIp=8:string ProxyPort=9:int32 GameIntId=10:int32
msg CloudGameHostActiveRes cmdID=1:CMDID errcode=2:int32 errmsg=3:string
msg CloudGameConfig GameId=1:string CanStart=2:int32 Priority=3:int32
msg CloudGameSupportGame cmdID=1:CMDID Games=2:[]CloudGameConfig
msg CloudGameSupportGameRes cmdID=1:CMDID errcode=2:int32 errmsg=3:string
msg CloudGameStart cmdID=1:CMDID RoomId=2:string GameId=3:string Account=4:string Password=5:string ServerIP=6:string ServerPort=7:int32 Uid=8:int64 AppID=9:int32 ChannelUid=10:int32 ChannelToken=11:string StartupArgs=12:string GameIntId=13:int32 MachineId=14:int32 ClientType=15:string Area=16:string GameTrial=17:int32 ExtInfo=18:map<string,string>
msg CloudGameStartRes cmdID=1:CMDID RoomId=2:string Uid=3:int64 GameId=4:string errcode=5:int32 errmsg=6:string GameIntId=7:int32
msg CloudGameStop cmdID=1:CMDID RoomId=2:string GameId=3:string Uid=4:int64 GameIntId=5:int32 MachineId=6:int32
msg CloudGameStopRes cmdID=1:CMDID RoomId=2:string GameId=3:string Uid=4:int64 errcode=5:int32 errmsg=6:string GameIntId=7:int32
msg CloudGameProxyChange cmdID=1:CMDID RoomId=2:string GameId=3:string ProxyIp=4:string ProxyPort=5:int32 Uid=6:int64 GameIntId=7:int32 MachineId=8:int32 ClientType=9:string
msg CloudGameProxyChangeRes cmdID=1:CMDID RoomId=2:string GameId=3:string Uid=4:int64 ProxyIp=5:string ProxyPort=6:int32 errcode=7:int32 errmsg=8:string GameIntId=9:int32 ClientType=10:string
msg CloudGameMachineManager cmdID=1:CMDID operation=2:string MachineId=3:int32
msg CloudGameMachineManagerRes cmdID=1:CMDID errcode=2:int32 errmsg=3:string
msg CloudGameException cmdID=1:CMDID RoomId=2:string Uid=3:int64 GameId=4:string ErrorType=5:int32 GameIntId=6:int32
msg CloudGameStartGameInMenu cmdID=1:CMDID Uid=2:int64 GameId=3:string RoomId=4:string StartTime=5:int64 GameIntId=6:int32
msg CloudGameStartGameInMenuRes cmdID=1:CMDID errcode=2:int32 errmsg=3:string
msg CloudGameMachineIdleEvent cmdID=1:CMDID
msg CloudGameKeepAlive cmdID=1:CMDID GameIntId=2:int32 GameId=3:string enable=4:int32 RoomId=5:string MachineId=6:int32 Uid=7:int64
msg CloudGameKeepAliveRes cmdID=1:CMDID errcode=2:int32 errmsg=3:string GameIntId=4:int32 GameId=5:string RoomId=6:string Uid=7:int64 enable=8:int32
msg CloudGameCheckGame cmdID=1:CMDID Uid=2:int64 GameId=3:string RoomId=4:string GameIntId=5:int32
msg CloudGameCheckGameOk cmdID=1:CMDID errcode=2:int32 errmsg=3:string RoomId=4:string
msg CloudGameGameEnable cmdID=1:CMDID Status=2:int32 GameIds=3:[]string
msg CloudGameGameEnableOK cmdID=1:CMDID errcode=2:int32 errmsg=3:string
msg CloudGameRequestGameData cmdID=1:CMDID RequestId=2:string FuncName=3:string Uid=4:int64 RoomId=5:string ReqParams=6:map<string,string>
msg CloudGameResponseGameData cmdID=1:CMDID RequestId=2:string errcode=3:int32 errmsg=4:string GameData=5:map<string,string>
enum CloudGameHostStatusFlags CloudGame_Host_Status_INVALID=0 CloudGame_Host_Status_IDLE=1 CloudGame_Host_Status_LOADING=2 CloudGame_Host_Status_STARTING=3 CloudGame_Host_Status_RUNNING=4 CloudGame_Host_Status_STOPING=5
)";

// One file section of kContract after parsing. Everything stays text, because the tests build the
// same spelling from the descriptors and compare strings, so an item in the contract must match
// character for character.
struct FileSpec {
    std::string name;
    std::string javaOuterClassname;  // "-" for none
    // Outer order is declaration order and is compared by index. Since element 0 of each inner
    // list is the message name, field i of the descriptor pairs with element i + 1.
    std::vector<std::vector<std::string>> messages;  // name, then "field=number:type" items
    // Same layout as messages: value v of the enum pairs with element v + 1. The list stays empty
    // for a file without enum lines, such as proxy_route.proto.
    std::vector<std::vector<std::string>> enums;     // name, then "VALUE=number" items
};

// Turns kContract into one FileSpec per file line. Each msg or enum line is attached to the most
// recent file line above it, so the order of lines in the text decides which file an item is
// checked against.
std::vector<FileSpec> loadContract() {
    std::vector<FileSpec> files;
    std::istringstream lines(kContract);
    std::string line;
    while (std::getline(lines, line)) {
        // Splitting is on whitespace alone, so one item may not contain a space. A map type has to
        // be written map<string,string>; with a space after the comma it would become two items
        // and shift all the later ones.
        std::istringstream words(line);
        std::string kind;
        // A line without any word leaves the extraction failed and is skipped. This covers the
        // newline right after the opening of the raw string and the empty lines between the file
        // sections.
        if (!(words >> kind)) continue;
        std::vector<std::string> items;
        // The keyword has already been consumed, so items starts with the name. For "msg
        // CloudCursorDataReq cmdID=1:CMDID local_version=2:int64 sn=3:int32" it holds four
        // entries: the name and three fields.
        for (std::string w; words >> w;) items.push_back(w);
        if (kind == "file") {
            // Both words are required: at() throws std::out_of_range if the file name or the outer
            // class name column is left out, which is why files without a Java class name still
            // carry a "-".
            files.push_back({items.at(0), items.at(1), {}, {}});
        } else if (kind == "msg") {
            // back() needs an element, so a file line has to come before the first msg or enum
            // line of the text.
            files.back().messages.push_back(items);
        } else if (kind == "enum") {
            files.back().enums.push_back(items);
        } else {
            // ADD_FAILURE is non-fatal: it marks the running test as failed and parsing goes on,
            // so several misspelled keywords are reported in one run. The line itself is dropped
            // from the result.
            ADD_FAILURE() << "bad contract line: " << line;
        }
    }
    return files;
}

// The type of a field written the way the contract writes it.
std::string scalarOrNamed(const gp::FieldDescriptor* f) {
    // Enums and messages give their bare name, CMDID rather than com.velarodn.proto.CMDID, because
    // the contract leaves the package out. Other types use the schema spelling from type_name(),
    // which keeps int32 and sint32 apart although both are the same C++ type and differ only in
    // wire encoding.
    switch (f->type()) {
    case gp::FieldDescriptor::TYPE_ENUM: return f->enum_type()->name();
    case gp::FieldDescriptor::TYPE_MESSAGE: return f->message_type()->name();
    default: return f->type_name();
    }
}

// Adds the map or repeated notation around the names from scalarOrNamed. Examples from the
// contract: screen_pixels gives []ScreenPixel, current_pixel gives ScreenPixel and defaultSwitch
// gives map<int32,int32>.
std::string contractType(const gp::FieldDescriptor* f) {
    // Maps have to be tested before repeated fields, because protobuf represents a map as a
    // repeated field of a generated entry message and is_repeated() is true for it as well. In the
    // other order, defaultSwitch would come out as []DefaultSwitchEntry.
    if (f->is_map()) {
        const gp::Descriptor* entry = f->message_type();
        return "map<" + scalarOrNamed(entry->map_key()) + "," + scalarOrNamed(entry->map_value()) + ">";
    }
    if (f->is_repeated()) return "[]" + scalarOrNamed(f);
    return scalarOrNamed(f);
}

// Pulls every file's generated code into the test binary and registers it.
std::vector<const gp::FileDescriptor*> generatedFiles() {
    // One symbol from each schema is enough. Referring to it makes the linker keep that schema's
    // object file even when it comes from a static library, and an object file that is left out
    // never registers its descriptors with the generated pool. A new schema file needs an entry
    // here as well as a section in kContract.
    return {pb::CMDID_descriptor()->file(),          pb::LoginReq::descriptor()->file(),
            pb::CloudGameReay::descriptor()->file(), pb::ProxyRouteData::descriptor()->file(),
            pb::CloudGameAVCodec::descriptor()->file(), pb::ChooseArchive::descriptor()->file(),
            pb::MouseEvent::descriptor()->file(),    pb::CloudGameProxyChange::descriptor()->file()};
}

// Walks the contract file by file and compares it with the descriptors in both directions: counts
// catch items that exist on one side only, and string comparison by index catches changed or
// reordered ones. Mismatched counts use ASSERT, which ends the whole test, since the indexed loops
// after them would otherwise read past the shorter list; other differences use EXPECT so that one
// run reports them together.
TEST(SchemaContract, GeneratedDescriptorsMatchTheContract) {
    const std::vector<FileSpec> contract = loadContract();
    // Guards against a section lost from the text: the loop below visits only the files the
    // contract lists, so a missing section would otherwise mean a schema that is not compared at
    // all.
    ASSERT_EQ(contract.size(), 8u);
    // The length of this list is fixed by its initializer. The call matters for its references to
    // the generated code, which the lookups by name in the loop depend on.
    ASSERT_EQ(generatedFiles().size(), 8u);

    // Filled in when the loop reaches CMDID and checked after it. It stays 0 if no enum of that
    // name is met.
    size_t cmdIdCount = 0;
    for (const FileSpec& wantFile : contract) {
        // Adds the file name to each failure message raised in this iteration. The traces further
        // down add the message or enum name, so a bare count mismatch can still be located.
        SCOPED_TRACE(wantFile.name);
        // The pool knows a file by the path it had when protoc compiled it, relative to the import
        // root. Compiling a schema under another root, for example as proto/cmd.proto, makes this
        // lookup return null.
        const gp::FileDescriptor* file = gp::DescriptorPool::generated_pool()->FindFileByName(wantFile.name);
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(file->syntax(), gp::FileDescriptor::SYNTAX_PROTO3);
        // Messages and enums are compared by bare name further down, so this is the check that
        // covers the qualifying part of their full names.
        EXPECT_EQ(file->package(), "com.velarodn.proto");
        EXPECT_EQ(file->service_count(), 0);
        EXPECT_EQ(file->extension_count(), 0);
        if (wantFile.name == "cmd.proto") {
            EXPECT_EQ(file->dependency_count(), 0);
        } else {
            // The count is asserted first because dependency(0) is valid only if there is an
            // import. With cmd.proto as the sole import, and cmd.proto importing nothing, the
            // other schemas can share no type except those declared there, such as CMDID.
            ASSERT_EQ(file->dependency_count(), 1);
            EXPECT_EQ(file->dependency(0)->name(), "cmd.proto");
        }

        // Only java_outer_classname may be set, and only where listed.
        gp::FileOptions expectedOptions;
        // With "-" the expected options stay untouched, so the schema may set no file option at
        // all.
        if (wantFile.javaOuterClassname != "-") {
            expectedOptions.set_java_outer_classname(wantFile.javaOuterClassname);
        }
        // Comparing the serialized form covers all options at once: a go_package or an
        // optimize_for added to a schema changes the bytes and fails here, without this test
        // having to name each option.
        EXPECT_EQ(file->options().SerializeAsString(), expectedOptions.SerializeAsString());

        // Counts top-level messages only; nested ones are handled inside the loop. The cast avoids
        // comparing the signed descriptor count with an unsigned size. For cmd.proto both sides
        // are 0 and the loop does not run.
        ASSERT_EQ(file->message_type_count(), static_cast<int>(wantFile.messages.size()));
        // Descriptors keep declaration order, so moving a message within its schema fails the name
        // check even though the wire format is unchanged. The contract line has to move with it.
        for (int m = 0; m < file->message_type_count(); ++m) {
            const gp::Descriptor* msg = file->message_type(m);
            const std::vector<std::string>& want = wantFile.messages[m];
            SCOPED_TRACE(want[0]);
            EXPECT_EQ(msg->name(), want[0]);
            // proto3 stores each optional field in a synthetic oneof of its own, so
            // oneof_decl_count() would be 7 for the seven fields of LoginReq. The real_ variant
            // leaves those out and counts only oneofs written in the schema.
            EXPECT_EQ(msg->real_oneof_decl_count(), 0);
            // Gaps in the numbering are left undeclared. HoldGameRes goes from game_id=2 to
            // room_id=4, and a "reserved 3" statement there would be reported.
            EXPECT_EQ(msg->reserved_range_count(), 0);
            EXPECT_EQ(msg->extension_range_count(), 0);
            // The enum loop below sees only enums declared at file level, so an enum nested in a
            // message would escape comparison if it were not ruled out here.
            EXPECT_EQ(msg->enum_type_count(), 0);
            // The only nested types are the entries the compiler makes for maps.
            for (int n = 0; n < msg->nested_type_count(); ++n) {
                EXPECT_TRUE(msg->nested_type(n)->options().map_entry()) << msg->nested_type(n)->name();
            }
            // Element 0 of want is the name, hence the minus one. CloudGameMachineIdleEvent, for
            // instance, has two elements and one field.
            ASSERT_EQ(msg->field_count(), static_cast<int>(want.size()) - 1);
            for (int i = 0; i < msg->field_count(); ++i) {
                const gp::FieldDescriptor* f = msg->field(i);
                // Name, number and type are joined into the contract's notation so that one
                // comparison covers all three and a failure prints both spellings, for example
                // game_settings=12:map<string,string>.
                const std::string got = f->name() + "=" + std::to_string(f->number()) + ":" + contractType(f);
                EXPECT_EQ(got, want[i + 1]);
                EXPECT_FALSE(f->has_default_value()) << got;
                // True only when the schema spells out a json_name; otherwise the JSON name is
                // derived from the field name. Requiring false keeps the two tied together.
                EXPECT_FALSE(f->has_json_name()) << got;
                // An options message with nothing set has size 0, so any field option fails here.
                // One that would change the wire format is [packed = false] on stream_ports, since
                // proto3 packs repeated int32 by default.
                EXPECT_EQ(f->options().ByteSizeLong(), 0u) << got;
                // This branch takes maps too, as they count as repeated. Such fields have no
                // presence: an empty list and an unset one cannot be told apart.
                if (f->is_repeated()) {
                    EXPECT_FALSE(f->has_presence()) << got;
                } else {
                    // proto3 `optional`: explicit presence through a synthetic oneof.
                    EXPECT_TRUE(f->has_presence()) << got;
                    // Presence alone does not prove the keyword is there, because a singular
                    // message field such as current_pixel has presence without it. For an int32
                    // the keyword is what lets a receiver distinguish a 0 that was sent from a
                    // field that was left out.
                    EXPECT_TRUE(f->has_optional_keyword()) << got;
                }
            }
        }

        ASSERT_EQ(file->enum_type_count(), static_cast<int>(wantFile.enums.size()));
        for (int e = 0; e < file->enum_type_count(); ++e) {
            const gp::EnumDescriptor* en = file->enum_type(e);
            const std::vector<std::string>& want = wantFile.enums[e];
            SCOPED_TRACE(want[0]);
            EXPECT_EQ(en->name(), want[0]);
            // Without aliases no two names in an enum share a number, so a number read from a peer
            // corresponds to at most one name.
            EXPECT_FALSE(en->options().allow_alias());
            EXPECT_EQ(en->reserved_range_count(), 0);
            // Also protects want[v + 1] in the loop. A value present only in the schema or only in
            // the contract stops the test at this point.
            ASSERT_EQ(en->value_count(), static_cast<int>(want.size()) - 1);
            for (int v = 0; v < en->value_count(); ++v) {
                // Values are compared in declaration order, not sorted by number. CMDID relies on
                // this, as it runs 4105, 65552, 65553, 65554 and then back to 4115.
                EXPECT_EQ(en->value(v)->name() + "=" + std::to_string(en->value(v)->number()), want[v + 1]);
            }
            if (en->name() == "CMDID") cmdIdCount = en->value_count();
        }
    }
    // A second, independent check: removing a command from both the schema and the contract text
    // would satisfy the loop, but not this total. Adding a value to CMDID means changing the
    // schema, the contract line and this number together.
    EXPECT_EQ(cmdIdCount, 121u);
}

// The generated map-entry types keep the names other code refers to, and the
// two HostInfo maps have entry types of their own.
TEST(SchemaContract, MapEntryTypes) {
    // One map field with the expected simple name of its entry type. The descriptor points into
    // the generated pool, which lives as long as the program, so the row does not own it.
    struct Row {
        const gp::Descriptor* msg;
        const char* field;
        const char* entry;
    };
    // Covers each map field in the contract; a new one needs a row added by hand. protoc forms the
    // entry name from the field name in camel case plus "Entry", so game_settings gives
    // GameSettingsEntry and defaultSwitch gives DefaultSwitchEntry. Equal names in two rows, such
    // as FeaturesEntry, are separate types nested in different messages.
    const Row rows[] = {
        {pb::QueryUserGameStatusRes::descriptor(), "game_settings", "GameSettingsEntry"},
        {pb::CloudGameClientInfo::descriptor(), "features", "FeaturesEntry"},
        {pb::CloudGameClientInfo::descriptor(), "defaultSwitch", "DefaultSwitchEntry"},
        {pb::CGServerStatus::descriptor(), "features", "FeaturesEntry"},
        {pb::GamePadPlugInReq::descriptor(), "detials", "DetialsEntry"},
        {pb::CloudGameHostLogin::descriptor(), "HostInfo", "HostInfoEntry"},
        {pb::CloudGameHostLoginRes::descriptor(), "HostInfo", "HostInfoEntry"},
        {pb::CloudGameStart::descriptor(), "ExtInfo", "ExtInfoEntry"},
        {pb::CloudGameRequestGameData::descriptor(), "ReqParams", "ReqParamsEntry"},
        {pb::CloudGameResponseGameData::descriptor(), "GameData", "GameDataEntry"},
    };
    for (const Row& row : rows) {
        // The lookup is by exact schema spelling, including case, and returns null for an unknown
        // name. That is why the next check is fatal and prints the name.
        const gp::FieldDescriptor* f = row.msg->FindFieldByName(row.field);
        ASSERT_NE(f, nullptr) << row.field;
        // Fatal because message_type() is null for a scalar field, and the checks below
        // dereference it.
        ASSERT_TRUE(f->is_map());
        EXPECT_EQ(f->message_type()->name(), row.entry);
        // Pointer comparison is enough, since a pool holds exactly one descriptor per type. It
        // proves that the entry belongs to this very message, which the name alone cannot do when
        // two messages use the same entry name.
        EXPECT_EQ(f->message_type()->containing_type(), row.msg);
        EXPECT_TRUE(f->message_type()->options().map_entry());
    }
    // Both types are called HostInfoEntry, so identity is compared instead of the name. The
    // lookups are dereferenced without a null check; the loop above has already asserted that both
    // fields exist and are maps, so this has to stay after it.
    EXPECT_NE(pb::CloudGameHostLogin::descriptor()->FindFieldByName("HostInfo")->message_type(),
              pb::CloudGameHostLoginRes::descriptor()->FindFieldByName("HostInfo")->message_type());
    // The generated entry class keeps its documented C++ name.
    pb::QueryUserGameStatusRes_GameSettingsEntry_DoNotUse entry;
    // Naming the class already makes the build fail if protoc stops generating it. At run time the
    // descriptor reports only the nested name, without the outer message prefix and the suffix of
    // the C++ class.
    EXPECT_EQ(entry.GetDescriptor()->name(), "GameSettingsEntry");
}

}  // namespace

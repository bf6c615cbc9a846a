// The start answer, the remote machine's "connected" and AV-ready reports,
// stop, exception, signalling reconnects, the overflow bridge, another
// device's takeover with the user's reclaim, and the window's close.
#include "cloudgame_client.pb.h"
#include "cloudgame_host.pb.h"
#include "media.pb.h"
#include "session/session_fixture.h"

namespace sessiontest {
namespace {

namespace pb = com::velarodn::proto;

// The log expectations below spell this value out as "current:room-77", so the two must change
// together.
const char* const kRoom = "room-77";
// 21 characters long. Window records and the log are expected to hold that length, not the text.
const char* const kToken = "channel-secret-9c1e44";
constexpr int32_t kChannelUid = 31;

// Plays the service's side by publishing its answers on the event bus, then looks at the frames
// that reach the proxy, the window's and UI's records and the log. The road through a start shows
// in the local status: 5 after the status answer, 6 after "connected", 7 after AV-ready, 8 when
// another device has taken over.
class HostTest : public SessionTest {
protected:
    void SetUp() override {
        // The base assigns the whole timings struct, so the longer periods must be set after it,
        // and before make() hands the options to the manager.
        SessionTest::SetUp();
        // Long enough that no retry sends or ends anything while a test looks,
        // however long a loaded machine makes the looking (2 s was not).
        managerOptions.timings.connectRetryPeriod = 60s;
        managerOptions.timings.avCodecRetryPeriod = 60s;
    }

    // Game 11 started, the status answer says held (3): the start request
    // went out and the window exists.
    void toStartRequest() {
        manager->startGame(game(11, "Blade"));
        publish<QueryGameStatusEvent>([](QueryGameStatusEvent& e) {
            e.m_status = 3;
            e.m_gameId = 11;
        });
        // Nothing is pumped between the publish and this check, so the window has to be made
        // inside the publish call. A failed ASSERT returns from this helper alone: the calling
        // test goes on, with window() null.
        ASSERT_NE(window(), nullptr);
    }
    // The defaults are a matching answer for the game toStartRequest() started. Tests change one
    // argument at a time to get a refusal, a missing token or another game's answer.
    void startAnswer(int32_t errcode, const std::string& token = kToken, int32_t gameId = 11,
                     const std::string& errmsg = "") {
        publish<GameStartEvent>([&](GameStartEvent& e) {
            e.m_errcode = errcode;
            e.m_gameId = gameId;
            e.m_roomId = kRoom;
            e.m_channelToken = token;
            e.m_channelUid = kChannelUid;
            e.m_errmsg = errmsg;
        });
    }
    // This report and AV-ready go out with their fields untouched, so what happens depends on the
    // state the manager is in, not on the event.
    void connected() { publish<ConnectedToCloudGameHostEvent>([](ConnectedToCloudGameHostEvent&) {}); }
    void avReady() { publish<CloudGameAVCodecEvent>([](CloudGameAVCodecEvent&) {}); }
    // The order matters: the answer brings the room and token, "connected" moves the status to 6,
    // and AV-ready then starts the play at 7.
    void toPlaying() {
        toStartRequest();
        startAnswer(0);
        connected();
        avReady();
        ASSERT_EQ(manager->localStatus(), 7);
    }
};

TEST_F(HostTest, StartAnswerByErrcode) {
    struct Row {
        std::string name;
        int32_t errcode;
        std::string token;
        int32_t gameId;
        std::vector<uint32_t> sent;
        std::vector<std::string> toasts;
    };
    // Errcode 4 counts as success when a token comes with it and is dropped without one. Errcode 3
    // ends the attempt with a stop request and a toast, and an answer for game 12 leaves game 11
    // alone.
    const std::vector<Row> rows = {
        {"Ok", 0, kToken, 11, {pb::CMD_Cloud_Game_Proxy_Change, pb::PROTOCOL_COMMAND_REQUEST}, {}},
        {"FourWithToken", 4, kToken, 11, {pb::CMD_Cloud_Game_Proxy_Change, pb::PROTOCOL_COMMAND_REQUEST}, {}},
        {"FourWithoutToken", 4, "", 11, {}, {}},
        {"Three", 3, kToken, 11, {pb::PROTOCOL_STOP_GAME_REQ}, {"toast|启动游戏失败：no machine|2000"}},
        {"OtherGame", 0, kToken, 12, {}, {}},
    };
    make();
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        toStartRequest();
        // Lets the frames of the start itself arrive first, so that the row's list holds just what
        // the answer caused.
        mark();
        ui->clear();
        // Each row carries the error text, so the empty toast lists also show that it stays hidden
        // unless the start failed.
        startAnswer(r.errcode, r.token, r.gameId, "no machine");
        // For a row that expects nothing the wait for frames ends at once, and the proof is the
        // quiet period inside awaitSent().
        EXPECT_EQ(awaitSent(r.sent), r.sent);
        EXPECT_EQ(ui->linesStarting("toast"), r.toasts);
        manager->resetGameSession();
    }
    EXPECT_TRUE(log.contains("onGameStartEvent - errcode=4 but room_token is empty, ignore this message"));
    EXPECT_TRUE(log.contains(" onGameStartEvent game_id != user_seted_game_id_, game_id:11,event->game_id:12"));
}

TEST_F(HostTest, StartAnswerPastConnectedIsIgnoredAndTheTokenNeverReachesTheLog) {
    make();
    toStartRequest();
    startAnswer(0);
    EXPECT_EQ(manager->roomId(), kRoom);
    connected();
    mark();
    // The status is 6 by now, so a repeated answer must not send the client information a second
    // time.
    startAnswer(0);
    EXPECT_TRUE(sentSince().empty());
    EXPECT_TRUE(log.contains("onGameStartEvent - status already past StartRes stage, ignore. status:6"));
    // The token is logged by its length, here "room_token:len=21", which lets a maintainer tell an
    // empty one from a present one without the secret.
    EXPECT_TRUE(log.contains("room_token:len=" + std::to_string(strlen(kToken))));
    EXPECT_FALSE(log.contains(kToken));
}

TEST_F(HostTest, ClientInfoFillsTheBusinessSession) {
    make();
    toStartRequest();
    mark();
    startAnswer(0);
    // Called for its settling, the result is not needed: sentMessages() reads what has arrived and
    // does not wait.
    sentSince();
    const auto proxyChanges = sentMessages<pb::CloudGameProxyChange>(pb::CMD_Cloud_Game_Proxy_Change);
    ASSERT_EQ(proxyChanges.size(), 1u);
    EXPECT_EQ(proxyChanges[0].roomid(), kRoom);
    EXPECT_EQ(proxyChanges[0].uid(), kUid);
    EXPECT_EQ(proxyChanges[0].gameintid(), 11);
    EXPECT_TRUE(threadsSettleAt(2));  // watchdog and connect retry
}

TEST_F(HostTest, ConnectedAsksForTheConfiguredStream) {
    struct Row {
        std::string name;
        int isVip;
        int64_t expireOffset;
        bool cpuDecoder;
        int32_t bitrate;
        int32_t fps;
    };
    // The expiry second itself still counts as VIP. With the clock at 1700000000, an expiry of
    // 1699999999 gives 5000000 bit/s and one of 1700000000 gives 10000000. A CPU decoder lowers
    // the frame rate from 144 to 60.
    const std::vector<Row> rows = {
        {"Regular", 0, 100, false, 5000000, 144},    {"VipExpired", 1, -1, false, 5000000, 144},
        {"VipEndsNow", 1, 0, false, 10000000, 144},  {"VipValid", 1, 1, false, 10000000, 144},
        {"CpuDecoder", 0, 0, true, 5000000, 60},
    };
    make();
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        DataService::instance().vipInfo.is_vip = r.isVip;
        // The manager reads its time through unixNowSec, which returns this same unixNow, so an
        // offset of 0 hits the boundary exactly.
        DataService::instance().vipInfo.vip_expire_time = unixNow + r.expireOffset;
        // Must be set before the start: the factory copies it into the window when it creates one.
        factory->cpuDecoder = r.cpuDecoder;
        toStartRequest();
        startAnswer(0);
        // The window's CPU decoder had set soft-decode-only; the reset at
        // "connected" clears it, and the manager sets it again.
        if (r.cpuDecoder) video_decode_caps::setSessionSoftDecodeOnly(true);
        mark();
        connected();
        EXPECT_EQ(manager->localStatus(), 6);
        sentSince();
        const auto asks = sentMessages<pb::CloudGameAVCodec>(pb::PROTOCOL_ENCODE_PARAMS);
        ASSERT_EQ(asks.size(), 1u);
        EXPECT_EQ(asks[0].video_width(), 1920);
        EXPECT_EQ(asks[0].video_height(), 1080);
        EXPECT_EQ(asks[0].video_fps(), r.fps);
        EXPECT_EQ(asks[0].video_bitrate(), r.bitrate);
        EXPECT_EQ(asks[0].video_encode_type(), 0);
        if (r.cpuDecoder) {
            EXPECT_EQ(asks[0].video_codec(), 28);  // H.264 for the CPU decoder
        }
        EXPECT_EQ(video_decode_caps::isSessionSoftDecodeOnly(), r.cpuDecoder);
        manager->resetGameSession();
        // The same report the window's own Close makes. It lets the manager drop the window once
        // the UI queue is drained, so the next row gets a new one with its own cpuDecoder value.
        manager->onGamePlayerWndClosed();
        drainUi();
    }
    EXPECT_TRUE(log.contains("VIP user detected, using 10Mbps bitrate"));
    EXPECT_TRUE(log.contains("Regular user, using configured bitrate: 5000000"));
}

TEST_F(HostTest, SecondConnectedIsIgnored) {
    make();
    toStartRequest();
    startAnswer(0);
    connected();
    mark();
    connected();
    EXPECT_TRUE(sentSince().empty());
    // The room follows the message without a space: "just returnroom-77".
    EXPECT_TRUE(log.contains("is in gameing just return" + std::string(kRoom)));
}

TEST_F(HostTest, HostReportsAfterTheSessionEndedAreIgnored) {
    make();
    toPlaying();
    // Ends the session while the host may still be answering. Both late reports then find no room
    // and must neither send, change the status nor start a thread.
    manager->resetGameSession();
    mark();
    connected();  // a late answer to a client information sent by the business layer
    avReady();
    EXPECT_EQ(manager->localStatus(), 0);
    EXPECT_TRUE(sentSince().empty());
    EXPECT_TRUE(threadsSettleAt(0));
    EXPECT_TRUE(log.contains("onConnectedToCloudGameHostEvent - no session room, ignore"));
    EXPECT_TRUE(log.contains("onCloudGameAVCodecEvent - no session room, ignore AVReady"));
}

TEST_F(HostTest, AvReadyPlaysOnceAndKeepsTheHostAlive) {
    make();
    toStartRequest();
    startAnswer(0);
    connected();
    // Drops the records of the start, so the Play and progress checks below see just what AV-ready
    // did.
    window()->clear();
    mark();
    avReady();
    EXPECT_EQ(manager->localStatus(), 7);
    EXPECT_EQ(manager->maxProgress(), 100);
    // With this room, uid and token the record reads "Play|room-77|31|21".
    EXPECT_EQ(window()->callsStarting("Play"),
              std::vector<std::string>{"Play|" + std::string(kRoom) + "|31|" + std::to_string(strlen(kToken))});
    EXPECT_EQ(window()->playToken, kToken);
    EXPECT_TRUE(window()->callsStarting("updateProgress").empty());  // a held game resumes without progress
    // Two frames, because one could come from a single send; the second shows that the thread
    // repeats it.
    ASSERT_TRUE(waitSent(pb::PROTOCOL_HOST_KEEP_ALIVE, 2));
    const auto alive = sentMessages<pb::CloudGameKeepAlive>(pb::PROTOCOL_HOST_KEEP_ALIVE);
    ASSERT_FALSE(alive.empty());
    EXPECT_EQ(alive[0].gameintid(), 11);
    EXPECT_EQ(alive[0].gameid(), "11");
    EXPECT_EQ(alive[0].roomid(), kRoom);
    EXPECT_EQ(alive[0].uid(), kUid);
    EXPECT_EQ(alive[0].enable(), 1);
    EXPECT_FALSE(alive[0].has_machineid());

    avReady();
    // A repeated AV-ready must not open the stream again or start a second keep-alive thread; the
    // single log line shows the latter.
    EXPECT_EQ(window()->callsStarting("Play").size(), 1u);
    EXPECT_EQ(log.linesContaining("[HOST_KEEP_ALIVE] startHostKeepAliveTimer").size(), 1u);
}

TEST_F(HostTest, KeepAliveOnlyWhilePlayingOrTakenOver) {
    make();
    toPlaying();
    // Forces the status back while the keep-alive thread lives on, to show that the thread looks
    // at the status before it sends. Status 8 below makes it send again.
    manager->setLocalStatus(6, 11);
    mark();
    // The keep-alive does not count as traffic for settle(), so this waits out 150 ms of quiet,
    // many times the 5 ms step of the test timings.
    EXPECT_EQ(countSent(pb::PROTOCOL_HOST_KEEP_ALIVE, 150), 0u);
    manager->setLocalStatus(8, 11);
    EXPECT_TRUE(waitSent(pb::PROTOCOL_HOST_KEEP_ALIVE, 2));
    manager->resetGameSession();
    // The reset wakes the thread without waiting for it: its exit line follows.
    EXPECT_TRUE(threadsSettleAt(0));
    EXPECT_TRUE(log.contains("[HOST_KEEP_ALIVE] host_keep_alive_thread exit"));
}

TEST_F(HostTest, ChangeAvCodeAnswer) {
    make();
    toPlaying();
    window()->clear();
    // This event names no room, yet the failure is what gets logged: the result is checked before
    // the room.
    publish<ChangeAvCodeEvent>([](ChangeAvCodeEvent& e) { e.m_result = 1; });
    publish<ChangeAvCodeEvent>([](ChangeAvCodeEvent& e) { e.m_roomId = "elsewhere"; });
    EXPECT_TRUE(window()->calls().empty());
    EXPECT_TRUE(log.contains("change av code failed, code:1"));
    EXPECT_TRUE(log.contains("onChangeAvCodeEvent room mismatch, skip decoder reset. current:room-77"));
    publish<ChangeAvCodeEvent>([](ChangeAvCodeEvent& e) { e.m_roomId = kRoom; });
    EXPECT_EQ(window()->calls(), std::vector<std::string>{"onStreamCodecParamsChanged"});
}

TEST_F(HostTest, StopAnswerOfTheRoomEndsTheWindowAndANewStartGetsANewOne) {
    make();
    toPlaying();
    // The factory keeps a weak pointer, so this one keeps the records readable after the manager
    // lets the window go.
    auto first = window();
    first->clear();
    publish<GameStopedEvent>([](GameStopedEvent& e) { e.m_roomId = ""; });
    EXPECT_TRUE(log.contains("room_id mismatch, ignore stop event. current:room-77, event:"));
    EXPECT_TRUE(first->calls().empty());

    mark();
    publish<GameStopedEvent>([](GameStopedEvent& e) { e.m_roomId = kRoom; });
    // The listener is taken away before Close, which would otherwise report the close back to the
    // manager. That report is what sends a stop request, and the service has already stopped the
    // game here.
    EXPECT_EQ(first->calls(), (std::vector<std::string>{"Stop", "setGamePlayerWndLister|0", "Close"}));
    EXPECT_EQ(countSent(pb::PROTOCOL_STOP_GAME_REQ), 0u);
    EXPECT_EQ(manager->localStatus(), 0);
    EXPECT_FALSE(manager->hasPlayWindow());
    EXPECT_TRUE(threadsSettleAt(0));

    toStartRequest();
    EXPECT_EQ(factory->made, 2);
    mark();
    startAnswer(0);
    EXPECT_EQ(countSent(pb::PROTOCOL_COMMAND_REQUEST), 1u);
}

TEST_F(HostTest, StopAnswerWithBothRoomsEmptyResets) {
    make();
    manager->startGame(game(11));
    // No start answer has come, so the manager has no room and the event's empty one matches it.
    // With room-77 set, the same empty room is ignored.
    manager->setLocalStatus(2, 11);
    publish<GameStopedEvent>([](GameStopedEvent&) {});
    EXPECT_EQ(manager->currentGameId(), 0);
}

TEST_F(HostTest, ExceptionOfTheRoomEndsTheSessionWithAMessage) {
    make();
    toPlaying();
    publish<CloudGameExceptionEvent>([](CloudGameExceptionEvent& e) { e.m_roomId = "other"; });
    // Another room's exception leaves the running game as it was.
    EXPECT_EQ(manager->localStatus(), 7);
    mark();
    publish<CloudGameExceptionEvent>([](CloudGameExceptionEvent& e) {
        e.m_roomId = kRoom;
        e.m_errorType = 5;
        e.m_gameId = 11;
    });
    EXPECT_EQ(ui->linesStarting("message"), std::vector<std::string>{"message|游戏已停止|游戏已停止游戏|确定"});
    EXPECT_EQ(manager->localStatus(), 0);
    EXPECT_EQ(countSent(pb::PROTOCOL_STOP_GAME_REQ), 1u);  // the window's close asks the service to stop
    EXPECT_TRUE(log.contains("] stage=recv_CloudGameException, t+"));
}

TEST_F(HostTest, ReconnectInGameRebindsTheHostSession) {
    struct Row {
        int32_t status;
        std::vector<uint32_t> sent;
    };
    // Both statuses introduce the client to the host again. At 7 the input side is restored too,
    // with focus, cursor and input status requested after the command request, in this order.
    const std::vector<Row> rows = {
        {6, {pb::CMD_Cloud_Game_Proxy_Change, pb::PROTOCOL_COMMAND_REQUEST}},
        {7,
         {pb::CMD_Cloud_Game_Proxy_Change, pb::PROTOCOL_COMMAND_REQUEST, pb::PROTOCOL_CLIENT_ON_FOCUS,
          pb::PROTOCOL_CLOUD_CURSOR_REQ, pb::PROTOCOL_QUERY_INPUT_STATUS}},
    };
    make();
    toPlaying();
    for (const auto& r : rows) {
        SCOPED_TRACE(r.status);
        manager->setLocalStatus(r.status, 11);
        mark();
        publish<SignelConnectEvent>([](SignelConnectEvent&) {});
        auto sent = sentSince();
        sent.erase(std::remove(sent.begin(), sent.end(), pb::PROTOCOL_HOST_KEEP_ALIVE), sent.end());
        EXPECT_EQ(sent, r.sent);
    }
    EXPECT_TRUE(threadsSettleAt(1));  // the keep-alive only: no retry thread
    mark();
    publish<SignelConnectEvent>([](SignelConnectEvent& e) { e.m_code = 3; });
    EXPECT_TRUE(log.contains("connected failed,reconnecting status:3"));
}

TEST_F(HostTest, ReconnectOutsideAGame) {
    make();
    publish<SignelConnectEvent>([](SignelConnectEvent&) {});
    // Without a game there is no host to rebind, so the reconnect asks for the game status and
    // nothing else.
    EXPECT_EQ(awaitSent(std::vector<uint32_t>{pb::PROTOCOL_QUERY_GAME_STATUS_REQ}), std::vector<uint32_t>{pb::PROTOCOL_QUERY_GAME_STATUS_REQ});
    // With the connecting dialog up, the reconnect shows the retry tip in place of the status
    // query.
    ui->connectingVisible = true;
    mark();
    publish<SignelConnectEvent>([](SignelConnectEvent&) {});
    EXPECT_TRUE(sentSince().empty());
    EXPECT_EQ(ui->count("showConnectedRetryTip"), 1u);
}

TEST_F(HostTest, OverflowAsksForAKeyFrameAndTellsTheWindow) {
    make();
    mark();
    // What the manager installed with the media session at construction.
    std::function<void()> installed;
    {
        // The callback is copied under the lock and run after its release, so it does not run with
        // the mutex held.
        std::lock_guard<std::mutex> lock(overflowMutex);
        installed = overflowCallback;
    }
    ASSERT_TRUE(installed);
    // No window exists yet: the window's part is skipped with a log line, but the key frame is
    // still requested.
    installed();
    EXPECT_TRUE(log.contains("[VIDEO_RX_QUEUE][OVERFLOW] play_win_ null, beginWaitForIntraAnchor skipped"));
    toPlaying();
    manager->handleUndecodedVideoQueueOverflow();
    EXPECT_EQ(window()->overflows.load(), 1);
    // One request from the call without a window and one from the call during play, both since the
    // mark at the top.
    EXPECT_EQ(countSent(pb::PROTOCOL_FORCE_I_FRAME), 2u);
}

TEST_F(HostTest, TakeoverStopsTheStreamAndReclaimResumes) {
    make();
    toPlaying();
    auto win = window();
    win->clear();
    ui->clear();
    publish<GameRoomOccupiedEvent>([](GameRoomOccupiedEvent& e) {
        e.m_eventType = 2;
        e.m_roomId = kRoom;
    });
    EXPECT_TRUE(log.contains("onGameRoomOccupiedEvent ignore event_type:2"));
    publish<GameRoomOccupiedEvent>([](GameRoomOccupiedEvent& e) { e.m_eventType = 1; });  // empty room id acts
    EXPECT_EQ(win->calls(), (std::vector<std::string>{"stopStreamKeepWindow", "HideWin"}));
    EXPECT_EQ(manager->localStatus(), 8);
    // The float ball takes the game's mobile picture, m.png, not the web one, w.png.
    EXPECT_EQ(ui->lines(), (std::vector<std::string>{"showOccupiedFloatBall|Blade|http://127.0.0.1/m.png",
                                                     "toast|其他设备已接管游戏，本端已停止拉流|2000"}));
    publish<GameRoomOccupiedEvent>([](GameRoomOccupiedEvent& e) { e.m_eventType = 1; });
    EXPECT_TRUE(log.contains("onGameRoomOccupiedEvent already occupied, ignore"));
    EXPECT_TRUE(threadsSettleAt(1));  // the keep-alive goes on

    // Two quick clicks: one query.
    mark();
    manager->reclaimOccupiedGame();
    manager->reclaimOccupiedGame();
    EXPECT_EQ(awaitSent(std::vector<uint32_t>{pb::PROTOCOL_QUERY_GAME_STATUS_REQ}), std::vector<uint32_t>{pb::PROTOCOL_QUERY_GAME_STATUS_REQ});
    EXPECT_TRUE(log.contains("reclaimOccupiedGame ignored, status query already pending"));

    // Credentials missing: the user may click again.
    publish<QueryGameStatusEvent>([](QueryGameStatusEvent& e) {
        e.m_status = 1;
        e.m_gameId = 11;
        e.m_roomId = kRoom;
    });
    EXPECT_EQ(ui->linesStarting("toast").back(), "toast|获取游戏频道凭证失败，请重试|2000");
    EXPECT_TRUE(manager->occupiedByOther());

    manager->reclaimOccupiedGame();
    // Settles first, so the query of the second reclaim is not counted with the start request
    // expected below.
    mark();
    win->clear();
    publish<QueryGameStatusEvent>([](QueryGameStatusEvent& e) {
        e.m_status = 1;
        e.m_gameId = 11;
        e.m_roomId = kRoom;
        e.m_channelToken = "fresh-token";
        e.m_channelUid = 44;
    });
    EXPECT_FALSE(manager->occupiedByOther());
    EXPECT_EQ(manager->localStatus(), 5);
    EXPECT_EQ(awaitSent(std::vector<uint32_t>{pb::PROTOCOL_START_GAME_REQ}), std::vector<uint32_t>{pb::PROTOCOL_START_GAME_REQ});
    EXPECT_EQ(factory->made, 1);  // the hidden window is reused
    // The same object goes through CreateWin again, with progress skipped because the game is
    // already running.
    EXPECT_EQ(win->calls(), (std::vector<std::string>{"setSkipProgress|1", "CreateWin"}));

    startAnswer(0, "fresh-token");
    connected();
    avReady();
    EXPECT_EQ(manager->localStatus(), 7);
    // The records were cleared before the reclaim's answer, so this one Play belongs to the
    // resumed stream.
    EXPECT_EQ(win->callsStarting("Play").size(), 1u);
}

TEST_F(HostTest, ReclaimFindsTheRoomEnded) {
    make();
    toPlaying();
    publish<GameRoomOccupiedEvent>([](GameRoomOccupiedEvent& e) {
        e.m_eventType = 1;
        e.m_roomId = kRoom;
    });
    manager->reclaimOccupiedGame();
    auto win = window();
    win->clear();
    // Status 0 with no game or room named: the game ended while the other device had it, so the
    // reclaim turns into a clean-up of the hidden window.
    publish<QueryGameStatusEvent>([](QueryGameStatusEvent& e) { e.m_status = 0; });
    EXPECT_EQ(ui->linesStarting("toast").back(), "toast|游戏房间已结束|2000");
    EXPECT_EQ(manager->localStatus(), 0);
    EXPECT_FALSE(manager->occupiedByOther());
    EXPECT_EQ(win->calls().front(), "Stop");
    manager->reclaimOccupiedGame();
    EXPECT_TRUE(log.contains("reclaimOccupiedGame ignored, not occupied. status:0"));
}

TEST_F(HostTest, TakeoverDuringTheQueueIsIgnored) {
    make();
    manager->startGame(game(11));
    // Status 2 stands for the wait in the queue, when this device has no stream that another one
    // could take.
    manager->setLocalStatus(2, 11);
    publish<GameRoomOccupiedEvent>([](GameRoomOccupiedEvent& e) { e.m_eventType = 1; });
    EXPECT_TRUE(log.contains("onGameRoomOccupiedEvent not in local play session, ignore"));
    EXPECT_FALSE(manager->occupiedByOther());
}

TEST_F(HostTest, WindowCloseStopsOnlyARealUnheldGame) {
    struct Row {
        std::string name;
        int32_t gameId;
        bool held;
        size_t stops;
    };
    // A close sends a stop request for a game that is neither held nor missing. The held one goes
    // on at the service, and NoGame has a window but nothing to stop.
    const std::vector<Row> rows = {{"Playing", 11, false, 1}, {"Held", 11, true, 0}, {"NoGame", 0, false, 0}};
    make();
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        if (r.gameId > 0) {
            toPlaying();
        } else {
            manager->createGamePlayerWnd();
        }
        DataService::instance().setGameHoldFlag(11, r.held);
        mark();
        // The temporary shared pointer keeps the window alive until Close returns, even if the
        // manager lets go of it inside the call.
        window()->Close();
        EXPECT_EQ(countSent(pb::PROTOCOL_STOP_GAME_REQ), r.stops);
        EXPECT_EQ(manager->localStatus(), 0);
        // The status resets at once, but the window is released by work posted to the UI thread,
        // so the queue must run before the next checks.
        drainUi();
        EXPECT_FALSE(manager->hasPlayWindow());
        // A static flag, because the window that set it in its destructor is gone by now.
        EXPECT_TRUE(RecordingWindow::destroyedOnUi);
        // DataService is shared by the whole program, so the flag would carry over into the next
        // row.
        DataService::instance().setGameHoldFlag(11, false);
    }
    EXPECT_TRUE(log.contains("Game is holding, skip sending StopGameReq when window closed"));
}

TEST_F(HostTest, NoUiServiceNoFactoryAndEventsOutOfOrderDoNotCrash) {
    make();
    // From here each toast, dialog and window request finds nobody to serve it, and the events
    // come in an order a normal start does not have.
    manager->setUIService(nullptr);
    manager->setGamePlayerWndFactory(nullptr);
    avReady();  // before "connected"
    connected();
    manager->startGame(game(11));
    publish<QueryGameStatusEvent>([](QueryGameStatusEvent& e) {
        e.m_status = 1;
        e.m_gameId = 11;
    });
    startAnswer(0);
    publish<GameRoomOccupiedEvent>([](GameRoomOccupiedEvent& e) { e.m_eventType = 1; });
    manager->reclaimOccupiedGame();
    publish<CloudGameExceptionEvent>([](CloudGameExceptionEvent&) {});
    manager->createGamePlayerWnd();
    EXPECT_TRUE(log.contains(" create game play manager not have game_player_wnd_factory_ "));
    // Three ways to end up without a window, one after the other: no factory, a factory that
    // returns null, and a window whose CreateWin fails. Each has its own log line.
    factory->returnNull = true;
    manager->setGamePlayerWndFactory(factory);
    manager->createGamePlayerWnd();
    EXPECT_TRUE(log.contains("createGamePlayerWnd factory returned null"));
    factory->returnNull = false;
    // The factory runs this before it hands the window over, so the manager's first CreateWin call
    // already fails.
    factory->configure = [](RecordingWindow& w) { w.createResult = false; };
    manager->createGamePlayerWnd();
    EXPECT_TRUE(log.contains("createGamePlayerWnd CreateWin failed"));
}

}  // namespace
}  // namespace sessiontest

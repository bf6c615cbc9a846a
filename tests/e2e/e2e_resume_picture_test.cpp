// The client restarted during a game, against the stand-in service as a
// child process: it starts by main's own start-up function, signed in with
// the account its earlier run kept, its status query at the signalling
// connect answers that the game still runs, the user enters it (确定 to
// 游戏进行中) and the play window opens with no bar, as a resumed game does.
// The room's media host lets the link in but sends no picture: once the
// start-up's hard time-out has passed since AV ready, the user is told
// 启动超时，请重试, the play window closes and the session is reset (the
// service hears the game ended), as for a start that never shows a picture.
//
// The earlier run is played by hand before the client starts: the demo
// account signed in over the API, a signalling link of its own that starts
// the game and goes away without a stop, and the token left in the account's
// profile as the client keeps it. The watchdog runs on production limits, on
// a trace clock the test moves (GamePlayManager::instanceOptions, set before
// main's start-up makes the manager): the 45 s are never waited.
//
// A program of its own: the real UI service comes up once per process.
#include <QLabel>
#include <QTest>

#include <json/json.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "cloudgame_client.pb.h"
#include "cmd.pb.h"
#include "common/instance_context.h"
#include "e2e/real_ui_fixture.h"
#include "e2e/screen_grab.h"
#include "e2e/start_timeout_ending.h"
#include "form/gamedisplaywidget.h"
#include "form/gameprogresswidget.h"
#include "network/HttpClient.h"
#include "player/game_play_manager.h"
#include "support/log_capture.h"
#include "support/scripted_signal_client.h"

namespace e2etest {
namespace {

using namespace std::chrono_literals;
namespace pb = com::velarodn::proto;

// The home list's first game, as the earlier run started it.
constexpr int32_t kGameId = 101;

// The demo account signed in over the API with its password: its token.
std::string signInOverApi(const vltest::StandinChild& child) {
    HttpTransferOptions options;
    options.caBundlePath = child.setting("ca_bundle_path");
    options.ladder.attempts = 1;
    CWinHttp http(options);
    std::string body;
    const std::string url = child.setting("api_base_url") + "auth/login_password";
    const std::string post = R"({"mobile_phone":"13800000000","password":"demo-password"})";
    if (!http.request(body, url.c_str(), 0, post.c_str(), nullptr) || http.getStatusCode() != 200) return {};
    Json::Value root;
    if (!Json::Reader().parse(body, root) || !root.isObject()) return {};
    return root["token"].asString();
}

class ResumeAfterRestart : public RealUiFixture {
protected:
    void SetUp() override {
        MovedStartClock::install();
        RealUiFixture::SetUp();
    }

    // The earlier run: signed in, the game started, then the process gone
    // (its link with it, no stop sent); its account left in the profile.
    void beforeClientStarts() override {
        // The room's host, made by the start below, sends no picture.
        ASSERT_EQ(m_child->command("media-host pictures off").rfind("ok", 0), 0u);
        const int64_t uid = std::atoll(m_child->setting("demo_uid").c_str());
        ASSERT_GT(uid, 0) << m_child->output();
        const std::string token = signInOverApi(*m_child);
        ASSERT_FALSE(token.empty()) << "no sign-in over the API";
        {
            vltest::ScriptedClient run(vltest::proxyPorts(m_child->output()).first);
            ASSERT_TRUE(run.connected()) << m_child->output();
            ASSERT_TRUE(run.login(uid, token));
            ASSERT_TRUE(run.waitFrame(pb::LOGIN_RES, nullptr));
            pb::StartGameReq start;
            start.set_cmdid(pb::PROTOCOL_START_GAME_REQ);
            start.set_uid(uid);
            start.set_game_id(kGameId);
            std::string body;
            ASSERT_TRUE(run.routed(pb::PROTOCOL_START_GAME_REQ, start));
            ASSERT_TRUE(run.waitFrame(pb::PROTOCOL_START_GAME_RES, &body));
            pb::StartGameRes started;
            ASSERT_TRUE(started.ParseFromString(body));
            ASSERT_EQ(started.errcode(), 0);
            m_room = started.room_id();
            ASSERT_FALSE(m_room.empty());
        }
        RESULT_AUTH_LOGIN login;
        login.uid = uid;
        login.token = token;
        login.mobile_phone = "13800000000";
        ASSERT_TRUE(DataService::instance().saveLoginDataToLocal(login));
        instance_context::releaseInstanceLock();  // the earlier run has ended

        // main's first step: the profile to start with, the account kept.
        char name[] = "vlgame";
        char* argv[] = {name, nullptr};
        instance_context::initFromArgs(1, argv);
        ASSERT_EQ(instance_context::currentUid(), uid);
        // scripts/run points the account's own profile at the stand-in too.
        pointProfileAtStandin(*m_child);
    }

    static GamePlayManager& manager() { return GamePlayManager::instance(); }

    std::string m_room;
};

TEST_F(ResumeAfterRestart, NoPictureTimesOutWithTheStartsEnding) {
    ASSERT_EQ(manager().timings().hardTimeout, 45000ms);
    ASSERT_EQ(manager().timings().watchdogPeriod, 50ms) << "the manager was made before the test's options";
    vltest::LogCapture log;

    // Signed in from the kept token, the link up, the question answered: the
    // game resumes in a black play window with no bar.
    GameDisplayWidget* window = nullptr;
    const bool resumed = vltest::pumpUntil(
        [&] {
            window = UIService::instance()->getGameWindow();
            return window && window->playing() &&
                   manager().localStatus() == GamePlayManager::GAME_STATUS_LOCAL_GAME_STARTED;
        },
        kWaitMs);
    ASSERT_TRUE(resumed) << "no resumed game; questions: " << joined(m_user->titles)
                         << "; the host read:" << joined(events(0, "recv"));
    // The first play of the profile shows its control tips as well.
    EXPECT_EQ(m_user->titles, (std::vector<std::string>{"游戏进行中", "操控提示"}));
    EXPECT_EQ(manager().currentGameId(), kGameId);
    EXPECT_EQ(manager().roomId(), m_room);
    EXPECT_TRUE(manager().skipProgress());
    ASSERT_TRUE(vltest::pumpUntil(
        [&] {
            for (const std::string& e : events(0, "join"))
                if (e.find(" token=ok") != std::string::npos) return true;
            return false;
        },
        kWaitMs))
        << "the client's media link never reached the host";
    EXPECT_TRUE(window->awaitingFirstFrame());
    EXPECT_TRUE(manager().awaitingFirstPicture());
    ASSERT_NE(window->progressWidget(), nullptr);
    EXPECT_FALSE(window->progressWidget()->isVisible()) << "a resumed game shows no bar";
    const uint32_t playId = static_cast<uint32_t>(window->winId());
    EXPECT_TRUE(isViewable(playId));

    // 42 s after AV ready nothing has happened; past 45 s, the toast, and the
    // window goes. The real time the road took does not count on top.
    MovedStartClock::passToShortOfTheLimit("nothing watches the resumed game's first picture");
    if (HasFatalFailure()) return;
    EXPECT_TRUE(manager().hasPlayWindow());
    EXPECT_FALSE(log.contains("] hard timeout clear stale local session"));
    const size_t beforeTimeout = m_child->eventCount();
    MovedStartClock::jump(6s);
    expectTheStartTimedOut(
        playId, [&] { return eventsHolding(beforeTimeout, "StopGameReq"); }, log,
        "] hard timeout clear stale local session, status=7, room_id=" + m_room);
    EXPECT_EQ(manager().currentGameId(), 0);
    EXPECT_TRUE(manager().roomId().empty());
    EXPECT_FALSE(manager().skipProgress());
}

}  // namespace
}  // namespace e2etest

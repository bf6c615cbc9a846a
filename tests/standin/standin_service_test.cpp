// The stand-in service as the program scripts/run and the end-to-end tests
// start: the settings it prints, its API over HTTPS trusted only through the
// printed authority, a clean end on SIGTERM, its answer to the update check,
// the tokens and installs it keeps across runs in its data folder, and its control channel: the
// commands, the events a scripted client's requests raise, a proxy killed
// under the client and the media host restarted and joined again.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <json/json.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "cloudgame_client.pb.h"
#include "cmd.pb.h"
#include "input_control.pb.h"
#include "media.pb.h"
#include "network/HttpClient.h"
#include "rudp/rudp.h"
#include "signal/frame_codec.h"
#include "standin/game_service.h"
#include "standin/service_control.h"
#include "standin/signal_peer.h"
#include "support/scripted_signal_client.h"
#include "support/standin_child.h"
#include "support/subprocess.h"
#include "support/temp_data_dir.h"

using namespace std::chrono_literals;

namespace {

// "key=value" lines of the program's standard output.
std::map<std::string, std::string> settingsOf(const std::string& out) {
    std::map<std::string, std::string> settings;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        const size_t eq = line.find('=');
        if (eq != std::string::npos && line.find(' ') == std::string::npos)
            settings[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return settings;
}

TEST(StandinServiceProgram, PrintsItsSettingsServesHttpsAndEndsOnSigterm) {
    // The media port is only printed here (no room starts a host).
    const int mediaPort = standin::freeUdpPort();
    vltest::ChildProcess child(vltest::binDir() + "/standin_service",
                               vltest::withArgs({"--port=0", "--media-port=" + std::to_string(mediaPort)}));
    ASSERT_TRUE(child.waitForStdout("standin_service: ready", 30s)) << child.stdoutSoFar() << child.stderrSoFar();
    auto settings = settingsOf(child.stdoutSoFar());
    const std::string api = settings["api_base_url"];
    ASSERT_GT(api.size(), 23u) << api;
    EXPECT_EQ(api.rfind("https://127.0.0.1:", 0), 0u) << api;
    EXPECT_GT(std::atoi(api.c_str() + 18), 0) << api;
    EXPECT_EQ(api.substr(api.size() - 5), "/api/") << api;
    EXPECT_EQ(settings["media_server"], "127.0.0.1:" + std::to_string(mediaPort));
    ASSERT_TRUE(vltest::fileExists(settings["ca_bundle_path"])) << settings["ca_bundle_path"];

    const std::string url = settings["api_base_url"] + "configs/proxy_list";
    {
        // The client's own transfer, trusting the printed authority.
        HttpTransferOptions options;
        options.caBundlePath = settings["ca_bundle_path"];
        CWinHttp http(options);
        std::string body;
        EXPECT_TRUE(http.request(body, url.c_str(), 1, nullptr, nullptr));
        EXPECT_EQ(http.getStatusCode(), 200);
        EXPECT_NE(body.find("127.0.0.1"), std::string::npos) << body;
    }
    {
        // Without it the certificate is refused: the API is really TLS-checked.
        HttpTransferOptions options;
        options.caBundlePath = "/nonexistent-ca.pem";
        options.ladder.attempts = 1;
        CWinHttp http(options);
        std::string body;
        EXPECT_FALSE(http.request(body, url.c_str(), 1, nullptr, nullptr));
    }

    const std::string caPath = settings["ca_bundle_path"];
    child.sendSignal(SIGTERM);
    const auto r = child.wait(30s);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.termSignal, 0);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_FALSE(vltest::fileExists(caPath)) << "the test authority's folder is removed at the end";
}

// One HTTPS exchange with a service trusting its printed authority: the
// status (0 when the transfer failed) and the body.
std::pair<int, std::string> apiExchange(const std::map<std::string, std::string>& settings, const std::string& path,
                                        const std::string& headers = {}, const std::string& postBody = {}) {
    HttpTransferOptions options;
    options.caBundlePath = settings.at("ca_bundle_path");
    options.ladder.attempts = 1;
    CWinHttp http(options);
    std::string body;
    const std::string url = settings.at("api_base_url") + path;
    http.request(body, url.c_str(), postBody.empty() ? 1 : 0, postBody.empty() ? nullptr : postBody.c_str(),
                 headers.empty() ? nullptr : headers.c_str());
    return {http.getStatusCode(), body};
}

// The update check hears that the build it names is the newest: a success
// (code 0, empty message) naming that build, not a 404.
TEST(StandinServiceProgram, TheUpdateCheckHearsItsBuildIsTheNewest) {
    vltest::ChildProcess child(vltest::binDir() + "/standin_service",
                               vltest::withArgs({"--port=0", "--media-port=0", "--media-host=none"}));
    ASSERT_TRUE(child.waitForStdout("standin_service: ready", 30s)) << child.stdoutSoFar() << child.stderrSoFar();
    const auto settings = settingsOf(child.stdoutSoFar());
    for (const char* build : {"242", "1"}) {
        SCOPED_TRACE(build);
        const auto [status, body] = apiExchange(settings, std::string("configs/query_pc_last_version/") + build);
        EXPECT_EQ(status, 200) << body;
        Json::Value root;
        ASSERT_TRUE(Json::Reader().parse(body, root)) << body;
        EXPECT_EQ(root["errcode"].asInt(), 0) << body;
        EXPECT_EQ(root["errmsg"].asString(), "") << body;
        EXPECT_EQ(root["version_info"]["int_version"].asString(), build) << body;
        EXPECT_FALSE(root["version_info"]["last_version"].asBool()) << body;
    }
}

// With a data folder the tokens it issued hold in its next run, so a client
// signed in under one scripts/run is still signed in under the next; a
// sign-out holds as well, and so do the games the user installed. The folder
// keeps no token as it was issued, and a token or install file it cannot
// read or a folder it cannot write in stops the start with a reason, the
// file kept.
TEST(StandinServiceProgram, KeepsIssuedTokensAndInstallsAcrossRunsInItsDataFolder) {
    vltest::TempDir data;
    const std::string folder = data.path() + "/standin";
    auto run = [&](const std::function<void(const std::map<std::string, std::string>&)>& body) {
        vltest::ChildProcess child(vltest::binDir() + "/standin_service",
                                   vltest::withArgs({"--port=0", "--media-port=0", "--media-host=none",
                                                     "--data-dir=" + folder}));
        ASSERT_TRUE(child.waitForStdout("standin_service: ready", 30s)) << child.stdoutSoFar() << child.stderrSoFar();
        body(settingsOf(child.stdoutSoFar()));
        child.sendSignal(SIGTERM);
        EXPECT_EQ(child.wait(30s).exitCode, 0);
    };
    auto vipStatus = [](const std::map<std::string, std::string>& settings, const std::string& token) {
        return apiExchange(settings, "user_info/is_vip/10001", "X-Auth-Token: " + token + "\r\n").first;
    };
    auto listedGames = [](const std::map<std::string, std::string>& settings, const std::string& token) {
        return apiExchange(settings, "games/my_game_ids", "X-Auth-Token: " + token + "\r\n").second;
    };
    const std::string withTheInstall = R"("data":[{"gid":101},{"gid":102},{"gid":103}])";
    std::string token;
    run([&](const std::map<std::string, std::string>& settings) {
        const auto [status, body] =
            apiExchange(settings, "auth/login_password", {}, R"({"mobile_phone":"13800000000","password":"demo-password"})");
        ASSERT_EQ(status, 200) << body;
        Json::Value root;
        ASSERT_TRUE(Json::Reader().parse(body, root)) << body;
        token = root["token"].asString();
        ASSERT_FALSE(token.empty()) << body;
        EXPECT_EQ(vipStatus(settings, token), 200);
        EXPECT_EQ(apiExchange(settings, "games/install_game/102", "X-Auth-Token: " + token + "\r\n").first, 200);
    });
    const std::string file = vltest::readFile(folder + "/tokens.json");
    EXPECT_NE(file.find("10001"), std::string::npos) << file;
    EXPECT_EQ(file.find(token), std::string::npos) << "the token itself is not kept: " << file;
    struct stat info {};
    ASSERT_EQ(::stat((folder + "/tokens.json").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    if (::stat((folder + "/installs.json").c_str(), &info) == 0)
        EXPECT_EQ(info.st_mode & 0777, 0600u);
    else
        ADD_FAILURE() << "no installs.json in the data folder";

    run([&](const std::map<std::string, std::string>& settings) {
        EXPECT_EQ(vipStatus(settings, token), 200) << "signed in under the earlier run";
        const std::string listed = listedGames(settings, token);
        EXPECT_NE(listed.find(withTheInstall), std::string::npos) << "installed under the earlier run: " << listed;
        EXPECT_EQ(vipStatus(settings, token + "x"), 401);
        EXPECT_EQ(apiExchange(settings, "auth/logout", "X-Auth-Token: " + token + "\r\n", "{}").first, 200);
    });
    run([&](const std::map<std::string, std::string>& settings) {
        EXPECT_EQ(vipStatus(settings, token), 401) << "the sign-out held";
    });

    vltest::writeFile(folder + "/tokens.json", "{\"tokens\":");
    const auto broken = vltest::runProcess(
        vltest::binDir() + "/standin_service",
        vltest::withArgs({"--port=0", "--media-port=0", "--media-host=none", "--data-dir=" + folder}));
    EXPECT_EQ(broken.exitCode, 1) << broken.err;
    EXPECT_NE(broken.err.find("is not a token file"), std::string::npos) << broken.err;
    EXPECT_EQ(vltest::readFile(folder + "/tokens.json"), "{\"tokens\":");
    vltest::writeFile(folder + "/tokens.json", "{\"tokens\":[]}");
    vltest::writeFile(folder + "/installs.json", "[102]");
    const auto brokenInstalls = vltest::runProcess(
        vltest::binDir() + "/standin_service",
        vltest::withArgs({"--port=0", "--media-port=0", "--media-host=none", "--data-dir=" + folder}));
    EXPECT_EQ(brokenInstalls.exitCode, 1) << brokenInstalls.err;
    EXPECT_NE(brokenInstalls.err.find("is not an install file"), std::string::npos) << brokenInstalls.err;
    EXPECT_EQ(vltest::readFile(folder + "/installs.json"), "[102]");

    // A folder it cannot write in stops the start as well, rather than lose
    // the run's sign-ins at the next start. Nobody, root included, creates a
    // file in /proc.
    const auto unwritable = vltest::runProcess(
        vltest::binDir() + "/standin_service",
        vltest::withArgs({"--port=0", "--media-port=0", "--media-host=none", "--data-dir=/proc"}));
    EXPECT_EQ(unwritable.exitCode, 1) << unwritable.err;
    EXPECT_NE(unwritable.err.find("cannot keep tokens in /proc: cannot create /proc/tokens.json.new"),
              std::string::npos)
        << unwritable.err;
}

namespace pb = com::velarodn::proto;
using vltest::ScriptedClient;
using vltest::proxyPorts;
constexpr int64_t kDemoUid = 10001;

std::function<bool(const std::string&)> startsWith(const std::string& prefix) {
    return [prefix](const std::string& e) { return e.compare(0, prefix.size(), prefix) == 0; };
}

// A field's value in an event line ("... key=value ..."), empty when absent.
std::string field(const std::string& event, const std::string& key) {
    const size_t at = event.find(" " + key + "=");
    if (at == std::string::npos) return {};
    const size_t from = at + key.size() + 2;
    return event.substr(from, event.find(' ', from) - from);
}

TEST(StandinControl, EachCommandAnswersOkOrErrorWithItsReason) {
    vltest::StandinChild service;
    ASSERT_TRUE(service.start()) << service.output();
    EXPECT_EQ(service.setting("media_server").rfind("127.0.0.1:", 0), 0u) << service.setting("media_server");
    EXPECT_GT(std::atoi(service.setting("media_server").c_str() + 10), 0) << "--media-port=0 prints the real port";
    struct Case {
        const char* line;
        bool ok;
    };
    // Before any client: nothing to push to, kill or restart.
    const Case cases[] = {
        {"queue 2 50", true},
        {"queue 0 50", true},
        {"queue two 50", false},
        {"queue 2", false},
        {"fault 623107 delay 100", true},
        {"fault 623107 never", true},
        {"fault 623115 droplink", true},
        {"fault 623107 none", true},
        {"fault clear", true},
        {"fault 623107 sometimes", false},
        {"fault 623107 delay", false},
        {"fault 623115 never 1", true},
        {"fault 623115 delay 100 2", true},
        {"fault 623115 never 0", false},
        {"fault 623115 never 1 2", false},
        {"fault x never", false},
        {"hold 10001 7 on", true},
        {"hold 10001 7 off", true},
        {"hold 10001 7 maybe", false},
        {"push occupied", false},
        {"push stopped", false},
        {"push exception 3", false},
        {"push rumble 1 200 100", false},
        {"push cursor hidden", false},
        {"push cursor blue", false},
        {"kill-proxy 0 fin", false},
        {"kill-proxy 2 fin", false},
        {"kill-proxy 1 slowly", false},
        {"media-host restart", false},
        {"media-host kill", false},
        {"media-host pause", false},
        {"media-host start-codec h265", true},
        {"media-host start-codec h264", true},
        {"media-host start-codec vp9", false},
        {"media-host start-codec", false},
        {"media-host pictures off", true},
        {"media-host pictures on", true},
        {"media-host pictures", false},
        {"media-host pictures dim", false},
        {"soak 60000 42", true},
        {"soak stop", true},
        {"soak 5", false},
        {"soak fast", false},
        {"dance", false},
    };
    for (const Case& c : cases) {
        const std::string answer = service.command(c.line);
        const std::string expected = (c.ok ? "ok " : "error ") + std::string(c.line);
        EXPECT_EQ(answer.rfind(expected, 0), 0u) << c.line << " -> " << answer;
        if (!c.ok) {
            EXPECT_NE(answer.find(": "), std::string::npos) << "a reason follows: " << answer;
        }
    }
    EXPECT_TRUE(service.waitEvent(startsWith("soak seed=42 period=60000"), 10s)) << "the seed is printed";

    // API requests are events too, by path alone (a query may carry a credential).
    HttpTransferOptions options;
    options.caBundlePath = service.setting("ca_bundle_path");
    CWinHttp http(options);
    std::string body;
    const std::string url = service.setting("api_base_url") + "configs/proxy_list?token=q-secret";
    EXPECT_TRUE(http.request(body, url.c_str(), 1, nullptr, nullptr));
    std::string seen;
    EXPECT_TRUE(service.waitEvent(startsWith("http GET /api/configs/proxy_list"), 10s, &seen));
    EXPECT_EQ(seen.find("q-secret"), std::string::npos) << seen;
}

// The demo user starts game 7 (with `password` as the store password when
// given); the service's answer in *started. False when no answer came.
bool startGame(ScriptedClient& client, com::velarodn::proto::StartGameRes* started,
               const std::string& password = {}) {
    namespace pb = com::velarodn::proto;
    pb::StartGameReq start;
    start.set_cmdid(pb::PROTOCOL_START_GAME_REQ);
    start.set_uid(kDemoUid);
    start.set_game_id(7);
    if (!password.empty()) start.set_password(password);
    std::string body;
    return client.routed(pb::PROTOCOL_START_GAME_REQ, start) &&
           client.waitFrame(pb::PROTOCOL_START_GAME_RES, &body) && started->ParseFromString(body);
}

// A joining media link, as the client's transport joins the room's host.
class MediaJoin {
public:
    MediaJoin(const std::string& server, const std::string& uid, const std::string& channel,
              const std::string& token) {
        RudpGroupInfo group;
        group.groupId = 100;
        group.uidText = uid;
        group.groupChannel = channel;
        group.serverText = server;
        m_link = RudpManager::instance().createRudp(true, 0, &MediaJoin::onEvent, RUDP_MODE_RELIABLE, this, group);
        if (m_link) RudpManager::instance().joinChannel(100, uid, channel, RUDP_MODE_RELIABLE, token, 0);
    }
    ~MediaJoin() {
        if (m_link) RudpManager::instance().destroyRudp(m_link);
    }
    bool created() const { return m_link != nullptr; }
    // The control message a receiver's transfer manager sends for a key
    // frame: the 32-bit little-endian sub-type 7.
    bool sendKeyFrameRequest() {
        static const char kRequest[] = {7, 0, 0, 0};
        return m_link && m_link->send(kRequest, 4) == 4;
    }

private:
    static int onEvent(rudp_cb_type, const char*, int, void*) { return 0; }
    RudpProxy* m_link = nullptr;
};

TEST(StandinControl, ScriptedClientRaisesEventsAndSurvivesProxyKillAndHostRestart) {
    vltest::StandinChild service;
    ASSERT_TRUE(service.start()) << service.output();
    const auto [port0, port1] = proxyPorts(service.output());
    ASSERT_GT(port0, 0) << service.output();
    ASSERT_GT(port1, 0) << service.output();
    const std::string loginToken = "login-token-5ec7e7";
    const std::string storePassword = "store-pass-9d1";

    ScriptedClient client(port0);
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.login(kDemoUid, loginToken));
    EXPECT_TRUE(service.waitEvent(startsWith("login uid=10001 proxy=0"), 15s));
    ASSERT_TRUE(client.waitFrame(pb::LOGIN_RES, nullptr));

    // Requests raise their "recv" lines; host input its decoded fields.
    pb::QueryUserGameStatusReq status;
    status.set_cmdid(pb::PROTOCOL_QUERY_GAME_STATUS_REQ);
    status.set_uid(kDemoUid);
    ASSERT_TRUE(client.routed(pb::PROTOCOL_QUERY_GAME_STATUS_REQ, status));
    EXPECT_TRUE(service.waitEvent(startsWith("recv 623115 QueryUserGameStatusReq proxy=0"), 15s));
    ASSERT_TRUE(client.waitFrame(pb::PROTOCOL_QUERY_GAME_STATUS_RES, nullptr));
    // A fault with a count meets that many requests: the first query is held
    // a minute, the next one is answered at once.
    EXPECT_EQ(service.command("fault 623115 delay 60000 1"), "ok fault 623115 delay 60000 1");
    ASSERT_TRUE(client.routed(pb::PROTOCOL_QUERY_GAME_STATUS_REQ, status));
    ASSERT_TRUE(client.routed(pb::PROTOCOL_QUERY_GAME_STATUS_REQ, status));
    EXPECT_TRUE(client.waitFrame(pb::PROTOCOL_QUERY_GAME_STATUS_RES, nullptr)) << "the second query is answered";
    pb::KeyEvent key;
    key.set_cmdid(pb::PROTOCOL_KEYBOARD_EVENT);
    key.set_usb_keycode(0x57);
    key.set_pressed(true);
    ASSERT_TRUE(client.routed(pb::PROTOCOL_KEYBOARD_EVENT, key));
    EXPECT_TRUE(service.waitEvent(startsWith("KeyEvent key=87 down=1"), 15s));
    pb::MouseEvent relative;
    relative.set_cmdid(pb::PROTOCOL_MOUSE_EVENT);
    relative.set_delta_x(-12);
    relative.set_delta_y(5);
    ASSERT_TRUE(client.routed(pb::PROTOCOL_MOUSE_EVENT, relative));
    std::string mouse;
    EXPECT_TRUE(service.waitEvent(startsWith("MouseEvent"), 15s, &mouse));
    EXPECT_EQ(field(mouse, "delta_x"), "-12") << mouse;
    EXPECT_EQ(field(mouse, "delta_y"), "5") << mouse;
    EXPECT_EQ(field(mouse, "x"), "") << "a relative move carries no position: " << mouse;
    // The encoding the client asks of the host, with its fields.
    pb::CloudGameAVCodec codec;
    codec.set_cmdid(pb::PROTOCOL_ENCODE_PARAMS);
    codec.set_video_width(1920);
    codec.set_video_height(1080);
    codec.set_video_fps(60);
    codec.set_video_codec(1);
    ASSERT_TRUE(client.routed(pb::PROTOCOL_ENCODE_PARAMS, codec));
    std::string asked;
    EXPECT_TRUE(service.waitEvent(startsWith("CloudGameAVCodec"), 15s, &asked));
    EXPECT_EQ(field(asked, "video_width"), "1920") << asked;
    EXPECT_EQ(field(asked, "video_height"), "1080") << asked;
    EXPECT_EQ(field(asked, "video_fps"), "60") << asked;
    EXPECT_EQ(field(asked, "video_codec"), "1") << asked;
    pb::TextEvent text;
    text.set_cmdid(pb::PROTOCOL_TEXT_EVENT);
    text.set_text("h\xC3\xA9\nhost: forged");
    ASSERT_TRUE(client.routed(pb::PROTOCOL_TEXT_EVENT, text));
    EXPECT_TRUE(service.waitEvent(startsWith("TextEvent text=h\xC3\xA9\\nhost: forged"), 15s))
        << "the text stays on its one line";
    pb::GamePadEvent pad;
    pad.set_cmdid(pb::PROTOCOL_GAMEPAD_EVENT);
    pad.set_pad_id(3);
    auto* press = pad.add_inputs();
    press->set_btn(pb::GamePadBtn_A);
    press->set_press(1);
    ASSERT_TRUE(client.routed(pb::PROTOCOL_GAMEPAD_EVENT, pad));
    EXPECT_TRUE(service.waitEvent(startsWith("GamePadEvent id=3 inputs=0:1:0:0"), 15s));

    // A start mints the room (reported without its token) and its host.
    pb::StartGameRes started;
    ASSERT_TRUE(startGame(client, &started, storePassword));
    EXPECT_TRUE(service.waitEvent(startsWith("room id=" + started.room_id() + " uid=10001"), 15s));
    std::string hostStarted;
    ASSERT_TRUE(service.waitEvent(startsWith("media-host started"), 15s, &hostStarted)) << service.output();
    const std::string firstPid = field(hostStarted, "pid");

    const std::string server = service.setting("media_server");
    const std::string channelUid = std::to_string(started.channel_uid());
    const std::string joined = "join uid=" + channelUid + " channel=" + started.room_id() + " token=ok";
    {
        MediaJoin join(server, channelUid, started.room_id(), started.channel_token());
        ASSERT_TRUE(join.created());
        EXPECT_TRUE(service.waitEvent(startsWith(joined), 30s)) << service.output();
    }
    {
        MediaJoin wrong(server, channelUid, started.room_id(), "not-the-token");
        ASSERT_TRUE(wrong.created());
        EXPECT_TRUE(service.waitEvent(startsWith("join token=bad reason=bad token proof"), 30s));
    }

    // The host's own pushes reach the client's link.
    EXPECT_EQ(service.command("push rumble 3 200 100"), "ok push rumble 3 200 100");
    std::string body;
    ASSERT_TRUE(client.waitFrame(pb::PROTOCOL_GAMEPAD_VIBRATION_RES, &body));
    pb::GamePadVibrationRes rumble;
    ASSERT_TRUE(rumble.ParseFromString(body));
    EXPECT_EQ(rumble.id(), 3);
    EXPECT_EQ(rumble.leftmotor(), 200);

    // Restarted: a new host for the same room, joinable again.
    size_t since = service.eventCount();
    EXPECT_EQ(service.command("media-host restart"), "ok media-host restart");
    EXPECT_TRUE(service.waitEventSince(since, startsWith("media-host ended pid=" + firstPid), 15s));
    std::string restarted;
    ASSERT_TRUE(service.waitEventSince(since, startsWith("media-host started"), 15s, &restarted));
    EXPECT_NE(field(restarted, "pid"), firstPid);
    EXPECT_EQ(field(restarted, "room"), started.room_id());
    since = service.eventCount();
    {
        MediaJoin again(server, channelUid, started.room_id(), started.channel_token());
        EXPECT_TRUE(service.waitEventSince(since, startsWith(joined), 30s)) << service.output();
    }
    EXPECT_EQ(service.command("media-host kill"), "ok media-host kill");
    EXPECT_EQ(service.command("media-host kill").rfind("error media-host kill: ", 0), 0u);

    // The proxy dies under the client: the link ends, once.
    EXPECT_EQ(service.command("kill-proxy 0 rst"), "ok kill-proxy 0 rst");
    EXPECT_TRUE(client.waitClosed());
    EXPECT_TRUE(service.waitEvent(startsWith("proxy killed index=0"), 15s));
    EXPECT_EQ(service.command("kill-proxy 0 rst").rfind("error kill-proxy 0 rst: no client link", 0), 0u);
    // The other proxy knows the same user: a new login there is a new link to kill.
    ScriptedClient again(port1);
    ASSERT_TRUE(again.login(kDemoUid, loginToken));
    ASSERT_TRUE(again.waitFrame(pb::LOGIN_RES, nullptr));
    EXPECT_EQ(service.command("kill-proxy 1 fin"), "ok kill-proxy 1 fin");
    EXPECT_TRUE(again.waitClosed());

    // Two hosts came and went, each joined: without --verbose their report
    // lines stay off the service's terminal (the joins came as events), and
    // so does the note of each room's host pid.
    EXPECT_EQ(service.output().find("HOST "), std::string::npos) << service.output();
    EXPECT_EQ(service.output().find("plays on media host"), std::string::npos) << service.output();

    for (const std::string& e : service.events()) {
        EXPECT_EQ(e.find(loginToken), std::string::npos) << e;
        EXPECT_EQ(e.find(started.channel_token()), std::string::npos) << e;
        EXPECT_EQ(e.find(storePassword), std::string::npos) << e;
    }
}

// The queue answer comes before the queue's events even when the room
// starter takes a while (the previous room's host is slow to end): a client
// that read an event first would show the wrong queue position.
TEST(StandinGameService, QueueAnswerPrecedesItsEventsBehindASlowRoomStarter) {
    standin::SignalPeer proxy;
    ASSERT_TRUE(proxy.start());
    standin::GameService games(proxy);
    games.setRoomStarter([](const standin::GameService::Room&) { std::this_thread::sleep_for(300ms); });
    games.setQueuePlan({2, 10ms});
    ScriptedClient client(proxy.port());
    ASSERT_TRUE(client.login(kDemoUid, "t"));
    pb::QueueGameReq queue;
    queue.set_cmdid(pb::PROTOCOL_QUEUE_GAME_REQ);
    queue.set_uid(kDemoUid);
    queue.set_game_id(7);
    ASSERT_TRUE(client.routed(pb::PROTOCOL_QUEUE_GAME_REQ, queue));
    std::vector<uint32_t> order;
    ASSERT_TRUE(client.waitFrames({pb::PROTOCOL_QUEUE_GAME_RES, pb::PROTOCOL_QUEUE_GAME_EVENT}, 3, &order));
    EXPECT_EQ(order, (std::vector<uint32_t>{pb::PROTOCOL_QUEUE_GAME_RES, pb::PROTOCOL_QUEUE_GAME_EVENT,
                                            pb::PROTOCOL_QUEUE_GAME_EVENT}));
    proxy.stop();
}

// A status query in the queue answers the place of the last queue event
// sent, counting down as the events do, and the ready machine in the queue's
// room once the last event is out: a client that asks again (after a
// reconnect) never sees its place go back.
TEST(StandinGameService, StatusInTheQueueCountsDownWithItsEvents) {
    standin::SignalPeer proxy;
    ASSERT_TRUE(proxy.start());
    standin::GameService games(proxy);
    games.setQueuePlan({3, 100ms});
    ScriptedClient client(proxy.port());
    ASSERT_TRUE(client.login(kDemoUid, "t"));
    pb::QueueGameReq queue;
    queue.set_cmdid(pb::PROTOCOL_QUEUE_GAME_REQ);
    queue.set_uid(kDemoUid);
    queue.set_game_id(7);
    pb::QueryUserGameStatusReq query;
    query.set_cmdid(pb::PROTOCOL_QUERY_GAME_STATUS_REQ);
    query.set_uid(kDemoUid);
    ASSERT_TRUE(client.routed(pb::PROTOCOL_QUEUE_GAME_REQ, queue));

    int lastPlace = -1;  // of the last queue answer or event read
    std::string room;
    const std::vector<uint32_t> ids{pb::PROTOCOL_QUEUE_GAME_EVENT, pb::PROTOCOL_QUERY_GAME_STATUS_RES};
    // Reads on to the status answer; queue events on the way move lastPlace.
    const auto status = [&](pb::QueryUserGameStatusRes* res) {
        uint32_t id = 0;
        std::string body;
        while (client.nextFrame(ids, &id, &body)) {
            if (id == pb::PROTOCOL_QUERY_GAME_STATUS_RES) return res->ParseFromString(body);
            pb::QueueGameEvent event;
            if (!event.ParseFromString(body)) return false;
            lastPlace = event.queuing_index();
            room = event.room_id();
        }
        return false;
    };
    uint32_t id = 0;
    std::string body;
    ASSERT_TRUE(client.nextFrame({pb::PROTOCOL_QUEUE_GAME_RES}, &id, &body));
    pb::QueueGameRes answered;
    ASSERT_TRUE(answered.ParseFromString(body));
    lastPlace = answered.queuing_index();
    EXPECT_EQ(lastPlace, 3);
    // A query after each event read: never a place behind the one read last.
    for (int asked = 0; asked < 50 && lastPlace != 0; ++asked) {
        ASSERT_TRUE(client.nextFrame({pb::PROTOCOL_QUEUE_GAME_EVENT}, &id, &body));
        pb::QueueGameEvent event;
        ASSERT_TRUE(event.ParseFromString(body));
        lastPlace = event.queuing_index();
        room = event.room_id();
        ASSERT_TRUE(client.routed(pb::PROTOCOL_QUERY_GAME_STATUS_REQ, query));
        pb::QueryUserGameStatusRes res;
        ASSERT_TRUE(status(&res));
        EXPECT_LE(static_cast<int>(res.queuing_index()), lastPlace) << "the place went back";
        if (res.queuing_index() > 0) {
            EXPECT_EQ(res.status(), pb::InQueuing);
        }
    }
    ASSERT_EQ(lastPlace, 0);
    // The last event said the machine is ready: so does the status.
    ASSERT_TRUE(client.routed(pb::PROTOCOL_QUERY_GAME_STATUS_REQ, query));
    pb::QueryUserGameStatusRes ready;
    ASSERT_TRUE(status(&ready));
    EXPECT_EQ(ready.status(), pb::HaveHoldGame);
    EXPECT_EQ(ready.queuing_index(), 0);
    EXPECT_EQ(ready.game_id(), 7);
    EXPECT_EQ(ready.room_id(), room);
    EXPECT_FALSE(room.empty());
    EXPECT_EQ(games.state(kDemoUid), standin::GameService::State::Queued);
    proxy.stop();
}

// A dequeue leaves the queue it names and no other: one for a game the user
// is not queued for gets an error answer and the queue goes on (the status
// still tells the place), one for the queued game leaves it, and one after
// that is refused too. A queue plan holds for one queue: the next queue
// request finds a machine ready at once.
TEST(StandinGameService, DequeueLeavesOnlyTheQueuedGameAndAPlanHoldsForOneQueue) {
    standin::SignalPeer proxy;
    ASSERT_TRUE(proxy.start());
    standin::GameService games(proxy);
    games.setQueuePlan({3, 60s});  // no queue event within the test
    ScriptedClient client(proxy.port());
    ASSERT_TRUE(client.login(kDemoUid, "t"));
    const auto queue = [&](int32_t gameId, pb::QueueGameRes* res) {
        pb::QueueGameReq req;
        req.set_cmdid(pb::PROTOCOL_QUEUE_GAME_REQ);
        req.set_uid(kDemoUid);
        req.set_game_id(gameId);
        std::string body;
        return client.routed(pb::PROTOCOL_QUEUE_GAME_REQ, req) &&
               client.waitFrame(pb::PROTOCOL_QUEUE_GAME_RES, &body) && res->ParseFromString(body);
    };
    const auto dequeue = [&](int32_t gameId) {
        pb::DequeueReq req;
        req.set_cmdid(pb::PROTOCOL_DEQUEUE_GAME_REQ);
        req.set_uid(kDemoUid);
        req.set_game_id(gameId);
        std::string body;
        pb::DequeueRes res;
        if (!client.routed(pb::PROTOCOL_DEQUEUE_GAME_REQ, req) ||
            !client.waitFrame(pb::PROTOCOL_DEQUEUE_GAME_RES, &body) || !res.ParseFromString(body)) {
            ADD_FAILURE() << "no dequeue answer for game " << gameId;
            return -1;
        }
        EXPECT_EQ(res.game_id(), gameId);
        return static_cast<int>(res.errcode());
    };
    pb::QueueGameRes queued;
    ASSERT_TRUE(queue(7, &queued));
    EXPECT_EQ(queued.status(), pb::InQueuing);
    EXPECT_EQ(queued.queuing_index(), 3);

    EXPECT_EQ(dequeue(9), standin::GameService::kDequeueRefused);
    EXPECT_STREQ(standin::GameService::stateName(games.state(kDemoUid)), "queued");
    pb::QueryUserGameStatusReq query;
    query.set_cmdid(pb::PROTOCOL_QUERY_GAME_STATUS_REQ);
    query.set_uid(kDemoUid);
    ASSERT_TRUE(client.routed(pb::PROTOCOL_QUERY_GAME_STATUS_REQ, query));
    std::string body;
    ASSERT_TRUE(client.waitFrame(pb::PROTOCOL_QUERY_GAME_STATUS_RES, &body));
    pb::QueryUserGameStatusRes status;
    ASSERT_TRUE(status.ParseFromString(body));
    EXPECT_EQ(status.status(), pb::InQueuing);
    EXPECT_EQ(status.game_id(), 7);
    EXPECT_EQ(status.queuing_index(), 3);

    EXPECT_EQ(dequeue(7), 0);
    EXPECT_STREQ(standin::GameService::stateName(games.state(kDemoUid)), "idle");
    EXPECT_EQ(dequeue(7), standin::GameService::kDequeueRefused) << "no queue is left to leave";

    ASSERT_TRUE(queue(7, &queued));
    EXPECT_EQ(queued.status(), pb::HaveHoldGame) << "the plan held for the earlier queue only";
    EXPECT_EQ(queued.queuing_index(), 0);
    EXPECT_STREQ(standin::GameService::stateName(games.state(kDemoUid)), "in room");
    proxy.stop();
}

// The stream parameters as the client sends them: only the codec matters here.
pb::CloudGameAVCodec streamParameters(std::optional<int32_t> videoCodec) {
    pb::CloudGameAVCodec msg;
    msg.set_cmdid(pb::PROTOCOL_ENCODE_PARAMS);
    msg.set_video_width(1280);
    msg.set_video_height(720);
    msg.set_video_fps(60);
    if (videoCodec) msg.set_video_codec(*videoCodec);
    return msg;
}

pb::CloudGameAVCodec keyFrameRequest() {
    pb::CloudGameAVCodec msg;
    msg.set_cmdid(pb::PROTOCOL_FORCE_I_FRAME);
    return msg;
}

// The client's key-frame request and codec choice go on to the host of the
// room its user plays in, one host command each; a codec no host streams,
// parameters without a codec and a user without a room forward nothing.
TEST(StandinGameService, ForwardsKeyFrameRequestsAndCodecChoicesToTheRoomsHost) {
    standin::SignalPeer proxy;
    ASSERT_TRUE(proxy.start());
    standin::GameService games(proxy);
    std::mutex mutex;
    std::vector<std::string> forwarded;  // "<room id> <command>"
    games.setHostForwarder([&](const standin::GameService::Room& room, const std::string& command) {
        std::lock_guard<std::mutex> lock(mutex);
        forwarded.push_back(room.roomId + " " + command);
    });
    const auto take = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return std::exchange(forwarded, {});
    };
    ScriptedClient client(proxy.port());
    ASSERT_TRUE(client.login(kDemoUid, "t"));
    ASSERT_TRUE(client.waitFrame(pb::LOGIN_RES, nullptr));
    pb::QueryUserGameStatusReq status;
    status.set_cmdid(pb::PROTOCOL_QUERY_GAME_STATUS_REQ);
    status.set_uid(kDemoUid);
    // A request, then a status query: the link's requests are served in
    // order, so once the query is answered the request has been handled.
    const auto handled = [&](uint32_t id, const pb::CloudGameAVCodec& msg) {
        return client.routed(id, msg) && client.routed(pb::PROTOCOL_QUERY_GAME_STATUS_REQ, status) &&
               client.waitFrame(pb::PROTOCOL_QUERY_GAME_STATUS_RES, nullptr);
    };

    ASSERT_TRUE(handled(pb::PROTOCOL_FORCE_I_FRAME, keyFrameRequest()));
    ASSERT_TRUE(handled(pb::PROTOCOL_ENCODE_PARAMS, streamParameters(28)));
    EXPECT_EQ(take(), std::vector<std::string>{}) << "no room, no host to ask";

    pb::StartGameRes started;
    ASSERT_TRUE(startGame(client, &started));

    struct Case {
        const char* name;
        uint32_t id;
        pb::CloudGameAVCodec message;
        std::vector<std::string> commands;
    };
    const std::string room = started.room_id() + " ";
    const Case cases[] = {
        {"key-frame request", pb::PROTOCOL_FORCE_I_FRAME, keyFrameRequest(), {room + "keyframe"}},
        {"H.264", pb::PROTOCOL_ENCODE_PARAMS, streamParameters(28), {room + "codec h264"}},
        {"HEVC", pb::PROTOCOL_ENCODE_PARAMS, streamParameters(174), {room + "codec h265"}},
        {"H.264 in today's FFmpeg numbering, which the client never sends", pb::PROTOCOL_ENCODE_PARAMS,
         streamParameters(27), {}},
        {"no codec", pb::PROTOCOL_ENCODE_PARAMS, streamParameters(std::nullopt), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(handled(c.id, c.message));
        EXPECT_EQ(take(), c.commands);
    }
    EXPECT_EQ(games.forceKeyFrames(), 2);
    proxy.stop();
}

// Through the service program: the client's requests reach the room's real
// host, which starts its stream on the key-frame request alone (it was told
// to wait ten minutes otherwise) in the codec asked for, not the one it was
// started in; a restarted host starts in that codec; --verbose passes the
// host's report lines through, per-packet ones too.
TEST(StandinControl, ClientKeyFrameAndCodecRequestsReachTheRoomsHost) {
    vltest::StandinChild service;
    vltest::StandinChild::Options options;
    options.extraArgs = {"--media-key-wait-ms=600000", "--verbose"};
    ASSERT_TRUE(service.start(options)) << service.output();
    const uint16_t port0 = proxyPorts(service.output()).first;
    ScriptedClient client(port0);
    ASSERT_TRUE(client.login(kDemoUid, "t"));
    ASSERT_TRUE(client.waitFrame(pb::LOGIN_RES, nullptr));
    EXPECT_EQ(service.command("media-host start-codec h265"), "ok media-host start-codec h265");
    pb::StartGameRes started;
    ASSERT_TRUE(startGame(client, &started));
    std::string hostStarted;
    ASSERT_TRUE(service.waitEvent(startsWith("media-host started"), 15s, &hostStarted)) << service.output();
    EXPECT_EQ(field(hostStarted, "codec"), "h265") << hostStarted;

    // The client's order: the stream parameters, then (once the stream is
    // ready) the join and the key-frame request.
    size_t since = service.eventCount();
    ASSERT_TRUE(client.routed(pb::PROTOCOL_ENCODE_PARAMS, streamParameters(28)));
    EXPECT_TRUE(service.waitEventSince(since, startsWith("media-host command codec h264"), 15s)) << service.output();
    const std::string server = service.setting("media_server");
    const std::string channelUid = std::to_string(started.channel_uid());
    {
        MediaJoin join(server, channelUid, started.room_id(), started.channel_token());
        ASSERT_TRUE(join.created());
        ASSERT_TRUE(service.waitEventSince(since, startsWith("join uid=" + channelUid), 30s)) << service.output();
        ASSERT_TRUE(client.routed(pb::PROTOCOL_FORCE_I_FRAME, keyFrameRequest()));
        EXPECT_TRUE(service.waitEventSince(since, startsWith("media-host command keyframe"), 15s)) << service.output();
        std::string streamStart;
        ASSERT_TRUE(service.waitEventSince(since, startsWith("media-host start "), 15s, &streamStart))
            << service.output();
        EXPECT_EQ(streamStart, "media-host start request");
        std::string codec;
        EXPECT_TRUE(service.waitEventSince(since, startsWith("media-host codec "), 15s, &codec));
        EXPECT_EQ(codec, "media-host codec h264 0") << "the first frame is already H.264";
        // The join's link reports to the host: with --verbose its lines
        // come through the service's standard error.
        ASSERT_TRUE(join.sendKeyFrameRequest());
        const auto end = std::chrono::steady_clock::now() + 15s;
        while (service.output().find("HOST DATA 7") == std::string::npos && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(20ms);
        EXPECT_NE(service.output().find("HOST DATA 7"), std::string::npos) << service.output();
        EXPECT_NE(service.output().find("HOST PORT "), std::string::npos) << service.output();
        EXPECT_NE(service.output().find("standin_service: room " + started.room_id() + " plays on media host pid "),
                  std::string::npos)
            << service.output();
    }

    since = service.eventCount();
    EXPECT_EQ(service.command("media-host restart"), "ok media-host restart");
    ASSERT_TRUE(service.waitEventSince(since, startsWith("media-host started"), 15s, &hostStarted));
    EXPECT_EQ(field(hostStarted, "codec"), "h264") << "the room's client asked for H.264: " << hostStarted;
}

// What the service's terminal (its standard error, where scripts/run leaves
// it) shows of a room's host, quiet and with --verbose: the host's warnings
// and errors always, a codec it refused among them; its report lines and the
// note of its pid with --verbose only; what became an event (a codec taken)
// never. The host is a script that writes those lines as the real one would.
TEST(StandinControl, TheTerminalShowsTheHostsWarningsAndErrorsAndAllElseOnlyWhenVerbose) {
    struct Row {
        const char* line;  // on the terminal, or not
        bool quiet;
        bool verbose;
    };
    const Row rows[] = {
        {"HOST CODEC h265 refused: its encoder did not open", true, true},
        {"W the host's media library warns", true, true},
        {"HOST IDR 0", false, true},
        {"HOST SENT 12", false, true},
        {"plays on media host pid ", false, true},
        {"HOST CODEC h264 0", false, false},
    };
    vltest::TempDir dir("vlstandinterm");
    const std::string host = dir.file("host");
    // Its report lines, the warning last (it always shows: once it is on the
    // terminal, every line before it has been read); then it waits on its
    // command channel as the real host does.
    vltest::writeFile(host,
                      "#!/bin/sh\n"
                      "printf '%s\\n' 'HOST IDR 0' 'HOST CODEC h264 0' 'HOST SENT 12' "
                      "'HOST CODEC h265 refused: its encoder did not open' \"W the host's media library warns\" >&2\n"
                      "exec cat >/dev/null\n");
    ASSERT_EQ(::chmod(host.c_str(), 0700), 0);
    for (const bool verbose : {false, true}) {
        SCOPED_TRACE(verbose ? "--verbose" : "quiet");
        vltest::StandinChild service;
        vltest::StandinChild::Options options;
        options.extraArgs = {"--media-host=" + host};
        if (verbose) options.extraArgs.push_back("--verbose");
        ASSERT_TRUE(service.start(options)) << service.output();
        ScriptedClient client(proxyPorts(service.output()).first);
        ASSERT_TRUE(client.login(kDemoUid, "t"));
        ASSERT_TRUE(client.waitFrame(pb::LOGIN_RES, nullptr));
        pb::StartGameRes started;
        ASSERT_TRUE(startGame(client, &started));
        ASSERT_TRUE(service.waitEvent(startsWith("media-host started"), 15s)) << service.output();
        // The refusal is an event too, for the tests.
        EXPECT_TRUE(service.waitEvent(startsWith("media-host codec h265 refused: its encoder did not open"), 15s))
            << service.output();
        const auto end = std::chrono::steady_clock::now() + 15s;
        while (service.output().find("media library warns") == std::string::npos &&
               std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(20ms);
        const std::string terminal = service.output();
        for (const Row& row : rows) {
            EXPECT_EQ(terminal.find(row.line) != std::string::npos, verbose ? row.verbose : row.quiet)
                << row.line << "\n-- the terminal:\n"
                << terminal;
        }
    }
}

TEST(StandinControl, SoakKillsTheClientLinkAndRestartsTheHostInTurn) {
    vltest::StandinChild service;
    ASSERT_TRUE(service.start()) << service.output();
    const uint16_t port0 = proxyPorts(service.output()).first;
    ScriptedClient client(port0);
    ASSERT_TRUE(client.login(kDemoUid, "t"));
    ASSERT_TRUE(client.waitFrame(pb::LOGIN_RES, nullptr));
    pb::StartGameRes started;
    ASSERT_TRUE(startGame(client, &started));
    ASSERT_TRUE(service.waitEvent(startsWith("media-host started"), 15s));

    EXPECT_EQ(service.command("soak 200 7"), "ok soak 200 7");
    EXPECT_TRUE(service.waitEvent(startsWith("soak step=0 kill-proxy 0"), 30s));
    EXPECT_TRUE(client.waitClosed());
    EXPECT_TRUE(service.waitEvent(startsWith("soak step=1 media-host restart pid="), 30s));
    // With no client link left the kill step says so and the schedule goes on.
    EXPECT_TRUE(service.waitEvent(startsWith("soak step=2 kill-proxy none"), 30s));
    EXPECT_TRUE(service.waitEvent(startsWith("soak step=3 media-host restart pid="), 30s));
    EXPECT_EQ(service.command("soak stop"), "ok soak stop");
}

}  // namespace

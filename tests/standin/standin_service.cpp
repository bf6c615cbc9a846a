// The stand-in service as a program of its own, for running the client
// against it by hand (scripts/run): the business API on 127.0.0.1 with one
// demo account, and a signalling proxy that "configs/proxy_list" lists,
// until SIGINT or SIGTERM. Behind the proxy the game service keeps each
// user's queue, room and holds; with --media-host each room it mints starts
// that program (the stand-in media host) on --media-port with the room's
// channel and token, which the client's "media_server" setting names
// (127.0.0.1:<media-port>). A new room ends the previous room's host.
//
//   standin_service [--port=18480] [--media-host=PATH --media-port=18490]
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "standin/business_api.h"
#include "standin/catalogue_api.h"
#include "standin/game_service.h"
#include "standin/signal_peer.h"
#include "standin/standin_server.h"

namespace {
volatile sig_atomic_t g_stop = 0;
void onSignal(int) { g_stop = 1; }

// The media host of the room that plays now; the previous one ends first.
class RoomHosts {
public:
    RoomHosts(std::string program, int port) : m_program(std::move(program)), m_port(port) {}
    ~RoomHosts() { stopLocked(); }

    void start(const standin::GameService::Room& room) {
        std::lock_guard<std::mutex> lock(m_mutex);
        stopLocked();
        std::vector<std::string> args = {m_program,
                                         "--port=" + std::to_string(m_port),
                                         "--appid=" + std::to_string(standin::GameService::kChannelAppId),
                                         "--uid=" + std::to_string(room.channelUid),
                                         "--channel=" + room.roomId,
                                         "--token=" + room.token};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&m_pid, m_program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
            std::fprintf(stderr, "standin_service: cannot start %s\n", m_program.c_str());
            m_pid = -1;
            return;
        }
        std::fprintf(stderr, "standin_service: room %s plays on media host pid %d\n", room.roomId.c_str(),
                     static_cast<int>(m_pid));
    }

private:
    void stopLocked() {
        if (m_pid <= 0) return;
        ::kill(m_pid, SIGTERM);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        m_pid = -1;
    }

    std::string m_program;
    int m_port;
    std::mutex m_mutex;
    pid_t m_pid = -1;
};
}  // namespace

int main(int argc, char** argv) {
    int port = 18480;
    std::string mediaHost;
    int mediaPort = 18490;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--port=", 7) == 0) port = std::atoi(argv[i] + 7);
        if (std::strncmp(argv[i], "--media-host=", 13) == 0) mediaHost = argv[i] + 13;
        if (std::strncmp(argv[i], "--media-port=", 13) == 0) mediaPort = std::atoi(argv[i] + 13);
    }

    standin::StandinServer::Options options;
    options.port = port;
    standin::StandinServer server(options);
    if (!server.start()) {
        std::fprintf(stderr, "standin_service: cannot listen on 127.0.0.1:%d: %s\n", port, server.lastError().c_str());
        return 1;
    }
    standin::BusinessApi api(server, "/api/");
    api.install();
    // The catalogue's pictures on an address of their own (the next port),
    // and the catalogue documents pointing at them.
    standin::StandinServer::Options pictureOptions;
    pictureOptions.port = port + 1;
    standin::StandinServer pictures(pictureOptions);
    if (!pictures.start()) {
        std::fprintf(stderr, "standin_service: cannot listen on 127.0.0.1:%d: %s\n", port + 1,
                     pictures.lastError().c_str());
        return 1;
    }
    standin::ImageServer images(pictures);
    images.install();
    standin::CatalogueApi catalogue(server, "/api/", images);
    catalogue.install();
    standin::BusinessApi::User demo;
    demo.uid = 10001;
    demo.phone = "13800000000";
    demo.smsCode = "123456";
    demo.password = "demo-password";
    api.addUser(demo);
    // Saves kept and none uploading: a start from the detail page goes ahead.
    api.setSaveStates({{false, true}});

    // The proxy the client logs in to; it answers logins and heartbeats and
    // plays the business server and the game machine behind it.
    standin::SignalPeer proxy;
    if (!proxy.start()) {
        std::fprintf(stderr, "standin_service: cannot start the signalling proxy\n");
        server.stop();
        return 1;
    }
    standin::GameService games(proxy);
    games.attachApi(api);
    RoomHosts hosts(mediaHost, mediaPort);
    if (!mediaHost.empty()) games.setRoomStarter([&hosts](const standin::GameService::Room& room) { hosts.start(room); });
    api.setProxyList({{"127.0.0.1", proxy.port()}});

    signal(SIGINT, onSignal);
    signal(SIGTERM, onSignal);
    std::printf("standin_service: business API at http://127.0.0.1:%d/api/ (demo phone %s, SMS code %s, "
                "password %s)\n",
                server.port(), demo.phone.c_str(), demo.smsCode.c_str(), demo.password.c_str());
    std::printf("standin_service: catalogue pictures at http://127.0.0.1:%d/img/\n", pictures.port());
    std::printf("standin_service: signalling proxy at 127.0.0.1:%u\n", static_cast<unsigned>(proxy.port()));
    std::fflush(stdout);
    while (!g_stop) ::pause();
    proxy.stop();
    pictures.stop();
    server.stop();
    return 0;
}

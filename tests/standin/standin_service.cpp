// The stand-in service as a program of its own, for running the client
// against it (scripts/run, the end-to-end tests): the business API over HTTPS
// on 127.0.0.1, signed by a test authority made at start, with one demo
// account, and two signalling proxies that "configs/proxy_list" lists, until
// SIGINT or SIGTERM. Behind both proxies one game service keeps each user's
// queue, room and holds; each room it mints starts the stand-in media host
// (--media-host, by default "media_host" beside this program; "none" for no
// media) on --media-port with the room's channel and token, streaming colour
// bars with a moving marker and a 1 kHz sine. A new room ends the previous
// room's host, and the end of this program ends (and reaps) the last one.
// The client's key-frame requests and codec choice, which it sends over
// signalling to the remote machine, go on to the room's host: it starts its
// stream on the first key-frame request and streams the codec asked for.
// The host's warnings and errors reach standard error, a codec it refused
// among them; --verbose passes its report lines ("HOST PORT/EVENT/IDR/SENT
// ...", per packet too), its media library's INFO lines and the pid of each
// room's host through as well (its joins and what it did with the client's
// requests are events on standard output either way);
// --media-key-wait-ms=M sets how long a host waits for that first request
// (its own default: 3 s).
//
// The update check ("configs/query_pc_last_version/<build>") hears that the
// build it names is the newest. With --data-dir=PATH the tokens it issues
// and the games each user installed are kept in PATH (made when missing)
// across runs, so a client signed in under an earlier run stays signed in
// and its games installed; without it they last one run.
//
// Once everything listens it prints the client's settings on standard
// output, one "key=value" line each, then "standin_service: ready":
//   api_base_url=https://127.0.0.1:<port>/api/
//   ca_bundle_path=<the test authority's PEM>
//   media_server=127.0.0.1:<media-port>
//   demo_uid=<the demo account's uid>
//
// With --control it also takes commands on standard input, one per line,
// each answered by one line "ok <command>" or "error <command>: <reason>",
// and reports what the proxies and the media host see as "host: ..." lines
// (service_control.h):
//   queue <positions> <spacingMs>                 the queue the next start waits through
//                                                 (the starts after it: a machine ready at once)
//   fault <innerCmdId> none|never|droplink|delay <ms> [times], fault clear
//   hold <uid> <gameId> on|off
//   push occupied|stopped|exception <type>        to the demo user
//   push rumble <padId> <left> <right>, push cursor hidden|visible
//   kill-proxy <index> fin|rst                    the client's login link on that proxy
//   media-host kill|restart                       the current room's host
//   media-host start-codec h264|h265              the codec new rooms' hosts start in
//   media-host pictures off|on                    off: this room's host and later ones send
//                                                 no picture (link and sound go on) until on
//   soak <periodMs> [seed], soak stop             in turn a proxy kill and a host restart
//
//   standin_service [--port=18480 (0: any free port)] [--media-host=PATH|none]
//                   [--media-port=18490 (0: a free port)] [--control] [--verbose]
//                   [--media-key-wait-ms=M] [--data-dir=PATH]
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "standin/business_api.h"
#include "standin/catalogue_api.h"
#include "standin/game_service.h"
#include "standin/service_control.h"
#include "standin/signal_peer.h"
#include "standin/standin_server.h"
#include "standin/test_pki.h"
#include "standin/update_api.h"

namespace {
// SIGINT and SIGTERM, blocked in every thread and taken by sigwait: a handler
// could run on any of the servers' threads and leave the main thread asleep.
sigset_t stopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

}  // namespace

int main(int argc, char** argv) {
    int port = 18480;
    // Beside this program, as the build puts both.
    std::string mediaHost = std::string(argv[0]);
    mediaHost = mediaHost.substr(0, mediaHost.find_last_of('/') + 1) + "media_host";
    int mediaPort = 18490;
    bool control = false;
    std::string dataDir;
    standin::RoomHosts::Settings hostSettings;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--control") == 0) control = true;
        if (std::strcmp(argv[i], "--verbose") == 0) hostSettings.verbose = true;
        if (std::strncmp(argv[i], "--media-key-wait-ms=", 20) == 0) hostSettings.keyWaitMs = std::atoi(argv[i] + 20);
        if (std::strncmp(argv[i], "--port=", 7) == 0) port = std::atoi(argv[i] + 7);
        if (std::strncmp(argv[i], "--media-host=", 13) == 0) mediaHost = argv[i] + 13;
        if (std::strncmp(argv[i], "--media-port=", 13) == 0) mediaPort = std::atoi(argv[i] + 13);
        if (std::strncmp(argv[i], "--data-dir=", 11) == 0) dataDir = argv[i] + 11;
    }

    // Before any thread exists, so every thread inherits the block.
    const sigset_t stop = stopSignals();
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    if (mediaHost == "none") mediaHost.clear();
    // Every room's host listens on this one port, so the printed setting
    // holds for each of them.
    if (mediaPort == 0) mediaPort = standin::freeUdpPort();
    if (mediaPort <= 0) {
        std::fprintf(stderr, "standin_service: no free UDP port for the media host\n");
        return 1;
    }
    if (!mediaHost.empty() && ::access(mediaHost.c_str(), X_OK) != 0) {
        std::fprintf(stderr, "standin_service: no media host at %s\n", mediaHost.c_str());
        return 1;
    }

    // The client trusts this authority through its "ca_bundle_path" setting.
    const standin::TestPki& pki = standin::TestPki::shared();
    if (!pki.ok) {
        std::fprintf(stderr, "standin_service: cannot make the test authority: %s\n", pki.error.c_str());
        return 1;
    }
    standin::StandinServer::Options options = standin::StandinServer::Options::httpsWith();
    options.port = port;
    standin::StandinServer server(options);
    if (!server.start()) {
        std::fprintf(stderr, "standin_service: cannot listen on 127.0.0.1:%d: %s\n", port, server.lastError().c_str());
        return 1;
    }
    standin::BusinessApi api(server, "/api/");
    api.install();
    if (!dataDir.empty()) {
        std::error_code made;
        std::filesystem::create_directories(dataDir, made);
        std::string error;
        if (made || !api.keepTokensIn(dataDir + "/tokens.json", &error)) {
            std::fprintf(stderr, "standin_service: cannot keep tokens in %s: %s\n", dataDir.c_str(),
                         made ? made.message().c_str() : error.c_str());
            return 1;
        }
        if (!api.keepInstallsIn(dataDir + "/installs.json", &error)) {
            std::fprintf(stderr, "standin_service: cannot keep installs in %s: %s\n", dataDir.c_str(),
                         error.c_str());
            return 1;
        }
    }
    standin::UpdateApi update(server, "/api/");
    update.answerEveryBuildIsNewest();
    // The catalogue's pictures on an address of their own (the next port),
    // and the catalogue documents pointing at them.
    standin::StandinServer::Options pictureOptions;
    // --port=0 (tests): both on ports the kernel picks, so parallel runs never collide.
    pictureOptions.port = port == 0 ? 0 : port + 1;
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

    // The two proxies "configs/proxy_list" names; they answer logins and
    // heartbeats and play the business server and the game machine behind
    // them, one game service for both, so a client whose proxy goes away
    // finds its room again on the other.
    standin::SignalPeer proxy;
    standin::SignalPeer spareProxy;
    if (!proxy.start() || !spareProxy.start()) {
        std::fprintf(stderr, "standin_service: cannot start the signalling proxies\n");
        server.stop();
        return 1;
    }
    standin::GameService games(proxy);
    games.addPeer(spareProxy);
    games.attachApi(api);
    standin::RoomHosts hosts(mediaHost, mediaPort, hostSettings);
    games.setRoomStarter([&hosts, hasHost = !mediaHost.empty(), control](const standin::GameService::Room& room) {
        // The room, never its token.
        if (control) standin::ServiceOutput::event("room id=" + room.roomId + " uid=" + std::to_string(room.uid));
        if (hasHost) hosts.start(room);
    });
    if (!mediaHost.empty()) {
        games.setHostForwarder([&hosts](const standin::GameService::Room& room, const std::string& command) {
            hosts.command(room.roomId, command);
        });
    }
    std::unique_ptr<standin::ControlChannel> controlChannel;
    if (control) {
        standin::SignalPeer* proxies[] = {&proxy, &spareProxy};
        for (size_t i = 0; i < 2; ++i) {
            proxies[i]->setFrameObserver([i](size_t conn, const standin::SignalPeer::Frame& frame) {
                for (const std::string& e : standin::frameEvents(i, conn, frame)) standin::ServiceOutput::event(e);
            });
        }
        // The path alone: a query could carry a credential.
        server.setRequestObserver([](const standin::RecordedRequest& r) {
            standin::ServiceOutput::event("http " + r.method + " " + r.path);
        });
        standin::ControlTargets targets;
        targets.games = &games;
        targets.proxies = {&proxy, &spareProxy};
        targets.hosts = mediaHost.empty() ? nullptr : &hosts;
        targets.demoUid = demo.uid;
        controlChannel = std::make_unique<standin::ControlChannel>(targets);
        if (!controlChannel->start()) {
            std::fprintf(stderr, "standin_service: cannot read commands\n");
            return 1;
        }
    }
    api.setProxyList({{"127.0.0.1", proxy.port()}, {"127.0.0.1", spareProxy.port()}});

    std::printf("standin_service: business API at https://127.0.0.1:%d/api/ (demo phone %s, SMS code %s, "
                "password %s)\n",
                server.port(), demo.phone.c_str(), demo.smsCode.c_str(), demo.password.c_str());
    std::printf("standin_service: catalogue pictures at http://127.0.0.1:%d/img/\n", pictures.port());
    std::printf("standin_service: signalling proxies at 127.0.0.1:%u and 127.0.0.1:%u\n",
                static_cast<unsigned>(proxy.port()), static_cast<unsigned>(spareProxy.port()));
    std::printf("api_base_url=https://127.0.0.1:%d/api/\n", server.port());
    std::printf("ca_bundle_path=%s\n", pki.caCertPath.c_str());
    if (!mediaHost.empty()) std::printf("media_server=127.0.0.1:%d\n", mediaPort);
    // The demo account's profile: scripts/run points it at this service before
    // the first sign-in switches to it.
    std::printf("demo_uid=%lld\n", static_cast<long long>(demo.uid));
    std::printf("standin_service: ready\n");
    std::fflush(stdout);
    int received = 0;
    sigwait(&stop, &received);
    std::fprintf(stderr, "standin_service: signal %d, stopping\n", received);
    // Commands and the soak end first: they act on everything below.
    controlChannel.reset();
    server.setRequestObserver(nullptr);
    proxy.stop();
    spareProxy.stop();
    pictures.stop();
    server.stop();
    return 0;
}

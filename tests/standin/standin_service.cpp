// The stand-in service as a program of its own, for running the client
// against it by hand (scripts/run): the business API on 127.0.0.1 with one
// demo account, and a signalling proxy that "configs/proxy_list" lists,
// until SIGINT or SIGTERM.
//
//   standin_service [--port=18480]
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "standin/business_api.h"
#include "standin/catalogue_api.h"
#include "standin/signal_peer.h"
#include "standin/standin_server.h"

namespace {
volatile sig_atomic_t g_stop = 0;
void onSignal(int) { g_stop = 1; }
}  // namespace

int main(int argc, char** argv) {
    int port = 18480;
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--port=", 7) == 0) port = std::atoi(argv[i] + 7);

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

    // The proxy the client logs in to; it answers logins and heartbeats and
    // plays the business server and the game machine behind it.
    standin::SignalPeer proxy;
    if (!proxy.start()) {
        std::fprintf(stderr, "standin_service: cannot start the signalling proxy\n");
        server.stop();
        return 1;
    }
    proxy.setServeRequests(true);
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

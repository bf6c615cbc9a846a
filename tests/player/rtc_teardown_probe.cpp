// A process that streams from the stand-in media host through the
// process-wide media session, and ends on SIGTERM through the client's own
// teardown call: the event loop ends, shutdownMediaSession() destroys the
// engine, joins the video worker and closes the audio device, then SDL is
// shut down. Used by rtc_client_test.cpp.
//
//   rtc_teardown_probe <media server host:port> <uid> <channel> <token>
#include <SDL2/SDL.h>

#include <QCoreApplication>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <string>

#include "common/app_config.h"
#include "platform/main_thread_dispatcher.h"
#include "platform/termination_signals.h"
#include "player/rtc_client.h"

int main(int argc, char** argv) {
    if (argc < 5) return 2;
    if (SDL_Init(SDL_INIT_AUDIO) < 0) {
        std::fprintf(stderr, "SDL_Init failed: %s\n", SDL_GetError());
        return 2;
    }
    vlplatform::MainThreadDispatcher::instance().create();
    QCoreApplication app(argc, argv);
    vlplatform::installTerminationHandlers();
    {
        std::ofstream config(getConfigPath(), std::ios::trunc);
        config << "{\"media_server\":\"" << argv[1] << "\"}";
    }

    vlplayer::RTCClient& session = vlplayer::RTCClient::instance();
    std::atomic<int> packets{0};
    std::atomic<bool> announced{false};
    session.setUndecodedVideoHandler([&](std::shared_ptr<vlplayer::RawVideoFrame>, int64_t, int32_t) {
        // Announced from the worker once both media reach their consumers.
        if (++packets > 5 && session.getAudioRenderer()->framesStarted() > 5 && !announced.exchange(true))
            std::fprintf(stderr, "streaming\n");
    });
    session.uid = std::stoull(argv[2]);
    session.channel = argv[3];
    session.token = argv[4];
    session.Init();

    const int code = app.exec();
    const bool openTasksEnded = vlplayer::shutdownMediaSession();
    std::fprintf(stderr, "teardown done, open tasks ended=%d\n", openTasksEnded ? 1 : 0);
    SDL_Quit();
    std::fprintf(stderr, "SDL_Quit done\n");
    return code;
}

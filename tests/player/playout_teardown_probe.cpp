// A process that streams video packets and audio frames through the receive
// path and the audio renderer, held on the heap as the process-wide media
// session holds them, and ends through the same teardown as the client's
// main: SIGTERM ends the event loop, the worker is joined and the audio
// device closed, then SDL is shut down. Used by playout_teardown_test.cpp.
#include <SDL2/SDL.h>

#include <QCoreApplication>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "platform/main_thread_dispatcher.h"
#include "platform/termination_signals.h"
#include "player/AudioFrame.h"
#include "player/SdlAudioRender.h"
#include "player/video_receive_path.h"

// Never destroyed, and reachable for the life of the process, as the media
// session's own pointer is: a destructor at exit would race the threads that
// may still deliver; the teardown below stops them instead. External linkage,
// so the stores are kept and the leak checker sees the objects held.
vlplayer::VideoReceivePath* g_playoutPath = nullptr;
vlplayer::SdlAudioRender* g_playoutAudio = nullptr;

int main(int argc, char** argv) {
    if (SDL_Init(SDL_INIT_AUDIO) < 0) {
        std::fprintf(stderr, "SDL_Init failed: %s\n", SDL_GetError());
        return 2;
    }
    vlplatform::MainThreadDispatcher::instance().create();
    QCoreApplication app(argc, argv);
    vlplatform::installTerminationHandlers();

    g_playoutPath = new vlplayer::VideoReceivePath();
    g_playoutAudio = new vlplayer::SdlAudioRender();
    vlplayer::VideoReceivePath* path = g_playoutPath;
    vlplayer::SdlAudioRender* audio = g_playoutAudio;
    std::atomic<int> handled{0};
    path->setUndecodedVideoHandler(
        [&](std::shared_ptr<vlplayer::RawVideoFrame>, int64_t, int32_t) { ++handled; });
    path->start();

    std::atomic<bool> streaming{true};
    std::thread delivery([&] {
        const std::vector<uint8_t> packet = {0, 0, 0, 1, 0x65, 0x88, 0x84, 0x21};
        const std::vector<uint8_t> pcm(1920, 7);
        bool announced = false;
        while (streaming.load()) {
            vlplayer::VideoPacketRecord r;
            r.data = packet.data();
            r.size = int32_t(packet.size());
            r.codec = 7;
            path->onUndecodedVideo(r);
            audio->play(vlplayer::createPcmFrame(pcm.data(), int32_t(pcm.size()), 0, 48000, 2));
            if (!announced && handled.load() > 0 && audio->framesStarted() > 0) {
                std::fprintf(stderr, "streaming\n");
                announced = true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });

    const int code = app.exec();
    streaming = false;  // the media library stops delivering when its engine is released
    delivery.join();
    path->shutdown();
    audio->uninit(true);
    vlplayer::SdlAudioRender::waitForOpenTasks(std::chrono::seconds(2));
    std::fprintf(stderr, "teardown done\n");
    SDL_Quit();
    std::fprintf(stderr, "SDL_Quit done\n");
    return code;
}

#include "main/session_wiring.h"

#include <SDL.h>
#include <glog/logging.h>

#include "player/IGamePlayerWnd.h"
#include "player/game_play_manager.h"
#include "player/gl_driver_preparation.h"
#include "player/rtc_client.h"
#include "service/IUIService.h"
#include "service/signal-service.h"
#include "signal/message_dispatcher.h"

namespace session_wiring {

void startGameSession(std::shared_ptr<IUIService> ui, std::shared_ptr<IGamePlayerWndFactory> factory) {
    // Made here rather than on the first play: its audio renderer opens the
    // device through SDL, which main has initialised by now.
    LOG(INFO) << "Creating media session...";
    vlplayer::RTCClient::instance();

    LOG(INFO) << "Installing UI service into game session manager...";
    GamePlayManager& manager = GamePlayManager::instance();
    manager.setUIService(std::move(ui));
    // The manager makes its play windows through this factory.
    LOG(INFO) << "Installing the play window factory...";
    manager.setGamePlayerWndFactory(std::move(factory));

    // Exists before any sign-in, so the first LoginEvent finds it subscribed.
    LOG(INFO) << "Creating signalling service...";
    // Every connect, the reconnects during a game among them, picks its proxy
    // list by the session's status: a running game goes to the best list.
    SignalService::instance().setLocalGameStatus([&manager] { return manager.localStatus(); });
    vlsignal::MessageDispatcher::instance();
    LOG(INFO) << "signal service init result is: " << 1;
}

void teardownGameSession(const std::function<void()>& beforeSdlQuit) {
    // The session's four threads send through the signalling link and post to
    // the UI thread: they end before the link and SDL go.
    LOG(INFO) << "Shutting down game session manager...";
    GamePlayManager& manager = GamePlayManager::instance();
    manager.shutdown();
    // The window's renderer lives on SDL's video subsystem and its handlers
    // sit in the media session: it goes while both still exist.
    LOG(INFO) << "Releasing the play window...";
    manager.releasePlayWindow();

    // The media session is never destroyed (the library may deliver until its
    // engine is gone): its engine, video worker and audio device end here,
    // while SDL still runs.
    LOG(INFO) << "Shutting down media session...";
    if (!vlplayer::shutdownMediaSession())
        LOG(WARNING) << "An audio device open was still running at SDL shutdown";

    // Its timers, probes and connections end here, before anything they use goes.
    SignalService::instance().disconnect();
    SignalService::instance().shutdown();
    // The service is never destroyed, while the manager is a function-local
    // static that the exit handlers destroy: the service lets go of it here.
    SignalService::instance().setLocalGameStatus(nullptr);

    // The GL driver's set-up thread, long done unless the session was short.
    vlplayer::GlDriverPreparation::instance().join();

    if (beforeSdlQuit) beforeSdlQuit();

    LOG(INFO) << "Cleaning up SDL resources...";
    SDL_Quit();
    LOG(INFO) << "SDL cleanup completed";
}

}  // namespace session_wiring

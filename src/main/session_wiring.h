// The play session's objects as the client program brings them up and takes
// them down: the media session, the game session manager with its UI service
// and play-window factory, and the signalling singletons. main and the
// end-to-end tests call the same two functions, so a test runs exactly the
// wiring the program runs.
//
// Threads: both functions run on the UI thread. startGameSession runs after
// SDL_Init (the media session opens its audio device through SDL) and after
// the main window is shown; teardownGameSession runs after the event loop
// has ended.
#pragma once

#include <functional>
#include <memory>

class IUIService;
class IGamePlayerWndFactory;

namespace session_wiring {

// Creates the process-wide media session, installs `ui` and `factory` into
// the game session manager and then creates the signalling singletons, the
// signalling service reading the manager's local status at each connect: the
// manager holds both before the signalling link exists, so the first session
// event already finds them. `ui` must not own the service it points to.
void startGameSession(std::shared_ptr<IUIService> ui, std::shared_ptr<IGamePlayerWndFactory> factory);

// Ends the session in the order its users need: the manager's threads stop
// and are joined (they send through the signalling link and post to the UI
// thread), the play window is stopped, closed and released (its renderer
// needs SDL), the media session ends (its engine may still deliver to the
// window's handlers until then), the signalling link is disconnected and shut
// down and stops reading the manager; then `beforeSdlQuit` runs (main's own
// UI teardown) and SDL goes last.
void teardownGameSession(const std::function<void()>& beforeSdlQuit = {});

}  // namespace session_wiring

// What the detail page's start button talks to in the catalogue tests: a
// user signed in at the stand-in business API, and a signalling service on a
// stand-in signalling proxy with a game session manager on it, installed as
// the page's start services.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "player/game_play_manager.h"
#include "service/signal-service.h"
#include "standin/signal_peer.h"

namespace vltest {

// Signs `uid` in: a token the stand-in API accepts, in the data store, the
// user service and the request headers.
void signInAs(int64_t uid);
// Undoes signInAs.
void signOut();

struct DetailStartLink {
    ~DetailStartLink() { stop(); }
    // Starts the proxy, lists it at the stand-in API and brings up the
    // service (logged in for `uid` when `loggedIn`, waiting for it) and the
    // manager. Fails the test (ASSERT) where a step does not come up.
    void start(int64_t uid, bool loggedIn);
    // Tears the manager, the service and the proxy down; the page's start
    // services go back to the process-wide ones.
    void stop();
    // Inner command ids the proxy has received on its last connection.
    size_t sentToPeer(uint32_t innerId) const;

    standin::SignalPeer proxy;
    std::unique_ptr<SignalService> signal;
    std::unique_ptr<GamePlayManager> manager;
};

}  // namespace vltest

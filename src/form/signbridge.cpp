/*
 * Subscribes to login and logout events and re-emits each as a signal without arguments, so
 * receivers have to look up the login state themselves.
 */
#include "form/signbridge.h"

#include "service/event_service.h"
#include "service/events.h"

SignBridge* SignBridge::instance() {
    // Never destroyed: the bus keeps pointers to it until process exit.
    static SignBridge* bridge = [] {
        // Runs only on the first instance() call, so later calls never subscribe the handlers
        // twice.
        auto* b = new SignBridge;
        EventService::instance()->subscribe(LoginEvent::kId, b, &SignBridge::onLoginEvent, "onLoginEvent");
        EventService::instance()->subscribe(LoginOutEvent::kId, b, &SignBridge::onLoginOutEvent, "onLoginOutEvent");
        return b;
    }();
    return bridge;
}

void SignBridge::on_itemClicked(int game_id) { emit itemClicked(game_id); }

bool SignBridge::onLoginEvent(LoginEvent*) {
    emit sigLogined();
    return true;
}

bool SignBridge::onLoginOutEvent(LoginOutEvent*) {
    emit sigNotLogined();
    return true;
}

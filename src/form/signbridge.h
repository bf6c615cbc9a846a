#pragma once

#include <QObject>

class LoginEvent;
class LoginOutEvent;

// Turns the event bus's login events into Qt signals and relays game-tile
// clicks to the catalogue frame. One object for the whole process, created on
// first use; its bus subscriptions are never removed. Signals are emitted on
// the publisher's thread (the UI thread).
class SignBridge : public QObject {
    Q_OBJECT
public:
    static SignBridge* instance();

signals:
    void itemClicked(int game_id);
    void sigLogined();
    void sigNotLogined();

public slots:
    void on_itemClicked(int game_id);

private:
    SignBridge() = default;
    bool onLoginEvent(LoginEvent* event);
    bool onLoginOutEvent(LoginOutEvent* event);
};

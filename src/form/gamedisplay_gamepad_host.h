// The play window's hold on its gamepad controller: made and initialised by
// the window's constructor, cleaned up and deleted by its destructor.
//
// Threads: the UI thread.
#pragma once

#include <QPointer>

#include "ctrls/GamePadController.h"

class TcpBiz;

class GameDisplayGamepadHost {
public:
    // `sender`: the business layer the controller sends through; null means
    // TcpBiz::instance().
    explicit GameDisplayGamepadHost(QObject* parent, TcpBiz* sender = nullptr, GamePadClocks clocks = {});
    ~GameDisplayGamepadHost();
    GameDisplayGamepadHost(const GameDisplayGamepadHost&) = delete;
    GameDisplayGamepadHost& operator=(const GameDisplayGamepadHost&) = delete;

    bool initialize();
    void cleanup();
    GamePadController* controller() const { return m_controller.data(); }

private:
    QObject* m_parent;
    TcpBiz* m_sender;
    GamePadClocks m_clocks;
    QPointer<GamePadController> m_controller;
};

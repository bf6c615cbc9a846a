#include "form/gamedisplay_gamepad_host.h"

#include <glog/logging.h>

GameDisplayGamepadHost::GameDisplayGamepadHost(QObject* parent, TcpBiz* sender, GamePadClocks clocks)
    : m_parent(parent), m_sender(sender), m_clocks(std::move(clocks)) {}

GameDisplayGamepadHost::~GameDisplayGamepadHost() { cleanup(); }

bool GameDisplayGamepadHost::initialize() {
    if (m_controller) return true;
    if (!m_parent) {
        LOG(ERROR) << "GameDisplayGamepadHost::initialize: null parent";
        return false;
    }
    LOG(INFO) << "GameDisplayGamepadHost::initialize";
    m_controller = new GamePadController(m_parent, m_sender, m_clocks);
    if (!m_controller->initialize()) {
        LOG(ERROR) << "GameDisplayGamepadHost::initialize failed";
        delete m_controller.data();
        m_controller = nullptr;
        return false;
    }
    QObject::connect(m_controller, &GamePadController::gamePadConnected, m_parent,
                     [] { LOG(INFO) << "Gamepad connected signal received"; });
    QObject::connect(m_controller, &GamePadController::gamePadDisconnected, m_parent,
                     [] { LOG(INFO) << "Gamepad disconnected signal received"; });
    QObject::connect(m_controller, &GamePadController::gamePadStateChanged, m_parent,
                     [](const XINPUT_STATE&) { VLOG(1) << "Gamepad state changed signal received"; });
    return true;
}

void GameDisplayGamepadHost::cleanup() {
    if (!m_controller) return;
    LOG(INFO) << "GameDisplayGamepadHost::cleanup";
    m_controller->cleanup();
    delete m_controller.data();
    m_controller = nullptr;
}

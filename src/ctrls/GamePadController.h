// Up to four local game controllers offered to the remote machine while a
// play window exists. Every 16 ms the controller polls SDL's game
// controllers (any supported pad read in XInput's layout), asks the remote
// machine to plug in a virtual pad for each local pad it sees, sends each
// confirmed pad's whole state on every poll, asks for a pad that went away
// to be unplugged, and plays the remote game's vibration on the local pad.
//
// Pads take slots 0-3 (XInput's user indices), the lowest free slot first;
// a fifth pad is ignored while four are attached. A slot whose pad went away
// reads "not connected" (1167), as XInput reports it.
//
// Threads: the UI thread: polling is a QTimer of that thread and the
// plug-in, unplug and vibration events are published there. The signalling
// close event comes from the signalling thread: its handler only posts the
// motor stop to the UI thread, because SDL's controller calls may not run on
// two threads at once.
#pragma once

#include <QObject>
#include <QPointer>
#include <QTimer>

#include <array>
#include <bitset>
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/input_records.h"

class TcpBiz;
class GamePadPluginEvent;
class GamePadUnpluginEvent;
class GamePadVibrationEvent;
class SignelCloseEvent;

namespace vlctrls {
class SdlPadSlots;
}

// XInput's state record: a packet number and the pad.
struct XINPUT_STATE {
    uint32_t dwPacketNumber = 0;
    vlplatform::GamepadState Gamepad;
};
Q_DECLARE_METATYPE(XINPUT_STATE)

// Clocks of the controller; tests drive them.
struct GamePadClocks {
    // Wall-clock ms since the Unix epoch (the plug-in request spacing).
    std::function<int64_t()> wallMs;
    // Steady ms (the rumble renewal).
    std::function<int64_t()> steadyMs;
};

class GamePadController : public QObject {
    Q_OBJECT
public:
    static constexpr int kMaxPads = 4;
    static constexpr int kPollIntervalMs = 16;
    static constexpr int64_t kPlugRequestSpacingMs = 2000;
    static constexpr uint32_t kErrorSuccess = 0;
    static constexpr uint32_t kErrorDeviceNotConnected = 1167;

    // `sender`: the business layer; null means TcpBiz::instance().
    explicit GamePadController(QObject* parent = nullptr, TcpBiz* sender = nullptr, GamePadClocks clocks = {});
    ~GamePadController() override;

    bool initialize();
    void cleanup();
    void setWindowActive(bool active);
    bool isInitialized() const { return m_initialized; }
    // The 16 ms poll timer (tests stop it and poll by hand); null before
    // initialize and after cleanup.
    QTimer* pollTimer() const { return m_pollTimer.data(); }

    // XInputGetState / XInputSetState over SDL (UI thread).
    uint32_t XInputGetState(int index, XINPUT_STATE* state);
    uint32_t XInputSetState(int index, uint16_t leftMotor, uint16_t rightMotor);

    // The remote id of a confirmed pad, -1 otherwise.
    int32_t cloudPadId(int index) const;
    bool isConfirmed(int index) const;

    bool onGamePadPluginEvent(GamePadPluginEvent* event);
    bool onGamePadUnpluginEvent(GamePadUnpluginEvent* event);
    bool onGamePadVibrationEvent(GamePadVibrationEvent* event);
    bool onSignalCloseEvent(SignelCloseEvent* event);

signals:
    void gamePadConnected();
    void gamePadDisconnected();
    void gamePadStateChanged(XINPUT_STATE state);

public slots:
    void pollGamePadState();

private:
    void startPolling();
    void stopAllVibration();

    TcpBiz* m_explicitSender;
    GamePadClocks m_clocks;
    std::unique_ptr<vlctrls::SdlPadSlots> m_pads;

    bool m_initialized = false;
    bool m_anyConnected = false;
    bool m_windowActive = false;
    int m_pollIntervalMs = kPollIntervalMs;
    int m_maxPads = kMaxPads;
    std::bitset<kMaxPads> m_connected;
    std::array<XINPUT_STATE, kMaxPads> m_lastStates{};
    std::bitset<kMaxPads> m_confirmed;
    std::array<int32_t, kMaxPads> m_cloudPadIds{-1, -1, -1, -1};
    std::array<int64_t, kMaxPads> m_lastPlugRequestAt{};
    QPointer<QTimer> m_pollTimer;
    TcpBiz* m_sender = nullptr;
};

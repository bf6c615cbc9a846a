/*
 * Turns SDL's device list into four pad slots and keeps each slot's plug-in state in step with the
 * remote machine. A poll first lets the slot table drop and adopt devices, then walks the slots: a
 * pad without a remote confirmation gets a spaced plug-in request, a confirmed one has its state
 * sent. Confirmations arrive as events that fill the confirmed bits and remote ids read by the
 * next poll, and vibration events use the same ids to find the local pad. Polling does nothing
 * until initialize has run, and cleanup resets the object so that it can be initialised again.
 */
#include "ctrls/GamePadController.h"

#include <QMetaObject>

#include <SDL.h>
#include <glog/logging.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "input_control.pb.h"
#include "platform/gamepad_input.h"
#include "service/event_service.h"
#include "service/events.h"
#include "signal/tcpbiz.h"

namespace vlctrls {

// XInput's four user indices over SDL's game controllers. UI thread only.
class SdlPadSlots {
public:
    // SDL holds a rumble for at most this long; a non-zero rumble is renewed
    // before it runs out, as XInput's motors keep running until set again.
    static constexpr uint32_t kRumbleDurationMs = 0xFFFF;
    // Renewing after 60000 ms leaves 5535 ms before the 65535 ms rumble runs out, so a few late
    // timer ticks do not let the motors stop.
    static constexpr int64_t kRumbleRenewMs = 60000;

    // steadyMs is called on every update without a null check, so it must hold a callable;
    // GamePadController fills in its default clock before it builds this object.
    explicit SdlPadSlots(std::function<int64_t()> steadyMs) : m_steadyMs(std::move(steadyMs)) {
        // The play window is often not the window SDL thinks has the focus.
        SDL_SetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS, "1");
        // When this fails the object stays usable: update returns at once, the slots stay empty
        // and every read reports no pad.
        m_ok = SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER) == 0;
        if (!m_ok) {
            LOG(ERROR) << "SDL game controller init failed: " << SDL_GetError();
            return;
        }
        // Nobody drains SDL's event queue for pads: the state is read
        // directly, so the events would only pile up.
        SDL_GameControllerEventState(SDL_IGNORE);
        // With events off for both layers, the pad states move only when update calls
        // SDL_GameControllerUpdate.
        SDL_JoystickEventState(SDL_IGNORE);
    }

    // The pad handles go first because closing a controller needs the subsystem still running. SDL
    // counts initialisations per subsystem, so the quit is paired only with an init that
    // succeeded.
    ~SdlPadSlots() {
        for (Slot& s : m_slots) s.pad.reset();
        if (m_ok) SDL_QuitSubSystem(SDL_INIT_GAMECONTROLLER);
    }

    // Pumps SDL once, forgets pads that went away and gives new pads the
    // lowest free slots.
    void update() {
        if (!m_ok) return;
        SDL_GameControllerUpdate();
        for (Slot& s : m_slots) {
            if (s.pad && !SDL_GameControllerGetAttached(s.pad.get())) {
                // Replacing the whole slot also clears the stored motor speeds, so the next pad
                // placed here does not inherit a rumble to renew.
                s = Slot{};
                m_passedOver.clear();  // a waiting pad may take the freed slot
            }
        }
        const int n = SDL_NumJoysticks();
        for (int i = 0; i < n; ++i) {
            // The index i shifts when devices come and go, while the instance id stays with a
            // device as long as it is attached. Ids are therefore what is remembered, and the
            // index is used only within this pass.
            const SDL_JoystickID id = SDL_JoystickGetDeviceInstanceID(i);
            const bool known = std::any_of(m_slots.begin(), m_slots.end(), [id](const Slot& s) { return s.pad && s.id == id; });
            // SDL_IsGameController searches the mapping table: each device is
            // asked once, not at every poll.
            if (known || std::find(m_passedOver.begin(), m_passedOver.end(), id) != m_passedOver.end()) continue;
            auto freeSlot = std::find_if(m_slots.begin(), m_slots.end(), [](const Slot& s) { return !s.pad; });
            if (!SDL_IsGameController(i) || freeSlot == m_slots.end()) {
                m_passedOver.push_back(id);  // not a pad, or a fifth pad waiting for a free slot
                continue;
            }
            vlplatform::GameControllerHandle pad(SDL_GameControllerOpen(i));
            if (!pad) {
                LOG(WARNING) << "SDL_GameControllerOpen(" << i << ") failed: " << SDL_GetError();
                // A device that cannot be opened is remembered too, otherwise the open would be
                // retried and logged on every poll. It gets another chance when the list is
                // cleared.
                m_passedOver.push_back(id);
                continue;
            }
            freeSlot->pad = std::move(pad);
            freeSlot->id = id;
        }
        // With two devices attached and three ids remembered, at least one id is stale. Clearing
        // everything costs one fresh look at the remaining devices on the next update.
        if (m_passedOver.size() > static_cast<size_t>(n)) m_passedOver.clear();  // devices that went away
        renewRumble();
    }

    // The slot is not range-checked here; callers must pass 0 to 3. An empty slot returns false
    // and leaves *state untouched.
    bool read(int slot, vlplatform::GamepadState* state) const {
        const Slot& s = m_slots[static_cast<size_t>(slot)];
        if (!s.pad) return false;
        *state = vlplatform::readGamepadState(s.pad.get());
        return true;
    }

    // Speeds and time are recorded before SDL answers, so a non-zero speed is renewed later even
    // if this call fails. A pair of zeros stops the motors and also ends the renewal.
    bool rumble(int slot, uint16_t low, uint16_t high) {
        Slot& s = m_slots[static_cast<size_t>(slot)];
        if (!s.pad) return false;
        s.low = low;
        s.high = high;
        s.rumbleAt = m_steadyMs();
        return SDL_GameControllerRumble(s.pad.get(), low, high, kRumbleDurationMs) == 0;
    }

private:
    struct Slot {
        vlplatform::GameControllerHandle pad;
        SDL_JoystickID id = -1;
        uint16_t low = 0;
        uint16_t high = 0;
        int64_t rumbleAt = 0;
    };

    void renewRumble() {
        const int64_t now = m_steadyMs();
        for (Slot& s : m_slots) {
            // For a rumble set at 1000, a clock of 60999 gives a difference of 59999 and nothing
            // happens; at 61000 it is sent again.
            if (!s.pad || (s.low == 0 && s.high == 0) || now - s.rumbleAt < kRumbleRenewMs) continue;
            // The time moves on whether or not SDL accepts the call, so a pad that refuses is
            // asked once a minute and not on every poll.
            s.rumbleAt = now;
            SDL_GameControllerRumble(s.pad.get(), s.low, s.high, kRumbleDurationMs);
        }
    }

    std::function<int64_t()> m_steadyMs;
    bool m_ok = false;
    std::vector<SDL_JoystickID> m_passedOver;  // devices not given a slot
    std::array<Slot, GamePadController::kMaxPads> m_slots;
};

}  // namespace vlctrls

namespace {

int64_t wallNowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// This clock does not jump when the system time is changed, so the rumble renewal keeps its
// interval.
int64_t steadyNowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Spreads 0-255 over the full 16-bit range: 255 * 257 = 65535 and 128 * 257 = 32896. Clamping
// first keeps the product in range, so -5 gives 0 and 300 gives 65535.
uint16_t motorSpeed(int32_t remote) { return static_cast<uint16_t>(std::clamp(remote, 0, 255) * 257); }

}  // namespace

// Touches neither SDL nor the event bus; that waits for initialize. Each clock falls back on its
// own, so a caller may supply just one of them.
GamePadController::GamePadController(QObject* parent, TcpBiz* sender, GamePadClocks clocks)
    : QObject(parent), m_explicitSender(sender), m_clocks(std::move(clocks)) {
    // Qt needs the type registered by name to carry it through a queued signal connection.
    qRegisterMetaType<XINPUT_STATE>("XINPUT_STATE");
    if (!m_clocks.wallMs) m_clocks.wallMs = wallNowMs;
    if (!m_clocks.steadyMs) m_clocks.steadyMs = steadyNowMs;
    LOG(INFO) << "GamePadController::GamePadController() - 创建手柄控制器";
}

GamePadController::~GamePadController() {
    LOG(INFO) << "GamePadController::~GamePadController() - 销毁手柄控制器";
    cleanup();
}

// Calling it again while initialised changes nothing and returns true. It also succeeds with no
// pad attached, because polling picks pads up later.
bool GamePadController::initialize() {
    LOG(INFO) << "GamePadController::initialize() - 初始化手柄控制器";
    if (m_initialized) {
        LOG(WARNING) << "GamePadController already initialized";
        return true;
    }
    m_pollTimer = new QTimer(this);
    connect(m_pollTimer, &QTimer::timeout, this, &GamePadController::pollGamePadState);
    // An explicit sender wins. TcpBiz::instance() is first asked for here, not in the constructor.
    m_sender = m_explicitSender ? m_explicitSender : &TcpBiz::instance();
    m_pads = std::make_unique<vlctrls::SdlPadSlots>(m_clocks.steadyMs);

    auto* bus = EventService::instance();
    // The name strings are repeated in cleanup's unsubscribe calls, so a change to one has to be
    // made in both places.
    bus->subscribe(kGamePadPluginEventId, this, &GamePadController::onGamePadPluginEvent, "onGamePadPluginEvent");
    bus->subscribe(kGamePadUnpluginEventId, this, &GamePadController::onGamePadUnpluginEvent, "onGamePadUnpluginEvent");
    bus->subscribe(kGamePadVibrationEventId, this, &GamePadController::onGamePadVibrationEvent,
                   "onGamePadVibrationEvent");
    bus->subscribe(kSignelCloseEventId, this, &GamePadController::onSignalCloseEvent, "onSignalCloseEvent");

    // Fills the slots before the loop reads them; without this first pass every slot would still
    // be empty and no pad would be reported at start.
    m_pads->update();
    int count = 0;
    for (int i = 0; i < m_maxPads; ++i) {
        XINPUT_STATE state;
        if (XInputGetState(i, &state) == kErrorSuccess) {
            // Only the connected bit is set here. The plug-in request is left to the first poll,
            // which finds the pad connected but not confirmed.
            m_connected.set(static_cast<size_t>(i));
            ++count;
            LOG(INFO) << "Gamepad " << i << " is connected (index: " << i << ")";
        } else {
            m_connected.reset(static_cast<size_t>(i));
            LOG(INFO) << "Gamepad " << i << " is not connected (index: " << i << ")";
        }
    }
    m_anyConnected = count > 0;
    if (!m_anyConnected) {
        LOG(INFO) << "No gamepads connected at init; polling will detect hot-plug";
    } else {
        LOG(INFO) << "Found " << count << " connected gamepad(s)";
        LOG(INFO) << "Connected gamepad indices: ";
        for (int i = 0; i < m_maxPads; ++i) {
            if (m_connected.test(static_cast<size_t>(i))) LOG(INFO) << "  - Index " << i;
        }
        LOG(INFO) << "GamePadController::onGamePadConnected() - 游戏手柄已连接";
        emit gamePadConnected();
    }
    m_initialized = true;
    startPolling();
    LOG(INFO) << "GamePadController initialization completed, polling active";
    return true;
}

// Does nothing while the timer is running, so repeated calls do not restart its interval.
void GamePadController::startPolling() {
    if (m_pollTimer && !m_pollTimer->isActive()) {
        m_pollTimer->start(m_pollIntervalMs);
        LOG(INFO) << "Gamepad polling started with interval: " << m_pollIntervalMs << "ms";
    }
}

// Reads into a local record first, so *state is unchanged when an error is returned.
// dwPacketNumber stays 0 in every result and cannot be used to detect a change.
uint32_t GamePadController::XInputGetState(int index, XINPUT_STATE* state) {
    if (index < 0 || index >= kMaxPads || !m_pads) return kErrorDeviceNotConnected;
    XINPUT_STATE out;
    if (!m_pads->read(index, &out.Gamepad)) return kErrorDeviceNotConnected;
    *state = out;
    return kErrorSuccess;
}

// A rumble that SDL refuses on an attached pad also comes back as kErrorDeviceNotConnected, so
// this result alone does not prove that the pad is gone.
uint32_t GamePadController::XInputSetState(int index, uint16_t leftMotor, uint16_t rightMotor) {
    if (index < 0 || index >= kMaxPads || !m_pads) return kErrorDeviceNotConnected;
    // XInput's left motor is the low-frequency one.
    return m_pads->rumble(index, leftMotor, rightMotor) ? kErrorSuccess : kErrorDeviceNotConnected;
}

// This is a public slot and may be called directly, so it checks that initialize has run and that
// cleanup has not.
void GamePadController::pollGamePadState() {
    if (!m_initialized || !m_pads) return;
    m_pads->update();
    bool anySuccess = false;
    for (int i = 0; i < m_maxPads; ++i) {
        const auto bit = static_cast<size_t>(i);
        XINPUT_STATE state;
        const uint32_t result = XInputGetState(i, &state);
        if (result == kErrorSuccess) {
            anySuccess = true;
            if (!m_connected.test(bit)) {
                m_connected.set(bit);
                LOG(INFO) << "Gamepad " << i << " connected (hot-plug)";
                // The signal marks the step from no pad to some pad; a second pad changes only its
                // own connected bit.
                if (!m_anyConnected) {
                    m_anyConnected = true;
                    LOG(INFO) << "GamePadController::onGamePadConnected() - 游戏手柄已连接";
                    emit gamePadConnected();
                }
                startPolling();
            }
            if (!m_confirmed.test(bit)) {
                const int64_t now = m_clocks.wallMs();
                // A stamp of 0 means not asked yet: the wall clock minus 0 is far above 2000, so
                // the first request goes out at once. After a request at 10000, polls up to 11999
                // wait and one at 12000 asks again.
                const int64_t elapsed = now - m_lastPlugRequestAt[bit];
                if (elapsed >= kPlugRequestSpacingMs && m_sender) {
                    m_sender->doGamePadPlugInReq(i);
                    m_lastPlugRequestAt[bit] = now;
                    LOG(INFO) << "Gamepad " << i << " connected but not confirmed, sent plugin request (interval: "
                              << elapsed << "ms)";
                }
            } else {
                m_lastStates[bit] = state;
                // The remote id is valid here because the plug-in handler sets the confirmed bit
                // and the id together.
                if (m_sender) m_sender->doGamePadEvent(state.Gamepad, m_cloudPadIds[bit]);
                emit gamePadStateChanged(state);
            }
        } else if (result == kErrorDeviceNotConnected && m_connected.test(bit)) {
            // Clearing the bit makes this branch run once per disconnect, not on every poll of an
            // empty slot.
            m_connected.reset(bit);
            LOG(INFO) << "Gamepad " << i << " disconnected";
            XInputSetState(i, 0, 0);
            if (m_confirmed.test(bit)) {
                if (m_sender) {
                    // The request names the local index. The remote id is cleared below without
                    // waiting for the answer, so a late unplug answer no longer finds this slot.
                    m_sender->doGamePadUnPlugReq(i);
                    LOG(INFO) << "Sent gamepad unplug request to server for index: " << i;
                }
                m_confirmed.reset(bit);
                m_cloudPadIds[bit] = -1;
            }
            m_lastStates[bit] = XINPUT_STATE{};
            // Lets a pad that returns to this slot be requested at once, without waiting out the
            // rest of the spacing.
            m_lastPlugRequestAt[bit] = 0;
        }
    }
    if (!anySuccess && m_anyConnected) {
        m_anyConnected = false;
        LOG(INFO) << "GamePadController::onGamePadDisconnected() - 游戏手柄已断开";
        m_lastStates.fill(XINPUT_STATE{});
        emit gamePadDisconnected();
    }
}

// In the message, sn is the local slot and id is the remote pad's id. False is returned only for
// an event without a message; a refusal or a bad index counts as handled.
bool GamePadController::onGamePadPluginEvent(GamePadPluginEvent* event) {
    if (!event || !event->m_message) {
        LOG(WARNING) << "GamePadPluginEvent is null or invalid";
        return false;
    }
    const auto& msg = *event->m_message;
    LOG(INFO) << "GamePadController::onGamePadPluginEvent() - 收到服务器手柄插入事件";
    LOG(INFO) << "  - ID: " << msg.id();
    LOG(INFO) << "  - Code: " << msg.code();
    LOG(INFO) << "  - SN: " << msg.sn();
    const bool validIndex = msg.sn() >= 0 && msg.sn() < m_maxPads;
    // A refusal changes no state: the pad stays unconfirmed and the poll asks again once 2000 ms
    // have passed since its last request.
    if (msg.code() != 0) {
        if (validIndex) LOG(INFO) << "Server gamepad plugin failed for index: " << msg.sn() << ", will retry after interval";
        LOG(WARNING) << "Server gamepad plugin failed with code: " << msg.code();
        return true;
    }
    if (!validIndex) {
        LOG(WARNING) << "Invalid gamepad index: " << msg.sn();
        return true;
    }
    const auto bit = static_cast<size_t>(msg.sn());
    m_confirmed.set(bit);
    m_cloudPadIds[bit] = msg.id();
    m_lastPlugRequestAt[bit] = 0;
    LOG(INFO) << "Server confirmed gamepad plugin success for index: " << msg.sn() << " with ID: " << msg.id();
    return true;
}

// The slot is looked up by the remote id, since this handler reads no local index from the
// message. A non-zero code leaves the slot confirmed.
bool GamePadController::onGamePadUnpluginEvent(GamePadUnpluginEvent* event) {
    if (!event || !event->m_message) {
        LOG(WARNING) << "GamePadUnpluginEvent is null or invalid";
        return false;
    }
    const auto& msg = *event->m_message;
    LOG(INFO) << "GamePadController::onGamePadUnpluginEvent() - 收到服务器手柄拔出事件";
    LOG(INFO) << "  - ID: " << msg.id();
    LOG(INFO) << "  - Code: " << msg.code();
    if (msg.code() != 0) {
        LOG(WARNING) << "Server gamepad unplug failed with code: " << msg.code();
        return true;
    }
    for (int i = 0; i < m_maxPads; ++i) {
        const auto bit = static_cast<size_t>(i);
        if (m_cloudPadIds[bit] != msg.id()) continue;
        XInputSetState(i, 0, 0);
        // If the pad is still attached, the next poll finds it unconfirmed with a zero stamp and
        // asks for it to be plugged in again.
        m_confirmed.reset(bit);
        m_cloudPadIds[bit] = -1;
        m_lastPlugRequestAt[bit] = 0;
        LOG(INFO) << "Server confirmed gamepad unplug success for index: " << i << " with ID: " << msg.id();
        break;
    }
    if (m_confirmed.none()) m_lastStates.fill(XINPUT_STATE{});
    return true;
}

// Plays the speeds on the first confirmed slot holding the message's id. An id that matches no
// slot is ignored and still returns true.
bool GamePadController::onGamePadVibrationEvent(GamePadVibrationEvent* event) {
    if (!event || !event->m_message) {
        LOG(WARNING) << "GamePadVibrationEvent is null or invalid";
        return false;
    }
    const auto& msg = *event->m_message;
    for (int i = 0; i < m_maxPads; ++i) {
        const auto bit = static_cast<size_t>(i);
        if (!m_confirmed.test(bit) || m_cloudPadIds[bit] != msg.id()) continue;
        XINPUT_STATE state;
        if (XInputGetState(i, &state) == kErrorSuccess)
            XInputSetState(i, motorSpeed(msg.leftmotor()), motorSpeed(msg.rightmotor()));
        break;
    }
    return true;
}

// Returns before the motors have stopped. Passing this as the context makes Qt drop the queued
// call if the controller is destroyed first.
bool GamePadController::onSignalCloseEvent(SignelCloseEvent*) {
    LOG(INFO) << "GamePadController::onSignalCloseEvent() - stopping all gamepad vibration";
    // Published on the signalling thread; SDL's pads belong to the UI thread.
    QMetaObject::invokeMethod(this, [this] { stopAllVibration(); }, Qt::QueuedConnection);
    return true;
}

void GamePadController::stopAllVibration() {
    for (int i = 0; i < m_maxPads; ++i) XInputSetState(i, 0, 0);
}

// Returns at once when nothing was set up or a previous call already cleaned up, so the destructor
// may follow an explicit call.
void GamePadController::cleanup() {
    if (!m_initialized && !m_pollTimer && !m_pads) return;
    LOG(INFO) << "GamePadController::cleanup() - 清理手柄控制器";
    if (m_pollTimer && m_pollTimer->isActive()) {
        m_pollTimer->stop();
        LOG(INFO) << "Gamepad polling stopped";
    }
    // Has to come before m_pads is reset, after which XInputSetState returns without reaching a
    // pad.
    stopAllVibration();
    auto* bus = EventService::instance();
    bus->unsubscribe(kGamePadPluginEventId, this, "onGamePadPluginEvent");
    bus->unsubscribe(kGamePadUnpluginEventId, this, "onGamePadUnpluginEvent");
    bus->unsubscribe(kGamePadVibrationEventId, this, "onGamePadVibrationEvent");
    bus->unsubscribe(kSignelCloseEventId, this, "onSignalCloseEvent");
    // deleteLater allows cleanup to be called from inside a slot that this timer is running.
    if (m_pollTimer) m_pollTimer->deleteLater();
    m_pollTimer = nullptr;
    m_pads.reset();
    m_initialized = false;
    m_anyConnected = false;
    m_windowActive = false;
    m_pollIntervalMs = kPollIntervalMs;
    m_connected.reset();
    m_confirmed.reset();
    m_lastStates.fill(XINPUT_STATE{});
    m_cloudPadIds.fill(-1);
    m_lastPlugRequestAt.fill(0);
    m_sender = nullptr;
    LOG(INFO) << "GamePadController cleanup completed";
}

void GamePadController::setWindowActive(bool active) {
    m_windowActive = active;
    LOG(INFO) << "Window active state changed to: " << (active ? "active" : "inactive");
}

int32_t GamePadController::cloudPadId(int index) const {
    return index >= 0 && index < kMaxPads ? m_cloudPadIds[static_cast<size_t>(index)] : -1;
}

bool GamePadController::isConfirmed(int index) const {
    return index >= 0 && index < kMaxPads && m_confirmed.test(static_cast<size_t>(index));
}

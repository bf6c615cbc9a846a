// The signalling byte stream as a connection receives it: cut into chunks at
// points the input chooses, reassembled, and dispatched through the command
// registry with an entry for every id the client receives; posted handlers
// run as the UI thread would run them. The frames must be exactly those of a
// whole-stream walk, and none may follow a bad length.
//
// The business answers go to the business layer's real handlers, which
// publish on the real event bus to a subscriber of every event id; their
// re-announces reach a business layer without a connection (logged, nothing
// sent). LoginRes and Ping go to the signalling service's own handlers, on a
// service without a connection or a signed-in user, so no answer starts a
// connect.
//
// A live game session manager is subscribed too, with a play window that
// records what it is told and a UI service that answers every dialog: the
// answers drive it through queue, start, host connection, takeover and stop
// as far as the bytes lead. Its threads run with short periods; what they
// post is drained with the rest.
//
// The host's cursor (11010) and input-method status (11014) also reach the
// play window's input object, on an offscreen Qt application with a shown
// and active window standing in for the play window.
#include <QApplication>
#include <QCursor>
#include <QWidget>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <glog/logging.h>

#include "cloudgame_client.pb.h"
#include "cloudgame_host.pb.h"
#include "common/utils-win.h"
#include "form/gamedisplay_keyboard_mouse_input.h"
#include "input_control.pb.h"
#include "media.pb.h"
#include "platform/main_thread_dispatcher.h"
#include "player/IGamePlayerWnd.h"
#include "player/game_play_manager.h"
#include "proxy_route_main.pb.h"
#include "service/event_service.h"
#include "service/events.h"
#include "signal/frame_reassembler.h"
#include "signal/message_dispatcher.h"
#include "service/signal-service.h"
#include "signal/tcpbiz.h"
#include "support/recording_ui_service.h"
#include "support/fixed_biz_services.h"

namespace {

namespace pb = com::velarodn::proto;
using vlsignal::MessageDispatcher;

// Reads every field of every event, the lent messages included, while it is
// published (the only time a lent message is valid).
struct Subscriber {
    template <class E>
    bool on(E* e) {
        bytes += static_cast<size_t>(e->eventId());
        return true;
    }
    template <class E>
    bool onLent(E* e) {
        if (e->m_message) bytes += e->m_message->ByteSizeLong() + e->m_message->ShortDebugString().size();
        return true;
    }
    bool onText(QueryGameStatusEvent* e) { return add(e->m_roomId + e->m_channelToken); }
    bool onQueue(QueueResEvent* e) { return add(e->m_roomId + e->m_channelToken + e->m_errmsg); }
    bool onStart(GameStartEvent* e) { return add(e->m_roomId + e->m_channelToken + e->m_errmsg); }
    bool onRoom(GameRoomOccupiedEvent* e) { return add(e->m_roomId + e->m_eventBody); }
    bool add(const std::string& text) {
        bytes += text.size();
        return true;
    }
    size_t bytes = 0;
};

Subscriber g_subscriber;

// Records what the manager asks of it; Close tells the listener as the real
// window does.
class FuzzWindow : public IGamePlayerWnd {
public:
    bool CreateWin() override { return ++calls > 0; }
    void setSkipProgress(bool) override { ++calls; }
    void updateProgress(int percent, const std::string& text) override { calls += percent + text.size(); }
    void Play(const std::string& room, int32_t, const std::string& token) override {
        calls += room.size() + token.size();
        // Some plays draw their first picture at once (by the count's
        // parity), the others never.
        if (m_lister && (calls & 1) != 0) m_lister->onGamePlayerWndFirstPicture();
    }
    void Stop() override { ++calls; }
    void Close() override {
        if (m_lister) m_lister->onGamePlayerWndClosed();
    }
    void stopStreamKeepWindow() override { ++calls; }
    void HideWin() override { ++calls; }
    void setGamePlayerWndLister(IGamePlayerWndLister* lister) override { m_lister = lister; }
    void onStreamCodecParamsChanged() override { ++calls; }
    void onUndecodedVideoQueueOverflow() override { ++calls; }
    bool isDecoderOnCpu() const override { return (calls & 1) != 0; }
    size_t calls = 0;

private:
    IGamePlayerWndLister* m_lister = nullptr;
};

class FuzzWindowFactory : public IGamePlayerWndFactory {
public:
    std::shared_ptr<IGamePlayerWnd> create() override { return std::make_shared<FuzzWindow>(); }
};

GamePlayManager* g_manager = nullptr;

// A shown, active window whose pointer is inside, so the cursor handler
// goes past its window checks.
class FuzzInputWindow : public IGameInputWindow {
public:
    QWidget* inputWidget() override { return &widget; }
    GameInputGeometry inputGeometry() const override { return {}; }
    std::optional<uint64_t> rendererLayoutGeneration() const override { return 0; }
    bool isCursorOutsideWindow(const QPoint&) const override { return false; }
    std::optional<QSize> getCloudDesktopSize() const override { return QSize(1920, 1080); }
    void updateRatio() override {}
    void onActivationClick() override {}
    void requestCloudCursor() override {}
    QWidget widget;
};

void setUpInputObject(TcpBiz& biz) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "signal_stream_fuzz";
    static char* argv[] = {name, nullptr};
    static QApplication* app = new QApplication(argc, argv);
    (void)app;
    static FuzzInputWindow* window = new FuzzInputWindow;
    window->widget.resize(320, 200);
    window->widget.show();
    window->widget.activateWindow();
    QApplication::processEvents();
    static GameDisplayKeyboardMouseInput* input = new GameDisplayKeyboardMouseInput(window, &biz);
    input->subscribeEvents();
}

void setUpOnce() {
    static const bool done = [] {
        // The handlers log every answer; the log itself is not under test.
        FLAGS_minloglevel = google::GLOG_FATAL;
        utils::initUiMessageWindow();  // posts are drained by hand below
        // Never destroyed, like the client's own: the registry points at it.
        // It registers the Ping and LoginRes handlers and makes the business
        // layer, which registers the rest.
        SignalServiceOptions options;
        options.bizServices = vltest::fixedBizServices();
        static SignalService* service = new SignalService(options);
        // Never destroyed either: its handlers stay on the bus.
        GamePlayManagerOptions managerOptions;
        managerOptions.signal = service;
        managerOptions.timings.watchdogPeriod = std::chrono::milliseconds(5);
        managerOptions.timings.connectRetryPeriod = std::chrono::milliseconds(5);
        managerOptions.timings.avCodecRetryPeriod = std::chrono::milliseconds(5);
        managerOptions.timings.keepAliveStep = std::chrono::milliseconds(1);
        managerOptions.switchSignalToDefault = [] {};
        managerOptions.installOverflowCallback = [](std::function<void()>) {};
        g_manager = new GamePlayManager(managerOptions);
        // The fuzzer ends the process with exit(): the manager's worker
        // threads are joined first, while the UI-thread dispatcher they post
        // to (made before this) still exists.
        std::atexit([] { g_manager->shutdown(); });
        auto ui = std::make_shared<vltest::RecordingUIService>();
        ui->confirmAnswer = true;
        g_manager->setUIService(ui);
        g_manager->setGamePlayerWndFactory(std::make_shared<FuzzWindowFactory>());
        setUpInputObject(service->tcpBiz());
        auto* bus = EventService::instance();
        Subscriber* s = &g_subscriber;
        bus->subscribe(kQueryGameStatusEventId, s, &Subscriber::onText);
        bus->subscribe(kQueueResEventId, s, &Subscriber::onQueue);
        bus->subscribe(kDeQueueEventId, s, &Subscriber::on<DeQueueEvent>);
        bus->subscribe(kQueueIndexEventId, s, &Subscriber::on<QueueIndexEvent>);
        bus->subscribe(kGameStartEventId, s, &Subscriber::onStart);
        bus->subscribe(kGameStopedEventId, s, &Subscriber::on<GameStopedEvent>);
        bus->subscribe(kGameCursorEventId, s, &Subscriber::onLent<GameCursorEvent>);
        bus->subscribe(kConnectedToCloudGameHostEventId, s, &Subscriber::on<ConnectedToCloudGameHostEvent>);
        bus->subscribe(kCloudGameExceptionEventId, s, &Subscriber::on<CloudGameExceptionEvent>);
        bus->subscribe(kCloudGameAVCodecEventId, s, &Subscriber::on<CloudGameAVCodecEvent>);
        bus->subscribe(kGameKeyBoardInputStatusEventId, s, &Subscriber::onLent<GameKeyBoardInputStatusEvent>);
        bus->subscribe(kGamePadPluginEventId, s, &Subscriber::onLent<GamePadPluginEvent>);
        bus->subscribe(kGamePadUnpluginEventId, s, &Subscriber::onLent<GamePadUnpluginEvent>);
        bus->subscribe(kChangeAvCodeEventId, s, &Subscriber::on<ChangeAvCodeEvent>);
        bus->subscribe(kGamePadVibrationEventId, s, &Subscriber::onLent<GamePadVibrationEvent>);
        bus->subscribe(kGameRoomOccupiedEventId, s, &Subscriber::onRoom);
        return true;
    }();
    (void)done;
}

struct Seen {
    uint32_t cmdId;
    std::string_view body;  // into the input
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    setUpOnce();
    if (size == 0) return 0;
    // First byte: how many chunk sizes follow (0..15); then those sizes.
    const size_t cuts = std::min<size_t>(data[0] & 0x0F, size - 1);
    std::vector<size_t> chunkSizes;
    for (size_t i = 0; i < cuts; ++i) chunkSizes.push_back(1 + data[1 + i]);
    if (chunkSizes.empty()) chunkSizes.push_back(SIZE_MAX);
    std::string_view stream(reinterpret_cast<const char*>(data) + 1 + cuts, size - 1 - cuts);

    // What a reader of the whole stream at once finds.
    std::vector<Seen> expected;
    std::string_view rest = stream;
    vlsignal::FrameView frame;
    size_t consumed = 0;
    vlsignal::FrameStatus status;
    while ((status = vlsignal::decodeFrame(rest, &frame, &consumed, vlsignal::kMaxFrameBytes)) ==
           vlsignal::FrameStatus::Ok) {
        expected.push_back({frame.cmdId, frame.body});
        rest.remove_prefix(consumed);
    }

    vlsignal::FrameReassembler reassembler;
    size_t got = 0;
    bool ok = true;
    for (size_t at = 0, i = 0; at < stream.size() && ok; ++i) {
        const size_t n = std::min(chunkSizes[i % chunkSizes.size()], stream.size() - at);
        ok = reassembler.feed(
            stream.substr(at, n),
            [&](uint32_t cmdId, std::string_view body) {
                if (got >= expected.size() || expected[got].cmdId != cmdId || expected[got].body != body) std::abort();
                ++got;
                MessageDispatcher::instance().dispatch(cmdId, body);
            },
            nullptr);
        at += n;
    }
    // Every frame of the walk arrived, and after a bad length nothing more.
    if (got != expected.size()) std::abort();
    if (!ok && status != vlsignal::FrameStatus::BadLength) std::abort();
    vlplatform::MainThreadDispatcher::instance().drain();
    // The receive thread's overflow meets whatever window the answers left.
    g_manager->handleUndecodedVideoQueueOverflow();
    vlplatform::MainThreadDispatcher::instance().drain();
    return 0;
}

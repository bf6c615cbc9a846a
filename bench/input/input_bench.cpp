// The play window's input costs, each beside its bare form in the same run:
//  - an input event to its frame read whole by the stand-in host, from the
//    raw-event decoder's receipt of an XI2 raw motion or button (and from a
//    Qt key event sent to the window) to the socket, against a plain send()
//    of the same frame bytes at the same point (goal: p99 at most 250 us);
//  - the mouse filter's steps per record against a bare doMouseEvent, both
//    sending on a connection (goal: at most 1.5x);
//  - one 16 ms poll of 4 virtual pads (attached, awaiting the host's answer)
//    against bare SDL reads of the same pads (goal: at most 1.5x);
//  - a 32x32 RGBA cursor, a 64x64 PNG cursor and cursorsEqual of two 128x128
//    cursors against the bare QImage work (goal: at most 1.2x).
// The pointer reads cost what they cost on X11 only on Qt's xcb platform, and
// a key reads the lock keys from the X server's keyboard as the product does:
// run it under Xvfb (xvfb-run -a env QT_QPA_PLATFORM=xcb input_bench, as the
// smoke run does) for the latency goal; offscreen is the default, and without
// a display the key case reports a skip.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QBuffer>
#include <QCursor>
#include <QImage>
#include <QKeyEvent>
#include <QPixmap>
#include <QWidget>

#include <SDL.h>
#include <glog/logging.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/cursor_helper.h"
#include "common/utils-win.h"
#include "ctrls/GamePadController.h"
#include "form/gamedisplay_keyboard_mouse_input.h"
#include "input/xi2_raw_mouse.h"
#include "input_control.pb.h"
#include "platform/gamepad_input.h"
#include "platform/keyboard_locks.h"
#include "service/events.h"
#include "signal/frame_codec.h"
#include "signal/input_builders.h"
#include "signal/tcpbiz.h"
#include "signal/tcpclient.h"
#include "standin/signal_peer.h"
#include "support/fixed_biz_services.h"
#include "support/setup_skip.h"
#include "support/smoke.h"
#include "support/virtual_controller_desc.h"

namespace {

namespace pb = com::velarodn::proto;
using Clock = std::chrono::steady_clock;
using standin::SignalPeer;
using namespace std::chrono_literals;

// A tick that moves 8 ms a call (every motion goes out); the scan-code table,
// the lock keys and the pointer are read as the product reads them (the
// pointer on Qt's xcb platform with a round trip to the X server), since
// those reads are part of an event's cost.
TcpBizInputServices benchInput() {
    TcpBizInputServices in = defaultTcpBizInputServices();
    in.tickMs = [] {
        static uint32_t tick = 0;
        return tick += 8;
    };
    return in;
}

TcpBiz& bench() {
    static TcpBiz* biz = new TcpBiz(vltest::fixedBizServices(), benchInput());
    return *biz;
}

struct Listener : TcpClientEvent {
    std::atomic<bool> connected{false};
    void onConnected() override { connected = true; }
    void onError(int, const std::string&) override {}
};

// The business layer's connection (peer connection 0) and a plain socket
// (connection 1) to one stand-in host.
struct PeerLinks {
    SignalPeer peer;
    Listener listener;
    std::shared_ptr<TcpClient> client = std::make_shared<TcpClient>();
    std::thread loop;
    int plain = -1;

    const char* open() {
        if (!peer.start()) return "no peer";
        client->setListener(&listener);
        auto address = std::make_shared<PingChecker::Address>(PingChecker::Address{"127.0.0.1", peer.port(), 0});
        loop = std::thread([c = client, address] { c->connect(address); });
        const auto deadline = Clock::now() + 10s;
        while (!listener.connected && Clock::now() < deadline)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        if (listener.connected && peer.waitForConnections(1, 10s)) plain = standin::connectPlainLoopback(peer.port());
        if (plain < 0 || !peer.waitForConnections(2, 10s)) return "no connection";
        bench().setTcpClient(client);
        return nullptr;
    }
    ~PeerLinks() {
        if (!loop.joinable()) return;
        bench().resetTcpClient();
        client->close();
        loop.join();
        if (plain >= 0) ::close(plain);
        peer.stop();
    }
};

// A shown, active window standing in for the play window: the video fills
// it 1:1, the pointer is inside and the border test maps it as the play
// window does.
class BenchWindow : public IGameInputWindow {
public:
    BenchWindow() {
        widget.resize(640, 360);
        widget.show();
        QApplication::setActiveWindow(&widget);
        QApplication::processEvents();
        QCursor::setPos(widget.mapToGlobal(QPoint(100, 100)));
        QApplication::processEvents();
        geometry.awaitingFirstFrame = false;
        geometry.decodedWidth = geometry.desktopWidth = 1920;
        geometry.decodedHeight = geometry.desktopHeight = 1080;
        geometry.videoRectWidth = 640;
        geometry.videoRectHeight = 360;
        geometry.cxRatio = geometry.cyRatio = 3.0f;
    }
    QWidget* inputWidget() override { return &widget; }
    GameInputGeometry inputGeometry() const override { return geometry; }
    std::optional<uint64_t> rendererLayoutGeneration() const override { return 0; }
    bool isCursorOutsideWindow(const QPoint& cursorGlobal) const override {
        return !widget.rect().contains(widget.mapFromGlobal(cursorGlobal));
    }
    std::optional<QSize> getCloudDesktopSize() const override { return QSize(1920, 1080); }
    void updateRatio() override {}
    void onActivationClick() override {}
    void requestCloudCursor() override {}
    QWidget widget;
    GameInputGeometry geometry;
};

void put32(std::string& b, size_t at, uint32_t v) { std::memcpy(&b[at], &v, 4); }

// An XI2 raw event as xcb delivers it (opcode 131).
std::string rawEvent(uint16_t type, uint32_t detail, int32_t dx, int32_t dy) {
    std::string tail;
    uint16_t valuators = 0;
    if (type == 17) {
        valuators = 1;
        tail.assign(4 + 32, '\0');
        put32(tail, 0, 0x3);
        std::memcpy(&tail[4], &dx, 4);
        std::memcpy(&tail[12], &dy, 4);
        std::memcpy(&tail[20], &dx, 4);
        std::memcpy(&tail[28], &dy, 4);
    }
    std::string b(36, '\0');
    b[0] = 35;
    b[1] = static_cast<char>(131);
    put32(b, 4, static_cast<uint32_t>(tail.size() / 4));
    std::memcpy(&b[8], &type, 2);
    put32(b, 16, detail);
    std::memcpy(&b[22], &valuators, 2);
    return b + tail;
}

double percentile(std::vector<double>& v, int p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, v.size() * p / 100)];
}

double us(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// Arg 0: raw motion (relative mode); 1: raw left button down; 2: a Qt key
// press (W) sent to the window.
void BM_InputEventToPeerRead(benchmark::State& state) {
    const int kind = static_cast<int>(state.range(0));
    if (kind == 2 && !vlplatform::KeyboardLockState::instance().hasDisplay()) {
        // Without a display the lock keys read as off at no cost, which is
        // not the path a key takes in the product.
        state.SkipWithError("needs an X display (xvfb-run)");
        return;
    }
    PeerLinks links;
    if (const char* error = links.open()) {
        vlbench::skipFailedSetUp(state, error);
        return;
    }
    BenchWindow window;
    GameDisplayKeyboardMouseInput input(&window, &bench());
    window.widget.installEventFilter(&input);
    if (kind == 0) {
        // The hidden remote cursor: relative motion.
        pb::CloudCursorDataRes hidden;
        hidden.set_visible(0);
        GameCursorEvent event;
        event.m_message = &hidden;
        input.dealWithCursorData(&event);
    }
    const std::string ev = kind == 0 ? rawEvent(17, 0, 3, -2) : rawEvent(15, 1, 0, 0);
    const auto* evBytes = reinterpret_cast<const uint8_t*>(ev.data());

    // The frame the path sends, for the plain sender.
    std::string bytes;
    if (kind == 0) {
        vlsignal::MouseTarget target;
        target.relative = true;
        target.cloudWidth = 1920;
        target.cloudHeight = 1080;
        vlsignal::encodeRouteFrame(&bytes, vlsignal::Route::Host, pb::PROTOCOL_MOUSE_EVENT,
                                   *vlsignal::makeMouseEvent(vlplatform::RawMouseInput{0, 0, 3, -2}, target), "pc");
    } else if (kind == 1) {
        vlsignal::MouseTarget target;
        target.cursorX = 100;
        target.cursorY = 100;
        target.cloudWidth = 1920;
        target.cloudHeight = 1080;
        target.ratioX = target.ratioY = 3.0f;
        vlsignal::encodeRouteFrame(&bytes, vlsignal::Route::Host, pb::PROTOCOL_MOUSE_EVENT,
                                   *vlsignal::makeMouseEvent(vlplatform::RawMouseInput{vlplatform::kMouseLeftDown, 0, 0, 0}, target),
                                   "pc");
    } else {
        // The locks as the display shows them now: the window's key sends the same.
        vlsignal::encodeRouteFrame(&bytes, vlsignal::Route::Host, pb::PROTOCOL_KEYBOARD_EVENT,
                                   vlsignal::makeKeyEvent(0x57, true, vlplatform::currentLockToggles()), "pc");
    }

    SignalPeer& peer = links.peer;
    std::vector<double> call, bare;
    size_t n = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        if (kind == 2) {
            // X keycode 25 is W; a press each time (a held, repeating key).
            QKeyEvent key(QEvent::KeyPress, Qt::Key_W, Qt::NoModifier, 25, 0x77, 0, "w");
            QCoreApplication::sendEvent(&window.widget, &key);
        } else if (auto record = vlinput::decodeXiRawEvent(evBytes, ev.size(), 131)) {
            input.onMouseRecord(*record);
        }
        if (!peer.waitForFrames(0, n + 1, 10s)) {
            state.SkipWithError("the peer did not read the message");
            break;
        }
        call.push_back(us(peer.frameTime(0, n) - start));

        start = Clock::now();
        if (send(links.plain, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size()) ||
            !peer.waitForFrames(1, n + 1, 10s)) {
            state.SkipWithError("plain send failed");
            break;
        }
        bare.push_back(us(peer.frameTime(1, n) - start));
        ++n;
    }
    window.widget.removeEventFilter(&input);
    const auto frames = peer.frames(0);
    if (!frames.empty() && frames.back().bytes != bytes)
        state.SkipWithError("the path sent other bytes than the baseline");
    state.counters["p50_us"] = percentile(call, 50);
    state.counters["p99_us"] = percentile(call, 99);
    state.counters["send_p50_us"] = percentile(bare, 50);
    state.counters["send_p99_us"] = percentile(bare, 99);
    const double bareP99 = state.counters["send_p99_us"];
    state.counters["p99_ratio"] = bareP99 > 0 ? state.counters["p99_us"] / bareP99 : 0;
    cursor_helper::restoreAllOverrideCursors();
}
// A fixed count, so the p99 stands on enough events on a loaded machine too.
BENCHMARK(BM_InputEventToPeerRead)->Arg(0)->Arg(1)->Arg(2)->Iterations(vlbench::iterations(2000))->UseRealTime();

// One pointer read alone: on Qt's xcb platform a round trip to the X server,
// the part of an absolute-mode record's latency no filtering can save (a raw
// event carries no position).
void BM_BarePointerRead(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(QCursor::pos());
}
BENCHMARK(BM_BarePointerRead)->UseRealTime();

// The filter's steps and the send, per relative motion record.
void BM_MouseFilterRecord(benchmark::State& state) {
    PeerLinks links;
    if (const char* error = links.open()) {
        state.SkipWithError(error);
        return;
    }
    BenchWindow window;
    GameDisplayKeyboardMouseInput input(&window, &bench());
    pb::CloudCursorDataRes hidden;
    hidden.set_visible(0);
    GameCursorEvent event;
    event.m_message = &hidden;
    input.dealWithCursorData(&event);
    const vlplatform::RawMouseInput motion{0, 0, 3, -2};
    for (auto _ : state) benchmark::DoNotOptimize(input.onMouseRecord(motion));
    cursor_helper::restoreAllOverrideCursors();
}
BENCHMARK(BM_MouseFilterRecord);

// Baseline: the business layer's send of the same record.
void BM_BareDoMouseEvent(benchmark::State& state) {
    PeerLinks links;
    if (const char* error = links.open()) {
        state.SkipWithError(error);
        return;
    }
    const vlplatform::RawMouseInput motion{0, 0, 3, -2};
    for (auto _ : state) bench().doMouseEvent(motion, true, 0, 0, 640, 360, 1920, 1080, 3.0f, 3.0f, 0);
}
BENCHMARK(BM_BareDoMouseEvent);

// Four attached virtual pads.
struct FourPads {
    std::vector<SDL_Joystick*> handles;
    FourPads() {
        SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER);
        for (int i = 0; i < 4; ++i) {
            SDL_VirtualJoystickDesc desc = vltest::virtualControllerDesc("bench pad");
            const int index = SDL_JoystickAttachVirtualEx(&desc);
            handles.push_back(SDL_JoystickOpen(index));
        }
    }
    ~FourPads() {
        for (SDL_Joystick* j : handles) SDL_JoystickClose(j);
        while (SDL_NumJoysticks() > 0) SDL_JoystickDetachVirtual(0);
        SDL_QuitSubSystem(SDL_INIT_GAMECONTROLLER);
    }
};

// One poll: SDL's update, four reads and the plug-in bookkeeping (the pads
// wait for the host's answer, so nothing is sent).
void BM_PollFourPads(benchmark::State& state) {
    FourPads pads;
    GamePadClocks clocks;
    clocks.wallMs = [] { return int64_t{1000}; };
    GamePadController controller(nullptr, &bench(), clocks);
    controller.initialize();
    controller.pollTimer()->stop();
    controller.pollGamePadState();  // the plug-in requests (no connection: dropped)
    for (auto _ : state) controller.pollGamePadState();
    controller.cleanup();
}
BENCHMARK(BM_PollFourPads);

// Baseline: SDL's update and four bare reads.
void BM_BareSdlReadFourPads(benchmark::State& state) {
    FourPads pads;
    std::vector<vlplatform::GameControllerHandle> controllers;
    for (int i = 0; i < SDL_NumJoysticks(); ++i) controllers.emplace_back(SDL_GameControllerOpen(i));
    for (auto _ : state) {
        SDL_GameControllerUpdate();
        for (auto& c : controllers) benchmark::DoNotOptimize(vlplatform::readGamepadState(c.get()));
    }
}
BENCHMARK(BM_BareSdlReadFourPads);

std::string rgba32() { return std::string(32 * 32 * 4, '\x5a'); }

std::string png64() {
    QImage image(64, 64, QImage::Format_ARGB32);
    image.fill(QColor(200, 30, 30, 180));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes.toStdString();
}

void BM_CursorRgba32(benchmark::State& state) {
    const std::string bytes = rgba32();
    for (auto _ : state) benchmark::DoNotOptimize(cursor_helper::CreatePixmapFromBitMapData(bytes, 32, 32));
}
BENCHMARK(BM_CursorRgba32);

// Baseline: the same pixels into a QImage and a pixmap, without checks.
void BM_BareQImageRgba32(benchmark::State& state) {
    const std::string bytes = rgba32();
    for (auto _ : state) {
        QImage image(32, 32, QImage::Format_ARGB32);
        const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
        for (int y = 0; y < 32; ++y) {
            auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
            for (int x = 0; x < 32; ++x, p += 4) row[x] = qRgba(p[0], p[1], p[2], p[3]);
        }
        benchmark::DoNotOptimize(QPixmap::fromImage(image));
    }
}
BENCHMARK(BM_BareQImageRgba32);

void BM_CursorPng64(benchmark::State& state) {
    const std::string bytes = png64();
    for (auto _ : state) benchmark::DoNotOptimize(cursor_helper::CreatePixmapFromPngData(bytes, 64, 64));
}
BENCHMARK(BM_CursorPng64);

void BM_BareQImagePng64(benchmark::State& state) {
    const std::string bytes = png64();
    for (auto _ : state) {
        QImage image;
        image.loadFromData(reinterpret_cast<const uchar*>(bytes.data()), static_cast<int>(bytes.size()), "PNG");
        benchmark::DoNotOptimize(QPixmap::fromImage(image));
    }
}
BENCHMARK(BM_BareQImagePng64);

QPixmap pixmap128(int seed) {
    QImage image(128, 128, QImage::Format_ARGB32);
    image.fill(QColor(seed, 40, 90, 255));
    return QPixmap::fromImage(image);
}

void BM_CursorsEqual128(benchmark::State& state) {
    const QCursor a(pixmap128(10), 1, 1);
    const QCursor b(pixmap128(10), 1, 1);
    for (auto _ : state) benchmark::DoNotOptimize(cursor_helper::cursorsEqual(a, b));
}
BENCHMARK(BM_CursorsEqual128);

void BM_BareQImageEqual128(benchmark::State& state) {
    const QPixmap a = pixmap128(10);
    const QPixmap b = pixmap128(10);
    for (auto _ : state) benchmark::DoNotOptimize(a.toImage() == b.toImage());
}
BENCHMARK(BM_BareQImageEqual128);

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? QByteArray("offscreen") : qgetenv("QT_QPA_PLATFORM"));
    QApplication app(argc, argv);
    utils::initUiMessageWindow();
    FLAGS_minloglevel = google::GLOG_WARNING;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

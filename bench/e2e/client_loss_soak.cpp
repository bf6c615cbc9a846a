// The media link's loss soak with the whole client as the receiver: the
// client started by main's own start-up function (the fixture of the
// end-to-end roads through the program's windows) against the stand-in
// service as a child process, signed in with an SMS code, a game started
// from the detail page, and its media server pointed at the stand-in UDP
// relay before the stand-in's media host. The phases (loss=P and stuck, as
// bench/rudp/loss_soak.h describes them) run one after the other on the one
// session, each after the picture has come back on a clean path.
//
// Each phase prints beside each other the pictures the client's media
// library handed to the play window per second (received: the play window's
// own count, read from its once-a-second performance line), the pictures its
// decoder gave out per second (decoded), the pictures the renderer drew per
// second (drawn: each present the play window hears of), the longest gap
// between drawn pictures, the receive-stall rule's resets and the times ENet
// gave the link up on its own (with how long the drawn picture had then
// stood still).
//
//   xvfb-run -a -s "-screen 0 1280x720x24" client_loss_soak [--seconds=120]
//       [--phases=5,10,20,stuck] [--delay-ms=1] [--reorder=narrow|wide] [--log=FILE]
//       [--log-level=N] [--sound=playing|none]
//
// The client plays its sound, as the product does: SDL's dummy output takes
// it at its real rate, as a sound card does, on a machine without one
// (--sound=playing, the default). --sound=none runs it as the end-to-end
// tests do, with no sound device: the client then plays no sound and tries
// the device again from time to time, so its figures are not comparable
// with a playing client's. The program says which it runs, in --help and in
// the line before its figures.
//
// The media library's log lines go to --log (client_loss_soak.log in the
// working folder by default), at the level the client sets unless
// --log-level gives one (2: the link's steps too); the client's own log goes
// to its profile in a temporary data folder. A program to run by hand under an X server, not a
// test: its figures depend on the machine and on chance.
#include <gtest/gtest.h>

#include <glog/logging.h>

#include <QApplication>
#include <QPointer>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "e2e/home_game.h"
#include "e2e/real_ui_fixture.h"
#include "form/gamedisplaywidget.h"
#include "player/VideoDecoderManager.h"
#include "keelbase/log.h"
#include "rudp/loss_soak.h"
#include "standin/udp_relay.h"

namespace {

using namespace losssoak;

Options g_options;
int g_logLevel = -1;  // -1: the client's own
e2etest::Sound g_sound = e2etest::Sound::Playing;

constexpr const char* kUsage =
    "usage: client_loss_soak [--seconds=120] [--phases=5,10,20,stuck] [--delay-ms=1] "
    "[--reorder=narrow|wide] [--log=FILE] [--log-level=N] [--sound=playing|none]\n"
    "  --sound=playing (default): the client plays its sound, as the product does, through SDL's dummy\n"
    "      output, which takes it at its real rate as a sound card does\n"
    "  --sound=none: no sound device, as in the end-to-end tests: the client plays no sound and\n"
    "      tries the device again from time to time (3 s after the first failure, doubling to 60 s)\n";
volatile std::sig_atomic_t g_stop = 0;
void onSignal(int) { g_stop = 1; }

// The play window's once-a-second performance line carries how many
// pictures the media library handed it in that window ("(packets=N)"); the
// receive queue before it logs each time it throws pictures away.
class ReceivedCounter : public google::LogSink {
public:
    explicit ReceivedCounter(SoakWatch* watch) : m_watch(watch) { google::AddLogSink(this); }
    ~ReceivedCounter() override { google::RemoveLogSink(this); }
    void send(google::LogSeverity, const char*, const char*, int, const google::LogMessageTime&,
              const char* message, size_t length) override {
        const std::string line(message, length);
        if (line.find("[VIDEO_PERF]") != std::string::npos) {
            m_watch->receivedPictures(numberAfter(line, "(packets="));
        } else if (line.find("[VIDEO_RX_QUEUE][OVERFLOW] queue full") != std::string::npos) {
            // The queued pictures and the one that found the queue full.
            m_watch->droppedBeforeDecoding(numberAfter(line, "queued_before=") + 1, true);
        } else if (line.find("[VIDEO_RX_QUEUE][OVERFLOW] worker drops ") != std::string::npos) {
            m_watch->droppedBeforeDecoding(numberAfter(line, "worker drops "), false);
        }
    }

private:
    static uint64_t numberAfter(const std::string& line, const char* key) {
        const size_t at = line.find(key);
        return at == std::string::npos ? 0 : std::strtoull(line.c_str() + at + std::strlen(key), nullptr, 10);
    }
    SoakWatch* m_watch;
};

// The client's session behind the relay: idling runs the client's event loop.
class ClientRig : public SoakRig {
public:
    explicit ClientRig(vlstandin::UdpRelay* relay) : m_relay(relay) { watch.drawsPictures = true; }
    void setWindow(GameDisplayWidget* window) { m_window = window; }
    bool ok() const override { return true; }
    // The client starts its media engine with the library's log file off,
    // which sends the library's lines past any installed logger to standard
    // error; the soak turns it on again so its logger reads the link's lines.
    void idle(std::chrono::milliseconds d) override {
        RV::Log::enableLogFile(true);
        // The decoder's total, twice a second: reading it takes the lock the
        // decoding thread holds.
        if (m_window != nullptr && Clock::now() - m_decoderReadAt >= 500ms) {
            m_decoderReadAt = Clock::now();
            if (const auto manager = m_window->decoderManager()) watch.decoderTotal(manager->getStats().framesDecoded);
        }
        vltest::pumpFor(static_cast<int>(d.count()));
    }
    vlstandin::UdpRelay& relay() override { return *m_relay; }

    // Before the next phase: the path clean until a picture is drawn again.
    void recover() {
        const auto until = Clock::now() + 60s;
        const auto from = Clock::now();
        while (Clock::now() < until && !g_stop) {
            idle(20ms);
            std::lock_guard<std::mutex> lock(watch.mutex);
            if (watch.drawn.last > from + 2s) return;
        }
    }

private:
    vlstandin::UdpRelay* m_relay;
    GameDisplayWidget* m_window = nullptr;
    Clock::time_point m_decoderReadAt{};
};

// The fixture with the soak's own sound set-up.
class ClientLossSoak : public e2etest::RealUiFixture {
protected:
    ClientLossSoak() { m_sound = g_sound; }
};

TEST_F(ClientLossSoak, Phases) {
    SoakLog log(g_options.log);
    const std::string standinMedia = m_child->setting("media_server");
    const size_t colon = standinMedia.rfind(':');
    ASSERT_NE(colon, std::string::npos) << "no media server from the stand-in";
    vlstandin::UdpRelay relay("127.0.0.1", static_cast<uint16_t>(std::atoi(standinMedia.c_str() + colon + 1)), 1);
    ClientRig rig(&relay);
    ReceivedCounter received(&rig.watch);
    log.setOnLinkLost([&] { rig.watch.linkLost(log.resets()); });
    QPointer<GameDisplayWidget> window;
    // The client and its link threads run on until the fixture's teardown: on
    // any way out of this test the sink and the present observer are taken
    // out before `log` and `rig` end.
    struct Uninstall {
        SoakLog& log;
        ClientRig& rig;
        QPointer<GameDisplayWidget>& window;
        ~Uninstall() {
            RV::Log::setLogger(nullptr);
            log.setOnLinkLost(nullptr);
            rig.setWindow(nullptr);
            if (!window.isNull()) window->presentObserverForTest = nullptr;
        }
    } uninstall{log, rig, window};
    RV::Log::setLogger(&log);

    RESULT_GAME_LIST_ITEM first;
    ASSERT_TRUE(e2etest::firstHomeGame(&first, e2etest::kWaitMs)) << "no home list";
    openGame(first.id);
    signInFromStartButton();
    if (HasFatalFailure()) return;
    e2etest::pointProfileAtStandin(*m_child, "127.0.0.1:" + std::to_string(relay.port()));
    pressStart();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(vltest::pumpUntil(
        [&] {
            window = UIService::instance()->getGameWindow();
            return window && window->playing();
        },
        e2etest::kWaitMs))
        << "no play window";
    // The time each picture was drawn: the renderer's swap, on the steady
    // clock, as the present record carries it.
    window->presentObserverForTest = [&rig](const vlplayer::VideoPresentMetrics& m) {
        const int64_t swapNs = m.handoffTimeNs + static_cast<int64_t>(m.handoffToPresentMs * 1e6);
        rig.watch.drawnPicture(Clock::time_point(std::chrono::nanoseconds(swapNs)));
    };
    rig.setWindow(window);
    ASSERT_TRUE(rig.waitPictures(std::chrono::seconds(e2etest::kWaitMs / 1000), g_stop)) << "no picture drawn";
    // After the client's media start-up, which sets the library's level.
    if (g_logLevel >= 0) RV::Log::setLogLevel(g_logLevel);
    std::printf("client_loss_soak: the client draws through the relay; phases of %d s; sound: %s\n",
                g_options.seconds, e2etest::soundName(m_sound));
    runPhases(
        g_options, log,
        [&](uint32_t) -> SoakRig* {
            rig.recover();
            return &rig;
        },
        g_stop, "client_loss_soak");
}

}  // namespace

int main(int argc, char** argv) {
    // Before GoogleTest, which would answer --help with its own flags.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(kUsage, stdout);
            return 0;
        }
    }
    ::testing::InitGoogleTest(&argc, argv);
    g_options.log = "client_loss_soak.log";
    const auto soakOnly = [](const std::string& key, const std::string& value) {
        if (key == "--log-level") {
            g_logLevel = std::atoi(value.c_str());
            return true;
        }
        if (key == "--sound" && (value == "playing" || value == "none")) {
            g_sound = value == "playing" ? e2etest::Sound::Playing : e2etest::Sound::NoDevice;
            return true;
        }
        return false;
    };
    if (!parseOptions(argc, argv, &g_options, soakOnly)) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    // Qt on the X server the program runs under, as the play window needs.
    ::setenv("QT_QPA_PLATFORM", "xcb", 0);
    QApplication app(argc, argv);
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    return RUN_ALL_TESTS();
}

// One user's whole session against the stand-in service: sign-in and the
// signalling login, a queued start up to the playing stream, the pictures on
// the screen, the sound on the speakers (SDL's disk file), input that
// arrives at the game machine, and the keep-alive.
#include <QClipboard>
#include <QGuiApplication>
#include <QTest>

#include <SDL.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>

#include "cloudgame_client.pb.h"
#include "e2e/e2e_fixture.h"
#include "ctrls/GamePadController.h"
#include "form/gamedisplay_gamepad_host.h"
#include "form/gamedisplay_keyboard_mouse_input.h"
#include "form/gamedisplaywidget.h"
#include "form/gameprogresswidget.h"
#include "input/xtest_driver.h"
#include "player/game_play_manager.h"
#include "player/rtc_client.h"
#include "support/log_capture.h"
#include "support/virtual_pad.h"

namespace e2etest {
namespace {

namespace pb = com::velarodn::proto;

// Qt's own messages (the progress bar reports what it ignores through qDebug).
class QtMessages {
public:
    QtMessages() {
        s_self = this;
        m_previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& text) {
            std::lock_guard<std::mutex> lock(s_self->m_mutex);
            s_self->m_lines.push_back(text.toStdString());
        });
    }
    ~QtMessages() {
        qInstallMessageHandler(m_previous);
        s_self = nullptr;
    }
    std::vector<std::string> containing(const std::string& needle) const {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<std::string> out;
        for (const auto& l : m_lines)
            if (l.find(needle) != std::string::npos) out.push_back(l);
        return out;
    }

private:
    static inline QtMessages* s_self = nullptr;
    QtMessageHandler m_previous = nullptr;
    mutable std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

// Goertzel power of `hz` over `samples` taken at `rate`.
double goertzel(const std::vector<double>& samples, int rate, double hz) {
    const double w = 2.0 * M_PI * hz / rate;
    const double coeff = 2.0 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (double x : samples) {
        const double s0 = x + coeff * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return s1 * s1 + s2 * s2 - coeff * s1 * s2;
}

class ScenarioTest : public E2eTest {};

TEST_F(ScenarioTest, SignInStartPicturesSoundInputAndKeepAlive) {
    // --- the status road -----------------------------------------------------
    // The environment signed in: the signalling login, then the idle status query.
    ASSERT_TRUE(waitHostEvent(0, "login"));
    {
        const std::string all = eventsText(0);
        const size_t login = all.find("\n  login");
        ASSERT_NE(login, std::string::npos) << all;
        EXPECT_NE(all.find("\n  " + recvOf(pb::PROTOCOL_QUERY_GAME_STATUS_REQ) + " ", login), std::string::npos)
            << "no status query after the signalling login" << all;
    }

    vltest::LogCapture log;
    QtMessages qt;
    const size_t mark = eventMark();
    ASSERT_EQ(standinCommand("queue 2 300").rfind("ok", 0), 0u);
    startGame();
    int highest = 0;
    ASSERT_TRUE(vltest::pumpUntil(
        [&] {
            if (GameDisplayWidget* w = window())
                if (w->progressWidget()) highest = std::max(highest, w->progressWidget()->highestProgress());
            return GamePlayManager::instance().localStatus() == GamePlayManager::GAME_STATUS_LOCAL_GAME_STARTED;
        },
        kWaitMs));
    // Later starts of the run go straight in.
    EXPECT_EQ(standinCommand("queue 0 0").rfind("ok", 0), 0u);
    EXPECT_EQ(ui().notesStarting("queue"), (std::vector<std::string>{"queue|2", "queueIndex|1"}));
    EXPECT_EQ(ui().notesStarting("confirm"), std::vector<std::string>{"confirm|准备就绪"});
    EXPECT_EQ(highest, 90);
    // What the bar showed, in order: the session's 75, then 90 while the
    // stream's first picture is awaited (the stream's request answered is
    // not yet a game on the screen); the window's own 10, 30 and 60 (its
    // Play, after the 75) were not shown. The first picture takes the bar
    // down (below).
    std::vector<int> shown;
    std::string progressLines;
    for (const auto& line : qt.containing("GameProgressWidget: ")) {
        progressLines += "\n  " + line;
        const size_t at = line.find("Progress updated to ");
        if (at != std::string::npos) shown.push_back(std::atoi(line.c_str() + at + 20));
    }
    const auto at75 = std::find(shown.begin(), shown.end(), 75);
    ASSERT_NE(at75, shown.end()) << progressLines;
    EXPECT_EQ(std::vector<int>(at75, shown.end()), (std::vector<int>{75, 90})) << progressLines;
    EXPECT_EQ(qt.containing("Progress updated to 90 with description: \"正在等待视频数据...\"").size(), 1u)
        << progressLines;
    for (int own : {10, 30, 60})
        EXPECT_EQ(qt.containing("ignore backward progress " + std::to_string(own) + " < 75").size(), 1u)
            << own << progressLines;

    // The media host's join carries the start answer's room, uid and token.
    std::string room, join;
    ASSERT_TRUE(waitHostEvent(mark, "room", kWaitMs, &room)) << eventsText(mark);
    ASSERT_TRUE(waitHostEvent(mark, "join", kWaitMs, &join)) << eventsText(mark);
    // U and T as the start answer gave them to the session (T is checked by the host).
    EXPECT_EQ(field(join, "uid"), std::to_string(vlplayer::RTCClient::instance().uid));
    EXPECT_NE(vlplayer::RTCClient::instance().uid, 0u);
    EXPECT_EQ(field(join, "channel"), field(room, "id"));
    EXPECT_EQ(field(join, "channel"), GamePlayManager::instance().roomId());
    EXPECT_EQ(field(join, "token"), "ok");

    // --- pictures ----------------------------------------------------------------
    ASSERT_TRUE(waitPictures());
    GameDisplayWidget* w = window();
    ASSERT_NE(w, nullptr);
    // The start is done: the bar is down, and never said so over a black window.
    EXPECT_FALSE(w->progressWidget()->isVisible());
    EXPECT_EQ(GamePlayManager::instance().maxProgress(), 100);
    EXPECT_FALSE(GamePlayManager::instance().awaitingFirstPicture());
    // After the first frame: cursor and input-status requests, and the better proxy.
    EXPECT_TRUE(waitHostEvent(mark, recvOf(pb::PROTOCOL_CLOUD_CURSOR_REQ)));
    EXPECT_TRUE(waitHostEvent(mark, recvOf(pb::PROTOCOL_QUERY_INPUT_STATUS)));
    EXPECT_TRUE(vltest::pumpUntil([&] { return log.contains("best_proxy_list HTTP ok"); }, kWaitMs));
    expectPictures(*w, "first window");
    // A window of another shape letterboxes the picture; full screen fills
    // the screen again; leaving it restores the window.
    w->resize(1000, 700);
    ASSERT_TRUE(vltest::pumpUntil([&] { return w->clientSize() == QSize(1000, 700); }, kWaitMs));
    expectPictures(*w, "resized");
    ASSERT_TRUE(w->fullScreen(true));
    ASSERT_TRUE(vltest::pumpUntil([&] { return w->clientSize() == QSize(1280, 720); }, kWaitMs));
    expectPictures(*w, "full screen");
    w->fullScreen(false);
    ASSERT_TRUE(vltest::pumpUntil([&] { return w->clientSize() == QSize(1000, 700); }, kWaitMs));

    // --- sound -------------------------------------------------------------------
    // 2 s of play at 48 kHz stereo S16.
    constexpr size_t kTwoSeconds = 2 * 48000 * 4;
    const auto fileSize = [] {
        std::ifstream in(road().audioFile, std::ios::binary | std::ios::ate);
        return in ? static_cast<size_t>(in.tellg()) : size_t(0);
    };
    const size_t before = fileSize();
    ASSERT_TRUE(vltest::pumpUntil([&] { return fileSize() >= before + kTwoSeconds; }, kWaitMs));
    {
        std::ifstream in(road().audioFile, std::ios::binary);
        const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
        const size_t frames = bytes.size() / 4;
        const auto* pcm = reinterpret_cast<const int16_t*>(bytes.data());
        // The newest 100 ms that hold sound: the left channel.
        constexpr size_t kWindow = 4800;
        std::vector<double> left;
        for (size_t end = frames; end >= kWindow && left.empty(); end -= kWindow) {
            double energy = 0;
            std::vector<double> x(kWindow);
            for (size_t i = 0; i < kWindow; ++i) {
                x[i] = pcm[(end - kWindow + i) * 2];
                energy += x[i] * x[i];
            }
            if (energy / kWindow > 100.0 * 100.0) left = std::move(x);
        }
        ASSERT_FALSE(left.empty()) << "the speakers played only silence";
        const double tone = goertzel(left, 48000, 1000);
        for (double other : {440.0, 2500.0, 6000.0})
            EXPECT_GT(tone, 100 * goertzel(left, 48000, other)) << "1 kHz against " << other << " Hz";
    }

    // --- input at the host ---------------------------------------------------------
    vltest::XTestDriver x;
    ASSERT_TRUE(x.connected());
    w->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(w));
    {
        SCOPED_TRACE("key W");
        const size_t from = eventMark();
        constexpr unsigned kKeyW = 25;  // evdev
        ASSERT_TRUE(x.key(kKeyW, true));
        ASSERT_TRUE(x.key(kKeyW, false));
        x.sync();
        ASSERT_TRUE(waitHostEvent(from, "KeyEvent", kWaitMs));
        ASSERT_TRUE(vltest::pumpUntil([&] { return eventsSince(from, "KeyEvent").size() >= 2; }, kWaitMs));
        const auto keys = eventsSince(from, "KeyEvent");
        EXPECT_EQ(number(field(keys[0], "key")), 0x57);
        EXPECT_EQ(field(keys[0], "down"), "1");
        EXPECT_EQ(number(field(keys[1], "key")), 0x57);
        EXPECT_EQ(field(keys[1], "down"), "0");
    }
    {
        SCOPED_TRACE("click on the cyan bar");
        const VideoRect rect = videoRect(*w);
        const int px = rect.x + rect.width * 5 / 16, py = rect.y + rect.height / 3;
        const QPoint global = w->mapToGlobal(QPoint(px, py) / w->devicePixelRatioF());
        ASSERT_TRUE(x.moveTo(global.x(), global.y()));
        x.sync();
        vltest::pumpFor(100);
        const size_t from = eventMark();
        ASSERT_TRUE(x.click(1));
        x.sync();
        ASSERT_TRUE(waitHostEvent(from, "MouseEvent", kWaitMs));
        vltest::pumpUntil([&] { return eventsSince(from, "MouseEvent").size() >= 2; }, 3000);
        const int wantX = (px - rect.x) * w->desktopWidth() / rect.width;
        const int wantY = (py - rect.y) * w->desktopHeight() / rect.height;
        for (const auto& e : eventsSince(from, "MouseEvent")) {
            EXPECT_NEAR(number(field(e, "x")), wantX, 1) << e;
            EXPECT_NEAR(number(field(e, "y")), wantY, 1) << e;
        }
    }
    {
        SCOPED_TRACE("Ctrl+V");
        QGuiApplication::clipboard()->setText(QStringLiteral("e2e-paste"));
        vltest::pumpFor(50);
        const size_t from = eventMark();
        constexpr unsigned kKeyV = 55;
        ASSERT_TRUE(x.key(vltest::keycode::kControlL, true));
        ASSERT_TRUE(x.key(kKeyV, true));
        ASSERT_TRUE(x.key(kKeyV, false));
        ASSERT_TRUE(x.key(vltest::keycode::kControlL, false));
        x.sync();
        std::string text;
        ASSERT_TRUE(waitHostEvent(from, "TextEvent", kWaitMs, &text));
        EXPECT_NE(text.find("e2e-paste"), std::string::npos) << text;
    }
    {
        SCOPED_TRACE("gamepad");
        const size_t from = eventMark();
        vltest::VirtualPad pad;
        ASSERT_TRUE(waitHostEvent(from, "GamePadPlugInReq", kWaitMs)) << eventsText(from);
        // The host's answer names the pad; its input carries that id.
        GamePadController* pads = w->gamepadHost()->controller();
        ASSERT_TRUE(vltest::pumpUntil([&] { return pads->cloudPadId(0) > 0; }, kWaitMs));
        pad.button(SDL_CONTROLLER_BUTTON_A, true);
        std::string event;
        ASSERT_TRUE(waitHostEvent(from, "GamePadEvent", kWaitMs, &event)) << eventsText(from);
        EXPECT_EQ(number(field(event, "id")), pads->cloudPadId(0)) << event;
        pad.button(SDL_CONTROLLER_BUTTON_A, false);
        const std::string rumble = standinCommand("push rumble " + std::to_string(pads->cloudPadId(0)) + " 30000 20000");
        ASSERT_EQ(rumble.rfind("ok", 0), 0u) << rumble;
        ASSERT_TRUE(vltest::pumpUntil([&] { return !pad.rumbles.empty(); }, kWaitMs)) << "no rumble reached the pad";
        EXPECT_GT(pad.rumbles.front().low, 0);
        EXPECT_GT(pad.rumbles.front().high, 0);
    }
    {
        SCOPED_TRACE("hidden cursor");
        ASSERT_EQ(standinCommand("push cursor hidden").rfind("ok", 0), 0u);
        ASSERT_TRUE(vltest::pumpUntil([&] { return w->input()->relativeMode(); }, kWaitMs));
        vltest::pumpFor(100);
        const size_t from = eventMark();
        ASSERT_TRUE(x.moveBy(300, 0));
        x.sync();
        const auto sumX = [&] {
            long sum = 0;
            for (const auto& e : eventsSince(from, "MouseEvent")) sum += number(field(e, "delta_x"));
            return sum;
        };
        EXPECT_TRUE(vltest::pumpUntil([&] { return sumX() >= 300; }, kWaitMs)) << sumX() << eventsText(from);
        vltest::pumpFor(200);
        EXPECT_EQ(sumX(), 300) << eventsText(from);
        int rx = 0, ry = 0;
        ASSERT_TRUE(x.pointer(&rx, &ry));
        EXPECT_TRUE(w->frameGeometry().contains(rx, ry)) << rx << "," << ry;
        ASSERT_EQ(standinCommand("push cursor visible").rfind("ok", 0), 0u);
        EXPECT_TRUE(vltest::pumpUntil([&] { return !w->input()->relativeMode(); }, kWaitMs));
    }

    // --- keep-alive ------------------------------------------------------------------
    // Every 5 s: two within 11 s (counted on a condition, not a sleep).
    const auto& t = GamePlayManager::instance().timings();
    EXPECT_EQ(t.keepAliveStep * t.keepAliveSteps, std::chrono::milliseconds(5000));
    const size_t from = eventMark();
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(vltest::pumpUntil(
        [&] { return eventsSince(from, recvOf(pb::PROTOCOL_HOST_KEEP_ALIVE)).size() >= 2; }, kWaitMs));
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, std::chrono::milliseconds(4000)) << "keep-alives came faster than every 5 s";
}

}  // namespace
}  // namespace e2etest

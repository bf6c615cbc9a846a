// The client road through the program's own windows, against the stand-in
// service as a child process: the client started by main's own start-up
// function (the real UI service, the main window), the login window typed
// into, the game's detail page in the main window and its start button, the
// queue dialog with the place the signalling peer sends, the play window's
// progress bar and stream (read back from the X server), a resolution
// picked in the in-game panel arriving at the host, and the sign-out from the
// account card. On a machine without a sound device, the client's terminal
// over all of it holds one error line: the sound's.
//
// A program of its own: the real UI service comes up once per process, and
// the other end-to-end program wires a recording UI service.
#include <QTest>

#include <QPushButton>

#include <algorithm>
#include <cstdlib>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ctrls/gamecontrolpanelwidget.h"
#include "e2e/bars_on_screen.h"
#include "e2e/home_game.h"
#include "e2e/real_ui_fixture.h"
#include "e2e/screen_grab.h"
#include "form/gamedisplaywidget.h"
#include "form/gameprogresswidget.h"
#include "form/hoverbutton.h"
#include "form/topwidget.h"
#include "player/game_play_manager.h"

namespace e2etest {
namespace {

constexpr uint32_t kStreamParams = 593921;

// The lines of a terminal that tell of an error: the log's error and fatal
// lines, the media library's error lines, and any other line (written past
// both) that says it failed, but for libvdpau's, which it prints itself for a
// display without a VDPAU driver (the client tells of the missing rung in a
// warning of its own), and the decoder's "VERY SLOW DECODE" line, an
// error by design that tells of the machine (a loaded one, or a sanitizer build
// decoding a frame in over 50 ms), not of a fault on this road.
std::vector<std::string> errorLines(const std::string& terminal) {
    static const std::regex kLogLine("^([IWEF])[0-9]{8} [0-9:.]+ +[0-9]+ [^ ]+:[0-9]+\\] .*");
    static const std::regex kMediaLine("^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:.]+ +[0-9]+ ([EWID])/.*");
    static const std::regex kSaysFailed("error|fail", std::regex::icase);
    std::vector<std::string> out;
    std::istringstream in(terminal);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("Failed to open VDPAU backend ", 0) == 0) continue;
        if (line.find("] [VIDEO_DEC] VERY SLOW DECODE: ") != std::string::npos) continue;
        std::smatch m;
        const bool error = std::regex_match(line, m, kLogLine)     ? m[1] == "E" || m[1] == "F"
                           : std::regex_match(line, m, kMediaLine) ? m[1] == "E"
                                                                   : std::regex_search(line, kSaysFailed);
        if (error) out.push_back(line);
    }
    return out;
}

// The lines of a terminal at warning level or above: the log's and the media
// library's.
std::vector<std::string> warningLines(const std::string& terminal) {
    static const std::regex kLogLine("^([IWEF])[0-9]{8} [0-9:.]+ +[0-9]+ [^ ]+:[0-9]+\\] .*");
    static const std::regex kMediaLine("^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:.]+ +[0-9]+ ([EWID])/.*");
    std::vector<std::string> out;
    std::istringstream in(terminal);
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        const bool warning = std::regex_match(line, m, kLogLine)     ? m[1] != "I"
                             : std::regex_match(line, m, kMediaLine) ? m[1] == "W" || m[1] == "E"
                                                                     : false;
        if (warning) out.push_back(line);
    }
    return out;
}

using RealUiRoad = RealUiFixture;

TEST_F(RealUiRoad, SignInStartQueuePlayAndAPanelResolutionReachesTheHost) {
    // The home list's first game, as its card hands it to the detail page.
    RESULT_GAME_LIST_ITEM first;
    ASSERT_TRUE(e2etest::firstHomeGame(&first, kWaitMs)) << "no home list";
    const int gameId = first.id;
    ASSERT_GT(gameId, 0) << "the home list holds no game";

    openGame(gameId);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(detailPage()->window()));
    signInFromStartButton();
    if (HasFatalFailure()) return;

    // Two places ahead of the user; the dialog shows the first the peer sends.
    ASSERT_EQ(m_child->command("queue 2 300").rfind("ok", 0), 0u);
    UIService& service = *UIService::instance();
    ASSERT_NE(service.getQueueWidget(), nullptr);
    QueueWatch queue(service.getQueueWidget());
    const size_t mark = m_child->eventCount();
    const size_t terminalAtStart = terminal().size();
    pressStart();
    if (HasFatalFailure()) return;

    bool progressSeen = false;
    GameDisplayWidget* window = nullptr;
    ASSERT_TRUE(vltest::pumpUntil(
        [&] {
            window = service.getGameWindow();
            if (window && window->progressWidget() && window->progressWidget()->isVisible()) progressSeen = true;
            return window && window->playing() && !window->awaitingFirstFrame() && window->isVisible();
        },
        kStartWaitMs))
        << "no stream in the play window; the host read:" << joined(events(mark, "recv"));
    ASSERT_FALSE(queue.shown.empty()) << "the queue dialog never showed";
    EXPECT_EQ(queue.shown.front(), QString("002"));
    EXPECT_TRUE(progressSeen) << "the progress bar never showed";
    EXPECT_FALSE(service.isQueueDlgVisible());
    std::string why;
    EXPECT_TRUE(vltest::pumpUntil([&] { return barsShown(*window, &why); }, kWaitMs)) << why;
    // The start's terminal, up to the first picture: one line asks the user's
    // attention, where this machine's CPU decodes the video; the decoder's
    // rungs, the stream's first key frame, the proxies and the band go to the
    // log file only. Lines that tell of this machine stay out of the count.
    const std::vector<std::vector<std::string>> ofThisMachine = {
        {"] Audio device still fails to open ("},                              // no sound device
        {"] [VIDEO_DEC] SLOW DECODE: "},                                       // a loaded machine
        {"] [VIDEO_DEC] VERY SLOW DECODE: "},                                  // a loaded machine
        {"] [VIDEO_DEC][PROC] BaseVideoDecoder::processDecodedFrame slow "},  // a loaded machine
        {"] [HIGH LATENCY] "},  // a loaded machine: a frame's handoff, a paint, a move or a resize took long
        {"] [STARTUP_TRACE][", "] stage timeout: "},                          // a loaded machine
        // Xvfb without a window manager: focus asked for a window not yet mapped.
        {"] QXcbConnection: XCB error: 8 (BadMatch)", "(SetInputFocus)"},
    };
    std::vector<std::string> startLines;
    const std::string cpuLine = "] [VIDEO_DEC][CAPS] no hardware video decoder: the video is decoded on the CPU";
    bool cpuDecodes = false;
    for (const std::string& line : warningLines(terminal().substr(terminalAtStart))) {
        if (line.find(cpuLine) != std::string::npos) cpuDecodes = true;
        const bool machine = std::any_of(ofThisMachine.begin(), ofThisMachine.end(), [&](const auto& parts) {
            return std::all_of(parts.begin(), parts.end(),
                               [&](const std::string& part) { return line.find(part) != std::string::npos; });
        });
        if (!machine) startLines.push_back(line);
    }
    ASSERT_NE(window->decoderManager(), nullptr);
    if (window->decoderManager()->usesHardwareDecode()) {
        EXPECT_EQ(joined(startLines), "");
    } else {
        ASSERT_EQ(startLines.size(), 1u) << joined(startLines);
        EXPECT_NE(startLines[0].find(cpuLine), std::string::npos) << startLines[0];
        EXPECT_EQ(startLines[0][0], 'W') << startLines[0];
    }
    EXPECT_EQ(cpuDecodes, !window->decoderManager()->usesHardwareDecode());

    // The panel (Ctrl+Alt+D), then 1080p: the config and the host both get it.
    GameControlPanelWidget* panel = GameControlPanelWidget::of(window);
    ASSERT_NE(panel, nullptr);
    QTest::keyClick(window, Qt::Key_D, Qt::ControlModifier | Qt::AltModifier);
    ASSERT_TRUE(vltest::pumpUntil([&] { return panel->isVisible(); }, kWaitMs)) << "the panel did not show";
    // The profile's 1280 x 720 counts as the 1080 choice; a press sets 1920 x 1080.
    ASSERT_EQ(AppConfig::instance().getVideoSettings().width, 1280);
    const size_t beforeChange = m_child->eventCount();
    QTest::mouseClick(panel->res1080Button(), Qt::LeftButton);
    EXPECT_EQ(AppConfig::instance().getVideoSettings().width, 1920);
    EXPECT_EQ(AppConfig::instance().getVideoSettings().height, 1080);
    EXPECT_TRUE(vltest::pumpUntil(
        [&] { return !events(beforeChange, "recv " + std::to_string(kStreamParams)).empty(); }, kWaitMs))
        << "the stream-parameter request did not reach the host";

    // The user closes the window and confirms the exit question.
    window->close();
    EXPECT_TRUE(vltest::pumpUntil([] { return !GamePlayManager::instance().hasPlayWindow(); }, kWaitMs));
    EXPECT_TRUE(vltest::pumpUntil(
        [] { return GamePlayManager::instance().localStatus() == GamePlayManager::GAME_STATUS_LOCAL_NONE; },
        kWaitMs));
    EXPECT_EQ(m_user->titles, (std::vector<std::string>{"准备就绪", "操控提示", "退出游戏"}));

    // The account card's sign-out.
    const size_t beforeSignOut = m_child->eventCount();
    m_main->topWidget()->showLoginTipWidget();
    LoginTipWidget* card = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* c = qobject_cast<LoginTipWidget*>(w); c && c->isVisible()) card = c;
    ASSERT_NE(card, nullptr) << "no account card";
    QTest::mouseClick(card->findChild<QPushButton*>("btn_logout"), Qt::LeftButton);
    EXPECT_EQ(DataService::instance().loginData.uid, 0);
    EXPECT_TRUE(vltest::pumpUntil(
        [&] {
            for (const std::string& e : events(beforeSignOut, "http"))
                if (e.rfind("http POST /api/auth/logout", 0) == 0) return true;
            return false;
        },
        kWaitMs))
        << "the service heard of no sign-out";

    // The terminal over the start, the game and the sign-out: no error but
    // the missing sound device's one line, when this machine has none.
    std::vector<std::string> errors = errorLines(terminal());
    const auto sound = std::find_if(errors.begin(), errors.end(), [](const std::string& line) {
        return line.find("Audio device open failed, please configure audio.") != std::string::npos;
    });
    if (sound != errors.end()) {
        EXPECT_NE(sound->find("sound is off; next try in "), std::string::npos) << *sound;
        errors.erase(sound);
    }
    EXPECT_EQ(joined(errors), "");
}

}  // namespace
}  // namespace e2etest

// The client road through the program's own windows, against the stand-in
// service as a child process: the real UI service main installs, the login
// window typed into, the game's detail page and its start button, the queue
// dialog with the place the signalling peer sends, the play window's
// progress bar and stream (read back from the X server), and a resolution
// picked in the in-game panel arriving at the host.
//
// A program of its own: the session wiring's singletons come up once per
// process, and the other end-to-end program wires a recording UI service.
// The main window stays out (its login hook does nothing here): the detail
// page stands alone, as the catalogue shows it for a card's game.
#include <gtest/gtest.h>

#include <SDL.h>
#include <json/json.h>

#include <QEvent>
#include <QApplication>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "catalogue/gamedetailwidget.h"
#include "common/app_config.h"
#include "common/instance_context.h"
#include "common/log_sink.h"
#include "common/utils-win.h"
#include "ctrls/gamecontrolpanelwidget.h"
#include "e2e/home_game.h"
#include "e2e/keep_graphics_drivers.h"
#include "e2e/screen_grab.h"
#include "form/gamedisplaywidget.h"
#include "form/gameprogresswidget.h"
#include "form/gamequeuewidget.h"
#include "form/loginwidget.h"
#include "http_biz/RequestData.h"
#include "main/session_wiring.h"
#include "platform/main_thread_dispatcher.h"
#include "platform/x11_embed.h"
#include "player/game_play_manager.h"
#include "service/data-service.h"
#include "service/signal-service.h"
#include "service/ui-service.h"
#include "standin/test_pattern.h"
#include "support/modal_driver.h"
#include "support/qt_pump.h"
#include "support/standin_child.h"
#include "support/temp_data_dir.h"

// Before Qt and SDL open their X connections (main does the same first).
static const bool kX11Threads = (vlplatform::initX11Threads(), true);

namespace e2etest {
namespace {

// Behind a child process and a whole start road on a loaded machine.
constexpr int kWaitMs = 30000;
constexpr uint32_t kStreamParams = 593921;

// What scripts/run writes into a profile before the client starts: the
// stand-in's addresses and a stream that fits the 1280 x 720 test screen.
void pointProfileAtStandin(const vltest::StandinChild& child) {
    const std::string path = getConfigPath();
    Json::Value root(Json::objectValue);
    if (vltest::fileExists(path)) Json::Reader().parse(vltest::readFile(path), root);
    if (!root.isObject()) root = Json::Value(Json::objectValue);
    root[config_keys::kApiBaseUrl] = root[config_keys::kDevApiBaseUrl] = child.setting("api_base_url");
    root[config_keys::kCaBundlePath] = child.setting("ca_bundle_path");
    root[config_keys::kMediaServer] = child.setting("media_server");
    root[config_keys::kVideoWidth] = 1280;
    root[config_keys::kVideoHeight] = 720;
    vltest::writeFile(path, Json::StyledWriter().write(root));
}

// The queue dialog's digits at the moment it is shown: the first place the
// peer sent, before any later place replaces it.
class QueueWatch : public QObject {
public:
    explicit QueueWatch(GameQueueWidget* dialog) : m_dialog(dialog) { dialog->installEventFilter(this); }
    std::vector<QString> shown;
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == m_dialog && event->type() == QEvent::Show) shown.push_back(m_dialog->digits());
        return false;
    }

private:
    GameQueueWidget* m_dialog;
};

// The user at the screen for the modal questions of the road (the ready
// machine, the first play's control tips, the exit): each one is answered
// once with its confirm button, a remember box ticked, and its title kept.
// A timer, so it also runs inside the dialogs' own loops.
class ModalAnswerer : public QObject {
public:
    ModalAnswerer() {
        m_timer.setInterval(20);
        QObject::connect(&m_timer, &QTimer::timeout, this, [this] {
            // Questions only: the login window is modal too, and typed into.
            QWidget* modal = QApplication::activeModalWidget();
            auto* ok = modal ? modal->findChild<QAbstractButton*>("btnOk") : nullptr;
            if (ok == nullptr || modal == m_last) return;
            m_last = modal;
            titles.push_back(modal->windowTitle().toStdString());
            vltest::tickRemember(modal);
            ok->click();
        });
        m_timer.start();
    }
    std::vector<std::string> titles;

private:
    QTimer m_timer;
    QPointer<QWidget> m_last;
};

std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& line : lines) out += "\n  " + line;
    return out;
}

bool near(const Pixel& got, const vlstandin::Rgb& want) {
    return std::abs(got.r - want.r) <= 8 && std::abs(got.g - want.g) <= 8 && std::abs(got.b - want.b) <= 8;
}

// Every colour bar of the stand-in host's 640 x 360 picture, fitted into the
// window's client area, at the centre of its column.
bool barsShown(GameDisplayWidget& window, std::string* why) {
    const QSize client = window.clientSize();
    const Grab grab = grabWindow(static_cast<uint32_t>(window.winId()));
    if (grab.width != client.width() || grab.height != client.height()) {
        *why = "grab " + std::to_string(grab.width) + "x" + std::to_string(grab.height);
        return false;
    }
    int w = client.width(), h = client.width() * 360 / 640;
    if (h > client.height()) {
        h = client.height();
        w = client.height() * 640 / 360;
    }
    const int x0 = (client.width() - w) / 2, y0 = (client.height() - h) / 2;
    const int y = y0 + h * vlstandin::barsHeight(360) / 720;
    for (int bar = 0; bar < vlstandin::kBarCount; ++bar) {
        const int x = x0 + (2 * bar + 1) * w / 16;
        const Pixel p = grab.at(x, y);
        if (!near(p, vlstandin::kBarColours[bar])) {
            *why = "bar " + std::to_string(bar) + " at " + std::to_string(x) + "," + std::to_string(y) + " is " +
                   std::to_string(p.r) + "," + std::to_string(p.g) + "," + std::to_string(p.b);
            return false;
        }
    }
    return true;
}

class RealUiRoad : public ::testing::Test {
protected:
    void SetUp() override {
        (void)kX11Threads;
        m_root = std::make_unique<vltest::TempDir>("vle2eui");
        m_env.push_back(std::make_unique<vltest::ScopedEnv>("APPDATA", m_root->path()));
        m_env.push_back(std::make_unique<vltest::ScopedEnv>("SDL_VIDEODRIVER", std::string("x11")));
        m_env.push_back(std::make_unique<vltest::ScopedEnv>("SDL_AUDIODRIVER", std::string("disk")));
        m_env.push_back(std::make_unique<vltest::ScopedEnv>("SDL_DISKAUDIOFILE", m_root->file("audio.raw")));
        m_child = std::make_unique<vltest::StandinChild>();
        ASSERT_TRUE(m_child->start()) << "the stand-in service did not start: " << m_child->output();
        instance_context::setCurrentUid(0);
        pointProfileAtStandin(*m_child);

        // main's order: the log file, the UI thread, SDL, settings, then the
        // UI service and the session with the real play-window factory.
        Logger::initLogging("e2e_real_ui_tests");
        ASSERT_TRUE(utils::initUiMessageWindow());
        ASSERT_EQ(SDL_Init(SDL_INIT_AUDIO | SDL_INIT_VIDEO), 0) << SDL_GetError();
        AppConfig::instance().load();
        LoginWidget::setMainWindowHook([] {});
        const std::shared_ptr<IUIService> ui(UIService::instance(), [](IUIService*) {});
        setUIService(ui);
        session_wiring::startGameSession(ui, std::make_shared<GamePlayWndFactory>());
        UIService::setPlayWindowCloser([](GameDisplayWidget* window) { window->Close(); });
        m_started = true;
        // Also through the teardown: a failed step may leave a question open.
        m_user = std::make_unique<ModalAnswerer>();
        // The simulated install's tick, shortened: the install is not the subject.
        detailTimings().installTickMs = 20;
    }

    void TearDown() override {
        if (m_started) {
            m_detail.reset();
            UIService::instance()->shutdown();
            keepGraphicsDriversLoaded();
            session_wiring::teardownGameSession([] {
                vlplatform::MainThreadDispatcher::instance().drain();
                UIService::closeLoginWindow();
            });
            setUIService(nullptr);
            LoginWidget::setMainWindowHook({});
        }
        if (m_child && HasFailure()) std::fprintf(stderr, "the stand-in's output:\n%s\n", m_child->output().c_str());
        m_child.reset();
    }

    std::vector<std::string> events(size_t from, const std::string& prefix) const {
        std::vector<std::string> all = m_child->events();
        const size_t first = m_child->eventCount() - all.size();
        std::vector<std::string> out;
        for (size_t i = from > first ? from - first : 0; i < all.size(); ++i)
            if (all[i].rfind(prefix + " ", 0) == 0) out.push_back(all[i]);
        return out;
    }

    std::unique_ptr<vltest::TempDir> m_root;
    std::vector<std::unique_ptr<vltest::ScopedEnv>> m_env;
    std::unique_ptr<vltest::StandinChild> m_child;
    std::unique_ptr<GameDetailWidget> m_detail;
    std::unique_ptr<ModalAnswerer> m_user;
    bool m_started = false;
};

TEST_F(RealUiRoad, SignInStartQueuePlayAndAPanelResolutionReachesTheHost) {
    // The home list's first game, as its card hands it to the detail page.
    RESULT_GAME_LIST_ITEM first;
    ASSERT_TRUE(e2etest::firstHomeGame(&first, kWaitMs)) << "no home list";
    const int gameId = first.id;
    ASSERT_GT(gameId, 0) << "the home list holds no game";

    m_detail = std::make_unique<GameDetailWidget>();
    m_detail->resize(1422, 944);
    m_detail->prepareForGame(gameId);
    RequestData::instance()->doGetGamesDetail(gameId);
    ASSERT_TRUE(vltest::pumpUntil([&] { return m_detail->isVisible(); }, kWaitMs)) << "the detail page did not show";
    ASSERT_TRUE(QTest::qWaitForWindowExposed(m_detail.get()));

    // Signed out, the start button opens the login window.
    QTest::mouseClick(m_detail->startButton(), Qt::LeftButton);
    ASSERT_TRUE(vltest::pumpUntil([] { return UIService::loginWindow() && UIService::loginWindow()->isVisible(); },
                                  kWaitMs))
        << "no login window";
    LoginWidget* login = UIService::loginWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(login));
    auto* phone = login->findChild<QLineEdit*>("m_editPhoneNum");
    auto* code = login->findChild<QLineEdit*>("m_editSms");
    auto* smsButton = login->findChild<QPushButton*>("m_sms");
    auto* loginButton = login->findChild<QPushButton*>("m_login");
    ASSERT_TRUE(phone && code && smsButton && loginButton);
    QTest::keyClicks(phone, "13800000000");
    QTest::mouseClick(smsButton, Qt::LeftButton);
    // The code button greys out once the stand-in has answered the SMS request.
    ASSERT_TRUE(vltest::pumpUntil([&] { return !smsButton->isEnabled(); }, kWaitMs)) << "no SMS answer";
    QTest::keyClicks(code, "123456");
    QTest::mouseClick(loginButton, Qt::LeftButton);
    ASSERT_TRUE(vltest::pumpUntil([&] { return !login->isVisible(); }, kWaitMs)) << "the login window stayed";
    ASSERT_FALSE(DataService::instance().loginData.token.empty());
    // The account's own profile is current now: scripts/run points it at the
    // stand-in as well.
    pointProfileAtStandin(*m_child);
    ASSERT_TRUE(vltest::pumpUntil(
        [] { return SignalService::instance().status() == SignalService::CS_WORKKING; }, kWaitMs))
        << "the signalling link did not log in";

    // Two places ahead of the user; the dialog shows the first the peer sends.
    ASSERT_EQ(m_child->command("queue 2 300").rfind("ok", 0), 0u);
    UIService& service = *UIService::instance();
    ASSERT_NE(service.getQueueWidget(), nullptr);
    QueueWatch queue(service.getQueueWidget());
    const size_t mark = m_child->eventCount();
    // Not installed yet, the first press installs it; once the button is back, a press starts.
    QTest::mouseClick(m_detail->startButton(), Qt::LeftButton);
    if (!m_detail->startButton()->isVisible()) {
        ASSERT_TRUE(vltest::pumpUntil([&] { return m_detail->startButton()->isVisible(); }, kWaitMs))
            << "the install did not end";
        QTest::mouseClick(m_detail->startButton(), Qt::LeftButton);
    }

    bool progressSeen = false;
    GameDisplayWidget* window = nullptr;
    ASSERT_TRUE(vltest::pumpUntil(
        [&] {
            window = service.getGameWindow();
            if (window && window->progressWidget() && window->progressWidget()->isVisible()) progressSeen = true;
            return window && window->playing() && !window->awaitingFirstFrame() && window->isVisible();
        },
        kWaitMs))
        << "no stream in the play window; the host read:" << joined(events(mark, "recv"));
    ASSERT_FALSE(queue.shown.empty()) << "the queue dialog never showed";
    EXPECT_EQ(queue.shown.front(), QString("002"));
    EXPECT_TRUE(progressSeen) << "the progress bar never showed";
    EXPECT_FALSE(service.isQueueDlgVisible());
    std::string why;
    EXPECT_TRUE(vltest::pumpUntil([&] { return barsShown(*window, &why); }, kWaitMs)) << why;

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
}

}  // namespace
}  // namespace e2etest

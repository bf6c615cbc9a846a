// The client as its program starts it, against the stand-in service as a
// child process: main's steps before the windows (the log file, Qt's and
// the libraries' messages into it, the UI thread, SDL, the settings), then the
// start-up function main calls itself (the UI service, the main window with
// the catalogue, the session), and main's teardown. The real UI service comes
// up once per process, so each program that uses this fixture holds one test.
//
// The sound set-up is the fixture's option (m_sound, set before SetUp). The
// tests' default is a machine without sound: SDL's ALSA driver with no
// device to open (an ALSA set-up that names none, and no sound server), so
// the client plays no sound and tries the device again now and then. With
// Sound::Playing the client opens SDL's dummy output, which takes the sound
// at its real rate as a sound card does, so the client plays its sound as
// on a machine that has one. What the client writes on its standard error
// from its start-up on is kept (terminal()).
#pragma once

#include <gtest/gtest.h>

#include <SDL.h>
#include <fcntl.h>
#include <glog/logging.h>
#include <json/json.h>
#include <unistd.h>

#include <cstdio>

#include <QAbstractButton>
#include <QApplication>
#include <QEvent>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <memory>
#include <string>
#include <vector>

#include "catalogue/gamedetailwidget.h"
#include "common/app_config.h"
#include "common/instance_context.h"
#include "common/log_sink.h"
#include "common/utils-win.h"
#include "e2e/keep_client_log.h"
#include "e2e/keep_graphics_drivers.h"
#include "e2e/start_wait.h"
#include "form/gameareawidget.h"
#include "form/gamequeuewidget.h"
#include "form/loginwidget.h"
#include "form/mainwidget.h"
#include "form/signbridge.h"
#include "http_biz/RequestData.h"
#include "main/app_startup.h"
#include "platform/alsa_messages.h"
#include "platform/x11_embed.h"
#include "player/ffmpeg_messages.h"
#include "service/data-service.h"
#include "service/signal-service.h"
#include "service/ui-service.h"
#include "support/modal_driver.h"
#include "support/qt_pump.h"
#include "support/standin_child.h"
#include "support/temp_data_dir.h"

// Before Qt and SDL open their X connections (main does the same first).
static const bool kX11Threads = (vlplatform::initX11Threads(), true);

namespace e2etest {

// Behind a child process and a whole start road on a loaded machine.
constexpr int kWaitMs = 30000;

// What scripts/run writes into a profile before the client starts: the
// stand-in's addresses and a stream that fits the 1280 x 720 test screen.
// A non-empty `mediaServer` ("host:port", a relay before the stand-in's
// media host) takes the place of the stand-in's own.
inline void pointProfileAtStandin(const vltest::StandinChild& child, const std::string& mediaServer = {}) {
    const std::string path = getConfigPath();
    Json::Value root(Json::objectValue);
    if (vltest::fileExists(path)) Json::Reader().parse(vltest::readFile(path), root);
    if (!root.isObject()) root = Json::Value(Json::objectValue);
    root[config_keys::kApiBaseUrl] = root[config_keys::kDevApiBaseUrl] = child.setting("api_base_url");
    root[config_keys::kCaBundlePath] = child.setting("ca_bundle_path");
    root[config_keys::kMediaServer] = mediaServer.empty() ? child.setting("media_server") : mediaServer;
    root[config_keys::kVideoWidth] = 1280;
    root[config_keys::kVideoHeight] = 720;
    vltest::writeFile(path, Json::StyledWriter().write(root));
}

// The queue dialog's digits each time it is shown: the first place the peer
// sent, before any later place replaces it.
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

// Standard error into a file for the object's lifetime (or until restore()).
class StderrToFile {
public:
    explicit StderrToFile(const std::string& path) : m_path(path) {
        std::fflush(stderr);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) return;
        m_saved = ::dup(STDERR_FILENO);
        if (m_saved >= 0) ::dup2(fd, STDERR_FILENO);
        ::close(fd);
    }
    ~StderrToFile() { restore(); }
    StderrToFile(const StderrToFile&) = delete;
    StderrToFile& operator=(const StderrToFile&) = delete;
    void restore() {
        if (m_saved < 0) return;
        std::fflush(stderr);
        ::dup2(m_saved, STDERR_FILENO);
        ::close(m_saved);
        m_saved = -1;
    }
    std::string text() const {
        std::fflush(stderr);
        return vltest::readFile(m_path);
    }

private:
    std::string m_path;
    int m_saved = -1;
};

inline std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& line : lines) out += "\n  " + line;
    return out;
}

// The client's sound set-up under the fixture.
enum class Sound {
    NoDevice,  // no device opens: no sound, and the client tries again now and then
    Playing,   // SDL's dummy output, which takes the sound at its real rate
};

inline const char* soundName(Sound sound) { return sound == Sound::Playing ? "playing" : "none"; }

class RealUiFixture : public ::testing::Test {
protected:
    void SetUp() override {
        (void)kX11Threads;
        m_root = std::make_unique<vltest::TempDir>("vle2eui");
        m_env.push_back(std::make_unique<vltest::ScopedEnv>("APPDATA", m_root->path()));
        m_env.push_back(std::make_unique<vltest::ScopedEnv>("SDL_VIDEODRIVER", std::string("x11")));
        if (m_sound == Sound::Playing) {
            m_env.push_back(std::make_unique<vltest::ScopedEnv>("SDL_AUDIODRIVER", std::string("dummy")));
        } else {
            // No sound device: ALSA's set-up names none, and no sound server answers.
            vltest::writeFile(m_root->file("alsa.conf"), "");
            m_env.push_back(std::make_unique<vltest::ScopedEnv>("SDL_AUDIODRIVER", std::string("alsa")));
            m_env.push_back(std::make_unique<vltest::ScopedEnv>("ALSA_CONFIG_PATH", m_root->file("alsa.conf")));
            m_env.push_back(
                std::make_unique<vltest::ScopedEnv>("PULSE_SERVER", std::string("unix:/nonexistent/vle2e-pulse")));
        }
        m_child = std::make_unique<vltest::StandinChild>();
        ASSERT_TRUE(m_child->start()) << "the stand-in service did not start: " << m_child->output();
        instance_context::setCurrentUid(0);
        pointProfileAtStandin(*m_child);
        // What came before this run of the program (an earlier run's game
        // and sign-in), with the service up and the client not yet started.
        beforeClientStarts();
        if (HasFatalFailure()) return;

        // The client's terminal from here on (the stand-in has its own output).
        m_terminal = std::make_unique<StderrToFile>(m_root->file("stderr.txt"));
        // main's order: the log file and Qt's messages into it, the UI
        // thread, alsa-lib's and FFmpeg's lines, SDL, settings, then main's
        // own start-up function.
        Logger::initLogging("e2e_real_ui_tests");
        // main's terminal once the log file exists: warnings and errors.
        m_stderrThreshold = FLAGS_stderrthreshold;
        FLAGS_stderrthreshold = google::GLOG_WARNING;
        m_qtMessages = qInstallMessageHandler(app_startup::routeQtMessagesToLog);
        m_qtMessagesRouted = true;
        ASSERT_TRUE(utils::initUiMessageWindow());
        vlplatform::routeAlsaMessagesToLog();
        vlplayer::routeFfmpegMessagesToLog();
        ASSERT_EQ(SDL_Init(SDL_INIT_AUDIO | SDL_INIT_VIDEO), 0) << SDL_GetError();
        AppConfig::instance().load();
        m_main = app_startup::startClient();
        m_started = true;
        // Also through the teardown: a failed step may leave a question open.
        m_user = std::make_unique<ModalAnswerer>();
        // The simulated install's tick, shortened: the install is not the subject.
        detailTimings().installTickMs = 20;
        ASSERT_TRUE(QTest::qWaitForWindowExposed(m_main)) << "the main window did not show";
    }

    void TearDown() override {
        if (m_started) {
            app_startup::stopClient([] { keepGraphicsDriversLoaded(); });
            setUIService(nullptr);
        }
        if (m_qtMessagesRouted) qInstallMessageHandler(m_qtMessages);
        if (m_stderrThreshold >= 0) FLAGS_stderrthreshold = m_stderrThreshold;
        if (m_terminal) {
            const std::string text = m_terminal->text();
            m_terminal.reset();
            if (HasFailure()) std::fprintf(stderr, "the client's standard error:\n%s\n", text.c_str());
        }
        if (m_child && HasFailure()) std::fprintf(stderr, "the stand-in's output:\n%s\n", m_child->output().c_str());
        m_child.reset();
        if (HasFailure()) keepClientLog("e2e_real_ui_log");
    }

    // Nothing by default; main's own first steps (the profile's choice
    // among them) are the test's to take here when it needs them.
    virtual void beforeClientStarts() {}

    // What the client has written on its standard error since its start-up.
    std::string terminal() const { return m_terminal ? m_terminal->text() : std::string(); }

    std::vector<std::string> events(size_t from, const std::string& prefix) const {
        std::vector<std::string> all = m_child->events();
        const size_t first = m_child->eventCount() - all.size();
        std::vector<std::string> out;
        for (size_t i = from > first ? from - first : 0; i < all.size(); ++i)
            if (all[i].rfind(prefix + " ", 0) == 0) out.push_back(all[i]);
        return out;
    }

    // Host events from `from` on that hold `text`.
    size_t eventsHolding(size_t from, const std::string& text) const {
        size_t n = 0;
        for (const std::string& e : events(from, "recv")) n += e.find(text) != std::string::npos;
        return n;
    }

    GameDetailWidget* detailPage() const { return m_main->gameArea()->detailPage(); }

    // A card of the catalogue clicked: the main window's detail page opens on
    // the game and shows once its detail answer is in.
    void openGame(int gameId) {
        emit SignBridge::instance()->itemClicked(gameId);
        ASSERT_TRUE(vltest::pumpUntil(
            [&] { return detailPage()->isVisible() && detailPage()->detail().data.id == gameId; }, kWaitMs))
            << "the detail page did not show the game";
    }

    // Signed out, the start button opens the login window; an SMS sign-in
    // there, and the signalling link logged in.
    void signInFromStartButton() {
        QTest::mouseClick(detailPage()->startButton(), Qt::LeftButton);
        ASSERT_TRUE(vltest::pumpUntil(
            [] { return UIService::loginWindow() && UIService::loginWindow()->isVisible(); }, kWaitMs))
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
        // The account's own profile is current now: scripts/run points it at
        // the stand-in as well.
        pointProfileAtStandin(*m_child);
        ASSERT_TRUE(vltest::pumpUntil(
            [] { return SignalService::instance().status() == SignalService::CS_WORKKING; }, kWaitMs))
            << "the signalling link did not log in";
    }

    // Not installed yet, the first press installs it; once the button is
    // back, a press starts.
    void pressStart() {
        GameDetailWidget* page = detailPage();
        QTest::mouseClick(page->startButton(), Qt::LeftButton);
        if (!page->startButton()->isVisible()) {
            ASSERT_TRUE(vltest::pumpUntil([&] { return page->startButton()->isVisible(); }, kWaitMs))
                << "the install did not end";
            QTest::mouseClick(page->startButton(), Qt::LeftButton);
        }
    }

    // The option: set in a subclass's constructor, before SetUp reads it.
    Sound m_sound = Sound::NoDevice;
    std::unique_ptr<vltest::TempDir> m_root;
    std::vector<std::unique_ptr<vltest::ScopedEnv>> m_env;
    std::unique_ptr<vltest::StandinChild> m_child;
    std::unique_ptr<StderrToFile> m_terminal;
    int m_stderrThreshold = -1;  // glog's before SetUp set main's
    std::unique_ptr<ModalAnswerer> m_user;
    MainWidget* m_main = nullptr;
    bool m_started = false;
    QtMessageHandler m_qtMessages = nullptr;
    bool m_qtMessagesRouted = false;
};

}  // namespace e2etest

// The settings dialog's audio list and switch against a real sound server: a
// private PulseAudio with two null sinks, "Speakers" and "Headset", reached
// through SDL's pulseaudio driver.
#include <gtest/gtest.h>
#include <json/json.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QComboBox>
#include <QListWidget>
#include <QPushButton>
#include <SDL.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "common/app_config.h"
#include "ctrls/audiodevicelistwidget.h"
#include "ctrls/gamecontrolpanelwidget.h"
#include "form/settings_audio.h"
#include "form/settingsdialog.h"
#include "player/SdlAudioRender.h"
#include "player/rtc_client.h"
#include "support/qt_pump.h"
#include "support/recording_ui_service.h"
#include "support/temp_data_dir.h"
#include "support/test_programs.h"
#include "support/unix_socket.h"

extern char** environ;

namespace vltest {
namespace {

// A PulseAudio daemon of this program's own, in a private runtime folder.
class PulseServer : public ::testing::Environment {
public:
    void SetUp() override {
        // Without the program every test fails, naming it (SettingsPulseTest).
        const std::string program = findProgram("pulseaudio");
        if (program.empty()) return;
        m_dir = std::make_unique<TempDir>("vlpulse");
        chmod(m_dir->path().c_str(), 0700);
        setenv("XDG_RUNTIME_DIR", m_dir->path().c_str(), 1);
        setenv("HOME", m_dir->path().c_str(), 1);
        setenv("PULSE_SERVER", ("unix:" + m_dir->path() + "/pulse/native").c_str(), 1);
        setenv("SDL_AUDIODRIVER", "pulseaudio", 1);
        std::vector<std::string> args = {
            "pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disable-shm=yes",
            "-L", "module-native-protocol-unix",
            "-L", "module-null-sink sink_name=speakers sink_properties=device.description=Speakers",
            "-L", "module-null-sink sink_name=headset sink_properties=device.description=Headset"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&m_pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
            m_pid = 0;
            return;
        }
        const std::string socket = m_dir->path() + "/pulse/native";
        for (int i = 0; i < 200 && !vltest::unixSocketAccepts(socket); ++i) usleep(50000);
        m_ready = vltest::unixSocketAccepts(socket);
        usleep(200000);  // the sinks load after the socket
    }
    void TearDown() override {
        settings_audio::setRendererSource(nullptr);
        settings_audio::releaseOwnRenderer();
        vlplayer::shutdownMediaSession();
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
    }
    bool ready() const { return m_ready; }

private:
    std::unique_ptr<TempDir> m_dir;
    pid_t m_pid = 0;
    bool m_ready = false;
};

PulseServer* const g_pulse = static_cast<PulseServer*>(::testing::AddGlobalTestEnvironment(new PulseServer()));

class SettingsPulseTest : public DataDirTest {
protected:
    void SetUp() override {
        VL_REQUIRE_PROGRAM(pulseaudio, "pulseaudio");
        ASSERT_TRUE(g_pulse->ready()) << "the private PulseAudio server (" << pulseaudio << ") did not come up";
        setUIService(m_ui);
    }
    void TearDown() override { setUIService(nullptr); }
    void store(const std::string& json) { writeFile(getConfigPath(), json); }
    static std::vector<std::string> entries(QComboBox* box) {
        std::vector<std::string> out;
        for (int i = 0; i < box->count(); ++i) out.push_back(box->itemText(i).toStdString());
        return out;
    }
    std::shared_ptr<RecordingUIService> m_ui = std::make_shared<RecordingUIService>();
};

TEST_F(SettingsPulseTest, ListsTheSinksSwitchesAndStores) {
    store(R"({"hotkey_0":4,"hotkey_1":27})");
    std::vector<std::string> sdlOrder;
    for (const auto& d : vlplayer::SdlAudioRender::enumerateAudioDevices()) sdlOrder.push_back(d.name);
    {
        SettingsDialog dialog;
        auto* box = dialog.findChild<QComboBox*>("audioBox");
        ASSERT_NE(box, nullptr);
        // Both sinks, in SDL's order (the renderer was made by the dialog).
        sdlOrder.clear();
        for (const auto& d : vlplayer::SdlAudioRender::enumerateAudioDevices()) sdlOrder.push_back(d.name);
        EXPECT_EQ(entries(box), sdlOrder);
        ASSERT_EQ(sdlOrder.size(), 2u);
        EXPECT_TRUE((sdlOrder == std::vector<std::string>{"Speakers", "Headset"}) ||
                    (sdlOrder == std::vector<std::string>{"Headset", "Speakers"}));
        box->setCurrentIndex(box->findText("Headset"));
        dialog.onOkClicked();
    }
    Json::Value stored;
    Json::Reader().parse(readFile(getConfigPath()), stored);
    EXPECT_EQ(stored["audio_device"].asString(), "Headset");
    vlplayer::SdlAudioRender* renderer = settings_audio::renderer();
    ASSERT_NE(renderer, nullptr);
    EXPECT_TRUE(pumpUntil([&] { return renderer->currentDeviceName() == "Headset"; }, 5000))
        << "now on: " << renderer->currentDeviceName();

    // A configured device that the server no longer has goes on top.
    store(R"({"audio_device":"Bluetooth Earbuds","hotkey_0":4,"hotkey_1":27})");
    SettingsDialog again;
    auto* box = again.findChild<QComboBox*>("audioBox");
    std::vector<std::string> expected = {"Bluetooth Earbuds"};
    expected.insert(expected.end(), sdlOrder.begin(), sdlOrder.end());
    EXPECT_EQ(entries(box), expected);
    EXPECT_EQ(box->currentIndex(), 0);
}

// The in-game panel's device list on the media session's renderer: the
// device in use is marked, and choosing the other sink stores its bare name
// and moves the renderer there.
TEST_F(SettingsPulseTest, PanelDeviceListMarksTheCurrentSinkAndSwitches) {
    store(R"({"audio_device":"Speakers","hotkey_0":4,"hotkey_1":27})");
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_AUDIO), 0) << SDL_GetError();
    vlplayer::SdlAudioRender* renderer = vlplayer::RTCClient::instance().getAudioRenderer();
    ASSERT_NE(renderer, nullptr);
    QWidget window;
    GameControlPanelWidget::install(&window);
    GameControlPanelWidget* panel = GameControlPanelWidget::of(&window);
    ASSERT_NE(panel, nullptr);
    panel->onShowAudioDeviceList();
    AudioDeviceListWidget* list = panel->audioDeviceList();
    ASSERT_TRUE(list->isVisible());
    QListWidget* lines = list->listWidget();
    ASSERT_EQ(lines->count(), 2);
    int headset = -1;
    for (int i = 0; i < lines->count(); ++i) {
        const QString text = lines->item(i)->text();
        EXPECT_EQ(text.startsWith(QStringLiteral("✓ ")), text.contains("Speakers")) << text.toStdString();
        if (text.contains("Headset")) headset = i;
    }
    ASSERT_GE(headset, 0);
    lines->setCurrentRow(headset);
    list->useButton()->click();
    EXPECT_EQ(AppConfig::instance().getAudioDevice(), "Headset");
    EXPECT_TRUE(pumpUntil([&] { return renderer->currentDeviceName() == "Headset"; }, 10000))
        << "now on: " << renderer->currentDeviceName();

    // The marked line comes back without its mark.
    panel->onShowAudioDeviceList();
    for (int i = 0; i < lines->count(); ++i) {
        if (!lines->item(i)->text().startsWith(QStringLiteral("✓ "))) continue;
        EXPECT_TRUE(lines->item(i)->text().contains("Headset"));
        lines->setCurrentRow(i);
    }
    list->useButton()->click();
    EXPECT_EQ(AppConfig::instance().getAudioDevice(), "Headset");
}

// The client's wiring: the dialog lists and switches the media session's own
// renderer, the one a game plays on.
TEST_F(SettingsPulseTest, SwitchesTheMediaSessionsRenderer) {
    settings_audio::releaseOwnRenderer();
    settings_audio::useMediaSessionRenderer();
    // Through the source first: it brings SDL's audio up before the session
    // (and its renderer's first open) exists, as main does.
    vlplayer::SdlAudioRender* renderer = settings_audio::renderer();
    vlplayer::RTCClient& session = vlplayer::RTCClient::instance();
    ASSERT_NE(renderer, nullptr);
    ASSERT_EQ(renderer, session.getAudioRenderer());
    // Its first open (the default device) ends before the switch.
    ASSERT_TRUE(pumpUntil([&] { return !renderer->isOpening(); }, 10000));
    const std::string other = session.getAudioDeviceName() == "Headset" ? "Speakers" : "Headset";

    store(R"({"hotkey_0":4,"hotkey_1":27})");
    {
        SettingsDialog dialog;
        auto* box = dialog.findChild<QComboBox*>("audioBox");
        ASSERT_NE(box, nullptr);
        ASSERT_GE(box->findText(QString::fromStdString(other)), 0) << "the session's renderer lists the sinks";
        box->setCurrentIndex(box->findText(QString::fromStdString(other)));
        dialog.onOkClicked();
    }
    EXPECT_TRUE(pumpUntil([&] { return session.getAudioDeviceName() == other; }, 10000))
        << "now on: " << session.getAudioDeviceName();
    settings_audio::setRendererSource(nullptr);
}

}  // namespace
}  // namespace vltest

// The hotkey recorder on a real X server: a key combination pressed through
// XTEST (xdotool) records the same pair as the offscreen tests, taken from
// the Qt key and not from the X keysym.
#include <gtest/gtest.h>
#include <json/json.h>

#include <QApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QTest>

#include <cstdlib>

#include "common/app_config.h"
#include "form/settings_audio.h"
#include "form/settingsdialog.h"
#include "support/qt_pump.h"
#include "support/recording_ui_service.h"
#include "support/temp_data_dir.h"
#include "support/test_programs.h"

namespace {

class HotkeyOnX : public vltest::DataDirTest {
protected:
    void SetUp() override { setUIService(m_ui); }
    void TearDown() override {
        settings_audio::releaseOwnRenderer();
        setUIService(nullptr);
    }
    std::shared_ptr<vltest::RecordingUIService> m_ui = std::make_shared<vltest::RecordingUIService>();
};

TEST_F(HotkeyOnX, RealKeyPressRecordsTheVirtualKeyPair) {
    ASSERT_EQ(QGuiApplication::platformName(), "xcb");
    VL_REQUIRE_PROGRAM(xdotool, "xdotool");
    vltest::writeFile(getConfigPath(), R"({"hotkey_0":4,"hotkey_1":27})");
    SettingsDialog dialog;
    dialog.show();
    dialog.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&dialog));
    dialog.onHotkeyButtonClicked();
    vltest::pumpFor(100);
    ASSERT_EQ(std::system((xdotool + " key ctrl+shift+a").c_str()), 0);
    EXPECT_TRUE(vltest::pumpUntil([&] { return !dialog.isRecording(); }, 3000));
    EXPECT_EQ(dialog.findChild<QLabel*>("hotkeyLabel")->text(), "Shift+Ctrl+A");
    EXPECT_EQ(dialog.hotkeyModifiers(), 6);
    EXPECT_EQ(dialog.hotkeyKey(), 65);
}

}  // namespace

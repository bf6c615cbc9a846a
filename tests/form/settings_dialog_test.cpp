// The settings dialog on the offscreen platform: what stored values show as,
// what "确定", "取消" and "重置" store, the soft-decode and true-colour
// clamps, the hotkey recorder and the audio list.
#include <gtest/gtest.h>
#include <json/json.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QStandardItemModel>
#include <QTest>

#include <memory>
#include <string>
#include <vector>

#include "common/app_config.h"
#include "common/video_decode_caps.h"
#include "form/settings_audio.h"
#include "form/settingsdialog.h"
#include "player/SdlAudioRender.h"
#include "support/log_capture.h"
#include "support/qt_pump.h"
#include "support/recording_ui_service.h"
#include "support/temp_data_dir.h"

namespace vltest {
namespace {

// Checks the settings dialog through the config file it reads and writes. A test stores JSON,
// builds a dialog, which takes its values from that file, then works its child widgets or calls
// its slots and parses the file again. Toasts and confirmations go to a recording UI service
// instead of the screen. The decode capabilities, the recording time and the UI service outlive a
// single dialog, so they are reset around the tests. Anything the dialog should see when it opens
// must be set before it is constructed.
class SettingsDialogTest : public DataDirTest {
protected:
    void SetUp() override {
        m_ui = std::make_shared<RecordingUIService>();
        setUIService(m_ui);
        video_decode_caps::resetSessionCapabilities();
        // The hotkey pair is kept by the settings object between reads: each
        // test writes its own.
        store(R"({"hotkey_0":4,"hotkey_1":27})");
    }
    void TearDown() override {
        // The function returns a reference to a shared value, so a test's shorter time would
        // otherwise carry over into the next one.
        SettingsDialog::hotkeyRecordTimeoutMs() = 5000;
        settings_audio::releaseOwnRenderer();
        video_decode_caps::resetSessionCapabilities();
        setUIService(nullptr);
    }
    // Replaces the whole file: a test that calls this also loses the hotkey pair written by SetUp
    // and has to supply its own.
    void store(const std::string& json) { writeFile(getConfigPath(), json); }
    // Parses the file anew at each call, so the checks see what was really written and not the
    // dialog's own state.
    Json::Value stored() {
        Json::Value v;
        Json::Reader().parse(readFile(getConfigPath()), v);
        return v;
    }
    // A missing widget is reported by name with EXPECT, because gtest's ASSERT macros cannot be
    // used in a function that returns a value.
    template <typename T>
    static T* child(SettingsDialog& d, const char* name) {
        T* w = d.findChild<T*>(name);
        EXPECT_NE(w, nullptr) << name;
        return w;
    }
    static QString text(SettingsDialog& d, const char* box) { return child<QComboBox>(d, box)->currentText(); }
    // Keeps just the texts, in the order shown, so that a test can compare the whole list and
    // notice an extra toast.
    std::vector<std::string> toasts() const {
        std::vector<std::string> out;
        for (const auto& t : m_ui->toasts()) out.push_back(t.text);
        return out;
    }

    // Shared with the global UI service; the fixture keeps its own pointer to set the confirm
    // answer and read the records.
    std::shared_ptr<RecordingUIService> m_ui;
};

TEST_F(SettingsDialogTest, StoredValuesShowAndStoreAsTheirEntries) {
    // The json is opened, box must then show the text in shown, and after OK the file must hold
    // storedValue under key.
    struct Case {
        const char* name;
        const char* json;
        const char* box;
        const char* shown;
        const char* key;
        Json::Value storedValue;
    };
    // A value that matches no entry is shown as one and stored as that entry's value. The choice
    // is not simply the nearest: 143 opens as 144 FPS, but 120 as 60 FPS, although 144 is closer.
    // Values of the wrong JSON type fall back to defaults, here 144 FPS and close_exit_process 2,
    // instead of failing.
    const std::vector<Case> cases = {
        {"fps 143", R"({"fps":143})", "fpsBox", "144 FPS", "fps", 144},
        {"fps 120", R"({"fps":120})", "fpsBox", "60 FPS", "fps", 60},
        {"bitrate 5000000", R"({"video_bitrate":5000000})", "bitrateBox", "流畅", "video_bitrate", 3000000},
        {"bitrate 10000000", R"({"video_bitrate":10000000})", "bitrateBox", "蓝光", "video_bitrate", 10000000},
        {"height 720", R"({"video_height":720,"video_width":1280})", "resolutionBox", "1080P", "video_width", 1920},
        {"height 1440", R"({"video_height":1440})", "resolutionBox", "2K", "video_width", 2560},
        {"close_exit_process 0", R"({"close_exit_process":0})", "mainExitBox", "最小化到托盘", "close_exit_process",
         2},
        {"close_exit_game 1", R"({"close_exit_game":1})", "gameExitBox", "直接退出游戏", "close_exit_game", 1},
        {"windowed", R"({"fullscreen":false})", "windowModeBox", "窗口", "fullscreen", false},
        {"wrong types", R"({"fps":"abc","video_bitrate":true,"fullscreen":"yes","close_exit_process":[1]})",
         "fpsBox", "144 FPS", "close_exit_process", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Json::Value doc;
        ASSERT_TRUE(Json::Reader().parse(c.json, doc));
        // Each case replaces the whole file, so the hotkey pair is added to its document again.
        doc["hotkey_0"] = 4;
        doc["hotkey_1"] = 27;
        store(Json::FastWriter().write(doc));
        SettingsDialog dialog;
        EXPECT_EQ(text(dialog, c.box), QString::fromUtf8(c.shown));
        dialog.onOkClicked();
        const Json::Value after = stored();
        // Json::Value compares the type as well as the value, so a stored 0 would not pass for
        // false.
        EXPECT_EQ(after[c.key], c.storedValue) << after.toStyledString();
        // Resolution is one entry but two keys: 1280 x 720 has to become 1920 x 1080 in both.
        if (std::string(c.name) == "height 720") {
            EXPECT_EQ(after["video_height"].asInt(), 1080);
        }
        // None of the cases limits decoding to software, so OK stores codec 1 each time, even
        // where the document had none.
        EXPECT_EQ(after["video_codec"].asInt(), 1);
    }
}

TEST_F(SettingsDialogTest, SoftDecodeOnlyClampsFrameRateAndTrueColour) {
    // Frame rate, true colour and codec all start beyond what the soft-decode limit allows, so
    // each clamp has something to change.
    store(R"({"fps":240,"yuv444":true,"video_codec":1,"hotkey_0":4,"hotkey_1":27})");
    // Must come before the dialog is built, because the first checks look at what the constructor
    // made of the limit.
    video_decode_caps::setSessionSoftDecodeOnly(true);
    SettingsDialog dialog;
    auto* fps = child<QComboBox>(dialog, "fpsBox");
    EXPECT_EQ(fps->currentText(), "60 FPS");
    // QComboBox has no call to disable a single entry; that state sits in its item model.
    auto* model = qobject_cast<QStandardItemModel*>(fps->model());
    ASSERT_NE(model, nullptr);
    for (int i = 0; i < fps->count(); ++i) {
        EXPECT_EQ(model->item(i)->isEnabled(), fps->itemData(i).toInt() <= 60) << i;
    }
    EXPECT_FALSE(child<QCheckBox>(dialog, "trueColorBox")->isEnabled());

    // Code can select an entry that is disabled for the user, which proves that OK clamps by
    // itself and does not rely on the greyed-out list.
    fps->setCurrentIndex(fps->findText("240 FPS"));
    dialog.onOkClicked();
    // The open dialog is corrected along with the file, so both show 60.
    EXPECT_EQ(fps->currentText(), "60 FPS");
    EXPECT_EQ(toasts(), std::vector<std::string>{"没有可用硬件加速，高帧率不可用"});
    const Json::Value after = stored();
    EXPECT_EQ(after["fps"].asInt(), 60);
    EXPECT_FALSE(after["yuv444"].asBool());
    EXPECT_EQ(after["video_codec"].asInt(), 0);
}

// This machine decodes no HEVC 4:4:4 in hardware.
TEST_F(SettingsDialogTest, TrueColourWithoutHardwareIsTurnedOff) {
    // The codec starts at 0 so that the 1 expected at the end must come from pressing OK.
    store(R"({"yuv444":false,"video_codec":0,"hotkey_0":4,"hotkey_1":27})");
    SettingsDialog dialog;
    auto* box = child<QCheckBox>(dialog, "trueColorBox");
    // The box stays enabled without hardware support; the refusal comes on OK.
    EXPECT_TRUE(box->isEnabled());
    box->setChecked(true);
    // Started after the dialog is built, so the line found below was logged by OK.
    LogCapture log;
    dialog.onOkClicked();
    EXPECT_FALSE(box->isChecked());
    EXPECT_EQ(toasts(), std::vector<std::string>{"当前系统不支持"});
    EXPECT_FALSE(log.linesContaining("settings skip true-color: unsupported nvdec444=0 d3d11_444=0").empty());
    const Json::Value after = stored();
    EXPECT_FALSE(after["yuv444"].asBool());
    EXPECT_EQ(after["video_codec"].asInt(), 1);
}

TEST_F(SettingsDialogTest, HotkeyRecorder) {
    // label is the text right after recording, reopened the text a new dialog makes from the
    // stored pair. The two can differ.
    struct Case {
        const char* name;
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        const char* label;
        int storedModifiers;
        int storedKey;
        const char* reopened;
    };
    // Modifiers add up from Alt 1, Ctrl 2 and Shift 4, so Ctrl+Shift is 6 and Ctrl+Alt is 3. Keys
    // are stored as Windows virtual-key codes, not Qt's values: F5 is 116. Shift+1 arrives from Qt
    // as an exclamation mark and has to be turned back into the digit's code, 49. The recorder's
    // label puts Shift before Ctrl, the stored pair's label Ctrl before Shift, and a stored Space
    // (32) has no display text, so the reopened dialog shows Shift+Esc.
    const std::vector<Case> cases = {
        {"Ctrl+Shift+A", Qt::Key_A, Qt::ControlModifier | Qt::ShiftModifier, "Shift+Ctrl+A", 6, 65, "Ctrl+Shift+A"},
        {"Shift+Space", Qt::Key_Space, Qt::ShiftModifier, "Shift+Space", 4, 32, "Shift+Esc"},
        {"Shift+1 as !", Qt::Key_Exclam, Qt::ShiftModifier, "Shift+1", 4, 49, "Shift+1"},
        {"Alt+F5", Qt::Key_F5, Qt::AltModifier, "Alt+F5", 1, 116, "Alt+F5"},
        {"Ctrl+Alt+Delete", Qt::Key_Delete, Qt::ControlModifier | Qt::AltModifier, "Ctrl+Alt+Delete", 3, 46,
         "Ctrl+Alt+Delete"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        store(R"({"hotkey_0":4,"hotkey_1":27})");
        {
            SettingsDialog dialog;
            dialog.onHotkeyButtonClicked();
            auto* button = child<QPushButton>(dialog, "hotkeyButton");
            EXPECT_EQ(button->text(), "请按下热键组合...");
            EXPECT_FALSE(button->isEnabled());
            // Sent to the dialog itself, since the button is disabled while recording.
            QTest::keyClick(&dialog, c.key, c.modifiers);
            EXPECT_EQ(child<QLabel>(dialog, "hotkeyLabel")->text(), c.label);
            EXPECT_FALSE(dialog.isRecording());
            EXPECT_EQ(button->text(), "设置热键");
            dialog.onOkClicked();
        }
        const Json::Value after = stored();
        EXPECT_EQ(after["hotkey_0"].asInt(), c.storedModifiers);
        EXPECT_EQ(after["hotkey_1"].asInt(), c.storedKey);
        // The first dialog is already destroyed here, so this label can come just from the stored
        // pair.
        SettingsDialog reopened;
        EXPECT_EQ(child<QLabel>(reopened, "hotkeyLabel")->text(), c.reopened);
    }
}

TEST_F(SettingsDialogTest, KeysWithoutAModifierOrAloneRecordNothingAndTheTimerEndsRecording) {
    // Set before recording starts, and long enough for the three key presses below to arrive while
    // it still runs.
    SettingsDialog::hotkeyRecordTimeoutMs() = 100;
    SettingsDialog dialog;
    dialog.onHotkeyButtonClicked();
    // A letter without a modifier and a modifier without a key are both incomplete: they must
    // neither end the recording nor touch the label.
    QTest::keyClick(&dialog, Qt::Key_A);
    QTest::keyClick(&dialog, Qt::Key_Shift, Qt::ShiftModifier);
    QTest::keyClick(&dialog, Qt::Key_Control, Qt::ControlModifier);
    EXPECT_TRUE(dialog.isRecording());
    EXPECT_EQ(child<QLabel>(dialog, "hotkeyLabel")->text(), "Shift+Esc");
    EXPECT_TRUE(pumpUntil([&] { return !dialog.isRecording(); }, 2000));
    EXPECT_EQ(child<QPushButton>(dialog, "hotkeyButton")->text(), "设置热键");
    EXPECT_TRUE(child<QPushButton>(dialog, "hotkeyButton")->isEnabled());
    // Running out of time leaves the earlier pair, 4 and 27, in place.
    EXPECT_EQ(dialog.hotkeyModifiers(), 4);
    EXPECT_EQ(dialog.hotkeyKey(), 27);
}

// Guards the real value, which the timeout test replaces with 100 ms.
TEST_F(SettingsDialogTest, RealRecordingTimeIsFiveSeconds) { EXPECT_EQ(SettingsDialog::hotkeyRecordTimeoutMs(), 5000); }

TEST_F(SettingsDialogTest, HotkeyDisplayTable) {
    struct Case {
        int modifiers;
        int key;
        const char* text;
    };
    // 7 is 4 + 2 + 1, all three modifiers. The last three rows fall back to Shift+Esc: no modifier
    // at all, Space, and 124, one past F12's 123.
    for (const Case& c : std::vector<Case>{{4, 27, "Shift+Esc"},
                                           {7, 90, "Ctrl+Shift+Alt+Z"},
                                           {2, 123, "Ctrl+F12"},
                                           {1, 48, "Alt+0"},
                                           {2, 13, "Ctrl+Enter"},
                                           {0, 65, "Shift+Esc"},
                                           {2, 32, "Shift+Esc"},
                                           {2, 124, "Shift+Esc"}}) {
        EXPECT_EQ(SettingsDialog::hotkeyDisplayText(c.modifiers, c.key), c.text) << c.modifiers << "/" << c.key;
    }
}

TEST_F(SettingsDialogTest, CancelStoresNothing) {
    store(R"({"fps":90,"hotkey_0":4,"hotkey_1":27})");
    // Read before the dialog exists, so a write while it is being built would show up too.
    const std::string before = readFile(getConfigPath());
    SettingsDialog dialog;
    dialog.onHotkeyButtonClicked();
    QTest::keyClick(&dialog, Qt::Key_A, Qt::ControlModifier | Qt::ShiftModifier);
    // The hotkey, a list and a check box are all changed, so the byte-for-byte comparison covers
    // each kind of input.
    child<QComboBox>(dialog, "fpsBox")->setCurrentIndex(4);
    child<QCheckBox>(dialog, "showFpsBox")->setChecked(false);
    child<QPushButton>(dialog, "btnCancel")->click();
    EXPECT_EQ(dialog.result(), QDialog::Rejected);
    EXPECT_EQ(readFile(getConfigPath()), before);
}

TEST_F(SettingsDialogTest, ResetAsksThenStoresItsOwnDefaults) {
    // Each value here differs from its default, so a key that the reset forgot would fail its
    // check below.
    store(R"({"fps":300,"video_bitrate":10000000,"video_height":1440,"video_width":2560,"show_fps":true,)"
          R"("show_latency":true,"fullscreen":false,"close_exit_process":1,"close_exit_game":1,)"
          R"("hotkey_0":6,"hotkey_1":65})");
    SettingsDialog dialog;
    m_ui->confirmAnswer = false;
    const std::string before = readFile(getConfigPath());
    dialog.onResetClicked();
    EXPECT_EQ(readFile(getConfigPath()), before);
    // Refusing leaves just the question on record: no toast, and no change to the file.
    ASSERT_EQ(m_ui->lines().size(), 1u);
    EXPECT_EQ(m_ui->lines()[0], "confirm|重置设置|确定要重置所有设置为默认值吗？|确定|取消");

    m_ui->confirmAnswer = true;
    // Reset writes at once; OK is not pressed before the file is read.
    dialog.onResetClicked();
    const Json::Value s = stored();
    EXPECT_EQ(s["fps"].asInt(), 144);
    EXPECT_EQ(s["video_bitrate"].asInt(), 3000000);
    EXPECT_EQ(s["video_width"].asInt(), 1920);
    EXPECT_EQ(s["video_height"].asInt(), 1080);
    EXPECT_FALSE(s["yuv444"].asBool());
    EXPECT_FALSE(s["show_fps"].asBool());
    EXPECT_FALSE(s["show_latency"].asBool());
    EXPECT_TRUE(s["fullscreen"].asBool());
    EXPECT_EQ(s["close_exit_process"].asInt(), 2);
    EXPECT_EQ(s["close_exit_game"].asInt(), 2);
    EXPECT_EQ(s["hotkey_0"].asInt(), 4);
    EXPECT_EQ(s["hotkey_1"].asInt(), 27);
    // The open dialog has to follow the reset as well, or a later OK could store the old hotkey
    // again.
    EXPECT_EQ(child<QLabel>(dialog, "hotkeyLabel")->text(), "Shift+Esc");
    EXPECT_EQ(toasts().back(), "设置已重置为默认值");
}

// Without real devices (the dummy driver) a configured name that SDL does
// not list goes on top and is stored on OK.
TEST_F(SettingsDialogTest, ConfiguredAudioDeviceMissingFromTheListGoesOnTop) {
    store(R"({"audio_device":"Studio Monitor","hotkey_0":4,"hotkey_1":27})");
    SettingsDialog dialog;
    auto* box = child<QComboBox>(dialog, "audioBox");
    ASSERT_GE(box->count(), 1);
    EXPECT_EQ(box->itemText(0), "Studio Monitor");
    EXPECT_EQ(box->currentIndex(), 0);
    // The added spaces check that OK trims the name before storing it.
    box->setItemText(0, "  Studio Monitor  ");
    dialog.onOkClicked();
    EXPECT_EQ(stored()["audio_device"].asString(), "Studio Monitor");
}

}  // namespace
}  // namespace vltest

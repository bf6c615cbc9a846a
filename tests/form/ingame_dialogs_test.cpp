// The in-game panel's three small windows on real widgets (offscreen): the
// hold dialog's arithmetic and modes, the device list's marks and choice,
// and the save list's confirmations (what reaches the remote machine is
// checked against a real peer in the panel's Xvfb tests).
#include <gtest/gtest.h>

#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QSignalSpy>
#include <QSlider>

#include "ctrls/audiodevicelistwidget.h"
#include "ctrls/holdgamedialog.h"
#include "ctrls/panel_lines.h"
#include "ctrls/savelistwidget.h"
#include "http_biz/parsedata.h"
#include "service/data-service.h"
#include "support/log_capture.h"
#include "support/recording_ui_service.h"

namespace {

// The slider is a percentage of the paid seconds, cut to whole seconds: 25 % of 7200 is 1800,
// shown as 30 minutes. In the 29 percent row 0.29 * 100 falls just below 29 in floating point and
// becomes 28, and the label shows the share of those 28 seconds, not the slider's value.
TEST(HoldGameDialog, ShareOfThePaidTime) {
    const struct {
        const char* name;
        qint64 total;
        int slider;
        qint64 hold;
        const char* duration;
        bool confirm;
    } cases[] = {
        {"quarter of two hours", 7200, 25, 1800, "挂机时长: 0小时30分钟 (25.0%)", true},
        {"one second", 100, 1, 1, "挂机时长: 0小时0分钟 (1.0%)", true},
        {"nothing chosen", 100, 0, 0, "挂机时长: 0小时0分钟 (0.0%)", false},
        {"29 percent truncates", 100, 29, 28, "挂机时长: 0小时0分钟 (28.0%)", true},
        {"everything", 9000, 100, 9000, "挂机时长: 2小时30分钟 (100.0%)", true},
    };
    for (const auto& c : cases) {
        HoldGameDialog dialog(nullptr);
        dialog.setAvailableHoldSeconds(c.total);
        dialog.setHoldingMode(false);
        dialog.slider()->setValue(c.slider);
        EXPECT_EQ(dialog.holdSeconds(), c.hold) << c.name;
        EXPECT_EQ(dialog.durationLabel()->text(), QString::fromUtf8(c.duration)) << c.name;
        // Depends on the seconds and not on the printed time: one second reads as 0 minutes but
        // can be confirmed, zero seconds can't.
        EXPECT_EQ(dialog.confirmButton()->isEnabled(), c.confirm) << c.name;
        QSignalSpy confirmed(&dialog, &HoldGameDialog::confirmed);
        if (c.confirm) {
            dialog.confirmButton()->click();
            ASSERT_EQ(confirmed.count(), 1) << c.name;
            // The signal carries the truncated seconds, the same number that holdSeconds()
            // reports.
            EXPECT_EQ(confirmed.at(0).at(0).toLongLong(), c.hold) << c.name;
        }
    }
}

// What survives a new total is the percentage, not the seconds: 50 % of 7200 is 3600, and after
// the total drops to 3600 the same slider position means 1800.
TEST(HoldGameDialog, TotalLineAndAnEarlierShareKeptAgainstANewTotal) {
    HoldGameDialog dialog(nullptr);
    dialog.setAvailableHoldSeconds(7200);
    EXPECT_EQ(dialog.totalLabel()->text(), QStringLiteral("可以挂机付费总时长为：2小时0分钟"));
    dialog.slider()->setValue(50);
    dialog.setAvailableHoldSeconds(3600);
    EXPECT_EQ(dialog.holdSeconds(), 1800);
    EXPECT_EQ(dialog.slider()->value(), 50);
}

TEST(HoldGameDialog, NoPaidTimeCannotConfirmButHoldingModeCancels) {
    HoldGameDialog dialog(nullptr);
    dialog.setAvailableHoldSeconds(7200);
    // Leaves a share chosen, so that the zero total below has something to reset.
    dialog.slider()->setValue(40);
    dialog.setAvailableHoldSeconds(0);
    dialog.setHoldingMode(false);
    EXPECT_EQ(dialog.totalLabel()->text(), QStringLiteral("可以挂机付费总时长为：无可用挂机时长"));
    EXPECT_EQ(dialog.durationLabel()->text(), QStringLiteral("挂机时长: 0小时0分钟 (0.0%)"));
    EXPECT_FALSE(dialog.confirmButton()->isEnabled());
    EXPECT_FALSE(dialog.slider()->isEnabled());
    EXPECT_EQ(dialog.slider()->value(), 0);
    EXPECT_EQ(dialog.holdSeconds(), 0);

    // In this mode the confirm button ends a running hold, so it must work even though no paid
    // time is left.
    dialog.setHoldingMode(true);
    EXPECT_EQ(dialog.confirmButton()->text(), QStringLiteral("取消挂机"));
    EXPECT_EQ(dialog.totalLabel()->text(), QStringLiteral("当前正在挂机中"));
    EXPECT_TRUE(dialog.confirmButton()->isEnabled());
    EXPECT_TRUE(dialog.slider()->isHidden());
    EXPECT_TRUE(dialog.durationLabel()->isHidden());
    QSignalSpy confirmed(&dialog, &HoldGameDialog::confirmed);
    QSignalSpy cancelHold(&dialog, &HoldGameDialog::cancelHoldGame);
    // Shown first, since the check that the click closes the dialog would pass trivially on one
    // that never opened.
    dialog.show();
    dialog.confirmButton()->click();
    EXPECT_EQ(cancelHold.count(), 1);
    // The same button must not also report a new hold; a listener would start one while cancelling
    // the other.
    EXPECT_EQ(confirmed.count(), 0);
    EXPECT_FALSE(dialog.isVisible());

    QSignalSpy cancelled(&dialog, &HoldGameDialog::cancelled);
    dialog.show();
    dialog.cancelButton()->click();
    EXPECT_EQ(cancelled.count(), 1);
    EXPECT_FALSE(dialog.isVisible());
}

// A line is marked when it contains the current name, so "Speakers" also marks "Speakers (USB)";
// more than one row can carry the mark.
TEST(AudioDeviceList, MarksEveryLineHoldingTheNameAndEmitsTheShownText) {
    AudioDeviceListWidget list(nullptr);
    vltest::LogCapture log;
    const QStringList lines = {panellines::deviceLine(0, "Speakers"), panellines::deviceLine(1, "Speakers (USB)"),
                               panellines::deviceLine(2, "Headset")};
    list.setDevices(lines, "Speakers");
    QListWidget* w = list.listWidget();
    ASSERT_EQ(w->count(), 3);
    EXPECT_EQ(w->item(0)->text(), QStringLiteral("✓ [0] Speakers"));
    EXPECT_EQ(w->item(1)->text(), QStringLiteral("✓ [1] Speakers (USB)"));
    EXPECT_EQ(w->item(2)->text(), QStringLiteral("[2] Headset"));
    EXPECT_EQ(w->item(0)->background().color(), QColor(0, 100, 0, 50));
    EXPECT_EQ(log.count("Marked as current device: "), 2u);
    EXPECT_FALSE(list.useButton()->isEnabled());

    QSignalSpy chosen(&list, &AudioDeviceListWidget::deviceSelected);
    list.show();
    w->setCurrentRow(1);
    EXPECT_TRUE(list.useButton()->isEnabled());
    list.useButton()->click();
    ASSERT_EQ(chosen.count(), 1);
    // The emitted text is the row as shown, mark and index included, so a receiver has to parse it
    // to get the bare name.
    EXPECT_EQ(chosen.at(0).at(0).toString(), QStringLiteral("✓ [1] Speakers (USB)"));
    EXPECT_FALSE(list.isVisible());

    // A second call rebuilds the rows from its own arguments: the mark set by the first one is
    // gone.
    list.setDevices(lines, "");
    EXPECT_EQ(w->item(0)->text(), QStringLiteral("[0] Speakers"));
}

TEST(PanelLines, SaveLinesAndDeviceLinesRoundTrip) {
    RESULT_PLAYGAME_ARCHIVE_ITEM item;
    item.id = 3000000000LL;
    // The prefix occurs twice, and both are dropped for display: "boss_" and "2" remain and give
    // "boss_2".
    item.archive_key = "game_save_boss_game_save_2";
    item.archive_time = 0;
    const QString line = panellines::saveLine(item);
    // Just the two ends are compared, which leaves the time between them out of the check.
    EXPECT_TRUE(line.startsWith("ID:3000000000  |  ")) << line.toStdString();
    EXPECT_TRUE(line.endsWith("  |  boss_2")) << line.toStdString();

    const struct {
        const char* line;
        bool ok;
        qint64 index;
        const char* name;
    } cases[] = {
        {"[2] Built-in Audio (Analog Stereo)", true, 2, "Built-in Audio (Analog Stereo)"},
        {"✓ [0] Speakers", true, 0, "Speakers"},
        {"[3] ✓ odd", true, 3, "odd"},
        {"[x] Speakers", false, 0, ""},
        {"[1] ", false, 0, ""},
        {"", false, 0, ""},
    };
    // The mark may stand before or after the index, and brackets inside the name are kept. An
    // index that is not a number, or a line without a name, gives no value.
    for (const auto& c : cases) {
        const auto parsed = panellines::parseDeviceLine(QString::fromUtf8(c.line));
        ASSERT_EQ(parsed.has_value(), c.ok) << c.line;
        // Reading through an empty optional is undefined, so rejected lines stop here.
        if (!c.ok) continue;
        EXPECT_EQ(parsed->index, c.index) << c.line;
        EXPECT_EQ(parsed->name, QString::fromUtf8(c.name)) << c.line;
    }
}

class SaveListTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The fixture owns `ui` as a member, so the shared pointer gets a deleter that does
        // nothing; the default one would delete memory that was not allocated by itself.
        setUIService(std::shared_ptr<IUIService>(&ui, [](IUIService*) {}));
        RESULT_PLAYGAME_ARCHIVE_ITEM big;
        big.id = 3000000000LL;  // above 2^31
        big.archive_key = "game_save_a";
        // The stored list and the widget's rows must agree in order, since the chosen row is
        // looked up in it. It belongs to a singleton, so TearDown() empties it again for other
        // tests.
        DataService::instance().archiveList.archive_list = {big};
        list.setItems({panellines::saveLine(big)});
        list.show();
    }
    void TearDown() override {
        DataService::instance().archiveList.archive_list.clear();
        // Unhooks the service before the fixture's `ui` member is destroyed, so no dangling
        // pointer stays registered.
        setUIService(nullptr);
    }
    vltest::RecordingUIService ui;
    SaveListWidget list{nullptr};
};

TEST_F(SaveListTest, UseAsksWithTheStoredKeyAndSendsTheWholeId) {
    EXPECT_FALSE(list.useButton()->isEnabled());
    list.listWidget()->setCurrentRow(0);
    EXPECT_TRUE(list.useButton()->isEnabled());
    vltest::LogCapture log;
    // Refused first: no request may go out and the list stays open, so the same selection can be
    // used again below.
    ui.confirmAnswer = false;
    list.useButton()->click();
    EXPECT_EQ(ui.lines().back(), "confirm|确认使用存档|确定要使用存档：game_save_a 吗？|确定|取消");
    EXPECT_FALSE(log.contains("doUseArchiveReq"));
    EXPECT_TRUE(list.isVisible());

    ui.confirmAnswer = true;
    list.useButton()->click();
    // An id cut to 32 bits would read 3000000000 - 4294967296 = -1294967296 here.
    EXPECT_TRUE(log.contains("doUseArchiveReq archive_id = 3000000000"));
    EXPECT_FALSE(list.isVisible());
}

TEST_F(SaveListTest, RowBeyondTheStoredListOrManualSave) {
    list.listWidget()->setCurrentRow(0);
    // The widget still shows its row while the data behind it is gone, so row 0 is now out of
    // range and the click must end before the question.
    DataService::instance().archiveList.archive_list.clear();
    ui.confirmAnswer = true;
    list.useButton()->click();
    EXPECT_EQ(ui.count("showConfirmDlg"), 0u);

    vltest::LogCapture log;
    // Manual saving needs no stored entry, so it still asks and sends with the list empty.
    list.manualSaveButton()->click();
    EXPECT_EQ(ui.lines().back(), "confirm|确认存档|确定要手动保存存档吗？|确定|取消");
    EXPECT_TRUE(log.contains("doManualSaveArchiveReq"));
    EXPECT_FALSE(list.isVisible());
}

}  // namespace

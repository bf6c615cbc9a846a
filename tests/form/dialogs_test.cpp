// The shared small dialogs: toast sizing, placement and timing, the confirm
// dialog's results in each mode, the about box, and the drawn images.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QFontMetrics>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QThread>
#include <QToolButton>

#include "common/app_config.h"
#include "form/aboutwidget.h"
#include "form/confirmwidget.h"
#include "form/images.h"
#include "form/toastwidget.h"
#include "support/modal_driver.h"

namespace {

struct ImageCase {
    const char* path;
    QSize size;
};

// A resource that is missing or can't be decoded gives a null QImage, so the null check separates
// that from an image of the wrong size. The path in each message tells which row failed, as the
// loop goes on after a failure.
TEST(DrawnImages, EachResourceLoadsAtItsSize) {
    ensureImagesLoaded();
    const ImageCase cases[] = {
        {":/images/img_home_bg1.png", {400, 40}},
        {":/images/icons/close.png", {30, 30}},
        {":/images/icons/close_hover.png", {30, 30}},
        {":/images/icons/close_pressed.png", {30, 30}},
        {":/images/icon_check_square_nor.png", {16, 16}},
        {":/images/icon_check_square_sel.png", {16, 16}},
        {":/images/logo_64.png", {64, 64}},
        {":/images/queue_bg_white.png", {600, 490}},
        {":/images/top.png", {600, 148}},
        {":/images/line.png", {116, 3}},
        {":/images/circle.png", {219, 219}},
        {":/images/arc.png", {219, 219}},
        {":/images/arc_02.png", {219, 219}},
        // The game detail page: back button, strip arrows, tag on the icon,
        // archive row icons, start button backgrounds.
        {":/images/icon_nav_back_light.png", {16, 16}},
        {":/images/icon_arrow_left.png", {16, 16}},
        {":/images/icon_arrow_right.png", {16, 16}},
        {":/images/tag_01.png", {62, 28}},
        {":/images/tag_02.png", {62, 28}},
        {":/images/icon_download.png", {16, 16}},
        {":/images/game_saved.png", {16, 16}},
        {":/images/btn_nor_02.png", {358, 44}},
        {":/images/btn_disable.png", {358, 44}},
    };
    for (const auto& c : cases) {
        QImage image(c.path);
        EXPECT_FALSE(image.isNull()) << c.path;
        EXPECT_EQ(image.size(), c.size) << c.path;
    }
}

// Shows a plain window at a known geometry and keeps it Qt's active window for one scope, so that
// a toast has something definite to place itself against.
class ActiveWindow {
public:
    explicit ActiveWindow(const QRect& geometry) {
        m_window.setGeometry(geometry);
        m_window.show();
        QApplication::setActiveWindow(&m_window);
    }
    ~ActiveWindow() {
        m_window.hide();
        // Clears the application-wide active window, so that a later test does not start with a
        // window left over from this one.
        QApplication::setActiveWindow(nullptr);
    }
    QWidget m_window;
};

// The expected bubble is the text's advance plus 40, capped at 400, by one font line per explicit
// line plus 40. An advance of 160 gives 200; one of 380 would give 420 and is cut to 400. A
// trailing break opens a line of its own, so "x\n" counts as two.
TEST(Toast, SizeFollowsFontMetricsAndExplicitLines) {
    ToastWidget toast;
    // Taken from the toast's own label, since the application's default font could measure
    // differently.
    const QFontMetrics metrics(toast.label()->font());
    struct Case {
        const char* name;
        QString text;
        int lines;
    } cases[] = {
        {"one line", "hello", 1},
        {"two explicit lines", "first\nsecond", 2},
        {"trailing break", "x\n", 2},
    };
    for (const auto& c : cases) {
        toast.showMessage(c.text, 2000);
        EXPECT_EQ(toast.width(), qMin(metrics.horizontalAdvance(c.text) + 40, 400)) << c.name;
        EXPECT_EQ(toast.height(), c.lines * metrics.height() + 40) << c.name;
    }
    // Wider than 400 on one line: capped, and the height still counts only
    // the explicit breaks (wrapped lines are cut, by design).
    toast.showMessage(QString(300, 'W'), 2000);
    EXPECT_EQ(toast.width(), 400);
    EXPECT_EQ(toast.height(), metrics.height() + 40);
}

// A one-line text that fits in the bubble is shown whole: word wrap must not
// push its last word onto a line the bubble has no room for.
TEST(Toast, ATextThatFitsIsShownWhole) {
    ToastWidget toast;
    for (const QString& text : {QStringLiteral("当前仅支持 CPU 软解：已切换为 H264，帧率不超过 60"),
                               QStringLiteral("没有可用硬件加速，高帧率不可用"), QStringLiteral("a b c d e f g 60")}) {
        toast.showMessage(text, 2000);
        // Lets pending layout work run first, so that the label has its final size when it is
        // compared with its size hint.
        QApplication::processEvents();
        const QLabel* label = toast.label();
        const QSize needed = label->sizeHint();
        // One line of text, whole: at most a pixel of the padding may go.
        EXPECT_FALSE(label->wordWrap()) << text.toStdString();
        // With wrapping off the hint is the size of the whole single line, so a label narrower
        // than this by more than a pixel would cut the text.
        EXPECT_LE(needed.width(), label->width() + 1) << text.toStdString();
        EXPECT_LE(needed.height(), label->height() + 1) << text.toStdString();
    }
}

TEST(Toast, CentredAtThreeQuartersOfTheActiveWindow) {
    ActiveWindow active(QRect(240, 0, 1440, 1042));
    // The placement below depends on this window being the active one; without this check a failed
    // activation would look like a wrong position.
    ASSERT_EQ(QApplication::activeWindow(), &active.m_window);
    ToastWidget toast;
    toast.showMessage("网络连接失败", 2000);
    // 200 wide → (860, 781); integer division throughout.
    EXPECT_EQ(toast.pos(), QPoint(240 + (1440 - toast.width()) / 2, 781));
    // The width follows the font's metrics, so the literal position is checked just where the text
    // comes out at 200; the formula above covers other widths.
    if (toast.width() == 200) {
        EXPECT_EQ(toast.pos(), QPoint(860, 781));
    }
}

TEST(Toast, WithoutActiveWindowCentredOnScreen) {
    // The active window is state of the whole application, so it is cleared here rather than
    // assumed to be unset.
    QApplication::setActiveWindow(nullptr);
    ASSERT_EQ(QApplication::activeWindow(), nullptr);
    ToastWidget toast;
    toast.showMessage("hello", 2000);
    const QRect s = QGuiApplication::primaryScreen()->geometry();
    EXPECT_EQ(toast.pos(), QPoint((s.width() - toast.width()) / 2, (s.height() - toast.height()) / 2));
    EXPECT_TRUE(toast.isVisible());
}

// Each message brings its own duration and drops what was left of the previous one, in both
// directions: a longer one must not be cut short by the old timer, and a shorter one must not wait
// for it.
TEST(Toast, SecondMessageRestartsTheDuration) {
    ToastWidget toast;
    toast.showMessage("first", 150);
    toast.showMessage("second", 60000);
    // The first timer would have hidden it by now.
    QTest::qWait(400);
    EXPECT_TRUE(toast.isVisible());
    EXPECT_EQ(toast.label()->text(), "second");
    EXPECT_EQ(toast.durationMs(), 60000);
    // Were the 60 s of the second message still running, the toast would outlast the 10 s allowed
    // here.
    toast.showMessage("third", 50);
    QTRY_VERIFY_WITH_TIMEOUT(!toast.isVisible(), 10000);
}

// The UI thread held past the toast's duration right after the show (a
// window torn down on a loaded machine): the message is still drawn, and
// stays its full time from then, whether the toast was hidden or on the
// screen with another text. One that is never drawn still goes. Times are
// read at the events, so a slow machine only makes the case longer.
class ToastTimes : public QObject {
public:
    // Times count from construction, so the object has to be made right before the showMessage()
    // call it measures. The toast must outlive it, as the filter keeps reading the pointer.
    explicit ToastTimes(ToastWidget* toast) : m_toast(toast) {
        m_clock.start();
        // Installed on the application and not on the toast, because paint events go to each
        // widget separately and the label's would not pass a filter on its parent.
        qApp->installEventFilter(this);
    }
    ~ToastTimes() override { qApp->removeEventFilter(this); }
    QString firstText;  // the text of the first paint while visible
    // -1 stands for "not seen yet"; it makes the filter record just the first event of its kind
    // and lets a test tell that no paint came.
    int64_t firstPaintMs = -1;
    int64_t hideMs = -1;

protected:
    bool eventFilter(QObject* object, QEvent* event) override {
        // The type is checked before the cast because an application filter also sees events of
        // objects that are not widgets. window() then leads from a child, such as the label, to
        // the toast it belongs to.
        if (!object->isWidgetType() || static_cast<QWidget*>(object)->window() != m_toast) return false;
        if (event->type() == QEvent::Paint && firstPaintMs < 0 && m_toast->isVisible()) {
            firstPaintMs = m_clock.elapsed();
            // The text is read at the moment of painting, since it could have changed by the time
            // the test looks.
            firstText = m_toast->label()->text();
        } else if (event->type() == QEvent::Hide && object == m_toast && hideMs < 0) {
            // Limited to the toast itself: hiding a window sends Hide events to its children too.
            hideMs = m_clock.elapsed();
        }
        // The event goes on to its receiver, so watching does not change what the toast does.
        return false;
    }

private:
    ToastWidget* const m_toast;
    QElapsedTimer m_clock;
};

// Runs the same hold twice on one toast: first while it is hidden, then while it still shows
// another text. The first pass ends with the toast hidden, which is the state the second one
// starts from.
TEST(Toast, AHeldUiThreadDoesNotEatTheMessage) {
    constexpr int kDurationMs = 300;
    ToastWidget toast;
    for (const bool onScreen : {false, true}) {
        SCOPED_TRACE(onScreen ? "replacing a toast on the screen" : "a hidden toast");
        if (onScreen) {
            toast.showMessage("before", 60000);
            QTRY_VERIFY_WITH_TIMEOUT(toast.isVisible(), 5000);
            // Gives "before" time to be drawn ahead of the observer's creation, so that its paint
            // is not taken for the first paint of "held".
            QTest::qWait(50);
        }
        ToastTimes times(&toast);
        toast.showMessage("held", kDurationMs);
        // Blocks for 450 ms without running the event loop, so neither a paint nor a timer can be
        // handled until the 300 ms are over. A plain QTest::qWait() would process events and spoil
        // the case.
        QThread::msleep(kDurationMs * 3 / 2);
        QTRY_VERIFY_WITH_TIMEOUT(!toast.isVisible(), 10000);
        EXPECT_EQ(times.firstText, "held") << "hidden before it was drawn";
        // Proves that the hold worked: the first paint came after the whole duration had already
        // gone by. It is an ASSERT because the difference below means nothing if no paint was
        // recorded.
        ASSERT_GE(times.firstPaintMs, kDurationMs);
        // Qt's coarse timers may fire up to 5 % early.
        EXPECT_GE(times.hideMs - times.firstPaintMs, kDurationMs * 95 / 100) << "not its full time after the paint";
    }
}

// The counterpart of the held thread: waiting for a paint must have an end, or a toast that can't
// be drawn would stay for good.
TEST(Toast, OneNeverDrawnGoesAfterItsLimit) {
    constexpr int kDurationMs = 100;
    ToastWidget toast;
    toast.setUpdatesEnabled(false);  // no paint reaches the label
    ToastTimes times(&toast);
    toast.showMessage("unseen", kDurationMs);
    QTRY_VERIFY_WITH_TIMEOUT(!toast.isVisible(), 10000);
    // Still at its initial -1, so the toast really went without a paint and not through the normal
    // path.
    EXPECT_LT(times.firstPaintMs, 0);
    // Each unit of the limit is worth 100 ms, or 95 after the allowance for early timers. A toast
    // that left after a single duration would fail if the limit is two or more.
    EXPECT_GE(times.hideMs, ToastWidget::kUnpaintedLimit * kDurationMs * 95 / 100) << "its time ran without a paint";
}

TEST(Toast, HostileTextsArePlainAndBounded) {
    ToastWidget toast;
    const QByteArray invalidUtf8("\xff\xfe\xc3\x28 ok \xe2\x82", 11);
    const QString cases[] = {
        QString(64 * 1024, 'A'),
        QString(5000, '\n'),
        QString::fromUtf8(invalidUtf8),
        "<html><body><h1>502 Bad Gateway</h1><img src=\"http://x/y.png\"></body></html>",
    };
    // Needed for the height bound: the tallest text that passes the limit is all line breaks, and
    // n breaks make n + 1 lines.
    const QFontMetrics metrics(toast.label()->font());
    for (const auto& text : cases) {
        toast.showMessage(text, 2000);
        // Plain text keeps QLabel from detecting the HTML case as rich text and laying out its
        // tags.
        EXPECT_EQ(toast.label()->textFormat(), Qt::PlainText);
        EXPECT_LE(toast.label()->text().size(), ToastWidget::kMaxTextChars);
        EXPECT_LE(toast.width(), 400);
        EXPECT_LE(toast.height(), (ToastWidget::kMaxTextChars + 1) * metrics.height() + 40);
    }
}

// One row for the three tests of the dialog's modes. Only RememberResults reads `tick`. `expected`
// is what exec() returns in the first two tests, but what result() holds in ThreeResultMode.
struct ConfirmCase {
    const char* name;
    QString button;  // empty: Escape
    bool tick;
    int expected;
};

TEST(Confirm, NormalModeAcceptsOnlyOk) {
    const ConfirmCase cases[] = {
        {"ok", "btnOk", false, QDialog::Accepted},
        {"cancel", "btnCancel", false, QDialog::Rejected},
        {"close", "btnClose", false, QDialog::Rejected},
        {"escape", "", false, QDialog::Rejected},
    };
    for (const auto& c : cases) {
        ConfirmWidget dialog;
        dialog.setTexts("标题", "消息", "确定", "取消");
        // Has to be arranged before exec(), which blocks in its own event loop until something
        // closes the dialog.
        vltest::ModalDriver::answerNext(c.button);
        EXPECT_EQ(dialog.exec(), c.expected) << c.name;
        // isHidden() and not isVisible(): the dialog has closed by now, so no child is visible,
        // whether or not it was hidden itself.
        EXPECT_TRUE(dialog.form()->checkBoxRemember->isHidden()) << c.name;
    }
}

// The result carries both the answer and the tick: unticked gives 1 for OK and 0 otherwise, ticked
// gives 2 for OK and 3 otherwise. A caller that tests for non-zero would therefore take a ticked
// cancel for a yes.
TEST(Confirm, RememberResults) {
    const ConfirmCase cases[] = {
        {"unticked ok", "btnOk", false, 1},    {"unticked cancel", "btnCancel", false, 0},
        {"unticked escape", "", false, 0},     {"ticked ok", "btnOk", true, 2},
        {"ticked cancel", "btnCancel", true, 3}, {"ticked close", "btnClose", true, 3},
    };
    for (const auto& c : cases) {
        ConfirmWidget dialog;
        bool boxShown = false;
        vltest::ModalDriver::answerNext(c.button, [&](QWidget* modal) {
            auto* box = modal->findChild<QCheckBox*>("checkBoxRemember");
            // Read while the dialog is open, because isVisible() turns false once it closes; the
            // result is kept for the check after exec().
            boxShown = box != nullptr && box->isVisible() && !box->isChecked() && box->text() == "记住";
            if (c.tick) vltest::tickRemember(modal);
        });
        EXPECT_EQ(dialog.execWithRemember("提示", "是否退出程序？", "退出", "最小化", "记住"), c.expected) << c.name;
        EXPECT_TRUE(boxShown) << c.name;
        // The same object used for a plain question hides the box again.
        dialog.setTexts("a", "b", "c", "d");
        EXPECT_TRUE(dialog.form()->checkBoxRemember->isHidden()) << c.name;
    }
}

// Here the second button is an answer of its own and not a refusal, so closing the dialog must
// stay distinct from it: 1, 2 and 0.
TEST(Confirm, ThreeResultMode) {
    const ConfirmCase cases[] = {
        {"ok", "btnOk", false, 1},
        {"cancel accepts with 2", "btnCancel", false, 2},
        {"close", "btnClose", false, 0},
        {"escape keeps the preset 0", "", false, 0},
    };
    for (const auto& c : cases) {
        ConfirmWidget dialog;
        dialog.setTexts("t", "m", "保留", "不保留");
        dialog.setThreeResultMode(true);
        dialog.setResult(0);
        vltest::ModalDriver::answerNext(c.button);
        const int exec = dialog.exec();
        EXPECT_EQ(dialog.result(), c.expected) << c.name;
        // exec() gives Accepted for both buttons, so it can't tell them apart: after Cancel it
        // returns 1 while result() holds 2. Callers in this mode must read result().
        EXPECT_EQ(exec, (c.expected == 1 || c.expected == 2) ? QDialog::Accepted : QDialog::Rejected) << c.name;
    }
}

TEST(Confirm, FormAndPlainTexts) {
    ConfirmWidget dialog;
    EXPECT_EQ(dialog.objectName(), "ConfirmWidget");
    EXPECT_TRUE(dialog.windowFlags() & Qt::FramelessWindowHint);
    EXPECT_TRUE(dialog.windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_EQ(dialog.parent(), nullptr);
    // Looked up as QObject because the list mixes widgets with layouts, which are not widgets.
    for (const char* name : {"titleBar", "labelTitle", "btnClose", "labelMsg", "checkBoxRemember", "btnOk",
                             "btnCancel", "verticalLayout", "horizontalLayout", "horizontalLayout_2"})
        EXPECT_NE(dialog.findChild<QObject*>(name), nullptr) << name;
    dialog.setTexts("<b>t</b>", "<img src=x>", "o", "c");
    EXPECT_EQ(dialog.windowTitle(), "<b>t</b>");
    EXPECT_EQ(dialog.form()->labelMsg->textFormat(), Qt::PlainText);
    EXPECT_EQ(dialog.form()->labelTitle->textFormat(), Qt::PlainText);
    EXPECT_EQ(dialog.form()->btnOk->text(), "o");
    EXPECT_EQ(dialog.form()->btnCancel->text(), "c");
}

TEST(About, VersionLineAndCloseButton) {
    // Declared before the dialog so that it is destroyed after it. In the other order the parent's
    // destructor would delete a child that lives on the stack.
    QWidget parent;
    AboutWidget about(&parent);
    EXPECT_EQ(about.objectName(), "AboutWidget");
    EXPECT_EQ(about.parentWidget(), &parent);
    EXPECT_TRUE(about.windowFlags() & Qt::FramelessWindowHint);
    // Unlike the confirm dialog, which asks to stay above other windows.
    EXPECT_FALSE(about.windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_EQ(about.form()->labelVersion->text(),
              QStringLiteral("版本号：v") + QString::fromStdString(AppConfig::instance().getFullVersion()));
    EXPECT_TRUE(about.form()->labelCopyright->text().contains("2026"));
    vltest::ModalDriver::answerNext("btnClose");
    EXPECT_EQ(about.exec(), QDialog::Rejected);
}

// The frameless dialogs follow a left-button drag on their body; another
// button moves nothing.
template <typename Dialog>
void expectDraggedByTheLeftButton(Dialog& dialog) {
    dialog.setGeometry(100, 100, 300, 200);
    dialog.show();
    // Read back after the show, so that the checks compare against where the dialog really is and
    // not against the requested position.
    const QPoint start = dialog.pos();
    // Sends a whole press, move and release. The move names no button of its own but lists the
    // held one, as Qt does for real moves, and both the local and the global point shift by `by`,
    // so the two stay consistent.
    const auto drag = [&dialog](Qt::MouseButton button, QPoint by) {
        const QPoint local(10, 10);
        const QPoint global = dialog.mapToGlobal(local);
        QMouseEvent press(QEvent::MouseButtonPress, local, global, button, button, Qt::NoModifier);
        QApplication::sendEvent(&dialog, &press);
        QMouseEvent move(QEvent::MouseMove, local + by, global + by, Qt::NoButton, button, Qt::NoModifier);
        QApplication::sendEvent(&dialog, &move);
        QMouseEvent release(QEvent::MouseButtonRelease, local + by, global + by, button, Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(&dialog, &release);
    };
    // The wrong button goes first, while the dialog is still at its start; any shift would show at
    // once.
    drag(Qt::RightButton, QPoint(40, 30));
    EXPECT_EQ(dialog.pos(), start);
    drag(Qt::LeftButton, QPoint(40, 30));
    EXPECT_EQ(dialog.pos(), start + QPoint(40, 30));
    // Released: a later move without a press leaves it where it is.
    QMouseEvent stray(QEvent::MouseMove, QPoint(5, 5), dialog.mapToGlobal(QPoint(200, 200)), Qt::NoButton,
                      Qt::NoButton, Qt::NoModifier);
    // Its global point is far from where the drag ended, so a dialog that still thought it was
    // being dragged would visibly jump.
    QApplication::sendEvent(&dialog, &stray);
    EXPECT_EQ(dialog.pos(), start + QPoint(40, 30));
}

TEST(FramelessDialogs, FollowALeftButtonDrag) {
    AboutWidget about;
    expectDraggedByTheLeftButton(about);
    ConfirmWidget confirm;
    expectDraggedByTheLeftButton(confirm);
}

}  // namespace

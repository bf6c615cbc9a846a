// The drag filter, the login-event bridge and the rotating label.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QSignalSpy>
#include <QWidget>

#include "form/eventfiltermouse.h"
#include "form/gamequeuewidget.h"
#include "form/settingsdialog.h"
#include "form/signbridge.h"
#include "service/event_service.h"

// The real queue dialog, counting the moves that reach it.
class CountingQueue : public GameQueueWidget {
public:
    int moves = 0;

protected:
    // Doesn't call the base handler, so a window move seen in a test can't come from the dialog's
    // own mouse-move code.
    void mouseMoveEvent(QMouseEvent*) override { ++moves; }
};

namespace {

// sendEvent delivers synchronously, so installed filters have run by the time this returns.
template <class W>
void dragBy(W& window, QPoint pressLocal, QPoint moveGlobal) {
    QMouseEvent press(QEvent::MouseButtonPress, pressLocal, window.mapToGlobal(pressLocal), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&window, &press);
    // The local point is taken before the window moves: with the window at (100, 100), global
    // (510, 420) is local (410, 320). A move changes no button, hence NoButton, while the held
    // left button goes in the buttons state.
    QMouseEvent move(QEvent::MouseMove, window.mapFromGlobal(moveGlobal), moveGlobal, Qt::NoButton,
                     Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&window, &move);
    QMouseEvent release(QEvent::MouseButtonRelease, pressLocal, moveGlobal, Qt::LeftButton, Qt::NoButton,
                        Qt::NoModifier);
    QApplication::sendEvent(&window, &release);
}

TEST(DragFilter, QueueDialogMovesAndStillSeesTheMove) {
    CountingQueue queue;
    queue.installEventFilter(new eventFilterMouse(&queue));
    queue.setGeometry(100, 100, 300, 200);
    queue.show();
    dragBy(queue, QPoint(10, 20), QPoint(510, 420));
    // The grabbed point stays under the cursor: (510, 420) minus (10, 20) is (500, 400).
    EXPECT_EQ(queue.pos(), QPoint(500, 400));
    // A filter that returned true for the move would swallow it and leave this at 0.
    EXPECT_EQ(queue.moves, 1);
    // The pressed state is static, so one left set here would carry over to filters in later
    // tests.
    EXPECT_FALSE(eventFilterMouse::pressed());
}

TEST(DragFilter, OtherWidgetsAndMovesWithoutPressStayPut) {
    QWidget plain;
    plain.installEventFilter(new eventFilterMouse(&plain));
    plain.setGeometry(100, 100, 300, 200);
    plain.show();
    const QPoint plainBefore = plain.pos();
    dragBy(plain, QPoint(5, 5), QPoint(305, 205));
    EXPECT_EQ(plain.pos(), plainBefore);

    GameQueueWidget queue;
    queue.installEventFilter(new eventFilterMouse(&queue));
    queue.setGeometry(100, 100, 300, 200);
    queue.show();
    const QPoint queueBefore = queue.pos();
    // The event reports the left button as held though no press was sent, so the filter must go by
    // a press it saw itself.
    QMouseEvent move(QEvent::MouseMove, QPoint(1, 1), QPoint(700, 700), Qt::NoButton, Qt::LeftButton,
                     Qt::NoModifier);
    QApplication::sendEvent(&queue, &move);
    EXPECT_EQ(queue.pos(), queueBefore);
}

TEST(SignBridgeTest, LoginEventsBecomeSignalsAndClicksRelay) {
    SignBridge* bridge = SignBridge::instance();
    EXPECT_EQ(bridge, SignBridge::instance());
    // The spies must exist before anything is published. No event loop runs before the counts are
    // read, so the signals have to be emitted during the calls.
    QSignalSpy logined(bridge, &SignBridge::sigLogined);
    QSignalSpy notLogined(bridge, &SignBridge::sigNotLogined);
    QSignalSpy clicked(bridge, &SignBridge::itemClicked);
    EventService::instance()->publishLoginEvent(0, "", 42);
    EventService::instance()->publishLoginOutEvent(401);
    bridge->on_itemClicked(1234);
    EXPECT_EQ(logined.count(), 1);
    EXPECT_EQ(notLogined.count(), 1);
    // Stops the test here if nothing was recorded, because at(0) on an empty spy is out of range.
    ASSERT_EQ(clicked.count(), 1);
    EXPECT_EQ(clicked.at(0).at(0).toInt(), 1234);
}

TEST(RotatingLabelTest, AngleNotifiesOnlyOnChange) {
    RotatingLabel label;
    QSignalSpy changed(&label, &RotatingLabel::rotationAngleChanged);
    label.setRotationAngle(0.0);
    label.setRotationAngle(90.0);
    label.setRotationAngle(90.0);
    // Goes through the meta-object: without a declared, writable property of this name the angle
    // would stay at 90.
    label.setProperty("rotationAngle", 180.0);
    // Only 0 to 90 and 90 to 180 count; the initial 0 and the repeated 90 are silent.
    EXPECT_EQ(changed.count(), 2);
    EXPECT_DOUBLE_EQ(label.rotationAngle(), 180.0);
}

TEST(RotatingLabelTest, DrawsTheImageTurnedAboutItsCentre) {
    // Left half red, right half blue; turned 90° clockwise the red goes up.
    QImage source(100, 100, QImage::Format_ARGB32);
    source.fill(Qt::blue);
    // The temporary painter ends with this statement, so the image is finished before it is
    // converted.
    QPainter(&source).fillRect(0, 0, 50, 100, Qt::red);
    RotatingLabel label;
    label.resize(100, 100);
    label.setRotatingPixmap(QPixmap::fromImage(source));
    label.setRotationAngle(90.0);
    const QImage shot = label.grab().toImage();
    // A clockwise quarter turn about (50, 50) takes source point (10, 50) to (50, 10), and (90,
    // 50) to (50, 90).
    EXPECT_EQ(QColor(shot.pixel(50, 10)), QColor(Qt::red));
    EXPECT_EQ(QColor(shot.pixel(50, 90)), QColor(Qt::blue));
}

// The queue dialog is built at start-up and decodes its pictures when it is
// first shown: the body, the top and the two lines beside the game's name are
// on it then, at their sizes, and the window shows the top picture.
TEST(QueueDialogPictures, AreOnTheDialogOnceItShows) {
    GameQueueWidget queue;
    queue.initView();
    auto pictures = [&] {
        std::vector<QSize> sizes;
        for (QLabel* label : queue.findChildren<QLabel*>())
            if (const QPixmap picture = label->pixmap(Qt::ReturnByValue); !picture.isNull())
                sizes.push_back(picture.size());
        // Sorting by area makes the result independent of child order: 348, 348, 47961, 88800,
        // 294000.
        std::sort(sizes.begin(), sizes.end(), [](QSize a, QSize b) { return a.width() * a.height() < b.width() * b.height(); });
        return sizes;
    };
    queue.show();
    // Read straight after show() with no event processing, so the pictures must be set within that
    // call.
    const std::vector<QSize> shown = pictures();
    // The rings' disc (219 x 219) is there as well.
    const std::vector<QSize> expected = {{116, 3}, {116, 3}, {219, 219}, {600, 148}, {600, 490}};
    EXPECT_EQ(shown, expected);
    const QImage top(":/images/top.png");
    const QImage shot = queue.grab().toImage();
    ASSERT_FALSE(top.isNull());
    // Using one coordinate for both images relies on the top picture lying unscaled at the
    // window's origin.
    EXPECT_EQ(QColor(shot.pixel(300, 60)).rgb(), QColor(top.pixel(300, 60)).rgb());
}

}  // namespace

// The ready question on a real X server, as the user meets it at the end of
// a queue: the real UI service's queue dialog and confirm dialog, the manager
// on the real signalling service against the stand-in proxy and its game
// service (two places ahead), and the user's pointer through XTEST. The user
// waits 20 s at 准备就绪 / 机器已就绪 (on the start-up trace's clock, which
// the test moves on, with the watchdog's production limits): no reconnect, no
// queue dialog over the question, which stays on top on the screen; then the
// click on its button is what decides: 确定 starts the game, 取消 leaves the
// queue.
#include <QApplication>
#include <QEvent>
#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <cstdlib>

#include "form/confirmwidget.h"
#include "form/gamequeuewidget.h"
#include "input/xtest_driver.h"
#include "service/ui-service.h"
#include "session/screen_ink.h"
#include "session/session_fixture.h"
#include "standin/game_service.h"

namespace sessiontest {
namespace {

using standin::GameService;

// Counts the queue dialog's showings.
class ShowCounter : public QObject {
public:
    explicit ShowCounter(QWidget* widget) : m_widget(widget) { widget->installEventFilter(this); }
    ~ShowCounter() override { m_widget->removeEventFilter(this); }
    int shows = 0;
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == m_widget && event->type() == QEvent::Show) ++shows;
        return false;
    }

private:
    QWidget* m_widget;
};

struct AnswerRow {
    const char* name;
    const char* button;  // the object name the user clicks
};

class ReadyQuestionOnScreen : public SessionTest, public ::testing::WithParamInterface<AnswerRow> {
protected:
    void SetUp() override {
        SessionTest::SetUp();
        ASSERT_TRUE(x.connected());
        productionWatchdogOnMovedClock();
        managerOptions.timings.connectRetryPeriod = 1s;
        managerOptions.timings.avCodecRetryPeriod = 1s;
        // A quit for the last window closed would end the dialog's loop too.
        QApplication::setQuitOnLastWindowClosed(false);
        games = std::make_unique<GameService>(proxy);
        games->attachApi(env().api());
        games->setQueuePlan({2, 40ms});
    }
    void TearDown() override {
        UIService::instance()->hideQueueDlg();
        SessionTest::TearDown();
        games.reset();
        env().api().setHoldListener(nullptr);
    }

    // What the user does at the question, inside its own loop: waits 20 s
    // (the watchdog looks at the moved clock), looks at the screen, clicks.
    void atTheQuestion(ConfirmWidget& dialog, const AnswerRow& r, const ShowCounter& queueShows) {
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
        EXPECT_GE(queueShows.shows, 1) << "the queue dialog never showed before the question";
        EXPECT_FALSE(UIService::instance()->isQueueDlgVisible());
        const size_t connections = proxy.connectionCount();
        const int showsBefore = queueShows.shows;

        ASSERT_NO_FATAL_FAILURE(pass(20s));
        // A stall would reconnect, query again and show the queue dialog;
        // give that time to happen.
        vltest::pumpUntil([&] { return UIService::instance()->isQueueDlgVisible(); }, 1000);
        EXPECT_FALSE(log.contains("startup stage stuck")) << "the wait counted as a stuck stage";
        EXPECT_EQ(proxy.connectionCount(), connections) << "the signalling link was reconnected";
        EXPECT_EQ(queueShows.shows, showsBefore) << "the queue dialog came over the question";
        EXPECT_FALSE(UIService::instance()->isQueueDlgVisible());
        EXPECT_EQ(QApplication::activeModalWidget(), &dialog);

        // On the screen: the question itself, nothing over it.
        vltest::pumpFor(100);
        const QRect area = dialog.geometry();
        const QImage shown =
            dialog.screen()->grabWindow(0, area.x(), area.y(), area.width(), area.height()).toImage();
        const QImage own = dialog.grab().toImage();
        EXPECT_GT(inkShown(shown, own), 0.9) << "the screen does not show the question on top";

        // The user's click, through the X server.
        auto* button = dialog.findChild<QPushButton*>(r.button);
        ASSERT_NE(button, nullptr);
        const QPoint at = button->mapToGlobal(button->rect().center()) * dialog.devicePixelRatioF();
        x.moveTo(at.x(), at.y());
        x.click(1);
        x.sync();
        if (!vltest::pumpUntil([&] { return !dialog.isVisible(); }, kWaitMs)) {
            ADD_FAILURE() << "the click on " << r.button << " did not answer the question";
            dialog.reject();
        }
    }

    vltest::XTestDriver x;
    std::unique_ptr<GameService> games;
};

TEST_P(ReadyQuestionOnScreen, TheUserWaits20sAndTheClickedButtonDecides) {
    const AnswerRow& r = GetParam();
    make();
    UIService& screen = *UIService::instance();
    manager->setUIService(std::shared_ptr<IUIService>(&screen, [](IUIService*) {}));
    ASSERT_NE(screen.getQueueWidget(), nullptr);
    ShowCounter queueShows(screen.getQueueWidget());

    // The question's own loop runs this timer: the user is at the screen.
    bool asked = false;
    QTimer user;
    user.setInterval(10);
    QObject::connect(&user, &QTimer::timeout, [&] {
        auto* dialog = qobject_cast<ConfirmWidget*>(QApplication::activeModalWidget());
        if (dialog == nullptr || dialog->windowTitle() != QStringLiteral("准备就绪")) return;
        user.stop();
        asked = true;
        EXPECT_EQ(dialog->form()->labelMsg->text(), QStringLiteral("机器已就绪"));
        atTheQuestion(*dialog, r, queueShows);
    });
    user.start();
    manager->startGame(game(11, "Blade"));

    if (std::string(r.button) == "btnOk") {
        ASSERT_TRUE(vltest::pumpUntil(
            [&] { return manager->localStatus() == GamePlayManager::GAME_STATUS_LOCAL_GAME_STARTED; }, kWaitMs))
            << "the game did not start; status " << manager->localStatus();
        EXPECT_EQ(games->state(kUid), GameService::State::InRoom);
        auto win = window();
        ASSERT_NE(win, nullptr);
        EXPECT_EQ(win->callsStarting("Play").size(), 1u);
    } else {
        ASSERT_TRUE(vltest::pumpUntil(
            [&] { return manager->currentGameId() == 0 && games->state(kUid) == GameService::State::Idle; },
            kWaitMs))
            << "the queue was not left";
        EXPECT_EQ(manager->localStatus(), GamePlayManager::GAME_STATUS_LOCAL_NONE);
        EXPECT_FALSE(manager->hasPlayWindow());
    }
    EXPECT_TRUE(asked) << "the ready question never came";
    EXPECT_FALSE(screen.isQueueDlgVisible());
    EXPECT_FALSE(log.contains("startup stage stuck"));
}

INSTANTIATE_TEST_SUITE_P(Answers, ReadyQuestionOnScreen,
                         ::testing::Values(AnswerRow{"Confirm", "btnOk"}, AnswerRow{"Cancel", "btnCancel"}),
                         [](const ::testing::TestParamInfo<AnswerRow>& info) { return info.param.name; });

}  // namespace
}  // namespace sessiontest

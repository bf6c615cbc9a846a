// Leaving a queue from the queue dialog, with the client started by main's
// own start-up function: the user presses 取消排队 with the mouse (XTEST on
// the X server), the service gets the dequeue request, and the queue events
// the service had already sent on their way change nothing on screen: no
// queue dialog again, no ready question, no start. Queued again, the user
// browses to another game's page while waiting and presses 取消排队 there:
// the dequeue names the game of the queue, not the page's, and the service
// lets that queue go.
//
// A program of its own: the real UI service comes up once per process. ctest
// runs it at scale factor 1 and again at 2 on a screen twice the size.
#include <QTest>
#include <QToolButton>

#include <string>
#include <vector>

#include "e2e/home_game.h"
#include "e2e/real_ui_fixture.h"
#include "e2e/screen_grab.h"
#include "input/xtest_driver.h"
#include "player/game_play_manager.h"
#include "support/log_capture.h"

namespace e2etest {
namespace {

using QueueCancel = RealUiFixture;

TEST_F(QueueCancel, CancelPressedDuringAQueueLeavesItAtTheService) {
    vltest::XTestDriver mouse;
    ASSERT_TRUE(mouse.connected());
    vltest::LogCapture log;
    RESULT_GAME_LIST_ITEM first;
    ASSERT_TRUE(e2etest::firstHomeGame(&first, kWaitMs)) << "no home list";
    const int gameId = first.id;
    ASSERT_GT(gameId, 0) << "the home list holds no game";
    openGame(gameId);
    signInFromStartButton();
    if (HasFatalFailure()) return;
    // From the sign-in on, the log is the user's own.
    const int64_t uid = DataService::instance().loginData.uid;
    EXPECT_EQ(Logger::currentLogFile(), instance_context::getProfileDir(uid) + "/log/vlgame.log");
    EXPECT_NE(vltest::readFile(Logger::currentLogFile()).find("log continued from "), std::string::npos);

    // Three places ahead, a place every 1.5 s: the dialog is up long enough
    // for the press, and two more places and the ready event follow it.
    ASSERT_EQ(m_child->command("queue 3 1500").rfind("ok", 0), 0u);
    UIService& service = *UIService::instance();
    GameQueueWidget* dialog = service.getQueueWidget();
    ASSERT_NE(dialog, nullptr);
    QueueWatch queue(dialog);
    const size_t mark = m_child->eventCount();
    pressStart();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(vltest::pumpUntil([&] { return dialog->isVisible(); }, kWaitMs))
        << "the queue dialog did not show; the host read:" << joined(events(mark, "recv"));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog));
    ASSERT_EQ(queue.shown.size(), 1u);
    EXPECT_EQ(queue.shown.front(), QString("003"));

    EXPECT_TRUE(isViewable(static_cast<uint32_t>(dialog->winId()))) << "the dialog is not on the screen";

    // The user's press, where the button is on the screen (in the X server's
    // pixels: the scale factor is above 1 in one of the runs).
    const auto pressCancel = [&] {
        QToolButton* cancel = dialog->cancelButton();
        const QPointF at = QPointF(cancel->mapToGlobal(cancel->rect().center())) * cancel->devicePixelRatioF();
        ASSERT_TRUE(mouse.moveTo(qRound(at.x()), qRound(at.y())));
        ASSERT_TRUE(mouse.click(1));
        mouse.sync();
        ASSERT_TRUE(vltest::pumpUntil([&] { return !dialog->isVisible(); }, kWaitMs))
            << "the press did not reach 取消排队";
    };
    const size_t beforeCancel = m_child->eventCount();
    pressCancel();
    if (HasFatalFailure()) return;

    EXPECT_TRUE(vltest::pumpUntil([&] { return eventsHolding(beforeCancel, "DequeueReq") == 1u; }, kWaitMs))
        << "no dequeue request reached the service; it read:" << joined(events(beforeCancel, "recv"));

    // The places already on their way, down to the ready one, come in and
    // are let go.
    EXPECT_TRUE(vltest::pumpUntil([&] { return log.count("onQueueIndexEvent - room_id:") >= 3u; }, kWaitMs))
        << "the queue events did not arrive";
    vltest::pumpFor(300);
    EXPECT_EQ(queue.shown.size(), 1u) << "the queue dialog came back";
    EXPECT_FALSE(dialog->isVisible());
    EXPECT_FALSE(isViewable(static_cast<uint32_t>(dialog->winId()))) << "the dialog is still on the screen";
    EXPECT_TRUE(m_user->titles.empty()) << "asked: " << joined(m_user->titles);
    EXPECT_EQ(eventsHolding(beforeCancel, "StartGameReq"), 0u);
    EXPECT_EQ(GamePlayManager::instance().currentGameId(), 0);
    EXPECT_EQ(GamePlayManager::instance().localStatus(), GamePlayManager::GAME_STATUS_LOCAL_NONE);

    // Queued again from the same page; the queue is slow enough for a look
    // at another game before the press.
    int otherId = 0;
    for (const auto& row : DataService::instance().homeList.content)
        for (const auto& game : row.list)
            if (otherId == 0 && game.id != gameId) otherId = game.id;
    ASSERT_GT(otherId, 0) << "the home list holds one game only";
    ASSERT_EQ(m_child->command("queue 4 2500").rfind("ok", 0), 0u);
    pressStart();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(vltest::pumpUntil([&] { return dialog->isVisible(); }, kWaitMs)) << "the queue dialog did not show again";
    ASSERT_EQ(queue.shown.size(), 2u);
    EXPECT_EQ(queue.shown.back(), QString("004"));
    ASSERT_EQ(GamePlayManager::instance().currentGameId(), gameId);
    openGame(otherId);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(dialog->isVisible()) << "the queue dialog went with the page";
    const size_t beforeSecond = m_child->eventCount();
    const size_t answersBefore = log.count("onDeQueueResEvent - code:");
    pressCancel();
    if (HasFatalFailure()) return;
    std::vector<std::string> dequeues;
    EXPECT_TRUE(vltest::pumpUntil([&] { return !(dequeues = events(beforeSecond, "DequeueReq")).empty(); }, kWaitMs))
        << "no dequeue request reached the service; it read:" << joined(events(beforeSecond, "recv"));
    ASSERT_EQ(dequeues.size(), 1u) << joined(dequeues);
    EXPECT_NE(dequeues.front().find(" game_id=" + std::to_string(gameId)), std::string::npos)
        << "the dequeue names another game than the queue's (" << gameId << ", the page shows " << otherId
        << "): " << dequeues.front();
    // The service's answer: the queue is left there, not only in the client.
    std::vector<std::string> answers;
    EXPECT_TRUE(vltest::pumpUntil(
        [&] { return (answers = log.linesContaining("onDeQueueResEvent - code:")).size() > answersBefore; }, kWaitMs))
        << "the service did not answer the dequeue";
    if (answers.size() > answersBefore) {
        EXPECT_NE(answers.back().find("code:0,"), std::string::npos) << "the service kept the queue: " << answers.back();
    }
    EXPECT_EQ(GamePlayManager::instance().currentGameId(), 0);
    EXPECT_EQ(detailPage()->detail().data.id, otherId) << "the page the user browsed to stays";
}

}  // namespace
}  // namespace e2etest

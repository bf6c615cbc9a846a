// The UI service over real widgets: the queue dialog it drives, its dialogs,
// the recharge prompt and pay page, and shutdown. The play window is not in
// the tree yet: a plain pointer stands in for it and the close hook counts.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QDesktopServices>
#include <QLabel>
#include <QPropertyAnimation>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>
#include <QUrlQuery>

#include <thread>
#include <vector>

#include "common/app_config.h"
#include "form/gamequeuewidget.h"
#include "form/settingsdialog.h"
#include "form/toastwidget.h"
#include "service/data-service.h"
#include "service/ui-service.h"
#include "service/user-service.h"
#include "support/log_capture.h"
#include "support/modal_driver.h"
#include "support/recording_ui_service.h"
#include "support/url_capture.h"

namespace {

TEST(QueueDialog, PlacesShowAsThreeDigits) {
    UIService service;
    GameQueueWidget* queue = service.getQueueWidget();
    EXPECT_EQ(queue->digits(), "008");
    // Places are held to 0 through 999 and padded to three digits: -5 becomes 000, 7 becomes 007
    // and 12345 becomes 999.
    const struct {
        int index;
        const char* digits;
    } cases[] = {{-5, "000"}, {0, "000"}, {7, "007"}, {42, "042"}, {998, "998"}, {999, "999"}, {12345, "999"}};
    for (const auto& c : cases) {
        service.updateQueueIndex(0, c.index);
        EXPECT_EQ(queue->digits(), c.digits) << c.index;
    }
    // Updating the place changes the digits without bringing up the dialog; that takes
    // showQueueDlg.
    EXPECT_FALSE(service.isQueueDlgVisible());
}

TEST(QueueDialog, LaneFollowsVipAndOneAnimationRuns) {
    UIService service;
    GameQueueWidget* queue = service.getQueueWidget();
    // Runs normal, fast, normal, so the lane has to change in both directions on the same dialog
    // and nothing of the fast look may remain in the last round.
    for (int vip : {0, 1, 0}) {
        DataService::instance().vipInfo.is_vip = vip;
        service.showQueueDlg(17, 3, "<b>游戏</b>");
        // A second show while the dialog is already up must replace the place, 003 by 002, and
        // must not leave an extra animation running.
        service.showQueueDlg(17, 2, "<b>游戏</b>");
        const bool fast = vip != 0;
        EXPECT_TRUE(service.isQueueDlgVisible());
        EXPECT_EQ(queue->game_id_, 17);
        EXPECT_EQ(queue->digits(), "002");
        EXPECT_EQ(queue->gameNameLabel()->text(), "<b>游戏</b>");
        // The game name contains tags on purpose: as plain text they are shown literally instead
        // of being rendered as bold.
        EXPECT_EQ(queue->gameNameLabel()->textFormat(), Qt::PlainText);
        EXPECT_EQ(queue->laneLabel()->text(), fast ? QStringLiteral("快速通道") : QStringLiteral("普通通道"));
        EXPECT_EQ(queue->laneLabel()->styleSheet().contains("#CD7F32"), fast);
        EXPECT_EQ(queue->vipLink()->isVisible(), !fast);
        EXPECT_EQ(queue->fastRing()->isVisible(), fast);
        EXPECT_EQ(queue->normalRing()->isVisible(), !fast);
        // Adds two bools, so 0 means that neither ring turns and 2 that the previous lane's
        // animation was not stopped.
        const int running = (queue->fastAnimation()->state() == QAbstractAnimation::Running) +
                            (queue->normalAnimation()->state() == QAbstractAnimation::Running);
        EXPECT_EQ(running, 1) << vip;
    }
    // vipInfo is shared by the whole process, so a value left here would carry over into later
    // tests.
    DataService::instance().vipInfo.is_vip = 0;
}

TEST(QueueDialog, CancelSignalsOnceAndHides) {
    UIService service;
    service.showQueueDlg(5, 1, "g");
    QSignalSpy hidden(service.getQueueWidget(), &GameQueueWidget::sig_hideGameQueue);
    service.getQueueWidget()->cancelButton()->click();
    EXPECT_EQ(hidden.count(), 1);
    EXPECT_FALSE(service.isQueueDlgVisible());
}

TEST(UIServiceShutdown, ClosesThePlayWindowOnceAndQueueOpsTurnInert) {
    int closes = 0;
    // The hook is static and outlives the service, and it captures closes by reference; it is
    // therefore removed at the end of the test, before closes goes out of scope.
    UIService::setPlayWindowCloser([&](GameDisplayWidget*) { ++closes; });
    {
        UIService service;
        int stand_in = 0;
        // The closer above ignores its argument, so the address of a plain int is enough to count
        // as an open play window.
        service.setGameWindow(reinterpret_cast<GameDisplayWidget*>(&stand_in));
        service.showQueueDlg(1, 1, "g");
        service.shutdown();
        // The second call must find nothing left to close: closes stays at 1 and both getters
        // return null.
        service.shutdown();
        EXPECT_EQ(closes, 1);
        EXPECT_EQ(service.getGameWindow(), nullptr);
        EXPECT_EQ(service.getQueueWidget(), nullptr);

        vltest::LogCapture log;
        service.showQueueDlg(9, 1, "g");
        service.updateQueueIndex(9, 2);
        service.hideQueueDlg();
        EXPECT_FALSE(service.isQueueDlgVisible());
        EXPECT_TRUE(log.contains("showQueueDlg failed: queue widget is null, game_id=9"));
        // The failure line reads "showQueueDlg failed", so it does not contain this text; finding
        // it would mean that the call had gone past the null check.
        EXPECT_FALSE(log.contains("showQueueDlg game_id="));
    }
    EXPECT_EQ(closes, 1);  // the destructor after shutdown does nothing
    UIService::setPlayWindowCloser(nullptr);
}

TEST(UIServiceDialogs, ConfirmMessageAndHoldExit) {
    UIService service;
    const struct {
        const char* button;
        bool confirmed;
    } confirms[] = {{"btnOk", true}, {"btnCancel", false}, {"btnClose", false}, {"", false}};
    for (const auto& c : confirms) {
        // The answer is arranged before the call because showConfirmDlg does not return until its
        // dialog has been answered.
        vltest::ModalDriver::answerNext(c.button);
        EXPECT_EQ(service.showConfirmDlg("t", "m", "ok", "cancel"), c.confirmed) << c.button;
    }
    bool cancelHidden = false;
    // The button is inspected inside the callback, while the dialog exists; the result is kept in
    // a local and checked after showMessageDlg has returned.
    vltest::ModalDriver::answerNext("btnOk", [&](QWidget* dialog) {
        cancelHidden = dialog->findChild<QWidget*>("btnCancel")->isHidden();
    });
    service.showMessageDlg("t", "m", "知道了");
    EXPECT_TRUE(cancelHidden);

    // Unlike showConfirmDlg, this dialog tells cancel (2) from closing (0), so a caller must not
    // treat the result as a bool.
    const struct {
        const char* button;
        int result;
    } holds[] = {{"btnOk", 1}, {"btnCancel", 2}, {"btnClose", 0}, {"", 0}};
    // Both reached through the interface, as the play window calls them.
    IUIService& ui = service;
    for (const auto& c : holds) {
        vltest::ModalDriver::answerNext(c.button);
        EXPECT_EQ(ui.showHoldGameExitDlg("退出", "是否保持挂机？"), c.result) << c.button;
    }
    // The result joins the button and the tick: OK gives 1, or 2 when ticked; cancel gives 0, or 3
    // when ticked. A non-zero result therefore does not mean confirmed.
    const struct {
        const char* button;
        bool tick;
        int result;
    } remembers[] = {{"btnOk", true, 2}, {"btnOk", false, 1}, {"btnCancel", false, 0}, {"btnCancel", true, 3},
                     {"", false, 0}};
    for (const auto& c : remembers) {
        bool boxShownUnchecked = false;
        vltest::ModalDriver::answerNext(c.button, [&](QWidget* dialog) {
            auto* box = dialog->findChild<QCheckBox*>("checkBoxRemember");
            // Read before the tick is set, so it shows the box as the dialog opened it; a tick
            // from an earlier row must not carry over.
            boxShownUnchecked = box->isVisible() && !box->isChecked() && box->text() == "不再提示";
            if (c.tick) box->setChecked(true);
        });
        EXPECT_EQ(ui.showRememberConfirmDlg("t", "m", "o", "c", "不再提示"), c.result) << c.button << c.tick;
        EXPECT_TRUE(boxShownUnchecked) << c.button;
    }
}

// A service without windows answers both as cancelled.
TEST(UIServiceDialogs, InterfaceDefaultsAnswerCancelled) {
    // Adds no overrides, so both answers come from what it inherits.
    struct Bare : vltest::RecordingUIService {};
    Bare bare;
    IUIService& ui = bare;
    EXPECT_EQ(ui.showHoldGameExitDlg("t", "m"), 0);
    EXPECT_EQ(ui.showRememberConfirmDlg("t", "m", "o", "c", "r"), 0);
}

TEST(PayPage, QueryIsEncodedAndTheLogMasksTheToken) {
    // Holds characters with a meaning of their own in a URL: a raw & would split the token into a
    // further item and a raw # would begin the fragment. The uid is 2^32 + 1, which would read 1
    // if cut to 32 bits.
    const std::string token = "a&b=c#d+e%f g";
    const QUrl url = payPageUrl("https://www.velaro.example", 4294967297LL, token);
    EXPECT_EQ(url.host(), "www.velaro.example");
    EXPECT_EQ(url.path(), "/pay_pc/index.html");
    const QUrlQuery query(url);
    EXPECT_EQ(query.queryItemValue("uid"), "4294967297");
    // FullyDecoded is needed to compare with the raw token, since the default form may leave some
    // characters percent-encoded.
    EXPECT_EQ(query.queryItemValue("token", QUrl::FullyDecoded).toStdString(), token);
    EXPECT_EQ(query.queryItemValue("platform"), "pc");
    EXPECT_EQ(query.queryItems().size(), 3);
    const QString logged = loggablePayPageUrl(url);
    EXPECT_TRUE(logged.contains("token=***")) << logged.toStdString();
    EXPECT_FALSE(logged.contains("a&b")) << logged.toStdString();
}

TEST(Recharge, DeclinedDoesNothingConfirmedOpensThePayPage) {
    vltest::UrlCapture capture;
    int raised = 0;
    UIService::setMainWindowRaiser([&] { ++raised; });
    // The uid is kept in two places, UserService and loginData, and the test sets both so that
    // they agree.
    UserService::instance().set_current_uid(123);
    DataService::instance().loginData.uid = 123;
    DataService::instance().loginData.token = "tok";
    UIService service;

    vltest::ModalDriver::answerNext("btnCancel");
    service.showRechargeDlg();
    EXPECT_TRUE(capture.urls.empty());
    EXPECT_EQ(raised, 0);

    // Starts after the declined round, so the lines checked below belong to the confirmed one.
    vltest::LogCapture log;
    vltest::ModalDriver::answerNext("btnOk");
    service.showRechargeDlg();
    ASSERT_EQ(capture.urls.size(), 1u);
    EXPECT_EQ(capture.urls[0].toString(),
              QString::fromStdString(AppConfig::instance().getWebBaseUrl()) +
                  "/pay_pc/index.html?uid=123&token=tok&platform=pc");
    EXPECT_EQ(raised, 1);
    EXPECT_TRUE(log.contains("is_login 1"));
    EXPECT_TRUE(log.contains("token=***"));
    EXPECT_FALSE(log.contains("token=tok"));

    UserService::instance().set_current_uid(0);
    DataService::instance().loginData = {};
    UIService::setMainWindowRaiser(nullptr);
}

TEST(UIServiceToast, PostsFromWorkerThreadsShowOnTheUiThread) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] { UIService::instance()->showToast("from " + std::to_string(t), 5000); });
    // The UI thread is blocked here and handles no events, so showToast has to return without
    // waiting for it. The toasts appear once the wait below runs the event loop.
    for (auto& thread : threads) thread.join();
    // An earlier test's toast may still be up: wait for one of these texts.
    QTRY_VERIFY_WITH_TIMEOUT(UIService::toastWindow() != nullptr && UIService::toastWindow()->isVisible() &&
                                 UIService::toastWindow()->label()->text().startsWith("from "),
                             5000);
    EXPECT_EQ(UIService::toastWindow()->thread(), QThread::currentThread());
}

TEST(UIServiceInstance, OneServiceOneQueueDialogAndHoldersNeverDeleteIt) {
    auto queueDialogs = [] {
        int n = 0;
        for (QWidget* w : QApplication::topLevelWidgets()) n += w->inherits("GameQueueWidget") ? 1 : 0;
        return n;
    };
    // An earlier test may already have created the shared service, so the count is compared before
    // and after: the first call adds one dialog or none, and the second call adds none.
    const int before = queueDialogs();
    UIService* first = UIService::instance();
    const int afterFirst = queueDialogs();
    EXPECT_EQ(UIService::instance(), first);
    EXPECT_EQ(queueDialogs(), afterFirst);
    EXPECT_LE(afterFirst - before, 1);
    // What main installs: a holder that drops its pointer leaves the service.
    setUIService(std::shared_ptr<IUIService>(first, [](IUIService*) {}));
    setUIService(nullptr);
    EXPECT_NE(first->getQueueWidget(), nullptr);
    // Using the service after the holder has let go shows that it and its queue dialog are still
    // alive.
    first->updateQueueIndex(0, 5);
    EXPECT_EQ(first->getQueueWidget()->digits(), "005");
}

}  // namespace


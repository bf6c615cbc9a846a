// The user card and the invite-code dialog against the stand-in over HTTPS.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDateTime>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSignalSpy>
#include <QToolButton>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "form/feedbackwidget.h"
#include "form/hoverbutton.h"
#include "form/settingsdialog.h"
#include "form/mainwidget.h"
#include "form/signbridge.h"
#include "login_fixture.h"
#include "service/data-service.h"
#include "support/modal_driver.h"

namespace vltest {
namespace {

// Records the message dialogs' texts as well.
class MessageUI : public AccountUIService {
public:
    void showMessageDlg(const std::string& title, const std::string& text, const std::string& button) override {
        // The recorder is guarded by one mutex, so a dialog text may be recorded on one thread
        // while the test reads the list on another.
        std::lock_guard<std::mutex> lock(m_mutex);
        // The three parts are joined with "|", so a single string comparison checks title, text
        // and button together, as in "提示|...|确定".
        m_messages.push_back(title + "|" + text + "|" + button);
    }
    std::vector<std::string> messages() {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Returns a copy made under the lock, so the caller can compare it after the lock is gone.
        return m_messages;
    }
    void clearMessages() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_messages.clear();
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_messages;
};

class CardTest : public AccountTest {
protected:
    // The base set-up goes first, then this fixture's recorder takes the UI service's place. The
    // store is a singleton that keeps values between tests, so login, VIP and game-time data are
    // emptied here; the "--" and zero-minute expectations rest on that.
    void SetUp() override {
        AccountTest::SetUp();
        m_messages = std::make_shared<MessageUI>();
        setUIService(m_messages);
        DataService& store = DataService::instance();
        store.resetLoginData();
        store.vipInfo = RESULT_USER_INFO_IS_VIP();
        store.gameTime = RESULT_USER_INFO_GAME_TIME();
    }
    void TearDown() override {
        // The card is destroyed before the base class takes down what it set up, so it does not
        // outlive the services it works with.
        m_card.reset();
        AccountTest::TearDown();
    }
    // The card is built at the first call, which lets a test prepare the login or the store
    // beforehand. Some tests call it and drop the result just to have the card exist before an
    // answer arrives.
    LoginTipWidget& card() {
        if (!m_card) m_card = std::make_unique<LoginTipWidget>();
        return *m_card;
    }
    // The name must belong to a QLabel of the card: findChild gives null otherwise, and the result
    // is used unchecked.
    QString labelText(const char* name) { return card().findChild<QLabel*>(name)->text(); }
    // Runs the invite dialog: types `code` and confirms; a code of blanks
    // only leaves the dialog open, which the step then cancels.
    void invite(const QString& code, bool* stayedOpen = nullptr) {
        // Registered before the dialog is opened, because onInviteCodeClicked does not come back
        // until the dialog has ended.
        whenModal("InviteCodeDialog", [code, stayedOpen](QWidget* dialog) {
            dialog->findChild<QLineEdit*>("edit_invite_code")->setText(code);
            dialog->findChild<QPushButton*>("btn_confirm")->click();
            // Still visible after the confirm click means the code was not taken. The cancel click
            // is then needed to end the modal loop; without it the test would hang.
            if (dialog->isVisible()) {
                // Set to true here but nowhere set to false, so the caller has to start it as
                // false.
                if (stayedOpen != nullptr) *stayedOpen = true;
                dialog->findChild<QPushButton*>("btn_cancel")->click();
            }
        });
        card().onInviteCodeClicked();
    }

    // The same object that SetUp hands to setUIService, kept here so that tests can read what it
    // recorded.
    std::shared_ptr<MessageUI> m_messages;
    std::unique_ptr<LoginTipWidget> m_card;
};

TEST(CardFormatTest, DurationsAndExpiry) {
    struct Duration {
        int64_t seconds;
        const char* text;
    };
    // Seconds are cut off to whole minutes and negative values count as zero. 90061 s is 25 h
    // (90000 s) and 61 s, hence 1 minute; hours do not roll over into days. The last row, 2^40 s,
    // needs 64-bit arithmetic: 305419896 h leave 2176 s, which is 36 minutes.
    for (const Duration& d : std::vector<Duration>{{-5, "0小时0分钟"},
                                                   {0, "0小时0分钟"},
                                                   {59, "0小时0分钟"},
                                                   {60, "0小时1分钟"},
                                                   {3599, "0小时59分钟"},
                                                   {3600, "1小时0分钟"},
                                                   {90061, "25小时1分钟"},
                                                   {int64_t(1) << 40, "305419896小时36分钟"}}) {
        EXPECT_EQ(LoginTipWidget::formatDuration(d.seconds), QString::fromUtf8(d.text)) << d.seconds;
    }
    const int64_t now = 1800000000;
    // Zero and negative stamps mean that there is no expiry, so they give "--" and not the text
    // for an expired one.
    EXPECT_EQ(LoginTipWidget::formatExpiry(0, now), "--");
    EXPECT_EQ(LoginTipWidget::formatExpiry(-1, now), "--");
    EXPECT_EQ(LoginTipWidget::formatExpiry(now, now), QStringLiteral("已过期")) << "the expiry second is past";
    EXPECT_EQ(LoginTipWidget::formatExpiry(now - 1, now), QStringLiteral("已过期"));
    // The expected text is made with the same local-time conversion, so the check holds in
    // whatever time zone the test runs.
    EXPECT_EQ(LoginTipWidget::formatExpiry(now + 1, now),
              QDateTime::fromSecsSinceEpoch(now + 1).toString(QStringLiteral("yyyy年MM月dd日 HH:mm:ss")));
}

TEST_F(CardTest, LabelsFollowTheStoredAnswers) {
    EXPECT_EQ(labelText("lbl_info2"), QStringLiteral("Velaro云电脑ID:"));
    EXPECT_EQ(labelText("lbl_expire_time_num"), "--");
    EXPECT_EQ(labelText("lbl_total_time_num"), QStringLiteral("0小时0分钟"));
    EXPECT_EQ(labelText("lbl_info"), QString::fromUtf8(LoginTipWidget::kDisplayName));
    QWidget* vip = card().findChild<QWidget*>("lbl_vip_icon");
    // A child widget reports isVisible() as true only while its window is shown, so the icon
    // checks below need the card on the screen.
    card().show();

    signInLocally();
    DataService& store = DataService::instance();
    const int64_t now = QDateTime::currentSecsSinceEpoch();
    store.vipInfo.is_vip = 1;
    store.vipInfo.vip_expire_time = now + 2;  // still valid this second
    store.gameTime.total_time_sec = 10800;
    store.gameTime.all_day_sec = 3600;
    // The all-day label shows all_day minus pay: 3600 - 7200 = -3600, which is shown as zero and
    // not as a negative time.
    store.gameTime.pay_sec = 7200;  // more than all_day: the difference is negative
    // 1830 s is 30 minutes and 30 seconds; the label drops the seconds.
    store.gameTime.free_sec = 1830;
    store.gameTime.time_package_expire_ts = now + 3600;
    // Writing to the store does not by itself change the labels in this test; these two calls read
    // the new values into them.
    card().updateVipAndId();
    card().updateGameTime();
    EXPECT_EQ(labelText("lbl_info2"), QStringLiteral("ID: %1").arg(kAccountUid));
    EXPECT_TRUE(vip->isVisible());
    EXPECT_EQ(labelText("lbl_total_time_num"), QStringLiteral("3小时0分钟"));
    EXPECT_EQ(labelText("lbl_all_day_time_num"), QStringLiteral("0小时0分钟"));
    EXPECT_EQ(labelText("lbl_pay_time_num"), QStringLiteral("2小时0分钟"));
    EXPECT_EQ(labelText("lbl_free_time_num"), QStringLiteral("0小时30分钟"));
    // The character for "year" occurs in the date format but neither in "--" nor in the expired
    // text, so it is enough to prove that a date is shown.
    EXPECT_TRUE(labelText("lbl_expire_time_num").contains(QStringLiteral("年")));

    // The VIP flag is still 1 here, so the expiry time alone has to hide the icon. The next step
    // turns this round: the expiry is ahead but the flag is 0.
    store.vipInfo.vip_expire_time = now - 1;
    card().updateVipAndId();
    EXPECT_FALSE(vip->isVisible());
    store.vipInfo.is_vip = 0;
    store.vipInfo.vip_expire_time = now + 100;
    card().updateVipAndId();
    EXPECT_FALSE(vip->isVisible());
}

TEST_F(CardTest, GameTimeAnswerRefreshesTheCard) {
    signInLocally();
    // The card must exist before the request goes out, since the answer is what refreshes it; the
    // test makes no update call of its own.
    card();
    RequestData::instance()->doGetUserInfoGameTime(kAccountUid);
    EXPECT_TRUE(pumpUntil([&] { return labelText("lbl_total_time_num") == QStringLiteral("3小时0分钟"); }));
    EXPECT_EQ(labelText("lbl_all_day_time_num"), QStringLiteral("1小时0分钟"));  // 7200 - 3600
}

TEST_F(CardTest, LogoutSignsOutWithTheOldTokenAndClosesTheCard) {
    // The token is kept here because the sign-out empties the login data before the request is
    // checked.
    const std::string token = signInLocally();
    card().show();
    QSignalSpy notLogined(SignBridge::instance(), &SignBridge::sigNotLogined);
    card().findChild<QPushButton*>("btn_logout")->click();
    EXPECT_FALSE(card().isVisible());
    // The local data are gone as soon as the click returns, whereas the request reaches the server
    // later and has to be waited for.
    EXPECT_EQ(DataService::instance().loginData.uid, 0);
    EXPECT_TRUE(pumpUntil([&] { return server().hits("POST", "/api/auth/logout") == 1; }));
    auto request = server().lastRequest("POST", "/api/auth/logout");
    ASSERT_TRUE(request);
    EXPECT_EQ(request->header("X-Auth-Token"), token);
    EXPECT_GE(notLogined.count(), 1) << "LoginOutEvent reached the bridge";
    // Sign-out keeps the last user's id on the card.
    EXPECT_EQ(labelText("lbl_info2"), QStringLiteral("ID: %1").arg(kAccountUid));
}

TEST_F(CardTest, SettingsEntryPopsTheTrayMenuUnderTheButton) {
    MainWidget* main = MainWidget::instance();
    ASSERT_NE(main->trayMenu(), nullptr);
    // High enough that the menu fits under the button on the small screen.
    card().move(100, -150);
    card().show();
    auto* button = card().findChild<QToolButton*>("btn_setting");
    button->click();
    EXPECT_TRUE(pumpUntil([&] { return main->trayMenu()->isVisible(); }, 2000));
    // The menu's top left corner is the button's bottom left corner, converted to global
    // coordinates because the menu is a window of its own.
    EXPECT_EQ(main->trayMenu()->pos(), button->mapToGlobal(QPoint(0, button->height())));
    // The menu belongs to the shared main window, not to the card, so TearDown would not close it.
    main->trayMenu()->hide();
}

// The tray's "反馈问题" keeps one feedback window; "程序设置" runs the settings
// dialog modally; the card's feedback entry has its own window.
TEST_F(CardTest, TrayAndCardOpenFeedbackAndSettings) {
    MainWidget* main = MainWidget::instance();
    main->onFeedback();
    pumpFor(50);
    // Counts the application's top-level feedback windows, whoever opened them; hidden ones count
    // too.
    auto windows = [] {
        int n = 0;
        for (QWidget* w : QApplication::topLevelWidgets()) n += qobject_cast<FeedbackWidget*>(w) != nullptr ? 1 : 0;
        return n;
    };
    EXPECT_EQ(windows(), 1);
    main->onFeedback();
    EXPECT_EQ(windows(), 1);
    card().findChild<QToolButton*>("btn_feedback")->click();
    EXPECT_EQ(windows(), 2);
    EXPECT_TRUE(card().feedbackWidget()->isVisible());

    bool sawSettings = false;
    // The answer is set up before onSettings, which blocks until the dialog ends. Pressing
    // "btnCancel" ends it, and the type check tells the settings dialog from another modal one.
    ModalDriver::answerNext("btnCancel", [&sawSettings](QWidget* dialog) {
        sawSettings = qobject_cast<SettingsDialog*>(dialog) != nullptr;
    });
    main->onSettings();
    EXPECT_TRUE(sawSettings);
}

TEST_F(CardTest, ShopWithoutUserOpensLogin) {
    // Nobody is signed in after SetUp, so the shop entry has to ask for a login first.
    card().findChild<QToolButton*>("btn_shoping")->click();
    EXPECT_EQ(m_messages->count("showLoginDlg"), 1u);
}

TEST_F(CardTest, InviteCodeFlows) {
    signInLocally();
    card();
    // Blanks only: the dialog stays open and nothing is sent.
    bool stayed = false;
    invite("   ", &stayed);
    EXPECT_TRUE(stayed);
    // Leaves time for a wrongly sent request to arrive; without it the zero below would prove
    // little.
    pumpFor(50);
    EXPECT_EQ(server().hits("/api//invite/be_invited/"), 0u);

    struct Reward {
        int seconds;
        const char* text;
    };
    // Below an hour the reward is given in minutes, from an hour on in whole hours: 3599 / 60 = 59
    // minutes, and 5400 s is 1.5 h but reads 1 hour.
    const std::vector<Reward> rewards = {{3599, "提示|恭喜你获得59分钟，30天有效|确定"},
                                         {3600, "提示|恭喜你获得1小时，30天有效|确定"},
                                         {5400, "提示|恭喜你获得1小时，30天有效|确定"}};
    for (const Reward& r : rewards) {
        SCOPED_TRACE(r.seconds);
        m_messages->clearMessages();
        server().reply("GET", "/api//invite/be_invited/R" + std::to_string(r.seconds),
                       standin::Reply::json(R"({"errcode":0,"errmsg":"","reward_seconds":)" +
                                            std::to_string(r.seconds) + R"(,"expire_time":30})"));
        // Counted before the dialog runs, so that just a balance request made after this reward
        // satisfies the wait below.
        const size_t asked = server().hits("GET", "/api/user_info/game_time_v2/" + std::to_string(kAccountUid));
        invite(QStringLiteral("R%1").arg(r.seconds));
        EXPECT_TRUE(pumpUntil([&] { return !m_messages->messages().empty(); }));
        EXPECT_EQ(m_messages->messages(), std::vector<std::string>{r.text});
        // The balance is asked for again after a reward.
        EXPECT_TRUE(pumpUntil([&] {
            return server().hits("GET", "/api/user_info/game_time_v2/" + std::to_string(kAccountUid)) > asked;
        }));
    }

    // A refused code: the card's own message; other failures are not its.
    m_messages->clearMessages();
    invite("NOPE");
    EXPECT_TRUE(pumpUntil([&] { return !m_messages->messages().empty(); }));
    EXPECT_EQ(m_messages->messages(), std::vector<std::string>{"提示|邀请码使用失败：邀请码无效|确定"});
    m_messages->clearMessages();
    // The signal is emitted by hand with the name of another request's method. The card must tell
    // reports apart by that name and show nothing.
    emit RequestData::instance()->sigRequestFailed(500, "busy", QByteArray(), "RequestData::doGetGamesDetail::x");
    EXPECT_TRUE(m_messages->messages().empty());

    // The code travels as one percent-encoded path segment.
    invite(QStringLiteral("a/b?c#d 码"));
    EXPECT_TRUE(pumpUntil([&] {
        for (const auto& r : server().requests())
            if (r.target.find("/invite/be_invited/") != std::string::npos && r.target.find("a%2F") != std::string::npos)
                return true;
        return false;
    }));
    // The wait above has made sure that such a request exists. "/", "?" and "#" would otherwise
    // split the path or end it; the blank becomes %20 and the last character its three UTF-8
    // bytes.
    for (const auto& r : server().requests()) {
        if (r.target.find("a%2F") == std::string::npos) continue;
        EXPECT_EQ(r.target, "/api//invite/be_invited/a%2Fb%3Fc%23d%20%E7%A0%81");
    }
}

}  // namespace
}  // namespace vltest

// The in-game control panel on a real play window (Xvfb, the CPU decoder,
// the real media session), against the stand-in API and the signalling peer
// that records every host command.
#include <QSignalSpy>
#include <QCheckBox>
#include <QDateTime>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QSlider>
#include <QMouseEvent>
#include <QTest>

#include "common/app_config.h"
#include "common/video_decode_caps.h"
#include "ctrls/audiodevicelistwidget.h"
#include "ctrls/gamecontrolpanelwidget.h"
#include "ctrls/holdgamedialog.h"
#include "ctrls/savelistwidget.h"
#include "form/mainwidget.h"
#include "http_biz/HttpBiz.h"
#include "http_biz/RequestData.h"
#include "input/xtest_driver.h"
#include "player/SdlAudioRender.h"
#include "player/rtc_client.h"
#include "playwin_fixture.h"
#include "service/data-service.h"

namespace playtest {
namespace {

namespace caps = video_decode_caps;

// Ids the tests pass to countCommand, waitCommand and lastMessage, next to kAvCodec and kForceI.
// The tests take a count before an action and wait for count + 1, so commands the session sent
// earlier do not disturb them.
enum : uint32_t { kChooseArchive = 598017, kManualSave = 598019, kRestart = 622597 };

// Builds one play window with its panel for each test. The services handed to the panel read the
// fixture's fields at call time, so a test steers the panel's clock and signal state by changing a
// field. What the service sees is checked through the API's request log, what the host sees
// through the recorded commands.
class PanelTest : public PlayWindowTest {
protected:
    void SetUp() override {
        PlayWindowTest::SetUp();
        // A skip in the base SetUp only leaves that function, so it has to be checked again here
        // before anything is built.
        if (IsSkipped()) return;
        GameControlPanelWidget::Services s;
        // The lambdas hold `this`, so TearDown has to replace the services before the fixture goes
        // away. Adding to clockMs takes effect at the panel's next reading.
        s.nowMs = [this] { return clockMs; };
        s.signalReady = [this] { return signalReady; };
        s.roomId = [] { return std::string("room-7"); };
        GameControlPanelWidget::setServicesForTest(s);
        // Set before the window exists, because building the panel already sends a hold-info
        // query.
        HttpBiz::instance().setToken(api().issueToken(4242));
        // The session manager plays game 31; after a resume the data store
        // may still name the game played before (17, never held). The
        // panel's hold state and requests are the manager's game's.
        services.gameId = [] { return int32_t{31}; };
        // A different id from the manager's 31, so a panel that reads the wrong source shows up by
        // the 17 in a request path or body.
        DataService::instance().currentGameId = 17;
        DataService::instance().gameHoldFlags.clear();
        // The panel asks for the hold state as it is built: not held.
        api().setHoldInfo(false, 0);
        // Taken before the window is built, so that holdQueries() includes the query the panel
        // sends while it is being constructed.
        requestMark = apiServer().requests().size();
        // Connected before the window exists, so the first answer is counted too. With answersSeen
        // as the context object, a signal from a worker thread is queued to the test's thread: the
        // counter changes there and needs no lock, but events must be pumped for it to advance.
        QObject::connect(RequestData::instance(), &RequestData::sigGetPlaygameQueryHoldGameInfoFinished,
                         &answersSeen, [this] { ++holdInfoAnswers; });
        window = createdWindow();
        panel = GameControlPanelWidget::of(window.get());
        // A fatal failure in SetUp keeps the test body from running, so the tests use `panel`
        // without checking it again.
        ASSERT_NE(panel, nullptr);
    }
    // Also runs after a skip or a failed SetUp, when `window` may still be null. The singletons
    // outlive the test, so what the tests change in them is put back here.
    void TearDown() override {
        // ExitWhileHeld registers a listener that lives on its stack. If an assertion leaves that
        // test early, the window still points to the dead object, so the pointer is cleared before
        // the window is destroyed.
        if (window) window->setGamePlayerWndLister(nullptr);
        window.reset();
        // After the window is released, so the panel keeps its test services while it is being
        // taken down.
        GameControlPanelWidget::setServicesForTest({});
        DataService::instance().currentGameId = 0;
        DataService::instance().gameHoldFlags.clear();
        DataService::instance().vipInfo = RESULT_USER_INFO_IS_VIP();
        // ExitWhileHeld changes this answer shape case by case and may return early from a failed
        // assertion, so the normal shape is restored here rather than only there.
        api().setAnswerShape("playgame/hold_game", standin::BusinessApi::AnswerShape::Normal);
        api().setHoldInfo(true, 1800);
        PlayWindowTest::TearDown();
    }
    size_t toastCount(const std::string& text) {
        size_t n = 0;
        for (const auto& t : ui->toasts()) n += t.text == text && t.durationMs == 2000 ? 1 : 0;
        return n;
    }
    QString fpsText() { return panel->fpsButton(60)->text(); }
    // Every hold-info query the panel has asked since it was built (at least
    // `atLeast`) has had its answer: a change of what the service reports
    // made after this cannot reach an answer to an earlier query.
    bool holdQueriesAnswered(size_t atLeast) {
        // Both numbers are read anew in each round, so a query sent while waiting raises the bar.
        // `atLeast` is needed because 0 answers to 0 queries would pass at once, before the
        // panel's first request has reached the server.
        return vltest::pumpUntil(
            [&] {
                const size_t asked = holdQueries().size();
                return asked >= atLeast && holdInfoAnswers >= asked;
            },
            10000);
    }
    // The paths of the hold-info queries the panel has asked since it was built.
    std::vector<std::string> holdQueries() const {
        std::vector<std::string> asked;
        const auto requests = apiServer().requests();
        // Starts at requestMark, which skips requests made before this window. The whole path is
        // kept because its last segment is the game id, which HoldStateIsTheSessionManagersGame
        // checks.
        for (size_t i = requestMark; i < requests.size(); ++i) {
            const std::string& path = requests[i].path;
            if (path.find("/playgame/query/hold_game_info/") != std::string::npos) asked.push_back(path);
        }
        return asked;
    }

    std::shared_ptr<GameDisplayWidget> window;
    // A direct child of the window, so it is deleted with it. After the window is replaced the
    // pointer has to be fetched again, as ExitWhileHeld does.
    GameControlPanelWidget* panel = nullptr;
    // Stands still unless a test adds to it, which makes the throttle's limit testable to the
    // millisecond. Only differences matter to the tests here.
    qint64 clockMs = 1700000000000;
    bool signalReady = true;
    size_t requestMark = 0;  // the API requests made before the window
    QObject answersSeen;     // the hold-info answer counter's connection
    size_t holdInfoAnswers = 0;
};

TEST_F(PanelTest, InstalledOncePlacedUnderTheTopEdgeAndHiddenOnFocusOut) {
    EXPECT_FALSE(panel->isVisible());
    // The window already has a panel, so a second install must leave it with one direct child of
    // this type.
    GameControlPanelWidget::install(window.get());
    EXPECT_EQ(window->findChildren<GameControlPanelWidget*>(QString(), Qt::FindDirectChildrenOnly).size(), 1);
    EXPECT_EQ(panel->size(), QSize(1040, 180));

    panel->showPanel();
    ASSERT_TRUE(panel->isVisible());
    // Computed from the window's present geometry at each poll, since the window may still be
    // moving. The panel is 1040 wide and centred: a window at x = 100 with width 1280 puts it at
    // 100 + 240 / 2 = 220, with its top on the window's top.
    auto expected = [&] {
        const QRect g = window->geometry();
        return QPoint(g.x() + (g.width() - 1040) / 2, g.y());
    };
    EXPECT_TRUE(vltest::pumpUntil([&] { return panel->pos() == expected(); }, 10000))
        << panel->pos().x() << "," << panel->pos().y();
    window->move(window->pos() + QPoint(30, 20));
    EXPECT_TRUE(vltest::pumpUntil([&] { return panel->pos() == expected(); }, 10000));

    // Sent straight to the panel, so the handler has run when sendEvent returns and the result
    // does not depend on how the window manager moves the focus.
    QFocusEvent out(QEvent::FocusOut);
    QApplication::sendEvent(panel, &out);
    EXPECT_FALSE(panel->isVisible());

    // Ctrl+Alt+D on the play window shows it again and is consumed.
    QKeyEvent key(QEvent::KeyPress, Qt::Key_D, Qt::ControlModifier | Qt::AltModifier | Qt::ShiftModifier);
    // Shift is held as well, which must not spoil the chord. The return value tells whether the
    // event was handled.
    EXPECT_TRUE(QApplication::sendEvent(window.get(), &key));
    EXPECT_TRUE(panel->isVisible());
    // The chord shows the panel and does not toggle it: a second press leaves it open.
    QApplication::sendEvent(window.get(), &key);
    EXPECT_TRUE(panel->isVisible());
}

// The settings' hotkey, read by the window's input object from the X
// server's key state, opens the panel; a click on the game closes it (both
// reach the panel by name through the meta-object system).
TEST_F(PanelTest, TheConfiguredHotkeyOpensThePanel) {
    namespace kc = vltest::keycode;
    vltest::XTestDriver x;
    ASSERT_TRUE(x.connected());
    AppConfig::instance().setHotkey(3, 80);  // Ctrl+Alt+P, not the Shift+Esc default
    // The window has to be active before the keys go down; the chord is meant for the play window
    // in front.
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    ASSERT_FALSE(panel->isVisible());
    // Modifiers go down before P and come up after it, so both are held for as long as P is down.
    auto press = [&](bool down) {
        const unsigned chord[] = {kc::kControlL, kc::kAltL, kc::kP};
        if (down)
            for (unsigned k : chord) x.key(k, true);
        else
            for (auto it = std::rbegin(chord); it != std::rend(chord); ++it) x.key(*it, false);
        x.sync();
    };
    press(true);
    // The chord stays down until the panel appears. It is the key state that is read, so a chord
    // released sooner could fall between two reads.
    EXPECT_TRUE(vltest::pumpUntil([&] { return panel->isVisible(); }, 10000));
    press(false);
    // However long the chord was held while waiting, it counts as one trigger.
    EXPECT_EQ(log.count("Custom hotkey triggered"), 1u);

    // A click on the game below the panel hides it again.
    const QPoint game = window->mapToGlobal(QPoint(window->width() / 2, window->height() - 60));
    // The point is 60 pixels above the window's bottom edge. The panel covers the top 180, so the
    // click misses it in any window taller than 240.
    x.moveTo(game.x(), game.y());
    x.click(1);
    x.sync();
    EXPECT_TRUE(vltest::pumpUntil([&] { return !panel->isVisible(); }, 10000));
    // Puts the default chord back, because AppConfig is one instance shared by the tests of this
    // program.
    AppConfig::instance().setHotkey(4, 27);
}

TEST_F(PanelTest, VipButtonsAndTheStoredSelection) {
    // Expiry times are in seconds. The hour of margin in the cases keeps a slow run from passing
    // the expiry, and the 10 seconds put the expired case clearly in the past.
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    const struct {
        const char* name;
        int isVip;
        qint64 expire;
        bool enabled;
    } cases[] = {{"not vip", 0, now + 3600, false}, {"expired", 1, now - 10, false}, {"valid", 1, now + 3600, true}};
    VideoSettings vs = AppConfig::instance().getVideoSettings();
    vs.bitrate = 10000000;
    // Not the rate of any button: the panel still has to mark 144 as the selection, and none of
    // the others.
    vs.fps = 143;
    vs.width = 2560;
    vs.height = 1440;
    writeVideoSettings(vs);
    caps::setSessionSoftDecodeOnly(false);  // a hardware decoder plays the stored rate
    for (const auto& c : cases) {
        DataService::instance().vipInfo.is_vip = c.isVip;
        DataService::instance().vipInfo.vip_expire_time = c.expire;
        panel->updateSettingsState();
        EXPECT_EQ(panel->res2kButton()->isEnabled(), c.enabled) << c.name;
        EXPECT_EQ(panel->blurayButton()->isEnabled(), c.enabled) << c.name;
        // The stored selection stays marked even where the button is disabled. VIP state decides
        // what can be clicked, not what is shown as chosen.
        EXPECT_TRUE(panel->blurayButton()->isChecked()) << c.name;
        EXPECT_FALSE(panel->smoothButton()->isChecked()) << c.name;
        EXPECT_TRUE(panel->res2kButton()->isChecked()) << c.name;
        EXPECT_TRUE(panel->fpsButton(144)->isChecked()) << c.name;
        for (int fps : {60, 90, 240, 300}) EXPECT_FALSE(panel->fpsButton(fps)->isChecked()) << c.name << fps;
    }
}

TEST_F(PanelTest, SoftDecodeKeepsRatesAtSixtyAndToastsOnce) {
    // The rest depends on this state, so the test stops here if the session chose a hardware
    // decoder.
    ASSERT_TRUE(caps::isSessionSoftDecodeOnly());  // the CPU decoder
    VideoSettings stored = AppConfig::instance().getVideoSettings();
    stored.fps = 144;
    writeVideoSettings(stored);
    panel->showPanel();
    // The session plays at 60 whatever is stored, and the panel says so.
    EXPECT_TRUE(panel->fpsButton(60)->isChecked());
    EXPECT_FALSE(panel->fpsButton(144)->isChecked());
    for (int fps : {90, 144, 240, 300}) {
        EXPECT_FALSE(panel->fpsButton(fps)->isEnabled()) << fps;
        EXPECT_EQ(panel->fpsButton(fps)->toolTip(), QStringLiteral("没有可用硬件加速，高帧率不可用"));
    }
    EXPECT_TRUE(panel->fpsButton(60)->isEnabled());
    EXPECT_FALSE(panel->yuv444Box()->isEnabled());
    EXPECT_EQ(panel->yuv444Box()->toolTip(), QStringLiteral("CPU 软解模式下不支持真彩444"));

    const std::string tip = "没有可用硬件加速，高帧率不可用";
    // A press on the disabled button: Qt passes it on to the panel.
    QPushButton* fps240 = panel->fpsButton(240);
    const QPoint at = fps240->rect().center();
    QMouseEvent press(QEvent::MouseButtonPress, at, fps240->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QApplication::sendEvent(fps240, &press);
    // Showing the panel with its rates disabled gave no toast; the press gave one. The next
    // refusal is expected to bring the total to two.
    EXPECT_EQ(toastCount(tip), 1u);
    // Calls the handler directly, since a disabled button cannot get there by a click. The handler
    // must refuse the rate itself and not rely on the button's state.
    panel->onFrameRateChanged(90);
    EXPECT_EQ(toastCount(tip), 2u);
    EXPECT_EQ(AppConfig::instance().getVideoSettings().fps, 144) << "a refused rate stores nothing";
    EXPECT_TRUE(panel->fpsButton(60)->isChecked());

    // With a hardware decoder the rates come back.
    caps::setSessionSoftDecodeOnly(false);
    panel->updateSettingsState();
    for (int fps : {90, 144, 240, 300}) {
        EXPECT_TRUE(panel->fpsButton(fps)->isEnabled()) << fps;
        EXPECT_TRUE(panel->fpsButton(fps)->toolTip().isEmpty()) << fps;
    }
    const size_t codec0 = countCommand(kAvCodec);
    panel->fpsButton(144)->click();
    // The setting is already stored when click() returns. The command still has to travel to the
    // peer, hence the wait below.
    EXPECT_EQ(AppConfig::instance().getVideoSettings().fps, 144);
    EXPECT_TRUE(panel->fpsButton(144)->isChecked());
    EXPECT_TRUE(waitCommand(kAvCodec, codec0 + 1, 10000));
    EXPECT_NE(lastMessage(kAvCodec).find("video_fps: 144"), std::string::npos) << lastMessage(kAvCodec);
}

TEST_F(PanelTest, ResolutionAndBitrateGoToConfigAndHost) {
    // Filled in before the panel is shown, because the 2K and highest bitrate buttons are enabled
    // only for a valid VIP, and click() on a disabled button does nothing.
    DataService::instance().vipInfo.is_vip = 1;
    DataService::instance().vipInfo.vip_expire_time = QDateTime::currentSecsSinceEpoch() + 3600;
    panel->showPanel();
    const size_t codec0 = countCommand(kAvCodec);
    panel->res2kButton()->click();
    VideoSettings vs = AppConfig::instance().getVideoSettings();
    EXPECT_EQ(vs.width, 2560);
    EXPECT_EQ(vs.height, 1440);
    EXPECT_TRUE(panel->res2kButton()->isChecked());
    EXPECT_FALSE(panel->res1080Button()->isChecked());
    ASSERT_TRUE(waitCommand(kAvCodec, codec0 + 1, 10000));
    std::string msg = lastMessage(kAvCodec);
    // One message carries the whole video setting, not just the change: the click set the size,
    // while the rate and bitrate are the values already in force.
    for (const char* field : {"video_width: 2560", "video_height: 1440", "video_fps: 60", "video_bitrate: 5000000"})
        EXPECT_NE(msg.find(field), std::string::npos) << field << " in " << msg;

    panel->blurayButton()->click();
    EXPECT_EQ(AppConfig::instance().getVideoSettings().bitrate, 10000000);
    EXPECT_TRUE(panel->blurayButton()->isChecked());
    EXPECT_FALSE(panel->smoothButton()->isChecked());
    // Waits for the second message, so that lastMessage() does not return the one from the
    // resolution click.
    ASSERT_TRUE(waitCommand(kAvCodec, codec0 + 2, 10000));
    msg = lastMessage(kAvCodec);
    EXPECT_NE(msg.find("video_bitrate: 10000000"), std::string::npos) << msg;
    EXPECT_EQ(msg.find("video_encode_type: 5"), std::string::npos) << "type 0 while soft-decoded: " << msg;
}

TEST_F(PanelTest, TrueColourRefusedThrottledAndTurnedOff) {
    VideoSettings vs = AppConfig::instance().getVideoSettings();
    vs.yuv444 = true;
    // Starts at 0 so that the check for 1 below proves that turning true colour off also writes
    // the codec.
    vs.videoCodec = 0;
    writeVideoSettings(vs);
    caps::setSessionSoftDecodeOnly(false);
    panel->updateSettingsState();
    ASSERT_TRUE(panel->yuv444Box()->isChecked());
    const size_t codec0 = countCommand(kAvCodec);

    panel->yuv444Box()->click();  // off
    vs = AppConfig::instance().getVideoSettings();
    EXPECT_FALSE(vs.yuv444);
    EXPECT_EQ(vs.videoCodec, 1);
    ASSERT_TRUE(waitCommand(kAvCodec, codec0 + 1, 10000));
    EXPECT_EQ(lastMessage(kAvCodec).find("video_encode_type: 5"), std::string::npos) << lastMessage(kAvCodec);

    // The period is counted from the accepted click above: at 999 ms the next one is still
    // refused.
    clockMs += 999;
    panel->yuv444Box()->click();  // on, within the second
    EXPECT_EQ(toastCount("操作太频繁，请稍后再试"), 1u);
    // click() has toggled the box before the panel refuses, so the panel has to set it back
    // itself. The same goes for the refusal below.
    EXPECT_FALSE(panel->yuv444Box()->isChecked());

    // Now 1000 ms after the accepted click, which is enough. The refused click did not restart the
    // period, or only 1 ms would have passed and the throttle toast would come again.
    clockMs += 1;
    panel->yuv444Box()->click();  // on: no 4:4:4 decoder here
    EXPECT_EQ(toastCount("当前系统不支持"), 1u);
    EXPECT_FALSE(panel->yuv444Box()->isChecked());
    EXPECT_FALSE(AppConfig::instance().getVideoSettings().yuv444);
    // Leaves time for a command sent by mistake to arrive; without it the unchanged count would
    // prove little.
    vltest::pumpFor(100);
    EXPECT_EQ(countCommand(kAvCodec), codec0 + 1);
    EXPECT_TRUE(log.contains("[VIDEO_DEC][UI] skip true-color: unsupported soft_only=0"));
}

TEST_F(PanelTest, MuteWritesTheRenderersVolumeAndTheSetting) {
    vlplayer::SdlAudioRender* audio = window->rtcClient()->getAudioRenderer();
    ASSERT_NE(audio, nullptr);
    panel->showPanel();
    // The steps depend on their order: the session starts unmuted, and each click flips the state
    // the one before left.
    const struct {
        bool muted;
        int volume;
        const char* text;
    } steps[] = {{true, 0, "静音"}, {false, 128, "声音"}};
    // The mute state is kept in several places, the renderer, the window, the stored setting and
    // the button's text, and they must agree after every click.
    for (const auto& s : steps) {
        panel->muteButton()->click();
        EXPECT_EQ(audio->isMuted(), s.muted);
        EXPECT_EQ(audio->volume(), s.volume);
        EXPECT_EQ(window->m_muted, s.muted);
        EXPECT_EQ(AppConfig::instance().getVideoSettings().muted, s.muted);
        EXPECT_EQ(panel->muteButton()->text(), QString::fromUtf8(s.text));
    }
}

TEST_F(PanelTest, RestartAsksTheHostThenAKeyFrame) {
    // With signalling ready, a restart and then a key frame request go out; without it, only the
    // key frame request.
    for (bool ready : {true, false}) {
        signalReady = ready;
        const size_t restarts = countCommand(kRestart);
        const size_t keys = countCommand(kForceI);
        panel->restartButton()->click();
        // The key frame request is the later of the two, so once it has arrived the restart count
        // can be read without a wait of its own.
        ASSERT_TRUE(waitCommand(kForceI, keys + 1, 10000)) << ready;
        EXPECT_EQ(countCommand(kRestart), restarts + (ready ? 1 : 0)) << ready;
        if (!ready) continue;
        const auto ids = hostCommands();
        // Keeps the last position of each id. Earlier key frame requests are in the list as well,
        // and the first one would say nothing about this click.
        size_t restartAt = 0, keyAt = 0;
        for (size_t i = 0; i < ids.size(); ++i) {
            if (ids[i] == kRestart) restartAt = i;
            if (ids[i] == kForceI) keyAt = i;
        }
        EXPECT_LT(restartAt, keyAt);
    }
}

TEST_F(PanelTest, SaveLinesUseTheWholeIdAndManualSave) {
    // Set before the save button asks for the list. The first id, 3000000000, is above the signed
    // 32-bit maximum of 2147483647, and its key has a prefix that the list must drop:
    // "game_save_boss" is shown as "boss", while "auto" stays as it is.
    apiServer().reply("GET", "/api/playgame/get_archive_list/31",
                      standin::Reply::json(R"({"errcode":0,"errmsg":"","archive_list":[)"
                                           R"({"archive_key":"game_save_boss","id":3000000000,"archive_time":0},)"
                                           R"({"archive_key":"auto","id":5,"archive_time":1700001234}]})"));
    panel->showPanel();
    panel->saveButton()->click();
    SaveListWidget* list = panel->saveList();
    ASSERT_TRUE(vltest::pumpUntil([&] { return list->isVisible(); }, 10000));
    ASSERT_EQ(list->listWidget()->count(), 2);
    const QString first = list->listWidget()->item(0)->text();
    // The first entry has archive time 0, so just the id and the name around the time are checked.
    EXPECT_TRUE(first.startsWith("ID:3000000000  |  ")) << first.toStdString();
    EXPECT_TRUE(first.endsWith("  |  boss")) << first.toStdString();
    EXPECT_EQ(list->listWidget()->item(1)->text(),
              QStringLiteral("ID:5  |  %1  |  auto")
                  .arg(QDateTime::fromSecsSinceEpoch(1700001234).toString("yyyy-MM-dd hh:mm:ss")));

    // Set before the click, so that a confirmation question is answered with yes without waiting
    // for a user.
    ui->confirmAnswer = true;
    list->listWidget()->setCurrentRow(0);
    const size_t chosen = countCommand(kChooseArchive);
    list->useButton()->click();
    ASSERT_TRUE(waitCommand(kChooseArchive, chosen + 1, 10000));
    // The quotes belong to the match: the id must go out whole and as a string. Squeezed into a
    // signed 32-bit number it would read -1294967296.
    EXPECT_NE(lastMessage(kChooseArchive).find("\"3000000000\""), std::string::npos) << lastMessage(kChooseArchive);
    EXPECT_FALSE(list->isVisible());

    const size_t manual = countCommand(kManualSave);
    // Clicked while the list is hidden; click() needs an enabled button, not a visible one.
    list->manualSaveButton()->click();
    EXPECT_TRUE(waitCommand(kManualSave, manual + 1, 10000));
}

TEST_F(PanelTest, AudioDeviceChoiceStoresTheBareName) {
    // The tick and the bracketed index are cut off, while a bracketed part of the name itself
    // stays. The last line has no index and must store nothing, so the expected value is still the
    // one from the case before it.
    const struct {
        const char* line;
        const char* stored;
    } cases[] = {{"✓ [2] Null Output (sink 2)", "Null Output (sink 2)"}, {"[0] Speakers", "Speakers"},
                 {"no index here", "Speakers"}};
    for (const auto& c : cases) {
        panel->onAudioDeviceSelected(QString::fromUtf8(c.line));
        EXPECT_EQ(AppConfig::instance().getAudioDevice(), c.stored) << c.line;
    }
    EXPECT_TRUE(log.contains("Invalid device name format: no index here"));
    // The name is stored even though the device could not be set.
    EXPECT_TRUE(log.contains("Failed to set audio device (saved to config): Null Output (sink 2)"));
}

TEST_F(PanelTest, HoldThenCancelFollowTheAnswers) {
    // 7200 seconds are the 2 hours 0 minutes that the dialog shows as the total.
    DataService::instance().gameTime.pay_sec = 7200;
    panel->showPanel();
    panel->holdButton()->click();
    HoldGameDialog* dialog = panel->holdDialog();
    ASSERT_TRUE(dialog->isVisible());
    // The hold starts now: from here the service reports it. The panel's
    // queries so far (built, shown) were about the time before.
    ASSERT_TRUE(holdQueriesAnswered(2));
    api().setHoldInfo(true, 5400);
    EXPECT_EQ(dialog->totalLabel()->text(), QStringLiteral("可以挂机付费总时长为：2小时0分钟"));
    // Half of 7200 seconds, hence the 3600 expected in the request. The service reports 5400, so
    // the button's 1 hour 30 minutes can only come from its info answer and not from the length
    // chosen here.
    dialog->slider()->setValue(50);
    const size_t holds = apiServer().requests("POST", "/api/playgame/hold_game").size();
    dialog->confirmButton()->click();
    ASSERT_TRUE(vltest::pumpUntil(
        [&] { return panel->holdButton()->text() == QStringLiteral("挂机中(1小时30分钟)"); }, 10000))
        << panel->holdButton()->text().toStdString();
    const auto sent = apiServer().requests("POST", "/api/playgame/hold_game");
    // Exactly one request for the confirmation, so `back()` is the one this click sent.
    ASSERT_EQ(sent.size(), holds + 1);
    EXPECT_NE(sent.back().body.find("\"enable\":1"), std::string::npos) << sent.back().body;
    EXPECT_NE(sent.back().body.find("\"hold_second\":3600"), std::string::npos) << sent.back().body;
    EXPECT_NE(sent.back().body.find("room-7"), std::string::npos) << sent.back().body;
    EXPECT_NE(sent.back().body.find("\"game_id\":31"), std::string::npos) << sent.back().body;
    EXPECT_TRUE(DataService::instance().isGameHolding(31));

    // Holding: the button asks, then cancels.
    api().setHoldInfo(false, 0);
    // The service already reports "not held", so an info query sent after the cancel agrees with
    // it. The confirmation is set to be accepted before the button asks.
    ui->confirmAnswer = true;
    panel->holdButton()->click();
    EXPECT_EQ(ui->lines().back(), "confirm|取消挂机|确定要取消挂机吗？|确定|取消");
    // The flag and the button's text are waited for separately, as they need not change in the
    // same step.
    ASSERT_TRUE(vltest::pumpUntil([&] { return !DataService::instance().isGameHolding(31); }, 10000));
    EXPECT_TRUE(vltest::pumpUntil([&] { return panel->holdButton()->text() == QStringLiteral("挂机"); }, 10000));
    EXPECT_EQ(panel->isHolding(), 0);
    const auto cancel = apiServer().requests("POST", "/api/playgame/hold_game").back().body;
    EXPECT_NE(cancel.find("\"game_id\":31"), std::string::npos) << cancel;
}

// Hold info answers can come back in either order (two queries on two
// worker threads): an answer to a query older than the last one the panel
// asked says what was true before, and would undo a hold just started.
TEST_F(PanelTest, AHoldInfoAnswerOlderThanTheLastQueryIsDropped) {
    // The service's own answers, whenever they come, say "not held" too.
    api().setHoldInfo(false, 0);
    panel->showPanel();  // asks the service
    ASSERT_EQ(panel->holdButton()->text(), QStringLiteral("挂机"));
    // The same answer is delivered twice with nothing but the query number changed, so the number
    // alone decides whether it is taken.
    RESULT_PLAYGAME_HOLD_GAME_INFO held;
    held.is_hold = 1;
    held.remaining = 5400;
    held.request = 0;  // older than any query asked
    panel->onQueryHoldGameInfoFinished(held);
    EXPECT_EQ(panel->holdButton()->text(), QStringLiteral("挂机")) << "an older answer was taken";
    EXPECT_TRUE(log.contains("dropped: query "));
    held.request = UINT64_MAX;  // as new as can be
    panel->onQueryHoldGameInfoFinished(held);
    EXPECT_EQ(panel->holdButton()->text(), QStringLiteral("挂机中(1小时30分钟)"));
}

// The panel opens on the hold of the manager's game: held (31) while the
// data store's game (17) is not, it says so at once and asks the service
// about 31, as it did when it was built; never about 17.
TEST_F(PanelTest, HoldStateIsTheSessionManagersGame) {
    // Set directly in the data store, so the panel can show the hold before any answer from the
    // service arrives.
    DataService::instance().setGameHoldFlag(31, true);
    api().setHoldInfo(true, 5400);
    panel->showPanel();
    EXPECT_EQ(panel->isHolding(), 1) << "the panel read the hold of another game";
    // Only the start is compared, because the remaining time is not known until the service
    // answers; the full text is waited for below.
    EXPECT_TRUE(panel->holdButton()->text().startsWith(QStringLiteral("挂机中")))
        << panel->holdButton()->text().toStdString();
    std::vector<std::string> asked;
    // Two queries are expected, one from building the panel and one from showing it. `asked` keeps
    // the list of the last poll for the check that follows.
    ASSERT_TRUE(vltest::pumpUntil(
        [&] {
            asked = holdQueries();
            return asked.size() >= 2;
        },
        10000))
        << "the panel asked about " << asked.size() << " hold(s)";
    for (const std::string& path : asked)
        EXPECT_EQ(path.substr(path.rfind('/') + 1), "31") << path;
    EXPECT_TRUE(vltest::pumpUntil(
        [&] { return panel->holdButton()->text() == QStringLiteral("挂机中(1小时30分钟)"); }, 10000))
        << panel->holdButton()->text().toStdString();
    EXPECT_FALSE(DataService::instance().isGameHolding(17));
}

TEST_F(PanelTest, AHoldAnswerShowsHoldingBeforeTheInfoArrives) {
    // A stalled info answer: the hold answer alone sets "挂机中".
    api().setAnswerShape("playgame/query/hold_game_info", standin::BusinessApi::AnswerShape::Http500Html);
    panel->showPanel();
    // Goes past the dialog and straight to what a confirmed hold of 600 seconds does.
    panel->onHoldGameConfirmed(600);
    // The text has no time in brackets, since the remaining time comes with the info answer.
    EXPECT_TRUE(vltest::pumpUntil([&] { return panel->holdButton()->text() == QStringLiteral("挂机中"); }, 10000));
    EXPECT_EQ(panel->isHolding(), 1);
    // Restored here because TearDown resets the shape of the hold request only, not of this query.
    api().setAnswerShape("playgame/query/hold_game_info", standin::BusinessApi::AnswerShape::Normal);
}

TEST_F(PanelTest, ExitWhileHeld) {
    using Shape = standin::BusinessApi::AnswerShape;
    // `answer` is what the exit dialog returns: 1 exits and ends the hold, 2 exits and keeps it, 0
    // stays. `request` says whether a cancel must be posted, `closes` whether the window must
    // report its closing. The order matters little, as each case sets up its own state.
    const struct {
        const char* name;
        int answer;
        Shape shape;
        bool request;
        bool closes;
    } cases[] = {
        {"exit and end the hold", 1, Shape::Normal, true, true},
        {"exit, the cancel refused", 1, Shape::ErrcodeWithMessage, true, false},
        {"exit, the cancel failed with 500", 1, Shape::Http500Html, true, false},
        {"keep holding", 2, Shape::Normal, false, true},
        {"dialog closed", 0, Shape::Normal, false, false},
    };
    for (const auto& c : cases) {
        // A case that closed the window has released it, so the next one needs a new window and,
        // with it, a new panel pointer.
        if (!window) {
            window = createdWindow();
            panel = GameControlPanelWidget::of(window.get());
        }
        CountingLister closed;
        window->setGamePlayerWndLister(&closed);
        // Set anew for each case, because a successful cancel in the one before has cleared it.
        DataService::instance().setGameHoldFlag(31, true);
        api().setAnswerShape("playgame/hold_game", c.shape);
        ui->holdAnswer = c.answer;
        const size_t holds = apiServer().requests("POST", "/api/playgame/hold_game").size();
        // The log and the request list grow over all cases, so each case compares with its own
        // starting count.
        const size_t failures = log.count("hold cancel failed, the play window stays open");
        panel->showPanel();
        panel->exitButton()->click();
        if (c.request) {
            // No events have been pumped since the click, so the answer cannot have been handled
            // yet: the window must wait for it.
            EXPECT_EQ(closed.closed.load(), 0) << c.name << ": open until the answer";
            ASSERT_TRUE(vltest::pumpUntil(
                [&] { return apiServer().requests("POST", "/api/playgame/hold_game").size() == holds + 1; }, 10000))
                << c.name;
            const auto body = apiServer().requests("POST", "/api/playgame/hold_game").back().body;
            EXPECT_NE(body.find("\"enable\":0"), std::string::npos) << body;
            if (c.closes) {
                ASSERT_TRUE(vltest::pumpUntil([&] { return closed.closed.load() == 1; }, 10000)) << c.name;
                EXPECT_FALSE(DataService::instance().isGameHolding(31)) << c.name;
            } else {
                ASSERT_TRUE(vltest::pumpUntil(
                    [&] { return log.count("hold cancel failed, the play window stays open") == failures + 1; },
                    10000))
                    << c.name;
                // A later successful hold answer must not close it either.
                api().setAnswerShape("playgame/hold_game", Shape::Normal);
                // Created before the cancel is sent, so it cannot miss the answer.
                QSignalSpy answered(RequestData::instance(), &RequestData::sigPostPlaygameHoldGameFinished);
                panel->onCancelHoldGame();
                ASSERT_TRUE(vltest::pumpUntil([&] { return !DataService::instance().isGameHolding(31); }, 10000))
                    << c.name;
                // Its answer arrives here, not during the next case's exit,
                // whose one-shot close it would otherwise trigger.
                ASSERT_TRUE(vltest::pumpUntil([&] { return answered.count() > 0; }, 10000)) << c.name;
                // Gives a wrongly kept close the time to happen before the count is checked.
                vltest::pumpFor(100);
                EXPECT_EQ(closed.closed.load(), 0) << c.name;
            }
        } else {
            // Nothing is sent in these cases, so there is no answer to wait for; the pause lets a
            // stray request or close show itself.
            vltest::pumpFor(100);
            EXPECT_EQ(closed.closed.load(), c.closes ? 1 : 0) << c.name;
            EXPECT_EQ(apiServer().requests("POST", "/api/playgame/hold_game").size(), holds) << c.name;
        }
        // Read before the reset below, while the panel still exists.
        EXPECT_EQ(panel->isVisible(), !c.closes) << c.name;
        // `closed` ends with this round of the loop, so the window must let go of it first.
        window->setGamePlayerWndLister(nullptr);
        if (c.closes) window.reset();
    }
}

TEST_F(PanelTest, FullScreenButtonSwitchesTheWindowBothWays) {
    panel->showPanel();
    EXPECT_EQ(panel->fullScreenButton()->text(), QStringLiteral("全屏"));
    panel->fullScreenButton()->click();
    // The switch may finish after click() returns, so the style is waited for before the button is
    // read.
    ASSERT_TRUE(vltest::pumpUntil([&] { return window->isFullScreenStyle(); }, 10000));
    EXPECT_EQ(panel->fullScreenButton()->text(), QStringLiteral("窗口化"));
    EXPECT_EQ(panel->fullScreenButton()->property("normalIcon").toString(), ":/images/icons/to_window.png");
    // The panel must stay above a full-screen game. The flag is dropped again once the window is
    // back to normal.
    EXPECT_TRUE(panel->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    panel->fullScreenButton()->click();
    ASSERT_TRUE(vltest::pumpUntil([&] { return !window->isFullScreenStyle(); }, 10000));
    EXPECT_EQ(panel->fullScreenButton()->text(), QStringLiteral("全屏"));
    EXPECT_FALSE(panel->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
}

TEST_F(PanelTest, RechargeOpensTheShopAndTheMainWindow) {
    panel->showPanel();
    panel->rechargeButton()->click();
    EXPECT_EQ(ui->count("openShopPage"), 1u);
    // Fatal on null, because the lines below use the pointer.
    ASSERT_NE(MainWidget::existing(), nullptr);
    EXPECT_TRUE(MainWidget::existing()->isVisible());
    EXPECT_FALSE(panel->isVisible());
    // The fixture does not own the main window, so the test deletes it and leaves none for the
    // next one.
    delete MainWidget::existing();
}

TEST_F(PanelTest, RemainingTimeFromTheGameTimeAnswer) {
    // 7260 seconds are 2 * 3600 + 60, so 2 hours 1 minute. With the all-day flag set, the 3600
    // all-day seconds are shown and the total of 99999 is ignored. A negative total is shown as
    // zero.
    const struct {
        bool allDayOnly;
        int64_t allDay;
        int64_t total;
        const char* text;
    } cases[] = {{false, 0, 7260, "剩余 2小时1分钟"}, {true, 3600, 99999, "剩余 1小时0分钟"}, {false, 0, -5, "剩余 0小时0分钟"}};
    for (const auto& c : cases) {
        RESULT_USER_INFO_GAME_TIME t;
        t.is_all_day_only = c.allDayOnly;
        t.all_day_sec = c.allDay;
        t.total_time_sec = c.total;
        // Emitted by hand in place of a service answer. The label is read right after it, so the
        // panel has to update within the emit.
        emit RequestData::instance()->sigGetUserInfoGameTimeFinished(t);
        EXPECT_EQ(panel->timeLabel()->text(), QString::fromUtf8(c.text));
    }
}

}  // namespace
}  // namespace playtest

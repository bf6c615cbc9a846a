// The game detail page inside the main window, built by main's own start-up
// function after it has installed the UI service: where "back" leads, the
// screenshot strip, the resize rules, and the start gate (sign-in, the
// simulated install, the signalling link, the cloud-save state) against the
// stand-in API and a stand-in signalling proxy with a real signalling service
// and game session manager behind the page.
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTextEdit>
#include <QTimer>
#include <QToolButton>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "catalogue/gamedetailwidget.h"
#include "catalogue/webimagewidget.h"
#include "catalogue_fixture.h"
#include "detail_start_link.h"
#include "cloudgame_client.pb.h"
#include "form/gameareawidget.h"
#include "form/gamequeuewidget.h"
#include "form/mainwidget.h"
#include "form/topwidget.h"
#include "http_biz/HttpBiz.h"
#include "http_biz/RequestData.h"
#include "main/app_startup.h"
#include "player/game_play_manager.h"
#include "service/data-service.h"
#include "service/event_service.h"
#include "service/events.h"
#include "service/ref_count.h"
#include "service/signal-service.h"
#include "service/user-service.h"
#include "standin/signal_peer.h"
#include "support/fixed_biz_services.h"
#include "support/log_capture.h"

namespace vltest {
namespace {

namespace pb = com::velarodn::proto;
using namespace std::chrono_literals;

constexpr int64_t kUid = 30003;
constexpr int kSevenShots = 201;
constexpr int kNoShots = 202;
constexpr int kOther = 203;

// The recording service with a real queue dialog, whose cancel the page
// listens to.
class QueueUIService : public RecordingUIService {
public:
    QueueUIService() { queue->initView(); }
    GameQueueWidget* getQueueWidget() override { return queue.get(); }
    std::unique_ptr<GameQueueWidget> queue = std::make_unique<GameQueueWidget>();
};

class DetailTest : public CatalogueTest {
protected:
    void SetUp() override {
        CatalogueTest::SetUp();
        m_ui = std::make_shared<QueueUIService>();
        detailTimings() = DetailTimings{};
        // Installs and refreshes run as fast as the tests drive them.
        detailTimings().installTickMs = 10;
        detailTimings().saveRefreshMs = 20;
        catalogueApi().setScreenshots(kSevenShots, 7);
        catalogueApi().setScreenshots(kNoShots, 0);
        businessApi().setSaveStates({{false, true}});
        businessApi().clearInstallRequests();
        DataService::instance().myGameIds = RESULT_GAMES_MY_GAME_IDS();
        // The page as the program builds it: inside the main window, which
        // main's own start-up function shows with this UI service.
        QSignalSpy home(RequestData::instance(), &RequestData::sigGetHomeListFinished);
        QSignalSpy configs(RequestData::instance(), &RequestData::sigGetConfigFinished);
        m_main = app_startup::showMainWindow(m_ui);
        m_area = m_main->gameArea();
        // The catalogue 1470 x 1000, as on a desktop larger than the
        // offscreen screen: the strip and resize cases count on that size.
        m_main->setFixedSize(1470, 1000 + m_main->topWidget()->height());
        // The main window's first requests are answered before a test starts.
        ASSERT_TRUE(settleUntil([&] { return home.count() > 0 && configs.count() > 0; }, kWaitMs));
        settle(50);
    }

    void TearDown() override {
        app_startup::closeMainWindow();
        m_area = nullptr;
        m_link.stop();
        DataService::instance().myGameIds = RESULT_GAMES_MY_GAME_IDS();
        DataService::instance().currentGameId = 0;
        UserService::instance().set_current_uid(0);
        HttpBiz::instance().clearToken();
        detailTimings() = DetailTimings{};
        CatalogueTest::TearDown();
    }

    GameDetailWidget* page() const { return m_area->detailPage(); }

    void signIn() { signInAs(kUid); }

    // Opens a game from a tile and waits for its detail and the save answer
    // that the detail asks for.
    void open(int gameId) {
        const size_t logins = m_ui->count("showLoginDlg");
        QSignalSpy saveAnswers(RequestData::instance(), &RequestData::sigQueryGameSaveInfoFinished);
        m_area->on_game_item_clicked(gameId);
        ASSERT_TRUE(settleUntil([&] { return page()->isVisible() && page()->detail().data.id == gameId; }, kWaitMs));
        if (UserService::instance().current_uid() > 0) {
            ASSERT_TRUE(settleUntil([&] { return saveAnswers.count() > 0; }, kWaitMs));
        } else {
            // Signed out, the save query comes back 401, which opens the login window.
            ASSERT_TRUE(settleUntil([&] { return m_ui->count("showLoginDlg") > logins; }, kWaitMs));
        }
        settle(20);
    }

    size_t saveQueries() const {
        size_t n = 0;
        for (const auto& r : apiServer().requests()) n += r.path.rfind("/api/playgame/query_game_save/", 0) == 0;
        return n;
    }

    // Save queries the client has queued (logged on the UI thread as it sends).
    size_t saveQueriesSent() const {
        size_t n = 0;
        for (const auto& l : m_log.linesContaining("Enqueuing request to thread pool - URL: "))
            n += l.find("/api/playgame/query_game_save/") != std::string::npos;
        return n;
    }

    // A signalling service on the stand-in proxy (logged in or not) and a
    // game session manager on it, both used by the page.
    void link(bool loggedIn) {
        ASSERT_NO_FATAL_FAILURE(m_link.start(kUid, loggedIn));
        m_manager->setUIService(m_ui);
    }

    size_t sentToPeer(uint32_t innerId) const { return m_link.sentToPeer(innerId); }

    void markInstalled(int gameId) { DataService::instance().myGameIds.game_ids.push_back(gameId); }

    // The install's own timer (the page's only other timer is the save refresh).
    QTimer* installTimer() const {
        for (QTimer* t : page()->findChildren<QTimer*>()) {
            if (t != page()->saveInfoTimer() && t->isActive()) return t;
        }
        return nullptr;
    }

    std::shared_ptr<QueueUIService> m_ui;
    MainWidget* m_main = nullptr;
    GameAreaWidget* m_area = nullptr;
    LogCapture m_log;
    DetailStartLink m_link;
    standin::SignalPeer& m_proxy = m_link.proxy;
    std::unique_ptr<SignalService>& m_signal = m_link.signal;
    std::unique_ptr<GamePlayManager>& m_manager = m_link.manager;
};

QString shot(int gameId, int index) {
    return QString::fromStdString(images().url(standin::CatalogueApi::screenshotPath(gameId, index)));
}

std::vector<QString> thumbUrls(GameDetailWidget* page) {
    std::vector<QString> out;
    for (WebImageWidget* t : page->thumbnails()) out.push_back(t->url());
    return out;
}

TEST(DetailTimingsTest, ProductionPeriods) {
    const DetailTimings t;
    EXPECT_EQ(t.installTickMs, 1300);
    EXPECT_EQ(t.saveRefreshMs, 1000);
}

TEST_F(DetailTest, BackReturnsToTheListPageTheDetailCameFrom) {
    struct Row {
        const char* name;
        std::function<void(GameAreaWidget*)> before;
        int expected;
    };
    const std::vector<Row> rows = {
        {"right after start", [](GameAreaWidget*) {}, 0},
        {"library", [](GameAreaWidget* a) { a->on_btn_gamelibrary_clicked(); }, 3},
        {"search", [](GameAreaWidget* a) { a->on_search_return_pressed("星际"); }, 2},
        {"home", [](GameAreaWidget* a) { a->on_btn_recommand_clicked(); }, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        row.before(m_area);
        open(101);
        EXPECT_EQ(m_area->pages()->currentIndex(), 1);
        EXPECT_EQ(m_area->lastPage(), row.expected);
        page()->backButton()->click();
        EXPECT_EQ(m_area->pages()->currentIndex(), row.expected);
    }
}

TEST_F(DetailTest, StripPagesByFiveAndPrefetchesTheNextScreenshot) {
    open(kSevenShots);
    const QString none;
    EXPECT_EQ(thumbUrls(page()), (std::vector<QString>{shot(kSevenShots, 0), shot(kSevenShots, 1),
                                                        shot(kSevenShots, 2), shot(kSevenShots, 3),
                                                        shot(kSevenShots, 4)}));
    EXPECT_EQ(page()->bigPicture()->url(), shot(kSevenShots, 0));
    EXPECT_EQ(page()->bigPicture()->preloadedUrl(), shot(kSevenShots, 1));

    page()->rightArrow()->click();
    EXPECT_EQ(page()->previewStart(), 5);
    EXPECT_EQ(thumbUrls(page()), (std::vector<QString>{shot(kSevenShots, 5), shot(kSevenShots, 6), none, none, none}));
    EXPECT_EQ(page()->bigPicture()->url(), shot(kSevenShots, 5));
    EXPECT_EQ(page()->bigPicture()->preloadedUrl(), shot(kSevenShots, 1));

    page()->rightArrow()->click();  // 10 is not below 7
    EXPECT_EQ(page()->previewStart(), 5);
    EXPECT_EQ(thumbUrls(page()).front(), shot(kSevenShots, 5));

    // The last screenshot of the list has nothing after it to prefetch.
    page()->thumbnails()[1]->click();
    EXPECT_EQ(page()->bigPicture()->url(), shot(kSevenShots, 6));
    EXPECT_EQ(page()->bigPicture()->preloadedUrl(), shot(kSevenShots, 1));
    // A placeholder is not a screenshot.
    page()->thumbnails()[2]->click();
    EXPECT_EQ(page()->bigPicture()->url(), shot(kSevenShots, 6));

    page()->leftArrow()->click();
    EXPECT_EQ(page()->previewStart(), 0);
    EXPECT_EQ(thumbUrls(page()).front(), shot(kSevenShots, 0));
    page()->thumbnails()[3]->click();
    EXPECT_EQ(page()->bigPicture()->url(), shot(kSevenShots, 3));
    EXPECT_EQ(page()->bigPicture()->preloadedUrl(), shot(kSevenShots, 4));
    page()->leftArrow()->click();
    EXPECT_EQ(page()->previewStart(), 0);
}

TEST_F(DetailTest, WithoutScreenshotsTheMainPictureAndPlaceholdersShow) {
    open(kSevenShots);
    open(kNoShots);
    EXPECT_EQ(page()->bigPicture()->url(), QString::fromStdString(images().gameUrl(kNoShots)));
    EXPECT_EQ(thumbUrls(page()), std::vector<QString>(5, QString()));
    for (QWidget* t : page()->thumbnails()) EXPECT_EQ(t->size(), QSize(162, 92));
    page()->rightArrow()->click();
    page()->leftArrow()->click();
    EXPECT_EQ(page()->previewStart(), 0);
    EXPECT_EQ(page()->bigPicture()->url(), QString::fromStdString(images().gameUrl(kNoShots)));
    // The answer's texts reach their widgets.
    EXPECT_EQ(page()->nameLabel()->text().toStdString(), standin::CatalogueApi::gameName(kNoShots));
    EXPECT_EQ(page()->summaryText()->toPlainText().toStdString(),
              standin::CatalogueApi::gameName(kNoShots) + "：一段冒险。");
    EXPECT_EQ(page()->tagsRow()->findChildren<QLabel*>().size(), 3);
}

// The source notice wraps to two lines: its label shows both, and stays
// above the configuration frame.
TEST_F(DetailTest, TheSourceNoticeShowsWholeAboveTheConfiguration) {
    open(kNoShots);
    auto* notice = page()->findChild<QLabel*>("lbl_source_notice");
    ASSERT_NE(notice, nullptr);
    EXPECT_LE(notice->heightForWidth(notice->width()), notice->height());
    EXPECT_TRUE(notice->parentWidget()->rect().contains(notice->geometry()));
    QLabel* configTitle = nullptr;
    for (QLabel* label : page()->findChildren<QLabel*>())
        if (label->text() == QStringLiteral("游戏配置")) configTitle = label;
    ASSERT_NE(configTitle, nullptr);
    EXPECT_LE(notice->mapTo(page(), QPoint(0, notice->height())).y(), configTitle->mapTo(page(), QPoint(0, 0)).y());
}

TEST_F(DetailTest, ResizeKeepsTheDesignSizeAndRecountsTheStrip) {
    open(kSevenShots);
    struct Row {
        QSize window;
        QSize content;
        int leftWidth;
        QSize big;
        int perPage;
        int stripWidth;
        bool scrolls;
        int viewHeight;  // the scroll area's: the page less the start row's strip where it scrolls
    };
    // Below the design size the content keeps the design height, and across
    // the width left by the vertical bar (12 px): the left frame gives up
    // width so the right column stays in view, down to a 300 px left frame.
    const std::vector<Row> rows = {
        {{1422, 944}, {1422, 944}, 980, {922, 516}, 5, 842, false, 944},
        {{1000, 700}, {988, 944}, 546, {488, 382}, 2, 469, false, 636},
        // The catalogue's page on 1366 x 768.
        {{1366, 688}, {1354, 944}, 912, {854, 376}, 4, 783, false, 624},
        {{700, 500}, {742, 944}, 300, {242, 273}, 1, 257, true, 436},
        {{1920, 1080}, {1920, 1080}, 1323, {1244, 590}, 7, 1136, false, 1080},
        // Back at five per page the strip takes its designed width again.
        {{1430, 950}, {1430, 950}, 985, {927, 519}, 5, 842, false, 950},
    };
    GameDetailWidget& p = *page();
    p.setParent(nullptr);
    p.show();
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.window.width()) + "x" + std::to_string(row.window.height()));
        p.resize(row.window);
        settle(20);
        EXPECT_EQ(p.contentSize(), row.content);
        EXPECT_EQ(p.innerStack()->size(), row.content);
        EXPECT_EQ(p.leftFrame()->width(), row.leftWidth);
        EXPECT_EQ(p.bigPicture()->size(), row.big);
        EXPECT_EQ(p.perPage(), row.perPage);
        EXPECT_EQ(p.stripWidth(), row.stripWidth);
        EXPECT_EQ(p.thumbnails().size(), row.perPage);
        // The strip right under the picture, at the design's distance
        // (the picture ends at 560, the thumbnails start at 631).
        const QWidget* thumb = p.thumbnails().front();
        EXPECT_EQ(thumb->mapTo(&p, QPoint(0, 0)).y() - p.bigPicture()->mapTo(&p, QPoint(0, row.big.height())).y(),
                  631 - 560);
        EXPECT_EQ(p.scrollArea()->geometry(), QRect(0, 0, row.window.width(), row.viewHeight));
        EXPECT_EQ(p.scrollArea()->horizontalScrollBar()->maximum() > 0, row.scrolls);
        // The right column, start button included, lies inside the content.
        QPushButton* start = p.startButton();
        EXPECT_LE(start->mapTo(&p, QPoint(start->width(), 0)).x(),
                  p.innerStack()->mapTo(&p, QPoint(row.content.width(), 0)).x());
    }
    // The strip was rebuilt from where it stood.
    EXPECT_EQ(thumbUrls(page()).front(), shot(kSevenShots, 0));
    p.setParent(m_area);
}

// On a page shorter than the right frame, the start button's row waits in
// the strip below the page's scrolled area and goes to its place when the
// user scrolls there; the install progress takes the button's place in it.
TEST_F(DetailTest, StartRowStaysInViewWhileThePageScrolls) {
    signIn();
    open(101);
    GameDetailWidget& p = *page();
    p.setParent(nullptr);
    p.show();
    QWidget* view = p.scrollArea()->viewport();
    QScrollBar* bar = p.scrollArea()->verticalScrollBar();
    auto inView = [&](QWidget* w) { return p.rect().contains(QRect(w->mapTo(&p, QPoint(0, 0)), w->size())); };
    auto rowTop = [&] { return p.actionRow()->y(); };
    // Its place in the right frame, on the page.
    QWidget* frame = p.findChild<QWidget*>("m_right_frame");
    ASSERT_NE(frame, nullptr);
    auto naturalY = [&] { return frame->mapTo(&p, QPoint(0, 700)).y(); };

    struct Step {
        const char* name;
        QSize window;
        int scroll;  // -1: to the end
        bool floating;
    };
    const std::vector<Step> steps = {
        {"1366 x 768, opened", {1366, 688}, 0, true},
        {"scrolled a little", {1366, 688}, 40, true},
        {"scrolled to the end", {1366, 688}, -1, false},
        {"back at the top", {1366, 688}, 0, true},
        {"200 % on 1080 lines", {960, 460}, 0, true},
        {"design size", {1422, 944}, 0, false},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        p.resize(step.window);
        settle(20);
        bar->setValue(step.scroll < 0 ? bar->maximum() : step.scroll);
        settle(20);
        EXPECT_TRUE(inView(p.startButton()));
        if (step.floating) {
            // Below what the scroll area shows, at the page's bottom.
            EXPECT_GT(naturalY(), rowTop());
            EXPECT_EQ(rowTop(), view->mapTo(&p, QPoint(0, view->height())).y());
            EXPECT_EQ(rowTop() + p.actionRow()->height(), p.height());
        } else {
            EXPECT_EQ(rowTop(), naturalY());
        }
    }

    // Where the page scrolls sideways too, the row keeps inside the view's
    // width: off the vertical bar and inside the page, at either end of the
    // sideways scroll, in the strip and in its place.
    QScrollBar* across = p.scrollArea()->horizontalScrollBar();
    struct Sideways {
        const char* name;
        QSize window;
        int scroll;  // -1: to the end
        int across;  // -1: to the end
    };
    const std::vector<Sideways> sideways = {
        {"700 x 500, opened", {700, 500}, 0, 0},
        {"700 x 500, scrolled across", {700, 500}, 0, -1},
        {"700 x 500, in its place", {700, 500}, -1, 0},
        {"700 x 500, in its place, scrolled across", {700, 500}, -1, -1},
        {"600 x 500, opened", {600, 500}, 0, 0},
        {"600 x 500, in its place", {600, 500}, -1, 0},
    };
    for (const Sideways& step : sideways) {
        SCOPED_TRACE(step.name);
        p.resize(step.window);
        settle(20);
        bar->setValue(step.scroll < 0 ? bar->maximum() : step.scroll);
        across->setValue(step.across < 0 ? across->maximum() : step.across);
        settle(20);
        ASSERT_GT(across->maximum(), 0);
        ASSERT_TRUE(bar->isVisible());
        const QRect row = p.actionRow()->geometry();
        const QRect shown(view->mapTo(&p, QPoint(0, 0)), view->size());
        EXPECT_TRUE(p.actionRow()->isVisible());
        EXPECT_TRUE(inView(p.startButton()));
        EXPECT_GE(row.left(), shown.left());
        EXPECT_LE(row.right(), shown.right());
        EXPECT_FALSE(row.intersects(QRect(bar->mapTo(&p, QPoint(0, 0)), bar->size())));
    }

    // On a page so low that the row's place scrolls wholly above the view,
    // the row goes with it, not pinned over the page's top.
    p.resize(700, 180);
    settle(20);
    bar->setValue(bar->maximum());
    settle(20);
    ASSERT_LE(naturalY() + p.actionRow()->height(), view->mapTo(&p, QPoint(0, 0)).y());
    EXPECT_FALSE(p.actionRow()->isVisible());
    bar->setValue(0);
    settle(20);
    EXPECT_TRUE(p.actionRow()->isVisible());
    EXPECT_TRUE(inView(p.startButton()));

    // Not installed: the install's progress shows where the button was.
    p.resize(1366, 688);
    settle(20);
    bar->setValue(0);
    settle(20);
    p.startButton()->click();
    EXPECT_TRUE(p.installProgress()->isVisible());
    EXPECT_TRUE(inView(p.installProgress()));
    ASSERT_TRUE(settleUntil([&] { return p.startButton()->isVisible(); }, kWaitMs));
    p.setParent(m_area);
}

TEST_F(DetailTest, SignedOutStartOpensOnlyTheLoginWindow) {
    open(101);
    const size_t before = apiServer().totalHits();
    m_ui->clear();
    page()->startButton()->click();
    settle(100);
    EXPECT_EQ(m_ui->calls(), std::vector<std::string>{"showLoginDlg"});
    EXPECT_FALSE(m_log.linesContaining("[STARTUP_TRACE][UI] start button clicked, game_id=101, is_login=0").empty());
    EXPECT_EQ(apiServer().totalHits(), before);
    EXPECT_TRUE(page()->startButton()->isVisible());
    EXPECT_FALSE(page()->installProgress()->isVisible());
    EXPECT_FALSE(page()->pendingStartGame());
}

TEST_F(DetailTest, InstallRisesByTwentyToTwentySixThenRecordsOnce) {
    signIn();
    open(101);
    EXPECT_EQ(page()->startButton()->text(), "安装到云电脑");
    page()->seedInstallRandom(7);
    std::vector<int> values;
    QObject::connect(page()->installProgress(), &QProgressBar::valueChanged, [&](int v) { values.push_back(v); });
    m_ui->clear();
    page()->startButton()->click();
    EXPECT_FALSE(page()->startButton()->isVisible());
    EXPECT_TRUE(page()->installProgress()->isVisible());
    ASSERT_TRUE(settleUntil([&] { return page()->startButton()->isVisible(); }, kWaitMs));
    ASSERT_TRUE(settleUntil([&] { return businessApi().installRequests().size() == 1u; }, kWaitMs));
    settle(100);

    ASSERT_FALSE(values.empty());
    EXPECT_EQ(values.back(), 100);
    int previous = 0;
    for (size_t i = 0; i < values.size(); ++i) {
        const int step = values[i] - previous;
        if (i + 1 < values.size()) {
            EXPECT_GE(step, 20) << i;
            EXPECT_LE(step, 26) << i;
        } else {
            EXPECT_GE(step, 1);
            EXPECT_LE(step, 26);
        }
        previous = values[i];
    }
    EXPECT_LE(values.size(), 5u);
    EXPECT_EQ(businessApi().installRequests(), std::vector<int64_t>{101});
    EXPECT_EQ(page()->startButton()->text(), "启 动 游 戏");
    EXPECT_FALSE(page()->installProgress()->isVisible());
    EXPECT_TRUE(page()->installed());
    EXPECT_TRUE(page()->archiveText()->isVisible());
    EXPECT_EQ(page()->installText()->text(), "极速安装中100%");
    const auto& ids = DataService::instance().myGameIds.game_ids;
    EXPECT_EQ(std::count(ids.begin(), ids.end(), 101), 1);
    // Installed is not started: the user presses the button again.
    EXPECT_FALSE(page()->pendingStartGame());
    EXPECT_EQ(m_ui->count("showConnectingDlg"), 0u);
}

TEST_F(DetailTest, GameOpenedDuringAnInstallIsNeitherInstalledNorRecorded) {
    signIn();
    open(101);
    detailTimings().installTickMs = 3600 * 1000;  // ticks only when the test lets them
    page()->startButton()->click();
    QTimer* timer = installTimer();
    ASSERT_NE(timer, nullptr);
    open(kOther);
    // The other game's own save query may still be on its way to the server.
    ASSERT_TRUE(settleUntil([&] { return saveQueries() == saveQueriesSent(); }, kWaitMs));
    const size_t savesBefore = saveQueries();
    timer->setInterval(5);
    ASSERT_TRUE(settleUntil([&] { return businessApi().installRequests().size() == 1u; }, kWaitMs));
    settle(200);
    EXPECT_EQ(businessApi().installRequests(), std::vector<int64_t>{101});
    const auto& ids = DataService::instance().myGameIds.game_ids;
    EXPECT_EQ(ids, std::vector<int>{101});
    // The shown game keeps its own state and archive row.
    EXPECT_TRUE(page()->startButton()->isVisible());
    EXPECT_EQ(page()->startButton()->text(), "安装到云电脑");
    EXPECT_FALSE(page()->installed());
    EXPECT_EQ(apiServer().hits("GET", "/api/playgame/query_game_save/101"), 1u);  // the first detail's only
    EXPECT_EQ(saveQueries(), savesBefore);
}

TEST_F(DetailTest, InstalledListAnswerOnlyReevaluatesTheShownGame) {
    signIn();
    for (const auto& [game, installed] : std::vector<std::pair<int, bool>>{{kOther, false}, {101, true}}) {
        SCOPED_TRACE(game);
        open(game);
        QSignalSpy spy(RequestData::instance(), &RequestData::sigGetGameInstallListFinished);
        RequestData::instance()->doGetGameInstallList();
        ASSERT_TRUE(settleUntil([&] { return spy.count() > 0; }, kWaitMs));
        EXPECT_EQ(DataService::instance().myGameIds.game_ids, (std::vector<int>{101, 103}));
        EXPECT_EQ(page()->installed(), installed);
    }
}

TEST_F(DetailTest, LinkDownAsksForAReconnectAndSendsNoSaveQuery) {
    signIn();
    markInstalled(101);
    link(false);
    open(101);
    const size_t saves = saveQueries();
    m_ui->clear();
    page()->startButton()->click();
    EXPECT_EQ(m_ui->count("showConnectingDlg"), 1u);
    EXPECT_FALSE(page()->pendingStartGame());
    EXPECT_FALSE(m_log.linesContaining("local signal not connected, show connecting UI, game_id=101").empty());
    EXPECT_TRUE(settleUntil([&] { return m_proxy.connectionCount() >= 1u; }, kWaitMs));
    settle(100);
    EXPECT_EQ(saveQueries(), saves);
}

TEST_F(DetailTest, LinkUpArchiveDisabledStartsAtTheManager) {
    signIn();
    markInstalled(101);
    link(true);
    open(101);
    businessApi().setSaveStates({{true, false}});  // uploading does not matter without saves
    const size_t saves = saveQueries();
    page()->startButton()->click();
    EXPECT_TRUE(page()->pendingStartGame());
    ASSERT_TRUE(settleUntil([&] { return sentToPeer(pb::PROTOCOL_QUERY_GAME_STATUS_REQ) >= 1u; }, kWaitMs));
    EXPECT_EQ(saveQueries(), saves + 1);
    EXPECT_EQ(m_manager->currentGameId(), 101);
    EXPECT_FALSE(page()->pendingStartGame());
    EXPECT_FALSE(m_log.linesContaining("[STARTUP_TRACE][UI] start game now (archive disabled), game_id=101").empty());
    EXPECT_EQ(page()->archiveText()->text(), "无存档");

    // The queue dialog's cancel leaves the queue at the peer and resets the session.
    m_ui->queue->cancelButton()->click();
    ASSERT_TRUE(settleUntil([&] { return sentToPeer(pb::PROTOCOL_DEQUEUE_GAME_REQ) == 1u; }, kWaitMs));
    EXPECT_EQ(m_manager->currentGameId(), 0);
    EXPECT_EQ(m_manager->localStatus(), 0);
}

// With a start of one game under way the user may browse to another's page:
// leaving the queue from there (the queue dialog's cancel, or the page's
// exit-queue slot) names the session's game, not the one the page shows.
TEST_F(DetailTest, LeavingTheQueueFromAnotherGamesPageNamesTheQueuedGame) {
    signIn();
    markInstalled(101);
    link(true);
    const auto lastDequeuedGame = [&] {
        int32_t gameId = -1;
        const size_t conns = m_proxy.connectionCount();
        if (conns == 0) return gameId;
        for (const auto& frame : m_proxy.frames(conns - 1)) {
            if (frame.innerCmdId != pb::PROTOCOL_DEQUEUE_GAME_REQ || !frame.message) continue;
            if (const auto* req = dynamic_cast<const pb::DequeueReq*>(frame.message.get())) gameId = req->game_id();
        }
        return gameId;
    };
    const std::vector<std::pair<const char*, std::function<void()>>> leaves = {
        {"the queue dialog's cancel", [&] { m_ui->queue->cancelButton()->click(); }},
        {"the exit-queue slot", [&] { page()->on_sigExiteQueue(); }},
    };
    for (const auto& [name, leave] : leaves) {
        SCOPED_TRACE(name);
        open(101);
        const size_t queries = sentToPeer(pb::PROTOCOL_QUERY_GAME_STATUS_REQ);
        page()->startButton()->click();
        ASSERT_TRUE(settleUntil([&] { return sentToPeer(pb::PROTOCOL_QUERY_GAME_STATUS_REQ) > queries; }, kWaitMs));
        EXPECT_EQ(m_manager->currentGameId(), 101);
        open(kOther);
        const size_t dequeues = sentToPeer(pb::PROTOCOL_DEQUEUE_GAME_REQ);
        leave();
        ASSERT_TRUE(settleUntil([&] { return sentToPeer(pb::PROTOCOL_DEQUEUE_GAME_REQ) > dequeues; }, kWaitMs));
        EXPECT_EQ(lastDequeuedGame(), 101) << "the page shows " << kOther;
        EXPECT_EQ(m_manager->currentGameId(), 0);
    }
}

TEST_F(DetailTest, UploadingSaveBlocksTheStartAndRefreshesUntilDone) {
    signIn();
    markInstalled(101);
    link(true);
    open(101);
    // Uploading until the test says otherwise: the refreshes overlap on a
    // slow machine and their answers may come in any order, so the switch
    // to "done" waits until the page has shown the upload.
    businessApi().setSaveStates({{true, true}});
    // The archive row as each save answer leaves it (connected after the
    // page, so it runs after the page's slot).
    std::vector<QString> rows;
    QObject::connect(RequestData::instance(), &RequestData::sigQueryGameSaveInfoFinished, page(),
                     [&] { rows.push_back(page()->archiveText()->text()); });
    const size_t sentBefore = saveQueriesSent();
    m_ui->clear();
    page()->startButton()->click();
    ASSERT_TRUE(settleUntil(
        [&] { return std::find(rows.begin(), rows.end(), QString("云存档保存中")) != rows.end(); }, kWaitMs));
    EXPECT_EQ(m_ui->lines(), std::vector<std::string>{"toast|游戏云存档保存中，请完成后再启动游戏|2000"});
    EXPECT_TRUE(page()->saveInfoTimer()->isActive()) << "refreshing while the upload lasts";

    const size_t saves = saveQueries();
    businessApi().setSaveStates({{false, true}});
    ASSERT_TRUE(settleUntil([&] { return rows.back() == "游戏存档已完成"; }, kWaitMs));
    // The refresh stops: once every query the page sent is answered, the
    // timer is off and no query follows. An "uploading" answer that comes
    // after a later "done" one turns the timer on for one more round.
    ASSERT_TRUE(settleUntil(
        [&] { return rows.size() == saveQueriesSent() - sentBefore && !page()->saveInfoTimer()->isActive(); },
        kWaitMs));
    const size_t afterStop = saveQueries();
    EXPECT_GE(afterStop, saves + 1);
    settle(300);
    EXPECT_EQ(saveQueries(), afterStop);
    EXPECT_EQ(m_ui->lines(), std::vector<std::string>{"toast|游戏云存档保存中，请完成后再启动游戏|2000"})
        << "one toast, for the blocked start";
    // The blocked start is not retried when the upload ends.
    EXPECT_EQ(sentToPeer(pb::PROTOCOL_QUERY_GAME_STATUS_REQ), 0u);
    EXPECT_EQ(m_manager->currentGameId(), 0);
    EXPECT_FALSE(m_log.linesContaining("block start game because archive is uploading, game_id=101").empty());
}

TEST_F(DetailTest, GameStoppedRefreshesOnlyThePagesGame) {
    signIn();
    open(101);
    struct Row {
        int gameId;
        size_t queries;
    };
    for (const Row& row : {Row{kOther, 0}, Row{101, 1}}) {
        SCOPED_TRACE(row.gameId);
        const size_t saves = saveQueries();
        auto event = makeRef<GameStopedEvent>();
        event->m_gameId = row.gameId;
        EventService::instance()->publish(event.get());
        settle(200);
        ASSERT_TRUE(settleUntil([&] { return saveQueries() >= saves + row.queries; }, kWaitMs));
        settle(100);
        EXPECT_EQ(saveQueries(), saves + row.queries);
    }
}

}  // namespace
}  // namespace vltest

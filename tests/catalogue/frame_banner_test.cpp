// The catalogue frame's page table and the banner carousel, and the title
// bar's hooks into both (the search pop-up, the paused carousels).
#include <QApplication>
#include <QDesktopServices>
#include <QEvent>
#include <QFocusEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTimer>
#include <QWidget>

#include <json/json.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "catalogue/gamebannerwidget.h"
#include "catalogue/gamelibrarywidget.h"
#include "catalogue/gamesearchwidgets.h"
#include "catalogue/webimagewidget.h"
#include "catalogue_fixture.h"
#include "form/gameareawidget.h"
#include "form/signbridge.h"
#include "form/topwidget.h"
#include "service/data-service.h"
#include "service/user-service.h"

namespace vltest {
namespace {

// Drives the catalogue frame, banner and title bar through slots, clicks and events, then checks
// page indexes, timers, toasts and the requests counted by the test server. Each fixture builds
// its widgets under one host after the base set-up and destroys that host before the base
// tear-down. Records pass through the DataService singleton, so a banner's record must be there
// before the banner is built. Answers come in through the event loop: tests pump until a count is
// reached, and some pump on to catch a surplus request. The last test writes fuzz seeds on demand.
class FrameTest : public CatalogueTest {
protected:
    void SetUp() override {
        CatalogueTest::SetUp();
        m_host = std::make_unique<QWidget>();
        m_host->resize(1470, 1000);
        m_area = new GameAreaWidget(m_host.get());
        m_area->initView();
        m_area->resize(1470, 1000);
    }
    void TearDown() override {
        // The host owns m_area as its Qt parent, so this deletes the frame too and leaves m_area
        // dangling until the next SetUp.
        m_host.reset();
        CatalogueTest::TearDown();
    }
    std::unique_ptr<QWidget> m_host;
    GameAreaWidget* m_area = nullptr;
};

TEST_F(FrameTest, LibraryTabRequestsCategoriesUntilTheyArrive) {
    m_area->on_btn_gamelibrary_clicked();
    // No events are pumped between the two clicks, so no answer can be handled in between: the
    // second click still finds the categories missing and sends a request of its own.
    m_area->on_btn_gamelibrary_clicked();
    EXPECT_EQ(m_area->pages()->currentIndex(), 3);
    EXPECT_EQ(m_area->lastPage(), 3);
    ASSERT_TRUE(pumpUntil([&] { return m_area->libraryPage()->categoriesLoaded; }, kWaitMs));
    // The first answer is enough to set categoriesLoaded, so the count of two needs a wait of its
    // own.
    ASSERT_TRUE(pumpUntil([&] { return apiHits("GET", "games/category") == 2u; }, kWaitMs));
    pumpFor(100);
    m_area->on_btn_recommand_clicked();
    EXPECT_EQ(m_area->pages()->currentIndex(), 0);
    m_area->on_btn_gamelibrary_clicked();
    // A request that must not be sent can be ruled out only after the event loop had time to send
    // it; the count has to stay at 2.
    pumpFor(100);
    EXPECT_EQ(apiHits("GET", "games/category"), 2u);
}

TEST_F(FrameTest, SearchKeywordIsTrimmedAndBlankOnesAreRefused) {
    m_area->on_search_return_pressed("  x  ");
    EXPECT_EQ(m_area->pages()->currentIndex(), 2);
    EXPECT_EQ(m_area->lastPage(), 2);
    EXPECT_EQ(m_area->searchPage()->keyword, "x");
    // An assertion rather than an expectation, because front() on an empty history is undefined.
    ASSERT_FALSE(DataService::instance().searchHistory.empty());
    EXPECT_EQ(DataService::instance().searchHistory.front(), "x");
    ASSERT_TRUE(pumpUntil([&] { return apiHits("POST", "games/search") == 1u; }, kWaitMs));
    Json::Value body;
    // The body is read back from the server's side, which shows that the trimmed keyword is what
    // went out, not just what the page displays.
    Json::Reader().parse(apiServer().lastRequest("POST", "/api/games/search")->body, body);
    EXPECT_EQ(body["keyword"].asString(), "x");

    // Going back to page 0 first makes a wrong switch to the search page (2) visible in the loop
    // below.
    m_area->on_btn_recommand_clicked();
    for (const char* blank : {"", "   ", "\t \n"}) {
        m_area->on_search_return_pressed(blank);
        EXPECT_EQ(m_area->pages()->currentIndex(), 0) << "[" << blank << "]";
    }
    // One toast for each of the three blank keywords; the accepted search before them raised none.
    ASSERT_EQ(ui().toasts().size(), 3u);
    EXPECT_EQ(ui().toasts()[0].text, "请输入搜索关键词");
    EXPECT_EQ(ui().toasts()[0].durationMs, 2000);
    // The history still holds just "x": a refused keyword is not recorded.
    EXPECT_EQ(DataService::instance().searchHistory.size(), 1u);
    pumpFor(100);
    EXPECT_EQ(apiHits("POST", "games/search"), 1u);
}

TEST_F(FrameTest, MyGamesNeedsASignedInUserAndAsksOnEveryShow) {
    // Qt sends a child its show event only once its ancestors are visible, and the page's own
    // request hangs on that event.
    m_host->show();
    m_area->on_btn_mygames_clicked();
    EXPECT_EQ(ui().count("showLoginDlg"), 1u);
    EXPECT_EQ(m_area->pages()->currentIndex(), 0);

    // The stand-in answers without a token check for this case.
    apiServer().reply("GET", "/api/games/my_games",
                      standin::Reply::json(catalogueApi().categoryListDocument(1, 0, 15)));
    // A non-zero uid is what lets the same click through to page 4 now, where it raised the login
    // dialog before.
    UserService::instance().set_current_uid(42);
    m_area->on_btn_mygames_clicked();
    EXPECT_EQ(m_area->pages()->currentIndex(), 4);
    EXPECT_EQ(m_area->lastPage(), 4);
    // First visit: the frame's request and the page's own on showing.
    ASSERT_TRUE(pumpUntil([&] { return apiHits("GET", "games/my_games") == 2u; }, kWaitMs));
    // Leaving the page makes the next click a real show again. The return adds one request, not
    // two as on the first visit: 2 + 1 = 3.
    m_area->on_btn_recommand_clicked();
    m_area->on_btn_mygames_clicked();
    ASSERT_TRUE(pumpUntil([&] { return apiHits("GET", "games/my_games") == 3u; }, kWaitMs));
    pumpFor(100);
    EXPECT_EQ(apiHits("GET", "games/my_games"), 3u);
    // The uid lives in a singleton that outlives this test, so it goes back to 0, the signed-out
    // state that the first half of the test relies on.
    UserService::instance().set_current_uid(0);
}

// ------------------------------------------------------------------ banner

RESULT_HOME_LIST bannerRecord() {
    RESULT_HOME_LIST home;
    home.activity.img_url = images().bannerUrl(9000);
    home.activity.open_url = "https://www.velaro.example/act";
    // The type and action of each entry. The list mixes an entry without a URL, a web address and
    // two schemes that a click must not open.
    const std::pair<int, std::string> entries[] = {
        {0, ""}, {1, "https://www.velaro.example/b1"}, {1, "javascript:alert(1)"}, {2, "file:///etc/passwd"}};
    int id = 101;
    for (const auto& [type, action] : entries) {
        RESULT_HOME_LIST_BANNER b;
        b.banner_type = type;
        b.action = action;
        b.game_id = id++;
        // id was already raised on the line above, so the image number runs one ahead of the game:
        // the first entry has game_id 101 and image 9102.
        b.img_url = images().bannerUrl(9000 + id);
        home.banner.push_back(b);
    }
    return home;
}

class BannerTest : public CatalogueTest {
protected:
    void SetUp() override {
        CatalogueTest::SetUp();
        m_host = std::make_unique<QWidget>();
        m_host->resize(1440, 900);
    }
    void TearDown() override {
        m_host.reset();
        CatalogueTest::TearDown();
    }
    // Stores the record before constructing, since the widget is handed nothing but its parent and
    // takes its pages from DataService. The host owns the result, so a test need not delete it.
    GameBannerWidget* make(RESULT_HOME_LIST home) {
        DataService::instance().homeList = std::move(home);
        return new GameBannerWidget(m_host.get());
    }
    // Emits the timer's signal by name, which runs the connected slots at once on this thread.
    // Tests can thus turn pages without waiting for the real interval.
    static void tick(GameBannerWidget* b) { QMetaObject::invokeMethod(b->timer(), "timeout"); }
    std::unique_ptr<QWidget> m_host;
};

TEST_F(BannerTest, ActivityAndThreeEntriesMakeFourPagesAndThreeCentredDots) {
    RESULT_HOME_LIST home = bannerRecord();
    // Drops the fourth entry, leaving the activity plus three: 1 + 3 = 4 pages but 3 dots, as the
    // activity has none.
    home.banner.resize(3);
    GameBannerWidget* b = make(home);
    m_host->show();
    pumpFor(20);
    EXPECT_EQ(b->pages()->count(), 4);
    EXPECT_EQ(b->dots().size(), 3);
    EXPECT_EQ(b->size(), QSize(1440, 400));
    const QRect dots = b->indicator()->geometry();
    EXPECT_EQ(dots.width(), 90);
    EXPECT_EQ(dots.height(), 25);
    // With these sizes the dots start at x = 675 and y = 400 - 55 = 345.
    EXPECT_EQ(dots.x(), (1440 - 90) / 2);
    EXPECT_EQ(dots.y(), b->height() - 55);
    EXPECT_EQ(b->timer()->interval(), bannerTimings().tickMs);
    EXPECT_TRUE(b->timer()->isActive());
    EXPECT_EQ(GameBannerWidget::s_instances.count(b), 1);

    // Page 0 is the activity (no dot lit); pages 1..3 light dots 0..2; the
    // tick after the last page comes back to page 0.
    EXPECT_EQ(b->pages()->currentIndex(), 0);
    EXPECT_EQ(b->currentDot(), -1);
    for (int expected : {1, 2, 3}) {
        tick(b);
        EXPECT_EQ(b->pages()->currentIndex(), expected);
        EXPECT_EQ(b->currentDot(), expected - 1);
    }
    tick(b);
    EXPECT_EQ(b->pages()->currentIndex(), 0);
    // A dot click shows its entry's page.
    b->dots()[1]->click();
    // Dot 1 leads to page 2, because the activity at page 0 shifts each entry's page one past its
    // dot.
    EXPECT_EQ(b->pages()->currentIndex(), 2);
    EXPECT_EQ(b->currentDot(), 1);
    // The destructor has to take the banner out of the static list, or the list would keep a
    // dangling pointer. Deleting a child also detaches it from its parent, so the host will not
    // delete it again.
    delete b;
    EXPECT_EQ(GameBannerWidget::s_instances.count(b), 0);
}

TEST_F(BannerTest, NoTickWhileALineEditHasTheFocus) {
    GameBannerWidget* b = make(bannerRecord());
    auto* edit = new QLineEdit(m_host.get());
    m_host->show();
    // Qt gives keyboard focus to a widget only inside the active window, so without this the wait
    // for the focus could time out.
    QApplication::setActiveWindow(m_host.get());
    edit->setFocus();
    ASSERT_TRUE(pumpUntil([&] { return QApplication::focusWidget() == edit; }, kWaitMs));
    tick(b);
    EXPECT_EQ(b->pages()->currentIndex(), 0);
    edit->clearFocus();
    ASSERT_TRUE(pumpUntil([&] { return QApplication::focusWidget() != edit; }, kWaitMs));
    // The same tick that was ignored a moment ago now turns the page, so it was the focus that
    // held it back.
    tick(b);
    EXPECT_EQ(b->pages()->currentIndex(), 1);
}

TEST_F(BannerTest, ClicksOpenGamesOrWebPagesOnly) {
    // With both schemes routed to the recorder, a URL that the widget wrongly let through would
    // show up in opened().urls instead of going to the desktop.
    QDesktopServices::setUrlHandler("file", &opened(), "open");
    QDesktopServices::setUrlHandler("javascript", &opened(), "open");
    GameBannerWidget* b = make(bannerRecord());
    QSignalSpy games(SignBridge::instance(), &SignBridge::itemClicked);
    // Pages: activity, then entries 0..3 (type 0; web; javascript:; file:).
    b->images()[1]->click();
    ASSERT_EQ(games.count(), 1);
    EXPECT_EQ(games.at(0).at(0).toInt(), 101);
    EXPECT_TRUE(opened().urls.empty());
    b->images()[2]->click();
    b->images()[3]->click();
    b->images()[4]->click();
    // The activity is clicked last, so the recorded order is b1, then act; images 3 and 4 in
    // between must add nothing.
    b->images()[0]->click();
    ASSERT_EQ(opened().urls.size(), 2u);
    EXPECT_EQ(opened().urls[0].toString(), "https://www.velaro.example/b1");
    EXPECT_EQ(opened().urls[1].toString(), "https://www.velaro.example/act");
    // The web entries carry game ids too (102 to 104), yet clicking them must not emit
    // itemClicked.
    EXPECT_EQ(games.count(), 1);
    // URL handlers are registered for the whole process, so they are removed before other tests
    // run.
    QDesktopServices::unsetUrlHandler("file");
    QDesktopServices::unsetUrlHandler("javascript");
}

TEST_F(BannerTest, TitleBarSearchFocusPausesCarouselsAndShowsThePopup) {
    GameBannerWidget* b = make(bannerRecord());
    auto* top = new TopWidget(m_host.get());
    m_host->show();
    QLineEdit* edit = top->searchEdit();
    // Focus events are sent by hand, so the test does not depend on window activation. sendEvent
    // delivers them before it returns, which is why objects on the stack will do and can be
    // reused.
    QFocusEvent in(QEvent::FocusIn);
    QFocusEvent out(QEvent::FocusOut);

    // Before anything was typed: no pop-up, no request, but the carousel stops.
    QCoreApplication::sendEvent(edit, &in);
    EXPECT_EQ(top->tipSearchWidget(), nullptr);
    EXPECT_FALSE(b->timer()->isActive());
    QCoreApplication::sendEvent(edit, &out);
    EXPECT_TRUE(b->timer()->isActive());

    // Typing creates the pop-up and shows it filled: the hot searches are
    // asked for with it.
    edit->setText("a");
    auto* popup = qobject_cast<GameTipSearchWidget*>(top->tipSearchWidget());
    ASSERT_NE(popup, nullptr);
    EXPECT_TRUE(popup->isVisible());
    ASSERT_TRUE(pumpUntil([&] { return apiHits("GET", "games/hot_search_list") == 1u; }, kWaitMs));
    // Hidden, given a history and moved to index 1, so that the next focus-in has to show the
    // pop-up, fill it and return it to index 0 by itself.
    popup->hide();
    DataService::instance().searchHistory = {"甲", "乙"};
    popup->stack()->setCurrentIndex(1);
    QCoreApplication::sendEvent(edit, &in);
    EXPECT_TRUE(popup->isVisible());
    EXPECT_EQ(popup->size(), QSize(430, 392));
    EXPECT_EQ(popup->stack()->currentIndex(), 0);
    EXPECT_EQ(popup->historyPage()->history()->buttonContainer()->findChildren<QPushButton*>("SearchHistory").size(),
              2);
    // The second focus-in asks for the hot searches again rather than reusing the first answer.
    ASSERT_TRUE(pumpUntil([&] { return apiHits("GET", "games/hot_search_list") == 2u; }, kWaitMs));
    ASSERT_TRUE(pumpUntil([&] { return popup->historyPage()->hot()->rankingButtons().size() == 20; }, kWaitMs));
    QCoreApplication::sendEvent(edit, &out);
    EXPECT_FALSE(popup->isVisible());
    EXPECT_TRUE(b->timer()->isActive());
}

}  // namespace
}  // namespace vltest

namespace vltest {
namespace {

// Writes the stand-in's catalogue answers as inputs of the api_answer fuzz
// target (byte 0 the request method's index there, byte 1 the status flag)
// when VL_CATALOGUE_SEEDS names a folder; otherwise does nothing.
TEST(CatalogueSeeds, WritesApiAnswerSeedsWhenAsked) {
    const char* folder = std::getenv("VL_CATALOGUE_SEEDS");
    if (folder == nullptr) GTEST_SKIP() << "VL_CATALOGUE_SEEDS not set";
    auto write = [&](const std::string& name, int method, const std::string& body) {
        // Binary mode keeps the bytes exact on every platform. fopen creates no folders, so the
        // named one must already exist.
        FILE* f = std::fopen((std::string(folder) + "/" + name).c_str(), "wb");
        // A fatal assertion inside a lambda leaves just the lambda: the test is marked failed, but
        // the remaining seeds are still tried.
        ASSERT_NE(f, nullptr);
        const char head[2] = {static_cast<char>(method), 0};
        std::fwrite(head, 1, 2, f);
        std::fwrite(body.data(), 1, body.size(), f);
        std::fclose(f);
    };
    standin::CatalogueApi& api = catalogueApi();
    // The shape has to be set before homeDocument() is called, as the document is built from it.
    api.setHomeShape(standin::CatalogueApi::HomeShape::EveryLayout);
    write("catalogue_home_every_layout", 5, api.homeDocument());
    write("catalogue_my_games", 6, api.categoryListDocument(1, 0, 15));
    write("catalogue_categories", 7, api.categoryDocument());
    write("catalogue_list_has_more", 8, api.categoryListDocument(2, 0, 30));
    // Same method index as the seed before, with page 1 instead of 0, so that the target gets both
    // a continuing and a final list.
    write("catalogue_list_last_page", 8, api.categoryListDocument(2, 1, 30));
    write("catalogue_search", 9, api.searchDocument("游戏11"));
    write("catalogue_hot_20", 17, api.hotDocument());
}

}  // namespace
}  // namespace vltest

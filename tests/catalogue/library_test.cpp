// The library (categories, 30-game pages appended at the bottom, columns),
// my games and the hot-search panel.
#include <QGridLayout>
#include <QLabel>
#include <QStackedWidget>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QWidget>

#include <memory>

#include "catalogue/gamelibrarywidget.h"
#include "catalogue/gamesearchwidgets.h"
#include "catalogue_fixture.h"
#include "form/gameareawidget.h"
#include "http_biz/RequestData.h"
#include "service/data-service.h"

namespace vltest {
namespace {

// Checks how the library lays out and extends its game grid, and how my games and the hot-search
// panel rebuild from a new record. The library tests send the category request themselves; the
// page then picks the first category, fetches its games and asks for more when the scroll bar
// reaches the bottom. An in-flight flag keeps those requests single, so the helpers wait for both
// the game count and that flag. The other two widgets get their record through DataService,
// followed by a direct call of their finished slot.
TEST(LibraryColumns, ColumnsFollowTheLeftWidth) {
    struct Case {
        const char* name;
        int width;
        int columns;
    };
    // The results agree with (width - 32) / 226 rounded down: 992 / 226 gives 4 and 1468 / 226
    // gives 6. A width too small for one column still gives 1, and width 0 falls back to 4.
    const std::vector<Case> cases = {
        {"designed width", 1024, 4}, {"not laid out", 0, 4}, {"narrow", 100, 1}, {"wide", 1500, 6}};
    for (const Case& c : cases) EXPECT_EQ(library::columnsForWidth(c.width), c.columns) << c.name;
}

class LibraryTest : public CatalogueTest {
protected:
    void SetUp() override {
        CatalogueTest::SetUp();
        m_page = std::make_unique<GameLibraryWidget>();
        // The later resize test takes 446 px off the page's width; here that leaves 1470 - 446 =
        // 1024, the four-column case above.
        m_page->resize(1470, 940);
        m_page->show();
        pumpFor(20);
    }
    void TearDown() override {
        m_page.reset();
        CatalogueTest::TearDown();
    }
    size_t listHits() const { return apiHits("GET", "games/category/list_v2"); }
    // Reads the latest list request, so a test first waits until one has been answered.
    std::string lastListParam(const char* name) const {
        return apiServer().lastRequest("GET", "/api/games/category/list_v2")->param(name);
    }
    void waitForGames(size_t n) {
        // The count alone could match while a request is still open, and the bottom would then be
        // ignored. A failed assertion here returns from this helper only; the calling test runs
        // on.
        ASSERT_TRUE(pumpUntil([&] { return m_page->games().game_list.size() == n && !m_page->pageRequestInFlight(); }, kWaitMs));
        pumpFor(30);
    }
    void toBottom() {
        QScrollBar* bar = m_page->scrollArea()->verticalScrollBar();
        // A scroll bar emits valueChanged only when its value changes. Stepping to one below the
        // maximum first makes the move to the bottom count even when the bar is already there.
        bar->setValue(bar->maximum() - 1);
        bar->setValue(bar->maximum());
    }
    std::unique_ptr<GameLibraryWidget> m_page;
};

TEST_F(LibraryTest, FirstCategoryPageThenAppendedPagesUntilHasMoreEnds) {
    RequestData::instance()->doGetGamesCategory();
    ASSERT_TRUE(pumpUntil([&] { return m_page->categoriesLoaded; }, kWaitMs));
    const auto buttons = m_page->categoryButtons();
    ASSERT_EQ(buttons.size(), 4);
    EXPECT_TRUE(buttons[0]->isChecked());
    EXPECT_EQ(m_page->gameInfoLabel()->text(), "动作");
    waitForGames(30);
    EXPECT_EQ(lastListParam("category_id"), "1");
    EXPECT_EQ(lastListParam("page_id"), "0");
    EXPECT_EQ(lastListParam("page_count"), "30");
    EXPECT_EQ(m_page->columns(), 4);
    // 30 games in 4 columns take 8 rows, the last one half full: 8 * 384 + 24 = 3096.
    EXPECT_EQ(m_page->gridContainer()->height(), 3096);

    // The bottom asks for the next page once, with the toast, however often
    // it is reached before the answer.
    toBottom();
    toBottom();
    // Reaching the bottom twice gives one toast, since the second time falls while the first
    // request is still open.
    ASSERT_EQ(ui().toasts().size(), 1u);
    EXPECT_EQ(ui().toasts()[0].text, "加载更多...");
    EXPECT_EQ(ui().toasts()[0].durationMs, 1000);
    waitForGames(60);
    EXPECT_EQ(listHits(), 2u);
    EXPECT_EQ(lastListParam("page_id"), "1");
    // 60 games fill 15 rows: 15 * 384 + 24 = 5784.
    EXPECT_EQ(m_page->gridContainer()->height(), 5784);
    // The 31st game continues the last row: row 7, column 2.
    QLayoutItem* cell = m_page->gridLayout()->itemAtPosition(7, 2);
    ASSERT_NE(cell, nullptr);
    EXPECT_EQ(static_cast<GameLibraryGridItemWidget*>(cell->widget())->gameId(), m_page->games().game_list[30].id);
    // The 60th game has index 59, which is row 14, column 3: the last cell of a full grid.
    EXPECT_NE(m_page->gridLayout()->itemAtPosition(14, 3), nullptr);

    // That page said has_more 0: the bottom asks for nothing more.
    toBottom();
    pumpFor(100);
    EXPECT_EQ(listHits(), 2u);
    EXPECT_EQ(ui().toasts().size(), 1u);

    // The selected category again: page 0 and a rebuilt grid.
    buttons[0]->click();
    // The list holds 60 games at this point, so waiting for 30 proves that it was replaced and not
    // appended to.
    waitForGames(30);
    EXPECT_EQ(listHits(), 3u);
    EXPECT_EQ(lastListParam("page_id"), "0");
    EXPECT_EQ(m_page->gridContainer()->height(), 3096);
}

TEST_F(LibraryTest, FailedPageRequestLetsTheBottomAskAgain) {
    catalogueApi().setCategoryPages(3);
    RequestData::instance()->doGetGamesCategory();
    waitForGames(30);
    // Set after the first page has arrived, so that the failure meets the request made at the
    // bottom and the good page meets the retry.
    apiServer().replySequence("GET", "/api/games/category/list_v2",
                              {standin::Reply::text("<html>busy</html>", 500, "text/html"),
                               standin::Reply::json(catalogueApi().categoryListDocument(1, 1, 30))});
    toBottom();
    // A failed answer has to clear the in-flight flag as well; if it stayed set, the next visit to
    // the bottom would send nothing.
    ASSERT_TRUE(pumpUntil([&] { return listHits() == 2u && !m_page->pageRequestInFlight(); }, kWaitMs));
    EXPECT_EQ(m_page->games().game_list.size(), 30u);
    toBottom();
    waitForGames(60);
    // The first page, the failed request and its retry make three.
    EXPECT_EQ(listHits(), 3u);
    // The page that failed is asked for again, not skipped.
    EXPECT_EQ(lastListParam("page_id"), "1");
}

TEST_F(LibraryTest, ColumnsChangeWithTheWidthAndRebuild) {
    RequestData::instance()->doGetGamesCategory();
    waitForGames(30);
    // Leaves 32 + 226 * 6 = 1388 px once 446 is taken off, the smallest width that gives six
    // columns by the sums above.
    m_page->resize(446 + 32 + 226 * 6, 940);
    pumpFor(30);
    EXPECT_EQ(m_page->columns(), 6);
    // The same 30 games now need 5 rows instead of 8, so the grid has to be laid out anew, not
    // just widened.
    EXPECT_EQ(m_page->gridContainer()->height(), 5 * 384 + 24);
    EXPECT_NE(m_page->gridLayout()->itemAtPosition(0, 5), nullptr);
}

TEST_F(CatalogueTest, MyGamesShowsFifteenInSixColumnsOrOnlyItsBackground) {
    MyGamesWidget page;
    page.resize(1440, 900);
    RESULT_GAME_LIST record;
    for (int i = 0; i < 15; ++i) {
        RESULT_GAME_LIST_ITEM g;
        g.id = 500 + i;
        g.name = "g" + std::to_string(i);
        g.mobile_image_url = images().gameUrl(g.id);
        record.game_list.push_back(g);
    }
    DataService::instance().myGames = record;
    // Called directly in place of a network answer; the slot reads the record just stored, so the
    // order of these two lines matters.
    page.on_sigGetMyGamesFinished();
    ASSERT_NE(page.gridContainer(), nullptr);
    EXPECT_EQ(page.gridContainer()->height(), 1176);
    auto* grid = static_cast<QGridLayout*>(page.gridContainer()->layout());
    EXPECT_EQ(grid->count(), 15);
    // Index 14 falls in row 2, column 2 of six columns, and the cell after it must stay empty. The
    // three rows give the height above: 3 * 384 + 24 = 1176.
    EXPECT_NE(grid->itemAtPosition(2, 2), nullptr);
    EXPECT_EQ(grid->itemAtPosition(2, 3), nullptr);
    EXPECT_EQ(grid->columnCount(), 6);

    // An empty record must also remove the grid of the previous one, both from the page and from
    // the scroll area.
    DataService::instance().myGames = RESULT_GAME_LIST();
    page.on_sigGetMyGamesFinished();
    EXPECT_EQ(page.gridContainer(), nullptr);
    EXPECT_EQ(page.scrollArea()->widget(), nullptr);
}

TEST_F(CatalogueTest, HotSearchRanksAndSearchesOnClick) {
    QWidget host;
    auto* area = new GameAreaWidget(&host);
    // The test connects the panel to this area nowhere, so the click at the end has to find its
    // way there by itself. The host owns the area.
    area->initView();
    GameHotSearchWidget panel;
    auto hot = [](int n) {
        RESULT_GAMES_HOT_SEARCH_LIST r;
        for (int i = 0; i < n; ++i) r.data.push_back({200 + i, "热门" + std::to_string(i)});
        return r;
    };
    DataService::instance().hotSearchList = hot(9);
    panel.on_sigGetHotGameSearchListFinished();
    auto buttons = panel.rankingButtons();
    ASSERT_EQ(buttons.size(), 9);
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(buttons[i]->property("rankingIcon").toString(), QString(":/images/icon_ranking_%1.png").arg(i + 1));
        EXPECT_FALSE(buttons[i]->icon().isNull()) << i;
    }
    auto* grid = panel.findChild<QGridLayout*>();
    ASSERT_NE(grid, nullptr);
    // Two columns filled row by row put the ninth button (index 8) at row 4, column 0, with
    // nothing beside it.
    EXPECT_EQ(grid->itemAtPosition(4, 0)->widget(), buttons[8]);
    EXPECT_EQ(grid->itemAtPosition(4, 1), nullptr);
    // Ranks past the drawn icons get none rather than a missing file.
    EXPECT_TRUE(hotRankingIconPath(kDrawnRankingIcons + 1).isEmpty());

    DataService::instance().hotSearchList = hot(4);
    panel.on_sigGetHotGameSearchListFinished();
    // Gives old buttons whose deletion waits for the event loop time to go; until then
    // findChildren would still count them with the new four.
    settle(20);
    EXPECT_EQ(panel.rankingButtons().size(), 4);
    EXPECT_EQ(panel.findChildren<QPushButton*>().size(), 4);

    // The buttons are fetched anew because the earlier list belongs to the nine-entry record.
    // Index 2 carries the text that must become the keyword.
    panel.rankingButtons()[2]->click();
    EXPECT_EQ(area->pages()->currentIndex(), 2);
    EXPECT_EQ(area->searchPage()->keyword, "热门2");
    ASSERT_TRUE(pumpUntil([&] { return apiHits("POST", "games/search") == 1u; }, kWaitMs));
}

}  // namespace
}  // namespace vltest

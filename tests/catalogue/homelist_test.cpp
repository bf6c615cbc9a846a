// The home list: exact placeholder heights, the band of materialised
// sections, recycling, the scroll-speed filter on a hand-moved clock, cover
// clicks, rebuilds and the minimum width.
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>
#include <QWidget>

#include <cstdlib>
#include <memory>
#include <set>
#include <vector>

#include "catalogue/gamebannerwidget.h"
#include "catalogue/gamelistwidget.h"
#include "catalogue/webimagewidget.h"
#include "catalogue_fixture.h"
#include "form/signbridge.h"
#include "service/data-service.h"

namespace vltest {
namespace {

TEST(HomeListSizes, SectionHeightsFollowTheLayoutType) {
    struct Case {
        const char* name;
        int layout;
        int games;
        int height;
    };
    const std::vector<Case> cases = {
        {"type 1, 4 games: 2 rows", 1, 4, 706},   {"type 2, 1 game", 2, 1, 306},
        {"type 3, 10 games: 2 rows", 3, 10, 902}, {"type 0 as four columns", 0, 4, 306},
        {"type 7 as four columns", 7, 5, 584},    {"no games: one row", 2, 0, 306},
    };
    for (const Case& c : cases) EXPECT_EQ(homelist::sectionHeight(c.layout, c.games), c.height) << c.name;
    EXPECT_EQ(homelist::layoutMetrics(0).columns, 4);
    EXPECT_EQ(homelist::layoutMetrics(7).columns, 4);
}

class HomeListTest : public CatalogueTest {
protected:
    void SetUp() override {
        CatalogueTest::SetUp();
        homelist::setClock([this] { return m_nowMs; });
        m_host = std::make_unique<QWidget>();
        auto* layout = new QVBoxLayout(m_host.get());
        layout->setContentsMargins(0, 0, 0, 0);
        m_page = new GameListWidget(m_host.get());
        layout->addWidget(m_page);
        m_host->resize(1440, 900);
        m_host->show();
    }
    void TearDown() override {
        m_host.reset();
        homelist::setClock(nullptr);
        CatalogueTest::TearDown();
    }
    void build() {
        loadHome();
        ASSERT_FALSE(DataService::instance().homeList.content.empty());
        m_page->initView();
        // The check runs two turns of the queue later.
        ASSERT_TRUE(settleUntil([&] { return !m_page->loadedItems().isEmpty(); }));
        settle(20);
    }
    QVBoxLayout* content() const { return qobject_cast<QVBoxLayout*>(m_page->contentWidget()->layout()); }
    // Data indexes of the rows, placeholders and sections alike, in order.
    std::vector<std::pair<int, bool>> rows() const {
        std::vector<std::pair<int, bool>> out;
        for (int i = 0; i < content()->count(); ++i) {
            QWidget* w = content()->itemAt(i)->widget();
            if (w == nullptr || !w->property("dataIndex").isValid()) continue;
            out.push_back({w->property("dataIndex").toInt(), w->property("isPlaceholder").toBool()});
        }
        return out;
    }
    // The data indexes whose rows touch [top, bottom] of the content.
    std::set<int> rowsIn(int top, int bottom) const {
        std::set<int> out;
        int y = 0;
        for (int i = 0; i < content()->count(); ++i) {
            QWidget* w = content()->itemAt(i)->widget();
            if (w == nullptr) continue;
            if (w->property("dataIndex").isValid() && y < bottom && y + w->height() > top)
                out.insert(w->property("dataIndex").toInt());
            y += w->height() + content()->spacing();
        }
        return out;
    }
    std::set<int> loaded() const {
        std::set<int> out;
        for (auto* s : m_page->loadedItems()) out.insert(s->property("dataIndex").toInt());
        return out;
    }
    void scrollTo(int value, qint64 afterMs) {
        m_nowMs += afterMs;
        m_page->scrollArea()->verticalScrollBar()->setValue(value);
        settle(10);
    }
    qint64 m_nowMs = 1000000;
    std::unique_ptr<QWidget> m_host;
    GameListWidget* m_page = nullptr;
};

TEST_F(HomeListTest, PlaceholdersHaveTheirSectionsHeightsAndEmptyRowsLeaveNoTrace) {
    loadHome();
    m_page->initView();
    // Nothing is materialised during the build itself.
    EXPECT_TRUE(m_page->loadedItems().isEmpty());
    const auto r = rows();
    ASSERT_EQ(r.size(), 5u);
    const int heights[] = {306, 706, 306, 902, 306};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(r[static_cast<size_t>(i)].first, i);
        QWidget* w = content()->itemAt(i + 1)->widget();  // after the banner
        EXPECT_EQ(w->height(), heights[i]) << "row " << i;
        EXPECT_EQ(w->property("itemHeight").toInt(), heights[i]) << "row " << i;
    }
    const int expected = 400 + 40 + (306 + 706 + 306 + 902 + 306) + 4 * 40;
    EXPECT_EQ(m_page->contentWidget()->height(), expected);

    ASSERT_TRUE(settleUntil([&] { return !m_page->loadedItems().isEmpty(); }));
    // Materialised sections keep the placeholder's height.
    for (auto* s : m_page->loadedItems()) EXPECT_EQ(s->height(), heights[s->property("dataIndex").toInt()]);
    EXPECT_EQ(m_page->contentWidget()->height(), expected);
}

TEST_F(HomeListTest, BandIsTwoViewportsAfterTheCheckAndHalfWhileScrolling) {
    catalogueApi().setHomeShape(standin::CatalogueApi::HomeShape::Long200);
    ASSERT_NO_FATAL_FAILURE(build());
    const int h = m_page->scrollArea()->viewport()->height();
    ASSERT_GT(h, 0);
    EXPECT_EQ(loaded(), rowsIn(0, h + 2 * h));

    // Moderate speed (1 px/ms): every event queues an update (the first
    // event only starts the clock).
    scrollTo(100, 100);
    const int v = 20000;
    scrollTo(v, v - 100);
    EXPECT_EQ(loaded(), rowsIn(v - h / 2, v + h + h / 2));
}

TEST_F(HomeListTest, TwoHundredRowsDownAndBackKeepsSectionsBoundedAndHeightsExact) {
    catalogueApi().setHomeShape(standin::CatalogueApi::HomeShape::Long200);
    ASSERT_NO_FATAL_FAILURE(build());
    const int contentHeight = m_page->contentWidget()->height();
    EXPECT_EQ(contentHeight, 200 * 306 + 199 * 40);
    const int h = m_page->scrollArea()->viewport()->height();
    const int bound = (3 * h) / 346 + 3;  // sections that fit two bands of h/2 around the view
    const int max = m_page->scrollArea()->verticalScrollBar()->maximum();
    size_t most = 0;
    for (int v = 0; v <= max; v += 300) {
        scrollTo(v, 300);
        most = std::max(most, static_cast<size_t>(m_page->loadedItems().size()));
    }
    for (int v = max; v >= 0; v -= 300) {
        scrollTo(v, 300);
        most = std::max(most, static_cast<size_t>(m_page->loadedItems().size()));
    }
    EXPECT_LE(most, static_cast<size_t>(std::max(bound, 5 * h / 346 + 3)));
    EXPECT_EQ(m_page->contentWidget()->height(), contentHeight);
    int sum = 0;
    for (int i = 0; i < content()->count(); ++i) {
        if (QWidget* w = content()->itemAt(i)->widget()) {
            EXPECT_EQ(w->height(), 306);
            sum += w->height();
        }
    }
    EXPECT_EQ(sum, 200 * 306);
}

TEST_F(HomeListTest, FlingFasterThanFivePixelsPerMillisecondQueuesNothing) {
    catalogueApi().setHomeShape(standin::CatalogueApi::HomeShape::Long200);
    ASSERT_NO_FATAL_FAILURE(build());
    const std::set<int> before = loaded();
    scrollTo(30000, 10);  // 3000 px/ms
    scrollTo(40000, 10);
    EXPECT_EQ(loaded(), before);
    // A resize brings the band to the view again.
    QMetaObject::invokeMethod(m_page, "onResizeLayout");
    const int h = m_page->scrollArea()->viewport()->height();
    EXPECT_EQ(loaded(), rowsIn(40000 - 2 * h, 40000 + 3 * h));
}

TEST_F(HomeListTest, CoverClickEmitsOnceAndLabelsNothing) {
    catalogueApi().setHomeShape(standin::CatalogueApi::HomeShape::NoBanner);
    ASSERT_NO_FATAL_FAILURE(build());
    ASSERT_FALSE(m_page->loadedItems().isEmpty());
    GameListItemWidget* first = nullptr;
    for (auto* s : m_page->loadedItems())
        if (s->property("dataIndex").toInt() == 0) first = s;
    ASSERT_NE(first, nullptr);
    QSignalSpy spy(SignBridge::instance(), &SignBridge::itemClicked);
    auto covers = first->grid()->findChildren<WebImageWidget*>();
    ASSERT_EQ(covers.size(), 4);
    QTest::mouseClick(covers[0], Qt::LeftButton);
    ASSERT_EQ(spy.count(), 1);
    EXPECT_EQ(spy.at(0).at(0).toInt(), 101);
    for (QLabel* label : first->grid()->findChildren<QLabel*>()) QTest::mouseClick(label, Qt::LeftButton);
    EXPECT_EQ(spy.count(), 1);
}

TEST_F(HomeListTest, NewAnswerRebuildsAndNarrowWindowsNarrowTheRows) {
    ASSERT_NO_FATAL_FAILURE(build());
    ASSERT_FALSE(m_page->loadedItems().isEmpty());
    QPointer<GameListItemWidget> old = m_page->loadedItems().first();
    m_page->initView();
    EXPECT_TRUE(m_page->loadedItems().isEmpty());
    ASSERT_TRUE(settleUntil([&] { return !m_page->loadedItems().isEmpty(); }));
    settle(20);
    EXPECT_TRUE(old.isNull());

    // Where the vertical bar (8 px) leaves less than the design's 1320 px,
    // the content takes what it leaves and the tiles narrow to it: no tile
    // runs under the bar or past the page (the fourth card on a 1280-px
    // screen did). Wider, the content takes the page's width.
    struct Row {
        int window;
        int content;
    };
    for (const Row& row : std::vector<Row>{{1000, 992}, {1280, 1272}, {1440, 1440}, {1600, 1600}}) {
        SCOPED_TRACE(row.window);
        m_host->resize(row.window, 800);
        EXPECT_TRUE(settleUntil([&] { return m_page->contentWidget()->width() == row.content; }, 5000))
            << m_page->contentWidget()->width();
        EXPECT_EQ(m_page->scrollArea()->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
        settle(50);
        QWidget* view = m_page->scrollArea()->viewport();
        ASSERT_FALSE(m_page->loadedItems().isEmpty());
        for (GameListItemWidget* section : m_page->loadedItems()) {
            const QList<QFrame*> tiles = section->grid()->findChildren<QFrame*>("GameGridItemWidget");
            ASSERT_FALSE(tiles.isEmpty());
            for (QFrame* tile : tiles) {
                const int right = tile->mapTo(view, QPoint(tile->width(), 0)).x();
                EXPECT_LE(right, view->width()) << section->titleLabel()->text().toStdString();
            }
        }
    }
}

// The banner takes the page's width when the list is built in a page that
// already has its size (the home answer comes after the window is shown), as
// on a resize: the dots sit at the middle of what the page shows, not of the
// 1440-px design (at 200 % on a 1080-line screen the page is 960 px wide).
TEST_F(HomeListTest, BannerAndItsDotsFollowThePagesWidth) {
    for (int width : {960, 1440, 1280}) {
        SCOPED_TRACE(width);
        m_host->resize(width, 800);
        settle(20);
        ASSERT_NO_FATAL_FAILURE(build());
        ASSERT_EQ(GameBannerWidget::s_instances.size(), 1);
        GameBannerWidget* banner = GameBannerWidget::s_instances.first();
        EXPECT_EQ(banner->width(), m_page->width());
        ASSERT_NE(banner->indicator(), nullptr);
        EXPECT_LE(std::abs(banner->indicator()->geometry().center().x() - m_page->width() / 2), 1);
    }
}

}  // namespace
}  // namespace vltest

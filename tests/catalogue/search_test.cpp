// The search pop-up's history panel and the result page with its cards.
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalSpy>
#include <QTest>
#include <QTextEdit>
#include <QWidget>

#include <cstdlib>
#include <memory>

#include "catalogue/gamesearchwidgets.h"
#include "catalogue/webimagewidget.h"
#include "catalogue_fixture.h"
#include "form/signbridge.h"
#include "service/data-service.h"

namespace vltest {
namespace {

// Checks the history panel and the search result page by putting data straight into the shared
// DataService, telling the widget to refresh, and reading child widgets or grabbed pixels back. No
// search request is sent: the result tests fill searchGames themselves and then call the page's
// handler or showResults. The order matters, because a refresh shows what DataService (and the
// page's keyword) holds at that moment. Names, keywords and tags carry HTML markup, so a label
// that rendered it as rich text would be caught.
TEST_F(CatalogueTest, HistoryButtonsAreLaidOutByHandAndCleared) {
    GameSearchHistorySubWidget panel;
    panel.initView();
    std::vector<std::string> history;
    for (int i = 0; i < 10; ++i) history.push_back("关键词" + std::to_string(i));
    // Markup in one entry shows that the button takes the keyword literally, character for
    // character.
    history[3] = "<b>粗体</b>";
    DataService::instance().searchHistory = history;
    panel.updateHistory();
    auto buttons = panel.buttonContainer()->findChildren<QPushButton*>("SearchHistory");
    ASSERT_EQ(buttons.size(), 10);
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(buttons[i]->pos(), QPoint(10 + 98 * (i % 3), 10 + 42 * (i / 3))) << i;
        EXPECT_EQ(buttons[i]->size(), QSize(88, 32));
    }
    EXPECT_EQ(buttons[3]->text(), "<b>粗体</b>");
    // One row needs 50 px and each further row 42: ten buttons fill four rows, so 50 + 3 * 42 =
    // 176. The empty panel below keeps the 50 of a single row.
    EXPECT_EQ(panel.buttonContainer()->height(), 176);

    // No events are pumped between this click and the checks, so the old buttons must already be
    // gone from the container when the click returns; a deletion left to the event loop would
    // still be found.
    panel.clearButton()->click();
    EXPECT_TRUE(DataService::instance().searchHistory.empty());
    EXPECT_TRUE(panel.buttonContainer()->findChildren<QPushButton*>("SearchHistory").isEmpty());
    EXPECT_EQ(panel.buttonContainer()->height(), 50);
}

// Owns the page through its host: m_page is a plain pointer to a child of m_host and dangles once
// the host is reset.
class ResultPageTest : public CatalogueTest {
protected:
    void SetUp() override {
        CatalogueTest::SetUp();
        // Inside a host without a layout, as in the page stack: the page's
        // own minimum size does not resize a window.
        m_host = std::make_unique<QWidget>();
        m_page = new GameSearchResultWidget(m_host.get());
        m_page->initView();
        m_page->resize(1400, 1000);
        // Wider than the page, so that a test can widen the page to 1600 and still have it inside
        // the host.
        m_host->resize(1700, 1000);
        m_host->show();
    }
    void TearDown() override {
        // The page goes before the base fixture's TearDown runs, not after it when the members are
        // destroyed.
        m_host.reset();
        CatalogueTest::TearDown();
    }
    // Plays a finished search with `games` results, ids counting up from 300. Each character of
    // `labels` becomes one tag, so "ab" gives two tags and "abc" three. The handler is called
    // directly, so the cards can be read as soon as this returns.
    void answer(int games, const std::string& labels = "ab") {
        RESULT_GAME_LIST r;
        for (int i = 0; i < games; ++i) {
            RESULT_GAME_LIST_ITEM g;
            g.id = 300 + i;
            g.name = "<i>游戏</i>" + std::to_string(i);
            g.evaluation = "<a href='x'>评价</a>";
            for (char c : labels) g.game_labels.push_back(std::string("<u>") + c + "</u>");
            g.mobile_image_url = images().gameUrl(g.id);
            r.game_list.push_back(g);
        }
        DataService::instance().searchGames = r;
        m_page->on_sigGamesSearchFinished();
    }
    std::unique_ptr<QWidget> m_host;
    GameSearchResultWidget* m_page = nullptr;
};

TEST_F(ResultPageTest, CountLabelNamesTheLatestKeywordAsPlainText) {
    // Set before the answer, since the count label is worded from the keyword when the results are
    // shown.
    m_page->keyword = "<b>x</b>";
    answer(3);
    ASSERT_NE(m_page->countLabel(), nullptr);
    EXPECT_EQ(m_page->countLabel()->text(), "来源于网络上搜索，找到 3 个“<b>x</b>”的相关内容");
    EXPECT_EQ(m_page->countLabel()->textFormat(), Qt::PlainText);
    ASSERT_EQ(m_page->cards().size(), 3);
    GameSearchResultItemWidget* card = m_page->cards()[0];
    EXPECT_EQ(card->titleLabel()->text(), "<i>游戏</i>0");
    EXPECT_EQ(card->titleLabel()->textFormat(), Qt::PlainText);
    EXPECT_EQ(card->description()->toPlainText(), "<a href='x'>评价</a>");
    const auto tags = card->labelRow()->findChildren<QLabel*>();
    ASSERT_EQ(tags.size(), 2);
    EXPECT_EQ(tags[0]->textFormat(), Qt::PlainText);

    m_page->keyword = "y";
    // An empty answer must also replace the three earlier cards, not leave them standing under a
    // count of 0.
    answer(0);
    EXPECT_EQ(m_page->countLabel()->text(), "来源于网络上搜索，找到 0 个“y”的相关内容");
    EXPECT_TRUE(m_page->cards().isEmpty());
}

TEST_F(ResultPageTest, PressesOpenTheGameOnceAndTheColumnFollowsTheWidth) {
    answer(1, "abc");
    pumpFor(20);
    // The column is the page's width less 425: 1400 gives 975 here, and 1600 gives 1175 at the
    // end.
    EXPECT_EQ(m_page->leftColumn()->width(), 975);
    // The list takes what its scroll area shows of the column (no sideways
    // bar), the card the design's width in it.
    QScrollArea* scroll = m_page->leftColumn()->findChild<QScrollArea*>();
    ASSERT_NE(scroll, nullptr);
    EXPECT_EQ(m_page->listContainer()->width(), scroll->viewport()->width());
    EXPECT_EQ(m_page->cards()[0]->width(), GameSearchResultItemWidget::kDesignWidth);
    GameSearchResultItemWidget* card = m_page->cards()[0];
    QSignalSpy spy(SignBridge::instance(), &SignBridge::itemClicked);
    struct Case {
        const char* name;
        QPoint at;
    };
    const std::vector<Case> presses = {
        {"title", QPoint(220, 35)}, {"tags", QPoint(220, 85)}, {"description", QPoint(300, 150)}};
    for (const Case& c : presses) {
        // Clearing first makes the count belong to this press alone; a press handled by both a
        // child and the card would give 2.
        spy.clear();
        QTest::mouseClick(card, Qt::LeftButton, Qt::NoModifier, c.at);
        EXPECT_EQ(spy.count(), 1) << c.name;
    }
    spy.clear();
    QTest::mouseClick(card->cover(), Qt::LeftButton);
    EXPECT_EQ(spy.count(), 1) << "cover";
    for (QPushButton* details : card->findChildren<QPushButton*>()) {
        spy.clear();
        QTest::mouseClick(details, Qt::LeftButton);
        EXPECT_EQ(spy.count(), 1) << "查看详情";
    }
    // The spy still holds the signal of the last press, whose first argument is the game's id, 300
    // for the first result. The assertion keeps at(0) from reading an empty list.
    ASSERT_GT(spy.count(), 0);
    EXPECT_EQ(spy.at(0).at(0).toInt(), 300);

    m_page->resize(1600, 1000);
    pumpFor(20);
    EXPECT_EQ(m_page->leftColumn()->width(), 1175);
}

// The pixel of `rect` that differs most from `paper`: the ink of a text
// drawn there (its fully covered pixels), whatever the font's shapes.
uint32_t inkIn(const QImage& image, const QRect& rect, uint32_t paper) {
    // If nothing is drawn in the rectangle the paper colour itself comes back, and a comparison
    // with the text colour fails.
    uint32_t ink = paper;
    int best = -1;
    for (int y = rect.top(); y <= rect.bottom(); ++y) {
        for (int x = rect.left(); x <= rect.right(); ++x) {
            const uint32_t c = rgbAt(image, x, y);
            int d = 0;
            // Sums the distances of the three colour channels. On white, 0x181818 scores 3 * 231 =
            // 693 and a half-covered edge pixel of 0x808080 only 381, so the full ink wins. The
            // casts to int keep the subtraction from wrapping below zero.
            for (int shift : {0, 8, 16}) d += std::abs(int((c >> shift) & 255) - int((paper >> shift) & 255));
            if (d > best) {
                best = d;
                ink = c;
            }
        }
    }
    return ink;
}

// A card drawn inside the catalogue frame's sheet, as in the program: its
// white panel with the grey border, the text colours of title, tags,
// description and "查看详情", and the grey tag pills.
TEST_F(CatalogueTest, ResultCardKeepsItsLook) {
    QWidget host;
    // The sheet's #GameAreaWidget rule matches by this object name. Its QFrame rule reaches the
    // card as a descendant, so the card's own styling has to hold against a transparent
    // background.
    host.setObjectName("GameAreaWidget");
    host.setStyleSheet("#GameAreaWidget{background: #F4F4F4;} QFrame{background: transparent;}");
    auto* page = new GameSearchResultWidget(&host);
    page->initView();
    page->resize(1400, 1000);
    host.resize(1400, 1000);
    host.show();
    RESULT_GAME_LIST r;
    RESULT_GAME_LIST_ITEM g;
    g.id = 1;
    g.name = "MMMMMMMM";
    g.evaluation = "MMMMMMMM MMMMMMMM";
    g.game_labels = {"MM", "MM"};
    r.game_list.push_back(g);
    DataService::instance().searchGames = r;
    page->showResults();
    pumpFor(20);
    ASSERT_EQ(page->cards().size(), 1);
    const QImage shot = page->cards()[0]->grab().toImage();
    const uint32_t white = 0xFFFFFF;
    EXPECT_TRUE(near(rgbAt(shot, 500, 245), white)) << "panel";
    EXPECT_TRUE(near(rgbAt(shot, 441, 0), 0xE8E8E8, 8)) << "border";
    EXPECT_TRUE(near(inkIn(shot, QRect(206, 24, 300, 30), white), 0x181818, 16)) << "title";
    EXPECT_TRUE(near(rgbAt(shot, 209, 87), 0xF0F0F0, 8)) << "tag pill";
    // Measured against the pill's grey. A white pixel beside the pill differs from it by only 45
    // and the text colour by 414, so the text is still what is found.
    EXPECT_TRUE(near(inkIn(shot, QRect(210, 76, 60, 22), 0xF0F0F0), 0x666666, 40)) << "tag text";
    EXPECT_TRUE(near(inkIn(shot, QRect(206, 118, 400, 30), white), 0x666666, 40)) << "description";
    EXPECT_TRUE(near(inkIn(shot, QRect(778, 214, 56, 24), white), 0x008FFF, 60)) << "查看详情";
}

}  // namespace
}  // namespace vltest

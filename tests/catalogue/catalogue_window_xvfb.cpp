// The catalogue's pages in the main window as main starts it, on a real X
// server, at the window sizes narrower than the catalogue's design (a
// 1280 x 1024 screen, and 1920 x 1080 at 200 %: 960 logical pixels; see
// CMakeLists.txt) and at the design's own: the home list's tiles keep the
// section titles' inset from the page's edges, and a search result card
// fits its column, 查看详情 drawn on the screen.
#include <QAbstractButton>
#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QTextEdit>

#include <cmath>
#include <cstdlib>
#include <string>

#include "catalogue/gamelistwidget.h"
#include "catalogue/gamesearchwidgets.h"
#include "catalogue_fixture.h"
#include "form/gameareawidget.h"
#include "form/mainwidget.h"
#include "main/app_startup.h"

namespace vltest {
namespace {

std::string text(const QRect& r) {
    return std::to_string(r.x()) + "," + std::to_string(r.y()) + " " + std::to_string(r.width()) + "x" +
           std::to_string(r.height());
}

class CatalogueWindowOnX : public CatalogueTest {
protected:
    void SetUp() override {
        CatalogueTest::SetUp();
        ASSERT_EQ(QGuiApplication::platformName(), "xcb");
        m_window = app_startup::showMainWindow();
        m_window->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(m_window));
    }
    void TearDown() override {
        app_startup::closeMainWindow();
        CatalogueTest::TearDown();
    }

    // The widget's rectangle on the screen, in logical pixels.
    static QRect onScreen(const QWidget& widget) { return QRect(widget.mapToGlobal(QPoint(0, 0)), widget.size()); }
    static QImage grabScreen() { return QGuiApplication::primaryScreen()->grabWindow(0).toImage(); }
    // The grab is in the screen's pixels, widget positions are logical.
    static qreal ratio() { return QGuiApplication::primaryScreen()->devicePixelRatio(); }
    static QRect native(const QRect& logical) {
        const qreal r = ratio();
        return QRect(QPoint(static_cast<int>(std::lround(logical.left() * r)),
                            static_cast<int>(std::lround(logical.top() * r))),
                     QPoint(static_cast<int>(std::lround((logical.right() + 1) * r)) - 1,
                            static_cast<int>(std::lround((logical.bottom() + 1) * r)) - 1));
    }
    static void saveShot(const QImage& shot, const char* name) {
        const char* dir = std::getenv("VL_SCREENSHOT_DIR");
        if (dir == nullptr) return;
        const QSize size = QGuiApplication::primaryScreen()->size();
        shot.save(QString::fromUtf8(dir) + QString("/%1_%2x%3.png").arg(name).arg(size.width()).arg(size.height()));
    }

    MainWidget* m_window = nullptr;
};

// Every tile of every section in view, and its name, starts no nearer the
// page's left edge than the section's title does, and ends as far from the
// right edge (the scroll bar's side): below the design width the tiles ran
// from x = 0 to the bar while the titles kept their inset. On the screen,
// the page shows white in the inset beside each cover.
TEST_F(CatalogueWindowOnX, HomeTilesKeepTheSectionTitlesInset) {
    GameListWidget* home = m_window->gameArea()->homePage();
    ASSERT_TRUE(settleUntil([&] { return !home->loadedItems().isEmpty(); }, kWaitMs));
    settle(200);
    QWidget* view = home->scrollArea()->viewport();
    // The first section at the top of the page (at 200 % the banner fills
    // the page as it opens).
    GameListItemWidget* top = home->loadedItems().front();
    for (GameListItemWidget* section : home->loadedItems())
        if (section->y() < top->y()) top = section;
    home->scrollArea()->verticalScrollBar()->setValue(top->y());
    settle(200);
    const QRect shown = onScreen(*view);
    int tilesChecked = 0;
    int titleInset = 0;
    for (GameListItemWidget* section : home->loadedItems()) {
        QLabel* title = section->titleLabel();
        // The title row starts with its icon.
        QWidget* titleRow = title->parentWidget();
        int inset = title->mapTo(section, QPoint(0, 0)).x();
        for (QAbstractButton* icon : titleRow->findChildren<QAbstractButton*>())
            inset = std::min(inset, icon->mapTo(section, QPoint(0, 0)).x());
        ASSERT_GT(inset, 0);
        titleInset = inset;
        const int left = onScreen(*section).left() + inset;
        const int right = shown.right() - inset;
        for (QFrame* tile : section->grid()->findChildren<QFrame*>("GameGridItemWidget")) {
            const QRect t = onScreen(*tile);
            if (!t.intersects(shown)) continue;
            ++tilesChecked;
            SCOPED_TRACE(title->text().toStdString() + " tile at " + text(t));
            EXPECT_GE(t.left(), left);
            EXPECT_LE(t.right(), right);
            for (QLabel* name : tile->findChildren<QLabel*>()) EXPECT_GE(onScreen(*name).left(), left);
        }
    }
    EXPECT_GE(tilesChecked, 4);

    // The first row's first cover: its colour inside it, the page's white in
    // the title's inset left of it.
    GameListItemWidget* first = top;
    QFrame* firstTile = nullptr;
    for (QFrame* tile : first->grid()->findChildren<QFrame*>("GameGridItemWidget"))
        if (firstTile == nullptr || tile->mapTo(first, QPoint(0, 0)).x() < firstTile->mapTo(first, QPoint(0, 0)).x())
            if (!tile->findChildren<QLabel*>().isEmpty()) firstTile = tile;
    ASSERT_NE(firstTile, nullptr);
    const QRect cover = native(onScreen(*firstTile));
    const QRect page = native(shown);
    const int y = cover.top() + static_cast<int>(60 * ratio());
    ASSERT_TRUE(page.contains(QPoint(page.left(), y)));
    QImage shot;
    const bool drawn = settleUntil(
        [&] {
            shot = grabScreen();
            return !near(rgbAt(shot, cover.left() + cover.width() / 2, y), 0xFFFFFF, 8);
        },
        kWaitMs);
    saveShot(shot, "home_tiles");
    ASSERT_TRUE(drawn) << "the first cover was never drawn";
    const int insetEnd = page.left() + static_cast<int>(std::lround(titleInset * ratio()));
    for (int x = page.left(); x < insetEnd; ++x)
        EXPECT_TRUE(near(rgbAt(shot, x, y), 0xFFFFFF, 8)) << "x = " << x << " in the inset, the cover at " << cover.left();
}

// A search's result cards fit the result column: each card, its result line
// and 查看详情 lie inside what the column's scroll area shows, and the
// screen shows 查看详情's blue text (at 200 % it was out of sight, at
// 1280 px cut off). The line above them that counts the results shows
// whole inside the column.
TEST_F(CatalogueWindowOnX, SearchResultCardsFitTheColumn) {
    GameAreaWidget* area = m_window->gameArea();
    GameSearchResultWidget* results = area->searchPage();
    area->on_search_return_pressed("游戏10");
    ASSERT_TRUE(settleUntil([&] { return results->isVisible() && results->cards().size() == 9; }, kWaitMs));
    settle(200);
    auto* scroll = results->leftColumn()->findChild<QScrollArea*>();
    ASSERT_NE(scroll, nullptr);
    const QRect shown = onScreen(*scroll->viewport());
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    QLabel* count = results->countLabel();
    ASSERT_NE(count, nullptr);
    const QRect countAt = onScreen(*count);
    EXPECT_LE(countAt.right(), onScreen(*results->leftColumn()).right()) << "count line at " << text(countAt);
    // Its whole text inside it: on one line, or wrapped to the lines it has.
    const bool whole = count->wordWrap()
                           ? count->heightForWidth(count->width()) <= count->height()
                           : count->fontMetrics().horizontalAdvance(count->text()) <= count->contentsRect().width();
    EXPECT_TRUE(whole) << "count line at " << text(countAt) << " holds " << count->text().toStdString();
    for (GameSearchResultItemWidget* card : results->cards()) {
        const QRect c = onScreen(*card);
        SCOPED_TRACE("card at " + text(c) + ", the column shows " + text(shown));
        EXPECT_GE(c.left(), shown.left());
        EXPECT_LE(c.right(), shown.right());
        EXPECT_LE(card->width(), GameSearchResultItemWidget::kDesignWidth);
        const QRect details = onScreen(*card->detailsButton());
        EXPECT_TRUE(c.contains(details)) << "查看详情 at " << text(details);
        EXPECT_LE(details.right(), shown.right()) << "查看详情 at " << text(details);
        EXPECT_LE(details.right(), screen.right()) << "查看详情 at " << text(details);
        const QRect line = onScreen(*card->description());
        EXPECT_LE(line.right(), c.right()) << "result line at " << text(line);
    }

    // 查看详情 of the first card, drawn: its blue ink on the white card.
    GameSearchResultItemWidget* first = results->cards().front();
    const QRect details = native(onScreen(*first->detailsButton()) & shown & screen);
    ASSERT_FALSE(details.isEmpty());
    QImage shot;
    auto blueDrawn = [&] {
        shot = grabScreen();
        for (int y = details.top(); y <= details.bottom(); ++y)
            for (int x = details.left(); x <= details.right(); ++x)
                if (near(rgbAt(shot, x, y), 0x008FFF, 60)) return true;
        return false;
    };
    const bool drawn = settleUntil(blueDrawn, kWaitMs);
    saveShot(shot, "search_results");
    EXPECT_TRUE(drawn) << "no blue text at " << text(details);
}

}  // namespace
}  // namespace vltest

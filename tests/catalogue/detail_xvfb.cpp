// The game detail page in the running main window on a real X server, on
// the screens users have (1366 x 768, and 1920 x 1080 at 100 %, 125 % and
// 200 %; see CMakeLists.txt): when the page opens, the start button is
// wholly on the screen inside the page, drawn there, with no sideways scroll
// bar and a scroll bar that can be seen where the page scrolls; a click on
// it through XTEST starts the game at the session manager, whose status
// query reaches a stand-in signalling proxy. Wherever the page is scrolled,
// no text or button of it lies under the start row; another game's page
// opens at its top. The thumbnail strip sits right under the picture.
#include <QGuiApplication>
#include <QAbstractButton>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTest>
#include <QTextEdit>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>

#include "../input/xtest_driver.h"
#include "catalogue/gamedetailwidget.h"
#include "catalogue/webimagewidget.h"
#include "catalogue_fixture.h"
#include "detail_start_link.h"
#include "cloudgame_client.pb.h"
#include "form/gameareawidget.h"
#include "form/mainwidget.h"
#include "http_biz/RequestData.h"
#include "main/app_startup.h"
#include "service/data-service.h"

namespace vltest {
namespace {

namespace pb = com::velarodn::proto;

constexpr int64_t kUid = 30004;
constexpr int kGame = 101;

std::string text(const QRect& r) {
    return std::to_string(r.x()) + "," + std::to_string(r.y()) + " " + std::to_string(r.width()) + "x" +
           std::to_string(r.height());
}

// Channel distance of two colours.
int distance(QColor a, QColor b) {
    return std::max({std::abs(a.red() - b.red()), std::abs(a.green() - b.green()), std::abs(a.blue() - b.blue())});
}

class DetailPageOnX : public CatalogueTest {
protected:
    void SetUp() override {
        CatalogueTest::SetUp();
        DataService::instance().myGameIds = RESULT_GAMES_MY_GAME_IDS();
    }
    void TearDown() override {
        app_startup::closeMainWindow();
        m_link.stop();
        DataService::instance().myGameIds = RESULT_GAMES_MY_GAME_IDS();
        DataService::instance().currentGameId = 0;
        signOut();
        CatalogueTest::TearDown();
    }

    // A signed-in user with the game installed and no save uploading, and a
    // logged-in signalling link: what a click on the start button needs to
    // start the game.
    void signInAndLink() {
        signInAs(kUid);
        DataService::instance().myGameIds.game_ids.push_back(kGame);
        businessApi().setSaveStates({{false, true}});
        ASSERT_NO_FATAL_FAILURE(m_link.start(kUid, true));
    }

    // The widget's rectangle on the screen, in logical pixels.
    static QRect onScreen(const QWidget& widget) { return QRect(widget.mapToGlobal(QPoint(0, 0)), widget.size()); }

    // The screen's colour at a point of the widget (the grab is in the
    // screen's pixels, widget positions are logical).
    static QColor shown(const QImage& shot, const QWidget& widget, QPoint local) {
        const QPoint global = widget.mapToGlobal(local);
        const qreal ratio = widget.devicePixelRatioF();
        return shot.pixelColor(static_cast<int>(std::lround(global.x() * ratio)),
                               static_cast<int>(std::lround(global.y() * ratio)));
    }

    static void saveShot(const QImage& shot, const char* name) {
        const char* dir = std::getenv("VL_SCREENSHOT_DIR");
        if (dir == nullptr) return;
        const QSize size = QGuiApplication::primaryScreen()->size();
        shot.save(QString::fromUtf8(dir) + QString("/%1_%2x%3.png").arg(name).arg(size.width()).arg(size.height()));
    }

    // The page's texts, pictures and buttons that the start row covers, as
    // "what at x,y"; the parts of them scrolled out of the page's view do
    // not count.
    static std::string underTheRow(GameDetailWidget& page) {
        const QRect row = onScreen(*page.actionRow());
        const QRect view = onScreen(*page.scrollArea()->viewport());
        std::string out;
        QList<QWidget*> shown;
        for (QLabel* w : page.innerStack()->findChildren<QLabel*>()) shown.append(w);
        for (QTextEdit* w : page.innerStack()->findChildren<QTextEdit*>()) shown.append(w);
        for (QAbstractButton* w : page.innerStack()->findChildren<QAbstractButton*>()) shown.append(w);
        for (QWidget* w : shown) {
            if (!w->isVisibleTo(&page) || page.actionRow()->isAncestorOf(w)) continue;
            const QRect seen = onScreen(*w) & view;
            if (seen.isEmpty() || !seen.intersects(row)) continue;
            const QLabel* label = qobject_cast<QLabel*>(w);
            out += (label != nullptr ? label->text().toStdString() : std::string(w->metaObject()->className())) +
                   " at " + text(onScreen(*w)) + "; ";
        }
        return out;
    }

    XTestDriver m_input;
    DetailStartLink m_link;
};

TEST_F(DetailPageOnX, StartButtonIsInViewWhenThePageOpensAndAClickStartsTheGame) {
    ASSERT_EQ(QGuiApplication::platformName(), "xcb");
    ASSERT_TRUE(m_input.connected());
    // The window as main builds it, with the program's own UI service.
    MainWidget* window = app_startup::showMainWindow();
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    ASSERT_NO_FATAL_FAILURE(signInAndLink());

    // The game's card as the catalogue opens it.
    GameAreaWidget* area = window->gameArea();
    GameDetailWidget* page = area->detailPage();
    QSignalSpy saveAnswers(RequestData::instance(), &RequestData::sigQueryGameSaveInfoFinished);
    area->on_game_item_clicked(kGame);
    ASSERT_TRUE(settleUntil([&] { return page->isVisible() && page->detail().data.id == kGame; }, kWaitMs));
    ASSERT_TRUE(settleUntil([&] { return saveAnswers.count() > 0; }, kWaitMs));
    settle(100);

    QPushButton* start = page->startButton();
    ASSERT_TRUE(start->isVisible());
    EXPECT_EQ(start->text(), QStringLiteral("启 动 游 戏"));
    QScrollArea* scroll = page->scrollArea();
    const QRect button = onScreen(*start);
    const QRect visible = onScreen(*page);
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    EXPECT_TRUE(visible.contains(button)) << "button at " << text(button) << ", the page shows " << text(visible);
    EXPECT_TRUE(screen.contains(button)) << "button at " << text(button) << ", the screen " << text(screen);
    EXPECT_FALSE(scroll->horizontalScrollBar()->isVisible()) << "content " << page->contentSize().width()
                                                             << " px wide in a page of " << page->width();

    // What the screen shows, once it has drawn the button: its dark face at
    // its left end (clear of the label and the rounded ends), and the scroll
    // bar's handle, which stands out from the white page.
    QScrollBar* bar = scroll->verticalScrollBar();
    const bool scrolls = bar->maximum() > 0;
    const QPoint face(24, start->height() / 2);
    QImage shot;
    auto drawn = [&] {
        shot = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
        if (distance(shown(shot, *start, face), QColor("#181818")) > 8) return false;
        return !scrolls || distance(shown(shot, *bar, QPoint(bar->width() / 2, 10)), QColor("#FFFFFF")) >= 0x40;
    };
    const bool seen = settleUntil(drawn, kWaitMs);
    saveShot(shot, "detail_page");
    EXPECT_TRUE(seen) << "button face " << shown(shot, *start, face).name().toStdString();
    if (scrolls) {
        EXPECT_TRUE(bar->isVisible());
        EXPECT_TRUE(screen.contains(onScreen(*bar))) << "scroll bar at " << text(onScreen(*bar));
    }

    // A click on it, as the user's, starts the game: the session manager
    // asks the service for the game's status through the proxy.
    const qreal ratio = start->devicePixelRatioF();
    const QPoint centre = start->mapToGlobal(start->rect().center());
    ASSERT_TRUE(m_input.moveTo(static_cast<int>(std::lround(centre.x() * ratio)),
                               static_cast<int>(std::lround(centre.y() * ratio))));
    ASSERT_TRUE(m_input.click(1));
    EXPECT_TRUE(settleUntil([&] { return m_link.sentToPeer(pb::PROTOCOL_QUERY_GAME_STATUS_REQ) >= 1u; }, kWaitMs));
    EXPECT_EQ(m_link.manager->currentGameId(), kGame);
}

// Scrolled from its top to its end, the page keeps every text and button of
// it clear of the start row (on 1366 x 768 the row stood over 游戏配置 as the
// page opened); a page scrolled to its end and left, another game's page
// opens at its top, its name and 返回 in view.
TEST_F(DetailPageOnX, NothingScrollsUnderTheStartRowAndAnotherGameOpensAtTheTop) {
    ASSERT_EQ(QGuiApplication::platformName(), "xcb");
    signInAs(kUid);
    MainWidget* window = app_startup::showMainWindow();
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    GameAreaWidget* area = window->gameArea();
    GameDetailWidget* page = area->detailPage();
    auto open = [&](int game) {
        area->on_game_item_clicked(game);
        return settleUntil([&] { return page->isVisible() && page->detail().data.id == game; }, kWaitMs);
    };
    ASSERT_TRUE(open(kGame));
    settle(100);

    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    QScrollBar* bar = page->scrollArea()->verticalScrollBar();
    const int end = bar->maximum();
    for (int value : {0, end / 3, 2 * end / 3, end}) {
        SCOPED_TRACE("scrolled to " + std::to_string(value) + " of " + std::to_string(end));
        bar->setValue(value);
        settle(20);
        const QRect row = onScreen(*page->actionRow());
        EXPECT_TRUE(onScreen(*page).contains(row)) << "row at " << text(row);
        EXPECT_TRUE(screen.contains(row)) << "row at " << text(row);
        EXPECT_EQ(underTheRow(*page), "");
    }
    QImage shot = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
    saveShot(shot, "detail_page_end");

    // Left at its end; the next game's page starts at the top.
    emit page->sigBack();
    ASSERT_TRUE(settleUntil([&] { return !page->isVisible(); }, kWaitMs));
    ASSERT_TRUE(open(105));
    settle(100);
    EXPECT_EQ(bar->value(), 0);
    const QRect view = onScreen(*page->scrollArea()->viewport());
    EXPECT_TRUE(view.contains(onScreen(*page->nameLabel()))) << "name at " << text(onScreen(*page->nameLabel()))
                                                             << ", the page shows " << text(view);
    EXPECT_TRUE(view.contains(onScreen(*page->backButton()))) << "返回 at " << text(onScreen(*page->backButton()))
                                                              << ", the page shows " << text(view);
    EXPECT_EQ(underTheRow(*page), "");
    shot = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
    saveShot(shot, "detail_page_next");
}

// The thumbnail strip follows the picture as the page's height shrinks it:
// as the page opens its thumbnails sit right under the picture, no further
// from it than at the design size, and the first shows its screenshot on
// the screen. On screens of 768 logical pixels and taller they are wholly in
// the page's view as it opens (on 1366 x 768 and at 125 % the strip kept its
// design place, some 200 px below the shrunken picture and out of view
// behind the start row's strip); at 200 % on 1920 x 1080 (a 960 x 540
// window) the page is too short for both, and the strip is where the page
// scrolls to.
TEST_F(DetailPageOnX, ThumbnailStripSitsUnderThePictureInViewWhenThePageOpens) {
    ASSERT_EQ(QGuiApplication::platformName(), "xcb");
    signInAs(kUid);
    MainWidget* window = app_startup::showMainWindow();
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    GameAreaWidget* area = window->gameArea();
    GameDetailWidget* page = area->detailPage();
    area->on_game_item_clicked(kGame);
    ASSERT_TRUE(settleUntil([&] { return page->isVisible() && page->detail().data.id == kGame; }, kWaitMs));
    settle(100);

    // At the design size the picture ends at 560 and the thumbnails begin
    // at 631 in the left frame.
    constexpr int kDesignGap = 631 - 560;
    const QRect picture = onScreen(*page->bigPicture());
    const QRect view = onScreen(*page->scrollArea()->viewport());
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    const bool roomy = screen.height() >= 768;
    const QList<WebImageWidget*> thumbs = page->thumbnails();
    ASSERT_FALSE(thumbs.empty());
    for (WebImageWidget* thumb : thumbs) {
        const QRect t = onScreen(*thumb);
        SCOPED_TRACE("thumbnail at " + text(t) + ", the picture at " + text(picture) + ", the page shows " +
                     text(view));
        EXPECT_GT(t.top(), picture.bottom());
        EXPECT_LE(t.top() - (picture.bottom() + 1), kDesignGap);
        if (roomy) {
            EXPECT_TRUE(view.contains(t));
            EXPECT_TRUE(screen.contains(t));
        }
    }

    // The first thumbnail's screenshot, drawn on the screen in the middle
    // of what the page shows of it.
    WebImageWidget* first = thumbs.front();
    const QColor expected(QRgb(standin::ImageServer::colourFor(kGame * 100)));
    const QRect seen = onScreen(*first) & view & screen;
    ASSERT_FALSE(seen.isEmpty()) << "thumbnail at " << text(onScreen(*first)) << ", the page shows " << text(view);
    const QPoint centre = first->mapFromGlobal(seen.center());
    QImage shot;
    const bool drawn = settleUntil(
        [&] {
            shot = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
            return distance(shown(shot, *first, centre), expected) <= 8;
        },
        kWaitMs);
    saveShot(shot, "detail_page_strip");
    EXPECT_TRUE(drawn) << "the thumbnail's centre shows " << shown(shot, *first, centre).name().toStdString()
                       << ", its screenshot is " << expected.name().toStdString();
}

}  // namespace
}  // namespace vltest

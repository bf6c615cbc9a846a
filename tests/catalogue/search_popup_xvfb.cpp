// The title bar's search pop-up in the running main window on a real X
// server, played through XTEST as a user plays it: a click into the search
// box, typing, a click elsewhere, a click back, a click on a history button
// and on a hot search.
// What the pop-up shows is read back from the screen below the title bar, so
// a pop-up cut to the bar's strip, or placed anywhere but under the box,
// fails. Run once at the screen's own scale and once with Qt scaling by 2,
// and at 1366 x 768 with the scale Qt works out for a 96-dpi screen of that
// size, where the pop-up's window is a pixel wider than Qt draws; the
// hot-search box beside the results its click brings up also at 125 % (see
// CMakeLists.txt).
#include <json/json.h>

#include <QApplication>
#include <QFrame>
#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTest>
#include <QX11Info>

#include <xcb/xcb.h>

#include <cmath>
#include <cstdlib>
#include <string>

#include "../input/xtest_driver.h"
#include "catalogue/gamelibrarywidget.h"
#include "catalogue/gamesearchwidgets.h"
#include "catalogue_fixture.h"
#include "form/gameareawidget.h"
#include "form/mainwidget.h"
#include "form/topwidget.h"
#include "http_biz/RequestData.h"
#include "main/app_startup.h"
#include "service/data-service.h"

namespace vltest {
namespace {

class SearchPopupOnX : public CatalogueTest {
protected:
    void TearDown() override {
        delete MainWidget::existing();
        CatalogueTest::TearDown();
    }

    // XTEST speaks the server's pixels; Qt's coordinates are scaled.
    static QPoint nativePoint(const QWidget& widget, QPoint local) {
        const QPoint global = widget.mapToGlobal(local);
        const qreal ratio = widget.devicePixelRatioF();
        return QPoint(static_cast<int>(std::lround(global.x() * ratio)),
                      static_cast<int>(std::lround(global.y() * ratio)));
    }
    void clickAt(const QWidget& widget, QPoint local) {
        const QPoint at = nativePoint(widget, local);
        ASSERT_TRUE(m_input.moveTo(at.x(), at.y()));
        ASSERT_TRUE(m_input.click(1));
    }
    void type(unsigned keycode) {
        ASSERT_TRUE(m_input.key(keycode, true));
        ASSERT_TRUE(m_input.key(keycode, false));
    }
    // The screen's colour at `local` in `widget`, once it shows `expected`
    // (a window just shown or moved is drawn a moment later); the last
    // colour seen otherwise.
    static QColor screenColourOnce(const QWidget& widget, QPoint local, const QColor& expected) {
        QColor seen;
        pumpUntil(
            [&] {
                const QPoint global = widget.mapToGlobal(local);
                const QImage shot =
                    QGuiApplication::primaryScreen()->grabWindow(0, global.x(), global.y(), 1, 1).toImage();
                seen = QColor(shot.pixel(0, 0));
                return seen == expected;
            },
            kWaitMs);
        return seen;
    }
    static void saveShot(const char* name) {
        const char* dir = std::getenv("VL_SCREENSHOT_DIR");
        if (dir == nullptr) return;
        QGuiApplication::primaryScreen()->grabWindow(0).save(QString::fromUtf8(dir) + "/" + name + ".png");
    }

    // The main window as main shows it, the search box clicked and a letter
    // typed: the window and the pop-up that the typing brought, shown and
    // drawn (left null by a failed step).
    void typeIntoTheSearchBox(MainWidget** window, QWidget** popup) {
        ASSERT_EQ(QGuiApplication::platformName(), "xcb");
        ASSERT_TRUE(m_input.connected());
        *window = app_startup::showMainWindow();
        (*window)->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(*window));
        TopWidget* bar = (*window)->topWidget();
        QLineEdit* edit = bar->searchEdit();
        clickAt(*edit, edit->rect().center());
        ASSERT_TRUE(pumpUntil([&] { return QApplication::focusWidget() == edit; }, kWaitMs));
        type(keycode::kA);
        ASSERT_TRUE(pumpUntil([&] { return bar->tipSearchWidget() != nullptr && bar->tipSearchWidget()->isVisible(); },
                              kWaitMs));
        ASSERT_TRUE(QTest::qWaitForWindowExposed(bar->tipSearchWidget()));
        *popup = bar->tipSearchWidget();
    }

    XTestDriver m_input;
};

TEST_F(SearchPopupOnX, ShowsUnderTheBoxKeepsTheTypingAndItsHistorySearches) {
    ASSERT_EQ(QGuiApplication::platformName(), "xcb");
    ASSERT_TRUE(m_input.connected());
    MainWidget* window = MainWidget::instance();
    // The window's own start-up reads the history file; the seed comes after.
    DataService::instance().searchHistory = {"甲乙", "丙丁"};
    window->show();
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    TopWidget* bar = window->topWidget();
    QLineEdit* edit = bar->searchEdit();
    auto* box = bar->findChild<QFrame*>("frameSearch");
    ASSERT_NE(box, nullptr);
    const int barBottom = bar->mapToGlobal(QPoint(0, bar->height())).y();
    auto underTheBox = [&] { return QRect(box->mapToGlobal(QPoint(0, box->height())), QSize(430, 392)); };

    // A click into the box: focus, no pop-up before anything was typed.
    clickAt(*edit, edit->rect().center());
    ASSERT_TRUE(pumpUntil([&] { return QApplication::focusWidget() == edit; }, kWaitMs));
    EXPECT_EQ(bar->tipSearchWidget(), nullptr);

    // Typing shows the pop-up under the box, drawn below the title bar; the
    // edit keeps the focus, so typing goes on into it.
    type(keycode::kA);
    auto shown = [&] { return bar->tipSearchWidget() != nullptr && bar->tipSearchWidget()->isVisible(); };
    ASSERT_TRUE(pumpUntil(shown, kWaitMs));
    QPointer<QWidget> popup = bar->tipSearchWidget();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(popup));
    EXPECT_EQ(popup->geometry(), underTheBox());
    // The pop-up's 1 px #E8E8E8 border half-way down its left edge, and its
    // white card near the bottom.
    const QPoint border(0, 200);
    const QPoint card(215, 370);
    ASSERT_GT(popup->mapToGlobal(border).y(), barBottom);
    EXPECT_EQ(screenColourOnce(*popup, border, QColor("#E8E8E8")), QColor("#E8E8E8"));
    EXPECT_EQ(screenColourOnce(*popup, card, QColor("#FFFFFF")), QColor("#FFFFFF"));
    type(keycode::kP);
    ASSERT_TRUE(pumpUntil([&] { return edit->text() == "ap"; }, kWaitMs));
    EXPECT_EQ(QApplication::focusWidget(), edit);
    EXPECT_TRUE(popup->isVisible());
    saveShot("search_popup_typed");

    // A click elsewhere in the window takes the focus and the pop-up away.
    auto* recommand = bar->findChild<QPushButton*>("btnRecommand");
    ASSERT_NE(recommand, nullptr);
    clickAt(*recommand, recommand->rect().center());
    ASSERT_TRUE(pumpUntil([&] { return !popup->isVisible(); }, kWaitMs));
    EXPECT_NE(QApplication::focusWidget(), edit);

    // A click back into the box shows it with the history, under the box.
    clickAt(*edit, edit->rect().center());
    ASSERT_TRUE(pumpUntil([&] { return popup->isVisible(); }, kWaitMs));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(popup));
    EXPECT_EQ(popup->geometry(), underTheBox());
    auto* page = qobject_cast<GameTipSearchWidget*>(popup.data());
    ASSERT_NE(page, nullptr);
    const QList<QPushButton*> history =
        page->historyPage()->history()->buttonContainer()->findChildren<QPushButton*>("SearchHistory");
    ASSERT_EQ(history.size(), 2);
    QPushButton* first = history.front();
    ASSERT_EQ(first->text(), "甲乙");
    // The button's #F5F5F5, left of its text, below the title bar.
    const QPoint face(8, first->height() / 2);
    ASSERT_GT(first->mapToGlobal(face).y(), barBottom);
    EXPECT_EQ(screenColourOnce(*first, face, QColor("#F5F5F5")), QColor("#F5F5F5"));
    saveShot("search_popup_history");

    // Dragging the window moves the pop-up with it.
    window->move(window->pos() + QPoint(-40, 30));
    ASSERT_TRUE(pumpUntil([&] { return popup->geometry() == underTheBox(); }, kWaitMs))
        << "pop-up at " << popup->x() << "," << popup->y();
    EXPECT_EQ(screenColourOnce(*first, face, QColor("#F5F5F5")), QColor("#F5F5F5"));

    // A click on the history button searches for its keyword and closes the
    // pop-up over the results; the edit keeps the focus.
    const size_t searches = apiHits("POST", "games/search");
    clickAt(*first, first->rect().center());
    GameAreaWidget* area = window->gameArea();
    ASSERT_TRUE(pumpUntil([&] { return area->searchPage()->keyword == "甲乙"; }, kWaitMs));
    EXPECT_EQ(area->pages()->currentIndex(), 2);
    ASSERT_TRUE(pumpUntil([&] { return apiHits("POST", "games/search") == searches + 1; }, kWaitMs));
    Json::Value body;
    Json::Reader().parse(apiServer().lastRequest("POST", "/api/games/search")->body, body);
    EXPECT_EQ(body["keyword"].asString(), "甲乙");
    EXPECT_EQ(QApplication::focusWidget(), edit);
    ASSERT_TRUE(pumpUntil([&] { return !popup->isVisible(); }, kWaitMs));

    // The box shows the keyword searched for. Typing goes on after it and
    // shows the pop-up again; Return searches for the box's text and hides
    // the pop-up.
    EXPECT_EQ(edit->text(), "甲乙");
    type(keycode::kA);
    ASSERT_TRUE(pumpUntil([&] { return popup->isVisible(); }, kWaitMs));
    type(keycode::kReturn);
    ASSERT_TRUE(pumpUntil([&] { return !popup->isVisible(); }, kWaitMs));
    EXPECT_EQ(area->searchPage()->keyword, "甲乙a");

    // The pop-up goes with the window.
    delete window;
    EXPECT_TRUE(popup.isNull());
}

// The edit may hold the focus before the pop-up exists (here a click into
// the box made it take the focus): the first keystroke shows the pop-up with
// the history and the hot searches filled, not bare titles. A click on a
// history entry then searches for it and puts it into the box in place of
// what was typed, with no pop-up over the results.
TEST_F(SearchPopupOnX, FirstShowingIsFilledAndAHistoryClickFillsTheBox) {
    ASSERT_EQ(QGuiApplication::platformName(), "xcb");
    ASSERT_TRUE(m_input.connected());
    MainWidget* window = MainWidget::instance();
    DataService::instance().searchHistory = {"101", "甲乙"};
    window->show();
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    TopWidget* bar = window->topWidget();
    QLineEdit* edit = bar->searchEdit();
    clickAt(*edit, edit->rect().center());
    ASSERT_TRUE(pumpUntil([&] { return QApplication::focusWidget() == edit; }, kWaitMs));
    ASSERT_EQ(bar->tipSearchWidget(), nullptr);
    const size_t hotRequests = apiHits("GET", "games/hot_search_list");

    type(keycode::k1);
    ASSERT_TRUE(pumpUntil([&] { return bar->tipSearchWidget() != nullptr && bar->tipSearchWidget()->isVisible(); },
                          kWaitMs));
    QPointer<QWidget> popup = bar->tipSearchWidget();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(popup));
    auto* page = qobject_cast<GameTipSearchWidget*>(popup.data());
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->stack()->currentIndex(), 0);

    // 搜索历史: both entries, drawn on the screen.
    const QList<QPushButton*> history =
        page->historyPage()->history()->buttonContainer()->findChildren<QPushButton*>("SearchHistory");
    ASSERT_EQ(history.size(), 2);
    QPushButton* entry = history.front();
    ASSERT_EQ(entry->text(), "101");
    EXPECT_EQ(screenColourOnce(*entry, QPoint(8, entry->height() / 2), QColor("#F5F5F5")), QColor("#F5F5F5"));

    // 热门搜索: asked for once as the pop-up opened (the request is on its
    // way to the service by now), its first entry's text drawn.
    GameHotSearchWidget* hot = page->historyPage()->hot();
    ASSERT_TRUE(pumpUntil([&] { return !hot->rankingButtons().isEmpty(); }, kWaitMs));
    EXPECT_EQ(apiHits("GET", "games/hot_search_list"), hotRequests + 1);
    QPushButton* first = hot->rankingButtons().front();
    EXPECT_EQ(first->text(), "游戏101");
    auto textDrawn = [&] {
        const QPoint at = first->mapToGlobal(QPoint(0, 0));
        const QImage shot =
            QGuiApplication::primaryScreen()->grabWindow(0, at.x(), at.y(), first->width(), first->height()).toImage();
        for (int y = 0; y < shot.height(); ++y)
            for (int x = 0; x < shot.width(); ++x)
                if (QColor(shot.pixel(x, y)).value() < 0x60) return true;  // #181818 text
        return false;
    };
    // Laid out under the section's title, not over it, and drawn.
    auto* hotTitle = hot->findChild<QLabel*>();
    ASSERT_NE(hotTitle, nullptr);
    EXPECT_TRUE(pumpUntil(
        [&] { return first->isVisible() && !first->geometry().intersects(hotTitle->geometry()) && textDrawn(); },
        kWaitMs));
    saveShot("search_popup_first_showing");

    // A click on "101" with "1" typed: the search and the box both say 101.
    const size_t searches = apiHits("POST", "games/search");
    clickAt(*entry, entry->rect().center());
    GameAreaWidget* area = window->gameArea();
    ASSERT_TRUE(pumpUntil([&] { return area->searchPage()->keyword == "101"; }, kWaitMs));
    ASSERT_TRUE(pumpUntil([&] { return apiHits("POST", "games/search") == searches + 1; }, kWaitMs));
    EXPECT_EQ(edit->text(), "101");
    EXPECT_EQ(QApplication::focusWidget(), edit);
    settle(200);
    EXPECT_FALSE(popup->isVisible()) << "no pop-up for the keyword put into the box";

    // Typing goes on after it; the pop-up shows again with the searched
    // keyword at the head of the history.
    QSignalSpy hotAnswers(RequestData::instance(), &RequestData::sigGetHotGameSearchListFinished);
    type(keycode::kA);
    ASSERT_TRUE(pumpUntil([&] { return popup->isVisible(); }, kWaitMs));
    EXPECT_EQ(edit->text(), "101a");
    const QList<QPushButton*> again =
        page->historyPage()->history()->buttonContainer()->findChildren<QPushButton*>("SearchHistory");
    ASSERT_FALSE(again.isEmpty());
    EXPECT_EQ(again.front()->text(), "101");

    // A click on a hot search searches for it and closes the pop-up over
    // the results, as a history click does. Its buttons are those of this
    // showing's answer, drawn.
    ASSERT_TRUE(pumpUntil([&] { return hotAnswers.count() > 0; }, kWaitMs));
    ASSERT_FALSE(hot->rankingButtons().isEmpty());
    first = hot->rankingButtons().front();
    ASSERT_TRUE(pumpUntil([&] { return first->isVisible() && textDrawn(); }, kWaitMs));
    const QString keyword = first->text();
    clickAt(*first, first->rect().center());
    ASSERT_TRUE(pumpUntil([&] { return area->searchPage()->keyword == keyword; }, kWaitMs));
    EXPECT_EQ(area->pages()->currentIndex(), 2);
    EXPECT_TRUE(pumpUntil([&] { return !popup->isVisible(); }, kWaitMs)) << "the pop-up stays over the results";
}

// Beside the results, the hot-search box holds every row of the ranking
// the pop-up asked for (ten rows of two): each entry lies inside the box's
// 1 px border and clear of the row above, and on the screen the border's
// bottom line runs unbroken between the round corners. In a box of a fixed
// height the rows were squeezed together and the last one ran over the line.
TEST_F(SearchPopupOnX, HotSearchBesideTheResultsHoldsEveryRow) {
    MainWidget* window = nullptr;
    QWidget* shown = nullptr;
    ASSERT_NO_FATAL_FAILURE(typeIntoTheSearchBox(&window, &shown));
    auto* popup = qobject_cast<GameTipSearchWidget*>(shown);
    ASSERT_NE(popup, nullptr);
    GameHotSearchWidget* offered = popup->historyPage()->hot();
    ASSERT_TRUE(pumpUntil([&] { return offered->rankingButtons().size() == 20; }, kWaitMs));
    QPushButton* entry = offered->rankingButtons().front();
    ASSERT_TRUE(pumpUntil([&] { return entry->isVisible(); }, kWaitMs));
    const QString keyword = entry->text();
    clickAt(*entry, entry->rect().center());
    GameSearchResultWidget* results = window->gameArea()->searchPage();
    ASSERT_TRUE(pumpUntil([&] { return results->isVisible() && results->keyword == keyword; }, kWaitMs));
    ASSERT_TRUE(pumpUntil([&] { return !popup->isVisible(); }, kWaitMs));

    GameHotSearchWidget* hot = results->hot();
    ASSERT_NE(hot, nullptr);
    const QList<QPushButton*> rows = hot->rankingButtons();
    ASSERT_EQ(rows.size(), 20);
    settle(100);
    auto onScreen = [](const QWidget& w) { return QRect(w.mapToGlobal(QPoint(0, 0)), w.size()); };
    auto text = [](const QRect& r) {
        return std::to_string(r.x()) + "," + std::to_string(r.y()) + " " + std::to_string(r.width()) + "x" +
               std::to_string(r.height());
    };
    const QRect box = onScreen(*hot);
    const QRect inside = box.adjusted(1, 1, -1, -1);
    EXPECT_TRUE(QGuiApplication::primaryScreen()->geometry().contains(box)) << "box at " << text(box);
    EXPECT_TRUE(onScreen(*results).contains(box)) << "box at " << text(box) << ", the page shows "
                                                  << text(onScreen(*results));
    for (int i = 0; i < rows.size(); ++i) {
        const QRect at = onScreen(*rows[i]);
        SCOPED_TRACE(rows[i]->text().toStdString() + " at " + text(at) + ", the box at " + text(box));
        EXPECT_TRUE(inside.contains(at));
        if (i >= 2) {
            EXPECT_GT(at.top(), onScreen(*rows[i - 2]).bottom()) << "over the row above";
        }
    }

    // On the screen: along the bottom edge, clear of the corners, every
    // column shows the #E8E8E8 line (a blend with the white card where a
    // fractional scale splits it over two pixel rows) and no entry's text
    // or white face over it.
    const qreal ratio = hot->devicePixelRatioF();
    auto nativeY = [&](int y) { return static_cast<int>(std::lround(y * ratio)); };
    const int lineTop = nativeY(box.bottom()) - 1;
    const int lineBottom = nativeY(box.bottom() + 1);
    const int corner = static_cast<int>(std::ceil(16 * ratio)) + 2;
    const int left = nativeY(box.left()) + corner;
    const int right = nativeY(box.right() + 1) - 1 - corner;
    ASSERT_LT(left, right);
    QImage shot;
    auto breaks = [&] {
        shot = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
        std::string out;
        for (int x = left; x <= right; ++x) {
            bool line = false;
            bool dark = false;
            for (int y = lineTop; y <= lineBottom; ++y) {
                const uint32_t c = rgbAt(shot, x, y);
                line = line || near(c, 0xE8E8E8, 0x12);
                dark = dark || qRed(c) < 0xC0 || qGreen(c) < 0xC0 || qBlue(c) < 0xC0;
            }
            if (!line || dark) {
                out += std::to_string(x) + (dark ? " covered; " : " white; ");
                if (out.size() > 400) return out + "...";
            }
        }
        return out;
    };
    std::string found;
    const bool whole = pumpUntil(
        [&] {
            found = breaks();
            return found.empty();
        },
        kWaitMs);
    saveShot("search_results_hot");
    EXPECT_TRUE(whole) << "bottom line, pixel rows " << lineTop << "-" << lineBottom << ", broken at x = " << found;
}

// The pop-up's window as the X server has it, in the screen's pixels.
QRect nativeWindow(const QWidget& window) {
    xcb_connection_t* c = QX11Info::connection();
    const auto id = static_cast<xcb_window_t>(window.winId());
    xcb_get_geometry_reply_t* geometry = xcb_get_geometry_reply(c, xcb_get_geometry(c, id), nullptr);
    if (geometry == nullptr) return {};
    xcb_translate_coordinates_reply_t* at =
        xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, id, geometry->root, 0, 0), nullptr);
    QRect out;
    if (at != nullptr) out = QRect(at->dst_x, at->dst_y, geometry->width, geometry->height);
    free(at);
    free(geometry);
    return out;
}

// The edges of the pop-up's window on the screen are drawn: its first and
// last three columns and rows, clear of the round corners, are light (the
// card is white, its border #E8E8E8). At 1366 x 768 on a 96-dpi screen the
// window was 431 pixels wide with 430.5 drawn, its last column black.
TEST_F(SearchPopupOnX, EveryPixelOfItsWindowIsDrawn) {
    MainWidget* window = nullptr;
    QWidget* popup = nullptr;
    ASSERT_NO_FATAL_FAILURE(typeIntoTheSearchBox(&window, &popup));

    const QRect native = nativeWindow(*popup);
    ASSERT_FALSE(native.isEmpty());
    auto dark = [](QRgb c) { return qRed(c) < 0xC0 || qGreen(c) < 0xC0 || qBlue(c) < 0xC0; };
    // The dark pixels of the edges, "x,y #colour" each.
    const int corner = static_cast<int>(std::ceil(20 * popup->devicePixelRatioF()));
    QImage shot;
    auto darkPixels = [&] {
        shot = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
        std::string out;
        auto look = [&](int x, int y) {
            const QRgb c = shot.pixel(x, y);
            if (dark(c)) out += std::to_string(x) + "," + std::to_string(y) + " " + QColor(c).name().toStdString() + "; ";
        };
        for (int d = 0; d < 3; ++d) {
            for (int y = native.top() + corner; y <= native.bottom() - corner; ++y) {
                look(native.left() + d, y);
                look(native.right() - d, y);
            }
            for (int x = native.left() + corner; x <= native.right() - corner; ++x) {
                look(x, native.top() + d);
                look(x, native.bottom() - d);
            }
        }
        return out.size() > 600 ? out.substr(0, 600) + "..." : out;
    };
    std::string found;
    const bool drawn = pumpUntil(
        [&] {
            found = darkPixels();
            return found.empty();
        },
        kWaitMs);
    saveShot("search_popup_edges");
    EXPECT_TRUE(drawn) << "window at " << native.x() << "," << native.y() << " " << native.width() << "x"
                       << native.height() << "; dark: " << found;
    // The window is the pop-up's size in the screen's pixels.
    const qreal ratio = popup->devicePixelRatioF();
    EXPECT_LE(std::abs(native.width() - 430 * ratio), 1.0);
}

}  // namespace
}  // namespace vltest

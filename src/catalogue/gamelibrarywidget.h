// The catalogue's paged grids and the hot-search panel: the portrait tile
// shared by the library and my games, the library page (category buttons on
// the right, 30 games a page appended at the bottom), my games (the first 15
// of the signed-in user) and the ranked hot-search list of the search pop-up
// and the result page. UI thread only; the pages are fed by RequestData's
// answer signals and read the data store's records.
#pragma once

#include <QFrame>
#include <QList>

#include "http_biz/parsedata.h"

class QButtonGroup;
class QGridLayout;
class QLabel;
class QPushButton;
class QScrollArea;
class WebImageWidget;

namespace library {
constexpr int kTileWidth = 216;
constexpr int kTileHeight = 368;
constexpr int kCoverHeight = 288;
constexpr int kRowPitch = 384;  // tile + vertical spacing 16
constexpr int kPageCount = 30;
constexpr int kMyGamesPageCount = 15;
constexpr int kMyGamesColumns = 6;
constexpr int kLoadMoreToastMs = 1000;
// Columns of the library grid for a left column of `leftWidth` pixels.
int columnsForWidth(int leftWidth);
}  // namespace library

class GameLibraryGridItemWidget : public QFrame {
    Q_OBJECT
public:
    explicit GameLibraryGridItemWidget(QWidget* parent = nullptr);
    void setGame(const RESULT_GAME_LIST_ITEM& game) { m_game = game; }
    void initView();
    WebImageWidget* cover() const { return m_cover; }
    int gameId() const { return m_game.id; }

signals:
    void itemClicked(int game_id);

private:
    RESULT_GAME_LIST_ITEM m_game;
    WebImageWidget* m_cover = nullptr;
};

class GameLibraryWidget : public QFrame {
    Q_OBJECT
public:
    explicit GameLibraryWidget(QWidget* parent = nullptr);

    bool categoriesLoaded = false;

    // For tests and diagnostics.
    QFrame* gridContainer() const { return m_container; }
    QGridLayout* gridLayout() const { return m_grid; }
    QScrollArea* scrollArea() const { return m_scrollArea; }
    QList<QPushButton*> categoryButtons() const;
    QLabel* gameInfoLabel() const { return m_gameInfo; }
    int columns() const { return m_columns; }
    int pageId() const { return m_pageId; }
    bool pageRequestInFlight() const { return m_pageInFlight; }
    const RESULT_GAME_LIST& games() const { return m_gameList; }

public slots:
    void on_sigGetGamesCategoryFinished();
    void on_sigGetGamesCategoryListFinished();
    void on_sigSearchItem(int category_id);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void initCategoryButtons();
    void updateGameGrid();
    void onScrollValue(int value);
    GameLibraryGridItemWidget* makeTile(const RESULT_GAME_LIST_ITEM& game);

    QFrame* m_frameLeft = nullptr;
    QFrame* m_frameRight = nullptr;
    QLabel* m_gameInfo = nullptr;
    QScrollArea* m_scrollArea = nullptr;
    QFrame* m_frameGrid = nullptr;
    QButtonGroup* m_categoryGroup = nullptr;
    int m_categoryId = 0;
    int m_pageId = 0;
    bool m_appendMode = false;
    bool m_forceRebuild = false;
    int m_columns = 4;
    int m_tileWidth = library::kTileWidth;
    int m_lastRow = 0;
    int m_lastCol = 0;
    RESULT_GAME_LIST m_gameList;
    QFrame* m_container = nullptr;
    QGridLayout* m_grid = nullptr;
    // A list request is on its way: arriving at the bottom again asks for
    // nothing (two page requests could answer in either order and append
    // their pages swapped, or the same page twice).
    bool m_pageInFlight = false;
};

class MyGamesWidget : public QFrame {
    Q_OBJECT
public:
    explicit MyGamesWidget(QWidget* parent = nullptr);

    void requestMyGames();
    bool requested = false;

    QFrame* gridContainer() const { return m_container; }
    QScrollArea* scrollArea() const { return m_scrollArea; }

public slots:
    void on_sigGetMyGamesFinished();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void updateGameGrid();

    QScrollArea* m_scrollArea = nullptr;
    RESULT_GAME_LIST m_gameList;
    int m_pageId = 0;
    QFrame* m_container = nullptr;
    QGridLayout* m_grid = nullptr;
};

class GameHotSearchWidget : public QFrame {
    Q_OBJECT
public:
    explicit GameHotSearchWidget(QWidget* parent = nullptr);
    void updateHotList();
    QList<QPushButton*> rankingButtons() const { return m_buttons; }
    // Beside the search results the box takes the height its rows need (the
    // column has the room, and the box's border goes round all of them); in
    // the title bar's pop-up it keeps its design height under the history.
    void setHoldsEveryRow(bool holds);

public slots:
    void on_sigGetHotGameSearchListFinished();

private:
    void fitRows();

    QGridLayout* m_grid = nullptr;
    QList<QPushButton*> m_buttons;
    bool m_holdsEveryRow = false;
};

// The icon of ranking position `rank` (1-based); positions past the drawn
// icons get none.
QString hotRankingIconPath(int rank);
constexpr int kDrawnRankingIcons = 50;

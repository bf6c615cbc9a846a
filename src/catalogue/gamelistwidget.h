// The home list: the banner, then one section per content row of the home
// answer. Sections are expensive (cover pictures), so the page first fills
// its scroll area with placeholders of each section's exact height and turns
// placeholders into sections (and far sections back into placeholders) as
// the visible band moves: 2 viewport heights around it after the first check
// and a resize, h/2 while scrolling; fast flings (> 5 px/ms) update nothing.
//
// UI thread only. The scroll-speed state and the last processed scroll value
// are process-wide (they survive rebuilds); the clock is injectable.
#pragma once

#include <QFrame>
#include <QList>

#include <functional>

#include "http_biz/parsedata.h"

class QGridLayout;
class QLabel;
class QScrollArea;
class QVBoxLayout;

namespace homelist {

// Section sizes of a layout type (see sectionHeight).
struct LayoutMetrics {
    int columns;
    int tileWidth;
    int tileHeight;
    int gap;  // vertical gap between tile rows
};
LayoutMetrics layoutMetrics(int layoutType);
// Rows of tiles for n games (at least 1).
int tileRows(int layoutType, int games);
// Title bar (44) plus the grid of a row of n games.
int sectionHeight(int layoutType, int games);
constexpr int kTitleBarHeight = 44;
constexpr int kContentSpacing = 40;
constexpr int kMinContentWidth = 1320;
// Horizontal gap between the tiles of a row.
constexpr int kTileSpacing = 8;
// The narrowest the content gets (the page scrolls no further sideways).
constexpr int kNarrowestContentWidth = 600;
// A tile's width in a row `rowWidth` wide: the design width, narrower where
// the row would not hold the layout's columns at it (a screen 1280 px wide
// shows less than the design's 1320). rowWidth <= 0: the design width.
int tileWidth(int layoutType, int rowWidth);
// The content's width in a list `listWidth` wide with a vertical bar
// `barWidth` wide: the list's width where the bar leaves the design width
// beside it, else what the bar leaves (the rows narrow to it).
int contentWidth(int listWidth, int barWidth);

// Milliseconds of a monotonic clock; tests replace it.
using Clock = std::function<qint64()>;
void setClock(Clock clock);  // an empty function restores the real clock
// Forgets the process-wide scroll state (tests start each case afresh).
void resetScrollState();

}  // namespace homelist

class GameListItemGridWidget : public QFrame {
    Q_OBJECT
public:
    explicit GameListItemGridWidget(QWidget* parent = nullptr);
    void setData(const RESULT_HOME_LIST_CONTENT& row);
    void initView(int page);
    // The width the tiles are made for (the section's; 0: the design width).
    void setRowWidth(int width) { m_rowWidth = width; }
    // The room kept free at each end of the row: the section title's inset,
    // so tiles and names line up under it at any width.
    void setSideInset(int inset) { m_sideInset = inset; }
    int builtTileWidth() const { return m_tileWidth; }

signals:
    void itemClicked(int game_id);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void addLayout1(int page);
    void addLayout2();
    void addLayout3();
    void addGeneric(int layoutType);

    int m_layoutType = 0;
    std::vector<RESULT_GAME_LIST_ITEM> m_games;
    std::string m_title;
    QGridLayout* m_grid = nullptr;
    int m_rowWidth = 0;
    int m_sideInset = 0;
    int m_tileWidth = -1;  // of the tiles built last
    int m_page = 1;
};

class GameListItemWidget : public QFrame {
    Q_OBJECT
public:
    explicit GameListItemWidget(QWidget* parent = nullptr);
    void initView();
    void setRow(const RESULT_HOME_LIST_CONTENT& row);
    QLabel* titleLabel() const { return m_title; }
    GameListItemGridWidget* grid() const { return m_grid; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    QLabel* m_title = nullptr;
    int m_layoutType = 0;
    GameListItemGridWidget* m_grid = nullptr;
    RESULT_HOME_LIST_CONTENT m_row;
    QVBoxLayout* m_layout = nullptr;
    QFrame* m_titleBar = nullptr;
};

class GameListWidget : public QFrame {
    Q_OBJECT
public:
    explicit GameListWidget(QWidget* parent = nullptr);
    ~GameListWidget() override;

    // Builds (or rebuilds) the page from the data store's home record.
    void initView();

    QScrollArea* scrollArea() const { return m_scrollArea; }
    QFrame* contentWidget() const { return m_contentWidget; }
    const QList<GameListItemWidget*>& loadedItems() const { return m_loadedItems; }
    const QList<QWidget*>& fixedWidgets() const { return m_fixedWidgets; }
    bool isInitialized() const { return m_initialized; }

public slots:
    void onInitialVisibilityCheck();
    void onResizeLayout();

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void clear();
    void loadVisibleItems(bool preload);
    void unloadInvisibleItems();
    void onScrollValueChanged(int value);
    void runDeferredUpdate();
    void updateContentHeight();
    void logInitialLayout();
    void logBottomOfList(int value);
    QVBoxLayout* contentLayout() const;
    QFrame* makePlaceholder(int dataIndex, int height) const;

    QScrollArea* m_scrollArea = nullptr;
    QFrame* m_contentWidget = nullptr;
    QList<QWidget*> m_fixedWidgets;
    QList<GameListItemWidget*> m_loadedItems;
    bool m_initialized = false;
    // The home record the current build was made from: sections are
    // materialised from it, not from whatever the store holds later.
    RESULT_HOME_LIST m_home;
};

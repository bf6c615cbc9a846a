/*
 * Shows the home list as one long scrolling page in which the sections around the viewport are
 * real widgets and the rest are plain frames of equal height. GameListWidget::initView puts a
 * frame in the content layout for each row that has games; scrolling and resizing then swap frames
 * for sections and back. A section owns a title bar and a grid of tiles, and a click on a tile's
 * cover travels from the grid to SignBridge. Positions are found by summing heights, so a frame
 * and its section must agree on theirs. The scroll bookkeeping is static and therefore shared
 * between list instances.
 */
#include "catalogue/gamelistwidget.h"

#include <QDebug>
#include <QElapsedTimer>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QResizeEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>
#include <QVBoxLayout>

#include <chrono>
#include <cstdlib>

#include "catalogue/catalogue_style.h"
#include "catalogue/gamebannerwidget.h"
#include "catalogue/webimagewidget.h"
#include "form/signbridge.h"
#include "service/data-service.h"

namespace homelist {

// Columns, design tile width, tile height and the gap between rows. The tile builders place covers
// and texts at fixed offsets inside these heights, so a smaller height would cut off the bottom
// text line: in type 3 the second line ends at 377 + 24 = 401 of 421. A type other than 1 and 3
// takes the four-column landscape form.
LayoutMetrics layoutMetrics(int layoutType) {
    switch (layoutType) {
        case 1: return {3, 437, 326, 10};
        case 3: return {5, 256, 421, 16};
        default: return {4, 324, 262, 16};
    }
}

// Rounds up: 5 games in 4 columns give (5 + 3) / 4 = 2 rows. An empty list still counts as one
// row, which keeps the heights computed from it positive.
int tileRows(int layoutType, int games) {
    const int columns = layoutMetrics(layoutType).columns;
    const int rows = (games + columns - 1) / columns;
    return rows < 1 ? 1 : rows;
}

// Shares the row among the columns after taking off the spacing between them. Tiles shrink below
// the design width but never grow past it, and a row width that is not known yet (0 or less) gives
// the design width. The lower limit of 1 keeps a very narrow row from producing a zero or negative
// size.
int tileWidth(int layoutType, int rowWidth) {
    const LayoutMetrics m = layoutMetrics(layoutType);
    if (rowWidth <= 0) return m.tileWidth;
    const int fit = (rowWidth - (m.columns - 1) * kTileSpacing) / m.columns;
    return std::max(1, std::min(m.tileWidth, fit));
}

// When enough room is left beside the scroll bar, the content takes the full list width, bar
// included. Below that limit the bar's width is taken off, so the last column does not end up
// under it, down to a fixed smallest width.
int contentWidth(int listWidth, int barWidth) {
    if (listWidth - barWidth >= kMinContentWidth) return listWidth;
    return std::max(listWidth - barWidth, kNarrowestContentWidth);
}

// Has to match the height the grid gives itself plus the title bar. For 7 games of type 1 there
// are 3 rows: 326 * 3 + 10 * 2 = 998, the same as the grid's (326 + 10) * 3 - 10.
int sectionHeight(int layoutType, int games) {
    const LayoutMetrics m = layoutMetrics(layoutType);
    const int r = tileRows(layoutType, games);
    return m.tileHeight * r + m.gap * (r - 1) + kTitleBarHeight;
}

namespace {

struct ScrollState {
    // The scroll position the sections were last updated for. -1 is below the range of a list that
    // starts at 0, so a fresh state never matches a real position.
    int lastProcessedValue = -1;
    // Position and time of the previous scroll event, from which the speed is worked out.
    int lastSeenValue = 0;
    qint64 lastEventMs = 0;
    bool haveLastEvent = false;
    // Counts slow events across calls; every third one leads to an update.
    int eventCounter = 0;
};

ScrollState& scrollState() {
    static ScrollState state;
    return state;
}

// Holds a replacement time source. While it is empty, nowMs reads the steady clock, so passing an
// empty Clock to setClock brings the steady clock back.
Clock& clockRef() {
    static Clock clock;
    return clock;
}

qint64 nowMs() {
    if (clockRef()) return clockRef()();
    // A steady clock does not jump when the system time is changed, so the time between two scroll
    // events cannot turn negative.
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

void setClock(Clock clock) { clockRef() = std::move(clock); }
void resetScrollState() { scrollState() = ScrollState(); }

}  // namespace homelist

namespace {

// The styles ending in 1 belong to addLayout1, the other two to addGeneric.
const char* const kNameStyle1 =
    "font-family: PingFangSC, PingFang SC; font-weight: 400; font-size: 16px; color: #181818; line-height: 24px;";
const char* const kSecondStyle1 =
    "font-family: PingFangSC, PingFang SC; font-weight: 400; font-size: 14px; color: #999999; line-height: 24px;";
const char* const kNameStyle = "font: 16 16pt \"微软雅黑\";";
const char* const kSecondStyle = "font: 14 14pt \"微软雅黑\"; color: #999999;";

QString q(const std::string& s) { return QString::fromStdString(s); }

}  // namespace

// ------------------------------------------------------------------- grid

GameListItemGridWidget::GameListItemGridWidget(QWidget* parent) : QFrame(parent) {
    // Connected once here, so tiles can be rebuilt any number of times without a click being
    // reported twice.
    connect(this, &GameListItemGridWidget::itemClicked, SignBridge::instance(), &SignBridge::itemClicked);
}

// Only stores the row; the tiles appear with the next initView call.
void GameListItemGridWidget::setData(const RESULT_HOME_LIST_CONTENT& row) {
    m_layoutType = row.layout_type;
    m_games = row.list;
    m_title = row.title;
}

// Throws away the present tiles and builds them again for the current row width. It is called for
// the first build and again from resizeEvent, so it must leave nothing of the earlier build
// behind.
void GameListItemGridWidget::initView(int page) {
    qDebug() << "GameListItemGridWidget::initView() 开始执行，page:" << page;
    // Stored before the early return below because resizeEvent rebuilds with this page.
    m_page = page;
    const int columns = homelist::layoutMetrics(m_layoutType).columns;
    // A page stands for two rows: with 4 columns, page 2 starts at game (2 * 2 - 2) * 4 = 8, so a
    // list of 8 games has no page 2. An empty list is refused even for page 1. Testing page first
    // keeps a negative number out of the unsigned cast.
    if (page <= 0 || static_cast<size_t>((2 * page - 2) * columns) >= m_games.size()) return;
    QElapsedTimer timer;
    timer.start();
    for (QFrame* old : findChildren<QFrame*>("GameGridItemWidget")) {
        // Detaching takes the old tile out of the grid at once, while the deletion waits for the
        // event loop. Without it the old tiles would remain children and be found again by a
        // second rebuild in the same turn.
        old->setParent(nullptr);
        old->deleteLater();
    }
    // A widget can hold just one layout, so the old one has to be gone before the new one is
    // installed.
    delete m_grid;
    m_grid = new QGridLayout(this);
    m_grid->setContentsMargins(m_sideInset, 0, m_sideInset, 0);
    m_grid->setHorizontalSpacing(homelist::kTileSpacing);
    // The insets come off only a known row width. An unknown one is passed on unchanged, so
    // tileWidth falls back to the design width.
    m_tileWidth = homelist::tileWidth(m_layoutType, m_rowWidth > 0 ? m_rowWidth - 2 * m_sideInset : m_rowWidth);
    m_grid->setVerticalSpacing(10);
    if (m_layoutType == 1) {
        addLayout1(page);
    } else if (m_layoutType == 3) {
        addLayout3();
    } else {
        addLayout2();
    }
    show();
    qDebug() << "GameListItemGridWidget::initView() 结束，耗时:" << timer.elapsed() << "毫秒";
}

// Three-column form with a cover, a small icon under it and two text lines beside the icon. The
// page number is used only in the log.
void GameListItemGridWidget::addLayout1(int page) {
    qDebug() << "GameListItemGridWidget::addLayout1() 开始执行，page:" << page;
    QElapsedTimer whole;
    whole.start();
    QElapsedTimer sinceFirst;
    int tiles = 0;
    const homelist::LayoutMetrics m = homelist::layoutMetrics(1);
    const int rows = homelist::tileRows(1, static_cast<int>(m_games.size()));
    // One gap fewer than there are rows, since nothing follows the last row.
    setFixedHeight((m.tileHeight + m.gap) * rows - m.gap);
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < m.columns; ++c) {
            // Every cell gets a frame, also those past the last game, so a short last row keeps
            // its column widths. With 7 games the frames for index 7 and 8 stay empty.
            auto* tile = new QFrame(this);
            tile->setObjectName("GameGridItemWidget");
            tile->setFixedSize(m_tileWidth, m.tileHeight);
            m_grid->addWidget(tile, r, c);
            const size_t index = static_cast<size_t>(r * m.columns + c);
            if (index >= m_games.size()) continue;
            const RESULT_GAME_LIST_ITEM& game = m_games[index];
            qDebug() << "game_id=" << game.id << " name=" << q(game.name);
            // Started at the first real tile. The summary after the loop reads it only if there
            // was one, because an unstarted QElapsedTimer has no meaningful elapsed time.
            if (tiles == 0) sinceFirst.start();
            QElapsedTimer tileTimer;
            tileTimer.start();
            auto* cover = new WebImageWidget(tile);
            cover->setGeometry(0, 0, m_tileWidth, 246);
            cover->setUrl(q(game.main_image_url), true, true, 15);
            auto* icon = new WebImageWidget(tile);
            icon->setGeometry(16, 262, 48, 48);
            // The icon takes no mouse events; the cover is the part of the tile that reports a
            // click.
            icon->setAttribute(Qt::WA_TransparentForMouseEvents);
            icon->setUrl(q(game.web_image_url), true, true, 8);
            qDebug() << "  图片加载耗时:" << tileTimer.elapsed() << "毫秒 (game_id:" << game.id << ")";
            ++tiles;
            QLabel* name = catalogue::plainLabel(q(game.name), tile);
            // The text column ends with the tile.
            const int textWidth = std::min(324, m_tileWidth - 72);
            name->setGeometry(72, 262, textWidth, 24);
            name->setStyleSheet(kNameStyle1);
            QLabel* second = catalogue::plainLabel(q(game.evaluation), tile);
            second->setGeometry(72, 290, textWidth, 24);
            second->setStyleSheet(kSecondStyle1);
            // The id is copied for the lambda. The game reference points into m_games, which
            // setData may replace while the tile is still alive.
            const int id = game.id;
            connect(cover, &QToolButton::clicked, this, [this, id] { emit itemClicked(id); });
        }
    }
    qDebug() << "addLayout1 图片加载统计: 总共" << tiles << "张图片，总耗时" << (tiles ? sinceFirst.elapsed() : 0)
             << "毫秒";
    qDebug() << "GameListItemGridWidget::addLayout1() 结束，总耗时:" << whole.elapsed() << "毫秒";
}

// Passes the row's own type on, so unknown types are built with the default metrics.
void GameListItemGridWidget::addLayout2() { addGeneric(m_layoutType); }
void GameListItemGridWidget::addLayout3() { addGeneric(3); }

// Builds the portrait form (type 3) and the landscape form, which differ only in their metrics and
// vertical offsets. Texts lie below the cover over the full tile width.
void GameListItemGridWidget::addGeneric(int layoutType) {
    const homelist::LayoutMetrics m = homelist::layoutMetrics(layoutType);
    const bool portrait = layoutType == 3;
    const int coverHeight = portrait ? 321 : 182;
    const int nameY = portrait ? 337 : 198;
    const int secondY = portrait ? 377 : 226;
    const int rows = homelist::tileRows(layoutType, static_cast<int>(m_games.size()));
    setFixedHeight((m.tileHeight + m.gap) * rows - m.gap);
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < m.columns; ++c) {
            // This frame holds the cell whether or not a game fills it; a real tile is put into
            // the same cell on top of it. Both carry the same object name, so initView removes
            // both.
            auto* empty = new QFrame(this);
            empty->setObjectName("GameGridItemWidget");
            empty->setFixedSize(m_tileWidth, m.tileHeight);
            m_grid->addWidget(empty, r, c);
            const size_t index = static_cast<size_t>(r * m.columns + c);
            if (index >= m_games.size()) continue;
            const RESULT_GAME_LIST_ITEM& game = m_games[index];
            qDebug() << "game_id=" << game.id << " name=" << q(game.name);
            auto* tile = new QFrame(this);
            tile->setObjectName("GameGridItemWidget");
            tile->setFixedSize(m_tileWidth, m.tileHeight);
            auto* cover = new WebImageWidget(tile);
            cover->setGeometry(0, 0, m_tileWidth, coverHeight);
            cover->setUrl(q(game.main_image_url), true, true, 15);
            QLabel* name = catalogue::plainLabel(q(game.name), tile);
            name->setGeometry(0, nameY, m_tileWidth, 24);
            name->setStyleSheet(kNameStyle);
            QLabel* second = catalogue::plainLabel(q(game.evaluation), tile);
            second->setGeometry(0, secondY, m_tileWidth, 24);
            second->setStyleSheet(kSecondStyle);
            m_grid->addWidget(tile, r, c);
            const int id = game.id;
            const QString gameName = q(game.name);
            connect(cover, &QToolButton::clicked, this, [this, id, gameName] {
                qDebug() << "item :" << gameName << " id=" << id;
                emit itemClicked(id);
            });
        }
    }
}

void GameListItemGridWidget::resizeEvent(QResizeEvent* event) {
    QFrame::resizeEvent(event);
    // Tiles made for another row width are made again for this one.
    const int width = event->size().width();
    // Compares the resulting tile width, not the row width. A row that grows beyond the design
    // width still gives the capped width and costs no rebuild, and the resize caused by the grid's
    // own setFixedHeight stops here because the width is unchanged.
    if (m_tileWidth > 0 && homelist::tileWidth(m_layoutType, width - 2 * m_sideInset) != m_tileWidth) {
        // Must be set before initView, which derives the tile width from it.
        m_rowWidth = width;
        initView(m_page);
    }
}

// ---------------------------------------------------------------- section

GameListItemWidget::GameListItemWidget(QWidget* parent) : QFrame(parent) {}

// Has to come before initView, which takes the section's height from the stored row.
void GameListItemWidget::setRow(const RESULT_HOME_LIST_CONTENT& row) {
    m_row = row;
    m_layoutType = row.layout_type;
}

void GameListItemWidget::initView() {
    // Builds the section once; later calls do nothing, even after another setRow.
    if (m_layout != nullptr) return;
    const int games = static_cast<int>(m_row.list.size());
    const int height = homelist::sectionHeight(m_layoutType, games);
    // Fixed before any child exists, to the same figure that the page used for the placeholder.
    setFixedHeight(height);
    qDebug() << "GameListItemWidget 动态高度计算 - 分类:" << q(m_row.title) << " 项目数:" << games
             << " 每行:" << homelist::layoutMetrics(m_layoutType).columns
             << " 行数:" << homelist::tileRows(m_layoutType, games) << " 总高度:" << height;
    m_layout = new QVBoxLayout(this);
    m_layout->setContentsMargins(0, 0, 0, 0);
    m_layout->setSpacing(0);
    m_titleBar = new QFrame(this);
    m_titleBar->setFixedHeight(homelist::kTitleBarHeight);
    auto* bar = new QHBoxLayout(m_titleBar);
    auto* icon = new QToolButton(m_titleBar);
    icon->setFixedSize(32, 32);
    icon->setStyleSheet("background-image:url(:/images/icon_game.png);border:none");
    // This text stands only until the page sets the row's own title after initView.
    m_title = catalogue::plainLabel("新游戏", m_titleBar);
    m_title->setFixedSize(300, 30);
    m_title->setStyleSheet(
        "font-family: PingFangSC, PingFang SC; font-weight: 500; font-size: 30px; color: #181818; "
        "line-height: 44px; text-align: left;");
    bar->addWidget(icon);
    bar->addWidget(m_title);
    bar->addStretch();
    // Created without tiles. The owner still has to give the grid its data and row width and call
    // its initView.
    m_grid = new GameListItemGridWidget(this);
    // The tiles keep the title's inset from both edges of the page: below
    // the design width they filled the row from x = 0 to the scroll bar.
    m_grid->setSideInset(bar->contentsMargins().left());
    m_layout->addWidget(m_titleBar);
    m_layout->addWidget(m_grid);
}

// Passes the new width to both parts; the grid's own resizeEvent then decides whether its tiles
// must be rebuilt. The parts are null until initView has run.
void GameListItemWidget::resizeEvent(QResizeEvent* event) {
    QFrame::resizeEvent(event);
    if (m_titleBar != nullptr) m_titleBar->setFixedWidth(event->size().width());
    if (m_grid != nullptr) m_grid->setFixedWidth(event->size().width());
}

// ------------------------------------------------------------------- page

GameListWidget::GameListWidget(QWidget* parent) : QFrame(parent) {}

GameListWidget::~GameListWidget() { clear(); }

// Null before initView and after clear, which callers take as a sign that there is nothing to work
// on.
QVBoxLayout* GameListWidget::contentLayout() const {
    return m_contentWidget == nullptr ? nullptr : qobject_cast<QVBoxLayout*>(m_contentWidget->layout());
}

// Stands in for an unbuilt section. It has no parent here; adding it to the content layout gives
// it one. The dataIndex property ties it to its row in m_home.content, and isPlaceholder lets
// loadVisibleItems tell it from the banner and from real sections.
QFrame* GameListWidget::makePlaceholder(int dataIndex, int height) const {
    auto* placeholder = new QFrame();
    placeholder->setFixedHeight(height);
    // No frame (a QFrame's default) and no background of its own: the page's
    // "QFrame{background: transparent;}" already covers it. A sheet per
    // placeholder would cost a parse and a style object for every row of a
    // long home list, the most of its build time.
    placeholder->setProperty("dataIndex", dataIndex);
    placeholder->setProperty("isPlaceholder", true);
    placeholder->setProperty("itemHeight", height);
    return placeholder;
}

// Returns the widget to its state before initView, so that it can be built again. Widgets are
// removed with deleteLater, while the flag and pointers are reset now, which makes updates still
// waiting in the event queue return early.
void GameListWidget::clear() {
    // Cut first, so that scroll bar changes during the teardown no longer reach this object.
    if (m_scrollArea != nullptr) disconnect(m_scrollArea->verticalScrollBar(), nullptr, this, nullptr);
    m_fixedWidgets.clear();
    m_loadedItems.clear();
    m_initialized = false;
    if (QLayout* own = layout()) {
        // takeAt hands over the layout item but not its widget, so both have to be disposed of
        // separately.
        while (QLayoutItem* item = own->takeAt(0)) {
            if (item->widget() != nullptr) item->widget()->deleteLater();
            delete item;
        }
        // Needed because initView installs a new layout, and Qt refuses a second one.
        delete own;
    }
    // Widgets outside the layout (the banner, the content) go with the area.
    for (QObject* child : children()) {
        if (auto* w = qobject_cast<QWidget*>(child)) {
            // Called while the widget still exists, since its tiles may have pictures being
            // decoded.
            catalogue::cancelPictureDecodes(w);
            w->deleteLater();
        }
    }
    m_scrollArea = nullptr;
    m_contentWidget = nullptr;
}

void GameListWidget::initView() {
    if (m_initialized || m_scrollArea != nullptr) clear();
    // Taken over once per build. The dataIndex values handed out below are positions in
    // m_home.content and are meaningful only against this list.
    m_home = DataService::instance().homeList;

    auto* pageLayout = new QVBoxLayout(this);
    pageLayout->setContentsMargins(0, 0, 0, 0);
    pageLayout->setSpacing(homelist::kContentSpacing);

    m_contentWidget = new QFrame(this);
    m_contentWidget->setObjectName("contentWidget");
    m_contentWidget->setStyleSheet("\n\t#contentWidget{\n\tborder: none;\n\t}");
    m_contentWidget->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    auto* content = new QVBoxLayout(m_contentWidget);
    content->setContentsMargins(0, 0, 0, 0);
    content->setSpacing(homelist::kContentSpacing);

    if (!m_home.banner.empty()) {
        auto* banner = new GameBannerWidget(this);
        m_fixedWidgets.append(banner);
        content->addWidget(banner);
    }

    m_scrollArea = new QScrollArea(this);
    // The area must not resize the content: its height is set here from the sums, and that gives
    // the right scroll range before a single section is built.
    m_scrollArea->setWidgetResizable(false);
    m_scrollArea->setContentsMargins(0, 0, 0, 0);
    m_scrollArea->viewport()->setContentsMargins(0, 0, 0, 0);
    m_scrollArea->setFrameStyle(0);
    m_scrollArea->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    m_scrollArea->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scrollArea->setStyleSheet("QScrollArea {    border: none;}");
    m_scrollArea->verticalScrollBar()->setStyleSheet(catalogue::kScrollBarStyle);
    pageLayout->addWidget(m_scrollArea);

    // Adds one spacing after each block; the surplus one at the end is taken off when the height
    // is set. Blocks of 500 and 400 with spacing s give 900 + 2s here and 900 + s as the height.
    int running = 0;
    for (QWidget* fixed : m_fixedWidgets) running += fixed->height() + homelist::kContentSpacing;
    for (size_t i = 0; i < m_home.content.size(); ++i) {
        const RESULT_HOME_LIST_CONTENT& row = m_home.content[i];
        // A row without games gets no placeholder, but its index is still used up. If row 1 of 0
        // to 2 is empty, the placeholders carry 0 and 2.
        if (row.list.empty()) continue;
        const int height = homelist::sectionHeight(row.layout_type, static_cast<int>(row.list.size()));
        content->addWidget(makePlaceholder(static_cast<int>(i), height));
        running += height + homelist::kContentSpacing;
    }
    if (running > 0) {
        m_contentWidget->setFixedHeight(running - homelist::kContentSpacing);
        m_contentWidget->setContentsMargins(0, 0, 0, 0);
    }
    if (width() > 0) {
        m_contentWidget->setFixedWidth(
            homelist::contentWidth(width(), m_scrollArea->verticalScrollBar()->sizeHint().width()));
        // As a resize does: a list built in a page that has its size already
        // gets no resize, and the banner kept its 1440-px design width, its
        // dots at that width's middle.
        for (QWidget* fixed : m_fixedWidgets) fixed->setFixedWidth(width());
    }

    // Moves the content into the area's viewport, which owns it from here on. The scroll signal is
    // connected afterwards, so building does not trigger updates.
    m_scrollArea->setWidget(m_contentWidget);
    connect(m_scrollArea->verticalScrollBar(), &QScrollBar::valueChanged, this,
            &GameListWidget::onScrollValueChanged);
    // Queued, so it runs after this method has returned and finds m_initialized set. It is called
    // by name and must therefore stay known to Qt's meta-object system.
    QMetaObject::invokeMethod(this, "onInitialVisibilityCheck", Qt::QueuedConnection);
    m_initialized = true;
}

void GameListWidget::onInitialVisibilityCheck() {
    // The page may have been cleared between queueing and running.
    if (!m_initialized || m_contentWidget == nullptr || m_scrollArea == nullptr) return;
    // One more turn of the queue: the layout has placed the content by then.
    QMetaObject::invokeMethod(
        this,
        [this] {
            logInitialLayout();
            if (!m_initialized || m_scrollArea == nullptr) return;
            QScrollBar* bar = m_scrollArea->verticalScrollBar();
            // Marks this position as done, so a deferred update queued for the same value returns
            // without work.
            homelist::scrollState().lastProcessedValue = bar->value();
            // Swapping widgets can move the bar; blocked, it cannot call onScrollValueChanged from
            // inside the update. The earlier state is put back afterwards instead of plain false,
            // so an outer block stays in force.
            const bool blocked = bar->blockSignals(true);
            unloadInvisibleItems();
            loadVisibleItems(true);
            bar->blockSignals(blocked);
            updateContentHeight();
        },
        Qt::QueuedConnection);
}

// The queued second half of resizeEvent. It repeats the initial pass with the wide preload margin,
// because a taller viewport can uncover sections that no scroll event would announce.
void GameListWidget::onResizeLayout() {
    if (!m_initialized || m_scrollArea == nullptr) return;
    QScrollBar* bar = m_scrollArea->verticalScrollBar();
    homelist::scrollState().lastProcessedValue = bar->value();
    const bool blocked = bar->blockSignals(true);
    unloadInvisibleItems();
    loadVisibleItems(true);
    bar->blockSignals(blocked);
    updateContentHeight();
}

// Replaces placeholders that touch the window around the viewport with built sections. Rows that
// are already built are skipped, so repeated calls add nothing twice.
void GameListWidget::loadVisibleItems(bool preload) {
    QVBoxLayout* content = contentLayout();
    if (!m_initialized || content == nullptr) return;
    const int v = m_scrollArea->verticalScrollBar()->value();
    const int h = m_scrollArea->viewport()->height();
    // Before the viewport has a height no window can be worked out, and every section is built.
    const bool loadAll = h <= 0;
    // With h = 800 and v = 1000, scrolling uses a margin of 400 and covers 600 to 2200. Preloading
    // uses 1600 and covers 0 to 3400, the top being held at 0.
    const int m = preload ? 2 * h : h / 2;
    const int top = std::max(0, v - m);
    const int bottom = v + h + m;

    QSet<int> loaded;
    for (GameListItemWidget* item : m_loadedItems) loaded.insert(item->property("dataIndex").toInt());

    struct Slot {
        QWidget* frame;
        int y;
    };
    QMap<int, Slot> placeholders;
    // Positions are summed up instead of read from y(), because the layout may not have placed
    // recently exchanged widgets yet. The sum relies on the content layout having no top margin.
    int y = 0;
    for (int i = 0; i < content->count(); ++i) {
        QWidget* w = content->itemAt(i)->widget();
        if (w == nullptr) continue;
        if (w->property("isPlaceholder").toBool()) placeholders.insert(w->property("dataIndex").toInt(), {w, y});
        y += w->height() + content->spacing();
    }

    for (int i = 0; i < static_cast<int>(m_home.content.size()); ++i) {
        const RESULT_HOME_LIST_CONTENT& row = m_home.content[static_cast<size_t>(i)];
        if (row.list.empty() || loaded.contains(i) || !placeholders.contains(i)) continue;
        const Slot slot = placeholders.value(i);
        const int p = slot.frame->height();
        // Positions measured before the loop remain right while sections are exchanged, since a
        // section is as high as the placeholder it replaces.
        if (!loadAll && !(slot.y < bottom && slot.y + p > top)) continue;
        auto* section = new GameListItemWidget(m_contentWidget);
        section->setProperty("dataIndex", i);
        section->setRow(row);
        // Creates the title label and the grid used by the next lines, so it has to come before
        // them.
        section->initView();
        section->titleLabel()->setText(QString::fromStdString(row.title));
        section->grid()->setData(row);
        // Given before the grid is built, so the tiles get their final width at once instead of
        // being made at the design width and again on the first resize.
        section->grid()->setRowWidth(m_contentWidget->width());
        section->grid()->initView(1);
        // Looked up before the placeholder is removed, so the section takes exactly its place.
        const int at = content->indexOf(slot.frame);
        if (at < 0) {
            section->deleteLater();
            continue;
        }
        content->removeWidget(slot.frame);
        slot.frame->deleteLater();
        content->insertWidget(at, section);
        m_loadedItems.append(section);
    }
}

// The reverse of loadVisibleItems: sections outside the window become placeholders again. Its
// margin is the half viewport used when scrolling, so a section just loaded by a scroll is not
// unloaded at the same position, while those preloaded farther away are.
void GameListWidget::unloadInvisibleItems() {
    QVBoxLayout* content = contentLayout();
    if (!m_initialized || content == nullptr) return;
    const int h = m_scrollArea->viewport()->height();
    if (h <= 0) return;
    const int v = m_scrollArea->verticalScrollBar()->value();
    const int m = h / 2;
    const int top = v - m;
    const int bottom = v + h + m;

    QMap<QWidget*, int> ys;
    int y = 0;
    for (int i = 0; i < content->count(); ++i) {
        QWidget* w = content->itemAt(i)->widget();
        if (w == nullptr) continue;
        ys.insert(w, y);
        y += w->height() + content->spacing();
    }
    for (auto it = m_loadedItems.begin(); it != m_loadedItems.end();) {
        GameListItemWidget* section = *it;
        const int at = content->indexOf(section);
        const int sy = ys.value(section, 0);
        // With h = 800 and v = 3000 the window is 2600 to 4200. A section at 1500 with height 998
        // ends at 2498 and goes; one that only touches an edge stays.
        if (at < 0 || !(sy + section->height() < top || sy > bottom)) {
            ++it;
            continue;
        }
        const int dataIndex = section->property("dataIndex").toInt();
        const int height = section->height();
        content->removeWidget(section);
        catalogue::cancelPictureDecodes(section);
        section->deleteLater();
        // erase already returns the next entry, so the iterator is advanced by hand only for
        // sections that stay.
        it = m_loadedItems.erase(it);
        if (dataIndex >= 0 && dataIndex < static_cast<int>(m_home.content.size()) &&
            !m_home.content[static_cast<size_t>(dataIndex)].list.empty()) {
            // Same position and same height as the section, so nothing below it moves and the
            // scroll range is kept.
            content->insertWidget(at, makePlaceholder(dataIndex, height));
        }
    }
}

// Decides from the scroll speed whether an update is worth queueing; it never changes sections
// itself.
void GameListWidget::onScrollValueChanged(int value) {
    if (!m_initialized || m_scrollArea == nullptr) return;
    homelist::ScrollState& state = homelist::scrollState();
    const qint64 now = homelist::nowMs();
    // The first event has no predecessor. Setting the time to now makes t zero and sends it to the
    // counting branch.
    if (!state.haveLastEvent) {
        state.lastEventMs = now;
        state.haveLastEvent = true;
    }
    if (value >= m_scrollArea->verticalScrollBar()->maximum()) logBottomOfList(value);
    const qint64 t = now - state.lastEventMs;
    bool queue = false;
    if (t >= 1) {
        // Speed in pixels per millisecond; the cast avoids integer division. Over 16 ms, 120
        // pixels give 7.5 and no update, 40 give 2.5 and an update, and 4 give 0.25, where every
        // third event counts.
        const double speed = std::abs(value - state.lastSeenValue) / static_cast<double>(t);
        if (speed > 5.0) {
            queue = false;
        } else if (speed > 0.5) {
            queue = true;
        } else {
            queue = ++state.eventCounter % 3 == 0;
        }
    } else {
        // Several events within one millisecond allow no speed, as t would be a divisor of zero,
        // so they are thinned out by the counter.
        queue = ++state.eventCounter % 3 == 0;
    }
    state.lastSeenValue = value;
    state.lastEventMs = now;
    // Leaves the bar's signal handler before widgets are exchanged. With this as context, Qt drops
    // the call if the list is destroyed first.
    if (queue) QMetaObject::invokeMethod(this, [this] { runDeferredUpdate(); }, Qt::QueuedConnection);
}

void GameListWidget::runDeferredUpdate() {
    if (!m_initialized || m_scrollArea == nullptr) return;
    QScrollBar* bar = m_scrollArea->verticalScrollBar();
    // Reads the position as it is now, not as it was when queued. Of several waiting calls the
    // first does the work and the others find the value already processed.
    const int value = bar->value();
    homelist::ScrollState& state = homelist::scrollState();
    if (value == state.lastProcessedValue) return;
    state.lastProcessedValue = value;
    const bool blocked = bar->blockSignals(true);
    unloadInvisibleItems();
    loadVisibleItems(false);
    bar->blockSignals(blocked);
}

// Sets the content height from the widgets really in the layout, with spacing only between them:
// three widgets count two spacings. An empty layout leaves the height as it was.
void GameListWidget::updateContentHeight() {
    QVBoxLayout* content = contentLayout();
    if (content == nullptr) return;
    int sum = 0;
    int widgets = 0;
    for (int i = 0; i < content->count(); ++i) {
        QWidget* w = content->itemAt(i)->widget();
        if (w == nullptr) continue;
        sum += w->height() + (widgets > 0 ? content->spacing() : 0);
        ++widgets;
    }
    if (sum > 0) m_contentWidget->setFixedHeight(sum);
    // The bar is switched off when everything fits, for example 700 pixels of content in a
    // viewport of 800.
    m_scrollArea->setVerticalScrollBarPolicy(m_scrollArea->viewport()->height() >= sum ? Qt::ScrollBarAlwaysOff
                                                                                        : Qt::ScrollBarAsNeeded);
}

void GameListWidget::resizeEvent(QResizeEvent* event) {
    QFrame::resizeEvent(event);
    // Until initView has finished, the pointers used below may be null or the content only half
    // built.
    if (!m_initialized) return;
    const int w = event->size().width();
    m_scrollArea->setFixedWidth(w);
    // Uses the bar's size hint because a hidden bar's current width says nothing about the room it
    // will need.
    m_contentWidget->setFixedWidth(homelist::contentWidth(w, m_scrollArea->verticalScrollBar()->sizeHint().width()));
    for (QWidget* fixed : m_fixedWidgets) fixed->setFixedWidth(w);
    // Queued, so the sections are checked after the new sizes have been passed down.
    QMetaObject::invokeMethod(this, "onResizeLayout", Qt::QueuedConnection);
}

// Writes to the log only. It runs before its caller's own checks and therefore tests the pointers
// itself.
void GameListWidget::logInitialLayout() {
    qDebug() << "=== 初始化调试信息 ===";
    if (m_contentWidget == nullptr || m_scrollArea == nullptr) return;
    qDebug() << "初始化时contentWidget高度:" << m_contentWidget->height();
    qDebug() << "初始化时滚动条最大值:" << m_scrollArea->verticalScrollBar()->maximum();
    qDebug() << "初始化时视口高度:" << m_scrollArea->viewport()->height();
    if (QVBoxLayout* content = contentLayout()) {
        qDebug() << "布局中Widget总数:" << content->count();
        for (int i = 0; i < content->count(); ++i) {
            if (QWidget* w = content->itemAt(i)->widget())
                qDebug() << "Widget" << i << "类型:" << w->metaObject()->className() << "高度:" << w->height()
                         << "Y位置:" << w->y();
        }
    }
    qDebug() << "======================";
}

// Writes to the log only. It does not test the area or content for null, so it may be called only
// on a built page, as onScrollValueChanged does.
void GameListWidget::logBottomOfList(int v) {
    const int h = m_scrollArea->viewport()->height();
    const int contentHeight = m_contentWidget->height();
    QScrollBar* bar = m_scrollArea->verticalScrollBar();
    qDebug() << "=== 滚动到底部调试信息 ===";
    qDebug() << "contentWidget实际高度:" << contentHeight;
    qDebug() << "滚动条最大值:" << bar->maximum();
    qDebug() << "滚动条当前值:" << v;
    qDebug() << "视口高度:" << h;
    qDebug() << "视口顶部位置:" << v;
    qDebug() << "视口底部位置:" << v + h;
    qDebug() << "视口应该显示的内容范围:" << v << "到" << v + h;
    const QMargins am = m_scrollArea->contentsMargins();
    qDebug() << "QScrollArea边距:" << am.left() << am.top() << am.right() << am.bottom();
    const QMargins vm = m_scrollArea->viewport()->contentsMargins();
    qDebug() << "视口边距:" << vm.left() << vm.top() << vm.right() << vm.bottom();
    const QRect vr = m_scrollArea->viewport()->rect();
    qDebug() << "视口矩形:" << vr.x() << vr.y() << vr.width() << vr.height();
    if (QVBoxLayout* content = contentLayout()) {
        const QMargins cm = content->contentsMargins();
        qDebug() << "contentWidget布局边距:" << cm.left() << cm.top() << cm.right() << cm.bottom();
        qDebug() << "contentWidget布局间距:" << content->spacing();
        qDebug() << "布局中Widget总数:" << content->count();
        QLayoutItem* last = content->count() > 0 ? content->itemAt(content->count() - 1) : nullptr;
        if (last != nullptr && last->widget() != nullptr) {
            QWidget* w = last->widget();
            const int y = w->y();
            const int height = w->height();
            qDebug() << "最后一个Widget类型:" << w->metaObject()->className();
            qDebug() << "最后一个Widget高度:" << height;
            qDebug() << "最后一个WidgetY位置:" << y;
            qDebug() << "最后一个Widget底部位置:" << y + height;
            qDebug() << "contentWidget底部位置:" << contentHeight;
            qDebug() << "最后一个Widget是否完全可见:" << (y >= v && y + height <= v + h);
            qDebug() << "最后一个Widget在视口中的位置:" << y - v << "到" << y + height - v;
            // The distance from the last widget's bottom to the viewport's bottom. With v = 1200
            // and h = 800, a widget ending at 1995 gives 5 and the hint about space, one ending at
            // 2020 gives -20 and the warning, and one ending at 1980 gives 20 and neither.
            const int d = v + h - (y + height);
            qDebug() << "最后一个Widget底部到视口底部的距离:" << d << "像素";
            if (d < 0) {
                qDebug() << "警告：最后一个Widget底部超出视口底部" << -d << "像素";
            } else if (d < 10) {
                qDebug() << "建议：增加更多底部空间，当前只有" << d << "像素";
            }
            qDebug() << "contentWidget底部空白区域:" << contentHeight - (y + height) << "像素";
            qDebug() << "视口底部空白区域:" << v + h - contentHeight << "像素";
        }
    }
    qDebug() << "==========================";
}

/*
 * Fills the catalogue's tile grids (games by category, the user's own games) and the hot-search
 * box from server answers. Each widget asks through the shared RequestData object or just listens
 * to it, and when the finished signal arrives reads the matching DataService record and rebuilds
 * its view. In the library a category click or a scroll to the bottom ends in on_sigSearchItem,
 * which decides whether the coming page replaces or extends the list; the answer then goes through
 * m_gameList into updateGameGrid. Page number, append mode and the in-flight flag tie these steps
 * together, so they have to change in step.
 */
#include "catalogue/gamelibrarywidget.h"

#include <glog/logging.h>

#include <algorithm>

#include <QButtonGroup>
#include <QColor>
#include <QDebug>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QFont>
#include <QLabel>
#include <QPalette>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include "catalogue/catalogue_style.h"
#include "catalogue/gamesearchwidgets.h"
#include "catalogue/webimagewidget.h"
#include "form/gameareawidget.h"
#include "form/signbridge.h"
#include "http_biz/RequestData.h"
#include "service/IUIService.h"
#include "service/data-service.h"
#include "service/user-service.h"

namespace library {

// Whole 226-pixel columns that fit after 32 pixels are set aside: a width of 1024 gives 992 / 226
// = 4. A width of zero or less counts as 994, which also gives 4. Anything under 258 would divide
// to 0, so the result is held at 1; callers divide by it.
int columnsForWidth(int leftWidth) {
    const int w = leftWidth > 0 ? leftWidth : 994;
    const int columns = (w - 32) / 226;
    return columns < 1 ? 1 : columns;
}

}  // namespace library

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

// The checked state shares the hover look, so the chosen category stays highlighted after the
// mouse leaves. It needs buttons that are checkable.
const char* const kCategoryButtonStyle =
    "QPushButton{background:#FFFFFF; border:1px solid #E8E8E8; border-radius:18px; font-weight:400; "
    "font-size:14px;}"
    "QPushButton:hover,QPushButton:checked{background:#EBF6FF; border:1px solid #008FFF; color:#008FFF; "
    "border-radius:18px; font-size:14px; font-weight:400; line-height:20px; text-align:center;}";

}  // namespace

// Ranks count from 1. Outside 1 to kDrawnRankingIcons the path is empty, which updateHotList takes
// as "no icon" for that entry.
QString hotRankingIconPath(int rank) {
    if (rank < 1 || rank > kDrawnRankingIcons) return QString();
    return QString(":/images/icon_ranking_%1.png").arg(rank);
}

// ------------------------------------------------------------------- tile

namespace {
// A tile's text look (weight 400, pixel size, colour) set as font and
// palette: pages hold hundreds of tiles, and a style sheet per label costs
// a parse and a style object each, a third of a page's build time.
void setTileText(QLabel* label, int pixelSize, const QColor& colour) {
    // Starts from the label's own font and palette, so the family and the other colour roles stay
    // as they were.
    QFont font = label->font();
    font.setPixelSize(pixelSize);
    font.setWeight(QFont::Normal);
    label->setFont(font);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, colour);
    label->setPalette(palette);
}
}  // namespace

// Forwards the tile's click to the shared SignBridge, so a grid can create and delete tiles
// without wiring each one to whoever opens the game.
GameLibraryGridItemWidget::GameLibraryGridItemWidget(QWidget* parent) : QFrame(parent) {
    connect(this, &GameLibraryGridItemWidget::itemClicked, SignBridge::instance(), &SignBridge::itemClicked);
}

// Builds the tile from m_game, so setGame has to come first. Children are placed by fixed
// coordinates without a layout: the name takes y 304 to 328 and the evaluation 332 to 352, so a
// change of cover height does not move them.
void GameLibraryGridItemWidget::initView() {
    setFixedSize(library::kTileWidth, library::kTileHeight);
    m_cover = new WebImageWidget(this);
    m_cover->setGeometry(0, 0, library::kTileWidth, library::kCoverHeight);
    m_cover->setUrl(q(m_game.mobile_image_url), false, true, 15);
    // The id is copied into the handler, so the click reports the game this view was built for
    // even if m_game is set again later.
    const int id = m_game.id;
    connect(m_cover, &QToolButton::clicked, this, [this, id] { emit itemClicked(id); });
    QLabel* name = catalogue::plainLabel(q(m_game.name), this);
    name->setGeometry(0, 304, library::kTileWidth, 24);
    setTileText(name, 16, QColor(0x18, 0x18, 0x18));
    QLabel* second = catalogue::plainLabel(q(m_game.evaluation), this);
    second->setGeometry(0, 332, library::kTileWidth, 20);
    setTileText(second, 14, QColor(0x99, 0x99, 0x99));
}

// ---------------------------------------------------------------- library

GameLibraryWidget::GameLibraryWidget(QWidget* parent) : QFrame(parent) {
    setObjectName("GameLibraryWidget");
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    auto* hMain = new QHBoxLayout(this);
    hMain->setObjectName("hMain");
    hMain->setSpacing(0);
    hMain->setContentsMargins(0, 0, 0, 0);

    // This width holds only until the first resize; resizeEvent then gives the left frame
    // everything the right one leaves over.
    m_frameLeft = new QFrame(this);
    m_frameLeft->setObjectName("frame_left");
    m_frameLeft->setMinimumWidth(1024);
    m_frameLeft->setMaximumWidth(1024);
    m_frameLeft->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
    m_gameInfo = new QLabel("搜索排行榜", m_frameLeft);
    m_gameInfo->setObjectName("m_game_info");
    m_gameInfo->setTextFormat(Qt::PlainText);
    m_gameInfo->setGeometry(48, 42, 180, 44);
    m_gameInfo->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    m_gameInfo->setStyleSheet("font-weight: 500;font-size: 30px;color: #181818;");
    // The scroll area sits in the frame without a layout, 100 pixels down to clear the title.
    // Nothing resizes it automatically, so resizeEvent has to repeat that 100 when it sets the
    // height.
    m_scrollArea = new QScrollArea(m_frameLeft);
    m_scrollArea->setObjectName("m_scroll_area");
    m_scrollArea->setGeometry(0, 100, 1024, 840);
    m_scrollArea->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    m_scrollArea->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scrollArea->setWidgetResizable(true);
    m_scrollArea->setStyleSheet("QScrollArea {border: none;}");
    m_scrollArea->verticalScrollBar()->setStyleSheet(catalogue::kScrollBarStyle);

    // The 446 pixels set here are the only source of the right column's width: resizeEvent reads
    // it back from the frame and subtracts it from the total.
    m_frameRight = new QFrame(this);
    m_frameRight->setObjectName("frame_right");
    m_frameRight->setMinimumWidth(446);
    m_frameRight->setMaximumWidth(446);
    m_frameRight->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
    auto* category = new QLabel("游戏类型", m_frameRight);
    category->setObjectName("game_category");
    category->setGeometry(30, 42, 124, 44);
    category->setStyleSheet("font-weight: 500;\nfont-size: 30px;\ncolor: #181818;");
    m_frameGrid = new QFrame(m_frameRight);
    m_frameGrid->setObjectName("frame_grid");
    m_frameGrid->setGeometry(15, 100, 446, 280);

    hMain->addWidget(m_frameLeft);
    hMain->addWidget(m_frameRight);

    RequestData* requests = RequestData::instance();
    connect(requests, &RequestData::sigGetGamesCategoryFinished, this,
            &GameLibraryWidget::on_sigGetGamesCategoryFinished);
    connect(requests, &RequestData::sigGetGamesCategoryListFinished, this,
            &GameLibraryWidget::on_sigGetGamesCategoryListFinished);
    connect(requests, &RequestData::sigRequestFailed, this,
            [this](int, QString, QByteArray, QString func) {
                // The failure signal is shared by different requests, so the function name picks
                // out the page request. Without one in flight there is nothing to undo, and the
                // page number must not be lowered. If page 3 fails, m_pageId returns to 2 and the
                // next arrival at the bottom asks for 3 again; a failed first page stays at 0.
                if (!func.contains("doGetGamesCategoryList") || !m_pageInFlight) return;
                // A further page that did not come is asked for again at the
                // next arrival at the bottom, not skipped.
                if (m_appendMode && m_pageId > 0) --m_pageId;
                // Until this is cleared onScrollValue sends nothing, so a failure that left it set
                // would stop the list from growing.
                m_pageInFlight = false;
            });
    connect(m_scrollArea->verticalScrollBar(), &QScrollBar::valueChanged, this, &GameLibraryWidget::onScrollValue,
            Qt::DirectConnection);
}

// The cast relies on initCategoryButtons putting nothing but QPushButtons in the group. They come
// back in the order they were added, which is the record's order. The list is empty before the
// first category answer.
QList<QPushButton*> GameLibraryWidget::categoryButtons() const {
    QList<QPushButton*> out;
    if (m_categoryGroup == nullptr) return out;
    for (QAbstractButton* b : m_categoryGroup->buttons()) out.append(static_cast<QPushButton*>(b));
    return out;
}

void GameLibraryWidget::on_sigGetGamesCategoryFinished() {
    categoriesLoaded = true;
    initCategoryButtons();
    const auto buttons = categoryButtons();
    const RESULT_GAMES_CATEGORY& record = DataService::instance().gamesCategory;
    // Both are checked because the button and the record entry are used as a pair: the first
    // button stands for the first category. The title is set here since on_sigSearchItem does not
    // touch it.
    if (!buttons.isEmpty() && !record.categorys.empty()) {
        buttons.first()->setChecked(true);
        m_gameInfo->setText(buttons.first()->text());
        on_sigSearchItem(record.categorys.front().id);
    }
}

// Rebuilds the buttons from the current record. Deleting the old frame takes its buttons and their
// connections with it, so pointers obtained earlier from categoryButtons are no longer valid after
// this call.
void GameLibraryWidget::initCategoryButtons() {
    delete m_frameGrid;
    m_frameGrid = new QFrame(m_frameRight);
    m_frameGrid->setObjectName("frame_grid");
    m_frameGrid->setGeometry(15, 100, 446, 280);
    m_frameGrid->setMinimumHeight(280);
    m_frameGrid->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::MinimumExpanding);
    // A child made under a parent that is already visible stays hidden until it is shown
    // explicitly.
    m_frameGrid->show();
    auto* grid = new QGridLayout(m_frameGrid);
    grid->setContentsMargins(4, 8, 4, 8);
    grid->setVerticalSpacing(16);
    grid->setHorizontalSpacing(4);
    delete m_categoryGroup;
    m_categoryGroup = new QButtonGroup(this);
    m_categoryGroup->setExclusive(true);
    const RESULT_GAMES_CATEGORY& record = DataService::instance().gamesCategory;
    for (size_t k = 0; k < record.categorys.size(); ++k) {
        // A copy, not a reference: the click handler keeps it, and the record may have been
        // replaced by a newer answer by the time of the click.
        const RESULT_GAMES_CATEGORY_ITEM category = record.categorys[k];
        auto* button = new QPushButton(q(category.name), m_frameGrid);
        button->setFixedSize(128, 36);
        button->setCheckable(true);
        button->setStyleSheet(kCategoryButtonStyle);
        // Three to a row: the fifth category, k = 4, lands in row 1, column 1.
        grid->addWidget(button, static_cast<int>(k / 3), static_cast<int>(k % 3));
        m_categoryGroup->addButton(button);
        connect(button, &QPushButton::clicked, this, [this, category] {
            qDebug() << "click" << q(category.name);
            // Forgetting the current category makes the next call see a change, so a click on the
            // category already shown reloads it from page 0 instead of appending to it.
            m_categoryId = -1;
            on_sigSearchItem(category.id);
            m_gameInfo->setText(q(category.name));
        });
    }
}

// Requests page m_pageId of a category. A new id restarts at page 0 and the answer will replace
// the list; the same id means "continue", and the answer will be appended. With category 7 shown,
// a call with 7 extends it and a call with 9 starts over. A caller that continues must raise
// m_pageId beforehand, since it is sent as it stands.
void GameLibraryWidget::on_sigSearchItem(int category_id) {
    if (category_id != m_categoryId) {
        m_pageId = 0;
        m_appendMode = false;
    } else {
        m_appendMode = true;
    }
    m_categoryId = category_id;
    const RESULT_GAMES_CATEGORY& record = DataService::instance().gamesCategory;
    // Buttons carry no id, so each is matched to its category by text. If two categories share a
    // name, the first one in the record decides for both buttons.
    for (QPushButton* button : categoryButtons()) {
        bool checked = false;
        for (const auto& category : record.categorys) {
            if (q(category.name) == button->text()) {
                checked = category.id == category_id;
                break;
            }
        }
        button->setChecked(checked);
    }
    // Set before the request goes out, so that an answer or failure delivered during the call
    // would clear it afterwards rather than leave it stuck.
    m_pageInFlight = true;
    RequestData::instance()->doGetGamesCategoryList(category_id, m_pageId, library::kPageCount);
}

void GameLibraryWidget::on_sigGetGamesCategoryListFinished() {
    m_pageInFlight = false;
    const RESULT_GAME_LIST& record = DataService::instance().categoryGames;
    // Appending also requires the answer to belong to the current category, so a page of another
    // one is not joined to this list.
    if (m_appendMode && record.category_id == m_categoryId) {
        m_gameList.game_list.insert(m_gameList.game_list.end(), record.game_list.begin(), record.game_list.end());
        // Taken from the newest page, because onScrollValue uses it to decide whether to ask for
        // another.
        m_gameList.has_more = record.has_more;
    } else {
        m_gameList = record;
    }
    updateGameGrid();
}

// Makes one tile for the grid, which the caller places. m_container and m_tileWidth must be set
// already, and the game has to be given before initView reads it.
GameLibraryGridItemWidget* GameLibraryWidget::makeTile(const RESULT_GAME_LIST_ITEM& game) {
    // Made inside the container: a tile made without a parent is moved into
    // it by the grid, which restyles the tile and all its children again.
    auto* tile = new GameLibraryGridItemWidget(m_container);
    tile->setFixedSize(m_tileWidth, library::kTileHeight);
    tile->setGame(game);
    tile->initView();
    tile->cover()->setFixedHeight(library::kCoverHeight);
    return tile;
}

// Brings the grid in line with m_gameList, either adding the new tiles behind the existing ones or
// building everything again. An empty list returns at once: the present tiles stay, and a pending
// m_forceRebuild waits for the next call.
void GameLibraryWidget::updateGameGrid() {
    const int n = static_cast<int>(m_gameList.game_list.size());
    if (n == 0) return;
    if (m_appendMode && m_container != nullptr && !m_forceRebuild) {
        // The last occupied cell tells how many tiles exist. With 4 columns and 20 tiles it is row
        // 4, column 3, so 4 * 4 + 3 + 1 = 20 and the loop starts at the first new game. This holds
        // only while m_columns is the count the grid was laid out with, hence the forced rebuild
        // when it changes.
        const int placed = m_lastRow * m_columns + m_lastCol + 1;
        for (int i = placed; i < n; ++i) {
            GameLibraryGridItemWidget* tile = makeTile(m_gameList.game_list[static_cast<size_t>(i)]);
            // The column is advanced before placing, so a full row wraps first: after row 4,
            // column 3 of 4 the next tile goes to row 5, column 0.
            if (++m_lastCol >= m_columns) {
                m_lastCol = 0;
                ++m_lastRow;
            }
            m_grid->addWidget(tile, m_lastRow, m_lastCol);
        }
        m_container->setFixedHeight(m_lastRow * library::kRowPitch + 408);
    } else {
        m_lastRow = 0;
        m_lastCol = 0;
        // Pending decodes are cancelled while the tiles they belong to still exist; the delete
        // that follows destroys container, layout and tiles together.
        catalogue::cancelPictureDecodes(m_container);
        delete m_container;
        // Made in the scroll area's viewport, where setWidget puts it: made
        // on frame_left, it was moved there with every tile already in it,
        // restyling the whole grid once more.
        m_container = new QFrame(m_scrollArea->viewport());
        m_container->setFixedWidth(m_frameLeft->width());
        m_container->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
        m_grid = new QGridLayout(m_container);
        m_grid->setContentsMargins(4, 8, 4, 0);
        m_grid->setVerticalSpacing(16);
        m_grid->setHorizontalSpacing(4);
        m_tileWidth = library::kTileWidth;
        // Rounds the row count up: 21 games in 4 columns give (21 + 3) / 4 = 6 rows.
        m_container->setFixedHeight((n + m_columns - 1) / m_columns * library::kRowPitch + 24);
        for (int i = 0; i < n; ++i) {
            GameLibraryGridItemWidget* tile = makeTile(m_gameList.game_list[static_cast<size_t>(i)]);
            // Kept for the last tile placed; a later append continues from this cell.
            m_lastRow = i / m_columns;
            m_lastCol = i % m_columns;
            m_grid->addWidget(tile, m_lastRow, m_lastCol);
        }
        m_scrollArea->setWidget(m_container);
    }
    m_forceRebuild = false;
}

void GameLibraryWidget::onScrollValue(int value) {
    if (value != m_scrollArea->verticalScrollBar()->maximum()) return;
    LOG(INFO) << "Scrolled to the bottom!";
    // One page request at a time, and none once the server said the list
    // has no more: the toast would otherwise promise pages that never come.
    if (m_pageInFlight || m_gameList.has_more == 0) return;
    // Without a UI service only the toast is dropped; the page is still requested.
    if (auto ui = uiService()) ui->showToast("加载更多...", library::kLoadMoreToastMs);
    // Raised first, then the same category is asked for again, which on_sigSearchItem takes as a
    // request to append.
    ++m_pageId;
    on_sigSearchItem(m_categoryId);
}

// Shares out the new width: the right column keeps its own and the left takes the rest. At 1920
// wide that is 1920 - 446 = 1474, and (1474 - 32) / 226 gives 6 columns.
void GameLibraryWidget::resizeEvent(QResizeEvent* event) {
    const int w = event->size().width();
    const int h = event->size().height();
    const int r = m_frameRight->width();
    m_frameLeft->setFixedWidth(w - r);
    m_frameLeft->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
    m_scrollArea->setFixedSize(w - r, h - 100);
    m_scrollArea->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
    m_scrollArea->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    m_scrollArea->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_frameRight->setFixedWidth(r);
    const int columns = library::columnsForWidth(m_frameLeft->width());
    // Tiles are rebuilt only when the column count changes, not on each pixel of a drag. The new
    // count is stored first because updateGameGrid lays out by it, and the flag overrides append
    // mode so that all pages loaded so far are placed afresh.
    if (columns != m_columns) {
        m_columns = columns;
        m_forceRebuild = true;
        updateGameGrid();
    }
    QFrame::resizeEvent(event);
}

// --------------------------------------------------------------- my games

MyGamesWidget::MyGamesWidget(QWidget* parent) : QFrame(parent) {
    setObjectName("MyGamesWidget");
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    setStyleSheet(
        "\n\t#MyGamesWidget{\n\t\tborder-image:url(:/images/img_home_bg2.png);\n\t}\n\tQFrame {\n\t\tbackground: "
        "transparent;\n\t}\n\t");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    m_scrollArea = new QScrollArea(this);
    m_scrollArea->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    m_scrollArea->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scrollArea->setWidgetResizable(true);
    m_scrollArea->setStyleSheet("\n\t\tQScrollArea {\n\t\t\tborder: none;\n\t\t}\n\t");
    m_scrollArea->verticalScrollBar()->setStyleSheet(catalogue::kScrollBarStyle);
    layout->addWidget(m_scrollArea);
    connect(RequestData::instance(), &RequestData::sigGetGamesMyGamesFinished, this,
            &MyGamesWidget::on_sigGetMyGamesFinished);
}

void MyGamesWidget::requestMyGames() {
    m_pageId = 0;
    RequestData::instance()->doGetGamesMyGames(0, library::kMyGamesPageCount);
}

// Asks for the list again at each showing, so games added meanwhile appear. With a user id of zero
// or less no request is made.
void MyGamesWidget::showEvent(QShowEvent* event) {
    QFrame::showEvent(event);
    if (UserService::instance().current_uid() > 0) requestMyGames();
}

void MyGamesWidget::on_sigGetMyGamesFinished() {
    m_gameList = DataService::instance().myGames;
    updateGameGrid();
}

// Unlike the library's grid this one is rebuilt whole on each answer. It shows at most
// kMyGamesPageCount games, and an empty answer clears the page.
void MyGamesWidget::updateGameGrid() {
    const int n = std::min(static_cast<int>(m_gameList.game_list.size()), library::kMyGamesPageCount);
    if (n == 0) {
        if (m_container != nullptr) {
            // takeWidget hands ownership back to this class, which then has to delete the
            // container itself. Both pointers are reset because the next answer tests m_container,
            // and the grid died with it.
            m_scrollArea->takeWidget();
            catalogue::cancelPictureDecodes(m_container);
            delete m_container;
            m_container = nullptr;
            m_grid = nullptr;
        }
        return;
    }
    if (m_container != nullptr) {
        m_scrollArea->takeWidget();
        catalogue::cancelPictureDecodes(m_container);
        delete m_container;
    }
    m_container = new QFrame(this);
    m_container->setFixedWidth(width());
    m_container->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
    m_grid = new QGridLayout(m_container);
    m_grid->setContentsMargins(4, 8, 4, 0);
    m_grid->setVerticalSpacing(16);
    m_grid->setHorizontalSpacing(4);
    const int columns = library::kMyGamesColumns;
    m_container->setFixedHeight((n + columns - 1) / columns * library::kRowPitch + 24);
    for (int i = 0; i < n; ++i) {
        // Made without a parent; adding it to the grid below makes the container its owner, so it
        // is deleted along with the container.
        auto* tile = new GameLibraryGridItemWidget();
        tile->setFixedSize(library::kTileWidth, library::kTileHeight);
        tile->setGame(m_gameList.game_list[static_cast<size_t>(i)]);
        tile->initView();
        tile->cover()->setFixedHeight(library::kCoverHeight);
        m_grid->addWidget(tile, i / columns, i % columns);
    }
    m_scrollArea->setWidget(m_container);
}

// ------------------------------------------------------------- hot search

namespace {
// The box's height in the design: the title and five rows of two.
constexpr int kHotDesignHeight = 254;
}  // namespace

GameHotSearchWidget::GameHotSearchWidget(QWidget* parent) : QFrame(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setAlignment(Qt::AlignTop);
    setFixedSize(380, kHotDesignHeight);
    auto* title = new QLabel("热门搜索", this);
    title->setFixedSize(92, 26);
    title->setStyleSheet("font-weight: 500; font-size: 18px; color: #181818; line-height: 26px; border: none;");
    layout->addWidget(title);
    m_grid = new QGridLayout();
    m_grid->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    m_grid->setContentsMargins(5, 5, 5, 5);
    m_grid->setSpacing(15);
    layout->addLayout(m_grid);
    connect(RequestData::instance(), &RequestData::sigGetHotGameSearchListFinished, this,
            &GameHotSearchWidget::on_sigGetHotGameSearchListFinished);
}

void GameHotSearchWidget::on_sigGetHotGameSearchListFinished() { updateHotList(); }

// Lets the box grow with its ranking. The height is refitted at once, so this may be called before
// or after the list arrives.
void GameHotSearchWidget::setHoldsEveryRow(bool holds) {
    m_holdsEveryRow = holds;
    fitRows();
}

void GameHotSearchWidget::fitRows() {
    if (!m_holdsEveryRow) return;
    // The height the layout works out for what it holds now: the title, the
    // rows at their buttons' height with the grid's spacing between them,
    // the margins, and the border the style sheet gives the frame (its
    // contents margins). A fixed height made for five rows squeezed the
    // service's ten together and the last ran over the bottom border. A short
    // ranking keeps the design's box.
    setFixedHeight(std::max(kHotDesignHeight, layout()->totalMinimumSize().height()));
}

// Replaces the ranking's buttons with those of the current record, two to a row in rank order,
// then fits the height.
void GameHotSearchWidget::updateHotList() {
    for (QPushButton* old : m_buttons) {
        // Taken out of the grid at once because deleteLater only acts back in the event loop, and
        // fitRows below would still count the old rows. The delay also keeps a button alive if its
        // own click handler is still running.
        m_grid->removeWidget(old);
        old->deleteLater();
    }
    m_buttons.clear();
    const RESULT_GAMES_HOT_SEARCH_LIST& record = DataService::instance().hotSearchList;
    for (size_t i = 0; i < record.data.size(); ++i) {
        auto* button = new QPushButton(q(record.data[i].name), this);
        button->setFixedSize(130, 25);
        // The index is from 0 and ranks from 1. Entries beyond the drawn icons keep their button
        // and carry an empty rankingIcon property.
        const QString icon = hotRankingIconPath(static_cast<int>(i) + 1);
        if (!icon.isEmpty()) button->setIcon(catalogue::sharedIcon(icon));
        button->setProperty("rankingIcon", icon);
        button->setStyleSheet(
            "width: 130px; height: 25px; font-family: PingFangSC, PingFang SC; font-weight: 400; font-size: 14px; "
            "color: #181818; line-height: 20px; text-align: left; border: none; border-radius: 10px;");
        m_grid->addWidget(button, static_cast<int>(i / 2), static_cast<int>(i % 2));
        m_buttons.append(button);
        connect(button, &QPushButton::clicked, this, [button] { searchFromEntry(button); });
    }
    fitRows();
}

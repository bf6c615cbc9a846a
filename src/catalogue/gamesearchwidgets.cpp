#include "catalogue/gamesearchwidgets.h"

#include <glog/logging.h>

#include <QBackingStore>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QSpacerItem>
#include <QStackedWidget>
#include <QTextEdit>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "catalogue/catalogue_style.h"
#include "catalogue/gamelibrarywidget.h"
#include "catalogue/webimagewidget.h"
#include "form/gameareawidget.h"
#include "form/signbridge.h"
#include "service/data-service.h"

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

// The cards' look, set once on the list container: a sheet per card and per
// label was parsed and matched widget by widget, most of a result list's
// build time. Each block is the look of one element of the card.
const char* const kCardSheet =
    "\n\t#GameSearchResultItemWidget{\n\t\twidth: 882px;\n\t\theight: 258px;\n\t\tbackground: "
    "#FFFFFF;\n\t\tbox-shadow: 0px 8px 16px 0px rgba(55,63,70,0.08);\n\t\tborder-radius: 8px;\n\t\tborder: 1px "
    "solid #E8E8E8;\n\t}\n\t"
    "#SearchCardTitle{font-weight: 500; font: 20 20pt; color: #181818;}"
    "#SearchCardTag{border: none; background: #F0F0F0; font-family: PingFangSC, PingFang SC; font-weight: 400; "
    "font-size: 12px; color: #666666; line-height: 20px; border-radius: 10px;}"
    "#SearchCardDescription{font-weight: 400; font: 16 16pt; color: #666666; border: none;}"
    "#SearchCardDetails{font-weight: 400; font: 14px; color: #008FFF; border: none;}"
    "#SearchCardArrow{border: none;}";

void searchThroughCatalogue(const QString& keyword) {
    if (GameAreaWidget* area = GameAreaWidget::current()) {
        area->on_search_return_pressed(keyword);
    } else {
        LOG(WARNING) << "search: no catalogue frame to search in";
    }
}

}  // namespace

void searchFromEntry(QPushButton* entry) {
    QWidget* popup = entry->window();
    searchThroughCatalogue(entry->text());
    if (qobject_cast<GameTipSearchWidget*>(popup) != nullptr) popup->hide();
}

// ---------------------------------------------------------------- history

GameSearchHistorySubWidget::GameSearchHistorySubWidget(QWidget* parent) : QWidget(parent) {}

void GameSearchHistorySubWidget::initView() {
    setStyleSheet("QFrame{border:none;}");
    auto* layout = new QVBoxLayout(this);
    layout->setAlignment(Qt::AlignTop);
    auto* row = new QHBoxLayout();
    auto* title = new QLabel("搜索历史", this);
    title->setStyleSheet("font-size: 16px; font-weight: bold;");
    row->addWidget(title);
    row->addItem(new QSpacerItem(20, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    m_clear = new QPushButton(this);
    m_clear->setIcon(QIcon(":/images/icon_delete.png"));
    m_clear->setStyleSheet("border:none;");
    row->addWidget(m_clear);
    layout->addLayout(row);
    m_container = new QWidget(this);
    m_container->setStyleSheet("background-color: #ffffff;");
    layout->addWidget(m_container);
    connect(m_clear, &QPushButton::clicked, this, [this] {
        DataService::instance().searchHistory.clear();
        updateHistory();
    });
}

void GameSearchHistorySubWidget::updateHistory() {
    if (m_container == nullptr) return;
    for (QPushButton* old : m_container->findChildren<QPushButton*>("SearchHistory", Qt::FindDirectChildrenOnly)) {
        delete old;
    }
    const std::vector<std::string> history = DataService::instance().searchHistory;
    int x = 10;
    int y = 10;
    for (const std::string& keyword : history) {
        // QPushButton draws its text plain: a keyword with markup shows as typed.
        auto* button = new QPushButton(q(keyword), m_container);
        button->setObjectName("SearchHistory");
        button->setStyleSheet(
            "#SearchHistory{font-family: PingFangSC, PingFang SC; font-weight: 400; font-size: 14px; color: #666666; "
            "line-height: 20px; text-align: center; background: #F5F5F5; border-radius: 10px;}");
        button->setFixedSize(88, 32);
        if (x + button->width() > 300) {
            x = 10;
            y += button->height() + 10;
        }
        button->move(x, y);
        button->show();
        x += button->width() + 10;
        connect(button, &QPushButton::clicked, this, [button] { searchFromEntry(button); });
    }
    m_container->setFixedHeight(y + 40);
}

GameSearchHistoryWidget::GameSearchHistoryWidget(QWidget* parent) : QFrame(parent) {
    setStyleSheet("QFrame{border:none;}");
    setFixedSize(430, 392);
    auto* layout = new QVBoxLayout(this);
    m_history = new GameSearchHistorySubWidget(this);
    m_history->initView();
    m_hot = new GameHotSearchWidget(this);
    layout->addWidget(m_history);
    layout->addWidget(m_hot);
}

GameSearchAssociateWidget::GameSearchAssociateWidget(QWidget* parent) : QFrame(parent) {
    setStyleSheet("QFrame{border:none;}");
    setGeometry(24, 92, 392, 184);
}

// ------------------------------------------------------------------ popup

GameTipSearchWidget::GameTipSearchWidget(QWidget* parent) : QFrame(parent) {}

void GameTipSearchWidget::initView() {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    m_stack = new QStackedWidget(this);
    layout->addWidget(m_stack);
    setObjectName("GameTipSearchWidget");
    setStyleSheet(
        "\n\t\tQFrame{\n\t\twidth: 430px;\n\t\theight: 392px;\n\t\tborder-radius: 16px;\n\t\tborder: 1px solid "
        "#E8E8E8;}\n\t");
    m_historyPage = new GameSearchHistoryWidget(m_stack);
    m_associatePage = new GameSearchAssociateWidget(m_stack);
    m_stack->addWidget(m_historyPage);
    m_stack->addWidget(m_associatePage);
}

void GameTipSearchWidget::paintEvent(QPaintEvent* event) {
    QFrame::paintEvent(event);
    const qreal ratio = devicePixelRatioF();
    if (!isWindow() || m_edgesQueued || ratio == std::round(ratio)) return;
    // After Qt's own painting: its backing store is free again by then.
    m_edgesQueued = true;
    QTimer::singleShot(0, this, [this] {
        m_edgesQueued = false;
        paintUnpaintedEdges();
    });
}

void GameTipSearchWidget::paintUnpaintedEdges() {
    // Deferred: by now the pop-up may have been hidden or put back into a
    // parent.
    if (!isWindow() || !isVisible()) return;
    QBackingStore* store = backingStore();
    if (store == nullptr) return;
    // The last column and row, and what lies past them in the window's
    // pixels: two logical pixels at each edge, so that the rectangle in the
    // window's pixels reaches its last column and row at any fractional
    // ratio. Only what lies beyond the widget's own rectangle is painted here.
    const QRegion edges = QRegion(width() - 1, 0, 2, height() + 1) + QRegion(0, height() - 1, width() + 1, 2);
    store->beginPaint(edges);
    {
        QPainter painter(store->paintDevice());
        const QColor border(0xE8, 0xE8, 0xE8);
        painter.fillRect(QRectF(width(), 0, 1, height() + 1), border);
        painter.fillRect(QRectF(0, height(), width() + 1, 1), border);
    }
    store->endPaint();
    store->flush(edges);
}

// ------------------------------------------------------------ result card

GameSearchResultItemWidget::GameSearchResultItemWidget(QWidget* parent) : QFrame(parent) {}

void GameSearchResultItemWidget::open() { emit SignBridge::instance()->itemClicked(m_game.id); }

void GameSearchResultItemWidget::initView() {
    // As wide as the result column, up to the design's width: a narrower
    // column (1280 px, 200 %) cut off the card's end, 查看详情 with it.
    setFixedHeight(258);
    setMaximumWidth(kDesignWidth);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setObjectName("GameSearchResultItemWidget");
    m_cover = new WebImageWidget(this);
    m_cover->setGeometry(24, 24, 158, 210);
    connect(m_cover, &QToolButton::clicked, this, [this] { open(); });
    m_title = catalogue::plainLabel(QString(), this);
    m_title->setObjectName("SearchCardTitle");
    m_title->setGeometry(206, 24, 600, 30);
    m_labelRow = new QFrame(this);
    m_labelRow->setGeometry(206, 73, 600, 28);
    m_labelLayout = new QHBoxLayout(m_labelRow);
    m_labelLayout->setAlignment(Qt::AlignLeft);
    m_labelLayout->setContentsMargins(0, 0, 0, 0);
    m_labelLayout->setSpacing(6);
    m_description = new QTextEdit(this);
    m_description->setObjectName("SearchCardDescription");
    m_description->setGeometry(206, 118, 652, 72);
    m_description->setReadOnly(true);
    m_description->setAttribute(Qt::WA_TransparentForMouseEvents);
    m_description->setAcceptRichText(false);
    m_description->setPlainText("默认分辨率为1280x720，更省流量、\n默认分辨率为1280x720，更省流量、\n默认分辨率为1280x720，更省流量、");
    m_details = new QPushButton("查看详情", this);
    m_details->setObjectName("SearchCardDetails");
    m_details->setGeometry(778, 214, 56, 24);
    connect(m_details, &QPushButton::clicked, this, [this] { open(); });
    m_arrow = new QToolButton(this);
    m_arrow->setObjectName("SearchCardArrow");
    m_arrow->setGeometry(842, 216, 16, 16);
    m_arrow->setIcon(catalogue::sharedIcon(":/images/icon_arrow_right.png"));
    connect(m_arrow, &QToolButton::clicked, this, [this] { open(); });
}

void GameSearchResultItemWidget::resizeEvent(QResizeEvent* event) {
    QFrame::resizeEvent(event);
    if (m_arrow == nullptr) return;
    // The design's places at its width: the texts end 24 px (the title and
    // tags 76 px) short of the right edge, 查看详情 and its arrow keep
    // their distance from it.
    const int w = event->size().width();
    const int textLeft = m_title->x();
    m_title->resize(std::max(0, w - 76 - textLeft), m_title->height());
    m_labelRow->resize(std::max(0, w - 76 - textLeft), m_labelRow->height());
    m_description->resize(std::max(0, w - 24 - textLeft), m_description->height());
    m_details->move(w - 104, m_details->y());
    m_arrow->move(w - 40, m_arrow->y());
}

void GameSearchResultItemWidget::initLabels() {
    for (const std::string& tag : m_game.game_labels) {
        QLabel* label = catalogue::plainLabel(q(tag), m_labelRow);
        label->setObjectName("SearchCardTag");
        label->setFixedSize(68, 28);
        label->setAlignment(Qt::AlignCenter);
        m_labelLayout->addWidget(label);
    }
}

void GameSearchResultItemWidget::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        QWidget* target = childAt(event->pos());
        // Buttons (the cover among them) open the game through their own
        // click; a press there must not open it a second time.
        if (qobject_cast<QAbstractButton*>(target) == nullptr) open();
    }
    QFrame::mousePressEvent(event);
}

// ------------------------------------------------------------ result page

GameSearchResultWidget::GameSearchResultWidget(QWidget* parent) : QFrame(parent) {}

void GameSearchResultWidget::initView() {
    auto* main = new QHBoxLayout(this);
    main->setSpacing(24);
    m_left = new QFrame(this);
    m_left->setFixedSize(940, 940);
    auto* leftLayout = new QVBoxLayout(m_left);
    m_titleRow = new QHBoxLayout();
    m_titleRow->setSpacing(8);
    auto* title = new QLabel("搜索结果：", m_left);
    title->setStyleSheet("\n\t\t\tfont-weight: 500;\n\t\t\tfont: 30 22pt;\n\t\t\tcolor: #181818;\n\t\t");
    m_titleRow->addWidget(title);
    leftLayout->addLayout(m_titleRow);
    auto* listLayout = new QVBoxLayout();
    listLayout->setContentsMargins(0, 0, 0, 0);
    listLayout->setSpacing(24);
    m_scrollArea = new QScrollArea(m_left);
    m_scrollArea->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    m_scrollArea->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scrollArea->setStyleSheet("QScrollArea {    border: none;}");
    m_scrollArea->verticalScrollBar()->setStyleSheet(catalogue::kScrollBarStyle);
    m_scrollArea->setWidgetResizable(true);
    listLayout->addWidget(m_scrollArea);
    leftLayout->addLayout(listLayout);

    m_right = new QFrame(this);
    m_right->setFixedSize(400, 940);
    auto* rightLayout = new QVBoxLayout(m_right);
    rightLayout->setAlignment(Qt::AlignTop);
    m_hot = new GameHotSearchWidget(m_right);
    m_hot->setStyleSheet("\n\tbackground: #FFFFFF;\n\t\n\tborder-radius: 16px;\n\tborder: 1px solid #E8E8E8;\n\n\t");
    m_hot->setHoldsEveryRow(true);
    rightLayout->addWidget(m_hot);

    main->addWidget(m_left);
    main->addStretch();
    main->addWidget(m_right);
    m_left->raise();
}

void GameSearchResultWidget::on_sigGamesSearchFinished() { showResults(); }

QList<GameSearchResultItemWidget*> GameSearchResultWidget::cards() const {
    if (m_container == nullptr) return {};
    return m_container->findChildren<GameSearchResultItemWidget*>(QString(), Qt::FindDirectChildrenOnly);
}

void GameSearchResultWidget::showResults() {
    const RESULT_GAME_LIST& record = DataService::instance().searchGames;
    const int n = static_cast<int>(record.game_list.size());
    if (m_titleRow == nullptr) return;
    delete m_countLabel;
    // Removes the stretch of the previous answer; the title stays first.
    while (m_titleRow->count() > 1) delete m_titleRow->takeAt(1);
    m_countLabel = catalogue::plainLabel(QString("来源于网络上搜索，找到 %1 个“%2”的相关内容").arg(n).arg(keyword), m_left);
    m_countLabel->setStyleSheet("\n\t\t\tfont-weight: 400;\n\t\t\tfont: 14 14pt;\n\t\t\tcolor: #999999;\n\t\t");
    // In a narrow column (200 %) the line wraps rather than losing its end.
    m_countLabel->setWordWrap(true);
    m_titleRow->addWidget(m_countLabel, 1);

    // Deleted in place: taking it out of the scroll area first would move the
    // whole old list out from under the page's style sheets and restyle every
    // widget of it just before it goes.
    catalogue::cancelPictureDecodes(m_container);
    delete m_container;
    m_container = new QFrame(m_left);
    m_container->setStyleSheet(kCardSheet);
    // As wide as the scroll area shows (it is resizable), the cards with it.
    m_container->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Expanding);
    m_scrollArea->setWidget(m_container);
    auto* layout = new QVBoxLayout(m_container);
    layout->setAlignment(Qt::AlignTop);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(16);
    for (const RESULT_GAME_LIST_ITEM& game : record.game_list) {
        auto* card = new GameSearchResultItemWidget(m_container);
        card->initView();
        card->setGame(game);
        card->cover()->setUrl(q(game.mobile_image_url), false, true, 15);
        card->titleLabel()->setText(q(game.name));
        card->description()->setPlainText(q(game.evaluation));
        card->initLabels();
        layout->addWidget(card);
    }
    if (width() > 0) m_left->setFixedWidth(width() - m_right->width() - 25);
}

void GameSearchResultWidget::resizeEvent(QResizeEvent* event) {
    QFrame::resizeEvent(event);
    if (m_left == nullptr) return;
    m_left->setFixedWidth(event->size().width() - m_right->width() - 25);
}

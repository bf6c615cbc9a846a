#include "form/topwidget.h"

#include <glog/logging.h>

#include <QDebug>
#include <QEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainterPath>
#include <QPushButton>
#include <QRegion>
#include <QResizeEvent>
#include <QScreen>
#include <QStackedWidget>
#include <QTimer>
#include <QToolButton>

#include <algorithm>
#include <chrono>
#include <vector>

#include "catalogue/gamebannerwidget.h"
#include "catalogue/gamesearchwidgets.h"
#include "form/hoverbutton.h"
#include "form/images.h"
#include "form/signbridge.h"
#include "http_biz/RequestData.h"
#include "service/IUIService.h"
#include "service/data-service.h"
#include "service/user-service.h"

namespace {

std::function<int64_t()>& clockOverride() {
    static std::function<int64_t()> clock;
    return clock;
}

int64_t nowSeconds() {
    if (clockOverride()) return clockOverride()();
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The common text look of the tabs and the search texts.
const char* const kTextFont =
    "font-family: PingFangSC, PingFang SC; font-size: 16px; line-height: 24px; text-align: left; "
    "font-style: normal; border: none;";

QString tabStyle(int weight) {
    return QString("QPushButton{%1 color: #181818; font-weight: %2;}").arg(kTextFont).arg(weight);
}

const char* const kUnderlineStyle = "background: #008FFF; border-radius: 2px;";

// The logo and the three tabs with their underlines, at their designed places
// (the last tab ends at 548). A bar too narrow for everything (a 960-px
// window at 200 % on a 1080-line screen) first closes the gap between the
// logo and the tabs from 88 px to 24, then the logo's margin from 48 px to
// 16, so that the search box and the account corner keep their room.
class TabArea : public QFrame {
public:
    static constexpr int kDesignedWidth = 548;
    static constexpr int kGapGiven = 64;
    static constexpr int kMarginGiven = 32;

    explicit TabArea(QWidget* parent) : QFrame(parent) {
        setMinimumSize(kDesignedWidth - kGapGiven - kMarginGiven, 80);
    }
    QSize sizeHint() const override { return {kDesignedWidth, 80}; }
    // `logo`: the part that moves only once the gap is closed.
    void addPart(QWidget* part, const QRect& designed, bool logo) {
        m_parts.push_back({part, designed, logo});
        part->setGeometry(designed);
    }

protected:
    void resizeEvent(QResizeEvent* event) override {
        QFrame::resizeEvent(event);
        const int missing = std::clamp(kDesignedWidth - width(), 0, kGapGiven + kMarginGiven);
        const int marginCut = std::max(0, missing - kGapGiven);
        for (const Part& p : m_parts) p.widget->move(p.designed.topLeft() - QPoint(p.logo ? marginCut : missing, 0));
    }

private:
    struct Part {
        QWidget* widget;
        QRect designed;
        bool logo;
    };
    std::vector<Part> m_parts;
};

// The search box asks for its designed 430 px and gives way, where the bar is
// short of room, down to what still shows the icon, the prompt and "搜索".
class SearchBox : public QFrame {
public:
    static constexpr int kDesignedWidth = 430;
    using QFrame::QFrame;
    QSize sizeHint() const override { return {kDesignedWidth, 48}; }
};

QToolButton* windowButton(QWidget* parent, const char* name, const char* image) {
    auto* button = new QToolButton(parent);
    button->setObjectName(name);
    button->setFixedSize(32, 32);
    button->setStyleSheet(QString("QToolButton{border-image: url(:/images/icons/%1.png); border: none;}"
                                  "QToolButton:pressed{border-image: url(:/images/icons/%1_pressed.png);}"
                                  "QToolButton:hover{border-image: url(:/images/icons/%1_hover.png);}")
                              .arg(image));
    return button;
}

void showLoginWindow() {
    if (auto service = uiService()) {
        service->showLoginDlg();
    } else {
        LOG(WARNING) << "TopWidget: no UI service, cannot open the login window";
    }
}

}  // namespace

void TopWidget::setClockForTest(std::function<int64_t()> now) { clockOverride() = std::move(now); }

TopWidget::TopWidget(QWidget* parent) : QFrame(parent) {
    ensureImagesLoaded();
    initView();
    refreshLoginState();
    auto refresh = [this] {
        refreshLoginState();
        updateVipBadge();
    };
    connect(SignBridge::instance(), &SignBridge::sigLogined, this, refresh);
    connect(SignBridge::instance(), &SignBridge::sigNotLogined, this, refresh);
    connect(RequestData::instance(), &RequestData::sigGetUserInfoIsVipFinished, this, [this] { updateVipBadge(); });
}

TopWidget::~TopWidget() {
    qDebug() << "~TopWidge";
    // The card is a top-level tool-tip window without a parent: owned here.
    delete m_loginTip;
    m_loginTip = nullptr;
}

void TopWidget::initView() {
    setObjectName("TopWidget");
    setStyleSheet("#TopWidget{border-image: url(:/images/img_home_bg1.png);}"
                  "QToolButton, QFrame, QPushButton{background: transparent;}");

    QToolButton* minButton = windowButton(this, "btnMin", "min");
    QToolButton* closeButton = windowButton(this, "btnClose", "close");
    // window() is the main window: the bar sits in it, and asking for the
    // main window by name would build one where the bar stands alone.
    connect(minButton, &QToolButton::clicked, this, [this] { window()->showMinimized(); });
    connect(closeButton, &QToolButton::clicked, this, [this] { window()->close(); });

    m_mainLayout = new QHBoxLayout(this);
    m_mainLayout->setContentsMargins(0, 0, 0, 0);
    m_mainLayout->setSpacing(0);

    auto* left = new QHBoxLayout;
    left->setContentsMargins(0, 0, 0, 0);
    left->setSpacing(0);
    left->addWidget(buildTabArea());

    auto* right = new QHBoxLayout;
    right->setContentsMargins(0, 0, 0, 0);
    right->setSpacing(8);
    right->addStretch();
    right->addWidget(buildSearchBox());
    m_accountLayout = new QHBoxLayout;
    m_accountLayout->setContentsMargins(0, 0, 0, 0);
    m_accountLayout->addWidget(buildLoggedInCard());
    m_accountLayout->addWidget(buildLoginCard());
    right->addLayout(m_accountLayout);
    right->addWidget(minButton);
    right->addWidget(closeButton);
    auto* endGap = new QFrame(this);
    endGap->setFixedWidth(16);
    right->addWidget(endGap);

    m_mainLayout->addLayout(left);
    m_mainLayout->addLayout(right);
}

QFrame* TopWidget::buildTabArea() {
    auto* area = new TabArea(this);
    area->setObjectName("frameTabs");

    auto* logo = new QLabel(area);
    logo->setObjectName("labelLogo");
    area->addPart(logo, QRect(48, 24, 160, 32), true);
    logo->setStyleSheet("border-image: url(:/images/logo.png);");

    struct TabRow {
        const char* name;
        const char* text;
        QRect button;
        QRect underline;
    };
    const TabRow rows[3] = {
        {"btnRecommand", "推荐", {296, 28, 48, 24}, {298, 56, 28, 3}},
        {"btnGameLibrary", "游戏库", {376, 28, 60, 24}, {378, 56, 48, 3}},
        {"btnMyGames", "我的游戏", {468, 28, 80, 24}, {470, 56, 64, 3}},
    };
    for (int i = 0; i < 3; ++i) {
        auto* button = new QPushButton(QString::fromUtf8(rows[i].text), area);
        button->setObjectName(rows[i].name);
        area->addPart(button, rows[i].button, false);
        button->setCursor(Qt::PointingHandCursor);
        button->setStyleSheet(tabStyle(i == 0 ? 500 : 400));
        m_tabs[i] = button;

        auto* line = new QFrame(area);
        line->setObjectName(QString(rows[i].name) + "Line");
        area->addPart(line, rows[i].underline, false);
        line->setStyleSheet(kUnderlineStyle);
        line->setVisible(i == 0);
        m_underlines[i] = line;

        const Tab tab = static_cast<Tab>(i);
        connect(button, &QPushButton::clicked, this, [this, tab] { onTabClicked(tab); });
    }
    return area;
}

QFrame* TopWidget::buildSearchBox() {
    m_searchBox = new SearchBox(this);
    m_searchBox->setObjectName("frameSearch");
    m_searchBox->setFixedHeight(48);
    m_searchBox->setMaximumWidth(SearchBox::kDesignedWidth);
    m_searchBox->setStyleSheet("#frameSearch{background: #F5F5F5; border-radius: 24px;}");
    // At 430 px: the icon at 24, the edit from 52 to 352, the bar at 360 and
    // the button at 378; a narrower box takes it all from the edit.
    auto* row = new QHBoxLayout(m_searchBox);
    row->setContentsMargins(24, 12, 20, 12);
    row->setSpacing(0);

    auto* icon = new QToolButton(m_searchBox);
    icon->setObjectName("btnSearchIcon");
    icon->setFixedSize(20, 20);
    icon->setStyleSheet("border-image: url(:/images/icon_search); border: none;");

    m_searchEdit = new QLineEdit(m_searchBox);
    m_searchEdit->setObjectName("searchEdit");
    m_searchEdit->setMinimumWidth(72);
    m_searchEdit->setFixedHeight(24);
    m_searchEdit->setPlaceholderText("搜索游戏");
    m_searchEdit->setStyleSheet(QString("QLineEdit{%1 color: #181818; font-weight: 400; background: transparent;}")
                                    .arg(kTextFont));
    m_searchEdit->setFocusPolicy(Qt::ClickFocus);
    m_searchEdit->installEventFilter(this);

    auto* bar = new QLabel("|", m_searchBox);
    bar->setFixedSize(2, 24);

    auto* searchButton = new QPushButton("搜索", m_searchBox);
    searchButton->setObjectName("btnSearch");
    searchButton->setFixedSize(32, 24);
    searchButton->setCursor(Qt::PointingHandCursor);
    searchButton->setStyleSheet(
        QString("QPushButton{%1 color: #008FFF; font-weight: 500; text-align: center;}").arg(kTextFont));
    row->addWidget(icon);
    row->addSpacing(8);
    row->addWidget(m_searchEdit, 1);
    row->addSpacing(8);
    row->addWidget(bar);
    row->addSpacing(16);
    row->addWidget(searchButton);

    connect(m_searchEdit, &QLineEdit::returnPressed, this, &TopWidget::onSearch);
    connect(searchButton, &QPushButton::clicked, this, &TopWidget::onSearch);
    connect(m_searchEdit, &QLineEdit::textChanged, this, [this](const QString& text) {
        ensureTipSearchWidget();
        emit search_keyword_changed(text);
        // A keyword the catalogue searched for was not typed: no pop-up.
        if (!m_showingSearchedKeyword) showTipSearchWidget();
    });
    connect(m_searchEdit, &QLineEdit::inputRejected, this, [this] { emit search_edit_focused(); });
    return m_searchBox;
}

QFrame* TopWidget::buildLoggedInCard() {
    m_loggedInCard = new QFrame(this);
    m_loggedInCard->setObjectName("frameLogined");
    m_loggedInCard->setFixedSize(184, 48);

    auto* inner = new QFrame(m_loggedInCard);
    inner->setObjectName("frameLoginedInner");
    inner->setGeometry(22, 0, 152, 48);
    inner->setFixedSize(152, 48);
    inner->setStyleSheet("#frameLoginedInner{background: #008FFF; border-radius: 24px;}");
    inner->setMouseTracking(true);
    inner->installEventFilter(this);

    auto* avatar = new QPushButton(inner);
    avatar->setObjectName("btnAvatar");
    avatar->setGeometry(8, 8, 32, 32);
    avatar->setIcon(QIcon(":/images/avatar.png"));
    avatar->setIconSize(QSize(32, 32));
    avatar->setStyleSheet("border: none;");

    m_idLabel = new QLabel(inner);
    m_idLabel->setObjectName("labelId");
    m_idLabel->setGeometry(48, 15, 72, 18);
    m_idLabel->setText("ID:01234567890");
    m_idLabel->setStyleSheet("font-size: 12px; font-weight: 400; color: #FFFFFF; line-height: 18px;");

    m_vipBadge = new QLabel(inner);
    m_vipBadge->setObjectName("labelVip");
    m_vipBadge->setGeometry(44, 14, 20, 20);
    m_vipBadge->setPixmap(QPixmap(":/images/icons/icon_vip.png"));
    m_vipBadge->setScaledContents(true);
    m_vipBadge->hide();
    return m_loggedInCard;
}

QFrame* TopWidget::buildLoginCard() {
    m_loginCard = new QFrame(this);
    m_loginCard->setObjectName("frameLogin");
    m_loginCard->setGeometry(0, 16, 80, 48);
    m_loginCard->setFixedSize(80, 48);
    m_loginCard->setCursor(Qt::PointingHandCursor);

    auto* login = new QPushButton(m_loginCard);
    login->setObjectName("btnLogin");
    login->setGeometry(16, 0, 48, 48);
    login->setFixedSize(48, 48);
    login->setIcon(QIcon(":/images/avatar_nor.png"));
    login->setIconSize(QSize(48, 48));
    login->setStyleSheet("border: none;");
    connect(login, &QPushButton::clicked, this, [] { showLoginWindow(); });
    return m_loginCard;
}

void TopWidget::refreshLoginState() {
    const RESULT_AUTH_LOGIN login = DataService::instance().loginData;
    if (login.uid > 0 && !login.token.empty()) {
        setUserId(login.uid);
        m_loggedInCard->show();
        m_loginCard->hide();
        RequestData::instance()->doGetUserInfoIsVip(login.uid);
        updateVipBadge();
    } else {
        m_loggedInCard->hide();
        m_loginCard->show();
    }
}

void TopWidget::setUserId(int64_t id) {
    if (m_idLabel != nullptr) m_idLabel->setText(QString("ID:%1").arg(id));
}

void TopWidget::updateVipBadge() {
    if (m_vipBadge == nullptr || m_idLabel == nullptr) return;
    const auto& vip = DataService::instance().vipInfo;
    const bool current = vip.is_vip == 1 && vip.vip_expire_time >= nowSeconds();
    m_vipBadge->setVisible(current);
    m_idLabel->setGeometry(current ? 68 : 48, 15, 72, 18);
}

void TopWidget::selectTab(Tab tab) {
    for (int i = 0; i < 3; ++i) {
        const bool selected = i == tab;
        if (m_underlines[i] != nullptr) m_underlines[i]->setVisible(selected);
        if (m_tabs[i] != nullptr) m_tabs[i]->setStyleSheet(tabStyle(selected ? 500 : 450));
    }
}

void TopWidget::onTabClicked(Tab tab) {
    if (tab == TabMyGames && UserService::instance().current_uid() <= 0) {
        showLoginWindow();
        return;
    }
    switch (tab) {
        case TabRecommand: emit recommand_clicked(); break;
        case TabGameLibrary: emit gamelibray_clicked(); break;
        case TabMyGames: emit mygames_clicked(); break;
    }
    selectTab(tab);
}

void TopWidget::onSearch() {
    ensureTipSearchWidget();
    if (m_tipSearch != nullptr) m_tipSearch->hide();
    // Untrimmed: the catalogue frame trims, and an empty keyword earns the
    // user its toast there.
    emit search_return_pressed(m_searchEdit->text());
}

void TopWidget::ensureTipSearchWidget() {
    if (m_tipSearch != nullptr) return;
    // A window of its own: inside the 80 px bar the 430 x 392 pop-up was cut
    // to the bar's strip, its buttons out of sight and out of reach. The bar
    // stays its parent, so it is destroyed with the bar and kept above the
    // main window. It never takes focus: the search edit keeps it, so typing
    // goes on while it is shown, after a click on one of its buttons too.
    auto* popup = new GameTipSearchWidget(this);
    popup->setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowDoesNotAcceptFocus);
    popup->setAttribute(Qt::WA_ShowWithoutActivating);
    popup->initView();
    // As a window its layout would grow it to fit its framed pages (4 px
    // more each way); it keeps the size it is drawn for.
    popup->setFixedSize(430, 392);
    // The bar's sheet makes every frame under it transparent, which over the
    // page was the page; a window of its own would show black. It is a white
    // card, and the mask cuts its round corners out of the window.
    popup->setStyleSheet(popup->styleSheet() + "#GameTipSearchWidget{background: #FFFFFF;}");
    QPainterPath outline;
    outline.addRoundedRect(QRectF(popup->rect()), 16, 16);
    popup->setMask(QRegion(outline.toFillPolygon().toPolygon()));
    m_tipSearch = popup;
    // The main window is dragged by its body while the edit keeps focus: the
    // pop-up follows it (see eventFilter).
    window()->installEventFilter(this);
}

void TopWidget::placeTipSearchWidget() {
    if (m_tipSearch == nullptr) return;
    const QPoint at = m_searchBox->mapToGlobal(QPoint(0, m_searchBox->height()));
    m_tipSearch->setGeometry(at.x(), at.y(), 430, 392);
}

void TopWidget::fillTipSearchWidget() {
    auto* popup = qobject_cast<GameTipSearchWidget*>(m_tipSearch);
    if (popup == nullptr) return;
    popup->stack()->setCurrentIndex(0);
    popup->historyPage()->history()->updateHistory();
    RequestData::instance()->doGetHotSearchList();
}

void TopWidget::showTipSearchWidget() {
    if (m_tipSearch == nullptr) return;
    // Typing shows the pop-up without a focus-in as well: the edit may have
    // had the focus before the pop-up was made, or kept it through a search
    // that hid it. Each showing lists the history as it is now.
    if (!m_tipSearch->isVisible()) fillTipSearchWidget();
    placeTipSearchWidget();
    m_tipSearch->show();
}

void TopWidget::showSearchedKeyword(const QString& keyword) {
    if (m_searchEdit == nullptr || m_searchEdit->text().trimmed() == keyword) return;
    m_showingSearchedKeyword = true;
    m_searchEdit->setText(keyword);
    m_showingSearchedKeyword = false;
}

void TopWidget::showLoginTipWidget() {
    qDebug() << "TopWidget::showLoginTipWidget() called";
    if (m_loginTip == nullptr) {
        qDebug() << "Creating new LoginTipWidget";
        m_loginTip = new LoginTipWidget();
        m_loginTip->installEventFilter(this);
    }
    const QPoint anchor = m_loggedInCard->mapToGlobal(QPoint(m_loggedInCard->width() / 2, m_loggedInCard->height()));
    QPoint at(anchor.x() - m_loginTip->width() / 2, anchor.y() + 8);
    // Centred under the card, but kept on the screen: where the main window
    // fills the screen's width (1366 px, or 960 at 200 %), the centred card
    // ran past the screen's right edge.
    if (QScreen* screen = QGuiApplication::screenAt(anchor)) {
        const QRect area = screen->availableGeometry();
        at.setX(std::max(area.left(), std::min(at.x(), area.left() + area.width() - m_loginTip->width())));
    }
    m_loginTip->move(at);
    m_loginTip->show();
    const auto& login = DataService::instance().loginData;
    if (login.uid > 0 && !login.token.empty()) {
        qDebug() << "Requesting game time for uid:" << login.uid;
        RequestData::instance()->doGetUserInfoGameTime(login.uid);
    }
}

bool TopWidget::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_searchEdit) {
        if (event->type() == QEvent::FocusIn) {
            if (m_tipSearch != nullptr) {
                fillTipSearchWidget();
                placeTipSearchWidget();
                m_tipSearch->show();
            }
            // The carousels stand still while the user types.
            for (GameBannerWidget* banner : GameBannerWidget::s_instances) {
                if (banner->timer() != nullptr && banner->timer()->isActive()) banner->timer()->stop();
            }
        } else if (event->type() == QEvent::FocusOut) {
            if (m_tipSearch != nullptr) m_tipSearch->hide();
            for (GameBannerWidget* banner : GameBannerWidget::s_instances) {
                if (banner->timer() != nullptr && !banner->timer()->isActive()) banner->timer()->start();
            }
        }
    } else if (watched == window()) {
        if (event->type() == QEvent::Move && m_tipSearch != nullptr && m_tipSearch->isVisible()) {
            placeTipSearchWidget();
        }
    } else if (event->type() == QEvent::Enter && watched->parent() == m_loggedInCard) {
        showLoginTipWidget();
    } else if (event->type() == QEvent::Leave && m_loginTip != nullptr) {
        for (QObject* o = watched; o != nullptr; o = o->parent()) {
            if (o == m_loginTip) {
                m_loginTip->hide();
                break;
            }
        }
    }
    return QFrame::eventFilter(watched, event);
}

#include "form/gameareawidget.h"

#include <glog/logging.h>

#include <QStackedWidget>
#include <QVBoxLayout>

#include "catalogue/gamedetailwidget.h"
#include "catalogue/gamelibrarywidget.h"
#include "catalogue/gamelistwidget.h"
#include "catalogue/gamesearchwidgets.h"
#include "form/images.h"
#include "form/topwidget.h"
#include "http_biz/RequestData.h"
#include "service/IUIService.h"
#include "service/data-service.h"
#include "service/user-service.h"

namespace {

GameAreaWidget* g_current = nullptr;

// The main window's title bar, found from the frame up; none while the frame
// stands alone.
TopWidget* titleBarAbove(QWidget* frame) {
    for (QWidget* w = frame->parentWidget(); w != nullptr; w = w->parentWidget()) {
        if (auto* top = w->findChild<TopWidget*>()) return top;
    }
    return nullptr;
}

}  // namespace

GameAreaWidget* GameAreaWidget::current() { return g_current; }

GameAreaWidget::GameAreaWidget(QWidget* parent) : QFrame(parent) {
    ensureImagesLoaded();
    g_current = this;
}

GameAreaWidget::~GameAreaWidget() {
    LOG(INFO) << "GameAreaWidget destructor called";
    unInit();
    if (g_current == this) g_current = nullptr;
    // The stack and its pages go with their Qt parent.
    m_stack = nullptr;
    m_home = nullptr;
    m_detail = nullptr;
    m_search = nullptr;
    m_library = nullptr;
    m_myGames = nullptr;
    LOG(INFO) << "GameAreaWidget destructor completed";
}

void GameAreaWidget::initView() {
    setObjectName("GameAreaWidget");
    setStyleSheet("#GameAreaWidget{border-image: url(:/images/img_home_bg2.png);} QFrame{background: transparent;}");
    m_stack = new QStackedWidget(this);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->setAlignment(Qt::AlignHCenter);
    layout->addWidget(m_stack);

    // The pages are made inside the stack: moved there afterwards, each page's
    // whole tree would have its style sheet applied a second time.
    RequestData* requests = RequestData::instance();
    m_home = new GameListWidget(m_stack);
    // Direct, with the page as context: a connection owned by the request
    // object alone would outlive the page and call into freed memory.
    connect(requests, &RequestData::sigGetHomeListFinished, m_home, &GameListWidget::initView, Qt::DirectConnection);
    m_detail = new GameDetailWidget(m_stack);
    m_search = new GameSearchResultWidget(m_stack);
    connect(requests, &RequestData::sigGamesSearchFinished, m_search,
            &GameSearchResultWidget::on_sigGamesSearchFinished);
    m_search->initView();
    m_library = new GameLibraryWidget(m_stack);
    m_myGames = new MyGamesWidget(m_stack);
    connect(m_detail, &GameDetailWidget::sigBack, this, &GameAreaWidget::on_game_detail_sigBack);
    m_stack->addWidget(m_home);
    m_stack->addWidget(m_detail);
    m_stack->addWidget(m_search);
    m_stack->addWidget(m_library);
    m_stack->addWidget(m_myGames);
}

void GameAreaWidget::unInit() {
    LOG(INFO) << "GameAreaWidget::unInit() called";
    m_lastPage = 0;
    LOG(INFO) << "GameAreaWidget::unInit() completed";
}

void GameAreaWidget::paintEvent(QPaintEvent* event) { QFrame::paintEvent(event); }

void GameAreaWidget::on_btn_recommand_clicked() {
    if (m_stack == nullptr) return;
    m_stack->setCurrentIndex(0);
    m_lastPage = 0;
}

void GameAreaWidget::on_btn_gamelibrary_clicked() {
    if (m_stack == nullptr) return;
    m_stack->setCurrentIndex(3);
    m_lastPage = 3;
    if (!m_library->categoriesLoaded) RequestData::instance()->doGetGamesCategory();
}

void GameAreaWidget::on_btn_mygames_clicked() {
    if (m_stack == nullptr) return;
    if (UserService::instance().current_uid() <= 0) {
        if (auto ui = uiService()) ui->showLoginDlg();
        return;
    }
    m_stack->setCurrentIndex(4);
    m_lastPage = 4;
    if (!m_myGames->requested) {
        m_myGames->requestMyGames();
        m_myGames->requested = true;
    }
    if (TopWidget* top = titleBarAbove(this)) top->selectTab(TopWidget::TabMyGames);
}

void GameAreaWidget::on_search_return_pressed(QString keyword) {
    if (m_stack == nullptr) return;
    const QString trimmed = keyword.trimmed();
    if (trimmed.isEmpty()) {
        if (auto ui = uiService()) ui->showToast("请输入搜索关键词", 2000);
        return;
    }
    m_stack->setCurrentIndex(2);
    m_lastPage = 2;
    RequestData::instance()->doGamesSearch(trimmed);
    m_search->keyword = trimmed;
    DataService::instance().addSearchHistory(trimmed.toUtf8().toStdString());
    // A history or hot-search entry searches for its own keyword: the box
    // must not keep what was typed before.
    if (TopWidget* top = titleBarAbove(this)) top->showSearchedKeyword(trimmed);
}

void GameAreaWidget::on_game_item_clicked(int game_id) {
    if (m_stack == nullptr) return;
    m_stack->setCurrentIndex(1);
    // The detail page shows itself when the answer arrives; a failed request
    // leaves it hidden and the title bar's tabs lead away.
    m_detail->prepareForGame(game_id);
    RequestData::instance()->doGetGamesDetail(game_id);
}

void GameAreaWidget::on_game_detail_sigBack() {
    if (m_stack == nullptr) return;
    m_stack->setCurrentIndex(m_lastPage);
}

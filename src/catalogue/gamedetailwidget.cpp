#include "catalogue/gamedetailwidget.h"

#include <glog/logging.h>

#include <QDateTime>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHideEvent>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QShortcut>
#include <QShowEvent>
#include <QStackedWidget>
#include <QTextEdit>
#include <QTimer>
#include <QToolButton>

#include <algorithm>
#include <memory>

#include "catalogue/catalogue_style.h"
#include "catalogue/webimagewidget.h"
#include "form/gamequeuewidget.h"
#include "form/images.h"
#include "http_biz/RequestData.h"
#include "player/game_play_manager.h"
#include "service/IUIService.h"
#include "service/data-service.h"
#include "service/event_service.h"
#include "service/events.h"
#include "service/signal-service.h"
#include "service/user-service.h"

namespace {

DetailStartServices g_services;

SignalService& signalService() {
    return g_services.signal != nullptr ? *g_services.signal : SignalService::instance();
}

GamePlayManager& playManager() {
    return g_services.manager != nullptr ? *g_services.manager : GamePlayManager::instance();
}

QString qs(const std::string& text) { return QString::fromStdString(text); }

// Thin, but dark enough against the white page that a user sees there is
// more below.
const char* const kThinScrollBar =
    "QScrollBar:vertical{width:12px; background:#EBEBEB; margin:0px; border:none;}"
    "QScrollBar::handle:vertical{background:#9E9E9E; border-radius:6px; min-height:20px;}"
    "QScrollBar::add-line:vertical,QScrollBar::sub-line:vertical{height:0px;}"
    "QScrollBar:horizontal{height:12px; background:#EBEBEB; margin:0px; border:none;}"
    "QScrollBar::handle:horizontal{background:#9E9E9E; border-radius:6px; min-width:20px;}"
    "QScrollBar::add-line:horizontal,QScrollBar::sub-line:horizontal{width:0px;}";

QString startStyle(const char* background) {
    return QString("QPushButton{background:%1; color:#FFFFFF; font-size:14px; border:none; border-radius:18px;}"
                   "QPushButton:hover{border-image:url(:/images/btn_disable.png);}")
        .arg(background);
}

// The action row (the start button, or the install progress in its place)
// in the right frame: where it sits when the whole frame is in view, and
// the button inside it.
const QRect kActionRow(1, 700, 396, 64);
const QRect kActionInRow(19, 10, 358, 44);
// The narrowest the left frame gets before the page scrolls sideways.
constexpr int kMinLeftWidth = 300;
// The big picture and the thumbnail strip's frame under it in the left frame
// at the design size (the picture ends at 560, the strip starts at 622).
const QRect kBigPicture(48, 44, 922, 516);
constexpr int kStripHeight = 110;
constexpr int kStripBelowPicture = 62;

// Where the strip starts: under the picture as the page's height has made
// it. At a fixed place it stayed some 200 px below a picture shrunk for a
// 768-pixel screen, out of view as the page opened.
int stripTop(const QWidget& picture) { return picture.geometry().bottom() + 1 + kStripBelowPicture; }

const char* const kActionRowStyle = "#detail_action_row{background:#FFFFFF; border:none;}";
// Floating over the frame's text, a line sets the row apart from it.
const char* const kFloatingActionRowStyle =
    "#detail_action_row{background:#FFFFFF; border:none; border-top:1px solid #E8E8E8;}";

// The thumbnails and the big picture all load the same way.
void showUrl(WebImageWidget* image, const std::string& url) { image->setUrl(qs(url), false, true, 15); }

}  // namespace

DetailTimings& detailTimings() {
    static DetailTimings timings;
    return timings;
}

void setDetailStartServices(DetailStartServices services) { g_services = services; }

GameDetailWidget::GameDetailWidget(QWidget* parent) : QFrame(parent) {
    m_random.seed(static_cast<uint32_t>(QTime::currentTime().msec()));
    ensureImagesLoaded();
    buildView();

    RequestData* requests = RequestData::instance();
    connect(requests, &RequestData::sigGetGamesDetailFinished, this, &GameDetailWidget::on_sigGetGamesDetailFinished);
    connect(requests, &RequestData::sigGetConfigFinished, this, &GameDetailWidget::on_sigGetConfigFinished);
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    escape->setContext(Qt::WindowShortcut);
    connect(escape, &QShortcut::activated, this, &GameDetailWidget::sigBack);
    connect(requests, &RequestData::sigGetGameInstallListFinished, this,
            &GameDetailWidget::on_sigGetGameInstallListFinished);
    connect(requests, &RequestData::sigQueryGameSaveInfoFinished, this,
            &GameDetailWidget::on_sigQueryGameSaveInfoFinished);
    EventService::instance()->subscribe(GameStopedEvent::kId, this, &GameDetailWidget::onGameStopedEvent,
                                        "onGameStopedEvent");
}

GameDetailWidget::~GameDetailWidget() {
    EventService::instance()->unsubscribeAll(this);
    if (m_saveInfoTimer != nullptr) {
        m_saveInfoTimer->stop();
        delete m_saveInfoTimer;
        m_saveInfoTimer = nullptr;
    }
}

void GameDetailWidget::buildView() {
    m_scroll = new QScrollArea(this);
    m_scroll->setWidgetResizable(true);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    m_scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setStyleSheet(QString("QScrollArea{background:transparent; border:none;}") + kThinScrollBar);
    // On the bars themselves as well: given through the scroll area alone,
    // the bars showed on screen in the plain style, white on the white page.
    m_scroll->verticalScrollBar()->setStyleSheet(kThinScrollBar);
    m_scroll->horizontalScrollBar()->setStyleSheet(kThinScrollBar);

    // Made where they end up: a tree moved under the scroll area afterwards
    // would have every style sheet in it applied again.
    m_innerStack = new QStackedWidget(m_scroll->viewport());
    m_innerStack->setFixedSize(m_contentSize);
    m_content = new QFrame(m_innerStack);
    m_content->setFixedSize(m_contentSize);
    auto* row = new QHBoxLayout(m_content);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    row->setAlignment(Qt::AlignTop);

    m_leftFrame = new QFrame(m_content);
    m_leftFrame->setFixedSize(980, 750);
    buildLeftFrame();
    auto* column = new QFrame(m_content);
    column->setFixedSize(m_baseSize.width() - m_leftFrame->width(), 870);
    buildRightFrame(column);
    row->addWidget(m_leftFrame, 0, Qt::AlignTop);
    row->addWidget(column, 0, Qt::AlignTop);

    m_innerStack->addWidget(m_content);
    m_scroll->setWidget(m_innerStack);
    // The action row follows what the user sees of the page, and the right
    // column as the content's layout moves it.
    m_scroll->viewport()->installEventFilter(this);
    m_innerStack->installEventFilter(this);
    column->installEventFilter(this);
    connect(m_scroll->verticalScrollBar(), &QScrollBar::valueChanged, this, &GameDetailWidget::placeActionRow);
    connect(m_scroll->verticalScrollBar(), &QScrollBar::rangeChanged, this, &GameDetailWidget::placeActionRow);

    m_saveInfoTimer = new QTimer(this);
    connect(m_saveInfoTimer, &QTimer::timeout, this,
            [this] { RequestData::instance()->doQueryGameSaveInfo(shownGameId()); });

    wireQueueCancel();
}

void GameDetailWidget::wireQueueCancel() {
    auto ui = uiService();
    GameQueueWidget* queue = ui ? ui->getQueueWidget() : nullptr;
    if (queue == nullptr || queue == m_queue) return;
    if (m_queue != nullptr) disconnect(m_queue, &GameQueueWidget::sig_hideGameQueue, this, nullptr);
    m_queue = queue;
    // For the page's whole life: the queue dialog is process-wide, and its
    // cancel must leave the queue whichever page is visible. The queue is the
    // session's game, not necessarily the one this page shows.
    connect(queue, &GameQueueWidget::sig_hideGameQueue, this, [this] {
        m_innerStack->setCurrentIndex(0);
        playManager().send_DequeueReq(playManager().currentGameId());
        playManager().resetGameSession();
    });
}

void GameDetailWidget::buildLeftFrame() {
    m_back = new QPushButton("返回", m_leftFrame);
    m_back->setGeometry(40, 0, 72, 32);
    m_back->setIcon(QIcon(":/images/icon_nav_back_light.png"));
    m_back->setIconSize(QSize(16, 16));
    m_back->setCursor(Qt::PointingHandCursor);
    m_back->setStyleSheet(
        "QPushButton{color:#999999; font-size:14px; text-align:left; background:#FFFFFF;"
        " border:2px solid #F5F5F5; border-radius:16px;}");
    connect(m_back, &QPushButton::clicked, this, &GameDetailWidget::sigBack);

    m_bigPicture = new WebImageWidget(m_leftFrame);
    m_bigPicture->setGeometry(kBigPicture);
    m_bigPicture->setStyleSheet("border-radius:16px;");
    m_bigBaseSize = m_bigPicture->size();

    m_stripContainer = new QFrame(m_leftFrame);
    m_stripContainer->setGeometry(0, stripTop(*m_bigPicture), m_leftFrame->width(), kStripHeight);
    const char* arrowStyle = "QToolButton{background:#F0F0F0; border-radius:12px;}";
    m_leftArrow = new QToolButton(m_stripContainer);
    m_leftArrow->setFixedSize(24, 92);
    m_leftArrow->setStyleSheet(arrowStyle);
    m_leftArrow->setIcon(QIcon(":/images/icon_arrow_left.png"));
    m_rightArrow = new QToolButton(m_stripContainer);
    m_rightArrow->setFixedSize(24, 92);
    m_rightArrow->setStyleSheet(arrowStyle);
    m_rightArrow->setIcon(QIcon(":/images/icon_arrow_right.png"));
    // The arrows step by five whatever the page count is.
    connect(m_rightArrow, &QToolButton::clicked, this, [this] {
        if (m_previewStart + 5 < static_cast<int>(m_detail.data.game_preview_info.size())) {
            m_previewStart += 5;
            showPreviewPage(m_previewStart);
        }
    });
    connect(m_leftArrow, &QToolButton::clicked, this, [this] {
        if (m_previewStart - 5 >= 0) {
            m_previewStart -= 5;
            showPreviewPage(m_previewStart);
        }
    });
    showPreviewPage(0);
}

void GameDetailWidget::buildRightFrame(QWidget* column) {
    m_rightFrame = new QFrame(column);
    m_rightFrame->setObjectName("m_right_frame");
    m_rightFrame->setGeometry(0, 60, 398, 810);
    m_rightFrame->setFixedSize(398, 810);
    m_rightFrame->setStyleSheet("#m_right_frame{background:#FFFFFF; border:1px solid #E8E8E8; border-radius:16px;}");

    m_icon = new WebImageWidget(m_rightFrame);
    m_icon->setGeometry(20, 20, 100, 100);
    m_tag = new QLabel(m_icon);
    m_tag->setGeometry(0, 0, 62, 28);
    m_tag->setScaledContents(true);
    m_tag->setStyleSheet("border:none;");
    m_tag->setPixmap(QPixmap(":/images/tag_01.png"));

    m_name = catalogue::plainLabel("云游戏", m_rightFrame);
    m_name->setGeometry(136, 20, 260, 42);
    m_name->setStyleSheet("font-size:20px; font-weight:500; color:#181818;");
    m_evaluation = catalogue::plainLabel("", m_rightFrame);
    m_evaluation->setGeometry(136, 58, 260, 20);
    m_evaluation->setStyleSheet("font: 10 10pt \"黑体\"; color: #999999;");

    m_archiveIcon = new QLabel(m_rightFrame);
    m_archiveIcon->setGeometry(136, 103, 16, 16);
    m_archiveIcon->setScaledContents(true);
    m_archiveIcon->setPixmap(QPixmap(":/images/icon_download.png"));
    m_archiveText = new QLabel("存档中", m_rightFrame);
    m_archiveText->setGeometry(160, 102, 90, 18);
    m_archiveText->setStyleSheet("font-size:12px; color:#E94242;");

    auto* intro = new QFrame(m_rightFrame);
    intro->setGeometry(20, 184, 358, 270);
    auto* introTitle = new QLabel("游戏介绍", intro);
    introTitle->setGeometry(0, 0, 84, 24);
    introTitle->setStyleSheet("font-size:16px; font-weight:500; color:#181818;");
    m_summary = new QTextEdit(intro);
    m_summary->setGeometry(0, 32, 321, 234);
    m_summary->setFixedHeight(234);
    m_summary->setReadOnly(true);
    // The summary is the service's text: shown as typed, never as markup.
    m_summary->setAcceptRichText(false);
    m_summary->setPlainText("默认分辨率为1280x720，更省流量、");
    m_summary->setStyleSheet(QString("QTextEdit{font-size:16px; color:#666666; border:none; background:transparent;}") +
                             kThinScrollBar);

    auto* source = new QFrame(m_rightFrame);
    source->setGeometry(20, 474, 358, 60);
    auto* sourceTitle = new QLabel("游戏来源", source);
    sourceTitle->setGeometry(0, 0, 80, 24);
    sourceTitle->setStyleSheet("font-size:16px; color:#181818;");
    auto* notice = new QLabel("本平台游戏来源于网络及合作方，如有侵权请联系本站工作人员处理。", source);
    notice->setObjectName("lbl_source_notice");
    notice->setWordWrap(true);
    notice->setStyleSheet("font-size:14px; color:#666666;");
    // The notice wraps to two lines at this width; the frame grows to hold
    // them (the configuration frame below starts 20 px further down).
    notice->ensurePolished();
    const int noticeHeight = qMax(20, notice->heightForWidth(358));
    notice->setGeometry(0, 32, 358, noticeHeight);
    source->resize(358, qMax(60, 32 + noticeHeight));

    auto* config = new QFrame(m_rightFrame);
    config->setGeometry(20, 554, 358, 136);
    auto* configTitle = new QLabel("游戏配置", config);
    configTitle->setGeometry(0, 0, 80, 24);
    configTitle->setStyleSheet("font-size:16px; color:#181818;");
    auto* grid = new QFrame(config);
    grid->setGeometry(0, 32, 358, 104);
    auto* gridLayout = new QGridLayout(grid);
    const char* names[4] = {"CPU", "GPU", "内存", "操作系统"};
    for (int i = 0; i < 4; ++i) {
        auto* name = new QLabel(names[i], grid);
        name->setFixedSize(i == 3 ? 56 : 30, 20);
        name->setStyleSheet("font-size:14px; color:#666666;");
        gridLayout->addWidget(name, i, 0, Qt::AlignLeft);
        m_configValues[i] = catalogue::plainLabel("", grid);
        m_configValues[i]->setAlignment(Qt::AlignCenter);
        m_configValues[i]->setStyleSheet("font-size:14px; color:#181818;");
        gridLayout->addWidget(m_configValues[i], i, 1, Qt::AlignRight);
    }

    // The page's main action must be on screen when the page opens, on a
    // screen shorter than the frame too: while the frame runs on below what
    // the page shows, its row waits in a strip the page keeps free at its
    // bottom (resizeEvent), and it follows the frame into its place once the
    // user scrolls there (placeActionRow). A child of the page, not of the
    // frame: the strip lies outside the scrolled area.
    m_actionRow = new QFrame(this);
    m_actionRow->setObjectName("detail_action_row");
    m_actionRow->setGeometry(kActionRow);
    m_actionRow->setStyleSheet(kActionRowStyle);

    m_start = new QPushButton("启 动 游 戏", m_actionRow);
    m_start->setGeometry(kActionInRow);
    m_start->setCursor(Qt::PointingHandCursor);
    m_start->setStyleSheet(
        "QPushButton{border-image:url(:/images/btn_nor_02.png); color:#FFFFFF; font-size:14px; border:none;"
        " border-radius:18px;}"
        "QPushButton:hover{border-image:url(:/images/btn_disable.png);}");
    connect(m_start, &QPushButton::clicked, this, &GameDetailWidget::onStartButtonClicked);

    m_installProgress = new QProgressBar(m_actionRow);
    m_installProgress->setGeometry(kActionInRow);
    m_installProgress->setRange(0, 100);
    m_installProgress->setValue(0);
    m_installProgress->setTextVisible(false);
    m_installProgress->setFormat("极速安装中0%");
    m_installProgress->setStyleSheet(
        "QProgressBar{border:2px solid #434343; border-radius:18px; background:#434343;}"
        "QProgressBar::chunk{background:#181818; border-radius:18px;}");
    m_installProgress->hide();
    m_installText = new QLabel("极速安装中", m_installProgress);
    m_installText->setGeometry(130, 0, 200, 42);
    m_installText->setStyleSheet("color:#FFFFFF; font-size:14px; background:transparent;");
    m_installText->hide();
}

void GameDetailWidget::prepareForGame(int gameId) {
    hide();
    // Another game's page opens at its top, not where the last one was left.
    m_scroll->verticalScrollBar()->setValue(0);
    m_scroll->horizontalScrollBar()->setValue(0);
    m_saveInfoTimer->stop();
    m_gameId = gameId;
    m_previewStart = 0;
    m_pendingStartGame = false;
}

bool GameDetailWidget::isInstalled(int gameId) {
    const auto& ids = DataService::instance().myGameIds.game_ids;
    return std::find(ids.begin(), ids.end(), gameId) != ids.end();
}

void GameDetailWidget::on_sigGetGamesDetailFinished() {
    DataService& store = DataService::instance();
    m_detail = store.gameDetail;
    RequestData::instance()->doQueryGameSaveInfo(shownGameId());
    m_configs = store.configs;
    if (m_configs.cloud_cpu.empty()) RequestData::instance()->doGetConfigs();
    show();
    updateTags();
    updateConfigLabels();
    const RESULT_GAME_LIST_ITEM& game = m_detail.data;
    if (game.game_preview_info.empty()) {
        m_bigPicture->clearPicture();
        showUrl(m_bigPicture, game.main_image_url);
    }
    m_name->setText(qs(game.name));
    m_summary->setPlainText(qs(game.summary));
    showUrl(m_icon, game.mobile_image_url);
    m_evaluation->setText(qs(game.evaluation));
    showPreviewPage(0);
    applyInstallState();
}

void GameDetailWidget::applyInstallState() {
    m_installed = isInstalled(shownGameId());
    setStartStyle(m_installed);
    m_installProgress->hide();
    m_installText->hide();
    if (m_installed) m_archiveRowShown = true;
    m_archiveIcon->setVisible(m_installed);
    m_archiveText->setVisible(m_installed);
}

void GameDetailWidget::setStartStyle(bool installed) {
    m_start->setText(installed ? "启 动 游 戏" : "安装到云电脑");
    m_start->setStyleSheet(startStyle(installed ? "#181818" : "#434343"));
    m_tag->setPixmap(QPixmap(installed ? ":/images/tag_02.png" : ":/images/tag_01.png"));
}

void GameDetailWidget::updateTags() {
    delete m_tagsRow;
    m_tagsRow = new QFrame(m_rightFrame);
    m_tagsRow->setGeometry(10, 130, 377, 45);
    auto* layout = new QHBoxLayout(m_tagsRow);
    layout->setSpacing(15);
    layout->setAlignment(Qt::AlignLeft);
    for (const std::string& text : m_detail.data.game_labels) {
        QLabel* label = catalogue::plainLabel(qs(text), m_tagsRow);
        label->setFixedSize(85, 30);
        label->setAlignment(Qt::AlignCenter);
        label->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        label->setStyleSheet("font-size:14px; color:#666666; background:#F5F5F5; border-radius:5px;");
        layout->addWidget(label);
    }
    m_tagsRow->show();
    m_tagsRow->raise();
}

void GameDetailWidget::on_sigGetConfigFinished() {
    m_configs = DataService::instance().configs;
    updateConfigLabels();
}

void GameDetailWidget::updateConfigLabels() {
    m_configValues[0]->setText(qs(m_configs.cloud_cpu));
    m_configValues[1]->setText(qs(m_configs.cloud_gpu));
    m_configValues[2]->setText(qs(m_configs.cloud_memory));
    m_configValues[3]->setText(qs(m_configs.cloud_operation));
}

void GameDetailWidget::showPreviewPage(int start) {
    delete m_thumbFrame;
    m_thumbFrame = nullptr;
    m_thumbs.clear();
    delete m_stripLayout;
    m_stripLayout = new QHBoxLayout();
    m_thumbFrame = new QFrame(m_leftFrame);
    m_thumbFrame->setFixedSize(m_stripWidth, 92);
    m_stripLayout->addWidget(m_leftArrow);
    m_stripLayout->addWidget(m_thumbFrame);
    m_stripLayout->addWidget(m_rightArrow);
    m_stripContainer->setLayout(m_stripLayout);
    m_stripContainer->setGeometry(0, stripTop(*m_bigPicture), m_leftFrame->width(), kStripHeight);
    m_thumbFrame->show();
    auto* thumbs = new QHBoxLayout(m_thumbFrame);
    thumbs->setContentsMargins(0, 0, 0, 0);
    thumbs->setSpacing(16);

    const auto& shots = m_detail.data.game_preview_info;
    const int count = static_cast<int>(shots.size());
    QString first;
    for (int i = 0; i < m_perPage; ++i) {
        const int index = start + i;
        auto* thumb = new WebImageWidget(m_thumbFrame);
        thumb->setFixedSize(m_thumbWidth, 92);
        if (index >= 0 && index < count) {
            const QString url = qs(shots[static_cast<size_t>(index)].pic_url);
            thumb->setUrl(url, false, true, 15);
            connect(thumb, &WebImageWidget::clicked, this, [this, index] { selectScreenshot(index); });
            if (first.isEmpty()) first = url;
        }
        thumbs->addWidget(thumb);
        m_thumbs.append(thumb);
    }
    if (!first.isEmpty()) {
        m_bigPicture->setUrl(first, false, true, 15);
        if (count >= 2) m_bigPicture->preloadUrl(qs(shots[1].pic_url));
    }
}

void GameDetailWidget::selectScreenshot(int index) {
    const auto& shots = m_detail.data.game_preview_info;
    // The strip may have been rebuilt from another answer since it was drawn.
    if (index < 0 || index >= static_cast<int>(shots.size())) return;
    showUrl(m_bigPicture, shots[static_cast<size_t>(index)].pic_url);
    if (index + 1 < static_cast<int>(shots.size())) {
        m_bigPicture->preloadUrl(qs(shots[static_cast<size_t>(index) + 1].pic_url));
    }
}

void GameDetailWidget::onStartButtonClicked() {
    const int64_t uid = UserService::instance().current_uid();
    const int id = shownGameId();
    LOG(INFO) << "[STARTUP_TRACE][UI] start button clicked, game_id=" << id << ", is_login=" << (uid > 0 ? 1 : 0);
    if (uid <= 0) {
        LOG(INFO) << "[STARTUP_TRACE][UI] not login, show login dialog";
        if (auto ui = uiService()) ui->showLoginDlg();
        return;
    }
    m_installed = isInstalled(id);
    LOG(INFO) << "[STARTUP_TRACE][UI] game install state, game_id=" << id << ", installed=" << (m_installed ? 1 : 0);
    if (m_installed) {
        doRunGame();
        return;
    }
    m_installGameId = id;
    m_start->hide();
    m_installProgress->setValue(0);
    m_installProgress->show();
    m_installText->show();
    auto* timer = new QTimer(this);
    connect(timer, &QTimer::timeout, this, [this, timer] { onInstallTick(timer); }, Qt::DirectConnection);
    timer->start(detailTimings().installTickMs);
}

void GameDetailWidget::onInstallTick(QTimer* timer) {
    const int value = m_installProgress->value();
    const int step = static_cast<int>(m_random() % 7u);
    if (value < 100) {
        const int next = std::min(value + 20 + step, 100);
        m_installProgress->setValue(next);
        m_installText->setText(QString("极速安装中%1%").arg(next));
        return;
    }
    m_installText->setText("极速安装中100%");
    timer->stop();
    const int installedId = m_installGameId;
    m_installGameId = 0;
    RequestData::instance()->doSaveGameInstall(installedId);
    auto& ids = DataService::instance().myGameIds.game_ids;
    if (std::find(ids.begin(), ids.end(), installedId) == ids.end()) ids.push_back(installedId);
    m_start->show();
    if (installedId != shownGameId()) {
        // Another game was opened while this one installed: its button shows
        // its own state, and its archive row is not the installed game's.
        LOG(INFO) << "install of game_id=" << installedId << " completed while game_id=" << shownGameId()
                  << " is shown";
        applyInstallState();
        return;
    }
    m_installed = true;
    setStartStyle(true);
    m_installProgress->hide();
    m_installText->hide();
    m_archiveRowShown = true;
    m_archiveIcon->show();
    m_archiveText->show();
    RequestData::instance()->doQueryGameSaveInfo(installedId);
}

void GameDetailWidget::doRunGame() {
    const int id = shownGameId();
    LOG(INFO) << "[STARTUP_TRACE][UI] doRunGame requested, game_id=" << id
              << ", pending_before=" << (m_pendingStartGame ? 1 : 0);
    if (signalService().isConnected()) {
        m_pendingStartGame = true;
        RequestData::instance()->doQueryGameSaveInfo(id);
        LOG(INFO) << "[STARTUP_TRACE][UI] requested game save status before start, game_id=" << id;
        return;
    }
    LOG(INFO) << "[STARTUP_TRACE][UI] local signal not connected, show connecting UI, game_id=" << id;
    signalService().connect(false);
    if (auto ui = uiService()) ui->showConnectingDlg();
}

void GameDetailWidget::on_sigQueryGameSaveInfoFinished() {
    m_saveInfo = DataService::instance().gameSaveInfo;
    const int id = shownGameId();
    LOG(INFO) << "[STARTUP_TRACE][UI] on_sigQueryGameSaveInfoFinished game_id=" << id
              << ", archive_enable=" << (m_saveInfo.archive_enable ? 1 : 0)
              << ", upload=" << (m_saveInfo.upload ? 1 : 0)
              << ", pending_start_game=" << (m_pendingStartGame ? 1 : 0);
    if (m_saveInfo.archive_enable && m_saveInfo.upload) {
        if (!m_saveInfoTimer->isActive()) m_saveInfoTimer->start(detailTimings().saveRefreshMs);
        if (m_archiveRowShown) updateArchiveStatus();
        m_archiveRowShown = true;
    } else {
        m_saveInfoTimer->stop();
        updateArchiveStatus();
        m_archiveRowShown = false;
    }
    if (!m_pendingStartGame) return;
    m_pendingStartGame = false;
    // The queue that this start may lead to is left through the dialog's cancel.
    wireQueueCancel();
    if (!m_saveInfo.archive_enable) {
        LOG(INFO) << "[STARTUP_TRACE][UI] start game now (archive disabled), game_id=" << id;
        playManager().startGame(std::make_shared<RESULT_GAME_LIST_ITEM>(m_detail.data));
    } else if (m_saveInfo.upload) {
        LOG(WARNING) << "[STARTUP_TRACE][UI] block start game because archive is uploading, game_id=" << id;
        if (auto ui = uiService()) ui->showToast("游戏云存档保存中，请完成后再启动游戏", 2000);
    } else {
        LOG(INFO) << "[STARTUP_TRACE][UI] start game now (archive not uploading), game_id=" << id;
        playManager().startGame(std::make_shared<RESULT_GAME_LIST_ITEM>(m_detail.data));
    }
}

void GameDetailWidget::updateArchiveStatus() {
    m_saveInfo = DataService::instance().gameSaveInfo;
    m_archiveText->show();
    m_archiveIcon->show();
    const char* text = "无存档";
    const char* colour = "#008FFF";
    const char* icon = ":/images/game_saved.png";
    if (m_saveInfo.archive_enable && m_saveInfo.upload) {
        text = "云存档保存中";
        colour = "#E94242";
        icon = ":/images/icon_download.png";
    } else if (m_saveInfo.archive_enable) {
        text = "游戏存档已完成";
    }
    m_archiveText->setText(text);
    m_archiveText->setStyleSheet(
        QString("font-size:12px; color:%1; font-weight:400;").arg(colour));
    m_archiveText->setFixedSize(90, 18);
    m_archiveText->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    m_archiveIcon->setPixmap(QPixmap(icon));
}

void GameDetailWidget::on_sigGetGameInstallListFinished() {
    // The request object has just replaced the installed list with the
    // service's; the shown game counts as installed only when it is in it.
    m_installed = isInstalled(shownGameId());
}

void GameDetailWidget::on_sigShowGameDetail() { m_innerStack->setCurrentIndex(0); }

void GameDetailWidget::on_sigExiteQueue() {
    playManager().send_DequeueReq(playManager().currentGameId());
    playManager().resetGameSession();
}

bool GameDetailWidget::onGameStopedEvent(GameStopedEvent* event) {
    if (event == nullptr || event->m_gameId != m_gameId) return true;
    m_saveInfoTimer->stop();
    m_pendingStartGame = false;
    RequestData::instance()->doQueryGameSaveInfo(m_gameId);
    return true;
}

void GameDetailWidget::showEvent(QShowEvent* event) {
    m_innerStack->setCurrentIndex(0);
    wireQueueCancel();
    QFrame::showEvent(event);
}

void GameDetailWidget::hideEvent(QHideEvent* event) {
    m_saveInfoTimer->stop();
    QFrame::hideEvent(event);
}

void GameDetailWidget::resizeEvent(QResizeEvent* event) {
    const int w = event->size().width();
    const int h = event->size().height();
    m_currentSize = QSize(w, h);
    if (m_firstResize) {
        m_leftBaseWidth = m_leftFrame->width();
        m_bigBaseSize = m_bigPicture->size();
        m_firstResize = false;
    }
    const int columnWidth = m_baseSize.width() - m_leftBaseWidth;
    // Below the design size the content keeps the design height and the page
    // scrolls down; across, the content takes the visible width (the
    // vertical bar's taken off), so the right column and its start button
    // stay in view without a sideways scroll: below the design width the
    // left frame gives up the width, down to a minimum.
    const bool designSize = w >= m_baseSize.width() && h >= m_baseSize.height();
    const int contentHeight = designSize ? h : m_baseSize.height();
    // Where the page scrolls, its bottom strip is kept for the action row:
    // the row waits there, and nothing of the page scrolls under it.
    const bool scrolls = contentHeight > h;
    m_scroll->setGeometry(0, 0, w, scrolls ? std::max(0, h - kActionRow.height()) : h);
    const int viewWidth = w - (scrolls ? m_scroll->verticalScrollBar()->sizeHint().width() : 0);
    const int contentWidth = std::max(viewWidth, kMinLeftWidth + columnWidth);
    m_contentSize = QSize(contentWidth, contentHeight);
    m_content->setFixedSize(m_contentSize);
    m_innerStack->setFixedSize(m_contentSize);
    int leftWidth = contentWidth * m_leftBaseWidth / m_baseSize.width();
    int bigWidth = contentWidth * m_bigBaseSize.width() / m_baseSize.width();
    m_stripWidth = contentWidth * m_stripBaseWidth / m_baseSize.width();
    if (contentWidth < m_baseSize.width()) {
        leftWidth = contentWidth - columnWidth;
        bigWidth = leftWidth - (m_leftBaseWidth - m_bigBaseSize.width());
        m_stripWidth = leftWidth * m_stripBaseWidth / m_leftBaseWidth;
    }
    m_leftFrame->setFixedWidth(leftWidth);
    m_bigPicture->setGeometry(m_bigPicture->x(), m_bigPicture->y(), bigWidth,
                              h * m_bigBaseSize.height() / m_baseSize.height());
    const int perPage = (m_stripWidth > 0 ? m_stripWidth : m_stripBaseWidth) / m_thumbWidth;
    // At five per page the strip takes its designed width.
    if (perPage == 5) m_stripWidth = m_stripBaseWidth;
    if (perPage != m_perPage) {
        m_perPage = perPage;
        showPreviewPage(m_previewStart);
    } else {
        // The same thumbnails in the left frame's new width (its arrows
        // stay in it), under the picture's new height.
        m_stripContainer->setGeometry(0, stripTop(*m_bigPicture), m_leftFrame->width(), kStripHeight);
        if (m_thumbFrame != nullptr) m_thumbFrame->setFixedWidth(m_stripWidth);
    }
    QWidget::resizeEvent(event);
    placeActionRow();
}

bool GameDetailWidget::eventFilter(QObject* watched, QEvent* event) {
    if (m_actionRow != nullptr) {
        const bool viewResized = watched == m_scroll->viewport() && event->type() == QEvent::Resize;
        const bool contentMoved = event->type() == QEvent::Move &&
                                  (watched == m_innerStack || watched == m_rightFrame->parentWidget());
        if (viewResized || contentMoved) placeActionRow();
    }
    return QFrame::eventFilter(watched, event);
}

void GameDetailWidget::placeActionRow() {
    if (m_actionRow == nullptr) return;
    // Its place in the right frame, on the page; while that lies below the
    // page's end the row waits in the strip at the bottom.
    const QPoint place = m_rightFrame->mapTo(this, kActionRow.topLeft());
    const int lowest = height() - kActionRow.height();
    const bool floating = place.y() > lowest;
    // Not being clipped by the scroll area, it keeps to what the page shows
    // itself: across, inside the view's width, clear of the vertical bar and
    // of the page's edge where the page scrolls sideways (the button stays
    // whole and in reach); scrolled up above the view, it goes with its
    // place rather than stay pinned over the page's top.
    const QWidget* view = m_scroll->viewport();
    const QPoint viewTopLeft = view->mapTo(this, QPoint(0, 0));
    const int rightmost = viewTopLeft.x() + view->width() - kActionRow.width();
    const int x = std::max(viewTopLeft.x(), std::min(place.x(), rightmost));
    m_actionRow->move(x, std::min(place.y(), lowest));
    m_actionRow->setVisible(place.y() + kActionRow.height() > viewTopLeft.y());
    if (floating != m_actionRowFloating) {
        m_actionRowFloating = floating;
        m_actionRow->setStyleSheet(floating ? kFloatingActionRowStyle : kActionRowStyle);
    }
    // Over the scrolled page where it stands in the frame.
    m_actionRow->raise();
}

/*
 * Runs the main window from construction to shutdown. instance() builds it: init() lays out the
 * widgets, subscribes to login events, loads saved state and starts requests, and the tray
 * follows. closeEvent() weighs the stored policy, the queue and the play window, then accepts,
 * ignores, hides or postpones the close. m_exiting lets later closes through without a question,
 * and m_shutDown keeps the cleanup from repeating. Delayed steps look up the play window again
 * when their timer fires, because it can close in the meantime.
 */
#include "form/mainwidget.h"

#include <glog/logging.h>

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDesktopWidget>
#include <QHBoxLayout>
#include <QMenu>
#include <QMouseEvent>
#include <QPointer>
#include <QScreen>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <memory>

#include "common/app_config.h"
#include "common/instance_context.h"
#include "form/aboutwidget.h"
#include "form/accountdialogs.h"
#include "form/confirmwidget.h"
#include "form/feedbackwidget.h"
#include "form/gameareawidget.h"
#include "form/gamedisplaywidget.h"
#include "form/images.h"
#include "form/signbridge.h"
#include "form/topwidget.h"
#include "form/settings_audio.h"
#include "form/settingsdialog.h"
#include "form/shell_timings.h"
#include "http_biz/RequestData.h"
#include "platform/url_opener.h"
#include "player/game_play_manager.h"
#include "service/data-service.h"
#include "service/event_service.h"
#include "service/events.h"
#include "service/ui-service.h"
#include "service/user-service.h"
#include "update/update-mgr.h"

UiTimings& uiTimings() {
    static UiTimings timings;
    return timings;
}

namespace {

const char* const kAppTitle = "Velaro云电脑";

MainWidget*& mainWindowPointer() {
    static MainWidget* window = nullptr;
    return window;
}

GamePlayManager*& sessionManagerOverride() {
    static GamePlayManager* manager = nullptr;
    return manager;
}

// The override is read at each call, so it can be set after the window is built. It is a plain
// pointer that is not owned here and must outlive its use.
GamePlayManager& sessionManager() {
    GamePlayManager* manager = sessionManagerOverride();
    return manager != nullptr ? *manager : GamePlayManager::instance();
}

// The play window that counts as a running game: registered and on screen.
// The session manager keeps a window it has hidden (a game taken over by
// another device), and one that has closed until it lets it go: neither is a
// game the user would end by closing the program.
GameDisplayWidget* runningPlayWindow() {
    auto service = uiService();
    GameDisplayWidget* window = service ? service->getGameWindow() : nullptr;
    return window != nullptr && window->isVisible() ? window : nullptr;
}

bool isQueueing() {
    auto service = uiService();
    return service && service->isQueueDlgVisible();
}

// Without a UI service the answer is no, which makes closeEvent() refuse the close rather than end
// a game or leave a queue unasked.
bool confirm(const char* title, const char* text) {
    auto service = uiService();
    return service && service->showConfirmDlg(title, text, "强制退出", "取消");
}

const char* const kTrayMenuStyle =
    "QMenu{background: #FFFFFF; border: 1px solid #E0E0E0; border-radius: 6px; padding: 4px 4px 4px 16px;"
    " font-family: \"Microsoft YaHei\"; font-size: 14px;}"
    "QMenu::item{background: transparent; padding: 8px 16px 8px 16px; border-radius: 4px; color: #333333;}"
    "QMenu::item:selected{background: #F0F0F0; color: #181818;}"
    "QMenu::icon{width: 16px; height: 16px; padding: 4px;}"
    "QMenu::separator{height: 1px; background: #E0E0E0; margin: 4px 8px;}";

}  // namespace

MainWidget* MainWidget::instance() {
    MainWidget*& window = mainWindowPointer();
    if (window == nullptr) {
        auto* created = new MainWidget;
        created->init();
        DataService::instance().loadSearchHistory();
        created->initTray();
        // Stored only after init() and initTray() return, so existing() still yields null to code
        // that runs during construction.
        window = created;
    }
    return window;
}

MainWidget* MainWidget::existing() { return mainWindowPointer(); }

void MainWidget::clearInstance() { mainWindowPointer() = nullptr; }

void MainWidget::setGameSessionManager(GamePlayManager* manager) { sessionManagerOverride() = manager; }

MainWidget::MainWidget() : QFrame(nullptr) {
    ensureImagesLoaded();
    setWindowIcon(QIcon(":/images/logo_64.png"));
    setWindowTitle(kAppTitle);
    setWindowFlag(Qt::FramelessWindowHint);
}

MainWidget::~MainWidget() {
    // Once the application object is gone, the widget and tray cleanup is skipped.
    if (QCoreApplication::instance() != nullptr) shutdownApplication();
    if (mainWindowPointer() == this) mainWindowPointer() = nullptr;
}

// The order matters: initView() creates the game area and connects the request-failure signal
// before the requests below start, and the configuration is loaded before getPcType() supplies an
// argument from it.
void MainWidget::init() {
    initView();
    EventService::instance()->subscribe(LoginEvent::kId, this, &MainWidget::onLoginEvent, "onLoginEvent");
    EventService::instance()->subscribe(LoginOutEvent::kId, this, &MainWidget::onLoginOutEvent, "onLoginOutEvent");
    DataService::instance().loadLoginData();
    AppConfig::instance().load();
    RequestData::instance()->doGetHomeList(AppConfig::instance().getPcType());
    RequestData::instance()->doGetConfigs();
    // The UI service is a static: the update manager may hold it but must
    // never delete it.
    UpdateMgr::instance().setUIService(std::shared_ptr<IUIService>(UIService::instance(), [](IUIService*) {}));
    UpdateMgr::instance().queryUpdateInfo(false);
    // After the recharge prompt opens the pay page, the user comes back here.
    UIService::setMainWindowRaiser([] {
        // Looked up when called instead of captured, so a call after the window is gone finds null
        // and does nothing.
        if (MainWidget* window = MainWidget::existing()) {
            window->show();
            window->raise();
            window->activateWindow();
        }
    });
}

void MainWidget::initView() {
    LOG(INFO) << "main widget inti view";
    const int w = QApplication::desktop()->width();
    const int h = QApplication::desktop()->height();
    // The desktop caps the size: 1920 x 1080 gives the full 1440 x 1042, placed by the centring
    // below at x = (1920 - 1440) / 2 = 240 and y = (1080 - 1042 - 38) / 2 = 0.
    setFixedSize(std::min(w, 1440), std::min(h, 1042));
    setStyleSheet("background: #FFFFFF;");
    // Centred in the desktop less 38 pixels of task bar, then moved onto the
    // screen's available area where that leaves part of it off (top-left
    // first when the window is the larger): on 1366 x 768, and on any screen
    // no taller than the window in logical pixels (1080 lines at 125 % or
    // 200 %), the centring puts the top 19 pixels above the screen, and a
    // title bar out of reach cannot drag the window back.
    QPoint at((w - width()) / 2, (h - height() - 38) / 2);
    // The window's centre picks the screen, since its top-left corner may lie outside them all.
    QScreen* screen = QGuiApplication::screenAt(at + QPoint(width() / 2, height() / 2));
    if (screen == nullptr) screen = QGuiApplication::primaryScreen();
    if (screen != nullptr) {
        const QRect a = screen->availableGeometry();
        const QSize frame = frameGeometry().size();
        // QRect::right() is one pixel less than left() + width(), hence the sum. For a 1366 x 768
        // window in a 1366 x 730 area at 0,0, y goes from -19 to min(-19, 730 - 768) = -38 and
        // then to max(0, -38) = 0.
        at.setX(std::max(a.left(), std::min(at.x(), a.left() + a.width() - frame.width())));
        at.setY(std::max(a.top(), std::min(at.y(), a.top() + a.height() - frame.height())));
    }
    move(at);

    auto* vertical = new QVBoxLayout(this);
    vertical->setContentsMargins(0, 0, 0, 0);
    vertical->setSpacing(0);
    auto* horizontal = new QHBoxLayout;
    horizontal->setContentsMargins(0, 0, 0, 0);
    horizontal->setSpacing(0);

    m_topWidget = new TopWidget(this);
    vertical->addWidget(m_topWidget);
    // The catalogue takes every pixel the title bar does not need.
    vertical->addLayout(horizontal, 1);

    m_gameArea = new GameAreaWidget(this);
    connect(SignBridge::instance(), &SignBridge::itemClicked, m_gameArea, &GameAreaWidget::on_game_item_clicked);
    m_gameArea->initView();
    m_gameArea->setMinimumWidth(720);
    m_gameArea->resize(width(), m_gameArea->height());
    horizontal->addWidget(m_gameArea);

    connect(m_topWidget, &TopWidget::recommand_clicked, m_gameArea, &GameAreaWidget::on_btn_recommand_clicked);
    connect(m_topWidget, &TopWidget::gamelibray_clicked, m_gameArea, &GameAreaWidget::on_btn_gamelibrary_clicked);
    connect(m_topWidget, &TopWidget::mygames_clicked, m_gameArea, &GameAreaWidget::on_btn_mygames_clicked);
    connect(m_topWidget, &TopWidget::search_return_pressed, m_gameArea, &GameAreaWidget::on_search_return_pressed);
    connect(RequestData::instance(), &RequestData::sigRequestFailed, this, &MainWidget::on_sigRequestFailed);
}

void MainWidget::initTray() {
    m_trayIcon = new QSystemTrayIcon(QIcon(":/images/logo_64.png"), this);
    updateTrayToolTip();

    m_trayMenu = new QMenu(this);
    m_trayMenu->setStyleSheet(kTrayMenuStyle);
    struct Entry {
        const char* text;  // null: a separator
        const char* icon;
        // The member pointer lets one loop connect all the items. A new item needs a row, a slot
        // and an image of the given name under :/images/icons.
        void (MainWidget::*slot)();
    };
    const Entry entries[] = {
        {"商店", "shoping", &MainWidget::onShoping},
        {"实名认证", "identity", &MainWidget::onRealNameAuth},
        {"设置密码", "icon_password", &MainWidget::onSetPassword},
        {"检查更新", "update", &MainWidget::onCheckUpdate},
        {"访问官网", "website", &MainWidget::onVisitWebsite},
        {"反馈问题", "feedback", &MainWidget::onFeedback},
        {nullptr, nullptr, nullptr},
        {"程序设置", "setting", &MainWidget::onSettings},
        {nullptr, nullptr, nullptr},
        {"关于我们", "about", &MainWidget::onAbout},
        {nullptr, nullptr, nullptr},
        {"退出", "exit_process", &MainWidget::onExit},
    };
    for (const Entry& entry : entries) {
        if (entry.text == nullptr) {
            m_trayMenu->addSeparator();
            continue;
        }
        auto* action = new QAction(QIcon(QString(":/images/icons/%1.png").arg(entry.icon)),
                                   QString::fromUtf8(entry.text), m_trayMenu);
        connect(action, &QAction::triggered, this, entry.slot);
        m_trayMenu->addAction(action);
    }

    // setContextMenu() does not take ownership, so the menu is a child of the window and
    // shutdownApplication() deletes it separately from the icon.
    m_trayIcon->setContextMenu(m_trayMenu);
    connect(m_trayIcon, &QSystemTrayIcon::activated, this, &MainWidget::onTrayIconActivated);
    m_trayIcon->show();
}

// Prefers the live uid and falls back to the saved login's when that is 0 or less. A uid of 42
// gives "VL:42" above the title; with no positive uid the title stands alone. The icon is still
// null if a login event arrives during init(), which runs before initTray().
void MainWidget::updateTrayToolTip() {
    if (m_trayIcon == nullptr) return;
    int64_t uid = UserService::instance().current_uid();
    if (uid <= 0 && DataService::instance().loginData.uid > 0) uid = DataService::instance().loginData.uid;
    m_trayIcon->setToolTip(uid > 0 ? QString("VL:%1\n%2").arg(uid).arg(kAppTitle) : QString(kAppTitle));
}

bool MainWidget::onLoginEvent(LoginEvent*) {
    show();
    updateTrayToolTip();
    RequestData::instance()->doGetGameInstallList();
    return true;
}

bool MainWidget::onLoginOutEvent(LoginOutEvent*) {
    updateTrayToolTip();
    return true;
}

void MainWidget::on_sigRequestFailed(int, QString errMsg, QByteArray, QString) {
    if (auto service = uiService()) service->showToast(errMsg.toStdString(), uiTimings().failureToastMs);
}

void MainWidget::onTrayIconActivated(QSystemTrayIcon::ActivationReason reason) {
    if (reason != QSystemTrayIcon::DoubleClick) return;
    // isVisible() is also true for a minimised window, so a double-click hides such a window and
    // the next one restores it.
    if (isVisible()) {
        hide();
        return;
    }
    // A window hidden while minimised keeps that state, and show() alone would bring it back
    // minimised.
    if (isMinimized()) showNormal();
    show();
    raise();
    activateWindow();
    setWindowState((windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    setFocus();
}

void MainWidget::onCheckUpdate() { UpdateMgr::instance().queryUpdateInfo(true); }

// Keeps the host of the configured base URL but forces https and clears the path and query, so a
// base URL pointing at an inner page still opens the site's root.
void MainWidget::onVisitWebsite() {
    QUrl url(QString::fromStdString(AppConfig::instance().getWebBaseUrl()), QUrl::TolerantMode);
    url.setScheme("https");
    url.setPath(QString());
    url.setQuery(QString());
    vlplatform::openUrlInDesktop(url);
}

void MainWidget::onFeedback() {
    if (m_feedbackWidget == nullptr) m_feedbackWidget = new FeedbackWidget();
    m_feedbackWidget->show();
    m_feedbackWidget->raise();
    m_feedbackWidget->activateWindow();
}

void MainWidget::onSettings() {
    SettingsDialog dialog(this);
    dialog.exec();
}

void MainWidget::onRealNameAuth() {
    // A uid below 1 counts as not logged in. The login dialog is shown instead, and this action
    // does not resume after it.
    if (UserService::instance().current_uid() < 1) {
        if (auto service = uiService()) service->showLoginDlg();
        return;
    }
    RealNameAuthWidget dialog(this);
    dialog.exec();
}

void MainWidget::onSetPassword() {
    if (UserService::instance().current_uid() < 1) {
        if (auto service = uiService()) service->showLoginDlg();
        return;
    }
    SetPasswordWidget dialog(this, 0, QString());
    dialog.exec();
}

void MainWidget::onAbout() {
    AboutWidget about(this);
    about.exec();
}

void MainWidget::onShoping() {
    if (auto service = uiService()) service->openShopPage();
}

// Unlike closeEvent(), this asks nothing and takes any registered play window, so a hidden one is
// closed too.
void MainWidget::onExit() {
    LOG(INFO) << "MainWidget::onExit() called - starting cleanup";
    m_exiting = true;
    auto service = uiService();
    GameDisplayWidget* game = service ? service->getGameWindow() : nullptr;
    if (game == nullptr) {
        QCoreApplication::quit();
        return;
    }
    // The raw pointer is compared with the registered window before it is used, as the window may
    // be deleted during the wait. The quit timer starts whether or not they match, so the program
    // ends after about exitPlayCloseMs plus exitQuitMs.
    QTimer::singleShot(uiTimings().exitPlayCloseMs, [game] {
        // Still the registered play window: it has not closed on its own.
        auto current = uiService();
        if (current && current->getGameWindow() == game) UIService::closePlayWindow(game);
        QTimer::singleShot(uiTimings().exitQuitMs, [] { QCoreApplication::quit(); });
    });
}

void MainWidget::leaveQueue() {
    // The manager's own request: it traces the step and sends on the link
    // the session runs on. The answer is not waited for.
    GamePlayManager& manager = sessionManager();
    manager.send_DequeueReq(manager.currentGameId());
    if (auto service = uiService()) service->hideQueueDlg();
}

// Closes the play window first and the main window later, so the caller must ignore its own close
// event. The second step calls close() again, and closeEvent() then judges the state afresh.
void MainWidget::startDeferredClose() {
    auto service = uiService();
    GameDisplayWidget* game = service ? service->getGameWindow() : nullptr;
    QPointer<MainWidget> self(this);
    QTimer::singleShot(uiTimings().deferredCloseMs, this, [game, self] {
        auto current = uiService();
        if (game != nullptr && current && current->getGameWindow() == game) UIService::closePlayWindow(game);
        // This timer has no context object, unlike the outer one, so the QPointer covers a main
        // window deleted during the wait.
        QTimer::singleShot(uiTimings().recloseMs, [self] {
            if (self) self->close();
        });
    });
}

void MainWidget::showTrayNotice() {
    if (m_trayIcon == nullptr || !m_trayIcon->isVisible()) return;
    m_trayIcon->showMessage(kAppTitle, "程序已最小化到系统托盘", QSystemTrayIcon::Information,
                            uiTimings().trayNoticeMs);
}

void MainWidget::closeEvent(QCloseEvent* event) {
    // Set by onExit() and shutdownApplication(), so a close that belongs to quitting passes
    // without a question, whatever the policy.
    if (m_exiting) {
        event->accept();
        return;
    }
    const bool gameRunning = runningPlayWindow() != nullptr;
    const bool queueing = isQueueing();
    const int policy = AppConfig::instance().getCloseExitProcess();

    if (policy == 1) {
        if (gameRunning) {
            // The event is ignored even when the user agrees: the main window stays until the play
            // window has been closed, and startDeferredClose() then closes it.
            if (confirm("游戏进行中", "检测到游戏正在运行，是否强制退出程序？")) startDeferredClose();
            event->ignore();
        } else if (queueing) {
            if (!confirm("排队中", "检测到正在排队中，是否强制退出程序？")) {
                event->ignore();
                return;
            }
            leaveQueue();
            event->accept();
        } else {
            event->accept();
        }
        return;
    }
    if (policy == 2) {
        hide();
        event->ignore();
        showTrayNotice();
        return;
    }

    const char* text = gameRunning ? "检测到游戏正在运行，是否退出程序？"
                       : queueing  ? "检测到正在排队中，是否退出程序？"
                                   : "是否退出程序？";
    int result;
    {
        ConfirmWidget dialog;
        // Result 1 exits this time only, 2 exits and stores policy 1, and 3 stores policy 2 and
        // minimises. Any other value hides the window to the tray and stores nothing, so the
        // question returns at the next close.
        result = dialog.execWithRemember("提示", text, "退出", "取消", "记住选择");
    }
    if (result == 2) AppConfig::instance().setCloseExitProcess(1);
    if (result == 3) AppConfig::instance().setCloseExitProcess(2);
    if (result == 1 || result == 2) {
        // A queue and a game may both be present, so the queue is left before the game decides the
        // event.
        if (queueing) leaveQueue();
        if (gameRunning) {
            startDeferredClose();
            event->ignore();
        } else {
            event->accept();
        }
        return;
    }
    event->ignore();
    hide();
    showTrayNotice();
}

// m_exiting is set early so that the close() below is accepted without a dialog. m_shutDown is set
// last and turns later calls, such as the destructor's, into no-ops.
void MainWidget::shutdownApplication() {
    if (m_shutDown) return;
    LOG(INFO) << "MainWidget::shutdownApplication()";
    m_exiting = true;
    // The settings dialog's own audio renderer must close before SDL quits.
    settings_audio::releaseOwnRenderer();
    EventService::instance()->unsubscribe(LoginEvent::kId, this, "onLoginEvent");
    EventService::instance()->unsubscribe(LoginOutEvent::kId, this, "onLoginOutEvent");
    if (m_trayIcon != nullptr) {
        disconnect(m_trayIcon, &QSystemTrayIcon::activated, this, &MainWidget::onTrayIconActivated);
        // The icon lets go of the menu before either is deleted, so it does not keep a pointer to
        // a deleted menu.
        m_trayIcon->setContextMenu(nullptr);
        m_trayIcon->hide();
        delete m_trayIcon;
        m_trayIcon = nullptr;
    }
    if (m_trayMenu != nullptr) {
        m_trayMenu->clear();
        delete m_trayMenu;
        m_trayMenu = nullptr;
    }
    if (m_gameArea != nullptr) m_gameArea->unInit();
    if (m_feedbackWidget != nullptr) {
        delete m_feedbackWidget;
        m_feedbackWidget = nullptr;
    }
    hide();
    close();
    // Released after the cleanup above, so another instance cannot take the lock while this one is
    // still closing its window.
    instance_context::releaseInstanceLock();
    m_shutDown = true;
}

void MainWidget::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        QFrame::mousePressEvent(event);
        return;
    }
    m_dragging = true;
    // The grab point is relative to the window, and each move subtracts it from the pointer's
    // global position. Pressed at (100, 10) and dragged to global (500, 300), the window goes to
    // (400, 290).
    m_dragPosition = event->pos();
    if (m_topWidget != nullptr) {
        QWidget* card = m_topWidget->loginTipWidget();
        if (card != nullptr && card->isVisible()) card->hide();
    }
}

void MainWidget::mouseMoveEvent(QMouseEvent* event) {
    if (!m_dragging) {
        QFrame::mouseMoveEvent(event);
        return;
    }
    move(event->globalPos() - m_dragPosition);
    event->accept();
}

void MainWidget::mouseReleaseEvent(QMouseEvent* event) {
    // Releasing another button during a drag must not end it, so only the left one clears the
    // flag.
    if (event->button() != Qt::LeftButton) {
        QFrame::mouseReleaseEvent(event);
        return;
    }
    m_dragging = false;
}

/*
 * Puts up and takes down the Qt windows other code asks for: toasts, the queue and connecting
 * dialogs, modal questions, the login window and the float ball. The constructor builds the queue
 * dialog, while the toast, login, connecting and float ball windows are made at first use and then
 * reused. Modal questions live on the caller's stack and hand back their answer when their event
 * loop ends. Closing the play window and raising the main window go through two hooks that other
 * code installs. closeWidgets deletes the widgets the service owns and nulls their pointers, which
 * is why methods test for null first.
 */
#include "service/ui-service.h"

#include <glog/logging.h>

#include <QApplication>
#include <QLabel>
#include <QMetaObject>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QTimer>
#include <QThread>
#include <QUrlQuery>

#include <mutex>

#include "common/app_config.h"
#include "form/confirmwidget.h"
#include "form/eventfiltermouse.h"
#include "form/accountdialogs.h"
#include "form/gamedisplaywidget.h"
#include "form/gameoccupiedfloatballwidget.h"
#include "form/gamequeuewidget.h"
#include "form/mainwidget.h"
#include "form/signalconnectingwidget.h"
#include "form/loginwidget.h"
#include "form/rounded_window.h"
#include "form/toastwidget.h"
#include "http_biz/RequestData.h"
#include "platform/url_opener.h"
#include "player/game_play_manager.h"
#include "service/data-service.h"
#include "service/user-service.h"

namespace {

// A function-local static exists from its first use, so the hook can be installed before the
// service is created. The returned reference serves both to set and to call it. It is empty until
// set, and calling an empty std::function throws, so callers test it first.
std::function<void(GameDisplayWidget*)>& playWindowCloser() {
    static std::function<void(GameDisplayWidget*)> closer;
    return closer;
}

std::function<void()>& mainWindowRaiser() {
    static std::function<void()> raiser;
    return raiser;
}

// The size is passed along, so a NUL inside the text does not cut it short.
QString fromUtf8(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<int>(text.size())); }

}  // namespace

QUrl payPageUrl(const std::string& webBaseUrl, int64_t uid, const std::string& token) {
    // Scheme, path and query of the base are replaced below, so its host and port are what count.
    // The base needs a scheme in front: QUrl reads a bare host name as a path, and setPath would
    // then overwrite it.
    QUrl url(fromUtf8(webBaseUrl), QUrl::TolerantMode);
    url.setScheme("https");
    url.setPath("/pay_pc/index.html");
    QUrlQuery query;
    query.addQueryItem("uid", QString::number(uid));
    // Fully encoded: QUrlQuery leaves '&', '=' and '#' in values as they are
    // unless they are percent-encoded first.
    query.addQueryItem("token", QString::fromLatin1(QUrl::toPercentEncoding(fromUtf8(token))));
    query.addQueryItem("platform", "pc");
    url.setQuery(query);
    return url;
}

QString loggablePayPageUrl(const QUrl& url) {
    // Each item keeps its place so the line reads like the real URL.
    QUrlQuery masked;
    // FullyEncoded keeps the percent escapes, so a value holding an encoded '&' is still one item
    // when it is added again.
    for (const auto& item : QUrlQuery(url).queryItems(QUrl::FullyEncoded))
        masked.addQueryItem(item.first, item.first == "token" ? "***" : item.second);
    QUrl copy(url);
    copy.setQuery(masked);
    return copy.toString();
}

// Being never deleted, this instance does not run its destructor at exit; shutdown() is what
// closes its widgets. The first call builds a widget, so the QApplication must already exist.
UIService* UIService::instance() {
    static UIService* service = new UIService;  // lives until process exit
    return service;
}

ToastWidget*& UIService::toastWindow() {
    static ToastWidget* toast = nullptr;
    return toast;
}

void UIService::setPlayWindowCloser(std::function<void(GameDisplayWidget*)> closer) {
    playWindowCloser() = std::move(closer);
}

// True means the hook was called, not that the window has gone. The pointer is handed on
// unchecked.
bool UIService::closePlayWindow(GameDisplayWidget* window) {
    if (!playWindowCloser()) {
        LOG(WARNING) << "UIService: no way to close the play window";
        return false;
    }
    playWindowCloser()(window);
    return true;
}

void UIService::setMainWindowRaiser(std::function<void()> raiser) { mainWindowRaiser() = std::move(raiser); }

void UIService::openUrl(const QUrl& url) { vlplatform::openUrlInDesktop(url); }

UIService::UIService() {
    m_queue = new GameQueueWidget;
    m_queue->setWindowFlag(Qt::FramelessWindowHint);
    m_queue->installEventFilter(new eventFilterMouse(m_queue));
    m_queue->initView();
    setRoundedWindowBackground(m_queue, 16);
}

UIService::~UIService() {
    if (QCoreApplication::instance() == nullptr) {
        // The widgets died with the application; deleting them now would crash.
        m_queue = nullptr;
        m_floatBall = nullptr;
        m_connecting = nullptr;
        return;
    }
    if (!m_shutDown) closeWidgets();
}

// A call from another thread only queues the toast and returns at once. The queued call enters
// this method again on the application's thread, passes the thread check and reaches the widget
// code below.
void UIService::showToast(const std::string& text, int durationMs) {
    QCoreApplication* app = QCoreApplication::instance();
    if (app != nullptr && QThread::currentThread() != app->thread()) {
        // The caller's string may be gone when the queued call runs, so the lambda owns a copy.
        const QString copy = fromUtf8(text);
        QMetaObject::invokeMethod(
            app, [copy, durationMs] { UIService::instance()->showToast(copy.toUtf8().toStdString(), durationMs); },
            Qt::QueuedConnection);
        return;
    }
    ToastWidget*& toast = toastWindow();
    if (toast != nullptr && toast->thread() != QThread::currentThread()) {
        LOG(WARNING) << "UIService::showToast detected cross-thread toast widget, recreate on UI thread";
        toast->hide();
        toast = nullptr;
    }
    if (toast == nullptr) toast = new ToastWidget;
    toast->showMessage(fromUtf8(text), durationMs);
}

void UIService::showQueueDlg(int gameId, int queueIndex, const std::string& gameName) {
    if (m_queue == nullptr) {
        LOG(ERROR) << "showQueueDlg failed: queue widget is null, game_id=" << gameId;
        return;
    }
    LOG(INFO) << "showQueueDlg game_id=" << gameId << ", index=" << queueIndex << ", name=" << gameName;
    m_queue->game_id_ = gameId;
    m_queue->updateQueueIndex(gameId, queueIndex);
    m_queue->gameNameLabel()->setText(fromUtf8(gameName));
    m_queue->showMode();
}

// After shutdown the dialog is gone: these do nothing and report it hidden.
void UIService::updateQueueIndex(int gameId, int queueIndex) {
    if (m_queue != nullptr) m_queue->updateQueueIndex(gameId, queueIndex);
}

void UIService::hideQueueDlg() {
    if (m_queue != nullptr) m_queue->hide();
}

bool UIService::isQueueDlgVisible() { return m_queue != nullptr && m_queue->isVisible(); }

// exec runs a nested event loop, so timers and queued calls are handled while the question is
// open, and state the caller read beforehand may have changed on return. Any result but Accepted
// counts as no.
bool UIService::showConfirmDlg(const std::string& title, const std::string& text, const std::string& okText,
                               const std::string& cancelText) {
    ConfirmWidget dialog;
    dialog.setTexts(fromUtf8(title), fromUtf8(text), fromUtf8(okText), fromUtf8(cancelText));
    return dialog.exec() == QDialog::Accepted;
}

void UIService::showMessageDlg(const std::string& title, const std::string& text, const std::string& buttonText) {
    ConfirmWidget dialog;
    dialog.setTexts(fromUtf8(title), fromUtf8(text), fromUtf8(buttonText), QString());
    dialog.form()->btnCancel->hide();
    dialog.exec();
}

// Gives 1 or 2 for a choice made in the three-result mode and 0 for anything else, so callers need
// to handle just three values: a result of 3, say, comes back as 0.
int UIService::showHoldGameExitDlg(const std::string& title, const std::string& text) {
    ConfirmWidget dialog;
    dialog.setTexts(fromUtf8(title), fromUtf8(text), QStringLiteral("退出并关闭"), QStringLiteral("保持挂机"));
    dialog.setThreeResultMode(true);
    dialog.setResult(0);
    for (QPushButton* button : {dialog.form()->btnOk, dialog.form()->btnCancel}) {
        button->setVisible(true);
        button->setMinimumWidth(140);
    }
    dialog.exec();
    const int result = dialog.result();
    return (result == 1 || result == 2) ? result : 0;
}

int UIService::showRememberConfirmDlg(const std::string& title, const std::string& text, const std::string& okText,
                                      const std::string& cancelText, const std::string& rememberText) {
    ConfirmWidget dialog;
    // Questions can nest, since the event loop of one may open another. If B opens over A,
    // closeRememberConfirmDlg rejects B, and once B returns the pointer is A's again. QPointer
    // turns null by itself if its dialog is destroyed.
    const QPointer<ConfirmWidget> outer = m_rememberDialog;
    m_rememberDialog = &dialog;
    const int result = dialog.execWithRemember(fromUtf8(title), fromUtf8(text), fromUtf8(okText),
                                               fromUtf8(cancelText), fromUtf8(rememberText));
    m_rememberDialog = outer;
    return result;
}

void UIService::closeRememberConfirmDlg() {
    if (m_rememberDialog.isNull()) return;
    LOG(INFO) << "UIService: remember dialog closed by its owner";
    // Rejecting only ends the dialog's loop. The showRememberConfirmDlg call waiting further down
    // the stack returns to its own caller after this one has finished.
    m_rememberDialog->reject();
}

void UIService::showRealNameAuthDlg() {
    RealNameAuthWidget dialog(nullptr);
    dialog.exec();
}

LoginWidget*& UIService::loginWindow() {
    static LoginWidget* login = nullptr;
    return login;
}

void UIService::showLoginDlg() {
    LoginWidget*& login = loginWindow();
    if (login == nullptr) login = new LoginWidget;
    // Runs on every call, so asking for a login window that is already open also resets its
    // inputs.
    login->resetInputs();
    if (!login->isVisible()) {
        login->show();
    } else {
        login->raise();
        login->activateWindow();
    }
}

void UIService::closeLoginWindow() {
    LoginWidget*& login = loginWindow();
    if (login == nullptr) return;
    if (!login->isMarkedClosed()) {
        // No answer may reach a window that is going away.
        QObject::disconnect(RequestData::instance(), nullptr, login, nullptr);
        login->hide();
        login->close();
        login->markClosed();
    }
    delete login;
    // Cleared so that a second close does nothing and the next showLoginDlg makes a fresh window.
    login = nullptr;
}

void UIService::showRechargeDlg() {
    if (!showConfirmDlg("充值", "游戏时间不足，是否确认充值？", "确认", "取消")) return;
    openShopPage();
    // The first pair of parentheses fetches the hook, the second runs it. It also runs when
    // openShopPage showed the login window instead of the page.
    if (mainWindowRaiser()) mainWindowRaiser()();
}

void UIService::openShopPage() {
    const int64_t uid = UserService::instance().current_uid();
    LOG(INFO) << "is_login " << (uid > 0 ? 1 : 0);
    // Without a signed-in user the login window is all that happens; the page is not opened
    // afterwards, so the user has to ask again. The check uses UserService, while the uid and
    // token in the URL come from DataService's login data.
    if (uid < 1) {
        UIService::instance()->showLoginDlg();
        return;
    }
    const auto& login = DataService::instance().loginData;
    const QUrl url = payPageUrl(AppConfig::instance().getWebBaseUrl(), login.uid, login.token);
    LOG(INFO) << "GameShopWidget::delayedInitView() - loading URL: " << loggablePayPageUrl(url).toStdString();
    openUrl(url);
}

void UIService::showOccupiedFloatBall(const std::string& gameName, const std::string& iconUrl) {
    if (m_floatBall == nullptr) {
        m_floatBall = new GameOccupiedFloatBallWidget;
        // Made once with the ball, so a reused ball asks once per click.
        QObject::connect(
            m_floatBall, &GameOccupiedFloatBallWidget::clicked, m_floatBall,
            [] { GamePlayManager::instance().reclaimOccupiedGame(); }, Qt::DirectConnection);
    }
    // Without a play window: an invalid area (right -1, bottom -1), which
    // puts the ball in the middle of the screen.
    const QRect area = m_gameWindow != nullptr ? static_cast<QWidget*>(m_gameWindow)->frameGeometry()
                                               : QRect(QPoint(0, 0), QPoint(-1, -1));
    m_floatBall->showAt(gameName, iconUrl, area);
}

void UIService::hideOccupiedFloatBall() {
    if (m_floatBall == nullptr) return;
    // An animation keeps running on a hidden widget, so hiding alone would leave it ticking.
    m_floatBall->rotation()->stop();
    m_floatBall->hide();
}

void UIService::showConnectingDlg() {
    if (m_connecting == nullptr) m_connecting = new SignalConnectingWidget(MainWidget::instance());
    // A retry tip may still be counting down. If the link drops again 1000 ms into its 1500 ms,
    // the timer would otherwise hide this new message 500 ms later.
    m_connecting->autoHideTimer()->stop();
    m_connecting->textLabel()->setText(QStringLiteral("网络连接中"));
    if (m_connecting->rotation()->state() != QAbstractAnimation::Running) m_connecting->rotation()->start();
    m_connecting->centerOnParent();
    m_connecting->show();
    m_connecting->raise();
    m_connecting->activateWindow();
}

void UIService::showConnectedRetryTip() {
    // The tip only replaces a connecting dialog that is on screen; a reconnect the user was not
    // shown stays silent.
    if (m_connecting == nullptr || !m_connecting->isVisible()) return;
    m_connecting->textLabel()->setText(QStringLiteral("连接成功，请重试"));
    if (m_connecting->rotation()->state() != QAbstractAnimation::Running) m_connecting->rotation()->start();
    m_connecting->centerOnParent();
    m_connecting->show();
    m_connecting->raise();
    // Starting a running timer restarts it, so a second tip gets its full time.
    m_connecting->autoHideTimer()->start(m_retryTipHideMs);
}

bool UIService::isConnectingDlgVisible() { return m_connecting != nullptr && m_connecting->isVisible(); }

void UIService::shutdown() {
    if (m_shutDown) return;
    closeWidgets();
}

void UIService::closeWidgets() {
    if (m_gameWindow != nullptr) {
        if (playWindowCloser()) {
            // The window is closed through the hook and not deleted here, because the service
            // holds only the pointer given to setGameWindow.
            playWindowCloser()(m_gameWindow);
        } else {
            LOG(WARNING) << "UIService::shutdown: no way to close the play window";
        }
        m_gameWindow = nullptr;
    }
    if (m_floatBall != nullptr) {
        m_floatBall->rotation()->stop();
        m_floatBall->hide();
        delete m_floatBall;
        m_floatBall = nullptr;
    }
    if (m_connecting != nullptr) {
        m_connecting->hide();
        delete m_connecting;
        m_connecting = nullptr;
    }
    if (m_queue != nullptr) {
        m_queue->hide();
        delete m_queue;
        m_queue = nullptr;
    }
    // Set last, so isShutDown() still reports false while the play window hook runs.
    m_shutDown = true;
}

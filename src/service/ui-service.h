#pragma once

#include <QPointer>
#include <QRect>
#include <QString>
#include <QUrl>

#include <functional>
#include <string>

#include "service/IUIService.h"

class ConfirmWidget;
class GameOccupiedFloatBallWidget;
class LoginWidget;
class SignalConnectingWidget;
class ToastWidget;

// Builds the pay page URL for a signed-in user: https://<web host>/pay_pc/
// index.html?uid=<uid>&token=<token>&platform=pc. The query is built with
// QUrlQuery so a token holding '&', '#' or '=' cannot change the URL. Also
// used by the user card's shop entry.
QUrl payPageUrl(const std::string& webBaseUrl, int64_t uid, const std::string& token);
// The same URL with the token replaced by "***", for log lines.
QString loggablePayPageUrl(const QUrl& url);

// The one UI service of the process (UIService::instance). Not a QObject.
// Threads: showToast from any thread (it re-posts itself to the UI thread);
// everything else on the UI thread, without locks.
class UIService : public IUIService {
public:
    static UIService* instance();

    UIService();
    ~UIService() override;

    void showToast(const std::string& text, int durationMs) override;
    void showQueueDlg(int gameId, int queueIndex, const std::string& gameName) override;
    void updateQueueIndex(int gameId, int queueIndex) override;
    void hideQueueDlg() override;
    bool isQueueDlgVisible() override;
    bool showConfirmDlg(const std::string& title, const std::string& text, const std::string& okText,
                        const std::string& cancelText) override;
    void showMessageDlg(const std::string& title, const std::string& text, const std::string& buttonText) override;
    void showRealNameAuthDlg() override;
    void showLoginDlg() override;
    void showRechargeDlg() override;
    GameQueueWidget* getQueueWidget() override { return m_queue; }
    void openShopPage() override;
    GameDisplayWidget* getGameWindow() override { return m_gameWindow; }
    void setGameWindow(GameDisplayWidget* window) override { m_gameWindow = window; }
    void showOccupiedFloatBall(const std::string& gameName, const std::string& iconUrl) override;
    void hideOccupiedFloatBall() override;
    void showConnectingDlg() override;
    void showConnectedRetryTip() override;
    bool isConnectingDlgVisible() override;

    // Both on ConfirmWidget: the hold-exit question in its three-result mode,
    // the remember box through execWithRemember.
    int showHoldGameExitDlg(const std::string& title, const std::string& text) override;
    int showRememberConfirmDlg(const std::string& title, const std::string& text, const std::string& okText,
                               const std::string& cancelText, const std::string& rememberText) override;
    void closeRememberConfirmDlg() override;

    void shutdown();
    bool isShutDown() const { return m_shutDown; }

    // How long "连接成功，请重试" stays before the dialog hides itself.
    static constexpr int kRetryTipHideMs = 1500;
    // Tests shorten the retry tip's life instead of waiting it out.
    void setRetryTipHideMsForTest(int ms) { m_retryTipHideMs = ms; }
    GameOccupiedFloatBallWidget* floatBall() const { return m_floatBall; }
    SignalConnectingWidget* connectingDlg() const { return m_connecting; }

    // Closes the registered play window at shutdown. The play window's own
    // code sets it when it registers (it knows IGamePlayerWnd); without it
    // shutdown logs that the window could not be closed.
    static void setPlayWindowCloser(std::function<void(GameDisplayWidget*)> closer);
    // Closes one play window through that hook (the main window's close
    // policy and tray exit); false, with a log line, when no hook is set.
    static bool closePlayWindow(GameDisplayWidget* window);
    // Brings the main window to the front after the recharge prompt; set by
    // the main window.
    static void setMainWindowRaiser(std::function<void()> raiser);
    // Opens a URL in the system browser (vlplatform::openUrlInDesktop).
    static void openUrl(const QUrl& url);

    // The process-wide toast window; the application's shutdown deletes it.
    static ToastWidget*& toastWindow();
    // The process-wide login window, made by the first showLoginDlg; the
    // application's shutdown closes and deletes it (closeLoginWindow).
    static LoginWidget*& loginWindow();
    // Teardown of the login window: unless it is already marked closed,
    // disconnects the request object from it, hides, closes and marks it;
    // then deletes it and clears the pointer. Nothing when there is none.
    static void closeLoginWindow();

private:
    void closeWidgets();

    GameQueueWidget* m_queue = nullptr;
    GameDisplayWidget* m_gameWindow = nullptr;
    GameOccupiedFloatBallWidget* m_floatBall = nullptr;
    SignalConnectingWidget* m_connecting = nullptr;
    // The remember dialog while its loop runs (on that call's stack).
    QPointer<ConfirmWidget> m_rememberDialog;
    bool m_shutDown = false;
    int m_retryTipHideMs = kRetryTipHideMs;
};

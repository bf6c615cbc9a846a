#pragma once

#include <QByteArray>
#include <QFrame>
#include <QPoint>
#include <QString>
#include <QSystemTrayIcon>

class GameAreaWidget;
class GamePlayManager;
class LoginEvent;
class LoginOutEvent;
class QMenu;
class TopWidget;

// The client's main window: frameless, fixed size, the title bar over the
// catalogue frame, a tray icon with the account and program menu, and the
// close policy ("close_exit_process": 0 ask, 1 exit, 2 minimise to the tray)
// that decides what closing the window does while a game runs or the user
// queues. One per process (instance()). UI thread only: the event-bus
// handlers touch widgets, and the login events are published there.
class MainWidget : public QFrame {
    Q_OBJECT
public:
    // Builds the window on the first call; does not show it.
    static MainWidget* instance();
    // The window if it was built, else null; never builds it.
    static MainWidget* existing();
    // Forgets the window; the application's shutdown calls it after deleting it.
    static void clearInstance();

    ~MainWidget() override;

    // The window's part of the application shutdown. Runs once.
    void shutdownApplication();

    QMenu* trayMenu() const { return m_trayMenu; }
    QSystemTrayIcon* trayIcon() const { return m_trayIcon; }
    TopWidget* topWidget() const { return m_topWidget; }
    GameAreaWidget* gameArea() const { return m_gameArea; }
    bool isExiting() const { return m_exiting; }

    // The game session manager whose queue the close policy leaves (its
    // dequeue request with its current game id). Null, the default, is the
    // process-wide manager main wires; tests hand in their own.
    static void setGameSessionManager(GamePlayManager* manager);

public slots:
    void on_sigRequestFailed(int errCode, QString errMsg, QByteArray errHtml, QString func);
    void onTrayIconActivated(QSystemTrayIcon::ActivationReason reason);
    void onCheckUpdate();
    void onVisitWebsite();
    void onFeedback();
    void onSettings();
    void onExit();
    void onRealNameAuth();
    void onSetPassword();
    void onAbout();
    void onShoping();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    MainWidget();

    void init();
    void initView();
    void initTray();
    void updateTrayToolTip();
    bool onLoginEvent(LoginEvent* event);
    bool onLoginOutEvent(LoginOutEvent* event);
    void leaveQueue();
    void startDeferredClose();
    void showTrayNotice();

    QPoint m_dragPosition;
    bool m_dragging = false;
    bool m_exiting = false;
    GameAreaWidget* m_gameArea = nullptr;
    TopWidget* m_topWidget = nullptr;
    // Created on the first "反馈问题", kept, deleted by shutdownApplication.
    QWidget* m_feedbackWidget = nullptr;
    QSystemTrayIcon* m_trayIcon = nullptr;
    QMenu* m_trayMenu = nullptr;
    bool m_shutDown = false;
};

// The update program's only window: a frameless 400 x 300 window with a title
// bar, a status line, a progress bar, a percentage line and one button, plus a
// tray icon. It owns the Updater, starts it 100 ms after construction and
// shows what it reports. After a completed update the button restarts the
// client ("<installation root>/vlgame", detached, no arguments; it starts the
// newest installed version) and ends the program.
//
// Threads: the UI thread only; the Updater calls the listener there.
#pragma once

#include <QMainWindow>
#include <QPoint>
#include <QSystemTrayIcon>

#include <memory>
#include <string>

#include "update_listener.h"
#include "updater.h"

class QAction;
class QCloseEvent;
class QHBoxLayout;
class QLabel;
class QMenu;
class QMouseEvent;
class QProgressBar;
class QPushButton;
class QVBoxLayout;

class MainWindow : public QMainWindow, public IUpdateListener {
    Q_OBJECT
public:
    // The delay between construction and Updater::start.
    static constexpr int kStartDelayMs = 100;

    explicit MainWindow(UpdaterConfig config, QWidget* parent = nullptr);
    ~MainWindow() override;

    // IUpdateListener
    void onProgress(int percent) override;
    void onDownloadComplete() override;
    void onUpdateFailed(const std::string& message) override;
    void onVerifying() override;
    void onInstalling() override;
    void onUpdateComplete() override;

    // For tests: the widgets a user reads and presses.
    QLabel* statusLabel() const { return m_statusLabel; }
    QLabel* titleLabel() const { return m_titleLabel; }
    QProgressBar* progressBar() const { return m_progressBar; }
    QLabel* progressLabel() const { return m_progressLabel; }
    QPushButton* finishButton() const { return m_finishButton; }
    QPushButton* closeButton() const { return m_closeButton; }
    QSystemTrayIcon* trayIcon() const { return m_trayIcon; }

private slots:
    void onCloseClicked();
    void onMinimizeClicked();
    void onMaximizeClicked();
    void onRestoreClicked();
    void onFinishedClicked();
    void onTrayIconActivated(QSystemTrayIcon::ActivationReason reason);
    void onExitAction();
    void onShowAction();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void setupUi();
    void setupTrayIcon();
    void setupConnections();
    void showStep(const QString& step, const QString& status);
    void setProgressText(int percent);

    QWidget* m_centralWidget = nullptr;
    QVBoxLayout* m_mainLayout = nullptr;
    QHBoxLayout* m_titleLayout = nullptr;
    QVBoxLayout* m_progressLayout = nullptr;
    QHBoxLayout* m_buttonLayout = nullptr;
    QLabel* m_titleLabel = nullptr;
    QPushButton* m_minButton = nullptr;
    QPushButton* m_maxButton = nullptr;
    QPushButton* m_closeButton = nullptr;
    QLabel* m_statusLabel = nullptr;
    QProgressBar* m_progressBar = nullptr;
    QLabel* m_progressLabel = nullptr;
    QPushButton* m_finishButton = nullptr;
    QSystemTrayIcon* m_trayIcon = nullptr;
    QMenu* m_trayMenu = nullptr;
    QAction* m_showAction = nullptr;
    QAction* m_exitAction = nullptr;
    std::string m_appDir;  // the installation root: the client is started from here
    std::unique_ptr<Updater> m_updater;
    bool m_dragging = false;
    QPoint m_dragPosition{0, 0};
    bool m_isMaximized = false;
    bool m_updateCompleted = false;
};

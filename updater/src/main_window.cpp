/*
 * Builds the updater's window and turns the update flow's reports into text, a percentage and a
 * button state. The constructor makes the widgets, the tray icon and the signal connections, and
 * after that hands the configuration to an Updater with this window as its listener. The listener
 * callbacks funnel through showStep and setProgressText, so title, status line, bar and percentage
 * change together. onUpdateComplete sets m_updateCompleted, which onFinishedClicked reads to
 * decide whether the client is started before quitting. The button, the tray's exit entry and
 * closing the window all end in QCoreApplication::quit.
 */
#include "main_window.h"

#include <glog/logging.h>

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>

#include <cstring>
#include <utility>

#include "platform/process_spawner.h"

namespace {

const char* const kWindowTitle = "Velaro云电脑更新器";
const char* const kIconPath = ":/images/logo_64.png";
const char* const kClientProgram = "vlgame";

const char* const kTitleButtonStyle =
    "QPushButton { background: transparent; border: none; color: white; }"
    "QPushButton:hover { background: rgba(255, 255, 255, 0.1); border-radius: 15px; }"
    "QPushButton:pressed { background: rgba(255, 255, 255, 0.2); border-radius: 15px; }";

}  // namespace

MainWindow::MainWindow(UpdaterConfig config, QWidget* parent) : QMainWindow(parent) {
    // Without a system frame the window has no title bar to press or drag, so setupUi builds one
    // and the mouse handlers below move the window.
    setWindowFlags(Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    // Lets the desktop show through outside the 8 px rounded corners that the title bar and the
    // content area paint.
    setAttribute(Qt::WA_TranslucentBackground);
    setupUi();
    setupTrayIcon();
    setupConnections();

    // Must come before the centring, which reads width() and height(). On a 1920 x 1080 screen the
    // window lands at (760, 390).
    setFixedSize(400, 300);
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect geometry = screen->geometry();
        move((geometry.width() - width()) / 2, (geometry.height() - height()) / 2);
    }
    setWindowTitle(QString::fromUtf8(kWindowTitle));
    setWindowIcon(QIcon(kIconPath));

    // Copied before config is moved into the Updater; afterwards config no longer reliably holds
    // the path that onFinishedClicked needs.
    m_appDir = config.appDir;
    m_updater = std::make_unique<Updater>(std::move(config));
    // The listener is set before start is scheduled, so the first report already has a receiver.
    m_updater->setListener(this);
    // A plain pointer is enough: the timer is bound to this window, and m_updater is released only
    // in the window's destructor.
    Updater* updater = m_updater.get();
    // Single-shot on this window: a window closed within the delay starts nothing.
    QTimer::singleShot(kStartDelayMs, this, [updater] { updater->start(); });
}

MainWindow::~MainWindow() {
    // The flow goes first: it joins its worker and stops calling us.
    m_updater.reset();
}

void MainWindow::setupUi() {
    m_centralWidget = new QWidget(this);
    setCentralWidget(m_centralWidget);
    m_mainLayout = new QVBoxLayout(m_centralWidget);
    m_mainLayout->setContentsMargins(0, 0, 0, 0);
    m_mainLayout->setSpacing(0);

    auto* titleBar = new QWidget(m_centralWidget);
    titleBar->setObjectName("titleBar");
    titleBar->setFixedHeight(40);
    titleBar->setStyleSheet(
        "#titleBar { background-color: #2C3E50; border-top-left-radius: 8px; border-top-right-radius: 8px; }");
    m_titleLayout = new QHBoxLayout(titleBar);
    m_titleLayout->setContentsMargins(10, 0, 10, 0);
    m_titleLabel = new QLabel(QString::fromUtf8("Velaro云电脑 - 更新器"), titleBar);
    m_titleLabel->setStyleSheet("color: white; font-size: 14px; font-weight: bold;");
    m_titleLayout->addWidget(m_titleLabel);
    // The stretch takes up the spare width, which keeps the title at the left and pushes the
    // buttons added below to the right edge.
    m_titleLayout->addStretch();

    m_minButton = new QPushButton(titleBar);
    m_maxButton = new QPushButton(titleBar);
    m_closeButton = new QPushButton(titleBar);
    // Array order is the order on screen, from left to right, because the loop adds the buttons to
    // the layout as it goes.
    const std::pair<QPushButton*, QStyle::StandardPixmap> titleButtons[] = {
        {m_minButton, QStyle::SP_TitleBarMinButton},
        {m_maxButton, QStyle::SP_TitleBarMaxButton},
        {m_closeButton, QStyle::SP_TitleBarCloseButton}};
    for (const auto& [button, icon] : titleButtons) {
        button->setFixedSize(30, 30);
        button->setIcon(style()->standardIcon(icon));
        button->setStyleSheet(kTitleButtonStyle);
        m_titleLayout->addWidget(button);
    }
    m_maxButton->hide();
    m_mainLayout->addWidget(titleBar);

    auto* content = new QWidget(m_centralWidget);
    content->setObjectName("content");
    content->setStyleSheet(
        "#content { background-color: white; border-bottom-left-radius: 8px; border-bottom-right-radius: 8px; }");
    auto* contentLayout = new QVBoxLayout(content);
    contentLayout->setContentsMargins(0, 0, 0, 30);
    contentLayout->setSpacing(0);

    m_statusLabel = new QLabel(QString::fromUtf8("正在检查更新..."), content);
    m_statusLabel->setAlignment(Qt::AlignCenter);
    m_statusLabel->setStyleSheet("font-size: 16px; color: #2C3E50; font-weight: bold;");
    contentLayout->addWidget(m_statusLabel);

    m_progressLayout = new QVBoxLayout();
    m_progressLayout->setSpacing(10);
    m_progressLayout->setContentsMargins(16, 0, 16, 0);
    m_progressBar = new QProgressBar(content);
    // Matches the percentages passed to setProgressText. QProgressBar ignores a value outside its
    // range, while the label would still print it.
    m_progressBar->setRange(0, 100);
    m_progressBar->setValue(0);
    // The percentage has its own label under the bar, so the bar's built-in text would show it
    // twice.
    m_progressBar->setTextVisible(false);
    m_progressBar->setStyleSheet(
        "QProgressBar { border: 2px solid #E0E0E0; border-radius: 10px; background-color: #F5F5F5; }"
        "QProgressBar::chunk { background-color: #3498DB; border-radius: 8px; }");
    m_progressLabel = new QLabel("0%", content);
    m_progressLabel->setAlignment(Qt::AlignCenter);
    m_progressLabel->setStyleSheet("font-size: 14px; color: #7F8C8D;");
    m_progressLayout->addWidget(m_progressBar);
    m_progressLayout->addWidget(m_progressLabel);
    contentLayout->addLayout(m_progressLayout);

    m_buttonLayout = new QHBoxLayout();
    m_buttonLayout->setSpacing(10);
    m_finishButton = new QPushButton(QString::fromUtf8("完成"), content);
    // Stays disabled while the update runs; onUpdateFailed and onUpdateComplete enable it and give
    // it a caption that fits the outcome.
    m_finishButton->setEnabled(false);
    m_finishButton->setFixedSize(100, 35);
    m_finishButton->setStyleSheet(
        "QPushButton { background-color: #3498DB; color: white; border: none; border-radius: 17px;"
        " font-size: 14px; font-weight: bold; }"
        "QPushButton:hover { background-color: #2980B9; }"
        "QPushButton:pressed { background-color: #21618C; }"
        "QPushButton:disabled { background-color: #BDC3C7; }");
    // Equal stretches on both sides keep the fixed-size button centred.
    m_buttonLayout->addStretch();
    m_buttonLayout->addWidget(m_finishButton);
    m_buttonLayout->addStretch();
    contentLayout->addLayout(m_buttonLayout);

    m_mainLayout->addWidget(content);
}

void MainWindow::setupTrayIcon() {
    m_trayIcon = new QSystemTrayIcon(this);
    m_trayIcon->setIcon(QIcon(kIconPath));
    m_trayIcon->setToolTip(QString::fromUtf8(kWindowTitle));
    // The window is the parent because setContextMenu does not take ownership of the menu.
    m_trayMenu = new QMenu(this);
    m_showAction = m_trayMenu->addAction(QString::fromUtf8("显示"));
    m_trayMenu->addSeparator();
    m_exitAction = m_trayMenu->addAction(QString::fromUtf8("退出"));
    m_trayIcon->setContextMenu(m_trayMenu);
    m_trayIcon->setVisible(true);
}

// Runs after setupUi and setupTrayIcon: connect needs existing senders, and the pointers are null
// until those two have run.
void MainWindow::setupConnections() {
    connect(m_minButton, &QPushButton::clicked, this, &MainWindow::onMinimizeClicked);
    connect(m_closeButton, &QPushButton::clicked, this, &MainWindow::onCloseClicked);
    connect(m_finishButton, &QPushButton::clicked, this, &MainWindow::onFinishedClicked);
    connect(m_trayIcon, &QSystemTrayIcon::activated, this, &MainWindow::onTrayIconActivated);
    connect(m_showAction, &QAction::triggered, this, &MainWindow::onShowAction);
    connect(m_exitAction, &QAction::triggered, this, &MainWindow::onExitAction);
}

// The step goes into the drawn title bar, not the window title that the desktop shows, which stays
// at kWindowTitle.
void MainWindow::showStep(const QString& step, const QString& status) {
    m_titleLabel->setText(QString::fromUtf8("Velaro云电脑 - %1").arg(step));
    m_statusLabel->setText(status);
}

// Keeps bar and label in step. In "%1%" only "%1" is a placeholder, so 42 gives "42%".
void MainWindow::setProgressText(int percent) {
    m_progressBar->setValue(percent);
    m_progressLabel->setText(QString("%1%").arg(percent));
}

void MainWindow::onProgress(int percent) {
    showStep(QString::fromUtf8("下载中"), QString::fromUtf8("更新程序下载中..."));
    setProgressText(percent);
}

// Sets 100 itself, so the bar is full whatever percentage onProgress reported last.
void MainWindow::onDownloadComplete() {
    showStep(QString::fromUtf8("下载完成"), QString::fromUtf8("下载完成，正在验证文件..."));
    setProgressText(100);
}

// Bar and percentage stay where the failed step left them. m_updateCompleted is not set here, so
// the button, now a close button, quits without starting the client.
void MainWindow::onUpdateFailed(const std::string& message) {
    showStep(QString::fromUtf8("更新失败"), QString::fromUtf8("更新失败: %1").arg(QString::fromStdString(message)));
    m_finishButton->setEnabled(true);
    m_finishButton->setText(QString::fromUtf8("关闭"));
}

// Verifying and installing each start again from 0, so the bar shows the current step and not the
// whole update.
void MainWindow::onVerifying() {
    showStep(QString::fromUtf8("验证文件"), QString::fromUtf8("正在验证文件..."));
    setProgressText(0);
}

void MainWindow::onInstalling() {
    showStep(QString::fromUtf8("安装文件"), QString::fromUtf8("正在安装文件..."));
    setProgressText(0);
}

void MainWindow::onUpdateComplete() {
    showStep(QString::fromUtf8("更新完成"), QString::fromUtf8("更新完成！"));
    setProgressText(100);
    m_finishButton->setEnabled(true);
    m_finishButton->setText(QString::fromUtf8("重启程序"));
    // Switches the button from plain quitting to restarting the client first.
    m_updateCompleted = true;
}

// Goes through close() so that the title bar button and a close request from the desktop share
// closeEvent.
void MainWindow::onCloseClicked() { close(); }

void MainWindow::onMinimizeClicked() { showMinimized(); }

void MainWindow::onMaximizeClicked() {
    if (m_isMaximized) {
        showNormal();
        m_isMaximized = false;
        m_maxButton->setIcon(style()->standardIcon(QStyle::SP_TitleBarMaxButton));
    } else {
        showMaximized();
        m_isMaximized = true;
        m_maxButton->setIcon(style()->standardIcon(QStyle::SP_TitleBarNormalButton));
    }
}

void MainWindow::onRestoreClicked() {
    showNormal();
    m_isMaximized = false;
    m_maxButton->setIcon(style()->standardIcon(QStyle::SP_TitleBarMaxButton));
}

void MainWindow::onFinishedClicked() {
    if (m_updateCompleted) {
        // The root's client, which starts the newest installed version.
        const QString program = QString::fromStdString(m_appDir) + "/" + kClientProgram;
        // A missing client is skipped without a log line, and the program still quits.
        if (QFileInfo::exists(program)) {
            LOG(INFO) << "restart client: " << program.toStdString();
            // As the client starts its own children: SIGPIPE, which this
            // program ignores, is back at its default in the client. It leads
            // a session of its own: the terminal this program was started
            // from may close, or be interrupted, once it has quit.
            vlplatform::SpawnRequest request{program.toStdString(), {}, ""};
            request.newSession = true;
            int error = 0;
            if (vlplatform::spawnDetached(request, &error) < 0)
                LOG(ERROR) << "restart client failed: " << std::strerror(error);
        }
    }
    // Reached whether or not the client was started; a failed spawn is logged but does not keep
    // the window open.
    QCoreApplication::quit();
}

void MainWindow::onTrayIconActivated(QSystemTrayIcon::ActivationReason reason) {
    // Other activations, such as a single click or the click that opens the menu, must not toggle
    // the window.
    if (reason != QSystemTrayIcon::DoubleClick) return;
    if (isVisible()) {
        hide();
    } else {
        onShowAction();
    }
}

void MainWindow::onExitAction() { QCoreApplication::quit(); }

// show() alone does not bring an already visible window to the front, so it is also raised and
// given the focus.
void MainWindow::onShowAction() {
    show();
    raise();
    activateWindow();
}

void MainWindow::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        m_dragging = true;
        // The grip point inside the window. Since there is no frame, the cursor's global position
        // minus this point is the window's top-left corner.
        m_dragPosition = event->pos();
    }
    QMainWindow::mousePressEvent(event);
}

void MainWindow::mouseMoveEvent(QMouseEvent* event) {
    // Gripped at (50, 20) with the cursor now at (650, 420) on the screen, the window moves to
    // (600, 400).
    if (m_dragging) move(event->globalPos() - m_dragPosition);
    QMainWindow::mouseMoveEvent(event);
}

void MainWindow::mouseReleaseEvent(QMouseEvent* event) {
    // Releasing another button during a drag does not end it.
    if (event->button() == Qt::LeftButton) m_dragging = false;
    QMainWindow::mouseReleaseEvent(event);
}

void MainWindow::closeEvent(QCloseEvent* event) {
    QMainWindow::closeEvent(event);
    // Closing must end the program explicitly, since the tray icon and the update flow are not
    // tied to the window being visible.
    QCoreApplication::quit();
}

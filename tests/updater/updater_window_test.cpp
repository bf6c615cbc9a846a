// The update window with real widgets on the offscreen platform: what each
// notification shows, and what the finish button does after success and
// after failure.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QtTest/QTest>

#include <string>

#include "main_window.h"
#include "support/qt_pump.h"
#include "support/temp_data_dir.h"

namespace {

// A window whose flow never starts anything (no query function).
UpdaterConfig quietConfig(const std::string& appDir) {
    UpdaterConfig config;
    config.appDir = appDir;
    return config;
}

std::string text(QLabel* label) { return label->text().toStdString(); }

TEST(UpdaterWindow, NotificationsShowTheirStep) {
    vltest::TempDir app;
    MainWindow window(quietConfig(app.path()));
    EXPECT_EQ(text(window.statusLabel()), "正在检查更新...");
    EXPECT_FALSE(window.finishButton()->isEnabled());
    EXPECT_EQ(window.finishButton()->text().toStdString(), "完成");
    EXPECT_TRUE(window.trayIcon()->isVisible());

    window.onProgress(42);
    EXPECT_EQ(text(window.titleLabel()), "Velaro云电脑 - 下载中");
    EXPECT_EQ(text(window.statusLabel()), "更新程序下载中...");
    EXPECT_EQ(window.progressBar()->value(), 42);
    EXPECT_EQ(text(window.progressLabel()), "42%");

    window.onDownloadComplete();
    EXPECT_EQ(text(window.statusLabel()), "下载完成，正在验证文件...");
    EXPECT_EQ(window.progressBar()->value(), 100);
    window.onVerifying();
    EXPECT_EQ(text(window.statusLabel()), "正在验证文件...");
    EXPECT_EQ(window.progressBar()->value(), 0);
    window.onInstalling();
    EXPECT_EQ(text(window.titleLabel()), "Velaro云电脑 - 安装文件");
    window.onUpdateComplete();
    EXPECT_EQ(text(window.statusLabel()), "更新完成！");
    EXPECT_EQ(text(window.progressLabel()), "100%");
    EXPECT_TRUE(window.finishButton()->isEnabled());
    EXPECT_EQ(window.finishButton()->text().toStdString(), "重启程序");
}

// Runs the event loop, presses the finish button inside it and returns the
// loop's exit code (the button quits the program).
int pressFinishInEventLoop(MainWindow& window) {
    QTimer::singleShot(0, &window, [&window] { QTest::mouseClick(window.finishButton(), Qt::LeftButton); });
    QTimer::singleShot(10000, [] { QCoreApplication::exit(99); });  // the button did not quit
    return QCoreApplication::exec();
}

TEST(UpdaterWindow, RestartStartsTheClientWithoutArgumentsAndQuits) {
    vltest::TempDir app;
    const std::string marker = app.file("started");
    vltest::writeFile(app.file("vlgame"), "#!/bin/sh\necho \"args=$#\" > '" + marker + "'\n");
    ASSERT_EQ(::chmod(app.file("vlgame").c_str(), 0755), 0);
    MainWindow window(quietConfig(app.path()));
    window.onUpdateComplete();
    EXPECT_EQ(pressFinishInEventLoop(window), 0);
    ASSERT_TRUE(vltest::pumpUntil([&] { return vltest::fileExists(marker); }, 30000));
    vltest::pumpUntil([&] { return vltest::readFile(marker).find('\n') != std::string::npos; }, 2000);
    EXPECT_EQ(vltest::readFile(marker), "args=0\n");
}

// The updater ignores SIGPIPE for itself (its main does, as here); the client
// it starts again finds the signal at its default action.
TEST(UpdaterWindow, TheRestartedClientStartsWithSigpipeAtItsDefault) {
    struct sigaction ignore {}, before {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &before), 0);
    vltest::TempDir app;
    const std::string marker = app.file("signals");
    // The shell leaves its dispositions to grep as it found them.
    vltest::writeFile(app.file("vlgame"), "#!/bin/sh\ngrep SigIgn /proc/self/status > '" + marker + ".tmp' && mv '" +
                                              marker + ".tmp' '" + marker + "'\n");
    ASSERT_EQ(::chmod(app.file("vlgame").c_str(), 0755), 0);
    MainWindow window(quietConfig(app.path()));
    window.onUpdateComplete();
    EXPECT_EQ(pressFinishInEventLoop(window), 0);
    const bool started = vltest::pumpUntil([&] { return vltest::fileExists(marker); }, 30000);
    ::sigaction(SIGPIPE, &before, nullptr);
    ASSERT_TRUE(started);
    const std::string line = vltest::readFile(marker);
    ASSERT_EQ(line.rfind("SigIgn:", 0), 0u) << line;
    const unsigned long long ignored = std::stoull(line.substr(7), nullptr, 16);
    EXPECT_EQ((ignored >> (SIGPIPE - 1)) & 1u, 0u) << line;
}

// The restarted client leads a session of its own: the terminal the updater
// was started from may close, or be interrupted, without ending it.
TEST(UpdaterWindow, TheRestartedClientIsOutOfTheUpdatersSession) {
    vltest::TempDir app;
    const std::string marker = app.file("session");
    // Field 6 of its stat line is its session; the name "(vlgame)" has no space.
    vltest::writeFile(app.file("vlgame"), "#!/bin/sh\ncut -d' ' -f6 /proc/$$/stat > '" + marker + ".tmp' && mv '" +
                                              marker + ".tmp' '" + marker + "'\n");
    ASSERT_EQ(::chmod(app.file("vlgame").c_str(), 0755), 0);
    MainWindow window(quietConfig(app.path()));
    window.onUpdateComplete();
    EXPECT_EQ(pressFinishInEventLoop(window), 0);
    ASSERT_TRUE(vltest::pumpUntil([&] { return vltest::fileExists(marker); }, 30000));
    const std::string line = vltest::readFile(marker);
    ASSERT_FALSE(line.empty());
    EXPECT_NE(std::stol(line), static_cast<long>(::getsid(0))) << "the restarted client is in the updater's session";
}

TEST(UpdaterWindow, CloseAfterFailureOnlyQuits) {
    vltest::TempDir app;
    const std::string marker = app.file("started");
    vltest::writeFile(app.file("vlgame"), "#!/bin/sh\ntouch '" + marker + "'\n");
    ASSERT_EQ(::chmod(app.file("vlgame").c_str(), 0755), 0);
    MainWindow window(quietConfig(app.path()));
    window.onUpdateFailed("下载失败");
    EXPECT_EQ(text(window.statusLabel()), "更新失败: 下载失败");
    EXPECT_EQ(window.finishButton()->text().toStdString(), "关闭");
    EXPECT_EQ(pressFinishInEventLoop(window), 0);
    vltest::pumpFor(300);
    EXPECT_FALSE(vltest::fileExists(marker));
}

TEST(UpdaterWindow, RestartWithoutTheClientStillQuits) {
    vltest::TempDir app;
    MainWindow window(quietConfig(app.path()));
    window.onUpdateComplete();
    EXPECT_EQ(pressFinishInEventLoop(window), 0);
}

TEST(UpdaterWindow, TitleCloseButtonEndsTheLoop) {
    vltest::TempDir app;
    MainWindow window(quietConfig(app.path()));
    window.show();
    QTimer::singleShot(0, &window, [&window] { QTest::mouseClick(window.closeButton(), Qt::LeftButton); });
    QTimer::singleShot(10000, [] { QCoreApplication::exit(99); });
    EXPECT_EQ(QCoreApplication::exec(), 0);
}

TEST(UpdaterWindow, TrayDoubleClickTogglesTheWindow) {
    vltest::TempDir app;
    MainWindow window(quietConfig(app.path()));
    window.hide();
    emit window.trayIcon()->activated(QSystemTrayIcon::DoubleClick);
    EXPECT_TRUE(window.isVisible());
    emit window.trayIcon()->activated(QSystemTrayIcon::Trigger);
    EXPECT_TRUE(window.isVisible());
    emit window.trayIcon()->activated(QSystemTrayIcon::DoubleClick);
    EXPECT_FALSE(window.isVisible());
}

}  // namespace

// Process entry of the client: brings the process up in a fixed order, runs
// the Qt event loop on this (the UI) thread and tears the UI down again.
#include <SDL.h>
#include <glog/logging.h>

#include <QApplication>
#include <QFont>

#include <memory>

#include "common/utils-win.h"
#include "platform/font_aliases.h"
#include "platform/termination_signals.h"

namespace {

const char* const kAppName = "Velaro云电脑";

// The console already speaks UTF-8 on Linux (the code pages of the Windows
// console have no counterpart); what remains of this step is making glog
// usable before the log file exists.
void setConsoleUtf8() { FLAGS_logtostderr = true; }

}  // namespace

int main(int argc, char* argv[]) {
    setConsoleUtf8();
    google::InitGoogleLogging(argv[0]);

    LOG(INFO) << "==============================vl z game start=============================";

    // The UI thread id is recorded by the message window's creation; a failure is
    // logged there and start-up goes on without UI-thread posts.
    utils::initUiMessageWindow();
    vlplatform::installTerminationHandlers();

    LOG(INFO) << "Initializing SDL system...";
    if (SDL_Init(SDL_INIT_AUDIO | SDL_INIT_VIDEO) < 0) {
        LOG(ERROR) << "Failed to initialize SDL: " << SDL_GetError();
        return -1;
    }
    LOG(INFO) << "SDL initialized successfully";

    qputenv("QT_AUTO_SCREEN_SCALE_FACTOR", "1");
    qputenv("QT_SCALE_FACTOR_ROUNDING_POLICY", "PassThrough");
    LOG(INFO) << "High DPI environment variables set";

    auto app = std::make_unique<QApplication>(argc, argv);
    QApplication::setAttribute(Qt::AA_EnableHighDpiScaling, true);
    QApplication::setAttribute(Qt::AA_UseHighDpiPixmaps, true);
    QApplication::setAttribute(Qt::AA_ShareOpenGLContexts, true);
    QApplication::setApplicationName(QString::fromUtf8(kAppName));
    QApplication::setApplicationDisplayName(QString::fromUtf8(kAppName));

    vlplatform::installFontAliases();
    auto font = std::make_unique<QFont>(QStringLiteral("Microsoft YaHei"));
    font->setPointSize(12);
    QApplication::setFont(*font);

    QApplication::setQuitOnLastWindowClosed(true);
    int exitCode = app->exec();

    LOG(INFO) << "Cleaning up SDL resources...";
    SDL_Quit();
    LOG(INFO) << "SDL cleanup completed";

    font.reset();
    app.reset();
    return exitCode;
}

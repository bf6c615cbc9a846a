// Process entry of the client: brings the process up in a fixed order, runs
// the Qt event loop on this (the UI) thread and tears the UI down again.
#include <SDL.h>
#include <glog/logging.h>

#include <QApplication>
#include <QFont>

#include <memory>

#include "common/app_config.h"
#include "common/hevc_d3d11va_caps.h"
#include "common/instance_context.h"
#include "common/log_sink.h"
#include "common/utils-win.h"
#include "common/version_check.h"
#include "crash/crash-mgr.h"
#include "main/app_startup.h"
#include "platform/alsa_messages.h"
#include "platform/font_aliases.h"
#include "platform/termination_signals.h"
#include "platform/x11_embed.h"
#include "player/ffmpeg_messages.h"
#include "signal/message_dispatcher.h"

namespace {

const char* const kAppName = "Velaro云电脑";

// Once the log file exists, the terminal that started the client gets
// warnings and errors only; with the "debug" setting on, every line.
void setTerminalThreshold() {
    FLAGS_stderrthreshold = AppConfig::instance().isDebug() ? google::GLOG_INFO : google::GLOG_WARNING;
}

// Context sharing is switched on once the application exists: set earlier,
// Qt would make a global shared OpenGL context while it starts, for GL widgets
// this client does not have. Qt notes that the attribute came after its
// start; that note is expected here and kept out of the log.
void setContextSharingAfterStart() {
    const QtMessageHandler route = qInstallMessageHandler(
        [](QtMsgType type, const QMessageLogContext& context, const QString& message) {
            if (!message.contains(QLatin1String("AA_ShareOpenGLContexts")))
                app_startup::routeQtMessagesToLog(type, context, message);
        });
    QApplication::setAttribute(Qt::AA_ShareOpenGLContexts, true);
    qInstallMessageHandler(route);
}

}  // namespace

int main(int argc, char* argv[]) {
    // Before any thread starts: a peer that resets the signalling link makes
    // a write fail, not the process end.
    vlplatform::ignoreBrokenPipes();
    Logger::pinLocalTimeZone();
    // Linux terminals already speak UTF-8; the Windows console code pages
    // have no counterpart here. Until the log file exists, its lines are held
    // for it and the terminal gets warnings and errors, as afterwards.
    Logger::holdLinesUntilLogFile(argv[0]);

    // Profile and per-user lock; their lines reach the log file once it opens.
    instance_context::initFromArgs(argc, argv);
    // The profile's cipher salts, before the crash reporter decrypts its token.
    AppConfig::instance().applyCipherKeys();
    Logger::initLogging(argv[0]);
    setTerminalThreshold();
    qInstallMessageHandler(app_startup::routeQtMessagesToLog);
    LOG(INFO) << "==============================vl z game start=============================";

    // Records the UI thread id; a failure is logged there and start-up goes on
    // without UI-thread posts.
    utils::initUiMessageWindow();
    vlplatform::installTerminationHandlers();
    // The command registry exists before any signalling object registers in it.
    vlsignal::MessageDispatcher::instance();
    // What this PC's GPU decoders can do; probed lazily on the first question
    // (the NVIDIA probe runs vl_nvdec_probe beside this program).
    video_decode_caps::installHardwareDecodeProbes();

    crash::crashAnnotations()["startup_time"] = crash::fileTimeNowText();
    crash::initCrashpad();

    // Before SDL and Qt open their X connections: the renderer swaps on SDL's
    // connection from its own thread.
    vlplatform::initX11Threads();
    // alsa-lib (linked by SDL) prints each failed audio open on the terminal.
    if (vlplatform::routeAlsaMessagesToLog()) LOG(INFO) << "ALSA library messages go to the log";
    // FFmpeg (the decoders) prints what it meets on the terminal too.
    vlplayer::routeFfmpegMessagesToLog();
    LOG(INFO) << "Initializing SDL system...";
    if (SDL_Init(SDL_INIT_AUDIO | SDL_INIT_VIDEO) < 0) {
        LOG(ERROR) << "Failed to initialize SDL: " << SDL_GetError();
        return -1;
    }
    LOG(INFO) << "SDL initialized successfully";

    AppConfig::instance().load();

    qputenv("QT_AUTO_SCREEN_SCALE_FACTOR", "1");
    qputenv("QT_SCALE_FACTOR_ROUNDING_POLICY", "PassThrough");
    LOG(INFO) << "High DPI environment variables set";

    const bool glSettingSetHere = app_startup::keepQtWidgetsOffOpenGL();

    // Qt reads the high-DPI attributes only while no application object exists.
    QApplication::setAttribute(Qt::AA_EnableHighDpiScaling, true);
    QApplication::setAttribute(Qt::AA_UseHighDpiPixmaps, true);
    auto app = std::make_unique<QApplication>(argc, argv);
    app_startup::forgetQtOpenGLSetting(glSettingSetHere);
    setContextSharingAfterStart();
    QApplication::setApplicationName(QString::fromUtf8(kAppName));
    QApplication::setApplicationDisplayName(QString::fromUtf8(kAppName));

    vlplatform::installFontAliases();
    auto font = std::make_unique<QFont>(QStringLiteral("Microsoft YaHei"));
    font->setPointSize(12);
    QApplication::setFont(*font);

    LOG(INFO) << "Starting version check...";
    if (!version_check::runVersionRedirect(argc, argv)) {
        LOG(INFO) << "Version check indicates newer version should be running, exiting current process";
        font.reset();
        app.reset();
        return 0;
    }
    LOG(INFO) << "Version check passed, continuing with current version";
    LOG(INFO) << "Instance profile uid=" << instance_context::currentUid();

    // The UI service, the main window, then the game session: the same
    // function the on-screen tests start the client with.
    app_startup::startClient();
    int exitCode = app->exec();

    app_startup::stopClient();

    font.reset();
    app.reset();
    return exitCode;
}

// Entry of the update program: sets the application up, takes the
// single-instance lock, shows the update window and runs the event loop.
#include <glog/logging.h>

#include <QApplication>
#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QFont>
#include <QGuiApplication>
#include <QIcon>
#include <QMessageBox>
#include <QStyleFactory>
#include <QTextCodec>

#include <cstdio>
#include <exception>
#include <memory>

#include "common/install_layout.h"
#include "common/log_sink.h"
#include "common/utils-win.h"
#include "main_window.h"
#include "network/HttpMgr.h"
#include "platform/font_aliases.h"
#include "platform/termination_signals.h"
#include "single_instance.h"
#include "update_utils.h"
#include "version_query.h"

namespace {

const char* const kAppName = "Velaro云电脑更新器";
const char* const kAppVersion = "1.0.0";
const char* const kOrganisation = "Velaro云电脑";
const char* const kOrganisationDomain = "velaro.example";
const char* const kAlreadyRunningText = "更新器已在运行！";

void setIdentity(QApplication& app) {
    QApplication::setApplicationName(QString::fromUtf8(kAppName));
    QApplication::setApplicationVersion(kAppVersion);
    QApplication::setOrganizationName(QString::fromUtf8(kOrganisation));
    QApplication::setOrganizationDomain(kOrganisationDomain);
    QApplication::setWindowIcon(QIcon(":/images/logo_64.png"));
    QApplication::setStyle(QStyleFactory::create("Fusion"));
    vlplatform::installFontAliases();
    app.setFont(QFont("Microsoft YaHei", 14));
    QTextCodec::setCodecForLocale(QTextCodec::codecForName("UTF-8"));
}

// Nobody can answer a modal box on the offscreen platform (tests, headless
// runs): it would keep the process alive for ever. The text is logged anyway.
bool canShowDialogs() { return QGuiApplication::platformName() != "offscreen"; }

// The program's own request pool: one thread for its one request.
HttpMgrConfig requestPoolConfig() {
    HttpMgrConfig config;
    config.requestPools = 1;
    config.downloadPools = 1;
    config.threadsPerPool = 1;
    return config;
}

UpdaterConfig programConfig(HttpMgr& http) {
    UpdaterConfig config;
    // The root, not this program's folder, so that an updater started from a
    // version folder unpacks beside that folder, where the client's next
    // start looks, and restarts the root's client.
    config.appDir = install_layout::installRoot();
    config.dataDir = getDataDir();
    config.rootConfigPath = getRootConfigPath();
    config.buildNumber = updater_identity::kBuildNumber;
    const std::string rootConfig = config.rootConfigPath;
    config.query = [&http, rootConfig](HttpCallback callback) {
        sendVersionQuery(http, readVersionQuerySettings(rootConfig), updater_identity::kBuildNumber,
                         std::move(callback));
    };
    config.exitProgram = [](int code) {
        google::FlushLogFiles(google::GLOG_INFO);
        // The event loop ends and main returns the code, so the window, the
        // flow's worker and the request pool are torn down in order.
        QCoreApplication::exit(code);
    };
    return config;
}

}  // namespace

int main(int argc, char** argv) {
    // Before any thread starts: a write into a connection or pipe whose far
    // end has gone fails instead of ending the updater half-way through.
    vlplatform::ignoreBrokenPipes();
    QApplication::setAttribute(Qt::AA_EnableHighDpiScaling, true);
    QApplication::setAttribute(Qt::AA_UseHighDpiPixmaps, true);
    auto app = std::make_unique<QApplication>(argc, argv);
    utils::initUiMessageWindow();
    setIdentity(*app);

    Logger::initUpdaterLogging(argv[0]);
    LOG(INFO) << "Velaro云电脑更新器启动";

    auto parser = std::make_unique<QCommandLineParser>();
    parser->setApplicationDescription(QString::fromUtf8(kAppName));
    parser->addHelpOption();
    parser->addVersionOption();
    const QCommandLineOption silent({"s", "silent"}, QString::fromUtf8("静默模式"));
    const QCommandLineOption force({"f", "force"}, QString::fromUtf8("强制更新"));
    const QCommandLineOption url({"u", "url"}, QString::fromUtf8("更新服务器URL"), "url");
    parser->addOption(silent);
    parser->addOption(force);
    parser->addOption(url);
    parser->process(*app);

    // Always one updater at a time: two would download into and unpack over
    // the same files.
    SingleInstance instance(updaterLockPath());
    if (!instance.tryLock()) {
        LOG(WARNING) << kAlreadyRunningText;
        std::fprintf(stderr, "%s\n", kAlreadyRunningText);
        if (canShowDialogs()) {
            QMessageBox::warning(nullptr, QString::fromUtf8("警告"), QString::fromUtf8(kAlreadyRunningText),
                                 QMessageBox::Ok);
        }
        return 1;
    }

    try {
        int exitCode = 0;
        {
            HttpMgr http(requestPoolConfig());
            MainWindow window(programConfig(http));
            if (parser->isSet(silent)) {
                window.hide();
                LOG(INFO) << "silent mode: window hidden, tray icon shown";
            } else {
                window.show();
            }
            if (parser->isSet(force)) LOG(INFO) << "强制更新模式";
            if (parser->isSet(url)) LOG(INFO) << "设置更新服务器URL: " << parser->value(url).toStdString();
            exitCode = app->exec();
            LOG(INFO) << "Velaro云电脑更新器退出，返回码: " << exitCode;
        }
        // glog is flushed, not shut down: the file sink stays registered
        // until the process ends, since static destructors may still log.
        google::FlushLogFiles(google::GLOG_INFO);
        parser.reset();
        app.reset();
        return exitCode;
    } catch (const std::exception& e) {
        LOG(ERROR) << "程序异常: " << e.what();
        if (canShowDialogs()) {
            QMessageBox::critical(nullptr, QString::fromUtf8("错误"),
                                  QString::fromUtf8("程序发生异常: %1").arg(QString::fromUtf8(e.what())),
                                  QMessageBox::Ok);
        }
    } catch (...) {
        LOG(ERROR) << "程序发生未知异常";
        if (canShowDialogs()) {
            QMessageBox::critical(nullptr, QString::fromUtf8("错误"), QString::fromUtf8("程序发生未知异常"),
                                  QMessageBox::Ok);
        }
    }
    return 1;
}

#include "main/app_startup.h"

#include <glog/logging.h>

#include <QApplication>
#include <QOpenGLContext>
#include <QTimer>

#include "common/instance_context.h"
#include "form/gamedisplaywidget.h"
#include "form/mainwidget.h"
#include "form/settings_audio.h"
#include "form/toastwidget.h"
#include "main/session_wiring.h"
#include "network/HttpMgr.h"
#include "service/ui-service.h"

namespace app_startup {

bool keepQtWidgetsOffOpenGL() {
    if (qEnvironmentVariableIsSet("QT_XCB_GL_INTEGRATION")) return false;
    qputenv("QT_XCB_GL_INTEGRATION", "none");
    return true;
}

void forgetQtOpenGLSetting(bool setHere) {
    if (!setHere) return;
    (void)QOpenGLContext::supportsThreadedOpenGL();
    qunsetenv("QT_XCB_GL_INTEGRATION");
    LOG(INFO) << "QT_XCB_GL_INTEGRATION read by Qt and left out of the environment";
}

namespace {

// The UI service is a static of its own: holders get it through a shared
// pointer that must never delete it.
std::shared_ptr<IUIService> programUiService() {
    return std::shared_ptr<IUIService>(UIService::instance(), [](IUIService*) {});
}

}  // namespace

void routeQtMessagesToLog(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    const QByteArray text = message.toUtf8();
    const char* file = context.file ? context.file : "qt";
    const int line = context.line;
    switch (type) {
    case QtDebugMsg:
    case QtInfoMsg:
        google::LogMessage(file, line, google::GLOG_INFO).stream() << text.constData();
        break;
    case QtWarningMsg:
        google::LogMessage(file, line, google::GLOG_WARNING).stream() << text.constData();
        break;
    case QtCriticalMsg:
    case QtFatalMsg:  // Qt aborts after this returns
        google::LogMessage(file, line, google::GLOG_ERROR).stream() << text.constData();
        break;
    }
}

MainWidget* showMainWindow(std::shared_ptr<IUIService> ui) {
    // Before any window: pages take what they need from the UI service while
    // they are built (the detail page wires the queue dialog's cancel).
    LOG(INFO) << "Installing the UI service...";
    setUIService(ui ? std::move(ui) : programUiService());
    // The UI service closes a window still open at shutdown as the user would.
    UIService::setPlayWindowCloser([](GameDisplayWidget* window) { window->Close(); });
    // The settings dialog lists and switches the devices of the renderer the
    // game plays on, not a second renderer of its own.
    settings_audio::useMediaSessionRenderer();

    // The main window: the title bar, the catalogue, the tray and the first
    // requests of the session.
    MainWidget* window = MainWidget::instance();
    window->show();
    return window;
}

MainWidget* startClient(std::shared_ptr<IGamePlayerWndFactory> factory) {
    // The first requests of the session wait for the event loop: their
    // workers, and libcurl that the first transfer loads, would otherwise
    // take the CPU and the loader's lock from the window's first showing.
    HttpMgr::instance().holdWorkers();
    const std::shared_ptr<IUIService> ui = programUiService();
    MainWidget* window = showMainWindow(ui);

    // The media session, the game session manager with the UI service and the
    // play window factory, then the signalling singletons.
    session_wiring::startGameSession(ui, factory ? std::move(factory) : std::make_shared<GamePlayWndFactory>());

    QApplication::setQuitOnLastWindowClosed(true);
    QTimer::singleShot(0, [] { HttpMgr::instance().releaseWorkers(); });
    return window;
}

void closeMainWindow() {
    if (MainWidget* window = MainWidget::existing()) {
        window->shutdownApplication();
        delete window;
        MainWidget::clearInstance();
    }
}

void stopClient(const std::function<void()>& beforeSessionEnds) {
    LOG(INFO) << "Shutting down Qt UI before application exit...";
    UIService::instance()->shutdown();
    if (ToastWidget*& toast = UIService::toastWindow()) {
        toast->hide();
        delete toast;
        toast = nullptr;
    }
    if (beforeSessionEnds) beforeSessionEnds();
    session_wiring::teardownGameSession([] {
        instance_context::releaseInstanceLock();
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
        closeMainWindow();
        // The login window last: no answer of the request object may reach it
        // once it is going away.
        UIService::closeLoginWindow();
    });
}

}  // namespace app_startup

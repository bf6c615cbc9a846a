// The client's windows and session as the program brings them up once the Qt
// application runs and the version check has let it go on, and takes them
// down after the event loop. main and the on-screen and end-to-end tests call
// the same functions, so a test builds the windows in the program's order.
//
// The order matters: pages read the UI service while they are built (the
// detail page takes the queue dialog's cancel from it), so the service and
// the hooks the windows use are installed before the first window exists.
//
// Threads: everything here runs on the UI thread.
#pragma once

#include <QtGlobal>

#include <functional>
#include <memory>

class IGamePlayerWndFactory;
class QMessageLogContext;
class QString;
class IUIService;
class MainWidget;

namespace app_startup {

// main's Qt message handler: Qt's own messages and the client's qDebug lines
// (answers, layout notes) go into the log file like every other line, and
// reach the terminal by its threshold, instead of all of them landing on
// stderr. Debug and info as INFO, warnings as WARNING, critical and fatal as
// ERROR.
void routeQtMessagesToLog(QtMsgType type, const QMessageLogContext& context, const QString& message);

// Qt's widgets here draw in software; only the play window draws with
// OpenGL, through SDL, on a window and a context of its own. Left to itself,
// Qt's X11 platform would give every top-level window an OpenGL-capable
// visual and load the GL driver (with software rendering, Mesa's and LLVM's
// several hundred thousand relocations: two fifths of the start-up) on the UI
// thread while the first window is shown, for nothing. Called before the
// QApplication exists (main and the end-to-end tests' main alike). A value set
// by the user stays. Returns true when it set the value itself.
bool keepQtWidgetsOffOpenGL();

// Every program the client starts (the updater, a newer client, a browser)
// would inherit the client's own setting and draw without OpenGL too, so it
// leaves the environment once Qt has read it. Qt's X11 platform reads it the
// first time anything asks about OpenGL (the first window's creation, or the
// question here), not when the application is made: asked first, the main
// window still comes up without the GL driver. Called right after the
// QApplication is made, with keepQtWidgetsOffOpenGL's answer.
void forgetQtOpenGLSetting(bool setHere);

// Installs `ui` as the process-wide UI service (an empty pointer: the
// program's own UIService, never deleted through the pointer), together with
// the UI service's play-window closer and the settings dialog's renderer
// source, then builds and shows the main window. Returns the main window.
// `ui` must not own a service that is a static of its own.
MainWidget* showMainWindow(std::shared_ptr<IUIService> ui = {});

// The whole start of main after the version check: showMainWindow with the
// program's UI service, the game session on it (session_wiring) with
// `factory` (empty: the real play window's factory), quit on the last
// window's close, and the HTTP workers held until the event loop runs.
MainWidget* startClient(std::shared_ptr<IGamePlayerWndFactory> factory = {});

// main's teardown after the event loop: the UI service's windows and the
// toast, then the session (session_wiring::teardownGameSession), within which
// the per-user lock is let go, queued work runs, the main window and then the
// login window are deleted. `beforeSessionEnds` runs right after the UI
// service is shut down (tests keep drivers loaded there).
void stopClient(const std::function<void()>& beforeSessionEnds = {});

// Deletes the main window as the teardown does (its subscriptions and tray
// first); nothing when there is none.
void closeMainWindow();

}  // namespace app_startup

// The interface through which code that owns no widgets (the request object,
// the sign-in handling, the game session manager, the update check) drives
// the user interface: toasts, the queue dialog, confirm and message dialogs,
// the login window, the shop page, the connecting overlay and the floating
// ball of a game held elsewhere.
//
// The one implementation is the main window's UI service; `main` installs it
// with setUIService once the Qt application exists. Until then uiService()
// returns an empty pointer and callers skip the call (with a log line).
//
// Threads: showToast may be called from any thread (the implementation
// re-posts itself to the UI thread); every other operation creates, shows or
// reads widgets and is called on the UI thread. The installed pointer itself
// is guarded by a mutex, so any thread may read it.
#pragma once

#include <memory>
#include <string>

class GameQueueWidget;
class GameDisplayWidget;

class IUIService {
public:
    virtual ~IUIService() = default;

    // Shows the UTF-8 text in the single toast window for `durationMs`.
    virtual void showToast(const std::string& text, int durationMs) = 0;

    virtual void showQueueDlg(int gameId, int queueIndex, const std::string& gameName) = 0;
    virtual void updateQueueIndex(int gameId, int queueIndex) = 0;
    virtual void hideQueueDlg() = 0;
    virtual bool isQueueDlgVisible() = 0;

    // Modal; true when the user confirmed.
    virtual bool showConfirmDlg(const std::string& title, const std::string& text, const std::string& okText,
                                const std::string& cancelText) = 0;
    virtual void showMessageDlg(const std::string& title, const std::string& text,
                                const std::string& buttonText) = 0;
    virtual void showRealNameAuthDlg() = 0;
    // Creates the login window on first use, clears its inputs and shows or
    // raises it.
    virtual void showLoginDlg() = 0;
    virtual void showRechargeDlg() = 0;

    virtual GameQueueWidget* getQueueWidget() = 0;
    virtual void openShopPage() = 0;

    // The play window that is open, null when none.
    virtual GameDisplayWidget* getGameWindow() = 0;
    virtual void setGameWindow(GameDisplayWidget* window) = 0;

    virtual void showOccupiedFloatBall(const std::string& gameName, const std::string& iconUrl) = 0;
    virtual void hideOccupiedFloatBall() = 0;

    virtual void showConnectingDlg() = 0;
    virtual void showConnectedRetryTip() = 0;
    virtual bool isConnectingDlgVisible() = 0;

    // Modal close question of a held game, buttons "退出并关闭" and "保持挂机":
    // 1 exit and close, 2 keep holding, 0 any other way out. A service without
    // windows answers 0 (the user cancelled), so nothing closes on its own.
    virtual int showHoldGameExitDlg(const std::string& title, const std::string& text);
    // Modal confirm with a remember-choice box shown unchecked: 0 cancel, 1 OK,
    // 2 OK with the box ticked, 3 cancel with the box ticked. Without windows: 0.
    virtual int showRememberConfirmDlg(const std::string& title, const std::string& text, const std::string& okText,
                                       const std::string& cancelText, const std::string& rememberText);
    // Ends the remember dialog that is open as a cancel (its call returns 0,
    // or 3 with the box ticked); nothing when none is. The play window's
    // control tips go with the window that asked them.
    virtual void closeRememberConfirmDlg();
};

// Installs the process-wide UI service (an empty pointer uninstalls it). The
// service object is a static of its own; `main` passes it in a shared pointer
// whose deleter does nothing.
void setUIService(std::shared_ptr<IUIService> service);
// The installed UI service; empty before `main` installs it.
std::shared_ptr<IUIService> uiService();

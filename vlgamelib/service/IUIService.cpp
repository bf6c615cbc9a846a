/*
 * Keeps the process-wide UI service pointer behind a mutex and supplies the interface's default
 * dialog answers for an implementation without windows: 0, logged as cancelled, and a close that
 * does nothing.
 */
#include "service/IUIService.h"

#include <glog/logging.h>

#include <mutex>
#include <utility>

namespace {

std::mutex g_uiServiceMutex;
std::shared_ptr<IUIService> g_uiService;  // guarded by g_uiServiceMutex

}  // namespace

void setUIService(std::shared_ptr<IUIService> service) {
    std::lock_guard<std::mutex> lock(g_uiServiceMutex);
    g_uiService = std::move(service);
}

std::shared_ptr<IUIService> uiService() {
    std::lock_guard<std::mutex> lock(g_uiServiceMutex);
    // Copied while the lock is held, so the caller keeps its own reference even if another thread
    // replaces the slot right afterwards.
    return g_uiService;
}

int IUIService::showHoldGameExitDlg(const std::string& title, const std::string&) {
    LOG(WARNING) << "IUIService::showHoldGameExitDlg without windows, answered as cancelled: " << title;
    return 0;
}

int IUIService::showRememberConfirmDlg(const std::string& title, const std::string&, const std::string&,
                                       const std::string&, const std::string&) {
    LOG(WARNING) << "IUIService::showRememberConfirmDlg without windows, answered as cancelled: " << title;
    return 0;
}

void IUIService::closeRememberConfirmDlg() {}

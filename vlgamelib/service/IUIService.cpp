#include "service/IUIService.h"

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
    return g_uiService;
}

#include "common/utils-win.h"

#include <glog/logging.h>

#include "platform/main_thread_dispatcher.h"

namespace utils {

using vlplatform::MainThreadDispatcher;

bool initUiMessageWindow() {
    int error = MainThreadDispatcher::instance().create();
    if (error != 0) {
        LOG(ERROR) << "Failed to create UI message window: " << error;
        return false;
    }
    return true;
}

uint32_t getUiThreadId() { return MainThreadDispatcher::instance().ownerThreadId(); }

uint32_t getCurrentThreadId() { return vlplatform::currentThreadId(); }

bool isOnUiThread() {
    uint32_t ui = getUiThreadId();
    return ui != 0 && ui == getCurrentThreadId();
}

void runOnUiThread(std::function<void()> task) {
    std::function<void()> local = std::move(task);  // the caller's object is empty from here on
    if (!MainThreadDispatcher::instance().post(std::move(local))) {
        LOG(ERROR) << "UI thread not initialized";
        // `local` still holds the closure; it is released unrun when this returns.
    }
}

void runOnUiThreadNowOrPost(std::function<void()> task) {
    if (isOnUiThread())
        task();
    else
        runOnUiThread(std::move(task));
}

}  // namespace utils

// Hand-over of work to the UI thread.
//
// Every thread posts closures with runOnUiThread; they run on the UI thread,
// one at a time, in posting order per posting thread. The UI thread is the one
// that called initUiMessageWindow (in the client: main, before the Qt
// application exists). Thread-safe; see platform/main_thread_dispatcher.h.
#pragma once

#include <cstdint>
#include <functional>

namespace utils {

// Records the UI thread id and creates the UI-thread message window. On
// failure logs "Failed to create UI message window: " + error code and returns
// false; every later post then fails.
bool initUiMessageWindow();

// Id of the UI thread (0 before initUiMessageWindow).
uint32_t getUiThreadId();
// Id of the calling thread.
uint32_t getCurrentThreadId();
bool isOnUiThread();

// Posts `task` to the UI thread and returns at once, also when called on the UI
// thread (the task then runs after the current handler). Without the message
// window logs "UI thread not initialized" and releases the task unrun. A task
// that throws is caught and logged on the UI thread; later tasks still run.
void runOnUiThread(std::function<void()> task);

// Runs `task` at once when called on the UI thread, else posts it there. For
// completions that may arrive on the UI thread or on a worker.
void runOnUiThreadNowOrPost(std::function<void()> task);

}  // namespace utils

// Device identity (createGuid, trim, isValidUuid, normalizeMacAddress,
// isExcludedAdapter, getPrimaryMacAddress, computeDeviceId, lookupDeviceMaker).
#include "common/device_identity.h"

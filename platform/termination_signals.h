// Orderly shutdown on SIGTERM and SIGINT.
//
// A Windows client ends through its windows; on Linux a session manager or a
// terminal ends it with a signal. The handler asks the UI thread's event loop
// to exit with code 0, so main runs its normal teardown.
#pragma once

namespace vlplatform {

// Installs the handlers. Call after the main-thread dispatcher exists.
void installTerminationHandlers();

}  // namespace vlplatform

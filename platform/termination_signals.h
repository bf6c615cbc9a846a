// The signals a program of ours meets on Linux and Windows does not send.
//
// Orderly shutdown on SIGTERM and SIGINT: a Windows client ends through its
// windows; on Linux a session manager or a terminal ends it with a signal.
// The handler asks the UI thread's event loop to exit with code 0, so main
// runs its normal teardown.
//
// SIGPIPE: a write into a socket or pipe whose far end has gone raises it,
// and its default action ends the process. Windows has no such signal; there
// the write fails. libuv writes streams without MSG_NOSIGNAL, so a proxy that
// resets the signalling link while frames wait would end the client mid-game.
#pragma once

namespace vlplatform {

// Sets SIGPIPE to be ignored for the whole process, so such a write fails
// with EPIPE and takes the caller's error path. For a program's entry, before
// any thread starts; libraries never change a host's disposition.
void ignoreBrokenPipes();

// Installs the handlers. Call after the main-thread dispatcher exists.
void installTerminationHandlers();

}  // namespace vlplatform

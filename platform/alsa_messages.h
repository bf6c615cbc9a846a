// alsa-lib's own error lines. SDL links alsa-lib for its ALSA audio backend,
// and alsa-lib prints every failed step of a device open to standard error:
// a dozen lines for each attempt on a machine whose ALSA set-up names no
// card, and the audio renderer tries again on its own. A windowed program's
// standard error is the terminal that started it, which shows the client's
// warnings and errors only unless "debug" is on; SDL reports the failed
// open itself and the renderer logs it.
//
// Threads: call once, on the UI thread, before SDL's audio starts; alsa-lib
// then calls the handler on whichever thread it reports from.
#pragma once

namespace vlplatform {

// Sends alsa-lib's error lines into the log as INFO lines. False when this
// process has no alsa-lib loaded or it lacks snd_lib_error_set_handler.
bool routeAlsaMessagesToLog();

}  // namespace vlplatform

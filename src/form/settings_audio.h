// Where the settings dialog finds the audio renderer of the media session:
// the renderer whose device list it shows and whose device it switches.
//
// The client installs the process-wide media session's renderer here at
// start-up (useMediaSessionRenderer), so the dialog and the game share one
// device. Without a source (tests of the dialog alone), the dialog uses a
// renderer of its own, created on first use and shared by every later dialog.
//
// Threads: UI thread only.
#pragma once

#include <functional>
#include <string>

namespace vlplayer {
class SdlAudioRender;
}

namespace settings_audio {

using RendererSource = std::function<vlplayer::SdlAudioRender*()>;

// Null restores the dialog's own shared renderer.
void setRendererSource(RendererSource source);
// Installs the process-wide media session's renderer (created on first use)
// as the source, so a device picked in the dialog is the one the game plays
// on; main calls this once SDL's audio subsystem runs.
void useMediaSessionRenderer();
// The renderer in use; null when none can be made (no SDL audio).
vlplayer::SdlAudioRender* renderer();
// The output device the renderer uses now; empty without a renderer.
std::string currentDeviceName();
// Closes and drops the dialog's own renderer (shutdown, tests).
void releaseOwnRenderer();

}  // namespace settings_audio

// Where the settings dialog finds the audio renderer of the media session:
// the renderer whose device list it shows and whose device it switches.
//
// The play window's media session owns the renderer while a game runs and
// installs it here (setRendererSource). Without a source, the dialog uses a
// renderer of its own, created on first use and shared by every later
// dialog, so the device list and the switch work before any game started.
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
// The renderer in use; null when none can be made (no SDL audio).
vlplayer::SdlAudioRender* renderer();
// The output device the renderer uses now; empty without a renderer.
std::string currentDeviceName();
// Closes and drops the dialog's own renderer (shutdown, tests).
void releaseOwnRenderer();

}  // namespace settings_audio

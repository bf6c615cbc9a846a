// FFmpeg's own lines. libavcodec and libavutil print what they meet on
// standard error: "[h264 @ 0x...] no frame!" for the packet of parameter sets
// that starts every stream, "VDPAU device creation ... failed" for each
// hardware rung a machine lacks. The terminal that started the client shows
// its warnings and errors only, and the client reports a failed decode or
// device itself; FFmpeg's wording belongs in the log file with the rest.
//
// Threads: call once, on the UI thread, before any decoder exists; FFmpeg
// then calls the handler on whichever thread it reports from.
#pragma once

namespace vlplayer {

// Sends FFmpeg's lines (up to its current level) into the log as INFO lines.
void routeFfmpegMessagesToLog();

}  // namespace vlplayer

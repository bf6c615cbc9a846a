#include "player/ffmpeg_messages.h"

#include <glog/logging.h>

#include <cstdarg>
#include <cstring>
#include <string>

extern "C" {
#include <libavutil/log.h>
}

namespace vlplayer {

namespace {

void logFfmpegMessage(void* context, int level, const char* format, va_list args) {
    if (level > av_log_get_level()) return;
    // FFmpeg may hand a line over in pieces; the prefix ("[h264 @ 0x...] ")
    // goes before the first piece of each line, as its own printer does.
    thread_local int printPrefix = 1;
    char text[1024];
    if (av_log_format_line2(context, level, format, args, text, sizeof text, &printPrefix) < 0) return;
    size_t length = std::strlen(text);
    while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r')) --length;
    if (length == 0) return;
    LOG(INFO) << "FFmpeg: " << std::string(text, length);
}

}  // namespace

void routeFfmpegMessagesToLog() { av_log_set_callback(&logFfmpegMessage); }

}  // namespace vlplayer

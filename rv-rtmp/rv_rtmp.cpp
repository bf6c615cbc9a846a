// The C functions over the process-wide publisher.
#include "rv-rtmp/rv_rtmp.h"

#include <librtmp/log.h>

#include <atomic>

#include "rv-rtmp/rtmp_publisher.h"

namespace {

rvrtmp::RtmpPublisher& publisher() {
    static rvrtmp::RtmpPublisher instance;
    return instance;
}

std::atomic<int> g_connectTimeoutMs{0};
std::atomic<int> g_ioTimeoutMs{0};

}  // namespace

extern "C" {

int rtmp_open_for_write(const char* url, int width, int height) {
    // Warnings and errors reach the log hook. librtmp's info and debug lines
    // carry the play path (the stream key) while it connects: never those.
    RTMP_LogSetLevel(RTMP_LOGWARNING);
    rvrtmp::PublisherTimeouts timeouts;
    if (g_connectTimeoutMs.load() > 0) timeouts.connect = std::chrono::milliseconds(g_connectTimeoutMs.load());
    if (g_ioTimeoutMs.load() > 0) timeouts.io = std::chrono::milliseconds(g_ioTimeoutMs.load());
    return publisher().open(url, width, height, timeouts);
}

int rtmp_is_connected(void) {
    return publisher().isConnected() ? 1 : 0;
}

int rtmp_sender_write_video_frame(const uint8_t* data, int length, uint64_t timestampMs, int compositionMs,
                                  int reserved) {
    (void)reserved;
    return publisher().writeVideo(data, length, timestampMs, compositionMs);
}

int rtmp_sender_write_audio_frame(const uint8_t* data, int length, uint64_t timestampMs, int reserved) {
    (void)reserved;
    return publisher().writeAudio(data, length, timestampMs);
}

void rtmp_close(void) {
    publisher().close();
}

void rtmp_set_timeouts(int connectTimeoutMs, int ioTimeoutMs) {
    g_connectTimeoutMs.store(connectTimeoutMs > 0 ? connectTimeoutMs : 0);
    g_ioTimeoutMs.store(ioTimeoutMs > 0 ? ioTimeoutMs : 0);
}

}  // extern "C"

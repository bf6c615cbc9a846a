// One publishing RTMP connection over librtmp: connect with time limits,
// publish, send FLV video and audio messages, close.
//
// Threads: open, the writes and close may come from any thread; m_lock
// serialises them (one send at a time on the socket, and close never pulls
// the connection from under a send). isConnected reads an atomic and may be
// called at any time. Every call that may write to the socket blocks SIGPIPE
// on its own thread for the duration: librtmp sends without MSG_NOSIGNAL, and
// a server that went away must not end the host process.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct RTMP;

namespace rvrtmp {

struct PublisherTimeouts {
    std::chrono::milliseconds connect{5000};
    std::chrono::milliseconds io{5000};
};

class RtmpPublisher {
public:
    RtmpPublisher();
    ~RtmpPublisher();
    RtmpPublisher(const RtmpPublisher&) = delete;
    RtmpPublisher& operator=(const RtmpPublisher&) = delete;

    // RV_RTMP_* results (rv_rtmp.h).
    int open(const char* url, int width, int height, const PublisherTimeouts& timeouts);
    bool isConnected() const { return m_connected.load(); }
    int writeVideo(const uint8_t* data, int length, uint64_t timestampMs, int compositionMs);
    int writeAudio(const uint8_t* data, int length, uint64_t timestampMs);
    void close();

private:
    struct RtmpDeleter {
        void operator()(RTMP* r) const;
    };

    int connectSocket(const PublisherTimeouts& timeouts);
    bool sendMetadata(int width, int height);
    // Sends m_packet's body (m_body, `size` bytes) as one message.
    int sendBody(uint8_t type, int channel, size_t size, uint64_t timestampMs);
    bool peerGone();
    void closeLocked();
    uint8_t* bodyBuffer(size_t size);

    std::mutex m_lock;
    std::atomic<bool> m_connected{false};
    // Everything below: m_lock.
    std::unique_ptr<RTMP, RtmpDeleter> m_rtmp;
    // librtmp keeps pointers into the URL it was set up with, so the copy
    // lives as long as the connection.
    std::vector<char> m_url;
    std::vector<uint8_t> m_buffer;  // librtmp's header room, then the body
    std::string m_sps;
    std::string m_pps;
    bool m_avcHeaderSent = false;
    bool m_aacConfigured = false;
    bool m_videoDropLogged = false;
    bool m_audioDropLogged = false;
};

}  // namespace rvrtmp

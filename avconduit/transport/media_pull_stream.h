// The transfer manager's stream object: the send path of ITransApi plus the
// start and stop of the transport engine, and the thread "transferApi" that
// sends the library's small control packets (send-time echoes, quality bytes,
// decode statistics) from a queue, so that receive callbacks never send on
// the link themselves.
//
// Threads and locks:
// - producers (the link's receive threads, the estimator's caller) append
//   under m_queueMutex, which guards m_queue only;
// - "transferApi" swaps the whole queue out and sends the batch under
//   m_sendMutex; it is the only consumer;
// - start and stop come from the transfer manager's caller; m_stopping is
//   atomic; the thread exists only while started.
// No code holds both m_queueMutex and m_sendMutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "avconduit/common/media_event.h"
#include "avconduit/transport/trans_api.h"
#include "keelbase/thread.h"

namespace RVMediaLibrary {

class MediaPullStream : public ITransApi {
public:
    explicit MediaPullStream(IMTransEngine* engine);
    ~MediaPullStream() override;

    // Runs the send path on a copy of the record.
    int pushEncodedVideoData(MIEPushEncodedVideoData frame) override;
    void sendEcho(uint32_t timeMs, uint32_t frameId) override;
    bool isStarted() override;
    // False when already started. Starts the engine in the mode the
    // configuration's clientMode names (1 client, else listening; its result
    // is not looked at: a link that is already up stays) and "transferApi".
    bool start(const MIETransferConfig& config) override;
    // False when not started. Stops the engine and the thread, frees the queue.
    bool stop() override;
    void queueRawPacket(const void* data, uint32_t length) override;
    void queueTypedPacket(uint32_t kind, const void* data, uint32_t length) override;

    // Items waiting for "transferApi" (for tests).
    size_t queuedCount();

private:
    struct GuardedDeleter {
        void operator()(unsigned char* p) const;
    };
    struct QueueItem {
        uint32_t length;
        std::unique_ptr<unsigned char, GuardedDeleter> bytes;
    };

    // Appends [prefix (0 or 4 bytes)][data] as one item and wakes the thread.
    void enqueue(const uint32_t* kind, const void* data, uint32_t length);
    void sendLoop();
    void finishStop();

    std::mutex m_sendMutex;
    std::mutex m_queueMutex;
    std::vector<QueueItem> m_queue;
    MediaEvent m_wake{false, false};
    RV::Thread m_thread;
    std::atomic<bool> m_stopping{false};
    MIETransferConfig m_config;
};

}  // namespace RVMediaLibrary

// The send statistics of one stream: the pushes count packets and bits, the
// configuration and audio header frames set the formats, and the transport
// engine asks for a report every few seconds, which goes to the report slot
// "TranStatistic" and the log ("onUdpStatistics ...").
//
// Threads: the counters and formats are atomics written by the pushing
// threads and read by the reporting thread; m_mutex guards the channel id,
// and the Bundle; a file-level lock guards the slot registration.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "keelbase/bundle.h"

namespace RVMediaLibrary {

class TransStatistic {
public:
    // A report less than this long after the previous one does nothing.
    static constexpr uint32_t kMinReportIntervalMs = 2000;

    TransStatistic() = default;
    // Unregisters "TranStatistic" from the report centre when it is
    // registered (the slot is shared by every stream of the process).
    ~TransStatistic();
    TransStatistic(const TransStatistic&) = delete;
    TransStatistic& operator=(const TransStatistic&) = delete;

    void addVideoPacket(uint32_t kilobits);
    void addAudioPacket(uint32_t bits);
    void setVideoFormat(uint32_t width, uint32_t height, uint32_t codecType);
    void setAudioFormat(uint32_t sampleRate, uint32_t channels, uint32_t codecType);
    void setAudioSampleRate(uint32_t sampleRate);
    void setAudioChannels(uint32_t channels);
    void setAudioCodec(uint32_t codecType);
    void setChannelId(const std::string& channelId);

    // Reports when kMinReportIntervalMs have passed since the last report
    // (the first interval starts at time 0). True when it reported.
    bool report(int bandsKbps, uint8_t quality);

    // Read-outs for the stream's owner and tests.
    uint32_t videoPackets() const { return m_videoPackets.load(); }
    uint32_t audioPackets() const { return m_audioPackets.load(); }
    uint32_t videoKilobits() const { return m_videoKilobits.load(); }
    uint32_t audioBits() const { return m_audioBits.load(); }
    uint32_t sampleRate() const { return m_sampleRate.load(); }
    uint32_t channels() const { return m_channels.load(); }
    uint32_t audioCodec() const { return m_audioCodec.load(); }
    uint32_t videoWidth() const { return m_videoWidth.load(); }
    uint32_t videoHeight() const { return m_videoHeight.load(); }
    uint32_t videoCodec() const { return m_videoCodec.load(); }
    std::string channelId() const;
    // The Bundle of the latest report.
    RV::Bundle lastReport() const;

private:
    std::atomic<uint32_t> m_lastReportMs{0};
    std::atomic<uint32_t> m_videoPackets{0};
    std::atomic<uint32_t> m_audioPackets{0};
    std::atomic<uint32_t> m_videoWidth{0};
    std::atomic<uint32_t> m_videoHeight{0};
    std::atomic<uint32_t> m_videoCodec{0};
    std::atomic<uint32_t> m_sampleRate{0};
    std::atomic<uint32_t> m_channels{0};
    std::atomic<uint32_t> m_audioCodec{0};
    std::atomic<uint32_t> m_audioBits{0};
    std::atomic<uint32_t> m_videoKilobits{0};

    mutable std::mutex m_mutex;
    std::string m_channelId;
    RV::Bundle m_bundle;
};

}  // namespace RVMediaLibrary

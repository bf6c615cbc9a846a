// Bandwidth and link-quality estimation for the media link.
//
// From the transport's bandwidth reports (usable send rate, bytes per second)
// the estimator splits the band between video and audio (calculateBan: the
// AvailableBands record of upload event 2 and the encoder bitrates); from its
// network reports {rtt, loss %, congestion} it grades the link 1 (best) to 4,
// 5 without a round-trip time (calculateNet: the NetworkQuality record of
// upload event 7), and tells the remote side its grade and the local decode
// statistics through the owner's sendRaw. The remote side's grade and its
// bandwidth cap arrive as data sub-types 4 and 6.
//
// Threads: both calculations run on the reliable-UDP library's callback
// threads; the setters on those threads too; cacheDecodeStatistic also on the
// soft decoder's thread. m_lock guards the owner pointer and the decode
// statistics; m_bufferLock guards the three encode buffers and the pacing
// times, so two report threads never share a half-written record. Levels,
// flag and cap are atomics. Lock order: m_bufferLock before m_lock; the owner
// (getUploadConfig, sendRaw, reportStatistics) is called under m_lock and
// must not call back into the estimator.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "avconduit/records/receive_records.h"

namespace RVMediaLibrary {

struct MIEUploadConfig;

// The estimator's way to its owner (the transport engine, or an extra
// channel's holder). Operations in slot order.
class UDPCalculateCallback {
public:
    // slot 0: the owner's upload configuration, or null. The record is read
    // during the call's lock only.
    virtual MIEUploadConfig* getUploadConfig() = 0;
    // slot 1: queues a copy of the bytes as one control packet to the remote side.
    virtual void sendRaw(const char* data, int length) = 0;
    // slot 2: the statistics report (available band in kb/s, local grade).
    virtual void reportStatistics(int bandsKbps, uint8_t localLevel) = 0;

protected:
    // Not deleted through this interface: the owner outlives the estimator.
    ~UDPCalculateCallback() = default;
};

class BandwidthEstimator {
public:
    static constexpr uint32_t kBandLogIntervalMs = 5000;
    static constexpr uint32_t kQualityIntervalMs = 2000;
    // Packet kinds of the control packets sent through sendRaw.
    static constexpr uint32_t kQualityPacketKind = 4;
    static constexpr uint32_t kStatisticPacketKind = 5;
    // Bytes of a network report: rtt, loss %, congestion, each an i32.
    static constexpr size_t kNetworkReportBytes = 12;

    explicit BandwidthEstimator(UDPCalculateCallback* callback);
    ~BandwidthEstimator();
    BandwidthEstimator(const BandwidthEstimator&) = delete;
    BandwidthEstimator& operator=(const BandwidthEstimator&) = delete;

    // Splits the band; `encoded` receives the AvailableBands record. False
    // (encoded untouched) without an owner, without an upload configuration,
    // or when the configuration's audio and video rates are both 0 (warned
    // once per link, see linkStarted).
    bool calculateBan(uint32_t availableBytesPerSecond, std::string& encoded);
    // A new link begins: its first report without rates is warned about again.
    void linkStarted();

    // Grades the link from a network report (kNetworkReportBytes bytes;
    // shorter is logged and dropped). `encoded` receives the NetworkQuality
    // record when one is due (at most every kQualityIntervalMs); true then.
    // Unless skipSending, the grade and the decode statistics go to the
    // remote side on every report.
    bool calculateNet(const void* report, size_t length, bool skipSending, std::string& encoded);

    void setRemoteLevel(uint8_t level) { m_remoteLevel.store(level); }
    void setBandCap(int32_t bytesPerSecond) { m_bandCap.store(bytesPerSecond); }
    // The payloads of data sub-types 4 (one byte) and 6 (one i32): shorter
    // input is logged and dropped.
    void onRemoteQuality(const void* data, size_t length);
    void onBandCap(const void* data, size_t length);

    void cacheDecodeStatistic(const std::map<uint16_t, uint16_t>& statistics);

    // kb/s of the last split (0 before any).
    uint32_t videoBand() const { return m_videoBandKbps.load(); }
    uint32_t audioBand() const { return m_audioBandKbps.load(); }
    uint8_t localLevel() const { return m_localLevel.load(); }
    uint8_t remoteLevel() const { return m_remoteLevel.load(); }
    bool bandSufficient() const { return m_bandSufficient.load(); }
    int32_t bandCap() const { return m_bandCap.load(); }

    // Called by the owner before it goes away: no owner call after it returns.
    void clearCallback();

private:
    std::mutex m_bufferLock;
    BlockBuffer m_bandsBuffer;      // m_bufferLock
    BlockBuffer m_qualityBuffer;    // m_bufferLock
    BlockBuffer m_statisticBuffer;  // m_bufferLock
    AvailableBands m_bands;         // m_bufferLock
    NetworkQuality m_networkQuality;  // m_bufferLock
    uint32_t m_lastQualityMs = 0;   // m_bufferLock
    uint32_t m_lastBandLogMs = 0;   // m_bufferLock
    bool m_noRateWarned = false;    // m_bufferLock; since the link started or rates were last seen

    std::mutex m_lock;
    UDPCalculateCallback* m_callback;  // m_lock
    std::map<uint16_t, uint16_t> m_decodeStatistics;  // m_lock

    std::atomic<uint8_t> m_localLevel{1};
    std::atomic<uint8_t> m_remoteLevel{1};
    std::atomic<bool> m_bandSufficient{false};
    std::atomic<int32_t> m_bandCap{-1};
    std::atomic<uint32_t> m_videoBandKbps{0};
    std::atomic<uint32_t> m_audioBandKbps{0};
};

}  // namespace RVMediaLibrary

/*
 * Turns transport reports into records for the caller and control packets for the remote side. A
 * bandwidth report is split between audio and video in proportion to the configured rates, and
 * also sets the flag that says whether the band covers them; a network report is then graded with
 * that flag. The remote side's cap and grade are stored as they arrive and picked up by the next
 * calculation that uses them. Owner calls happen under m_lock, which clearCallback also takes.
 */
#include "avconduit/transport/bandwidth_estimator.h"

#include <algorithm>
#include <cstring>

#include "avconduit/common/media_clock.h"
#include "avconduit/records/media_config_records.h"
#include "keelbase/log.h"

namespace RVMediaLibrary {

namespace {

const char kTag[] = "RV_MEDIA";

int32_t readI32(const unsigned char* bytes) {
    uint32_t v = 0;
    std::memcpy(&v, bytes, sizeof(v));
    return static_cast<int32_t>(rvtransfer::mediaSox::detail::littleEndian(v));
}

// Congestion picks a pair of grades, and loss, round trip and, at congestion 0, the band flag
// decide between them. With congestion 0, loss 2, rtt 30 and enough band the grade is 1; at rtt 50
// it is 2. Congestion outside 0 to 2 gives 4, and an rtt of -1 gives 5 before anything else is
// looked at.
uint8_t gradeLink(int32_t rttMs, int32_t lossPercent, int32_t congestion, bool bandSufficient) {
    if (rttMs == -1) return 5;
    switch (congestion) {
        case 0: return (lossPercent <= 5 && rttMs <= 39 && bandSufficient) ? 1 : 2;
        case 1: return (lossPercent <= 10 && rttMs <= 79) ? 2 : 3;
        case 2: return (lossPercent <= 25 && rttMs <= 119) ? 3 : 4;
        default: return 4;
    }
}

// Encodes `record` into `buffer` (cleared first); false when the record does
// not fit, so a half-written record never goes out.
bool encodeInto(BlockBuffer& buffer, const Marshallable& record) {
    buffer.resize(0);
    Pack p(buffer);
    record.marshal(p);
    return !p.error();
}

// Control packet: [u32 kind][payload].
void sendControl(UDPCalculateCallback* callback, uint32_t kind, const char* payload, size_t length) {
    std::string packet(4 + length, '\0');
    const uint32_t le = rvtransfer::mediaSox::detail::littleEndian(kind);
    std::memcpy(&packet[0], &le, 4);
    if (length > 0) std::memcpy(&packet[4], payload, length);
    callback->sendRaw(packet.data(), static_cast<int>(packet.size()));
}

}  // namespace

BandwidthEstimator::BandwidthEstimator(UDPCalculateCallback* callback) : m_callback(callback) {}

BandwidthEstimator::~BandwidthEstimator() { clearCallback(); }

// Waits on m_lock for an owner call in progress; later calculations then see null and skip the
// owner.
void BandwidthEstimator::clearCallback() {
    std::lock_guard<std::mutex> guard(m_lock);
    m_callback = nullptr;
}

bool BandwidthEstimator::calculateBan(uint32_t availableBytesPerSecond, std::string& encoded) {
    // 64-bit: a 32-bit product of bytes x 8 wraps above 512 MB/s and turns the
    // band negative.
    int64_t avail = static_cast<int64_t>(availableBytesPerSecond) * 8 / 1000;
    const int32_t cap = m_bandCap.load();
    // The cap is in bytes per second too: 100000 limits the band to 800 kb/s. Zero and negative
    // values, such as the initial -1, mean no cap.
    if (cap > 0) avail = std::min<int64_t>(avail, static_cast<int64_t>(cap) * 8 / 1000);

    uint32_t audioBitrate = 0;
    uint32_t videoBitrate = 0;
    uint32_t minVideoBitrate = 0;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (!m_callback) return false;
        MIEUploadConfig* config = m_callback->getUploadConfig();
        m_callback->reportStatistics(static_cast<int>(std::min<int64_t>(avail, INT32_MAX)),
                                     m_localLevel.load());
        if (!config) return false;
        // Read while the owner cannot be going away.
        audioBitrate = config->audio.bitrate;
        videoBitrate = config->video.realVideoBitrateInbps;
        minVideoBitrate = config->video.minVideoBitrateInbps;
    }

    const int64_t audio = audioBitrate / 1000;
    const int64_t video = videoBitrate / 1000;
    const int64_t minVideo = minVideoBitrate / 1000;
    const int64_t total = video + audio;
    // Strictly below: a band that exactly equals the configured total is not sufficient, and the
    // next grade can then be no better than 2.
    m_bandSufficient.store(total < avail);
    if (total == 0) {
        // Nothing configured to split between: a share of 0/0 is no band at all.
        // The client's join carries no rates, so this holds for the whole link:
        // said once per link (and again after rates came and went), in the
        // log file only: it asks nothing of the user.
        std::lock_guard<std::mutex> guard(m_bufferLock);
        if (!m_noRateWarned) {
            m_noRateWarned = true;
            RV::Log::log(kTag, RV::LOG_LEVEL_INFO, "calculateBan: no configured rate, availableBan %lld kb/s",
                         static_cast<long long>(avail));
        }
        return false;
    }

    // Audio is guarded down to three quarters of its rate. Audio 64, video 1200, minimum video 400
    // and a band of 600 give shares of 30 and 569; audio is then lifted to its floor of 48 and
    // video pays the 18, ending at 551.
    const int64_t floor = static_cast<int64_t>(static_cast<double>(audio) * 0.75);
    int64_t audioBand = static_cast<int64_t>(static_cast<double>(audio) / total * avail);
    int64_t videoBand = static_cast<int64_t>(static_cast<double>(video) / total * avail);
    // Shifting is tried only when both minimums fit the band; otherwise the proportional shares
    // stand. With a band above the total the shares grow past the configured rates in the same
    // proportion.
    if (avail < total && floor + minVideo <= avail) {
        if (audioBand < floor) {
            videoBand -= floor - audioBand;
            audioBand = floor;
        } else if (videoBand < minVideo) {
            // The other direction: audio 128, video 1000, minimum 800 and a band of 900 give 102
            // and 797, so audio hands over 3 and ends at 99.
            audioBand -= minVideo - videoBand;
            videoBand = minVideo;
        }
    }
    // Truncation can leave a share one or two below zero after the shift.
    const uint32_t videoKbps = static_cast<uint32_t>(std::max<int64_t>(videoBand, 0));
    const uint32_t audioKbps = static_cast<uint32_t>(std::max<int64_t>(audioBand, 0));
    m_videoBandKbps.store(videoKbps);
    m_audioBandKbps.store(audioKbps);

    std::lock_guard<std::mutex> guard(m_bufferLock);
    m_noRateWarned = false;
    m_bands.bands[AvailableBands::kVideoBand] = videoKbps;
    m_bands.bands[AvailableBands::kAudioBand] = audioKbps;
    if (!encodeInto(m_bandsBuffer, m_bands)) return false;
    const uint32_t now = static_cast<uint32_t>(MediaClock::monotonicMs());
    // Unsigned subtraction stays right when the 32-bit millisecond counter wraps: from 4294967000
    // to 5000 is 5296 ms.
    if (now - m_lastBandLogMs >= kBandLogIntervalMs) {
        m_lastBandLogMs = now;
        RV::Log::log(kTag, RV::LOG_LEVEL_INFO,
                     "calculateBan:videoBitrate %d kb/s totalRate %d kb/s videoBans: %d kb/s, "
                     "audioBans: %d kb/s, availableBan %d kb/s",
                     static_cast<int>(video), static_cast<int>(total), static_cast<int>(videoKbps),
                     static_cast<int>(audioKbps), static_cast<int>(avail));
    }
    encoded.assign(m_bandsBuffer.data(), m_bandsBuffer.size());
    return true;
}

void BandwidthEstimator::linkStarted() {
    std::lock_guard<std::mutex> guard(m_bufferLock);
    m_noRateWarned = false;
}

bool BandwidthEstimator::calculateNet(const void* report, size_t length, bool skipSending,
                                      std::string& encoded) {
    if (!report || length < kNetworkReportBytes) {
        RV::Log::log(kTag, RV::LOG_LEVEL_WARN, "calculateNet: short network report dropped, type 7, len %zu",
                     report ? length : size_t{0});
        return false;
    }
    const auto* bytes = static_cast<const unsigned char*>(report);
    const int32_t rtt = readI32(bytes);
    const int32_t loss = readI32(bytes + 4);
    const int32_t congestion = readI32(bytes + 8);
    m_localLevel.store(gradeLink(rtt, loss, congestion, m_bandSufficient.load()));

    // Held to the end because the statistic buffer is filled and sent further down; m_lock is
    // taken inside it, in the agreed order.
    std::lock_guard<std::mutex> bufferGuard(m_bufferLock);
    bool produced = false;
    const uint32_t now = static_cast<uint32_t>(MediaClock::monotonicMs());
    if (now - m_lastQualityMs >= kQualityIntervalMs) {
        m_lastQualityMs = now;
        m_networkQuality.localLevel = m_localLevel.load();
        m_networkQuality.remoteLevel = m_remoteLevel.load();
        if (encodeInto(m_qualityBuffer, m_networkQuality)) {
            encoded.assign(m_qualityBuffer.data(), m_qualityBuffer.size());
            produced = true;
        }
        RV::Log::log(kTag, RV::LOG_LEVEL_INFO, "calculateNet: remote: %d, local: %d, congest %d, lost %d, rtt %d",
                     m_networkQuality.remoteLevel, m_networkQuality.localLevel, congestion, loss, rtt);
    }

    std::lock_guard<std::mutex> guard(m_lock);
    if (m_callback && !skipSending) {
        const char level = static_cast<char>(m_localLevel.load());
        sendControl(m_callback, kQualityPacketKind, &level, 1);
        CommonStatistic statistic;
        statistic.stats = m_decodeStatistics;
        if (encodeInto(m_statisticBuffer, statistic)) {
            sendControl(m_callback, kStatisticPacketKind, m_statisticBuffer.data(), m_statisticBuffer.size());
        }
    }
    return produced;
}

void BandwidthEstimator::onRemoteQuality(const void* data, size_t length) {
    if (!data || length < 1) {
        RV::Log::log(kTag, RV::LOG_LEVEL_WARN, "remote quality dropped: sub-type 4, len %zu", length);
        return;
    }
    setRemoteLevel(*static_cast<const uint8_t*>(data));
}

void BandwidthEstimator::onBandCap(const void* data, size_t length) {
    if (!data || length < 4) {
        RV::Log::log(kTag, RV::LOG_LEVEL_WARN, "bandwidth cap dropped: sub-type 6, len %zu", length);
        return;
    }
    // Bytes after the fourth are ignored. A value of zero or below lifts an earlier cap.
    setBandCap(readI32(static_cast<const unsigned char*>(data)));
}

void BandwidthEstimator::cacheDecodeStatistic(const std::map<uint16_t, uint16_t>& statistics) {
    // Replaces the whole map, so a key absent from the new statistics is no longer sent.
    std::lock_guard<std::mutex> guard(m_lock);
    m_decodeStatistics = statistics;
}

}  // namespace RVMediaLibrary

/*
 * Turns the counters of one sending stream into rates and passes them to the report centre. The
 * pushes add to atomics without a lock; report divides the totals by the time since the previous
 * report, fills the bundle, sends it, and only then sets the counters back to zero. The slot is
 * registered on the first report, and that state is shared by all streams of the process under its
 * own lock.
 */
#include "avconduit/transport/trans_statistic.h"

#include "avconduit/common/media_clock.h"
#include "avconduit/common/report_slots.h"
#include "keelbase/log.h"
#include "keelbase/report_center.h"

namespace RVMediaLibrary {

namespace {

// Whether g_slotTranStatistic is registered with the report centre. One slot
// serves every stream of the process, so the flag is shared: the first record
// that reports registers it, the first one destroyed unregisters it (the next
// report registers it again). Taken before the report centre's lock.
std::mutex g_tranRegistrationLock;
bool g_tranRegistered = false;

}  // namespace

TransStatistic::~TransStatistic() {
    // Test and reset of the flag happen under one lock, so two streams destroyed at once
    // unregister the slot a single time.
    std::lock_guard<std::mutex> lock(g_tranRegistrationLock);
    if (g_tranRegistered) {
        RV::ReportCenter::instance().unregisterEventSlot(&g_slotTranStatistic);
        g_tranRegistered = false;
    }
}

// Video is summed in kilobits and audio in bits, which is why report logs them with different
// units.
void TransStatistic::addVideoPacket(uint32_t kilobits) {
    m_videoPackets.fetch_add(1);
    m_videoKilobits.fetch_add(kilobits);
}

void TransStatistic::addAudioPacket(uint32_t bits) {
    m_audioPackets.fetch_add(1);
    m_audioBits.fetch_add(bits);
}

void TransStatistic::setVideoFormat(uint32_t width, uint32_t height, uint32_t codecType) {
    m_videoWidth = width;
    m_videoHeight = height;
    m_videoCodec = codecType;
}

void TransStatistic::setAudioFormat(uint32_t sampleRate, uint32_t channels, uint32_t codecType) {
    m_sampleRate = sampleRate;
    m_channels = channels;
    m_audioCodec = codecType;
}

void TransStatistic::setAudioSampleRate(uint32_t sampleRate) { m_sampleRate = sampleRate; }
void TransStatistic::setAudioChannels(uint32_t channels) { m_channels = channels; }
void TransStatistic::setAudioCodec(uint32_t codecType) { m_audioCodec = codecType; }

// Locked because a string, unlike the counters, cannot be replaced atomically while report reads
// it.
void TransStatistic::setChannelId(const std::string& channelId) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_channelId = channelId;
}

std::string TransStatistic::channelId() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_channelId;
}

// Holds nothing until the first report has been made.
RV::Bundle TransStatistic::lastReport() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_bundle;
}

bool TransStatistic::report(int bandsKbps, uint8_t quality) {
    const uint32_t now = static_cast<uint32_t>(MediaClock::wallMs());
    // With last at 0xFFFFFC18 and now at 1500 the difference is 2500 ms, so the report goes ahead.
    // A call refused here resets nothing, and its packets count towards the next report.
    const uint32_t last = m_lastReportMs.load();
    // Unsigned: the 32-bit clock may wrap between two reports.
    if (now - last < kMinReportIntervalMs) return false;
    float seconds = static_cast<float>(now - last) / 1000.0f;
    if (!(seconds > 0.0f)) seconds = 2.0f;

    // Over 2.5 s, 75 video packets give 30 per second, 5000 kilobits give 2000 kb/s and 160000
    // audio bits give 64000 b/s.
    const uint32_t videoPackets = m_videoPackets.load();
    const uint32_t audioPackets = m_audioPackets.load();
    const auto videoBitrate = static_cast<int64_t>(m_videoKilobits.load() / seconds);
    const auto audioBitrate = static_cast<int64_t>(m_audioBits.load() / seconds);

    // Held to the end, across the call into the report centre: code that runs inside that call on
    // this thread must not ask this object for channelId or lastReport.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bundle.setInteger("VPFps", static_cast<int64_t>(videoPackets / seconds));
    m_bundle.setInteger("VW", m_videoWidth.load());
    m_bundle.setInteger("VH", m_videoHeight.load());
    m_bundle.setInteger("VFormat", m_videoCodec.load());
    m_bundle.setInteger("VBitrate", videoBitrate);
    m_bundle.setInteger("APFps", static_cast<int64_t>(audioPackets / seconds));
    m_bundle.setInteger("ASRate", m_sampleRate.load());
    m_bundle.setInteger("AChannel", m_channels.load());
    m_bundle.setInteger("AFormat", m_audioCodec.load());
    m_bundle.setInteger("ABitrate", audioBitrate);
    m_bundle.setInteger("Bands", bandsKbps);
    m_bundle.setInteger("netQuality", quality);
    if (!m_channelId.empty()) m_bundle.setString("ChannelId", m_channelId);
    RV::Log::log("RV_MEDIA", RV::LOG_LEVEL_INFO,
                 "onUdpStatistics  VPFps v:%d, bitrate %d kb/s avgABitrate %d b/s availableBans %d kb/s",
                 static_cast<int>(videoPackets / 2), static_cast<int>(videoBitrate),
                 static_cast<int>(audioBitrate), bandsKbps);
    {
        // Taken while m_mutex is held, so no code may lock m_mutex while holding the registration
        // lock. It is released before the report is sent.
        std::lock_guard<std::mutex> registration(g_tranRegistrationLock);
        if (!g_tranRegistered) {
            RV::ReportCenter::instance().registerEventSlot(&g_slotTranStatistic);
            g_tranRegistered = true;
        }
    }
    RV::ReportCenter::instance().report(&g_slotTranStatistic, m_bundle);

    // The next interval starts at the time read on entry, the same value the rates were computed
    // with.
    m_lastReportMs = now;
    m_videoPackets = 0;
    m_audioPackets = 0;
    m_videoKilobits = 0;
    m_audioBits = 0;
    return true;
}

}  // namespace RVMediaLibrary

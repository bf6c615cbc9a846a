/*
 * Owns at most one reliable-UDP link, from its creation in start to its destruction in stop or the
 * destructor. Outgoing packets pass through send; incoming ones arrive in onRudpData, which
 * shields the link's thread from exceptions, then go through dispatch by callback type and, for
 * data packets, through dispatchData by the u32 at their front. The upload configuration is stored
 * apart from the link, so SetUploadConfig may come before or after start, and
 * updateMinBandwidthLocked applies it once both exist. Methods ending in Locked expect the caller
 * to hold m_engineMutex.
 */
#include "avconduit/transport/mtrans_engine.h"

#include <cstring>

#include "avconduit/common/report_slots.h"
#include "avconduit/interfaces/trans_mgr_interfaces.h"
#include "avconduit/transport/trans_api.h"
#include "avconduit/transport/udp_callback.h"
#include "keelbase/bundle.h"
#include "keelbase/log.h"
#include "keelbase/report_center.h"

namespace RVMediaLibrary {

namespace {

// Whether g_slotTRANS is registered with the report centre (one slot for the
// process; registered on the first unknown callback type).
std::mutex g_transRegistrationLock;
bool g_transRegistered = false;

// The linkStatus results of upload type 12.
constexpr int kLinkStatusUp = 1;
constexpr int kLinkStatusLost = 2;
constexpr int kLinkStatusRemoteLeft = 4;

// A data packet starts with its kind as a u32. An echo from MediaPullStream::sendEcho is 12 bytes:
// 4 of kind, then the 8 of kEchoBytes.
constexpr int kSubTypeBytes = 4;
constexpr int kEchoBytes = 8;

// Copies instead of casting, because a payload inside a received buffer need not be aligned. Reads
// in the machine's own byte order; the caller has checked that four bytes are there.
uint32_t readU32(const char* at) {
    uint32_t v;
    std::memcpy(&v, at, sizeof v);
    return v;
}

}  // namespace

// The estimator is made first because the callback object is given a raw pointer to it. A seam
// passed in is kept by reference, so it must outlive the engine.
MTransEngine::MTransEngine(IVideoProcessor* videoProcessor, IAudioProcessor* audioProcessor,
                           IAVMgrController* manager, RudpSeam* rudp)
    : m_rudp(rudp ? *rudp : realRudp()), m_manager(manager) {
    m_estimator.reset(new BandwidthEstimator(this));
    m_callback.reset(new UDPCallback(videoProcessor, audioProcessor, manager));
    m_callback->setEstimator(m_estimator.get());
}

// The link goes first, since its callbacks use both helper objects. The resets are written out
// because members are destroyed in reverse order of declaration, which would free m_estimator
// while m_callback still holds a raw pointer to it.
MTransEngine::~MTransEngine() {
    RudpProxy* link = nullptr;
    {
        std::lock_guard<std::mutex> engineLock(m_engineMutex);
        std::unique_lock<std::shared_mutex> linkLock(m_linkMutex);
        link = m_UdpInstance;
        m_UdpInstance = nullptr;
    }
    // No leave: the link goes with the engine. No callback runs after this.
    if (link) m_rudp.destroyRudp(link);
    m_estimator->clearCallback();
    m_callback.reset();
    m_estimator.reset();
}

// Group 7, uid "42" and channel "room" give "7_42_room".
std::string MTransEngine::groupKeyOf(const RudpGroupInfo& group) {
    return std::to_string(group.groupId) + "_" + group.uidText + "_" + group.groupChannel;
}

// Adds the video minimum, three quarters of the audio bitrate and the reserve in bits per second,
// then divides by 8 for the link. Video 800000 and audio 64000 give 800000 + 48000 + 50000 =
// 898000, so 112250 bytes per second. With video 300000 the sum is 398000, which the floor lifts
// to 550000, so 68750.
uint32_t MTransEngine::minBandwidthFor(const MIEUploadConfig& config) {
    // Unsigned 32-bit like the link's own arithmetic; the floor keeps a
    // misconfigured encoder from starving the control packets.
    uint32_t total = config.video.minVideoBitrateInbps +
                     static_cast<uint32_t>(config.audio.bitrate * 0.75) + kBandwidthReserveBps;
    if (total < kMinTotalBandwidthBps) total = kMinTotalBandwidthBps;
    return total / 8;
}

std::vector<RelayInfo> MTransEngine::relaysFor(const std::vector<UDPConfig>& relays) {
    std::vector<RelayInfo> out;
    out.reserve(relays.size());
    for (const UDPConfig& c : relays) {
        RelayInfo r;
        r.relayHostText = c.relayHost;
        // Keeps the low 16 bits only: 65537 would become port 1.
        r.relayPort16 = static_cast<uint16_t>(c.relayPort);
        r.relayIdent = c.relayId;
        r.relayParam = c.relayValue;
        r.relayFlag = c.relayType == 1;
        out.push_back(r);
    }
    return out;
}

// Builds the link in a fixed order: group, creation, publication in m_UdpInstance, link callback,
// minimum bandwidth, join, relays. Returns false when a link already exists, leaving it untouched,
// or when none could be created; in the second case m_client and m_group already hold the new
// values. True means that the link exists, not that the join succeeded, as the result of
// joinChannel is not looked at.
bool MTransEngine::start(bool client, const MIETransferConfig& config) {
    std::lock_guard<std::mutex> engineLock(m_engineMutex);
    if (m_UdpInstance) {
        RV::Log::log("RV_MEDIA", RV::LOG_LEVEL_INFO, "m_UdpInstance != nullptr || config.empty()");
        return false;
    }
    RV::Log::log("RV_MEDIA", RV::LOG_LEVEL_INFO, "create client %d", client ? 1 : 0);
    m_client = client;

    RudpGroupInfo group;
    group.groupId = static_cast<int64_t>(config.appId);
    group.uidText = std::to_string(config.uid);
    group.groupChannel = config.channel;
    group.groupKey = groupKeyOf(group);
    group.serverText = config.server;
    m_group = group;

    // Before the link can report.
    m_estimator->linkStarted();
    // `this` comes back as `user` in onRudpData. Until m_UdpInstance is set below, send returns 0.
    RudpProxy* link = m_rudp.createRudp(client, config.linkOption, &MTransEngine::onRudpData,
                                        RUDP_MODE_RELIABLE, this, group);
    RV::Log::log("RV_MEDIA", RV::LOG_LEVEL_INFO, "m_UdpInstance = %p", static_cast<void*>(link));
    if (!link) return false;
    {
        // m_engineMutex alone is not enough here, because send and isLinked read the pointer under
        // m_linkMutex only.
        std::unique_lock<std::shared_mutex> linkLock(m_linkMutex);
        m_UdpInstance = link;
    }
    m_rudp.setLinkCallback(link, &MTransEngine::onLinkReport, this);
    // Does nothing unless SetUploadConfig has stored a configuration since the last stop.
    updateMinBandwidthLocked();

    RV::Log::log("RV_MEDIA", RV::LOG_LEVEL_INFO, "join channel %s", config.channel.c_str());
    m_rudp.joinChannel(static_cast<int64_t>(config.appId), std::to_string(config.uid), config.channel,
                       RUDP_MODE_RELIABLE, config.token, config.linkOption);
    // Checked here so that a configuration without relays does not log the empty-list warning of
    // updateRelayInfoLocked.
    if (!config.relays.empty()) {
        RV::Log::log("RV_MEDIA", RV::LOG_LEVEL_INFO,
                     "relay info available, update relay(s) for channel %s", config.channel.c_str());
        updateRelayInfoLocked(config.relays);
    }
    updateMinBandwidthLocked();
    m_callback->start();
    return true;
}

// Returns true even without a link, and a second call only repeats the callback stop and the
// reset. The pull stream pointer, the receive-off flags and m_group are kept for the next start.
bool MTransEngine::stop() {
    std::lock_guard<std::mutex> engineLock(m_engineMutex);
    RV::Log::log("RV_MEDIA", RV::LOG_LEVEL_INFO, "stop TransEngine");
    RudpProxy* link = nullptr;
    {
        // Held exclusively only to take the link out: once it is released,
        // no sender is inside the link and none will reach it.
        std::unique_lock<std::shared_mutex> linkLock(m_linkMutex);
        link = m_UdpInstance;
        m_UdpInstance = nullptr;
    }
    if (link) {
        // Read while the link still exists; leaveChannel below needs the mode after the link is
        // destroyed.
        const int mode = m_rudp.mode(link);
        m_rudp.destroyRudp(link);
        m_rudp.leaveChannel(m_group, mode);
    }
    m_callback->stop();
    std::lock_guard<std::mutex> configLock(m_configMutex);
    // The next link therefore gets no minimum bandwidth until SetUploadConfig is called again.
    m_config.reset();
    return true;
}

// The kind argument is unused: the receiver reads the kind from the packet's first four bytes. The
// shared hold lets several threads send at once, while stop cannot take the link out until they
// have left. Returns 0 without a link.
int MTransEngine::send(uint32_t, const void* data, int length) {
    std::shared_lock<std::shared_mutex> linkLock(m_linkMutex);
    if (!m_UdpInstance) return 0;
    return m_rudp.send(m_UdpInstance, static_cast<const char*>(data), length);
}

void MTransEngine::SetUploadConfig(const MIEUploadConfig& config) {
    std::lock_guard<std::mutex> engineLock(m_engineMutex);
    {
        // Held for this block only: updateMinBandwidthLocked locks m_configMutex itself, and
        // locking a std::mutex twice on one thread is undefined, in practice a deadlock.
        std::lock_guard<std::mutex> configLock(m_configMutex);
        if (!m_config) m_config.reset(new MIEUploadConfig());
        m_config->copy(config);
        RV::Log::log("RV_MEDIA", RV::LOG_LEVEL_INFO, "MTransEngine SetUploadConfig %p %p %d %d",
                     static_cast<const void*>(&config), static_cast<void*>(m_config.get()),
                     static_cast<int>(config.video.realVideoBitrateInbps),
                     static_cast<int>(m_config->video.realVideoBitrateInbps));
    }
    updateMinBandwidthLocked();
}

// Call with m_engineMutex held, which keeps the link alive, and m_configMutex free. The value is
// worked out under the configuration lock, but the link is called after its release.
void MTransEngine::updateMinBandwidthLocked() {
    if (!m_UdpInstance) return;
    uint32_t value = 0;
    {
        std::lock_guard<std::mutex> configLock(m_configMutex);
        if (!m_config) return;
        value = minBandwidthFor(*m_config);
    }
    RV::Log::log("RV_MEDIA", RV::LOG_LEVEL_INFO, "trans set_rudp_min_bw totalBandwidth %d",
                 static_cast<int>(value));
    m_rudp.setMinBw(m_UdpInstance, static_cast<int>(value));
}

void MTransEngine::updateRelayInfo(const std::vector<UDPConfig>& relays) {
    std::lock_guard<std::mutex> engineLock(m_engineMutex);
    updateRelayInfoLocked(relays);
}

// Without a link the list is not kept for later; start takes its relays from its own
// configuration. An empty list leaves the link's relays as they are.
void MTransEngine::updateRelayInfoLocked(const std::vector<UDPConfig>& relays) {
    if (!m_UdpInstance) {
        RV::Log::log("RV_MEDIA", RV::LOG_LEVEL_ERROR, "updateRelayInfo, m_UdpInstance == nullptr");
        return;
    }
    if (relays.empty()) {
        RV::Log::log("RV_MEDIA", RV::LOG_LEVEL_WARN, "updateRelayInfo, config.size() == 0");
        return;
    }
    m_rudp.updateRelay(m_UdpInstance, relaysFor(relays));
}

// Null until a configuration is stored and again after stop. The result stays valid after the lock
// is released, but the next call on the same thread overwrites it, so callers should not keep the
// pointer.
MIEUploadConfig* MTransEngine::getUploadConfig() {
    // Each reading thread gets its own copy: the stored record may be merged
    // or freed by the manager's thread while the estimator reads.
    thread_local MIEUploadConfig snapshot;
    std::lock_guard<std::mutex> configLock(m_configMutex);
    if (!m_config) return nullptr;
    snapshot = *m_config;
    // The estimator reads rates only; the channel's token stays in one place.
    snapshot.transfer.token.clear();
    return &snapshot;
}

// Hands the packet to the pull stream rather than to the link, so with MediaPullStream it leaves
// on "transferApi". The data must already begin with its kind. Without a stream it is dropped.
void MTransEngine::sendRaw(const char* data, int length) {
    ITransApi* stream = m_pullStream.load();
    if (!stream || !data || length <= 0) return;
    stream->queueRawPacket(data, static_cast<uint32_t>(length));
}

void MTransEngine::reportStatistics(int bandsKbps, uint8_t localLevel) {
    if (ITransApi* stream = m_pullStream.load()) stream->reportStatistics(bandsKbps, localLevel);
}

// The engine does not own the stream. Both the engine and the callback object keep the pointer, so
// a change has to reach both.
void MTransEngine::setPullStream(ITransApi* stream) {
    m_pullStream.store(stream);
    m_callback->setPullStream(stream);
}

// Only sets a flag that dispatchData tests on arrival: packets still cross the link and are then
// discarded. Kinds other than video and audio are ignored.
void MTransEngine::muteReceive(uint32_t kind, bool mute) {
    if (kind == kPacketVideo) {
        m_videoReceiveOff = mute;
    } else if (kind == kPacketAudio) {
        m_audioReceiveOff = mute;
    }
}

void MTransEngine::handleAudioPlayerEvent(const AudioPlayerEvent& event) {
    m_callback->audioCallback().handleAudioPlayerEvent(event);
}

void MTransEngine::cacheDecodeStatistic(const std::map<uint16_t, uint16_t>& statistics) {
    m_estimator->cacheDecodeStatistic(statistics);
}

void MTransEngine::handleWebMessage(const WebSocketMessage& message) {
    // The body may carry tokens of the service: only its length is logged.
    RV::Log::log("RV_MEDIA", RV::LOG_LEVEL_INFO, "handleWebMessage cmd %s, msg length %zu",
                 message.cmd.c_str(), message.msg.size());
    m_rudp.processSDKMessage(message.cmd, message.msg);
}

bool MTransEngine::isLinked() {
    std::shared_lock<std::shared_mutex> linkLock(m_linkMutex);
    return m_UdpInstance != nullptr;
}

// Returns a copy, which after stop still describes the last group passed to start.
RudpGroupInfo MTransEngine::group() {
    std::lock_guard<std::mutex> engineLock(m_engineMutex);
    return m_group;
}

// Static because the link takes a plain function pointer; `user` is the engine given to
// createRudp. Returns 0 in every case, also after an exception.
int MTransEngine::onRudpData(rudp_cb_type type, const char* data, int length, void* user) {
    auto* engine = static_cast<MTransEngine*>(user);
    if (!engine || !engine->m_callback) {
        RV::Log::log("RV_MEDIA", RV::LOG_LEVEL_ERROR, "MTransEngine has null callback!");
        return 0;
    }
    try {
        engine->dispatch(type, data, length);
    } catch (const std::exception& e) {
        // The link's thread must survive whatever a processor throws.
        RV::Log::log("RV_MEDIA", RV::LOG_LEVEL_ERROR, "MTransEngine callback type %d threw: %s",
                     static_cast<int>(type), e.what());
    } catch (...) {
        RV::Log::log("RV_MEDIA", RV::LOG_LEVEL_ERROR, "MTransEngine callback type %d threw",
                     static_cast<int>(type));
    }
    return 0;
}

void MTransEngine::dispatch(rudp_cb_type type, const char* data, int length) {
    // A negative length, or null data with a positive one, is treated as an empty report. Handlers
    // can therefore be called with null data, but then the length is 0.
    if (length < 0 || (!data && length > 0)) length = 0;
    switch (static_cast<int>(type)) {
        case RUDP_CB_DATA:
            dispatchData(data, length);
            break;
        case RUDP_CB_BANDWIDTH:
            m_callback->onBandwidth(data, length);
            break;
        case RUDP_CB_PACKET_DROPPED:
            RV::Log::log("RV_MEDIA", RV::LOG_LEVEL_INFO, "MTransEngine RUDP_CB_PACKET_DROPPED!");
            // The same bytes go to two handlers: first as a bandwidth report, then as a link
            // event.
            m_callback->onBandwidth(data, length);
            m_callback->onLinkEvent(kLinkEventPacketDropped, data, length);
            break;
        case RUDP_CB_LINK_OK:
            RV::Log::log("RV_MEDIA", RV::LOG_LEVEL_INFO, "MTransEngine RUDP_CB_LINK_OK");
            m_callback->onLinkEvent(kLinkEventLinkOk, data, length);
            m_callback->onLinkStatus(kLinkStatusUp);
            break;
        case RUDP_CB_LINK_LOST:
            // Only the status is passed on; m_UdpInstance stays set until stop.
            m_callback->onLinkStatus(kLinkStatusLost);
            break;
        case RUDP_CB_NETWORK_REPORT:
            m_callback->onNetworkReport(data, length);
            break;
        case RUDP_CB_REMOTE_LEFT:
            m_callback->onLinkStatus(kLinkStatusRemoteLeft);
            break;
        default:
            reportUnknownType(static_cast<int>(type));
            break;
    }
}

// Splits off the kind and passes on the rest. For a 12-byte echo the payload is 8 bytes, read as
// time and then frame id, the order in which sendEcho writes them. A packet of exactly four bytes
// is valid here and has an empty payload.
void MTransEngine::dispatchData(const char* data, int length) {
    if (length < kSubTypeBytes) {
        RV::Log::log("RV_MEDIA", RV::LOG_LEVEL_ERROR,
                     "MTransEngine data of %d bytes has no sub-type, dropped", length);
        return;
    }
    const uint32_t subType = readU32(data);
    const char* payload = data + kSubTypeBytes;
    const int payloadLength = length - kSubTypeBytes;
    switch (subType) {
        case kPacketVideo:
            if (!m_videoReceiveOff.load()) m_callback->onRecvVideoData(payload, payloadLength);
            break;
        case kPacketAudio:
            if (!m_audioReceiveOff.load()) m_callback->audioCallback().onRevAudioData(payload, payloadLength);
            break;
        case kPacketEcho: {
            if (payloadLength < kEchoBytes) {
                RV::Log::log("RV_MEDIA", RV::LOG_LEVEL_ERROR,
                             "MTransEngine echo of %d bytes, type %u, dropped", payloadLength, subType);
                break;
            }
            // Lives on this stack frame, so the stream must copy whatever it needs before
            // onRemoteEcho returns.
            EchoPayload echo{readU32(payload), readU32(payload + 4)};
            if (ITransApi* stream = m_pullStream.load()) stream->onRemoteEcho(&echo);
            break;
        }
        case kPacketRemoteQuality:
            m_estimator->onRemoteQuality(payload, static_cast<size_t>(payloadLength));
            break;
        case kPacketDecodeStatistic: {
            CommonStatistic statistic;
            if (unmarshalPayload(statistic, payload, static_cast<size_t>(payloadLength), "onRudpData",
                                 subType) &&
                m_manager) {
                m_manager->onCommonStatistics(statistic);
            }
            break;
        }
        case kPacketBandwidthCap:
            m_estimator->onBandCap(payload, static_cast<size_t>(payloadLength));
            break;
        case kPacketKeyFrameRequest:
            // Raised as the same event as a dropped packet. Unlike the other cases it passes the
            // whole packet, kind included.
            m_callback->onLinkEvent(kLinkEventPacketDropped, data, length);
            break;
        // An unknown kind is ignored without a log line, whereas an unknown callback type is
        // reported by dispatch.
        default:
            break;
    }
}

void MTransEngine::reportUnknownType(int type) {
    RV::Bundle bundle;
    bundle.setString("info", "unknow type in client_callback");
    {
        // The flag is shared by all engines of the process, so the lock keeps two of them from
        // registering the slot twice. It is released before the report is sent.
        std::lock_guard<std::mutex> registration(g_transRegistrationLock);
        if (!g_transRegistered) {
            RV::ReportCenter::instance().registerEventSlot(&g_slotTRANS);
            g_transRegistered = true;
        }
    }
    RV::ReportCenter::instance().report(&g_slotTRANS, bundle);
    RV::Log::log("RV_MEDIA", RV::LOG_LEVEL_DEBUG, "MTransEngine unknown callback type %d", type);
}

void MTransEngine::onLinkReport(const udp_link_info* links, int count, void* user) {
    auto* engine = static_cast<MTransEngine*>(user);
    if (!engine || !engine->m_callback) return;
    std::vector<RV::Bundle> list;
    // A null array or a count of 0 skips the loop, and an empty "relayStatus" list is still sent.
    // The values are put into bundles here, before the link's array goes out of reach.
    for (int i = 0; links && i < count; ++i) {
        const udp_link_info& l = links[i];
        RV::Bundle b;
        b.setInteger("rtt", l.rtt);
        b.setString("ip", l.ip);
        b.setInteger("port", l.port);
        b.setInteger("relayId", static_cast<int64_t>(l.relayId));
        b.setInteger("sessionId", static_cast<int64_t>(l.sessionId));
        b.setInteger("netType", l.netType);
        b.setInteger("score", l.score);
        list.push_back(b);
    }
    RV::Bundle outer;
    outer.setObjectArray("relayStatus", list);
    const std::string text = outer.toString();
    RV::Log::log("RV_MEDIA", RV::LOG_LEVEL_INFO, "LinkReport %s", text.c_str());
    engine->m_callback->sendWebMessage("UniRelayStatus", text);
}

}  // namespace RVMediaLibrary

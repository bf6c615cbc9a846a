// The one object of the media library that talks to the reliable-UDP layer:
// creates and joins the channel link, sends packets, keeps the link's minimum
// bandwidth and relays up to date, and sorts every callback of the link into
// calls on UDPCallback, the bandwidth estimator and the pull stream. It is
// the receive road: the remote machine's video and audio enter here.
//
// Threads and locks:
// - start, stop, SetUploadConfig and updateRelayInfo come from the transfer
//   manager's thread and take m_engineMutex, so overlapping callers never see
//   a half-built link or a configuration being freed (guards m_client,
//   m_group);
// - send runs on the pushing threads and "transferApi" under a shared hold of
//   m_linkMutex, which stop takes exclusively only to take m_UdpInstance
//   out; the link is destroyed after that, with no lock of ours but
//   m_engineMutex held;
// - m_configMutex guards the stored upload configuration; the estimator reads
//   it on the link's thread through getUploadConfig, which hands that thread
//   its own copy;
// - onRudpData and onLinkReport run on the link's service thread
//   ("rudp_service"); the receive-off flags and the pull stream pointer are
//   atomics.
// Order: m_engineMutex, then m_linkMutex or m_configMutex (never both).
// Callbacks take neither m_engineMutex nor m_linkMutex exclusively, so stop
// may wait for the link's thread while holding m_engineMutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "avconduit/records/media_config_records.h"
#include "avconduit/records/receive_records.h"
#include "avconduit/transport/bandwidth_estimator.h"
#include "avconduit/transport/rudp_seam.h"
#include "avconduit/transport/trans_engine_interface.h"

namespace RVMediaLibrary {

class IAudioProcessor;
class IAVMgrController;
class ITransApi;
class IVideoProcessor;
class UDPCallback;

class MTransEngine : public IMTransEngine, public UDPCalculateCallback {
public:
    // Bytes per second the link may always use, whatever the configuration.
    static constexpr uint32_t kMinTotalBandwidthBps = 550000;
    static constexpr uint32_t kBandwidthReserveBps = 50000;

    // `rudp` null: the reliable-UDP layer itself. The processors and the
    // transfer manager outlive the engine.
    MTransEngine(IVideoProcessor* videoProcessor, IAudioProcessor* audioProcessor,
                 IAVMgrController* manager, RudpSeam* rudp = nullptr);
    ~MTransEngine() override;
    MTransEngine(const MTransEngine&) = delete;
    MTransEngine& operator=(const MTransEngine&) = delete;

    int send(uint32_t type, const void* data, int length) override;
    bool start(bool client, const MIETransferConfig& config) override;
    bool stop() override;

    MIEUploadConfig* getUploadConfig() override;
    void sendRaw(const char* data, int length) override;
    void reportStatistics(int bandsKbps, uint8_t localLevel) override;

    void SetUploadConfig(const MIEUploadConfig& config);
    void setPullStream(ITransApi* stream);
    void updateRelayInfo(const std::vector<UDPConfig>& relays);
    void muteReceive(uint32_t kind, bool mute);
    void handleAudioPlayerEvent(const AudioPlayerEvent& event);
    void cacheDecodeStatistic(const std::map<uint16_t, uint16_t>& statistics);
    void handleWebMessage(const WebSocketMessage& message);

    // The receive and link callbacks given to the link (user: the engine).
    static int onRudpData(rudp_cb_type type, const char* data, int length, void* user);
    static void onLinkReport(const udp_link_info* links, int count, void* user);

    // Read-outs for the owner and tests.
    bool isLinked();
    RudpGroupInfo group();
    BandwidthEstimator& estimator() { return *m_estimator; }
    UDPCallback& receiveCallback() { return *m_callback; }

    // The link's minimum bandwidth for a configuration, bytes per second.
    static uint32_t minBandwidthFor(const MIEUploadConfig& config);
    // The relay list handed to the link.
    static std::vector<RelayInfo> relaysFor(const std::vector<UDPConfig>& relays);
    // "<groupId>_<uid>_<channel>".
    static std::string groupKeyOf(const RudpGroupInfo& group);

private:
    void dispatch(rudp_cb_type type, const char* data, int length);
    void dispatchData(const char* data, int length);
    void reportUnknownType(int type);
    void updateMinBandwidthLocked();
    void updateRelayInfoLocked(const std::vector<UDPConfig>& relays);

    RudpSeam& m_rudp;
    IAVMgrController* const m_manager;

    std::mutex m_engineMutex;
    std::shared_mutex m_linkMutex;
    RudpProxy* m_UdpInstance = nullptr;  // written under both locks; read under either
    std::unique_ptr<UDPCallback> m_callback;
    bool m_client = false;                 // m_engineMutex
    std::atomic<ITransApi*> m_pullStream{nullptr};
    std::unique_ptr<BandwidthEstimator> m_estimator;
    std::mutex m_configMutex;
    std::unique_ptr<MIEUploadConfig> m_config;  // m_configMutex
    RudpGroupInfo m_group;                      // m_engineMutex
    std::atomic<bool> m_videoReceiveOff{false};
    std::atomic<bool> m_audioReceiveOff{false};
};

}  // namespace RVMediaLibrary

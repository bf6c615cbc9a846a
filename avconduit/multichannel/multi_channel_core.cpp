/*
 * Ties the transport, encoders, pusher and receiver of one extra channel together. Local frames
 * pass the publish checks, go through the codec, return in onEncodedAudio or onEncodedVideo and
 * leave by the pusher. Transport events enter at onRudpEvent, which hands media to the receiver
 * and answers key frame requests. Nothing is published before the link-up event sets m_linkOk.
 * Start builds the codec and receiver before the transport, and Stop takes the transport down
 * first, because its callbacks use the other two. Config, pusher and transport each have a mutex
 * of their own.
 */
#include "avconduit/multichannel/multi_channel_core.h"

#include <cstring>

#include "avconduit/common/app_proxy.h"
#include "avconduit/multichannel/multi_channel.h"
#include "avconduit/records/engine_records.h"
#include "keelbase/log.h"

namespace RVMediaLibrary {

namespace {

constexpr char kTag[] = "ChannelEx";
// Event numbers for the application's two callbacks, which do not share one meaning: 3 through
// report is a key frame, while 3 through reportEx comes from a dropped-packet event. handleLink
// and handleBandwidth also pass 2, 3 and 4 as plain numbers.
constexpr uint32_t kReportKeyFrame = 3;
constexpr uint32_t kReportLinkUp = 4;
constexpr uint32_t kReportNetwork = 7;
constexpr uint32_t kReportJoined = 10;
constexpr uint32_t kReportLeft = 11;
constexpr uint32_t kReportLinkStatus = 12;
constexpr uint32_t kReportStop = 13;
constexpr uint32_t kReportRemoteJoined = 1000;
constexpr uint32_t kReportRemoteLeft = 1001;
constexpr uint32_t kLinkLostStatus = 4;

// Little-endian value of the bytes present, at most `width` of them.
uint64_t readPartial(const char* data, int length, int width) {
    // Missing high bytes count as zero: the bytes 01 02 read with width 4 give 0x0201, or 513. A
    // length of zero or less reads nothing and gives 0, so null data is allowed with length 0. The
    // cast through uint8_t keeps a byte such as 0xFF from being sign-extended over the higher
    // bits.
    uint64_t value = 0;
    const int n = length < width ? (length < 0 ? 0 : length) : width;
    for (int i = 0; i < n; ++i) value |= uint64_t{static_cast<uint8_t>(data[i])} << (8 * i);
    return value;
}

// Strict unsigned decimal: digits only, at least one, within u64.
bool parseUid(const char* data, unsigned length, uint64_t* out) {
    // The largest u64 has 20 digits, so longer text is refused at once, leading zeros included.
    // *out is written only on success.
    if (data == nullptr || length == 0 || length > 20) return false;
    uint64_t value = 0;
    for (unsigned i = 0; i < length; ++i) {
        const char c = data[i];
        if (c < '0' || c > '9') return false;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        // Tests for overflow before it can happen. After the 19 digits 1844674407370955161, a last
        // digit 5 passes, since (UINT64_MAX - 5) / 10 is that same number; a last digit 6 lowers
        // the limit by one and is refused.
        if (value > (UINT64_MAX - digit) / 10) return false;
        value = value * 10 + digit;
    }
    *out = value;
    return true;
}

// The bytes are copied out by pointer and size, since the buffer dies on return and a record may
// hold zero bytes.
std::string packed(const Marshallable& record) {
    BlockBuffer buffer;
    Pack p(buffer);
    record.marshal(p);
    return std::string(p.data(), p.size());
}

std::atomic<ChannelTransportFactory> g_transportFactory{nullptr};

}  // namespace

// Read once in each Start, so a change leaves running channels alone. With no factory set, Start
// builds a MultiTransEngine.
void setChannelTransportFactory(ChannelTransportFactory factory) { g_transportFactory.store(factory); }

MultiChannelCore::MultiChannelCore(const JoinChannelExConfig& config, IAudioProcessor* audio, IVideoProcessor* video)
    : m_config(config), m_audioProcessor(audio), m_videoProcessor(video) {
    // Defaults that hold until setAudioPlayerEvent replaces them; Start copies them for the
    // receiver.
    m_audioSettings.callbackDecodeData = true;
    m_audioSettings.renderAudioData = true;
    RV::Log::log(kTag, RV::LOG_LEVEL_INFO, "ChannelHolder init uid=%d %d", static_cast<int>(m_config.uid),
                 m_config.options.optionFlag21 ? 1 : 0);
    // Built here and not in Start, so it lives through Stop and a later Start. The other methods
    // rely on it being present until the destructor.
    m_estimator = std::make_unique<BandwidthEstimator>(this);
}

MultiChannelCore::~MultiChannelCore() {
    RV::Log::log(kTag, RV::LOG_LEVEL_INFO, "~ChannelHolder uid=%d", static_cast<int>(m_config.uid));
    // The transport first: once it is gone no callback reaches what follows.
    std::unique_ptr<IMTransEngine> transport;
    {
        std::lock_guard<std::mutex> lock(m_transportMutex);
        // Swapped out under the lock but stopped outside it: if stop waits for a callback that is
        // inside send, holding the mutex that send needs would deadlock.
        transport.swap(m_transport);
    }
    if (transport) transport->stop();
    transport.reset();
    // The encoders end before the pusher goes, because an encoded frame arriving later would
    // create a new pusher through ensurePusherLocked.
    if (m_codec) m_codec->stop();
    {
        std::lock_guard<std::mutex> lock(m_pusherMutex);
        if (m_pusher) m_pusher->stop();
        m_pusher.reset();
    }
    if (m_receiver) m_receiver->stop();
    m_receiver.reset();
    m_codec.reset();
    // The estimator holds a pointer to this holder, so it is detached before it is destroyed.
    m_estimator->clearCallback();
    m_estimator.reset();
}

// ------------------------------------------------------------------- lifecycle

void MultiChannelCore::SetUploadConfig(const MIEUploadConfig& config) {
    RV::Log::log(kTag, RV::LOG_LEVEL_INFO, "SetUploadConfig");
    MIEVideoUploadConfig video;
    {
        // The video part is copied out so that the codec is called without m_configMutex held.
        std::lock_guard<std::mutex> lock(m_configMutex);
        m_uploadConfig.copy(config);
        video = m_uploadConfig.video;
    }
    if (m_codec) m_codec->updateVideoConfig(video);
    std::lock_guard<std::mutex> lock(m_pusherMutex);
    // Works before Start too: the pusher is created here if need be, so the config has somewhere
    // to go.
    ensurePusherLocked();
    m_pusher->applyUploadConfig(config);
}

// Only stores the four flags. A receiver that is already running keeps the settings it was started
// with; the next Start reads the new ones.
void MultiChannelCore::setAudioPlayerEvent(const AudioPlayerEvent& event) {
    std::lock_guard<std::mutex> lock(m_configMutex);
    m_audioSettings.callbackDecodeData = event.callbackDecodeData;
    m_audioSettings.renderAudioData = event.renderAudioData;
    m_audioSettings.directDecode = event.directDecode;
    m_audioSettings.directCallback = event.directCallback;
}

int MultiChannelCore::Start() {
    RV::Log::log(kTag, RV::LOG_LEVEL_INFO, "ChannelHolder Start uid=%d %d", static_cast<int>(m_config.uid),
                 m_started.load() ? 1 : 0);
    // The exchange lets one caller through: a second Start before Stop returns 0 and builds
    // nothing.
    if (m_started.exchange(true)) return 0;
    MIEVideoUploadConfig video;
    AudioPlayerEvent settings;
    {
        // Both settings are copied under one lock, and the engines are then built without holding
        // it.
        std::lock_guard<std::mutex> lock(m_configMutex);
        video = m_uploadConfig.video;
        settings = m_audioSettings;
    }
    m_codec = std::make_unique<MultiChannelCodec>(m_audioProcessor, m_videoProcessor, this);
    m_codec->start(video);
    // The receiver hands decoded PCM to this holder, which adds the channel's
    // name before the application hears it.
    m_receiver = std::make_unique<MultiChannel>(this, m_videoProcessor, m_config);
    m_receiver->start(settings);
    RV::Log::log(kTag, RV::LOG_LEVEL_INFO, "ChannelHolder Start uid=%d", static_cast<int>(m_config.uid));
    std::unique_ptr<IMTransEngine> transport;
    if (ChannelTransportFactory factory = g_transportFactory.load()) {
        // A transport from the factory is not started here, and it is filed only after the factory
        // returns, so a send made during the factory call returns 0.
        transport = factory(this, m_config);
    } else {
        auto engine = std::make_unique<MultiTransEngine>(this, m_config);
        // Filed before the join: the link-up may arrive before start returns,
        // and its join notice goes out through m_transport.
        MultiTransEngine* raw = engine.get();
        {
            std::lock_guard<std::mutex> lock(m_transportMutex);
            m_transport = std::move(engine);
        }
        // Called with m_transportMutex free, because a link-up during start sends the join notice
        // and send takes that mutex.
        raw->start();
        return 0;
    }
    std::lock_guard<std::mutex> lock(m_transportMutex);
    m_transport = std::move(transport);
    return 0;
}

int MultiChannelCore::Stop() {
    RV::Log::log(kTag, RV::LOG_LEVEL_INFO, "ChannelHolder stop %d uid %d", m_started.load() ? 1 : 0,
                 static_cast<int>(m_config.uid));
    // A Stop without a Start, or a second one, ends here and reports nothing.
    if (!m_started.load()) return 0;
    // The transport goes first: after its stop no transport callback runs,
    // so none can announce a link-up after the link-down below or reach the
    // codec and pusher released after it.
    std::unique_ptr<IMTransEngine> transport;
    {
        std::lock_guard<std::mutex> lock(m_transportMutex);
        transport.swap(m_transport);
    }
    if (transport) transport->stop();
    transport.reset();
    // Pairs each link-up notice with one link-down notice: a channel that never linked up reports
    // no stop, and clearing the flag lets the next link-up be announced again.
    if (m_joinNotified.exchange(false)) {
        AppProxy::instance().OnTransStatusChange(false);
        report(kReportStop, "stop", 4);
    }
    // Falls before the codec stops, so frames the encoders still deliver are dropped at the check
    // in onEncodedAudio and onEncodedVideo.
    m_linkOk.exchange(false);
    m_started.exchange(false);
    if (m_codec) {
        m_codec->stop();
        m_codec.reset();
    }
    std::lock_guard<std::mutex> lock(m_pusherMutex);
    if (m_pusher) {
        m_pusher->stop();
        m_pusher.reset();
    }
    return 0;
}

// The four switches only set flags that are read for each frame or packet. They take effect with
// the next one, leave the engines running, and return 0 in every case.
int MultiChannelCore::setVideoPublishOff(bool off) {
    m_videoPublishOff.exchange(off);
    return 0;
}
int MultiChannelCore::setAudioPublishOff(bool off) {
    m_audioPublishOff.exchange(off);
    return 0;
}
int MultiChannelCore::setVideoReceiveOff(bool off) {
    m_videoReceiveOff.exchange(off);
    return 0;
}
int MultiChannelCore::setAudioReceiveOff(bool off) {
    m_audioReceiveOff.exchange(off);
    return 0;
}

bool MultiChannelCore::hasPusher() {
    std::lock_guard<std::mutex> lock(m_pusherMutex);
    return m_pusher != nullptr;
}

// The caller holds m_pusherMutex. An existing pusher is kept as it is, so calling this before each
// use costs one check.
void MultiChannelCore::ensurePusherLocked() {
    if (m_pusher) return;
    m_pusher = std::make_unique<MultiChannelPusher>(this);
    m_pusher->start(MIETransferConfig());
    m_pusher->setChannelId(m_config.channelId);
}

// ------------------------------------------------------------- local media in

void MultiChannelCore::onCameraFrame(unsigned char* frame, int size, int width, int height, int rotation,
                                     uint64_t timestampMs, int format) {
    // All three must hold: the link is up, video publishing is not switched off, and the channel
    // was joined with the camera track on.
    if (!m_linkOk.load() || m_videoPublishOff.load() || !m_config.options.publishCameraTrack) return;
    if (m_codec) m_codec->pushVideo(frame, size, width, height, rotation, timestampMs, format);
}

void MultiChannelCore::pushRawFrame(const char* pixels, int size, const char* frameRecord, int recordLength) {
    if (!m_linkOk.load() || m_videoPublishOff.load() || !m_config.options.publishCameraTrack) return;
    if (m_codec) m_codec->pushEncodeData(pixels, size, frameRecord, recordLength);
}

void MultiChannelCore::pushVideoFrame(const char* pixels, int size, const char* frameRecord, int recordLength, int) {
    if (!m_linkOk.load() || m_videoPublishOff.load() || !m_config.options.publishCustomVideoTrack) return;
    // Camera and custom frames would feed the same video encoder, so with both options set the
    // camera wins and custom frames are refused, with a log line for each.
    if (m_config.options.publishCameraTrack) {
        RV::Log::log(kTag, RV::LOG_LEVEL_INFO, "pushVideoFrame publishCameraTrack and publishCustomVideoTrack are true");
        return;
    }
    if (m_codec) m_codec->pushEncodeData(pixels, size, frameRecord, recordLength);
}

void MultiChannelCore::pushAudioFrame(const int8_t* pcm, int samples, int sampleRate, int channels,
                                      int bytesPerSample) {
    if (m_audioPublishOff.load() || !m_linkOk.load() || !m_config.options.publishCustomAudioTrack) return;
    // PCM reaches the encoder only when the custom audio track is on and the microphone track is
    // off; with both set it is refused.
    if (m_config.options.publishMicrophoneTrack) {
        RV::Log::log(kTag, RV::LOG_LEVEL_INFO,
                     "pushEncodeVideo publishMicrophoneTrack and publishCustomAudioTrack are true");
        return;
    }
    if (m_codec) m_codec->pushAudio(pcm, samples, sampleRate, channels, bytesPerSample);
}

void MultiChannelCore::onEncodedAudio(MIEPushEncodedAudioData& frame) {
    // The checks of pushAudioFrame are repeated because encoding runs on another thread: the link
    // or the switch may have changed since the PCM went in.
    if (!m_linkOk.load() || m_audioPublishOff.load() || !m_config.options.publishCustomAudioTrack) return;
    std::lock_guard<std::mutex> lock(m_pusherMutex);
    ensurePusherLocked();
    m_pusher->pushEncodedAudioData(frame);
}

void MultiChannelCore::onEncodedVideo(MIEPushEncodedVideoData& frame) {
    // No track option is tested here: camera and custom video share this encoder, and each was
    // checked against its own option on the way in.
    if (!m_linkOk.load() || m_videoPublishOff.load()) return;
    std::lock_guard<std::mutex> lock(m_pusherMutex);
    ensurePusherLocked();
    m_pusher->pushEncodedVideoData(frame);
}

// Takes audio that is already encoded, so it bypasses the codec and goes straight to the pusher.
void MultiChannelCore::pushEncodedAudioData(MIEPushEncodedAudioData& frame, const std::string& header) {
    if (!m_linkOk.load() || m_audioPublishOff.load()) return;
    std::lock_guard<std::mutex> lock(m_pusherMutex);
    ensurePusherLocked();
    // A codec header has to go out before the first audio frame. A frame that is itself a header
    // settles this; otherwise the given header is sent first, with the frame's timestamp and
    // codec. The first data frame with a header thus makes two pushes and the next one makes one.
    // An empty header leaves the flag unset, so a later call can still supply it.
    if (frame.isHeader != 0) m_audioHeaderSent.exchange(true);
    if (!m_audioHeaderSent.load() && !header.empty()) {
        MIEPushEncodedAudioData headerFrame;
        headerFrame.timestamp = frame.timestamp;
        headerFrame.codecType = frame.codecType;
        headerFrame.isHeader = 1;
        headerFrame.payload = header;
        m_pusher->pushEncodedAudioData(headerFrame);
        m_audioHeaderSent.exchange(true);
    }
    m_pusher->pushEncodedAudioData(frame);
}

void MultiChannelCore::requestRemoteKeyFrame(uint64_t remoteUid) { sendControl(kChannelKeyFrameRequest, remoteUid); }

void MultiChannelCore::subscribeAVStream(uint64_t remoteUid, bool isVideo) {
    if (m_receiver) m_receiver->subscribeAVStream(remoteUid, isVideo);
}

void MultiChannelCore::unsubscribeAVStream(uint64_t remoteUid, bool isVideo) {
    if (m_receiver) m_receiver->unsubscribeAVStream(remoteUid, isVideo);
}

// ------------------------------------------------------------------ interfaces

int MultiChannelCore::send(uint32_t type, const void* data, int length) {
    // Before link-up nothing is sent and 0 is returned, as it is when the transport is already
    // gone.
    if (!m_linkOk.load()) return 0;
    // A pusher may send while its caller holds m_pusherMutex, so the order is pusher mutex first,
    // then this one. Code that takes them the other way round could deadlock.
    std::lock_guard<std::mutex> lock(m_transportMutex);
    if (!m_transport) return 0;
    return m_transport->send(type, data, length);
}

int MultiChannelCore::onDecodeData(void* pcm, int length, uint64_t timestamp, int sampleRate, int channels,
                                   uint64_t streamId) {
    if (m_audioProcessor) {
        std::string channel = m_config.channelId;
        m_audioProcessor->onDecodeDataEx(pcm, length, timestamp, sampleRate, channels, streamId, channel);
    }
    return 0;
}

// Undecoded audio goes on without the channel's name, unlike the PCM in onDecodeData.
void MultiChannelCore::onRevAudioData(uint64_t streamId, AudioHead& head, const char* data, int length) {
    if (m_audioProcessor) m_audioProcessor->onRevAudioData(streamId, head, data, length);
}

MIEUploadConfig* MultiChannelCore::getUploadConfig() {
    std::lock_guard<std::mutex> lock(m_configMutex);
    // The caller reads through the pointer after the lock is released, so it gets a separate copy
    // that SetUploadConfig does not write to. The next call overwrites that copy.
    m_estimatorConfig = m_uploadConfig;
    return &m_estimatorConfig;
}

void MultiChannelCore::reportStatistics(int bandsKbps, uint8_t localLevel) {
    std::lock_guard<std::mutex> lock(m_pusherMutex);
    // Creates no pusher: statistics that come before the first one exists are dropped.
    if (m_pusher) m_pusher->reportStatistics(bandsKbps, localLevel);
}

// ---------------------------------------------------------------------- events

void MultiChannelCore::report(uint32_t type, const char* data, uint32_t length) {
    if (m_videoProcessor) m_videoProcessor->doUploadCallback(type, data, length);
}

// Adds the local uid and the channel's name, which report leaves out, so the application can tell
// channels apart.
void MultiChannelCore::reportEx(int type, const char* data, int length) {
    if (m_videoProcessor == nullptr) return;
    std::string channel = m_config.channelId;
    m_videoProcessor->doUploadCallbackEx(type, data, length, m_config.uid, channel);
}

void MultiChannelCore::sendControl(uint32_t kind, uint64_t uid) {
    // Four bytes of kind, then eight of uid, both little-endian whatever the host: uid 258 is sent
    // as 02 01 and six zero bytes. handleData reads the same layout.
    char packet[12];
    for (int i = 0; i < 4; ++i) packet[i] = static_cast<char>((kind >> (8 * i)) & 0xff);
    for (int i = 0; i < 8; ++i) packet[4 + i] = static_cast<char>((uid >> (8 * i)) & 0xff);
    send(kind, packet, sizeof packet);
}

void MultiChannelCore::makeKeyFrame() {
    if (m_codec) m_codec->requestKeyFrame();
    // The application is told even when there is no codec to ask. The 4 is the text's length
    // without its terminator.
    report(kReportKeyFrame, "temp", 4);
}

void MultiChannelCore::onRudpEvent(rudp_cb_type type, int64_t remoteUid, std::string&, const char* data,
                                   int length) {
    switch (static_cast<int>(type)) {
    case RUDP_CB_DATA:
        handleData(remoteUid, data, length);
        return;
    case RUDP_CB_BANDWIDTH:
        handleBandwidth(2, data, length);
        return;
    case RUDP_CB_PACKET_DROPPED:
        // A drop report serves twice: it updates the bitrates from the bandwidth it carries, then
        // goes to the application as a link event, and handleLink asks for a key frame.
        handleBandwidth(3, data, length);
        handleLink(3, data, length);
        return;
    case RUDP_CB_LINK_OK:
        handleLink(4, data, length);
        return;
    case RUDP_CB_NETWORK_REPORT: {
        std::string record;
        // Null data or a length of zero or less is passed as size 0, since a negative length cast
        // to size_t would become huge. An empty record is not reported.
        if (m_estimator->calculateNet(data, data && length > 0 ? static_cast<size_t>(length) : 0, false, record) &&
            !record.empty())
            reportEx(kReportNetwork, record.data(), static_cast<int>(record.size()));
        return;
    }
    case RUDP_CB_REMOTE_LEFT: {
        // Reported as a link status without the remote uid. The member's receive state is dropped
        // by extension event 5, not here.
        LinkStatusEvent status;
        status.result = kLinkLostStatus;
        const std::string record = packed(status);
        reportEx(kReportLinkStatus, record.data(), static_cast<int>(record.size()));
        return;
    }
    default:
        return;
    }
}

void MultiChannelCore::handleData(int64_t remoteUid, const char* data, int length) {
    // The first four bytes are the packet kind, so anything shorter cannot be routed. Exactly four
    // bytes pass and leave an empty body.
    if (data == nullptr || length < 4) {
        RV::Log::log(kTag, RV::LOG_LEVEL_ERROR, "data packet of %d bytes from uid %llu dropped", length,
                     static_cast<unsigned long long>(remoteUid));
        return;
    }
    const auto kind = static_cast<uint32_t>(readPartial(data, length, 4));
    const char* rest = data + 4;
    const int restLength = length - 4;
    const auto sender = static_cast<uint64_t>(remoteUid);
    switch (kind) {
    case kChannelVideo:
        if (m_videoReceiveOff.load() || !m_receiver) return;
        // The request carries the sender's uid, and a peer acts on it only if the uid is its own
        // or zero. The receiver's other results need no answer.
        if (m_receiver->onRecvVideo(sender, rest, restLength) == MultiVideoCallback::kRequestKeyFrame)
            sendControl(kChannelKeyFrameRequest, sender);
        return;
    case kChannelAudio:
        if (m_audioReceiveOff.load() || !m_receiver) return;
        m_receiver->onRecvAudio(sender, rest, restLength);
        return;
    case kChannelKeyFrameRequest: {
        const uint64_t target = readPartial(rest, restLength, 8);
        RV::Log::log(kTag, RV::LOG_LEVEL_INFO, "REQUEST_I_FRAME src_uid=%llu, uid=%llu localUid=%llu",
                     static_cast<unsigned long long>(sender), static_cast<unsigned long long>(target),
                     static_cast<unsigned long long>(m_config.uid));
        // Zero addresses everyone. A request with an empty body also reads as 0, so it is answered
        // too.
        if (target == 0 || target == m_config.uid) makeKeyFrame();
        return;
    }
    case kChannelJoinNotice:
        // A newcomer cannot decode predicted frames without a key frame to start from, so one is
        // made at once.
        makeKeyFrame();
        return;
    default:
        return;
    }
}

void MultiChannelCore::handleLink(int type, const char* data, int length) {
    if (type == 4) {
        // Set before anything else, because send returns 0 while it is false and the join notice
        // below would be lost.
        m_linkOk.exchange(true);
        // A repeated link-up without a Stop between is not announced again, but the steps after
        // this block still run each time.
        if (!m_joinNotified.exchange(true)) {
            AppProxy::instance().OnTransStatusChange(true);
            report(kReportLinkUp, data, length > 0 ? static_cast<uint32_t>(length) : 0);
        }
        if (m_receiver) m_receiver->onLinkUp();
        if (m_codec) m_codec->setStarted();
        // Members that receive this make a key frame, so this side can begin to decode their
        // video.
        sendControl(kChannelJoinNotice, m_config.uid);
        RV::Log::log(kTag, RV::LOG_LEVEL_INFO, "send RUDP_JOIN event");
    }
    // Reached for both types: a drop (3) skips the block above and does only these last two steps.
    // The key frame is asked of the codec directly, so no key frame event is reported as
    // makeKeyFrame would do.
    reportEx(type, data, length);
    if (m_codec) m_codec->requestKeyFrame();
}

void MultiChannelCore::handleBandwidth(int type, const char* data, int length) {
    if (!m_estimator) return;
    // Only the first four bytes count; null data gives an available bandwidth of 0.
    const auto available = static_cast<uint32_t>(readPartial(data, data ? length : 0, 4));
    std::string record;
    if (m_estimator->calculateBan(available, record)) reportEx(type, record.data(), static_cast<int>(record.size()));
    // The bitrates are applied whether or not the estimator gave a record to report. It counts in
    // kilobits and the encoders in bits per second, so a video band of 600 becomes 600000.
    if (m_codec) {
        m_codec->adjustVideoBitrate(static_cast<int>(m_estimator->videoBand() * 1000));
        m_codec->adjustAudioBitrate(static_cast<int>(m_estimator->audioBand() * 1000));
    }
}

void MultiChannelCore::onExtEvent(int type, const char* data, unsigned length, int value) {
    // Each report is packed in its own record: extension events may come on
    // more than one thread.
    switch (type) {
    case 1:
    case 2: {
        if (m_videoProcessor == nullptr) return;
        MultiChannelEventResult result;
        result.result = static_cast<uint32_t>(value);
        result.uid = m_config.uid;
        // The text comes with a length and may be null, which std::string must not be given, so
        // null becomes an empty message.
        result.message = data ? std::string(data, length) : std::string();
        result.channel = m_config.channelId;
        const std::string record = packed(result);
        reportEx(type == 1 ? kReportJoined : kReportLeft, record.data(), static_cast<int>(record.size()));
        return;
    }
    case 3: {
        if (m_videoProcessor == nullptr) return;
        LinkStatusEvent status;
        status.result = static_cast<uint32_t>(value);
        const std::string record = packed(status);
        reportEx(kReportLinkStatus, record.data(), static_cast<int>(record.size()));
        return;
    }
    case 4:
    case 5: {
        uint64_t remote = 0;
        // The remote uid arrives as decimal text. Anything else is dropped before it can remove a
        // member or be reported.
        if (!parseUid(data, length, &remote)) {
            RV::Log::log(kTag, RV::LOG_LEVEL_ERROR, "extension event %d: %u bytes that are not a decimal uid dropped",
                         type, length);
            return;
        }
        // A member that left keeps no receive state here.
        if (type == 5 && m_receiver) m_receiver->removeMember(remote);
        MultiChannelEventResult result;
        result.uid = remote;
        result.channel = m_config.channelId;
        const std::string record = packed(result);
        // Tested only here, after the removal above, so a departed member's decoder is freed even
        // when there is no video processor to tell. The application hears of the departure once
        // that state is gone.
        if (m_videoProcessor)
            reportEx(type == 4 ? kReportRemoteJoined : kReportRemoteLeft, record.data(), static_cast<int>(record.size()));
        return;
    }
    default:
        return;
    }
}

}  // namespace RVMediaLibrary

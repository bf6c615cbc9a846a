// Configuration, event and query records that reach the media library through
// its C interface, and the small records the transfer manager hands to the
// upload callback. Fields are encoded in the order they are declared here; a
// member marked "not encoded" lives only on this side.
//
// Plain values: copied deeply, owned by whoever holds them, no lock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "avconduit/records/record_decode.h"

namespace RVMediaLibrary {

// Placeholders from the documentation address range: the records carry a
// server and a relay address by default, and nothing may reach a real host
// through a record that was never filled in.
inline constexpr char kDefaultServerAddress[] = "203.0.113.100:30001";
inline constexpr char kDefaultRelayHost[] = "203.0.113.100";

// The configuration of media_engine_create; the library reads only this byte.
struct RTCEngineConfig : Marshallable {
    bool enableLog = false;

    void marshal(Pack& p) const override;
    void unmarshal(Unpack& up) override;
};

struct MIEAudioUploadConfig : Marshallable {
    uint32_t sampleRate = 0;  // 0: the record carries no audio parameters
    uint32_t channels = 0;
    uint32_t frameSize = 0;  // samples per channel per frame
    uint32_t bitrate = 0;
    uint32_t codecType = 0;

    void marshal(Pack& p) const override;
    void unmarshal(Unpack& up) override;
};

struct MIEVideoUploadConfig : Marshallable {
    uint32_t encodeWidth = 0;
    uint32_t encodeHeight = 0;  // 0: the record carries no video parameters
    uint32_t minVideoBitrateInbps = 0;
    uint32_t maxVideoBitrateInbps = 0;
    uint32_t realVideoBitrateInbps = 0;
    uint32_t codecType = 0;
    uint32_t fps = 0;
    uint32_t mirror = 0;
    uint32_t keyFrameInterval = 3;
    uint32_t mode = 2;

    void marshal(Pack& p) const override;
    void unmarshal(Unpack& up) override;
};

// One relay endpoint.
struct UDPConfig : Marshallable {
    uint64_t relayId = 122222;
    std::string relayHost = kDefaultRelayHost;
    uint32_t relayPort = 30001;  // only the low 16 bits are used
    uint32_t relayValue = 10089;
    uint32_t relayType = 2;

    void marshal(Pack& p) const override;
    void unmarshal(Unpack& up) override;
};

struct MIETransferConfig : Marshallable {
    std::string server = kDefaultServerAddress;  // carried, not used
    uint32_t clientMode = 1;
    std::vector<UDPConfig> relays;
    uint64_t appId = 0;
    uint64_t uid = 0;
    std::string channel;
    std::string token;  // the channel's access token: never logged
    // Not encoded: set by the library itself, 0 in every decoded record.
    uint32_t linkOption = 0;

    void marshal(Pack& p) const override;
    void unmarshal(Unpack& up) override;
};

struct MIEUploadConfig : Marshallable {
    uint32_t enableAudio = 1;
    uint32_t enableVideo = 1;
    MIEAudioUploadConfig audio;
    MIEVideoUploadConfig video;
    MIETransferConfig transfer;

    void marshal(Pack& p) const override;
    void unmarshal(Unpack& up) override;

    // Merges a newer configuration into this stored one: the flags, the
    // client mode and the relays always; the audio part only when it carries
    // a sample rate, the video part only when it carries a height. Channel,
    // user, token, server, application id and link option stay: they travel
    // only with the call that starts the transfer.
    void copy(const MIEUploadConfig& source);
};

struct MIEMuteMediaEvent : Marshallable {
    uint32_t muteKind = 0;  // 1 received video, 2 received audio
    bool mute = false;

    void marshal(Pack& p) const override;
    void unmarshal(Unpack& up) override;
};

struct VideoFrameRateControl : Marshallable {
    int32_t frameRate = 0;

    void marshal(Pack& p) const override;
    void unmarshal(Unpack& up) override;
};

struct LinkStatusEvent : Marshallable {
    uint32_t result = 0;

    void marshal(Pack& p) const override;
    void unmarshal(Unpack& up) override;
};

struct MultiChannelEvent : Marshallable {
    std::string channelId;
    uint64_t uid = 0;
    // Not encoded: channelId followed by the decimal uid, set by decoding.
    std::string key;

    void marshal(Pack& p) const override;
    void unmarshal(Unpack& up) override;
};

// Its own field first, then those of MultiChannelEvent.
struct SubscriberStreamEvent : MultiChannelEvent {
    uint64_t remoteUid = 0;

    void marshal(Pack& p) const override;
    void unmarshal(Unpack& up) override;
};

// Audio events and queries (types 1000-1999).

struct AudioEnableEvent : Marshallable {
    uint32_t type = 0;
    bool enable = false;

    void marshal(Pack& p) const override;
    void unmarshal(Unpack& up) override;
};

struct AudioAdjustEvent : Marshallable {
    uint32_t kind = 0;
    uint32_t value = 0;

    void marshal(Pack& p) const override;
    void unmarshal(Unpack& up) override;
};

struct AudioProfileEvent : Marshallable {
    uint32_t profile = 0;
    uint32_t scenario = 0;

    void marshal(Pack& p) const override;
    void unmarshal(Unpack& up) override;
};

struct AudioVolumeIndicationEvent : Marshallable {
    uint32_t interval = 0;
    uint32_t smoothing = 0;
    bool flag = false;

    void marshal(Pack& p) const override;
    void unmarshal(Unpack& up) override;
};

struct EnumerateAudioDevicesEvent : Marshallable {
    uint32_t kind = 0;

    void marshal(Pack& p) const override;
    void unmarshal(Unpack& up) override;
};

struct AudioDevice : Marshallable {
    std::string device;
    uint32_t index = 0;

    void marshal(Pack& p) const override;
    void unmarshal(Unpack& up) override;
};

struct AudioDevicesEvent : Marshallable {
    std::vector<AudioDevice> devices;

    void marshal(Pack& p) const override;
    void unmarshal(Unpack& up) override;
};

struct SetDeviceInfoEvent : Marshallable {
    uint32_t kind = 0;
    AudioDevice device;

    void marshal(Pack& p) const override;
    void unmarshal(Unpack& up) override;
};

struct MuteDeviceEvent : Marshallable {
    uint32_t kind = 0;
    bool mute = false;

    void marshal(Pack& p) const override;
    void unmarshal(Unpack& up) override;
};

struct AudioMixingEvent : Marshallable {
    std::string filePath;
    bool loop = false;
    uint32_t startParam = 0;
    uint32_t position = 0;
    uint32_t action = 0;

    void marshal(Pack& p) const override;
    void unmarshal(Unpack& up) override;
};

// The audio manager's working configuration.
struct AudioConfig : Marshallable {
    uint32_t sampleRate = 48000;
    uint32_t channels = 1;
    uint32_t frameSize = 480;
    uint32_t bitrate = 64000;
    uint32_t codecType = 1;
    uint32_t extraA = 100;
    uint32_t extraB = 1;
    uint32_t extraC = 2;
    bool extraFlagA = false;
    bool extraFlagB = false;
    bool callbackDecodeData = false;
    bool renderAudioData = true;
    bool directDecode = false;
    uint32_t captureParam = 3;

    void marshal(Pack& p) const override;
    void unmarshal(Unpack& up) override;
};

}  // namespace RVMediaLibrary

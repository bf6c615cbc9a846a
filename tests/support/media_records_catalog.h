// Every mediaSox record of the media library, each with a factory for a
// default-constructed record and one for a sample whose every field differs
// from its default (lists and maps hold two entries), so a sweep over the
// catalog reaches every field of every record. Shared by the record tests and
// the record fuzz target.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "avconduit/records/media_config_records.h"
#include "avconduit/records/receive_records.h"

namespace vltest {

// One row of the catalog. Callers see a record only through the Marshallable base, so one loop can
// handle every type. Each call of a factory builds a new object that the caller owns, so changing
// it leaves the catalog as it was.
struct MediaRecordKind {
    std::string name;
    std::function<std::unique_ptr<RVMediaLibrary::Marshallable>()> make;    // defaults
    std::function<std::unique_ptr<RVMediaLibrary::Marshallable>()> sample;  // every field set
};

// Encodes a record into a fresh buffer; "error" holds the writer's flag.
struct Encoded {
    std::string bytes;
    bool error = false;
};
// Works for any row of the catalog, through marshal on the base type. The bytes are copied out
// before the local buffer and Pack end, so the result stands on its own. A set error flag does not
// hold back the bytes, so look at error before relying on them.
inline Encoded encodeRecord(const RVMediaLibrary::Marshallable& record) {
    RVMediaLibrary::BlockBuffer buffer;
    RVMediaLibrary::Pack pack(buffer);
    record.marshal(pack);
    // data() is tested for null before it reaches the string constructor, and error() is read once
    // marshal has finished.
    return {std::string(pack.data() ? pack.data() : "", pack.size()), pack.error()};
}

namespace detail {

// Builds a row for record type R, which must be default-constructible and derive from
// Marshallable. R is named at each call because it cannot be deduced from a lambda passed as a
// std::function. The objects are deleted through the base pointer, so Marshallable needs a virtual
// destructor.
template <class R>
MediaRecordKind kind(const char* name, std::function<void(R&)> fill) {
    return {name, [] { return std::unique_ptr<RVMediaLibrary::Marshallable>(new R()); },
            [fill] {
                // fill is captured by copy because it runs after kind has returned. It starts from
                // a default record, so a field it does not set keeps its default in the sample.
                auto r = std::make_unique<R>();
                fill(*r);
                return std::unique_ptr<RVMediaLibrary::Marshallable>(std::move(r));
            }};
}

// The port follows from the id, so relays with different ids also differ in port: id 1 gives
// 40001, id 9 gives 40009. relayValue and relayType are the same for every relay built here.
inline RVMediaLibrary::UDPConfig relay(uint64_t id, const char* host) {
    RVMediaLibrary::UDPConfig r;
    r.relayId = id;
    r.relayHost = host;
    r.relayPort = 40000 + static_cast<uint32_t>(id);
    r.relayValue = 7;
    r.relayType = 1;
    return r;
}

// Also the source of the separate audio, video and transfer samples below, so a value changed here
// can change two rows. A new field in one of these records needs a line here, or the samples carry
// its default.
inline void fillUpload(RVMediaLibrary::MIEUploadConfig& r) {
    r.enableAudio = 0;
    r.enableVideo = 2;
    // Drops whatever audio held, so audio fields not set below have their defaults; video and
    // transfer are written field by field over what was there.
    r.audio = {};
    r.audio.sampleRate = 48000;
    r.audio.channels = 2;
    r.audio.frameSize = 960;
    r.audio.bitrate = 96000;
    r.audio.codecType = 4;
    r.video.encodeWidth = 1920;
    r.video.encodeHeight = 1080;
    // The three bitrates are distinct and in order, 1000000 < 4000000 < 8000000, so exchanging two
    // of them shows in a comparison.
    r.video.minVideoBitrateInbps = 1000000;
    r.video.maxVideoBitrateInbps = 8000000;
    r.video.realVideoBitrateInbps = 4000000;
    r.video.codecType = 5;
    r.video.fps = 60;
    r.video.mirror = 1;
    r.video.keyFrameInterval = 4;
    r.video.mode = 1;
    r.transfer.server = "198.51.100.7:4000";
    r.transfer.clientMode = 0;
    // Replaces the list with two relays, on ports 40001 and 40002, so a sweep handles more than
    // one element. The hosts are from a range reserved for documentation.
    r.transfer.relays = {relay(1, "198.51.100.1"), relay(2, "198.51.100.2")};
    // Eight different bytes, too large for 32 bits: a truncated or byte-swapped value cannot come
    // out equal.
    r.transfer.appId = 0x1122334455667788ull;
    r.transfer.uid = 42;
    r.transfer.channel = "room";
    r.transfer.token = "tok-123";
}

}  // namespace detail

// The list is built on the first call and kept until the program ends, so references into it stay
// valid; C++ makes the initialisation of a static local thread-safe. Rows keep the order written
// here. A new record type has to be given a row by hand, since nothing registers itself.
inline const std::vector<MediaRecordKind>& mediaRecordKinds() {
    using namespace RVMediaLibrary;
    using detail::kind;
    static const std::vector<MediaRecordKind> kinds = {
        kind<RTCEngineConfig>("RTCEngineConfig", [](RTCEngineConfig& r) { r.enableLog = true; }),
        kind<MIEUploadConfig>("MIEUploadConfig", detail::fillUpload),
        kind<MIEAudioUploadConfig>("MIEAudioUploadConfig",
                                   [](MIEAudioUploadConfig& r) {
                                       // Fills a whole upload and copies out its audio part, so
                                       // this sample equals the audio nested in the
                                       // MIEUploadConfig sample.
                                       MIEUploadConfig u;
                                       detail::fillUpload(u);
                                       r = u.audio;
                                   }),
        kind<MIEVideoUploadConfig>("MIEVideoUploadConfig",
                                   [](MIEVideoUploadConfig& r) {
                                       MIEUploadConfig u;
                                       detail::fillUpload(u);
                                       r = u.video;
                                   }),
        kind<MIETransferConfig>("MIETransferConfig",
                                [](MIETransferConfig& r) {
                                    // The copy brings both relays along, so this row covers a
                                    // nested list as well.
                                    MIEUploadConfig u;
                                    detail::fillUpload(u);
                                    r = u.transfer;
                                }),
        kind<UDPConfig>("UDPConfig", [](UDPConfig& r) { r = detail::relay(9, "192.0.2.9"); }),
        kind<MIEMuteMediaEvent>("MIEMuteMediaEvent",
                                [](MIEMuteMediaEvent& r) {
                                    r.muteKind = 2;
                                    r.mute = true;
                                }),
        kind<VideoFrameRateControl>("VideoFrameRateControl",
                                    [](VideoFrameRateControl& r) { r.frameRate = -30; }),
        kind<LinkStatusEvent>("LinkStatusEvent", [](LinkStatusEvent& r) { r.result = 3; }),
        kind<MultiChannelEvent>("MultiChannelEvent",
                                [](MultiChannelEvent& r) {
                                    r.channelId = "room";
                                    r.uid = 42;
                                }),
        kind<SubscriberStreamEvent>("SubscriberStreamEvent",
                                    [](SubscriberStreamEvent& r) {
                                        // remoteUid and uid get different values so that a mix-up
                                        // of the two is visible.
                                        r.remoteUid = 7;
                                        r.channelId = "room";
                                        r.uid = 42;
                                    }),
        kind<AudioEnableEvent>("AudioEnableEvent",
                               [](AudioEnableEvent& r) {
                                   r.type = 5;
                                   r.enable = true;
                               }),
        kind<AudioAdjustEvent>("AudioAdjustEvent",
                               [](AudioAdjustEvent& r) {
                                   r.kind = 1;
                                   r.value = 80;
                               }),
        kind<AudioProfileEvent>("AudioProfileEvent",
                                [](AudioProfileEvent& r) {
                                    r.profile = 2;
                                    r.scenario = 3;
                                }),
        kind<AudioVolumeIndicationEvent>("AudioVolumeIndicationEvent",
                                         [](AudioVolumeIndicationEvent& r) {
                                             r.interval = 200;
                                             r.smoothing = 3;
                                             r.flag = true;
                                         }),
        kind<EnumerateAudioDevicesEvent>("EnumerateAudioDevicesEvent",
                                         [](EnumerateAudioDevicesEvent& r) { r.kind = 2; }),
        kind<AudioDevice>("AudioDevice",
                          [](AudioDevice& r) {
                              r.device = "mic";
                              r.index = 1;
                          }),
        kind<AudioDevicesEvent>("AudioDevicesEvent",
                                [](AudioDevicesEvent& r) {
                                    // The two entries must exist before they are indexed below;
                                    // resize default-constructs them.
                                    r.devices.resize(2);
                                    r.devices[0].device = "mic";
                                    r.devices[0].index = 0;
                                    r.devices[1].device = "headset";
                                    r.devices[1].index = 1;
                                }),
        kind<SetDeviceInfoEvent>("SetDeviceInfoEvent",
                                 [](SetDeviceInfoEvent& r) {
                                     r.kind = 1;
                                     r.device.device = "speaker";
                                     r.device.index = 2;
                                 }),
        kind<MuteDeviceEvent>("MuteDeviceEvent",
                              [](MuteDeviceEvent& r) {
                                  r.kind = 1;
                                  r.mute = true;
                              }),
        kind<AudioMixingEvent>("AudioMixingEvent",
                               [](AudioMixingEvent& r) {
                                   r.filePath = "music.wav";
                                   r.loop = true;
                                   r.startParam = 1;
                                   r.position = 2;
                                   r.action = 3;
                               }),
        kind<AudioConfig>("AudioConfig",
                          [](AudioConfig& r) {
                              r.sampleRate = 44100;
                              r.channels = 2;
                              r.frameSize = 441;
                              r.bitrate = 32000;
                              r.codecType = 2;
                              // Different numbers keep the three extras apart if their order is
                              // confused.
                              r.extraA = 1;
                              r.extraB = 2;
                              r.extraC = 3;
                              r.extraFlagA = true;
                              r.extraFlagB = true;
                              r.callbackDecodeData = true;
                              // False here but true in the AudioPlayerEvent sample: the same field
                              // name does not imply the same default in both records, so choose
                              // each value against its own record.
                              r.renderAudioData = false;
                              r.directDecode = true;
                              r.captureParam = 9;
                          }),
        kind<AudioPlayerEvent>("AudioPlayerEvent",
                               [](AudioPlayerEvent& r) {
                                   r.callbackDecodeData = true;
                                   r.renderAudioData = true;
                                   r.directDecode = true;
                               }),
        kind<WebSocketMessage>("WebSocketMessage",
                               [](WebSocketMessage& r) {
                                   r.cmd = "UniRelayStatus";
                                   // The msg field carries JSON text as a plain string; its quotes
                                   // and braces are ordinary characters to the record.
                                   r.msg = "{\"status\":1}";
                               }),
        kind<CommonStatistic>("CommonStatistic",
                              [](CommonStatistic& r) {
                                  r.stats = {{CommonStatistic::kDecodeCacheCount, 4},
                                             {CommonStatistic::kDecodeFps, 60}};
                              }),
        kind<AvailableBands>("AvailableBands",
                             [](AvailableBands& r) {
                                 r.bands = {{AvailableBands::kVideoBand, 1951},
                                            {AvailableBands::kAudioBand, 48}};
                             }),
        kind<NetworkQuality>("NetworkQuality",
                             [](NetworkQuality& r) {
                                 r.localLevel = 1;
                                 r.remoteLevel = 5;
                             }),
        kind<MIESoftDecodeEvent>("MIESoftDecodeEvent",
                                 [](MIESoftDecodeEvent& r) {
                                     r.reserved = 9;
                                     r.disable = 1;
                                 }),
        kind<MIESurfaceChange>("MIESurfaceChange",
                               [](MIESurfaceChange& r) {
                                   // Four different numbers, so surfaces written or read in the
                                   // wrong order do not compare equal.
                                   r.surfaceA = 1;
                                   r.surfaceB = 2;
                                   r.surfaceC = 3;
                                   r.surfaceD = 4;
                                   r.surfaceFlag = true;
                               }),
    };
    return kinds;
}

}  // namespace vltest

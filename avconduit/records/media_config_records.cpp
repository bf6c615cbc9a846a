/*
 * Encodes and decodes the configuration, event and query records, and merges a newer upload
 * configuration into a stored one. Composite records stream their nested records and lists along
 * with their plain fields, so changing a nested record's fields also changes the encoding of the
 * records that hold it. Decoding also sets two members that are not on the wire: the link option
 * is cleared and the channel key is rebuilt.
 */
#include "avconduit/records/media_config_records.h"

#include <string>

namespace RVMediaLibrary {

void RTCEngineConfig::marshal(Pack& p) const { p << enableLog; }
void RTCEngineConfig::unmarshal(Unpack& up) { up >> enableLog; }

void MIEAudioUploadConfig::marshal(Pack& p) const {
    p << sampleRate << channels << frameSize << bitrate << codecType;
}
void MIEAudioUploadConfig::unmarshal(Unpack& up) {
    up >> sampleRate >> channels >> frameSize >> bitrate >> codecType;
}

void MIEVideoUploadConfig::marshal(Pack& p) const {
    p << encodeWidth << encodeHeight << minVideoBitrateInbps << maxVideoBitrateInbps
      << realVideoBitrateInbps << codecType << fps << mirror << keyFrameInterval << mode;
}
// The defaults of 3 for keyFrameInterval and 2 for mode last only until a decode: a payload that
// carries zeros there overwrites them.
void MIEVideoUploadConfig::unmarshal(Unpack& up) {
    up >> encodeWidth >> encodeHeight >> minVideoBitrateInbps >> maxVideoBitrateInbps >>
        realVideoBitrateInbps >> codecType >> fps >> mirror >> keyFrameInterval >> mode;
}

void UDPConfig::marshal(Pack& p) const {
    p << relayId << relayHost << relayPort << relayValue << relayType;
}
void UDPConfig::unmarshal(Unpack& up) {
    up >> relayId >> relayHost >> relayPort >> relayValue >> relayType;
}

void MIETransferConfig::marshal(Pack& p) const {
    p << server << clientMode << relays << appId << uid << channel << token;
}
void MIETransferConfig::unmarshal(Unpack& up) {
    up >> server >> clientMode >> relays >> appId >> uid >> channel >> token;
    // The wire holds no value for this member, so without the reset a record decoded a second time
    // would keep the link option set on it earlier.
    linkOption = 0;
}

void MIEUploadConfig::marshal(Pack& p) const {
    p << enableAudio << enableVideo << audio << video << transfer;
}
void MIEUploadConfig::unmarshal(Unpack& up) {
    up >> enableAudio >> enableVideo >> audio >> video >> transfer;
}

// Merges part by part because assigning the whole record would wipe the stored channel, user and
// token. A source with sampleRate 0 and encodeHeight 720 leaves the stored audio alone but
// replaces the entire video part, including any fields that are zero in the source.
void MIEUploadConfig::copy(const MIEUploadConfig& source) {
    enableAudio = source.enableAudio;
    enableVideo = source.enableVideo;
    if (source.audio.sampleRate != 0) audio = source.audio;
    if (source.video.encodeHeight != 0) video = source.video;
    // An empty source list clears the stored relays; unlike audio and video, no zero field marks
    // it as absent. The identity test merely spares copying the list onto itself.
    if (&source != this) transfer.relays = source.transfer.relays;
    transfer.clientMode = source.transfer.clientMode;
}

void MIEMuteMediaEvent::marshal(Pack& p) const { p << muteKind << mute; }
void MIEMuteMediaEvent::unmarshal(Unpack& up) { up >> muteKind >> mute; }

void VideoFrameRateControl::marshal(Pack& p) const { p << frameRate; }
void VideoFrameRateControl::unmarshal(Unpack& up) { up >> frameRate; }

void LinkStatusEvent::marshal(Pack& p) const { p << result; }
void LinkStatusEvent::unmarshal(Unpack& up) { up >> result; }

void MultiChannelEvent::marshal(Pack& p) const { p << channelId << uid; }
void MultiChannelEvent::unmarshal(Unpack& up) {
    up >> channelId >> uid;
    // Needs both fields read first: channelId "room" and uid 42 give "room42". A record filled in
    // by hand gets no key this way, since encoding neither sets nor writes it.
    key = channelId + std::to_string(uid);
}

void SubscriberStreamEvent::marshal(Pack& p) const {
    p << remoteUid;
    MultiChannelEvent::marshal(p);
}
void SubscriberStreamEvent::unmarshal(Unpack& up) {
    up >> remoteUid;
    // Going through the base decode is what refreshes key; reading channelId and uid directly here
    // would leave it stale.
    MultiChannelEvent::unmarshal(up);
}

void AudioEnableEvent::marshal(Pack& p) const { p << type << enable; }
void AudioEnableEvent::unmarshal(Unpack& up) { up >> type >> enable; }

void AudioAdjustEvent::marshal(Pack& p) const { p << kind << value; }
void AudioAdjustEvent::unmarshal(Unpack& up) { up >> kind >> value; }

void AudioProfileEvent::marshal(Pack& p) const { p << profile << scenario; }
void AudioProfileEvent::unmarshal(Unpack& up) { up >> profile >> scenario; }

void AudioVolumeIndicationEvent::marshal(Pack& p) const { p << interval << smoothing << flag; }
void AudioVolumeIndicationEvent::unmarshal(Unpack& up) { up >> interval >> smoothing >> flag; }

void EnumerateAudioDevicesEvent::marshal(Pack& p) const { p << kind; }
void EnumerateAudioDevicesEvent::unmarshal(Unpack& up) { up >> kind; }

// This encoding is also embedded in AudioDevicesEvent and SetDeviceInfoEvent, so a change of
// fields here alters both of them.
void AudioDevice::marshal(Pack& p) const { p << device << index; }
void AudioDevice::unmarshal(Unpack& up) { up >> device >> index; }

void AudioDevicesEvent::marshal(Pack& p) const { p << devices; }
void AudioDevicesEvent::unmarshal(Unpack& up) { up >> devices; }

void SetDeviceInfoEvent::marshal(Pack& p) const { p << kind << device; }
void SetDeviceInfoEvent::unmarshal(Unpack& up) { up >> kind >> device; }

void MuteDeviceEvent::marshal(Pack& p) const { p << kind << mute; }
void MuteDeviceEvent::unmarshal(Unpack& up) { up >> kind >> mute; }

void AudioMixingEvent::marshal(Pack& p) const {
    p << filePath << loop << startParam << position << action;
}
void AudioMixingEvent::unmarshal(Unpack& up) {
    up >> filePath >> loop >> startParam >> position >> action;
}

void AudioConfig::marshal(Pack& p) const {
    p << sampleRate << channels << frameSize << bitrate << codecType << extraA << extraB << extraC
      << extraFlagA << extraFlagB << callbackDecodeData << renderAudioData << directDecode
      << captureParam;
}
// The first five fields match MIEAudioUploadConfig in order and type. The five bools sit before
// captureParam, so adding another flag among them shifts captureParam for a reader that does not
// know the flag.
void AudioConfig::unmarshal(Unpack& up) {
    up >> sampleRate >> channels >> frameSize >> bitrate >> codecType >> extraA >> extraB >>
        extraC >> extraFlagA >> extraFlagB >> callbackDecodeData >> renderAudioData >>
        directDecode >> captureParam;
}

}  // namespace RVMediaLibrary

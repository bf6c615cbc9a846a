/*
 * Encodes and decodes the multi-channel event records, with each unmarshal reading in exactly the
 * order its marshal wrote. The options block is a run of bools and integers without names or tags,
 * so position alone identifies a field, and swapping two neighbours of one type on one side would
 * decode without an error. The derived records handle their own fields first and then call the
 * MultiChannelEvent half.
 */
#include "avconduit/multichannel/multichannel_records.h"

namespace RVMediaLibrary {

void ChannelMediaOptions::marshal(Pack& p) const {
    p << publishCameraTrack << optionFlag02 << publishMicrophoneTrack << optionFlag04 << optionFlag05
      << optionFlag06 << optionFlag07 << publishCustomAudioTrack << optionFlag09 << optionFlag10 << optionFlag11
      << skipRemoteVideoDecode << optionFlag13 << optionFlag14 << optionFlag15 << publishCustomVideoTrack
      << optionFlag17 << optionFlag18 << optionFlag19 << optionFlag20 << optionFlag21 << optionFlag22
      << optionFlag23 << optionValue24 << transportMode << optionValue26 << transportParameter << optionValue28;
}

void ChannelMediaOptions::unmarshal(Unpack& up) {
    up >> publishCameraTrack >> optionFlag02 >> publishMicrophoneTrack >> optionFlag04 >> optionFlag05 >>
        optionFlag06 >> optionFlag07 >> publishCustomAudioTrack >> optionFlag09 >> optionFlag10 >> optionFlag11 >>
        skipRemoteVideoDecode >> optionFlag13 >> optionFlag14 >> optionFlag15 >> publishCustomVideoTrack >>
        optionFlag17 >> optionFlag18 >> optionFlag19 >> optionFlag20 >> optionFlag21 >> optionFlag22 >>
        optionFlag23 >> optionValue24 >> transportMode >> optionValue26 >> transportParameter >> optionValue28;
}

void JoinChannelExConfig::marshal(Pack& p) const {
    options.marshal(p);
    p << transportText << transportId << transportFlag;
    MultiChannelEvent::marshal(p);
}

void JoinChannelExConfig::unmarshal(Unpack& up) {
    options.unmarshal(up);
    up >> transportText >> transportId >> transportFlag;
    // The base call stays last because channelId and uid are the trailing fields on the wire; it
    // also sets key from them, which no code here does itself.
    MultiChannelEvent::unmarshal(up);
}

void MultiChannelEnableEvent::marshal(Pack& p) const {
    p << disabled;
    MultiChannelEvent::marshal(p);
}

void MultiChannelEnableEvent::unmarshal(Unpack& up) {
    up >> disabled;
    MultiChannelEvent::unmarshal(up);
}

}  // namespace RVMediaLibrary

// The records of the multi-channel events (200-209): every one ends with the
// channel name and the local uid of MultiChannelEvent, whose decoding derives
// the key (name followed by the decimal uid) that names the channel's holder.
//
// Plain values: copied deeply, owned by whoever holds them, no lock.
#pragma once

#include <cstdint>
#include <string>

#include "avconduit/records/media_config_records.h"

namespace RVMediaLibrary {

// 23 bools then 5 i32, in wire order.
struct ChannelMediaOptions : Marshallable {
    bool publishCameraTrack = false;
    bool optionFlag02 = false;
    bool publishMicrophoneTrack = false;
    bool optionFlag04 = false;
    bool optionFlag05 = false;
    bool optionFlag06 = false;
    bool optionFlag07 = false;
    bool publishCustomAudioTrack = false;
    bool optionFlag09 = false;
    bool optionFlag10 = false;
    bool optionFlag11 = false;
    bool skipRemoteVideoDecode = false;
    bool optionFlag13 = false;
    bool optionFlag14 = false;
    bool optionFlag15 = false;
    bool publishCustomVideoTrack = false;
    bool optionFlag17 = false;
    bool optionFlag18 = false;
    bool optionFlag19 = false;
    bool optionFlag20 = false;
    bool optionFlag21 = false;
    bool optionFlag22 = false;
    bool optionFlag23 = false;
    int32_t optionValue24 = 0;
    int32_t transportMode = 0;
    int32_t optionValue26 = 0;
    int32_t transportParameter = 0;
    int32_t optionValue28 = 0;

    void marshal(Pack& p) const override;
    void unmarshal(Unpack& up) override;
};

// Event 200.
struct JoinChannelExConfig : MultiChannelEvent {
    ChannelMediaOptions options;
    std::string transportText;  // the channel server, "host:port"
    uint64_t transportId = 0;
    bool transportFlag = false;

    void marshal(Pack& p) const override;
    void unmarshal(Unpack& up) override;
};

// Events 202-205.
struct MultiChannelEnableEvent : MultiChannelEvent {
    bool disabled = false;

    void marshal(Pack& p) const override;
    void unmarshal(Unpack& up) override;
};

}  // namespace RVMediaLibrary

// The join the client sends to the media library (event 103, or the manager's
// upload configuration and Start) in the tests that play the client against a
// host on the loopback address: 48 kHz audio at 64 kbit/s, the given picture
// height, client mode 1, the test app id and uid, room "room".
#pragma once

#include <cstdint>
#include <string>

#include "avconduit/records/media_config_records.h"

namespace vltest {

inline RVMediaLibrary::MIEUploadConfig clientJoin(uint16_t port, const std::string& token, int encodeHeight) {
    RVMediaLibrary::MIEUploadConfig upload;
    upload.audio.sampleRate = 48000;
    upload.audio.bitrate = 64000;
    upload.video.encodeHeight = encodeHeight;
    upload.transfer.clientMode = 1;
    upload.transfer.appId = 1001;
    upload.transfer.uid = 42;
    upload.transfer.channel = "room";
    upload.transfer.token = token;
    upload.transfer.server = "127.0.0.1:" + std::to_string(port);
    return upload;
}

}  // namespace vltest

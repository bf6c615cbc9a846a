// What the transfer manager holds of the audio device manager. Slot order is
// part of the interface; new operations go at the end.
#pragma once

#include <string>

namespace RVMediaLibrary {

class IMediaAudioController {
public:
    virtual ~IMediaAudioController() = default;
    virtual void updateTransStatus(bool isConnected) = 0;
    virtual void applyAudioProfile() = 0;
    virtual void stopAudio() = 0;
    // Events 1000-1999; the result the C interface gets back.
    virtual int HandleMediaEvent(int type, std::string& payload, int length) = 0;
    virtual void adjustEncodeBitrate(int bitsPerSecond) = 0;
    // Queries 1100-1199: reply bytes valid until the next query, or null.
    virtual char* HandleAudioMediaGetEvent(int type, char* data, int length, int* outLength) = 0;
    virtual void initAudioJNIEnv(void* context, bool flag) = 0;
};

}  // namespace RVMediaLibrary

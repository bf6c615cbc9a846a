// The three bases of the transfer manager, in the order it derives from them:
// the controller the transport calls back (key frames, link state, statistics,
// bitrate), the entry of audio data and audio settings, and the camera frame
// callback. Virtual operations are declared in slot order; callers depend on
// that order, so new operations go at the end.
//
// Threads: IAVMgrController on the reliable-UDP library's threads,
// ITransProcessor on the audio library's threads and the C interface's,
// IVideoCaptureCallback on the capture thread; implementations accept calls
// from several threads at once. Callers hold plain pointers; the objects
// outlive them.
#pragma once

#include <cstdint>

#include "avconduit/avconduit_export.h"
#include "avconduit/interfaces/media_records_fwd.h"

namespace RVMediaLibrary {

class AVCONDUIT_API IAVMgrController {
public:
    IAVMgrController();
    IAVMgrController(const IAVMgrController& other);
    IAVMgrController& operator=(const IAVMgrController& other);
    virtual ~IAVMgrController();                                // slot 0
    virtual void adjustVideoBitrate(int bitsPerSecond) = 0;     // slot 1
    virtual void adjustAudioBitrate(int bitsPerSecond) = 0;     // slot 2
    virtual void requestKeyFrame(int reason) = 0;               // slot 3
    virtual void requestRemoteKeyFrame() = 0;                   // slot 4
    virtual void onTransConnected() = 0;                        // slot 5
    virtual void onCommonStatistics(CommonStatistic stats) = 0;  // slot 6
};

class AVCONDUIT_API ITransProcessor {
public:
    ITransProcessor();
    ITransProcessor(const ITransProcessor& other);
    ITransProcessor& operator=(const ITransProcessor& other);
    virtual ~ITransProcessor();                                           // slot 0
    virtual int pushEncodedAudioData(MIEPushEncodedAudioData frame) = 0;  // slot 1
    virtual void handleAudioPlayerEvent(const AudioPlayerEvent& event) = 0;  // slot 2
    virtual void updateAudioConfig(AudioConfig config) = 0;                // slot 3
};

class AVCONDUIT_API IVideoCaptureCallback {
public:
    IVideoCaptureCallback();
    IVideoCaptureCallback(const IVideoCaptureCallback& other);
    IVideoCaptureCallback& operator=(const IVideoCaptureCallback& other);
    virtual ~IVideoCaptureCallback();  // slot 0
    // slot 1; `format` is a raw video format code (1 ABGR ... 6 YUY2).
    virtual void onNewFrame(unsigned char* data, int size, int width, int height, int rotation,
                            uint64_t timestampMs, int format) = 0;
};

}  // namespace RVMediaLibrary

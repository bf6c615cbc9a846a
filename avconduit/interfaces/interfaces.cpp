// The interfaces' exported special members and do-nothing defaults. Defined
// here, out of line, so the library exports one copy of each (with the
// vtables) for the components and hosts built against it.
#include "avconduit/interfaces/processor_interfaces.h"
#include "avconduit/interfaces/trans_mgr_interfaces.h"

namespace RVMediaLibrary {

// Supplies the bodies that derived classes run implicitly: building an AVTransMgr runs the first
// three interfaces' constructors before its own members, and destroying it runs their destructors
// after those members are gone. The interfaces hold no data, so the bodies touch no shared state.
// Pure operations get no body here and must be overridden; the others fall back to ignoring the
// call.
IAVMgrController::IAVMgrController() = default;
IAVMgrController::IAVMgrController(const IAVMgrController&) = default;
IAVMgrController& IAVMgrController::operator=(const IAVMgrController&) = default;
// As the first virtual that is neither pure nor inline, the destructor decides where the vtable is
// emitted under the Itanium C++ ABI; moving it inline would lose that single home.
IAVMgrController::~IAVMgrController() = default;

ITransProcessor::ITransProcessor() = default;
ITransProcessor::ITransProcessor(const ITransProcessor&) = default;
// With no data members there is nothing to copy, and the target keeps its own dynamic type.
ITransProcessor& ITransProcessor::operator=(const ITransProcessor&) = default;
ITransProcessor::~ITransProcessor() = default;

IVideoCaptureCallback::IVideoCaptureCallback() = default;
IVideoCaptureCallback::IVideoCaptureCallback(const IVideoCaptureCallback&) = default;
IVideoCaptureCallback& IVideoCaptureCallback::operator=(const IVideoCaptureCallback&) = default;
IVideoCaptureCallback::~IVideoCaptureCallback() = default;

IVideoProcessor::IVideoProcessor() = default;
IVideoProcessor::IVideoProcessor(const IVideoProcessor&) = default;
IVideoProcessor& IVideoProcessor::operator=(const IVideoProcessor&) = default;
IVideoProcessor::~IVideoProcessor() = default;
// The record types may stay incomplete because the body never reads them; using a field would need
// the record's header.
void IVideoProcessor::onDecodedVideoData(VideoDecodedData*, uint64_t, uint64_t, std::string&) {}
void IVideoProcessor::relCallDecodeDataCallback(uint64_t, uint64_t, std::string&, const char*, int,
                                                int, const VideoHead&) {}
// Does not forward to doUploadCallback, so an implementation overriding only that one misses
// events carrying channel information.
void IVideoProcessor::doUploadCallbackEx(int, const char*, int, uint64_t, std::string&) {}
void IVideoProcessor::onScreenCaptureVideo(unsigned char*, int, int, int, int) {}

IAudioProcessor::IAudioProcessor() = default;
IAudioProcessor::IAudioProcessor(const IAudioProcessor&) = default;
IAudioProcessor& IAudioProcessor::operator=(const IAudioProcessor&) = default;
IAudioProcessor::~IAudioProcessor() = default;
int IAudioProcessor::onDecodeData(void*, int, uint64_t, int, int, uint64_t) { return 0; }
// Independent of onDecodeData: overriding that alone leaves extra-channel audio ignored.
int IAudioProcessor::onDecodeDataEx(void*, int, uint64_t, int, int, uint64_t, std::string&) {
    return 0;
}
void IAudioProcessor::onDecodeError(int) {}
int IAudioProcessor::onEncodedData(void*, int, uint64_t, int, int, bool, int) { return 0; }
void IAudioProcessor::onEncodeError(int) {}
int IAudioProcessor::onCaptureData(void*, int, int, int, int) { return 0; }
void IAudioProcessor::onCaptureError(int) {}
void IAudioProcessor::onCaptureVolume(int) {}
void IAudioProcessor::onRevAudioData(uint64_t, AudioHead&, const char*, int) {}
// Likewise not routed to onCaptureData; each capture source needs its own override.
int IAudioProcessor::onCaptureMicData(void*, int, int, int, int) { return 0; }
int IAudioProcessor::onCaptureSubMixData(void*, int, int, int, int) { return 0; }

IChannelExProcessor::IChannelExProcessor() = default;
IChannelExProcessor::IChannelExProcessor(const IChannelExProcessor&) = default;
IChannelExProcessor& IChannelExProcessor::operator=(const IChannelExProcessor&) = default;
IChannelExProcessor::~IChannelExProcessor() = default;
// No operation of this interface is pure, so a plain instance is legal and drops each frame,
// returning 0.
int IChannelExProcessor::pushEncodedAudioData(MIEPushEncodedAudioData&) { return 0; }
int IChannelExProcessor::pushEncodedVideoData(MIEPushEncodedVideoData&) { return 0; }

}  // namespace RVMediaLibrary

// The engine's attachment point for screen capture. It records the six
// parameters the host gave, applies audio events 1005, 1006 and 1013 to a
// capture backend, and as an IScreenCaptureCallback forwards what a backend
// delivers to the engine's processor. This system ships no backend: the
// interface below is the seam one plugs into (only tests implement it).
//
// Threads: no lock. Start, stop, destruction and HandleMediaEvent come from
// the host's calls and never overlap on one handle. A backend reads its flag
// and gains on its own capture thread, so they are atomics written with
// plain atomic stores here.
#pragma once

#include <atomic>
#include <memory>

namespace RVMediaLibrary {

class IAudioProcessor;
class IVideoProcessor;

// What the manager uses of a backend: stop, deletion, the system-mix flag
// and the two gains.
class IScreenCaptureBackend {
public:
    virtual ~IScreenCaptureBackend() = default;
    virtual void stop() = 0;

    std::atomic<bool> captureSubMix{false};
    std::atomic<float> micGain{1.0f};
    std::atomic<float> subMixGain{1.0f};
};

class IScreenCaptureCallback {
public:
    virtual ~IScreenCaptureCallback() = default;
    virtual bool onCaptureData(void* pcm, int a, int b, int c, int d) = 0;
    virtual bool onCaptureMicData(void*, int, int, int, int) { return false; }
    virtual bool onCaptureSubMixData(void*, int, int, int, int) { return false; }
    virtual void onScreenCaptureVideo(unsigned char* data, int a, int b, int c, int d) = 0;
};

class ScreenCaptureMgr : public IScreenCaptureCallback {
public:
    static constexpr float kMaxGain = 4.0f;

    ScreenCaptureMgr(IAudioProcessor* audioProcessor, IVideoProcessor* videoProcessor);
    ~ScreenCaptureMgr() override;
    ScreenCaptureMgr(const ScreenCaptureMgr&) = delete;
    ScreenCaptureMgr& operator=(const ScreenCaptureMgr&) = delete;

    void startScreenCapture(int p1, int p2, int p3, int p4, int p5, int p6);
    void stopScreenCapture();
    // Events 1005, 1006 and 1013; always 0.
    int HandleMediaEvent(int type, const char* data, int length);

    bool onCaptureData(void* pcm, int a, int b, int c, int d) override;
    bool onCaptureMicData(void* pcm, int a, int b, int c, int d) override;
    bool onCaptureSubMixData(void* pcm, int a, int b, int c, int d) override;
    void onScreenCaptureVideo(unsigned char* data, int a, int b, int c, int d) override;

    // The seam: a backend the manager then owns, stops and deletes.
    void attachBackend(std::unique_ptr<IScreenCaptureBackend> backend);
    IScreenCaptureBackend* backend() const { return m_backend.get(); }
    // The parameters of the last startScreenCapture (six ints).
    const int* parameters() const { return m_params; }

private:
    std::unique_ptr<IScreenCaptureBackend> m_backend;
    IAudioProcessor* m_audioProcessor;
    IVideoProcessor* m_videoProcessor;
    int m_params[6] = {0, 0, 0, 0, 0, 0};
};

}  // namespace RVMediaLibrary

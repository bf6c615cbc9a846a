// A device object that records every call the audio device manager makes, as
// text, and answers from fields the test sets. Shared by the manager's tests
// and its fuzz target.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "audioengine/audio_wrapper.h"

namespace audiotest {

// Each override turns its arguments into one line of text, hands it to add(), and then answers
// from `answers`, so a test can compare the whole conversation with a list of strings. The two
// callback pointers are kept in fields instead of in the text, so a test can call them back as the
// engine would.
class RecordingAudioWrapper : public RVAudioEngine::IAudioWrapper {
public:
    // The defaults describe a device that works: bool calls succeed, int calls return 0 and two
    // devices are listed. These fields are read without m_lock, so set them before another thread
    // starts calling the wrapper.
    struct Answers {
        bool boolResult = true;
        int intResult = 0;
        bool mute = false;
        int volume = 42;
        std::vector<std::string> devices = {"mic A", "mic B"};
        bool hasCurrent = true;
    };

    // When `calls` is given, `lock` must be given too, because add() dereferences it. Both are
    // borrowed and must outlive the wrapper.
    explicit RecordingAudioWrapper(std::vector<std::string>* calls = nullptr, std::mutex* lock = nullptr)
        : m_external(calls), m_externalLock(lock) {}

    Answers answers;
    // Holds the callback from the latest initCapture; stopCapture does not clear it. `encode`
    // behaves the same way with startEncode and stopEncode.
    RVAudioEngine::ICaptureCallback* capture = nullptr;
    RVAudioEngine::IEncodeCallback* encode = nullptr;

    // Moving the vector out leaves m_calls empty, so each take() returns just the calls recorded
    // since the one before. The external list is not touched.
    std::vector<std::string> take() {
        std::lock_guard<std::mutex> lock(m_lock);
        return std::move(m_calls);
    }

    void initCapture(RVAudioEngine::ICaptureCallback* cb, int rate, int frame, int index, int channels,
                     int param) override {
        capture = cb;
        add("initCapture " + n(rate) + " " + n(frame) + " " + n(index) + " " + n(channels) + " " + n(param));
    }
    // The comma operator records the call first and then yields the answer, so a call that is told
    // to fail still shows up in the log.
    bool startCapture() override { return add("startCapture"), answers.boolResult; }
    bool stopCapture() override { return add("stopCapture"), answers.boolResult; }
    bool startEncode(RVAudioEngine::IEncodeCallback* cb, int rate, int channels, int bitrate,
                     int codec) override {
        encode = cb;
        add("startEncode " + n(rate) + " " + n(channels) + " " + n(bitrate) + " " + n(codec));
        return answers.boolResult;
    }
    bool stopEncode() override { return add("stopEncode"), answers.boolResult; }
    bool startRender() override { return add("startRender"), answers.boolResult; }
    bool stopRender() override { return add("stopRender"), answers.boolResult; }
    bool enableSubmix(bool on) override { return add("enableSubmix " + n(on)), answers.boolResult; }
    void enableAudioVolumeIndication(int interval, int smoothing, bool flag) override {
        add("enableAudioVolumeIndication " + n(interval) + " " + n(smoothing) + " " + n(flag));
    }
    void adjustMicVolume(float v) override { add("adjustMicVolume " + f(v)); }
    void adjustSubMixVolume(float v) override { add("adjustSubMixVolume " + f(v)); }
    void adjustEncodeBitrate(int bps) override { add("adjustEncodeBitrate " + n(bps)); }
    void setVoipAudio(bool on) override { add("setVoipAudio " + n(on)); }
    // The pointer is left out of the text, since an address would differ from run to run.
    void initAudioJNIEnv(void*, bool flag) override { add("initAudioJNIEnv " + n(flag)); }
    std::vector<RVAudioEngine::AudioDevicePtr> getDevices(int kind) override {
        add("getDevices " + n(kind));
        std::vector<RVAudioEngine::AudioDevicePtr> out;
        // Device indexes start at 7, so with the default answers "mic A" has index 7 and "mic B"
        // has 8. A caller that confuses a list position with a device index therefore gets a
        // visibly different number.
        for (size_t i = 0; i < answers.devices.size(); ++i) out.push_back(entry(answers.devices[i], int(i) + 7));
        return out;
    }
    RVAudioEngine::AudioDevicePtr getCurrentDevices(int kind) override {
        add("getCurrentDevices " + n(kind));
        return answers.hasCurrent ? entry("current " + n(kind), 3) : nullptr;
    }
    RVAudioEngine::AudioDevicePtr getDefaultDevice(int kind) override {
        add("getDefaultDevice " + n(kind));
        return answers.hasCurrent ? entry("default " + n(kind), 0) : nullptr;
    }
    int setCurrentDevices(int kind, const std::string& device, int index) override {
        add("setCurrentDevices " + n(kind) + " " + device + " " + n(index));
        return answers.intResult;
    }
    int muteDevice(int kind, bool mute) override {
        add("muteDevice " + n(kind) + " " + n(mute));
        return answers.intResult;
    }
    bool isDeviceMute(int kind) override {
        add("isDeviceMute " + n(kind));
        return answers.mute;
    }
    int setDeviceVolume(int kind, float volume) override {
        add("setDeviceVolume " + n(kind) + " " + f(volume));
        return answers.intResult;
    }
    void getDeviceVolume(int kind, int& volume) override {
        add("getDeviceVolume " + n(kind));
        volume = answers.volume;
    }
    void startAudioMixing(const std::string& path, bool loop, int start, uint32_t position) override {
        add("startAudioMixing " + path + " " + n(loop) + " " + n(start) + " " + n(int(position)));
    }
    void stopAudioMixing() override { add("stopAudioMixing"); }
    void pauseAudioMixing() override { add("pauseAudioMixing"); }
    void setAudioMixingPosition(int position) override { add("setAudioMixingPosition " + n(position)); }

private:
    static std::string n(int v) { return std::to_string(v); }
    // Two fixed decimals give a stable text to compare: 0.5 is recorded as "0.50".
    static std::string f(float v) {
        char text[32];
        std::snprintf(text, sizeof(text), "%.2f", static_cast<double>(v));
        return text;
    }
    static RVAudioEngine::AudioDevicePtr entry(const std::string& name, int index) {
        auto e = std::make_shared<RVAudioEngine::AudioDeviceEntry>();
        e->name = name;
        e->index = index;
        return e;
    }
    void add(const std::string& call) {
        std::lock_guard<std::mutex> lock(m_lock);
        m_calls.push_back(call);
        if (m_external) {
            // Taken while m_lock is still held, so calls from this wrapper have the same order in
            // both lists. The lock order is m_lock, then the external one; code that holds the
            // external lock must not call a recording method or take().
            std::lock_guard<std::mutex> outer(*m_externalLock);
            m_external->push_back(call);
        }
    }

    std::mutex m_lock;
    std::vector<std::string> m_calls;
    std::vector<std::string>* m_external;
    std::mutex* m_externalLock;
};

}  // namespace audiotest

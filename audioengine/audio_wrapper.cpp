#include "audioengine/audio_wrapper.h"

#include <SDL.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "audioengine/pulse_monitor_capture.h"
#include "keelbase/audio_device_lock.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

namespace RVAudioEngine {

ICaptureCallback::~ICaptureCallback() = default;
IAudioWrapper::~IAudioWrapper() = default;

struct RVAudioWrapper::Capture {
    RVAudioWrapper* owner = nullptr;
    SDL_AudioDeviceID device = 0;             // the microphone
    std::unique_ptr<PulseMonitorCapture> monitor;  // the system mix
    bool submix = false;
    // The format the device was opened in. Its frames are handed on with
    // these figures, whatever initCapture has set since: a frame is as long
    // as its callback says.
    int sampleRate = 0;
    int frameSize = 0;
    int channels = 0;
    std::vector<int16_t> frame;  // one frame of frameSize samples per channel
    size_t fill = 0;
    int samplesSinceVolume = 0;
    int peak = 0;

    Capture(RVAudioWrapper* o, bool isSubmix, int rate, int size, int count)
        : owner(o), submix(isSubmix), sampleRate(rate), frameSize(size), channels(count),
          frame(static_cast<size_t>(size) * static_cast<size_t>(count), 0) {}
    // The pause waits for a running callback, which takes m_lock: never with
    // the lock held. No callback runs after it, so the capture may be freed
    // once this returns, whether the close has run or not. The close holds
    // the process's sound device lock (see openCaptureDevice), bounded: past
    // the bound the holder (an open blocked in the sound server) closes the
    // paused device as it lets go.
    void close() {
        if (device != 0) {
            SDL_PauseAudioDevice(device, 1);
            const SDL_AudioDeviceID id = device;
            RV::AudioDeviceLock::runUnderLock([id] { SDL_CloseAudioDevice(id); }, RV::AudioDeviceLock::kCloseWait);
        }
        device = 0;
        if (monitor) monitor->close();
    }
};

namespace {

int16_t scaleSample(int16_t s, float scale) {
    const float v = s * scale;
    if (v > 32767.0f) return 32767;
    if (v < -32768.0f) return -32768;
    return static_cast<int16_t>(v);
}

// SDL drivers that play through a sound server whose default output's
// monitor carries what the machine plays. Other drivers (ALSA, or the dummy
// and disk drivers of tests and headless machines) have no system mix.
bool playsThroughSoundServer() {
    const char* driver = SDL_GetCurrentAudioDriver();
    return driver && (std::strcmp(driver, "pulseaudio") == 0 || std::strcmp(driver, "pipewire") == 0);
}

}  // namespace

RVAudioWrapper::RVAudioWrapper(ReopenBackoff submixReopen) : m_submixReopen(submixReopen) {
    // Reference counted by SDL: the client's own use of SDL is left alone.
    m_subsystemTaken = SDL_InitSubSystem(SDL_INIT_AUDIO) == 0;
}

RVAudioWrapper::~RVAudioWrapper() {
    enableSubmix(false);
    stopCapture();
    stopEncode();
    stopRender();
    // After a close handed to the lock's holder, in the same order: the last
    // release of the subsystem closes every device still open.
    if (m_subsystemTaken)
        RV::AudioDeviceLock::runUnderLock([] { SDL_QuitSubSystem(SDL_INIT_AUDIO); }, RV::AudioDeviceLock::kCloseWait);
}

int RVAudioWrapper::kindSlot(int kind) { return kind >= 0 && kind <= 2 ? kind : -1; }

void RVAudioWrapper::initCapture(ICaptureCallback* callback, int sampleRate, int frameSize,
                                 int deviceIndex, int channels, int captureParam) {
    bool reopenMic = false, reopenSubmix = false;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        const int rate = m_sampleRate, size = m_frameSize, count = m_channels;
        m_callback = callback;
        if (sampleRate > 0) m_sampleRate = sampleRate;
        if (frameSize > 0) m_frameSize = frameSize;
        if (channels > 0 && channels <= 8) m_channels = channels;
        m_deviceIndex = deviceIndex;
        m_captureParam = captureParam;
        const bool formatChanged = rate != m_sampleRate || size != m_frameSize || count != m_channels;
        reopenMic = formatChanged && m_mic != nullptr;
        reopenSubmix = formatChanged && m_submix != nullptr;
    }
    // A running device keeps filling frames of the format it was opened in:
    // it is opened again in the new one, so the new format takes effect now.
    if (reopenMic) {
        stopCapture();
        startCapture();
    }
    if (reopenSubmix) {
        enableSubmix(false);
        enableSubmix(true);
    }
}

void RVAudioWrapper::captureThunk(void* user, uint8_t* stream, int length) {
    Capture* capture = static_cast<Capture*>(user);
    RVAudioWrapper* self = capture->owner;
    std::lock_guard<std::mutex> lock(self->m_lock);
    self->onCaptured(*capture, reinterpret_cast<const int16_t*>(stream),
                     length / static_cast<int>(sizeof(int16_t)));
}

void RVAudioWrapper::monitorThunk(void* user, const int16_t* pcm, int samples) {
    Capture* capture = static_cast<Capture*>(user);
    RVAudioWrapper* self = capture->owner;
    std::lock_guard<std::mutex> lock(self->m_lock);
    self->onCaptured(*capture, pcm, samples);
}

void RVAudioWrapper::onCaptured(Capture& capture, const int16_t* pcm, int samples) {
    const size_t frameSamples = capture.frame.size();
    if (frameSamples == 0) return;
    while (samples > 0) {
        const size_t take = std::min(frameSamples - capture.fill, static_cast<size_t>(samples));
        std::memcpy(capture.frame.data() + capture.fill, pcm, take * sizeof(int16_t));
        capture.fill += take;
        pcm += take;
        samples -= static_cast<int>(take);
        if (capture.fill == frameSamples) {
            deliverFrame(capture);
            capture.fill = 0;
        }
    }
}

void RVAudioWrapper::deliverFrame(Capture& capture) {
    int16_t* pcm = capture.frame.data();
    const int count = static_cast<int>(capture.frame.size());
    const bool muted = capture.submix ? false : m_muted[kCaptureDevice];
    const float scale = muted ? 0.0f
                              : (capture.submix ? m_submixScale
                                                : m_micScale * m_volume[kCaptureDevice] / 100.0f);
    if (scale != 1.0f) {
        for (int i = 0; i < count; ++i) pcm[i] = scaleSample(pcm[i], scale);
    }
    const int bytesPerSample = static_cast<int>(sizeof(int16_t));
    const int frameSize = capture.frameSize, channels = capture.channels, rate = capture.sampleRate;
    if (capture.submix) {
        if (m_callback) m_callback->onCaptureSubMixData(pcm, frameSize, channels, bytesPerSample, rate);
        return;
    }
    if (m_callback) {
        m_callback->onCaptureData(pcm, frameSize, channels, bytesPerSample, rate);
        // The application may change the samples before they are encoded.
        m_callback->onCaptureMicData(pcm, frameSize, channels, bytesPerSample, rate);
    }
    // The encoder reads frameSize samples for each of its own channels: a
    // frame with fewer (the capture's format changed and the encoder was
    // not started again) would be read past its end.
    if (m_encoder && channels == m_encodeChannels) m_encoder->encodeAudioFrame(pcm, frameSize, 0);
    if (m_volumeIntervalMs > 0 && m_callback) {
        for (int i = 0; i < count; ++i) capture.peak = std::max(capture.peak, std::abs(int(pcm[i])));
        capture.samplesSinceVolume += frameSize;
        if (capture.samplesSinceVolume * 1000LL >= static_cast<long long>(m_volumeIntervalMs) * rate) {
            // 0..255, as volume indications are reported.
            m_callback->onCaptureVolume(capture.peak * 255 / 32768);
            capture.samplesSinceVolume = 0;
            capture.peak = 0;
        }
    }
}

namespace {
// Opens a capture device for `capture` (name null: the default). Runs
// without m_lock: SDL takes the device's own lock in open and unpause, and the
// capture thread holds that lock while our callback waits for m_lock.
SDL_AudioDeviceID openCaptureDevice(const char* name, int rate, int channels, int frameSize,
                                    SDL_AudioCallback callback, void* user) {
    SDL_AudioSpec want;
    SDL_zero(want);
    want.freq = rate;
    want.format = AUDIO_S16SYS;
    want.channels = static_cast<Uint8>(channels);
    want.samples = static_cast<Uint16>(std::min(frameSize, 4096));
    want.callback = callback;
    want.userdata = user;
    // SDL's table of open devices is not safe against an open meeting another
    // open or a close, and the client's playout opens and closes its own in the
    // same process: every SDL open and close takes the process's one sound
    // device lock, bounded for an open, which fails when another stays blocked
    // in the sound server.
    if (!RV::AudioDeviceLock::lockFor(RV::AudioDeviceLock::kOpenWait)) {
        SDL_SetError("another sound device open is still running");
        return 0;
    }
    // No allowed changes: SDL converts to exactly the rate and layout asked for.
    const SDL_AudioDeviceID device = SDL_OpenAudioDevice(name, 1, &want, nullptr, 0);
    RV::AudioDeviceLock::unlock();
    return device;
}
}  // namespace

bool RVAudioWrapper::startCapture() {
    std::string name;
    int rate, channels, frameSize;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_mic || m_micStarting) return true;
        if (!m_subsystemTaken) return false;
        m_micStarting = true;
        const int index = m_selected[kCaptureDevice] >= 0 ? m_selected[kCaptureDevice] : m_deviceIndex;
        if (index >= 0 && index < SDL_GetNumAudioDevices(1)) {
            const char* n = SDL_GetAudioDeviceName(index, 1);
            if (n) name = n;
        }
        rate = m_sampleRate;
        channels = m_channels;
        frameSize = m_frameSize;
    }
    std::unique_ptr<Capture> capture(new Capture(this, false, rate, frameSize, channels));
    capture->device = openCaptureDevice(name.empty() ? nullptr : name.c_str(), rate, channels, frameSize,
                                        &RVAudioWrapper::captureThunk, capture.get());
    SDL_AudioDeviceID device = capture->device;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_micStarting = false;
        if (device == 0) {
            std::fprintf(stderr, "AudioEngine capture open failed: %s\n", SDL_GetError());
            if (m_callback) m_callback->onCaptureError(-1);
            return false;
        }
        m_mic = std::move(capture);
    }
    SDL_PauseAudioDevice(device, 0);
    return true;
}

bool RVAudioWrapper::stopCapture() {
    std::unique_ptr<Capture> mic;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        mic = std::move(m_mic);
    }
    if (mic) mic->close();
    return true;
}

bool RVAudioWrapper::startEncode(IEncodeCallback* callback, int sampleRate, int channels,
                                 int bitrateBps, int) {
    std::lock_guard<std::mutex> lock(m_lock);
    std::unique_ptr<RVOpusEncoder> encoder(new RVOpusEncoder(sampleRate, channels, bitrateBps));
    if (encoder->startEncode(callback) != 0) return false;
    m_encoder = std::move(encoder);
    m_encodeChannels = channels;
    return true;
}

bool RVAudioWrapper::stopEncode() {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_encoder) m_encoder->stopEncode();
    m_encoder.reset();
    return true;
}

bool RVAudioWrapper::startRender() {
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_rendering) return true;
        m_rendering = true;
    }
    const bool ok = AudioCore::Instance()->startRender();
    AudioCore::Instance()->addRenderNotify(this);
    return ok;
}

bool RVAudioWrapper::stopRender() {
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (!m_rendering) return true;
        m_rendering = false;
    }
    AudioCore::Instance()->removeRenderNotify(this);
    AudioCore::Instance()->stopRender();
    return true;
}

bool RVAudioWrapper::enableSubmix(bool on) {
    if (!on) {
        std::unique_ptr<Capture> submix;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            submix = std::move(m_submix);
        }
        if (submix) submix->close();
        return true;
    }
    int rate, channels, frameSize;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_submix || m_submixStarting) return true;
        if (!m_subsystemTaken) return false;
        // What the machine plays is the sound server's default output; its
        // monitor is opened through the server itself, since SDL does not
        // list monitors (see pulse_monitor_capture.h). Without a sound
        // server there is no system sound to capture.
        if (!playsThroughSoundServer()) return false;
        m_submixStarting = true;
        rate = m_sampleRate;
        channels = m_channels;
        frameSize = m_frameSize;
    }
    std::unique_ptr<Capture> capture(new Capture(this, true, rate, frameSize, channels));
    capture->monitor.reset(new PulseMonitorCapture(m_submixReopen));
    std::string error;
    const bool opened = capture->monitor->open(rate, channels, frameSize, &RVAudioWrapper::monitorThunk,
                                               capture.get(), &error);
    if (!opened) std::fprintf(stderr, "AudioEngine system mix not opened: %s\n", error.c_str());
    std::lock_guard<std::mutex> lock(m_lock);
    m_submixStarting = false;
    if (!opened) return false;
    m_submix = std::move(capture);
    return true;
}

void RVAudioWrapper::enableAudioVolumeIndication(int intervalMs, int, bool) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_volumeIntervalMs = intervalMs > 0 ? intervalMs : 0;
}

void RVAudioWrapper::adjustMicVolume(float scale) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_micScale = std::max(0.0f, scale);
}

void RVAudioWrapper::adjustSubMixVolume(float scale) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_submixScale = std::max(0.0f, scale);
}

void RVAudioWrapper::adjustEncodeBitrate(int bitrateBps) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_encoder) m_encoder->adjustEncodeBitrate(bitrateBps);
}

void RVAudioWrapper::setVoipAudio(bool on) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_voip = on;
}

void RVAudioWrapper::initAudioJNIEnv(void*, bool) {}

std::vector<AudioDevicePtr> RVAudioWrapper::getDevices(int kind) {
    std::vector<AudioDevicePtr> out;
    if (kindSlot(kind) < 0 || !m_subsystemTaken) return out;
    const int capture = kind == kCaptureDevice ? 1 : 0;
    const int n = SDL_GetNumAudioDevices(capture);
    for (int i = 0; i < n; ++i) {
        const char* name = SDL_GetAudioDeviceName(i, capture);
        auto entry = std::make_shared<AudioDeviceEntry>();
        entry->name = name ? name : "";
        entry->index = i;
        out.push_back(entry);
    }
    return out;
}

AudioDevicePtr RVAudioWrapper::getDefaultDevice(int kind) {
    std::vector<AudioDevicePtr> devices = getDevices(kind);
    if (devices.empty()) return nullptr;
    char* name = nullptr;
    SDL_AudioSpec spec;
    if (SDL_GetDefaultAudioInfo(&name, &spec, kind == kCaptureDevice ? 1 : 0) == 0 && name) {
        for (const auto& d : devices) {
            if (d->name == name) {
                SDL_free(name);
                return d;
            }
        }
        SDL_free(name);
    }
    return devices.front();
}

AudioDevicePtr RVAudioWrapper::getCurrentDevices(int kind) {
    const int slot = kindSlot(kind);
    if (slot < 0) return nullptr;
    int selected;
    std::string selectedName;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        selected = m_selected[slot];
        selectedName = m_selectedName[slot];
    }
    if (selected < 0) return getDefaultDevice(kind);
    auto entry = std::make_shared<AudioDeviceEntry>();
    entry->name = selectedName;
    entry->index = selected;
    return entry;
}

int RVAudioWrapper::setCurrentDevices(int kind, const std::string& device, int index) {
    const int slot = kindSlot(kind);
    if (slot < 0) return -1;
    for (const auto& d : getDevices(kind)) {
        if (d->index == index && (device.empty() || d->name == device)) {
            std::lock_guard<std::mutex> lock(m_lock);
            m_selected[slot] = index;
            m_selectedName[slot] = d->name;
            return 0;
        }
    }
    return -1;
}

int RVAudioWrapper::muteDevice(int kind, bool mute) {
    const int slot = kindSlot(kind);
    if (slot < 0) return -1;
    std::lock_guard<std::mutex> lock(m_lock);
    m_muted[slot] = mute;
    return 0;
}

bool RVAudioWrapper::isDeviceMute(int kind) {
    const int slot = kindSlot(kind);
    if (slot < 0) return false;
    std::lock_guard<std::mutex> lock(m_lock);
    return m_muted[slot];
}

int RVAudioWrapper::setDeviceVolume(int kind, float volume) {
    const int slot = kindSlot(kind);
    if (slot < 0 || !(volume >= 0.0f)) return -1;
    std::lock_guard<std::mutex> lock(m_lock);
    m_volume[slot] = std::min(volume, 100.0f);
    return 0;
}

void RVAudioWrapper::getDeviceVolume(int kind, int& volume) {
    const int slot = kindSlot(kind);
    if (slot < 0) return;
    std::lock_guard<std::mutex> lock(m_lock);
    volume = static_cast<int>(std::lround(m_volume[slot]));
}

bool RVAudioWrapper::onRender(void* buffer, int channels, int sampleRate, int byteLength) {
    float scale;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        const bool muted = m_muted[kPlayoutDevice] || m_muted[kPlayoutDevice2];
        scale = muted ? 0.0f : m_volume[kPlayoutDevice] / 100.0f;
    }
    int16_t* out = static_cast<int16_t*>(buffer);
    const int frames = byteLength / (2 * channels);
    std::lock_guard<std::mutex> lock(m_mixLock);
    if (!m_mixing || m_mixPaused || channels != 2 || sampleRate != AudioCore::kSampleRate) {
        std::memset(buffer, 0, static_cast<size_t>(byteLength));
        return false;
    }
    const size_t total = m_mixPcm.size() / 2;
    for (int i = 0; i < frames; ++i) {
        if (m_mixFrame >= total) {
            if (!m_mixLoop || total == 0) {
                m_mixing = false;
                std::memset(out + i * 2, 0, static_cast<size_t>(frames - i) * 4);
                return i > 0;
            }
            m_mixFrame = 0;
        }
        out[i * 2] = scaleSample(m_mixPcm[m_mixFrame * 2], scale);
        out[i * 2 + 1] = scaleSample(m_mixPcm[m_mixFrame * 2 + 1], scale);
        ++m_mixFrame;
    }
    return true;
}

void RVAudioWrapper::startAudioMixing(const std::string& path, bool loop, int, uint32_t positionMs) {
    std::vector<int16_t> pcm;
    if (!decodeAudioFile(path, AudioCore::kSampleRate, 2, kMaxMixingSeconds, pcm)) {
        std::fprintf(stderr, "AudioEngine mixing file cannot be read (%zu bytes of path)\n", path.size());
        return;
    }
    std::lock_guard<std::mutex> lock(m_mixLock);
    m_mixPcm.swap(pcm);
    m_mixLoop = loop;
    m_mixPaused = false;
    m_mixing = true;
    const size_t frame = static_cast<size_t>(positionMs) * AudioCore::kSampleRate / 1000;
    m_mixFrame = std::min(frame, m_mixPcm.size() / 2);
}

void RVAudioWrapper::stopAudioMixing() {
    std::lock_guard<std::mutex> lock(m_mixLock);
    m_mixing = false;
    m_mixPcm.clear();
    m_mixFrame = 0;
}

void RVAudioWrapper::pauseAudioMixing() {
    std::lock_guard<std::mutex> lock(m_mixLock);
    m_mixPaused = true;
}

void RVAudioWrapper::resumeAudioMixing() {
    std::lock_guard<std::mutex> lock(m_mixLock);
    m_mixPaused = false;
}

void RVAudioWrapper::setAudioMixingPosition(int positionMs) {
    if (positionMs < 0) return;
    std::lock_guard<std::mutex> lock(m_mixLock);
    const size_t frame = static_cast<size_t>(positionMs) * AudioCore::kSampleRate / 1000;
    m_mixFrame = std::min(frame, m_mixPcm.size() / 2);
}

int RVAudioWrapper::mixingPositionMs() {
    std::lock_guard<std::mutex> lock(m_mixLock);
    if (!m_mixing) return -1;
    return static_cast<int>(m_mixFrame * 1000 / AudioCore::kSampleRate);
}

bool decodeAudioFile(const std::string& path, int rate, int channels, int maxSeconds,
                     std::vector<int16_t>& out) {
    out.clear();
    AVFormatContext* format = nullptr;
    if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0) return false;
    std::unique_ptr<AVFormatContext, void (*)(AVFormatContext*)> formatGuard(
        format, [](AVFormatContext* f) { avformat_close_input(&f); });
    if (avformat_find_stream_info(format, nullptr) < 0) return false;
    const AVCodec* codec = nullptr;
    const int stream = av_find_best_stream(format, AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
    if (stream < 0 || !codec) return false;
    std::unique_ptr<AVCodecContext, void (*)(AVCodecContext*)> ctx(
        avcodec_alloc_context3(codec), [](AVCodecContext* c) { avcodec_free_context(&c); });
    if (!ctx || avcodec_parameters_to_context(ctx.get(), format->streams[stream]->codecpar) < 0 ||
        avcodec_open2(ctx.get(), codec, nullptr) < 0) {
        return false;
    }
    AVChannelLayout outLayout;
    av_channel_layout_default(&outLayout, channels);
    SwrContext* swrRaw = nullptr;
    if (swr_alloc_set_opts2(&swrRaw, &outLayout, AV_SAMPLE_FMT_S16, rate, &ctx->ch_layout,
                            ctx->sample_fmt, ctx->sample_rate, 0, nullptr) < 0) {
        swr_free(&swrRaw);
        return false;
    }
    // A mono file plays on every speaker at its own level (the default upmix
    // takes it down by 3 dB as a centre channel).
    if (ctx->ch_layout.nb_channels == 1) {
        std::vector<double> matrix(static_cast<size_t>(channels), 1.0);
        swr_set_matrix(swrRaw, matrix.data(), 1);
    }
    if (swr_init(swrRaw) < 0) {
        swr_free(&swrRaw);
        return false;
    }
    std::unique_ptr<SwrContext, void (*)(SwrContext*)> swr(swrRaw, [](SwrContext* s) { swr_free(&s); });
    std::unique_ptr<AVPacket, void (*)(AVPacket*)> packet(av_packet_alloc(),
                                                          [](AVPacket* p) { av_packet_free(&p); });
    std::unique_ptr<AVFrame, void (*)(AVFrame*)> frame(av_frame_alloc(),
                                                       [](AVFrame* f) { av_frame_free(&f); });
    const size_t limit = static_cast<size_t>(maxSeconds) * rate * channels;
    auto drain = [&]() {
        while (avcodec_receive_frame(ctx.get(), frame.get()) >= 0) {
            const int capacity = swr_get_out_samples(swr.get(), frame->nb_samples);
            if (capacity > 0) {
                const size_t at = out.size();
                out.resize(at + static_cast<size_t>(capacity) * channels);
                uint8_t* dst = reinterpret_cast<uint8_t*>(out.data() + at);
                const int got = swr_convert(swr.get(), &dst, capacity,
                                            const_cast<const uint8_t**>(frame->extended_data),
                                            frame->nb_samples);
                out.resize(at + static_cast<size_t>(std::max(got, 0)) * channels);
            }
            av_frame_unref(frame.get());
        }
    };
    while (out.size() < limit && av_read_frame(format, packet.get()) >= 0) {
        if (packet->stream_index == stream) {
            if (avcodec_send_packet(ctx.get(), packet.get()) >= 0) drain();
        }
        av_packet_unref(packet.get());
    }
    avcodec_send_packet(ctx.get(), nullptr);
    drain();
    if (out.size() > limit) out.resize(limit);
    return !out.empty();
}

}  // namespace RVAudioEngine

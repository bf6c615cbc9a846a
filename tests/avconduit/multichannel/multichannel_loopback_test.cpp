// Two engines made through the C interface join one extra channel on the
// stand-in channel server: events reach the listeners, a member's link-up
// makes the other produce a key frame, pushed video is encoded, carried and
// decoded on the other side, and what a publish setting allows is judged by
// what the other member receives.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../bitstream/annexb_test_util.h"
#include "audioengine/opus_codec.h"
#include "avconduit/capture/camera_source.h"
#include "avconduit/capture/synthetic_camera.h"
#include "avconduit/engine/engine_handle.h"
#include "avconduit/include/media_engine.h"
#include "avconduit/manager/av_trans_mgr.h"
#include "avconduit/multichannel/multichannel_records.h"
#include "avconduit/records/capture_video_frame.h"
#include "avconduit/records/engine_records.h"
#include "keelbase/test_helpers.h"
#include "multichannel_test_support.h"
#include "standin/annexb_frames.h"
#include "standin/channel_relay.h"
#include "standin/test_pattern.h"
#include "support/temp_data_dir.h"

using namespace RVMediaLibrary;
using namespace mctest;
using namespace std::chrono_literals;

namespace {

// Both sizes are even because I420 halves them for chroma; at 320x240 a picture is 76800 luma
// bytes and 115200 bytes in all. The ffmpeg commands below spell out 320x240 as text, so a change
// here must be made there too.
constexpr int kW = 320;
constexpr int kH = 240;

// One event copied out of a callback. `ex` tells which of the two listeners delivered it; for the
// plain listener, channel and uid stay empty and 0 because that callback does not carry them.
struct Heard {
    int type;
    std::string bytes;
    std::string channel;
    uint64_t uid;
    bool ex;
};

struct DecodedFrame {
    std::string pixels;
    int width, height;
    std::string channel;
    uint64_t remote, local;
};

// One engine together with everything its callbacks reported. The callbacks write `heard` and
// `frames` under `mutex` and the test thread reads them under the same lock. The engine keeps
// `this` as the user pointer of all four registrations, so a Member has to stay at its address
// until the engine is destroyed.
struct Member {
    MediaEngineHandle h = media_engine_create(nullptr, 0);
    std::mutex mutex;
    std::vector<Heard> heard;
    std::vector<DecodedFrame> frames;
    std::atomic<int> audioFrames{0};

    // The listeners are registered before the first event is sent, so nothing the engine reports
    // in answer to the upload settings or a later join is missed. The encode size equals the
    // pushed picture's size, which lets the tests compare decoded frames with the source pixel by
    // pixel.
    Member() {
        media_engine_register_event_listener(h, &Member::onEvent, this);
        media_engine_register_event_ex_listener(h, &Member::onEventEx, this);
        media_engine_subscribe_video_ex(h, &Member::onVideo, this);
        media_engine_subscribe_audio_ex(h, &Member::onAudio, this);
        MIEUploadConfig upload;
        upload.audio.sampleRate = 48000;
        upload.audio.channels = 1;
        upload.audio.bitrate = 64000;
        upload.video.encodeWidth = kW;
        upload.video.encodeHeight = kH;
        upload.video.minVideoBitrateInbps = 800000;
        upload.video.maxVideoBitrateInbps = 1500000;
        upload.video.realVideoBitrateInbps = 1200000;
        upload.video.fps = 30;
        send(90, upload);
    }
    // The destructor body runs before the members are destroyed, so the mutex and the vectors
    // still exist for a callback that arrives while the engine is being taken down.
    ~Member() { media_engine_destroy(h); }

    // Marshals the record and returns the C function's result, which the tests compare with 0. The
    // bytes live in a local string, so the pointer is good only until the call returns.
    int send(uint32_t type, const Marshallable& record) {
        const std::string bytes = bytesOf(record);
        return media_engine_send_event(h, type, reinterpret_cast<const uint8_t*>(bytes.data()),
                                       static_cast<int>(bytes.size()));
    }
    static void onEvent(int type, const uint8_t* data, int length, void* user) {
        auto* self = static_cast<Member*>(user);
        std::lock_guard<std::mutex> lock(self->mutex);
        // A null data pointer is stored as an empty string whatever length came with it.
        self->heard.push_back({type, std::string(reinterpret_cast<const char*>(data), data ? length : 0), "", 0, false});
    }
    static void onEventEx(int type, const uint8_t* data, int length, const char* channel, int channelLength,
                          uint64_t uid, void* user) {
        auto* self = static_cast<Member*>(user);
        std::lock_guard<std::mutex> lock(self->mutex);
        // The channel is built from pointer and length, so it does not have to be null-terminated.
        self->heard.push_back({type, std::string(reinterpret_cast<const char*>(data), data ? length : 0),
                               std::string(channel, static_cast<size_t>(channelLength)), uid, true});
    }
    static void onVideo(const uint8_t* frame, int size, int width, int height, int, const char* channel,
                        int channelLength, uint64_t remote, uint64_t local, void* user) {
        auto* self = static_cast<Member*>(user);
        std::lock_guard<std::mutex> lock(self->mutex);
        // The pixels are copied, so the tests can examine them long after the callback has
        // returned.
        self->frames.push_back({std::string(reinterpret_cast<const char*>(frame), static_cast<size_t>(size)), width,
                                height, std::string(channel, static_cast<size_t>(channelLength)), remote, local});
    }
    // Only the arrival of audio is judged, never its content, so an atomic counter is enough and
    // the mutex is not taken.
    static void onAudio(const uint8_t*, int, uint64_t, int, int, const char*, int, uint64_t, void* user) {
        ++static_cast<Member*>(user)->audioFrames;
    }
    // The listener has to be part of the filter because one type can reach both: a single link-up
    // of A gives one type 4 event with `ex` true and one with `ex` false.
    int count(int type, bool ex) {
        std::lock_guard<std::mutex> lock(mutex);
        int n = 0;
        for (const auto& e : heard) n += (e.type == type && e.ex == ex) ? 1 : 0;
        return n;
    }
    // Returns copies, so a test can index the result after the lock is released while callbacks go
    // on appending to `heard`.
    std::vector<Heard> events(int type, bool ex) {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<Heard> out;
        for (const auto& e : heard)
            if (e.type == type && e.ex == ex) out.push_back(e);
        return out;
    }
    // Takes the mutex itself, and the mutex is not recursive: a test that already holds it must
    // read `frames` directly instead of calling this.
    size_t frameCount() {
        std::lock_guard<std::mutex> lock(mutex);
        return frames.size();
    }
};

// Every member joins channel "abc", so uid 42 is filed under the key "abc42" that the push calls
// below use. Both custom tracks are switched on here; tests that need other options override them
// afterwards.
JoinChannelExConfig join(const vlstandin::ChannelRelay& relay, uint64_t uid) {
    JoinChannelExConfig config = joinConfig("abc", uid, relay.serverText());
    config.options.publishCustomVideoTrack = true;
    config.options.publishCustomAudioTrack = true;
    return config;
}

// The synthetic camera's four quadrants, as I420.
std::string sourcePicture() {
    // The planes follow one another: 76800 bytes of Y, then 19200 of U and 19200 of V, 115200
    // together.
    std::string i420(kW * kH * 3 / 2, '\0');
    // The tables are indexed by quadrant: 0 top left, 1 top right, 2 bottom left, 3 bottom right.
    // The point x=200, y=10 gives 0 * 2 + 1 = 1, the top right one.
    const uint8_t yq[4] = {82, 145, 41, 235}, uq[4] = {90, 54, 240, 128}, vq[4] = {240, 34, 110, 128};
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) i420[y * kW + x] = static_cast<char>(yq[(y >= kH / 2) * 2 + (x >= kW / 2)]);
    for (int y = 0; y < kH / 2; ++y)
        for (int x = 0; x < kW / 2; ++x) {
            // Chroma planes are half as wide and high, so the quadrant borders lie at a quarter of
            // the full size: column 80 and row 60.
            const int q = (y >= kH / 4) * 2 + (x >= kW / 4);
            // U starts at offset 76800 and V at 96000, which is 76800 * 5 / 4; a chroma row is 160
            // bytes long.
            i420[kW * kH + y * kW / 2 + x] = static_cast<char>(uq[q]);
            i420[kW * kH * 5 / 4 + y * kW / 2 + x] = static_cast<char>(vq[q]);
        }
    return i420;
}

// Describes the buffer made by sourcePicture(). Its rows have no padding, so the stride equals the
// width.
std::string frameRecord() {
    CaptureVideoFrame record;
    record.pixelFormat = 1;  // I420
    record.stride = kW;
    record.width = kW;
    record.height = kH;
    return bytesOf(record);
}

// Peak signal-to-noise ratio of the Y plane in dB. Both strings must hold at least 76800 bytes,
// since no length is checked here; the caller asserts the frame's width and height first. A mean
// squared error of 1 gives about 48 dB, and the 35 dB asked for below allows a mean of about 20.
double lumaPsnr(const std::string& a, const std::string& b) {
    double se = 0;
    for (int i = 0; i < kW * kH; ++i) {
        // Plain char may be signed, and a luma of 235 would then read as -21; the casts keep the
        // values in 0 to 255.
        const double d = static_cast<uint8_t>(a[i]) - static_cast<uint8_t>(b[i]);
        se += d * d;
    }
    // Identical pictures would divide by zero below, so 99 stands for a perfect match.
    if (se == 0) return 99;
    return 10 * std::log10(255.0 * 255.0 / (se / (kW * kH)));
}

// Pushes the same still picture `frames` times for the given key and blocks meanwhile: at 35 ms
// each, 30 frames take a little over a second, just below the configured 30 fps.
void pushVideo(Member& m, const char* key, int frames) {
    static const std::string picture = sourcePicture();
    static const std::string record = frameRecord();
    for (int i = 0; i < frames; ++i) {
        media_engine_push_video_ex(m.h, reinterpret_cast<const uint8_t*>(picture.data()),
                                   static_cast<int>(picture.size()), reinterpret_cast<const uint8_t*>(record.data()),
                                   static_cast<int>(record.size()), 0, key);
        std::this_thread::sleep_for(35ms);
    }
}

// H.264 access units of a 320x240 test picture, made once by ffmpeg.
const std::vector<vlstandin::AccessUnit>& encodedUnits() {
    // The lambda runs once per process and its result is kept, so the table rows that need H.264
    // share one ffmpeg run. A missing ffmpeg is kept as an empty list, which pushEncodedVideo()
    // reports.
    static const std::vector<vlstandin::AccessUnit> units = [] {
        const std::string ffmpeg = bitstream_test::findTool("ffmpeg");
        if (ffmpeg.empty()) return std::vector<vlstandin::AccessUnit>();
        vltest::TempDir dir("vlmcunits");
        const std::string path = dir.file("stream.h264");
        // "-bf 0" leaves out B-frames, so units come in display order and i * 33 is a valid rising
        // timestamp. "-g 15" allows at most 15 frames from one key frame to the next, so a
        // receiver that missed the first one can start at a later one.
        bitstream_test::runTool(ffmpeg, {"-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                                         "testsrc2=size=320x240:rate=30", "-frames:v", "60", "-pix_fmt", "yuv420p",
                                         "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-bf",
                                         "0", "-g", "15", "-f", "h264", path});
        const auto bytes = bitstream_test::readBytes(path);
        return vlstandin::splitAccessUnits(std::string(bytes.begin(), bytes.end()), false);
    }();
    return units;
}

// Encoded frames as an application pushes them for the main stream, through
// the C interface.
void pushEncodedVideo(Member& m, int frames) {
    const auto& units = encodedUnits();
    // A failed ASSERT leaves only this helper, not the calling test. PublishTable depends on that:
    // it still gets to join its audio thread.
    ASSERT_GE(units.size(), static_cast<size_t>(frames)) << "ffmpeg is missing (scripts/setup installs it)";
    for (int i = 0; i < frames; ++i) {
        const std::string& bytes = units[static_cast<size_t>(i)].bytes;
        // Key units are sent with frame type 4 and the others with 1. The timestamp is in
        // milliseconds at about 30 fps, so unit 3 gets 99.
        media_engine_push_encode_video(m.h, kW, kH, units[static_cast<size_t>(i)].key ? 4 : 1, i * 33, 0,
                                       reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<int>(bytes.size()),
                                       nullptr);
        std::this_thread::sleep_for(35ms);
    }
}

void pushAudio(Member& m, const char* key, int frames) {
    // 480 samples at 48000 Hz are 10 ms, which matches the sleep between pushes. The sine has a
    // period of 48 samples (1 kHz), so the buffer holds ten whole periods and can be repeated
    // without a jump at the seam.
    std::vector<int16_t> pcm(480);
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<int16_t>(8000 * std::sin(i * 2 * M_PI / 48));
    for (int i = 0; i < frames; ++i) {
        media_engine_push_audio_ex(m.h, reinterpret_cast<const int8_t*>(pcm.data()), 480, 48000, 1, 2, key);
        std::this_thread::sleep_for(10ms);
    }
}

TEST(MultiChannelLoopbackTest, TwoMembersJoinHearEachOtherAndDecodeVideo) {
    vlstandin::ChannelRelay relay;
    Member a, b;
    EXPECT_EQ(a.send(200, join(relay, 42)), 0);
    // B joins only after A is linked. That fixes the order, so the one 1000 event A hears must be
    // about B.
    ASSERT_TRUE(kbtest::eventually([&] { return a.count(4, true) == 1; }));
    EXPECT_EQ(b.send(200, join(relay, 43)), 0);
    ASSERT_TRUE(kbtest::eventually([&] { return b.count(4, true) == 1; }));

    // A: joined (10), B arrived (1000), link up with the channel (4) and once without.
    ASSERT_TRUE(kbtest::eventually([&] { return a.count(1000, true) == 1; }));
    const auto joined = a.events(10, true);
    // This is an ASSERT because the lines below index element 0.
    ASSERT_EQ(joined.size(), 1u);
    MultiChannelEventResult result;
    ASSERT_TRUE(unmarshalPayload(result, joined[0].bytes.data(), joined[0].bytes.size(), "t", 10));
    EXPECT_EQ(result.result, 0u);
    EXPECT_EQ(result.uid, 42u);
    EXPECT_EQ(result.message, "abc");
    EXPECT_EQ(result.channel, "abc");
    EXPECT_EQ(joined[0].channel, "abc");
    EXPECT_EQ(joined[0].uid, 42u);
    const auto arrived = a.events(1000, true);
    // `result` is used again, so the uid checked next changes from A's 42 to B's 43.
    ASSERT_TRUE(unmarshalPayload(result, arrived[0].bytes.data(), arrived[0].bytes.size(), "t", 1000));
    EXPECT_EQ(result.uid, 43u);
    EXPECT_EQ(a.events(4, true)[0].channel, "abc");
    EXPECT_EQ(a.count(4, false), 1);
    // B's link-up (its join notice) made A produce a key frame.
    ASSERT_TRUE(kbtest::eventually([&] { return a.count(3, false) >= 1; }));
    EXPECT_EQ(a.events(3, false)[0].bytes, "temp");

    // Pushed for "abc" (not a key): nothing. For "abc42": B decodes it.
    pushVideo(a, "abc", 10);
    // Gives a wrongly carried frame time to arrive; checking for zero straight after the push
    // could pass before it got here.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(b.frameCount(), 0u);
    pushVideo(a, "abc42", 30);
    ASSERT_TRUE(kbtest::eventually([&] { return b.frameCount() >= 5; }, 10s));
    const std::string source = sourcePicture();
    // The lock is declared after `b`, so it is released before b's destructor destroys the engine,
    // whose callbacks take the same mutex.
    std::lock_guard<std::mutex> lock(b.mutex);
    for (const auto& f : b.frames) {
        EXPECT_EQ(f.channel, "abc");
        EXPECT_EQ(f.remote, 42u);
        EXPECT_EQ(f.local, 43u);
        // The size has to be asserted before lumaPsnr(), which reads 76800 bytes without looking
        // at the length.
        ASSERT_EQ(f.width, kW);
        ASSERT_EQ(f.height, kH);
        EXPECT_GE(lumaPsnr(f.pixels, source), 35.0);
    }
}

// What B receives of A's pushes under each publish setting, and after 202/203.
TEST(MultiChannelLoopbackTest, PublishTable) {
    enum VideoRoute { kRawForChannel, kEncodedThroughMain };
    struct Row {
        const char* name;
        VideoRoute route;  // raw pictures for the channel, or H.264 pushed for the main stream
        bool camera, customVideo, mic, customAudio;
        int disableEvent;  // 0, or 202/203 sent with disabled = true
        bool videoArrives, audioArrives;
        const char* line;  // the mixed-option line, or null
    } rows[] = {
        {"custom video and audio", kRawForChannel, false, true, false, true, 0, true, true, nullptr},
        {"nothing published", kRawForChannel, false, false, false, false, 0, false, false, nullptr},
        {"camera and custom video: pushed video refused", kRawForChannel, true, true, false, true, 0, false, true,
         "pushVideoFrame publishCameraTrack and publishCustomVideoTrack are true"},
        {"microphone and custom audio: PCM refused", kRawForChannel, false, true, true, true, 0, true, false,
         "pushEncodeVideo publishMicrophoneTrack and publishCustomAudioTrack are true"},
        {"202 off: no video, audio still", kRawForChannel, false, true, false, true, 202, false, true, nullptr},
        {"203 off: no audio, video still", kRawForChannel, false, true, false, true, 203, true, false, nullptr},
        // Encoded video handed to the library goes to every linked channel
        // whatever its track options; only 202 stops it.
        {"encoded video, nothing published", kEncodedThroughMain, false, false, false, false, 0, true, false,
         nullptr},
        {"encoded video, camera and custom video", kEncodedThroughMain, true, true, false, true, 0, true, true,
         nullptr},
        {"encoded video, 202 off", kEncodedThroughMain, false, true, false, true, 202, false, true, nullptr},
    };
    // Every row gets its own relay and engines, so no frame, switch or option carries over to the
    // next. Locals are destroyed in reverse order: the members go first, then the relay they are
    // connected to, then the logger.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        kbtest::RecordingLogger logger;
        vlstandin::ChannelRelay relay;
        Member a, b;
        // Only A's options vary. B joins with the options of join(), so what B receives depends on
        // A's side alone.
        JoinChannelExConfig ja = join(relay, 42);
        ja.options.publishCameraTrack = row.camera;
        ja.options.publishCustomVideoTrack = row.customVideo;
        ja.options.publishMicrophoneTrack = row.mic;
        ja.options.publishCustomAudioTrack = row.customAudio;
        // Before the link-up everything is dropped.
        a.send(200, ja);
        pushAudio(a, "abc42", 3);
        b.send(200, join(relay, 43));
        ASSERT_TRUE(kbtest::eventually([&] { return a.count(1000, true) == 1 && b.count(4, true) == 1; }));
        // The switch is sent after the link-up but before the main pushes, so a row that expects
        // nothing can demand exactly zero.
        if (row.disableEvent) {
            MultiChannelEnableEvent off;
            off.channelId = "abc";
            off.uid = 42;
            off.disabled = true;
            EXPECT_EQ(a.send(static_cast<uint32_t>(row.disableEvent), off), 0);
        }
        // Audio runs beside video, about 1 s against 25 * 35 = 875 ms, so a row can show that one
        // medium is stopped while the other still flows. The thread uses `a` by reference and has
        // to be joined before the row ends; nothing between here and the join may return from the
        // test.
        std::thread audio([&] { pushAudio(a, "abc42", 100); });
        if (row.route == kRawForChannel) {
            pushVideo(a, "abc42", 25);
        } else {
            pushEncodedVideo(a, 25);
        }
        audio.join();
        if (row.videoArrives) {
            EXPECT_TRUE(kbtest::eventually([&] { return b.frameCount() > 0; }, 10s));
        }
        if (row.audioArrives) {
            EXPECT_TRUE(kbtest::eventually([&] { return b.audioFrames.load() > 0; }, 10s));
        }
        // Expected arrivals are waited for first. This further pause then gives unwanted frames
        // time to turn up before the zero checks.
        std::this_thread::sleep_for(300ms);
        if (!row.videoArrives) {
            EXPECT_EQ(b.frameCount(), 0u);
        }
        if (!row.audioArrives) {
            EXPECT_EQ(b.audioFrames.load(), 0);
        }
        // Rows without a line check nothing here; they do not assert that the log is silent.
        if (row.line) {
            EXPECT_TRUE(logger.contains(row.line));
        }
    }
}

// Camera frames (the synthetic camera on A's capture) and raw frames pushed
// for the main stream reach the channel only with publishCameraTrack, and
// only once the channel is linked.
TEST(MultiChannelLoopbackTest, CameraAndRawFramesNeedTheCameraTrack) {
    SyntheticCameraSettings settings;
    settings.width = kW;
    settings.height = kH;
    SyntheticCameraBackend camera(settings);
    // The backend is installed by pointer for the engines made below, and `camera` is a local, so
    // the reset to null at the end must come before it goes out of scope.
    setCameraBackendForTest(&camera);
    struct Row {
        const char* name;
        bool cameraTrack;
        bool useCamera;  // else raw frames through media_engine_push_video
        bool arrives;
    } rows[] = {
        {"camera, camera track", true, true, true},
        {"camera, no camera track", false, true, false},
        {"raw frames, camera track", true, false, true},
        {"raw frames, no camera track", false, false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        vlstandin::ChannelRelay relay;
        Member a, b;
        JoinChannelExConfig ja = join(relay, 42);
        ja.options.publishCameraTrack = row.cameraTrack;
        // join() turns the custom video track on, so it is switched off here to leave the camera
        // track as the only video option that differs between rows.
        ja.options.publishCustomVideoTrack = false;
        a.send(200, ja);
        b.send(200, join(relay, 43));
        ASSERT_TRUE(kbtest::eventually([&] { return a.count(1000, true) == 1 && b.count(4, true) == 1; }));
        if (row.useCamera) {
            // Capture starts only after both link-ups have been seen, so a missing picture in a
            // "no camera track" row is due to the option and not to the channel still connecting.
            a.h->manager->startVideoCapture("Synthetic Camera", kW, kH, 30);
            // Nominally 45 frames at 30 fps, close to the 40 * 35 = 1400 ms of the raw branch.
            std::this_thread::sleep_for(1500ms);
        } else {
            const std::string picture = sourcePicture();
            const std::string record = frameRecord();
            for (int i = 0; i < 40; ++i) {
                media_engine_push_video(a.h, reinterpret_cast<const uint8_t*>(picture.data()),
                                        static_cast<int>(picture.size()),
                                        reinterpret_cast<const uint8_t*>(record.data()),
                                        static_cast<int>(record.size()));
                std::this_thread::sleep_for(35ms);
            }
        }
        if (row.arrives) {
            EXPECT_TRUE(kbtest::eventually([&] { return b.frameCount() > 0; }, 10s));
            // Taken only after the wait, because frameCount() locks the same mutex. The lock ends
            // with this block, before the capture is stopped.
            std::lock_guard<std::mutex> lock(b.mutex);
            for (const auto& f : b.frames) {
                EXPECT_EQ(f.width, kW);
                EXPECT_EQ(f.height, kH);
                EXPECT_EQ(f.remote, 42u);
            }
        } else {
            std::this_thread::sleep_for(300ms);
            EXPECT_EQ(b.frameCount(), 0u);
        }
        // Stops the capture while A's engine still exists; the next row starts it again on a new
        // engine.
        if (row.useCamera) a.h->manager->stopVideoCapture();
    }
    setCameraBackendForTest(nullptr);
}

// The main stream's encoder output as the engine hands it to the extra
// channels: Opus frames of a sine, the 2-byte stream header first.
class MainStreamAudio : public RVAudioEngine::IEncodeCallback {
public:
    // Hands itself to the encoder as the callback. 10 ms frames match the 480 samples that
    // encode10ms() passes at 48000 Hz. The engine handle is only borrowed, so this object has to
    // be declared after the Member that owns it.
    explicit MainStreamAudio(MediaEngineHandle h) : m_h(h), m_encoder(48000, 1, 64000) {
        m_encoder.setFrameDurationMs(10);
        m_encoder.startEncode(this);
    }
    // Stops the encoder while the members that onEncodedFrame() uses are still alive.
    ~MainStreamAudio() override { m_encoder.stopEncode(); }
    void encode10ms() {
        const std::vector<int16_t> pcm = vlstandin::sineSamples(m_samples, 480);
        // `m_samples` sets both the sine's position and the timestamp; 48 samples are 1 ms, so the
        // third call starts at sample 960 with timestamp 20.
        m_encoder.encodeAudioFrame(pcm.data(), 480, m_samples / 48);
        m_samples += 480;
    }
    // Wraps each encoder output, header or frame, in a record and gives it to the manager. The
    // payload is copied into the record, so it does not depend on the encoder's buffer after the
    // return.
    void onEncodedFrame(const uint8_t* data, int length, uint64_t timestamp, uint8_t headerFlag) override {
        MIEPushEncodedAudioData frame;
        frame.timestamp = timestamp;
        frame.isHeader = headerFlag;
        frame.codecType = 1;
        frame.payload.assign(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
        headers += headerFlag != 0 ? 1 : 0;
        m_h->manager->pushEncodedAudioData(std::move(frame));
    }
    std::atomic<int> headers{0};

private:
    MediaEngineHandle m_h;
    RVAudioEngine::RVOpusEncoder m_encoder;
    uint64_t m_samples = 0;
};

// Frames that were encoded before they reached the extra channel (H.264
// access units from ffmpeg, handed on as the engine hands on the main
// stream's encoded video; the main-stream Opus encoder's header, announced
// before A joined, and its frames) cross the relay between two real engines:
// B decodes A's pictures and A's audio.
TEST(MultiChannelLoopbackTest, EncodedVideoAndMainStreamAudioReachTheOtherEngine) {
    const std::string ffmpeg = bitstream_test::findTool("ffmpeg");
    ASSERT_FALSE(ffmpeg.empty()) << "ffmpeg is missing (scripts/setup installs it)";
    vltest::TempDir dir("vlmcencoded");
    const std::string path = dir.file("stream.h264");
    bitstream_test::runTool(ffmpeg, {"-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                                     "testsrc2=size=320x240:rate=30", "-frames:v", "60", "-pix_fmt", "yuv420p", "-c:v",
                                     "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-bf", "0", "-g", "15",
                                     "-f", "h264", path});
    const auto bytes = bitstream_test::readBytes(path);
    const auto units = vlstandin::splitAccessUnits(std::string(bytes.begin(), bytes.end()), false);
    // One access unit for each of the 60 pictures ffmpeg was told to make; another number means
    // the stream was not split picture by picture.
    ASSERT_EQ(units.size(), 60u);

    vlstandin::ChannelRelay relay;
    Member a, b;
    MainStreamAudio audio(a.h);
    // The header goes out with the encoder's first frame, before any join:
    // the manager keeps it for the channels joined later.
    audio.encode10ms();
    // There is no wait here: the check relies on the callback having run by the time encode10ms()
    // returns.
    ASSERT_EQ(audio.headers.load(), 1);
    a.send(200, join(relay, 42));
    b.send(200, join(relay, 43));
    ASSERT_TRUE(kbtest::eventually([&] { return a.count(1000, true) == 1 && b.count(4, true) == 1; }));
    ASSERT_TRUE(kbtest::eventually([&] { return a.count(4, true) >= 1; }));

    // Each round hands over one picture and 30 ms of audio, close to the 33 ms step of the video
    // timestamps. With a 20 ms sleep this runs faster than real time: nearly 2 s of video in about
    // 1.2 s.
    for (size_t i = 0; i < units.size(); ++i) {
        MIEPushEncodedVideoData frame;
        frame.frameType = units[i].key ? 4 : 1;
        frame.encodeType = 0;
        frame.width = kW;
        frame.height = kH;
        frame.pts = frame.dts = static_cast<uint32_t>(i * 33);
        frame.payload = units[i].bytes;
        a.h->manager->pushEVD2MultiChannel(frame);
        for (int k = 0; k < 3; ++k) audio.encode10ms();
        std::this_thread::sleep_for(20ms);
    }
    // The 180 later audio frames brought no second header, so the one B needs can only come from
    // the manager's stored copy.
    EXPECT_EQ(audio.headers.load(), 1);
    ASSERT_TRUE(kbtest::eventually([&] { return b.frameCount() >= 10; }, 20s)) << b.frameCount();
    EXPECT_TRUE(kbtest::eventually([&] { return b.audioFrames.load() > 0; }, 20s));
    std::lock_guard<std::mutex> lock(b.mutex);
    for (const auto& f : b.frames) {
        EXPECT_EQ(f.width, kW);
        EXPECT_EQ(f.height, kH);
        EXPECT_EQ(f.channel, "abc");
        EXPECT_EQ(f.remote, 42u);
        EXPECT_EQ(f.local, 43u);
    }
}

}  // namespace

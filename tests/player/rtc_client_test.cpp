// The media session against the real media library and the stand-in media
// host: the order of Init, the join the host accepts, undecoded packets
// through the receive path to a handler that decodes them, decoded PCM into
// the SDL renderer (disk driver), the listener's events, Release and shutdown
// (no callback once they return), and the session's own error paths.
//
// The session gets a table of the library's exports that records every call
// and forwards it to the real library; the callbacks it subscribes go through
// the recorder too, so the test sees what the library delivered and whether
// anything came after Release.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <SDL2/SDL.h>
#include <json/json.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/app_config.h"
#include "decode_fixture.h"
#include "decode_test_support.h"
#include "media_engine.h"
#include "player/VideoDecoderManager.h"
#include "player/d3d11va_shared_lock.h"
#include "player/media_engine_api.h"
#include "player/media_session_records.h"
#include "player/rtc_client.h"
#include "standin/annexb_frames.h"
#include "support/log_capture.h"
#include "support/media_host_process.h"
#include "support/subprocess.h"
#include "support/temp_data_dir.h"

extern "C" {
#include <libavutil/frame.h>
}

namespace {

using decodetest::Bytes;
using vlplayer::RTCClient;
using namespace std::chrono_literals;

template <class Pred>
bool waitUntil(Pred pred, std::chrono::milliseconds limit = 30s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// ---------------------------------------------------------------------------
// The recording table of exports.

struct Recorder {
    std::mutex mutex;
    std::vector<std::string> calls;                     // export names, in call order
    std::vector<std::pair<uint32_t, Bytes>> events;     // send_event type and payload
    Bytes createConfig;
    bool debugEnv = true;
    std::vector<int> logLevels;  // set_log_level arguments, in call order
    std::atomic<bool> failCreate{false};
    std::atomic<MediaEngineHandle> engine{nullptr};  // the last one made

    // The session's own callbacks, reached through the recorder's.
    MediaEngineUndecodedVideoCallback video = nullptr;
    MediaEngineAudioCallback audio = nullptr;
    MediaEngineEventListener listener = nullptr;

    // What the library delivered (records kept while `keep` is set).
    struct Packet {
        Bytes bytes;
        uint64_t pts;
        uint32_t codec;
        std::vector<vlplayer::VideoDelayPair> pairs;
        bool hadPairs;
    };
    std::vector<Packet> packets;
    std::vector<Bytes> pcm;
    std::vector<int> audioFormat;  // rate, channels of the last frame
    std::atomic<int> videoCalls{0};
    std::atomic<int> audioCalls{0};
    std::atomic<int> eventCalls{0};
    // Set by the test once Release or shutdown has returned.
    std::atomic<bool> released{false};
    std::atomic<int> late{0};

    void call(const std::string& name) {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back(name);
    }
    std::vector<std::string> callList() {
        std::lock_guard<std::mutex> lock(mutex);
        return calls;
    }
    void clearCalls() {
        std::lock_guard<std::mutex> lock(mutex);
        calls.clear();
        events.clear();
        logLevels.clear();
    }
};

Recorder* g_rec = nullptr;

bool recVideo(const UndecodedVideoFrame* f, void* user) {
    if (g_rec->released.load()) ++g_rec->late;
    ++g_rec->videoCalls;
    {
        std::lock_guard<std::mutex> lock(g_rec->mutex);
        Recorder::Packet p{Bytes(f->data, f->data + f->size), f->pts, f->codec, {}, f->pairs != nullptr};
        if (f->pairs)
            for (uint32_t i = 0; i < f->pairs->count; ++i)
                p.pairs.push_back({f->pairs->pairs[i].key, f->pairs->pairs[i].value});
        g_rec->packets.push_back(std::move(p));
    }
    return g_rec->video(f, user);
}

bool recAudio(const uint8_t* pcm, int length, uint64_t ts, int rate, int channels, void* user) {
    if (g_rec->released.load()) ++g_rec->late;
    ++g_rec->audioCalls;
    {
        std::lock_guard<std::mutex> lock(g_rec->mutex);
        g_rec->pcm.emplace_back(pcm, pcm + length);
        g_rec->audioFormat = {rate, channels};
    }
    return g_rec->audio(pcm, length, ts, rate, channels, user);
}

void recListener(int type, const uint8_t* data, int length, void* user) {
    if (g_rec->released.load()) ++g_rec->late;
    ++g_rec->eventCalls;
    g_rec->listener(type, data, length, user);
}

// The library's exports as the session loads them (libavconduit.so beside
// this program); the fixture checks that they loaded.
const vlplayer::MediaEngineApi& real() { return *vlplayer::loadedMediaEngineApi(); }

// What the game session manager asks of the library on an overflow; the test
// program does not link the library, so it is taken from the copy the
// session loaded.
void requestRemoteKeyFrame(MediaEngineHandle engine) {
    void* library = dlopen(vlplayer::mediaLibraryPath().c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(library, nullptr) << "the session has not loaded the media library";
    auto request = reinterpret_cast<decltype(&media_engine_request_remote_I_frame)>(
        dlsym(library, "media_engine_request_remote_I_frame"));
    dlclose(library);  // only the reference NOLOAD took
    ASSERT_NE(request, nullptr);
    request(engine);
}

const vlplayer::MediaEngineApi kRecordingApi{
    [](const uint8_t* config, int length) -> MediaEngineHandle {
        g_rec->call("create");
        {
            std::lock_guard<std::mutex> lock(g_rec->mutex);
            g_rec->createConfig.assign(config, config + length);
        }
        if (g_rec->failCreate.load()) return nullptr;
        MediaEngineHandle made = real().create(config, length);
        g_rec->engine = made;
        return made;
    },
    [](MediaEngineHandle h) {
        g_rec->call("destroy");
        real().destroy(h);
    },
    [](bool on) {
        g_rec->call("set_debug_env");
        g_rec->debugEnv = on;
        real().setDebugEnv(on);
    },
    [](MediaEngineHandle h, uint32_t type, const uint8_t* data, int length) {
        g_rec->call("send_event " + std::to_string(type));
        {
            std::lock_guard<std::mutex> lock(g_rec->mutex);
            g_rec->events.push_back({type, Bytes(data, data + length)});
        }
        return real().sendEvent(h, type, data, length);
    },
    [](MediaEngineHandle h, MediaEngineUndecodedVideoCallback cb, void* user) {
        g_rec->call("subscribe_undecode_video");
        g_rec->video = cb;
        real().subscribeUndecodedVideo(h, recVideo, user);
    },
    [](MediaEngineHandle h, MediaEngineAudioCallback cb, void* user) {
        g_rec->call("subscribe_audio");
        g_rec->audio = cb;
        real().subscribeAudio(h, recAudio, user);
    },
    [](MediaEngineHandle h, MediaEngineEventListener cb, void* user) {
        g_rec->call("register_event_listener");
        g_rec->listener = cb;
        real().registerEventListener(h, recListener, user);
    },
    [](int level) {
        g_rec->call("set_log_level");
        {
            std::lock_guard<std::mutex> lock(g_rec->mutex);
            g_rec->logLevels.push_back(level);
        }
        real().setLogLevel(level);
    },
};

const std::vector<std::string> kInitOrder = {"set_log_level",           "create",          "set_debug_env",
                                             "subscribe_undecode_video", "subscribe_audio", "send_event 11",
                                             "register_event_listener",  "send_event 103"};

// ---------------------------------------------------------------------------
// The join record as the library reads it (MIEUploadConfig, mediaSox).

struct JoinSeen {
    std::string server;
    uint64_t appId = 0;
    uint64_t uid = 0;
    std::string channel;
    std::string token;
    bool ok = false;
};

JoinSeen parseJoin(const Bytes& b) {
    JoinSeen j;
    size_t at = 0;
    auto need = [&](size_t n) { return at + n <= b.size(); };
    auto u32 = [&] {
        uint32_t v = 0;
        std::memcpy(&v, b.data() + at, 4);
        at += 4;
        return v;
    };
    auto u64 = [&] {
        uint64_t v = 0;
        std::memcpy(&v, b.data() + at, 8);
        at += 8;
        return v;
    };
    auto text = [&](std::string* out) {
        if (!need(2)) return false;
        const size_t n = size_t(b[at]) | size_t(b[at + 1]) << 8;
        at += 2;
        if (!need(n)) return false;
        out->assign(reinterpret_cast<const char*>(b.data()) + at, n);
        at += n;
        return true;
    };
    if (!need(4 * 17)) return j;
    at = 4 * 17;  // two flags, audio (5) and video (10) configurations
    if (!text(&j.server) || !need(8)) return j;
    u32();  // link option
    if (u32() != 0 || !need(16)) return j;  // no relays
    j.appId = u64();
    j.uid = u64();
    j.ok = text(&j.channel) && text(&j.token) && at == b.size();
    return j;
}

// ---------------------------------------------------------------------------
// The stand-in media host.

using vltest::MediaHost;

// Packets the play window's handler got, decoded on the worker as the play
// window does.
struct DecodingHandler {
    std::mutex mutex;
    std::vector<Bytes> packets;
    std::vector<int64_t> pts;
    std::vector<int64_t> delays;
    std::atomic<int> decoded{0};
    std::atomic<int> calls{0};
    vlplayer::VideoDecoderManager decoder;

    explicit DecodingHandler(int codecId) {
        EXPECT_TRUE(decoder.initialize(decodetest::cpuConfig(codecId)));
        decoder.setFrameCallback([this](AVFrame* f, int64_t, int32_t) {
            ++decoded;
            vlplayer::returnFrameToPool(f, nullptr);
        });
    }
    RTCClient::UndecodedVideoHandler handler() {
        return [this](std::shared_ptr<vlplayer::RawVideoFrame> f, int64_t delayMs, int32_t backlog) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                packets.push_back(f->payload);
                pts.push_back(f->pts);
                delays.push_back(delayMs);
            }
            ++calls;
            decoder.sendVideoFrame(std::move(f), delayMs, backlog);
        };
    }
    size_t count() {
        std::lock_guard<std::mutex> lock(mutex);
        return packets.size();
    }
};

// SDL's audio subsystem on the given driver, the client's data folder in a
// temporary folder, and the recorder installed.
class RtcClientTest : public vltest::DataDirTest {
protected:
    void SetUp() override {
        ASSERT_NE(vlplayer::loadedMediaEngineApi(), nullptr) << "libavconduit.so beside the test program";
        g_rec = &m_rec;
        m_audioFile = m_dir.path() + "/out.raw";
        setenv("SDL_DISKAUDIOFILE", m_audioFile.c_str(), 1);
        setenv("SDL_DISKAUDIODELAY", "10", 1);
    }
    void TearDown() override {
        m_client.reset();
        if (m_sdl) {
            EXPECT_TRUE(vlplayer::SdlAudioRender::waitForOpenTasks(10s));
            SDL_QuitSubSystem(SDL_INIT_AUDIO);
            setenv("SDL_AUDIODRIVER", "dummy", 1);
        }
        unsetenv("SDL_DISKAUDIOFILE");
        unsetenv("SDL_DISKAUDIODELAY");
        g_rec = nullptr;
    }
    void startSdl(const char* driver) {
        setenv("SDL_AUDIODRIVER", driver, 1);
        ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_AUDIO), 0) << SDL_GetError();
        m_sdl = true;
    }
    void writeSettings(const std::string& mediaServer, bool streamLog = false, bool debug = false) {
        Json::Value root(Json::objectValue);
        root[config_keys::kMediaServer] = mediaServer;
        root[config_keys::kEnableStreamLog] = streamLog;
        root[config_keys::kDebug] = debug;
        vltest::writeFile(getConfigPath(), Json::FastWriter().write(root));
    }
    RTCClient& makeClient() {
        vlplayer::RTCClientOptions options;
        options.api = &kRecordingApi;
        m_client = std::make_unique<RTCClient>(options);
        return *m_client;
    }

    Recorder m_rec;
    vltest::TempDir m_dir{"vlrtc"};
    std::string m_audioFile;
    bool m_sdl = false;
    std::unique_ptr<RTCClient> m_client;
};

Bytes toBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// ---------------------------------------------------------------------------

// Ends the session (engine destroyed, worker joined, audio closed) when a test
// body leaves its scope, early ASSERT returns included: the handlers capture
// the body's locals, while the fixture's client outlives them and its worker
// may still be working through queued packets. `first` runs before, e.g. to
// open a gate a handler waits on.
struct SessionEnd {
    RTCClient& client;
    std::function<void()> first;
    ~SessionEnd() {
        if (first) first();
        client.shutdown();
    }
};

TEST_F(RtcClientTest, JoinsTheHostInOrderAndItsAccessUnitsReachTheHandlerAndDecode) {
    startSdl("dummy");
    const auto& fx = decodetest::fixture(decodetest::h264Small());
    ASSERT_FALSE(fx.packets.empty());
    const Bytes stream = decodetest::join(fx.packets);
    const std::string file = m_dir.file("stream.h264");
    vltest::writeFile(file, std::string(stream.begin(), stream.end()));
    const auto units = vlstandin::splitAccessUnits(std::string(stream.begin(), stream.end()), false);
    constexpr int kFps = 50;

    // The host accepts only this app id, uid, channel and token: the link
    // coming up shows the join carried them (the token up to its NUL).
    MediaHost host({"--file=" + file, "--codec=h264", "--fps=" + std::to_string(kFps), "--width=320",
                    "--height=180", "--appid=100", "--uid=4242", "--channel=room-7", "--token=tok-secret",
                    "--stamps=1"});
    ASSERT_NE(host.port(), 0) << host.output();
    const std::string server = "127.0.0.1:" + std::to_string(host.port());
    writeSettings(server, true);

    vltest::LogCapture log;
    RTCClient& client = makeClient();
    DecodingHandler sink(vlplayer::kCodecH264);
    SessionEnd end{client, {}};
    client.setUndecodedVideoHandler(sink.handler());
    client.channel = "room-7";
    client.uid = 4242;
    client.token = std::string("tok-secret\0tail", 15);
    client.Init();
    ASSERT_TRUE(client.hasEngine());

    EXPECT_EQ(m_rec.callList(), kInitOrder);
    EXPECT_EQ(m_rec.createConfig, Bytes({1})) << "enableStreamLog";
    EXPECT_FALSE(m_rec.debugEnv);
    {
        std::lock_guard<std::mutex> lock(m_rec.mutex);
        ASSERT_EQ(m_rec.events.size(), 2u);
        EXPECT_EQ(m_rec.events[0].second, Bytes({1, 0, 1}));
        const JoinSeen join = parseJoin(m_rec.events[1].second);
        ASSERT_TRUE(join.ok);
        EXPECT_EQ(join.server, server);
        EXPECT_EQ(join.appId, 100u);
        EXPECT_EQ(join.uid, 4242u);
        EXPECT_EQ(join.channel, "room-7");
        EXPECT_EQ(join.token, "tok-secret");
    }
    EXPECT_TRUE(log.contains("RTCClient::Init media_engine_create OK, enableLog=1"));
    EXPECT_TRUE(log.contains("RTCClient::Init subscribed undecoded video/audio callbacks"));
    EXPECT_TRUE(log.contains("RTCClient::Init AUDIO_PLAYER_EVENT ret=1 directDecode=1 callbackDecodeData=1"));
    EXPECT_TRUE(log.contains("RTCClient::Init event listener registered"));
    EXPECT_TRUE(log.contains("RTCClient::Init JOIN_CHANNEL ret=1 appId=100 uid=4242 channel=room-7 tokenEmpty=0"));

    // The library may hand a parameter-set frame over first; the host's units follow.
    const Bytes first = toBytes(units[0].bytes);
    auto lead = [&] {
        std::lock_guard<std::mutex> lock(sink.mutex);
        size_t k = 0;
        while (k < sink.packets.size() && sink.packets[k] != first) ++k;
        return k;
    };
    ASSERT_TRUE(host.waitFor("HOST SENT ", 60s)) << host.output();
    ASSERT_TRUE(waitUntil([&] { return sink.count() >= lead() + units.size(); }))
        << sink.count() << " of " << units.size();
    const size_t skip = lead();
    EXPECT_LE(skip, 1u);
    ASSERT_TRUE(waitUntil([&] { return sink.decoded.load() >= int(units.size()); })) << sink.decoded.load();
    EXPECT_TRUE(log.contains("onEventCallback: RUDP_CB_TYPE_LINK_OK"));
    EXPECT_TRUE(log.contains("onEventCallback: linkStatus.result = 1"));
    EXPECT_TRUE(log.contains("=== First Video Frame Received ==="));
    EXPECT_TRUE(log.contains("Delay data count: "));

    // Byte for byte, in order, at their pts, with the delay of their stamps.
    {
        std::lock_guard<std::mutex> lock(sink.mutex);
        std::lock_guard<std::mutex> lock2(m_rec.mutex);
        ASSERT_EQ(sink.packets.size(), skip + units.size());
        ASSERT_EQ(m_rec.packets.size(), skip + units.size());
        for (size_t i = 0; i < units.size(); ++i) {
            SCOPED_TRACE(i);
            const size_t at = skip + i;
            EXPECT_TRUE(sink.packets[at] == toBytes(units[i].bytes));
            EXPECT_EQ(sink.pts[at], int64_t(i * 1000 / kFps));
            const auto& rec = m_rec.packets[at];
            ASSERT_TRUE(rec.hadPairs);
            vlplayer::DelayDataInfo stamps;
            for (const auto& p : rec.pairs) stamps.set(p.key, p.value);
            ASSERT_NE(stamps.find(5), nullptr);
            EXPECT_EQ(sink.delays[at], vlplayer::computeTransmissionDelayMs(&stamps));
            EXPECT_GE(sink.delays[at], 9) << "|t5-t1| + |t2-t1| of the host's stamps";
        }
    }
    for (const auto& line : log.lines()) EXPECT_EQ(line.find("tok-secret"), std::string::npos) << line;

    // Release: the engine is gone when it returns, nothing is delivered after.
    client.Release();
    m_rec.released = true;
    EXPECT_FALSE(client.hasEngine());
    EXPECT_EQ(m_rec.callList().back(), "destroy");
    EXPECT_EQ(client.getAudioDeviceName(), "");
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(m_rec.late.load(), 0);
}

// Pattern mode: live H.264 and the Opus sine. PCM reaches the renderer and
// SDL's disk device unchanged; a second Init only warns; Release then Init
// joins again and writes both first-frame blocks again.
TEST_F(RtcClientTest, AudioReachesTheDiskDeviceAndASecondSessionStartsItsBlocksAgain) {
    startSdl("disk");
    MediaHost host({"--fps=30", "--width=64", "--height=64", "--audio=1", "--appid=100", "--uid=9", "--channel=c",
                    "--token=t"});
    ASSERT_NE(host.port(), 0) << host.output();
    writeSettings("127.0.0.1:" + std::to_string(host.port()));

    vltest::LogCapture log;
    RTCClient& client = makeClient();
    std::atomic<int> packets{0};
    SessionEnd end{client, {}};
    client.setUndecodedVideoHandler([&](std::shared_ptr<vlplayer::RawVideoFrame>, int64_t, int32_t) { ++packets; });
    client.channel = "c";
    client.uid = 9;
    client.token = "t";
    client.Init();
    EXPECT_TRUE(log.contains("RTCClient::Init media_engine_create OK, enableLog=0"));
    ASSERT_TRUE(waitUntil([&] {
        return packets.load() > 0 && client.getAudioRenderer()->framesStarted() > 30 && m_rec.audioCalls.load() > 60;
    })) << packets.load() << " " << m_rec.audioCalls.load() << "\n" << host.output();
    EXPECT_NE(client.getAudioDeviceName(), "") << "the disk device is open";
    {
        std::lock_guard<std::mutex> lock(m_rec.mutex);
        EXPECT_EQ(m_rec.audioFormat, std::vector<int>({48000, 2}));
        const size_t firstBytes = m_rec.pcm[0].size();
        EXPECT_TRUE(log.contains("Audio data size: " + std::to_string(firstBytes) + " bytes"));
        EXPECT_TRUE(log.contains("Audio frame size: " + std::to_string(firstBytes / 4) + " samples"));
    }
    EXPECT_TRUE(log.contains("=== First Audio Frame Received ==="));

    // A second Init while the engine lives: the warning, no export called.
    const size_t callsBefore = m_rec.callList().size();
    client.Init();
    EXPECT_EQ(log.count("RTCClient::Init skipped: media engine already initialized"), 1u);
    EXPECT_EQ(m_rec.callList().size(), callsBefore);

    client.Release();
    m_rec.released = true;
    EXPECT_EQ(client.getAudioDeviceName(), "");
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(m_rec.late.load(), 0);

    // What SDL wrote holds the PCM the library delivered, frame by frame. Not
    // every frame: those before the device opened are dropped, and on a
    // loaded machine the newest may still be queued when Release closes the
    // device; but the more than 30 the fill callback started were written.
    const Bytes written = [&] {
        std::ifstream in(m_audioFile, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), {});
    }();
    size_t found = 0, tried = 0;
    {
        std::lock_guard<std::mutex> lock(m_rec.mutex);
        for (const Bytes& frame : m_rec.pcm) {
            ++tried;
            if (std::search(written.begin(), written.end(), frame.begin(), frame.end()) != written.end()) ++found;
        }
    }
    EXPECT_GE(found, 20u) << "of " << tried << " frames, in " << written.size() << " bytes";

    // A new session: a new engine, a new join, both blocks once more.
    m_rec.released = false;
    m_rec.clearCalls();
    client.Init();
    EXPECT_EQ(m_rec.callList(), kInitOrder);
    ASSERT_TRUE(waitUntil([&] {
        return log.count("=== First Video Frame Received ===") == 2 && log.count("=== First Audio Frame Received ===") == 2;
    })) << host.output();
    client.shutdown();
    m_rec.released = true;
    EXPECT_TRUE(log.contains("[VIDEO_WORKER] video worker stopped"));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(m_rec.late.load(), 0);
}

TEST_F(RtcClientTest, CreateFailingLogsTheErrorAndALaterInitTriesAgain) {
    startSdl("dummy");
    // Nothing listens there; the engine is made and destroyed all the same.
    writeSettings("127.0.0.1:9");
    vltest::LogCapture log;
    RTCClient& client = makeClient();
    m_rec.failCreate = true;
    client.Init();
    EXPECT_TRUE(log.contains("RTCClient::Init failed: media_engine_create returned null"));
    EXPECT_EQ(m_rec.callList(), std::vector<std::string>({"set_log_level", "create"}));
    EXPECT_FALSE(client.hasEngine());

    m_rec.failCreate = false;
    m_rec.clearCalls();
    client.Init();
    EXPECT_TRUE(client.hasEngine());
    EXPECT_EQ(m_rec.callList(), kInitOrder);
    client.Release();
    EXPECT_FALSE(client.hasEngine());
}

// The library's default sink writes to the terminal that started the client,
// which shows warnings and errors unless "debug" is on: the library is held
// to that before each engine is made. With the stream log on, its lines go
// to its own file, every one.
TEST_F(RtcClientTest, TheLibraryLogsWarningsAndAboveUnlessDebugOrItsOwnFileIsOn) {
    startSdl("dummy");
    ASSERT_NE(real().setLogLevel, nullptr) << "the library's base library exports its level";
    const struct {
        const char* name;
        bool debug;
        bool streamLog;
        int level;
    } rows[] = {
        {"plain", false, false, vlplayer::kMediaLogWarn},
        {"debug", true, false, vlplayer::kMediaLogDebug},
        {"stream log", false, true, vlplayer::kMediaLogDebug},
    };
    RTCClient& client = makeClient();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        writeSettings("127.0.0.1:9", row.streamLog, row.debug);
        m_rec.clearCalls();
        client.Init();
        ASSERT_TRUE(client.hasEngine());
        {
            std::lock_guard<std::mutex> lock(m_rec.mutex);
            EXPECT_EQ(m_rec.logLevels, std::vector<int>({row.level}));
        }
        client.Release();
    }
}

TEST_F(RtcClientTest, TheJoinCarriesTheTokenUpToItsNulAndLogsOnlyWhetherItIsEmpty) {
    startSdl("dummy");
    writeSettings("127.0.0.1:9");
    struct Case {
        const char* name;
        std::string token;
        std::string sent;
        const char* logged;
    };
    const std::vector<Case> cases = {
        {"empty", "", "", " tokenEmpty=1"},
        {"plain", "s3cret-value", "s3cret-value", " tokenEmpty=0"},
        {"nul inside", std::string("abc\0def", 7), "abc", " tokenEmpty=0"},
        {"nul first", std::string("\0def", 4), "", " tokenEmpty=1"},
    };
    RTCClient& client = makeClient();
    client.channel = "room";
    client.uid = 77;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vltest::LogCapture log;
        m_rec.clearCalls();
        client.token = c.token;
        client.Init();
        const auto lines = log.linesContaining("RTCClient::Init JOIN_CHANNEL ret=");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find(c.logged), std::string::npos) << lines[0];
        for (const auto& line : log.lines()) EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
        {
            std::lock_guard<std::mutex> lock(m_rec.mutex);
            ASSERT_EQ(m_rec.events.size(), 2u);
            const JoinSeen join = parseJoin(m_rec.events[1].second);
            ASSERT_TRUE(join.ok);
            EXPECT_EQ(join.token, c.sent);
            EXPECT_EQ(join.server, "127.0.0.1:9");
        }
        client.Release();
    }
}

TEST_F(RtcClientTest, WithoutTheSettingTheJoinNamesTheBuiltInServer) {
    startSdl("dummy");
    vltest::writeFile(getConfigPath(), "{}");
    RTCClient& client = makeClient();
    client.Init();
    {
        std::lock_guard<std::mutex> lock(m_rec.mutex);
        ASSERT_EQ(m_rec.events.size(), 2u);
        EXPECT_EQ(parseJoin(m_rec.events[1].second).server, config_defaults::kMediaServer);
    }
    client.Release();
}

// Records the library hands over that cannot describe their payload are
// dropped with a line and never reach the handler.
TEST_F(RtcClientTest, BadPacketRecordsAreDroppedWithALine) {
    startSdl("dummy");
    RTCClient& client = makeClient();
    std::atomic<int> calls{0};
    SessionEnd end{client, {}};
    client.setUndecodedVideoHandler([&](std::shared_ptr<vlplayer::RawVideoFrame>, int64_t, int32_t) { ++calls; });
    const uint8_t idr[] = {0, 0, 0, 1, 0x65, 0x88};
    KeyValueArray nullPairs{nullptr, 3};
    struct Case {
        const char* name;
        UndecodedVideoFrame frame;
        bool nullRecord;
        const char* line;
    };
    const std::vector<Case> cases = {
        {"null record", {}, true, "on_undecode_video_data_callback: null packet record, dropped"},
        {"size past INT32_MAX", {idr, 0x80000000u, 0, 0, 0, 0, 7, nullptr}, false, "bad packet record, size=-2147483648"},
        {"null payload with a size", {nullptr, 6, 0, 0, 0, 0, 7, nullptr}, false, "bad packet record, size=6 data=null"},
        {"null pairs with a count", {idr, 6, 0, 0, 0, 0, 7, &nullPairs}, false, "bad delay list, count=3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vltest::LogCapture log;
        EXPECT_FALSE(client.onUndecodedVideo(c.nullRecord ? nullptr : &c.frame));
        EXPECT_TRUE(log.contains(c.line));
    }
    // A sound record still goes through, with an empty delay list too.
    KeyValueArray empty{nullptr, 0};
    UndecodedVideoFrame good{idr, 6, 320, 180, 1, 5, 7, &empty};
    EXPECT_FALSE(client.onUndecodedVideo(&good));
    ASSERT_TRUE(waitUntil([&] { return calls.load() == 1; }, 5s));
}

// The receive queue's legs end to end: the play window's handler stalls, the
// host bursts faster than real time, the 1201st queued packet overflows the
// queue (limit 1200 for an unknown rate): everything queued is dropped, the
// overflow callback runs once and asks the host for a key frame, P pictures
// are rejected until the host's IDR arrives, and decoding resumes from it.
TEST_F(RtcClientTest, OverflowDropsTheQueueAndDecodingResumesAtTheRequestedIdr) {
    startSdl("dummy");
    MediaHost host({"--fps=30", "--width=64", "--height=64", "--audio=0", "--appid=100", "--uid=3", "--channel=o",
                    "--token=k", "--burst-at=40", "--burst-count=1400"});
    ASSERT_NE(host.port(), 0) << host.output();
    writeSettings("127.0.0.1:" + std::to_string(host.port()));

    vltest::LogCapture log;
    RTCClient& client = makeClient();
    client.setStreamFpsReference(0);
    ASSERT_EQ(client.videoQueueLimit(), 1200u);

    std::mutex gateMutex;
    std::condition_variable gateCv;
    bool open = true;
    DecodingHandler sink(vlplayer::kCodecH264);
    auto decode = sink.handler();
    std::atomic<int> decodedAtOverflow{-1};
    std::atomic<int> overflows{0};
    auto openGate = [&] {
        {
            std::lock_guard<std::mutex> lock(gateMutex);
            open = true;
        }
        gateCv.notify_all();
    };
    SessionEnd end{client, openGate};
    client.setUndecodedVideoHandler([&](std::shared_ptr<vlplayer::RawVideoFrame> f, int64_t d, int32_t b) {
        {
            // The 20th packet holds the worker, as a decoder stuck on the
            // render device would.
            std::unique_lock<std::mutex> lock(gateMutex);
            if (sink.calls.load() == 20) open = false;
            gateCv.wait(lock, [&] { return open; });
        }
        decode(std::move(f), d, b);
    });
    client.setUndecodedVideoQueueOverflowCallback([&] {
        ++overflows;
        decodedAtOverflow = sink.decoded.load();
        // What the game session manager's callback does: ask for a key frame.
        requestRemoteKeyFrame(m_rec.engine.load());
    });
    client.channel = "o";
    client.uid = 3;
    client.token = "k";
    client.Init();

    ASSERT_TRUE(waitUntil([&] { return overflows.load() == 1; }, 60s)) << host.output();
    const auto overflowLines = log.linesContaining("[VIDEO_RX_QUEUE][OVERFLOW] queue full -> CLEAR all");
    ASSERT_EQ(overflowLines.size(), 1u);
    EXPECT_NE(overflowLines[0].find(" max=1200 queued_before=1200 queued_after=0"), std::string::npos)
        << overflowLines[0];
    EXPECT_NE(overflowLines[0].find("(trigger packet NOT enqueued)"), std::string::npos);
    EXPECT_TRUE(client.isWaitingForAnchor() || log.contains("intra anchor enqueued"));

    ASSERT_TRUE(host.waitFor("HOST IDR ", 30s)) << host.output();
    ASSERT_TRUE(waitUntil([&] { return log.contains("[VIDEO_RX_QUEUE][ANCHOR_WAIT] intra anchor enqueued"); }))
        << host.output();
    EXPECT_FALSE(client.isWaitingForAnchor());
    openGate();
    // Pictures decode again from the IDR on.
    const int before = decodedAtOverflow.load();
    ASSERT_TRUE(waitUntil([&] { return sink.decoded.load() > before + 10; })) << sink.decoded.load();
    EXPECT_EQ(overflows.load(), 1);
    client.Release();
}

// A client process that streamed through the process-wide session, ended on
// SIGTERM through main's teardown call: the engine is destroyed, the worker
// joined and the audio device closed before SDL shuts down, and it exits 0.
TEST_F(RtcClientTest, SigtermAfterStreamingEndsThroughTheTeardownBeforeSdlQuits) {
    MediaHost host({"--fps=30", "--width=64", "--height=64", "--audio=1", "--appid=100", "--uid=5", "--channel=t",
                    "--token=k"});
    ASSERT_NE(host.port(), 0) << host.output();
    vltest::ProcessOptions options = vltest::withArgs({"127.0.0.1:" + std::to_string(host.port()), "5", "t", "k"});
    options.env["SDL_AUDIODRIVER"] = std::string("disk");
    options.env["SDL_DISKAUDIODELAY"] = std::string("10");
    options.env["QT_QPA_PLATFORM"] = std::string("offscreen");
    vltest::ChildProcess child(VL_RTC_TEARDOWN_PROBE, options);
    ASSERT_TRUE(child.waitForStderr("streaming", 60s)) << child.stderrSoFar() << host.output();
    ASSERT_TRUE(child.sendSignal(SIGTERM));
    const vltest::ProcessResult result = child.wait(30s);
    ASSERT_FALSE(result.timedOut);
    EXPECT_EQ(result.termSignal, 0);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    const std::string& err = result.err;
    const size_t destroyed = err.find("RTCClient::shutdown: destroying the media engine");
    const size_t worker = err.find("[VIDEO_WORKER] video worker stopped");
    const size_t closed = err.find("Audio device closed successfully", destroyed);
    const size_t done = err.find("teardown done, open tasks ended=1");
    const size_t quit = err.find("SDL_Quit done");
    ASSERT_NE(destroyed, std::string::npos) << err;
    ASSERT_NE(worker, std::string::npos) << err;
    ASSERT_NE(closed, std::string::npos) << err;
    ASSERT_NE(done, std::string::npos) << err;
    ASSERT_NE(quit, std::string::npos) << err;
    EXPECT_LT(destroyed, worker);
    EXPECT_LT(worker, closed);
    EXPECT_LT(closed, quit);
    EXPECT_LT(done, quit);
}

// The listener's table: each known type writes its line, payloads too short
// read as 0, unknown types and broken payloads are ignored.
TEST(RtcClientEventsTest, EachEventTypeWritesItsLine) {
    struct Case {
        const char* name;
        uint32_t type;
        Bytes payload;
        const char* line;  // null: no line from the listener
    };
    const std::vector<Case> cases = {
        {"decode data", 1, {}, "onEventCallback: RUDP_CB_TYPE_DECODE_DATA"},
        {"bands", 2, {2, 0, 0, 0, 1, 0, 0, 0, 9, 0, 0, 0, 2, 0, 0, 0, 8, 0, 0, 0}, nullptr},
        {"bands, count past the payload", 2, {0xFF, 0xFF, 0xFF, 0xFF, 1, 0, 0, 0}, nullptr},
        {"bands, empty", 2, {}, nullptr},
        {"key frame request", 3, {}, "onEventCallback: RUDP_CB_TYPE_REQUEST_I_FRAME"},
        {"link ok", 4, {}, "onEventCallback: RUDP_CB_TYPE_LINK_OK"},
        {"frame rate", 8, {60, 0, 0, 0}, "onEventCallback: frameRate = 60"},
        {"frame rate, negative", 8, {0xFF, 0xFF, 0xFF, 0xFF}, "onEventCallback: frameRate = -1"},
        {"frame rate, 2 bytes", 8, {60, 0}, "onEventCallback: frameRate = 0"},
        {"join", 10, {}, "onEventCallback: CB_JOIN_CHANNEL"},
        {"leave", 11, {}, "onEventCallback: CB_LEAVE_CHANNEL"},
        {"link status", 12, {1, 0, 0, 0}, "onEventCallback: linkStatus.result = 1"},
        {"link status, 3 bytes", 12, {1, 0, 0}, "onEventCallback: linkStatus.result = 0"},
        {"unknown", 99, {1, 2, 3}, nullptr},
        {"network quality", 7, {1, 2, 3}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vltest::LogCapture log;
        RTCClient::onEventCallback(c.type, c.payload.empty() ? nullptr : c.payload.data(), uint32_t(c.payload.size()),
                                   nullptr);
        const auto lines = log.linesContaining("onEventCallback");
        if (c.line) {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0], c.line);
        } else {
            EXPECT_TRUE(lines.empty());
        }
    }
    EXPECT_EQ(vlplayer::readAvailableBands(Bytes({2, 0, 0, 0, 1, 0, 0, 0, 9, 0, 0, 0, 2, 0, 0, 0, 8, 0, 0, 0}).data(), 20),
              (std::map<uint32_t, uint32_t>{{1, 9}, {2, 8}}));
    EXPECT_EQ(vlplayer::readAvailableBands(Bytes({3, 0, 0, 0, 1, 0, 0, 0, 9, 0, 0, 0, 2}).data(), 13),
              (std::map<uint32_t, uint32_t>{{1, 9}}));
}

// The join record, field by field, as the media library reads it.
TEST(RtcClientRecordsTest, JoinRequestGoldenBytes) {
    vlplayer::JoinRequestFields f;
    f.server = "h:1";
    f.appId = 100;
    f.uid = 0x0102030405060708ull;
    f.channel = "ch";
    f.token = "tk";
    vlplayer::MediaRecordBytes got;
    ASSERT_TRUE(vlplayer::encodeJoinRequest(f, &got));
    const Bytes want = {
        1, 0, 0, 0, 1, 0, 0, 0,  // audio and video enabled
        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // audio: five u32 0
        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // video: width, height, min, max bitrate
        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // real bitrate, codec, fps, mirror
        3, 0, 0, 0, 2, 0, 0, 0,                          // key-frame interval 3, mode 2
        3, 0, 'h', ':', '1',                             // server text
        1, 0, 0, 0,                                      // link option 1
        0, 0, 0, 0,                                      // no relays
        100, 0, 0, 0, 0, 0, 0, 0,                        // app id, u64
        8, 7, 6, 5, 4, 3, 2, 1,                          // uid, u64
        2, 0, 'c', 'h',                                  // channel
        2, 0, 't', 'k',                                  // token
    };
    EXPECT_EQ(got, want);
    EXPECT_EQ(vlplayer::encodeAudioPlayerEvent(true, false, true), Bytes({1, 0, 1}));
    EXPECT_EQ(vlplayer::encodeEngineConfig(false), Bytes({0}));

    // A text the record's 16-bit length cannot count is refused, not cut.
    f.channel.assign(65536, 'x');
    EXPECT_FALSE(vlplayer::encodeJoinRequest(f, &got));
    f.channel.assign(65535, 'x');
    EXPECT_TRUE(vlplayer::encodeJoinRequest(f, &got));
}

}  // namespace

// The stand-in service's control side, for the end-to-end tests that run the
// whole service as a child: the output lines it writes (settings, answers and
// "host: " events, each line in one write so the reader never sees two
// interleaved), the media host of the playing room (started, ended and
// started again on command, its join reported, the client's key-frame and
// codec requests handed to it), the soak schedule of faults,
// and the control channel that reads one command per line on standard input.
//
// Threads: ServiceOutput may be used from any thread (one mutex around each
// line). RoomHosts: m_mutex guards the host process, its command channel, the
// last room and the codecs; one forwarder thread per host reads its output;
// the game service's commands come in on the proxies' reader threads. SoakSchedule: one thread of its
// own, m_mutex guards the stop flag. ControlChannel: one reader thread; each
// command runs on it. The order when several are taken: ControlChannel's
// command runs RoomHosts (m_mutex) and SoakSchedule::stop, and neither calls
// back into the channel; no code holds two of these mutexes at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "standin/game_service.h"
#include "standin/signal_peer.h"

namespace standin {

class StandinServer;

namespace ServiceOutput {
// One line on standard output, flushed.
void line(const std::string& text);
// "host: <text>".
void event(const std::string& text);
}  // namespace ServiceOutput

// The event lines for one frame a proxy read: "recv <id> <name> proxy=<p>
// conn=<c>" for every frame but heartbeats, "login uid=<u>" for a login, and
// the decoded fields of host input, of the encoding request
// ("CloudGameAVCodec video_width=... video_codec=...") and of a dequeue
// ("DequeueReq uid=... game_id=..."). Never a token, code or password.
std::vector<std::string> frameEvents(size_t proxy, size_t conn, const SignalPeer::Frame& frame);

// The media host of the room that plays now. A new room ends the previous
// room's host; kill and restart act on the current one. Each host reads the
// game service's forwarded requests on its standard input (a socket whose
// other end this object writes), one command a line.
class RoomHosts {
public:
    struct Settings {
        int keyWaitMs = -1;   // the host's --key-wait-ms, -1: its own default
        // The host's report lines ("HOST ..."; per packet too) and its media
        // library's INFO lines on standard error; without it only the host's
        // warnings and errors reach it.
        bool verbose = false;
    };
    RoomHosts(std::string program, int port, Settings settings);
    ~RoomHosts();
    RoomHosts(const RoomHosts&) = delete;
    RoomHosts& operator=(const RoomHosts&) = delete;

    void start(const GameService::Room& room);
    // Ends the current host (SIGTERM, reaped); false when none runs.
    bool kill();
    // Ends the current host, if any, and starts one for the last room again,
    // in the codec the room's client asked for last; false when no room was
    // ever started or the start failed.
    bool restart();
    int pid() const;
    // The codec ("h264" or "h265") each new room's host starts in, until the
    // client asks for one.
    void setStartCodec(const std::string& codec);
    // Off: the current host and every later one keep their link and sound
    // but send no picture, until on again (the first picture then an IDR).
    void setPictures(bool on);
    // Hands one of the game service's commands ("keyframe", "codec h264",
    // "codec h265") to the host of `roomId`; false (with a line on standard
    // error) when no host of that room runs or it does not take the line.
    bool command(const std::string& roomId, const std::string& line);

private:
    bool startLocked(const GameService::Room& room);
    void stopLocked();

    std::string m_program;
    int m_port;
    Settings m_settings;
    mutable std::mutex m_mutex;
    pid_t m_pid = -1;
    int m_commandFd = -1;  // this end of the host's standard input
    std::optional<GameService::Room> m_room;
    std::string m_startCodec = "h264";
    std::string m_roomCodec = "h264";  // the codec the current room's host streams
    bool m_pictures = true;
    std::thread m_forwarder;  // copies the host's output until it ends
};

// Every period one step, in turn a proxy-link kill and a media-host restart,
// each choice drawn from one seeded generator, so a seed repeats a run.
class SoakSchedule {
public:
    using Step = std::function<void(uint64_t step, std::mt19937_64& rng)>;
    explicit SoakSchedule(Step step);
    ~SoakSchedule();
    SoakSchedule(const SoakSchedule&) = delete;
    SoakSchedule& operator=(const SoakSchedule&) = delete;

    // Stops a schedule under way first.
    void start(std::chrono::milliseconds period, uint64_t seed);
    void stop();

private:
    Step m_step;
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_stopping = false;  // guarded by m_mutex
};

// What the commands act on.
struct ControlTargets {
    GameService* games = nullptr;
    std::vector<SignalPeer*> proxies;
    RoomHosts* hosts = nullptr;  // null: the service runs without media
    int64_t demoUid = 0;
};

class ControlChannel {
public:
    explicit ControlChannel(ControlTargets targets);
    ~ControlChannel();
    ControlChannel(const ControlChannel&) = delete;
    ControlChannel& operator=(const ControlChannel&) = delete;

    // Reads standard input on a thread of its own until stop() or its end.
    bool start();
    void stop();

    // Runs one command line; the answer line ("ok <line>" or "error <line>: <why>").
    std::string execute(const std::string& line);

private:
    void readLoop();
    // The newest open link that began with a login on proxy `index`.
    std::optional<size_t> clientLink(size_t index) const;
    std::string killProxy(size_t index, SignalPeer::KillMode mode);
    void soakStep(uint64_t step, std::mt19937_64& rng);

    ControlTargets m_targets;
    SoakSchedule m_soak;
    std::thread m_reader;
    int m_wakeFd = -1;
};

// A UDP port on 127.0.0.1 nobody holds right now (the kernel's pick,
// released again), 0 when none could be had.
int freeUdpPort();

}  // namespace standin

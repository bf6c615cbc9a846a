// The stand-in service's control side, for the end-to-end tests that run the
// whole service as a child: the output lines it writes (settings, answers and
// "host: " events, each line in one write so the reader never sees two
// interleaved), the media host of the playing room (started, ended and
// started again on command, its join reported), the soak schedule of faults,
// and the control channel that reads one command per line on standard input.
//
// Threads: ServiceOutput may be used from any thread (one mutex around each
// line). RoomHosts: m_mutex guards the host process and the last room; one
// forwarder thread per host reads its output. SoakSchedule: one thread of its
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
// the decoded fields of host input. Never a token, code or password.
std::vector<std::string> frameEvents(size_t proxy, size_t conn, const SignalPeer::Frame& frame);

// The media host of the room that plays now. A new room ends the previous
// room's host; kill and restart act on the current one.
class RoomHosts {
public:
    RoomHosts(std::string program, int port);
    ~RoomHosts();
    RoomHosts(const RoomHosts&) = delete;
    RoomHosts& operator=(const RoomHosts&) = delete;

    void start(const GameService::Room& room);
    // Ends the current host (SIGTERM, reaped); false when none runs.
    bool kill();
    // Ends the current host, if any, and starts one for the last room again;
    // false when no room was ever started or the start failed.
    bool restart();
    int pid() const;

private:
    bool startLocked(const GameService::Room& room);
    void stopLocked();

    std::string m_program;
    int m_port;
    mutable std::mutex m_mutex;
    pid_t m_pid = -1;
    std::optional<GameService::Room> m_room;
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

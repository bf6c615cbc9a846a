// Start-up: the client program from exec to the first map of its top-level
// window, against a bare Qt Widgets window (startup_bare_window) in the same
// run. Both are started as child processes on the X server of $DISPLAY, one
// after the other and in turns (the first of each pair alternates), so a
// change of load on the machine reaches both. The end point is seen from
// outside: this process watches the root window's substructure for the
// MapNotify of a window whose _NET_WM_PID is the child's, so neither program
// carries code for the benchmark.
//
// The client runs with a throwaway data folder whose service addresses all
// point at a closed port on the loopback address (its first requests fail at
// once, nothing leaves the machine), Qt's xcb platform, SDL's X11 video and
// its dummy audio driver. One untimed start of each program comes first, so
// the client's profile exists and both programs' files are in the page cache.
//
// Reported: client_ms and bare_ms (medians), ratio (client_ms / bare_ms; the
// goal is at most 1.5) and the one-minute load average before and after the
// run, since other work on the machine moves both figures. For stable
// figures pin the whole run, e.g.:
//   taskset -c 0,1 xvfb-run -a -s "-screen 0 1920x1080x24" bin/startup_bench
// VL_STARTUP_CLIENT may name another build of the client (an earlier commit's)
// to compare with under the same conditions. Without a display the benchmark
// reports a skip.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/smoke.h"
#include "support/subprocess.h"
#include "support/temp_data_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kMapTimeout = 30s;
constexpr auto kExitTimeout = 20s;

double loadAverage() {
    std::ifstream in("/proc/loadavg");
    double load = 0;
    in >> load;
    return load;
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// A second X client that sees every top-level window being mapped.
class MapWatcher {
public:
    MapWatcher() : m_conn(xcb_connect(nullptr, nullptr), xcb_disconnect) {
        if (xcb_connection_has_error(m_conn.get())) return;
        xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(m_conn.get())).data;
        // Any number of clients may watch the root's substructure; only the
        // redirect mask (a window manager's) is exclusive.
        const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
        xcb_void_cookie_t selected =
            xcb_change_window_attributes_checked(m_conn.get(), screen->root, XCB_CW_EVENT_MASK, &mask);
        if (std::unique_ptr<xcb_generic_error_t, decltype(&free)> error{xcb_request_check(m_conn.get(), selected),
                                                                          free};
            error)
            return;
        const char name[] = "_NET_WM_PID";
        std::unique_ptr<xcb_intern_atom_reply_t, decltype(&free)> atom{
            xcb_intern_atom_reply(m_conn.get(), xcb_intern_atom(m_conn.get(), 0, sizeof name - 1, name), nullptr),
            free};
        if (!atom) return;
        m_pidAtom = atom->atom;
        m_ok = true;
    }

    bool ok() const { return m_ok; }

    // The moment the first top-level window of `pid` was mapped; nothing when
    // the child ended first or the time ran out.
    std::optional<Clock::time_point> waitForMap(int pid) {
        const auto deadline = Clock::now() + kMapTimeout;
        while (Clock::now() < deadline) {
            while (xcb_generic_event_t* raw = xcb_poll_for_event(m_conn.get())) {
                const auto seen = Clock::now();
                std::unique_ptr<xcb_generic_event_t, decltype(&free)> event{raw, free};
                if ((event->response_type & 0x7f) != XCB_MAP_NOTIFY) continue;
                const auto* map = reinterpret_cast<const xcb_map_notify_event_t*>(event.get());
                if (windowPid(map->window) == pid) return seen;
            }
            if (xcb_connection_has_error(m_conn.get())) return std::nullopt;
            // Ended before mapping: left for the owner to reap.
            siginfo_t info{};
            if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid)
                return std::nullopt;
            pollfd fd{xcb_get_file_descriptor(m_conn.get()), POLLIN, 0};
            ::poll(&fd, 1, 50);
        }
        return std::nullopt;
    }

private:
    int windowPid(xcb_window_t window) {
        std::unique_ptr<xcb_get_property_reply_t, decltype(&free)> reply{
            xcb_get_property_reply(
                m_conn.get(), xcb_get_property(m_conn.get(), 0, window, m_pidAtom, XCB_ATOM_CARDINAL, 0, 1), nullptr),
            free};
        if (!reply || xcb_get_property_value_length(reply.get()) != 4) return -1;
        return static_cast<int>(*static_cast<const uint32_t*>(xcb_get_property_value(reply.get())));
    }

    std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> m_conn;
    xcb_atom_t m_pidAtom = XCB_ATOM_NONE;
    bool m_ok = false;
};

// A loopback port that refuses every connection for as long as it lives:
// bound, never listening.
class ClosedPort {
public:
    ClosedPort() : m_fd(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (m_fd >= 0 && ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            m_port = ntohs(address.sin_port);
    }
    ~ClosedPort() {
        if (m_fd >= 0) ::close(m_fd);
    }
    ClosedPort(const ClosedPort&) = delete;
    ClosedPort& operator=(const ClosedPort&) = delete;
    int port() const { return m_port; }

private:
    int m_fd;
    int m_port = 0;
};

struct Program {
    std::string path;
    vltest::ProcessOptions options;
};

// exec -> first map in milliseconds, then the program is ended with SIGTERM
// (outside the timing) and waited for; nothing when it did not map.
std::optional<double> startToFirstMap(MapWatcher& watcher, const Program& program, std::string* error) {
    const auto start = Clock::now();
    vltest::ChildProcess child(program.path, program.options);
    const auto mapped = watcher.waitForMap(child.pid());
    child.sendSignal(SIGTERM);
    const vltest::ProcessResult result = child.wait(kExitTimeout);
    if (!mapped) {
        *error = program.path + " mapped no window (exit " + std::to_string(result.exitCode) + ", signal " +
                 std::to_string(result.termSignal) + "): " + result.err.substr(0, 2000);
        return std::nullopt;
    }
    if (result.timedOut) {
        *error = program.path + " did not end within 20 s of SIGTERM";
        return std::nullopt;
    }
    return std::chrono::duration<double, std::milli>(*mapped - start).count();
}

void BM_ClientExecToFirstMapVsBareWindow(benchmark::State& state) {
    if (!std::getenv("DISPLAY")) {
        state.SkipWithError("needs an X display (xvfb-run)");
        return;
    }
    MapWatcher watcher;
    if (!watcher.ok()) {
        state.SkipWithError("cannot watch the X server's root window");
        return;
    }
    const double loadBefore = loadAverage();

    vltest::TempDir appData("vlstartup");
    ClosedPort closed;
    const std::string nowhere = "http://127.0.0.1:" + std::to_string(closed.port()) + "/";
    vltest::writeFile(appData.path() + "/vlgame/profiles/guest/config.json",
                      "{\"api_base_url\":\"" + nowhere + "\",\"dev_api_base_url\":\"" + nowhere +
                          "\",\"crash_upload_url\":\"" + nowhere + "crashpad/upload\",\"web_base_url\":\"" +
                          nowhere + "\",\"media_server\":\"127.0.0.1:" + std::to_string(closed.port()) + "\"}");

    const char* otherClient = std::getenv("VL_STARTUP_CLIENT");
    Program client{otherClient && *otherClient ? otherClient : VL_CLIENT_PROGRAM, {}};
    client.options.env["APPDATA"] = appData.path();
    client.options.env["QT_QPA_PLATFORM"] = "xcb";
    client.options.env["SDL_VIDEODRIVER"] = "x11";
    client.options.env["SDL_AUDIODRIVER"] = "dummy";
    Program bare{VL_BARE_WINDOW_PROGRAM, {}};
    bare.options.env["QT_QPA_PLATFORM"] = "xcb";

    std::string error;
    // Untimed: the client's first start makes its profile; both programs'
    // files reach the page cache.
    if (!startToFirstMap(watcher, client, &error) || !startToFirstMap(watcher, bare, &error)) {
        state.SkipWithError(error.c_str());
        return;
    }

    std::vector<double> clientMs, bareMs;
    for (auto _ : state) {
        const bool clientFirst = clientMs.size() % 2 == 0;
        std::optional<double> first = startToFirstMap(watcher, clientFirst ? client : bare, &error);
        std::optional<double> second = first ? startToFirstMap(watcher, clientFirst ? bare : client, &error)
                                             : std::nullopt;
        if (!first || !second) {
            state.SkipWithError(error.c_str());
            return;
        }
        clientMs.push_back(clientFirst ? *first : *second);
        bareMs.push_back(clientFirst ? *second : *first);
        state.SetIterationTime(clientMs.back() / 1000.0);
    }
    const double clientMedian = median(clientMs);
    const double bareMedian = median(bareMs);
    state.counters["client_ms"] = clientMedian;
    state.counters["bare_ms"] = bareMedian;
    state.counters["ratio"] = bareMedian > 0 ? clientMedian / bareMedian : 0;
    state.counters["load_before"] = loadBefore;
    state.counters["load_after"] = loadAverage();
}
BENCHMARK(BM_ClientExecToFirstMapVsBareWindow)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(vlbench::iterations(20));

}  // namespace

BENCHMARK_MAIN();

#include "support/standin_child.h"

#include <signal.h>

#include <algorithm>

#include "support/subprocess.h"

#ifndef STANDIN_SERVICE_PATH
#error "STANDIN_SERVICE_PATH names the standin_service program"
#endif

namespace vltest {
namespace {

constexpr const char* kEventPrefix = "host: ";
constexpr const char* kReady = "standin_service: ready";
// What output() keeps of the child's free text: enough for a failure
// message, bounded so a long soak does not grow the test's memory.
constexpr size_t kKeptOutput = 64 * 1024;

// Drops from the front, so the newest text survives: 65,530 bytes kept plus 10 new ones make
// 65,540, and the oldest 4 go.
void keepTail(std::string& kept, const std::string& more) {
    kept += more;
    if (kept.size() > kKeptOutput) kept.erase(0, kept.size() - kKeptOutput);
}

bool startsWith(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

}  // namespace

StandinChild::StandinChild() = default;

StandinChild::~StandinChild() {
    {
        // The reader uses m_child without a lock, so it has to be joined before the child is shut
        // down here.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopReading = true;
    }
    if (m_reader.joinable()) m_reader.join();
    if (!m_child) return;
    m_child->closeStdin();
    m_child->sendSignal(SIGTERM);
    // wait() kills the child when it has not ended by then.
    m_child->wait(std::chrono::seconds(10));
}

bool StandinChild::start(const Options& options) {
    // A child that was spawned but never became ready also blocks a second start; after a failed
    // spawn m_child is still null and another try is possible.
    if (m_child) return false;
    ProcessOptions process;
    process.args = {"--port=0", "--media-port=0", "--control"};
    process.args.insert(process.args.end(), options.extraArgs.begin(), options.extraArgs.end());
    process.stdinPipe = true;
    try {
        m_child = std::make_unique<ChildProcess>(STANDIN_SERVICE_PATH, process);
    } catch (const std::exception& e) {
        m_err = e.what();
        return false;
    }
    m_pid = m_child->pid();
    m_reader = std::thread([this] { readLoop(); });
    std::unique_lock<std::mutex> lock(m_mutex);
    // Waking on m_ended makes a child that dies early fail at once instead of using up the whole
    // readyTimeout.
    return m_cv.wait_for(lock, options.readyTimeout, [this] { return m_ready || m_ended; }) && m_ready;
}

void StandinChild::readLoop() {
    std::string partial;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_stopReading) return;
        }
        const bool open = m_child->readOutput(50);
        partial += m_child->takeStdout();
        const std::string err = m_child->takeStderr();
        // Output arrives in arbitrary pieces: "ok 1\nhost: a" yields the line "ok 1" and leaves
        // "host: a" in partial for the next pass.
        size_t start = 0;
        for (size_t nl; (nl = partial.find('\n', start)) != std::string::npos; start = nl + 1)
            takeLine(partial.substr(start, nl - start));
        partial.erase(0, start);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (!err.empty()) keepTail(m_err, err);
            // Set only after this pass's lines are filed, so a waiter that sees m_ended also sees
            // everything the reader took.
            if (!open) m_ended = true;
        }
        m_cv.notify_all();
        if (!open) return;
    }
}

void StandinChild::takeLine(const std::string& line) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (startsWith(line, kEventPrefix)) {
        // 6 is the length of kEventPrefix; the two must change together.
        m_events.push_back(line.substr(6));
    } else if (startsWith(line, "ok ") || line == "ok" || startsWith(line, "error ")) {
        m_answers.push_back(line);
    } else {
        if (line == kReady) m_ready = true;
        // Settings come before the ready line, one "key=value" (no spaces) each.
        const size_t eq = line.find('=');
        // The split is at the first '=', so "a=b=c" stores "b=c" under "a".
        if (!m_ready && eq != std::string::npos && line.find(' ') == std::string::npos)
            m_settings[line.substr(0, eq)] = line.substr(eq + 1);
        keepTail(m_other, line + "\n");
    }
}

std::string StandinChild::setting(const std::string& key) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_settings.find(key);
    return it == m_settings.end() ? std::string() : it->second;
}

std::string StandinChild::command(const std::string& line, std::chrono::milliseconds timeout) {
    std::lock_guard<std::mutex> serial(m_commandMutex);
    if (!m_child) return "error " + line + ": not started";
    size_t before = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Counted before the write, or a quick answer could be missed. With 3 answers so far, the
        // wait is for a fourth, returned as m_answers[3].
        before = m_answers.size();
    }
    if (!m_child->writeStdin(line + "\n")) return "error " + line + ": the service has gone";
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_cv.wait_for(lock, timeout, [&] { return m_answers.size() > before || m_ended; }))
        return "error timeout";
    if (m_answers.size() <= before) return "error " + line + ": the service has gone";
    return m_answers[before];
}

std::vector<std::string> StandinChild::events() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_events;
}

size_t StandinChild::eventCount() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_dropped + m_events.size();
}

void StandinChild::dropEventsBefore(size_t index) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (index <= m_dropped) return;
    // Clamped to what is held: with 10 dropped and 5 held, index 12 removes 2, while index 100
    // removes 5 and leaves m_dropped at 15.
    const size_t n = std::min(index - m_dropped, m_events.size());
    m_events.erase(m_events.begin(), m_events.begin() + static_cast<std::ptrdiff_t>(n));
    m_events.shrink_to_fit();
    m_dropped += n;
}

bool StandinChild::waitEvent(const std::function<bool(const std::string&)>& match, std::chrono::milliseconds timeout,
                             std::string* found) {
    return waitEventSince(0, match, timeout, found);
}

bool StandinChild::waitEventSince(size_t since, const std::function<bool(const std::string&)>& match,
                                  std::chrono::milliseconds timeout, std::string* found) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    size_t next = since;  // an index over every event, dropped ones included
    for (;;) {
        std::vector<std::string> fresh;
        bool ended = false;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_cv.wait_until(lock, deadline, [&] { return m_dropped + m_events.size() > next || m_ended; });
            // If events past `since` were dropped meanwhile, the search resumes at the oldest one
            // held.
            next = std::max(next, m_dropped);
            fresh.assign(m_events.begin() + static_cast<std::ptrdiff_t>(std::min(next - m_dropped, m_events.size())),
                         m_events.end());
            ended = m_ended;
        }
        // The match runs without the lock: it may look at this object too.
        for (const std::string& event : fresh) {
            ++next;
            if (match(event)) {
                if (found) *found = event;
                return true;
            }
        }
        // Gives up only on an empty batch, so events that arrived with the child's end or at the
        // deadline are still matched.
        if (fresh.empty() && (ended || std::chrono::steady_clock::now() >= deadline)) return false;
    }
}

int StandinChild::pid() const { return m_pid; }

std::string StandinChild::output() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_other + m_err;
}

}  // namespace vltest

// The whole local stand-in service (tests/standin/standin_service) as a child
// process under control: the settings it prints, one command at a time on
// its control channel (standard input, one answer line each), and the host
// events it reports ("host: <name> <fields>" lines on standard output).
//
// Threads: one reader thread of this object drains the child's output (so the
// child never blocks on a full pipe) and sorts its lines; m_mutex guards the
// settings, events and answers it collects, m_cv signals each new line. The
// test calls every member from its own thread; command() calls are serialised
// by m_commandMutex, never held together with m_mutex.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vltest {

class ChildProcess;

// StandinChild::Options (declared outside the class so `= {}` can default it).
struct StandinChildOptions {
    std::vector<std::string> extraArgs;
    std::chrono::milliseconds readyTimeout{30000};
};

class StandinChild {
public:
    using Options = StandinChildOptions;

    StandinChild();  // nothing runs yet
    ~StandinChild();  // SIGTERM, reap (kill after 10 s)
    StandinChild(const StandinChild&) = delete;
    StandinChild& operator=(const StandinChild&) = delete;

    // Spawns standin_service --port=0 --media-port=0 --control (and the extra
    // arguments) and waits for "standin_service: ready". False when it did not
    // start or never became ready (see output()).
    bool start(const Options& options = {});
    // A printed setting: "api_base_url", "ca_bundle_path", "media_server".
    std::string setting(const std::string& key) const;
    // Writes one control line and returns its answer ("ok ..." or
    // "error ..."); "error timeout" when none came in time.
    std::string command(const std::string& line, std::chrono::milliseconds timeout = std::chrono::seconds(15));

    // Host events so far: the "host: " lines without the prefix, in order
    // (those not dropped by dropEventsBefore).
    std::vector<std::string> events() const;
    bool waitEvent(const std::function<bool(const std::string&)>& match, std::chrono::milliseconds timeout,
                   std::string* found = nullptr);
    // The index in events() the next event will take.
    size_t eventCount() const;
    // As waitEvent, looking only at events from index `since` on.
    bool waitEventSince(size_t since, const std::function<bool(const std::string&)>& match,
                        std::chrono::milliseconds timeout, std::string* found = nullptr);
    // Forgets the events before index `index` (a long soak's memory stays
    // flat); indexes keep counting from the start.
    void dropEventsBefore(size_t index);
    int pid() const;
    // Every line the child printed that is neither an event nor an answer,
    // and its standard error, for failure messages.
    std::string output() const;

private:
    void readLoop();
    void takeLine(const std::string& line);

    std::unique_ptr<ChildProcess> m_child;
    std::thread m_reader;
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_stopReading = false;  // guarded by m_mutex
    bool m_ended = false;        // the child's output ended; guarded by m_mutex
    bool m_ready = false;
    std::map<std::string, std::string> m_settings;
    std::vector<std::string> m_events;  // from index m_dropped on
    size_t m_dropped = 0;
    std::vector<std::string> m_answers;
    std::string m_other;
    std::string m_err;
    std::mutex m_commandMutex;
    int m_pid = -1;
};

}  // namespace vltest

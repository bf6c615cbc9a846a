// Starting another program and leaving it to run on its own.
//
// Stands in for CreateProcessW: posix_spawn with an argument vector (never a
// shell, so no argument is ever interpreted as a command) and an optional
// working folder. A watcher thread reaps the child so it never lingers as a
// zombie while this process lives.
#pragma once

#include <string>
#include <vector>

namespace vlplatform {

struct SpawnRequest {
    std::string program;            // absolute path of the program file
    std::vector<std::string> args;  // argv[1..]; argv[0] is `program`
    std::string workDir;            // empty: the caller's working folder
    // spawnDetached only: the child leads a session of its own, so a hang-up
    // of this process's terminal or a Ctrl-C there does not reach it. For a
    // program started to outlive this one (the client the updater starts
    // again); off, the child stays in this session as other helpers do.
    bool newSession = false;
};

// Returns the child's pid, or -1 with the system's error number in `error`.
int spawnDetached(const SpawnRequest& request, int* error = nullptr);

struct ChildOutcome {
    bool started = false;   // false: the program could not be started (`error` holds errno)
    int error = 0;
    int exitCode = -1;      // when it exited normally
    int termSignal = 0;     // when a signal ended it
    bool timedOut = false;  // killed (SIGKILL) after the time limit
    std::string out;        // its standard output, at most 64 KiB
};

// Programs started by others' code in this process (Qt's
// QProcess::startDetached, through which QDesktopServices::openUrl starts the
// browser) would find SIGPIPE ignored, as this process has it, and Qt even
// ignores it in the child it forks in between. While one of these lives on a
// thread, every child that thread forks, and every child such a child forks,
// gets SIGPIPE back at its default action, as spawnDetached's children do.
// Forks of other threads are left alone. Not for nesting across threads.
class DefaultSigpipeInForks {
public:
    DefaultSigpipeInForks();
    ~DefaultSigpipeInForks();
    DefaultSigpipeInForks(const DefaultSigpipeInForks&) = delete;
    DefaultSigpipeInForks& operator=(const DefaultSigpipeInForks&) = delete;
};

// Runs a program to its end, or kills it once `timeoutMs` has passed, and
// collects its standard output. For probes that may crash or hang inside a
// driver: whatever the child does, the caller gets an answer in time.
ChildOutcome runChildWithTimeout(const SpawnRequest& request, int timeoutMs);

}  // namespace vlplatform

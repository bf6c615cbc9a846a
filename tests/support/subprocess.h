// Runs a program as a child process for tests that watch a whole process
// (exit codes, signals, files it leaves behind).
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vltest {

struct ProcessResult {
    int exitCode = -1;      // exit status when the child exited normally
    int termSignal = 0;     // signal number when a signal ended it
    bool timedOut = false;  // killed by runProcess after the time-out
    std::string out;        // standard output
    std::string err;        // standard error
};

struct ProcessOptions {
    std::vector<std::string> args;                            // argv[1..]
    std::map<std::string, std::optional<std::string>> env;   // set (value) or unset (nullopt)
    std::string workDir;                                      // empty: inherit
    std::chrono::milliseconds timeout{30000};
    // A pipe to the child's standard input (writeStdin); without it the
    // child inherits ours.
    bool stdinPipe = false;
};

// Options that only name the arguments: runProcess(p, withArgs({"--uid=5"})).
inline ProcessOptions withArgs(std::vector<std::string> args) {
    ProcessOptions options;
    options.args = std::move(args);
    return options;
}

// Starts `program` and waits for it, collecting its output.
ProcessResult runProcess(const std::string& program, const ProcessOptions& options = {});

// A child that keeps running while the test acts on it.
class ChildProcess {
public:
    ChildProcess(const std::string& program, const ProcessOptions& options = {});
    ~ChildProcess();  // kills and reaps the child when it still runs
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    int pid() const { return m_pid; }
    bool sendSignal(int sig);
    // Waits for the child to end; collects output written so far.
    ProcessResult wait(std::chrono::milliseconds timeout = std::chrono::milliseconds(30000));
    // Reads standard error until `needle` appears (at or after `from`, an
    // offset in stderrSoFar) or the time runs out.
    bool waitForStderr(const std::string& needle, std::chrono::milliseconds timeout, size_t from = 0);
    const std::string& stderrSoFar() const { return m_err; }
    // The same for standard output.
    bool waitForStdout(const std::string& needle, std::chrono::milliseconds timeout);
    const std::string& stdoutSoFar() const { return m_out; }
    // Hands over the standard output collected so far and forgets it, for a
    // caller that reads a long-running child line by line.
    std::string takeStdout();
    std::string takeStderr();
    // Reads whatever either stream holds, waiting up to `timeoutMs` for
    // something to arrive; false once both streams have ended.
    bool readOutput(int timeoutMs);

    // With ProcessOptions::stdinPipe: writes all of `bytes` (false when the
    // child closed its end); closeStdin sends end of input.
    bool writeStdin(const std::string& bytes);
    void closeStdin();

private:
    void pump(int timeoutMs);
    // Pumps until `stream` (m_out or m_err) holds `needle` at or after `from`.
    bool waitForOutput(const std::string& stream, const std::string& needle, std::chrono::milliseconds timeout,
                       size_t from = 0);
    int m_pid = -1;
    int m_outFd = -1;
    int m_errFd = -1;
    int m_inFd = -1;
    std::string m_out;
    std::string m_err;
    bool m_reaped = false;
    ProcessResult m_result;
};

// Whether the running process `pid` has `signal` set to be ignored (its
// /proc status); false when it cannot be read.
bool ignoresSignal(int pid, int signal);

}  // namespace vltest

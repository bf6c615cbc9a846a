/*
 * Spawns a program with its output streams on pipes and gathers what it writes in m_out and m_err.
 * After the constructor has set up pipes, environment and signals, pump does all the reading, and
 * the waiting methods call it in short slices until their condition or deadline is met. A
 * descriptor of -1 marks a stream as closed, which tells the loops that no more output can come.
 * wait reaps the child and sets m_reaped, after which the pid is no longer signalled or waited
 * for.
 */
#include "support/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

extern char** environ;

namespace vltest {
namespace {

// Merges the changes into a copy of this process's environment, so the child gets the other
// variables unchanged. An empty value yields "K=", unlike nullopt, which removes K.
std::vector<std::string> buildEnv(const std::map<std::string, std::optional<std::string>>& changes) {
    std::map<std::string, std::string> merged;
    for (char** e = environ; *e; ++e) {
        std::string kv(*e);
        auto eq = kv.find('=');
        if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : changes) {
        if (v)
            merged[k] = *v;
        else
            merged.erase(k);
    }
    std::vector<std::string> out;
    for (const auto& [k, v] : merged) out.push_back(k + "=" + v);
    return out;
}

// The pointers lead into `strings`, which must outlive the result and stay unchanged; the closing
// nullptr marks the end of the list for posix_spawn.
std::vector<char*> cstrings(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (auto& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

}  // namespace

ChildProcess::ChildProcess(const std::string& program, const ProcessOptions& options) {
    int outPipe[2], errPipe[2], inPipe[2] = {-1, -1};
    // O_CLOEXEC keeps the original descriptors out of the child, while dup2 clears the flag on the
    // copies 0, 1 and 2. A child holding its own inPipe[1] would never see end of input. Without
    // stdinPipe, inPipe stays at -1 and m_inFd takes that value over.
    if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0 ||
        (options.stdinPipe && ::pipe2(inPipe, O_CLOEXEC) != 0))
        throw std::runtime_error("pipe2 failed");

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    if (options.stdinPipe) posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
    if (!options.workDir.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.workDir.c_str());

    std::vector<std::string> argStrings{program};
    argStrings.insert(argStrings.end(), options.args.begin(), options.args.end());
    auto argv = cstrings(argStrings);
    auto envStrings = buildEnv(options.env);
    auto envp = cstrings(envStrings);

    // The child starts as one started from a desktop would: SIGPIPE at its
    // default action and no signal blocked, whatever this thread has set, so
    // a test sees the signal set-up the program makes for itself.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults, none;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    int rc = ::posix_spawn(&m_pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    // Like the two write ends above, the child's end is dropped here: a write end left open would
    // keep read from ever returning 0, and an open read end would keep writeStdin from getting
    // EPIPE.
    if (inPipe[0] >= 0) ::close(inPipe[0]);
    m_outFd = outPipe[0];
    m_errFd = errPipe[0];
    m_inFd = inPipe[1];
    // A constructor that throws runs no destructor, so the descriptors are closed here.
    // posix_spawn returns its error number, hence strerror(rc) instead of errno.
    if (rc != 0) {
        ::close(m_outFd);
        ::close(m_errFd);
        if (m_inFd >= 0) ::close(m_inFd);
        m_outFd = m_errFd = m_inFd = -1;
        m_pid = -1;
        throw std::runtime_error("posix_spawn " + program + ": " + std::strerror(rc));
    }
}

bool ignoresSignal(int pid, int signal) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("SigIgn:", 0) != 0) continue;
        // The mask is hexadecimal with signal n at bit n-1: for SIGPIPE (13) the shift is 12, so a
        // mask of 1000 hex gives true. stoull skips the tab after the colon.
        const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
        return (mask >> (signal - 1)) & 1u;
    }
    return false;
}

ChildProcess::~ChildProcess() {
    if (m_pid > 0 && !m_reaped) {
        ::kill(m_pid, SIGKILL);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
    }
    if (m_outFd >= 0) ::close(m_outFd);
    if (m_errFd >= 0) ::close(m_errFd);
    if (m_inFd >= 0) ::close(m_inFd);
}

std::string ChildProcess::takeStdout() {
    std::string out;
    // m_out starts again empty, so the result of a later reaping wait lacks what is taken here.
    out.swap(m_out);
    return out;
}

std::string ChildProcess::takeStderr() {
    std::string err;
    err.swap(m_err);
    return err;
}

bool ChildProcess::readOutput(int timeoutMs) {
    if (m_outFd < 0 && m_errFd < 0) return false;
    pump(timeoutMs);
    return true;
}

bool ChildProcess::writeStdin(const std::string& bytes) {
    if (m_inFd < 0) return false;
    // A child that has gone would raise SIGPIPE and end the test program:
    // the signal is blocked for this write and a pending one taken back.
    sigset_t pipeSet, old;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
    size_t done = 0;
    bool ok = true;
    while (done < bytes.size()) {
        const ssize_t n = ::write(m_inFd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ok = false;
            if (errno == EPIPE) {
                const timespec none{0, 0};
                // This must come before the old mask returns, or the pending signal would be
                // delivered then; the zero time-out keeps it from blocking.
                sigtimedwait(&pipeSet, nullptr, &none);
            }
            break;
        }
        done += static_cast<size_t>(n);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return ok;
}

void ChildProcess::closeStdin() {
    if (m_inFd >= 0) ::close(m_inFd);
    m_inFd = -1;
}

// The guard matters: kill with pid -1 would signal every process this user may signal.
bool ChildProcess::sendSignal(int sig) { return m_pid > 0 && !m_reaped && ::kill(m_pid, sig) == 0; }

void ChildProcess::pump(int timeoutMs) {
    pollfd fds[2] = {{m_outFd, POLLIN, 0}, {m_errFd, POLLIN, 0}};
    int n = ::poll(fds, 2, timeoutMs);
    if (n <= 0) return;
    char buf[4096];
    for (int i = 0; i < 2; ++i) {
        // poll skips negative descriptors. POLLHUP counts too, since a drained pipe whose writers
        // have closed may report it alone; the read then returns 0 and the descriptor is retired.
        if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
        ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
        if (got > 0) {
            (i == 0 ? m_out : m_err).append(buf, static_cast<size_t>(got));
        } else if (got == 0) {
            ::close(fds[i].fd);
            (i == 0 ? m_outFd : m_errFd) = -1;
        }
    }
}

bool ChildProcess::waitForOutput(const std::string& stream, const std::string& needle,
                                 std::chrono::milliseconds timeout, size_t from) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // `stream` refers to the member that pump appends to, so each pass sees the new data. Output
    // already held succeeds even with a zero time-out.
    while (stream.find(needle, from) == std::string::npos) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        if (m_outFd < 0 && m_errFd < 0) return false;
        pump(50);
    }
    return true;
}

bool ChildProcess::waitForStderr(const std::string& needle, std::chrono::milliseconds timeout, size_t from) {
    return waitForOutput(m_err, needle, timeout, from);
}

bool ChildProcess::waitForStdout(const std::string& needle, std::chrono::milliseconds timeout) {
    return waitForOutput(m_out, needle, timeout);
}

ProcessResult ChildProcess::wait(std::chrono::milliseconds timeout) {
    if (m_reaped) return m_result;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    for (;;) {
        // Reading while waiting keeps the child from blocking on a full pipe.
        if (m_outFd >= 0 || m_errFd >= 0) pump(20);
        pid_t r = ::waitpid(m_pid, &status, WNOHANG);
        if (r == m_pid) break;
        // With both streams ended pump no longer paces the loop, so this sleep prevents spinning.
        if (m_outFd < 0 && m_errFd < 0) ::usleep(5000);
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, &status, 0);
            m_result.timedOut = true;
            break;
        }
    }
    // Drain what the child left in the pipes.
    while (m_outFd >= 0 || m_errFd >= 0) pump(100);
    m_reaped = true;
    // After a time-out kill this normally gives termSignal 9, with exitCode still -1.
    if (WIFEXITED(status)) m_result.exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) m_result.termSignal = WTERMSIG(status);
    m_result.out = m_out;
    m_result.err = m_err;
    return m_result;
}

ProcessResult runProcess(const std::string& program, const ProcessOptions& options) {
    ChildProcess child(program, options);
    return child.wait(options.timeout);
}

}  // namespace vltest

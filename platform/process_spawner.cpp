#include "platform/process_spawner.h"

#include <spawn.h>
#include <sys/wait.h>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

extern char** environ;

namespace vlplatform {

namespace {

// The attributes every child starts with: SIGPIPE back at its default
// action. Our programs ignore it for themselves (termination_signals.h), and
// an ignored signal stays ignored across exec, so a child would otherwise
// write on into a closed pipe instead of ending as programs expect. The
// signal mask is left as the caller's: no caller blocks signals. Asked for,
// the child also starts a session of its own (setsid before exec).
class ChildAttributes {
public:
    explicit ChildAttributes(bool newSession = false) {
        m_initialised = ::posix_spawnattr_init(&m_attr) == 0;
        if (!m_initialised) return;
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        short flags = POSIX_SPAWN_SETSIGDEF;
        if (newSession) flags |= POSIX_SPAWN_SETSID;
        m_ok = ::posix_spawnattr_setsigdefault(&m_attr, &defaults) == 0 &&
               ::posix_spawnattr_setflags(&m_attr, flags) == 0;
    }
    ~ChildAttributes() {
        if (m_initialised) ::posix_spawnattr_destroy(&m_attr);
    }
    ChildAttributes(const ChildAttributes&) = delete;
    ChildAttributes& operator=(const ChildAttributes&) = delete;

    // Null when they could not be set up: the child then inherits as before.
    const posix_spawnattr_t* get() const { return m_ok ? &m_attr : nullptr; }

private:
    posix_spawnattr_t m_attr;
    bool m_initialised = false;
    bool m_ok = false;
};

// The live DefaultSigpipeInForks of this thread. A forked child is a copy of
// the thread that forked, this count included.
thread_local int t_defaultSigpipeScopes = 0;

// pthread_atfork's child handler: only async-signal-safe calls.
void restoreSigpipeInForkedChild() {
    if (t_defaultSigpipeScopes <= 0) return;
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGPIPE, &action, nullptr);
}

}  // namespace

DefaultSigpipeInForks::DefaultSigpipeInForks() {
    static const bool installed = ::pthread_atfork(nullptr, nullptr, &restoreSigpipeInForkedChild) == 0;
    (void)installed;
    ++t_defaultSigpipeScopes;
}

DefaultSigpipeInForks::~DefaultSigpipeInForks() { --t_defaultSigpipeScopes; }

int spawnDetached(const SpawnRequest& request, int* error) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!request.workDir.empty()) posix_spawn_file_actions_addchdir_np(&actions, request.workDir.c_str());

    std::vector<std::string> argStrings{request.program};
    argStrings.insert(argStrings.end(), request.args.begin(), request.args.end());
    std::vector<char*> argv;
    for (auto& a : argStrings) argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = -1;
    const ChildAttributes attributes(request.newSession);
    int rc = ::posix_spawn(&pid, request.program.c_str(), &actions, attributes.get(), argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        if (error) *error = rc;
        return -1;
    }
    std::thread([pid] {
        int status = 0;
        ::waitpid(pid, &status, 0);
    }).detach();
    return pid;
}

ChildOutcome runChildWithTimeout(const SpawnRequest& request, int timeoutMs) {
    ChildOutcome outcome;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        outcome.error = errno;
        return outcome;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    if (!request.workDir.empty()) posix_spawn_file_actions_addchdir_np(&actions, request.workDir.c_str());

    std::vector<std::string> argStrings{request.program};
    argStrings.insert(argStrings.end(), request.args.begin(), request.args.end());
    std::vector<char*> argv;
    for (auto& a : argStrings) argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = -1;
    const ChildAttributes attributes;
    const int rc = ::posix_spawn(&pid, request.program.c_str(), &actions, attributes.get(), argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        outcome.error = rc;
        return outcome;
    }
    outcome.started = true;

    constexpr size_t kMaxOut = 64 * 1024;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    bool open = true;
    while (open) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            outcome.timedOut = true;
            break;
        }
        pollfd p{fds[0], POLLIN, 0};
        const int n = ::poll(&p, 1, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) continue;
        char buf[4096];
        const ssize_t got = ::read(fds[0], buf, sizeof buf);
        if (got > 0) {
            if (outcome.out.size() < kMaxOut)
                outcome.out.append(buf, std::min(static_cast<size_t>(got), kMaxOut - outcome.out.size()));
        } else if (got == 0 || errno != EINTR) {
            open = false;  // end of output: the child closed its side or ended
        }
    }
    ::close(fds[0]);
    if (outcome.timedOut) ::kill(pid, SIGKILL);
    int status = 0;
    // A child that closed its output early but keeps running is still bounded
    // by the deadline: poll its state until then, then kill it.
    while (::waitpid(pid, &status, outcome.timedOut ? 0 : WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            outcome.timedOut = true;
            ::kill(pid, SIGKILL);
            continue;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (WIFEXITED(status)) outcome.exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status) && !outcome.timedOut) outcome.termSignal = WTERMSIG(status);
    return outcome;
}

}  // namespace vlplatform

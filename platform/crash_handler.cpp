/*
 * Turns a fatal signal into a text report and then lets the signal kill the process.
 * installCrashHandler prepares what the handler needs beforehand: it builds the header and folder
 * strings, makes backtrace load its unwinder and registers the stack and handler. onFatalSignal
 * then reads those strings, formats numbers in local buffers and writes the report piece by piece
 * to a file descriptor. If the report can't be created, the process still ends by the signal.
 */
#include "platform/crash_handler.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

namespace vlplatform {
namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr size_t kAltStackSize = 64 * 1024;

// Prepared at install time, only read in the handler. Leaked on purpose: the
// handler may run during static destruction.
const std::string* g_dir = nullptr;
const std::string* g_header = nullptr;
// Set once and never cleared: a second fatal signal raised while reporting skips the report and
// goes straight to the default action.
volatile sig_atomic_t g_inHandler = 0;
// The handler's own stack, so a stack overflow still gets its report. Static
// storage: the kernel is its only other holder, and it must outlive main.
alignas(16) char g_altStack[kAltStackSize];

// Goes on after a partial write and gives up on an error, since the handler has nowhere to report
// one.
void writeAll(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w <= 0) return;
        p += w;
        n -= static_cast<size_t>(w);
    }
}
void writeStr(int fd, const char* s) { writeAll(fd, s, std::strlen(s)); }

// Decimal text of `v` into `buf` (at least 21 bytes); returns its start.
char* formatUnsigned(unsigned long long v, char* buf, size_t size) {
    // Digits are filled in from the end, so the result starts inside buf and lives only as long as
    // it: 407 in 24 bytes starts at buf + 20.
    char* p = buf + size - 1;
    *p = '\0';
    do {
        *--p = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0 && p > buf);
    return p;
}

char* formatHex(unsigned long long v, char* buf, size_t size) {
    static const char digits[] = "0123456789abcdef";
    char* p = buf + size - 1;
    *p = '\0';
    // Stopping at buf + 2 keeps room for the prefix; a null address still gives one digit, 0x0.
    do {
        *--p = digits[v & 0xf];
        v >>= 4;
    } while (v != 0 && p > buf + 2);
    *--p = 'x';
    *--p = '0';
    return p;
}

const char* signalName(int sig) {
    switch (sig) {
        case SIGSEGV: return "SIGSEGV";
        case SIGBUS: return "SIGBUS";
        case SIGILL: return "SIGILL";
        case SIGFPE: return "SIGFPE";
        case SIGABRT: return "SIGABRT";
        default: return "signal";
    }
}

// The signal is blocked while its handler runs, so the raise at the end stays pending and kills
// the process when the handler returns.
void onFatalSignal(int sig, siginfo_t* info, void*) {
    if (!g_inHandler && g_dir && g_header) {
        g_inHandler = 1;
        struct timespec now;
        ::clock_gettime(CLOCK_REALTIME, &now);
        char secBuf[24], pidBuf[24];
        const char* sec = formatUnsigned(static_cast<unsigned long long>(now.tv_sec), secBuf, sizeof secBuf);
        const char* pid = formatUnsigned(static_cast<unsigned long long>(::getpid()), pidBuf, sizeof pidBuf);

        char path[4096];
        size_t len = 0;
        auto append = [&](const char* s) {
            size_t n = std::strlen(s);
            // Strictly less, so the terminating zero has a byte left.
            if (len + n < sizeof path) {
                std::memcpy(path + len, s, n);
                len += n;
            }
        };
        append(g_dir->c_str());
        append("/");
        append(kCrashReportPrefix);
        append(sec);
        append("_");
        append(pid);
        append(".txt");
        path[len] = '\0';

        int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd >= 0) {
            char numBuf[24];
            writeAll(fd, g_header->data(), g_header->size());
            writeStr(fd, "signal=");
            writeStr(fd, formatUnsigned(static_cast<unsigned long long>(sig), numBuf, sizeof numBuf));
            writeStr(fd, " (");
            writeStr(fd, signalName(sig));
            writeStr(fd, ")\nfault_address=");
            writeStr(fd, formatHex(reinterpret_cast<unsigned long long>(info ? info->si_addr : nullptr), numBuf,
                                   sizeof numBuf));
            writeStr(fd, "\ncrash_unix_time=");
            writeStr(fd, sec);
            writeStr(fd, "\nbacktrace:\n");
            void* frames[64];
            int n = ::backtrace(frames, 64);
            ::backtrace_symbols_fd(frames, n, fd);
            ::fsync(fd);
            ::close(fd);
        }
    }
    // Let the default action end the process with the same signal.
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

}  // namespace

bool installCrashHandler(const std::string& crashDir, const std::map<std::string, std::string>& annotations) {
    std::string header = "vlgame crash report\n";
    for (const auto& [key, value] : annotations) header += key + "=" + value + "\n";
    g_dir = new std::string(crashDir);
    g_header = new std::string(std::move(header));

    // backtrace() loads its unwinder on first use, which is not safe inside a
    // handler; do that here.
    void* warm[2];
    ::backtrace(warm, 2);

    static bool stackReady = false;
    if (!stackReady) {
        stack_t ss;
        std::memset(&ss, 0, sizeof ss);
        ss.ss_sp = g_altStack;
        ss.ss_size = sizeof g_altStack;
        // stackReady stays false on failure, so a later install tries again.
        if (::sigaltstack(&ss, nullptr) != 0) return false;
        stackReady = true;
    }
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = onFatalSignal;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    // The empty mask blocks no other fatal signal in the handler, so a different one raised while
    // reporting reaches the g_inHandler test.
    sigemptyset(&sa.sa_mask);
    // A refusal stops here but leaves the handlers set so far in place.
    for (int sig : kSignals)
        if (::sigaction(sig, &sa, nullptr) != 0) return false;
    return true;
}

}  // namespace vlplatform

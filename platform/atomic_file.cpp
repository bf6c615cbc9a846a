/*
 * Saves a file by writing a temporary neighbour and renaming it over the target.
 * writeFileAtomically repeats attempt, which runs the whole sequence from a fresh temporary file
 * each time, until one pass succeeds or the tries run out.
 */
#include "platform/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>

namespace vlplatform {
namespace {

// "a/b" gives "a", "/b" gives "/" and a bare "b" gives ".".
std::string parentOf(const std::string& path) {
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// write may take only part of the bytes, so the loop goes on from where it stopped.
bool writeAll(int fd, const std::string& bytes) {
    const char* p = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

std::string temporaryName(const std::string& path) {
    static std::atomic<unsigned> counter{0};
    return path + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter.fetch_add(1));
}

bool attempt(const std::string& path, const std::string& bytes, mode_t mode, std::string* error) {
    const std::string tmp = temporaryName(path);
    auto fail = [&](const char* step, int fd) {
        // close and unlink may change errno, so the failing step's value is kept first.
        int saved = errno;
        if (fd >= 0) ::close(fd);
        ::unlink(tmp.c_str());
        if (error) *error = std::string(step) + " " + tmp + ": " + std::strerror(saved);
        return false;
    };
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) return fail("open", -1);
    if (::fchmod(fd, mode) != 0) return fail("chmod", fd);  // the umask may have narrowed it
    if (!writeAll(fd, bytes)) return fail("write", fd);
    // Flushed before the rename, so that after a power cut the new name does not point at
    // unwritten data.
    if (::fsync(fd) != 0) return fail("fsync", fd);
    // The descriptor is not closed again after a failed close, hence the -1.
    if (::close(fd) != 0) return fail("close", -1);
    if (::rename(tmp.c_str(), path.c_str()) != 0) return fail("rename", -1);
    // A plain "<file>.tmp" is never ours any more: it is what an interrupted
    // save of an older build left behind.
    ::unlink((path + ".tmp").c_str());
    int dir = ::open(parentOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

}  // namespace

bool writeFileAtomically(const std::string& path, const std::string& bytes, const AtomicWriteOptions& options,
                         std::string* error) {
    // Zero or negative attempts still mean one try.
    int attempts = options.attempts < 1 ? 1 : options.attempts;
    for (int i = 0; i < attempts; ++i) {
        if (i > 0) std::this_thread::sleep_for(options.retryDelay);
        if (attempt(path, bytes, options.mode, error)) return true;
    }
    return false;
}

}  // namespace vlplatform

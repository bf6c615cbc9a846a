/*
 * Takes, probes and drops a write lock on a file named after an object. The lock belongs to the
 * open file description, so moving m_fd hands it over and closing m_fd frees it. The file stays on
 * disk afterwards, so its existence does not mean the lock is held.
 */
#include "platform/named_lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace vlplatform {

NamedLock::NamedLock(NamedLock&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1)), m_path(std::move(other.m_path)) {}

NamedLock& NamedLock::operator=(NamedLock&& other) noexcept {
    if (this != &other) {
        // Overwriting m_fd without this would leak the descriptor and keep the old lock taken.
        release();
        m_fd = std::exchange(other.m_fd, -1);
        m_path = std::move(other.m_path);
    }
    return *this;
}

std::string NamedLock::pathFor(const std::string& dir, const std::string& objectName) {
    std::string file;
    file.reserve(objectName.size() + 5);
    for (char c : objectName) {
        // '/' is replaced too, so the file lies directly in dir: "a/b" becomes "a_b.lock".
        bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
        file.push_back(keep ? c : '_');
    }
    return dir + "/" + file + ".lock";
}

namespace {
// The whole file, from its start to any length.
struct flock wholeFile(short type) {
    struct flock lk {};
    lk.l_type = type;
    lk.l_whence = SEEK_SET;
    lk.l_start = 0;
    lk.l_len = 0;
    lk.l_pid = 0;  // must be 0 for open-file-description locks
    return lk;
}
}  // namespace

bool NamedLock::tryAcquire(const std::string& path, int* error) {
    // Must precede the open: a new description would conflict with this object's own lock on the
    // same path. After a failure the object therefore holds nothing.
    release();
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (error) *error = errno;
        return false;
    }
    struct flock lk = wholeFile(F_WRLCK);
    if (::fcntl(fd, F_OFD_SETLK, &lk) != 0) {
        // EAGAIN or EACCES: another description holds it; reported as "would block".
        if (error) *error = (errno == EAGAIN || errno == EACCES) ? EWOULDBLOCK : errno;
        ::close(fd);
        return false;
    }
    m_fd = fd;
    m_path = path;
    return true;
}

bool NamedLock::isHeld(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct flock lk = wholeFile(F_WRLCK);
    // The kernel sets l_type to F_UNLCK when nothing conflicts, else it describes the blocking
    // lock.
    bool held = ::fcntl(fd, F_OFD_GETLK, &lk) == 0 && lk.l_type != F_UNLCK;
    ::close(fd);
    return held;
}

void NamedLock::release() {
    if (m_fd >= 0) {
        ::close(m_fd);  // closing the only descriptor drops the lock
        m_fd = -1;
    }
    m_path.clear();
}

}  // namespace vlplatform

// Process-wide named locks that mark "this account is in use".
//
// Stands in for Windows named mutexes used as presence markers: the lock is a
// file in a folder of ours with an open-file-description write lock (fcntl
// F_OFD_SETLK) held for as long as the handle lives. The kernel drops it when
// the process ends, however it ends, so a crashed client never leaves an
// account locked. Nobody waits on these locks, and probing one (F_OFD_GETLK)
// never takes it, so a probe cannot make another process's start-up fail.
//
// Threads: a NamedLock object belongs to one thread at a time; the static
// probes may be called from any thread.
#pragma once

#include <string>

namespace vlplatform {

class NamedLock {
public:
    NamedLock() = default;
    ~NamedLock() { release(); }
    NamedLock(const NamedLock&) = delete;
    NamedLock& operator=(const NamedLock&) = delete;
    NamedLock(NamedLock&& other) noexcept;
    NamedLock& operator=(NamedLock&& other) noexcept;

    // The lock file for a Windows object name such as "Global\VLGame_Instance_Uid_42":
    // `dir` + "/" + the name with every character outside [A-Za-z0-9._-] replaced
    // by '_' + ".lock".
    static std::string pathFor(const std::string& dir, const std::string& objectName);

    // Takes the lock at `path` without waiting (creating the file, mode 0600).
    // False when anybody else holds it or the file cannot be opened; `error`
    // then receives the errno (EWOULDBLOCK when held elsewhere).
    bool tryAcquire(const std::string& path, int* error = nullptr);

    // True when some handle, in this process or another, holds the lock at `path`.
    // A missing lock file is a free lock. Never takes the lock itself.
    static bool isHeld(const std::string& path);

    void release();
    bool held() const { return m_fd >= 0; }
    const std::string& path() const { return m_path; }

private:
    int m_fd = -1;
    std::string m_path;
};

}  // namespace vlplatform

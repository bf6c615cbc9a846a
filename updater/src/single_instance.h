// One update program at a time: a QLockFile "VLGameUpdater.lock" in
// $XDG_RUNTIME_DIR (else the data folder), held while the program runs. A lock
// left by an updater that died (its process is gone) is taken over.
//
// Threads: the UI thread, in main.
#pragma once

#include <QLockFile>

#include <memory>
#include <string>

// The lock file's path for this user.
std::string updaterLockPath();

class SingleInstance {
public:
    explicit SingleInstance(const std::string& path);
    // True when this process now holds the lock.
    bool tryLock();

private:
    std::unique_ptr<QLockFile> m_lock;
};

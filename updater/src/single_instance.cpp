#include "single_instance.h"

#include <cstdlib>

#include "common/utils.h"
#include "update_utils.h"

std::string updaterLockPath() {
    const char* runtimeDir = std::getenv("XDG_RUNTIME_DIR");
    std::string dir = runtimeDir && *runtimeDir ? runtimeDir : getDataDir();
    utils::createDirectories(dir);
    return dir + "/VLGameUpdater.lock";
}

SingleInstance::SingleInstance(const std::string& path)
    : m_lock(std::make_unique<QLockFile>(QString::fromStdString(path))) {
    // No age limit: a running updater may wait on its user for hours. A lock
    // whose process is gone is stale whatever its age (QLockFile checks the
    // recorded process id).
    m_lock->setStaleLockTime(0);
}

bool SingleInstance::tryLock() { return m_lock->tryLock(0); }

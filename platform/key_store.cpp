/*
 * Keeps keys as folders and values as files, and removes whole trees without descending through
 * links. keyStoreRoot() takes the base from the environment and keyFolder() appends the checked
 * components of a key path; setKeyValue() and deleteKeyTree() start from that folder and give up
 * when it is empty. Removal is a mutual recursion: removeEntryAt() opens a folder and hands the
 * descriptor to emptyFolderFd(), which calls back for each subfolder.
 */
#include "platform/key_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace vlplatform {

namespace {

// A variable set to an empty string counts as unset, so callers test only for empty.
std::string envOr(const char* name) {
    const char* value = std::getenv(name);
    return value && *value ? std::string(value) : std::string();
}

// Every entry of the open folder goes; the descriptor is consumed.
void emptyFolderFd(int fd) {
    // On success the stream owns the descriptor and closedir() closes it; on failure it is still
    // ours to close.
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return;
    }
    while (dirent* entry = ::readdir(dir)) {
        const char* name = entry->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
        if (entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN) {
            // Files and links need no stat: one unlink each, as rm does.
            ::unlinkat(::dirfd(dir), name, 0);
            continue;
        }
        // Entries of unknown type also come here, where a stat decides. The result is ignored
        // because anything left behind makes the parent's own removal fail.
        removeEntryAt(::dirfd(dir), name);
    }
    ::closedir(dir);
}

bool makeFolders(const std::string& path) {
    std::string partial;
    size_t start = 0;
    if (!path.empty() && path[0] == '/') {
        partial = "/";
        start = 1;
    }
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        if (end > start) {
            if (partial.size() > 1) partial.push_back('/');
            partial.append(path, start, end - start);
            // EEXIST is accepted since parents usually exist already, but a plain file reports it
            // too; the stat at the end catches that for the last component.
            if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return false;
        }
        start = end + 1;
    }
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string keyStoreRoot(KeyRoot root) {
    if (root == KeyRoot::CurrentUser) {
        std::string base = envOr("XDG_CONFIG_HOME");
        if (base.empty()) {
            const std::string home = envOr("HOME");
            if (home.empty()) return std::string();
            base = home + "/.config";
        }
        return base + "/vlgame/registry";
    }
    std::string dirs = envOr("XDG_CONFIG_DIRS");
    // Without a colon find() returns npos and substr() keeps the whole string. A leading colon
    // gives an empty first entry, which falls back to the default.
    std::string first = dirs.substr(0, dirs.find(':'));
    if (first.empty()) first = "/etc/xdg";
    return first + "/vlgame/registry";
}

std::string keyFolder(KeyRoot root, const std::string& keyPath) {
    std::string folder = keyStoreRoot(root);
    if (folder.empty() || keyPath.empty()) return std::string();
    size_t start = 0;
    // The <= lets a trailing backslash produce one last empty component, so "SOFTWARE\" is refused
    // rather than treated as "SOFTWARE".
    while (start <= keyPath.size()) {
        size_t end = keyPath.find('\\', start);
        if (end == std::string::npos) end = keyPath.size();
        const std::string part = keyPath.substr(start, end - start);
        // Each component must become exactly one folder level below the root; a slash or ".."
        // would break that.
        if (part.empty() || part == "." || part == ".." || part.find('/') != std::string::npos) {
            return std::string();
        }
        folder += '/';
        folder += part;
        start = end + 1;
    }
    return folder;
}

bool setKeyValue(KeyRoot root, const std::string& keyPath, const std::string& name, const std::string& value) {
    const std::string folder = keyFolder(root, keyPath);
    if (folder.empty() || name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
        return false;
    }
    if (!makeFolders(folder)) return false;
    const std::string path = folder + "/" + name;
    // An existing value is replaced, and the open fails if the value's name is itself a symbolic
    // link.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    size_t done = 0;
    while (done < value.size()) {
        // write() may take only part of the data, so the loop resumes at done; an interrupted call
        // is repeated.
        const ssize_t n = ::write(fd, value.data() + done, value.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    // close() stands first so that the descriptor is released even after a short write.
    return ::close(fd) == 0 && done == value.size();
}

bool deleteKeyTree(KeyRoot root, const std::string& keyPath) {
    const std::string folder = keyFolder(root, keyPath);
    if (folder.empty()) return false;
    return removeTreeNoFollow(folder);
}

bool removeEntryAt(int dirFd, const char* name) {
    struct stat st {};
    // An entry that is already gone counts as removed. Links are not followed here, so a link to a
    // folder is unlinked like a file.
    if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
    if (!S_ISDIR(st.st_mode)) return ::unlinkat(dirFd, name, 0) == 0;
    // O_NOFOLLOW: should the folder be swapped for a link meanwhile, the open
    // fails instead of emptying the link's target.
    const int fd = ::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) emptyFolderFd(fd);
    // Tried even when the open failed, since an empty folder can be removed without being
    // readable.
    return ::unlinkat(dirFd, name, AT_REMOVEDIR) == 0;
}

bool removeTreeNoFollow(const std::string& path) {
    if (path.empty()) return false;
    // AT_FDCWD resolves a relative path against the working directory; an absolute path ignores
    // it.
    return removeEntryAt(AT_FDCWD, path.c_str());
}

}  // namespace vlplatform

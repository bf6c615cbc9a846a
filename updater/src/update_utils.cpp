/*
 * Supplies the updater's file work: data, log and configuration paths, the MD5 of a file, and the
 * unpacking of a ZIP package into a folder. unzipArchive first walks the whole entry list through
 * unpackedBytes and compares the total with the caller's limits and the free space, and only then
 * writes. It next steps through the entries again, and EntryWriter turns each one's name into a
 * relative path through cp437ToUtf8 and safeEntryPath before creating a folder or file. The
 * archive's current-entry position is shared state between these steps. Failures are printed to
 * std::cerr and returned as false or an empty string, and entries written before a failure stay on
 * disk.
 */
#include "update_utils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <minizip/unzip.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <vector>

#include "common/utils.h"
#include "platform/atomic_file.h"

namespace {

constexpr size_t kDigestBlockBytes = 16384;
// One buffer per unpack, never a whole entry in memory; 64 KiB keeps the
// write calls few enough that inflating, not writing, sets the pace.
constexpr size_t kCopyBufferBytes = 64 * 1024;
// Names of 256 bytes or more did not fit the design's name buffer; they are
// refused rather than cut, so a cut name can never land on another file.
constexpr unsigned long kMaxEntryNameBytes = 255;
// Bit 11 of a ZIP entry's flags marks the name as UTF-8; without it the name is taken as CP437.
constexpr unsigned long kUtf8NameFlag = 1u << 11;
// ZIP stores the system that made an entry in the upper byte of its version field. For these two
// values the upper 16 bits of the external attributes are read as a Unix mode.
constexpr unsigned long kHostUnix = 3;
constexpr unsigned long kHostMacOsX = 19;

// The programs a package carries that must stay runnable when the archive was
// made without Unix modes (on Windows, for instance).
bool isProgramName(const std::string& relative) {
    // Only the last component counts, so "bin/updater" matches and "updater/readme" does not.
    const size_t slash = relative.rfind('/');
    const std::string base = slash == std::string::npos ? relative : relative.substr(slash + 1);
    return base == "vlgame" || base == "updater";
}

// Owns a heap-allocated descriptor number. A value of -1 means nothing is open or it was already
// closed, so writeFile can close early without a second close here.
struct FdCloser {
    void operator()(int* fd) const {
        if (fd && *fd >= 0) ::close(*fd);
        delete fd;
    }
};

struct Md5CtxDeleter {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// unzFile is itself a pointer type, so the guard is declared over void and casts back when
// closing.
struct UnzCloser {
    void operator()(void* archive) const { unzClose(static_cast<unzFile>(archive)); }
};

// Follows symbolic links: a link to a folder counts as a folder.
bool isDirectory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Uses lstat, so a link whose target is gone still counts as existing. unzipArchive then reports
// it as not being a directory.
bool pathExists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// mkdir -p below an existing `base`, one component at a time.
bool makeDirsUnder(const std::string& base, const std::string& relative, std::string* failedPath) {
    // With base "/x" and relative "a/b", this creates "/x/a" and then "/x/a/b". An empty relative
    // creates nothing and succeeds.
    std::string path = base;
    size_t start = 0;
    while (start < relative.size()) {
        size_t end = relative.find('/', start);
        if (end == std::string::npos) end = relative.size();
        path += '/';
        path.append(relative, start, end - start);
        // An existing name is accepted here because packages list many files per folder; the check
        // below finds out whether it really is a folder.
        if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
            *failedPath = path;
            return false;
        }
        if (!isDirectory(path)) {
            // stat succeeds on a plain file and leaves no useful errno, so one is set for the
            // message the callers build from errno.
            errno = ENOTDIR;
            *failedPath = path;
            return false;
        }
        start = end + 1;
    }
    return true;
}

// write may take fewer bytes than asked, so the loop advances by what was taken. A signal before
// any byte was written just repeats the call. On false, errno holds the reason.
bool writeAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

std::string errorText(int error) { return std::strerror(error); }

// Unicode code points of CP437 0x80..0xFF.
const char16_t kCp437High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC,
    0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6, 0x00DC, 0x00A2,
    0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310,
    0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C,
    0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559,
    0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF,
    0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2,
    0x25A0, 0x00A0};

// One entry of an archive being unpacked; false ends the unpacking.
class EntryWriter {
public:
    // Keeps the archive handle and a reference to the destination without owning either; both must
    // outlive the writer. The caller moves the archive from entry to entry.
    EntryWriter(unzFile archive, const std::string& destination) : m_archive(archive), m_destination(destination) {}

    // Writes the current entry; on failure `loopCode` is set when the failure
    // is a minizip code (the loop's end code), else left at 0 with false.
    bool writeCurrent(int* loopCode) {
        unz_file_info64 info{};
        // The first call passes no name buffer and is there for the name length, so an overlong
        // name is refused before it could be cut.
        int rc = unzGetCurrentFileInfo64(m_archive, &info, nullptr, 0, nullptr, 0, nullptr, 0);
        if (rc != UNZ_OK) {
            std::cerr << "Error: Could not get file info in zip: " << rc << std::endl;
            *loopCode = rc;
            return false;
        }
        if (info.size_filename > kMaxEntryNameBytes) {
            std::cerr << "Error: File name too long in zip: " << info.size_filename << " bytes" << std::endl;
            return false;
        }
        // A 255-byte name still fits with its terminator; 256 bytes were refused above.
        char nameBuffer[kMaxEntryNameBytes + 1] = {};
        rc = unzGetCurrentFileInfo64(m_archive, &info, nameBuffer, sizeof(nameBuffer), nullptr, 0, nullptr, 0);
        if (rc != UNZ_OK) {
            std::cerr << "Error: Could not get file info in zip: " << rc << std::endl;
            *loopCode = rc;
            return false;
        }
        // Built with the stored length, not up to the first zero byte, so a name with a zero
        // inside reaches safeEntryPath whole and is refused there.
        std::string name(nameBuffer, info.size_filename);
        if (!(info.flag & kUtf8NameFlag)) name = cp437ToUtf8(name);
        // Must run before safeEntryPath, which splits at '/' only: "..\x" has to be seen as "../x"
        // to be refused. The CP437 conversion above leaves ASCII bytes alone, so it adds no
        // separators.
        for (char& c : name) {
            if (c == '\\') c = '/';
        }

        std::string relative;
        if (!safeEntryPath(name, &relative)) {
            std::cerr << "Error: Entry name leaves the destination: " << name << std::endl;
            return false;
        }
        const unsigned long host = info.version >> 8;
        // A version field of 0x031E gives host 3. External attributes of 0x81ED0000 then give mode
        // 0x81ED, octal 100755: a regular file with permissions 0755. An upper half of zero means
        // that no mode was recorded.
        const bool hasUnixMode = (host == kHostUnix || host == kHostMacOsX) && (info.external_fa >> 16) != 0;
        const mode_t unixMode = static_cast<mode_t>(info.external_fa >> 16);
        if (hasUnixMode && S_ISLNK(unixMode)) {
            // A link could point the next entry anywhere on the machine.
            std::cerr << "Error: Symbolic link entry in zip: " << name << std::endl;
            return false;
        }
        // The trailing slash marks a folder even without a Unix mode, and the mode covers a folder
        // stored without the slash. back() is valid because safeEntryPath has refused empty names.
        const bool isFolder = name.back() == '/' || (hasUnixMode && S_ISDIR(unixMode));
        if (isFolder) return writeFolder(relative, hasUnixMode ? unixMode : 0);
        // A name such as "a/.." passes safeEntryPath but resolves to the destination itself, which
        // cannot be written as a file.
        if (relative.empty()) {
            std::cerr << "Error: Entry name leaves the destination: " << name << std::endl;
            return false;
        }
        return writeFile(name, relative, hasUnixMode ? unixMode : 0, loopCode);
    }

private:
    // A mode of 0 means the archive gave none, and a new folder keeps 0755 less the umask. A
    // recorded 0555 becomes 0755, because 0700 is added.
    bool writeFolder(const std::string& relative, mode_t mode) {
        std::string failed;
        if (!makeDirsUnder(m_destination, relative, &failed)) {
            std::cerr << "Error: Could not create directory in destination: " << failed << " (" << errorText(errno)
                      << ")" << std::endl;
            return false;
        }
        // The owner keeps full access: later entries are written inside.
        if (mode & 0777) ::chmod((m_destination + "/" + relative).c_str(), (mode & 0777) | 0700);
        return true;
    }

    bool writeFile(const std::string& name, const std::string& relative, mode_t mode, int* loopCode) {
        const std::string outPath = m_destination + "/" + relative;
        const size_t slash = relative.rfind('/');
        // An archive may list a file without an entry for its folder, so the parents are made
        // here: for "bin/vlgame" that is "bin".
        if (slash != std::string::npos) {
            std::string failed;
            if (!makeDirsUnder(m_destination, relative.substr(0, slash), &failed)) {
                std::cerr << "Error: Could not create parent directory for file: " << outPath << " ("
                          << errorText(errno) << ")" << std::endl;
                return false;
            }
        }
        // The entry is opened before the output file, so one that minizip cannot open does not
        // empty a file already at that path.
        int rc = unzOpenCurrentFile(m_archive);
        if (rc != UNZ_OK) {
            std::cerr << "Error: Could not open current file in zip: " << name << " (" << rc << ")" << std::endl;
            *loopCode = rc;
            return false;
        }
        // O_NOFOLLOW: a link already sitting at the path is not written through.
        const int fd = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0) {
            std::cerr << "Error: Could not create output file: " << outPath << std::endl;
            unzCloseCurrentFile(m_archive);
            return false;
        }
        // Closes the descriptor on the early returns below; the archive entry has no such guard
        // and is closed by hand on each of them.
        std::unique_ptr<int, FdCloser> guard(new int(fd));
        std::vector<char> buffer(kCopyBufferBytes);
        for (;;) {
            // Returns the number of bytes unpacked, 0 at the end of the entry, or a negative
            // minizip code. Reading on until 0 matters: minizip compares the CRC at closing only
            // when the whole entry has been read.
            const int n = unzReadCurrentFile(m_archive, buffer.data(), static_cast<unsigned>(buffer.size()));
            if (n == 0) break;
            if (n < 0) {
                std::cerr << "Error reading from zip file for: " << name << " (" << n << ")" << std::endl;
                unzCloseCurrentFile(m_archive);
                *loopCode = n;
                return false;
            }
            if (!writeAll(fd, buffer.data(), static_cast<size_t>(n))) {
                std::cerr << "Error: Could not write output file: " << outPath << " (" << errorText(errno) << ")"
                          << std::endl;
                unzCloseCurrentFile(m_archive);
                return false;
            }
        }
        // Closing checks the entry's CRC: a damaged package must not install.
        rc = unzCloseCurrentFile(m_archive);
        // The damaged bytes are already in the output file at this point; the false result is what
        // tells the caller not to use the folder.
        if (rc != UNZ_OK) {
            std::cerr << "Error reading from zip file for: " << name << " (" << rc << ")" << std::endl;
            *loopCode = rc;
            return false;
        }
        // Set explicitly because open applies the umask and leaves an existing file's mode as it
        // was. Only the nine permission bits are taken, so 04755 becomes 0755. The program name is
        // consulted only when the archive gives no permission bits; other files then keep the mode
        // from open.
        if (mode & 0777) {
            ::fchmod(fd, mode & 0777);
        } else if (isProgramName(relative)) {
            ::fchmod(fd, 0755);
        }
        // Closed here and not by the guard because a delayed write error can first show up at
        // close, and the guard ignores the result.
        const int closeResult = ::close(*guard);
        *guard = -1;
        if (closeResult != 0) {
            std::cerr << "Error: Could not write output file: " << outPath << " (" << errorText(errno) << ")"
                      << std::endl;
            return false;
        }
        return true;
    }

    unzFile m_archive;
    const std::string& m_destination;
};

}  // namespace

std::string getDataDir() { return utils::getAppDataDir(); }

// Only builds the path; the folder is not created here.
std::string getLogDir() { return getDataDir() + "/log"; }

std::string getRootConfigPath() {
    const std::string dir = getDataDir();
    utils::createDirectories(dir);
    const std::string path = dir + "/config.json";
    // Seeds a missing file with an empty JSON object so that a first reader has something to
    // parse. An existing file is left untouched.
    if (!utils::fileExists(path)) {
        vlplatform::writeFileAtomically(path, "{}");
    }
    return path;
}

// Returns 32 lower-case hex digits, or an empty string on failure, which callers must not take for
// a digest. An empty file is no failure and gives d41d8cd98f00b204e9800998ecf8427e.
std::string fileMd5Hex(const std::string& path) {
    // Declared outside the try block and starting at -1, so the deleter has nothing to close when
    // open fails.
    std::unique_ptr<int, FdCloser> fd(new int(-1));
    try {
        *fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (*fd < 0) throw std::runtime_error("can't open file");
        ::posix_fadvise(*fd, 0, 0, POSIX_FADV_SEQUENTIAL);

        std::unique_ptr<EVP_MD_CTX, Md5CtxDeleter> ctx(EVP_MD_CTX_new());
        if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) {
            throw std::runtime_error("can't creat valg md5 obj");
        }
        // The file passes through one 16 KiB block, so memory use does not grow with the package
        // size.
        std::vector<unsigned char> block(kDigestBlockBytes);
        for (;;) {
            const ssize_t n = ::read(*fd, block.data(), block.size());
            if (n == 0) break;
            if (n < 0) {
                if (errno == EINTR) continue;
                // A digest of the part read so far would look like a valid one.
                throw std::runtime_error("can't read file data");
            }
            if (EVP_DigestUpdate(ctx.get(), block.data(), static_cast<size_t>(n)) != 1) {
                throw std::runtime_error("can't read hash file data");
            }
        }
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        // The length check guards the hex loop below: 16 bytes make exactly the 32 digits reserved
        // there.
        if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1 || length != 16) {
            throw std::runtime_error("can't calc hash value");
        }
        static const char kHex[] = "0123456789abcdef";
        std::string hex;
        hex.reserve(32);
        for (unsigned int i = 0; i < length; ++i) {
            // High half first: byte 0x3F becomes "3f".
            hex.push_back(kHex[digest[i] >> 4]);
            hex.push_back(kHex[digest[i] & 0x0F]);
        }
        // Failures inside the try block are thrown, so one handler prints the reason and produces
        // the empty result, including when memory runs out.
        return hex;
    } catch (const std::exception& e) {
        std::cerr << "MD5 calc err:" << e.what() << std::endl;
        return std::string();
    }
}

// Cannot fail, since each of the 256 byte values has a mapping. ASCII passes through unchanged and
// the upper half goes through the table.
std::string cp437ToUtf8(const std::string& bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            continue;
        }
        const char16_t cp = kCp437High[c - 0x80];
        // Two UTF-8 bytes are enough below 0x800: 0x00E9 becomes C3 A9. Larger values take three,
        // so 0x2591 becomes E2 96 91. A fourth byte is never needed, because the table holds
        // 16-bit code points.
        if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

// Reduces an entry name to a plain relative path, or refuses it and leaves *relative untouched.
// "a/./b//c" gives "a/b/c" and "a/../b" gives "b", while "a/../../b" is refused. Backslashes must
// already be slashes. The result can be empty, as for "./", so a caller that writes a file has to
// check for that.
bool safeEntryPath(const std::string& name, std::string* relative) {
    if (name.empty() || name.find('\0') != std::string::npos || name[0] == '/') return false;
    // Refuses a Windows drive prefix, with or without a slash after it: "C:/x" and "C:x" alike.
    if (name.size() >= 2 && name[1] == ':' &&
        ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'))) {
        return false;
    }
    std::vector<std::string> parts;
    size_t start = 0;
    // The "<=" allows one last pass with an empty part after a trailing slash, which is then
    // dropped like any empty part.
    while (start <= name.size()) {
        size_t end = name.find('/', start);
        if (end == std::string::npos) end = name.size();
        const std::string part = name.substr(start, end - start);
        if (part == "..") {
            // Leaving the top even once is refused, also when a later part
            // would come back: such a name is never a real package's.
            if (parts.empty()) return false;
            parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        start = end + 1;
    }
    relative->clear();
    for (const std::string& part : parts) {
        if (!relative->empty()) relative->push_back('/');
        relative->append(part);
    }
    return true;
}

namespace {

uint64_t statvfsFreeBytes(const std::string& path) {
    struct statvfs st {};
    if (::statvfs(path.c_str(), &st) != 0) return UINT64_MAX;  // unknown: the writes will tell
    // f_bavail counts the blocks an unprivileged process may use, in units of f_frsize: 1000
    // blocks of 4096 bytes give 4096000.
    return static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
}

// The sum of the entries' unpacked sizes from the central directory; false
// when the directory cannot be walked to its end, so nothing is known about
// what the package would write.
bool unpackedBytes(unzFile archive, uint64_t* total) {
    *total = 0;
    // Moves the archive's current entry to the end of the list, so the caller must go back to the
    // first entry before unpacking.
    int code = unzGoToFirstFile(archive);
    for (; code == UNZ_OK; code = unzGoToNextFile(archive)) {
        unz_file_info64 info{};
        if (unzGetCurrentFileInfo64(archive, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK) return false;
        // Tested before adding so that the sum cannot wrap to a small number and slip under the
        // limits. The total is pinned at the maximum instead, and the walk stops.
        if (info.uncompressed_size > UINT64_MAX - *total) {
            *total = UINT64_MAX;
            return true;
        }
        *total += info.uncompressed_size;
    }
    // Running out of entries is the one normal end; another code means the list broke off and the
    // sum is incomplete.
    return code == UNZ_END_OF_LIST_OF_FILE;
}

}  // namespace

// True means that the whole entry list was unpacked. Files already in the destination are
// overwritten, and nothing is rolled back on false, so the folder may then hold part of the
// package.
bool unzipArchive(const std::string& archivePath, const std::string& destination, const UnpackLimits& limits) {
    if (!utils::fileExists(archivePath)) {
        std::cerr << "Zip file does not exist: " << archivePath << std::endl;
        return false;
    }
    utils::createDirectories(destination);
    std::unique_ptr<void, UnzCloser> archive(unzOpen64(archivePath.c_str()));
    if (!archive) {
        std::cerr << "Error: Could not open zip file: " << archivePath << std::endl;
        return false;
    }
    if (pathExists(destination)) {
        if (!isDirectory(destination)) {
            std::cerr << "Error: Destination path is not a directory: " << destination << std::endl;
            return false;
        }
    } else if (!utils::createDirectories(destination)) {
        std::cerr << "Error: Could not create destination directory: " << destination << " (" << errorText(errno)
                  << ")" << std::endl;
        return false;
    }
    // Entries are joined to the folder without a doubled separator.
    std::string base = destination;
    while (base.size() > 1 && base.back() == '/') base.pop_back();

    unzFile uf = archive.get();
    uint64_t unpacked = 0;
    // A package whose entries cannot all be listed is refused before anything
    // is written: its size cannot be checked against the limits and the room.
    if (!unpackedBytes(uf, &unpacked)) {
        std::cerr << "Error: Could not list the entries of the zip file: " << archivePath << std::endl;
        return false;
    }
    struct stat st {};
    // If stat fails the size counts as 0, and the allowance falls back to smallPackageBytes, still
    // capped by maxBytes.
    const uint64_t packageBytes = ::stat(archivePath.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    // Dividing first avoids an overflow in the product. maxTimesPackage must not be 0, as it is
    // the divisor.
    const uint64_t byRatio = packageBytes > UINT64_MAX / limits.maxTimesPackage
                                 ? UINT64_MAX
                                 : packageBytes * limits.maxTimesPackage;
    // With a factor of 10, a small-package allowance of 1000 and a cap of 5000, a 50-byte package
    // may unpack to 1000 bytes, a 300-byte one to 3000 and a 900-byte one to 5000.
    const uint64_t allowed = std::min(limits.maxBytes, std::max(byRatio, limits.smallPackageBytes));
    if (unpacked > allowed) {
        std::cerr << "Error: The archive unpacks to " << unpacked << " bytes, more than the " << allowed
                  << " allowed for a package of " << packageBytes << " bytes" << std::endl;
        return false;
    }
    // A caller can supply its own measure of free space. The lookup comes after the folder exists,
    // because statvfs needs an existing path.
    const uint64_t free = limits.freeBytes ? limits.freeBytes(base) : statvfsFreeBytes(base);
    if (unpacked > free) {
        std::cerr << "Error: Not enough free space to unpack: " << unpacked << " bytes needed, " << free
                  << " free in " << base << std::endl;
        return false;
    }
    // Goes back to the start, since unpackedBytes has walked the position to the end.
    int code = unzGoToFirstFile(uf);
    if (code != UNZ_OK) {
        std::cerr << "Error: Could not go to the first file in zip: " << code << std::endl;
        return false;
    }
    // Takes base, the destination without trailing slashes, because the writer adds its own
    // separator.
    EntryWriter writer(uf, base);
    for (;;) {
        int loopCode = 0;
        if (!writer.writeCurrent(&loopCode)) {
            return false;
        }
        code = unzGoToNextFile(uf);
        if (code != UNZ_OK) break;
    }
    // An end other than the end of the list means that later entries were never reached, so the
    // unpacking counts as failed.
    return code == UNZ_OK || code == UNZ_END_OF_LIST_OF_FILE;
}

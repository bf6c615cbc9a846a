/*
 * Path, folder and file helpers, UTF-16 to UTF-8 conversion, and a packer that writes several
 * files into one zip archive. The functions keep no state between calls and report failure through
 * their return values. The packer builds on the small helpers: it takes entry names from the
 * paths, skips what is not an existing file, and measures both its sources and the finished
 * archive by seeking.
 */
#include "common/utils.h"

#include <glog/logging.h>
#include <minizip/zip.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <system_error>

#include "platform/known_folders.h"

namespace utils {
namespace {

// Where the data folder goes when the user has no application-data folder at all.
constexpr const char* kFallbackDataRoot = "/tmp";
constexpr const char* kDataFolderName = "vlgame";
// One read buffer for every source, so memory does not grow with file size.
constexpr size_t kZipBufferSize = 1048576;

// Accepts both slash kinds, so a path written with backslashes is split as well.
size_t lastSeparator(const std::string& path) { return path.find_last_of("/\\"); }

// "a/b.log" gives "b.log"; a path that ends in a separator gives an empty name.
std::string fileNameOf(const std::string& path) {
    size_t pos = lastSeparator(path);
    return pos == std::string::npos ? path : path.substr(pos + 1);
}

// stat follows links, so a link to a folder counts as a folder.
bool isDirectory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// mkdir once: true when the folder was made or is already a folder.
bool makeOneDirectory(const std::string& path) {
    if (::mkdir(path.c_str(), 0777) == 0) return true;
    // Something at the path that is not a folder does not count as "exists".
    return errno == EEXIST && isDirectory(path);
}

// Closes the stream on every way out of a scope, including the early breaks and returns in
// zipFiles.
struct FileCloser {
    void operator()(FILE* f) const {
        if (f) std::fclose(f);
    }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// Size by seeking to the end; -1 when the stream cannot seek.
long long streamSize(FILE* f) {
    // The second seek puts the stream back at the start, so the caller can read from the first
    // byte.
    if (::fseeko(f, 0, SEEK_END) != 0) return -1;
    off_t size = ::ftello(f);
    if (::fseeko(f, 0, SEEK_SET) != 0) return -1;
    return static_cast<long long>(size);
}

// Appends one code point as one to four bytes. U+20AC takes the three-byte branch: 0xE0|2, 0x80|2,
// 0x80|0x2C, giving E2 82 AC. Surrogates are not checked here; toUtf8 replaces unpaired ones
// beforehand.
void appendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace

std::string getAppDir() { return vlplatform::executableDir(); }

// Only builds the path; the folder is not created here.
std::string getAppDataDir() {
    std::string root = vlplatform::roamingAppDataFolder();
    if (root.empty()) root = kFallbackDataRoot;
    return root + kPathSeparator + kDataFolderName;
}

// Tries the full path first, and climbs to the parent only when that fails. For "a/b/c" with only
// "a" present, the first mkdir fails, the recursion makes "a/b", and the second attempt makes "c".
// The recursion's result is ignored because the last mkdir decides. An empty parent, as in "/x",
// is not tried.
bool createDirectories(const std::string& path) {
    if (path.empty()) return false;
    if (makeOneDirectory(path)) return true;
    size_t pos = lastSeparator(path);
    // No parent left to create: trying the same path again would change nothing.
    if (pos == std::string::npos) return false;
    std::string parent = path.substr(0, pos);
    if (!parent.empty()) createDirectories(parent);
    return makeOneDirectory(path);
}

// True for anything but a folder; a link is judged by its target, so a dangling link counts as
// absent.
bool fileExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// Returns true only when something was removed. A folder is refused and reported with error 0,
// since errno is cleared first and no unlink is tried.
bool deleteFile(const std::string& path) {
    errno = 0;
    if (fileExists(path) && ::unlink(path.c_str()) == 0) return true;
    // Saved before lstat can overwrite it. lstat looks at the link itself, so a dangling link is
    // reported rather than taken for nothing there.
    int error = errno;
    // Nothing there: nothing to delete, and no error (a sign-out also clears
    // the legacy token file, which most profiles never had).
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return false;
    std::cerr << "Error deleting file: " << path << " (" << error << ")" << std::endl;
    return false;
}

// Stops at the first NUL. A surrogate without its partner becomes U+FFFD, so the output is valid
// UTF-8.
std::string toUtf8(const std::u16string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char16_t c = text[i];
        if (c == 0) break;
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra ++i steps over
            // the low half.
            char32_t cp = 0x10000 + ((static_cast<char32_t>(c) - 0xD800) << 10) +
                          (static_cast<char32_t>(text[i + 1]) - 0xDC00);
            appendUtf8(out, cp);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            appendUtf8(out, 0xFFFD);
        } else {
            appendUtf8(out, c);
        }
    }
    return out;
}

// Missing and empty sources are skipped without failing the call; an open, write or close error
// ends it with false, and a partial archive may then remain at zipPath. With verbose false nothing
// goes to glog, which a caller working inside a log sink depends on.
bool zipFiles(const std::vector<std::string>& sources, const std::string& zipPath,
              bool verbose) {
    if (sources.empty()) {
        LOG_IF(ERROR, verbose) << "No files to compress";
        return false;
    }

    size_t sep = lastSeparator(zipPath);
    // A separator at position 0 means the root folder, which needs no creating.
    if (sep != std::string::npos && sep > 0) {
        std::string folder = zipPath.substr(0, sep);
        std::error_code ec;
        bool present = std::filesystem::exists(folder, ec);
        if (!ec && !present) std::filesystem::create_directories(folder, ec);
        if (ec) {
            LOG_IF(ERROR, verbose) << "Failed to create zip directory: " << folder << " ("
                                   << ec.message() << ")";
            return false;
        }
    }

    // APPEND_STATUS_CREATE truncates: an old archive is replaced, never appended to.
    zipFile zf = zipOpen64(zipPath.c_str(), APPEND_STATUS_CREATE);
    if (!zf) {
        LOG_IF(ERROR, verbose) << "Failed to create zip file: " << zipPath;
        return false;
    }

    std::vector<char> buffer(kZipBufferSize);
    bool failed = false;
    for (const std::string& source : sources) {
        if (!fileExists(source)) {
            LOG_IF(WARNING, verbose) << "Source file does not exist, skipping: " << source;
            continue;
        }
        FilePtr in(std::fopen(source.c_str(), "rb"));
        if (!in) {
            LOG_IF(ERROR, verbose) << "Failed to open source file: " << source;
            failed = true;
            break;
        }
        // Taken once, before copying: bytes appended to the source later are left out of the
        // entry.
        long long size = streamSize(in.get());
        if (size == 0) {
            LOG_IF(WARNING, verbose) << "Source file is empty, skipping: " << source;
            continue;
        }
        if (size < 0) {
            LOG_IF(ERROR, verbose) << "Failed to open source file: " << source;
            failed = true;
            break;
        }

        // Entries carry the bare file name; the source's folder is not stored.
        const std::string entryName = fileNameOf(source);
        // Fixed time 1980-01-01 00:00:00: minizip reads year 80 as 1980 and month 0 as
        // January; dosDate stays 0 so that these fields are used.
        zip_fileinfo info{};
        info.tmz_date.tm_year = 80;
        info.tmz_date.tm_mon = 0;
        info.tmz_date.tm_mday = 1;
        info.dosDate = 0;
        info.internal_fa = 0;
        info.external_fa = 0;
        // The final 1 turns on zip64 for the entry, so it may pass 4 GiB.
        int err = zipOpenNewFileInZip64(zf, entryName.c_str(), &info, nullptr, 0, nullptr, 0,
                                        nullptr, Z_DEFLATED, Z_DEFAULT_COMPRESSION, 1);
        if (err != ZIP_OK) {
            LOG_IF(ERROR, verbose) << "Failed to create file in zip: " << entryName
                                   << " (error: " << err << ")";
            failed = true;
            break;
        }

        // A source of 2.5 MiB is copied as two reads of 1048576 bytes and one of 524288.
        long long copied = 0;
        while (copied < size) {
            size_t want = static_cast<size_t>(
                std::min<long long>(size - copied, static_cast<long long>(buffer.size())));
            size_t got = std::fread(buffer.data(), 1, want, in.get());
            if (got > 0) {
                err = zipWriteInFileInZip(zf, buffer.data(), static_cast<unsigned>(got));
                if (err != ZIP_OK) {
                    LOG_IF(ERROR, verbose) << "Failed to write data to zip file: " << entryName
                                           << " (error: " << err << ")";
                    failed = true;
                    break;
                }
                copied += static_cast<long long>(got);
            }
            if (got < want) break;  // end of stream or read failure
        }

        // Runs after a write error too, so the entry is ended before the archive is closed;
        // `failed` keeps the earlier error although err is overwritten.
        err = zipCloseFileInZip(zf);
        if (err != ZIP_OK) {
            LOG_IF(ERROR, verbose) << "Failed to close file in zip: " << entryName
                                   << " (error: " << err << ")";
            failed = true;
        }
        in.reset();
        if (failed) break;
        LOG_IF(INFO, verbose) << "Added file to zip: " << entryName << " (" << copied
                              << " bytes)";
    }

    // Errors above break out of the loop instead of returning, so that this call is always
    // reached: it writes the central directory and frees the handle.
    int closeErr = zipClose(zf, nullptr);
    if (closeErr != ZIP_OK) {
        LOG_IF(ERROR, verbose) << "Failed to close zip file: " << zipPath << " (error: "
                               << closeErr << ")";
        LOG_IF(ERROR, verbose) << "Failed to create multi-file zip: " << zipPath;
        return false;
    }
    if (failed) {
        LOG_IF(ERROR, verbose) << "Failed to create multi-file zip: " << zipPath;
        return false;
    }

    // The archive is checked on disk only after zipClose, when its buffered data has been written
    // out.
    if (!fileExists(zipPath)) {
        LOG_IF(ERROR, verbose) << "Zip file was not created: " << zipPath;
        return false;
    }
    FilePtr check(std::fopen(zipPath.c_str(), "rb"));
    if (!check) {
        LOG_IF(ERROR, verbose) << "Cannot verify created zip file: " << zipPath;
        return false;
    }
    long long zipSize = streamSize(check.get());
    if (zipSize <= 0) {
        LOG_IF(ERROR, verbose) << "Created zip file is empty: " << zipPath;
        return false;
    }
    LOG_IF(INFO, verbose) << "Multi-file zip created successfully: " << zipPath << " ("
                          << zipSize << " bytes)";
    return true;
}

}  // namespace utils

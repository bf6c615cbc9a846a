// File helpers of the update program: its folders, its root "config.json",
// the MD5 digest of a downloaded package and the unpacking of a zip archive.
//
// Plain synchronous functions without state; any thread may call them (the
// update flow runs the digest and the unpacking on its worker threads). Paths
// are UTF-8. The digest and the unpacking report their errors on standard
// error, one line each, never through glog: they run in tools and fuzzers too.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

// The update program's data folder: the client's data folder ("<appdata>/vlgame").
std::string getDataDir();
// getDataDir() + "/log".
std::string getLogDir();
// getDataDir() + "/config.json"; creates the data folder and, when no file is
// there, the file with the text "{}" (mode 0600). Returns the path in every
// case: callers learn of a failed creation through utils::fileExists.
std::string getRootConfigPath();

// 32 lower-case hexadecimal digits of the file's MD5, or "" after writing
// "MD5 calc err:" + the reason to standard error.
std::string fileMd5Hex(const std::string& path);

// Writes every entry of the zip archive under `destination` (created with its
// parents when missing). Entry names are UTF-8 when the archive says so (flag
// bit 11), else CP437; "\" separates folders like "/". Unix modes stored in the
// archive are restored (permission bits only); without one, "vlgame" and
// "updater" become 0755. An entry that would land outside `destination`
// (absolute name, drive letter, ".." beyond the top), a symbolic link entry, a
// name of 256 bytes or more, or any read or write error ends the unpacking with
// false; what was written before stays. An archive without entries is false.
// Before anything is written, the archive's unpacked size (the sum of its
// entries' sizes, which minizip also holds each entry's output to) must fit
// `limits` and the free space of the destination's file system: a small
// package cannot fill the disk.
struct UnpackLimits {
    uint64_t maxBytes = uint64_t{2} << 30;       // never more than this
    uint64_t maxTimesPackage = 20;               // nor this many times the package's size,
    uint64_t smallPackageBytes = uint64_t{64} << 20;  // unless it stays under this
    // Free bytes for an unprivileged writer at a path; statvfs by default.
    std::function<uint64_t(const std::string&)> freeBytes;
};
bool unzipArchive(const std::string& archivePath, const std::string& destination, const UnpackLimits& limits = {});

// Resolves an entry name ("\" already turned into "/") to a path relative to
// the destination, "." and ".." applied and empty components dropped
// ("a/./b/" -> "a/b"; "" for the destination itself). False when the name is
// refused: empty, absolute, with a drive letter or a NUL byte, or leaving the
// destination on the way.
bool safeEntryPath(const std::string& name, std::string* relative);

// CP437 bytes as UTF-8 (bytes below 0x80 unchanged).
std::string cp437ToUtf8(const std::string& bytes);

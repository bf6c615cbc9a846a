/*
 * Builds zip archives for tests through minizip and makes filler data to put in them. zipBytes has
 * writeZip fill a temporary file, reads that file back and removes it, so both give the same
 * archive for the same entries. patternBytes stands apart and depends only on its arguments.
 */
#include "zip_builder.h"

#include <minizip/zip.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace ziptest {

bool writeZip(const std::string& path, const std::vector<Entry>& entries, std::string* error) {
    zipFile zf = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
    if (!zf) {
        if (error) *error = "zipOpen64 failed";
        return false;
    }
    bool ok = true;
    for (const Entry& entry : entries) {
        zip_fileinfo info{};
        // A fixed date keeps the bytes independent of the clock; tm_mon counts from 0, so 0 is
        // January.
        info.tmz_date.tm_year = 2024;
        info.tmz_date.tm_mon = 0;
        info.tmz_date.tm_mday = 1;
        uLong madeBy = 20;  // MS-DOS host
        if (entry.unixMode >= 0) {
            madeBy = (3u << 8) | 20u;  // Unix host: the mode sits in the high half
            // Mode 0100644 is 0x81A4 and becomes 0x81A40000; the low half, with the DOS
            // attributes, stays 0.
            info.external_fa = static_cast<uLong>(entry.unixMode) << 16;
        } else if (!entry.name.empty() && (entry.name.back() == '/' || entry.name.back() == '\\')) {
            info.external_fa = 0x10;  // DOS folder attribute
        }
        const int method = entry.store ? 0 : Z_DEFLATED;
        // Negative window bits give raw deflate without a zlib header, as zip requires.
        int rc = zipOpenNewFileInZip4_64(zf, entry.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, method,
                                         Z_DEFAULT_COMPRESSION, 0, -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY,
                                         nullptr, 0, madeBy, entry.utf8Name ? (1u << 11) : 0u, 1);
        if (rc == ZIP_OK && !entry.data.empty()) {
            rc = zipWriteInFileInZip(zf, entry.data.data(), static_cast<unsigned>(entry.data.size()));
        }
        if (rc == ZIP_OK) rc = zipCloseFileInZip(zf);
        if (rc != ZIP_OK) {
            if (error) *error = "writing entry " + entry.name + " failed: " + std::to_string(rc);
            ok = false;
            break;
        }
    }
    // Runs after a failed entry too, since it also frees the handle; ok then stays false.
    if (zipClose(zf, nullptr) != ZIP_OK) ok = false;
    return ok;
}

std::string zipBytes(const std::vector<Entry>& entries) {
    char name[] = "/tmp/ziptestXXXXXX";
    const int fd = ::mkstemp(name);
    // An empty string means failure, here or in writeZip.
    if (fd < 0) return std::string();
    ::close(fd);
    std::string bytes;
    if (writeZip(name, entries)) {
        std::ifstream in(name, std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        bytes = out.str();
    }
    std::remove(name);
    return bytes;
}

std::string patternBytes(size_t size, unsigned seed) {
    std::string out(size, '\0');
    uint32_t state = seed * 2654435761u + 1;
    for (size_t i = 0; i < size; ++i) {
        // Runs of text with a pseudo-random byte now and then: deflate gets
        // some work without the archive growing to the input's size.
        if (i % 64 == 0) state = state * 1664525u + 1013904223u;
        // Each 64-byte block opens with the state's four bytes, lowest first, twice over; letters
        // fill the other 56, so i = 8 gives 'i'.
        out[i] = static_cast<char>((i % 64 < 8) ? (state >> ((i % 4) * 8)) : ('a' + (i % 26)));
    }
    return out;
}

}  // namespace ziptest

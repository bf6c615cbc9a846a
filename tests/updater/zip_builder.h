// Zip archives made by the tests (minizip's writer), with the fields an
// unpacker must honour or refuse: Unix modes, symbolic links, the UTF-8 name
// flag, and arbitrary names.
#pragma once

#include <string>
#include <vector>

namespace ziptest {

struct Entry {
    std::string name;           // stored as given (no check, no "/" rewriting)
    std::string data;           // file contents; ignored for folders
    int unixMode = -1;          // full st_mode (type and permissions); -1: a DOS entry without one
    bool utf8Name = false;      // general-purpose flag bit 11
    bool store = false;         // no compression

    static Entry file(std::string name, std::string data, int mode = -1) {
        Entry e;
        e.name = std::move(name);
        e.data = std::move(data);
        e.unixMode = mode < 0 ? -1 : (0100000 | mode);
        return e;
    }
    static Entry folder(std::string name) {
        Entry e;
        e.name = std::move(name);
        return e;
    }
    static Entry symlink(std::string name, std::string target) {
        Entry e;
        e.name = std::move(name);
        e.data = std::move(target);
        e.unixMode = 0120777;
        return e;
    }
};

// Writes the archive; false (and `error`) when minizip refused.
bool writeZip(const std::string& path, const std::vector<Entry>& entries, std::string* error = nullptr);

// The archive's bytes.
std::string zipBytes(const std::vector<Entry>& entries);

// `size` bytes of a repeating, mildly compressible pattern (seeded).
std::string patternBytes(size_t size, unsigned seed = 1);

}  // namespace ziptest

/*
 * Writes nested, size-prefixed boxes straight through to an output file. Appended bytes climb from
 * a box through its ancestors to the file, each level adding them to its own length; overwrites
 * climb the same way, each level adding its offset until a file position results. A child starts
 * at its parent's current end, so it has to be complete before the parent receives other bytes.
 * Finishing a box rewrites its header, after which the file seeks back to its logical end for the
 * next append.
 */
#include "avconduit/mp4/mux_atom.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "keelbase/log.h"

namespace RVMediaLibrary {

namespace {

const char* kTag = "RV_MEDIA";

const uint32_t kMarkTags[CMuxOutputFile::kMarkCount] = {
    FourCC("widt"), FourCC("heig"), FourCC("mdat"), FourCC("av_w"), FourCC("av_h"),
    FourCC("av_1"), FourCC("av_2"), FourCC("av_3"), FourCC("sps_"), FourCC("pps_"),
};

int markIndex(uint32_t tag) {
    for (int i = 0; i < CMuxOutputFile::kMarkCount; ++i)
        if (kMarkTags[i] == tag) return i;
    return -1;
}

void putU32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

}  // namespace

IWriterCallBack::~IWriterCallBack() = default;

// The parent is a raw pointer and must outlive the box, whose destructor may still write through
// it.
Atom::Atom(IWriterCallBack* parent, int64_t offset, uint32_t type)
    : m_parent(parent), m_offset(offset), m_type(type) {
    uint8_t header[8];
    putU32(header, 8);
    putU32(header + 4, type);
    m_parent->Append(header, sizeof header);
}

Atom::~Atom() {
    if (!m_finished) patchSize();
}

AtomPtr Atom::OpenChild(uint32_t type) { return std::make_shared<Atom>(this, m_size, type); }

AtomPtr OpenAtom(IWriterCallBack* sink, uint32_t type) {
    return std::make_shared<Atom>(sink, sink->Size(), type);
}

// The flag is set even when patching fails, so the destructor does not try again. Bytes appended
// later need another Finish to be counted in the header.
int32_t Atom::Finish() {
    m_finished = true;
    return patchSize();
}

int32_t Atom::patchSize() {
    if (m_size > 0xFFFFFFFFll) {
        // The header has no room for the size; the box keeps its placeholder.
        RV::Log::log(kTag, 0, "Atom: box %08x of %lld bytes is too large for its size field",
                     m_type, static_cast<long long>(m_size));
        return -1;
    }
    uint8_t size[4];
    putU32(size, static_cast<uint32_t>(m_size));
    // For a box at offset 40 in a parent at file position 100, the climb gives 0 + 40 + 100 = 140.
    return WriteAt(0, size, sizeof size);
}

int64_t Atom::Origin() { return m_parent->Origin() + m_offset; }

int32_t Atom::WriteAt(int64_t offset, const void* data, int32_t length) {
    return m_parent->WriteAt(offset + m_offset, data, length);
}

int32_t Atom::Append(const void* data, int32_t length) {
    if (length < 0) return -1;
    // Counted whatever status the parent returns, so sizes stay in step with the file's logical
    // length.
    m_size += length;
    return m_parent->Append(data, length);
}

// Passed up unchanged because the value is relative to the end of the file, not to this box.
int32_t Atom::SetMark(uint32_t tag, int32_t relative) { return m_parent->SetMark(tag, relative); }

int32_t Atom::AppendU16(uint16_t v) {
    const uint8_t b[2] = {uint8_t(v >> 8), uint8_t(v)};
    return Append(b, 2);
}

int32_t Atom::AppendU32(uint32_t v) {
    uint8_t b[4];
    putU32(b, v);
    return Append(b, 4);
}

int32_t Atom::AppendU64(uint64_t v) {
    uint8_t b[8];
    putU32(b, uint32_t(v >> 32));
    putU32(b + 4, uint32_t(v));
    return Append(b, 8);
}

// Works in pieces of at most 64 bytes: a count of 100 becomes 64 and 36.
int32_t Atom::AppendZeros(int32_t count) {
    static const uint8_t zeros[64] = {};
    int32_t status = 0;
    while (count > 0 && status >= 0) {
        const int32_t n = count < 64 ? count : 64;
        status = Append(zeros, n);
        count -= n;
    }
    return status;
}

CMuxOutputFile::CMuxOutputFile(const char* path) {
    if (!path) return;
    // O_NOFOLLOW: a link planted at the recording's name must not redirect
    // the write (and the truncation) to another file.
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        RV::Log::log(kTag, 1, "CMuxOutputFile: cannot create %s: %s", path, std::strerror(errno));
        return;
    }
    m_file = ::fdopen(fd, "wb");
    if (!m_file) {
        RV::Log::log(kTag, 1, "CMuxOutputFile: cannot open %s: %s", path, std::strerror(errno));
        ::close(fd);
        return;
    }
    // The file was just truncated, so the first append at 0 needs no seek.
    m_cursor = 0;
}

CMuxOutputFile::~CMuxOutputFile() {
    // fclose flushes what stdio still buffers, so a full disk may show up only here.
    if (m_file && std::fclose(m_file) != 0 && !m_errorLogged)
        RV::Log::log(kTag, 0, "CMuxOutputFile: closing failed: %s", std::strerror(errno));
}

int64_t CMuxOutputFile::Size() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_length;
}

void CMuxOutputFile::writeLocked(int64_t position, const void* data, int32_t length) {
    if (!m_file || length <= 0) return;
    bool ok = true;
    // After a 4-byte patch at 140 the cursor is 144, so an append at 1000 seeks first; the append
    // after that does not.
    if (m_cursor != position) {
        ok = ::fseeko(m_file, static_cast<off_t>(position), SEEK_SET) == 0;
    }
    if (ok) ok = std::fwrite(data, 1, static_cast<size_t>(length), m_file) == size_t(length);
    if (ok) {
        m_cursor = position + length;
        return;
    }
    // The real position is now uncertain; -1 matches no valid position and forces a seek next
    // time.
    m_cursor = -1;
    if (!m_errorLogged) {
        m_errorLogged = true;
        RV::Log::log(kTag, 0, "CMuxOutputFile: write of %d bytes at %lld failed: %s", length,
                     static_cast<long long>(position), std::strerror(errno));
    }
}

int32_t CMuxOutputFile::WriteAt(int64_t position, const void* data, int32_t length) {
    std::lock_guard<std::mutex> lock(m_lock);
    writeLocked(position, data, length);
    return 0;
}

int32_t CMuxOutputFile::Append(const void* data, int32_t length) {
    if (length <= 0) return 0;
    std::lock_guard<std::mutex> lock(m_lock);
    writeLocked(m_length, data, length);
    m_length += length;
    return 0;
}

int32_t CMuxOutputFile::SetMark(uint32_t tag, int32_t relative) {
    const int i = markIndex(tag);
    if (i < 0) return 0;
    std::lock_guard<std::mutex> lock(m_lock);
    // With 1000 bytes appended, a relative of -8 stores 992.
    m_marks[i] = static_cast<uint32_t>(m_length + relative);
    return 0;
}

uint32_t CMuxOutputFile::Mark(uint32_t tag) {
    const int i = markIndex(tag);
    if (i < 0) return 0;
    std::lock_guard<std::mutex> lock(m_lock);
    return m_marks[i];
}

}  // namespace RVMediaLibrary

// The MP4 recorder's byte sinks: every box is appended to its parent as soon
// as its bytes are known, with the placeholder size 8, and its real 32-bit
// size is patched in place when the box is finished. The file is written in
// one forward pass; nothing is buffered beyond the caller's own sample copy.
//
// Threads: CMuxOutputFile holds its lock for each seek-and-write pair, so a
// size patch and an append from two threads never interleave their seeks.
// Atom has no lock; one box tree is written by one thread at a time (the
// movie writer's lock covers chunk writing, and the closing boxes are written
// after sample writing has stopped).
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>

namespace RVMediaLibrary {

// The four-character box type or mark tag as its big-endian value.
constexpr uint32_t FourCC(const char (&c)[5]) {
    return (uint32_t(uint8_t(c[0])) << 24) | (uint32_t(uint8_t(c[1])) << 16) |
           (uint32_t(uint8_t(c[2])) << 8) | uint32_t(uint8_t(c[3]));
}

// A sink of bytes. Status values: 0 success, negative failure.
class IWriterCallBack {
public:
    virtual ~IWriterCallBack();
    // Bytes appended to this sink so far.
    virtual int64_t Size() = 0;
    // Absolute file position of this sink's first byte.
    virtual int64_t Origin() = 0;
    // Overwrites `length` bytes at `offset`, counted from this sink's first byte.
    virtual int32_t WriteAt(int64_t offset, const void* data, int32_t length) = 0;
    virtual int32_t Append(const void* data, int32_t length) = 0;
    // Notes the absolute position (current end of file + relative) under a tag.
    virtual int32_t SetMark(uint32_t tag, int32_t relative) = 0;
};

class Atom;
typedef std::shared_ptr<Atom> AtomPtr;

// One box. Created through its parent: the 8-byte header (placeholder size 8
// and the type) is appended at once, and every later byte passes through to
// the parent, so every ancestor grows with it.
class Atom : public IWriterCallBack {
public:
    // `offset` is the parent's Size at this moment.
    Atom(IWriterCallBack* parent, int64_t offset, uint32_t type);
    // Patches the size when the box was never finished.
    ~Atom() override;
    Atom(const Atom&) = delete;
    Atom& operator=(const Atom&) = delete;

    // A child box opened at this box's current end.
    AtomPtr OpenChild(uint32_t type);
    // Writes the real size into the header. A box above 0xFFFFFFFF bytes keeps
    // its placeholder and -1 is returned.
    int32_t Finish();

    int64_t Size() override { return m_size; }
    int64_t Origin() override;
    int32_t WriteAt(int64_t offset, const void* data, int32_t length) override;
    int32_t Append(const void* data, int32_t length) override;
    int32_t SetMark(uint32_t tag, int32_t relative) override;

    uint32_t Type() const { return m_type; }
    bool IsFinished() const { return m_finished; }

    // Big-endian field helpers; each is one Append.
    int32_t AppendU8(uint8_t v) { return Append(&v, 1); }
    int32_t AppendU16(uint16_t v);
    int32_t AppendU32(uint32_t v);
    int32_t AppendU64(uint64_t v);
    int32_t AppendZeros(int32_t count);

private:
    int32_t patchSize();

    IWriterCallBack* m_parent;  // not owned
    int64_t m_size = 8;
    int64_t m_offset;
    bool m_finished = false;
    uint32_t m_type;
};

// Opens a top-level box at the current end of `sink`.
AtomPtr OpenAtom(IWriterCallBack* sink, uint32_t type);

// The root of every box tree: a file written at explicit 64-bit positions.
// When the file cannot be created, writes are skipped while sizes, lengths
// and marks advance as if written, so a recording runs to its end.
class CMuxOutputFile : public IWriterCallBack {
public:
    static constexpr int kMarkCount = 10;

    // Null path: no file, every write skipped. The file is created (or
    // truncated) without following a symbolic link at the path, because the
    // recorder writes into the current directory, which may be shared.
    explicit CMuxOutputFile(const char* path);
    ~CMuxOutputFile() override;
    CMuxOutputFile(const CMuxOutputFile&) = delete;
    CMuxOutputFile& operator=(const CMuxOutputFile&) = delete;

    int64_t Size() override;
    int64_t Origin() override { return 0; }
    // Always 0: a failed seek or write is logged once and the recording goes on.
    int32_t WriteAt(int64_t position, const void* data, int32_t length) override;
    int32_t Append(const void* data, int32_t length) override;
    // Only the ten known tags are kept; others are ignored.
    int32_t SetMark(uint32_t tag, int32_t relative) override;

    bool IsOpen() const { return m_file != nullptr; }
    // The mark stored under one of the ten tags (0 when unset or unknown).
    uint32_t Mark(uint32_t tag);

private:
    void writeLocked(int64_t position, const void* data, int32_t length);

    uint32_t m_marks[kMarkCount] = {};
    std::mutex m_lock;  // guards everything below and the marks
    int64_t m_length = 0;
    FILE* m_file = nullptr;
    // Where the stream's cursor stands (-1: unknown). A seek to the cursor's
    // own position is skipped: it would flush stdio's buffer on every append.
    int64_t m_cursor = -1;
    bool m_errorLogged = false;
};

}  // namespace RVMediaLibrary

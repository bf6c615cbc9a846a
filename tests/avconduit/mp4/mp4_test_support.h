// Fixtures for the MP4 recorder's tests: a sink that keeps box bytes but only
// counts bulk media bytes (files of several GiB without the disk), a reader of
// box trees, big-endian readers, ffmpeg-made H.264 and AAC, and ffprobe runs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "avconduit/mp4/mux_atom.h"
#include "tests/avconduit/mp4/memory_sink.h"

namespace mp4test {

uint32_t be32(const uint8_t* p);
uint16_t be16(const uint8_t* p);
uint64_t be64(const uint8_t* p);
std::string fourcc(uint32_t v);

// Keeps every append shorter than kBulk bytes at its position; longer appends
// (media data) are only counted. Patches land in the kept bytes.
class SparseSink : public RVMediaLibrary::IWriterCallBack {
public:
    static constexpr int32_t kBulk = 1 << 20;

    int64_t Size() override { return m_size; }
    int64_t Origin() override { return 0; }
    int32_t WriteAt(int64_t offset, const void* data, int32_t length) override;
    int32_t Append(const void* data, int32_t length) override;
    int32_t SetMark(uint32_t, int32_t) override { return 0; }

    // The kept bytes at [offset, offset + n); false when not all are kept.
    bool Read(int64_t offset, void* out, size_t n) const;
    int64_t BulkBytes() const { return m_bulk; }

private:
    struct Segment {
        int64_t offset;
        std::vector<uint8_t> bytes;
    };
    std::vector<Segment> m_segments;
    int64_t m_size = 0;
    int64_t m_bulk = 0;
};

struct Box {
    uint32_t type = 0;
    int64_t offset = 0;  // of the header
    int64_t size = 0;
    std::vector<uint8_t> payload;  // bytes after the 8-byte header
};

// A full box's 32-bit fields after its version and flags.
std::vector<uint32_t> fields(const Box& box);

// Top-level boxes of a byte buffer (size 8 + payload each; no 64-bit sizes).
std::vector<Box> parseBoxes(const std::vector<uint8_t>& bytes, int64_t base = 0);
// The box at a path like "moov/trak/mdia/minf/stbl/stts"; the n-th match of
// the last element when several exist. Containers with a header before their
// children ('stsd', 'avc1', 'mp4a', 'dref') are known.
bool findBox(const std::vector<uint8_t>& file, const std::string& path, Box* out, int nth = 0);
// Every box of a type at a path ("moov/trak" gives each track).
std::vector<Box> findAll(const std::vector<uint8_t>& file, const std::string& path);

std::vector<uint8_t> readFile(const std::string& path);
// Runs a shell command; its standard output, and the exit status in *status.
std::string runCommand(const std::string& command, int* status);
std::string shellQuote(const std::string& s);

// A fresh folder under the system's temporary folder, removed on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return m_path; }
    std::string file(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

// One encoded access unit as the video encoder hands it over.
struct EncodedFrame {
    std::vector<uint8_t> bytes;  // Annex B
    bool key = false;
};

// Encodes `frames` frames of ffmpeg's test pattern with libx264 (no B-frames)
// and returns the access units; the raw yuv420p input goes to *rawYuv when
// given. `extra` adds x264 options to the ffmpeg command line.
std::vector<EncodedFrame> makeH264(const TempDir& dir, int width, int height, int frames,
                                   const std::string& extra, std::vector<uint8_t>* rawYuv);
// AAC-LC frames (ADTS headers removed) of a mono sine at `rate`.
std::vector<std::vector<uint8_t>> makeAac(const TempDir& dir, int rate, int frames);

// Decodes the first video stream of a file with libavformat and libavcodec;
// each picture as tightly packed yuv420p planes. False when it cannot.
bool decodeVideo(const std::string& path, std::vector<std::vector<uint8_t>>* pictures);

}  // namespace mp4test

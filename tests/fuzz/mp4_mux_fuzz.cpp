// Bytes an encoder hands the MP4 recorder: any sample bytes, stream kinds and
// times through CMp4Mux into a memory sink. Covers the Annex B search, the
// parameter-set capture and the 'avcC' SPS reader at close; the file written
// must still be a clean run of top-level boxes.
//
// Input: a header byte (bit 0 adds a video stream, bit 1 an audio stream,
// bit 2 adds audio first), then records [op][stream][length: 2 bytes]
// [start step: signed byte][duration byte][data...]; op % 4 == 3 removes the
// stream, any other op writes a sample.
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "avconduit/mp4/mp4_mux.h"
#include "tests/avconduit/mp4/memory_sink.h"

namespace {

uint32_t be32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// Top-level boxes must tile the file exactly.
void checkBoxes(const std::vector<uint8_t>& file) {
    size_t at = 0;
    while (at < file.size()) {
        if (file.size() - at < 8) std::abort();
        const uint32_t size = be32(&file[at]);
        if (size < 8 || size > file.size() - at) std::abort();
        at += size;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace RVMediaLibrary;
    if (size < 1) return 0;
    mp4test::MemorySink sink;
    CMp4Mux mux;
    mux.Open(std::make_unique<mp4test::SinkRef>(&sink));
    const uint8_t header = data[0];
    if (header & 4) mux.AddAudioStream(CMp4Mux::kCodecAac, 48000, 2);
    if (header & 1) mux.AddVideoStream(CMp4Mux::kCodecH264, 640, 360);
    if ((header & 2) && !(header & 4)) mux.AddAudioStream(CMp4Mux::kCodecAac, 44100, 1);

    size_t at = 1;
    int64_t t = 0;
    while (size - at >= 6) {
        const uint8_t op = data[at];
        const int32_t stream = data[at + 1] % 3;
        size_t length = (size_t(data[at + 2]) << 8) | data[at + 3];
        t += int8_t(data[at + 4]);
        const int64_t duration = data[at + 5];
        at += 6;
        if (length > size - at) length = size - at;
        if (op % 4 == 3) {
            mux.RemoveStream(stream);
        } else {
            mux.WriteSample(stream, data + at, int32_t(length), t, t + duration);
        }
        at += length;
    }
    // Half the inputs end the streams first, so partial chunks are written.
    if (header & 8) {
        mux.RemoveStream(0);
        mux.RemoveStream(0);
    }
    mux.Close();
    // A huge 'mdat' is the one box allowed to keep its placeholder; inputs stay far below.
    checkBoxes(sink.bytes);

    // The SPS reader on its own, over the same bytes.
    ReadAvcSps(data, size);
    return 0;
}

/*
 * Implements the helpers behind the MP4 tests in three groups: a sink that stores small writes and
 * only measures large ones, a reader that turns bytes into boxes and walks a path through them,
 * and media made or decoded with ffmpeg. The box reader works on plain byte vectors, so it serves
 * whole files as well as a single box's payload. The media makers run the ffmpeg program through
 * the shell, write into a caller's TempDir and read the result back. They return an empty list
 * when the encoding command fails, so tests should check for that before using the frames.
 */
#include "tests/avconduit/mp4/mp4_test_support.h"

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace mp4test {

uint32_t be32(const uint8_t* p) {
    // The bytes are widened before shifting because p[0] << 24 in a signed int would overflow from
    // 0x80 up.
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
uint16_t be16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }
uint64_t be64(const uint8_t* p) { return (uint64_t(be32(p)) << 32) | be32(p + 4); }

// The highest byte becomes the first character, matching how be32 reads a type: 0x73747473 gives
// "stts".
std::string fourcc(uint32_t v) {
    std::string s(4, ' ');
    for (int i = 0; i < 4; ++i) s[size_t(i)] = char(v >> (24 - 8 * i));
    return s;
}

// ---- SparseSink

int32_t SparseSink::Append(const void* data, int32_t length) {
    // A bulk append leaves a hole: the size grows but no segment covers those positions, so
    // reading or patching there fails.
    if (length >= kBulk) {
        m_bulk += length;
    } else {
        const uint8_t* p = static_cast<const uint8_t*>(data);
        // The last segment is extended only when it ends exactly at the current size. After 100
        // kept bytes and a 2 MiB bulk append, the next small append opens a segment at 2097252,
        // which keeps segment offsets equal to file positions.
        if (!m_segments.empty() &&
            m_segments.back().offset + int64_t(m_segments.back().bytes.size()) == m_size)
            m_segments.back().bytes.insert(m_segments.back().bytes.end(), p, p + length);
        else
            m_segments.push_back(Segment{m_size, std::vector<uint8_t>(p, p + length)});
    }
    m_size += length;
    return 0;
}

// Patches existing bytes only and never changes the size. Each byte is looked up on its own, so a
// patch may run across neighbouring segments. The first byte that was not kept ends the call with
// -1, with the bytes before it already patched.
int32_t SparseSink::WriteAt(int64_t offset, const void* data, int32_t length) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    for (int32_t i = 0; i < length; ++i) {
        bool kept = false;
        for (Segment& s : m_segments) {
            if (offset + i >= s.offset && offset + i < s.offset + int64_t(s.bytes.size())) {
                s.bytes[size_t(offset + i - s.offset)] = p[i];
                kept = true;
                break;
            }
        }
        if (!kept) return -1;
    }
    return 0;
}

// Works byte by byte like WriteAt. On false, the part of the output before the first missing byte
// has been filled.
bool SparseSink::Read(int64_t offset, void* out, size_t n) const {
    uint8_t* o = static_cast<uint8_t*>(out);
    for (size_t i = 0; i < n; ++i) {
        bool kept = false;
        for (const Segment& s : m_segments) {
            const int64_t at = offset + int64_t(i);
            if (at >= s.offset && at < s.offset + int64_t(s.bytes.size())) {
                o[i] = s.bytes[size_t(at - s.offset)];
                kept = true;
                break;
            }
        }
        if (!kept) return false;
    }
    return true;
}

// ---- box reader

std::vector<uint32_t> fields(const Box& box) {
    std::vector<uint32_t> out;
    // Starts at 4 to pass the version and flags. Up to three trailing bytes that make no full
    // field are ignored, and a payload under 8 bytes gives an empty list.
    for (size_t i = 4; i + 4 <= box.payload.size(); i += 4) out.push_back(be32(&box.payload[i]));
    return out;
}

// Reads boxes side by side without descending. A damaged or cut-off box ends the list but keeps
// those before it, so callers notice it by the missing boxes.
std::vector<Box> parseBoxes(const std::vector<uint8_t>& bytes, int64_t base) {
    std::vector<Box> boxes;
    size_t at = 0;
    while (at + 8 <= bytes.size()) {
        Box b;
        b.size = be32(&bytes[at]);
        b.type = be32(&bytes[at + 4]);
        b.offset = base + int64_t(at);
        // A size below 8 cannot cover its own header; with 0 the loop would never advance. This
        // also ends the list at the special MP4 sizes 0 (to the end of file) and 1 (64-bit size).
        if (b.size < 8 || at + size_t(b.size) > bytes.size()) break;
        b.payload.assign(bytes.begin() + long(at + 8), bytes.begin() + long(at + size_t(b.size)));
        boxes.push_back(std::move(b));
        at += size_t(b.size);
    }
    return boxes;
}

namespace {

// Bytes between a container's header and its first child.
size_t childSkip(const std::string& type) {
    // These two carry version and flags plus an entry count, 4 + 4 bytes. The sample entries below
    // have longer fixed parts: 78 bytes for video and 28 for audio.
    if (type == "stsd" || type == "dref") return 8;
    if (type == "avc1") return 78;
    if (type == "mp4a" || type == "lpcm" || type == "ulaw" || type == "alaw") return 28;
    return 0;
}

// Descends into every box that matches the current path element, not just the first.
// "moov/trak/tkhd" therefore yields one box per track, in file order.
void collect(const std::vector<uint8_t>& bytes, int64_t base, const std::vector<std::string>& path,
             size_t depth, std::vector<Box>* out) {
    for (Box& b : parseBoxes(bytes, base)) {
        if (fourcc(b.type) != path[depth]) continue;
        if (depth + 1 == path.size()) {
            out->push_back(b);
            continue;
        }
        const size_t skip = childSkip(path[depth]);
        if (b.payload.size() < skip) continue;
        std::vector<uint8_t> inner(b.payload.begin() + long(skip), b.payload.end());
        // The new base adds the header and the skipped fields to the parent's offset, so offsets
        // remain positions in the file at any depth.
        collect(inner, b.offset + 8 + int64_t(skip), path, depth + 1, out);
    }
}

std::vector<std::string> split(const std::string& path) {
    std::vector<std::string> parts;
    std::stringstream ss(path);
    std::string part;
    while (std::getline(ss, part, '/')) parts.push_back(part);
    return parts;
}

}  // namespace

std::vector<Box> findAll(const std::vector<uint8_t>& file, const std::string& path) {
    std::vector<Box> out;
    collect(file, 0, split(path), 0, &out);
    return out;
}

// nth counts from 0 over the matches of all parents together: "moov/trak/tkhd" with nth 1 is the
// second track's box when each track has one. On false, *out is left as it was.
bool findBox(const std::vector<uint8_t>& file, const std::string& path, Box* out, int nth) {
    std::vector<Box> all = findAll(file, path);
    if (nth >= int(all.size())) return false;
    *out = all[size_t(nth)];
    return true;
}

// A file that cannot be opened gives an empty vector, the same as an empty file.
std::vector<uint8_t> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string shellQuote(const std::string& s) {
    std::string q = "'";
    // Nothing can be escaped inside single quotes, so each quote closes the string, adds an
    // escaped quote and reopens it: it's becomes 'it'\''s'.
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Captures standard output only; error output goes wherever the test's own goes. The status is -1
// when the command could not be started or did not exit by itself, for example when a signal
// killed it.
std::string runCommand(const std::string& command, int* status) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) {
        if (status) *status = -1;
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    const int rc = ::pclose(p);
    if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "mp4test-XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs a writable, null-terminated copy. If it
    // fails, the path stays empty and the destructor removes nothing.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data())) m_path = buf.data();
}

TempDir::~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    if (!m_path.empty()) std::filesystem::remove_all(m_path, ec);
}

// ---- ffmpeg-made media

namespace {

// The library's free functions take the address of a pointer and set it to null. In these deleters
// that is the parameter's own copy, which is enough because unique_ptr is already giving the
// object up.
struct FormatCloser {
    void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
struct CodecFreer {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct PacketFreer {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameFreer {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
typedef std::unique_ptr<AVFormatContext, FormatCloser> FormatPtr;

FormatPtr openInput(const std::string& path) {
    AVFormatContext* ctx = nullptr;
    if (avformat_open_input(&ctx, path.c_str(), nullptr, nullptr) < 0) return nullptr;
    // Ownership starts only after a successful open, since avformat_open_input frees the context
    // itself on failure. From here on, an early return closes the input.
    FormatPtr owned(ctx);
    if (avformat_find_stream_info(ctx, nullptr) < 0) return nullptr;
    return owned;
}

}  // namespace

std::vector<EncodedFrame> makeH264(const TempDir& dir, int width, int height, int frames,
                                   const std::string& extra, std::vector<uint8_t>* rawYuv) {
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    // Both ffmpeg runs below share this source string, so the raw pictures and the encoded ones
    // show the same frames in the same order.
    const std::string source = "-f lavfi -i testsrc2=size=" + size + ":rate=30 -frames:v " +
                               std::to_string(frames) + " -pix_fmt yuv420p";
    const std::string h264 = dir.file("in.h264");
    int status = 0;
    // Standard input comes from /dev/null because ffmpeg otherwise reads keys from it and could
    // disturb the test runner's terminal.
    runCommand("ffmpeg -v error -y " + source + " -c:v libx264 -bf 0 " + extra + " -f h264 " +
                   shellQuote(h264) + " </dev/null",
               &status);
    std::vector<EncodedFrame> out;
    if (status != 0) return out;
    if (rawYuv) {
        const std::string yuv = dir.file("in.yuv");
        runCommand("ffmpeg -v error -y " + source + " -f rawvideo " + shellQuote(yuv) + " </dev/null",
                   &status);
        *rawYuv = readFile(yuv);
    }
    // The raw H.264 demuxer's parser hands over one access unit per packet.
    FormatPtr in = openInput(h264);
    if (!in) return out;
    std::unique_ptr<AVPacket, PacketFreer> pkt(av_packet_alloc());
    while (av_read_frame(in.get(), pkt.get()) >= 0) {
        EncodedFrame f;
        // The bytes are copied out before av_packet_unref releases them; the same packet object is
        // then reused for the next read.
        f.bytes.assign(pkt->data, pkt->data + pkt->size);
        f.key = (pkt->flags & AV_PKT_FLAG_KEY) != 0;
        out.push_back(std::move(f));
        av_packet_unref(pkt.get());
    }
    return out;
}

std::vector<std::vector<uint8_t>> makeAac(const TempDir& dir, int rate, int frames) {
    const std::string aac = dir.file("in.aac");
    int status = 0;
    runCommand("ffmpeg -v error -y -f lavfi -i sine=frequency=440:sample_rate=" +
                   std::to_string(rate) + " -ac 1 -frames:a " + std::to_string(frames) +
                   " -c:a aac -f adts " + shellQuote(aac) + " </dev/null",
               &status);
    std::vector<std::vector<uint8_t>> out;
    if (status != 0) return out;
    const std::vector<uint8_t> bytes = readFile(aac);
    size_t at = 0;
    // At least 7 bytes must remain for the shortest ADTS header, and the 12 sync bits must be set:
    // the whole first byte and the upper half of the second.
    while (at + 7 <= bytes.size() && bytes[at] == 0xFF && (bytes[at + 1] & 0xF0) == 0xF0) {
        const size_t header = (bytes[at + 1] & 1) ? 7 : 9;  // protection_absent
        // The 13-bit frame length is spread over three bytes and includes the header. With 0x80,
        // 0x2E and 0x7F there, it is 0 + 368 + 3 = 371, so a 7-byte header leaves 364 bytes of
        // AAC.
        const size_t length = (size_t(bytes[at + 3] & 3) << 11) | (size_t(bytes[at + 4]) << 3) |
                              (bytes[at + 5] >> 5);
        if (length < header || at + length > bytes.size()) break;
        out.emplace_back(bytes.begin() + long(at + header), bytes.begin() + long(at + length));
        at += length;
    }
    return out;
}

// Appends to *pictures without clearing it. A picture in a format other than yuv420p is skipped
// and turns the result false, while the remaining pictures are still collected.
bool decodeVideo(const std::string& path, std::vector<std::vector<uint8_t>>* pictures) {
    FormatPtr in = openInput(path);
    if (!in) return false;
    const int index = av_find_best_stream(in.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (index < 0) return false;
    const AVCodecParameters* par = in->streams[index]->codecpar;
    const AVCodec* codec = avcodec_find_decoder(par->codec_id);
    if (!codec) return false;
    std::unique_ptr<AVCodecContext, CodecFreer> dec(avcodec_alloc_context3(codec));
    if (avcodec_parameters_to_context(dec.get(), par) < 0 || avcodec_open2(dec.get(), codec, nullptr) < 0)
        return false;
    std::unique_ptr<AVPacket, PacketFreer> pkt(av_packet_alloc());
    std::unique_ptr<AVFrame, FrameFreer> frame(av_frame_alloc());
    bool ok = true;
    // One packet may yield no picture or several, so the decoder is emptied after each packet
    // until it has nothing ready.
    auto drain = [&]() {
        while (avcodec_receive_frame(dec.get(), frame.get()) == 0) {
            if (frame->format != AV_PIX_FMT_YUV420P) {
                ok = false;
                continue;
            }
            std::vector<uint8_t> pic;
            for (int plane = 0; plane < 3; ++plane) {
                // Chroma planes are half size, rounded up: a picture 321 wide has chroma rows of
                // 161.
                const int w = plane ? (frame->width + 1) / 2 : frame->width;
                const int h = plane ? (frame->height + 1) / 2 : frame->height;
                for (int y = 0; y < h; ++y) {
                    // Rows lie linesize bytes apart, which may be more than the width. Copying w
                    // bytes per row drops the padding, so pictures can be compared directly with
                    // raw yuv420p.
                    const uint8_t* row = frame->data[plane] + y * frame->linesize[plane];
                    pic.insert(pic.end(), row, row + w);
                }
            }
            pictures->push_back(std::move(pic));
        }
    };
    while (av_read_frame(in.get(), pkt.get()) >= 0) {
        if (pkt->stream_index == index && avcodec_send_packet(dec.get(), pkt.get()) >= 0) drain();
        av_packet_unref(pkt.get());
    }
    // A null packet tells the decoder that the input has ended, so it releases the pictures it
    // still holds. Without it the last ones could be lost.
    avcodec_send_packet(dec.get(), nullptr);
    drain();
    return ok;
}

}  // namespace mp4test

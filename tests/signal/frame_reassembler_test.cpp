// Reassembly of the signalling byte stream into frames.
#include "signal/frame_reassembler.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "signal/frame_codec.h"

namespace {

using vlsignal::FrameHeader;
using vlsignal::FrameReassembler;

// Owns a copy of the body, since feed hands out a string_view that owns nothing.
struct Frame {
    uint32_t cmdId;
    std::string body;
    bool operator==(const Frame& o) const { return cmdId == o.cmdId && body == o.body; }
};

std::string frame(uint32_t cmdId, const std::string& body) {
    std::string out;
    EXPECT_TRUE(vlsignal::appendFrame(out, cmdId, body));
    return out;
}

// A header as a peer may write it, length unchecked.
std::string rawHeader(uint32_t cmdId, uint32_t length) {
    // Two little-endian 32-bit words, command id first. The length counts these 8 bytes too, so 8
    // is the smallest valid value; rawHeader(9, 7) gives 09 00 00 00 07 00 00 00 and must be
    // rejected.
    std::string out(8, '\0');
    for (int i = 0; i < 4; ++i) {
        out[i] = static_cast<char>(cmdId >> (8 * i));
        out[4 + i] = static_cast<char>(length >> (8 * i));
    }
    return out;
}

struct Fed {
    std::vector<Frame> frames;
    bool ok = true;
    FrameHeader bad;
};

Fed feedAll(FrameReassembler& r, const std::vector<std::string>& chunks) {
    Fed fed;
    for (const std::string& chunk : chunks) {
        const bool ok = r.feed(chunk, [&](uint32_t id, std::string_view body) { fed.frames.push_back({id, std::string(body)}); },
                               &fed.bad);
        // One failure sticks: a later chunk that is accepted cannot turn ok back to true.
        fed.ok = fed.ok && ok;
    }
    return fed;
}

TEST(FrameReassemblerTest, Cases) {
    const std::string a = frame(623114, "queue-event");
    const std::string b = frame(3, "ping");
    const std::string empty = frame(2, "");
    struct Case {
        const char* name;
        std::vector<std::string> chunks;
        std::vector<Frame> frames;
        bool ok;
        FrameHeader bad;
        // Bytes held back for the next chunk. After a bad length it is 0, so whatever followed the
        // bad header is discarded and not kept.
        size_t buffered;
    };
    // The limit applies to header and body together and is checked from the header alone: 4194305
    // is refused with no body present, while 4194304 is accepted and waits, holding the 8 header
    // bytes and the x, 9 in all.
    const std::vector<Case> cases = {
        {"header-only frame gives an empty body", {empty}, {{2, ""}}, true, {}, 0},
        {"two frames in one chunk, in order", {a + b}, {{623114, "queue-event"}, {3, "ping"}}, true, {}, 0},
        {"one frame over three chunks", {a.substr(0, 3), a.substr(3, 9), a.substr(12)}, {{623114, "queue-event"}}, true, {}, 0},
        {"seven bytes left over wait for the next chunk", {a + b.substr(0, 7)}, {{623114, "queue-event"}}, true, {}, 7},
        {"left-over bytes completed later", {a + b.substr(0, 7), b.substr(7)}, {{623114, "queue-event"}, {3, "ping"}}, true, {}, 0},
        {"an empty chunk changes nothing", {"", a, ""}, {{623114, "queue-event"}}, true, {}, 0},
        {"length 7 is bad: earlier frames arrive, later ones never", {a + rawHeader(9, 7) + b}, {{623114, "queue-event"}}, false, {9, 7}, 0},
        {"length 0 is bad", {rawHeader(9, 0)}, {}, false, {9, 0}, 0},
        {"length read as negative is bad", {rawHeader(9, 0xFFFFFFFFu)}, {}, false, {9, 0xFFFFFFFFu}, 0},
        {"one past the limit is bad before its body", {rawHeader(9, 4194305)}, {}, false, {9, 4194305}, 0},
        {"the limit itself is waited for", {rawHeader(9, 4194304) + "x"}, {}, true, {}, 9},
        {"a bad length in a header split over chunks", {rawHeader(9, 7).substr(0, 5), rawHeader(9, 7).substr(5) + b}, {}, false, {9, 7}, 0},
        {"a held frame completes, then a bad length in the same chunk",
         {a.substr(0, 5), a.substr(5) + rawHeader(9, 4194305) + b}, {{623114, "queue-event"}}, false, {9, 4194305}, 0},
        {"a held frame completes, then whole frames and a new tail",
         {a.substr(0, 10), a.substr(10) + b + empty + a.substr(0, 9)}, {{623114, "queue-event"}, {3, "ping"}, {2, ""}}, true, {}, 9},
        {"route ids are frames like any other", {frame(8199, "r") + frame(8198, "h")}, {{8199, "r"}, {8198, "h"}}, true, {}, 0},
    };
    for (const Case& c : cases) {
        // A new one for each case, as left-over bytes would otherwise be read as the beginning of
        // the next case.
        FrameReassembler r;
        const Fed fed = feedAll(r, c.chunks);
        EXPECT_EQ(fed.frames, c.frames) << c.name;
        EXPECT_EQ(fed.ok, c.ok) << c.name;
        if (!c.ok) {
            EXPECT_EQ(fed.bad.cmdId, c.bad.cmdId) << c.name;
            EXPECT_EQ(fed.bad.length, c.bad.length) << c.name;
        }
        EXPECT_EQ(r.buffered(), c.buffered) << c.name;
    }
}

TEST(FrameReassemblerTest, FullFrameOfTheLimitArrivesInPieces) {
    FrameReassembler r;
    // The 8 header bytes count towards the limit, so this is the largest body a frame can have; it
    // arrives in 64 chunks of 65536 bytes.
    const std::string big = frame(590082, std::string(4194304 - 8, 'p'));
    std::vector<std::string> chunks;
    for (size_t at = 0; at < big.size(); at += 65536) chunks.push_back(big.substr(at, 65536));
    const Fed fed = feedAll(r, chunks);
    ASSERT_TRUE(fed.ok);
    ASSERT_EQ(fed.frames.size(), 1u);
    EXPECT_EQ(fed.frames[0].body.size(), 4194304u - 8);
}

TEST(FrameReassemblerTest, ASmallerLimitForTheProbe) {
    FrameReassembler r(1048576);
    // One over the limit given to the constructor, refused although the default would allow it.
    const Fed fed = feedAll(r, {rawHeader(5, 1048577)});
    EXPECT_FALSE(fed.ok);
    EXPECT_EQ(fed.bad.length, 1048577u);
}

// Any cut of a stream into chunks, byte by byte included, gives the frames of
// feeding it whole.
TEST(FrameReassemblerTest, ChunkingNeverChangesTheFrames) {
    std::mt19937 rng(7);
    std::string stream;
    std::vector<Frame> expected;
    for (int i = 0; i < 200; ++i) {
        // Lengths run from 0 to 299 and bytes take any value, so bodies can look like headers and
        // only the length may decide where a frame ends.
        std::string body(rng() % 300, '\0');
        for (char& ch : body) ch = static_cast<char>(rng());
        const uint32_t id = rng() % 700000;
        stream += frame(id, body);
        expected.push_back({id, body});
    }
    // With cuts of at most 7 bytes no 8-byte header fits in one chunk, so all headers are split;
    // up to 4096 bytes can carry many frames at once.
    for (size_t maxCut : {size_t{1}, size_t{7}, size_t{64}, size_t{4096}}) {
        std::vector<std::string> chunks;
        for (size_t at = 0; at < stream.size();) {
            // At least 1, so the loop moves on; substr shortens the last chunk when n runs past
            // the end.
            const size_t n = maxCut == 1 ? 1 : 1 + rng() % maxCut;
            chunks.push_back(stream.substr(at, n));
            at += n;
        }
        FrameReassembler r;
        const Fed fed = feedAll(r, chunks);
        EXPECT_TRUE(fed.ok) << maxCut;
        EXPECT_EQ(fed.frames, expected) << maxCut;
        EXPECT_EQ(r.buffered(), 0u) << maxCut;
    }
}

}  // namespace

/*
 * Compresses bodies through one zlib loop that pulls its input from a callback until the callback
 * returns an empty string. One caller hands over a whole body once, the other counts down zeros,
 * so a huge body needs about a megabyte of input in memory while the compressed output gathers in
 * a string.
 */
#include "standin/encoded_body.h"

#include <zlib.h>

#include <algorithm>
#include <functional>
#include <vector>

namespace standin {
namespace {

// Deflates what `next` hands out (until it hands out nothing) in the encoding.
std::string deflateAll(const std::string& encoding, const std::function<std::string()>& next) {
    int windowBits = 0;
    if (encoding == "gzip") {
        windowBits = 15 + 16;  // gzip wrapper
    } else if (encoding == "deflate") {
        windowBits = 15;  // zlib wrapper
    } else {
        return std::string();
    }
    z_stream stream{};
    if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, windowBits, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
        return std::string();
    }
    std::string out;
    std::vector<unsigned char> buffer(1 << 16);
    bool ok = true;
    for (bool last = false; ok && !last;) {
        const std::string chunk = next();
        // The empty chunk still goes through deflate, with Z_FINISH, which writes the trailer; an
        // empty body therefore gives a valid compressed stream of nothing.
        last = chunk.empty();
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(chunk.data()));
        stream.avail_in = static_cast<uInt>(chunk.size());
        // A full output buffer may mean deflate still holds data, so it is called again until it
        // leaves room.
        do {
            stream.next_out = buffer.data();
            stream.avail_out = static_cast<uInt>(buffer.size());
            const int rc = deflate(&stream, last ? Z_FINISH : Z_NO_FLUSH);
            if (rc == Z_STREAM_ERROR) {
                ok = false;
                break;
            }
            out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - stream.avail_out);
        } while (stream.avail_out == 0);
    }
    deflateEnd(&stream);
    return ok ? out : std::string();
}

}  // namespace

std::string encodeBody(const std::string& plain, const std::string& encoding) {
    bool given = false;
    return deflateAll(encoding, [&] {
        if (given) return std::string();
        given = true;
        return plain;
    });
}

std::string zeroBomb(uint64_t inflatedBytes, const std::string& encoding) {
    const std::string zeros(1 << 20, '\0');
    uint64_t left = inflatedBytes;
    return deflateAll(encoding, [&] {
        // For 2.5 MiB this takes 1 MiB, 1 MiB, 0.5 MiB, then 0, which ends the loop.
        const uint64_t take = std::min<uint64_t>(left, zeros.size());
        left -= take;
        return zeros.substr(0, take);
    });
}

}  // namespace standin

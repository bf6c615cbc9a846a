// Cuts the byte stream of one signalling connection into frames.
//
// Chunks arrive as the socket delivers them; a frame may span chunks and a
// chunk may hold many frames. Complete frames are handed on in stream order.
// A length field outside 8..limit makes the rest of the stream unreadable: the
// frames before it have been handed on, the buffer is emptied and nothing
// after it is ever read.
//
// One per connection, used only on that connection's loop thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "signal/frame_codec.h"

namespace vlsignal {

class FrameReassembler {
public:
    explicit FrameReassembler(size_t maxFrameBytes = kMaxFrameBytes) : m_maxFrameBytes(maxFrameBytes) {}

    // Takes one received chunk and calls onFrame(cmdId, body) for every frame it
    // completes; `body` is valid only during the call. Returns false after a bad
    // length, with that frame's header in `bad`; the buffer is then empty.
    template <typename OnFrame>
    bool feed(std::string_view chunk, OnFrame&& onFrame, FrameHeader* bad);

    // Bytes held for a frame that is not complete yet.
    size_t buffered() const { return m_buffer.size(); }

private:
    template <typename OnFrame>
    bool drain(std::string_view& bytes, OnFrame& onFrame, FrameHeader* bad);
    template <typename OnFrame>
    bool completeHeld(std::string_view& chunk, OnFrame& onFrame, FrameHeader* bad);

    size_t m_maxFrameBytes;
    std::string m_buffer;  // the start of a frame that is not complete yet
};

template <typename OnFrame>
bool FrameReassembler::drain(std::string_view& bytes, OnFrame& onFrame, FrameHeader* bad) {
    FrameView frame;
    size_t consumed = 0;
    for (;;) {
        switch (decodeFrame(bytes, &frame, &consumed, m_maxFrameBytes)) {
            case FrameStatus::Ok:
                onFrame(frame.cmdId, frame.body);
                bytes.remove_prefix(consumed);
                break;
            case FrameStatus::NeedMore:
                return true;
            case FrameStatus::BadLength:
                if (bad) *bad = readFrameHeader(bytes);
                return false;
        }
    }
}

// Moves into the buffer only the bytes the held-back frame still lacks and
// hands it on once whole; the rest of the chunk is then read in place. (Copying
// every chunk behind a partial frame doubled the cost of a busy stream.)
template <typename OnFrame>
bool FrameReassembler::completeHeld(std::string_view& chunk, OnFrame& onFrame, FrameHeader* bad) {
    auto take = [&](size_t n) {
        n = std::min(n, chunk.size());
        m_buffer.append(chunk.data(), n);
        chunk.remove_prefix(n);
    };
    if (m_buffer.size() < kFrameHeaderBytes) {
        take(kFrameHeaderBytes - m_buffer.size());
        if (m_buffer.size() < kFrameHeaderBytes) return true;
    }
    // A bad length takes nothing more here; decodeFrame below refuses it.
    const size_t length = readFrameHeader(m_buffer).length;
    if (length > m_buffer.size() && length <= m_maxFrameBytes) take(length - m_buffer.size());
    std::string_view held(m_buffer);
    if (!drain(held, onFrame, bad)) return false;
    if (held.empty()) m_buffer.clear();  // handed on; the capacity is kept for the next one
    return true;
}

template <typename OnFrame>
bool FrameReassembler::feed(std::string_view chunk, OnFrame&& onFrame, FrameHeader* bad) {
    if (chunk.empty()) return true;
    if (!m_buffer.empty() && !completeHeld(chunk, onFrame, bad)) {
        m_buffer.clear();
        return false;
    }
    // A held frame that is still incomplete has taken the whole chunk, so
    // from here on nothing is held.
    if (chunk.empty()) return true;
    // Frames are read from the chunk itself, and only an incomplete tail is
    // copied.
    const bool ok = drain(chunk, onFrame, bad);
    if (ok) {
        m_buffer.assign(chunk.data(), chunk.size());
    } else {
        m_buffer.clear();
    }
    return ok;
}

}  // namespace vlsignal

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

template <typename OnFrame>
bool FrameReassembler::feed(std::string_view chunk, OnFrame&& onFrame, FrameHeader* bad) {
    if (chunk.empty()) return true;
    bool ok;
    if (m_buffer.empty()) {
        // Nothing held back: frames are read from the chunk itself, and only an
        // incomplete tail is copied.
        ok = drain(chunk, onFrame, bad);
        if (ok) m_buffer.assign(chunk.data(), chunk.size());
    } else {
        m_buffer.append(chunk.data(), chunk.size());
        std::string_view rest(m_buffer);
        ok = drain(rest, onFrame, bad);
        // Compacted once per chunk, not once per frame.
        if (ok) m_buffer.erase(0, m_buffer.size() - rest.size());
    }
    if (!ok) m_buffer.clear();
    return ok;
}

}  // namespace vlsignal

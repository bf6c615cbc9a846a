// An in-memory root sink for the MP4 writer: the file's bytes in a vector.
// Shared by the tests and the mp4_mux fuzz target.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <vector>

#include "avconduit/mp4/mux_atom.h"

namespace mp4test {

class MemorySink : public RVMediaLibrary::IWriterCallBack {
public:
    int64_t Size() override { return int64_t(bytes.size()); }
    int64_t Origin() override { return 0; }
    int32_t WriteAt(int64_t offset, const void* data, int32_t length) override {
        if (offset < 0 || length < 0 || offset + length > int64_t(bytes.size())) return -1;
        std::memcpy(bytes.data() + offset, data, size_t(length));
        return 0;
    }
    int32_t Append(const void* data, int32_t length) override {
        const uint8_t* p = static_cast<const uint8_t*>(data);
        bytes.insert(bytes.end(), p, p + length);
        return 0;
    }
    int32_t SetMark(uint32_t tag, int32_t relative) override {
        marks[tag] = int64_t(bytes.size()) + relative;
        return 0;
    }

    std::vector<uint8_t> bytes;
    std::map<uint32_t, int64_t> marks;
};

// Hands every call on to a sink the caller keeps, so the bytes outlive a mux
// that destroys its output when it closes.
class SinkRef : public RVMediaLibrary::IWriterCallBack {
public:
    explicit SinkRef(RVMediaLibrary::IWriterCallBack* target) : m_target(target) {}
    int64_t Size() override { return m_target->Size(); }
    int64_t Origin() override { return m_target->Origin(); }
    int32_t WriteAt(int64_t offset, const void* data, int32_t length) override {
        return m_target->WriteAt(offset, data, length);
    }
    int32_t Append(const void* data, int32_t length) override { return m_target->Append(data, length); }
    int32_t SetMark(uint32_t tag, int32_t relative) override { return m_target->SetMark(tag, relative); }

private:
    RVMediaLibrary::IWriterCallBack* m_target;
};

}  // namespace mp4test

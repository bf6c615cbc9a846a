// Decoded pictures as they leave the soft decoder, and the small pool their
// pixel buffers come from.
//
// VideoDecodedData carries one I420 picture: the planes lie one after another
// in the pool's buffer (Y rows of yStride bytes, then U, then V rows of
// uvStride bytes). Its attributes are stage time stamps (stage -> wall-clock
// ms); the keys the decoder adds are named below.
//
// Threads: a picture is filled on the "SoftDecoder" thread, handed over under
// the decoder's delivery lock and read and stamped on "SoftDecoderCallback".
// CacheDecodedDataPool::m_lock guards the slot list; it is never held while
// anything else is locked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "avconduit/records/record_decode.h"

namespace RVMediaLibrary {

// Attribute keys on a decoded picture.
enum DecodedStamp : uint64_t {
    kStampReceived = 6,        // carried from the head
    kStampDecodeIn = 7,        // packet handed to the decoder
    kStampDecodeOut = 8,       // picture came out of the decoder
    kStampCacheCount = 17,     // the decoder's last cache count
    kStampDeliverBegin = 100,  // delivery to the owner began
    kStampDeliverEnd = 101,    // delivery returned
};

struct VideoDecodedData : Marshallable {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t yStride = 0;
    uint32_t yRows = 0;
    uint32_t uvStride = 0;
    uint32_t uvRows = 0;
    uint32_t yOffset = 0;
    uint32_t uOffset = 0;
    uint32_t vOffset = 0;
    uint32_t frameBytes = 0;  // width * height * 3 / 2
    uint32_t frameId = 0;
    std::string extra;
    // Sorted by key, one entry per key. A flat list rather than a map: the
    // pool keeps its capacity, so stamping a picture allocates nothing.
    std::vector<std::pair<uint64_t, uint64_t>> attributes;

    // Not marshalled.
    uint8_t* yPlane = nullptr;
    uint8_t* uPlane = nullptr;
    uint8_t* vPlane = nullptr;
    int32_t pts = 0;
    int32_t dts = 0;

    void marshal(Pack& p) const override;
    void unmarshal(Unpack& up) override;

    // Adds or replaces one attribute.
    void setAttribute(uint64_t key, uint64_t value);
    // 0 when absent.
    uint64_t attribute(uint64_t key) const;
};

// The pool's element: a picture that owns its pixel buffer.
struct CacheVideoDecodedData : VideoDecodedData {
    struct AvFree {
        void operator()(uint8_t* p) const;
    };
    std::unique_ptr<uint8_t, AvFree> buffer;
};

class CacheDecodedDataPool {
public:
    static constexpr size_t kMaxSlots = 8;

    CacheDecodedDataPool() = default;
    ~CacheDecodedDataPool();
    CacheDecodedDataPool(const CacheDecodedDataPool&) = delete;
    CacheDecodedDataPool& operator=(const CacheDecodedDataPool&) = delete;

    // A record with a buffer of at least `size` bytes, or null when all eight
    // slots are in use (or the buffer cannot be had).
    CacheVideoDecodedData* take(size_t size);
    // Clears the record's texts and attributes (keeping their capacity) and
    // frees its slot. A record that is not the pool's is ignored.
    void giveBack(CacheVideoDecodedData* record);
    size_t inUse() const;

private:
    struct Slot {
        size_t capacity = 0;
        std::unique_ptr<CacheVideoDecodedData> record;
        bool inUse = false;
    };
    mutable std::mutex m_lock;
    std::vector<Slot> m_slots;  // guarded by m_lock
};

}  // namespace RVMediaLibrary

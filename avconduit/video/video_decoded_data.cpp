/*
 * Writes decoded pictures to a pack and reads them back, keeps their stamps in a key-sorted list,
 * and lends out pixel buffers from a small pool. A decoder takes a record sized for its picture,
 * fills it, and the record comes back after delivery or when the picture is dropped. Taking and
 * returning can happen on different threads, so both change the slot list under one mutex. A
 * returned slot keeps its buffer, so pictures of a steady size stop allocating pixel memory.
 */
#include "avconduit/video/video_decoded_data.h"

#include <algorithm>

#include "keelbase/log.h"

extern "C" {
#include <libavutil/mem.h>
}

namespace RVMediaLibrary {

void VideoDecodedData::marshal(Pack& p) const {
    p << width << height << yStride << yRows << uvStride << uvRows << yOffset << uOffset << vOffset
      << frameBytes << frameId;
    p.push_varstr32(extra);
    p << static_cast<uint32_t>(attributes.size());
    for (const auto& entry : attributes) p << entry.first << entry.second;
}

void VideoDecodedData::unmarshal(Unpack& up) {
    up >> width >> height >> yStride >> yRows >> uvStride >> uvRows >> yOffset >> uOffset >> vOffset >>
        frameBytes >> frameId;
    up.pop_varstr32(extra);
    // Going through a map sorts the entries and merges repeated keys, which the binary searches on
    // the flat list depend on.
    std::map<uint64_t, uint64_t> entries;
    up >> entries;
    attributes.assign(entries.begin(), entries.end());
}

void VideoDecodedData::setAttribute(uint64_t key, uint64_t value) {
    // With keys 6, 7 and 17 present, key 8 lands on 17 and is inserted before it, so the list
    // stays sorted.
    auto it = std::lower_bound(attributes.begin(), attributes.end(), key,
                               [](const std::pair<uint64_t, uint64_t>& e, uint64_t k) { return e.first < k; });
    if (it != attributes.end() && it->first == key) {
        it->second = value;
    } else {
        attributes.insert(it, {key, value});
    }
}

uint64_t VideoDecodedData::attribute(uint64_t key) const {
    auto it = std::lower_bound(attributes.begin(), attributes.end(), key,
                               [](const std::pair<uint64_t, uint64_t>& e, uint64_t k) { return e.first < k; });
    // The search may stop at the next larger key, hence the equality check.
    return it != attributes.end() && it->first == key ? it->second : 0;
}

void CacheVideoDecodedData::AvFree::operator()(uint8_t* p) const { av_free(p); }

CacheDecodedDataPool::~CacheDecodedDataPool() {
    RV::Log::log("RV_MEDIA", RV::LOG_LEVEL_INFO, "~CacheDecodedDataPool");
}

CacheVideoDecodedData* CacheDecodedDataPool::take(size_t size) {
    std::lock_guard<std::mutex> lock(m_lock);
    for (Slot& slot : m_slots) {
        if (slot.inUse) continue;
        if (slot.capacity < size) {
            // av_malloc: aligned for the scaler's and the copies' vector loads.
            uint8_t* grown = static_cast<uint8_t*>(av_malloc(size));
            // The slot is still free here and keeps its old buffer and capacity, so a smaller
            // request can use it later.
            if (!grown) return nullptr;
            slot.record->buffer.reset(grown);
            slot.capacity = size;
        }
        slot.inUse = true;
        return slot.record.get();
    }
    if (m_slots.size() >= kMaxSlots) return nullptr;
    uint8_t* bytes = static_cast<uint8_t*>(av_malloc(size));
    if (!bytes) return nullptr;
    Slot slot;
    slot.record.reset(new CacheVideoDecodedData);
    slot.record->buffer.reset(bytes);
    slot.capacity = size;
    slot.inUse = true;
    m_slots.push_back(std::move(slot));
    // The vector may move its slots as it grows, but each record is a separate heap object, so
    // pointers handed out earlier stay valid.
    return m_slots.back().record.get();
}

void CacheDecodedDataPool::giveBack(CacheVideoDecodedData* record) {
    if (!record) return;
    std::lock_guard<std::mutex> lock(m_lock);
    for (Slot& slot : m_slots) {
        if (slot.record.get() != record) continue;
        // Sizes, offsets and plane pointers keep their old values, so the next user must set them
        // all.
        record->extra.clear();
        record->attributes.clear();
        slot.inUse = false;
        return;
    }
}

size_t CacheDecodedDataPool::inUse() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return static_cast<size_t>(std::count_if(m_slots.begin(), m_slots.end(), [](const Slot& s) { return s.inUse; }));
}

}  // namespace RVMediaLibrary

/*
 * Holds one sample's copied bytes, times and key flag; AssignData sets the size that bounds
 * SetPayloadLength.
 */
#include "avconduit/mp4/media_sample.h"

#include <cstring>

namespace RVMediaLibrary {

IMediaSample::~IMediaSample() = default;

int32_t CMediaSample::AssignData(const uint8_t* source, int32_t length) {
    if (length < 0) length = 0;
    // At least one byte, so an empty sample still has a non-null pointer.
    m_data.reset(new uint8_t[length > 0 ? length : 1]);
    if (length > 0) std::memcpy(m_data.get(), source, size_t(length));
    m_bufferSize = m_payloadLength = length;
    return 0;
}

// Null before the first AssignData; the next AssignData frees what was handed out.
int32_t CMediaSample::DataPointer(uint8_t** out) {
    *out = m_data.get();
    return 0;
}

int32_t CMediaSample::GetTimes(int64_t* start, int64_t* stop) {
    *start = m_start;
    *stop = m_stop;
    return 0;
}

int32_t CMediaSample::SetTimes(int64_t start, int64_t stop) {
    m_start = start;
    m_stop = stop;
    return 0;
}

int32_t CMediaSample::SetKeyFrame(bool key) {
    m_keyFrame = key;
    return 0;
}

int32_t CMediaSample::SetPayloadLength(int32_t n) {
    // After 100 assigned bytes, 40 is accepted; 101 leaves the length unchanged.
    if (n > m_bufferSize || n < 0) return -1;
    m_payloadLength = n;
    return 0;
}

}  // namespace RVMediaLibrary

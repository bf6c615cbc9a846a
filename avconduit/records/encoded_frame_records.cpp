/*
 * Encodes and decodes the encoded-frame records, each pair of methods mirroring the other.
 * Decoding a video record leaves its payload as it was, so the frame bytes have to be attached
 * separately, whereas the audio record's payload arrives with its fields.
 */
#include "avconduit/records/encoded_frame_records.h"

namespace RVMediaLibrary {

void MIEPushEncodedVideoData::marshal(Pack& p) const {
    p << frameType << encodeType << pts << dts << extra64 << width << height;
    p.push_varstr32(ext);
    p.push_varstr32(ext2);
    p << stamps;
}

void MIEPushEncodedVideoData::unmarshal(Unpack& up) {
    up >> frameType >> encodeType >> pts >> dts >> extra64 >> width >> height;
    up.pop_varstr32(ext);
    up.pop_varstr32(ext2);
    up >> stamps;
}

void MIEPushEncodedAudioData::marshal(Pack& p) const {
    p << timestamp << isHeader << codecType;
    p.push_varstr32(payload);
}

void MIEPushEncodedAudioData::unmarshal(Unpack& up) {
    up >> timestamp >> isHeader >> codecType;
    up.pop_varstr32(payload);
}

}  // namespace RVMediaLibrary

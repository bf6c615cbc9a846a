/*
 * Encodes and decodes the listener events and the camera query with its reply, each pair of
 * methods using one field order. In MultiChannelEventResult, message and channel are adjacent
 * strings, so swapping them on one side would mix them up without a decode error.
 */
#include "avconduit/records/engine_records.h"

namespace RVMediaLibrary {

void AudioVolumeEvent::marshal(Pack& p) const { p << kind << volume << text; }
void AudioVolumeEvent::unmarshal(Unpack& up) { up >> kind >> volume >> text; }

void GetCameraDeviceBusyInfo::marshal(Pack& p) const { p << device; }
void GetCameraDeviceBusyInfo::unmarshal(Unpack& up) { up >> device; }

void GetCameraDeviceBusyInfoResult::marshal(Pack& p) const { p << busy << process; }
void GetCameraDeviceBusyInfoResult::unmarshal(Unpack& up) { up >> busy >> process; }

void MultiChannelEventResult::marshal(Pack& p) const { p << result << uid << message << channel; }
void MultiChannelEventResult::unmarshal(Unpack& up) { up >> result >> uid >> message >> channel; }

}  // namespace RVMediaLibrary

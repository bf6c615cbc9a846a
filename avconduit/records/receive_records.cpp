/*
 * Encodes and decodes the receive-side records with matching field order. The statistics and bands
 * records consist of one keyed map, so a new figure can go under a new key without moving
 * anything, while the other records depend on position.
 */
#include "avconduit/records/receive_records.h"

namespace RVMediaLibrary {

void AudioPlayerEvent::marshal(Pack& p) const {
    p << callbackDecodeData << renderAudioData << directDecode;
}
// directCallback is left untouched by decoding: it stays false in a freshly built record and keeps
// its earlier value in a reused one.
void AudioPlayerEvent::unmarshal(Unpack& up) {
    up >> callbackDecodeData >> renderAudioData >> directDecode;
}

void WebSocketMessage::marshal(Pack& p) const { p << cmd << msg; }
void WebSocketMessage::unmarshal(Unpack& up) { up >> cmd >> msg; }

void CommonStatistic::marshal(Pack& p) const { p << stats; }
void CommonStatistic::unmarshal(Unpack& up) { up >> stats; }

void AvailableBands::marshal(Pack& p) const { p << bands; }
void AvailableBands::unmarshal(Unpack& up) { up >> bands; }

void NetworkQuality::marshal(Pack& p) const { p << localLevel << remoteLevel; }
void NetworkQuality::unmarshal(Unpack& up) { up >> localLevel >> remoteLevel; }

void MIESoftDecodeEvent::marshal(Pack& p) const { p << reserved << disable; }
void MIESoftDecodeEvent::unmarshal(Unpack& up) { up >> reserved >> disable; }

void MIESurfaceChange::marshal(Pack& p) const {
    p << surfaceA << surfaceB << surfaceC << surfaceD << surfaceFlag;
}
void MIESurfaceChange::unmarshal(Unpack& up) {
    up >> surfaceA >> surfaceB >> surfaceC >> surfaceD >> surfaceFlag;
}

}  // namespace RVMediaLibrary

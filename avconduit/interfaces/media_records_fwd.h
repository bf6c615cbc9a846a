// The media records that cross the library's interfaces, declared only: the
// interfaces pass them by reference, or by value in pure operations, so their
// layouts stay with the records' own headers.
#pragma once

namespace RVMediaLibrary {

struct AudioConfig;
struct AudioHead;
struct AudioPlayerEvent;
struct CommonStatistic;
struct MIEPushEncodedAudioData;
struct MIEPushEncodedVideoData;
struct VideoDecodedData;
struct VideoHead;

}  // namespace RVMediaLibrary
